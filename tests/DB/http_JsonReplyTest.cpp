// How the clients read a refusal out of a 2xx reply body, on the edges the
// services' successful answers and their failures share: an empty list of
// errors, a code of 0 (or an older server's 200), a status that is not the
// failure word, bodies that are not JSON, and server texts longer than the
// cap (cut on a character boundary).
#include <gtest/gtest.h>

#include <string>

#include "ZClasses/DB/Http/ZDocumentServices.h"
#include "ZClasses/DB/Http/ZGraphServices.h"
#include "ZClasses/DB/Http/ZStreamServices.h"
#include "ZClasses/DB/Http/ZVectorServices.h"
#include "ZClasses/DB/ZServerText.h"

using namespace zulvar;

namespace {

ZString Z(const std::string& s) { return ZString(s.data(), static_cast<int>(s.size())); }
std::string S(const ZString& z) { return std::string(z.Data(), z.Length()); }

}  // namespace

TEST(HttpReplyFailure, EachServiceShapeAndItsEdges) {
  using Reader = ZString (*)(const ZString&);
  struct Case {
    Reader read;
    std::string body;
    std::string failure;  // "" = the reply reports no failure
  } cases[] = {
      {ZDgraph::ReplyFailure, R"({"data":{"q":[]},"errors":[]})", ""},
      {ZDgraph::ReplyFailure, R"({"errors":[{"extensions":{"code":"Error"}},{"message":""}]})",
       "the reply lists 2 errors"},
      {ZDgraph::ReplyFailure, R"({"errors":[{"code":"E1"},{"message":"second"}]})", "second"},
      {ZDgraph::ReplyFailure, R"({"errors":{"message":"not a list"}})", ""},
      // Not JSON, cut short, or with a NUL byte inside: nothing is read.
      {ZDgraph::ReplyFailure, R"({"errors":[{"message":"x"}])", ""},
      {ZDgraph::ReplyFailure, std::string(R"({"errors":[{"message":"x"}]})") + '\0', ""},
      {ZWeaviate::ReplyFailure, R"({"data":{"Get":{"A":[]}}})", ""},
      {ZMilvus::ReplyFailure, R"({"code":0,"data":[]})", ""},
      {ZMilvus::ReplyFailure, R"({"code":200,"data":[]})", ""},
      {ZMilvus::ReplyFailure, R"({"code":"5","message":"a string is no code"})", ""},
      {ZMilvus::ReplyFailure, R"({"code":1.5,"message":"nor a fraction"})", ""},
      {ZMilvus::ReplyFailure, R"({"code":1e300,"message":"nor out of range"})", ""},
      {ZMilvus::ReplyFailure, R"({"code":-7})", "refused (code -7)"},
      {ZSurrealDB::ReplyFailure, R"([{"result":[],"status":"OK"},{"result":[],"status":"OK"}])", ""},
      {ZSurrealDB::ReplyFailure, R"({"status":"ERR","result":"not a statement list"})", ""},
      {ZSurrealDB::ReplyFailure, R"([{"status":"ERR"}])", "failed"},
      {ZSurrealDB::ReplyFailure, R"([{"status":"ERR","result":"a"},{"status":"OK"},{"status":"ERR","result":"b"}])",
       "2 of 3 statements failed: statement 1: a; statement 3: b"},
      {ZSurrealDB::ReplyFailure, R"([{"status":"ERRX","result":"a"},{"status":"err","result":"b"}])", ""},
      {ZCouchbase::ReplyFailure, R"({"results":[],"errors":[],"status":"success"})", ""},
      {ZCouchbase::ReplyFailure, R"({"results":[],"status":"errors"})", "query status errors"},
      {ZCouchbase::ReplyFailure, R"({"errors":[{"msg":"Timeout 1ms exceeded","code":1080}],"status":"timeout"})",
       "Timeout 1ms exceeded (code 1080)"},
      {ZArangoDB::ReplyFailure, R"({"error":true,"errorMessage":"one document is not an array"})", ""},
      {ZArangoDB::ReplyFailure, R"([{"error":false,"_key":"a"},{"_key":"b"}])", ""},
      {ZArangoDB::ReplyFailure, R"([{"error":true},{"error":true,"errorMessage":"second","errorNum":1}])",
       "2 of 2 documents refused: refused"},
      {ZRocketMQ::ReplyFailure, R"({"status":0,"data":[],"errMsg":null})", ""},
      {ZRocketMQ::ReplyFailure, R"({"status":-1,"data":null,"errMsg":null})", "status -1"},
      {ZQdrant::ReplyFailure, R"({"result":true,"status":"ok"})", ""},
      {ZQdrant::ReplyFailure, R"({"result":[],"status":"ok"})", ""},
      {ZQdrant::ReplyFailure, R"({"result":false,"status":"ok"})",
       R"(the service answered "result": false: the operation was not carried out)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(S(c.read(Z(c.body))), c.failure) << c.body;
  }
}

TEST(HttpReplyFailure, ServerTextsAreCutOnACharacterBoundary) {
  // 1023 ASCII bytes and then a 4-byte character across the cap: the
  // character goes whole.
  std::string emoji = std::string(1023, 'a') + "\xF0\x9F\x98\x80" + "tail";
  EXPECT_EQ(S(ServerText(emoji.data(), emoji.size())), std::string(1023, 'a'));
  // Two-byte characters: the cut falls between two of them.
  std::string accents;
  for (int i = 0; i < 700; i++) accents += "\xC3\xA9";
  EXPECT_EQ(S(ServerText(accents.data(), accents.size())), accents.substr(0, 1024));
  // Bytes that are not UTF-8 are cut at the cap as they are.
  std::string binary(2000, '\x80');
  EXPECT_EQ(ServerText(binary.data(), binary.size()).Length(), 1024);
  // A long message reaches the caller cut too, its code still after it.
  std::string longBody = R"({"code":3,"message":")" + std::string(5000, 'm') + R"("})";
  EXPECT_EQ(S(ZMilvus::ReplyFailure(Z(longBody))), std::string(1024, 'm') + " (code 3)");
}
