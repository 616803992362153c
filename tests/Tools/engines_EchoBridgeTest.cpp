// A secret typed into a MySQL-family editor, end to end through `zdev
// bridge` against the lab's MariaDB (and ClickHouse and Redis): the server quotes the statement back
// ("... near '<statement>' at line 1"), and neither what db.execute shows
// nor the history keeps the secret, whether the rules masked it joined to an
// option, it was the 40th value of one statement, or it is the connection's
// own password written where no rule knows it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/ZBridgeSession.h"
#include "support/ZLab.h"
#include "support/ZTestSupport.h"

namespace {

using Session = ztest::BridgeSession;
using ztest::Has;

// A user of the lab whose password is long enough to be masked joined to
// other bytes (the lab's zt has a three-byte one).
constexpr const char* kEchoUser = "zecho";
constexpr const char* kEchoPassword = "S3cretPw";

struct Case {
  const char* statement;
  const char* secret;  // what no answer and no history line may hold
  const char* stored;  // the statement as the history keeps it
  const char* echoed;  // what the server's echo is shown as
};

std::string ManyValues(bool masked) {
  std::string s = "ALTER USER";
  for (int i = 1; i < 40; i++) {
    s += " u" + std::to_string(i) + " IDENTIFIED BY '" + (masked ? std::string("***") : "Echo-Value-" + std::to_string(i)) +
         "',";
  }
  return s + " u40 IDENTIFIED BY " + (masked ? "***" : "Echo-Value-40");
}

}  // namespace

TEST(EchoBridge, MariaDbEchoesOfMaskedValuesAndOfTheConnectionsSecretAreMasked) {
  int port = 0;
  ZTEST_LAB_PORT("ZULVAR_LAB_MARIADB_PORT", port);
  const std::string many = ManyValues(false);
  const std::string manyStored = ManyValues(true);
  const Case cases[] = {
      {"mysql -h db.example -u root -pSeCrEt4711 appdb", "SeCrEt4711", "mysql -h db.example -u root -p*** appdb",
       "near 'mysql -h db.example -u root -p*** appdb' at line 1"},
      {"sqlcmd -S h -U sa -PSECRET", "SECRET", "sqlcmd -S h -U sa -P***", "near 'sqlcmd -S h -U sa -P***' at line 1"},
      // an attached password that is a secret's word; the database after it is a name
      {"mysql -u homestead -psecret homestead", "psecret", "mysql -u homestead -p*** homestead",
       "near 'mysql -u homestead -p*** homestead' at line 1"},
      {many.c_str(), "Echo-Value-40", manyStored.c_str(), "near '***' at line 1"},
      // the connection's own password, joined to an option no rule knows
      {"runner -xS3cretPw now", kEchoPassword, "runner -x*** now", "near 'runner -x*** now' at line 1"},
      // a value that is its form's own word: the statement keeps the column
      // of that name, the server's echo of the value is masked
      {"SELECT token FROM t WHERE token = 'Token' Token", "near 'Token'",
       "SELECT token FROM t WHERE token = '***' Token", "near '***' at line 1"},
  };
  ztest::BridgeSession session;
  std::vector<std::string> requests = {
      Session::Save(1, "admin", "mariadb", port, "zpw", "ztest", "zt"),
      Session::Execute(2, "admin", "query",
                       std::string("CREATE OR REPLACE USER '") + kEchoUser + "'@'%' IDENTIFIED BY '" + kEchoPassword +
                           "'"),
      // a database every user may use: the lab's zt may not grant one
      Session::Save(3, "c1", "mariadb", port, kEchoPassword, "information_schema", kEchoUser),
  };
  int id = 4;
  for (const Case& c : cases) requests.push_back(Session::Execute(id++, "c1", "query", c.statement));
  requests.push_back(R"({"t":"req","id":)" + std::to_string(id++) + R"(,"m":"db.history"})");
  requests.push_back(Session::Execute(id, "admin", "query", std::string("DROP USER '") + kEchoUser + "'@'%'"));
  std::vector<std::string> a = session.Run(requests);
  ASSERT_EQ(a.size(), requests.size());
  EXPECT_TRUE(Has(a.back(), R"("ok":true)")) << a.back();
  ASSERT_TRUE(Has(a[1], R"("ok":true)")) << a[1];
  const std::string& history = a[a.size() - 2];
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
    const Case& c = cases[i];
    const std::string& shown = a[3 + i];
    SCOPED_TRACE(c.statement);
    EXPECT_TRUE(Has(shown, R"("ok":false)")) << shown;
    EXPECT_TRUE(Has(shown, "You have an error in your SQL syntax")) << shown;
    EXPECT_TRUE(Has(shown, c.echoed)) << shown;
    EXPECT_FALSE(Has(shown, c.secret)) << shown;
    EXPECT_TRUE(Has(history, std::string(R"("statement":")") + c.stored + "\"")) << history;
    EXPECT_TRUE(Has(history, c.echoed)) << history;
  }
  for (const Case& c : cases) EXPECT_FALSE(Has(history, c.secret)) << history;
}

// A short password attached to -p (the everyday defaults: root, admin,
// test, 1234, shop) on a connection whose own password is "root": MariaDB
// quotes the whole line back, and the value is masked there as in the
// stored statement, the user name beside it kept in both.
TEST(EchoBridge, MariaDbEchoesOfAShortAttachedPasswordAreMasked) {
  int port = 0;
  ZTEST_LAB_PORT("ZULVAR_LAB_MARIADB_PORT", port);
  const char* passwords[] = {"root", "admin", "test", "1234", "shop"};
  ztest::BridgeSession session;
  std::vector<std::string> requests = {
      Session::Save(1, "admin", "mariadb", port, "zpw", "ztest", "zt"),
      Session::Execute(2, "admin", "query", "CREATE OR REPLACE USER 'zshort'@'%' IDENTIFIED BY 'root'"),
      Session::Save(3, "c1", "mariadb", port, "root", "information_schema", "zshort"),
  };
  int id = 4;
  for (const char* pw : passwords) {
    requests.push_back(Session::Execute(id++, "c1", "query", std::string("mysql -h h -u root -p") + pw + " ztest"));
  }
  requests.push_back(R"({"t":"req","id":)" + std::to_string(id++) + R"(,"m":"db.history"})");
  requests.push_back(Session::Execute(id, "admin", "query", "DROP USER 'zshort'@'%'"));
  std::vector<std::string> a = session.Run(requests);
  ASSERT_EQ(a.size(), requests.size());
  ASSERT_TRUE(Has(a[1], R"("ok":true)")) << a[1];
  EXPECT_TRUE(Has(a.back(), R"("ok":true)")) << a.back();
  const std::string& history = a[a.size() - 2];
  const std::string echoed = "near 'mysql -h h -u root -p*** ztest' at line 1";
  for (size_t i = 0; i < sizeof passwords / sizeof passwords[0]; i++) {
    const std::string& shown = a[3 + i];
    SCOPED_TRACE(passwords[i]);
    EXPECT_TRUE(Has(shown, "You have an error in your SQL syntax")) << shown;
    EXPECT_TRUE(Has(shown, echoed)) << shown;
    EXPECT_FALSE(Has(shown, std::string("-p") + passwords[i])) << shown;
    EXPECT_FALSE(Has(history, std::string("-p") + passwords[i])) << history;
  }
  EXPECT_TRUE(Has(history, R"("statement":"mysql -h h -u root -p*** ztest")")) << history;
  EXPECT_TRUE(Has(history, echoed)) << history;
}

// The same joined value typed into ClickHouse's and Redis' editors: each
// server repeats it in its own words.
TEST(EchoBridge, ClickHouseAndRedisEchoesOfAJoinedValueAreMasked) {
  struct Server {
    const char* portVariable;
    const char* type;
    const char* action;
    const char* username;
    const char* echoed;
  } servers[] = {
      {"ZULVAR_LAB_CLICKHOUSE_PORT", "clickhouse", "query", "default",
       "DB::Exception: Syntax error: failed at position 1: mysql -u root -p*** appdb"},
      {"ZULVAR_LAB_REDIS_PORT", "redis", "command", "",
       "ERR unknown command 'mysql', with args beginning with: '-u' 'root' '-p***' 'appdb'"},
  };
  const char* statement = "mysql -u root -pSeCrEt4711 appdb";
  for (const Server& server : servers) {
    int port = 0;
    ZTEST_LAB_PORT(server.portVariable, port);
    SCOPED_TRACE(server.type);
    const char* labPassword = std::string(server.type) == "redis" ? std::getenv("ZULVAR_LAB_REDIS_PASSWORD") : "";
    ztest::BridgeSession session;
    std::vector<std::string> a = session.Run({
        Session::Save(1, "c1", server.type, port, labPassword ? labPassword : "", "", server.username),
        Session::Execute(2, "c1", server.action, statement),
        R"({"t":"req","id":3,"m":"db.history"})",
    });
    ASSERT_EQ(a.size(), 3u);
    EXPECT_TRUE(Has(a[1], R"("ok":false)")) << a[1];
    EXPECT_TRUE(Has(a[1], server.echoed)) << a[1];
    EXPECT_TRUE(Has(a[2], server.echoed)) << a[2];
    EXPECT_TRUE(Has(a[2], R"("statement":"mysql -u root -p*** appdb")")) << a[2];
    for (const std::string& line : a) EXPECT_FALSE(Has(line, "SeCrEt4711")) << line;
  }
}

// ClickHouse quotes 160 bytes of the statement from where its parser
// failed (here at the "b" after "SELECT 1 a "), cutting inside the value
// when it stands there: no piece of the value is shown.
TEST(EchoBridge, ClickHouseQuoteCutInsideAMaskedValueShowsNoPieceOfIt) {
  int port = 0;
  ZTEST_LAB_PORT("ZULVAR_LAB_CLICKHOUSE_PORT", port);
  const std::string head = "SELECT 1 a b ";
  const std::string tool = "mysql -u root -p";
  const int cuts[] = {2, 3, 5, 8, 10};
  std::vector<std::string> requests = {Session::Save(1, "c1", "clickhouse", port, "", "", "default")};
  std::vector<std::string> statements;
  int id = 2;
  for (int cut : cuts) {
    const size_t padLength = 11 + 160 - cut - head.size() - tool.size();
    std::string pad;
    while (pad.size() + 1 < padLength) pad += pad.size() % 3 == 2 ? ' ' : "ab"[pad.size() % 3];
    pad += ' ';
    statements.push_back(head + pad + tool + "SeCrEt4711 appdb");
    requests.push_back(Session::Execute(id++, "c1", "query", statements.back()));
  }
  requests.push_back(R"({"t":"req","id":)" + std::to_string(id) + R"(,"m":"db.history"})");
  ztest::BridgeSession session;
  std::vector<std::string> a = session.Run(requests);
  ASSERT_EQ(a.size(), requests.size());
  for (size_t i = 0; i < statements.size(); i++) {
    const std::string& shown = a[1 + i];
    SCOPED_TRACE(cuts[i]);
    EXPECT_TRUE(Has(shown, R"("ok":false)")) << shown;
    EXPECT_TRUE(Has(shown, "mysql -u root -p***. Expected one of")) << shown;
    EXPECT_FALSE(Has(shown, "-pSe")) << shown;
  }
  EXPECT_FALSE(Has(a.back(), "-pSe")) << a.back();
  EXPECT_TRUE(Has(a.back(), "mysql -u root -p*** appdb")) << a.back();
}
