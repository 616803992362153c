// mongodb, cassandra, scylladb and neo4j end to end through `zdev bridge
// --sequential` against the scripted peers of tests/DB/peers (each speaks
// its protocol from the bytes, with python3-bson and python3-cassandra's
// encoders where Debian has them).
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "support/ZPeerProcess.h"
#include "support/ZTestSupport.h"

namespace {

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class DocGraphBridge : public ::testing::Test {
 protected:
  void SetUp() override { home_ = ztest::MakeTempDir("dgbridge"); }
  void TearDown() override { ztest::RemoveTree(home_); }

  std::vector<std::string> Run(const std::vector<std::string>& requests) {
    std::string input = home_ + "/in.txt";
    std::string text;
    for (const std::string& r : requests) text += r + "\n";
    ztest::WriteFile(input, text);
    std::string out;
    int rc = ztest::RunCommand("XDG_CONFIG_HOME=" + ztest::ShellQuote(home_ + "/config") +
                                   " XDG_DATA_HOME=" + ztest::ShellQuote(home_ + "/data") + " " +
                                   ztest::ShellQuote(ztest::BinaryDir() + "/bin/zdev") + " bridge --sequential < " +
                                   ztest::ShellQuote(input),
                               &out);
    EXPECT_EQ(rc, 0) << out;
    std::vector<std::string> lines;
    std::istringstream ss(out);
    for (std::string l; std::getline(ss, l);) lines.push_back(l);
    EXPECT_EQ(lines.size(), requests.size()) << out;
    lines.resize(requests.size());
    return lines;
  }

  static std::string Save(int id, const std::string& conn, const std::string& type, int port,
                          const std::string& user, const std::string& secret, const std::string& target,
                          const std::string& extra = "") {
    return R"({"t":"req","id":)" + std::to_string(id) + R"(,"m":"db.connSave","a":{"id":")" + conn +
           R"(","name":")" + conn + R"(","typeKey":")" + type + R"(","host":"127.0.0.1","port":)" +
           std::to_string(port) + R"(,"username":")" + user + R"(","secret":")" + secret + R"(","target":")" +
           target + R"(","extra":")" + extra + R"("}})";
  }
  static std::string Execute(int id, const std::string& conn, const std::string& action,
                             const std::string& statement, const std::string& payload = "") {
    return R"({"t":"req","id":)" + std::to_string(id) + R"(,"m":"db.execute","a":{"connId":")" + conn +
           R"(","action":")" + action + R"(","statement":")" + statement + R"(","payload":")" + payload + R"("}})";
  }
  static std::string Call(int id, const std::string& method, const std::string& conn) {
    return R"({"t":"req","id":)" + std::to_string(id) + R"(,"m":")" + method + R"(","a":{"connId":")" + conn +
           R"("}})";
  }

  std::string home_;
};

}  // namespace

TEST_F(DocGraphBridge, MongoDB) {
  ztest::PeerProcess peer;
  std::string log = home_ + "/mongo.log";
  ASSERT_TRUE(peer.Start({ztest::Python(), ztest::PeerScript("mongo_peer.py"), "--user", "zt", "--password",
                          "zpw", "--docs", "5", "--log", log, "--log-docs"}))
      << peer.Error();
  int port = peer.Port();
  std::vector<std::string> a = Run({
      Save(1, "g1", "mongodb", port, "zt", "zpw", "test"),
      Call(2, "db.testConn", "g1"),
      Call(3, "db.explore", "g1"),
      Execute(4, "g1", "find", "users"),
      Execute(5, "g1", "count", "users"),
      Execute(6, "g1", "insert", "users", R"({\"name\":\"alice\",\"role\":\"admin\"})"),
      Execute(7, "g1", "insert", "users", R"({\"role\":\"x\"})"),
      Execute(8, "g1", "delete", "users"),
      Execute(9, "g1", "collections", ""),
      Execute(10, "g1", "ping", ""),
      Save(11, "g2", "mongodb", port, "zt", "wrong", "test"),
      Call(12, "db.testConn", "g2"),
      R"({"t":"req","id":13,"m":"db.history"})",
  });
  EXPECT_TRUE(Has(a[1], "MongoDB Wire OP_MSG Ping 成功")) << a[1];
  EXPECT_TRUE(Has(a[2], R"({"name":"users","kind":"collection","detail":"test"})")) << a[2];
  EXPECT_TRUE(Has(a[2], "MongoDB 集合列表已加载")) << a[2];
  EXPECT_TRUE(Has(a[3], "MongoDB Find (test.users): 5 条 BSON 文档")) << a[3];
  EXPECT_TRUE(Has(a[4], "MongoDB Count (users)")) << a[4];
  EXPECT_TRUE(Has(a[4], R"("rawOutput":"5")")) << a[4];
  EXPECT_TRUE(Has(a[5], "MongoDB InsertOne 成功 (users)")) << a[5];
  EXPECT_TRUE(Has(a[7], "MongoDB Delete 完成")) << a[7];
  EXPECT_TRUE(Has(a[7], R"("rawOutput":"1")")) << a[7];
  EXPECT_TRUE(Has(a[8], R"(\"users\",\"c0\",\"c1\")")) << a[8];
  EXPECT_TRUE(Has(a[9], "MongoDB Ping")) << a[9];
  EXPECT_TRUE(Has(a[11], R"("ok":false)")) << a[11];
  EXPECT_TRUE(Has(a[11], "saslContinue rejected")) << a[11];
  EXPECT_FALSE(Has(a[12], "zpw")) << a[12];
  EXPECT_EQ(peer.Stop(), 0);
  // The two inserts stored {name: "alice"} and {rawJson: <payload>}; after
  // the delete of one, six documents remain of the seven.
  std::string seen = ztest::ReadFile(log);
  EXPECT_TRUE(Has(seen, "stored [('name', 'alice')]\n")) << seen;
  EXPECT_TRUE(Has(seen, R"(stored [('rawJson', '{"role":"x"}')])")) << seen;
}
