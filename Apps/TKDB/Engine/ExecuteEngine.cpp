// Entry of the execute engine: resolves the defaults of a request from the
// registry and runs the branch of the connection's type.
#include "TKDB/Engine/EngineRequest.h"
#include "TKDB/Engine/Engines.h"
#include "ZClasses/Platform/ZPlatformTime.h"

using zulvar::ZString;

namespace {

constexpr char kDefaultHost[] = "127.0.0.1";
constexpr int32_t kMaxPort = 65535;

typedef bool (*Branch)(const EngineRequest& request, ExecutionResult* result);

struct BranchEntry {
  const char* typeKey;
  Branch run;
};

// Matched in this order, exact and case-sensitive. The network types are
// served by their clients; until a client exists its type answers with an
// ordinary failed result (below), never a pretended success.
const BranchEntry kBranches[] = {
    {"sqlite", ExecuteSqliteBranch},
    {"leveldb", ExecuteLsmBranch},
};

bool NotYetAvailable(const EngineRequest& r, ExecutionResult* result) {
  ZString message;
  ConcatTextString(&message, "数据库类型尚未支持: ", r.connection->typeKey);
  SetErrorResult(result, message);
  return false;
}

}  // namespace

bool HoldsNulByte(const ZString& text) {
  const char* p = text.Data();
  for (int i = 0; i < text.Length(); i++) {
    if (p[i] == 0) return true;
  }
  return false;
}

void ResolveEngineRequest(const ConnectionRecord& c, const DbType& type, const ZString& action,
                          const ZString& subTarget, const ZString& statement, const ZString& payload,
                          EngineRequest* r) {
  r->connection = &c;
  r->type = &type;
  r->action = action.IsEmpty() ? ZString(type.defaultAction) : action;
  r->rawStatement = statement;
  r->statement = statement.IsEmpty() ? ZString(type.sampleStatement ? type.sampleStatement : "") : statement;
  r->payload = payload;
  r->subTarget = subTarget;
  r->host = c.host.IsEmpty() ? ZString(kDefaultHost) : c.host;
  r->port = (c.port >= 1 && c.port <= kMaxPort) ? c.port : static_cast<int32_t>(type.defaultPort);
  if (!subTarget.IsEmpty()) {
    r->target = subTarget;
  } else if (!c.target.IsEmpty()) {
    r->target = c.target;
  } else {
    r->target = type.defaultTarget ? type.defaultTarget : "";
  }
}

bool ExecuteConnection(const ConnectionRecord& connection, const ZString& secret, const ZString& action,
                       const ZString& subTarget, const ZString& statement, const ZString& payload,
                       ExecutionResult* result) {
  if (!result) return false;
  *result = ExecutionResult();
  uint64_t start = zulvar::MonotonicMs();
  const DbType* type = FindDbType(connection.typeKey.Data());
  if (!type) {
    ZString message;
    ConcatTextString(&message, "未知的数据库类型: ", connection.typeKey);
    SetErrorResult(result, message);
    return false;
  }
  EngineRequest r;
  ResolveEngineRequest(connection, *type, action, subTarget, statement, payload, &r);
  r.secret = &secret;
  Branch run = NotYetAvailable;
  for (const BranchEntry& b : kBranches) {
    if (connection.typeKey.Compare(b.typeKey) == 0) {
      run = b.run;
      break;
    }
  }
  if (!run(r, result)) return false;
  result->durationMs = static_cast<int64_t>(zulvar::MonotonicMs() - start);
  return result->ok;
}
