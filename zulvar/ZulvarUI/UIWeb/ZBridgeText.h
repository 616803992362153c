// Text routines of the bridge protocol. Requests are read without building a
// JSON tree: only the members of the outermost object are located, and the
// argument object is cut out as raw text and passed on unchanged.
#pragma once

#include "ZClasses/Core/ZString.h"

namespace zulvar {

// Finds the member `key` of the outermost object of `json` (raw key bytes,
// escapes not decoded; the first match wins). On success *afterColon is the
// index just after the member's colon.
bool FindTopLevelJsonKey(const char* json, const char* key, int* afterColon);

// The decoded string value of a top-level member; "" when absent or not a
// string. An unterminated string yields what was read.
ZString GetTopLevelJsonString(const char* json, const char* key);

// Four hexadecimal digits (either case) at p; -1 when they are not.
int ParseHex4(const char* p);

// Whether a page at this URL may call the bridge: local schemes, and http(s)
// to 127.0.0.1, localhost or [::1] with an optional valid port.
bool IsTrustedUrl(const char* url);

}  // namespace zulvar
