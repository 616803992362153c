/*
 * Decides whether a stapled OCSP response speaks for a given leaf certificate, and yields the
 * status it states. OcspVerifyResponse unwraps the nested DER, finds the first entry whose serial
 * and two hashes match the leaf and its issuer, checks the time window, and only then tests
 * signatures, first with the issuer's key and then with certificates carried in the response.
 * Parsed elements point into the caller's buffer, which must stay unchanged during the call.
 * Cursors advance as they read, so the Next calls must follow the field order of the encoding.
 */
#include "ZClasses/X509/ZOcsp.h"

#include <cstring>

#include "ZClasses/Crypto/ZCryptoBytes.h"
#include "ZClasses/Crypto/ZSha1.h"
#include "ZClasses/Crypto/ZSha256.h"
#include "ZClasses/Crypto/ZSha512.h"
#include "ZClasses/X509/ZCertChecks.h"
#include "ZClasses/X509/ZCertExtensions.h"
#include "ZClasses/X509/ZCertParse.h"
#include "ZClasses/X509/ZCertSignature.h"
#include "ZClasses/X509/ZDer.h"

namespace zulvar {

namespace {

constexpr uint8_t kOidOcspBasic[] = {0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x30, 0x01, 0x01};
constexpr uint8_t kOidSha1[] = {0x2B, 0x0E, 0x03, 0x02, 0x1A};
constexpr uint8_t kOidSha256[] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01};
constexpr uint8_t kOidSha384[] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02};
constexpr uint8_t kOidSha512[] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03};
constexpr uint8_t kOidOcspSigning[] = {0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x03, 0x09};

constexpr int32_t kMinResponseLength = 8;
constexpr uint8_t kTagEnumerated = 0x0A;
// The same byte as kTagExplicit1; position decides the meaning. It names the responder where the
// ResponderID is expected and wraps extensions at the end of a structure.
constexpr uint8_t kTagResponderByName = 0xA1;
constexpr uint8_t kTagResponderByKey = 0xA2;
constexpr uint8_t kTagExplicit0 = 0xA0;
constexpr uint8_t kTagExplicit1 = 0xA1;
constexpr int32_t kKeyHashLength = 20;

// The OCSP header rule: like the certificate rule, but one to three length
// bytes with no minimality requirement.
bool OcspReadHeader(const uint8_t* p, int32_t available, ZDerElement* out) {
  if (!p || available < 2) return false;
  const uint8_t tag = p[0];
  if ((tag & 0x1F) == 0x1F) return false;
  int32_t header = 2;
  uint32_t length = p[1];
  if (p[1] >= 0x80) {
    // 0x80 is the indefinite form, which DER forbids; above 0x83 the length would need four or
    // more bytes. Three bytes give at most 16,777,215, so the int32_t casts and the sum below
    // cannot overflow.
    if (p[1] == 0x80 || p[1] > 0x83) return false;
    const int count = p[1] & 0x7F;
    header = 2 + count;
    if (header > available) return false;
    length = 0;
    // Big-endian: 30 82 01 0A gives count 2, header 4 and length 0x010A = 266, so totalLength is
    // 270.
    for (int i = 0; i < count; ++i) length = (length << 8) | p[2 + i];
  }
  if (static_cast<int64_t>(length) > static_cast<int64_t>(available) - header) return false;
  out->start = p;
  out->contents = p + header;
  out->contentLength = static_cast<int32_t>(length);
  out->totalLength = header + static_cast<int32_t>(length);
  out->tag = tag;
  return true;
}

// Moves the cursor only when the header reads and the contents fit; on failure the cursor and out
// keep their old values. A null out skips an element.
bool Next(ZDerCursor& c, ZDerElement* out) {
  ZDerElement e;
  if (!OcspReadHeader(c.p, c.left, &e)) return false;
  c.p += e.totalLength;
  c.left -= e.totalLength;
  if (out) *out = e;
  return true;
}

bool Next(ZDerCursor& c, uint8_t tag, ZDerElement* out) { return c.PeekTag() == tag && Next(c, out); }

// responseExtensions / singleExtensions: every entry well formed, none
// critical (a critical extension is one this client cannot honour).
bool ExtensionsAcceptable(const ZDerElement& wrapper) {
  ZDerCursor w(wrapper);
  ZDerElement list;
  if (!Next(w, kDerSequence, &list) || !w.AtEnd()) return false;
  ZDerCursor entries(list);
  while (!entries.AtEnd()) {
    ZDerElement entry, oid, value;
    if (!Next(entries, kDerSequence, &entry)) return false;
    ZDerCursor e(entry);
    if (!Next(e, kDerOid, &oid) || oid.contentLength < 1) return false;
    if (e.PeekTag() == kDerBoolean) {
      ZDerElement flag;
      // An explicit FALSE passes although DER would omit the default; any non-zero byte means
      // critical and fails the whole list.
      if (!Next(e, &flag) || flag.contentLength != 1 || flag.contents[0] != 0x00) return false;
    }
    if (!Next(e, kDerOctetString, &value) || !e.AtEnd()) return false;
  }
  return true;
}

// Views into the response bytes, filled by ParseSingle; nothing here owns memory. nextUpdate is
// meaningful only when hasNextUpdate is true.
struct Single {
  ZDerElement hashOid, nameHash, keyHash, serial;
  uint8_t statusTag = 0;
  ZDerElement thisUpdate, nextUpdate;
  bool hasNextUpdate = false;
};

// On false, s may be partly filled, so it must be used only after success.
bool ParseSingle(const ZDerElement& element, Single* s) {
  ZDerCursor c(element);
  ZDerElement certId, hashAlg, status;
  if (!Next(c, kDerSequence, &certId)) return false;
  ZDerCursor id(certId);
  if (!Next(id, kDerSequence, &hashAlg)) return false;
  ZDerCursor alg(hashAlg);
  if (!Next(alg, kDerOid, &s->hashOid)) return false;
  if (!Next(id, kDerOctetString, &s->nameHash) || !Next(id, kDerOctetString, &s->keyHash)) return false;
  if (!Next(id, kDerInteger, &s->serial)) return false;
  // The status is a choice marked by a context-specific tag. Only the tag range is checked here;
  // the caller maps the number. AtEnd fails because thisUpdate must follow.
  if (c.PeekTag() < 0x80 || c.PeekTag() > 0xBF || !Next(c, &status) || c.AtEnd()) return false;
  s->statusTag = status.tag;
  if (!Next(c, kDerGeneralizedTime, &s->thisUpdate)) return false;
  if (c.PeekTag() == kTagExplicit0) {
    ZDerElement wrapper;
    if (!Next(c, &wrapper)) return false;
    ZDerCursor w(wrapper);
    if (!Next(w, kDerGeneralizedTime, &s->nextUpdate) || !w.AtEnd()) return false;
    s->hasNextUpdate = true;
  }
  if (!c.AtEnd()) {
    ZDerElement extensions;
    if (!Next(c, kTagExplicit1, &extensions) || !c.AtEnd()) return false;
    if (!ExtensionsAcceptable(extensions)) return false;
  }
  return true;
}

// Integer contents without their leading zero bytes (at least one byte left).
void StripZeros(const uint8_t** p, int32_t* n) {
  while (*n > 1 && (*p)[0] == 0x00) {
    ++*p;
    --*n;
  }
}

// Compares serials without their padding: 00 8F 12 in one encoding equals 8F 12 in the other.
// Lengths are compared before memcmp, so neither buffer is read past its end.
bool SameSerial(const ZDerElement& responseSerial, const uint8_t* leafSerial, int32_t leafLength) {
  const uint8_t* a = responseSerial.contents;
  int32_t an = responseSerial.contentLength;
  if (an < 1 || leafLength < 1) return false;
  StripZeros(&a, &an);
  StripZeros(&leafSerial, &leafLength);
  return an == leafLength && memcmp(a, leafSerial, static_cast<size_t>(an)) == 0;
}

// Recomputes the digest with the algorithm the CertID itself names. n is 0 for an unsupported OID,
// and the n > 0 test keeps that from matching an empty expected hash.
bool HashMatches(const ZDerElement& oid, const uint8_t* data, int32_t length, const ZDerElement& expected) {
  uint8_t digest[64];
  const int32_t n = OcspCertIdHash(oid.contents, oid.contentLength, data, length, digest);
  return n > 0 && n == expected.contentLength && memcmp(digest, expected.contents, static_cast<size_t>(n)) == 0;
}

// A delegated responder: issued directly by the leaf's issuer, named by the
// ResponderID, fit and certified for OCSP signing, valid now, and its key
// verifies the response.
bool DelegatedSigner(const uint8_t* cert, int32_t certLength, const uint8_t* issuerSubject,
                     int32_t issuerSubjectLength, const ZCertPublicKey& issuerKey, uint8_t ridTag,
                     const ZDerElement& rid, const uint8_t* time14, const uint8_t* sigOid, int32_t sigOidLength,
                     const ZDerElement& tbs, const uint8_t* sig, int32_t sigLength) {
  const uint8_t* name;
  int32_t nameLength;
  if (!CertGetIssuer(cert, certLength, &name, &nameLength)) return false;
  if (nameLength != issuerSubjectLength || memcmp(name, issuerSubject, static_cast<size_t>(nameLength)) != 0)
    return false;
  if (!OcspResponderMatches(ridTag, rid.contents, rid.contentLength, cert, certLength)) return false;
  if (CertHasUnknownCriticalExtension(cert, certLength)) return false;
  if (!CertCheckKeyUsage(cert, certLength, kKeyUsageDigitalSignature, true)) return false;
  if (!VerifyCertSignature(cert, certLength, &issuerKey)) return false;
  // Without this purpose check, an ordinary certificate from the same issuer could answer for its
  // siblings.
  if (!CertHasExtKeyUsage(cert, certLength, kOidOcspSigning, sizeof kOidOcspSigning)) return false;
  if (!CertCheckValidity(cert, certLength, time14)) return false;
  ZCertPublicKey own;
  memset(&own, 0, sizeof own);
  if (!ParseCertPublicKey(cert, certLength, &own)) return false;
  // The signature covers the whole tbs element, tag and length included, hence start and
  // totalLength rather than contents.
  return VerifySignatureByOid(&own, sigOid, sigOidLength, tbs.start, tbs.totalLength, sig, sigLength);
}

}  // namespace

int32_t OcspCertIdHash(const uint8_t* oid, int32_t oidLength, const uint8_t* data, int32_t length, uint8_t* out) {
  if (!oid || !data || !out || oidLength < 1 || length < 0) return 0;
  if (oidLength == static_cast<int32_t>(sizeof kOidSha1)) {
    if (memcmp(oid, kOidSha1, sizeof kOidSha1) != 0) return 0;
    Sha1(data, length, out);
    return 20;
  }
  // The three SHA-2 OIDs have equal length and differ only in the last byte, so one length test
  // covers them.
  if (oidLength != static_cast<int32_t>(sizeof kOidSha256)) return 0;
  if (memcmp(oid, kOidSha256, sizeof kOidSha256) == 0) {
    Sha256(data, length, out);
    return 32;
  }
  if (memcmp(oid, kOidSha384, sizeof kOidSha384) == 0) {
    Sha384Once(data, length, out);
    return 48;
  }
  if (memcmp(oid, kOidSha512, sizeof kOidSha512) == 0) {
    Sha512Once(data, length, out);
    return 64;
  }
  return 0;
}

bool OcspResponderMatches(uint8_t tag, const uint8_t* contents, int32_t length, const uint8_t* cert,
                          int32_t certLength) {
  if (!contents || !cert || length < 1 || certLength < 1) return false;
  if (tag == kTagResponderByName) {
    const uint8_t* subject;
    int32_t subjectLength;
    if (!CertGetSubject(cert, certLength, &subject, &subjectLength)) return false;
    // Byte equality, with no case folding or other name normalization: a name encoded differently
    // does not match.
    return subjectLength == length && memcmp(subject, contents, static_cast<size_t>(length)) == 0;
  }
  if (tag == kTagResponderByKey) {
    if (length < 2) return false;
    ZDerCursor c(contents, length);
    ZDerElement hash;
    // byKey wraps an OCTET STRING: in the short form, 04 14 and 20 hash bytes make 22 bytes of
    // contents, with nothing after them.
    if (!Next(c, kDerOctetString, &hash) || !c.AtEnd() || hash.contentLength != kKeyHashLength) return false;
    const uint8_t* bits;
    int32_t bitsLength;
    if (!CertGetPublicKeyBits(cert, certLength, &bits, &bitsLength)) return false;
    uint8_t digest[kKeyHashLength];
    Sha1(bits, bitsLength, digest);
    return memcmp(digest, hash.contents, kKeyHashLength) == 0;
  }
  return false;
}

bool OcspVerifyResponse(const uint8_t* response, int32_t length, const uint8_t* leaf, int32_t leafLength,
                        const uint8_t* issuer, int32_t issuerLength, const uint8_t* time14, int32_t* status) {
  // Set before the argument checks, so each failure below leaves -1 without touching it again.
  if (status) *status = -1;
  if (!response || length < kMinResponseLength || !leaf || leafLength < 1 || !issuer || issuerLength < 1 ||
      !time14 || !status)
    return false;

  // OCSPResponse: status, then the basic response inside its wrappers.
  ZDerCursor top(response, length);
  ZDerElement outer, responseStatus, bytesWrapper, bytesSeq, type, octets, basic;
  if (!Next(top, kDerSequence, &outer) || outer.contentLength < 2) return false;
  ZDerCursor o(outer);
  if (!Next(o, kTagEnumerated, &responseStatus) || responseStatus.contentLength < 1) return false;
  if (responseStatus.contents[0] != 0) return false;  // only "successful" carries a response
  if (!Next(o, kTagExplicit0, &bytesWrapper)) return false;
  ZDerCursor bw(bytesWrapper);
  if (!Next(bw, kDerSequence, &bytesSeq)) return false;
  ZDerCursor bs(bytesSeq);
  if (!Next(bs, kDerOid, &type) || !DerContentsEqual(type, kOidOcspBasic, sizeof kOidOcspBasic)) return false;
  if (!Next(bs, kDerOctetString, &octets)) return false;
  ZDerCursor oc(octets);
  if (!Next(oc, kDerSequence, &basic)) return false;

  // BasicOCSPResponse: signed data, algorithm, signature, optional certs.
  ZDerCursor b(basic);
  ZDerElement tbs, sigAlg, sigOid, signature;
  if (!Next(b, kDerSequence, &tbs)) return false;
  if (!Next(b, kDerSequence, &sigAlg) || sigAlg.contentLength < 2) return false;
  ZDerCursor sa(sigAlg);
  if (!Next(sa, kDerOid, &sigOid)) return false;
  // The first content byte of a BIT STRING counts unused bits; a signature is whole bytes, so it
  // must be 0, and at least one signature byte must follow.
  if (!Next(b, kDerBitString, &signature) || signature.contentLength < 2 || signature.contents[0] != 0x00)
    return false;
  ZDerCursor certs;  // empty unless a well-formed list follows
  // A malformed certificate list is not an error here: certs stays empty and the issuer's own
  // signature can still verify the response.
  if (b.PeekTag() == kTagExplicit0) {
    ZDerElement wrapper, list;
    if (Next(b, &wrapper)) {
      ZDerCursor w(wrapper);
      if (Next(w, kDerSequence, &list)) certs = ZDerCursor(list);
    }
  }

  // ResponseData.
  ZDerCursor rd(tbs);
  if (rd.PeekTag() == kTagExplicit0 && !Next(rd, nullptr)) return false;
  ZDerElement rid, producedAt, responses;
  if (rd.PeekTag() != kTagResponderByName && rd.PeekTag() != kTagResponderByKey) return false;
  if (!Next(rd, &rid)) return false;
  if (!Next(rd, kDerGeneralizedTime, &producedAt)) return false;
  if (!Next(rd, kDerSequence, &responses)) return false;
  if (!rd.AtEnd()) {
    ZDerElement extensions;
    if (!Next(rd, kTagExplicit1, &extensions) || !rd.AtEnd()) return false;
    if (!ExtensionsAcceptable(extensions)) return false;
  }

  // A CertID names the leaf by its serial plus hashes of its issuer's name and key, so the name
  // comes from the leaf and the key bits from the issuer certificate.
  const uint8_t *serial, *issuerName, *keyBits;
  int32_t serialLength, issuerNameLength, keyBitsLength;
  if (!CertGetSerial(leaf, leafLength, &serial, &serialLength)) return false;
  if (!CertGetIssuer(leaf, leafLength, &issuerName, &issuerNameLength)) return false;
  if (!CertGetPublicKeyBits(issuer, issuerLength, &keyBits, &keyBitsLength)) return false;

  // The first SingleResponse about the leaf decides.
  ZDerCursor singles(responses);
  if (singles.AtEnd()) return false;
  Single match;
  bool found = false;
  // Entries about other certificates are passed over, but a malformed one met before the match
  // fails the response. Entries after the match are not parsed.
  while (!singles.AtEnd() && !found) {
    ZDerElement element;
    Single s;
    if (!Next(singles, kDerSequence, &element) || !ParseSingle(element, &s)) return false;
    if (!SameSerial(s.serial, serial, serialLength)) continue;
    // Serials are unique only within one issuer, so both hashes must match as well.
    if (!HashMatches(s.hashOid, issuerName, issuerNameLength, s.nameHash)) continue;
    if (!HashMatches(s.hashOid, keyBits, keyBitsLength, s.keyHash)) continue;
    match = s;
    found = true;
  }
  if (!found) return false;
  // Tags 0x80, 0xA1 and 0x82 reduce to 0, 1 and 2, the kOcspStatus values; higher numbers are
  // refused.
  const int32_t tagNumber = match.statusTag & 0x1F;
  if (tagNumber > kOcspStatusUnknown) return false;

  // memcmp orders times correctly only as fixed-width digits with the most significant part first,
  // so time14 must have that form and kCertTimeTextLength bytes. A time equal to either bound is
  // accepted.
  uint8_t thisUpdate[kCertTimeTextLength], nextUpdate[kCertTimeTextLength];
  if (!NormalizeCertTime(match.thisUpdate.contents, match.thisUpdate.contentLength, true, thisUpdate)) return false;
  if (memcmp(thisUpdate, time14, kCertTimeTextLength) > 0) return false;
  if (match.hasNextUpdate) {
    if (!NormalizeCertTime(match.nextUpdate.contents, match.nextUpdate.contentLength, true, nextUpdate)) return false;
    if (memcmp(nextUpdate, time14, kCertTimeTextLength) < 0) return false;
  }

  // The signer: the issuer itself, or a delegated responder it certified.
  ZCertPublicKey issuerKey;
  memset(&issuerKey, 0, sizeof issuerKey);
  const uint8_t* issuerSubject;
  int32_t issuerSubjectLength;
  if (!ParseCertPublicKey(issuer, issuerLength, &issuerKey)) return false;
  if (!CertGetSubject(issuer, issuerLength, &issuerSubject, &issuerSubjectLength)) return false;
  const uint8_t* sig = signature.contents + 1;
  const int32_t sigLength = signature.contentLength - 1;
  // The ResponderID must name the issuer before its key is tried; otherwise && skips the signature
  // check and the carried certificates are consulted.
  bool verified = OcspResponderMatches(rid.tag, rid.contents, rid.contentLength, issuer, issuerLength) &&
                  VerifySignatureByOid(&issuerKey, sigOid.contents, sigOid.contentLength, tbs.start,
                                       tbs.totalLength, sig, sigLength);
  // Candidates are tried in the order carried, and the first that passes ends the loop. An
  // unsuitable one is skipped, while an element that does not read as a SEQUENCE fails the
  // response.
  while (!verified && !certs.AtEnd()) {
    ZDerElement cert;
    if (!Next(certs, kDerSequence, &cert)) return false;
    verified = DelegatedSigner(cert.start, cert.totalLength, issuerSubject, issuerSubjectLength, issuerKey, rid.tag,
                               rid, time14, sigOid.contents, sigOid.contentLength, tbs, sig, sigLength);
  }
  // *status is written only past this point, so a caller never sees a status from an unverified
  // response.
  if (!verified) return false;
  *status = tagNumber;
  return true;
}

}  // namespace zulvar
