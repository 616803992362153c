// The one JSON string escaper of the code base: a text as the body of a JSON
// string (no surrounding quotes).
//
// Over the whole given length (embedded NUL bytes included): '"' and '\' get
// a backslash in front; line feed, carriage return and tab become \n, \r and
// \t; every other byte below 0x20 becomes \u00 and two hex digits; all other
// bytes are copied unchanged. What callers differ in is an option: the case
// of the hex digits, whether ill-formed UTF-8 is repaired, and the longest
// result accepted. Callers holding C texts pass ZStrLen(text) as the length,
// so such a text ends at its first NUL. (The JSON tree writer keeps its own
// table-driven form with \b and \f.)
#pragma once

#include <cstdint>

#include "ZClasses/Core/ZString.h"

namespace zulvar {

struct JsonEscapeOptions {
  // \u001F rather than \u001f (the bridge's delivery script).
  bool upperHex = false;
  // Each maximal ill-formed UTF-8 stretch becomes U+FFFD, so the result is
  // always valid UTF-8 (texts that are stored or shown to the page).
  bool repairUtf8 = false;
  // Backspace and form feed as \b and \f rather than \u0008 and \u000c
  // (request bodies some HTTP services parse strictly).
  bool shortControls = false;
  // A result longer than this many bytes is refused.
  int64_t maxLength = 0x7FFFFFFE;
};

// Appends the escaped form of length bytes at text to *out. False, *out
// unchanged, when the result would pass options.maxLength or memory ran out.
bool AppendJsonEscaped(ZString* out, const char* text, int length,
                       const JsonEscapeOptions& options = JsonEscapeOptions());

// The escaped form of the whole text; "" when it is refused.
ZString JsonEscaped(const ZString& text, const JsonEscapeOptions& options = JsonEscapeOptions());

// The escaped form of a C text up to its first NUL; "" for null.
ZString JsonEscapedCStr(const char* text, const JsonEscapeOptions& options = JsonEscapeOptions());

}  // namespace zulvar
