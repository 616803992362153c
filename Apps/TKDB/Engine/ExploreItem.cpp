/*
 * Builds the JSON text of an explore listing and its summary line. ListRowsThroughExecute runs a
 * listing action through the execute engine, parses the rows JSON of its result and hands usable
 * rows to a visitor, which is expected to append through AppendExploreItem. The list text and its
 * first flag travel together through these calls, so that commas fall between items and not before
 * the first. The caller of AppendExploreItem writes the surrounding brackets.
 */
#include "TKDB/Engine/ExploreItem.h"

#include "TKDB/Engine/EngineRequest.h"
#include "TKDB/Engine/ExecutionResult.h"
#include "ZClasses/Json/ZJson.h"
#include "ZClasses/Text/ZStdLib.h"

using zulvar::ZString;

namespace {

constexpr uint32_t kNameCap = 1024;
constexpr uint32_t kKindCap = 256;
constexpr uint32_t kDetailCap = 1024;

// The key brings its own punctuation up to the opening quote of the value, and this adds the text
// and the closing quote.
void AppendMember(ZString* items, const char* key, const ZString& text, uint32_t cap) {
  ZString shown;
  JsonDisplayText(&shown, text, cap, nullptr);
  items->AppendCStr(key);
  items->Append(shown);
  items->AppendChar('"');
}

}  // namespace

void AppendExploreItem(ZString* items, bool* first, const ZString& name, const ZString& kind, const ZString& detail) {
  if (!*first) items->AppendChar(',');
  *first = false;
  AppendMember(items, "{\"name\":\"", name, kNameCap);
  AppendMember(items, ",\"kind\":\"", kind, kKindCap);
  AppendMember(items, ",\"detail\":\"", detail, kDetailCap);
  items->AppendChar('}');
}

ZString StructureListSummary(int listed, bool cut) {
  char line[128];
  zulvar::snprintf(line, sizeof line, cut ? "显示前 %d 个结构对象 (已截断)" : "共发现 %d 个结构对象", listed);
  return ZString(line);
}

// Unlike the outputs of ExploreRequest, items, summary and error must not be null here. The
// visitor receives the probe because ExecuteRequest has resolved it, so its target and type can be
// used.
bool ListRowsThroughExecute(const EngineRequest& r, const char* action, const ZString& statement, int limit,
                            ListingRowFn visit, ZString* items, ZString* summary, ZString* error) {
  EngineRequest probe(r.connection, r.secret, ZString(action), r.subTarget, statement, ZString(""));
  ExecutionResult listed;
  if (!ExecuteRequest(&probe, &listed)) {
    *error = listed.summary;
    return false;
  }
  ZString list("[");
  bool first = true;
  int count = 0;
  bool more = false;  // a row past the limit that would have been listed
  zulvar::ZJson tree;
  // Rows that are empty or do not parse give an empty list and a count of 0, and the call still
  // succeeds.
  if (!listed.rows.IsEmpty() && zulvar::ZJson::Parse(&tree, listed.rows.Data()) == 0) {
    size_t n = zulvar::ZJson::ArraySize(&tree);
    for (size_t i = 0; i < n && !more; ++i) {
      const zulvar::ZJson* row = zulvar::ZJson::ArrayAt(&tree, i);
      const zulvar::ZJson* c0 = zulvar::ZJson::ArrayAt(row, 0);
      // A row without a usable first cell is passed over and counts neither toward the limit nor
      // as a sign of more.
      if (zulvar::ZJson::Type(c0) != zulvar::ZJson::kString || zulvar::ZJson::StringLength(c0) == 0) continue;
      ZString firstValue(zulvar::ZJson::String(c0), static_cast<int>(zulvar::ZJson::StringLength(c0)));
      const zulvar::ZJson* c1 = zulvar::ZJson::ArrayAt(row, 1);
      ZString second("");
      if (zulvar::ZJson::Type(c1) == zulvar::ZJson::kString) {
        second = ZString(zulvar::ZJson::String(c1), static_cast<int>(zulvar::ZJson::StringLength(c1)));
      }
      // The limit counts appended items, not rows, so rows the visitor skips use up no room.
      if (count < limit) {
        if (visit(firstValue, second, probe, &list, &first)) ++count;
        continue;
      }
      // Past the limit the visitor runs on a throwaway list, just to learn whether it would have
      // appended. With limit 2 and rows a, b, c, the first two are listed and c sets more, which
      // ends the loop; if c is skipped, the next row is tried.
      ZString spare;
      bool spareFirst = true;
      more = visit(firstValue, second, probe, &spare, &spareFirst);
    }
    zulvar::ZJson::Free(&tree);
  }
  list.AppendChar(']');
  *items = list;
  *summary = StructureListSummary(count, more || listed.truncated);
  return true;
}
