#include "TKDB/Engine/ExecutionResult.h"

#include "TKDB/Bridge/JsonArgs.h"
#include "ZClasses/Text/ZStdLib.h"

using zulvar::ZString;
using zulvar::ZValue;

namespace {

constexpr uint32_t kHexLimit = 4096;
constexpr uint32_t kShortCap = 4096;

bool IsCont(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

bool ResultHasRowRoom(ExecutionResult* result) {
  if (result->rowCount >= kResultRowLimit || result->rows.Length() >= kResultRowsByteLimit) {
    result->truncated = true;
    return false;
  }
  return true;
}

bool IsValidUtf8(const char* bytes, uint32_t length) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes);
  uint32_t i = 0;
  while (i < length) {
    unsigned char c = p[i];
    if (c == 0) return false;
    if (c < 0x80) {
      i++;
      continue;
    }
    uint32_t need;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (length - i <= need) return false;
    if (p[i + 1] < lo || p[i + 1] > hi) return false;
    for (uint32_t k = 2; k <= need; k++) {
      if (!IsCont(p[i + k])) return false;
    }
    i += need + 1;
  }
  return true;
}

void SafeDisplayText(ZString* out, const char* bytes, uint32_t length, uint32_t cap, bool* truncated) {
  if (truncated) *truncated = false;
  *out = "";
  if (!bytes || length == 0) return;
  if (IsValidUtf8(bytes, length)) {
    if (cap == 0 || length <= cap) {
      *out = ZString(bytes, static_cast<int>(length));
      return;
    }
    uint32_t n = cap;
    while (n > 0 && IsCont(static_cast<unsigned char>(bytes[n]))) n--;
    while (n > 0 && !IsValidUtf8(bytes, n)) n--;
    *out = ZString(bytes, static_cast<int>(n));
    if (truncated) *truncated = true;
    return;
  }
  uint32_t limit = cap <= 4 ? kHexLimit : ((cap - 2) / 2 < kHexLimit ? (cap - 2) / 2 : kHexLimit);
  uint32_t k = length < limit ? length : limit;
  static const char kHex[] = "0123456789abcdef";
  char* w = out->SetLength(static_cast<int>(2 + 2 * k));
  if (!w) return;
  w[0] = '0';
  w[1] = 'x';
  for (uint32_t i = 0; i < k; i++) {
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    w[2 + 2 * i] = kHex[c >> 4];
    w[3 + 2 * i] = kHex[c & 15];
  }
  if (k < length) {
    char buf[64];
    int n = zulvar::snprintf(buf, sizeof buf, "... (%u bytes)", length);
    out->AppendN(buf, n);
    if (truncated) *truncated = true;
  }
}

void ValueDisplayText(ZString* out, const ZValue& value, uint32_t cap, bool* truncated) {
  if (value.tag == ZValue::kBytes) {
    SafeDisplayText(out, reinterpret_cast<const char*>(value.bytes.Data()), static_cast<uint32_t>(value.bytes.Size()),
                    cap, truncated);
    return;
  }
  ZString text = value.ToString();
  SafeDisplayText(out, text.Data(), static_cast<uint32_t>(text.Length()), cap, truncated);
}

void StringDisplayText(ZString* out, const ZString& text, uint32_t cap, bool* truncated) {
  SafeDisplayText(out, text.Data(), static_cast<uint32_t>(text.Length()), cap, truncated);
}

void JsonDisplayText(ZString* out, const ZString& text, uint32_t cap, bool* truncated) {
  ZString shown;
  StringDisplayText(&shown, text, cap, truncated);
  *out = JsonEscapeCStr(shown.Data());
}

void CellDisplayText(ZString* out, const char* bytes, uint32_t length, bool* truncated) {
  SafeDisplayText(out, bytes, length, kCellByteCap, truncated);
}

void SetErrorResult(ExecutionResult* result, const ZString& message) {
  ZString shown;
  StringDisplayText(&shown, message, kShortCap, nullptr);
  if (shown.IsEmpty()) shown = "操作执行失败";
  result->ok = false;
  result->status = "ERROR";
  result->summary = shown;
  result->rawOutput = shown;
  result->columns = "[]";
  result->rows = "[]";
  result->rowCount = 0;
}

void SetTwoColumnRow(ExecutionResult* result, const char* name1, const char* name2, const ZString& cell1,
                     const ZString& cell2) {
  auto columnName = [](const char* name) {
    if (!name || !*name) return ZString("");
    ZString shown;
    SafeDisplayText(&shown, name, static_cast<uint32_t>(zulvar::ZStrLen(name)), kCellByteCap, nullptr);
    return JsonEscapeCStr(shown.Data());
  };
  ZString columns("[\"");
  columns.Append(columnName(name1));
  columns.AppendCStr("\",\"");
  columns.Append(columnName(name2));
  columns.AppendCStr("\"]");

  ZString second;
  bool cut = false;
  StringDisplayText(&second, cell2, kShortCap, &cut);
  if (cut) second.AppendCStr(" ... [完整内容请切换原始报文查看]");
  ZString first;
  StringDisplayText(&first, cell1, kShortCap, nullptr);

  ZString rows("[[\"");
  rows.Append(JsonEscapeCStr(first.Data()));
  rows.AppendCStr("\",\"");
  rows.Append(JsonEscapeCStr(second.Data()));
  rows.AppendCStr("\"]]");
  result->columns = columns;
  result->rows = rows;
  result->rowCount = 1;
}

void SetRawOutputResult(ExecutionResult* result, const ZString& summary, const ZString& raw) {
  ZString shownRaw;
  bool cut = false;
  StringDisplayText(&shownRaw, raw, kRawOutputByteCap, &cut);
  ZString shownSummary;
  StringDisplayText(&shownSummary, summary, kShortCap, nullptr);
  if (cut) {
    result->truncated = true;
    shownSummary.AppendCStr(" (输出已按 2 MiB 安全截断)");
  }
  result->ok = true;
  result->status = "OK";
  result->summary = shownSummary;
  result->rawOutput = shownRaw;
  SetTwoColumnRow(result, "status", "response", shownSummary, shownRaw);
}

void ConcatStrings(ZString* out, const ZString& a, const ZString& b) {
  ZString r(a);
  r.Append(b);
  *out = r;
}

void ConcatStringText(ZString* out, const ZString& a, const char* b) {
  ZString r(a);
  r.AppendCStr(b);
  *out = r;
}

void ConcatTextString(ZString* out, const char* a, const ZString& b) {
  ZString r(a ? a : "");
  r.Append(b);
  *out = r;
}
