// Stand-ins until the engines land: every type answers that it is not yet
// available, as an ordinary failed result (never a fake success).
#include "TKDB/Engine/Engines.h"

using zulvar::ZString;

namespace {
ZString NotYet(const ConnectionRecord& c) {
  ZString s("数据库类型尚未支持: ");
  s.Append(c.typeKey);
  return s;
}
}  // namespace

void ExecuteConnection(const ConnectionRecord& connection, const ZString&, const ZString&, const ZString&,
                       const ZString&, const ZString&, ExecutionResult* result) {
  *result = ExecutionResult();
  SetErrorResult(result, NotYet(connection));
}

bool ExploreConnection(const ConnectionRecord& connection, const ZString&, const ZString&, ZString*, ZString*,
                       ZString* error) {
  *error = NotYet(connection);
  return false;
}

bool TestConnection(const ConnectionRecord& connection, const ZString&, ZString*, ZString* error) {
  *error = NotYet(connection);
  return false;
}

bool InitDemoDatabases(ZString*, ZString*) { return false; }
