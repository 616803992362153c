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

// Where a scan of JSON text outside strings stands: the nesting depth, and
// whether the next string at depth 1 is a member's key. Step takes each
// structural byte ({ [ } ] : ,) in order; strings are skipped by the caller.
struct ZJsonTopLevelWalk {
  int depth = 0;
  bool keyExpected = false;
  void Step(char c) {
    if (c == '{' || c == '[') {
      if (depth == 0 && c == '{') keyExpected = true;
      depth++;
    } else if (c == '}' || c == ']') {
      if (depth == 1) keyExpected = false;
      depth--;
    } else if (depth == 1 && c == ':') {
      keyExpected = false;
    } else if (depth == 1 && c == ',') {
      keyExpected = true;
    }
  }
};

// Four hexadecimal digits (either case) at p; -1 when they are not.
int ParseHex4(const char* p);

// Whether a page at this URL may call the bridge: local schemes, and http(s)
// to 127.0.0.1, localhost or [::1] with an optional valid port.
bool IsTrustedUrl(const char* url);

}  // namespace zulvar
