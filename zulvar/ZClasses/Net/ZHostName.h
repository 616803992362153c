// Host names to their ASCII wire form: each label with non-ASCII characters
// becomes "xn--" and its Punycode (RFC 3492). No case folding or other
// mapping is done; an ASCII label is copied unchanged.
#pragma once

#include <cstdint>

#include "ZClasses/Core/ZString.h"

namespace zulvar {

// An empty host is returned unchanged; otherwise IdnaToAscii of its text.
// The empty string means the host cannot be converted (an invalid host).
ZString HostToAscii(const ZString& host);
// Label by label (split at every "."; empty labels and a trailing dot kept).
// Empty for null, invalid UTF-8, a label of more than 256 code points, or a
// label whose "xn--" form exceeds 63 bytes.
ZString IdnaToAscii(const char* text);
// RFC 3492 encoding of count code points; empty on failure (a code point above
// U+10FFFF or a surrogate, or an arithmetic overflow).
ZString PunycodeEncode(const uint32_t* codePoints, int count);
// Strict decoding of one UTF-8 character: bytes used (1 to 4) or -1 (length
// 0 or less, stray continuation bytes, overlong forms, surrogates, values
// above U+10FFFF, truncated sequences).
int Utf8DecodeOne(const uint8_t* p, int len, uint32_t* codePoint);

}  // namespace zulvar
