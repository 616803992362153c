/*
 * Holds the rules a single certificate must meet: dates, the extension list, and what
 * basicConstraints, keyUsage and extKeyUsage allow a leaf or an issuer to do. The chain code calls
 * these checks per certificate, and the anchor code shares the extension readers and time helpers.
 * The readers parse one extension's value strictly and leave the judgement to their callers, which
 * also reject repeated extensions. Input that cannot be parsed is refused. The functions keep no
 * state; CertCheckExtensionList is the one that allocates, and it frees its buffers before
 * returning.
 */
#include "ZClasses/X509/ZCertChecks.h"

#include <cstring>

#include "ZClasses/Core/ZAlloc.h"

#include "ZClasses/X509/ZCertExtensions.h"
#include "ZClasses/X509/ZCertParse.h"
#include "ZClasses/X509/ZCertSignature.h"

namespace zulvar {

namespace {

// The longest time NormalizeCertTime accepts is 15 bytes, 14 digits and a Z. Anything over this
// capacity is refused by CertGetValidityTimes and not cut short.
constexpr int32_t kRawTimeCapacity = 24;
constexpr int32_t kFieldIssuer = 2;
constexpr int32_t kFieldSubject = 4;
// Key-usage bits that make a key fit for a TLS server.
constexpr uint8_t kLeafKeyUsageMask =
    kKeyUsageDigitalSignature | kKeyUsageKeyEncipherment | kKeyUsageKeyAgreement;

bool AllDigits(const uint8_t* p, int32_t n) {
  for (int32_t i = 0; i < n; ++i) {
    if (p[i] < '0' || p[i] > '9') return false;
  }
  return true;
}

// The extensions the chain checks know; a critical one outside the set
// rejects the certificate.
bool KnownForChecks(const ZDerElement& oid) {
  // nameConstraints is left out on purpose of the callers: CertCheckIssuer and
  // CertHasUnknownCriticalExtension allow it themselves, while CertCheckLeaf does not, so a leaf
  // with critical nameConstraints is refused. Adding it here would change that.
  return OidIs(oid, kOidSubjectKeyIdentifier) || OidIs(oid, kOidKeyUsage) || OidIs(oid, kOidSubjectAltName) ||
         OidIs(oid, kOidBasicConstraints) || OidIs(oid, kOidCrlDistributionPoints) ||
         OidIs(oid, kOidCertificatePolicies) || OidIs(oid, kOidAuthorityKeyIdentifier) ||
         OidIs(oid, kOidExtKeyUsage);
}

bool SameTbsField(const uint8_t* cert, int32_t length, int32_t a, int32_t b) {
  const uint8_t *pa, *pb;
  int32_t na, nb;
  uint8_t ta, tb;
  if (!CertGetTbsField(cert, length, a, &pa, &na, &ta) || ta != kDerSequence) return false;
  if (!CertGetTbsField(cert, length, b, &pb, &nb, &tb) || tb != kDerSequence) return false;
  return na == nb && memcmp(pa, pb, static_cast<size_t>(na)) == 0;
}

// A lone server certificate may be its own authority only when it names
// itself as issuer and its own key verifies it.
bool SelfIssuedAndSigned(const uint8_t* cert, int32_t length) {
  if (!SameTbsField(cert, length, kFieldIssuer, kFieldSubject)) return false;
  ZCertPublicKey key;
  memset(&key, 0, sizeof key);
  if (!ParseCertPublicKey(cert, length, &key)) return false;
  // This shows only that the certificate was signed with the key it contains. It gives no trust;
  // the chain must still verify against an anchor.
  return VerifyCertSignature(cert, length, &key);
}

// An OID's content bytes hashed (FNV-1a) for the duplicate test.
uint32_t OidHash(const ZDerElement& oid) {
  uint32_t h = 2166136261u;
  // The product wraps modulo 2^32, which FNV-1a relies on. Two OIDs with the same hash cost an
  // extra probe but are not taken for duplicates, because the table lookup compares the OID bytes.
  for (int32_t i = 0; i < oid.contentLength; ++i) h = (h ^ oid.contents[i]) * 16777619u;
  return h;
}

int32_t CountExtensions(const uint8_t* cert, int32_t length) {
  ZCertExtensionWalk walk;
  // An unreadable or absent list counts as 0, and a walk that fails midway gives the entries read
  // so far. Reporting the error is left to the caller's own walk.
  if (walk.Begin(cert, length) != 1) return 0;
  ZCertExtension ext;
  int32_t count = 0;
  while (walk.Next(&ext) == 1) ++count;
  return count;
}

}  // namespace

// Walks the list twice, once to size the table and once to fill it. Each OID is hashed to a slot
// and compared with those already met on its probe path, so a repeat is found whatever lies
// between the two copies.
ZCertFailure CertCheckExtensionList(const uint8_t* cert, int32_t length) {
  if (!cert || length < 1) return kCertFailMalformed;
  ZCertExtensionWalk walk;
  const int begun = walk.Begin(cert, length);
  if (begun <= 0) return begun == 0 ? kCertOk : kCertFailMalformed;
  const int32_t count = CountExtensions(cert, length);
  // An open-addressing table of the OIDs seen, at most half full: every
  // extension costs one short probe sequence, so a certificate of many tiny
  // extensions stays linear.
  int32_t slots = 16;
  while (slots < 2 * count) slots *= 2;
  // slots is a power of two, so masking works as the remainder. With 9 extensions slots goes from
  // 16 to 32 and the mask is 31. Since the table never fills up, every probe reaches a free slot.
  const uint32_t mask = static_cast<uint32_t>(slots - 1);
  // A null entry marks a free slot, so the table has to start zeroed. Used entries point into
  // oids, which is allocated at full size and never moved while they are in use.
  auto** table = static_cast<const ZDerElement**>(ZCalloc(slots, sizeof(ZDerElement*)));
  auto* oids = static_cast<ZDerElement*>(ZCalloc(count > 0 ? count : 1, sizeof(ZDerElement)));
  // A failed allocation is reported as a malformed certificate, so running out of memory refuses
  // it instead of skipping the duplicate test.
  ZCertFailure result = table && oids ? kCertOk : kCertFailMalformed;
  ZCertExtension ext;
  int32_t seen = 0;
  int step = 0;
  while (result == kCertOk && (step = walk.Next(&ext)) == 1) {
    // Both walks read the same bytes, so seen stays below count.
    if (seen >= count) {
      // Leaves by break and not by return, so that both buffers are still freed below.
      result = kCertFailMalformed;
      break;
    }
    if (ext.critical && OidIs(ext.oid, kOidSubjectKeyIdentifier)) result = kCertFailCriticalSubjectKeyId;
    // ext is overwritten by the next step of the walk, so the OID element is copied to a place
    // that stays valid for later comparisons.
    oids[seen] = ext.oid;
    uint32_t at = OidHash(ext.oid) & mask;
    // Once result is set the probe stops at once, possibly on an occupied slot that is then
    // overwritten. That is harmless, because the outer loop ends too and the table is not read
    // again.
    for (; table[at] && result == kCertOk; at = (at + 1) & mask) {
      if (OidIs(*table[at], ext.oid.contents, ext.oid.contentLength)) result = kCertFailDuplicateExtension;
    }
    table[at] = &oids[seen++];
  }
  if (result == kCertOk && step < 0) result = kCertFailMalformed;
  ZFree(table);
  ZFree(oids);
  return result;
}

// The keyUsage BIT STRING inside its OCTET STRING: one element filling it,
// 2 or 3 content bytes, at most 7 unused bits which are zero. Gives the first
// key-usage byte.
bool ReadKeyUsageExtension(const ZCertExtension& ext, uint8_t* first) {
  ZDerCursor v(ext.value);
  ZDerElement bits;
  if (!v.Next(kDerBitString, &bits) || !v.AtEnd()) return false;
  if (bits.contentLength < 2 || bits.contentLength > 3) return false;
  // The first content byte tells how many low bits of the last byte are padding. For contents 05
  // A0 the mask is 1F and A0 & 1F is 0, so it passes; 05 A1 is refused because a padding bit is
  // set.
  const uint8_t unused = bits.contents[0];
  if (unused > 7) return false;
  if ((bits.contents[bits.contentLength - 1] & ((1u << unused) - 1u)) != 0) return false;
  *first = bits.contents[1];
  return true;
}

// The extKeyUsage list: a non-empty SEQUENCE filling the OCTET STRING whose
// elements are all OIDs.
bool ReadExtKeyUsageExtension(const ZCertExtension& ext, uint8_t purpose, bool anyCounts, bool* found) {
  // found is meaningful only when true is returned. Issuers and anchors pass anyCounts as true,
  // while the leaf check passes false and so demands the exact purpose.
  ZDerCursor v(ext.value);
  ZDerElement seq;
  if (!v.Next(kDerSequence, &seq) || !v.AtEnd() || seq.contentLength == 0) return false;
  uint8_t wanted[sizeof kOidKeyPurposePrefix + 1];
  memcpy(wanted, kOidKeyPurposePrefix, sizeof kOidKeyPurposePrefix);
  wanted[sizeof kOidKeyPurposePrefix] = purpose;
  *found = false;
  ZDerCursor list(seq);
  while (!list.AtEnd()) {
    ZDerElement oid;
    if (!list.Next(kDerOid, &oid)) return false;
    // A match does not end the loop, so a malformed entry after it still refuses the extension.
    if (OidIs(oid, wanted) || (anyCounts && OidIs(oid, kOidAnyExtendedKeyUsage))) *found = true;
  }
  return true;
}

// The basicConstraints SEQUENCE filling the OCTET STRING.
bool ReadBasicConstraintsExtension(const ZCertExtension& ext, bool* ca, int32_t* pathLength) {
  // An empty SEQUENCE is valid and gives ca false with a path length of -1, meaning no limit. The
  // outputs are to be used only when true is returned.
  ZDerCursor v(ext.value);
  ZDerElement seq;
  if (!v.Next(kDerSequence, &seq) || !v.AtEnd()) return false;
  ZDerCursor s(seq);
  *ca = false;
  *pathLength = -1;
  if (s.PeekTag() == kDerBoolean) {
    ZDerElement flag;
    if (!s.Next(&flag) || flag.contentLength != 1) return false;
    // DER allows just these two bytes for a BOOLEAN, so other non-zero values are refused and not
    // read as TRUE.
    if (flag.contents[0] != 0x00 && flag.contents[0] != 0xFF) return false;
    *ca = flag.contents[0] == 0xFF;
  }
  if (s.AtEnd()) return true;
  ZDerElement pathLen;
  if (!s.Next(kDerInteger, &pathLen) || !s.AtEnd() || pathLen.contentLength < 1) return false;
  const uint8_t* d = pathLen.contents;
  if (d[0] >= 0x80) return false;                                               // negative
  // 00 7F is refused because 7F alone says the same. 00 80 is kept as 128, since there the leading
  // zero stops the number from being negative.
  if (pathLen.contentLength >= 2 && d[0] == 0x00 && d[1] < 0x80) return false;  // not minimal
  // Values this long are capped at the largest int32_t, which still acts as a limit but one no
  // chain reaches. Up to four bytes with the top bit clear fit without overflow, the largest being
  // 7F FF FF FF.
  if (pathLen.contentLength > 4) {
    *pathLength = 0x7FFFFFFF;
    return true;
  }
  int64_t value = 0;
  // Bytes are joined most significant first: 01 00 gives 1, then 256.
  for (int32_t i = 0; i < pathLen.contentLength; ++i) value = (value << 8) | d[i];
  *pathLength = static_cast<int32_t>(value);
  return true;
}

// Copies the two raw time texts and tells which ASN.1 type each had, since the type decides how
// the year is read. notBefore may already be written when notAfter fails, so the outputs count
// only on true.
bool CertGetValidityTimes(const uint8_t* cert, int32_t length, uint8_t* notBefore, int32_t notBeforeCapacity,
                          int32_t* notBeforeLength, uint8_t* notAfter, int32_t notAfterCapacity,
                          int32_t* notAfterLength, bool* notBeforeGeneralized, bool* notAfterGeneralized) {
  if (!cert || !notBefore || !notBeforeLength || !notAfter || !notAfterLength || length < 2) return false;
  const uint8_t* p;
  int32_t n;
  uint8_t tag;
  if (!CertGetTbsField(cert, length, 3, &p, &n, &tag) || tag != kDerSequence) return false;
  ZDerElement validity;
  // The field pointer starts at the SEQUENCE header, so the header is read again to get at the two
  // times inside.
  if (!DerReadHeader(p, n, &validity) || validity.contentLength < 2) return false;
  ZDerCursor c(validity);
  ZDerElement before, after;
  if (!c.Next(&before) || (before.tag != kDerUtcTime && before.tag != kDerGeneralizedTime)) return false;
  // The length comes from the certificate, so it has to be held against the buffer before the
  // copy.
  if (before.contentLength > notBeforeCapacity) return false;
  memcpy(notBefore, before.contents, static_cast<size_t>(before.contentLength));
  *notBeforeLength = before.contentLength;
  if (notBeforeGeneralized) *notBeforeGeneralized = before.tag == kDerGeneralizedTime;
  if (!c.Next(&after) || !c.AtEnd() || (after.tag != kDerUtcTime && after.tag != kDerGeneralizedTime))
    return false;
  if (after.contentLength > notAfterCapacity) return false;
  memcpy(notAfter, after.contents, static_cast<size_t>(after.contentLength));
  *notAfterLength = after.contentLength;
  if (notAfterGeneralized) *notAfterGeneralized = after.tag == kDerGeneralizedTime;
  return true;
}

bool NormalizeCertTime(const uint8_t* text, int32_t length, bool generalized, uint8_t* out14) {
  if (!text || length < 1 || !out14) return false;
  // After a trailing Z is dropped, exactly 14 or 12 digits must remain. This refuses fractional
  // seconds, zone offsets and times without seconds.
  if (text[length - 1] == 'Z') --length;
  if (generalized) {
    if (length != 14 || !AllDigits(text, 14)) return false;
    memcpy(out14, text, 14);
    return true;
  }
  if (length != 12 || !AllDigits(text, 12)) return false;
  // UTCTime has a two-digit year: 00 to 49 mean 20xx and 50 to 99 mean 19xx. So 491231235959
  // becomes 20491231235959, and a year of 50 becomes 1950. The digit test above makes the
  // subtraction valid.
  const bool twentyFirst = (text[0] - '0') * 10 + (text[1] - '0') < 50;
  out14[0] = twentyFirst ? '2' : '1';
  out14[1] = twentyFirst ? '0' : '9';
  memcpy(out14 + 2, text, 12);
  return true;
}

bool CertCheckValidity(const uint8_t* cert, int32_t length, const uint8_t* now14) {
  if (!cert || !now14) return false;
  uint8_t rawBefore[kRawTimeCapacity], rawAfter[kRawTimeCapacity];
  int32_t beforeLength = 0, afterLength = 0;
  bool beforeGen = false, afterGen = false;
  if (!CertGetValidityTimes(cert, length, rawBefore, kRawTimeCapacity, &beforeLength, rawAfter, kRawTimeCapacity,
                            &afterLength, &beforeGen, &afterGen))
    return false;
  uint8_t before[kCertTimeTextLength], after[kCertTimeTextLength];
  if (!NormalizeCertTime(rawBefore, beforeLength, beforeGen, before)) return false;
  if (!NormalizeCertTime(rawAfter, afterLength, afterGen, after)) return false;
  // Fixed-width digits with the year first sort by bytes as they do by time. A moment equal to
  // either end is still inside the period.
  return memcmp(now14, before, kCertTimeTextLength) >= 0 && memcmp(now14, after, kCertTimeTextLength) <= 0;
}

bool CertHasUnknownCriticalExtension(const uint8_t* cert, int32_t length) {
  // True is the refusing answer here, so missing input and an unreadable list both return it.
  if (!cert || length < 1) return true;
  ZCertExtensionWalk walk;
  const int begun = walk.Begin(cert, length);
  if (begun <= 0) return begun < 0;
  ZCertExtension ext;
  int step;
  while ((step = walk.Next(&ext)) == 1) {
    // These two are accepted even when critical, beyond the common set. For an anchor,
    // ReadAnchorPolicy reads the name constraints itself.
    if (ext.critical && !KnownForChecks(ext.oid) && !OidIs(ext.oid, kOidOcspNoCheck) &&
        !OidIs(ext.oid, kOidNameConstraints))
      return true;
  }
  return step < 0;
}

bool CertCheckIssuer(const uint8_t* cert, int32_t length, int32_t depth, uint8_t purpose, ZCertFailure* why) {
  ZCertExtensionWalk walk;
  // Without extensions there can be no basicConstraints, so the certificate cannot be a CA. An
  // unreadable list gets the same answer.
  if (walk.Begin(cert, length) != 1) return Refuse(why, kCertFailIssuerNotCa);
  bool seenBasic = false, seenUsage = false, seenExtUsage = false;
  ZCertExtension ext;
  int step;
  while ((step = walk.Next(&ext)) == 1) {
    // nameConstraints is an issuer's extension, applied by the chain.
    if (ext.critical && !KnownForChecks(ext.oid) && !OidIs(ext.oid, kOidNameConstraints))
      return Refuse(why, kCertFailCriticalExtension);
    if (OidIs(ext.oid, kOidBasicConstraints)) {
      if (seenBasic) return Refuse(why, kCertFailMalformed);
      seenBasic = true;
      bool ca;
      int32_t pathLength;
      if (!ReadBasicConstraintsExtension(ext, &ca, &pathLength)) return Refuse(why, kCertFailMalformed);
      if (!ca) return Refuse(why, kCertFailIssuerNotCa);
      // -1 stands for no limit and has to be excluded first, or it would compare as less than
      // depth 0 and refuse every unlimited CA.
      if (pathLength >= 0 && pathLength < depth) return Refuse(why, kCertFailPathLength);
    } else if (OidIs(ext.oid, kOidKeyUsage)) {
      if (seenUsage) return Refuse(why, kCertFailMalformed);
      seenUsage = true;
      uint8_t first;
      if (!ReadKeyUsageExtension(ext, &first)) return Refuse(why, kCertFailMalformed);
      // keyUsage and extKeyUsage restrict an issuer only when present; basicConstraints is the one
      // extension it must have.
      if ((first & kKeyUsageKeyCertSign) == 0) return Refuse(why, kCertFailIssuerKeyUsage);
    } else if (OidIs(ext.oid, kOidExtKeyUsage)) {
      if (seenExtUsage) return Refuse(why, kCertFailMalformed);
      seenExtUsage = true;
      bool found;
      if (!ReadExtKeyUsageExtension(ext, purpose, true, &found)) return Refuse(why, kCertFailMalformed);
      if (!found) return Refuse(why, kCertFailIssuerExtKeyUsage);
    }
  }
  // The walk ends with 0 after the last entry and a negative value on an error. Without this test
  // a list broken off after a good basicConstraints would pass.
  if (step != 0) return Refuse(why, kCertFailMalformed);
  return seenBasic || Refuse(why, kCertFailIssuerNotCa);
}

bool CertCheckLeaf(const uint8_t* cert, int32_t length, int32_t count, ZCertFailure* why) {
  ZCertExtensionWalk walk;
  const int begun = walk.Begin(cert, length);
  // A leaf without extensions passes, unlike an issuer, because none of these rules requires an
  // extension to be there.
  if (begun <= 0) return begun == 0 || Refuse(why, kCertFailMalformed);
  bool seenBasic = false, seenUsage = false, seenExtUsage = false;
  ZCertExtension ext;
  int step;
  while ((step = walk.Next(&ext)) == 1) {
    if (ext.critical && !KnownForChecks(ext.oid)) return Refuse(why, kCertFailCriticalExtension);
    if (OidIs(ext.oid, kOidBasicConstraints)) {
      if (seenBasic) return Refuse(why, kCertFailMalformed);
      seenBasic = true;
      ZDerCursor v(ext.value);
      ZDerElement seq;
      if (!v.Next(kDerSequence, &seq) || !v.AtEnd()) return Refuse(why, kCertFailMalformed);
      ZDerCursor s(seq);
      if (s.PeekTag() == kDerBoolean) {
        ZDerElement ca;
        if (!s.Next(&ca) || ca.contentLength != 1) return Refuse(why, kCertFailMalformed);
        if (ca.contents[0] != 0x00) {
          if (ca.contents[0] != 0xFF) return Refuse(why, kCertFailMalformed);
          // cA TRUE is tolerated only for a lone certificate that signed itself. The count is
          // tested first, so the signature is not computed for longer chains.
          if (count != 1 || !SelfIssuedAndSigned(cert, length)) return Refuse(why, kCertFailLeafIsCa);
        }
      }
    } else if (OidIs(ext.oid, kOidKeyUsage)) {
      if (seenUsage) return Refuse(why, kCertFailMalformed);
      seenUsage = true;
      uint8_t first;
      if (!ReadKeyUsageExtension(ext, &first)) return Refuse(why, kCertFailMalformed);
      // One of the three bits is enough, because which of them a server needs depends on the key
      // exchange.
      if ((first & kLeafKeyUsageMask) == 0) return Refuse(why, kCertFailLeafKeyUsage);
    } else if (OidIs(ext.oid, kOidExtKeyUsage)) {
      if (seenExtUsage) return Refuse(why, kCertFailMalformed);
      seenExtUsage = true;
      bool found;
      if (!ReadExtKeyUsageExtension(ext, kKeyPurposeServerAuth, false, &found)) return Refuse(why, kCertFailMalformed);
      if (!found) return Refuse(why, kCertFailLeafExtKeyUsage);
    }
  }
  return step == 0 || Refuse(why, kCertFailMalformed);
}

bool CertHasExtKeyUsage(const uint8_t* cert, int32_t length, const uint8_t* oid, int32_t oidLength) {
  if (!oid || oidLength < 1) return false;
  const uint8_t* p = nullptr;
  int32_t n = 0;
  uint8_t tag = 0;
  bool found = false;
  // Fields 0 to 5 are mandatory and up to two optional unique identifiers may follow, so the
  // extensions can sit at 6, 7 or 8. Running past the last field gives false.
  for (int32_t index = 6; index <= 8 && !found; ++index) {
    if (!CertGetTbsField(cert, length, index, &p, &n, &tag)) return false;
    found = tag == kDerExtensionsTag;
  }
  if (!found) return false;
  ZDerElement extensions, list;
  if (!DerReadHeader(p, n, &extensions)) return false;
  ZDerCursor outer(extensions);
  if (!outer.Next(kDerSequence, &list)) return false;
  ZDerCursor entries(list);
  while (!entries.AtEnd()) {
    ZDerElement entry, extOid;
    if (!entries.Next(kDerSequence, &entry)) return false;
    ZDerCursor e(entry);
    if (!e.Next(kDerOid, &extOid)) return false;
    if (!OidIs(extOid, kOidExtKeyUsage)) continue;
    // The critical flag is optional in DER and has no bearing on this query, so it is stepped over
    // when present.
    if (e.PeekTag() == kDerBoolean && !e.Next(nullptr)) return false;
    ZDerElement value, seq;
    if (!e.Next(kDerOctetString, &value)) return false;
    ZDerCursor v(value);
    if (!v.Next(kDerSequence, &seq)) return false;
    ZDerCursor purposes(seq);
    while (!purposes.AtEnd()) {
      ZDerElement purpose;
      if (!purposes.Next(kDerOid, &purpose)) return false;
      if (OidIs(purpose, oid, oidLength)) return true;
    }
    // The first extKeyUsage entry settles the answer. False covers an absent purpose, an absent
    // extension and unreadable data alike, so callers cannot tell them apart.
    return false;
  }
  return false;
}

}  // namespace zulvar
