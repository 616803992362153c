// Execute branch of object_storage (S3 and compatible servers). Explore and
// test-connection run its default action, the listing of the target bucket.
#include "TKDB/Engine/EngineBranches.h"
#include "TKDB/Engine/HttpBranchSupport.h"
#include "ZClasses/DB/Http/ZObjectStorage.h"

using zulvar::ZByteArray;
using zulvar::ZObjectStorage;
using zulvar::ZString;

namespace {

// Turns one request into one client connection, optional request signing and a single bucket or
// object call chosen by the action name. The first matching action returns; an action that matches
// none ends in the listing, which asks for at most 200 keys. Writes let WriteAnswerOverdue settle
// the result before their own success flag is looked at.
constexpr int kListMaxKeys = 200;

bool Is(const EngineRequest& r, const char* action) { return r.action.Compare(action) == 0; }

}  // namespace

bool ExecuteObjectStorageBranch(const EngineRequest& r, ExecutionResult* result) {
  ZObjectStorage c;
  if (!c.Connect(r.host, r.port, kHttpConnectTimeoutMs)) {
    SetErrorResult(result, c.LastError());
    return false;
  }
  // With an empty username no credentials are set on the client at all.
  if (!r.connection.username.IsEmpty()) {
    // Always signed: Basic authorization would put the secret key on the
    // wire, so a connection without a region signs for the default one.
    ZString region = r.connection.extra.IsEmpty() ? ZString(zulvar::kDefaultS3Region) : r.connection.extra;
    ZString secret(r.secret.Data(), r.secret.Length());
    c.SetCredentials(r.connection.username, secret, region, ZString("s3"));
  }
  // Display text only: target "logs" and statement "a.txt" show as "logs/a.txt", while the calls
  // take the two parts separately.
  ZString object = ConcatText("", r.target, "/");
  object.Append(r.statement);
  // For the two bucket actions the statement names the bucket and wins over the target; the target
  // is used only when the statement is empty.
  ZString bucketName = r.statement.IsEmpty() ? r.target : r.statement;
  if (Is(r, "get")) {
    ZByteArray bytes = c.GetObject(r.target, r.statement);
    // An object may hold zero bytes, so an empty answer is a failure only together with an error
    // text.
    if (bytes.Size() == 0 && !c.LastError().IsEmpty()) return HttpOutcome(result, c, false, ZString(), ZString());
    return HttpBytesResult(result, ConcatText("S3 GetObject (", object, ")"), bytes);
  }
  if (Is(r, "put")) {
    bool ok = c.PutObject(r.target, r.statement, r.payload, "text/plain");
    // Has to run before HttpOutcome: when it returns true the branch ends there and ok is not
    // consulted.
    if (WriteAnswerOverdue(result, c, true)) return true;
    return HttpOutcome(result, c, ok, ZString("S3 PutObject 成功"), object);
  }
  if (Is(r, "head")) {
    ZString headers = c.HeadObject(r.target, r.statement);
    return HttpOutcome(result, c, !headers.IsEmpty(), ZString("S3 HeadObject"), headers);
  }
  if (Is(r, "del")) {
    bool ok = c.DeleteObject(r.target, r.statement);
    if (WriteAnswerOverdue(result, c, true)) return true;
    return HttpOutcome(result, c, ok, ZString("S3 DeleteObject 成功"), object);
  }
  if (Is(r, "create_bucket")) {
    bool ok = c.CreateBucket(bucketName);
    if (WriteAnswerOverdue(result, c, true)) return true;
    return HttpOutcome(result, c, ok, ZString("S3 CreateBucket 成功"), bucketName);
  }
  if (Is(r, "delete_bucket")) {
    bool ok = c.DeleteBucket(bucketName);
    if (WriteAnswerOverdue(result, c, true)) return true;
    return HttpOutcome(result, c, ok, ZString("S3 DeleteBucket 成功"), bucketName);
  }
  ZString listing = c.ListObjects(r.target, r.statement, kListMaxKeys);
  // An empty listing without an error text still counts as success and is shown as it is.
  if (listing.IsEmpty() && !c.LastError().IsEmpty()) return HttpOutcome(result, c, false, ZString(), ZString());
  SetRawOutputResult(result, ConcatText("S3 ListObjects (", r.target, ")"), listing);
  return true;
}
