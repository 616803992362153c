// redis, redis_cluster and memcached end to end through `zdev bridge`
// against the lab's servers; what the bridge shows is compared with what
// redis-cli and a raw Memcached session see.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ZClasses/Json/ZJson.h"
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

// The server's whole answer to raw protocol bytes: the request is sent, the
// sending side closed, and the answer read until the server closes too
// (memcached answers every command it has read before it closes).
std::string MemcachedRaw(int port, const ztest::TempDir& dir, const std::string& request) {
  EXPECT_TRUE(ztest::WriteFile(dir.File("request"), request));
  std::string code =
      "import socket,sys\n"
      "s=socket.create_connection(('127.0.0.1'," + std::to_string(port) + "))\n"
      "s.sendall(open(sys.argv[1],'rb').read()); s.shutdown(socket.SHUT_WR); b=b''\n"
      "while True:\n"
      " c=s.recv(65536)\n"
      " if not c: break\n"
      " b+=c\n"
      "sys.stdout.buffer.write(b)\n";
  ztest::WriteFile(dir.File("raw.py"), code);
  std::string out;
  ztest::RunPython(dir.File("raw.py"), {dir.File("request")}, &out);
  return out;
}

std::string MemcachedSet(const std::string& key, const std::string& value) {
  return "set " + key + " 0 0 " + std::to_string(value.size()) + "\r\n" + value + "\r\n";
}

// The fields of a db.execute answer that say what the page is shown.
struct Shown {
  bool ok = false;
  bool truncated = false;
  std::string summary;
  std::string raw;
};

Shown ReadShown(const std::string& answer) {
  Shown shown;
  zulvar::ZJson root;
  if (zulvar::ZJson::Parse(&root, answer.c_str()) != 0) {
    ADD_FAILURE() << "not JSON: " << answer.substr(0, 300);
    return shown;
  }
  const zulvar::ZJson* r = zulvar::ZJson::Find(&root, "r");
  auto text = [r](const char* key) {
    const zulvar::ZJson* cell = zulvar::ZJson::Find(r, key);
    return std::string(zulvar::ZJson::String(cell), zulvar::ZJson::StringLength(cell));
  };
  shown.ok = zulvar::ZJson::Type(zulvar::ZJson::Find(r, "ok")) == zulvar::ZJson::kTrue;
  shown.truncated = zulvar::ZJson::Type(zulvar::ZJson::Find(r, "truncated")) == zulvar::ZJson::kTrue;
  shown.summary = text("summary");
  shown.raw = text("rawOutput");
  zulvar::ZJson::Free(&root);
  return shown;
}

const char kCutNote[] = " (输出已按 2 MiB 安全截断)";

// One answer against what the page must see: the summary's start, the shown
// value byte for byte, and whether it says it was cut.
struct ValueCase {
  size_t answer;
  std::string summaryStart;
  std::string raw;
  bool cut;
};

void ExpectShown(const std::vector<std::string>& answers, const ValueCase& c) {
  ASSERT_LT(c.answer, answers.size());
  Shown shown = ReadShown(answers[c.answer]);
  SCOPED_TRACE("answer " + std::to_string(c.answer) + ": " + shown.summary);
  EXPECT_TRUE(shown.ok);
  EXPECT_EQ(shown.summary.rfind(c.summaryStart, 0), 0u);
  EXPECT_EQ(shown.truncated, c.cut);
  bool noted = shown.summary.size() >= sizeof kCutNote - 1 &&
               shown.summary.compare(shown.summary.size() - (sizeof kCutNote - 1), sizeof kCutNote - 1, kCutNote) == 0;
  EXPECT_EQ(noted, c.cut);
  EXPECT_EQ(shown.raw.size(), c.raw.size());
  EXPECT_TRUE(shown.raw == c.raw) << shown.raw.substr(0, 80);
}

// A text of 3,145,729 bytes: "a" and two-byte characters, so the 2 MiB cap
// falls inside a character and the cut must step back one byte.
std::string BigText() {
  std::string text = "a";
  for (int i = 0; i < 1572864; i++) text += "\xc3\xa9";
  return text;
}

// 5,120 bytes that are not text (they hold NUL bytes).
std::string LongBinary() {
  std::string bytes;
  for (int i = 0; i < 5120; i++) bytes += static_cast<char>(i % 256);
  return bytes;
}

std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out = "0x";
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// The longest prefix of the big text within the 2 MiB cap.
const size_t kBigShown = 2097151;

// The values the Redis and Memcached servers are given, and the page's view
// of the two that are not text.
struct StoredValues {
  const std::string big = BigText();
  const std::string kbin{"ab\0\xff\xfe" "cd", 7};
  const std::string longBin = LongBinary();
  const std::string kbinShown = "0x616200fffe6364";
  const std::string longBinShown = Hex(longBin.substr(0, 4096)) + "... (5120 bytes)";
};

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
  ztest::TempDir dir("kvvalues");
  EXPECT_EQ(MemcachedRaw(port, dir, "get zt:mc\r\n"), "VALUE zt:mc 0 6\r\ncached\r\nEND\r\n");
}

// Values as the server holds them: a text over the 2 MiB cap, a bulk that is
// not text, and one too long to show whole, through "get" and "command".
TEST_F(KvBridge, RedisValuesAsTheServerHoldsThem) {
  int port = 0;
  ZTEST_LAB_PORT("ZULVAR_LAB_REDIS_PORT", port);
  ztest::TempDir dir("kvvalues");
  const StoredValues v;
  const struct {
    const char* key;
    const std::string& value;
  } stored[] = {{"zt:big", v.big}, {"zt:kbin", v.kbin}, {"zt:longbin", v.longBin}};
  for (const auto& e : stored) {
    ASSERT_TRUE(ztest::WriteFile(dir.File("value"), e.value));
    RedisCli(port, "-n 3 -x SET " + std::string(e.key) + " < " + ztest::ShellQuote(dir.File("value")));
    ASSERT_EQ(RedisCli(port, "-n 3 STRLEN " + std::string(e.key)), std::to_string(e.value.size())) << e.key;
  }
  std::vector<std::string> a = Run({
      Session::Save(1, "v1", "redis", port, Password(), "3"),
      Session::Execute(2, "v1", "get", "zt:big"),
      Session::Execute(3, "v1", "command", "GET zt:big"),
      Session::Execute(4, "v1", "get", "zt:kbin"),
      Session::Execute(5, "v1", "command", "GET zt:kbin"),
      Session::Execute(6, "v1", "get", "zt:longbin"),
      Session::Execute(7, "v1", "command", "GET zt:longbin"),
      Session::Execute(8, "v1", "command", "MGET zt:kbin zt:none"),
  });
  const ValueCase cases[] = {
      {1, "GET 成功", v.big.substr(0, kBigShown), true},
      // The display form quotes the text: the opening quote takes one byte
      // of the cap, and the cut then ends on a character boundary as is.
      {2, "RESP 命令执行成功: GET", ("\"" + v.big).substr(0, 2097152), true},
      {3, "GET 成功", v.kbinShown, false},
      {4, "RESP 命令执行成功: GET", v.kbinShown, false},
      {5, "GET 成功", v.longBinShown, true},
      {6, "RESP 命令执行成功: GET", v.longBinShown, true},
      {7, "RESP 命令执行成功: MGET", "Arr(2)[" + v.kbinShown + ", <nil>]", false},
  };
  for (const ValueCase& c : cases) ExpectShown(a, c);
  RedisCli(port, "-n 3 DEL zt:big zt:kbin zt:longbin");
}

TEST_F(KvBridge, RedisClusterGetOverTheCap) {
  int port = 0;
  ZTEST_LAB_PORT("ZULVAR_LAB_REDIS_CLUSTER_PORT", port);
  ztest::TempDir dir("kvvalues");
  const std::string big = BigText();
  ASSERT_TRUE(ztest::WriteFile(dir.File("value"), big));
  RedisCli(port, "-c -x SET zt:{kv}:big < " + ztest::ShellQuote(dir.File("value")));
  ASSERT_EQ(RedisCli(port, "-c STRLEN zt:{kv}:big"), std::to_string(big.size()));
  std::vector<std::string> a = Run({
      Session::Save(1, "c1", "redis_cluster", port, Password(), ""),
      Session::Execute(2, "c1", "get", "zt:{kv}:big"),
      Session::Execute(3, "c1", "command", "GET zt:{kv}:big"),
  });
  ExpectShown(a, {1, "Cluster GET (slot=", big.substr(0, kBigShown), true});
  ExpectShown(a, {2, "Cluster 命令完成", ("\"" + big).substr(0, 2097152), true});
  RedisCli(port, "-c DEL zt:{kv}:big");
}

// Values and counters as memcached holds them: a text over the 2 MiB cap and
// bulks that are not text through "get"; counters at and past 2^63 through
// "incr" and "decr", each answer compared with the server's own answer to the
// same command on a twin key.
TEST_F(KvBridge, MemcachedValuesAsTheServerHoldsThem) {
  int port = 0;
  ZTEST_LAB_PORT("ZULVAR_LAB_MEMCACHED_PORT", port);
  ztest::TempDir dir("kvvalues");
  const StoredValues v;
  const struct {
    std::string key;
    const char* start;
    const char* action;
  } counters[] = {
      {"zt:c1", "9223372036854775807", "incr"},
      {"zt:c2", "18446744073709551615", "decr"},
      {"zt:c3", "9223372036854775808", "decr"},
      {"zt:c4", "18446744073709551615", "incr"},  // the server wraps at 2^64
  };
  std::vector<std::string> keys = {"zt:big", "zt:kbin", "zt:longbin"};
  std::string setup = MemcachedSet("zt:big", v.big) + MemcachedSet("zt:kbin", v.kbin) +
                      MemcachedSet("zt:longbin", v.longBin);
  std::string twins;
  std::string stored;
  for (const auto& c : counters) {
    setup += MemcachedSet(c.key, c.start) + MemcachedSet(c.key + ":twin", c.start);
    twins += std::string(c.action) + " " + c.key + ":twin 1\r\n";
    keys.push_back(c.key);
    keys.push_back(c.key + ":twin");
  }
  for (size_t i = 0; i < keys.size(); i++) stored += "STORED\r\n";
  ASSERT_EQ(MemcachedRaw(port, dir, setup), stored);
  std::vector<std::string> requests = {
      Session::Save(1, "m1", "memcached", port, "", ""),
      Session::Execute(2, "m1", "get", "zt:big"),
      Session::Execute(3, "m1", "get", "zt:kbin"),
      Session::Execute(4, "m1", "get", "zt:longbin"),
  };
  for (const auto& c : counters) {
    requests.push_back(Session::Execute(static_cast<int>(requests.size()) + 1, "m1", c.action, c.key));
  }
  std::vector<std::string> a = Run(requests);
  const ValueCase values[] = {
      {1, "VALUE", v.big.substr(0, kBigShown), true},
      {2, "VALUE", v.kbinShown, false},
      {3, "VALUE", v.longBinShown, true},
  };
  for (const ValueCase& c : values) ExpectShown(a, c);
  // One answer line per counter command, in order.
  std::string answers = MemcachedRaw(port, dir, twins);
  for (size_t i = 0; i < sizeof counters / sizeof counters[0]; i++) {
    size_t end = answers.find("\r\n");
    ASSERT_NE(end, std::string::npos) << answers;
    ExpectShown(a, {4 + i, "Counter 新值", answers.substr(0, end), false});
    answers.erase(0, end + 2);
  }
  std::string cleanup;
  for (const std::string& key : keys) cleanup += "delete " + key + "\r\n";
  MemcachedRaw(port, dir, cleanup);
}
