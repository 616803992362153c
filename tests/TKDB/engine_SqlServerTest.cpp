// The execute, explore and test branches of the SQL server types: against
// the lab's MariaDB and PostgreSQL, and a scripted SQL Server.
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include "TKDB/Engine/Engines.h"
#include "TKDB/Engine/SqlOutcomeNotes.h"
#include "TKDB/Engine/SqlServerExecute.h"
#include "ZClasses/DB/SqlServers/ZMySQL.h"
#include "support/ZLab.h"
#include "support/ZMySqlScript.h"
#include "support/ZPeerProcess.h"
#include "support/ZScriptedPeer.h"
#include "support/ZTestSupport.h"

using zulvar::ZString;

namespace {

std::string S(const ZString& s) { return std::string(s.Data(), s.Length()); }
bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

ConnectionRecord Server(const char* type, int port, const char* user, const char* target) {
  ConnectionRecord c;
  c.id = "s1";
  c.name = "server";
  c.typeKey = type;
  c.host = "127.0.0.1";
  c.port = port;
  c.username = user;
  c.target = target;
  return c;
}

bool Exec(const ConnectionRecord& c, const char* secret, const char* action, const std::string& sql,
         ExecutionResult* r, const char* payload = "") {
  return ExecuteConnection(c, secret, action, "", ZString(sql.c_str()), payload, r);
}

struct Cut {
  const char* sql;
  const char* summary;
};

// Statements whose answers pass the client's row caps: each is cut, and its
// summary states the total the server sent.
void ExpectCutSummaries(const ConnectionRecord& c, const char* secret, std::initializer_list<Cut> cuts) {
  for (const Cut& cut : cuts) {
    SCOPED_TRACE(cut.sql);
    ExecutionResult r;
    ASSERT_TRUE(Exec(c, secret, "query", cut.sql, &r)) << S(r.summary);
    EXPECT_EQ(S(r.summary), cut.summary);
    EXPECT_TRUE(r.truncated);
  }
}

// A statement for the server's own command-line client, its answer with no
// headers.
std::string ServerClient(const char* type, int port, const std::string& sql) {
  std::string out;
  if (std::string(type) == "postgres") {
    ztest::RunCommand("PGPASSWORD=spw PGCLIENTENCODING=UTF8 psql -X -A -t -h 127.0.0.1 -p " + std::to_string(port) +
                          " -U zscram -d ztest -c " + ztest::ShellQuote(sql) + " 2>&1",
                      &out);
  } else {
    ztest::RunCommand("mariadb -h127.0.0.1 -P" + std::to_string(port) + " -uzt -pzpw -D ztest -N -B -e " +
                          ztest::ShellQuote(sql) + " 2>&1",
                      &out);
  }
  return out;
}

// Waits until the server's own client sees what `probe` asks for (a count
// of 1): each look is one run of that client, a bounded number of them.
bool AwaitServerState(const char* type, int port, const std::string& probe) {
  for (int i = 0; i < 500; ++i) {
    if (ServerClient(type, port, probe) == "1\n") return true;
  }
  return false;
}

// Runs the statements at once, as requests of the pool may run, while
// `holder` keeps the rows they wait for locked; `waiting`, when given, is
// what the server's own client must see before the deadline. The lock is
// then released: each request must read stopped by the deadline, and no
// statement whose text holds `mark` may still run.
void ExpectEachStoppedAtTheDeadline(int port, zulvar::ZMySQL* holder, const std::vector<std::string>& forms,
                                    const char* mark, const char* waiting = nullptr) {
  std::vector<ExecutionResult> results(forms.size());
  std::vector<std::thread> runs;
  for (size_t i = 0; i < forms.size(); ++i) {
    runs.emplace_back(
        [&, i] { Exec(Server("mariadb", port, "zt", "ztest"), "zpw", "query", forms[i], &results[i]); });
  }
  if (waiting) EXPECT_TRUE(AwaitServerState("mariadb", port, waiting));
  for (std::thread& t : runs) t.join();
  EXPECT_TRUE(holder->Query("ROLLBACK", nullptr)) << S(holder->LastError());
  holder->Close();
  for (size_t i = 0; i < forms.size(); ++i) {
    SCOPED_TRACE(forms[i]);
    EXPECT_EQ(S(results[i].status), "ERROR");
    EXPECT_EQ(S(results[i].summary), "已在截止时间 (5000 ms) 取消语句, 服务器已确认: Query execution was interrupted");
  }
  EXPECT_TRUE(AwaitServerState("mariadb", port,
                               std::string("SELECT COUNT(*) = 0 FROM information_schema.PROCESSLIST WHERE INFO LIKE "
                                           "'%") + mark + "%' AND ID <> CONNECTION_ID()"));
}

}  // namespace

// A read stopped at the deadline keeps its rows only when nothing follows
// it in the text: a semicolon inside a quote, a quoted identifier, a dollar
// quote or a comment ends no statement.
TEST(SqlServerBranches, OnePostgresStatementOrMore) {
  struct Case {
    const char* sql;
    bool one;
  } cases[] = {
      {"SELECT 1", true},
      {"SELECT 1;", true},
      {"SELECT 1 ;; -- done\n /* a ; b */ ", true},
      {"SELECT ';', \"a;b\", 'it''s;' FROM t", true},
      {"SELECT E'\\'; x' FROM t", true},
      {"SELECT $$;$$, $q$ $$; $q$, $1 FROM t", true},
      {"SELECT a$b FROM t; SELECT 2", false},
      {"SELECT /* /* ; */ ; */ 1", true},
      {"SELECT 1; INSERT INTO w VALUES (1)", false},
      {"SELECT 1;\nSELECT 2", false},
      {"SELECT 'x'; -- end\nDELETE FROM w", false},
      {"SELECT 'a\\'; DELETE FROM w", false},
      {"SELECT $$ never ends; DELETE FROM w", true},
  };
  for (const Case& c : cases) EXPECT_EQ(HoldsOnePostgresStatement(ZString(c.sql)), c.one) << c.sql;
}

TEST(SqlServerBranches, SummariesAreCutOnCharacterBoundaries) {
  std::string wide;
  for (int i = 0; i < 100; ++i) wide += "汉";
  ZString summary = BoundedSummary(192, "%s (%d 行, %u 列)", wide.c_str(), 1, 1u);
  EXPECT_LE(summary.Length(), 191);
  EXPECT_TRUE(IsValidUtf8(summary.Data(), static_cast<uint32_t>(summary.Length())));
  EXPECT_EQ(summary.Length() % 3, 0);  // whole characters only
  EXPECT_EQ(S(BoundedSummary(160, "T-SQL 返回 %d 行, %d 列", 3, 2)), "T-SQL 返回 3 行, 2 列");
}

// One table writer for every SQL family: cells as the server sent them, NULL
// as null, and an answer the client cut at its caps shown as cut in each
// family's own summary, with the total the client counted, or, when it
// could not count to the end, a total that says it is a lower bound.
TEST(SqlServerBranches, OneWriterForEveryFamilyAndClientCutsShow) {
  struct Case {
    const char* name;
    void (*write)(const zulvar::ZSqlResult&, ExecutionResult*);
    const char* whole;
    const char* cutUncounted;
    const char* cutCounted;
  } cases[] = {
      {"mysql", WriteMySqlResult, "查询成功: 3 行, 2 列", "查询成功: 显示前 3 / 至少 3 行, 2 列 (已截断)",
       "查询成功: 显示前 3 / 共 12345 行, 2 列 (已截断)"},
      {"postgres", WritePostgresResult, "SELECT 3 (3 行, 2 列)", "SELECT 3 (显示前 3 / 至少 3 行, 2 列, 已截断)",
       "SELECT 3 (显示前 3 / 共 12345 行, 2 列, 已截断)"},
      {"mssql", WriteMssqlResult, "T-SQL 返回 3 行, 2 列", "T-SQL 返回前 3 / 至少 3 行, 2 列 (已截断)",
       "T-SQL 返回前 3 / 共 12345 行, 2 列 (已截断)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zulvar::ZSqlResult answer;
    ZString names[2] = {"id", "name"};
    uint32_t types[2] = {3, 253};
    answer.SetColumns(names, types, 2);
    for (int i = 0; i < 3; ++i) {
      zulvar::ZSqlRow* row = new zulvar::ZSqlRow();
      row->Resize(2);
      row->SetText(0, "7", 1);
      if (i != 1) row->SetText(1, "ab", 2);
      ASSERT_TRUE(answer.AppendRow(row));
    }
    answer.SetCommandTag("SELECT 3");
    for (int state = 0; state < 3; ++state) {
      if (state > 0) answer.SetTruncated(true);
      if (state == 2) answer.SetRowTotal(12345, true);
      ExecutionResult r;
      c.write(answer, &r);
      EXPECT_TRUE(r.ok);
      EXPECT_EQ(S(r.columns), "[\"id\",\"name\"]");
      EXPECT_EQ(S(r.rows), "[[\"7\",\"ab\"],[\"7\",null],[\"7\",\"ab\"]]");
      EXPECT_EQ(r.rowCount, 3);
      EXPECT_EQ(r.truncated, state > 0);
      EXPECT_EQ(S(r.summary), state == 0 ? c.whole : state == 1 ? c.cutUncounted : c.cutCounted);
    }
  }
}

TEST(SqlServerBranches, MariaDbExecuteExploreAndTest) {
  int port = 0;
  ZTEST_LAB_PORT("ZULVAR_LAB_MARIADB_PORT", port);
  for (const char* type : {"mariadb", "mysql", "dolt"}) {
    ConnectionRecord c = Server(type, port, "zt", "ztest");
    ExecutionResult r;
    ASSERT_TRUE(Exec(c, "zpw", "query", "SELECT seq, IF(seq = 2, NULL, '') AS e FROM seq_1_to_2500", &r)) << S(r.summary);
    EXPECT_EQ(r.rowCount, 1000);
    EXPECT_TRUE(r.truncated);
    EXPECT_EQ(S(r.summary), "查询成功: 显示前 1000 / 共 2500 行, 2 列 (已截断)");
    EXPECT_EQ(S(r.columns), R"(["seq","e"])");
    EXPECT_TRUE(Has(S(r.rows), R"([["1",""],["2",null],["3",""],)")) << S(r.rows).substr(0, 80);

    ZString summary, error, items;
    ASSERT_TRUE(TestConnection(c, "zpw", &summary, &error)) << S(error);
    EXPECT_TRUE(Has(S(summary), " 已连接 (Server: 5.5.5-10.11")) << S(summary);
    EXPECT_FALSE(TestConnection(c, "bad", &summary, &error));
    EXPECT_TRUE(Has(S(error), "Access denied")) << S(error);
  }
  ConnectionRecord c = Server("mariadb", port, "zt", "ztest");
  ExecutionResult r;
  ASSERT_TRUE(Exec(c, "zpw", "query", "CREATE OR REPLACE TABLE e18 (id INT PRIMARY KEY, v INT)", &r)) << S(r.summary);
  ASSERT_TRUE(Exec(c, "zpw", "query", "INSERT INTO e18 VALUES (1,1),(2,2),(3,3)", &r));
  ASSERT_TRUE(Exec(c, "zpw", "query", "UPDATE e18 SET v = v + 1", &r));
  EXPECT_EQ(r.affectedRows, 3);
  EXPECT_EQ(S(r.summary), "执行成功: 影响 3 行 (lastInsertId=0)");
  EXPECT_EQ(S(r.columns), "[]");
  EXPECT_EQ(S(r.rows), "[]");
  // Past the client's caps: the server's total, never the cap.
  ExpectCutSummaries(c, "zpw",
                     {{"SELECT seq FROM seq_1_to_12345", "查询成功: 显示前 1000 / 共 12345 行, 1 列 (已截断)"},
                      {"SELECT REPEAT('x', 20000000) FROM seq_1_to_6", "查询成功: 显示前 3 / 共 6 行, 1 列 (已截断)"}});
  ASSERT_TRUE(Exec(c, "zpw", "query",
                   "CREATE OR REPLACE TABLE u18 (id BIGINT UNSIGNED AUTO_INCREMENT PRIMARY KEY) "
                   "AUTO_INCREMENT = 18446744073709551610",
                   &r));
  ASSERT_TRUE(Exec(c, "zpw", "query", "INSERT INTO u18 VALUES ()", &r));
  EXPECT_EQ(S(r.summary), "执行成功: 影响 1 行 (lastInsertId=18446744073709551610)");
  ASSERT_TRUE(Exec(c, "zpw", "query", "CREATE OR REPLACE VIEW v18 AS SELECT id FROM e18", &r));
  EXPECT_FALSE(Exec(c, "zpw", "query", "SELECT * FROM no_such", &r));
  EXPECT_EQ(S(r.status), "ERROR");
  EXPECT_EQ(S(r.summary), "Table 'ztest.no_such' doesn't exist");
  ASSERT_TRUE(Exec(c, "zpw", "databases", "", &r));
  EXPECT_TRUE(Has(S(r.rows), R"(["ztest"])")) << S(r.rows);

  ZString items, summary, error;
  ASSERT_TRUE(ExploreConnection(c, "zpw", "", &items, &summary, &error)) << S(error);
  EXPECT_TRUE(Has(S(items), R"({"name":"e18","kind":"table","detail":"BASE TABLE"})")) << S(items);
  EXPECT_TRUE(Has(S(items), R"({"name":"v18","kind":"view","detail":"VIEW"})")) << S(items);
  EXPECT_TRUE(Has(S(summary), "共发现 ")) << S(summary);
}

// Every request is a session of its own, ended with the request: a text
// that leaves a transaction open is rolled back by that and reads as not
// kept; the server's warnings follow the outcome without changing it. The
// server's own client shows what it holds.
TEST(SqlServerBranches, MariaDbWarningsAndATransactionLeftOpen) {
  int port = 0;
  ZTEST_LAB_PORT("ZULVAR_LAB_MARIADB_PORT", port);
  ASSERT_EQ(ServerClient("mariadb", port,
                         "CREATE OR REPLACE TABLE w119e (id INT PRIMARY KEY, c VARCHAR(3), t TINYINT) ENGINE=InnoDB; "
                         "INSERT INTO w119e VALUES (3, 'old', 0)"),
            "");
  ConnectionRecord c = Server("mariadb", port, "zt", "ztest");
  ExecutionResult r;
  ASSERT_TRUE(Exec(c, "zpw", "query", "SET STATEMENT sql_mode = '' FOR INSERT INTO w119e VALUES (4, 'abcdef', 1000)",
                   &r))
      << S(r.summary);
  EXPECT_EQ(S(r.summary),
            "执行成功: 影响 1 行 (lastInsertId=0); 服务器警告 2 条: Warning 1265: Data truncated for column 'c' at row 1");
  EXPECT_EQ(S(r.rawOutput),
            "Warning 1265: Data truncated for column 'c' at row 1\n"
            "Warning 1264: Out of range value for column 't' at row 1");
  EXPECT_EQ(r.affectedRows, 1);
  EXPECT_EQ(ServerClient("mariadb", port, "SELECT c, t FROM w119e WHERE id = 4"), "abc\t127\n");
  ASSERT_TRUE(Exec(c, "zpw", "query", "SELECT 1/0 AS q", &r)) << S(r.summary);
  EXPECT_EQ(S(r.rows), "[[null]]");
  EXPECT_EQ(S(r.summary), "查询成功: 1 行, 1 列; 服务器警告 1 条: Warning 1365: Division by 0");

  ASSERT_TRUE(Exec(c, "zpw", "query",
                   "CREATE OR REPLACE PROCEDURE half119() "
                   "BEGIN START TRANSACTION; UPDATE w119e SET c = 'new' WHERE id = 3; END",
                   &r))
      << S(r.summary);
  EXPECT_FALSE(Exec(c, "zpw", "query", "CALL half119()", &r));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(S(r.status), "ERROR");
  EXPECT_EQ(S(r.summary), kOpenTransactionUndoneText);
  EXPECT_EQ(r.affectedRows, 0);
  EXPECT_EQ(S(r.rows), "[]");
  // A transaction opened and left with nothing in it loses nothing.
  EXPECT_TRUE(Exec(c, "zpw", "query", "START TRANSACTION", &r));
  EXPECT_EQ(S(r.summary), "执行成功: 影响 0 行 (lastInsertId=0); " + std::string(kEmptyTransactionText));
  EXPECT_EQ(ServerClient("mariadb", port, "SELECT c FROM w119e WHERE id = 3"), "old\n");
  ServerClient("mariadb", port, "DROP PROCEDURE half119; DROP TABLE w119e");
}

// What the session's end undid of a transaction left open is what the
// server tracked of it: MyISAM and Aria keep their changes, a procedure's
// COMMIT keeps what came before it, a read loses nothing, while an InnoDB
// write (a function's, called by a SELECT, too) is undone. The server's
// autocommit is off for one login of the test's own only (init_connect,
// which skips the logins with all privileges, restored after).
TEST(SqlServerBranches, MariaDbOpenTransactionsReadAsTheServerEndedThem) {
  int port = 0;
  ZTEST_LAB_PORT("ZULVAR_LAB_MARIADB_PORT", port);
  ConnectionRecord c = Server("mariadb", port, "zt", "ztest");
  ExecutionResult r;
  ASSERT_EQ(ServerClient("mariadb", port,
                         "CREATE OR REPLACE TABLE ti122 (id INT PRIMARY KEY, v VARCHAR(8)) ENGINE=InnoDB; "
                         "CREATE OR REPLACE TABLE ta122 (id INT PRIMARY KEY, v VARCHAR(8)) ENGINE=Aria; "
                         "CREATE OR REPLACE TABLE tm122 (id INT PRIMARY KEY, v VARCHAR(8)) ENGINE=MyISAM; "
                         "INSERT INTO ti122 VALUES (1, 'old'); INSERT INTO ta122 VALUES (1, 'old'); "
                         "INSERT INTO tm122 VALUES (1, 'old'); "
                         "SET GLOBAL init_connect = 'SET autocommit = IF(CURRENT_USER() LIKE ''zac122@%'', 0, "
                         "@@autocommit)'"),
            "");
  // The lab's root grants (zt holds no grant option).
  std::string said;
  ztest::RunCommand("mariadb -h127.0.0.1 -P" + std::to_string(port) + " -uroot -e " +
                        ztest::ShellQuote("CREATE USER IF NOT EXISTS 'zac122'@'%' IDENTIFIED BY 'apw'; "
                                          "GRANT ALL ON ztest.* TO 'zac122'@'%'") + " 2>&1",
                    &said);
  ASSERT_EQ(said, "");
  for (const char* routine :
       {"CREATE OR REPLACE PROCEDURE pm122() BEGIN START TRANSACTION; UPDATE tm122 SET v = 'pm' WHERE id = 1; END",
        "CREATE OR REPLACE PROCEDURE cr122() BEGIN UPDATE ti122 SET v = 'cr' WHERE id = 1; COMMIT; "
        "START TRANSACTION; SELECT v INTO @x FROM ti122 WHERE id = 1; END",
        "CREATE OR REPLACE PROCEDURE half122() BEGIN START TRANSACTION; UPDATE ti122 SET v = 'half' WHERE id = 1; END",
        "CREATE OR REPLACE PROCEDURE both122() BEGIN START TRANSACTION; UPDATE ti122 SET v = 'both' WHERE id = 1; "
        "UPDATE tm122 SET v = 'both' WHERE id = 1; END",
        "CREATE OR REPLACE FUNCTION ins122() RETURNS INT BEGIN INSERT INTO ti122 VALUES (9, 'f'); RETURN 1; END"}) {
    ASSERT_TRUE(Exec(c, "zpw", "query", routine, &r)) << S(r.summary);
  }
  ConnectionRecord off = Server("mariadb", port, "zac122", "ztest");
  const std::string done = "执行成功: 影响 1 行 (lastInsertId=0); ";
  struct Case {
    const ConnectionRecord* login;
    const char* secret;
    const char* sql;
    bool ok;
    std::string summary;
    const char* rows;
    const char* probe;  // the server's own client then reads
    const char* held;
  } cases[] = {
      {&c, "zpw", "CALL pm122()", true, done + kKeptTransactionText, "[]", "SELECT v FROM tm122", "pm"},
      {&c, "zpw", "CALL cr122()", true, "执行成功: 影响 2 行 (lastInsertId=0); " + std::string(kEmptyTransactionText),
       "[]", "SELECT v FROM ti122", "cr"},
      {&c, "zpw", "CALL half122()", false, kOpenTransactionUndoneText, "[]", "SELECT v FROM ti122", "cr"},
      {&c, "zpw", "CALL both122()", false, kOpenTransactionKeptSomeText, "[]",
       "SELECT CONCAT((SELECT v FROM ti122), '/', (SELECT v FROM tm122))", "cr/both"},
      {&off, "apw", "UPDATE ta122 SET v = 'aria' WHERE id = 1", true, done + kKeptTransactionText, "[]",
       "SELECT v FROM ta122", "aria"},
      {&off, "apw", "UPDATE ti122 SET v = 'inno' WHERE id = 1", false, kOpenTransactionUndoneText, "[]",
       "SELECT v FROM ti122", "cr"},
      {&off, "apw", "SELECT v FROM ti122", true, "查询成功: 1 行, 1 列; " + std::string(kReadTransactionText),
       R"([["cr"]])", "SELECT v FROM ti122", "cr"},
      {&off, "apw", "SET @x = (SELECT COUNT(*) FROM ti122)", true,
       "执行成功: 影响 0 行 (lastInsertId=0); " + std::string(kReadTransactionText), "[]", "SELECT COUNT(*) FROM ti122",
       "1"},
      {&off, "apw", "SELECT ins122()", false, kOpenTransactionUndoneText, "[]", "SELECT COUNT(*) FROM ti122", "1"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.sql);
    EXPECT_EQ(Exec(*k.login, k.secret, "query", k.sql, &r), k.ok);
    EXPECT_EQ(S(r.summary), k.summary);
    EXPECT_EQ(S(r.rows), k.rows);
    EXPECT_EQ(ServerClient("mariadb", port, k.probe), std::string(k.held) + "\n");
  }
  EXPECT_EQ(ServerClient("mariadb", port,
                         "SET GLOBAL init_connect = ''; DROP USER 'zac122'@'%'; DROP PROCEDURE pm122; "
                         "DROP PROCEDURE cr122; DROP PROCEDURE half122; DROP PROCEDURE both122; DROP FUNCTION ins122; "
                         "DROP TABLE ti122, ta122, tm122"),
            "");
}

// A server whose autocommit is off opens a transaction with every statement,
// reads too, and the session's end rolls it back: a read's rows stand, with
// the note (and after it the warnings), while a write reads as not kept.
// The server is scripted (autocommit is the server's setting): it tracks the
// transaction's state, which an answer ending with rows cannot carry, so the
// client asks for it once the answer (and its warnings' list) is read; a
// server that does not track leaves what the rollback undid unknown.
TEST(SqlServerBranches, MySqlServerWithAutocommitOff) {
  using ztest::MySqlPacket;
  const std::string login = std::string("mysql_native_password") + '\0';
  const std::string warnings = MySqlPacket(0, std::string("\x03") + zulvar::ZMySQL::kWarningsSql);
  const std::string track = MySqlPacket(0, std::string("\x03") + zulvar::ZMySQL::kTrackTransactionSql);
  const std::string tracked = MySqlPacket(1, ztest::MySqlOkWithState(0, 0, "________"));
  const std::string eofInTransaction("\xfe\x00\x00\x01\x00", 5);
  ztest::ScriptedPeer peer;
  peer.Send(ztest::MySqlGreeting("mysql_native_password", true)).ExpectUntil(login)
      .Send(MySqlPacket(2, ztest::kMySqlOk))
      .ExpectUntil("SELECT v FROM h")
      .Send(tracked + ztest::kMySqlNoIdentity + ztest::MySqlResultSet({"v"}, {{"old"}}, eofInTransaction))
      .Expect(track)
      .Send(MySqlPacket(1, ztest::MySqlOkWithState(0, 1, "I_R___S_")))
      .ExpectClose()
      .Accept().Send(ztest::MySqlGreeting("mysql_native_password", true)).ExpectUntil(login)
      .Send(MySqlPacket(2, ztest::kMySqlOk))
      .ExpectUntil("SELECT v / 0 FROM h")
      .Send(tracked + ztest::kMySqlNoIdentity +
            ztest::MySqlResultSet({"v / 0"}, {{"x"}}, std::string("\xfe\x01\x00\x01\x00", 5)))
      .Expect(warnings)
      .Send(ztest::MySqlResultSet({"Level", "Code", "Message"}, {{"Warning", "1365", "Division by 0"}},
                                  eofInTransaction))
      .Expect(track)
      .Send(MySqlPacket(1, ztest::MySqlOkWithState(0, 1, "I_R___S_")))
      .ExpectClose()
      .Accept().Send(ztest::MySqlGreeting("mysql_native_password", true)).ExpectUntil(login)
      .Send(MySqlPacket(2, ztest::kMySqlOk))
      .ExpectUntil("UPDATE h SET v = 'new'")
      .Send(tracked + ztest::kMySqlNoIdentity + MySqlPacket(1, ztest::MySqlOkWithState(1, 1, "I_R_W___")))
      .ExpectClose()
      .Accept().Send(ztest::MySqlGreeting("mysql_native_password")).ExpectUntil(login)
      .Send(MySqlPacket(2, ztest::kMySqlOk))
      .ExpectUntil("SELECT v FROM h")
      .Send(ztest::kMySqlNoIdentity + ztest::MySqlResultSet({"v"}, {{"old"}}, eofInTransaction))
      .ExpectClose();
  ASSERT_TRUE(peer.Start());
  ConnectionRecord c = Server("mariadb", peer.Port(), "u", "ztest");
  const std::string note = "; " + std::string(kReadTransactionText);
  ExecutionResult r;
  ASSERT_TRUE(Exec(c, "pw", "query", "SELECT v FROM h", &r)) << S(r.summary);
  EXPECT_EQ(S(r.rows), R"([["old"]])");
  EXPECT_EQ(S(r.summary), "查询成功: 1 行, 1 列" + note);
  ASSERT_TRUE(Exec(c, "pw", "query", "SELECT v / 0 FROM h", &r)) << S(r.summary);
  EXPECT_EQ(S(r.rows), R"([["x"]])");
  EXPECT_EQ(S(r.summary), "查询成功: 1 行, 1 列" + note + "; 服务器警告 1 条: Warning 1365: Division by 0");
  EXPECT_FALSE(Exec(c, "pw", "query", "UPDATE h SET v = 'new'", &r));
  EXPECT_EQ(S(r.summary), kOpenTransactionUndoneText);
  EXPECT_EQ(r.affectedRows, 0);
  // A server that tracks nothing: the rows are its answer and stand, with
  // a note that claims neither a loss nor that nothing was written.
  ASSERT_TRUE(Exec(c, "pw", "query", "SELECT v FROM h", &r)) << S(r.summary);
  EXPECT_EQ(S(r.rows), R"([["old"]])");
  EXPECT_EQ(S(r.summary), "查询成功: 1 行, 1 列; " + std::string(kOpenTransactionUnknownText));
  EXPECT_TRUE(peer.Finish()) << peer.Error();
}

// An empty database field logs in with none, as the mariadb client does: a
// login whose rights are on its own database only connects, runs the
// type's sample, and a statement that needs a database reads the server's
// refusal. Explore then lists the databases the login sees, each one a
// sub-target whose tables it lists.
TEST(SqlServerBranches, MySqlFamilyWithNoDatabase) {
  int port = 0;
  ZTEST_LAB_PORT("ZULVAR_LAB_MARIADB_PORT", port);
  for (const char* type : {"mysql", "mariadb"}) {
    SCOPED_TRACE(type);
    ConnectionRecord c = Server(type, port, "zown", "");
    ExecutionResult r;
    ASSERT_TRUE(Exec(c, "opw", "", "", &r)) << S(r.summary);
    EXPECT_EQ(r.rowCount, 1);
    EXPECT_FALSE(Exec(c, "opw", "query", "CREATE TABLE x(a int)", &r));
    EXPECT_EQ(S(r.summary), "No database selected");
    ZString summary, error, items;
    ASSERT_TRUE(TestConnection(c, "opw", &summary, &error)) << S(error);
    ASSERT_TRUE(Exec(c, "opw", "query", "CREATE OR REPLACE TABLE zown.t119 (a INT)", &r)) << S(r.summary);
    ASSERT_TRUE(ExploreConnection(c, "opw", "", &items, &summary, &error)) << S(error);
    EXPECT_TRUE(Has(S(items), R"({"name":"zown","kind":"database","detail":""})")) << S(items);
    EXPECT_FALSE(Has(S(items), R"("name":"mysql")")) << S(items);
    ASSERT_TRUE(ExploreConnection(c, "opw", "zown", &items, &summary, &error)) << S(error);
    EXPECT_EQ(S(items), R"([{"name":"t119","kind":"table","detail":"BASE TABLE"}])");
  }
}

// The registry's sample statement of each SQL type runs, as a new
// connection's default query, on the lab server of its protocol.
TEST(SqlServerBranches, SampleStatementsRun) {
  int maria = 0, pg = 0;
  ZTEST_LAB_PORT("ZULVAR_LAB_MARIADB_PORT", maria);
  ZTEST_LAB_PORT("ZULVAR_LAB_POSTGRES_PORT", pg);
  struct Case {
    const char* type;
    int port;
    const char* user;
    const char* secret;
    const char* columns;
  } cases[] = {
      {"mysql", maria, "zt", "zpw", R"(["version","db"])"},
      {"mariadb", maria, "zt", "zpw", R"(["version","current_user"])"},
      {"postgres", pg, "zscram", "spw", R"(["current_database","version"])"},
      {"yugabytedb", pg, "zscram", "spw", R"(["version"])"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.type);
    ExecutionResult r;
    ASSERT_TRUE(Exec(Server(k.type, k.port, k.user, "ztest"), k.secret, "", "", &r)) << S(r.summary);
    EXPECT_EQ(S(r.columns), k.columns);
    EXPECT_EQ(r.rowCount, 1);
  }
}

TEST(SqlServerBranches, PostgresExecuteExploreAndTest) {
  int port = 0;
  ZTEST_LAB_PORT("ZULVAR_LAB_POSTGRES_PORT", port);
  for (const char* type : {"postgres", "cockroachdb", "yugabytedb", "greenplum", "timescaledb"}) {
    ConnectionRecord c = Server(type, port, "zscram", "ztest");
    ExecutionResult r;
    ASSERT_TRUE(Exec(c, "spw", "query", "SELECT g, NULL AS n FROM generate_series(1, 1500) g", &r)) << S(r.summary);
    EXPECT_EQ(r.rowCount, 1000);
    EXPECT_EQ(S(r.summary), "SELECT 1500 (显示前 1000 / 共 1500 行, 2 列, 已截断)");
    EXPECT_TRUE(Has(S(r.rows), R"([["1",null],)"));
    ZString summary, error;
    ASSERT_TRUE(TestConnection(c, "spw", &summary, &error)) << S(error);
    EXPECT_TRUE(Has(S(summary), " 已连接: PostgreSQL 15")) << S(summary);
  }
  ConnectionRecord c = Server("postgres", port, "zscram", "ztest");
  ExecutionResult r;
  // Past the client's caps: the server's tag and total, never the cap.
  ExpectCutSummaries(c, "spw",
                     {{"SELECT g FROM generate_series(1, 12345) g", "SELECT 12345 (显示前 1000 / 共 12345 行, 1 列, 已截断)"},
                      {"SELECT repeat('x', 20000000) FROM generate_series(1, 6)",
                       "SELECT 6 (显示前 4 / 共 6 行, 1 列, 已截断)"}});
  ASSERT_TRUE(Exec(c, "spw", "query", "SELECT 1 AS a", &r));
  EXPECT_EQ(S(r.summary), "SELECT 1 (1 行, 1 列)");
  ASSERT_TRUE(Exec(c, "spw", "query", "", &r));  // the sample statement
  ASSERT_TRUE(Exec(c, "spw", "notify", "ch18", &r, "it's"));
  EXPECT_EQ(S(r.summary), "NOTIFY 已发送至频道: ch18");
  EXPECT_EQ(S(r.rawOutput), "it's");
  EXPECT_FALSE(Exec(c, "spw", "hypertables", "", &r));
  EXPECT_TRUE(Has(S(r.summary), "query: relation \"timescaledb_information.hypertables\" does not exist")) << S(r.summary);
  ASSERT_TRUE(Exec(c, "spw", "query", "CREATE TABLE IF NOT EXISTS p18 (id int); CREATE OR REPLACE VIEW pv18 AS SELECT 1", &r));
  EXPECT_EQ(S(r.summary), "CREATE VIEW (0 行, 0 列)");
  // A text that changes client_encoding: its cells as the characters they
  // are, or refused with the reason, never other characters.
  ASSERT_TRUE(Exec(c, "spw", "query", "SET client_encoding TO 'LATIN1'; SELECT 'café', 'Ã©'", &r)) << S(r.summary);
  EXPECT_EQ(S(r.rows), R"([["café","Ã©"]])");
  ASSERT_TRUE(Exec(c, "spw", "query", "SET client_encoding TO 'WIN1252'; SELECT '€'", &r)) << S(r.summary);
  EXPECT_EQ(S(r.rows), R"([["€"]])");
  EXPECT_FALSE(Exec(c, "spw", "query", "SET client_encoding TO 'SJIS'; SELECT '表'", &r));
  EXPECT_EQ(S(r.summary),
            "the text ran, but its rows are in client_encoding SJIS, which this client does not read (it reads UTF8, "
            "LATIN1 and WIN1252): they are not shown");
  ZString items, summary, error;
  ASSERT_TRUE(ExploreConnection(c, "spw", "", &items, &summary, &error)) << S(error);
  EXPECT_TRUE(Has(S(items), R"({"name":"p18","kind":"table","detail":"BASE TABLE"})")) << S(items);
  EXPECT_TRUE(Has(S(items), R"({"name":"pv18","kind":"view","detail":"VIEW"})")) << S(items);
  EXPECT_FALSE(ExploreConnection(c, "wrong", "", &items, &summary, &error));
  EXPECT_EQ(S(error), "server: password authentication failed for user \"zscram\"");
}

// A PostgreSQL text reads as the server ended it, each case checked against
// what psql reads afterwards: a transaction left open is rolled back with
// the session and the page says so; a COMMIT before an error kept what it
// committed; the server's warnings follow the outcome; an error carries its
// DETAIL and HINT.
TEST(SqlServerBranches, PostgresTextsReadAsTheServerEndedThem) {
  int port = 0;
  ZTEST_LAB_PORT("ZULVAR_LAB_POSTGRES_PORT", port);
  const std::string open = kOpenTransactionText;
  const std::string rolledBack = "; 服务器已回滚同一事务中已完成的语句: ";
  const std::string empty = kEmptyTransactionText;
  ServerClient("postgres", port,
               "DROP TABLE IF EXISTS tx19, owned19; CREATE TABLE tx19 (id int PRIMARY KEY, v text); "
               "CREATE OR REPLACE FUNCTION ins19() RETURNS int LANGUAGE sql AS "
               "'INSERT INTO tx19 VALUES (40, ''w'') RETURNING id'; "
               "INSERT INTO tx19 VALUES (3, 'old'); CREATE TABLE owned19 (id int); GRANT SELECT ON owned19 TO zpass");
  ConnectionRecord c = Server("postgres", port, "zscram", "ztest");
  struct Case {
    const char* sql;
    bool ok;
    std::string summary;
    const char* held;  // psql's answer to the probe afterwards
  } cases[] = {
      {"BEGIN; UPDATE tx19 SET v = 'changed' WHERE id = 3", false, open + rolledBack + "UPDATE 1", "3:old"},
      // A transaction left open that wrote nothing loses nothing: the
      // answer stands, rows and all.
      {"BEGIN", true, "BEGIN (0 行, 0 列); " + empty, "3:old"},
      {"BEGIN READ ONLY; SELECT id, v FROM tx19 ORDER BY id", true, "SELECT 1 (1 行, 2 列); " + empty, "3:old"},
      {"START TRANSACTION ISOLATION LEVEL REPEATABLE READ; SELECT count(*) FROM tx19 FOR UPDATE", false,
       "query: FOR UPDATE is not allowed with aggregate functions; " + open,
       "3:old"},
      {"BEGIN; SELECT id FROM tx19 FOR UPDATE", true, "SELECT 1 (1 行, 1 列); " + empty, "3:old"},
      // A SELECT that writes is asked of the server, not told by its tag.
      {"BEGIN; SELECT ins19()", false, open + rolledBack + "SELECT 1", "3:old"},
      {"BEGIN; INSERT INTO tx19 VALUES (30, 'c'); COMMIT AND CHAIN", true,
       "COMMIT (0 行, 0 列); 已提交的语句: INSERT 0 1, COMMIT; " + empty, "3:old,30:c"},
      {"BEGIN; INSERT INTO tx19 VALUES (31, 'k'); COMMIT; BEGIN; INSERT INTO tx19 VALUES (32, 'l')", false,
       std::string(kOpenTransactionAfterCommitText) + "; 已提交的语句: INSERT 0 1, COMMIT" + rolledBack + "INSERT 0 1",
       "3:old,30:c,31:k"},
      {"BEGIN; INSERT INTO tx19 VALUES (33, 'm'); COMMIT; BEGIN; INSERT INTO tx19 VALUES (34, 'n'); SELECT 1/0", false,
       "query: division by zero; 出错前已提交的语句: INSERT 0 1, COMMIT" + rolledBack + "INSERT 0 1; " +
           kOpenTransactionAfterCommitText,
       "3:old,30:c,31:k,33:m"},
      {"DELETE FROM tx19 WHERE id >= 30", true, "DELETE 3 (0 行, 0 列)", "3:old"},
      {"COMMIT", true, "COMMIT (0 行, 0 列); 服务器警告 1 条: WARNING: there is no transaction in progress", "3:old"},
      {"INSERT INTO tx19 VALUES (21, 'y'); COMMIT; SELECT 1/0", false,
       "query: division by zero; 出错前已提交的语句: INSERT 0 1, COMMIT; 服务器警告 1 条: WARNING: there is no "
       "transaction in progress",
       "3:old,21:y"},
      {"BEGIN; INSERT INTO tx19 VALUES (1, 'a'); COMMIT; INSERT INTO tx19 VALUES (2, 'b'); SELECT 1/0", false,
       "query: division by zero; 出错前已提交的语句: INSERT 0 1, COMMIT" + rolledBack + "INSERT 0 1", "1:a,3:old,21:y"},
      {"INSERT INTO tx19 VALUES (4, 'd'); SELECT 1/0", false, "query: division by zero" + rolledBack + "INSERT 0 1",
       "1:a,3:old,21:y"},
      // A failed block: the server's error first.
      {"BEGIN; DELETE FROM tx19; SELECT 1/0", false, "query: division by zero" + rolledBack + "DELETE 3; " + open,
       "1:a,3:old,21:y"},
      {"BEGIN; INSERT INTO tx19 VALUES (5, 'e'); COMMIT", true, "COMMIT (0 行, 0 列)", "1:a,3:old,5:e,21:y"},
      {"INSERT INTO tx19 VALUES (21, 'again')", false,
       "query: duplicate key value violates unique constraint \"tx19_pkey\"; DETAIL: Key (id)=(21) already exists.",
       "1:a,3:old,5:e,21:y"},
      {"SELECT t.idd FROM tx19 t", false,
       "query: column t.idd does not exist; HINT: Perhaps you meant to reference the column \"t.id\".",
       "1:a,3:old,5:e,21:y"},
      // A ROLLBACK TO SAVEPOINT ends no transaction: what ran before it is
      // committed later, or rolled back with the rest, and is named so.
      {"BEGIN; INSERT INTO tx19 VALUES (7, 'g'); SAVEPOINT s; INSERT INTO tx19 VALUES (8, 'h'); ROLLBACK TO s; "
       "COMMIT; SELECT 1/0",
       false, "query: division by zero; 出错前已提交的语句: INSERT 0 1, SAVEPOINT, INSERT 0 1, ROLLBACK 等 5 条",
       "1:a,3:old,5:e,7:g,21:y"},
      {"BEGIN; INSERT INTO tx19 VALUES (9, 'i'); SAVEPOINT s; ROLLBACK TO SAVEPOINT s", false,
       open + rolledBack + "INSERT 0 1, SAVEPOINT, ROLLBACK", "1:a,3:old,5:e,7:g,21:y"},
      // Below WARNING a notice is not a warning.
      {"DO $$BEGIN RAISE NOTICE 'n'; RAISE WARNING 'careful %', 19; END$$", true,
       "DO (0 行, 0 列); 服务器警告 1 条: WARNING: careful 19", "1:a,3:old,5:e,7:g,21:y"},
      // What a COMMIT kept before the deadline's stop stays named.
      {"INSERT INTO tx19 VALUES (6, 'f'); COMMIT; SELECT pg_sleep(8)", false,
       "已在截止时间 (5000 ms) 取消语句, 服务器已确认: canceling statement due to user request; 截止前已提交的语句: "
       "INSERT 0 1, COMMIT; 服务器警告 1 条: WARNING: there is no transaction in progress",
       "1:a,3:old,5:e,6:f,7:g,21:y"},
  };
  const std::string probe = "SELECT string_agg(id || ':' || v, ',' ORDER BY id) FROM tx19";
  for (const Case& k : cases) {
    SCOPED_TRACE(k.sql);
    ExecutionResult r;
    EXPECT_EQ(Exec(c, "spw", "query", k.sql, &r), k.ok);
    EXPECT_EQ(r.ok, k.ok);
    EXPECT_EQ(S(r.summary), k.summary);
    EXPECT_EQ(ServerClient("postgres", port, probe), std::string(k.held) + "\n");
  }
  // A read left open keeps its rows. A server of the family that stores
  // rows its own way is not asked: whether its transaction wrote is known
  // only from what its tags count.
  ExecutionResult read;
  ASSERT_TRUE(Exec(c, "spw", "query", "BEGIN READ ONLY; SELECT v FROM tx19 WHERE id = 3", &read)) << S(read.summary);
  EXPECT_EQ(S(read.rows), R"([["old"]])");
  ASSERT_TRUE(Exec(Server("yugabytedb", port, "zscram", "ztest"), "spw", "query", "BEGIN; SELECT 1", &read));
  EXPECT_EQ(S(read.rows), R"([["1"]])");
  EXPECT_EQ(S(read.summary), "SELECT 1 (1 行, 1 列)" + std::string(rolledBack) + "SELECT 1; " + kOpenTransactionUnknownText);
  ExecutionResult write;
  EXPECT_FALSE(Exec(Server("yugabytedb", port, "zscram", "ztest"), "spw", "query",
                    "BEGIN; UPDATE tx19 SET v = 'yb' WHERE id = 3", &write));
  EXPECT_EQ(S(write.summary), open + rolledBack + "UPDATE 1");
  EXPECT_EQ(ServerClient("postgres", port, "SELECT v FROM tx19 WHERE id = 3"), "old\n");
  // psql reads the same warnings and DETAIL.
  std::string said = ServerClient("postgres", port, "COMMIT");
  EXPECT_TRUE(Has(said, "WARNING:  there is no transaction in progress")) << said;
  said = ServerClient("postgres", port, "INSERT INTO tx19 VALUES (21, 'again')");
  EXPECT_TRUE(Has(said, "DETAIL:  Key (id)=(21) already exists.")) << said;

  // A login that holds the privilege without grant option grants nothing:
  // the server warns, and ztrust still holds no privilege.
  ConnectionRecord clerk = Server("postgres", port, "zpass", "ztest");
  ExecutionResult r;
  ASSERT_TRUE(Exec(clerk, "ppw", "query", "GRANT SELECT ON TABLE owned19 TO ztrust", &r)) << S(r.summary);
  EXPECT_EQ(S(r.summary), "GRANT (0 行, 0 列); 服务器警告 1 条: WARNING: no privileges were granted for \"owned19\"");
  EXPECT_EQ(S(r.rawOutput), "WARNING: no privileges were granted for \"owned19\"");
  EXPECT_EQ(ServerClient("postgres", port, "SELECT has_table_privilege('ztrust', 'owned19', 'SELECT')"), "f\n");
  std::string psqlSaid;
  ztest::RunCommand("PGPASSWORD=ppw psql -X -A -t -h 127.0.0.1 -p " + std::to_string(port) +
                        " -U zpass -d ztest -c 'GRANT SELECT ON TABLE owned19 TO ztrust' 2>&1",
                    &psqlSaid);
  EXPECT_TRUE(Has(psqlSaid, "WARNING:  no privileges were granted for \"owned19\"")) << psqlSaid;

  // Past the kept warnings the count goes on; the list names what it left
  // out; a long warning is one bounded line.
  ASSERT_TRUE(Exec(c, "spw", "query",
                   "DO $$BEGIN RAISE WARNING '%', repeat('w', 3000) || E'\\nnext'; FOR i IN 1..149 LOOP "
                   "RAISE WARNING 'w%', i; END LOOP; END$$",
                   &r))
      << S(r.summary);
  std::string raw = S(r.rawOutput);
  EXPECT_TRUE(Has(S(r.summary), "DO (0 行, 0 列); 服务器警告 150 条: WARNING: www")) << S(r.summary).substr(0, 80);
  EXPECT_EQ(raw.substr(0, raw.find('\n')), "WARNING: " + std::string(1024 - 9, 'w'));
  EXPECT_TRUE(Has(raw, "\nWARNING: w1\nWARNING: w2\n")) << raw.substr(0, 1100);
  EXPECT_TRUE(Has(raw, "\nWARNING: w99\n(另有 50 条警告未列出)")) << raw.substr(raw.size() - 100);
  ServerClient("postgres", port, "DROP FUNCTION ins19(); DROP TABLE tx19, owned19");
}

// A write the server's tags count reads as not kept on every type of the
// family, whether or not the open transaction's question could see it (a
// foreign table's rows, a question that times out, an operator of the
// login's own) or is asked at all; rows the text already committed or
// undid itself are not the open transaction's writes. Each case is checked
// against what psql reads afterwards.
TEST(SqlServerBranches, PostgresWritesTheTagsCountAreNotKept) {
  int port = 0;
  ZTEST_LAB_PORT("ZULVAR_LAB_POSTGRES_PORT", port);
  const std::string p = std::to_string(port);
  std::string out;
  // A loopback foreign table over tw27 (the extension wants a superuser).
  ASSERT_EQ(ztest::RunCommand("psql -X -q -v ON_ERROR_STOP=1 -h 127.0.0.1 -p " + p + " -U postgres -d ztest -c " +
                                  ztest::ShellQuote("CREATE EXTENSION IF NOT EXISTS postgres_fdw; "
                                                    "DROP SERVER IF EXISTS loop27 CASCADE; "
                                                    "CREATE SERVER loop27 FOREIGN DATA WRAPPER postgres_fdw OPTIONS "
                                                    "(host '127.0.0.1', port '" + p + "', dbname 'ztest'); "
                                                    "GRANT USAGE ON FOREIGN SERVER loop27 TO zscram; "
                                                    "CREATE USER MAPPING FOR zscram SERVER loop27 OPTIONS "
                                                    "(user 'zscram', password 'spw')") +
                                  " 2>&1",
                              &out),
            0)
      << out;
  ServerClient("postgres", port,
               "DROP TABLE IF EXISTS tw27; DROP SCHEMA IF EXISTS ev27 CASCADE; "
               "CREATE TABLE tw27 (id int PRIMARY KEY, v text); "
               "CREATE FOREIGN TABLE ft27 (id int, v text) SERVER loop27 OPTIONS (table_name 'tw27'); "
               "CREATE OR REPLACE FUNCTION ins27() RETURNS int LANGUAGE sql AS "
               "'INSERT INTO tw27 VALUES (40, ''f'') RETURNING id'; "
               "CREATE SCHEMA ev27; CREATE FUNCTION ev27.zero(bigint, bigint) RETURNS bigint LANGUAGE sql AS "
               "'SELECT 0::bigint'; CREATE OPERATOR ev27.+ (LEFTARG = bigint, RIGHTARG = bigint, FUNCTION = ev27.zero)");
  const std::string open = kOpenTransactionText;
  const std::string rolledBack = "; 服务器已回滚同一事务中已完成的语句: ";
  const std::string unknown = kOpenTransactionUnknownText;
  const std::string update = "BEGIN; UPDATE tw27 SET v = 'w' WHERE id = 1; SELECT id, v FROM tw27 ORDER BY id";
  struct Case {
    const char* type;
    std::string sql;
    bool ok;
    std::string summary;
    const char* rows;
    const char* held;  // psql's answer to the probe afterwards
  } cases[] = {
      {"yugabytedb", update, false, open + rolledBack + "UPDATE 1, SELECT 2", "[]", "1:a,2:b"},
      {"cockroachdb", update, false, open + rolledBack + "UPDATE 1, SELECT 2", "[]", "1:a,2:b"},
      {"greenplum", update, false, open + rolledBack + "UPDATE 1, SELECT 2", "[]", "1:a,2:b"},
      {"postgres", "BEGIN; UPDATE tw27 SET v = 'w' WHERE id = 1; SET LOCAL statement_timeout = '1ms'; SELECT v FROM tw27",
       false, open + rolledBack + "UPDATE 1, SET, SELECT 2", "[]", "1:a,2:b"},
      {"postgres", "BEGIN; DELETE FROM ft27", false, open + rolledBack + "DELETE 2", "[]", "1:a,2:b"},
      {"postgres", "BEGIN; INSERT INTO ft27 VALUES (5, 'e'); SELECT id, v FROM ft27 ORDER BY id", false,
       open + rolledBack + "INSERT 0 1, SELECT 3", "[]", "1:a,2:b"},
      {"postgres", "BEGIN; SET LOCAL search_path = ev27, pg_catalog, public; SELECT public.ins27()", false,
       open + rolledBack + "SET, SELECT 1", "[]", "1:a,2:b"},
      {"postgres", "BEGIN; SAVEPOINT a; INSERT INTO tw27 VALUES (3, 'c'); RELEASE a; SELECT 1", false,
       open + rolledBack + "SAVEPOINT, INSERT 0 1, RELEASE, SELECT 1", "[]", "1:a,2:b"},
      // What a COMMIT kept, or a ROLLBACK TO undid, is still counted in the
      // session: a read after it keeps its rows, what it wrote unknown.
      {"postgres", "BEGIN; INSERT INTO tw27 VALUES (3, 'c'); COMMIT; BEGIN; SELECT id, v FROM tw27 WHERE id = 1 FOR UPDATE",
       true, "SELECT 1 (1 行, 2 列); 已提交的语句: INSERT 0 1, COMMIT" + rolledBack + "SELECT 1; " + unknown,
       R"([["1","a"]])", "1:a,2:b,3:c"},
      {"postgres", "BEGIN; INSERT INTO tw27 VALUES (3, 'c'); COMMIT AND CHAIN; LOCK tw27", false,
       unknown + "; 已提交的语句: INSERT 0 1, COMMIT" + rolledBack + "LOCK TABLE", "[]", "1:a,2:b,3:c"},
      {"postgres", "BEGIN; SAVEPOINT a; INSERT INTO tw27 VALUES (3, 'c'); ROLLBACK TO a; SELECT v FROM tw27 WHERE id = 2",
       true, "SELECT 1 (1 行, 1 列)" + rolledBack + "SAVEPOINT, INSERT 0 1, ROLLBACK, SELECT 1; " + unknown,
       R"([["b"]])", "1:a,2:b"},
      {"postgres", "BEGIN; UPDATE tw27 SET v = 'x' WHERE false; SELECT v FROM tw27 WHERE id = 1", true,
       "SELECT 1 (1 行, 1 列); " + std::string(kEmptyTransactionText), R"([["a"]])", "1:a,2:b"},
  };
  const std::string probe = "SELECT string_agg(id || ':' || v, ',' ORDER BY id) FROM tw27";
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.type) + ": " + k.sql);
    ServerClient("postgres", port, "DELETE FROM tw27; INSERT INTO tw27 VALUES (1, 'a'), (2, 'b')");
    ExecutionResult r;
    EXPECT_EQ(Exec(Server(k.type, port, "zscram", "ztest"), "spw", "query", k.sql, &r), k.ok);
    EXPECT_EQ(S(r.summary), k.summary);
    EXPECT_EQ(S(r.rows), k.rows);
    EXPECT_EQ(ServerClient("postgres", port, probe), std::string(k.held) + "\n");
  }
  ServerClient("postgres", port, "DROP FOREIGN TABLE ft27; DROP TABLE tw27; DROP FUNCTION ins27(); DROP SCHEMA ev27 CASCADE");
  ztest::RunCommand("psql -X -q -h 127.0.0.1 -p " + p + " -U postgres -d ztest -c 'DROP SERVER loop27 CASCADE' 2>&1", &out);
}

TEST(SqlServerBranches, MssqlAgainstAScriptedServer) {
  auto le16 = [](uint16_t v) { return std::string{static_cast<char>(v), static_cast<char>(v >> 8)}; };
  auto ucs2 = [](const std::string& a) {
    std::string b;
    for (char ch : a) b += {ch, 0};
    return b;
  };
  auto reply = [](const std::string& payload) {
    uint16_t n = static_cast<uint16_t>(payload.size() + 8);
    return std::string{4, 1, static_cast<char>(n >> 8), static_cast<char>(n), 0, 0, 1, 0} + payload;
  };
  std::string done = "\xFD" + le16(0) + le16(0) + std::string(8, '\0');
  std::string meta = "\x81" + le16(2) + std::string(6, '\0') + "\x26\x04" + std::string(1, 1) + ucs2("n") +
                     std::string(6, '\0') + "\xE7" + le16(20) + std::string(5, '\0') + std::string(1, 1) + ucs2("s");
  std::string rows = meta + "\xD1\x04" + std::string("\x07\x00\x00\x00", 4) + le16(4) + ucs2("ok") + "\xD2" +
                     std::string(1, 3) + "\xFD" + le16(0x10) + le16(0) + std::string("\x02", 1) + std::string(7, '\0');
  // The listing: TABLE_NAME and TABLE_TYPE as NVARCHAR; rows t1 (a table),
  // v1 (a view), an empty name and a NULL name (both skipped, not counted),
  // and t2 with a NULL type (its detail is then the target, the type's
  // default "master").
  auto nvarchar = [&](uint16_t max, const std::string& name) {
    // User type 0, flags: nullable.
    return std::string(4, '\0') + le16(1) + "\xE7" + le16(max) + std::string(5, '\0') +
           std::string(1, static_cast<char>(name.size())) + ucs2(name);
  };
  auto cell = [&](const std::string& text) { return le16(static_cast<uint16_t>(2 * text.size())) + ucs2(text); };
  std::string listing = "\x81" + le16(2) + nvarchar(256, "TABLE_NAME") + nvarchar(20, "TABLE_TYPE") +
                        "\xD1" + cell("t1") + cell("BASE TABLE") + "\xD1" + cell("v1") + cell("VIEW") +
                        "\xD1" + cell("") + cell("BASE TABLE") + "\xD2\x01" + cell("VIEW") + "\xD2\x02" + cell("t2") +
                        "\xFD" + le16(0x10) + le16(0) + std::string("\x05", 1) + std::string(7, '\0');
  ztest::ScriptedPeer peer;
  peer.ExpectBytes(31).Send(reply(std::string("\x01\x00\x06\x00\x01\xFF\x02", 7)))
      .ExpectUntil(ucs2("Zulvar-ZMSSQL")).Send(reply(done))
      .ExpectUntil(ucs2("SELECT 1")).Send(reply(rows)).ExpectClose()
      .Accept().ExpectBytes(31).Send(reply(std::string("\x01\x00\x06\x00\x01\xFF\x02", 7)))
      .ExpectUntil(ucs2("Zulvar-ZMSSQL")).Send(reply(done)).ExpectClose()
      .Accept().ExpectBytes(31).Send(reply(std::string("\x01\x00\x06\x00\x01\xFF\x02", 7)))
      .ExpectUntil(ucs2("Zulvar-ZMSSQL")).Send(reply(done))
      .ExpectUntil(ucs2("SELECT TOP 501 TABLE_NAME, TABLE_TYPE FROM INFORMATION_SCHEMA.TABLES ORDER BY TABLE_NAME;"))
      .Send(reply(listing)).ExpectClose();
  ASSERT_TRUE(peer.Start());
  ConnectionRecord c = Server("mssql", peer.Port(), "sa", "");
  ExecutionResult r;
  ASSERT_TRUE(Exec(c, "pw", "query", "SELECT 1", &r)) << S(r.summary);
  EXPECT_EQ(S(r.columns), R"(["n","s"])");
  EXPECT_EQ(S(r.rows), R"([["7","ok"],[null,null]])");
  EXPECT_EQ(r.affectedRows, 2);
  EXPECT_EQ(S(r.summary), "T-SQL 返回 2 行, 2 列");
  ZString summary, error;
  EXPECT_TRUE(TestConnection(c, "pw", &summary, &error)) << S(error);
  EXPECT_EQ(S(summary), "SQL Server (TDS 7.4) 握手与认证成功");
  ZString items;
  ASSERT_TRUE(ExploreConnection(c, "pw", "", &items, &summary, &error)) << S(error);
  EXPECT_EQ(S(items), R"([{"name":"t1","kind":"table","detail":"BASE TABLE"},)"
                      R"({"name":"v1","kind":"view","detail":"VIEW"},)"
                      R"({"name":"t2","kind":"table","detail":"master"}])");
  EXPECT_EQ(S(summary), "共发现 3 个结构对象");
  EXPECT_TRUE(peer.Finish()) << peer.Error();
}

// The server ends the statement or the session while the rows past the caps
// are counted: an error at row 20000, or a statement that sleeps there (the
// client is counting by then) whose session the server's own client ends
// once it sleeps. The page says what the server said, or that the
// connection was lost as that client does, never a lower-bound total.
TEST(SqlServerBranches, AnEndTheServerMakesWhileRowsAreCountedIsAnError) {
  struct Case {
    const char* type;
    const char* sql;
    const char* sleeping;  // one row when the statement sleeps, or null
    const char* end;       // ends that session
    const char* summary;
  } cases[] = {
      {"postgres", "SELECT g, 1 / (g - 20000) FROM generate_series(1, 30000) g", nullptr, nullptr,
       "query: division by zero"},
      // psql: "FATAL:  terminating connection due to administrator command"
      {"postgres",
       "SELECT g, CASE WHEN g = 20000 THEN pg_sleep(60) END /* zend18 */ FROM generate_series(1, 30000) g",
       "SELECT count(*) FROM pg_stat_activity WHERE wait_event = 'PgSleep' AND query LIKE '%zend18%' "
       "AND pid <> pg_backend_pid()",
       "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE query LIKE '%zend18%' "
       "AND pid <> pg_backend_pid()",
       "query: terminating connection due to administrator command"},
      // The same before any row came.
      {"postgres", "SELECT pg_sleep(60) /* zend18 */",
       "SELECT count(*) FROM pg_stat_activity WHERE wait_event = 'PgSleep' AND query LIKE '%zend18%' "
       "AND pid <> pg_backend_pid()",
       "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE query LIKE '%zend18%' "
       "AND pid <> pg_backend_pid()",
       "query: terminating connection due to administrator command"},
      {"mariadb", "SELECT seq, IF(seq = 20000, (SELECT 1 UNION SELECT 2), 0) FROM seq_1_to_30000", nullptr, nullptr,
       "Subquery returns more than 1 row"},
      // The server closes a killed session without a word; the mariadb
      // client: "ERROR 2013 (HY000): Lost connection to server during query".
      {"mariadb", "SELECT seq, IF(seq = 20000, SLEEP(60), 0) /* zend18 */ FROM seq_1_to_30000",
       "SELECT count(*) FROM information_schema.PROCESSLIST WHERE STATE = 'User sleep' AND INFO LIKE '%zend18%' "
       "AND ID <> CONNECTION_ID()",
       "SELECT CONCAT('KILL ', ID) FROM information_schema.PROCESSLIST WHERE INFO LIKE '%zend18%' "
       "AND ID <> CONNECTION_ID() INTO @k; EXECUTE IMMEDIATE @k",
       "统计超出上限的行时连接已断开, 服务器未说明原因: 总行数未知"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    bool pg = std::string(c.type) == "postgres";
    int port = 0;
    ZTEST_LAB_PORT(pg ? "ZULVAR_LAB_POSTGRES_PORT" : "ZULVAR_LAB_MARIADB_PORT", port);
    ConnectionRecord record = Server(c.type, port, pg ? "zscram" : "zt", "ztest");
    const char* secret = pg ? "spw" : "zpw";
    ExecutionResult r;
    bool ok = true;
    std::thread run([&] { ok = Exec(record, secret, "query", c.sql, &r); });
    if (c.sleeping) {
      EXPECT_TRUE(AwaitServerState(c.type, port, c.sleeping));
      ServerClient(c.type, port, c.end);
    }
    run.join();
    EXPECT_FALSE(ok);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(S(r.status), "ERROR");
    EXPECT_EQ(S(r.summary), c.summary);
    EXPECT_EQ(S(r.rows), "[]");
  }
}

// The page's texts for a statement that the engine's 5000 ms deadline
// stopped, where the servers are scripted: a PostgreSQL server that takes
// the cancel request and never answers (the statement may still complete),
// a SQL Server that acknowledges the attention (cancelled), and a MySQL
// server that finishes the statement once the KILL QUERY arrives (the
// statement's own outcome). All run at once, as requests of the pool may.
TEST(SqlServerBranches, StatementsStoppedAtTheDeadlineAgainstScriptedServers) {
  ztest::PeerProcess pg;
  ASSERT_TRUE(pg.Start({ztest::Python(), ztest::PeerScript("pg_cancel_peer.py")})) << pg.Error();
  auto reply = [](const std::string& payload) {
    uint16_t n = static_cast<uint16_t>(payload.size() + 8);
    return std::string{4, 1, static_cast<char>(n >> 8), static_cast<char>(n), 0, 0, 1, 0} + payload;
  };
  std::string ucs2Batch, ucs2Lib;
  for (char ch : std::string("UPDATE t SET v = 1")) ucs2Batch += {ch, 0};
  for (char ch : std::string("Zulvar-ZMSSQL")) ucs2Lib += {ch, 0};
  std::string done = "\xFD" + std::string(12, '\0');
  std::string attnAck = "\xFD\x20" + std::string(11, '\0');
  ztest::ScriptedPeer mssql;
  mssql.ExpectBytes(31)
      .Send(reply(std::string("\x01\x00\x06\x00\x01\xFF\x02", 7)))
      .ExpectUntil(ucs2Lib)
      .Send(reply(done))
      .ExpectUntil(ucs2Batch)
      .ExpectBytes(8)
      .Send(reply(attnAck))
      .ExpectClose();
  ASSERT_TRUE(mssql.Start());
  ztest::PeerProcess mysql;
  ASSERT_TRUE(mysql.Start({ztest::Python(), ztest::PeerScript("mysql_kill_peer.py")})) << mysql.Error();
  ExecutionResult pgResult, msResult, myResult;
  bool pgOk = true, myOk = false;
  std::thread other([&] {
    pgOk = Exec(Server("postgres", pg.Port(), "u", "db"), "", "query", "UPDATE t SET v = 1", &pgResult);
  });
  std::thread third([&] {
    myOk = Exec(Server("mysql", mysql.Port(), "u", ""), "pw", "query", "UPDATE t SET v = 1 -- finished", &myResult);
  });
  EXPECT_FALSE(Exec(Server("mssql", mssql.Port(), "sa", ""), "pw", "query", "UPDATE t SET v = 1", &msResult));
  other.join();
  third.join();
  EXPECT_TRUE(myOk) << S(myResult.summary);
  EXPECT_EQ(S(myResult.summary), "执行成功: 影响 1 行 (lastInsertId=0)");
  EXPECT_EQ(myResult.affectedRows, 1);
  EXPECT_EQ(mysql.Stop(), 0);
  EXPECT_FALSE(pgOk);
  EXPECT_EQ(S(pgResult.status), "ERROR");
  EXPECT_EQ(S(pgResult.summary), "已超过截止时间 (5000 ms), 服务器未确认取消: 服务器可能仍会完成该语句");
  EXPECT_EQ(S(msResult.summary), "已在截止时间 (5000 ms) 取消语句, 服务器已确认");
  EXPECT_TRUE(mssql.Finish()) << mssql.Error();
  EXPECT_EQ(pg.Stop(), 0);
}

// The page's texts for MySQL statements the engine's deadline stopped, where
// the server is scripted: one that goes on sending rows after the KILL QUERY
// (the rows it sent stand, and the page says the stop went unconfirmed), one
// the second session sees rolled back (the server took the stop), and one
// whose second session reaches another server (nothing asked). All at once,
// as requests of the pool may run.
TEST(SqlServerBranches, MySqlStatementsStoppedAtTheDeadline) {
  ztest::PeerProcess mysql, elsewhere;
  ASSERT_TRUE(mysql.Start({ztest::Python(), ztest::PeerScript("mysql_kill_peer.py")})) << mysql.Error();
  ASSERT_TRUE(elsewhere.Start({ztest::Python(), ztest::PeerScript("mysql_kill_peer.py"), "--other-server"}))
      << elsewhere.Error();
  ExecutionResult streamed, rolledBack, notAsked;
  bool streamedOk = false, rolledBackOk = true, notAskedOk = true;
  std::thread first([&] {
    streamedOk = Exec(Server("mysql", mysql.Port(), "u", ""), "pw", "query", "SELECT c FROM endless", &streamed);
  });
  std::thread second([&] {
    rolledBackOk = Exec(Server("mariadb", mysql.Port(), "u", ""), "pw", "query", "UPDATE t SET v = 1 -- rolledback",
                        &rolledBack);
  });
  notAskedOk = Exec(Server("mysql", elsewhere.Port(), "u", ""), "pw", "query", "UPDATE t SET v = 1", &notAsked);
  first.join();
  second.join();
  EXPECT_TRUE(streamedOk) << S(streamed.summary);
  EXPECT_TRUE(Has(S(streamed.summary), "查询成功: 显示前 1000 / 至少 ")) << S(streamed.summary);
  EXPECT_TRUE(Has(S(streamed.summary),
                  " 行, 1 列 (已截断); 已超过截止时间 (5000 ms), 服务器未确认取消: 服务器可能仍会完成该语句"))
      << S(streamed.summary);
  EXPECT_EQ(streamed.rowCount, 1000);
  EXPECT_FALSE(rolledBackOk);
  EXPECT_EQ(S(rolledBack.summary), "已在截止时间 (5000 ms) 取消语句, 服务器已确认: 服务器正在回滚该语句 (进程列表状态 Rollback)");
  EXPECT_FALSE(notAskedOk);
  EXPECT_EQ(S(notAsked.summary),
            "已超过截止时间 (5000 ms), 无法确认服务器上运行的是该语句, 未请求取消: 服务器可能仍会完成该语句");
  EXPECT_EQ(mysql.Stop(), 0);
  EXPECT_EQ(elsewhere.Stop(), 0);
}

// However the statement was typed, the deadline's stop reaches it: the
// server shows the text trimmed of its leading blanks and trailing ';',
// its 4-byte characters as '?', and a CALL as the statement inside, and
// none of that keeps the session's own statement from being stopped. Each
// form waits for its row, which another session holds locked (parallel
// kills of SLEEP() are slow on MariaDB, lock waits are not), all at once as
// requests of the pool may run. The lock is then released: a statement the
// stop missed would change its row, and the server's own client finds every
// row as it was.
TEST(SqlServerBranches, MySqlStatementsStoppedAtTheDeadlineHoweverTyped) {
  int port = 0;
  ZTEST_LAB_PORT("ZULVAR_LAB_MARIADB_PORT", port);
  ASSERT_EQ(ServerClient("mariadb", port,
                         "CREATE OR REPLACE TABLE typed (id INT PRIMARY KEY, bal INT, note VARCHAR(8)) ENGINE=InnoDB "
                         "CHARACTER SET utf8mb4; INSERT INTO typed SELECT seq, 100, '' FROM seq_1_to_8; "
                         "CREATE OR REPLACE PROCEDURE typed_bump(k INT) UPDATE typed SET bal = bal + 10 WHERE id = k"),
            "");
  zulvar::ZMySQL holder;
  ASSERT_TRUE(holder.Connect("127.0.0.1", static_cast<uint16_t>(port), "zt", "zpw", "ztest", 600000))
      << S(holder.LastError());
  zulvar::ZMySQLResult held;
  ASSERT_TRUE(holder.Query("BEGIN", nullptr)) << S(holder.LastError());
  ASSERT_TRUE(holder.Query("SELECT id FROM typed FOR UPDATE", &held)) << S(holder.LastError());
  auto update = [](int id, const char* before, const char* after) {
    return std::string(before) + "UPDATE typed SET bal = bal + 10 WHERE id = " + std::to_string(id) + after;
  };
  const std::vector<std::string> forms = {
      update(1, "", ""),
      update(2, "", ";"),
      update(3, "", "\n"),
      update(4, "", "\r\n"),
      update(5, "\n\n   ", ""),
      update(6, "  ", " ;  \n"),
      "UPDATE typed SET note = '\xF0\x9F\x98\x80' WHERE id = 7",
      "CALL typed_bump(8);",
  };
  ExpectEachStoppedAtTheDeadline(port, &holder, forms, "typed");
  EXPECT_EQ(ServerClient("mariadb", port, "SELECT COUNT(*) FROM typed WHERE bal = 100 AND note = ''"), "8\n");
  ServerClient("mariadb", port, "DROP TABLE typed; DROP PROCEDURE typed_bump");
}

// A statement that runs code another login made (the lab's root: a
// procedure and a BEFORE UPDATE trigger, both with their maker's rights, as
// a DBA's or a migration login's are) is stopped at the deadline like any
// other: while that code runs the server shows its maker as the thread's
// login, and the statement inside in place of the user's text, but the
// thread and its connection are still the session's. Each waits for a row
// another session holds locked; once the lock is released a statement the
// stop missed would change the rows, and the server's own client finds them
// as they were.
TEST(SqlServerBranches, MySqlStatementsRunningAnotherLoginsCodeAreStopped) {
  int port = 0;
  ZTEST_LAB_PORT("ZULVAR_LAB_MARIADB_PORT", port);
  const std::string root = "mariadb -h127.0.0.1 -P" + std::to_string(port) + " -uroot -D ztest -e ";
  ASSERT_EQ(ztest::RunCommand(
                root + ztest::ShellQuote(
                           "CREATE OR REPLACE TABLE definer_acct (id INT PRIMARY KEY, bal INT) ENGINE=InnoDB; "
                           "INSERT INTO definer_acct VALUES (1, 100), (2, 100); "
                           "CREATE OR REPLACE TABLE definer_gate (id INT PRIMARY KEY, n INT) ENGINE=InnoDB; "
                           "INSERT INTO definer_gate VALUES (1, 0); "
                           "CREATE OR REPLACE TRIGGER definer_audit BEFORE UPDATE ON definer_acct FOR EACH ROW "
                           "UPDATE definer_gate SET n = n + 1 WHERE id = 1;\n"
                           "DELIMITER //\n"
                           "CREATE OR REPLACE PROCEDURE definer_bump() BEGIN "
                           "UPDATE definer_gate SET n = n + 1 WHERE id = 1; "
                           "UPDATE definer_acct SET bal = bal + 1 WHERE id = 1; END//\n")),
            0);
  zulvar::ZMySQL holder;
  ASSERT_TRUE(holder.Connect("127.0.0.1", static_cast<uint16_t>(port), "zt", "zpw", "ztest", 600000))
      << S(holder.LastError());
  ASSERT_TRUE(holder.Query("BEGIN", nullptr)) << S(holder.LastError());
  zulvar::ZMySQLResult held;
  ASSERT_TRUE(holder.Query("SELECT id FROM definer_gate FOR UPDATE", &held)) << S(holder.LastError());
  const std::vector<std::string> forms = {"CALL definer_bump()", "UPDATE definer_acct SET bal = bal + 10 WHERE id = 2"};
  // Both wait inside root's code, which the server shows under root's name.
  ExpectEachStoppedAtTheDeadline(port, &holder, forms, "definer",
                                 "SELECT COUNT(*) = 2 FROM information_schema.PROCESSLIST WHERE USER = 'root' AND "
                                 "INFO LIKE 'UPDATE definer_gate%'");
  EXPECT_EQ(ServerClient("mariadb", port,
                         "SELECT (SELECT GROUP_CONCAT(bal ORDER BY id) FROM definer_acct), "
                         "(SELECT n FROM definer_gate)"),
            "100,100\t0\n");
  ztest::RunCommand(root + ztest::ShellQuote("DROP TABLE definer_acct, definer_gate; DROP PROCEDURE definer_bump"));
}
