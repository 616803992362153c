/*
 * Parses the argument text of one request once, answers typed lookups on the resulting tree, and
 * separately scans raw text for strings that cannot be carried. The constructor records the parse
 * result, and the member readers go through Find, which finds nothing unless the text was an
 * object; a broken text thus reads as empty and only Fault tells the difference.
 * FindUnreadableArgument needs no tree: it works on the raw bytes and skips whole strings, so that
 * its walk sees structure alone. WipeJsonStrings runs in the destructor ahead of the free.
 */
#include "TKDB/Bridge/RequestArgs.h"

#include "ZClasses/Platform/ZPlatformHeap.h"
#include "ZulvarUI/UIWeb/ZBridgeText.h"

using zulvar::ZJson;
using zulvar::ZString;

RequestArgs::RequestArgs(const char* args) {
  if (!args || !*args) return;
  hasText_ = true;
  parseError_ = ZJson::Parse(&root_, args);
  ok_ = parseError_ == ZJson::kOk && ZJson::Type(&root_) == ZJson::kObject;
}

const char* RequestArgs::Fault() const {
  switch (parseError_) {
    // A text such as [1] parses without error yet leaves ok_ false, so it gets the not-an-object
    // message, while no text at all gives null.
    case ZJson::kOk: return ok_ || !hasText_ ? nullptr : "参数不是 JSON 对象";
    case ZJson::kErrEnd: return "参数不是有效的 JSON 对象：文本在值之前结束";
    case ZJson::kErrSyntax: return "参数不是有效的 JSON 对象：无效的值、数字或字面量（如 +1、.5、tru）";
    case ZJson::kErrTrailing: return "参数不是有效的 JSON 对象：对象之后还有多余的文本";
    case ZJson::kErrRange: return "参数不是有效的 JSON 对象：数字超出范围（如 1e400）";
    case ZJson::kErrUnclosedString: return "参数不是有效的 JSON 对象：字符串没有结束";
    case ZJson::kErrBadEscape: return "参数不是有效的 JSON 对象：未知的转义序列";
    case ZJson::kErrControlChar: return "参数不是有效的 JSON 对象：字符串中含有控制字符";
    case ZJson::kErrBadUnicode: return "参数不是有效的 JSON 对象：\\u 之后不是四位十六进制数字";
    case ZJson::kErrBadSurrogate: return "参数不是有效的 JSON 对象：不成对的代理项";
    case ZJson::kErrArraySeparator: return "参数不是有效的 JSON 对象：数组元素之后缺少逗号或 ]";
    case ZJson::kErrMemberKey: return "参数不是有效的 JSON 对象：成员缺少字符串键（如 } 之前多余的逗号）";
    case ZJson::kErrColon: return "参数不是有效的 JSON 对象：键之后缺少冒号";
    case ZJson::kErrObjectSeparator:
      return "参数不是有效的 JSON 对象：成员的值之后缺少逗号或 }，或值无效（如以 0 开头的数字 01）";
    case ZJson::kErrNoMemory: return "参数过长或内存不足";
  }
  return "参数不是有效的 JSON 对象";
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
  // The cast drops the fraction, so 2.5 becomes 2, differs from d and is refused, while 3.0 passes
  // as 3.
  if (static_cast<double>(n) != d) return Whole::kInvalid;
  *out = n;
  return Whole::kValid;
}

bool RequestArgs::IsText(const char* name) const {
  const ZJson* v = Find(name);
  return v && (v->type == ZJson::kString || v->type == ZJson::kNull);
}

ZString RequestArgs::Either(const char* first, const char* second) const {
  // A JSON null under the first name still wins and reads as "", so the second is consulted only
  // when the first is missing or of another type.
  if (IsText(first)) return String(first);
  return String(second);
}

namespace {

constexpr int kShownNameMax = 64;

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of "\uXXXX" at p (p at the backslash), or -1.
int EscapedUnit(const char* p) {
  if (p[0] != '\\' || p[1] != 'u') return -1;
  int v = 0;
  for (int i = 2; i < 6; i++) {
    // The terminator is no hex digit, so a cut-off escape ends the loop before anything past the
    // text is read.
    const int d = HexDigit(p[i]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// Scans the string that starts after the opening quote at *i; leaves *i at
// the closing quote (or the end of the text). False when the string holds a
// raw control byte or a lone surrogate escape.
bool ScanString(const char* text, size_t* i) {
  // The scan goes on after a bad byte so that *i still reaches the closing quote and the caller
  // gets the full length of a key.
  bool readable = true;
  size_t k = *i;
  for (; text[k] && text[k] != '"'; k++) {
    const unsigned char c = static_cast<unsigned char>(text[k]);
    if (c < 0x20) {
      readable = false;
      continue;
    }
    if (c != '\\' || !text[k + 1]) continue;
    const int unit = EscapedUnit(text + k);
    if (unit == 0) {
      readable = false;
    } else if (unit >= 0xD800 && unit <= 0xDBFF) {
      const int low = EscapedUnit(text + k + 6);
      if (low >= 0xDC00 && low <= 0xDFFF) k += 6;
      else readable = false;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      readable = false;
    }
    k++;  // the escaped character (the rest of \uXXXX is plain hex)
  }
  *i = k;
  return readable;
}

ZString ShownName(const char* key, size_t length) {
  ZString name;
  for (size_t i = 0; i < length && i < static_cast<size_t>(kShownNameMax); i++) {
    const char c = key[i];
    name.AppendChar(c >= 0x20 && c < 0x7F && c != '"' && c != '\\' ? c : '?');
  }
  return name.IsEmpty() ? ZString("?") : name;
}

}  // namespace

bool FindUnreadableArgument(const char* args, ZString* name) {
  if (!args) return false;
  zulvar::ZJsonTopLevelWalk walk;
  const char* key = nullptr;  // the current top-level member's key, raw
  size_t keyLength = 0;
  for (size_t i = 0; args[i]; i++) {
    const char c = args[i];
    if (c == '"') {
      const size_t start = i + 1;
      i = start;
      const bool readable = ScanString(args, &i);
      if (walk.depth == 1 && walk.keyExpected) {
        key = args + start;
        keyLength = i - start;
      }
      if (!readable) {
        if (name) *name = key ? ShownName(key, keyLength) : ZString("?");
        return true;
      }
      // An unclosed string leaves i on the terminator; the loop's i++ would step past it.
      if (!args[i]) break;
      continue;
    }
    walk.Step(c);
  }
  return false;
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
