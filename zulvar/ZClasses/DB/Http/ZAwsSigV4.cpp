/*
 * Builds the Authorization header value that AWS Signature Version 4 asks for. The request is
 * first brought into one canonical text, with encoded path, sorted query and sorted headers; its
 * hash goes into the string to sign, and a chain of HMACs turns the secret into the key that signs
 * it. The server rebuilds the same text from the request it receives, so a single differing byte
 * in order, case or escaping makes the signature fail. The functions keep no state between calls.
 */
#include "ZClasses/DB/Http/ZAwsSigV4.h"

#include <cstring>

#include "ZClasses/Crypto/ZHmac.h"
#include "ZClasses/Crypto/ZSha256.h"
#include "ZClasses/Platform/ZPlatformHeap.h"
#include "ZClasses/Platform/ZPlatformTime.h"
#include "ZClasses/Text/ZStdLib.h"

namespace zulvar {

namespace {

constexpr char kLowerHex[] = "0123456789abcdef";
constexpr char kUpperHex[] = "0123456789ABCDEF";
constexpr int kKeyBytes = 32;

// The high half of each byte comes first, so 0x1F becomes "1f" and a 32-byte digest becomes 64
// characters. SigV4 wants lower case here, but upper case in percent escapes.
ZString Hex(const uint8_t* bytes, int n) {
  ZString out;
  for (int i = 0; i < n; i++) {
    out.AppendChar(kLowerHex[bytes[i] >> 4]);
    out.AppendChar(kLowerHex[bytes[i] & 15]);
  }
  return out;
}

// The unreserved set of RFC 3986. Plain ranges keep the answer independent of the locale.
bool IsUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// Works byte by byte, so a multi-byte UTF-8 character becomes several escapes. With keepSlash, as
// for paths, "a b/c" gives "a%20b/c"; without it, as for query parts, "a%20b%2Fc".
ZString UriEncode(const ZString& text, bool keepSlash) {
  ZString out;
  for (int i = 0; i < text.Length(); i++) {
    // The unsigned cast keeps c >> 4 within 0 to 15 for bytes above 127; a negative char would
    // index outside the digit table.
    unsigned char c = static_cast<unsigned char>(text.Data()[i]);
    if (IsUnreserved(c) || (keepSlash && c == '/')) {
      out.AppendChar(static_cast<char>(c));
    } else {
      out.AppendChar('%');
      out.AppendChar(kUpperHex[c >> 4]);
      out.AppendChar(kUpperHex[c & 15]);
    }
  }
  return out;
}

// Leading and trailing spaces and tabs removed, inner runs of spaces folded.
ZString Trimmed(const char* value) {
  int n = ZStrLen(value);
  int b = 0, e = n;
  while (b < e && (value[b] == ' ' || value[b] == '\t')) b++;
  while (e > b && (value[e - 1] == ' ' || value[e - 1] == '\t')) e--;
  ZString out;
  for (int i = b; i < e; i++) {
    // Compares with the input, not the output, so of a run only the first space is kept: "a   b"
    // becomes "a b". Tabs inside the value stay.
    if (value[i] == ' ' && i > b && value[i - 1] == ' ') continue;
    out.AppendChar(value[i]);
  }
  return out;
}

ZString Lower(const char* name) {
  ZString out;
  for (int i = 0; name[i]; i++) {
    char c = name[i];
    out.AppendChar(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
  }
  return out;
}

// Compares raw bytes, and a prefix sorts before the longer text, so "a" comes before "ab". The
// signature depends on this order.
int CompareBytes(const ZString& a, const ZString& b) {
  int n = a.Length() < b.Length() ? a.Length() : b.Length();
  int c = memcmp(a.Data(), b.Data(), static_cast<size_t>(n));
  if (c != 0) return c;
  return a.Length() < b.Length() ? -1 : (a.Length() > b.Length() ? 1 : 0);
}

struct Pair {
  ZString name;
  ZString value;
};

// Stable insertion sort: equal keys keep their order.
void SortPairs(Pair* pairs, int n, bool byValueToo) {
  for (int i = 1; i < n; i++) {
    Pair moving = pairs[i];
    int j = i - 1;
    for (; j >= 0; j--) {
      int c = CompareBytes(pairs[j].name, moving.name);
      // Query pairs with the same name are ordered by value; headers are compared by name alone.
      if (c == 0 && byValueToo) c = CompareBytes(pairs[j].value, moving.value);
      if (c <= 0) break;
      pairs[j + 1] = pairs[j];
    }
    pairs[j + 1] = moving;
  }
}

// For "b=2&a" the result is "a=&b=2": a name without "=" still gets one.
ZString CanonicalQuery(const char* query, bool decodeFirst) {
  if (!query || !*query) return ZString("");
  Pair pairs[kSigV4MaxQueryPairs];
  int count = 0;
  const char* p = query;
  for (;;) {
    const char* end = strchr(p, '&');
    int length = end ? static_cast<int>(end - p) : ZStrLen(p);
    if (count < kSigV4MaxQueryPairs) {
      ZString piece(p, length);
      // Splits at the first "=" only; a later one belongs to the value and is encoded, so "a=b=c"
      // becomes "a=b%3Dc".
      const char* eq = static_cast<const char*>(memchr(piece.Data(), '=', static_cast<size_t>(length)));
      ZString name = eq ? ZString(piece.Data(), static_cast<int>(eq - piece.Data())) : piece;
      ZString value = eq ? ZString(eq + 1, length - static_cast<int>(eq - piece.Data()) - 1) : ZString("");
      // Needed when the query is already encoded: "%20" would otherwise have its percent sign
      // encoded again and become "%2520".
      if (decodeFirst) {
        name = PercentDecode(name.Data());
        value = PercentDecode(value.Data());
      }
      pairs[count].name = UriEncode(name, false);
      pairs[count].value = UriEncode(value, false);
      count++;
    }
    if (!end) break;
    p = end + 1;
  }
  // Sorting comes after encoding because the order is defined on the encoded text.
  SortPairs(pairs, count, true);
  ZString out;
  for (int i = 0; i < count; i++) {
    if (i > 0) out.AppendChar('&');
    out.Append(pairs[i].name);
    out.AppendChar('=');
    out.Append(pairs[i].value);
  }
  return out;
}

}  // namespace

ZString Sha256Hex(const void* data, int length) {
  // Empty input gets a digest as well, since the canonical request carries a payload hash even
  // when there is no body.
  uint8_t digest[32];
  Sha256(length > 0 && data ? data : "", length > 0 && data ? length : 0, digest);
  return Hex(digest, 32);
}

ZString PercentDecode(const char* text) {
  ZString out;
  if (!text) return out;
  auto hexValue = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (int i = 0; text[i]; i++) {
    // The two checks run left to right, so a "%" near the end never causes a read past the
    // terminator. Decoding is a single pass: "%2520" becomes "%20" and is not decoded again.
    if (text[i] == '%' && text[i + 1] && text[i + 2]) {
      int hi = hexValue(text[i + 1]), lo = hexValue(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.AppendChar(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.AppendChar(text[i]);
  }
  return out;
}

ZString AmzDateText(int64_t unixSeconds) {
  ZCivilTime t{};
  // Negative times are clamped to zero, which gives "19700101T000000Z".
  UnixToCivil(static_cast<uint64_t>(unixSeconds < 0 ? 0 : unixSeconds), &t);
  char text[32];
  snprintf(text, sizeof text, "%04d%02d%02dT%02d%02d%02dZ", t.year, t.month, t.day, t.hour, t.minute, t.second);
  return ZString(text);
}

ZString SignAwsV4(const AwsSigV4Request& r) {
  if (!r.method || !r.host || !r.amzDate || !r.accessKey || !r.secretKey || !r.region || !r.service) {
    return ZString();
  }
  // The scope date is copied from the first 8 bytes further down, so they must exist.
  if (ZStrLen(r.amzDate) < 8) return ZString();

  Pair headers[kSigV4MaxHeaders];
  int count = 0;
  headers[count++] = {ZString("host"), Trimmed(r.host)};
  // This only takes the date and token out of the signed headers; amzDate still goes into the
  // string to sign and the scope, and so stays required.
  if (!r.omitDateAndToken) {
    headers[count++] = {ZString("x-amz-date"), ZString(r.amzDate)};
    if (r.securityToken && *r.securityToken) headers[count++] = {ZString("x-amz-security-token"), Trimmed(r.securityToken)};
  }
  for (int i = 0; i < r.extraHeaderCount && count < kSigV4MaxHeaders; i++) {
    if (!r.extraHeaderNames || !r.extraHeaderValues || !r.extraHeaderNames[i] || !r.extraHeaderValues[i]) continue;
    headers[count++] = {Lower(r.extraHeaderNames[i]), Trimmed(r.extraHeaderValues[i])};
  }
  // One loop then builds both the header lines and the name list, so their order agrees, as in
  // "host;x-amz-date".
  SortPairs(headers, count, false);
  ZString canonicalHeaders, signedHeaders;
  for (int i = 0; i < count; i++) {
    canonicalHeaders.Append(headers[i].name);
    canonicalHeaders.AppendChar(':');
    canonicalHeaders.Append(headers[i].value);
    canonicalHeaders.AppendChar('\n');
    if (i > 0) signedHeaders.AppendChar(';');
    signedHeaders.Append(headers[i].name);
  }

  ZString payloadHash = r.payloadHash && *r.payloadHash ? ZString(r.payloadHash)
                                                        : Sha256Hex(r.payload, r.payloadLength);
  ZString path(r.path ? r.path : "/");
  if (r.decodeFirst) path = PercentDecode(path.Data());

  ZString canonical(r.method);
  canonical.AppendChar('\n');
  canonical.Append(UriEncode(path, true));
  canonical.AppendChar('\n');
  canonical.Append(CanonicalQuery(r.query, r.decodeFirst));
  canonical.AppendChar('\n');
  canonical.Append(canonicalHeaders);
  // Each header line already ends in a newline, so this one makes the blank line that the format
  // has between the headers and the list of their names.
  canonical.AppendChar('\n');
  canonical.Append(signedHeaders);
  canonical.AppendChar('\n');
  canonical.Append(payloadHash);

  // The scope reads date/region/service/aws4_request. It appears in the string to sign and again
  // in the Credential field, and its parts feed the key chain in the same order.
  ZString date(r.amzDate, 8);
  ZString scope(date);
  scope.AppendChar('/');
  scope.AppendCStr(r.region);
  scope.AppendChar('/');
  scope.AppendCStr(r.service);
  scope.AppendCStr("/aws4_request");

  ZString toSign("AWS4-HMAC-SHA256\n");
  toSign.AppendCStr(r.amzDate);
  toSign.AppendChar('\n');
  toSign.Append(scope);
  toSign.AppendChar('\n');
  toSign.Append(Sha256Hex(canonical.Data(), canonical.Length()));

  // "AWS4" + secret, built at its final size so no shorter copy is left.
  int secretLength = ZStrLen(r.secretKey);
  ZString keyText;
  keyText.Reserve(secretLength + 4);
  keyText.AppendCStr("AWS4");
  keyText.AppendCStr(r.secretKey);
  uint8_t dateKey[kKeyBytes], regionKey[kKeyBytes], serviceKey[kKeyBytes], signingKey[kKeyBytes], signature[kKeyBytes];
  // Each HMAC output is the key of the next step, so the signing key holds only for this date,
  // region and service. The secret's own text is wiped as soon as the first step has used it.
  HmacSha256(keyText.Data(), keyText.Length(), date.Data(), date.Length(), dateKey);
  keyText.Wipe();
  HmacSha256(dateKey, kKeyBytes, r.region, ZStrLen(r.region), regionKey);
  HmacSha256(regionKey, kKeyBytes, r.service, ZStrLen(r.service), serviceKey);
  HmacSha256(serviceKey, kKeyBytes, "aws4_request", 12, signingKey);
  HmacSha256(signingKey, kKeyBytes, toSign.Data(), toSign.Length(), signature);

  ZString out("AWS4-HMAC-SHA256 Credential=");
  out.AppendCStr(r.accessKey);
  out.AppendChar('/');
  out.Append(scope);
  out.AppendCStr(", SignedHeaders=");
  out.Append(signedHeaders);
  out.AppendCStr(", Signature=");
  // The signature has to be turned into hex before the buffers below are zeroed.
  out.Append(Hex(signature, kKeyBytes));
  SecureZero(dateKey, sizeof dateKey);
  SecureZero(regionKey, sizeof regionKey);
  SecureZero(serviceKey, sizeof serviceKey);
  SecureZero(signingKey, sizeof signingKey);
  SecureZero(signature, sizeof signature);
  return out;
}

}  // namespace zulvar
