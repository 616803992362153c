// The RESP reader fed whole and byte by byte, the cluster's slot and
// redirection rules, and the Memcached get-response reader.
#include <gtest/gtest.h>

#include <string>

#include "ZClasses/DB/Memcached/ZMemcached.h"
#include "ZClasses/DB/Redis/ZRedis.h"
#include "ZClasses/DB/Redis/ZRedisCluster.h"

using namespace zulvar;

namespace {

// Tests reply parsing and key rules on fixed bytes, with no connection. RESP text goes through
// Read, which finds the end of one reply with ZRespScanner, builds a tree from just those bytes
// and returns its display text, or a word for the scan result. Other tests use the parser,
// formatter or encoder directly to check node fields, long binary values and outgoing commands.
// The rest cover cluster slots, redirections and Memcached replies. A tree from ZRedisReplyParse
// belongs to the test and is released with ZRedisReply::Delete.
enum Outcome { kTree, kIncomplete, kProtocol, kPrefix };

// Scans the text once whole and once growing by one byte per call; both must
// agree. Returns the display text of the tree, or an outcome word.
std::string Read(const std::string& bytes, size_t* used = nullptr) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(bytes.data());
  ZRespScanner whole;
  size_t length = 0;
  ZRespScanner::Status status = whole.Scan(p, bytes.size(), &length);
  ZRespScanner growing;
  ZRespScanner::Status step = ZRespScanner::kIncomplete;
  size_t stepLength = 0;
  // The same scanner object sees the same buffer at each step, with one more byte visible. The
  // loop stops at the first result other than incomplete, so an error must be reported the same
  // way whether the bytes come at once or in pieces.
  for (size_t n = 1; n <= bytes.size() && step == ZRespScanner::kIncomplete; n++) {
    step = growing.Scan(p, n, &stepLength);
  }
  EXPECT_EQ(status, step) << bytes;
  // The length is compared only for a complete reply; the other results give no reply end to
  // compare.
  if (status == ZRespScanner::kComplete) {
    EXPECT_EQ(length, stepLength) << bytes;
  }
  switch (status) {
    case ZRespScanner::kIncomplete: return "incomplete";
    case ZRespScanner::kProtocolError: return "protocol error";
    case ZRespScanner::kBadPrefix: return "bad prefix";
    default: break;
  }
  if (used) *used = length;
  // Parses only the scanned length, so bytes of a following reply stay out of the tree.
  ZRedisReply* tree = ZRedisReplyParse(p, length);
  EXPECT_NE(tree, nullptr);
  // Copies the text into a std::string in the same statement, before the object returned by
  // FormatReply is destroyed.
  std::string text = ZRedis::FormatReply(tree).Data();
  ZRedisReply::Delete(tree);
  return text;
}

// Wraps the leaf in one-element arrays: depth 2 with ":1\r\n" gives "*1\r\n*1\r\n:1\r\n".
std::string Nested(int depth, const std::string& leaf) {
  std::string s;
  for (int i = 0; i < depth; i++) s += "*1\r\n";
  return s + leaf;
}

}  // namespace

TEST(RedisReply, TableWholeAndByteByByte) {
  struct Case {
    std::string bytes;
    std::string expect;
  } cases[] = {
      {"+OK\r\n", "\"OK\""},
      {"-ERR wrong\r\n", "ERR(\"ERR wrong\")"},
      {":42\r\n", "int(42)"},
      {":-9223372036854775808\r\n", "int(-9223372036854775808)"},
      {":9223372036854775807\r\n", "int(9223372036854775807)"},
      {":9223372036854775808\r\n", "protocol error"},
      {":+\r\n", "protocol error"},
      {":12a\r\n", "protocol error"},
      {":\r\n", "protocol error"},
      {"$5\r\nhello\r\n", "\"hello\""},
      {"$0\r\n\r\n", "\"\""},
      {"$-1\r\n", "<nil>"},
      // Bulks that are not text show the hex of their own bytes, no quotes.
      {std::string("$7\r\nab\0\xff\xfe" "cd\r\n", 14), "0x616200fffe6364"},
      {"$2\r\n\xc0\x80\r\n", "0xc080"},
      {"$3\r\n\xed\xa0\x80\r\n", "0xeda080"},
      {"$4\r\n\xf0\x9f\x98\x80\r\n", "\"\xf0\x9f\x98\x80\""},
      {"*3\r\n$1\r\n\xff\r\n$2\r\nok\r\n$-1\r\n", "Arr(3)[0xff, \"ok\", <nil>]"},
      {"$-2\r\n", "protocol error"},
      {"$536870913\r\n", "protocol error"},
      {"$3\r\nabcX\n", "protocol error"},
      {"$3\r\nab", "incomplete"},
      {"*-1\r\n", "Arr(0)[]"},
      {"*0\r\n", "Arr(0)[]"},
      {"*2\r\n:1\r\n$1\r\nx\r\n", "Arr(2)[int(1), \"x\"]"},
      {"*2\r\n:1\r\n", "incomplete"},
      {"*1048577\r\n", "protocol error"},
      {"*1\r\n_\r\n", "protocol error"},
      {"_\r\n", "bad prefix"},
      {"%1\r\n", "bad prefix"},
      {"+partial", "incomplete"},
      {Nested(64, ":1\r\n"), ""},
      {Nested(65, ":1\r\n"), "protocol error"},
      {Nested(64, "*0\r\n"), ""},
  };
  for (const Case& c : cases) {
    std::string got = Read(c.bytes);
    // An empty expect marks the deep nesting rows, where only the absence of an error is checked.
    // An integer inside 64 arrays is accepted and inside 65 is a protocol error, yet an empty
    // array inside 64 others still passes.
    if (c.expect.empty()) {
      EXPECT_EQ(got.find("error"), std::string::npos) << c.bytes.substr(0, 40);
    } else {
      EXPECT_EQ(got, c.expect) << c.bytes;
    }
  }
}

// A bulk that is not text shows at most 4096 of its bytes, then its whole
// length; only a bulk shown in part reports a cut.
TEST(RedisReply, LongBinaryBulkShownInPartSaysSo) {
  // The sizes are the last one shown whole, the first one cut, and one far beyond the limit.
  for (size_t size : {4096u, 4097u, 70000u}) {
    // The byte 0xff never occurs in valid UTF-8, so the bulk takes the hex form.
    std::string bulk(size, '\xff');
    std::string bytes = "*2\r\n$" + std::to_string(size) + "\r\n" + bulk + "\r\n:1\r\n";
    ZRedisReply* tree = ZRedisReplyParse(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    ASSERT_NE(tree, nullptr);
    bool cut = false;
    std::string text = ZRedis::FormatReply(tree, &cut).Data();
    ZRedisReply::Delete(tree);
    std::string hex = "Arr(2)[0x";
    // 4096 bytes become 8192 hex digits whatever the bulk's size; for 4097 the text then goes on
    // with "... (4097 bytes)".
    for (size_t i = 0; i < 4096; i++) hex += "ff";
    if (size > 4096) hex += "... (" + std::to_string(size) + " bytes)";
    EXPECT_EQ(text, hex + ", int(1)]") << size;
    EXPECT_EQ(cut, size > 4096) << size;
  }
}

TEST(RedisReply, NodeLayoutAndSecondReplyStaysBuffered) {
  std::string two = "*3\r\n$-1\r\n*-1\r\n*0\r\n+NEXT\r\n";
  size_t used = 0;
  Read(two, &used);
  // The first reply takes 4 + 5 + 5 + 4 = 18 bytes, so used is 18 and the rest is exactly the
  // second reply.
  EXPECT_EQ(two.substr(used), "+NEXT\r\n");
  ZRedisReply* tree = ZRedisReplyParse(reinterpret_cast<const uint8_t*>(two.data()), used);
  ASSERT_NE(tree, nullptr);
  ASSERT_EQ(tree->count, 3);
  EXPECT_TRUE(tree->isArray);
  // A null bulk and a null array are told apart by isArray alone: the first has it false, the
  // second true with a count of 0.
  EXPECT_EQ(tree->children[0]->kind, ZRedisReply::kNone);
  EXPECT_FALSE(tree->children[0]->isArray);
  EXPECT_TRUE(tree->children[1]->isArray);
  EXPECT_EQ(tree->children[1]->count, 0);
  EXPECT_TRUE(tree->children[2]->isArray);
  // An empty array has no children block, so code that walks a tree must go by count before
  // touching children.
  EXPECT_EQ(tree->children[2]->children, nullptr);
  ZRedisReply::Delete(tree);
}

TEST(RedisReply, LargeArrayArrivingInPiecesIsScannedOnce) {
  // 200,000 elements fed in 1 KiB steps: a scanner that restarted from the
  // first byte at every step would do ~10^10 work and time out.
  std::string big = "*200000\r\n";
  for (int i = 0; i < 200000; i++) big += ":" + std::to_string(i) + "\r\n";
  ZRespScanner scanner;
  size_t length = 0;
  ZRespScanner::Status status = ZRespScanner::kIncomplete;
  for (size_t n = 1024; status == ZRespScanner::kIncomplete; n += 1024) {
    // The cap keeps the last step inside the buffer: the text is 1,688,899 bytes, so the 1,650th
    // call would otherwise claim 1,689,600.
    status = scanner.Scan(reinterpret_cast<const uint8_t*>(big.data()), n < big.size() ? n : big.size(), &length);
  }
  ASSERT_EQ(status, ZRespScanner::kComplete);
  EXPECT_EQ(length, big.size());
}

TEST(RedisReply, EncodeCommand) {
  ZString args[2] = {ZString("a b"), ZString("", 0)};
  // The header counts the name too, hence *3 for two arguments. The empty argument still gets its
  // own "$0" part, and the space in "a b" needs no quoting because lengths mark the bounds.
  ZByteArray bytes = ZRedis::EncodeCommand("SET", args, 2);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.Data()), bytes.Size()),
            "*3\r\n$3\r\nSET\r\n$3\r\na b\r\n$0\r\n\r\n");
  // A null name, or a null argument array with a count above zero, yields no bytes at all rather
  // than a partial command.
  EXPECT_EQ(ZRedis::EncodeCommand(nullptr, nullptr, 0).Size(), 0);
  EXPECT_EQ(ZRedis::EncodeCommand("GET", nullptr, 1).Size(), 0);
}

TEST(RedisCluster, KeySlotHashTags) {
  struct Case {
    const char* key;
    const char* sameAs;
  } same[] = {
      {"{user1000}.following", "user1000"},
      {"foo{}{bar}", "foo{}{bar}"},
      {"foo{{bar}}zap", "{bar"},
      {"foo{bar}{zap}", "bar"},
      {"x{", "x{"},
  };
  // Only the text between the first { and the next } is hashed, so "foo{{bar}}zap" shares its slot
  // with "{bar".
  for (const Case& c : same) {
    EXPECT_EQ(ZRedisCluster::KeySlot(ZString(c.key)), ZRedisCluster::KeySlot(ZString(c.sameAs))) << c.key;
  }
  // The CRC16 of this string is 0x31C3, or 12739, which is already below the 16384 slots and so is
  // unchanged by the modulo.
  EXPECT_EQ(ZRedisCluster::KeySlot(ZString("123456789")), 12739);
  EXPECT_EQ(ZRedisCluster::KeySlot(ZString("")), 0);
}

TEST(RedisCluster, RedirectionParsing) {
  struct Case {
    const char* rest;
    bool ok;
    const char* host;
    int port;
  } cases[] = {
      {"3999 127.0.0.1:6381", true, "127.0.0.1", 6381},
      {"3999 [::1]:7000", true, "::1", 7000},
      {"3999 host.example:65535", true, "host.example", 65535},
      {"3999 127.0.0.1:0", false, "", 0},
      {"3999 127.0.0.1:65536", false, "", 0},
      {"3999 127.0.0.1", false, "", 0},
      {"3999 127.0.0.1:", false, "", 0},
      {"3999 host]:7000", false, "", 0},
      {"3999 []:7000", false, "", 0},
      {"x 127.0.0.1:7000", false, "", 0},
      {"3999 :7000", false, "", 0},
  };
  for (const Case& c : cases) {
    ZString host;
    int port = 0;
    EXPECT_EQ(ParseRedisRedirect(ZString(c.rest), &host, &port), c.ok) << c.rest;
    // Host and port are checked only for accepted text; a refused row promises nothing about them.
    if (c.ok) {
      EXPECT_STREQ(host.Data(), c.host);
      EXPECT_EQ(port, c.port);
    }
  }
}

TEST(Memcached, KeyRule) {
  // 250 bytes is the longest key accepted. Spaces and control bytes, 0x7f included, are refused,
  // but bytes above it pass, as the two-byte UTF-8 row shows.
  std::string k250(250, 'k'), k251(251, 'k');
  struct Case {
    std::string key;
    bool ok;
  } cases[] = {{k250, true}, {k251, false}, {"", false},     {"a b", false}, {"a\tb", false},
               {"a\x01", false}, {"a\x7f", false}, {"\xc3\xa9", true}, {"a:b", true}};
  for (const Case& c : cases) {
    EXPECT_EQ(ZMemcached::IsValidKey(c.key.data(), static_cast<int>(c.key.size())), c.ok) << c.key;
  }
}

TEST(Memcached, ReplyLinesAndGetResponses) {
  EXPECT_EQ(ZMemcached::ClassifyReply("STORED", 6), kMemcachedStored);
  EXPECT_EQ(ZMemcached::ClassifyReply("NOT_STORED", 10), kMemcachedNotStored);
  EXPECT_EQ(ZMemcached::ClassifyReply("CLIENT_ERROR bad", 16), kMemcachedClientError);
  EXPECT_EQ(ZMemcached::ClassifyReply("SERVER_ERROR", 12), kMemcachedServerError);
  EXPECT_EQ(ZMemcached::ClassifyReply("ERROR", 5), kMemcachedRefused);
  // The word must match whole, so one extra character turns a stored reply into a refused one.
  EXPECT_EQ(ZMemcached::ClassifyReply("STORED!", 7), kMemcachedRefused);

  // Complete and malformed both false means more bytes are needed. The data is taken by its stated
  // length, so the line break inside "a\r\nb" does not end it, while a stated 9437184 bytes is
  // rejected from the header alone.
  struct Case {
    std::string bytes;
    bool complete;
    bool malformed;
    int found;
    std::string data;
  } cases[] = {
      {"END\r\n", true, false, 0, ""},
      {"VALUE k 5 4\r\na\r\nb\r\nEND\r\n", true, false, 1, "a\r\nb"},
      {"VALUE k 0 4\r\na\r\n", false, false, 0, ""},
      {"VALUE k 0 9437184\r\n", false, true, 0, ""},
      {"VALUE k 0 2\r\nabX\r\n", false, true, 0, ""},
      {"VALUE k 0\r\n", false, true, 0, ""},
      {"SERVER_ERROR out of memory\r\n", true, false, 0, ""},
      {"ENX\r\n", false, true, 0, ""},
      {"BOGUS LINE\r\n", false, true, 0, ""},
      {"VAL", false, false, 0, ""},
  };
  for (const Case& c : cases) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(c.bytes.data());
    ZMemcachedEntry entry;
    // Starts at -1 so that a found count of 0 must have been written by the parser.
    int found = -1;
    size_t consumed = 0;
    EXPECT_EQ(ZMemcached::ParseGetResponse(p, c.bytes.size(), &entry, 1, &found, &consumed), c.complete) << c.bytes;
    EXPECT_EQ(ZMemcached::IsMalformedGetResponse(p, c.bytes.size()), c.malformed) << c.bytes;
    if (c.complete) {
      EXPECT_EQ(found, c.found);
      EXPECT_EQ(consumed, c.bytes.size());
      // With nothing found, as for a bare END or a SERVER_ERROR line, the entry is not looked at.
      if (found) {
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(entry.data.Data()), entry.data.Size()), c.data);
      }
    }
  }
}
