/*
 * Decides whether a leaf-first chain of DER certificates leads to a given anchor, which is either
 * a parsed ZCertPublicKey or a bare Ed25519 key. Both drivers first check arguments, dates, the
 * leaf rules and the host, then climb the chain link by link, verifying each certificate with the
 * key of the next, then apply the issuers' name constraints and finally verify the last
 * certificate with the anchor. The first broken rule ends the work and is reported through why.
 * Nothing is kept between calls; the one anchor-specific part is the name, limits and constraints
 * that a ZCertPublicKey can carry.
 */
#include "ZClasses/X509/ZCertChain.h"

#include <cstring>

#include "ZClasses/Crypto/PublicKey/ZEd25519.h"
#include "ZClasses/Crypto/ZSha256.h"
#include "ZClasses/X509/ZCertAnchor.h"
#include "ZClasses/X509/ZCertChecks.h"
#include "ZClasses/X509/ZCertExtensions.h"
#include "ZClasses/X509/ZCertHostMatch.h"
#include "ZClasses/X509/ZCertNameConstraints.h"
#include "ZClasses/X509/ZCertSignature.h"

namespace zulvar {

namespace {

// Positions as CertGetTbsField counts them: the serial number is 0 and the optional version is not
// counted, which puts the validity at 3, between these two.
constexpr int32_t kFieldIssuer = 2;
constexpr int32_t kFieldSubject = 4;
constexpr uint8_t kOidEd25519[] = {0x2B, 0x65, 0x70};
// A Name element with no RDN: 30 00.
constexpr int32_t kEmptyNameLength = 2;

bool ArgumentsValid(const uint8_t* const* certs, const int32_t* lengths, int32_t count, const uint8_t* host,
                    int32_t hostLength, const uint8_t* time14) {
  if (!certs || !lengths || !host || !time14 || count < 1 || hostLength < 1) return false;
  // Bounds the loops over the arrays below and the signature checks that follow, whatever count is
  // passed in.
  if (count > kMaxChainCertificates) return false;
  for (int32_t i = 0; i < count; ++i) {
    if (!certs[i] || lengths[i] < 1) return false;
  }
  return true;
}

// Per-certificate rules of the extension list (no extension twice, no
// critical Subject Key Identifier) for every certificate of the chain.
bool CheckExtensionLists(const uint8_t* const* certs, const int32_t* lengths, int32_t count, ZCertFailure* why) {
  for (int32_t i = 0; i < count; ++i) {
    const ZCertFailure f = CertCheckExtensionList(certs[i], lengths[i]);
    if (f != kCertOk) return Refuse(why, f);
  }
  return true;
}

// Steps shared by both drivers: validity of every certificate, the leaf
// rules, the host and the leaf's key size.
bool CheckLeafAndTimes(const uint8_t* const* certs, const int32_t* lengths, int32_t count, const uint8_t* host,
                       int32_t hostLength, const uint8_t* time14, ZCertFailure* why) {
  for (int32_t i = 0; i < count; ++i) {
    // The dates of the whole chain are tested before any signature, so one expired intermediate
    // refuses the chain even when every signature is good.
    if (!CertCheckValidity(certs[i], lengths[i], time14)) return Refuse(why, kCertFailValidity);
  }
  if (!CheckExtensionLists(certs, lengths, count, why)) return false;
  // CertCheckLeaf needs count because a leaf that is a CA is tolerated only when it stands alone.
  if (!CertCheckLeaf(certs[0], lengths[0], count, why)) return false;
  if (!CertMatchesHost(certs[0], lengths[0], host, hostLength)) return Refuse(why, kCertFailHost);
  ZCertPublicKey leafKey;
  memset(&leafKey, 0, sizeof leafKey);
  if (!ParseCertPublicKey(certs[0], lengths[0], &leafKey)) return Refuse(why, kCertFailMalformed);
  // The link loops measure only the keys of certs[1] and up, so the leaf's own key has to be
  // measured here.
  return CertKeyLongEnough(&leafKey) || Refuse(why, kCertFailRsaKeySize);
}

// The issuer named by the lower certificate is the subject of the upper one,
// byte for byte. An empty issuer name (30 00) names no issuer: it never links,
// whatever the upper subject is.
ZCertFailure NameLinkFailure(const uint8_t* lower, int32_t lowerLength, const uint8_t* upper, int32_t upperLength) {
  const uint8_t *issuer, *subject;
  int32_t issuerLength, subjectLength;
  uint8_t issuerTag, subjectTag;
  if (!CertGetTbsField(lower, lowerLength, kFieldIssuer, &issuer, &issuerLength, &issuerTag)) return kCertFailMalformed;
  if (!CertGetTbsField(upper, upperLength, kFieldSubject, &subject, &subjectLength, &subjectTag))
    return kCertFailMalformed;
  if (issuerTag != kDerSequence || subjectTag != kDerSequence) return kCertFailMalformed;
  // The lengths include the tag and length bytes, so an empty name measures 2 and not 0. Testing
  // this before the comparison keeps an empty issuer from matching an empty subject.
  if (issuerLength <= kEmptyNameLength) return kCertFailEmptyIssuerName;
  // The length test must come first: memcmp reads issuerLength bytes from both names.
  const bool same = issuerLength == subjectLength && memcmp(issuer, subject, static_cast<size_t>(issuerLength)) == 0;
  return same ? kCertOk : kCertFailIssuerName;
}

bool NamesLink(const uint8_t* lower, int32_t lowerLength, const uint8_t* upper, int32_t upperLength) {
  return NameLinkFailure(lower, lowerLength, upper, upperLength) == kCertOk;
}

// The last certificate of the chain names the anchor as its issuer: a
// non-empty issuer whose hash is the anchor's subject hash. Only a bare-key
// anchor (no certificate, so no name) skips the test; an anchor certificate
// with an empty subject issues nothing.
ZCertFailure AnchorNameFailure(const uint8_t* last, int32_t lastLength, const ZCertPublicKey* anchor) {
  // Both conditions are needed to skip the test: a record with policy fields but no subject hash
  // goes on and is refused below as an unknown issuer.
  if ((anchor->anchorFlags & kAnchorPolicyRead) == 0 && anchor->hasSubjectHash != 1) return kCertOk;
  const uint8_t* issuer;
  int32_t issuerLength;
  uint8_t tag;
  if (!CertGetTbsField(last, lastLength, kFieldIssuer, &issuer, &issuerLength, &tag) || tag != kDerSequence)
    return kCertFailMalformed;
  if (issuerLength <= kEmptyNameLength) return kCertFailEmptyIssuerName;
  if (anchor->hasSubjectHash != 1) return kCertFailUnknownIssuer;
  uint8_t hash[32];
  // The hash covers the whole issuer element, tag and length included, so subjectHash only matches
  // when it was taken over the same bytes of the anchor's subject.
  Sha256(issuer, issuerLength, hash);
  return memcmp(hash, anchor->subjectHash, sizeof hash) == 0 ? kCertOk : kCertFailUnknownIssuer;
}

// Links the certificate to itself, which compares names only and says nothing about who signed it.
// A certificate with an empty issuer does not count as self-issued, so ApplyConstraints does not
// exempt it.
bool SelfIssued(const uint8_t* cert, int32_t length) { return NamesLink(cert, length, cert, length); }

// One set of name constraints over the certificates below their owner
// (certs[0..below)): the leaf always, intermediates unless self-issued (a
// CA's own key rollover certificates are not names it certifies).
bool ApplyConstraints(const uint8_t* constraints, int32_t constraintsLength, bool critical,
                      const uint8_t* const* certs, const int32_t* lengths, int32_t below, ZCertFailure* why) {
  for (int32_t j = 0; j < below; ++j) {
    // The j > 0 test keeps the leaf under the constraints even when it is self-issued; otherwise a
    // server certificate could escape them by naming itself as issuer.
    if (j > 0 && SelfIssued(certs[j], lengths[j])) continue;
    const ZCertFailure f = CertCheckNameConstraints(constraints, constraintsLength, critical, certs[j], lengths[j]);
    if (f != kCertOk) return Refuse(why, f);
  }
  return true;
}

// The name constraints of every issuer in the chain.
bool CheckChainConstraints(const uint8_t* const* certs, const int32_t* lengths, int32_t count, ZCertFailure* why) {
  // Each issuer limits everything below it. In a chain of 3, certs[1] constrains the leaf, and
  // certs[2] constrains the leaf and certs[1]. The leaf's own nameConstraints are not read here,
  // since it issues nothing.
  for (int32_t i = 1; i < count; ++i) {
    ZDerElement constraints;
    bool critical = false;
    const int found = CertGetNameConstraints(certs[i], lengths[i], &constraints, &critical);
    if (found < 0) return Refuse(why, kCertFailNameConstraintsMalformed);
    if (found == 0) continue;
    if (!ApplyConstraints(constraints.start, constraints.totalLength, critical, certs, lengths, i, why)) return false;
  }
  return true;
}

// The chain is the anchor's own certificate alone: self-issued, with the
// anchor's key and subject.
bool AnchorIsLeaf(const uint8_t* const* certs, const int32_t* lengths, int32_t count, const ZCertPublicKey* anchor) {
  // A true result makes CheckAnchorUse skip the CA, path length and purpose limits, so names alone
  // are not enough: the key has to match the anchor's as well.
  if (count != 1 || !SelfIssued(certs[0], lengths[0])) return false;
  ZCertPublicKey leaf;
  memset(&leaf, 0, sizeof leaf);
  if (!ParseCertPublicKey(certs[0], lengths[0], &leaf) || leaf.kind != anchor->kind) return false;
  if (leaf.hasSubjectHash != anchor->hasSubjectHash ||
      memcmp(leaf.subjectHash, anchor->subjectHash, sizeof leaf.subjectHash) != 0)
    return false;
  // Each key kind has its own field in the record, so only the field that belongs to the kind is
  // compared. A kind without a case here never counts as the anchor.
  switch (leaf.kind) {
    case ZCertKeyEd25519: return memcmp(leaf.ed25519Key, anchor->ed25519Key, sizeof leaf.ed25519Key) == 0;
    case ZCertKeyP256: return memcmp(leaf.p256Key, anchor->p256Key, sizeof leaf.p256Key) == 0;
    case ZCertKeyP384: return memcmp(leaf.p384Key, anchor->p384Key, sizeof leaf.p384Key) == 0;
    case ZCertKeyP521: return memcmp(leaf.p521Key, anchor->p521Key, sizeof leaf.p521Key) == 0;
    case ZCertKeyRsa:
      // Equal lengths are established first, so the leaf's lengths are valid bounds for the
      // anchor's buffers too.
      return leaf.rsaModulusLength == anchor->rsaModulusLength &&
             leaf.rsaExponentLength == anchor->rsaExponentLength &&
             memcmp(leaf.rsaModulus, anchor->rsaModulus, static_cast<size_t>(leaf.rsaModulusLength)) == 0 &&
             memcmp(leaf.rsaExponent, anchor->rsaExponent, static_cast<size_t>(leaf.rsaExponentLength)) == 0;
    default: return false;
  }
}

}  // namespace

bool VerifyChainWithAnchor(const uint8_t* const* certs, const int32_t* lengths, int32_t count,
                           const ZCertPublicKey* anchor, const uint8_t* host, int32_t hostLength,
                           const uint8_t* time14, ZCertFailure* why) {
  if (!anchor || !ArgumentsValid(certs, lengths, count, host, hostLength, time14))
    return Refuse(why, kCertFailArguments);
  if (!CheckLeafAndTimes(certs, lengths, count, host, hostLength, time14, why)) return false;
  // For a chain of 3 this checks certs[0] against certs[1] and certs[1] against certs[2]; certs[2]
  // is left for the anchor. For a lone certificate the loop does not run and the anchor verifies
  // the leaf directly.
  for (int32_t j = 0; j + 1 < count; ++j) {
    const ZCertFailure link = NameLinkFailure(certs[j], lengths[j], certs[j + 1], lengths[j + 1]);
    if (link != kCertOk) return Refuse(why, link);
    // j is the number of intermediates below this issuer. certs[1] gets 0, so a path length of 0
    // is enough for it; certs[2] gets 1 and would be refused with the same limit.
    if (!CertCheckIssuer(certs[j + 1], lengths[j + 1], j, kKeyPurposeServerAuth, why)) return false;
    ZCertPublicKey issuerKey;
    memset(&issuerKey, 0, sizeof issuerKey);
    if (!ParseCertPublicKey(certs[j + 1], lengths[j + 1], &issuerKey)) return Refuse(why, kCertFailMalformed);
    if (!CertKeyLongEnough(&issuerKey)) return Refuse(why, kCertFailRsaKeySize);
    if (!VerifyCertSignature(certs[j], lengths[j], &issuerKey)) return Refuse(why, kCertFailSignature);
  }
  if (!CheckChainConstraints(certs, lengths, count, why)) return false;
  const uint8_t* last = certs[count - 1];
  const int32_t lastLength = lengths[count - 1];
  const ZCertFailure named = AnchorNameFailure(last, lastLength, anchor);
  if (named != kCertOk) return Refuse(why, named);
  // An anchor with the right name but another key did not issue this chain, so the failure is
  // reported as an unknown issuer and not as a bad signature.
  if (!VerifyCertSignature(last, lastLength, anchor)) return Refuse(why, kCertFailUnknownIssuer);
  // The anchor's limits come after its signature: a refusal then speaks of
  // the anchor that really issued the chain.
  const ZCertFailure use = CheckAnchorUse(anchor, count, AnchorIsLeaf(certs, lengths, count, anchor), time14);
  if (use != kCertOk) return Refuse(why, use);
  // A certificate anchor had its key measured by ReadAnchorPolicy, but a bare-key record carries
  // no refusal, and for it this is the test that counts.
  if (!CertKeyLongEnough(anchor)) return Refuse(why, kCertFailRsaKeySize);
  if (anchor->anchorConstraintsLength > 0 &&
      !ApplyConstraints(anchor->anchorConstraints, anchor->anchorConstraintsLength,
                        (anchor->anchorFlags & kAnchorConstraintsCritical) != 0, certs, lengths, count, why))
    return false;
  return true;
}

bool VerifyChainWithEd25519Key(const uint8_t* const* certs, const int32_t* lengths, int32_t count,
                               const uint8_t* key32, const uint8_t* host, int32_t hostLength, const uint8_t* time14,
                               ZCertFailure* why) {
  if (!key32 || !ArgumentsValid(certs, lengths, count, host, hostLength, time14))
    return Refuse(why, kCertFailArguments);
  if (!CheckLeafAndTimes(certs, lengths, count, host, hostLength, time14, why)) return false;
  for (int32_t j = 0; j + 1 < count; ++j) {
    const ZCertFailure link = NameLinkFailure(certs[j], lengths[j], certs[j + 1], lengths[j + 1]);
    if (link != kCertOk) return Refuse(why, link);
    if (!CertCheckIssuer(certs[j + 1], lengths[j + 1], j, kKeyPurposeServerAuth, why)) return false;
    uint8_t issuerKey[32];
    // An issuer whose key is not Ed25519 ends the chain here and is reported as a signature
    // failure.
    if (!CertGetEd25519Key(certs[j + 1], lengths[j + 1], issuerKey)) return Refuse(why, kCertFailSignature);
    const uint8_t *tbs, *oid, *sig;
    int32_t tbsLength, oidLength, sigLength;
    if (!CertGetTbs(certs[j], lengths[j], &tbs, &tbsLength)) return Refuse(why, kCertFailMalformed);
    if (!CertGetSignature(certs[j], lengths[j], &oid, &oidLength, &sig, &sigLength))
      return Refuse(why, kCertFailMalformed);
    // Ed25519Verify takes no signature length, so exactly 64 bytes must be ensured before the
    // call. The OID length is tested before memcmp for the same reason.
    if (oidLength != 3 || memcmp(oid, kOidEd25519, 3) != 0 || sigLength != 64) return Refuse(why, kCertFailSignature);
    if (!Ed25519Verify(issuerKey, tbs, tbsLength, sig)) return Refuse(why, kCertFailSignature);
  }
  if (!CheckChainConstraints(certs, lengths, count, why)) return false;
  // With only a key there is no anchor name or policy to consult, so this signature alone ties the
  // chain to the configured key.
  return VerifyCertSignatureEd25519(certs[count - 1], lengths[count - 1], key32) ||
         Refuse(why, kCertFailUnknownIssuer);
}

}  // namespace zulvar
