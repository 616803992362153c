// The server texts the HTTP clients quote when a request failed: which part
// of an error body is the explanation, and the bounds every quoted text
// keeps whatever the server sent.
#include <gtest/gtest.h>

#include <string>

#include "ZClasses/DB/Http/ZRestReply.h"

using namespace zulvar;

namespace {

ZString Z(const std::string& s) { return ZString(s.data(), static_cast<int>(s.size())); }
std::string S(const ZString& z) { return std::string(z.Data(), z.Length()); }

}  // namespace

TEST(RestReply, TheExplanationOfAnErrorBody) {
  struct Case {
    const char* body;
    const char* text;
  } cases[] = {
      {R"({"error":"error parsing query: found SELEC"})", "error parsing query: found SELEC"},
      // Druid names its class in "error" and says what is wrong in "errorMessage".
      {R"({"error":"druidException","errorMessage":"Unknown column x"})", "Unknown column x"},
      {R"({"error":{"root_cause":[],"type":"version_conflict_engine_exception","reason":"[1]: conflict"}})",
       "[1]: conflict"},
      {R"({"error":{"code":400,"message":"No such name for 'metrics'"}})", "No such name for 'metrics'"},
      {R"({"error":{"code":400}})", ""},
      {R"({"error":[{"message":"class exists"}]})", "class exists"},
      {R"({"code":"invalid","message":"compilation failed"})", "compilation failed"},
      {R"({"code":9730,"desc":"Table does not exist"})", "Table does not exist"},
      {R"({"errors":[{"datapoint":{},"error":"Unknown metric"}],"failed":1})", "Unknown metric"},
      {R"({"status":"fail"})", ""},
      {R"(["a","b"])", ""},
      // Not JSON, or JSON the server cut: its words as they are.
      {"Code: 62. DB::Exception: Syntax error\n", "Code: 62. DB::Exception: Syntax error"},
      {R"({"error":"cut)", R"({"error":"cut)"},
      {"  \r\n", ""},
      {"<html><body>502 Bad Gateway</body></html>", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(S(ServerErrorText(ZString(c.body))), c.text) << c.body;
  }
  EXPECT_EQ(S(StatusWithServerText("IndexDoc", 409, ZByteArray(R"({"error":"x"})", 13))), "IndexDoc: HTTP 409: x");
  EXPECT_EQ(S(StatusWithServerText(nullptr, 503, ZByteArray())), "HTTP 503");
  EXPECT_EQ(S(StatusWithServerText(nullptr, 502, ZByteArray("<html></html>", 13))), "HTTP 502");
}

TEST(RestReply, QuotedTextsAreOneBoundedLine) {
  // Control bytes and runs of blanks are one space; ends are trimmed.
  EXPECT_EQ(S(ServerText("\n a\r\n\tb \x01 c\x7f", 12)), "a b c");
  // Ill-formed UTF-8 is a '?' per stretch; well-formed stays.
  EXPECT_EQ(S(ServerText("x\xff\xfey \xe4\xb8\xad", 8)), "x??y \xe4\xb8\xad");
  // A NUL byte is a control byte like any other.
  EXPECT_EQ(S(ServerText("a\0b", 3)), "a b");
  // The cap never splits a character: 1023 ASCII bytes and a 3-byte one
  // leave the character out.
  std::string longText(kServerTextCap - 1, 'a');
  longText += "\xe4\xb8\xad tail";
  ZString cut = ServerText(longText.data(), longText.size());
  EXPECT_EQ(cut.Length(), kServerTextCap - 1);
  std::string exact(kServerTextCap + 500, 'b');
  EXPECT_EQ(ServerText(exact.data(), exact.size()).Length(), kServerTextCap);
  // A long JSON error message is bounded the same way.
  std::string body = R"({"error":")" + std::string(5000, 'e') + R"("})";
  EXPECT_EQ(ServerErrorText(Z(body)).Length(), kServerTextCap);
  EXPECT_EQ(S(ServerText(nullptr, 4)), "");
}

TEST(RestReply, BodiesParsedOnlyWhole) {
  EXPECT_NE(ZReplyJson(ZString(R"({"a":1})")).Root(), nullptr);
  EXPECT_EQ(ZReplyJson(ZString(R"({"a":1)")).Root(), nullptr);
  EXPECT_EQ(ZReplyJson(ZString("")).Root(), nullptr);
  // A NUL byte inside: the parser would see only the text before it.
  EXPECT_EQ(ZReplyJson(Z(std::string("{\"a\":1}\0{", 9))).Root(), nullptr);
  EXPECT_TRUE(BodyContains(ZString("ab\"error\"cd"), "\"error\""));
  EXPECT_FALSE(BodyContains(ZString("\"erro"), "\"error\""));
}
