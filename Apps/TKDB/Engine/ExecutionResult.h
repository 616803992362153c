// The outcome of one action of the execute engine, and how values and cells
// a database returns are shown (by the rules of TKDB/Text/AppText.h).
#pragma once

#include <cstdint>

#include "TKDB/Text/AppText.h"
#include "ZClasses/Core/ZString.h"
#include "ZClasses/Core/ZValue.h"

struct ExecutionResult {
  bool ok = false;
  zulvar::ZString status;     // "OK", "ERROR", or an engine's status text
  zulvar::ZString summary;    // one line for people
  zulvar::ZString rawOutput;  // the raw response as text
  zulvar::ZString columns;    // JSON array of column-name strings
  zulvar::ZString rows;       // JSON array of rows of string-or-null cells
  int32_t rowCount = 0;
  int64_t affectedRows = 0;
  int64_t durationMs = 0;
  bool truncated = false;
};

// Every table writer stops at this many rows or once the rows text reached
// this many bytes, and marks the result truncated.
constexpr int kResultRowLimit = 1000;
constexpr int kResultRowsByteLimit = 8 * 1024 * 1024;
constexpr uint32_t kCellByteCap = 65536;
constexpr uint32_t kRawOutputByteCap = 2 * 1024 * 1024;

// Whether another row may be written; sets truncated when not.
bool ResultHasRowRoom(ExecutionResult* result);

void ValueDisplayText(zulvar::ZString* out, const zulvar::ZValue& value, uint32_t cap, bool* truncated);
void CellDisplayText(zulvar::ZString* out, const char* bytes, uint32_t length, bool* truncated);

void SetErrorResult(ExecutionResult* result, const zulvar::ZString& message);
// A write that went out whole and whose answer the deadline of deadlineMs
// came before: the server may still apply it, so the result is the error
// shape the SQL clients give an unconfirmed cancel, never a plain time-out
// that reads as safe to send again. what names the thing sent ("命令",
// "语句", "请求").
void SetMayCompleteResult(ExecutionResult* result, int deadlineMs, const char* what);
// The same for a write that went out whole and whose connection ended
// before any answer, the server refusing nothing: why is the client's text
// ("connection closed"), shown in brackets.
void SetAnswerLostResult(ExecutionResult* result, const zulvar::ZString& why, const char* what);
// rawCut: the caller already cut raw (a value shown in part); the result is
// then marked and its summary says so, as when this call cuts it.
void SetRawOutputResult(ExecutionResult* result, const zulvar::ZString& summary, const zulvar::ZString& raw,
                        bool rawCut = false);
void SetTwoColumnRow(ExecutionResult* result, const char* name1, const char* name2, const zulvar::ZString& cell1,
                     const zulvar::ZString& cell2);
