// The text rules every HTTP database client shares: one percent-encoder whose
// families differ only in a few options (what an empty text, "." and "..", a
// NUL byte and "/" become), the path-name check, and the JSON escapes of
// request bodies the clients build themselves.
#pragma once

#include "ZClasses/Core/ZString.h"
#include "ZClasses/Json/JsonEscaped.h"

namespace zulvar {

struct PercentEncodeRule {
  enum Dots {
    kDotsEncoded,          // "." and ".." become "%2E" and "%2E%2E"
    kDotsKept,             // "." and ".." stay as they are
    kDotsRefused,          // the whole text "." or ".." gives ""
    kDotSegmentsRefused,   // any "/"-separated segment "." or ".." gives ""
  };
  Dots dots = kDotsEncoded;
  bool keepSlash = false;   // "/" copied unchanged (key paths)
  bool nulRefused = false;  // a NUL byte anywhere gives "" for the whole text
};

// A-Z a-z 0-9 - . _ ~ are copied, every other byte becomes %XX (upper-case
// hex), with the rule's exceptions. An empty text gives "".
ZString PercentEncode(const ZString& text, const PercentEncodeRule& rule);

// The families, by what they serve.
ZString EncodePathSegment(const ZString& name);   // one segment of a URL path
ZString EncodeQueryValue(const ZString& value);   // a value of a query string
ZString EncodeServiceName(const ZString& name);   // "" for "", "." and ".."
ZString EncodeBucketName(const ZString& name);    // "" also for a NUL byte
// A key path keeps "/"; "" when a segment is "." or "..". A NUL byte gives ""
// (nulRefused) or "%00".
ZString EncodeKeyPath(const ZString& key, bool nulRefused);

// a + b + c: the paths and queries the clients build around one encoded part.
ZString JoinText(const char* a, const ZString& b, const char* c = "");

// Not empty, neither "." nor "..", no NUL byte: safe to place in a path.
bool IsSafePathSegment(const ZString& name);

// JSON string bodies of request texts: quote, backslash, \b \t \n \f \r,
// other control bytes as \u00xx (lower-case hex); bytes from 0x7F up unchanged.
ZString EscapeJsonString(const ZString& text);
// The same with \u00XX in upper-case hex.
ZString EscapeJsonStringUpperHex(const ZString& text);
// Without \b and \f: those bytes as \u0008 and \u000c.
ZString EscapeJsonStringPlain(const ZString& text);

}  // namespace zulvar
