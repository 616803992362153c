/*
 * Writes the common shapes of an ExecutionResult: an error, a raw text answer, or a single row of
 * two named cells. The error variants build their text and end in SetErrorResult, while
 * SetRawOutputResult fills the text fields and ends in SetTwoColumnRow. Texts pass through the
 * display functions with a byte cap before they are stored, and what goes into columns or rows is
 * JSON-escaped after that. The writers overwrite just the fields of their shape, so a result
 * should start from a fresh ExecutionResult.
 */
#include "TKDB/Engine/ExecutionResult.h"

#include "ZClasses/Json/JsonEscaped.h"
#include "ZClasses/Text/ZStdLib.h"

using zulvar::ZString;
using zulvar::ZValue;

namespace {

constexpr uint32_t kShortCap = 4096;

}  // namespace

// Ask this just before writing a row that exists, because a refusal marks the result truncated.
// With 999 rows written another fits, with 1000 it does not. The byte limit is tested before the
// row is added, so the last row may carry the text past it.
bool ResultHasRowRoom(ExecutionResult* result) {
  if (result->rowCount >= kResultRowLimit || result->rows.Length() >= kResultRowsByteLimit) {
    result->truncated = true;
    return false;
  }
  return true;
}

void ValueDisplayText(ZString* out, const ZValue& value, uint32_t cap, bool* truncated) {
  // Bytes are shown by their stored size instead of going through ToString.
  if (value.tag == ZValue::kBytes) {
    SafeDisplayText(out, reinterpret_cast<const char*>(value.bytes.Data()), static_cast<uint32_t>(value.bytes.Size()),
                    cap, truncated);
    return;
  }
  ZString text = value.ToString();
  SafeDisplayText(out, text.Data(), static_cast<uint32_t>(text.Length()), cap, truncated);
}

void CellDisplayText(ZString* out, const char* bytes, uint32_t length, bool* truncated) {
  SafeDisplayText(out, bytes, length, kCellByteCap, truncated);
}

// Leaves truncated, affectedRows and durationMs as they were. Since rawOutput becomes the message,
// a caller that wants other raw text there must set it after this call.
void SetErrorResult(ExecutionResult* result, const ZString& message) {
  ZString shown;
  StringDisplayText(&shown, message, kShortCap, nullptr);
  // A failed result needs a text to show, so an empty message gets a fixed one.
  if (shown.IsEmpty()) shown = "操作执行失败";
  result->ok = false;
  result->status = "ERROR";
  result->summary = shown;
  result->rawOutput = shown;
  result->columns = "[]";
  result->rows = "[]";
  result->rowCount = 0;
}

void SetMayCompleteResult(ExecutionResult* result, int deadlineMs, const char* what) {
  char text[192];
  zulvar::snprintf(text, sizeof text, "已超过截止时间 (%d ms), 服务器未应答: 服务器可能仍会完成该%s", deadlineMs,
                   what ? what : "请求");
  SetErrorResult(result, ZString(text));
}

void SetAnswerLostResult(ExecutionResult* result, const ZString& why, const char* what) {
  ZString text("连接已关闭 (");
  text.Append(why);
  text.AppendCStr("), 服务器未应答: 服务器可能仍会完成该");
  text.AppendCStr(what ? what : "请求");
  SetErrorResult(result, text);
}

// Replaces columns and rows with a complete one-row table and leaves ok, status, summary and
// rawOutput alone. Cells OK and done give rows [["OK","done"]].
void SetTwoColumnRow(ExecutionResult* result, const char* name1, const char* name2, const ZString& cell1,
                     const ZString& cell2) {
  auto columnName = [](const char* name) {
    if (!name || !*name) return ZString("");
    ZString shown;
    SafeDisplayText(&shown, name, static_cast<uint32_t>(zulvar::ZStrLen(name)), kCellByteCap, nullptr);
    return zulvar::JsonEscaped(shown);
  };
  ZString columns("[\"");
  columns.Append(columnName(name1));
  columns.AppendCStr("\",\"");
  columns.Append(columnName(name2));
  columns.AppendCStr("\"]");

  ZString second;
  bool cut = false;
  StringDisplayText(&second, cell2, kShortCap, &cut);
  // The marker goes on after the cut, so it cannot be cut off itself, and the cell may pass
  // kShortCap. The result is not marked truncated for this, since SetRawOutputResult keeps the
  // longer text in rawOutput.
  if (cut) second.AppendCStr(" ... [完整内容请切换原始报文查看]");
  ZString first;
  StringDisplayText(&first, cell1, kShortCap, nullptr);

  ZString rows("[[\"");
  rows.Append(zulvar::JsonEscaped(first));
  rows.AppendCStr("\",\"");
  rows.Append(zulvar::JsonEscaped(second));
  rows.AppendCStr("\"]]");
  result->columns = columns;
  result->rows = rows;
  result->rowCount = 1;
}

void SetRawOutputResult(ExecutionResult* result, const ZString& summary, const ZString& raw, bool rawCut) {
  ZString shownRaw;
  bool cut = false;
  StringDisplayText(&shownRaw, raw, kRawOutputByteCap, &cut);
  ZString shownSummary;
  StringDisplayText(&shownSummary, summary, kShortCap, nullptr);
  // The note is added after the summary was capped, so a long summary cannot push it out. The flag
  // is set but not cleared here, which keeps a mark made earlier.
  if (cut || rawCut) {
    result->truncated = true;
    shownSummary.AppendCStr(" (输出已按 2 MiB 安全截断)");
  }
  result->ok = true;
  result->status = "OK";
  result->summary = shownSummary;
  result->rawOutput = shownRaw;
  SetTwoColumnRow(result, "status", "response", shownSummary, shownRaw);
}

