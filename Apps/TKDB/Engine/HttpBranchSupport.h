// What every HTTP branch of the execute engine does the same way: connect
// with the 5000 ms time-out, the credential rules, and the body rule (an
// empty reply text is an error result with the client's last-error text,
// otherwise a text result titled "<title><action>)"). A 2xx answer is not
// yet a success: a body that says the operation failed is a failure
// (HttpFailedAnswerResult), whatever the status line said.
#pragma once

#include <initializer_list>

#include "TKDB/Engine/EngineRequest.h"
#include "ZClasses/DB/Http/ZRestClient.h"

constexpr int kHttpConnectTimeoutMs = 5000;

// Connects the client to the request's host and port; false after setting
// the error result.
bool ConnectHttpClient(zulvar::ZRestClient* client, const EngineRequest& request, ExecutionResult* result);

// Basic (username, secret) when the username is not empty.
void ApplyBasicWhenUser(zulvar::ZRestClient* client, const EngineRequest& request);
// Basic when the username is not empty, else the secret as a bearer token.
void ApplyBasicOrBearer(zulvar::ZRestClient* client, const EngineRequest& request);

// The body rule. Returns true (the branch completed; the result says how).
bool HttpBodyResult(ExecutionResult* result, const zulvar::ZRestClient& client, const char* title,
                    const zulvar::ZString& action, const zulvar::ZString& body);
// title + action + ")": the summary of a branch's text result.
zulvar::ZString HttpActionTitle(const char* title, const zulvar::ZString& action);
// The rule of a 2xx answer whose body says the operation failed, in whole or
// in part: an error result whose summary is title + " 失败: " + why (why is
// the server's own text, already bounded by the client) and whose raw output
// is the body as the server sent it, within 2 MiB (a cut marks the result
// truncated), never a text of our own in its place. Returns true (the
// branch completed).
bool HttpFailedAnswerResult(ExecutionResult* result, const zulvar::ZString& title, const zulvar::ZString& why,
                            const zulvar::ZString& body);
// The listing rule of some services: an empty body is an error only when the
// client also has an error text.
bool HttpListingResult(ExecutionResult* result, const zulvar::ZRestClient& client, const char* title,
                       const zulvar::ZString& action, const zulvar::ZString& body);
// A text result, or the client's error when ok is false.
bool HttpOutcome(ExecutionResult* result, const zulvar::ZRestClient& client, bool ok, const zulvar::ZString& title,
                 const zulvar::ZString& text);
// A request that can change what the service holds (writes), went out whole
// and whose answer the 5000 ms deadline came before: the service may still
// apply it, and the result says so (true, the result set) instead of a plain
// time-out that reads as safe to send again. False, nothing set, otherwise.
// what names the thing sent ("请求", or "语句" for a query language).
bool WriteAnswerOverdue(ExecutionResult* result, const zulvar::ZRestClient& client, bool writes,
                        const char* what = "请求");
// Whether the request's action is one of the names given.
bool ActionIsAny(const EngineRequest& request, std::initializer_list<const char*> actions);
// Bytes shown as text within 2 MiB; a cut marks the result truncated.
bool HttpBytesResult(ExecutionResult* result, const zulvar::ZString& title, const zulvar::ZByteArray& bytes);
