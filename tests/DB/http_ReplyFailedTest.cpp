// How the clients read a refusal out of a 2xx reply body, on the edges the
// services' successful answers and their failures share: an empty list of
// errors, a code of 0 (or an older server's 200), a status that is not the
// failure word, bodies that are not JSON, a partial refusal counted, and
// server texts longer than the cap.
#include <gtest/gtest.h>

#include <string>

#include "ZClasses/DB/Http/ZDocumentServices.h"
#include "ZClasses/DB/Http/ZGraphServices.h"
#include "ZClasses/DB/Http/ZRestReply.h"
#include "ZClasses/DB/Http/ZStreamServices.h"
#include "ZClasses/DB/Http/ZVectorServices.h"

using namespace zulvar;

namespace {

ZString Z(const std::string& s) { return ZString(s.data(), static_cast<int>(s.size())); }
std::string S(const ZString& z) { return std::string(z.Data(), z.Length()); }

using Reader = bool (*)(const ZString&, ZString*);
using Counter = bool (*)(const ZString&, int64_t*, int64_t*, ZString*);

// "-" when the body reports no failure, else why ("k/n why" for a count).
std::string Read(Reader read, const std::string& body) {
  ZString why;
  return read(Z(body), &why) ? S(why) : "-";
}
std::string Count(Counter read, const std::string& body) {
  int64_t part = 0, total = 0;
  ZString why;
  if (!read(Z(body), &part, &total, &why)) return "-";
  return std::to_string(part) + "/" + std::to_string(total) + " " + S(why);
}

}  // namespace

TEST(HttpReplyFailed, EachServiceShapeAndItsEdges) {
  struct Case {
    Reader read;
    std::string body;
    std::string why;
  } cases[] = {
      {ZDgraph::ReplyFailed, R"({"data":{"q":[]},"errors":[]})", "-"},
      {ZDgraph::ReplyFailed, R"({"errors":[{"extensions":{"code":"Error"}},{"message":""}]})",
       "the reply lists 2 errors"},
      {ZDgraph::ReplyFailed, R"({"errors":[{"code":"E1"},{"message":"second\nline"}]})", "second line"},
      {ZDgraph::ReplyFailed, R"({"errors":{"message":"not a list"}})", "-"},
      // Cut short, or with a NUL byte inside: nothing is read.
      {ZDgraph::ReplyFailed, R"({"errors":[{"message":"x"}])", "-"},
      {ZDgraph::ReplyFailed, std::string(R"({"errors":[{"message":"x"}]})") + '\0', "-"},
      {ZWeaviate::ReplyFailed, R"({"data":{"Get":{"A":[]}}})", "-"},
      {ZMilvus::ReplyFailed, R"({"code":0,"data":[]})", "-"},
      {ZMilvus::ReplyFailed, R"({"code":200,"data":[]})", "-"},
      {ZMilvus::ReplyFailed, R"({"code":"5","message":"a string is no code"})", "-"},
      {ZMilvus::ReplyFailed, R"({"code":-7})", "code -7"},
      {ZMilvus::ReplyFailed, R"({"code":1e300})", "code"},
      {ZCouchbase::ReplyFailed, R"({"results":[],"errors":[],"status":"success"})", "-"},
      {ZCouchbase::ReplyFailed, R"({"results":[],"status":"errors"})", "query status errors"},
      {ZCouchbase::ReplyFailed, R"({"errors":[{"msg":"Timeout 1ms exceeded","code":1080}],"status":"timeout"})",
       "Timeout 1ms exceeded"},
      {ZRocketMQ::ReplyFailed, R"({"status":0,"data":[],"errMsg":null})", "-"},
      {ZRocketMQ::ReplyFailed, R"({"status":-1,"data":null,"errMsg":null})", "status -1"},
      {ZQdrant::ReplyFailed, R"({"result":true,"status":"ok"})", "-"},
      {ZQdrant::ReplyFailed, R"({"result":[],"status":"ok"})", "-"},
      {ZQdrant::ReplyFailed, R"({"result":false,"status":"ok"})", "result: false"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Read(c.read, c.body), c.why) << c.body;
  }
  struct Counted {
    Counter read;
    std::string body;
    std::string counted;
  } counts[] = {
      {ZArangoDB::InsertRefused, R"({"error":true,"errorMessage":"one document is not an array"})", "-"},
      {ZArangoDB::InsertRefused, R"([{"error":false,"_key":"a"},{"_key":"b"}])", "-"},
      {ZArangoDB::InsertRefused, R"([{"error":true,"errorNum":1210},{"_key":"b"},{"error":true,"errorMessage":"x"}])",
       "2/3 error 1210"},
      {ZSurrealDB::StatementsFailed, R"([{"result":[],"status":"OK"},{"result":[],"status":"OK"}])", "-"},
      {ZSurrealDB::StatementsFailed, R"({"status":"ERR","result":"not a statement list"})", "-"},
      {ZSurrealDB::StatementsFailed, R"([{"status":"ERR"}])", "1/1 ERR"},
      {ZSurrealDB::StatementsFailed,
       R"([{"status":"ERR","result":"a"},{"status":"OK"},{"status":"ERR","result":"b"}])", "2/3 #1: a; #3: b"},
      {ZSurrealDB::StatementsFailed, R"([{"status":"ERRX","result":"a"},{"status":"err","result":"b"}])", "-"},
  };
  for (const Counted& c : counts) {
    EXPECT_EQ(Count(c.read, c.body), c.counted) << c.body;
  }
}

TEST(HttpReplyFailed, ServerTextsStayWithinTheCap) {
  std::string longBody = R"({"code":3,"message":")" + std::string(5000, 'm') + R"("})";
  EXPECT_EQ(Read(ZMilvus::ReplyFailed, longBody), std::string(kServerTextCap, 'm'));
  // Every failed statement of a long list is named while there is room;
  // the whole stays within the cap.
  std::string statements = "[";
  for (int i = 0; i < 200; i++) statements += std::string(i ? "," : "") + R"({"status":"ERR","result":"refused"})";
  statements += "]";
  std::string counted = Count(ZSurrealDB::StatementsFailed, statements);
  EXPECT_EQ(counted.substr(0, 27), "200/200 #1: refused; #2: re");
  EXPECT_LE(counted.size(), 8u + kServerTextCap);
}
