// A wrong password end to end through `zdev bridge`, against the lab's
// MariaDB and Redis: db.execute, db.testConn and the history show the
// server's refusal as the server wrote it ("using password: YES" and
// "username-password pair" hold no secret), the statement as typed (names
// built from secret words included), and the password typed nowhere.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/ZBridgeSession.h"
#include "support/ZLab.h"
#include "support/ZTestSupport.h"

namespace {

using Session = ztest::BridgeSession;
using ztest::Has;

struct Case {
  const char* portVariable;
  const char* type;
  const char* action;
  const char* statement;  // kept as typed: free of quotes and backslashes in JSON
  const char* refusal;    // the server's own words
};

void ExpectShownAsTheServerSaidIt(const Case& c, int port) {
  const std::string password = "WrongLabPw1";
  ztest::BridgeSession session;
  const std::string target = std::string(c.type) == "mariadb" ? "ztest" : "";
  const std::string user = std::string(c.type) == "mariadb" ? "zt" : "";
  std::vector<std::string> a = session.Run({
      Session::Save(1, "c1", c.type, port, password, target, user),
      Session::Execute(2, "c1", c.action, c.statement),
      Session::Call(3, "db.testConn", "c1"),
      R"({"t":"req","id":4,"m":"db.history"})",
  });
  ASSERT_EQ(a.size(), 4u);
  EXPECT_TRUE(Has(a[1], R"("ok":false)")) << a[1];
  EXPECT_TRUE(Has(a[1], c.refusal)) << a[1];
  EXPECT_TRUE(Has(a[2], R"("ok":false)")) << a[2];
  EXPECT_TRUE(Has(a[2], c.refusal)) << a[2];
  EXPECT_TRUE(Has(a[3], std::string(R"("statement":")") + c.statement + "\"")) << a[3];
  EXPECT_TRUE(Has(a[3], c.refusal)) << a[3];
  for (const std::string& line : a) EXPECT_FALSE(Has(line, password)) << line;
}

}  // namespace

TEST(LoginFailureBridge, MariaDbAndRedisRefusalsAreShownAsTheServerSaidThem) {
  const Case cases[] = {
      {"ZULVAR_LAB_MARIADB_PORT", "mariadb", "query", "SELECT * FROM auth.users WHERE note = 'auth failed'",
       "Access denied for user 'zt'@'127.0.0.1' (using password: YES)"},
      {"ZULVAR_LAB_REDIS_PORT", "redis", "command", "GET auth:session:42",
       "WRONGPASS invalid username-password pair or user is disabled."},
  };
  for (const Case& c : cases) {
    int port = 0;
    ZTEST_LAB_PORT(c.portVariable, port);
    SCOPED_TRACE(c.type);
    ExpectShownAsTheServerSaidIt(c, port);
  }
}
