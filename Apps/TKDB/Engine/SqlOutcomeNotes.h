// What a SQL server said about a text beside its answer, added to the result
// the branch already wrote (a table or an error): a transaction the text
// left open, and the server's warnings. Every request is a session of its
// own, so a transaction still open when the answer ends is rolled back by
// the session's end, and the client never commits on the user's behalf:
// what that undid reads as not kept, a transaction that wrote nothing (or
// only to tables that keep their changes) leaves the result standing with a
// note. Warnings never change the outcome.
#pragma once

#include <cstdint>

#include "TKDB/Engine/ExecutionResult.h"
#include "ZClasses/Core/ZString.h"

// What the session's end undid of a transaction a text left open, as the
// server told it (never guessed from the statements' kinds).
enum class OpenTransactionHeld {
  kNothingWritten,   // the transaction wrote nothing: nothing is lost
  kKeptOnly,         // it wrote only to tables that keep their changes (MyISAM, Aria)
  kRolledBack,       // it wrote, and the rollback undid that
  kRolledBackSome,   // both: the transactional changes undone, the others kept
  kUnknown,          // the server could not be asked, or its answer read
};

// The sentence of a failure whose text left a transaction that wrote open.
extern const char kOpenTransactionText[];
// The same when a COMMIT in the text kept what ran before: only what came
// after the last one was rolled back.
extern const char kOpenTransactionAfterCommitText[];
// The sentences of a text whose statements cannot be told apart (a
// procedure may have committed before it opened the transaction it left):
// the transaction left open wrote, or wrote both to tables the rollback
// undoes and to tables that keep their changes.
extern const char kOpenTransactionUndoneText[];
extern const char kOpenTransactionKeptSomeText[];
// The sentence when whether the transaction wrote could not be told.
extern const char kOpenTransactionUnknownText[];
// The notes of a result that stands: the open transaction wrote nothing, or
// only changes the rollback does not undo.
extern const char kEmptyTransactionText[];
extern const char kKeptTransactionText[];

// The sentence a failure of that kind opens with (kOpenTransactionText or
// its after-commit form, kOpenTransactionKeptSomeText,
// kOpenTransactionUnknownText); "" for a result that stands.
zulvar::ZString OpenTransactionSentence(OpenTransactionHeld held, bool afterCommit);

// The result becomes a failure that says the transaction was rolled back:
// an error result keeps the server's error first, then "; " and the
// sentence; any other result is replaced by the sentence. The sentence is
// never cut off (the error before it is cut to make room). affectedRows
// becomes 0: nothing the text changed was kept by the transaction.
void SetOpenTransactionResult(ExecutionResult* result, const zulvar::ZString& sentence = zulvar::ZString(kOpenTransactionText));

// The result is a table the server answered with columns (a row set), not
// a count or an error.
bool HoldsRowSet(const ExecutionResult& result);

// How a result whose text left a transaction open reads when what ran
// before that transaction is not known (the MySQL family): a failure with
// kOpenTransactionUndoneText or the sentence above, or, when nothing was
// lost, the result as it stands with the note (serverBegan: the server
// opened it for a statement that wrote nothing, autocommit being off,
// kReadTransactionText; else
// kEmptyTransactionText; kKeptTransactionText for kKeptOnly). A row set
// whose transaction's writes are not known keeps its rows too, with
// kOpenTransactionUnknownText as its note: the rows are the server's answer
// whatever the rollback undid, and the note claims nothing either way.
void NoteOpenTransaction(ExecutionResult* result, OpenTransactionHeld held, bool serverBegan);

// The note of a row set read on a server whose autocommit is off: the read
// itself began the transaction the session's end rolls back. The rows
// stand and the result stays a success.
extern const char kReadTransactionText[];
// Appends "; " and a note to the summary, cutting the summary before it as
// SetOpenTransactionResult does.
void AppendTransactionNote(ExecutionResult* result, const char* note);

// Appends "; 服务器警告 N 条: <first warning>" to the summary (N = total)
// and the list, one warning a line, to the raw output (after the error text
// of an error result). warnings: held texts, each one line already bounded
// as every server text is (at most 1,024 bytes of valid UTF-8); total: how
// many the server reported, at least held (more when the client kept only
// the first ones; the raw output then says how many it did not list).
// Nothing happens when total and held are 0.
void AppendServerWarnings(ExecutionResult* result, const zulvar::ZString* warnings, uint32_t held, uint64_t total);

// Both, in the order a page shows them: the open transaction (when open),
// then the warnings.
void NoteSqlServerOutcome(ExecutionResult* result, const zulvar::ZString* warnings, uint32_t held, uint64_t total,
                          bool transactionOpen, OpenTransactionHeld openHeld = OpenTransactionHeld::kRolledBack,
                          bool serverBegan = false);
