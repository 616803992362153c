// What a SQL server said about a text beside its answer, added to the result
// the branch already wrote (a table or an error): a transaction the text
// left open, and the server's warnings. Every request is a session of its
// own, so a transaction still open when the answer ends is rolled back by
// the session's end: such a result never reads as success, and the client
// never commits on the user's behalf. Warnings never change the outcome.
#pragma once

#include <cstdint>

#include "TKDB/Engine/ExecutionResult.h"
#include "ZClasses/Core/ZString.h"

// The sentence of a result whose text left a transaction open.
extern const char kOpenTransactionText[];

// The result becomes a failure that says the transaction was rolled back:
// an error result keeps the server's error first, then "; " and the
// sentence; any other result is replaced by the sentence. The sentence is
// never cut off (the error before it is cut to make room). affectedRows
// becomes 0: nothing the text changed was kept by the transaction.
void SetOpenTransactionResult(ExecutionResult* result);

// The note of a row set read on a server whose autocommit is off: the read
// itself began the transaction the session's end rolls back. The rows
// stand and the result stays a success.
extern const char kReadTransactionText[];
// Appends "; " and that note to the summary, cutting the summary before it
// as SetOpenTransactionResult does.
void AppendReadTransactionNote(ExecutionResult* result);

// Appends "; 服务器警告 N 条: <first warning>" to the summary (N = total)
// and the list, one warning a line, to the raw output (after the error text
// of an error result). warnings: held texts, each one line already bounded
// as every server text is (at most 1,024 bytes of valid UTF-8); total: how
// many the server reported, at least held (more when the client kept only
// the first ones; the raw output then says how many it did not list).
// Nothing happens when total and held are 0.
void AppendServerWarnings(ExecutionResult* result, const zulvar::ZString* warnings, uint32_t held, uint64_t total);

// Both, in the order a page shows them: the open transaction, then the
// warnings.
void NoteSqlServerOutcome(ExecutionResult* result, const zulvar::ZString* warnings, uint32_t held, uint64_t total,
                          bool transactionOpen);
