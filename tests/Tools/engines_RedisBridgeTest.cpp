// redis, redis_cluster and memcached end to end through `zdev bridge`
// against the lab's servers; what the bridge shows is compared with what
// redis-cli and a raw Memcached session see.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/ZBridgeSession.h"
#include "support/ZLab.h"
#include "support/ZTestSupport.h"

namespace {

using ztest::Has;

std::string Password() {
  const char* pw = std::getenv("ZULVAR_LAB_REDIS_PASSWORD");
  return pw ? pw : "";
}

using Session = ztest::BridgeSession;

class KvBridge : public ::testing::Test {
 protected:
  std::vector<std::string> Run(const std::vector<std::string>& requests) { return session_.Run(requests); }
  ztest::BridgeSession session_;
};

std::string RedisCli(int port, const std::string& args) {
  std::string out;
  ztest::RunCommand("redis-cli -h 127.0.0.1 -p " + std::to_string(port) + " -a " + ztest::ShellQuote(Password()) +
                        " --no-auth-warning " + args,
                    &out);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace

TEST_F(KvBridge, Redis) {
  int port = 0;
  ZTEST_LAB_PORT("ZULVAR_LAB_REDIS_PORT", port);
  std::string words17 = "ECHO";
  for (int i = 0; i < 16; i++) words17 += " w" + std::to_string(i);
  std::vector<std::string> a = Run({
      Session::Save(1, "r1", "redis", port, Password(), "2"),
      Session::Call(2, "db.testConn", "r1"),
      Session::Execute(3, "r1", "set", "zt:e2e", "hello world"),
      Session::Execute(4, "r1", "command", "GET zt:e2e"),
      Session::Call(5, "db.explore", "r1", "zt:"),
      Session::Execute(6, "r1", "command", words17),
      Session::Execute(7, "r1", "set", "zt:text", "abc"),
      Session::Execute(8, "r1", "incr", "zt:text"),
      Session::Execute(9, "r1", "get", "zt:missing"),
      Session::Execute(10, "r1", "command", "   "),
      Session::Execute(11, "r1", "del", "zt:e2e"),
      R"({"t":"req","id":12,"m":"db.history"})",
      Session::Save(13, "r2", "redis", port, "wrong-password", ""),
      Session::Call(14, "db.testConn", "r2"),
  });
  EXPECT_TRUE(Has(a[1], "Redis PONG (连接正常)")) << a[1];
  EXPECT_TRUE(Has(a[2], R"("ok":true)")) << a[2];
  EXPECT_TRUE(Has(a[3], R"(RESP 命令执行成功: GET)")) << a[3];
  EXPECT_TRUE(Has(a[3], R"(\"hello world\")")) << a[3];
  EXPECT_TRUE(Has(a[4], R"({"name":"zt:e2e","kind":"key","detail":"Redis key"})")) << a[4];
  EXPECT_TRUE(Has(a[4], "SCAN 采样")) << a[4];
  EXPECT_TRUE(Has(a[5], R"("ok":false)")) << a[5];
  EXPECT_TRUE(Has(a[7], R"("ok":false)")) << a[7];
  EXPECT_TRUE(Has(a[7], "not an integer")) << a[7];
  EXPECT_TRUE(Has(a[8], "GET (nil)")) << a[8];
  EXPECT_TRUE(Has(a[9], "请输入 Redis 命令")) << a[9];
  EXPECT_TRUE(Has(a[10], "DEL 完成")) << a[10];
  EXPECT_FALSE(Has(a[11], Password())) << a[11];
  EXPECT_TRUE(Has(a[13], R"("ok":false)")) << a[13];
  EXPECT_TRUE(Has(a[13], "WRONGPASS")) << a[13];
  // The value the bridge wrote is where redis-cli finds it: database 2.
  EXPECT_EQ(RedisCli(port, "-n 2 GET zt:text"), "abc");
  RedisCli(port, "-n 2 DEL zt:text");
}

TEST_F(KvBridge, RedisCluster) {
  int port = 0;
  ZTEST_LAB_PORT("ZULVAR_LAB_REDIS_CLUSTER_PORT", port);
  std::vector<std::string> a = Run({
      Session::Save(1, "c1", "redis_cluster", port, Password(), ""),
      Session::Call(2, "db.testConn", "c1"),
      Session::Execute(3, "c1", "set", "zt:{e2e}:a", "v1"),
      Session::Execute(4, "c1", "get", "zt:{e2e}:a"),
      Session::Execute(5, "c1", "command", "STRLEN zt:{e2e}:a"),
      Session::Execute(6, "c1", "command", "PING"),
      Session::Execute(7, "c1", "exists", "zt:{e2e}:a"),
      Session::Call(8, "db.explore", "c1"),
      Session::Execute(9, "c1", "del", "zt:{e2e}:a"),
  });
  EXPECT_TRUE(Has(a[1], "Redis Cluster 拓扑已同步 (3 个节点)")) << a[1];
  EXPECT_TRUE(Has(a[3], "Cluster GET (slot=")) << a[3];
  EXPECT_TRUE(Has(a[3], "v1")) << a[3];
  EXPECT_TRUE(Has(a[4], "int(2)")) << a[4];
  EXPECT_TRUE(Has(a[5], "Redis Cluster 命令需至少包含 CMD 与 Key")) << a[5];
  EXPECT_TRUE(Has(a[6], "true")) << a[6];
  EXPECT_TRUE(Has(a[7], R"("items":[)")) << a[7];
  EXPECT_TRUE(Has(a[8], "Cluster DEL 完成")) << a[8];
}

TEST_F(KvBridge, Memcached) {
  int port = 0;
  ZTEST_LAB_PORT("ZULVAR_LAB_MEMCACHED_PORT", port);
  std::vector<std::string> a = Run({
      Session::Save(1, "m1", "memcached", port, "", ""),
      Session::Call(2, "db.testConn", "m1"),
      Session::Execute(3, "m1", "set", "zt:mc", "cached"),
      Session::Execute(4, "m1", "add", "zt:mc", "again"),
      Session::Execute(5, "m1", "get", "zt:mc"),
      Session::Execute(6, "m1", "incr", "zt:mc"),
      Session::Execute(7, "m1", "frobnicate", "zt:mc"),
      Session::Execute(8, "m1", "get", "zt:nothing"),
      Session::Execute(9, "m1", "del", "zt:nothing"),
      Session::Call(10, "db.explore", "m1"),
      Session::Execute(11, "m1", "set", "has space", "x"),
  });
  EXPECT_TRUE(Has(a[1], "Memcached 版本: 1.6")) << a[1];
  EXPECT_TRUE(Has(a[2], "STORED: zt:mc")) << a[2];
  EXPECT_TRUE(Has(a[3], "Memcached 未存储 (状态码=1)")) << a[3];
  EXPECT_TRUE(Has(a[4], "cached")) << a[4];
  EXPECT_TRUE(Has(a[5], R"("ok":false)")) << a[5];
  EXPECT_TRUE(Has(a[6], "frobnicate")) << a[6];
  EXPECT_TRUE(Has(a[6], R"("ok":false)")) << a[6];
  EXPECT_TRUE(Has(a[7], "NOT_FOUND")) << a[7];
  EXPECT_TRUE(Has(a[8], "NOT_FOUND")) << a[8];
  EXPECT_TRUE(Has(a[9], R"("items":[{"name":"Memcached")")) << a[9];
  EXPECT_TRUE(Has(a[10], "状态码=6")) << a[10];
  // A raw session sees the value the bridge stored.
  std::string out;
  ztest::RunCommand(ztest::ShellQuote(ztest::Python()) +
                        " -c 'import socket,sys; s=socket.create_connection((\"127.0.0.1\"," + std::to_string(port) +
                        ")); s.sendall(b\"get zt:mc\\r\\n\"); b=b\"\"\n"
                        // Until the answer's end: one receive may hold only part of it.
                        "while not b.endswith(b\"END\\r\\n\"):\n"
                        " c=s.recv(100)\n"
                        " if not c: break\n"
                        " b+=c\n"
                        "sys.stdout.write(b.decode())'",
                    &out);
  EXPECT_EQ(out, "VALUE zt:mc 0 6\r\ncached\r\nEND\r\n");
}
