/*
 * Turns the failure report inside a parsed reply into one line of text: ErrorListFailed searches
 * the tree's error array, and CodeText words a bare number. Neither keeps state.
 */
#include "ZClasses/DB/Http/ZErrorList.h"

#include "ZClasses/DB/Http/ZRestReply.h"
#include "ZClasses/Text/ZStdLib.h"

namespace zulvar {

bool ErrorListFailed(const ZJson* root, const char* textKey, ZString* why) {
  const ZJson* errors = ZJson::Find(root, "errors");
  size_t count = ZJson::ArraySize(errors);
  if (count == 0) return false;
  // Entries without a text are passed over: with texts "" and "b" the reason is "b".
  for (size_t i = 0; i < count; i++) {
    ZString text = JsonCellText(ZJson::Find(ZJson::ArrayAt(errors, i), textKey));
    if (text.IsEmpty()) continue;
    *why = text;
    return true;
  }
  char text[64];
  snprintf(text, sizeof text, "the reply lists %llu error%s", static_cast<unsigned long long>(count),
           count == 1 ? "" : "s");
  *why = text;
  return true;
}

ZString CodeText(const char* name, const ZJson* number) {
  double n = ZJson::Number(number);
  // Written as a negated range so that NaN fails too; it must precede the int cast, which is
  // undefined for a double outside int's range.
  if (ZJson::Type(number) != ZJson::kNumber || !(n >= -2147483648.0 && n <= 2147483647.0)) return ZString(name);
  char text[64];
  snprintf(text, sizeof text, "%s %d", name, static_cast<int>(n));
  return ZString(text);
}

}  // namespace zulvar
