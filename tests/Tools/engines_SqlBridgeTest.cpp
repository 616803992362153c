// The SQL server types end to end through `zdev bridge --sequential` (one
// request at a time): saved connections with secrets against
// the lab's MariaDB and PostgreSQL and a scripted SQL Server; rows compared
// with the mariadb and psql command-line clients; the history keeps no
// password.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "support/ZBridgeSession.h"
#include "support/ZLab.h"
#include "support/ZScriptedPeer.h"
#include "support/ZTestSupport.h"

namespace {

using Session = ztest::BridgeSession;

// Requests go one at a time, each after the answer to the one before
// (`zdev bridge --sequential`), so BEGIN, INSERT and ROLLBACK run in order.
class SqlBridge : public ::testing::Test {
 protected:
  void SetUp() override { home_ = session_.Home(); }

  std::vector<std::string> Run(const std::vector<std::string>& requests) { return session_.Run(requests); }

  ztest::BridgeSession session_;
  std::string home_;
};

using ztest::Has;

// Tab-separated lines of a command-line client as the bridge's JSON rows.
std::string AsJsonRows(const std::string& lines) {
  std::string rows = "[";
  std::istringstream ss(lines);
  bool first = true;
  for (std::string l; std::getline(ss, l);) {
    rows += first ? "[\"" : ",[\"";
    first = false;
    for (char c : l) rows += c == '\t' || c == '|' ? std::string("\",\"") : std::string(1, c);
    rows += "\"]";
  }
  return rows + "]";
}

}  // namespace

TEST_F(SqlBridge, MariaDbAndPostgresSavedTestedExploredAndQueried) {
  int maria = 0, pg = 0;
  ZTEST_LAB_PORT("ZULVAR_LAB_MARIADB_PORT", maria);
  ZTEST_LAB_PORT("ZULVAR_LAB_POSTGRES_PORT", pg);
  std::string mariaRows, pgRows;
  ztest::RunCommand("mariadb -h127.0.0.1 -P" + std::to_string(maria) +
                        " -uzt -pzpw -D ztest -N -B -e 'SELECT seq, seq * 2 FROM seq_1_to_5'",
                    &mariaRows);
  ztest::RunCommand("PGPASSWORD=spw psql -X -At -h 127.0.0.1 -p " + std::to_string(pg) +
                        " -U zscram -d ztest -c 'SELECT g, g * 2 FROM generate_series(1, 5) g'",
                    &pgRows);
  std::vector<std::string> a = Run({
      Session::Save(1, "m1", "mariadb", maria, "zpw", "ztest", "zt"),
      Session::Save(2, "p1", "postgres", pg, "spw", "ztest", "zscram"),
      Session::Call(3, "db.testConn", "m1"),
      Session::Call(4, "db.testConn", "p1"),
      Session::Call(5, "db.explore", "m1"),
      Session::Call(6, "db.explore", "p1"),
      Session::Execute(7, "m1", "query", "SELECT seq, seq * 2 FROM seq_1_to_5"),
      Session::Execute(8, "p1", "query", "SELECT g, g * 2 FROM generate_series(1, 5) g"),
      R"({"t":"req","id":9,"m":"db.history"})",
  });
  ASSERT_EQ(a.size(), 9u);
  EXPECT_TRUE(Has(a[2], R"("ok":true,"summary":"MariaDB 已连接 (Server: 5.5.5-10.11)")) << a[2];
  EXPECT_TRUE(Has(a[3], R"("ok":true,"summary":"PostgreSQL 已连接: PostgreSQL 15)")) << a[3];
  EXPECT_TRUE(Has(a[4], R"("summary":"共发现 )")) << a[4];
  EXPECT_TRUE(Has(a[5], R"("summary":"共发现 )")) << a[5];
  EXPECT_TRUE(Has(a[6], R"("columns":["seq","seq * 2"],"rows":)" + AsJsonRows(mariaRows))) << a[6] << mariaRows;
  EXPECT_TRUE(Has(a[7], R"("columns":["g","?column?"],"rows":)" + AsJsonRows(pgRows))) << a[7] << pgRows;
  EXPECT_TRUE(Has(a[8], R"("statement":"SELECT seq, seq * 2 FROM seq_1_to_5","status":"OK")")) << a[8];
  // No answer and no history entry carries a password.
  for (const std::string& line : a) {
    EXPECT_FALSE(Has(line, "zpw")) << line;
    EXPECT_FALSE(Has(line, "\"spw\"")) << line;
  }
}

// Servers quote a statement back in their errors, the password with it when
// the user typed it there: the answer the page is shown and the history both
// keep the error with the connection's password masked, and no file of the
// application folder holds it.
TEST_F(SqlBridge, EchoedPasswordsAreMaskedInTheHistory) {
  int maria = 0, pg = 0;
  ZTEST_LAB_PORT("ZULVAR_LAB_MARIADB_PORT", maria);
  ZTEST_LAB_PORT("ZULVAR_LAB_POSTGRES_PORT", pg);
  std::vector<std::string> a = Run({
      Session::Save(1, "m1", "mariadb", maria, "zpw", "ztest", "zt"),
      Session::Save(2, "p1", "postgres", pg, "spw", "ztest", "zscram"),
      Session::Execute(3, "m1", "query", "SELECT zpw"),
      Session::Execute(4, "p1", "query", "SELECT 1 spw spw"),
      R"({"t":"req","id":5,"m":"db.history"})",
  });
  // The answers carry the servers' own texts, the password masked.
  EXPECT_FALSE(Has(a[2], "zpw")) << a[2];
  EXPECT_TRUE(Has(a[2], "Unknown column '***'")) << a[2];
  EXPECT_TRUE(Has(a[3], R"(syntax error at or near \"***\")")) << a[3];
  EXPECT_FALSE(Has(a[4], "zpw")) << a[4];
  EXPECT_FALSE(Has(a[4], "spw")) << a[4];
  EXPECT_TRUE(Has(a[4], R"(syntax error at or near \"***\")")) << a[4];
  std::string found;
  ztest::RunCommand("grep -rl -e zpw -e spw " + ztest::ShellQuote(home_) + "/config; true", &found);
  EXPECT_EQ(found, "");
}

TEST_F(SqlBridge, EveryTypeOfTheFamiliesAnswers) {
  int maria = 0, pg = 0;
  ZTEST_LAB_PORT("ZULVAR_LAB_MARIADB_PORT", maria);
  ZTEST_LAB_PORT("ZULVAR_LAB_POSTGRES_PORT", pg);
  // SQL Server: a scripted server that accepts the login.
  auto reply = [](const std::string& payload) {
    uint16_t n = static_cast<uint16_t>(payload.size() + 8);
    return std::string{4, 1, static_cast<char>(n >> 8), static_cast<char>(n), 0, 0, 1, 0} + payload;
  };
  std::string iface;
  for (char c : std::string("Zulvar-ZMSSQL")) iface += {c, 0};
  ztest::ScriptedPeer peer;
  peer.ExpectBytes(31)
      .Send(reply(std::string("\x01\x00\x06\x00\x01\xFF\x02", 7)))
      .ExpectUntil(iface)
      .Send(reply("\xFD" + std::string(12, '\0')))
      .ExpectClose();
  ASSERT_TRUE(peer.Start());
  std::vector<std::string> requests;
  int id = 1;
  const char* mysqlTypes[] = {"mysql", "dolt"};
  const char* pgTypes[] = {"cockroachdb", "yugabytedb", "greenplum", "timescaledb"};
  for (const char* t : mysqlTypes) {
    requests.push_back(Session::Save(id++, t, t, maria, "zpw", "ztest", "zt"));
    requests.push_back(Session::Execute(id++, t, "query", "SELECT 1 AS one"));
  }
  for (const char* t : pgTypes) {
    requests.push_back(Session::Save(id++, t, t, pg, "spw", "ztest", "zscram"));
    requests.push_back(Session::Execute(id++, t, "query", "SELECT 1 AS one"));
  }
  requests.push_back(Session::Save(id++, "ms", "mssql", peer.Port(), "pw", "", "sa"));
  requests.push_back(Session::Call(id++, "db.testConn", "ms"));
  std::vector<std::string> a = Run(requests);
  ASSERT_EQ(a.size(), requests.size());
  for (size_t i = 1; i + 2 < a.size(); i += 2) {
    EXPECT_TRUE(Has(a[i], R"("ok":true,"status":"OK")")) << a[i];
    EXPECT_TRUE(Has(a[i], R"("columns":["one"],"rows":[["1"]])")) << a[i];
  }
  EXPECT_TRUE(Has(a.back(), R"("ok":true,"summary":"SQL Server (TDS 7.4) 握手与认证成功")")) << a.back();
  EXPECT_TRUE(peer.Finish()) << peer.Error();
}

// Statements that run past the engine's 5000 ms deadline: the page's ok and
// text agree with what psql and the mariadb client read afterwards. The
// server is asked to stop each one; a function that swallows the cancel and
// commits is reported with its own result; a write beside a row set that the
// deadline stops while it is counted is named as rolled back; a plain read
// stopped so keeps its rows with a lower-bound total, unless a statement
// after it in the text never ran.
TEST_F(SqlBridge, StatementsPastTheDeadlineAreReportedAsTheServerHoldsThem) {
  int maria = 0, pg = 0;
  ZTEST_LAB_PORT("ZULVAR_LAB_MARIADB_PORT", maria);
  ZTEST_LAB_PORT("ZULVAR_LAB_POSTGRES_PORT", pg);
  const std::string psql = "PGPASSWORD=spw psql -X -At -h 127.0.0.1 -p " + std::to_string(pg) + " -U zscram -d ztest -c ";
  const std::string mariadb = "mariadb -h127.0.0.1 -P" + std::to_string(maria) + " -uzt -pzpw -D ztest -N -B -e ";
  ztest::RunCommand(psql + ztest::ShellQuote(
                               "DROP TABLE IF EXISTS acct19, wlog19; CREATE TABLE acct19 (id int PRIMARY KEY, bal int); "
                               "INSERT INTO acct19 VALUES (1, 100); CREATE TABLE wlog19 (who text); "
                               "CREATE OR REPLACE FUNCTION bump19() RETURNS int LANGUAGE plpgsql AS $$ BEGIN "
                               "BEGIN PERFORM pg_sleep(7); EXCEPTION WHEN query_canceled THEN NULL; END; "
                               "UPDATE acct19 SET bal = bal + 10 WHERE id = 1; RETURN 1; END $$"));
  ztest::RunCommand(mariadb + ztest::ShellQuote("CREATE OR REPLACE TABLE acct19 (id INT PRIMARY KEY, bal INT) "
                                                "ENGINE=InnoDB; INSERT INTO acct19 VALUES (1, 100)"));
  const std::string slowRows =
      "SELECT g, repeat('x', 9000) FROM generate_series(1, 100000) g WHERE g < 8000 OR pg_sleep(0.01) IS NOT NULL";
  std::vector<std::string> a = Run({
      Session::Save(1, "m1", "mariadb", maria, "zpw", "ztest", "zt"),
      Session::Save(2, "p1", "postgres", pg, "spw", "ztest", "zscram"),
      Session::Execute(3, "p1", "query", "UPDATE acct19 SET bal = bal + 10 WHERE id = 1 AND pg_sleep(7) IS NOT NULL"),
      Session::Execute(4, "m1", "query", "UPDATE acct19 SET bal = bal + 10 WHERE id = 1 AND SLEEP(7) = 0"),
      Session::Execute(5, "p1", "query", "SELECT bump19()"),
      Session::Execute(6, "p1", "query", "INSERT INTO wlog19 VALUES ('bridge'); " + slowRows),
      Session::Execute(7, "p1", "query", slowRows + "; -- the end"),
      Session::Execute(8, "p1", "query", slowRows + "; INSERT INTO wlog19 VALUES ('after')"),
  });
  ASSERT_EQ(a.size(), 8u);
  EXPECT_TRUE(Has(a[2], R"x("ok":false,"status":"ERROR","summary":"已在截止时间 (5000 ms) 取消语句, 服务器已确认: )x"
                        R"(canceling statement due to user request")"))
      << a[2];
  EXPECT_TRUE(Has(a[3], R"x("ok":false,"status":"ERROR","summary":"已在截止时间 (5000 ms) 取消语句, 服务器已确认: )x"
                        R"(Query execution was interrupted")"))
      << a[3];
  EXPECT_TRUE(Has(a[4], R"x("ok":true,"status":"OK","summary":"SELECT 1 (1 行, 1 列)")x")) << a[4];
  EXPECT_TRUE(Has(a[4], R"("rows":[["1"]])")) << a[4];
  EXPECT_TRUE(Has(a[5], R"x("ok":false,"status":"ERROR","summary":"已在截止时间 (5000 ms) 取消语句, 服务器已确认: )x"
                        R"(canceling statement due to user request; 服务器已回滚同一事务中已完成的语句: INSERT 0 1")"))
      << a[5];
  EXPECT_TRUE(Has(a[6], R"x("ok":true,"status":"OK","summary":"OK (显示前 )x")) << a[6].substr(0, 300);
  // The summary says how the stop went as well.
  EXPECT_TRUE(Has(a[6], R"x( 行, 2 列, 已截断); 已在截止时间 (5000 ms) 取消语句, 服务器已确认")x")) << a[6].substr(0, 300);
  EXPECT_TRUE(Has(a[6], R"x( / 至少 )x")) << a[6].substr(0, 300);
  // The cancel kept the statement after the read from running.
  EXPECT_TRUE(Has(a[7], R"x("ok":false,"status":"ERROR","summary":"已在截止时间 (5000 ms) 取消语句, 服务器已确认: )x"
                        R"(canceling statement due to user request")"))
      << a[7].substr(0, 300);
  // What the servers hold: PostgreSQL the function's update alone and no
  // row of the rolled-back text, MariaDB the balance it had.
  std::string held;
  ztest::RunCommand(psql + ztest::ShellQuote("SELECT (SELECT bal FROM acct19) || '|' || (SELECT count(*) FROM wlog19)"),
                    &held);
  EXPECT_EQ(held, "110|0\n");
  ztest::RunCommand(mariadb + ztest::ShellQuote("SELECT bal FROM acct19"), &held);
  EXPECT_EQ(held, "100\n");
  ztest::RunCommand(psql + ztest::ShellQuote("DROP TABLE acct19, wlog19; DROP FUNCTION bump19()"));
  ztest::RunCommand(mariadb + ztest::ShellQuote("DROP TABLE acct19"));
}
