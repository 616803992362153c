// Request set-up shared by the plain and the TLS paths: the URL taken apart,
// the Host header's value and the request head's opening lines.
#pragma once

#include <cstdint>

#include "ZClasses/Core/ZString.h"

namespace zulvar {

// The URL of one request, taken apart once when the request starts (and
// once for each redirect's target); the request's steps read this value.
// A URL is "https://" or "http://" (as written, lower case), then what
// SplitHttpAuthority accepts, with no byte at or below 0x20 and no 0x7F
// anywhere. There is no userinfo: SplitHttpAuthority refuses an '@'.
struct ZHttpRequestUrl {
  ZString text;      // the URL as given (an HTTP proxy's request target)
  bool parsed = false;
  bool https = false;
  ZString host;      // as SplitHttpAuthority gives it (IDN in ASCII, no brackets)
  uint16_t port = 0; // the one given, else 443 or 80
  ZString target;    // path and query, beginning with '/'; no fragment

  // Takes url apart into this value; false (parsed false) for a null URL
  // and whatever the rules above refuse.
  bool Parse(const char* url);
};

// The Host value into out: an IPv6 literal in brackets, ":port" unless the
// port is defaultPort. snprintf's result (what is longer than capacity - 1
// is cut).
int FormatHostValue(char* out, int capacity, const ZString& host, uint16_t port, uint16_t defaultPort);

// The heap bytes of one request head, which may carry cookies and
// credentials: wiped and freed on every way out; capacity 0 while the
// memory is not there.
struct ZHttpHeadBuffer {
  char* bytes = nullptr;
  int capacity = 0;
  ZHttpHeadBuffer() = default;
  // size bytes; false for a size <= 0, a second call or no memory.
  bool Allocate(int size);
  ~ZHttpHeadBuffer();
  ZHttpHeadBuffer(const ZHttpHeadBuffer&) = delete;
  ZHttpHeadBuffer& operator=(const ZHttpHeadBuffer&) = delete;
};

// What the opening lines of a request head say.
struct ZHttpHeadStart {
  // The request line's method and target, the Host value and User-Agent;
  // "Accept: */*" unless extraHeaders (the caller's own lines) carry an
  // Accept line; no body; "Connection: close".
  ZHttpHeadStart(const char* method, const char* target, const char* hostValue, const char* userAgent,
                 const ZString& extraHeaders);
  // A body of type (null or empty: application/octet-stream) and length
  // (negative: chunked). lengthFirst puts Content-Length before Content-Type
  // (the TLS paths' order for a body held in memory).
  void SetBody(const char* type, long long length, bool lengthFirst);

  const char* method;
  const char* target;
  const char* hostValue;
  const char* userAgent;
  const char* accept;
  const char* contentType = nullptr;
  long long contentLength = -1;
  bool lengthFirst = false;
  const char* connection = "close";
};

// The request line, Host, User-Agent, the Accept line, for a body its
// Content-Type with Content-Length or "Transfer-Encoding: chunked", and
// Connection, each line ended by CR LF, into out. The length written;
// capacity or more (or -1) when the lines do not fit.
int FormatHeadStart(char* out, int capacity, const ZHttpHeadStart& head);

// A request target up to this long fits the fixed room of a request head;
// a longer one (a redirect may give any target the response head limit
// allows) brings the room for what it holds beyond this.
constexpr int kHttpInlineTarget = 1024;
// A longer target is refused ("request target over N bytes").
constexpr int kHttpMaxRequestTarget = 262144;
// The room of a request head: fixedRoom, plus what target holds beyond
// kHttpInlineTarget; -1 when target is longer than kHttpMaxRequestTarget.
int RequestHeadRoom(int fixedRoom, const char* target);

}  // namespace zulvar
