#include "TKDB/Bridge/RequestArgs.h"

#include "ZClasses/Platform/ZPlatformHeap.h"

using zulvar::ZJson;
using zulvar::ZString;

RequestArgs::RequestArgs(const char* args) {
  ok_ = args && ZJson::Parse(&root_, args) == 0 && ZJson::Type(&root_) == ZJson::kObject;
}

RequestArgs::~RequestArgs() {
  WipeJsonStrings(&root_);
  ZJson::Free(&root_);
}

const ZJson* RequestArgs::Find(const char* name) const { return ok_ ? ZJson::Find(&root_, name) : nullptr; }

ZString RequestArgs::String(const char* name) const {
  const ZJson* v = Find(name);
  if (ZJson::Type(v) != ZJson::kString) return ZString("");
  return ZString(ZJson::String(v), static_cast<int>(ZJson::StringLength(v)));
}

bool RequestArgs::Bool(const char* name, bool defaultValue) const {
  const ZJson* v = Find(name);
  if (ZJson::Type(v) == ZJson::kTrue) return true;
  if (ZJson::Type(v) == ZJson::kFalse) return false;
  return defaultValue;
}

RequestArgs::Whole RequestArgs::WholeNumber(const char* name, int64_t lo, int64_t hi, int64_t* out) const {
  const ZJson* v = Find(name);
  if (!v || v->type == ZJson::kNull) return Whole::kAbsent;
  if (v->type != ZJson::kNumber && v->type != ZJson::kNumberAlt) return Whole::kInvalid;
  const double d = ZJson::Number(v);
  // The range test comes first: it also refuses NaN, and it keeps the cast
  // below defined.
  if (!(d >= static_cast<double>(lo) && d <= static_cast<double>(hi))) return Whole::kInvalid;
  const int64_t n = static_cast<int64_t>(d);
  if (static_cast<double>(n) != d) return Whole::kInvalid;
  *out = n;
  return Whole::kValid;
}

bool RequestArgs::IsText(const char* name) const {
  const ZJson* v = Find(name);
  return v && (v->type == ZJson::kString || v->type == ZJson::kNull);
}

ZString RequestArgs::Either(const char* first, const char* second) const {
  if (IsText(first)) return String(first);
  return String(second);
}

void WipeJsonStrings(ZJson* tree) {
  if (!tree) return;
  switch (tree->type) {
    case ZJson::kString:
      if (tree->text) zulvar::SecureZero(tree->text, tree->count);
      break;
    case ZJson::kArray:
      for (size_t i = 0; i < tree->count; i++) WipeJsonStrings(&tree->items[i]);
      break;
    case ZJson::kObject:
      for (size_t i = 0; i < tree->count; i++) {
        if (tree->members[i].key) zulvar::SecureZero(tree->members[i].key, tree->members[i].keyLength);
        WipeJsonStrings(&tree->members[i].value);
      }
      break;
    default:
      break;
  }
}
