// ZJson parser and writer: error codes, nesting limit, order-keeping round
// trips, string escapes, and numbers checked against node and Python.
#include "ZClasses/Json/ZJson.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "ZClasses/Core/ZAlloc.h"
#include "support/ZTestSupport.h"

using zulvar::ZJson;

namespace {

// Parses and serialises; returns "E<code>" on a parse error.
std::string RoundTrip(const std::string& text) {
  ZJson j;
  int rc = ZJson::Parse(&j, text.c_str());
  if (rc != 0) {
    // This path returns without Free, which is right only because a failed parse leaves the root
    // null and owning nothing.
    EXPECT_EQ(ZJson::kNull, j.type);
    return "E" + std::to_string(rc);
  }
  size_t n = 0;
  char* out = ZJson::Serialize(&j, &n);
  // The tree is released before the null check so that both outcomes free it. The text in out is
  // memory of its own and stays readable afterwards.
  ZJson::Free(&j);
  if (out == nullptr) return "SERIALIZE FAILED";
  std::string s(out, n);
  EXPECT_EQ(std::strlen(out), n == 0 ? 0 : std::strlen(out));
  // The serialised text belongs to the caller and goes back through ZFree, not free or delete.
  zulvar::ZFree(out);
  return s;
}

// Builds the number node by hand, so the writer can be tested without the parser and with values
// such as NaN that no text yields. The node owns no memory, so it needs no Free.
std::string WriteNumber(double v) {
  ZJson cell;
  cell.type = ZJson::kNumber;
  cell.number = v;
  size_t n = 0;
  char* out = ZJson::Serialize(&cell, &n);
  std::string s = out ? std::string(out, n) : "FAILED";
  zulvar::ZFree(out);
  return s;
}

struct ErrorCase {
  const char* text;
  int code;
};

// The codes tell where parsing stopped: 1 the text ended where a value was due, 2 no valid value,
// 3 text after the document, 4 number too large, 5 unclosed string, 6 unknown escape, 7 raw
// control character, 8 bad hex digits, 9 unpaired surrogate, 10 no comma or bracket after an
// element, 11 no member name, 12 no colon, 13 no comma or brace after a member. Position matters:
// "01" is the number 0 followed by trailing text, hence 3, while in "[01]" the same leftover digit
// gives 10.
TEST(ZJson, ParseErrorCodes) {
  const ErrorCase cases[] = {
      {"  {}  ", 0},
      {"", 1},
      {" \t\r\n", 1},
      {"[", 1},
      {"[1,", 1},
      {"{\"a\":", 1},
      {"@", 2},
      {"tru", 2},
      {"nul", 2},
      {"fals", 2},
      {"+1", 2},
      {".5", 2},
      {"1.", 2},
      {"1e", 2},
      {"1e+", 2},
      {"-", 2},
      {"[1,]", 2},
      {"{} x", 3},
      {"01", 3},
      {"truex", 3},
      {"1 2", 3},
      {"1e400", 4},
      {"-1e400", 4},
      {"[1e309]", 4},
      {"\"abc", 5},
      {"\"abc\\", 5},
      {"\"\\q\"", 6},
      {"\"\\U0041\"", 6},
      {"\"a\tb\"", 7},
      {"\"\x01\"", 7},
      {"\"\\u12g4\"", 8},
      {"\"\\u12\"", 8},
      {"\"\\uD800\\u12\"", 8},
      {"\"\\uDC00\"", 9},
      {"\"\\uD800\\u0041\"", 9},
      {"\"\\uD800x\"", 9},
      {"\"\\uDBFF\"", 9},
      {"[1 2]", 10},
      {"[01]", 10},
      {"[1", 10},
      {"{\"a\":1,}", 11},
      {"{1:2}", 11},
      {"{", 11},
      {"{\"a\" 1}", 12},
      {"{\"a\"", 12},
      {"{\"a\":1 \"b\":2}", 13},
      {"{\"a\":1", 13},
      {"{\"a\\q\":1}", 6},
  };
  // A reused parser answers as ZJson::Parse, one failure after another.
  zulvar::ZJsonParser parser;
  for (const ErrorCase& c : cases) {
    ZJson j;
    EXPECT_EQ(c.code, ZJson::Parse(&j, c.text)) << "text: " << c.text;
    // The same node takes the next parse, so a tree from a successful case has to be released
    // first.
    ZJson::Free(&j);
    EXPECT_EQ(c.code, parser.Parse(&j, c.text)) << "text: " << c.text;
    if (c.code != 0) {
      EXPECT_EQ(ZJson::kNull, j.type);
    }
    ZJson::Free(&j);
  }
  ZJson j;
  // A null text or a null target is answered with code 2, the same code as for a malformed value,
  // and must not be dereferenced.
  EXPECT_EQ(2, parser.Parse(&j, nullptr));
  EXPECT_EQ(2, parser.Parse(nullptr, "1"));
  EXPECT_EQ(2, ZJson::Parse(&j, nullptr));
  EXPECT_EQ(ZJson::kNull, j.type);
  EXPECT_EQ(2, ZJson::Parse(nullptr, "1"));
}

// Wraps inner in depth containers, with the key "k" at each object level: Nested(2, '{', '}',
// "null") gives {"k":{"k":null}}. Containers inside inner come on top of depth.
std::string Nested(int depth, char open, char close, const char* inner) {
  std::string s;
  for (int i = 0; i < depth; i++) {
    s += open;
    if (open == '{') s += "\"k\":";
  }
  s += inner;
  s.append(depth, close);
  return s;
}

// The limit counts containers, not values: kMaxDepth arrays around a number pass, and one more
// fails with code 2. Objects are held to the same count as arrays.
TEST(ZJson, NestingLimitIsTheSameForParserAndWriter) {
  std::string deepest = Nested(ZJson::kMaxDepth, '[', ']', "1");
  EXPECT_EQ(deepest, RoundTrip(deepest));
  EXPECT_EQ("E2", RoundTrip(Nested(ZJson::kMaxDepth + 1, '[', ']', "1")));
  std::string objects = Nested(ZJson::kMaxDepth, '{', '}', "null");
  EXPECT_EQ(objects, RoundTrip(objects));
  EXPECT_EQ("E2", RoundTrip(Nested(ZJson::kMaxDepth + 1, '{', '}', "null")));
  // A deep text that is cut off fails without leaking or overflowing.
  EXPECT_EQ("E1", RoundTrip(std::string(1000, '[')));
  // Here the limit is met long before the text runs out, so the answer is 2. With 1000 brackets
  // the end comes first and the answer is 1, so this pair of checks needs kMaxDepth to be at least
  // 1000 and below 100000.
  EXPECT_EQ("E2", RoundTrip(std::string(100000, '[')));

  // One container more than the parser builds is refused by the writer.
  ZJson inner;
  // The inner tree already uses the full depth, so putting one array around it makes exactly
  // kMaxDepth + 1 levels, which the parser itself would not produce.
  ASSERT_EQ(0, ZJson::Parse(&inner, deepest.c_str()));
  ZJson outer;
  outer.type = ZJson::kArray;
  outer.count = 1;
  // The outer node borrows the address of a local variable. It must not be passed to Free;
  // releasing inner alone frees the whole tree.
  outer.items = &inner;
  // A nonzero start value shows that a failed Serialize really sets the length to 0 and does not
  // just leave it alone.
  size_t n = 99;
  EXPECT_EQ(nullptr, ZJson::Serialize(&outer, &n));
  EXPECT_EQ(0u, n);
  ZJson::Free(&inner);
}

// The first group of texts is already in the writer's compact form, so input and output must be
// identical. The spaced text after it shows that whitespace between tokens is dropped.
TEST(ZJson, RoundTripKeepsOrderAndDuplicates) {
  const char* cases[] = {
      "{\"b\":1,\"a\":2,\"b\":3}",
      "{\"z\":{\"y\":[],\"x\":{}},\"\":\"\",\"a\":[null,true,false,\"s\",-1.5]}",
      "[[],[[]],{},{\"\":{\"\":[]}}]",
      "\"plain\"",
      "null",
  };
  for (const char* c : cases) EXPECT_EQ(c, RoundTrip(c));
  EXPECT_EQ("{\"a\":[1,2],\"b\":{}}", RoundTrip(" { \"a\" : [ 1 , 2 ] ,\n\t\"b\" : { } } "));

  ZJson j;
  ASSERT_EQ(0, ZJson::Parse(&j, "{\"k\":1,\"k\":2,\"k2\":3}"));
  // Duplicates are stored as separate members, so the count is 3. Find stops at the first "k", and
  // the second one can be reached by index.
  ASSERT_EQ(3u, ZJson::ObjectSize(&j));
  EXPECT_EQ(1, ZJson::Number(ZJson::Find(&j, "k")));  // the first of duplicates
  EXPECT_EQ(3, ZJson::Number(ZJson::Find(&j, "k2")));
  EXPECT_EQ(nullptr, ZJson::Find(&j, "k3"));
  EXPECT_EQ(nullptr, ZJson::Find(&j, nullptr));
  EXPECT_STREQ("k", ZJson::KeyAt(&j, 1));
  EXPECT_EQ(2, ZJson::Number(ZJson::ValueAt(&j, 1)));
  // Index 3 is one past the last member: the key is null and its length 0, without reading beyond
  // the array.
  EXPECT_EQ(nullptr, ZJson::KeyAt(&j, 3));
  EXPECT_EQ(0u, ZJson::KeyLengthAt(&j, 3));
  ZJson::Free(&j);
}

// The nested containers of a document share its chunks: a tree spread over
// many chunks (and one container too big to share one) reads back intact, and
// a failure after thousands of containers leaves nothing behind.
TEST(ZJson, LargeDocumentsSpanManyChunks) {
  // The root array gets 20000 small objects and then one array of 9000 strings, so it has 20001
  // elements and the string array sits at index 20000. The text has no whitespace, which lets it
  // be compared with its own round trip.
  std::string big = "[";
  for (int i = 0; i < 20000; i++) {
    if (i) big += ',';
    big += "{\"id\":" + std::to_string(i) + ",\"s\":\"v" + std::to_string(i) + "\",\"a\":[[" +
           std::to_string(i) + "],{}]}";
  }
  big += ",[";
  for (int i = 0; i < 9000; i++) big += (i ? ",\"" : "\"") + std::to_string(i) + "\"";
  big += "]]";
  EXPECT_EQ(big, RoundTrip(big.c_str()));
  ZJson j;
  ASSERT_EQ(0, ZJson::Parse(&j, big.c_str()));
  const ZJson* last = ZJson::ArrayAt(&j, 19999);
  EXPECT_STREQ("v19999", ZJson::String(ZJson::Find(last, "s")));
  // For this element "a" is [[19999],{}], so two steps through index 0 lead to the number.
  EXPECT_EQ(19999, ZJson::Number(ZJson::ArrayAt(ZJson::ArrayAt(ZJson::Find(last, "a"), 0), 0)));
  EXPECT_STREQ("8999", ZJson::String(ZJson::ArrayAt(ZJson::ArrayAt(&j, 20000), 8999)));
  ZJson::Free(&j);
  EXPECT_EQ(ZJson::kNull, j.type);

  // Cutting the last bracket reopens the root array, and the added comma calls for another value.
  // The brace is none, so the syntax error comes at the very end, after the whole tree has been
  // built.
  std::string broken = big.substr(0, big.size() - 1) + ",}";
  EXPECT_EQ(ZJson::kErrSyntax, ZJson::Parse(&j, broken.c_str()));
  EXPECT_EQ(ZJson::kNull, j.type);
  // The document itself is complete here and fails on the text behind it, so a finished root has
  // to be undone as well.
  EXPECT_EQ(ZJson::kErrTrailing, ZJson::Parse(&j, (big + " x").c_str()));
  EXPECT_EQ(ZJson::kNull, j.type);
}

// One parser, many trees: trees alive together share its arena and stay
// intact while later documents are parsed, survive the parser, and once all
// are freed the next parse reuses the memory of the last ones.
TEST(ZJson, ParserReusesItsArena) {
  // The fixed seed makes each run use the same documents. The lambda holds the generator by
  // reference, so successive calls go on in the sequence and give different contents.
  std::mt19937 rng(7);
  auto document = [&rng](int items) {
    std::string d = "{\"n\":" + std::to_string(items) + ",\"items\":[";
    for (int i = 0; i < items; i++) {
      if (i) d += ',';
      d += "{\"k" + std::to_string(rng() % 100) + "\":\"v\\u00e9\\n" + std::string(rng() % 90, 'x') +
           "\",\"a\":[" + std::to_string(rng()) + ",true,null,[]]}";
    }
    // The closing string has up to 69999 characters, so the size of a document does not depend on
    // its item count alone.
    return d + "],\"s\":\"" + std::string(rng() % 70000, 'y') + "\"}";
  };
  std::vector<std::string> docs;
  for (int items : {3, 5000, 1, 20000, 0, 700}) docs.push_back(document(items));
  auto parser = std::make_unique<zulvar::ZJsonParser>();
  // The vector has its final size before the first parse, so the root nodes do not move while
  // their trees are in use.
  std::vector<ZJson> trees(docs.size());
  for (size_t i = 0; i < docs.size(); i++) {
    ASSERT_EQ(0, parser->Parse(&trees[i], docs[i].c_str()));
    if (i == 2) {  // a failure between successes spoils nothing
      ZJson bad;
      EXPECT_EQ(ZJson::kErrTrailing, parser->Parse(&bad, (docs[1] + "x").c_str()));
      // The cut falls somewhere inside the 5000 items, at a spot that depends on the random
      // lengths. The expected code is therefore taken from ZJson::Parse instead of being written
      // down.
      std::string cut = docs[1].substr(0, 90000);
      ZJson other;
      EXPECT_EQ(ZJson::Parse(&other, cut.c_str()), parser->Parse(&bad, cut.c_str()));
      EXPECT_EQ(ZJson::kNull, bad.type);
    }
  }
  // One tree is released in the middle of the others and a new one is parsed right after it. The
  // survivors are compared below, which would show memory handed out again too early.
  ZJson::Free(&trees[1]);
  ZJson extra;
  ASSERT_EQ(0, parser->Parse(&extra, docs[3].c_str()));
  for (size_t i = 0; i < docs.size(); i++) {
    if (i == 1) continue;
    char* text = ZJson::Serialize(&trees[i], nullptr);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(RoundTrip(docs[i]), text) << i;
    zulvar::ZFree(text);
  }
  parser.reset();  // the trees keep the arena alive
  EXPECT_EQ(ZJson::Number(ZJson::Find(&trees[3], "n")), 20000);
  EXPECT_EQ(ZJson::ArraySize(ZJson::Find(&extra, "items")), 20000u);
  // The second tree passes through Free again here. That is harmless because Free leaves a node
  // null, with nothing left to release.
  for (ZJson& t : trees) ZJson::Free(&t);
  ZJson::Free(&extra);

  zulvar::ZJsonParser again;
  const void* runs[4];
  for (const void*& run : runs) {
    ZJson t;
    ASSERT_EQ(0, again.Parse(&t, docs[3].c_str()));
    // The address is noted while the tree is alive and later only compared, never followed. Each
    // tree is freed before the next parse, so the arena has no live tree when it starts over.
    run = t.members;
    ZJson::Free(&t);
  }
  // From the second start-over on, the same memory serves the document.
  EXPECT_EQ(runs[2], runs[3]);
  EXPECT_EQ(runs[1], runs[2]);
}

// Output is not always the input spelling: \/ loses its backslash, hex digits come back in upper
// case, and characters from 0x7f up are written raw. A surrogate pair becomes one character: d83d
// and de00 give 0x10000 + 0x3d * 0x400 + 0x200 = 0x1f600, four bytes in UTF-8. Bytes that are not
// valid UTF-8 pass through unchanged.
TEST(ZJson, StringsAndEscapes) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"\"a\\u0000b\"", "\"a\\u0000b\""},
      {"\"a\\tb\"", "\"a\\tb\""},
      {"\"\\/\\b\\f\\n\\r\\\"\\\\\"", "\"/\\b\\f\\n\\r\\\"\\\\\""},
      {"\"\\u001f\\u007f\\u0080\"", "\"\\u001F\x7f\xc2\x80\""},
      {"\"\\u00e9\\u4E2D\\ud83d\\ude00\"", "\"\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80\""},
      {"\"\xff\xfe raw bytes\"", "\"\xff\xfe raw bytes\""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.out, RoundTrip(c.in)) << c.in;

  ZJson j;
  ASSERT_EQ(0, ZJson::Parse(&j, "{\"k\\u0000\":\"a\\u0000b\"}"));
  // The key is "k" and a zero byte, so its length must come from the stored count; strlen would
  // say 1.
  EXPECT_EQ(2u, ZJson::KeyLengthAt(&j, 0));
  const ZJson* v = ZJson::ValueAt(&j, 0);
  ASSERT_EQ(3u, ZJson::StringLength(v));
  // Four bytes are compared for a length of 3, so the terminator behind the string is checked too.
  EXPECT_EQ(0, std::memcmp(ZJson::String(v), "a\0b", 4));
  ZJson::Free(&j);
}

// Keys and strings inside containers are copied straight into the
// document's memory: empty ones, escaped ones, and ones larger than a chunk
// (alone and between small ones) come back byte for byte.
TEST(ZJson, ContainerStringsOfEverySize) {
  std::string huge(70000, 'x');
  // The escape in the middle decodes to a single byte, so the value is one byte shorter than its
  // source text, and the long runs on both sides of it have to be copied in full.
  std::string escapedHuge = std::string(40000, 'y') + "\\n\u00e9" + std::string(30000, 'z');
  std::string cases[] = {
      "{\"\":\"\",\"a\":[\"\",{\"\":\"\"}]}",
      "[\"a\",\"" + huge + "\",\"b\",{\"" + huge + "\":\"" + huge + "\"}]",
      "[{\"k\\t\":\"" + escapedHuge + "\"},\"" + escapedHuge + "\",\"c\"]",
  };
  for (const std::string& c : cases) {
    std::string want = c;
    size_t at;
    while ((at = want.find("\\u00e9")) != std::string::npos) want.replace(at, 6, "\xc3\xa9");
    EXPECT_EQ(want, RoundTrip(c.c_str())) << c.substr(0, 60);
  }
  ZJson j;
  ASSERT_EQ(0, ZJson::Parse(&j, cases[1].c_str()));
  EXPECT_EQ(huge.size(), ZJson::StringLength(ZJson::ArrayAt(&j, 1)));
  // A small string right after a huge one would show damage if the huge one had been given too
  // little room.
  EXPECT_STREQ("b", ZJson::String(ZJson::ArrayAt(&j, 2)));
  EXPECT_EQ(huge.size(), ZJson::KeyLengthAt(ZJson::ArrayAt(&j, 3), 0));
  ZJson::Free(&j);
}

// An accessor used on the wrong type, on null or past the end gives a neutral answer: 0, an empty
// string or a null pointer. String does not return null, so its result can be used as a C string
// without a check.
TEST(ZJson, AccessorsOnWrongTypes) {
  ZJson j;
  ASSERT_EQ(0, ZJson::Parse(&j, "[1,\"s\",{}]"));
  EXPECT_EQ(ZJson::kArray, ZJson::Type(&j));
  EXPECT_EQ(ZJson::kNull, ZJson::Type(nullptr));
  EXPECT_EQ(3u, ZJson::ArraySize(&j));
  EXPECT_EQ(nullptr, ZJson::ArrayAt(&j, 3));
  const ZJson* s = ZJson::ArrayAt(&j, 1);
  EXPECT_EQ(0, ZJson::Number(s));
  EXPECT_STREQ("", ZJson::String(ZJson::ArrayAt(&j, 0)));
  EXPECT_STREQ("", ZJson::String(nullptr));
  EXPECT_EQ(0u, ZJson::ObjectSize(&j));
  EXPECT_EQ(nullptr, ZJson::KeyAt(&j, 0));
  EXPECT_EQ(nullptr, ZJson::Find(&j, "x"));
  EXPECT_EQ(0u, ZJson::ArraySize(ZJson::ArrayAt(&j, 2)));
  EXPECT_EQ(0u, ZJson::StringLength(&j));
  ZJson::Free(&j);
  EXPECT_EQ(ZJson::kNull, j.type);
  ZJson::Free(nullptr);
}

// SetString replaces whatever the node held, here a whole object, so callers need no Free before
// it. The length is explicit, which keeps the zero byte in "x\0y".
TEST(ZJson, SetString) {
  ZJson j;
  ASSERT_EQ(0, ZJson::Parse(&j, "{\"a\":[1,2,3]}"));
  ZJson::SetString(&j, "x\0y", 3);
  EXPECT_EQ(ZJson::kString, j.type);
  EXPECT_EQ(3u, ZJson::StringLength(&j));
  EXPECT_EQ("\"x\\u0000y\"", [&] {
    size_t n;
    char* p = ZJson::Serialize(&j, &n);
    std::string s(p, n);
    zulvar::ZFree(p);
    return s;
  }());
  ZJson::SetString(&j, nullptr, 5);  // ignored
  EXPECT_EQ(3u, ZJson::StringLength(&j));
  // Null with length 0 is a valid empty string, unlike null with a nonzero length, which leaves
  // the old value in place.
  ZJson::SetString(&j, nullptr, 0);
  EXPECT_EQ(ZJson::kString, j.type);
  EXPECT_EQ(0u, ZJson::StringLength(&j));
  EXPECT_STREQ("", ZJson::String(&j));
  // The length goes far beyond the three characters supplied, so it has to be refused before any
  // copying. The node ends up null and does not keep its former string.
  ZJson::SetString(&j, "abc", 2147483647u);
  EXPECT_EQ(ZJson::kNull, j.type);
  ZJson::SetString(nullptr, "a", 1);
  ZJson::Free(&j);
}

// The writer uses plain decimals from 1e-6 up to below 1e21 and exponents outside that range, as
// JavaScript does. It picks the shortest digits that read back to the same double, so
// 4.9406564584124654e-324 comes out as 5e-324.
TEST(ZJson, NumberEdgeCases) {
  EXPECT_EQ("0", RoundTrip("-0"));
  EXPECT_EQ("0.1", RoundTrip("0.1"));
  EXPECT_EQ("1e+21", RoundTrip("1e21"));
  EXPECT_EQ("100000000000000000000", RoundTrip("1e20"));
  EXPECT_EQ("0.000001", RoundTrip("1e-6"));
  EXPECT_EQ("1e-7", RoundTrip("1e-7"));
  EXPECT_EQ("5e-324", RoundTrip("4.9406564584124654e-324"));
  EXPECT_EQ("0", RoundTrip("1e-400"));  // underflow is zero, not an error
  EXPECT_EQ("1.7976931348623157e+308", RoundTrip("1.7976931348623157e308"));
  EXPECT_EQ("E4", RoundTrip("1.7976931348623159e308"));
  EXPECT_EQ("9007199254740992", RoundTrip("9007199254740993"));  // ties to even
  EXPECT_EQ("123456789012345680000", RoundTrip("123456789012345678901"));
  // The digits are all zero, so no exponent can make this overflow. The exponent itself is too
  // long for a 64-bit integer and must not wrap around while it is read.
  EXPECT_EQ("0", RoundTrip("0e99999999999999999999"));
  EXPECT_EQ("1", RoundTrip("0.000000000000000000000000000001e30"));
  EXPECT_EQ("-2.5e-7", RoundTrip("-25E-8"));
  EXPECT_EQ("NaN", WriteNumber(std::nan("")));  // never produced by the parser
}

// Doubles of every magnitude: random bit patterns, small integers, short
// decimals and the boundaries of the plain-decimal range.
std::vector<double> SampleDoubles() {
  std::vector<double> v = {0.0, -0.0, 1.0, -1.0, 0.1, 0.2, 0.3, 1e21, 1e-6, 1e-7, 999999999999999900000.0,
                           123e-20, 5e-324, 2.2250738585072014e-308, 1.7976931348623157e308,
                           9007199254740992.0, 9007199254740994.0, 4294967296.5, 1.5e300, -3.14159};
  std::mt19937_64 rng(20240611);
  for (int i = 0; i < 3000; i++) {
    uint64_t bits = rng();
    double d;
    std::memcpy(&d, &bits, 8);
    // Random bits can form NaN or an infinity, which JSON cannot express. Dropping them makes the
    // number of samples smaller than the loop count, so users of the list go by its size.
    if (std::isfinite(d)) v.push_back(d);
  }
  // The random shift of 0 to 63 bits spreads the integers over all magnitudes; unshifted values
  // may turn negative in the cast.
  for (int i = 0; i < 1000; i++) v.push_back(static_cast<double>(static_cast<int64_t>(rng() >> (rng() % 64))));
  for (int i = 0; i < 1000; i++) {
    // Up to eight digits are divided by 10^0 to 10^11, then scaled by 10^-20 to 10^19. For example
    // 12345678 with 3 and 0 gives 12345.678.
    double m = static_cast<double>(rng() % 100000000) / std::pow(10.0, static_cast<int>(rng() % 12));
    v.push_back(m * std::pow(10.0, static_cast<int>(rng() % 40) - 20));
  }
  return v;
}

// The expected text is what String() gives in node. The values travel as 16 hex digits of their
// bits, most significant first to suit readDoubleBE, so no decimal conversion can alter them on
// the way.
TEST(ZJson, NumbersAreWrittenAsNodeWritesThem) {
  std::vector<double> values = SampleDoubles();
  std::string dir = ztest::MakeTempDir("json_node");
  ASSERT_FALSE(dir.empty());
  std::ostringstream hex;
  for (double d : values) {
    uint64_t bits;
    std::memcpy(&bits, &d, 8);
    char buf[20];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(bits));
    hex << buf << "\n";
  }
  ASSERT_TRUE(ztest::WriteFile(dir + "/in.txt", hex.str()));
  ASSERT_TRUE(ztest::WriteFile(dir + "/conv.js",
                               "const fs=require('fs');const b=Buffer.alloc(8);const out=[];"
                               "for(const h of fs.readFileSync(process.argv[2],'utf8').split('\\n')){"
                               "if(!h)continue;b.write(h,'hex');out.push(String(b.readDoubleBE(0)));}"
                               "process.stdout.write(out.join('\\n')+'\\n');"));
  std::string out;
  ASSERT_EQ(0, ztest::RunCommand("node " + ztest::ShellQuote(dir + "/conv.js") + " " +
                                     ztest::ShellQuote(dir + "/in.txt"),
                                 &out));
  std::istringstream lines(out);
  std::string expect;
  size_t i = 0;
  int mismatches = 0;
  while (std::getline(lines, expect) && i < values.size()) {
    std::string got = WriteNumber(values[i]);
    // Mismatches are all counted, but just the first nine are printed, to keep a broad failure
    // readable.
    if (got != expect && ++mismatches < 10) ADD_FAILURE() << "value " << i << ": node " << expect << ", ours " << got;
    // The text reads back to the same double.
    ZJson j;
    ASSERT_EQ(0, ZJson::Parse(&j, got.c_str())) << got;
    double back = ZJson::Number(&j);
    // Comparing with == lets 0 stand for -0, which is needed because the writer gives "0" for
    // both.
    EXPECT_TRUE(back == values[i] || (back == 0 && values[i] == 0)) << got;
    i++;
  }
  // Catches a node run that printed fewer lines than there are samples, which would otherwise end
  // the loop early without a failure.
  EXPECT_EQ(values.size(), i);
  EXPECT_EQ(0, mismatches);
  ztest::RemoveTree(dir);
}

TEST(ZJson, ParsedNumbersMatchPython) {
  // Decimal texts of many shapes; Python's float() is correctly rounded.
  std::mt19937_64 rng(77);
  // The fixed texts sit at hard spots such as subnormals and exact ties. The last one is 1 +
  // 2^-53, halfway between 1 and the next double, and rounds to the even neighbour, 1.
  std::vector<std::string> texts = {"0", "-0.0", "1e22", "1e23", "9007199254740993", "0.1e-310",
                                    "2.2250738585072011e-308", "179769313486231580793728971405301e276",
                                    "7.038531e-26", "1.00000000000000011102230246251565404236316680908203125"};
  for (int i = 0; i < 4000; i++) {
    std::string s;
    if (rng() % 3 == 0) s += '-';
    int intDigits = 1 + static_cast<int>(rng() % 20);
    // The first digit is 1 to 9, because a leading zero before more digits is not valid JSON and
    // would fail with code 3.
    for (int k = 0; k < intDigits; k++) s += static_cast<char>('0' + (k == 0 ? 1 + rng() % 9 : rng() % 10));
    if (rng() % 2) {
      s += '.';
      int frac = 1 + static_cast<int>(rng() % 20);
      for (int k = 0; k < frac; k++) s += static_cast<char>('0' + rng() % 10);
    }
    // The exponent runs from -40 to 39. With at most 20 integer digits no text comes near the
    // overflow limit, so the parse must succeed for all of them.
    if (rng() % 2) s += "e" + std::to_string(static_cast<int>(rng() % 80) - 40);
    texts.push_back(s);
  }
  std::string dir = ztest::MakeTempDir("json_py");
  std::string joined;
  for (const std::string& t : texts) joined += t + "\n";
  ASSERT_TRUE(ztest::WriteFile(dir + "/in.txt", joined));
  std::string out;
  ASSERT_EQ(0, ztest::RunCommand(ztest::Python() +
                                     " -c 'import sys,struct\n"
                                     "for l in open(sys.argv[1]):\n"
                                     "  print(struct.pack(\">d\", float(l)).hex())' " +
                                     ztest::ShellQuote(dir + "/in.txt"),
                                 &out));
  std::istringstream lines(out);
  std::string hex;
  size_t i = 0;
  int mismatches = 0;
  while (std::getline(lines, hex) && i < texts.size()) {
    ZJson j;
    ASSERT_EQ(0, ZJson::Parse(&j, texts[i].c_str())) << texts[i];
    double d = ZJson::Number(&j);
    uint64_t bits;
    std::memcpy(&bits, &d, 8);
    char buf[20];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(bits));
    // The bits are compared, not the values, so the sign of zero counts: "-0.0" must parse to a
    // negative zero even though the writer later drops the sign.
    if (hex != buf && ++mismatches < 10) ADD_FAILURE() << texts[i] << ": python " << hex << ", ours " << buf;
    i++;
  }
  EXPECT_EQ(texts.size(), i);
  ztest::RemoveTree(dir);
}

TEST(ZJson, PythonStrictAcceptsWhatWeWrite) {
  // Every control byte, quotes, backslashes, non-ASCII text, deep nesting,
  // duplicate keys and numbers of every range; Python must read our text
  // (strict: no raw control characters) into the same value as the source.
  std::string src = "{\"ctl\":\"";
  // The loop starts at 1; the zero character is added after it, together with the quote, the
  // backslash and a raw 0x7f.
  for (int c = 1; c < 0x20; c++) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\u%04x", c);
    src += buf;
  }
  src += "\\u0000\\\"\\\\/\x7f\",\"text\":\"\xe4\xb8\xad\xe6\x96\x87 \\ud83d\\ude00\",";
  src += "\"nums\":[0,-0,1e21,1e-7,0.1,123456789012345678,-2.5e-300,1.7976931348623157e308],";
  src += "\"dup\":1,\"dup\":[true,false,null],\"deep\":" + Nested(200, '[', ']', "{}") + "}";
  std::string written = RoundTrip(src);
  // An error result starts with 'E', so this stops the test before a failed round trip is handed
  // to Python.
  ASSERT_EQ('{', written[0]) << written;
  std::string dir = ztest::MakeTempDir("json_strict");
  ASSERT_TRUE(ztest::WriteFile(dir + "/src.json", src));
  ASSERT_TRUE(ztest::WriteFile(dir + "/ours.json", written));
  std::string out;
  // Objects are loaded as lists of pairs, since a dict would lose order and duplicate keys.
  // Integers are read as floats because the writer rounds to a double: 123456789012345678 comes
  // back as 123456789012345680, which differs as an integer but not as a float.
  int rc = ztest::RunCommand(ztest::Python() +
                                 " -c 'import json,sys\n"
                                 "sys.setrecursionlimit(10000)\n"
                                 "load=lambda p: json.loads(open(p,encoding=\"utf-8\").read(), strict=True, "
                                 "object_pairs_hook=list, parse_int=float)\n"
                                 "a=load(sys.argv[1]); b=load(sys.argv[2])\n"
                                 "print(\"same\" if a==b else \"differ\")' " +
                                 ztest::ShellQuote(dir + "/src.json") + " " + ztest::ShellQuote(dir + "/ours.json"),
                             &out);
  EXPECT_EQ(0, rc);
  EXPECT_EQ("same\n", out);
  ztest::RemoveTree(dir);
}

}  // namespace

namespace {

// Random token soups and mutated documents: we accept exactly what Python's
// strict json accepts (without its NaN/Infinity extensions), and what we
// accept means the same to Python after a round trip through our writer.
TEST(ZJson, AcceptsExactlyWhatPythonStrictAccepts) {
  // The list mixes whole values, punctuation and broken fragments, so joining one to eight of them
  // gives both valid and invalid texts.
  const char* tokens[] = {"{",    "}",      "[",       "]",         ",",       ":",         "\"a\"",  "\"\\n\"",
                          "\"\\u00e9\"", "1",  "-0.5e3", "true",  "null",  " ",  "\t",  "\"x",
                          "\\q",  "01",     "1.",      "tru",       "-",       "\"\\u12\"", "2E+2",   "\"\x01\"",
                          "false", "[]",    "{}",      "\"k\":",    "0",       "-0",        ".5",     "\"\\/\""};
  std::mt19937_64 rng(99);
  std::vector<std::string> inputs;
  for (int i = 0; i < 3000; i++) {
    std::string s;
    int n = 1 + static_cast<int>(rng() % 8);
    for (int k = 0; k < n; k++) s += tokens[rng() % (sizeof tokens / sizeof tokens[0])];
    inputs.push_back(s);
  }
  const char* seeds[] = {"{\"a\":[1,2,{\"b\":null}],\"c\":\"d\\u0041\"}", "[true,false,-1.5e-3,\"\\\"\"]",
                         "{\"\":{\"\":[]}}"};
  const char mutations[] = "{}[],:\"\\ 0123456789.eE+-tfnulx\n";
  for (int i = 0; i < 2000; i++) {
    std::string s = seeds[rng() % 3];
    int edits = 1 + static_cast<int>(rng() % 3);
    for (int k = 0; k < edits; k++) {
      // The position may equal the length, which lets an insertion append. Deleting and replacing
      // skip that position, as there is no character to change.
      size_t at = rng() % (s.size() + 1);
      switch (rng() % 3) {
        case 0: if (at < s.size()) s.erase(at, 1); break;
        // The - 1 leaves out the array's terminating zero, which would otherwise cut the input
        // short when it is passed as a C string.
        case 1: s.insert(at, 1, mutations[rng() % (sizeof mutations - 1)]); break;
        default: if (at < s.size()) s[at] = mutations[rng() % (sizeof mutations - 1)]; break;
      }
    }
    inputs.push_back(s);
  }
  std::string dir = ztest::MakeTempDir("json_diff");
  std::string listing;
  for (const std::string& in : inputs) {
    std::string written = RoundTrip(in);
    // No JSON text starts with a capital E, so the first character is enough to tell an error from
    // written output.
    bool ok = written[0] != 'E';
    static const char kHex[] = "0123456789abcdef";
    // Hex keeps a case on one line as two fields, whatever spaces or newlines it contains. An
    // empty text becomes "-", because split() in the script would lose an empty field.
    auto hex = [&](const std::string& t) {
      std::string h;
      for (unsigned char c : t) {
        h += kHex[c >> 4];
        h += kHex[c & 15];
      }
      return h.empty() ? std::string("-") : h;
    };
    listing += hex(in) + " " + (ok ? hex(written) : std::string("E")) + "\n";
  }
  ASSERT_TRUE(ztest::WriteFile(dir + "/cases.txt", listing));
  // Python would read 1e400 as infinity, so num rejects values that are not finite, in line with
  // error code 4. NaN and Infinity literals are rejected through parse_constant.
  ASSERT_TRUE(ztest::WriteFile(dir + "/check.py",
                               "import json, math, sys\n"
                               "def bad(x): raise ValueError(x)\n"
                               "def num(x):\n"
                               "  v = float(x)\n"
                               "  return v if math.isfinite(v) else bad(x)\n"
                               "def load(t): return json.loads(t, strict=True, parse_constant=bad, parse_int=num,"
                               " parse_float=num, object_pairs_hook=list)\n"
                               "fails = 0; accepted_count = 0\n"
                               "for line in open(sys.argv[1]):\n"
                               "  src, ours = line.split()\n"
                               "  text = bytes.fromhex(src).decode('utf-8') if src != '-' else ''\n"
                               "  try:\n"
                               "    want = load(text); accepted = True\n"
                               "  except ValueError: accepted = False\n"
                               "  if accepted != (ours != 'E'):\n"
                               "    fails += 1; print('MISMATCH', repr(text), ours)\n"
                               "  accepted_count += accepted\n"
                               "  if accepted == (ours != 'E') and accepted and load(bytes.fromhex(ours).decode('utf-8')) != want:\n"
                               "    fails += 1; print('DIFFERENT', repr(text))\n"
                               "print('fails', fails)\n"
                               "print('accepted', accepted_count)\n"));
  std::string out;
  ASSERT_EQ(0, ztest::RunCommand(ztest::Python() + " " + ztest::ShellQuote(dir + "/check.py") + " " +
                                     ztest::ShellQuote(dir + "/cases.txt"),
                                 &out));
  // The script exits with 0 even when it finds differences, so the verdict has to be read from its
  // output.
  EXPECT_NE(std::string::npos, out.find("fails 0\n")) << out.substr(0, 3000);
  size_t at = out.find("accepted ");
  ASSERT_NE(std::string::npos, at);
  EXPECT_GT(std::atoi(out.c_str() + at + 9), 300);  // both outcomes are well represented
  ztest::RemoveTree(dir);
}

}  // namespace
