// The textual form of an IPv6 address (RFC 4291 section 2.2, with an
// optional "%zone" that is accepted and ignored).
#pragma once

#include "ZClasses/Core/ZByteArray.h"

namespace zulvar {

// The 16 address bytes in network order, or the empty array when the text is
// not an IPv6 address (null and empty included).
ZByteArray ParseIPv6(const char* text);
// True when ParseIPv6 gives 16 bytes.
bool IsIPv6Literal(const char* text);

}  // namespace zulvar
