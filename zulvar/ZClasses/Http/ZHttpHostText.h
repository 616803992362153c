// Host-name text helpers the HTTP building blocks need: the ASCII (IDNA
// punycode) form of an internationalised name and the IPv6 literal test.
#pragma once

#include "ZClasses/Core/ZString.h"

namespace zulvar {

// The host unchanged when it is pure ASCII. Otherwise each label holding a
// code point above 0x7F is lower-cased (ASCII, Latin, Greek and Cyrillic
// letters) and becomes "xn--" + its punycode (RFC 3492); pure-ASCII labels
// stay as written.
// Empty on failure: ill-formed
// UTF-8, an empty label, a label longer than 63 bytes or a result longer
// than 253 bytes.
ZString HttpHostToAscii(const char* host);

// True when text is an IPv6 address in text form: eight groups of one to four
// hex digits, one "::" standing for one or more zero groups, an optional
// dotted-quad tail in place of the last two groups, and an optional zone
// after '%' (one or more bytes). No brackets. Null is false.
bool HttpIsIPv6Literal(const char* text);

}  // namespace zulvar
