// The end of a transaction that the file refuses, through the execute
// engine: what the answer says is what any later open finds, also when the
// process is killed the moment the refusal is out.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "ZClasses/SQLite/Storage/ZSqlWalIndex.h"
#include "engine_Fixture.h"

namespace {

constexpr int kRows = 300;
const std::string kBefore = "300|45150\nok\n";  // rows, sum(v), integrity
const std::string kAfter = "301|45450\nok\n";   // with the new row, every v once more

struct Step {
  const char* action;
  const char* statement;
};

struct End {
  const char* name;
  Step open;
  Step close;
};

const End kEnds[] = {
    {"COMMIT", {"execute", "BEGIN"}, {"execute", "COMMIT"}},
    {"RELEASE", {"execute", "SAVEPOINT sp"}, {"execute", "RELEASE sp"}},
    {"commit action", {"begin", ""}, {"commit", ""}},
};

// The disk refuses what the end of the transaction must write: in WAL mode
// the index (-shm) cannot grow; in rollback-journal mode no file may pass
// 64 KiB, so the database cannot take the new row's pages.
void FailWrites(bool wal, bool fail) {
  if (wal) {
    zulvar::ZSqlWal::FailIndexWritesForTest(fail);
    return;
  }
  rlimit lim;
  getrlimit(RLIMIT_FSIZE, &lim);
  lim.rlim_cur = fail ? 64 * 1024 : lim.rlim_max;
  setrlimit(RLIMIT_FSIZE, &lim);
}

class SqliteRefusedCommit : public EngineTest {
 protected:
  // In a child process: the transaction, its refused end (and with `retry`
  // the end asked again once the disk takes writes). The answers go to the
  // parent; without `retry` the child then waits to be killed.
  std::string RunChild(const std::string& db, bool wal, const End& end, bool retry) {
    int fds[2];
    if (pipe(fds) != 0) return "no pipe";
    const pid_t pid = fork();
    if (pid == 0) {
      close(fds[0]);
      signal(SIGXFSZ, SIG_IGN);
      const ConnectionRecord c = Conn("sqlite", db);
      ExecutionResult r;
      std::string said;
      if (!Exec(c, end.open.action, end.open.statement, &r) ||
          !Exec(c, "execute", "UPDATE t SET v = v + 1", &r) ||
          !Exec(c, "execute", "INSERT INTO t VALUES (301, 0, '" + std::string(150 * 1024, 'b') + "')", &r)) {
        said = "setup failed: " + S(r.summary);
      } else {
        FailWrites(wal, true);
        said = Exec(c, end.close.action, end.close.statement, &r) ? "committed" : S(r.summary);
        FailWrites(wal, false);
        if (retry) said += Exec(c, end.close.action, end.close.statement, &r) ? "\nretry committed" : "\n" + S(r.summary);
      }
      said += "\n";
      if (write(fds[1], said.data(), said.size()) != static_cast<ssize_t>(said.size())) _exit(1);
      close(fds[1]);
      if (retry) _exit(0);
      for (;;) pause();
    }
    close(fds[1]);
    std::string got;
    char buf[4096];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    if (pid > 0) {
      kill(pid, SIGKILL);  // the refusal is answered: now the crash
      int status = 0;
      waitpid(pid, &status, 0);
    }
    return got;
  }

  std::string MakeDb(const std::string& name, bool wal) {
    const std::string db = Path(name);
    std::string sql = std::string("PRAGMA journal_mode=") + (wal ? "wal" : "delete") +
                      "; CREATE TABLE t(id INTEGER PRIMARY KEY, v INTEGER, pad TEXT); WITH RECURSIVE n(i) AS "
                      "(SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(kRows) +
                      ") INSERT INTO t SELECT i, i, printf('%.100c', 'p') FROM n;";
    Sqlite3(db, sql);
    return db;
  }
};

// COMMIT, the RELEASE of the savepoint that began the transaction, and the
// bridge's commit action, in WAL and rollback-journal mode: the refusal
// says the transaction is still open; killed then, the file holds the rows
// as they were; asked again once the disk takes writes, it commits once.
TEST_F(SqliteRefusedCommit, RefusedIsAbsentAfterAKillAndTheRetryCommitsOnce) {
  for (bool wal : {true, false}) {
    for (const End& end : kEnds) {
      SCOPED_TRACE(std::string(wal ? "wal " : "rollback ") + end.name);
      const char* why = wal ? "the WAL index (-shm) could not be written" : "the database file could not be written";
      const std::string killed = MakeDb("k.db", wal);
      std::string got = RunChild(killed, wal, end, false);
      EXPECT_NE(got.find(why), std::string::npos) << got;
      EXPECT_NE(got.find("the transaction is still open"), std::string::npos) << got;
      EXPECT_EQ(Sqlite3(killed, "SELECT count(*), sum(v) FROM t; PRAGMA integrity_check;"), kBefore);

      const std::string retried = MakeDb("r.db", wal);
      got = RunChild(retried, wal, end, true);
      EXPECT_NE(got.find(why), std::string::npos) << got;
      EXPECT_NE(got.find("\nretry committed\n"), std::string::npos) << got;
      EXPECT_EQ(Sqlite3(retried, "SELECT count(*), sum(v) FROM t; PRAGMA integrity_check;"), kAfter);
      for (const std::string& db : {killed, retried})
        for (const char* suffix : {"", "-wal", "-shm", "-journal"}) unlink((db + suffix).c_str());
    }
  }
}

}  // namespace
