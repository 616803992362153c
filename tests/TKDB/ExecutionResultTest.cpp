#include <gtest/gtest.h>

#include <string>

#include "TKDB/Bridge/RequestArgs.h"
#include "TKDB/Engine/ExecutionResult.h"

using zulvar::ZString;

namespace {
std::string Shown(const std::string& bytes, uint32_t cap, bool* cut = nullptr) {
  ZString out;
  SafeDisplayText(&out, bytes.data(), static_cast<uint32_t>(bytes.size()), cap, cut);
  return std::string(out.Data(), out.Length());
}
}  // namespace

TEST(DisplayText, CutsUtf8OnCharacterBoundaries) {
  bool cut = false;
  EXPECT_EQ(Shown("abcdefg", 4, &cut), "abcd");
  EXPECT_TRUE(cut);
  EXPECT_EQ(Shown("abcdefg", 0, &cut), "abcdefg");
  EXPECT_FALSE(cut);
  EXPECT_EQ(Shown("a\xF0\x9F\x98\x80", 3, &cut), "a");
  EXPECT_TRUE(cut);
  EXPECT_EQ(Shown("", 3, &cut), "");
}

TEST(DisplayText, ShowsOtherBytesAsHex) {
  EXPECT_EQ(Shown("\xFF\xFE", 100), "0xfffe");
  EXPECT_EQ(Shown(std::string("ab\0c", 4), 100), "0x61620063");
  bool cut = false;
  std::string big(5000, '\xFF');
  std::string shown = Shown(big, 4096, &cut);
  EXPECT_TRUE(cut);
  EXPECT_EQ(shown, "0x" + std::string(4094, 'f') + "... (5000 bytes)");
}

TEST(DisplayText, StrictUtf8) {
  struct Case {
    const char* bytes;
    bool valid;
  } cases[] = {{"\xC0\x80", false},         {"\xED\xA0\x80", false}, {"\xF4\x90\x80\x80", false},
               {"\xE0\xA0\x80", true},      {"\xF4\x8F\xBF\xBF", true}, {"\xE2\x82", false},
               {"\xC3\xA9 ok", true},       {"\x80", false}};
  for (const Case& c : cases) {
    EXPECT_EQ(IsValidUtf8(c.bytes, static_cast<uint32_t>(strlen(c.bytes))), c.valid) << c.bytes;
  }
}

TEST(ExecutionResultShapes, ErrorAndRawOutput) {
  ExecutionResult r;
  SetErrorResult(&r, ZString(""));
  EXPECT_STREQ(r.summary.Data(), "操作执行失败");
  EXPECT_STREQ(r.rawOutput.Data(), "操作执行失败");
  EXPECT_STREQ(r.status.Data(), "ERROR");
  SetErrorResult(&r, ZString(std::string(10000, 'e').c_str()));
  EXPECT_LE(r.summary.Length(), 4096);

  std::string big(3 * 1024 * 1024, 'x');
  big[5] = '\xC3';
  big[6] = '\xA9';
  ExecutionResult raw;
  SetRawOutputResult(&raw, ZString("done"), ZString(big.c_str()));
  EXPECT_TRUE(raw.ok);
  EXPECT_TRUE(raw.truncated);
  EXPECT_EQ(raw.rawOutput.Length(), 2097152);
  EXPECT_STREQ(raw.summary.Data(), "done (输出已按 2 MiB 安全截断)");
  EXPECT_EQ(raw.rowCount, 1);
  std::string rows = raw.rows.Data();
  EXPECT_NE(rows.find(" ... [完整内容请切换原始报文查看]\"]]"), std::string::npos);
  EXPECT_STREQ(raw.columns.Data(), "[\"status\",\"response\"]");
}

// A caller that showed a value in part before passing it on: the result is
// marked and its summary says so just as when this call cuts; an uncut text
// is neither.
TEST(ExecutionResultShapes, RawOutputCutByTheCaller) {
  for (bool cutBefore : {false, true}) {
    ExecutionResult r;
    SetRawOutputResult(&r, ZString("GET"), ZString("0x00ff... (5000 bytes)"), cutBefore);
    EXPECT_EQ(r.truncated, cutBefore);
    EXPECT_STREQ(r.summary.Data(), cutBefore ? "GET (输出已按 2 MiB 安全截断)" : "GET");
    EXPECT_STREQ(r.rawOutput.Data(), "0x00ff... (5000 bytes)");
  }
}

TEST(ExecutionResultShapes, RowBudget) {
  ExecutionResult r;
  int written = 0;
  for (int i = 0; i < 1500; i++) {
    if (!ResultHasRowRoom(&r)) break;
    r.rowCount++;
    written++;
  }
  EXPECT_EQ(written, 1000);
  EXPECT_TRUE(r.truncated);
}

// Argument texts no string can carry are found, and named by their
// top-level member; text that only looks like it is not.
TEST(RequestArgs, UnreadableArgumentsAreNamed) {
  struct Case {
    const char* args;
    const char* name;  // nullptr: readable
  } cases[] = {
      {"{\"name\":\"a\",\n\t\"b\":\"\\ud83d\\ude00\"}", nullptr},  // whitespace, a surrogate pair
      {"{\"s\":\"\\\\ud800\",\"t\":\"\\\"\\u0001\"}", nullptr},       // an escaped backslash; \u0001 escaped
      {"{\"name\":\"x\",\"secret\":\"a\x01b\"}", "secret"},           // raw control byte
      {"{\"statement\":\"line\nline\"}", "statement"},                  // raw line feed inside a string
      {"{\"a\":\"\\ud800\"}", "a"},                                      // lone high at the end
      {"{\"a\":\"\\ud800x\\udc00\"}", "a"},                              // high not followed by a low
      {"{\"a\":\"\\uDC00\"}", "a"},                                      // lone low, upper case
      {"{\"a\":\"\\ud800\\ud800\"}", "a"},                               // high followed by a high
      {"{\"a\":1,\"nested\":{\"k\":[\"\\udfff\"]}}", "nested"},          // named by the top-level member
      {"{\"ke\x02y\":\"v\"}", "ke?y"},                                   // in the key itself
      {"{\"a\":\"x\\u0000y\"}", "a"},                                 // valid JSON, but a NUL once decoded
      {"{\"k\\u0000\":1}", "k?u0000"},                                  // the same in a key
      {"\"\\u0000\"", "?"},                                             // not an object: no member to name
  };
  for (const Case& c : cases) {
    ZString name("unset");
    const bool bad = FindUnreadableArgument(c.args, &name);
    EXPECT_EQ(bad, c.name != nullptr) << c.args;
    if (c.name) {
      EXPECT_STREQ(name.Data(), c.name) << c.args;
    }
  }
}

// The concatenation helpers: each combination of text kinds, the output
// also being one of the inputs, and a null C text read as "".
TEST(AppText, Concatenations) {
  ZString out("old");
  ConcatStrings(&out, ZString("ab"), ZString("cd"));
  EXPECT_STREQ(out.Data(), "abcd");
  ConcatStrings(&out, out, out);
  EXPECT_STREQ(out.Data(), "abcdabcd");
  ConcatStringText(&out, ZString("x"), "yz");
  EXPECT_STREQ(out.Data(), "xyz");
  ConcatStringText(&out, out, nullptr);
  EXPECT_STREQ(out.Data(), "xyz");
  ConcatTextString(&out, nullptr, ZString("q"));
  EXPECT_STREQ(out.Data(), "q");
  ConcatTextString(&out, "p", out);
  EXPECT_STREQ(out.Data(), "pq");
  ConcatStrings(&out, ZString(""), ZString(""));
  EXPECT_TRUE(out.IsEmpty());
}

TEST(RequestArgs, ReadersAndNumbers) {
  RequestArgs args("{\"s\":\"x\",\"n\":3.9,\"m\":-3.9,\"b\":true,\"bs\":\"true\",\"arr\":[1],\"nul\":null,\"s\":\"second\"}");
  EXPECT_STREQ(args.String("s").Data(), "x");
  EXPECT_STREQ(args.String("n").Data(), "");
  EXPECT_STREQ(args.String("arr").Data(), "");
  EXPECT_STREQ(args.String("nul").Data(), "");
  EXPECT_TRUE(args.IsText("nul"));
  EXPECT_FALSE(args.IsText("arr"));
  EXPECT_STREQ(RequestArgs("not json").String("s").Data(), "");
  EXPECT_STREQ(RequestArgs(nullptr).String("s").Data(), "");
  // Whole numbers: only an exact whole value in range is read.
  RequestArgs nums("{\"p\":5432,\"z\":0,\"f\":1.5,\"neg\":-1,\"s\":\"5432\",\"big\":1e300,"
                   "\"top\":65535,\"over\":65536,\"nul\":null,\"t\":true,\"w\":5432.0}");
  struct Case {
    const char* name;
    RequestArgs::Whole want;
    int64_t value;
  } cases[] = {
      {"p", RequestArgs::Whole::kValid, 5432},     {"z", RequestArgs::Whole::kValid, 0},
      {"top", RequestArgs::Whole::kValid, 65535},  {"w", RequestArgs::Whole::kValid, 5432},
      {"f", RequestArgs::Whole::kInvalid, -7},     {"neg", RequestArgs::Whole::kInvalid, -7},
      {"s", RequestArgs::Whole::kInvalid, -7},     {"big", RequestArgs::Whole::kInvalid, -7},
      {"over", RequestArgs::Whole::kInvalid, -7},  {"t", RequestArgs::Whole::kInvalid, -7},
      {"nul", RequestArgs::Whole::kAbsent, -7},    {"missing", RequestArgs::Whole::kAbsent, -7},
  };
  for (const Case& c : cases) {
    int64_t v = -7;
    EXPECT_EQ(nums.WholeNumber(c.name, 0, 65535, &v), c.want) << c.name;
    EXPECT_EQ(v, c.value) << c.name;
  }
  EXPECT_TRUE(args.Bool("b", false));
  EXPECT_FALSE(args.Bool("bs", false));
  EXPECT_STREQ(args.Either("nul", "s").Data(), "");
  EXPECT_STREQ(args.Either("missing", "s").Data(), "x");
  EXPECT_STREQ(IntToString(-5).Data(), "-5");
  EXPECT_STREQ(Int64ToString(9007199254740993LL).Data(), "9007199254740993");
}
