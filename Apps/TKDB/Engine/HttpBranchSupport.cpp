/*
 * Shared steps of the HTTP execute branches: connect, set credentials, then turn the client's
 * reply into an ExecutionResult. The result writers return true once the result is filled in, even
 * with an error; success is told by result->ok, which ExecuteRequest passes on. A false from
 * ConnectHttpClient means the error is already written, while a false from WriteAnswerOverdue
 * means nothing was written and the branch must go on to another writer.
 */
#include "TKDB/Engine/HttpBranchSupport.h"

using zulvar::ZByteArray;
using zulvar::ZRestClient;
using zulvar::ZString;

bool ConnectHttpClient(ZRestClient* client, const EngineRequest& r, ExecutionResult* result) {
  if (client->Connect(r.host, r.port, kHttpConnectTimeoutMs)) return true;
  SetErrorResult(result, client->LastError());
  return false;
}

// A secret without a username is not sent by this one; use ApplyBasicOrBearer where it should go
// out as a token.
void ApplyBasicWhenUser(ZRestClient* client, const EngineRequest& r) {
  if (!r.connection.username.IsEmpty()) {
    client->SetBasicAuth(r.connection.username, ZString(r.secret.Data(), r.secret.Length()));
  }
}

void ApplyBasicOrBearer(ZRestClient* client, const EngineRequest& r) {
  if (!r.connection.username.IsEmpty()) {
    client->SetBasicAuth(r.connection.username, ZString(r.secret.Data(), r.secret.Length()));
  } else if (!r.secret.IsEmpty()) {
    client->SetBearerToken(ZString(r.secret.Data(), r.secret.Length()));
  }
}

// The title must bring the opening bracket: "Prometheus (" with action labels gives "Prometheus
// (labels)".
ZString HttpActionTitle(const char* title, const ZString& action) {
  ZString summary(title);
  summary.Append(action);
  summary.AppendChar(')');
  return summary;
}

// For an answer that arrived but reports a failure. SetErrorResult has to run first, because it
// puts the summary in rawOutput and would overwrite the body. With an empty body the summary stays
// there.
bool HttpFailedAnswerResult(ExecutionResult* result, const ZString& title, const ZString& why,
                            const ZString& body) {
  ZString summary(title);
  summary.AppendCStr(" 失败: ");
  summary.Append(why);
  SetErrorResult(result, summary);
  // The server's own words stay in view: the raw output is its body, not a
  // copy of the summary.
  ZString shown;
  bool cut = false;
  SafeDisplayText(&shown, body.Data(), static_cast<uint32_t>(body.Length()), kRawOutputByteCap, &cut);
  if (!shown.IsEmpty()) result->rawOutput = shown;
  if (cut) result->truncated = true;
  return true;
}

bool HttpListingResult(ExecutionResult* result, const ZRestClient& client, const char* title, const ZString& action,
                       const ZString& body) {
  // An empty body without a client error counts as success here, as for a listing that found
  // nothing.
  if (body.IsEmpty() && !client.LastError().IsEmpty()) {
    SetErrorResult(result, client.LastError());
    return true;
  }
  SetRawOutputResult(result, HttpActionTitle(title, action), body);
  return true;
}

bool HttpBodyResult(ExecutionResult* result, const ZRestClient& client, const char* title, const ZString& action,
                    const ZString& body) {
  // Only the error differs: an empty body fails even without an error text.
  if (body.IsEmpty()) {
    // When the client has no error text either, SetErrorResult supplies its fixed message.
    SetErrorResult(result, client.LastError());
    return true;
  }
  return HttpListingResult(result, client, title, action, body);
}

// The caller decides success through ok, so an empty text can still be a success; the text is used
// just in that case.
bool HttpOutcome(ExecutionResult* result, const ZRestClient& client, bool ok, const ZString& title,
                 const ZString& text) {
  if (!ok) {
    SetErrorResult(result, client.LastError());
    return true;
  }
  SetRawOutputResult(result, title, text);
  return true;
}

// Call this before the ordinary result writers and stop when it returns true, or they would
// replace the warning with a plain error. An overdue read returns false, since repeating it
// changes nothing on the server.
bool WriteAnswerOverdue(ExecutionResult* result, const ZRestClient& client, bool writes, const char* what) {
  if (!writes || !client.AnswerOverdue()) return false;
  SetMayCompleteResult(result, kHttpConnectTimeoutMs, what);
  return true;
}

bool ActionIsAny(const EngineRequest& r, std::initializer_list<const char*> actions) {
  for (const char* action : actions) {
    if (r.action.Compare(action) == 0) return true;
  }
  return false;
}

bool HttpBytesResult(ExecutionResult* result, const ZString& title, const ZByteArray& bytes) {
  ZString shown;
  bool cut = false;
  SafeDisplayText(&shown, reinterpret_cast<const char*>(bytes.Data()), static_cast<uint32_t>(bytes.Size()),
                  kRawOutputByteCap, &cut);
  // The text is already within the cap here, so SetRawOutputResult could not notice the earlier
  // cut; passing cut on keeps the truncated mark and the note in the summary.
  SetRawOutputResult(result, title, shown, cut);
  return true;
}
