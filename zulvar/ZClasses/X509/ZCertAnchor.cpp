/*
 * Copies a trust anchor's own limits out of its certificate into a ZCertPublicKey record, and
 * later judges a chain against that record without needing the certificate again. ReadAnchorPolicy
 * fills the anchor fields and keeps the first reason that bars the anchor in anchorRefusal.
 * CheckAnchorUse and AnchorLoadable only read those fields, so for a certificate anchor it has to
 * run before them. Times are 14 ASCII digits throughout, the form CertTimeNow writes, so that
 * comparing bytes compares times.
 */
#include "ZClasses/X509/ZCertAnchor.h"

#include <cstring>

#include "ZClasses/Platform/ZPlatformTime.h"
#include "ZClasses/X509/ZCertChecks.h"
#include "ZClasses/X509/ZCertExtensions.h"
#include "ZClasses/X509/ZCertNameConstraints.h"

namespace zulvar {

namespace {

constexpr int32_t kRawTimeCapacity = 24;

bool ReadValidity(const uint8_t* cert, int32_t length, ZCertPublicKey* record) {
  uint8_t rawBefore[kRawTimeCapacity], rawAfter[kRawTimeCapacity];
  int32_t beforeLength = 0, afterLength = 0;
  bool beforeGen = false, afterGen = false;
  return CertGetValidityTimes(cert, length, rawBefore, kRawTimeCapacity, &beforeLength, rawAfter, kRawTimeCapacity,
                              &afterLength, &beforeGen, &afterGen) &&
         NormalizeCertTime(rawBefore, beforeLength, beforeGen, record->anchorNotBefore) &&
         NormalizeCertTime(rawAfter, afterLength, afterGen, record->anchorNotAfter);
}

// The extensions that limit an anchor. False: the list cannot be read.
bool ReadLimits(const uint8_t* cert, int32_t length, ZCertPublicKey* record) {
  ZCertExtensionWalk walk;
  // Begin gives a negative value for an unreadable list, 0 for no extensions and 1 when there is a
  // list to walk. With 0, ca stays false and the anchor ends up marked kAnchorCannotIssue.
  const int begun = walk.Begin(cert, length);
  if (begun < 0) return false;
  bool ca = false;
  if (begun == 1) {
    // A second copy of any of these is ambiguous, as in the issuer rules.
    bool seenBasic = false, seenUsage = false, seenExtUsage = false;
    ZCertExtension ext;
    int step;
    while ((step = walk.Next(&ext)) == 1) {
      if (OidIs(ext.oid, kOidBasicConstraints)) {
        if (seenBasic) return false;
        seenBasic = true;
        if (!ReadBasicConstraintsExtension(ext, &ca, &record->anchorPathLength)) return false;
      } else if (OidIs(ext.oid, kOidKeyUsage)) {
        if (seenUsage) return false;
        seenUsage = true;
        uint8_t first;
        if (!ReadKeyUsageExtension(ext, &first)) return false;
        // A missing right sets a flag instead of failing the read, because CheckAnchorUse ignores
        // these flags when the chain is the anchor's own certificate.
        if ((first & kKeyUsageKeyCertSign) == 0) record->anchorFlags |= kAnchorCannotIssue;
      } else if (OidIs(ext.oid, kOidExtKeyUsage)) {
        if (seenExtUsage) return false;
        seenExtUsage = true;
        bool found;
        if (!ReadExtKeyUsageExtension(ext, kKeyPurposeServerAuth, true, &found)) return false;
        if (!found) record->anchorFlags |= kAnchorNotForServers;
      }
    }
    if (step < 0) return false;
  }
  // A certificate without basicConstraints cA TRUE is no authority, however
  // it came to be trusted.
  if (!ca) record->anchorFlags |= kAnchorCannotIssue;
  return true;
}

ZCertFailure ReadConstraints(const uint8_t* cert, int32_t length, ZCertPublicKey* record) {
  ZDerElement constraints;
  bool critical = false;
  const int found = CertGetNameConstraints(cert, length, &constraints, &critical);
  if (found < 0) return kCertFailNameConstraintsMalformed;
  if (found == 0) return kCertOk;
  // The size has to be tested before the memcpy below, which has no bounds check of its own.
  if (constraints.totalLength > kCertAnchorConstraintsMax) return kCertFailNameConstraintsTooLarge;
  if (!NameConstraintsWellFormed(constraints.start, constraints.totalLength)) return kCertFailNameConstraintsMalformed;
  memcpy(record->anchorConstraints, constraints.start, static_cast<size_t>(constraints.totalLength));
  record->anchorConstraintsLength = constraints.totalLength;
  if (critical) record->anchorFlags |= kAnchorConstraintsCritical;
  return kCertOk;
}

}  // namespace

// The key in record must be parsed before this call, because CertKeyLongEnough judges it here.
void ReadAnchorPolicy(const uint8_t* cert, int32_t length, ZCertPublicKey* record) {
  record->anchorFlags = kAnchorPolicyRead;
  record->anchorRefusal = kCertOk;
  // -1 means no path limit, while 0 is a real limit that allows no intermediates.
  record->anchorPathLength = -1;
  record->anchorConstraintsLength = 0;
  memset(record->anchorNotBefore, 0, sizeof record->anchorNotBefore);
  memset(record->anchorNotAfter, 0, sizeof record->anchorNotAfter);
  ZCertFailure refusal = kCertOk;
  // The first failing test decides the refusal and the later ones are skipped, so the other fields
  // may be only partly filled. Readers must therefore look at anchorRefusal before any other
  // limit.
  if (!ReadValidity(cert, length, record) || !ReadLimits(cert, length, record)) {
    refusal = kCertFailMalformed;
  } else if (CertHasUnknownCriticalExtension(cert, length)) {
    refusal = kCertFailCriticalExtension;
  } else if ((refusal = CertCheckExtensionList(cert, length)) != kCertOk) {
    // Two instances of one extension or a critical Subject Key Identifier.
  } else if (!CertKeyLongEnough(record)) {
    refusal = kCertFailRsaKeySize;
  } else {
    refusal = ReadConstraints(cert, length, record);
  }
  record->anchorRefusal = refusal;
}

ZCertFailure CheckAnchorUse(const ZCertPublicKey* anchor, int32_t count, bool selfAnchored, const uint8_t* time14) {
  if (!anchor || !time14) return kCertFailArguments;
  if ((anchor->anchorFlags & kAnchorPolicyRead) == 0) return kCertOk;
  if (anchor->anchorRefusal != kCertOk) return static_cast<ZCertFailure>(anchor->anchorRefusal);
  // Both ends of the period are inclusive: a time equal to anchorNotBefore or anchorNotAfter
  // passes.
  if (memcmp(time14, anchor->anchorNotBefore, kCertTimeTextLength) < 0 ||
      memcmp(time14, anchor->anchorNotAfter, kCertTimeTextLength) > 0)
    return kCertFailAnchorValidity;
  if (selfAnchored) return kCertOk;
  if (anchor->anchorFlags & kAnchorCannotIssue) return kCertFailAnchorNotCa;
  // Every certificate below the anchor but the leaf is an intermediate.
  if (anchor->anchorPathLength >= 0 && count - 1 > anchor->anchorPathLength) return kCertFailAnchorPathLength;
  if (anchor->anchorFlags & kAnchorNotForServers) return kCertFailAnchorExtKeyUsage;
  return kCertOk;
}

bool AnchorLoadable(const ZCertPublicKey* anchor, const uint8_t* time14) {
  if (!anchor) return false;
  if ((anchor->anchorFlags & kAnchorPolicyRead) == 0) return true;
  if (anchor->anchorRefusal != kCertOk) return false;
  return !time14 || (memcmp(time14, anchor->anchorNotBefore, kCertTimeTextLength) >= 0 &&
                     memcmp(time14, anchor->anchorNotAfter, kCertTimeTextLength) <= 0);
}

void CertTimeNow(uint8_t* out14) {
  int64_t seconds = SystemUnixSeconds();
  // A clock before 1970 is read as 1970; without this the cast to unsigned would turn -1 into an
  // enormous time.
  if (seconds < 0) seconds = 0;
  ZCivilTime t;
  UnixToCivil(static_cast<uint64_t>(seconds), &t);
  const int32_t values[6] = {t.year, t.month, t.day, t.hour, t.minute, t.second};
  int32_t pos = 0;
  for (int32_t i = 0; i < 6; ++i) {
    const int32_t digits = i == 0 ? 4 : 2;
    int32_t v = values[i];
    // Digits are written from the right, which gives the zero padding: month 7 writes '7', then
    // '0', giving "07". The six fields fill 4 + 5 * 2 = 14 bytes, and no terminator follows.
    for (int32_t d = digits - 1; d >= 0; --d) {
      out14[pos + d] = static_cast<uint8_t>('0' + v % 10);
      v /= 10;
    }
    pos += digits;
  }
}

}  // namespace zulvar
