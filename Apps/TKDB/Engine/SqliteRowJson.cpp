// Rows of the SQLite engine as the result's JSON texts, and the small
// readers of SQL text the branch needs (is it a query, what are its
// column names).
#include "ZClasses/Json/JsonEscaped.h"
#include "TKDB/Engine/SqliteExecute.h"
#include "ZClasses/Text/ZStdLib.h"

using zulvar::ZSqlValue;
using zulvar::ZString;

namespace {

// Select-list items past the 64th are not stored, so their columns get the "col_N" fallback.
constexpr int kMaxSelectNames = 64;
constexpr uint32_t kColumnNameCap = 256;

bool IsBlank(char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }
bool IsWordByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
// Folds ASCII letters only, so the result does not depend on the locale.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The keyword at p, ASCII case ignored, followed by the end, a blank, '('
// or ';'.
bool KeywordAt(const char* p, const char* keyword) {
  // The keyword must be given in lower case, as only the text is folded. A text that ends early
  // stops the loop at its terminator, so nothing past it is read.
  int i = 0;
  for (; keyword[i]; i++) {
    if (Lower(p[i]) != keyword[i]) return false;
  }
  // Looking at the byte after the keyword keeps "selected" from matching "select".
  char next = p[i];
  return next == 0 || IsBlank(next) || next == '(' || next == ';';
}

void AppendQuotedCell(ZString& rows, const ZString& shown) {
  rows.AppendChar('"');
  rows.Append(zulvar::JsonEscapedCStr(shown.Data()));
  rows.AppendChar('"');
}

}  // namespace

// Null bytes or a length of zero or less give an empty TEXT value, not SQL NULL.
void MakeTextSqlValue(ZSqlValue* out, const char* bytes, int32_t length) {
  out->Clear();
  out->type = zulvar::kSqlText;
  if (bytes && length > 0) out->bytes = zulvar::ZByteArray(bytes, length);
}

bool SqliteRowToJson(int64_t rowid, const ZSqlValue* values, int32_t count, void* context) {
  SqliteRowJsonContext* ctx = static_cast<SqliteRowJsonContext*>(context);
  // The budget is checked before a row is added, so the last row may carry the text past the byte
  // limit, and a result that ends exactly at the limit is not marked as cut.
  if (ctx->rowCount >= kResultRowLimit || ctx->rows.Length() >= kResultRowsByteLimit) {
    ctx->truncated = true;
    return false;
  }
  ZString& rows = ctx->rows;
  // Commas go before the second and later rows; the outer "]" is never added here and is left to
  // the caller.
  if (ctx->rowCount > 0) rows.AppendChar(',');
  rows.AppendChar('[');
  int32_t cells = 0;
  char number[64];
  if (ctx->includeRowid) {
    // Quoted digits keep all 64 bits: a JSON reader using doubles would turn 9007199254740993 into
    // 9007199254740992.
    zulvar::snprintf(number, sizeof number, "\"%lld\"", static_cast<long long>(rowid));
    rows.AppendCStr(number);
    cells++;
  }
  ZString shown;
  for (int32_t i = 0; i < count; i++) {
    // Tests the cells written, not i, so the first value still gets its comma after a rowid.
    if (cells > 0) rows.AppendChar(',');
    cells++;
    const ZSqlValue& v = values[i];
    switch (v.type) {
      case zulvar::kSqlInteger:
        zulvar::snprintf(number, sizeof number, "\"%lld\"", static_cast<long long>(v.integer));
        rows.AppendCStr(number);
        break;
      case zulvar::kSqlReal:
        // The printer gives the shortest text that reads back as the same
        // double, whatever the precision.
        zulvar::snprintf(number, sizeof number, "%.6g", v.real);
        AppendQuotedCell(rows, ZString(number));
        break;
      case zulvar::kSqlText:
      case zulvar::kSqlBlob: {
        bool cut = false;
        CellDisplayText(&shown, reinterpret_cast<const char*>(v.bytes.Data()), static_cast<uint32_t>(v.bytes.Size()),
                        &cut);
        // A shortened cell marks the whole result as cut, but the walk goes on.
        if (cut) ctx->truncated = true;
        AppendQuotedCell(rows, shown);
        break;
      }
      default:
        rows.AppendCStr("null");
        break;
    }
  }
  rows.AppendChar(']');
  // The rowid cell counts towards the width too.
  if (cells > ctx->maxColumns) ctx->maxColumns = cells;
  ctx->rowCount++;
  return true;
}


bool IsQueryStatement(const char* sql) {
  if (!sql) return false;
  while (IsBlank(*sql)) sql++;
  return KeywordAt(sql, "select") || KeywordAt(sql, "with");
}

// Works in two passes: the first finds the bounds of the select list, the second splits it at
// top-level commas. "SELECT a, t.b AS total, count(*) FROM t" with count 3 gives
// ["a","total","col_3"].
void ColumnsFromSelectList(const char* sql, int32_t count, ZString* columns) {
  if (count < 1 || !sql) {
    *columns = "[]";
    return;
  }
  // Find the select list: the first SELECT at depth 0 outside quotes, up to
  // the first FROM after it at depth 0.
  const char* listStart = nullptr;
  const char* listEnd = nullptr;
  char quote = 0;
  int depth = 0;
  for (const char* p = sql; *p; p++) {
    char c = *p;
    if (quote) {
      if (c == quote) quote = 0;
      continue;
    }
    // Quoted text is skipped whole, so a parenthesis, comma or keyword inside it has no effect.
    if (c == '\'' || c == '"') {
      quote = c;
      continue;
    }
    if (c == '(') {
      depth++;
      continue;
    }
    if (c == ')') {
      if (depth > 0) depth--;
      continue;
    }
    // A keyword may only start where the previous byte is not a word byte, so "myselect" is passed
    // over. The depth test skips subqueries: in "WITH x AS (SELECT a FROM t) SELECT b FROM x" the
    // list found is "b".
    if (depth != 0 || (p != sql && IsWordByte(p[-1]))) continue;
    const char* w = p;
    while (IsBlank(*w)) w++;
    if (!listStart && KeywordAt(w, "select")) {
      listStart = w + 6;
      // The loop's p++ then lands on the first byte after "select".
      p = listStart - 1;
    } else if (listStart && KeywordAt(w, "from")) {
      listEnd = w;
      break;
    }
  }
  ZString names[kMaxSelectNames];
  int nameCount = 0;
  if (listStart) {
    // Without a FROM, as in "SELECT 1 AS n", the list runs to the end of the text.
    if (!listEnd) listEnd = listStart + ZString(listStart).Length();
    const char* itemStart = listStart;
    quote = 0;
    depth = 0;
    for (const char* p = listStart;; p++) {
      // The end overrides an open quote, so the last item is still closed and the loop ends.
      bool atEnd = p >= listEnd;
      char c = atEnd ? 0 : *p;
      if (!atEnd && quote) {
        if (c == quote) quote = 0;
        continue;
      }
      if (!atEnd && (c == '\'' || c == '"')) {
        quote = c;
        continue;
      }
      if (c == '(') depth++;
      if (c == ')' && depth > 0) depth--;
      if (atEnd || (c == ',' && depth == 0)) {
        const char* b = itemStart;
        const char* e = p;
        while (b < e && IsBlank(*b)) b++;
        if (b < e && nameCount < kMaxSelectNames) {
          while (e > b && IsBlank(e[-1])) e--;
          // Walks back over word bytes from the item's end: "t.price" gives "price". An item
          // ending in another byte, such as "count(*)", stores an empty name, which keeps later
          // names in their positions.
          const char* n = e;
          while (n > b && IsWordByte(n[-1])) n--;
          names[nameCount++] = ZString(n, static_cast<int>(e - n));
        }
        itemStart = p + 1;
        if (atEnd) break;
      }
    }
  }
  *columns = "[";
  char fallback[32];
  ZString shown;
  for (int32_t i = 0; i < count; i++) {
    if (i > 0) columns->AppendChar(',');
    if (i < nameCount && !names[i].IsEmpty()) {
      SafeDisplayText(&shown, names[i].Data(), static_cast<uint32_t>(names[i].Length()), kColumnNameCap, nullptr);
      columns->AppendChar('"');
      columns->Append(zulvar::JsonEscapedCStr(shown.Data()));
      columns->AppendChar('"');
    } else {
      zulvar::snprintf(fallback, sizeof fallback, "\"col_%d\"", i + 1);
      columns->AppendCStr(fallback);
    }
  }
  columns->AppendChar(']');
}
