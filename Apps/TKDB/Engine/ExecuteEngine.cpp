// Entry of the execute engine: resolves the defaults of a request from the
// registry and runs the branch of the connection's type.
#include "TKDB/Engine/EngineRequest.h"
#include "TKDB/Engine/Engines.h"
#include "ZClasses/Platform/ZPlatformTime.h"

using zulvar::ZString;

namespace {

constexpr char kDefaultHost[] = "127.0.0.1";
constexpr int32_t kMaxPort = 65535;

// The network types are served by their clients; until a type has its
// branch it answers with an ordinary failed result.
bool NotYetAvailable(const EngineRequest& r, ExecutionResult* result) {
  // The false return makes ExecuteRequest leave at once, so the message set here stays the outcome
  // and durationMs stays 0.
  ZString message;
  ConcatTextString(&message, "数据库类型尚未支持: ", r.connection.typeKey);
  SetErrorResult(result, message);
  return false;
}

}  // namespace

// Holds the request as given; type, branch, statement, host, port and target get their values from
// ResolveEngineRequest.
EngineRequest::EngineRequest(const ConnectionRecord& c, const ZString& secretText, const ZString& actionArg,
                             const ZString& subTargetArg, const ZString& statementArg, const ZString& payloadArg)
    : connection(c),
      secret(secretText),
      action(actionArg),
      rawStatement(statementArg),
      payload(payloadArg),
      subTarget(subTargetArg) {}

// Both statement texts are wiped because the resolved one can repeat the raw one, and payload is
// treated like the secret.
EngineRequest::~EngineRequest() {
  secret.Wipe();
  rawStatement.Wipe();
  statement.Wipe();
  payload.Wipe();
}

// Fails just for an unknown type key, and then before it writes to the request. The statement is
// derived from rawStatement, which is left alone, so resolving the same request again gives the
// same values.
bool ResolveEngineRequest(EngineRequest* r) {
  const EngineEntry entry = FindEngineEntry(r->connection.typeKey);
  if (!entry.type) return false;
  const DbType* type = entry.type;
  const ConnectionRecord& c = r->connection;
  r->type = type;
  r->branch = entry.branch;
  if (r->action.IsEmpty()) r->action = type->defaultAction;
  r->statement = r->rawStatement.IsEmpty() ? ZString(type->sampleStatement ? type->sampleStatement : "")
                                           : r->rawStatement;
  r->host = c.host.IsEmpty() ? ZString(kDefaultHost) : c.host;
  // A port outside 1 to 65535 means not set: 0 or 70000 gives the type's default port, while 65535
  // is kept.
  r->port = (c.port >= 1 && c.port <= kMaxPort) ? c.port : static_cast<int32_t>(type->defaultPort);
  // The most specific name wins: the request's sub-target, then the connection's target, then the
  // type's default, which may be absent and then gives an empty target.
  if (!r->subTarget.IsEmpty()) {
    r->target = r->subTarget;
  } else if (!c.target.IsEmpty()) {
    r->target = c.target;
  } else {
    r->target = type->defaultTarget ? type->defaultTarget : "";
  }
  return true;
}

// The result is reset before the request is checked, so a null request leaves an empty result with
// ok false and no message.
bool ExecuteRequest(EngineRequest* r, ExecutionResult* result) {
  if (!result) return false;
  *result = ExecutionResult();
  if (!r) return false;
  uint64_t start = zulvar::MonotonicMs();
  if (!ResolveEngineRequest(r)) {
    ZString message;
    ConcatTextString(&message, "未知的数据库类型: ", r->connection.typeKey);
    SetErrorResult(result, message);
    return false;
  }
  const EngineBranch* branch = r->branch;
  ExecuteBranch run = branch && branch->execute ? branch->execute : NotYetAvailable;
  // A branch may return true after writing an error result, as the HTTP helpers do. Such a failure
  // still gets its duration, and the value returned below comes from result->ok.
  if (!run(*r, result)) return false;
  result->durationMs = static_cast<int64_t>(zulvar::MonotonicMs() - start);
  return result->ok;
}

bool ExecuteConnection(const ConnectionRecord& connection, const ZString& secret, const ZString& action,
                       const ZString& subTarget, const ZString& statement, const ZString& payload,
                       ExecutionResult* result) {
  if (!result) return false;
  // The request lives just for this call, so its destructor wipes the texts once the result has
  // been written.
  EngineRequest r(connection, secret, action, subTarget, statement, payload);
  return ExecuteRequest(&r, result);
}
