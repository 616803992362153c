// Small text operations shared by every request path of the HTTP client:
// the authority of a request URL, redirect targets, the HSTS rewrite to
// https, method and content-type checks, and header-text lookups. They keep
// no state and allocate nothing but their result strings. Letter-case
// folding is ASCII only.
#pragma once

#include <cstdint>

#include "ZClasses/Core/ZString.h"

namespace zulvar {

// Host names longer than this are refused (a cut name would be another host).
constexpr int kMaxHttpHostLength = 255;

// text is a URL after its "scheme://". The authority ends at the first '/',
// '?' or '#'. On success *host is the host (brackets of an IPv6 literal
// removed; a name with bytes 0x80 and above in its IDNA form, otherwise as
// written), *port the port when one is given (*portGiven true; the caller
// presets *port with the scheme's default), and *target the request target:
// the path and query, "/" standing in for a missing path, the fragment
// dropped. False for an empty host, a host longer than kMaxHttpHostLength,
// an '@' in the authority (userinfo is never sent, and "a:80@b" must not
// reach a), a port that is not 1 to 65535 written in digits alone, and a
// bracketed host not followed by ':' or the end of the authority.
bool SplitHttpAuthority(const char* text, ZString* host, bool* portGiven, uint16_t* port, ZString* target);

// The absolute http or https URL a redirect's Location leads to from base
// (RFC 3986 resolution): scheme lower-cased, path "/" when empty, fragment
// dropped. "" for a null argument, another scheme or an empty authority.
ZString ResolveRedirectTarget(const char* base, const char* location);

// "https://" + the url without its "http://" (any case), dropping an
// explicit ":80" at the end of the authority; a url without that prefix is
// prefixed as a whole. Null gives "".
ZString UpgradeToHttpsUrl(const char* url);

// The method is one or more token characters; the content type (null or
// empty allowed) holds no control byte other than TAB.
bool IsValidMethodAndContentType(const char* method, const char* contentType);

// True when a line of block (lines end at LF) starts with prefix, the line
// folded to lower case; prefix must be lower-case ("accept:"). False for an
// empty block, true for an empty prefix.
bool HeaderBlockHasLine(const ZString& block, const char* prefix);

// True when token occurs in value[0..length) as a whole comma-, space- or
// tab-separated item, compared without ASCII case.
bool HeaderValueHasToken(const char* value, int length, const char* token);

// True when text[0..length) folded to lower case equals word (lower-case).
bool TokenEqualsNoCase(const char* text, int length, const char* word);

// A-Z to a-z; every other byte unchanged.
inline char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; }
// Byte-exact equality of two texts, zero bytes included.
bool SameBytes(const ZString& a, const ZString& b);
// Byte-exact equality of a text with a NUL-terminated one.
bool SameBytes(const ZString& a, const char* b);

}  // namespace zulvar
