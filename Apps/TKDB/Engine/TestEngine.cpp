// The test-connection engine: the cheapest exchange that proves a connection
// works. A type's test branch decides what that is; a type without one runs
// its default action through the execute engine.
#include "TKDB/Engine/EngineRequest.h"
#include "TKDB/Engine/Engines.h"

using zulvar::ZString;

namespace {

bool Fail(ZString* error, const ZString& text) {
  if (error) *error = text;
  return false;
}

}  // namespace

bool TestRequest(EngineRequest* r, ZString* summary, ZString* error) {
  if (!r) return false;
  // The target of a test is the connection's own: a sub-target argument
  // never reaches it.
  r->subTarget = "";
  if (!ResolveEngineRequest(r)) return Fail(error, ZString("未知的数据库类型"));
  const DbType& type = *r->type;
  const EngineBranch* branch = r->branch;
  ZString ignoredSummary, ignoredError;
  if (branch && branch->test) {
    return branch->test(*r, summary ? summary : &ignoredSummary, error ? error : &ignoredError);
  }
  EngineRequest probe(r->connection, r->secret, ZString(type.defaultAction), ZString(""),
                      ZString(type.sampleStatement), ZString(""));
  ExecutionResult result;
  if (!ExecuteRequest(&probe, &result)) return Fail(error, result.summary);
  ZString text(type.name);
  text.AppendCStr(" 连通正常: ");
  text.Append(result.summary);
  if (summary) *summary = text;
  return true;
}

bool TestConnection(const ConnectionRecord& connection, const ZString& secret, ZString* summary, ZString* error) {
  EngineRequest r(connection, secret, ZString(""), ZString(""), ZString(""), ZString(""));
  return TestRequest(&r, summary, error);
}
