/*
 * Adds what a SQL server reported beside its answer to a result that is already written.
 * NoteSqlServerOutcome handles the open transaction first, which either appends a note or turns
 * the result into a failure, and then appends the warnings to whatever stands by then. Both steps
 * share the summary's byte cap: the earlier text is cut so that the newest note stays whole, and
 * the transaction step leaves room for the warnings.
 */
#include "TKDB/Engine/SqlOutcomeNotes.h"

#include "ZClasses/Text/ZStdLib.h"

using zulvar::ZString;

const char kOpenTransactionText[] =
    "请求结束时事务仍未提交: 服务器已回滚, 本次请求的更改未保存 (每个请求是独立的会话, 不会代为提交)";

const char kOpenTransactionAfterCommitText[] =
    "请求结束时事务仍未提交: 服务器已回滚最后一次提交之后的语句, 其中的更改未保存 (每个请求是独立的会话, 不会代为提交)";

const char kOpenTransactionUndoneText[] =
    "请求结束时事务仍未提交: 服务器已回滚该事务, 其中的更改未保存 (每个请求是独立的会话, 不会代为提交)";

const char kOpenTransactionKeptSomeText[] =
    "请求结束时事务仍未提交: 服务器已回滚该事务, 其中事务表的更改未保存, 非事务表 (如 MyISAM、Aria) 的更改不随回滚撤销, 已保存 "
    "(每个请求是独立的会话, 不会代为提交)";

const char kOpenTransactionUnknownText[] =
    "请求结束时事务仍未提交: 服务器已回滚, 无法确认其中是否有更改 (每个请求是独立的会话, 不会代为提交)";

const char kEmptyTransactionText[] = "请求结束时事务仍未提交, 服务器已回滚: 该事务没有写入, 没有更改丢失";

const char kKeptTransactionText[] =
    "请求结束时事务仍未提交, 服务器已回滚: 该事务只写入了非事务表 (如 MyISAM、Aria), 这些更改不随回滚撤销, 已保存";

const char kReadTransactionText[] = "服务器未开启自动提交: 读取开启的事务已在请求结束时回滚";

namespace {

// SetErrorResult's cap on a summary: a note added after it keeps the result
// within the same bound.
constexpr int kSummaryCap = 4096;
// Room an open transaction's note leaves for the warnings' note after it
// (its count and one bounded warning), so that adding that cuts nothing.
constexpr int kWarningsNoteRoom = 1024 + 64;

// head, cut on a character boundary so that head + tail fits cap, then
// tail (which is never cut: it is what the note is for).
ZString JoinKeepingTail(const ZString& head, const ZString& tail, int cap = kSummaryCap) {
  // With a cap of 4096 and a tail of 100 bytes, head keeps at most 3996. When the tail alone fills
  // the cap, head is dropped entirely.
  int room = cap - tail.Length();
  ZString kept;
  if (room > 0) SafeDisplayText(&kept, head.Data(), static_cast<uint32_t>(head.Length()), static_cast<uint32_t>(room), nullptr);
  kept.Append(tail);
  return kept;
}

}  // namespace

ZString OpenTransactionSentence(OpenTransactionHeld held, bool afterCommit) {
  if (held == OpenTransactionHeld::kNothingWritten || held == OpenTransactionHeld::kKeptOnly) return ZString("");
  if (held == OpenTransactionHeld::kUnknown) return ZString(kOpenTransactionUnknownText);
  if (held == OpenTransactionHeld::kRolledBackSome) return ZString(kOpenTransactionKeptSomeText);
  // afterCommit matters only here, for a plain rollback; the other kinds have one wording each.
  return ZString(afterCommit ? kOpenTransactionAfterCommitText : kOpenTransactionText);
}

void SetOpenTransactionResult(ExecutionResult* result, const ZString& sentence) {
  ZString text;
  // Only an error's text is kept in front. A success summary would go on claiming changes that the
  // rollback undid.
  if (!result->ok && !result->summary.IsEmpty()) {
    ZString tail("; ");
    tail.Append(sentence);
    // The cap here is 4096 - 1088 = 3008 bytes, so the warnings' note added later does not cut the
    // sentence.
    text = JoinKeepingTail(result->summary, tail, kSummaryCap - kWarningsNoteRoom);
  } else {
    text = sentence;
  }
  // The new text is complete before this call, since it is built from the summary that the call
  // replaces.
  SetErrorResult(result, text);
  result->affectedRows = 0;
}

void AppendTransactionNote(ExecutionResult* result, const char* note) {
  ZString tail("; ");
  tail.AppendCStr(note);
  result->summary = JoinKeepingTail(result->summary, tail, kSummaryCap - kWarningsNoteRoom);
}

bool HoldsRowSet(const ExecutionResult& result) {
  return result.columns.Length() > 2;  // more than "[]"
}

void NoteOpenTransaction(ExecutionResult* result, OpenTransactionHeld held, bool serverBegan) {
  if (held == OpenTransactionHeld::kKeptOnly) {
    AppendTransactionNote(result, kKeptTransactionText);
  } else if (held == OpenTransactionHeld::kNothingWritten) {
    AppendTransactionNote(result, serverBegan ? kReadTransactionText : kEmptyTransactionText);
  } else if (held == OpenTransactionHeld::kUnknown && result->ok && HoldsRowSet(*result)) {
    AppendTransactionNote(result, kOpenTransactionUnknownText);
  } else if (held == OpenTransactionHeld::kRolledBack) {
    SetOpenTransactionResult(result, ZString(kOpenTransactionUndoneText));
  } else {
    // Reached for kRolledBackSome, and for kUnknown when there are no rows to keep. The two kinds
    // with an empty sentence were handled above, so the failure has a text.
    SetOpenTransactionResult(result, OpenTransactionSentence(held, false));
  }
}

void AppendServerWarnings(ExecutionResult* result, const ZString* warnings, uint32_t held, uint64_t total) {
  // Without texts the count alone can still be reported. A total below held is raised to it: held
  // 3 and total 2 count as 3.
  if (!warnings) held = 0;
  if (total < held) total = held;
  if (total == 0) return;
  char count[64];
  zulvar::snprintf(count, sizeof count, "; 服务器警告 %llu 条", static_cast<unsigned long long>(total));
  ZString tail(count);
  if (held > 0) {
    tail.AppendCStr(": ");
    tail.Append(warnings[0]);
  }
  // Uses the full cap, including the room that the transaction's note left free.
  result->summary = JoinKeepingTail(result->summary, tail);

  ZString raw = result->rawOutput;
  for (uint32_t i = 0; i < held; ++i) {
    // The line break goes only between entries, so a raw output that was empty does not begin with
    // a blank line.
    if (!raw.IsEmpty()) raw.AppendChar('\n');
    raw.Append(warnings[i]);
  }
  // With 10 warnings held out of 14, the last line says that 4 more are not listed.
  if (total > held) {
    char more[96];
    zulvar::snprintf(more, sizeof more, "(另有 %llu 条警告未列出)", static_cast<unsigned long long>(total - held));
    if (!raw.IsEmpty()) raw.AppendChar('\n');
    raw.AppendCStr(more);
  }
  result->rawOutput = raw;
}

void NoteSqlServerOutcome(ExecutionResult* result, const ZString* warnings, uint32_t held, uint64_t total,
                          bool transactionOpen, OpenTransactionHeld openHeld, bool serverBegan) {
  // Has to run before the warnings: it may replace the summary of a success, and a warnings' note
  // already added there would be lost.
  if (transactionOpen) NoteOpenTransaction(result, openHeld, serverBegan);
  AppendServerWarnings(result, warnings, held, total);
}
