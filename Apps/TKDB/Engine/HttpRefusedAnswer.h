// The body rule of the HTTP branches for the services that answer an
// operation they refused, wholly or in part, with a 2xx status and say so in
// the body (an "errors" array, a non-zero code, a statement whose status is
// "ERR"): the status line alone would read as success. The client's decoder
// reads its service's shape; a refusal is HttpFailedAnswerResult.
#pragma once

#include <cstdint>

#include "TKDB/Engine/EngineRequest.h"
#include "ZClasses/DB/Http/ZRestClient.h"

// why: the decoder's reading of the body, "" when it reports no failure. An
// empty body follows the body rule (an error with the client's text), or,
// with emptyIsSuccess, the listing rule (a 2xx without a body is a
// success). Returns true: the branch completed; the result says how.
bool HttpAnswerResult(ExecutionResult* result, const zulvar::ZRestClient& client, const char* title,
                      const zulvar::ZString& action, const zulvar::ZString& body, const zulvar::ZString& why,
                      bool emptyIsSuccess = false);
// How much of one request the service refused: "<part> / <total> " + what
// ("项被拒绝", "条语句失败"), then ": " and why when there is one.
zulvar::ZString PartialFailureText(int64_t part, int64_t total, const char* what, const zulvar::ZString& why);
