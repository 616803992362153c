// Request set-up shared by the plain and the TLS paths: the URL taken apart
// and the Host header's value.
#pragma once

#include <cstdint>

#include "ZClasses/Core/ZString.h"

namespace zulvar {

// The URL of one request on a path that takes scheme ("http://" or
// "https://"): no byte at or below 0x20 and no 0x7F, the scheme, then
// SplitHttpAuthority; *port is the one given, else defaultPort. False for a
// null URL and whatever those rules refuse.
bool SplitRequestUrl(const char* url, const char* scheme, uint16_t defaultPort, ZString* host, uint16_t* port,
                     ZString* target);

// The Host value into out: an IPv6 literal in brackets, ":port" unless the
// port is defaultPort. snprintf's result (what is longer than capacity - 1
// is cut).
int FormatHostValue(char* out, int capacity, const ZString& host, uint16_t port, uint16_t defaultPort);

}  // namespace zulvar
