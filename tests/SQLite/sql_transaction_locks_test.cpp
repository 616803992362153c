// Transactions beside another program, step by step: the engine on one
// side, a Python sqlite3 connection on the other (tx_peer.py peer), both
// without a busy wait. Each row's answers and the rows left at the end must
// be what two sqlite3 connections answer to the same steps (tx_peer.py
// oracle): a COMMIT refused for a reader's lock keeps the transaction, a
// SAVEPOINT outside a transaction locks nothing until its first statement,
// BEGIN EXCLUSIVE waits for readers and keeps new ones out (rollback-journal
// mode only), and a WAL write on a stale snapshot is "database is locked".
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ZClasses/SQLite/Sql/ZSQLiteSQL.h"
#include "ZClasses/SQLite/Storage/ZSQLite.h"
#include "storage_test_util.h"

using namespace zulvar;
using namespace storage_test;

namespace {

// The other program: statements in on its stdin, one answer line each out
// of its stdout. Ask() blocks until the answer comes.
class Peer {
 public:
  explicit Peer(const std::string& db) {
    int in[2], out[2];
    if (pipe(in) != 0) return;
    if (pipe(out) != 0) {
      close(in[0]);
      close(in[1]);
      return;
    }
    std::string script = ztest::TestScript("SQLite/tx_peer.py");
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[0]), close(in[1]), close(out[0]), close(out[1]);
      execl(ztest::Python().c_str(), ztest::Python().c_str(), script.c_str(), "peer", db.c_str(), nullptr);
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_ = fdopen(in[1], "w");
    from_ = fdopen(out[0], "r");
  }
  ~Peer() { Close(); }
  std::string Ask(const std::string& sql) {
    if (to_ == nullptr || from_ == nullptr) return "no peer";
    fprintf(to_, "%s\n", sql.c_str());
    fflush(to_);
    char line[4096];
    if (fgets(line, sizeof line, from_) == nullptr) return "peer gone";
    std::string s(line);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  // Its connection closed (an open transaction rolled back), the process
  // waited for.
  void Close() {
    if (to_) fclose(to_);
    to_ = nullptr;
    if (from_) fclose(from_);
    from_ = nullptr;
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
};

bool FirstColumn(int64_t, const ZSqlValue* values, int32_t count, void* context) {
  std::string* rows = static_cast<std::string*>(context);
  if (!rows->empty()) rows->push_back(',');
  // Integers only in these tables: as Python prints them.
  if (count > 0) rows->append(values[0].type == kSqlInteger ? std::to_string(values[0].integer) : Canon(values[0]));
  return true;
}

std::string ErrorAnswer(const ZSQLite& db) {
  std::string why = db.LastError().Data() ? db.LastError().Data() : "";
  return why.rfind("database is locked", 0) == 0 ? "locked" : "error " + why;
}

// One statement of ours, saved as zdev and the bridge save: after every
// statement outside a transaction.
std::string Ours(ZSQLite& db, const std::string& path, const std::string& sql) {
  if (sql.rfind("SELECT", 0) == 0) {
    std::string rows;
    if (!ZSQLiteSQL::Query(&db, sql.c_str(), FirstColumn, &rows)) return ErrorAnswer(db);
    return "rows " + rows;
  }
  uint64_t affected = 0;
  bool ok = ZSQLiteSQL::Execute(&db, sql.c_str(), &affected);
  std::string answer = ok ? "ok" : ErrorAnswer(db);
  if (!db.InTransaction() && db.SavepointCount() == 0 && !db.SaveTo(path.c_str())) return ErrorAnswer(db);
  return answer;
}

struct Step {
  const char* who;  // "ours" or "peer"
  const char* sql;
};

struct Row {
  const char* name;
  bool wal;
  std::vector<Step> steps;
};

std::string StepsJson(const std::vector<Step>& steps) {
  std::string j = "[";
  for (const Step& s : steps) {
    if (j.size() > 1) j += ",";
    j += std::string("[\"") + s.who + "\",\"" + s.sql + "\"]";
  }
  return j + "]";
}

std::string MakeDb(const std::string& path, bool wal) {
  return Sqlite(path, std::string(wal ? "PRAGMA journal_mode=WAL;\n" : "") + "CREATE TABLE t(a);\nINSERT INTO t VALUES (1);\n");
}

TEST(SqlTransactionLocks, StepsBesideAnotherProgramAsSqlite3) {
  ZTEST_REQUIRE_PROGRAM("sqlite3");
  const std::vector<Row> rows = {
      {"a COMMIT refused for a reader keeps the transaction; the retry commits",
       false,
       {{"peer", "BEGIN"}, {"peer", "SELECT a FROM t"}, {"ours", "BEGIN"}, {"ours", "INSERT INTO t VALUES (2)"},
        {"ours", "COMMIT"}, {"ours", "SELECT a FROM t"}, {"peer", "COMMIT"}, {"ours", "COMMIT"},
        {"peer", "SELECT a FROM t"}}},
      {"ROLLBACK after a refused COMMIT; the next change commits on its own",
       false,
       {{"peer", "BEGIN"}, {"peer", "SELECT a FROM t"}, {"ours", "BEGIN"}, {"ours", "INSERT INTO t VALUES (2)"},
        {"ours", "COMMIT"}, {"ours", "ROLLBACK"}, {"ours", "SELECT a FROM t"}, {"peer", "COMMIT"},
        {"ours", "INSERT INTO t VALUES (3)"}, {"ours", "ROLLBACK"}}},
      {"the release of a savepoint refused for a reader keeps it",
       false,
       {{"peer", "BEGIN"}, {"peer", "SELECT a FROM t"}, {"ours", "SAVEPOINT s"}, {"ours", "INSERT INTO t VALUES (2)"},
        {"ours", "RELEASE s"}, {"peer", "COMMIT"}, {"ours", "RELEASE s"}, {"ours", "RELEASE s"}}},
      {"an empty SAVEPOINT blocks no writer and sees its commit (rollback journal)",
       false,
       {{"ours", "SAVEPOINT s"}, {"peer", "INSERT INTO t VALUES (5)"}, {"ours", "SELECT a FROM t"},
        {"ours", "INSERT INTO t VALUES (2)"}, {"ours", "RELEASE s"}}},
      {"an empty SAVEPOINT blocks no writer and sees its commit (WAL)",
       true,
       {{"ours", "SAVEPOINT s"}, {"ours", "BEGIN"}, {"peer", "INSERT INTO t VALUES (5)"},
        {"ours", "INSERT INTO t VALUES (2)"}, {"peer", "INSERT INTO t VALUES (6)"}, {"ours", "ROLLBACK TO s"}, {"ours", "RELEASE s"}}},
      {"BEGIN EXCLUSIVE waits for a reader, then keeps new readers out (rollback journal)",
       false,
       {{"peer", "BEGIN"}, {"peer", "SELECT a FROM t"}, {"ours", "BEGIN EXCLUSIVE"}, {"ours", "SELECT a FROM t"},
        {"peer", "COMMIT"}, {"ours", "BEGIN EXCLUSIVE"}, {"peer", "SELECT a FROM t"}, {"ours", "INSERT INTO t VALUES (2)"},
        {"ours", "COMMIT"}, {"peer", "SELECT a FROM t"}}},
      {"BEGIN EXCLUSIVE in WAL mode is IMMEDIATE: readers go on",
       true,
       {{"peer", "BEGIN"}, {"peer", "SELECT a FROM t"}, {"ours", "BEGIN EXCLUSIVE"}, {"peer", "SELECT a FROM t"},
        {"peer", "INSERT INTO t VALUES (5)"}, {"ours", "INSERT INTO t VALUES (2)"}, {"ours", "COMMIT"},
        {"peer", "SELECT a FROM t"}, {"peer", "COMMIT"}, {"peer", "SELECT a FROM t"}}},
      {"a WAL write on a snapshot another program moved past is busy",
       true,
       {{"ours", "BEGIN"}, {"ours", "SELECT a FROM t"}, {"peer", "INSERT INTO t VALUES (5)"},
        {"ours", "INSERT INTO t VALUES (2)"}, {"ours", "SELECT a FROM t"}, {"ours", "ROLLBACK"},
        {"ours", "INSERT INTO t VALUES (2)"}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    // sqlite3 alone: both sides its connections.
    std::string oraclePath = dir.File("oracle.db");
    MakeDb(oraclePath, row.wal);
    std::string want;
    ASSERT_EQ(ztest::RunPython(ztest::TestScript("SQLite/tx_peer.py"), {"oracle", oraclePath, StepsJson(row.steps)},
                               &want),
              0)
        << want;
    // The engine beside a sqlite3 connection.
    std::string path = dir.File("ours.db");
    MakeDb(path, row.wal);
    std::string got;
    {
      ZSQLite db;
      db.SetBusyWait(0);
      ASSERT_TRUE(db.Open(path.c_str())) << db.LastError().Data();
      Peer peer(path);
      for (const Step& s : row.steps)
        got += (std::string(s.who) == "ours" ? Ours(db, path, s.sql) : peer.Ask(s.sql)) + "\n";
      peer.Close();
    }
    got += "end " + Sqlite(path, "SELECT group_concat(a, ',') FROM (SELECT a FROM t ORDER BY a);");
    EXPECT_EQ(got, want);
    EXPECT_EQ(IntegrityCheck(path), "ok\n");
  }
}

// The refusal says the transaction is still open, after sqlite3's words.
TEST(SqlTransactionLocks, RefusedCommitSaysTheTransactionIsOpen) {
  ZTEST_REQUIRE_PROGRAM("sqlite3");
  TempDir dir;
  std::string path = dir.File("r.db");
  MakeDb(path, false);
  ZSQLite db;
  db.SetBusyWait(0);
  ASSERT_TRUE(db.Open(path.c_str()));
  Peer peer(path);
  ASSERT_EQ(peer.Ask("BEGIN"), "ok");
  ASSERT_EQ(peer.Ask("SELECT a FROM t"), "rows 1");
  ASSERT_EQ(Ours(db, path, "BEGIN"), "ok");
  ASSERT_EQ(Ours(db, path, "INSERT INTO t VALUES (2)"), "ok");
  uint64_t affected = 0;
  EXPECT_FALSE(ZSQLiteSQL::Execute(&db, "COMMIT", &affected));
  EXPECT_STREQ(db.LastError().Data(),
               "database is locked; the transaction is still open: COMMIT again, or ROLLBACK");
  EXPECT_TRUE(db.InTransaction());
}

}  // namespace
