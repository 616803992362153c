#include "TKDB/Engine/HttpRefusedAnswer.h"

#include "TKDB/Engine/HttpBranchSupport.h"

using zulvar::ZRestClient;
using zulvar::ZString;

bool HttpAnswerResult(ExecutionResult* result, const ZRestClient& client, const char* title, const ZString& action,
                      const ZString& body, const ZString& failure, bool emptyIsSuccess) {
  if (!body.IsEmpty() && !failure.IsEmpty()) {
    SetRefusedAnswerResult(result, failure, body);
    return true;
  }
  if (emptyIsSuccess) return HttpListingResult(result, client, title, action, body);
  return HttpBodyResult(result, client, title, action, body);
}
