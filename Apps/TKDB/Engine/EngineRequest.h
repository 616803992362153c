// One call of the execute, explore or test engine. The bridge reads the
// call's arguments once into an EngineRequest (the connection, its secret,
// the action, sub-target, statement and payload); the engine entry then
// resolves the defaults from the registry and hands the request to the
// branch of the connection's type.
//
// Adding a type: write its branches in the family's own file under
// Apps/TKDB/Engine/ (e.g. RedisExecute.cpp), one function per engine kind
// with the signatures below (ExecuteBranch; ExploreBranch and TestBranch are
// optional); declare them under the family's heading in EngineBranches.h and
// add ONE line for the type under the same heading in EngineBranches.cpp:
//   {"redis", ExecuteRedisBranch, ExploreRedisBranch, TestRedisBranch},
// A null explore or test function makes that engine run the type's default
// action through the execute branch. Nothing else changes.
#pragma once

#include <cstdint>

#include "TKDB/Engine/ExecutionResult.h"
#include "TKDB/Registry/DbRegistry.h"
#include "TKDB/Store/ConnectionStore.h"
#include "TKDB/Text/AppText.h"
#include "ZClasses/Core/ZString.h"

struct EngineBranch;

struct EngineRequest {
  // Read from the call's arguments.
  ConnectionRecord connection;
  zulvar::ZString secret;        // wiped when the request ends
  zulvar::ZString action;        // the argument, else the type's defaultAction
  zulvar::ZString rawStatement;  // the statement argument exactly as given
  zulvar::ZString payload;       // as given; never the sample payload
  zulvar::ZString subTarget;
  // Resolved by ResolveEngineRequest, the type key looked up once: its
  // registry row and its branches (null when the type has none yet).
  const DbType* type = nullptr;
  const EngineBranch* branch = nullptr;
  zulvar::ZString statement;     // the argument, else the type's sampleStatement
  zulvar::ZString host;          // "127.0.0.1" when the connection has none
  int32_t port = 0;              // 1..65535, else the type's default port
  zulvar::ZString target;        // subTarget, else connection target, else the default

  EngineRequest() = default;
  EngineRequest(const ConnectionRecord& c, const zulvar::ZString& secretText, const zulvar::ZString& actionArg,
                const zulvar::ZString& subTargetArg, const zulvar::ZString& statementArg,
                const zulvar::ZString& payloadArg);
  ~EngineRequest();

  // The secret in a buffer of its own, for a client that wipes what it is
  // handed: wiping the copy leaves the request's secret as it is.
  zulvar::ZString SecretCopy() const { return zulvar::ZString(secret.Data(), secret.Length()); }
};

// The branches of one type. Each returns true when it completed and false
// when it failed before completing (the result or *error then says why).
// An execute result says on its own whether the action succeeded.
typedef bool (*ExecuteBranch)(const EngineRequest& request, ExecutionResult* result);
// *items is a JSON array text of explore items (see ExploreItem.h).
typedef bool (*ExploreBranch)(const EngineRequest& request, zulvar::ZString* items, zulvar::ZString* summary,
                              zulvar::ZString* error);
typedef bool (*TestBranch)(const EngineRequest& request, zulvar::ZString* summary, zulvar::ZString* error);

struct EngineBranch {
  const char* typeKey;
  ExecuteBranch execute;
  ExploreBranch explore;  // null: the default action through execute
  TestBranch test;        // null: the default action through execute
};

// The row of a type key (exact, case-sensitive); null when the type has no
// branches yet.
const EngineBranch* FindEngineBranch(const zulvar::ZString& typeKey);

// A type key resolved in one look-up: its registry row (null for an unknown
// key) and the branches paired with that row (null when it has none yet).
struct EngineEntry {
  const DbType* type = nullptr;
  const EngineBranch* branch = nullptr;
};
EngineEntry FindEngineEntry(const zulvar::ZString& typeKey);

// Sets request->type and request->branch and the resolved fields from the
// connection, its registry row and the arguments (the rules every branch
// relies on). False, nothing resolved, when the type key is unknown.
bool ResolveEngineRequest(EngineRequest* request);

// The engine entries over a request read by the bridge. Each resolves the
// request first.
bool ExecuteRequest(EngineRequest* request, ExecutionResult* result);
bool ExploreRequest(EngineRequest* request, zulvar::ZString* items, zulvar::ZString* summary,
                    zulvar::ZString* error);
bool TestRequest(EngineRequest* request, zulvar::ZString* summary, zulvar::ZString* error);
