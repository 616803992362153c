/*
 * Decides whether a 2xx answer is a failure, from the reason a decoder found, and words partial
 * refusals for the branches that pass such a reason in.
 */
#include "TKDB/Engine/HttpRefusedAnswer.h"

#include "TKDB/Engine/HttpBranchSupport.h"
#include "ZClasses/Text/ZStdLib.h"

using zulvar::ZRestClient;
using zulvar::ZString;

bool HttpAnswerResult(ExecutionResult* result, const ZRestClient& client, const char* title, const ZString& action,
                      const ZString& body, const ZString& why, bool emptyIsSuccess) {
  // Both are required: a reason without a body falls through, so the client's own error text is
  // used.
  if (!body.IsEmpty() && !why.IsEmpty()) {
    return HttpFailedAnswerResult(result, HttpActionTitle(title, action), why, body);
  }
  if (emptyIsSuccess) return HttpListingResult(result, client, title, action, body);
  return HttpBodyResult(result, client, title, action, body);
}

ZString PartialFailureText(int64_t part, int64_t total, const char* what, const ZString& why) {
  char count[96];
  // Bounded by the buffer; why is appended afterwards, so its length is not limited by count.
  zulvar::snprintf(count, sizeof count, "%lld / %lld %s", static_cast<long long>(part), static_cast<long long>(total),
                   what);
  ZString text(count);
  if (!why.IsEmpty()) {
    text.AppendCStr(": ");
    text.Append(why);
  }
  return text;
}
