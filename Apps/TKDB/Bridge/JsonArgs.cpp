/*
 * Reads single members out of a JSON argument text, and builds escaped text and decimal numbers
 * for output. Each read parses the whole text again into a tree of its own, looks up one top-level
 * member, copies the value out, then wipes and frees the tree. Text that is not an object acts
 * like one without members, so the caller gets the empty or default value.
 */
#include "TKDB/Bridge/JsonArgs.h"

#include "ZClasses/Platform/ZPlatformHeap.h"

using zulvar::ZJson;
using zulvar::ZString;

namespace {

// Parses the argument object and finds the member; the tree is wiped and
// freed by the caller through ArgTree's destructor.
class ArgTree {
 public:
  explicit ArgTree(const char* args) {
    ok_ = args && ZJson::Parse(&root_, args) == 0 && ZJson::Type(&root_) == ZJson::kObject;
  }
  ~ArgTree() {
    // Wiping comes before Free, because the walk needs the tree's buffers still allocated.
    WipeJsonStrings(&root_);
    ZJson::Free(&root_);
  }
  // The result points into root_, so it is valid only while this ArgTree lives.
  const ZJson* Find(const char* name) const { return ok_ ? ZJson::Find(&root_, name) : nullptr; }

 private:
  ZJson root_;
  bool ok_ = false;
};

}  // namespace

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

ZString JsonArgString(const char* args, const char* name) {
  ArgTree tree(args);
  const ZJson* v = tree.Find(name);
  if (ZJson::Type(v) != ZJson::kString) return ZString("");
  return ZString(ZJson::String(v), static_cast<int>(ZJson::StringLength(v)));
}

bool JsonArgBool(const char* args, const char* name, bool defaultValue) {
  ArgTree tree(args);
  const ZJson* v = tree.Find(name);
  if (ZJson::Type(v) == ZJson::kTrue) return true;
  if (ZJson::Type(v) == ZJson::kFalse) return false;
  return defaultValue;
}

int64_t JsonArgInt(const char* args, const char* name, int64_t defaultValue) {
  ArgTree tree(args);
  const ZJson* v = tree.Find(name);
  if (!v || (v->type != ZJson::kNumber && v->type != ZJson::kNumberAlt)) return defaultValue;
  double d = ZJson::Number(v);
  // Truncation toward zero; NaN and out-of-range values saturate instead of
  // being undefined.
  if (d != d) return 0;
  // The constant is 2^63 as a double, one past INT64_MAX, so >= keeps the cast below in range; 2.9
  // gives 2 and -2.9 gives -2.
  if (d >= 9223372036854775807.0) return INT64_MAX;
  if (d <= -9223372036854775808.0) return INT64_MIN;
  return static_cast<int64_t>(d);
}

bool JsonArgIsText(const char* args, const char* name) {
  ArgTree tree(args);
  const ZJson* v = tree.Find(name);
  // An explicit null counts as text here, and JsonArgString reads it as empty; a missing member or
  // a number does not count.
  return v && (v->type == ZJson::kString || v->type == ZJson::kNull);
}

ZString JsonEscapeCStr(const char* text) {
  ZString out("");
  if (!text || !*text) return out;
  static const char kHex[] = "0123456789abcdef";
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; p++) {
    unsigned char c = *p;
    switch (c) {
      case '\t': out.AppendN("\\t", 2); break;
      case '\n': out.AppendN("\\n", 2); break;
      case '\r': out.AppendN("\\r", 2); break;
      case '"': out.AppendN("\\\"", 2); break;
      case '\\': out.AppendN("\\\\", 2); break;
      default:
        if (c < 0x20) {
          char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
          out.AppendN(u, 6);
        } else {
          out.AppendChar(static_cast<char>(c));
        }
    }
    // Past 1073741823 bytes the whole result is given up for an empty string, not cut short.
    if (out.Length() > 0x3FFFFFFF) return ZString("");
  }
  return out;
}

ZString IntToString(int32_t value) {
  ZString s;
  s.Format("%d", value);
  return s;
}

ZString Int64ToString(int64_t value) {
  ZString s;
  s.Format("%lld", static_cast<long long>(value));
  return s;
}
