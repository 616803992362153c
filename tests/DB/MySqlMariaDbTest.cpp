// ZMySQL against a real MariaDB 10.11 from the peer lab. The lab creates the
// users: zt/zpw (native password, all privileges), zsock/xpw (IDENTIFIED VIA
// unix_socket OR mysql_native_password: TCP logins get an auth switch),
// zed/epw (ed25519), zown/opw (rights on its database zown only), and the
// database ztest; the server allows 64 MiB packets.
// A second server (mariadb2, set up alike) stands behind a balancer with the
// first in the deadline tests.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "support/ZLab.h"
#include "support/ZPeerProcess.h"
#include "support/ZTestSupport.h"
#include "ZClasses/DB/SqlServers/ZMySQL.h"
#include "ZClasses/DB/ZResultCaps.h"

using namespace zulvar;

namespace {

const char kPortVar[] = "ZULVAR_LAB_MARIADB_PORT";

std::string Text(const ZString& s) { return std::string(s.Data(), s.Length()); }

// timeoutMs bounds the whole connection from the connect on.
bool Login(ZMySQL* client, int port, const char* user, const char* password, const char* db,
           int timeoutMs = 5000) {
  return client->Connect("127.0.0.1", static_cast<uint16_t>(port), user, password, db, timeoutMs);
}

// The mariadb command-line client's answer, tab-separated, no headers.
std::string Cli(int port, const std::string& sql) {
  std::string out;
  ztest::RunCommand("mariadb -h127.0.0.1 -P" + std::to_string(port) + " -uzt -pzpw -D ztest -N -B -e " + ztest::ShellQuote(sql),
                    &out);
  return out;
}

// Logs client in to the server at port again and again until its thread
// id reaches id: as many logins as it lags behind (in a whole test run one
// lab server may take many thousands more connections than another). The
// bound only keeps a server whose ids never get there from looping for ever.
::testing::AssertionResult LogInUntilThreadId(ZMySQL* client, int port, uint32_t id) {
  constexpr uint32_t kMaxLogins = 1000000;
  if (!Login(client, port, "zt", "zpw", "ztest", 60000)) {
    return ::testing::AssertionFailure() << "login: " << Text(client->LastError());
  }
  const uint32_t lag = id > client->ConnectionId() ? id - client->ConnectionId() : 0;
  if (lag > kMaxLogins) {
    return ::testing::AssertionFailure() << "thread id " << client->ConnectionId() << " lags " << id << " by "
                                         << lag << " logins, more than the " << kMaxLogins << " this makes";
  }
  for (uint32_t i = 0; i < lag && client->ConnectionId() < id; ++i) {
    if (!Login(client, port, "zt", "zpw", "ztest", 60000)) {
      return ::testing::AssertionFailure() << "login " << i + 2 << ": " << Text(client->LastError());
    }
  }
  return ::testing::AssertionSuccess();
}

}  // namespace

TEST(MariaDbTest, NativeLoginWithAndWithoutDatabaseAndVersion) {
  int port = 0;
  ZTEST_LAB_PORT(kPortVar, port);
  for (const char* db : {"ztest", ""}) {
    ZMySQL client;
    ASSERT_TRUE(Login(&client, port, "zt", "zpw", db)) << Text(client.LastError());
    ZMySQLResult result;
    ASSERT_TRUE(client.Query("SELECT DATABASE(), VERSION()", &result)) << Text(client.LastError());
    ASSERT_EQ(result.RowCount(), 1u);
    const ZSqlRow& row = *result.RowAt(0);
    if (*db) {
      EXPECT_EQ(Text(row.Cell(0)), db);
    } else {
      EXPECT_TRUE(row.IsNull(0));
    }
    // The greeting carries the version behind a 5.5.5- prefix.
    std::string version = Text(client.ServerVersion());
    EXPECT_EQ(version, "5.5.5-" + Text(row.Cell(1)));
    EXPECT_EQ(Cli(port, "SELECT VERSION()"), Text(row.Cell(1)) + "\n");
    EXPECT_EQ(client.ServerVersionNumber(), 50505);
    EXPECT_TRUE(client.Ping());
  }
}

// An empty database logs in with none, as the mariadb client does: a login
// whose rights are on its own database only connects, and a statement that
// needs a database reads the server's refusal.
TEST(MariaDbTest, NoDatabaseForALoginLimitedToItsOwn) {
  int port = 0;
  ZTEST_LAB_PORT(kPortVar, port);
  ZMySQL client;
  ASSERT_TRUE(Login(&client, port, "zown", "opw", "")) << Text(client.LastError());
  ZMySQLResult r;
  ASSERT_TRUE(client.Query("SELECT DATABASE()", &r)) << Text(client.LastError());
  EXPECT_TRUE(r.RowAt(0)->IsNull(0));
  EXPECT_FALSE(client.Query("CREATE TABLE x(a int)", &r));
  EXPECT_EQ(r.ErrorCode(), 1046);
  EXPECT_EQ(Text(r.Message()), "No database selected");
  // The system schema is not this login's.
  ZMySQL system;
  EXPECT_FALSE(Login(&system, port, "zown", "opw", "mysql"));
  EXPECT_EQ(system.LastServerErrorCode(), 1044);
}

TEST(MariaDbTest, LoginRefusals) {
  int port = 0;
  ZTEST_LAB_PORT(kPortVar, port);
  ZMySQL wrong;
  EXPECT_FALSE(Login(&wrong, port, "zt", "nope", ""));
  EXPECT_EQ(wrong.LastServerErrorCode(), 1045);
  EXPECT_NE(Text(wrong.LastError()).find("Access denied for user 'zt'"), std::string::npos) << Text(wrong.LastError());
  EXPECT_EQ(Text(wrong.LastError()).find("nope"), std::string::npos);

  // unix_socket first: over TCP the server switches to mysql_native_password.
  ZMySQL switched;
  EXPECT_TRUE(Login(&switched, port, "zsock", "xpw", "")) << Text(switched.LastError());

  ZMySQL ed;
  EXPECT_FALSE(Login(&ed, port, "zed", "epw", ""));
  EXPECT_EQ(Text(ed.LastError()), "unsupported auth plugin: client_ed25519");
}

TEST(MariaDbTest, NullsBinaryBytesAndErrors) {
  int port = 0;
  ZTEST_LAB_PORT(kPortVar, port);
  ZMySQL client;
  ASSERT_TRUE(Login(&client, port, "zt", "zpw", "ztest"));
  ZMySQLResult result;
  ASSERT_TRUE(client.Query("SELECT NULL AS n, '' AS e, X'00FF0A27' AS b, 42 AS i", &result));
  ASSERT_EQ(result.ColumnCount(), 4u);
  EXPECT_EQ(Text(result.ColumnName(2)), "b");
  const ZSqlRow& row = *result.RowAt(0);
  EXPECT_TRUE(row.IsNull(0));
  EXPECT_FALSE(row.IsNull(1));
  EXPECT_EQ(Text(row.Cell(2)), std::string("\x00\xff\x0a\x27", 4));
  EXPECT_EQ(Text(row.Cell(3)), "42");

  EXPECT_FALSE(client.Query("SELECT * FROM no_such_table", &result));
  EXPECT_TRUE(result.IsError());
  EXPECT_EQ(result.ErrorCode(), 1146);
  EXPECT_EQ(Text(result.Message()), "Table 'ztest.no_such_table' doesn't exist");
  ASSERT_TRUE(client.Query("DROP TABLE IF EXISTS t18", nullptr));
  ASSERT_TRUE(client.Query("CREATE TABLE t18 (id INT AUTO_INCREMENT PRIMARY KEY, v INT)", nullptr));
  ASSERT_TRUE(client.Query("INSERT INTO t18 (v) VALUES (1),(2),(3)", &result));
  EXPECT_EQ(result.AffectedRows(), 3u);
  EXPECT_EQ(result.LastInsertId(), 1u);
  ASSERT_TRUE(client.Query("UPDATE t18 SET v = v + 1", &result));
  EXPECT_EQ(result.AffectedRows(), 3u);
}

TEST(MariaDbTest, RowAndQueryOverSixteenMebibytes) {
  int port = 0;
  ZTEST_LAB_PORT(kPortVar, port);
  ZMySQL client;
  // Two 17 MiB round trips on one connection: a test of sizes, not of the
  // clock, so its bound is one no machine's load reaches.
  ASSERT_TRUE(Login(&client, port, "zt", "zpw", "", 600000));
  ZMySQLResult result;
  const int big = 17 * 1024 * 1024;
  std::string repeat = "SELECT REPEAT('ab', " + std::to_string(big / 2) + ") AS r, 7 AS x";
  ASSERT_TRUE(client.Query(repeat.c_str(), &result))
      << Text(client.LastError());
  ASSERT_EQ(result.RowCount(), 1u);
  const ZSqlRow& row = *result.RowAt(0);
  EXPECT_EQ(row.Cell(0).Length(), big);
  EXPECT_EQ(Text(row.Cell(1)), "7");

  std::string literal(big, 'q');
  std::string sql = "SELECT LENGTH('" + literal + "') AS n";
  ASSERT_TRUE(client.Query(sql.c_str(), &result)) << Text(client.LastError());
  EXPECT_EQ(Text(result.RowAt(0)->Cell(0)), std::to_string(big));
}

TEST(MariaDbTest, SequenceRowsMatchTheCommandLineClient) {
  int port = 0;
  ZTEST_LAB_PORT(kPortVar, port);
  ZMySQL client;
  ASSERT_TRUE(Login(&client, port, "zt", "zpw", "ztest"));
  ZMySQLResult result;
  ASSERT_TRUE(client.Query("SELECT seq, seq * 2 FROM seq_1_to_2500", &result));
  ASSERT_EQ(result.RowCount(), 2500u);
  std::string ours;
  for (uint32_t i = 0; i < result.RowCount(); ++i) {
    const ZSqlRow& row = *result.RowAt(i);
    ours += Text(row.Cell(0)) + "\t" + Text(row.Cell(1)) + "\n";
  }
  EXPECT_EQ(ours, Cli(port, "SELECT seq, seq * 2 FROM seq_1_to_2500"));
}

namespace {

// The command-line client with utf8mb4 as its character set (its default
// follows the locale).
std::string CliUtf8mb4(int port, const std::string& sql) {
  std::string out;
  ztest::RunCommand("mariadb --default-character-set=utf8mb4 -h127.0.0.1 -P" + std::to_string(port) +
                        " -uzt -pzpw -D ztest -N -B -e " + ztest::ShellQuote(sql) + " 2>&1",
                    &out);
  return out;
}

std::string Column(const ZMySQLResult& r, uint32_t col) {
  std::string out;
  for (uint32_t i = 0; i < r.RowCount(); ++i) out += Text(r.RowAt(i)->Cell(col)) + "\n";
  return out;
}

}  // namespace

// The connection speaks utf8mb4: characters outside the BMP are read and
// written as the server's own client reads and writes them, in strict mode
// and with sql_mode '' alike, and LIKE on them works.
TEST(MariaDbTest, FourByteCharactersReadAndWrittenAsTheCliDoes) {
  int port = 0;
  ZTEST_LAB_PORT(kPortVar, port);
  ZMySQL client;
  ASSERT_TRUE(Login(&client, port, "zt", "zpw", "ztest"));
  ZMySQLResult r;
  ASSERT_TRUE(client.Query("SELECT @@character_set_client, @@character_set_results, @@collation_connection", &r));
  EXPECT_EQ(Text(r.RowAt(0)->Cell(0)) + " " + Text(r.RowAt(0)->Cell(1)) + " " + Text(r.RowAt(0)->Cell(2)),
            "utf8mb4 utf8mb4 utf8mb4_general_ci");
  ASSERT_TRUE(client.Query("CREATE OR REPLACE TABLE mb4 (id INT, v VARCHAR(20)) CHARACTER SET utf8mb4", nullptr));
  // One row written by the command-line client, the others by ours.
  ASSERT_EQ(CliUtf8mb4(port, "INSERT INTO mb4 VALUES (1, 'a😀b𝄞c')"), "");
  for (const char* mode : {"STRICT_TRANS_TABLES", ""}) {
    SCOPED_TRACE(mode);
    ASSERT_TRUE(client.Query((std::string("SET SESSION sql_mode = '") + mode + "'").c_str(), nullptr));
    ASSERT_TRUE(client.Query((std::string("INSERT INTO mb4 VALUES (") + (*mode ? "2" : "3") + ", 'x😀y')").c_str(), &r))
        << Text(client.LastError());
    EXPECT_EQ(r.AffectedRows(), 1u);
  }
  // The server holds the characters' own bytes...
  EXPECT_EQ(CliUtf8mb4(port, "SELECT HEX(v) FROM mb4 ORDER BY id"),
            "61F09F988062F09D849E63\n78F09F988079\n78F09F988079\n");
  // ...and shows them to both clients alike.
  ASSERT_TRUE(client.Query("SELECT v FROM mb4 ORDER BY id", &r));
  EXPECT_EQ(Column(r, 0), "a😀b𝄞c\nx😀y\nx😀y\n");
  EXPECT_EQ(Column(r, 0), CliUtf8mb4(port, "SELECT v FROM mb4 ORDER BY id"));
  // (utf8mb4_general_ci weighs every character past the BMP alike, so the
  // answer is the collation's, the same for both clients.)
  const char* like = "SELECT id FROM mb4 WHERE v LIKE '%😀%' ORDER BY id";
  ASSERT_TRUE(client.Query(like, &r)) << Text(client.LastError());
  EXPECT_EQ(Column(r, 0), "1\n2\n3\n");
  EXPECT_EQ(Column(r, 0), CliUtf8mb4(port, like));
}

// Past the row caps the rest of the set is counted, not kept: the total is
// the server's, and the connection carries the next statement.
TEST(MariaDbTest, RowsPastTheCapsAreCounted) {
  int port = 0;
  ZTEST_LAB_PORT(kPortVar, port);
  struct Case {
    const char* sql;
    uint32_t held;
    uint64_t total;
  } cases[] = {
      {"SELECT seq FROM seq_1_to_12345", kResultMaxRows, 12345},
      // Rows of 20 MB (two packets each): the fourth would pass the 64 MiB
      // byte cap and is skipped unread.
      {"SELECT REPEAT('x', 20000000) FROM seq_1_to_6", 3, 6},
  };
  ZMySQL client;
  ASSERT_TRUE(Login(&client, port, "zt", "zpw", "ztest", 60000));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    ZMySQLResult r;
    ASSERT_TRUE(client.Query(c.sql, &r)) << Text(client.LastError());
    EXPECT_TRUE(r.Truncated());
    EXPECT_EQ(r.RowCount(), c.held);
    EXPECT_EQ(r.RowTotal(), c.total);
    EXPECT_TRUE(r.RowTotalExact());
    EXPECT_TRUE(client.Ping()) << Text(client.LastError());
  }
  // Far more rows than a short deadline lets through.
  ZMySQL hurried;
  ASSERT_TRUE(Login(&hurried, port, "zt", "zpw", "ztest", 700));
  ZMySQLResult r;
  ASSERT_TRUE(hurried.Query("SELECT a.seq FROM seq_1_to_100000 a, seq_1_to_1000 b", &r)) << Text(hurried.LastError());
  EXPECT_TRUE(r.Truncated());
  EXPECT_FALSE(r.RowTotalExact());
  EXPECT_GE(r.RowTotal(), r.RowCount());
  EXPECT_LT(r.RowTotal(), 100000000u);
  // KILL QUERY stopped it, and the server said so.
  EXPECT_EQ(hurried.DeadlineStop(), ZStatementStop::kCancelled);
  EXPECT_EQ(Text(hurried.LastError()),
            "deadline of 700 ms passed: cancelled, the server confirmed: Query execution was interrupted");
  EXPECT_FALSE(hurried.IsConnected());
}

// A BIGINT UNSIGNED key past 2^63 comes back as the unsigned number it is.
TEST(MariaDbTest, UnsignedInsertId) {
  int port = 0;
  ZTEST_LAB_PORT(kPortVar, port);
  ZMySQL client;
  ASSERT_TRUE(Login(&client, port, "zt", "zpw", "ztest"));
  ASSERT_TRUE(client.Query("CREATE OR REPLACE TABLE big18 (id BIGINT UNSIGNED AUTO_INCREMENT PRIMARY KEY) "
                           "AUTO_INCREMENT = 18446744073709551610",
                           nullptr));
  ZMySQLResult r;
  ASSERT_TRUE(client.Query("INSERT INTO big18 VALUES ()", &r)) << Text(client.LastError());
  EXPECT_EQ(r.LastInsertId(), 18446744073709551610ull);
  EXPECT_EQ(CliUtf8mb4(port, "SELECT id FROM big18"), "18446744073709551610\n");
}

namespace {

std::string Warnings(const ZMySQL& client) {
  std::string out;
  for (uint32_t i = 0; i < client.HeldWarnings(); ++i) out += Text(client.Warnings()[i]) + "\n";
  return out;
}

}  // namespace

// A statement's warnings are the server's own list, read on the same session
// once its answer is complete (the first statement's as well, which the
// identity question rides ahead of), and counted as the server counts them
// past the lines it keeps. The statement's own answer stays as it was.
TEST(MariaDbTest, WarningsAreTheServersListReadOnTheSameSession) {
  int port = 0;
  ZTEST_LAB_PORT(kPortVar, port);
  ASSERT_EQ(Cli(port, "CREATE OR REPLACE TABLE w119 (c VARCHAR(3), t TINYINT)"), "");
  ZMySQL client;
  ASSERT_TRUE(Login(&client, port, "zt", "zpw", "ztest"));
  ZMySQLResult r;
  ASSERT_TRUE(client.Query("SET STATEMENT sql_mode = '' FOR INSERT INTO w119 VALUES ('abcdef', 1000)", &r))
      << Text(client.LastError());
  EXPECT_EQ(r.AffectedRows(), 1u);
  EXPECT_EQ(client.WarningCount(), 2u);
  EXPECT_EQ(Warnings(client),
            "Warning 1265: Data truncated for column 'c' at row 1\n"
            "Warning 1264: Out of range value for column 't' at row 1\n");
  EXPECT_EQ(Cli(port, "SELECT c, t FROM w119"), "abc\t127\n");
  EXPECT_FALSE(client.TransactionOpen());

  // Under the default strict mode: a NULL with a warning, at the end of rows.
  ASSERT_TRUE(client.Query("SELECT 1/0 AS q", &r)) << Text(client.LastError());
  EXPECT_TRUE(r.RowAt(0)->IsNull(0));
  EXPECT_EQ(Text(r.ColumnName(0)), "q");
  EXPECT_EQ(Warnings(client), "Warning 1365: Division by 0\n");
  ASSERT_TRUE(client.Query("SELECT 1", &r));
  EXPECT_EQ(client.WarningCount(), 0u);
  EXPECT_EQ(client.HeldWarnings(), 0u);

  // More than the server keeps (max_error_count), and more than the client
  // keeps: the count is the server's.
  struct Case {
    int keep;
    int rows;
    uint32_t held;
    const char* last;
  } cases[] = {
      {2, 3, 2, "Warning 1264: Out of range value for column 't' at row 1"},
      {500, 150, 100, "Warning 1264: Out of range value for column 't' at row 50"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rows);
    ASSERT_TRUE(client.Query(("SET SESSION max_error_count = " + std::to_string(c.keep)).c_str(), nullptr));
    std::string insert = "SET STATEMENT sql_mode = '' FOR INSERT INTO w119 SELECT 'abcdef', 1000 FROM seq_1_to_" +
                         std::to_string(c.rows);
    ASSERT_TRUE(client.Query(insert.c_str(), &r)) << Text(client.LastError());
    EXPECT_EQ(r.AffectedRows(), static_cast<uint64_t>(c.rows));
    EXPECT_EQ(client.WarningCount(), static_cast<uint32_t>(2 * c.rows));
    ASSERT_EQ(client.HeldWarnings(), c.held);
    EXPECT_EQ(Text(client.Warnings()[c.held - 1]), c.last);
  }
  Cli(port, "DROP TABLE w119");
}

// A text that leaves a transaction open: the end of its answer says so, and
// the session's end rolls it back, as the server's own client then reads.
TEST(MariaDbTest, ATransactionLeftOpenIsSeenAtTheAnswersEnd) {
  int port = 0;
  ZTEST_LAB_PORT(kPortVar, port);
  ASSERT_EQ(Cli(port, "CREATE OR REPLACE TABLE tx119 (id INT PRIMARY KEY, v VARCHAR(20)) ENGINE=InnoDB; "
                      "INSERT INTO tx119 VALUES (3, 'old')"),
            "");
  {
    ZMySQL client;
    ASSERT_TRUE(Login(&client, port, "zt", "zpw", "ztest"));
    ASSERT_TRUE(client.Query("CREATE OR REPLACE PROCEDURE half119() "
                             "BEGIN START TRANSACTION; UPDATE tx119 SET v = 'changed' WHERE id = 3; END",
                             nullptr))
        << Text(client.LastError());
    EXPECT_FALSE(client.TransactionOpen());
    ZMySQLResult r;
    ASSERT_TRUE(client.Query("CALL half119()", &r)) << Text(client.LastError());
    EXPECT_EQ(r.AffectedRows(), 1u);
    EXPECT_TRUE(client.TransactionOpen());
    // Rows read inside it: the EOF after them says the same.
    ASSERT_TRUE(client.Query("SELECT v FROM tx119", &r));
    EXPECT_EQ(Text(r.RowAt(0)->Cell(0)), "changed");
    EXPECT_TRUE(client.TransactionOpen());
  }
  EXPECT_EQ(Cli(port, "SELECT v FROM tx119"), "old\n");
  ZMySQL plain;
  ASSERT_TRUE(Login(&plain, port, "zt", "zpw", "ztest"));
  ZMySQLResult r;
  ASSERT_TRUE(plain.Query("UPDATE tx119 SET v = 'kept' WHERE id = 3", &r));
  EXPECT_FALSE(plain.TransactionOpen());
  EXPECT_EQ(Cli(port, "SELECT v FROM tx119"), "kept\n");
  Cli(port, "DROP PROCEDURE half119; DROP TABLE tx119");
}

// A statement still running at the deadline is stopped with KILL QUERY from
// a second session of the same login, and what the client says is what the
// mariadb client reads afterwards. A login that cannot open that second
// session leaves the outcome open, and the client says so: the server then
// does complete the statement.
TEST(MariaDbTest, StatementsPastTheDeadlineAreKilledOrLeftOpen) {
  int port = 0;
  ZTEST_LAB_PORT(kPortVar, port);
  Cli(port, "CREATE OR REPLACE TABLE acct18 (id INT PRIMARY KEY, bal INT) ENGINE=InnoDB; INSERT INTO acct18 VALUES (1, 100)");
  // A login allowed one session at a time (granted by the lab's root).
  ASSERT_EQ(ztest::RunCommand("mariadb -h127.0.0.1 -P" + std::to_string(port) + " -uroot -e " +
                              ztest::ShellQuote("CREATE OR REPLACE USER zone18@'%' IDENTIFIED BY 'opw' "
                                                "WITH MAX_USER_CONNECTIONS 1; GRANT ALL ON ztest.* TO zone18@'%'")),
            0);
  const char kRunning[] =
      "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO LIKE 'UPDATE acct18%' AND ID <> CONNECTION_ID()";
  {
    ZMySQL client;
    ASSERT_TRUE(Login(&client, port, "zt", "zpw", "ztest", 1000));
    ZMySQLResult r;
    EXPECT_FALSE(client.Query("UPDATE acct18 SET bal = bal + 10 WHERE id = 1 AND SLEEP(7) = 0", &r));
    EXPECT_EQ(client.DeadlineStop(), ZStatementStop::kCancelled);
    EXPECT_EQ(Text(client.StopServerText()), "Query execution was interrupted");
    EXPECT_FALSE(client.IsConnected());
    EXPECT_EQ(Cli(port, kRunning), "0\n");
    EXPECT_EQ(Cli(port, "SELECT bal FROM acct18"), "100\n");
  }
  {
    // The client does not announce multi-statement texts: a write beside a
    // row set is refused whole, before anything runs, so no counted set can
    // end a transaction holding a write.
    ZMySQL client;
    ASSERT_TRUE(Login(&client, port, "zt", "zpw", "ztest"));
    ZMySQLResult r;
    EXPECT_FALSE(client.Query("INSERT INTO acct18 VALUES (2, 5); SELECT seq FROM seq_1_to_5000", &r));
    EXPECT_EQ(client.LastServerErrorCode(), 1064);
    EXPECT_EQ(Cli(port, "SELECT COUNT(*) FROM acct18"), "1\n");
  }
  {
    ZMySQL client;
    ASSERT_TRUE(Login(&client, port, "zone18", "opw", "ztest", 1000));
    ZMySQLResult r;
    EXPECT_FALSE(client.Query("UPDATE acct18 SET bal = bal + 10 WHERE id = 1 AND SLEEP(3) = 0", &r));
    EXPECT_EQ(client.DeadlineStop(), ZStatementStop::kUnknown);
    EXPECT_EQ(Text(client.LastError()),
              "deadline of 1000 ms passed: the server did not confirm the stop and may still complete the statement");
  }
  // Waits for the statement to leave the process list: each look is one run
  // of the server's own client, a bounded number of them.
  for (int i = 0; i < 500 && Cli(port, kRunning) != "0\n"; ++i) {
  }
  EXPECT_EQ(Cli(port, "SELECT bal FROM acct18"), "110\n");
  Cli(port, "DROP TABLE acct18");
  ztest::RunCommand("mariadb -h127.0.0.1 -P" + std::to_string(port) + " -uroot -e " +
                    ztest::ShellQuote("DROP USER zone18@'%'"));
}

// Behind a round-robin balancer the second login of the deadline's stop lands
// on the other server, where the same thread id of the same login runs the
// same statement text: the client sees another server there, asks nothing,
// and says the statement may still complete. The other server's statement
// runs to its end, and so does the user's.
TEST(MariaDbTest, BehindABalancerOnlyTheUsersOwnStatementIsStopped) {
  int port = 0, other = 0;
  ZTEST_LAB_PORT(kPortVar, port);
  ZTEST_LAB_PORT("ZULVAR_LAB_MARIADB2_PORT", other);
  const char kSetup[] =
      "CREATE OR REPLACE TABLE acct105 (id INT PRIMARY KEY, bal INT) ENGINE=InnoDB; "
      "INSERT INTO acct105 VALUES (1, 100)";
  Cli(port, kSetup);
  Cli(other, kSetup);
  ztest::TempDir dir("mybalance");
  const std::string log = dir.File("log");
  ztest::PeerProcess balancer;
  ASSERT_TRUE(balancer.Start({ztest::Python(), ztest::PeerScript("tcp_balancer.py"), "--to", std::to_string(port),
                              "--to", std::to_string(other), "--log", log}))
      << balancer.Error();
  // Thread ids count up on each server: the first one's is put ahead, so
  // that the other can be brought to the user's id.
  auto nextId = [](int p) {
    ZMySQL probe;
    return Login(&probe, p, "zt", "zpw", "ztest") ? probe.ConnectionId() : 0u;
  };
  const uint32_t first = nextId(port), second = nextId(other);
  ASSERT_NE(first, 0u);
  ASSERT_NE(second, 0u);
  for (uint32_t id = first; id <= second + 1; ++id) nextId(port);
  // Most of the other server's lag is made up before the user logs in (the
  // user's deadline runs from its login), the rest after.
  ZMySQL twin;
  ASSERT_TRUE(LogInUntilThreadId(&twin, other, nextId(port)));
  ZMySQL user;
  ASSERT_TRUE(Login(&user, balancer.Port(), "zt", "zpw", "ztest", 1000)) << Text(user.LastError());
  ASSERT_TRUE(LogInUntilThreadId(&twin, other, user.ConnectionId()));
  ASSERT_EQ(twin.ConnectionId(), user.ConnectionId())
      << "mariadb2's thread ids passed the user's: another session took one meanwhile";
  const char kStatement[] = "UPDATE acct105 SET bal = bal + 10 WHERE id = 1 AND SLEEP(3) = 0";
  const char kRunning[] = "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO LIKE 'UPDATE acct105%'";
  bool twinAnswered = false;
  ZMySQLResult twinResult;
  std::thread running([&] { twinAnswered = twin.Query(kStatement, &twinResult); });
  // Each look is one run of the server's own client, a bounded number.
  for (int i = 0; i < 500 && Cli(other, kRunning) != "1\n"; ++i) {
  }
  ZMySQLResult r;
  EXPECT_FALSE(user.Query(kStatement, &r));
  EXPECT_EQ(user.DeadlineStop(), ZStatementStop::kNotAsked);
  EXPECT_EQ(Text(user.LastError()),
            "deadline of 1000 ms passed: no stop was asked, as a second session could not see this statement running "
            "on the same server; the server may still complete the statement");
  running.join();
  EXPECT_TRUE(twinAnswered) << Text(twin.LastError());
  EXPECT_EQ(twinResult.AffectedRows(), 1u);
  for (int i = 0; i < 500 && Cli(port, kRunning) != "0\n"; ++i) {
  }
  EXPECT_EQ(Cli(port, "SELECT bal FROM acct105"), "110\n");
  EXPECT_EQ(Cli(other, "SELECT bal FROM acct105"), "110\n");
  EXPECT_EQ(balancer.Stop(), 0);
  EXPECT_NE(ztest::ReadFile(log).find("1 -> " + std::to_string(other) + "\n"), std::string::npos)
      << ztest::ReadFile(log);
  Cli(port, "DROP TABLE acct105");
  Cli(other, "DROP TABLE acct105");
}

// A request waits for no answer beyond its statement's own: the question of
// which server this is goes out in the same write as the first statement.
// A relay in front of the server counts the client's turns (each a write
// after an answer came): the login's response and the statement, as for
// the mariadb client, before the statement's answer arrives. A second
// statement on the session is one turn more.
TEST(MariaDbTest, ARequestWaitsForNoTurnBeyondItsStatement) {
  int port = 0;
  ZTEST_LAB_PORT(kPortVar, port);
  ztest::TempDir dir("myturns");
  const std::string log = dir.File("log");
  ztest::PeerProcess relay;
  ASSERT_TRUE(relay.Start({ztest::Python(), ztest::PeerScript("tcp_balancer.py"), "--to", std::to_string(port),
                           "--log", log}))
      << relay.Error();
  auto turns = [&] {
    std::string said = ztest::ReadFile(log);
    size_t n = 0;
    for (size_t at = said.find("0 turn\n"); at != std::string::npos; at = said.find("0 turn\n", at + 1)) ++n;
    return n;
  };
  {
    ZMySQL client;
    ASSERT_TRUE(Login(&client, relay.Port(), "zt", "zpw", "ztest")) << Text(client.LastError());
    ZMySQLResult r;
    ASSERT_TRUE(client.Query("SELECT 1", &r)) << Text(client.LastError());
    ASSERT_EQ(r.RowCount(), 1u);
    EXPECT_EQ(Text(r.RowAt(0)->Cell(0)), "1");
    EXPECT_EQ(turns(), 2u) << ztest::ReadFile(log);
    ASSERT_TRUE(client.Query("SELECT 2", &r)) << Text(client.LastError());
    EXPECT_EQ(Text(r.RowAt(0)->Cell(0)), "2");
    EXPECT_EQ(turns(), 3u) << ztest::ReadFile(log);
    // A statement with warnings: one turn more for their list.
    ASSERT_TRUE(client.Query("SELECT 1/0", &r)) << Text(client.LastError());
    EXPECT_EQ(client.HeldWarnings(), 1u);
    EXPECT_EQ(turns(), 5u) << ztest::ReadFile(log);
    // A transaction left open: its state rides on an OK; rows end with an
    // EOF, which cannot carry it, so one turn more asks for it.
    ASSERT_TRUE(client.Query("START TRANSACTION", &r)) << Text(client.LastError());
    EXPECT_TRUE(client.TransactionStateKnown());
    EXPECT_EQ(turns(), 6u) << ztest::ReadFile(log);
    ASSERT_TRUE(client.Query("SELECT 3", &r)) << Text(client.LastError());
    EXPECT_TRUE(client.TransactionOpen());
    EXPECT_TRUE(client.TransactionStateKnown());
    EXPECT_FALSE(client.TransactionalWrite());
    EXPECT_EQ(turns(), 8u) << ztest::ReadFile(log);
  }
  EXPECT_EQ(relay.Stop(), 0);
}

// A read whose rows trickle in is stopped at the deadline with the rows that
// arrived before it, in order, and a total that is a lower bound.
TEST(MariaDbTest, RowsThatTrickledInBeforeTheDeadlineStand) {
  int port = 0;
  ZTEST_LAB_PORT(kPortVar, port);
  ZMySQL client;
  // Time for a busy small machine to log in and start the read before the
  // deadline, which runs from the login.
  ASSERT_TRUE(Login(&client, port, "zt", "zpw", "ztest", 3000));
  ZMySQLResult r;
  ASSERT_TRUE(client.Query("SELECT seq, REPEAT('x', 200) FROM seq_1_to_100000 WHERE SLEEP(0.002) = 0", &r))
      << Text(client.LastError());
  EXPECT_EQ(client.DeadlineStop(), ZStatementStop::kCancelled);
  EXPECT_EQ(Text(client.StopServerText()), "Query execution was interrupted");
  ASSERT_GT(r.RowCount(), 0u);
  EXPECT_LT(r.RowCount(), kResultMaxRows);
  EXPECT_TRUE(r.Truncated());
  EXPECT_FALSE(r.RowTotalExact());
  EXPECT_FALSE(r.IsError());
  for (uint32_t i = 0; i < r.RowCount(); ++i) ASSERT_EQ(Text(r.RowAt(i)->Cell(0)), std::to_string(i + 1));
}

// A SLEEP() the deadline's KILL QUERY cuts short in a DO, or inside a
// procedure, ends the statement with an OK whose warning is the
// interruption: the statement finished, its list is read in the moment the
// stop gives its answer, and then the session ends. The procedure's open
// transaction goes with it, as the server's own client finds.
TEST(MariaDbTest, AStatementThatAnswersAfterTheStopKeepsItsWarnings) {
  int port = 0;
  ZTEST_LAB_PORT(kPortVar, port);
  Cli(port, "CREATE OR REPLACE TABLE slept19 (id INT PRIMARY KEY, v INT) ENGINE=InnoDB; INSERT INTO slept19 VALUES (1, 0)");
  {
    // One statement, the procedure's body and all.
    ZMySQL setup;
    ASSERT_TRUE(Login(&setup, port, "zt", "zpw", "ztest")) << Text(setup.LastError());
    ASSERT_TRUE(setup.Query("CREATE OR REPLACE PROCEDURE slept19p() "
                            "BEGIN START TRANSACTION; UPDATE slept19 SET v = 1; DO SLEEP(30); END",
                            nullptr))
        << Text(setup.LastError());
  }
  struct Case {
    const char* sql;
    bool transactionOpen;
  } cases[] = {{"DO SLEEP(30)", false}, {"CALL slept19p()", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    ZMySQL client;
    ASSERT_TRUE(Login(&client, port, "zt", "zpw", "ztest", 1000)) << Text(client.LastError());
    ZMySQLResult r;
    ASSERT_TRUE(client.Query(c.sql, &r)) << Text(client.LastError());
    EXPECT_EQ(client.DeadlineStop(), ZStatementStop::kFinished);
    EXPECT_EQ(client.TransactionOpen(), c.transactionOpen);
    EXPECT_EQ(client.WarningCount(), 1u);
    ASSERT_EQ(client.HeldWarnings(), 1u);
    EXPECT_EQ(Text(client.Warnings()[0]), "Error 1317: Query execution was interrupted");
    EXPECT_FALSE(client.IsConnected());
  }
  EXPECT_EQ(Cli(port, "SELECT v FROM slept19"), "0\n");
  Cli(port, "DROP TABLE slept19; DROP PROCEDURE slept19p");
}

// An InnoDB UPDATE killed at the deadline is undone by the server, which can
// take longer than the moment the client waits for its answer: the second
// session sees it rolled back, and the client says the server took the stop.
TEST(MariaDbTest, AKilledUpdateTheServerRollsBackIsReportedStopped) {
  int port = 0;
  ZTEST_LAB_PORT(kPortVar, port);
  Cli(port, "CREATE OR REPLACE TABLE big105 (id INT PRIMARY KEY, v INT) ENGINE=InnoDB; "
            "INSERT INTO big105 SELECT seq, 0 FROM seq_1_to_3000000");
  ZMySQL client;
  ASSERT_TRUE(Login(&client, port, "zt", "zpw", "ztest", 2500));
  ZMySQLResult r;
  EXPECT_FALSE(client.Query("UPDATE big105 SET v = v + 1", &r));
  EXPECT_EQ(client.DeadlineStop(), ZStatementStop::kCancelled) << Text(client.LastError());
  const char kRunning[] = "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO LIKE 'UPDATE big105%'";
  for (int i = 0; i < 500 && Cli(port, kRunning) != "0\n"; ++i) {
  }
  EXPECT_EQ(Cli(port, "SELECT COUNT(*) FROM big105 WHERE v <> 0"), "0\n");
  Cli(port, "DROP TABLE big105");
}
