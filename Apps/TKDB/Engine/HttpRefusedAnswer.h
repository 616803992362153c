// The body rule of the HTTP branches for the services that answer an
// operation they refused, wholly or in part, with a 2xx status and say so in
// the body (an "errors" array, a non-zero code, a statement whose status is
// "ERR"): the status line alone would read as success. The client reads its
// service's failure shape (its static ReplyFailure); a refusal is an error
// result with the server's words, the body shown as it came.
#pragma once

#include "TKDB/Engine/EngineRequest.h"
#include "ZClasses/DB/Http/ZRestClient.h"

// failure: the service's reading of the body, "" when it reports none. An
// empty body follows the body rule (an error with the client's text), or,
// with emptyIsSuccess, the listing rule (a 2xx without a body is a success).
// Returns true: the branch completed; the result says how.
bool HttpAnswerResult(ExecutionResult* result, const zulvar::ZRestClient& client, const char* title,
                      const zulvar::ZString& action, const zulvar::ZString& body, const zulvar::ZString& failure,
                      bool emptyIsSuccess = false);
