// What the execute engine resolves once per call and hands to a type's
// branch: the registry row, the action and statement after their defaults,
// and the host, port and target the branch works on.
#pragma once

#include <cstdint>

#include "TKDB/Engine/ExecutionResult.h"
#include "TKDB/Registry/DbRegistry.h"
#include "TKDB/Store/ConnectionStore.h"
#include "ZClasses/Core/ZString.h"

struct EngineRequest {
  const ConnectionRecord* connection = nullptr;
  const zulvar::ZString* secret = nullptr;
  const DbType* type = nullptr;
  zulvar::ZString action;        // the argument, else the type's defaultAction
  zulvar::ZString rawStatement;  // the statement argument exactly as given
  zulvar::ZString statement;     // the argument, else the type's sampleStatement
  zulvar::ZString payload;       // as given; never the sample payload
  zulvar::ZString subTarget;
  zulvar::ZString host;          // "127.0.0.1" when the connection has none
  int32_t port = 0;              // 1..65535, else the type's default port
  zulvar::ZString target;        // subTarget, else connection target, else the default
};

// The branches of the local engines. Each returns true when it completed
// (the result then says whether the action succeeded) and false when it
// failed before completing (the result holds the error).
bool ExecuteSqliteBranch(const EngineRequest& request, ExecutionResult* result);
bool ExecuteLsmBranch(const EngineRequest& request, ExecutionResult* result);

// Whether a text holds a NUL byte. The local engines take names and paths
// as NUL-terminated text, so such a text would reach them cut short and name
// another file, table or statement than the one shown; it is refused.
bool HoldsNulByte(const zulvar::ZString& text);

// Fills the request from the connection, its registry row and the call's
// arguments (the rules every branch relies on).
void ResolveEngineRequest(const ConnectionRecord& connection, const DbType& type, const zulvar::ZString& action,
                          const zulvar::ZString& subTarget, const zulvar::ZString& statement,
                          const zulvar::ZString& payload, EngineRequest* request);
