/*
 * Takes a request's URL apart, formats the Host value and the opening lines of the head, and
 * provides the buffer that holds them. Parse comes first, as its host, port and target are what
 * FormatHostValue and ZHttpHeadStart work from. RequestHeadRoom computes a size fit for
 * ZHttpHeadBuffer::Allocate, and FormatHeadStart writes the lines. The formatters return lengths
 * in the manner of snprintf, so a result of capacity or more means the text was cut.
 */
#include "ZClasses/Http/ZHttpRequestSetup.h"

#include <cstring>

#include "ZClasses/Core/ZAlloc.h"
#include "ZClasses/Http/ZHttpText.h"
#include "ZClasses/Platform/ZPlatformHeap.h"
#include "ZClasses/Text/ZStdLib.h"

namespace zulvar {

namespace {

// The rest of url after scheme, by SplitHttpAuthority; *port is the one
// given, else defaultPort.
bool SplitAfterScheme(const char* url, const char* scheme, uint16_t defaultPort, ZString* host, uint16_t* port,
                      ZString* target) {
  size_t schemeLength = std::strlen(scheme);
  if (std::strncmp(url, scheme, schemeLength) != 0) return false;
  bool portGiven = false;
  *port = defaultPort;
  if (!SplitHttpAuthority(url + schemeLength, host, &portGiven, port, target)) return false;
  // Repeated after the split, so the default holds whatever the call wrote to *port.
  if (!portGiven) *port = defaultPort;
  return true;
}

}  // namespace

bool ZHttpRequestUrl::Parse(const char* url) {
  // Only the two flags are reset; after a failure the other fields may hold old or partial values,
  // so parsed must be checked first.
  parsed = false;
  https = false;
  if (!url) return false;
  text = url;
  for (const char* p = url; *p; p++) {
    // As a signed char, a byte of 0x80 or more would be negative and wrongly fall under the 0x20
    // test.
    auto c = static_cast<unsigned char>(*p);
    if (c <= 0x20 || c == 0x7F) return false;
  }
  https = std::strncmp(url, "https://", 8) == 0;
  parsed = https ? SplitAfterScheme(url, "https://", 443, &host, &port, &target)
                 : SplitAfterScheme(url, "http://", 80, &host, &port, &target);
  return parsed;
}

// Host "::1" with port 8080 and default 443 gives "[::1]:8080"; with port 443 it gives "[::1]".
int FormatHostValue(char* out, int capacity, const ZString& host, uint16_t port, uint16_t defaultPort) {
  bool v6 = host.Find(':') >= 0;
  const char* open = v6 ? "[" : "";
  const char* close = v6 ? "]" : "";
  if (port == defaultPort) return snprintf(out, capacity, "%s%s%s", open, host.Data(), close);
  return snprintf(out, capacity, "%s%s%s:%u", open, host.Data(), close,
                  static_cast<unsigned>(port));
}

// Keeps the pointers without copying the text, so the strings must outlive this object.
// extraHeaders is only read here.
ZHttpHeadStart::ZHttpHeadStart(const char* method, const char* target, const char* hostValue, const char* userAgent,
                               const ZString& extraHeaders)
    : method(method),
      target(target),
      hostValue(hostValue),
      userAgent(userAgent),
      accept(HeaderBlockHasLine(extraHeaders, "accept:") ? "" : "Accept: */*\r\n") {}

void ZHttpHeadStart::SetBody(const char* type, long long length, bool first) {
  contentType = type && *type ? type : "application/octet-stream";
  contentLength = length;
  lengthFirst = first;
}

int FormatHeadStart(char* out, int capacity, const ZHttpHeadStart& h) {
  int n = snprintf(out, capacity, "%s %s HTTP/1.1\r\nHost: %s\r\nUser-Agent: %s\r\n%s", h.method, h.target,
                   h.hostValue, h.userAgent, h.accept);
  // Each further line goes after what fits; the first that does not ends it.
  auto add = [&](int written) {
    // snprintf returns the length it wanted: with capacity 100 and n at 90, a line of 25 makes n
    // 115. Writing must then stop, as capacity - n would be negative.
    n = written < 0 ? -1 : n + written;
    return n >= 0 && n < capacity;
  };
  if (n < 0 || n >= capacity) return n;
  if (h.contentType) {
    bool fits;
    if (h.contentLength < 0)
      fits = add(snprintf(out + n, capacity - n, "Content-Type: %s\r\nTransfer-Encoding: chunked\r\n", h.contentType));
    else if (h.lengthFirst)
      fits = add(snprintf(out + n, capacity - n, "Content-Length: %lld\r\nContent-Type: %s\r\n", h.contentLength,
                          h.contentType));
    else
      fits = add(snprintf(out + n, capacity - n, "Content-Type: %s\r\nContent-Length: %lld\r\n", h.contentType,
                          h.contentLength));
    if (!fits) return n;
  }
  add(snprintf(out + n, capacity - n, "Connection: %s\r\n", h.connection));
  return n;
}

int RequestHeadRoom(int fixedRoom, const char* target) {
  size_t length = target ? std::strlen(target) : 0;
  if (length > static_cast<size_t>(kHttpMaxRequestTarget)) return -1;
  // A target of 1500 bytes is 476 beyond the 1024 already counted in fixedRoom, so the room grows
  // by 476.
  int beyond = static_cast<int>(length) - kHttpInlineTarget;
  return beyond > 0 ? fixedRoom + beyond : fixedRoom;
}

bool ZHttpHeadBuffer::Allocate(int size) {
  // Refusing a second call keeps the first block from being lost without a wipe.
  if (size <= 0 || bytes) return false;
  bytes = static_cast<char*>(ZAlloc(static_cast<size_t>(size)));
  if (bytes) capacity = size;
  return bytes != nullptr;
}

ZHttpHeadBuffer::~ZHttpHeadBuffer() {
  if (!bytes) return;
  // Wipes the full capacity, since the buffer does not record how much was written, and does so
  // before the memory is given back.
  SecureZero(bytes, static_cast<size_t>(capacity));
  ZFree(bytes);
}

}  // namespace zulvar
