#include "TKDB/Engine/ExploreItem.h"

#include "TKDB/Engine/ExecutionResult.h"

using zulvar::ZString;

namespace {

constexpr uint32_t kNameCap = 1024;
constexpr uint32_t kKindCap = 256;
constexpr uint32_t kDetailCap = 1024;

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
