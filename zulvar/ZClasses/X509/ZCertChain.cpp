#include "ZClasses/X509/ZCertChain.h"

#include <cstring>

#include "ZClasses/Crypto/PublicKey/ZEd25519.h"
#include "ZClasses/Crypto/ZSha256.h"
#include "ZClasses/X509/ZCertChecks.h"
#include "ZClasses/X509/ZCertExtensions.h"
#include "ZClasses/X509/ZCertHostMatch.h"
#include "ZClasses/X509/ZCertSignature.h"

namespace zulvar {

namespace {

constexpr int32_t kFieldIssuer = 2;
constexpr int32_t kFieldSubject = 4;
constexpr uint8_t kOidEd25519[] = {0x2B, 0x65, 0x70};

bool ArgumentsValid(const uint8_t* const* certs, const int32_t* lengths, int32_t count, const uint8_t* host,
                    int32_t hostLength, const uint8_t* time14) {
  if (!certs || !lengths || !host || !time14 || count < 1 || hostLength < 1) return false;
  if (count > kMaxChainCertificates) return false;
  for (int32_t i = 0; i < count; ++i) {
    if (!certs[i] || lengths[i] < 1) return false;
  }
  return true;
}

// Steps shared by both drivers: validity of every certificate, the leaf
// rules and the host.
bool CheckLeafAndTimes(const uint8_t* const* certs, const int32_t* lengths, int32_t count, const uint8_t* host,
                       int32_t hostLength, const uint8_t* time14) {
  for (int32_t i = 0; i < count; ++i) {
    if (!CertCheckValidity(certs[i], lengths[i], time14)) return false;
  }
  if (!CertCheckLeaf(certs[0], lengths[0], count)) return false;
  return CertMatchesHost(certs[0], lengths[0], host, hostLength);
}

// The issuer named by the lower certificate is the subject of the upper one,
// byte for byte.
bool NamesLink(const uint8_t* lower, int32_t lowerLength, const uint8_t* upper, int32_t upperLength) {
  const uint8_t *issuer, *subject;
  int32_t issuerLength, subjectLength;
  uint8_t issuerTag, subjectTag;
  if (!CertGetTbsField(lower, lowerLength, kFieldIssuer, &issuer, &issuerLength, &issuerTag)) return false;
  if (!CertGetTbsField(upper, upperLength, kFieldSubject, &subject, &subjectLength, &subjectTag)) return false;
  if (issuerTag != kDerSequence || subjectTag != kDerSequence) return false;
  return issuerLength == subjectLength && memcmp(issuer, subject, static_cast<size_t>(issuerLength)) == 0;
}

}  // namespace

bool VerifyChainWithAnchor(const uint8_t* const* certs, const int32_t* lengths, int32_t count,
                           const ZCertPublicKey* anchor, const uint8_t* host, int32_t hostLength,
                           const uint8_t* time14) {
  if (!anchor || !ArgumentsValid(certs, lengths, count, host, hostLength, time14)) return false;
  if (!CheckLeafAndTimes(certs, lengths, count, host, hostLength, time14)) return false;
  for (int32_t j = 0; j + 1 < count; ++j) {
    if (!NamesLink(certs[j], lengths[j], certs[j + 1], lengths[j + 1])) return false;
    if (!CertCheckIssuer(certs[j + 1], lengths[j + 1], j, kKeyPurposeServerAuth)) return false;
    ZCertPublicKey issuerKey;
    memset(&issuerKey, 0, sizeof issuerKey);
    if (!ParseCertPublicKey(certs[j + 1], lengths[j + 1], &issuerKey)) return false;
    if (!VerifyCertSignature(certs[j], lengths[j], &issuerKey)) return false;
  }
  const uint8_t* last = certs[count - 1];
  const int32_t lastLength = lengths[count - 1];
  if (anchor->hasSubjectHash == 1) {
    const uint8_t* issuer;
    int32_t issuerLength;
    uint8_t tag;
    if (CertGetTbsField(last, lastLength, kFieldIssuer, &issuer, &issuerLength, &tag) && tag == kDerSequence &&
        issuerLength > 2) {
      uint8_t hash[32];
      Sha256(issuer, issuerLength, hash);
      if (memcmp(hash, anchor->subjectHash, sizeof hash) != 0) return false;
    }
  }
  return VerifyCertSignature(last, lastLength, anchor);
}

bool VerifyChainWithEd25519Key(const uint8_t* const* certs, const int32_t* lengths, int32_t count,
                               const uint8_t* key32, const uint8_t* host, int32_t hostLength, const uint8_t* time14) {
  if (!key32 || !ArgumentsValid(certs, lengths, count, host, hostLength, time14)) return false;
  if (!CheckLeafAndTimes(certs, lengths, count, host, hostLength, time14)) return false;
  for (int32_t j = 0; j + 1 < count; ++j) {
    if (!NamesLink(certs[j], lengths[j], certs[j + 1], lengths[j + 1])) return false;
    if (!CertCheckIssuer(certs[j + 1], lengths[j + 1], j, kKeyPurposeServerAuth)) return false;
    uint8_t issuerKey[32];
    if (!CertGetEd25519Key(certs[j + 1], lengths[j + 1], issuerKey)) return false;
    const uint8_t *tbs, *oid, *sig;
    int32_t tbsLength, oidLength, sigLength;
    if (!CertGetTbs(certs[j], lengths[j], &tbs, &tbsLength)) return false;
    if (!CertGetSignature(certs[j], lengths[j], &oid, &oidLength, &sig, &sigLength)) return false;
    if (oidLength != 3 || memcmp(oid, kOidEd25519, 3) != 0 || sigLength != 64) return false;
    if (!Ed25519Verify(issuerKey, tbs, tbsLength, sig)) return false;
  }
  return VerifyCertSignatureEd25519(certs[count - 1], lengths[count - 1], key32);
}

}  // namespace zulvar
