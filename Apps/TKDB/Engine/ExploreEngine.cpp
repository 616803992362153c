// The explore engine: what one connection can see. A type's explore branch
// lists it; a type without one runs its default action through the execute
// engine and is shown as one item.
#include "TKDB/Engine/EngineRequest.h"
#include "TKDB/Engine/Engines.h"
#include "TKDB/Engine/ExploreItem.h"

using zulvar::ZString;

namespace {

// Lets callers of the explore functions pass null for a text they do not want.
void SetIfGiven(ZString* out, const ZString& text) {
  if (out) *out = text;
}

// Needs a request that is already resolved, since it reads r.type. The probe gets the unresolved
// sub-target and resolves it again by the same rules. The one item is named after the resolved
// target, or the type when that is empty, and its detail is the execution summary.
bool ExploreByDefaultAction(const EngineRequest& r, ZString* items, ZString* summary, ZString* error) {
  const DbType& type = *r.type;
  EngineRequest probe(r.connection, r.secret, ZString(type.defaultAction), r.subTarget,
                      ZString(type.sampleStatement), ZString(""));
  ExecutionResult result;
  if (!ExecuteRequest(&probe, &result)) {
    SetIfGiven(error, result.summary);
    return false;
  }
  ZString list("[");
  bool first = true;
  AppendExploreItem(&list, &first, r.target.IsEmpty() ? ZString(type.name) : r.target, ZString(type.categoryKey),
                    result.summary);
  list.AppendChar(']');
  SetIfGiven(items, list);
  SetIfGiven(summary, result.summary);
  return true;
}

}  // namespace

bool ExploreRequest(EngineRequest* r, ZString* items, ZString* summary, ZString* error) {
  if (!r) return false;
  if (!ResolveEngineRequest(r)) {
    SetIfGiven(error, ZString("未知的数据库类型"));
    return false;
  }
  const EngineBranch* branch = r->branch;
  if (!branch || !branch->explore) return ExploreByDefaultAction(*r, items, summary, error);
  // The branch writes to locals, so it gets real pointers even when the caller passed null. The
  // caller sees items and summary on success or error on failure, and the other outputs keep their
  // old values.
  ZString listed, said, failed;
  bool ok = branch->explore(*r, &listed, &said, &failed);
  if (ok) {
    SetIfGiven(items, listed);
    SetIfGiven(summary, said);
  } else {
    SetIfGiven(error, failed);
  }
  return ok;
}

bool ExploreConnection(const ConnectionRecord& connection, const ZString& secret, const ZString& subTarget,
                       ZString* items, ZString* summary, ZString* error) {
  // The empty action and statement make ResolveEngineRequest fill in the type's defaults.
  EngineRequest r(connection, secret, ZString(""), subTarget, ZString(""), ZString(""));
  return ExploreRequest(&r, items, summary, error);
}
