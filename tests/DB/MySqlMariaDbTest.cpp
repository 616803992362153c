// ZMySQL against a real MariaDB 10.11 from the peer lab. The lab creates the
// users: zt/zpw (native password, all privileges), zsock/xpw (IDENTIFIED VIA
// unix_socket OR mysql_native_password: TCP logins get an auth switch),
// zed/epw (ed25519), and the database ztest; the server allows 64 MiB packets.
#include <gtest/gtest.h>

#include <string>

#include "support/ZLab.h"
#include "support/ZTestSupport.h"
#include "ZClasses/DB/SqlServers/ZMySQL.h"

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
