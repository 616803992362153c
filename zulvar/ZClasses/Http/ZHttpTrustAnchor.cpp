// Trust anchors checked before use: each PEM block or DER certificate
// parsed and judged by the same anchor rules the stores apply when they
// load (ZCertAnchor.h), plus the one the stores leave to the chain: a
// certificate that cannot issue is only an anchor for itself.
#include "ZClasses/Http/ZHttpTrustAnchor.h"

#include <cstring>

#include "ZClasses/Core/ZByteArray.h"
#include "ZClasses/Text/ZStdLib.h"
#include "ZClasses/Tls/ZTlsConfig.h"
#include "ZClasses/X509/ZCertAnchor.h"
#include "ZClasses/X509/ZCertChecks.h"
#include "ZClasses/X509/ZCertParse.h"
#include "ZClasses/X509/ZPem.h"

namespace zulvar {

namespace {

// Where AddTrustAnchor looks for PEM text, and the largest certificate a
// PEM block may decode to (the stores' own bound is smaller).
constexpr int kPemSearchWindow = 256;
constexpr int kCertMax = 65536;

const char kBeginCert[] = "-----BEGIN CERTIFICATE-----";
const char kEndCert[] = "-----END CERTIFICATE-----";
constexpr int kBeginLength = sizeof kBeginCert - 1;
constexpr int kEndLength = sizeof kEndCert - 1;

// Null when der can anchor a chain now, else why not.
const char* AnchorProblem(const uint8_t* der, int length) {
  ZCertPublicKey record;
  std::memset(&record, 0, sizeof record);
  if (!ParseCertPublicKey(der, length, &record)) return "a certificate that does not parse";
  if (record.anchorRefusal != kCertOk) return CertFailureText(static_cast<ZCertFailure>(record.anchorRefusal));
  uint8_t now[kCertTimeTextLength];
  CertTimeNow(now);
  if ((record.anchorFlags & kAnchorPolicyRead) != 0) {
    if (std::memcmp(now, record.anchorNotBefore, kCertTimeTextLength) < 0) return "a certificate not valid yet";
    if (std::memcmp(now, record.anchorNotAfter, kCertTimeTextLength) > 0) return "an expired certificate";
  }
  if (record.anchorFlags & kAnchorCannotIssue) {
    const uint8_t *issuer, *subject;
    int32_t issuerLength, subjectLength;
    bool selfIssued = CertGetIssuer(der, length, &issuer, &issuerLength) &&
                      CertGetSubject(der, length, &subject, &subjectLength) && issuerLength == subjectLength &&
                      std::memcmp(issuer, subject, static_cast<size_t>(issuerLength)) == 0;
    if (!selfIssued) return "a certificate that is not a CA";
  }
  return nullptr;
}

bool HasPemMarker(const uint8_t* bytes, int length) {
  for (int i = 0; i < kPemSearchWindow && i + 10 <= length; i++) {
    if (std::memcmp(bytes + i, "-----BEGIN", 10) == 0) return true;
  }
  return false;
}

void SetReason(ZString* reason, const char* text) {
  if (reason) *reason = ZString(text);
}

}  // namespace

bool CheckTrustAnchor(const uint8_t* bytes, int length, ZString* reason) {
  if (!bytes || length < 1) {
    SetReason(reason, "empty");
    return false;
  }
  if (HasPemMarker(bytes, length)) {
    ZByteArray der(kCertMax);
    if (der.Size() != kCertMax) {
      SetReason(reason, "out of memory");
      return false;
    }
    const char* first = nullptr;
    for (int at = 0; at + kBeginLength <= length;) {
      if (std::memcmp(bytes + at, kBeginCert, kBeginLength) != 0) {
        at++;
        continue;
      }
      int end = at + kBeginLength;
      while (end + kEndLength <= length && std::memcmp(bytes + end, kEndCert, kEndLength) != 0) end++;
      if (end + kEndLength > length) break;
      int n = PemDecode(bytes + at, end + kEndLength - at, "CERTIFICATE", der.MutableData(), kCertMax);
      const char* why = n > 0 ? AnchorProblem(der.Data(), n) : "a PEM block that does not decode";
      if (!why) return true;
      if (!first) first = why;
      at = end + kEndLength;
    }
    SetReason(reason, first ? first : "no PEM certificate");
    return false;
  }
  ZCertPublicKey record;
  std::memset(&record, 0, sizeof record);
  if (ParseCertPublicKey(bytes, length, &record)) {
    const char* why = AnchorProblem(bytes, length);
    if (why) SetReason(reason, why);
    return why == nullptr;
  }
  // Neither PEM nor a certificate: the configuration's own reading finds a
  // bare Ed25519 key or nothing.
  ZTlsConfig probe;
  if (probe.AddTrustAnchor(bytes, length)) return true;
  SetReason(reason, "no certificate and no Ed25519 key");
  return false;
}

}  // namespace zulvar
