/*
 * Decides whether a certificate names the host a client asked for, using the subjectAltName
 * extension alone; the subject field is never consulted. CertMatchesHost fetches the name list,
 * then tries to read the host text as an IPv6 or IPv4 address. A host that parses is compared as
 * bytes with the iPAddress entries, and other text is compared with the dNSName entries, so one
 * host is never tried both ways. Every failure, including a certificate without alternative names,
 * ends in false.
 */
#include "ZClasses/X509/ZCertHostMatch.h"

#include <cstring>

#include "ZClasses/X509/ZCertExtensions.h"
#include "ZClasses/X509/ZCertParse.h"

namespace zulvar {

namespace {

// GeneralName tags (context-specific, primitive).
constexpr uint8_t kGeneralNameDns = 0x82;
constexpr uint8_t kGeneralNameIp = 0x87;

// Folds ASCII letters only and ignores the locale, so bytes from 0x80 up must match exactly.
uint8_t Fold(uint8_t c) { return (c >= 'A' && c <= 'Z') ? static_cast<uint8_t>(c + 32) : c; }

bool EqualFolded(const uint8_t* a, const uint8_t* b, int32_t n) {
  for (int32_t i = 0; i < n; ++i) {
    if (Fold(a[i]) != Fold(b[i])) return false;
  }
  return true;
}

// The n > 0 test comes first so that memchr is not called for an empty range.
bool Contains(const uint8_t* p, int32_t n, uint8_t c) { return n > 0 && memchr(p, c, static_cast<size_t>(n)); }

int HexValue(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A wildcard pattern "*.label.label..." standing for one leftmost label.
bool WildcardMatches(const uint8_t* pattern, int32_t n, const uint8_t* host, int32_t hostLength) {
  // The star has to be the whole first label, so "*w.example.com" stops here.
  if (n < 4 || pattern[1] != '.') return false;
  if (Contains(pattern + 1, n - 1, '*')) return false;
  if (pattern[2] == '.' || pattern[n - 1] == '.') return false;
  bool dotAfterSecond = false;
  for (int32_t i = 2; i < n; ++i) {
    if (pattern[i] == '.') {
      if (pattern[i - 1] == '.') return false;
      dotAfterSecond = true;
    }
  }
  if (!dotAfterSecond) return false;  // at least two labels after the wildcard
  const void* dot = memchr(host, '.', static_cast<size_t>(hostLength));
  if (!dot) return false;
  const int32_t l = static_cast<int32_t>(static_cast<const uint8_t*>(dot) - host);
  if (l < 1) return false;
  if (hostLength - l != n - 1) return false;
  return EqualFolded(host + l, pattern + 1, n - 1);
}

bool MatchName(const uint8_t* names, int32_t namesLength, const uint8_t* host, int32_t hostLength) {
  const bool hostHasStar = Contains(host, hostLength, '*');
  ZDerCursor c(names, namesLength);
  for (int32_t seen = 0; !c.AtEnd(); ++seen) {
    // Entries of other kinds count towards the limit too, and a list that goes on past it fails
    // the match.
    if (seen >= kSubjectAltNameEntryLimit) return false;
    ZDerElement e;
    if (!c.Next(&e)) return false;
    if (e.tag != kGeneralNameDns || e.contentLength < 1 || e.contentLength > kDnsNameMaxLength) continue;
    // A star in the host is no wildcard; without this test the host "*.example.com" would match a
    // pattern of the same text.
    if (hostHasStar) continue;
    if (e.contents[0] != '*') {
      // A star anywhere but at the front, as in "w*.example.com", makes the entry unusable rather
      // than a literal name.
      if (Contains(e.contents, e.contentLength, '*')) continue;
      if (e.contentLength == hostLength && EqualFolded(e.contents, host, hostLength)) return true;
    } else if (WildcardMatches(e.contents, e.contentLength, host, hostLength)) {
      return true;
    }
  }
  return false;
}

// An address host matches iPAddress entries only (a malformed one fails the
// match): a dNSName holding the address's text is a name, not an address,
// and RFC 6125 never compares an address with one.
bool MatchAddress(const uint8_t* names, int32_t namesLength, const uint8_t* address, int32_t addressLength) {
  ZDerCursor c(names, namesLength);
  for (int32_t seen = 0; !c.AtEnd() && seen < kSubjectAltNameEntryLimit; ++seen) {
    ZDerElement e;
    if (!c.Next(&e)) return false;
    if (e.tag != kGeneralNameIp) continue;
    if (e.contentLength != 4 && e.contentLength != 16) return false;
    // Lengths must agree, so an IPv4 host never matches a 16-byte entry, not even one holding the
    // mapped form of the same address.
    if (e.contentLength == addressLength && memcmp(e.contents, address, static_cast<size_t>(addressLength)) == 0)
      return true;
  }
  return false;
}

}  // namespace

// Hands out names.contents itself without copying it, and writes the outputs only on success.
bool CertGetSubjectAltNames(const uint8_t* cert, int32_t length, const uint8_t** out, int32_t* outLength) {
  ZDerCursor c;
  if (!out || !outLength || !CertCursorAfterSpki(cert, length, &c)) return false;
  ZDerElement extensions;
  do {
    if (!c.Next(&extensions)) return false;
  } while (extensions.tag != kDerExtensionsTag);
  ZDerCursor outer(extensions);
  ZDerElement list;
  if (!outer.Next(kDerSequence, &list)) return false;
  ZDerCursor entries(list);
  while (!entries.AtEnd()) {
    ZDerElement entry, oid;
    if (!entries.Next(kDerSequence, &entry)) return false;
    ZDerCursor e(entry);
    // Other extensions are passed over without reading their values. The first subjectAltName
    // decides: if it is malformed the function fails instead of looking for another.
    if (!e.Next(kDerOid, &oid) || !OidIs(oid, kOidSubjectAltName)) continue;
    if (e.PeekTag() == kDerBoolean && !e.Next(nullptr)) return false;
    ZDerElement value, names;
    if (!e.Next(kDerOctetString, &value) || !e.AtEnd() || value.contentLength <= 1) return false;
    ZDerCursor v(value);
    if (!v.Next(kDerSequence, &names) || !v.AtEnd()) return false;
    *out = names.contents;
    *outLength = names.contentLength;
    return true;
  }
  return false;
}

bool ParseIPv4Octets(const uint8_t* text, int32_t length, uint8_t* out4) {
  if (!text || length < 1 || !out4) return false;
  uint8_t octets[4];
  int32_t part = 0, digits = 0, value = 0;
  // Runs one step past the text so that the end closes the last octet just as a dot does.
  // "1.2.3.4." therefore fails, because the end finds no digits after the last dot.
  for (int32_t i = 0; i <= length; ++i) {
    if (i == length || text[i] == '.') {
      if (digits == 0 || part >= 4) return false;
      octets[part++] = static_cast<uint8_t>(value);
      digits = 0;
      value = 0;
      continue;
    }
    const uint8_t ch = text[i];
    if (ch < '0' || ch > '9') return false;
    if (digits == 1 && value == 0) return false;  // leading zero: octal to the resolver
    if (++digits > 3) return false;
    value = value * 10 + (ch - '0');
    if (value > 255) return false;
  }
  if (part != 4) return false;
  memcpy(out4, octets, 4);
  return true;
}

bool ParseIPv6Octets(const uint8_t* text, int32_t length, uint8_t* out16) {
  if (!text || length < 1 || !out16) return false;
  uint8_t bytes[16];
  int32_t count = 0;
  // Byte offset in bytes[] where "::" stood, or -1 while none has been seen.
  int32_t compression = -1;
  int32_t i = 0;
  if (length == 2 && text[0] == ':' && text[1] == ':') {
    memset(out16, 0, 16);
    return true;
  }
  if (text[0] == ':') {
    if (length < 2 || text[1] != ':') return false;
    compression = 0;
    i = 2;
  }
  while (i < length) {
    // One group: hex digits up to ':' or the end, or a dotted IPv4 tail.
    int32_t j = i;
    while (j < length && text[j] != ':' && text[j] != '.') ++j;
    if (j < length && text[j] == '.') {
      if (count + 4 > 16) return false;
      // The IPv4 parser gets all the remaining text, so a dotted part can only come last.
      if (!ParseIPv4Octets(text + i, length - i, bytes + count)) return false;
      count += 4;
      i = length;
      break;
    }
    const int32_t digits = j - i;
    if (digits < 1 || digits > 4) return false;
    uint32_t group = 0;
    for (int32_t k = i; k < j; ++k) {
      const int h = HexValue(text[k]);
      if (h < 0) return false;
      group = (group << 4) | static_cast<uint32_t>(h);
    }
    if (count + 2 > 16) return false;
    bytes[count++] = static_cast<uint8_t>(group >> 8);
    bytes[count++] = static_cast<uint8_t>(group);
    if (j == length) {
      i = j;
      break;
    }
    // text[j] == ':'
    if (j + 1 < length && text[j + 1] == ':') {
      // A second "::" would leave it open how many zeros each one stands for.
      if (compression >= 0) return false;
      compression = count;
      i = j + 2;
    } else {
      if (j + 1 == length) return false;  // a single trailing ':'
      i = j + 1;
    }
  }
  if (compression < 0) {
    if (count != 16) return false;
    memcpy(out16, bytes, 16);
    return true;
  }
  memset(out16, 0, 16);
  // Groups before the gap go to the front and the rest to the end, with the zeros from memset
  // between them. "fe80::1" gives count 4 and compression 2, so tail is 2: fe 80 lands in bytes
  // 0-1 and 00 01 in bytes 14-15.
  memcpy(out16, bytes, static_cast<size_t>(compression));
  const int32_t tail = count - compression;
  memcpy(out16 + 16 - tail, bytes + compression, static_cast<size_t>(tail));
  return true;
}

bool CertMatchesHost(const uint8_t* cert, int32_t length, const uint8_t* host, int32_t hostLength) {
  if (!cert || !host || hostLength < 1) return false;
  const uint8_t* names;
  int32_t namesLength;
  if (!CertGetSubjectAltNames(cert, length, &names, &namesLength)) return false;
  const uint8_t* literal = host;
  int32_t literalLength = hostLength;
  bool bracketOk = true;
  if (host[0] == '[') {
    if (hostLength >= 3 && host[hostLength - 1] == ']') {
      literal = host + 1;
      literalLength = hostLength - 2;
    } else {
      bracketOk = false;
    }
  }
  if (bracketOk) {
    uint8_t address[16];
    int32_t addressLength = 0;
    if (Contains(literal, literalLength, ':')) {
      if (ParseIPv6Octets(literal, literalLength, address)) addressLength = 16;
    } else if (ParseIPv4Octets(literal, literalLength, address)) {
      addressLength = 4;
    }
    if (addressLength > 0) return MatchAddress(names, namesLength, address, addressLength);
  }
  // Text that is no address, such as "1.2.3", is compared as a name, with any brackets still in
  // place.
  return MatchName(names, namesLength, host, hostLength);
}

}  // namespace zulvar
