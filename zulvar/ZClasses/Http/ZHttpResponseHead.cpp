/*
 * Turns the header lines of an HTTP/1.x answer into ZHttpResponse fields and provides the buffer
 * that grows as bytes are collected. ParseResponseHeaders walks the block once, matching names
 * through HasHeaderPrefix and leaving the directives of Strict-Transport-Security to ParseHsts.
 * FindHeader searches rawHeaders instead, so it also reaches headers that have no field. MustClose
 * combines httpVersion with the two Connection flags, so SetVersionFromStatusLine and
 * ParseResponseHeaders must both have run before its answer counts.
 */
#include "ZClasses/Http/ZHttpResponseHead.h"

#include <cstring>

#include "ZClasses/Core/ZAlloc.h"
#include "ZClasses/Http/ZHttpResponse.h"
#include "ZClasses/Http/ZHttpText.h"
#include "ZClasses/Net/ZHttp1ResponseParser.h"

namespace zulvar {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// value[0..length) cut to cap bytes; an empty value leaves the field as it was.
void SetCapped(ZString* field, const char* value, int length, int cap) {
  if (length <= 0) return;
  *field = ZString(value, length < cap ? length : cap);
}

// Strict-Transport-Security: sets hstsMaxAge and hstsIncludeSubDomains.
void ParseHsts(const char* v, int n, ZHttpResponse* r) {
  // A malformed known directive or a missing max-age voids the whole header. "max-age=600;
  // includeSubDomains" gives 600 and 1, while "includeSubDomains" alone gives -1 and 0.
  bool valid = true, haveMaxAge = false, include = false;
  int64_t maxAge = -1;
  int start = 0;
  while (start <= n && valid) {
    int end = start;
    while (end < n && v[end] != ';') end++;
    int a = start, b = end;
    while (a < b && IsBlank(v[a])) a++;
    while (b > a && IsBlank(v[b - 1])) b--;
    int eq = a;
    while (eq < b && v[eq] != '=') eq++;
    int nameEnd = eq;
    while (nameEnd > a && IsBlank(v[nameEnd - 1])) nameEnd--;
    bool hasValue = eq < b;
    int va = hasValue ? eq + 1 : b, vb = b;
    while (va < vb && IsBlank(v[va])) va++;
    if (TokenEqualsNoCase(v + a, nameEnd - a, "max-age")) {
      if (haveMaxAge || !hasValue) {
        valid = false;
      } else {
        // Quotes are taken off in pairs; a lone one stays and fails the digit test.
        if (vb - va >= 2 && v[va] == '"' && v[vb - 1] == '"') {
          va++;
          vb--;
        }
        if (va == vb) valid = false;
        int64_t value = 0;
        // The limit is tested before multiplying, so int64_t cannot overflow. Once value is
        // INT64_MAX the test holds for each further digit, and the loop still checks that the rest
        // are digits.
        for (int i = va; valid && i < vb; i++) {
          if (v[i] < '0' || v[i] > '9') {
            valid = false;
          } else if (value > (INT64_MAX - (v[i] - '0')) / 10) {
            value = INT64_MAX;  // saturates
          } else {
            value = value * 10 + (v[i] - '0');
          }
        }
        haveMaxAge = true;
        maxAge = value;
      }
    } else if (TokenEqualsNoCase(v + a, nameEnd - a, "includesubdomains")) {
      if (hasValue) valid = false;
      include = true;
    }
    start = end + 1;
  }
  if (valid && haveMaxAge) {
    r->hstsMaxAge = maxAge;
    r->hstsIncludeSubDomains = include ? 1 : 0;
  } else {
    r->hstsMaxAge = -1;
    r->hstsIncludeSubDomains = 0;
  }
}

}  // namespace

// Both sides are folded, so prefix may be written in any case. A null text gives false, but prefix
// must not be null.
bool HasHeaderPrefix(const char* text, int length, const char* prefix) {
  int n = static_cast<int>(std::strlen(prefix));
  if (!text || length < n) return false;
  for (int i = 0; i < n; i++) {
    if (AsciiLower(text[i]) != AsciiLower(prefix[i])) return false;
  }
  return true;
}

// Each line's start, colon included, is compared with the known names. For a repeated text header
// the last non-empty value stays. Fields without a matching line keep what they held and the flags
// are only ever set to 1, so a reused response needs Reset first.
void ParseResponseHeaders(const char* lines, int length, ZHttpResponse* r, bool* badLength) {
  *badLength = false;
  bool haveLength = false;
  int64_t firstLength = -1;
  int pos = 0;
  while (pos < length) {
    int end = pos;
    while (end + 1 < length && !(lines[end] == '\r' && lines[end + 1] == '\n')) end++;
    // The scan looks at pairs and stops one byte short; a last line without CRLF runs to length.
    if (end + 1 >= length) end = length;
    const char* line = lines + pos;
    int n = end - pos;
    pos = end + 2;
    if (n == 0) continue;
    int colon = 0;
    while (colon < n && line[colon] != ':') colon++;
    int vs = colon + 1;
    while (vs < n && IsBlank(line[vs])) vs++;
    const char* v = line + vs;
    int vn = vs < n ? n - vs : 0;
    if (HasHeaderPrefix(line, n, "Content-Type:")) {
      SetCapped(&r->contentType, v, vn, 127);
    } else if (HasHeaderPrefix(line, n, "Content-Length:")) {
      int64_t value = ReadLenientLength(line + 15, n - 15);
      // The first readable length is the reference: "10" twice is accepted, "10" then "12" gives
      // -1. *badLength then stays set, so a later readable value cannot restore contentLength.
      if (value < 0 || (haveLength && value != firstLength)) {
        r->contentLength = -1;
        *badLength = true;
      } else {
        haveLength = true;
        firstLength = value;
        if (!*badLength) r->contentLength = value;
      }
    } else if (HasHeaderPrefix(line, n, "Location:")) {
      SetCapped(&r->location, v, vn, 1023);
    } else if (HasHeaderPrefix(line, n, "ETag:")) {
      SetCapped(&r->etag, v, vn, 127);
    } else if (HasHeaderPrefix(line, n, "Content-Encoding:")) {
      SetCapped(&r->contentEncoding, v, vn, 31);
    } else if (HasHeaderPrefix(line, n, "Server:")) {
      SetCapped(&r->server, v, vn, 63);
    } else if (HasHeaderPrefix(line, n, "Last-Modified:")) {
      SetCapped(&r->lastModified, v, vn, 63);
    } else if (HasHeaderPrefix(line, n, "Content-Range:")) {
      SetCapped(&r->contentRange, v, vn, 127);
    } else if (HasHeaderPrefix(line, n, "Set-Cookie:")) {
      SetCapped(&r->setCookie, v, vn, 511);
    } else if (HasHeaderPrefix(line, n, "Connection:")) {
      if (HasHeaderPrefix(v, vn, "close")) {
        r->connectionClose = 1;
      } else if (HeaderValueHasToken(v, vn, "keep-alive")) {
        r->connectionKeepAlive = 1;
      }
    } else if (HasHeaderPrefix(line, n, "Transfer-Encoding:")) {
      if (ValueNamesChunked(v, vn)) r->chunked = 1;
    } else if (HasHeaderPrefix(line, n, "Strict-Transport-Security:")) {
      ParseHsts(v, vn, r);
    }
  }
}

ZGrowBuffer::~ZGrowBuffer() { ZFree(data); }

bool ZGrowBuffer::Reserve(int64_t extra, int64_t ceiling) {
  // Summed in 64 bits, so a size near the 32-bit limit cannot wrap before the check below.
  int64_t need = static_cast<int64_t>(size) + extra;
  if (extra <= 0 || need <= capacity) return true;
  if (need > 0x7FFFFFFF) return false;
  // From an empty buffer, a need of 3000 doubles 1024 to 2048 to 4096. A ceiling of 3500 trims
  // that to 3500; a ceiling of 2000 trims it to the need, 3000.
  int64_t cap = capacity > 0 ? capacity : 1024;
  // Geometric at every size, so a body arriving in pieces is copied a
  // bounded number of times: doubling, then half again past 1 GiB.
  while (cap < need) cap = cap > 0x3FFFFFFF ? cap + cap / 2 : cap * 2;
  if (cap > 0x7FFFFFFF) cap = 0x7FFFFFFF;
  if (cap > ceiling) cap = ceiling > need ? ceiling : need;
  // The new block is filled before the old one is freed, so a failed allocation leaves the buffer
  // as it was. After success, pointers into the old data are invalid.
  auto* grown = static_cast<uint8_t*>(ZAlloc(static_cast<size_t>(cap)));
  if (!grown) return false;
  if (size > 0) std::memcpy(grown, data, static_cast<size_t>(size));
  ZFree(data);
  data = grown;
  capacity = static_cast<int32_t>(cap);
  return true;
}

// bytes must not point into this buffer: Reserve may free the old block before the copy.
bool ZGrowBuffer::Append(const void* bytes, int length) {
  if (length <= 0) return true;
  if (!Reserve(length)) return false;
  std::memcpy(data + size, bytes, static_cast<size_t>(length));
  size += length;
  return true;
}

void ZGrowBuffer::Consume(int count) {
  if (count <= 0) return;
  if (count >= size) {
    size = 0;
    return;
  }
  // The ranges may overlap, hence memmove: dropping 4 of 10 bytes shifts 6 down. The capacity
  // stays for reuse.
  std::memmove(data, data + count, static_cast<size_t>(size - count));
  size -= count;
}

// Texts are swapped, so o leaves with the old ones and releases them when it dies; numbers are
// copied. A field added to ZHttpResponse must be listed here too, or Reset, which works through
// this assignment, would not clear it.
ZHttpResponse& ZHttpResponse::operator=(ZHttpResponse&& o) noexcept {
  contentType.Swap(o.contentType);
  setCookie.Swap(o.setCookie);
  location.Swap(o.location);
  contentRange.Swap(o.contentRange);
  etag.Swap(o.etag);
  lastModified.Swap(o.lastModified);
  contentEncoding.Swap(o.contentEncoding);
  server.Swap(o.server);
  rawHeaders.Swap(o.rawHeaders);
  body.Swap(o.body);
  httpVersion.Swap(o.httpVersion);
  status = o.status;
  contentLength = o.contentLength;
  connectMs = o.connectMs;
  nameLookupMs = o.nameLookupMs;
  setupMs = o.setupMs;
  preTransferMs = o.preTransferMs;
  redirectMs = o.redirectMs;
  firstByteMs = o.firstByteMs;
  serverWaitMs = o.serverWaitMs;
  totalMs = o.totalMs;
  chunked = o.chunked;
  connectionClose = o.connectionClose;
  connectionKeepAlive = o.connectionKeepAlive;
  redirectCount = o.redirectCount;
  hstsMaxAge = o.hstsMaxAge;
  hstsIncludeSubDomains = o.hstsIncludeSubDomains;
  newConnection = o.newConnection;
  tlsVerifyError = o.tlsVerifyError;
  truncated = o.truncated;
  return *this;
}

void ZHttpResponse::Reset() {
  ZHttpResponse fresh;
  *this = static_cast<ZHttpResponse&&>(fresh);
}

// Gives the first match, unlike ParseResponseHeaders, where the last value stays. *value is empty
// when name is null or absent from the block.
void ZHttpResponse::FindHeader(ZString* value, const char* name) const {
  *value = ZString();
  if (!name) return;
  int nameLength = static_cast<int>(std::strlen(name));
  const char* p = rawHeaders.Data();
  int length = rawHeaders.Length();
  int pos = 0;
  while (pos < length) {
    int end = pos;
    while (end < length && p[end] != '\r' && p[end] != '\n') end++;
    int n = end - pos;
    // n > nameLength proves that the byte tested for ':' lies inside the line. That ':' keeps
    // "Server" from matching "Server-Timing:".
    if (n > nameLength && p[pos + nameLength] == ':' && HasHeaderPrefix(p + pos, n, name)) {
      int v = pos + nameLength + 1;
      while (v < end && IsBlank(p[v])) v++;
      *value = ZString(p + v, end - v);
      return;
    }
    pos = end;
    while (pos < length && (p[pos] == '\r' || p[pos] == '\n')) pos++;
  }
}

// HTTP/1.0 closes unless keep-alive was stated; other versions, an empty one included, stay open
// unless the peer said close.
bool ZHttpResponse::MustClose() const {
  if (connectionClose) return true;
  return SameBytes(httpVersion, "1.0") && !connectionKeepAlive;
}

void ZHttpResponse::SetVersionFromStatusLine(const char* line, int length) {
  if (!HasHeaderPrefix(line, length, "HTTP/")) {
    httpVersion = ZString();
    return;
  }
  // "HTTP/1.1 200 OK" stops at the space with i at 8 and gives "1.1"; at most 8 version bytes are
  // taken.
  int i = 5;
  while (i < length && line[i] != ' ' && i - 5 < 8) i++;
  httpVersion = ZString(line + 5, i - 5);
}

}  // namespace zulvar
