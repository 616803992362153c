/*
 * Parses a reply body at most once and reads failure details out of the tree. The constructor
 * alone sets parsed_, which decides both whether Root gives a tree and whether the destructor
 * frees one. Pointers taken from Root are therefore good only while the reply object lives.
 */
#include "ZClasses/DB/Http/ZJsonReply.h"

#include "ZClasses/DB/ZServerText.h"
#include "ZClasses/Text/ZStdLib.h"

namespace zulvar {

namespace {

// 2^63: the first double past the signed 64-bit range.
constexpr double kInt64Bound = 9223372036854775808.0;

}  // namespace

ZJsonReply::ZJsonReply(const ZString& body, const char* mark) {
  // ZStrLen stops at the first NUL, so a shorter count means one lies inside the body. Parse gets
  // no length and would otherwise judge only the part before it.
  if (body.IsEmpty() || ZStrLen(body.Data()) != body.Length()) return;
  if (mark && !strstr(body.Data(), mark)) return;
  parsed_ = ZJson::Parse(&root_, body.Data()) == ZJson::kOk;
}

ZJsonReply::~ZJsonReply() {
  if (parsed_) ZJson::Free(&root_);
}

ZString ZJsonReply::Text(const ZJson* object, const char* key) {
  const ZJson* value = ZJson::Find(object, key);
  if (ZJson::Type(value) != ZJson::kString) return ZString();
  return ServerText(ZJson::String(value), ZJson::StringLength(value));
}

bool ZJsonReply::HasText(const ZJson* object, const char* key, const char* expected) {
  const ZJson* value = ZJson::Find(object, key);
  size_t length = static_cast<size_t>(ZStrLen(expected));
  // Lengths are compared first, which keeps memcmp inside both strings and stops "ERR" from
  // matching "ERROR".
  return ZJson::Type(value) == ZJson::kString && ZJson::StringLength(value) == length &&
         memcmp(ZJson::String(value), expected, length) == 0;
}

bool ZJsonReply::Integer(const ZJson* object, const char* key, int64_t* out) {
  const ZJson* value = ZJson::Find(object, key);
  if (ZJson::Type(value) != ZJson::kNumber) return false;
  // The bounds tested below are uneven because -2^63 fits an int64_t and 2^63 does not. NaN fails
  // the test as well.
  double d = ZJson::Number(value);
  // The range test comes first: the cast of a double outside it is undefined.
  if (!(d >= -kInt64Bound && d < kInt64Bound)) return false;
  int64_t n = static_cast<int64_t>(d);
  // The cast drops a fraction, so casting back exposes it: 3.5 becomes 3, and 3.0 differs from
  // 3.5. The output is written only after this test.
  if (static_cast<double>(n) != d) return false;
  *out = n;
  return true;
}

ZString ZJsonReply::ErrorsArray(const ZString& body, const char* textKey) {
  ZJsonReply reply(body, "\"errors\"");
  return ErrorsArray(reply.Root(), textKey);
}

ZString ZJsonReply::ErrorsArray(const ZJson* root, const char* textKey) {
  const ZJson* errors = ZJson::Find(root, "errors");
  size_t count = ZJson::ArraySize(errors);
  if (count == 0) return ZString();
  for (size_t i = 0; i < count; i++) {
    const ZJson* error = ZJson::ArrayAt(errors, i);
    ZString text = Text(error, textKey);
    if (text.IsEmpty()) continue;
    int64_t code = 0;
    return Integer(error, "code", &code) ? WithServerCode(text, code) : text;
  }
  char text[64];
  snprintf(text, sizeof text, "the reply lists %llu error%s", static_cast<unsigned long long>(count),
           count == 1 ? "" : "s");
  return ZString(text);
}

}  // namespace zulvar
