// Per-certificate rules of path validation: the validity period against a
// time text, what an issuing certificate and a server certificate must or
// may carry, the refusal of unknown critical extensions, and the
// extended-key-usage test of an OCSP responder. Pure functions over DER.
//
// Time text: 14 ASCII digits YYYYMMDDHHMMSS in UTC, compared byte by byte,
// both ends of a validity period inclusive, no allowance for clock skew.
#pragma once

#include <cstdint>

#include "ZClasses/X509/ZCertExtensions.h"
#include "ZClasses/X509/ZCertFailure.h"

namespace zulvar {

constexpr int32_t kCertTimeTextLength = 14;

// The raw notBefore / notAfter contents (tag 0x17 UTCTime or 0x18
// GeneralizedTime) copied out; the flags (may be null) say which was
// GeneralizedTime. May have filled notBefore when notAfter then fails.
bool CertGetValidityTimes(const uint8_t* cert, int32_t length, uint8_t* notBefore, int32_t notBeforeCapacity,
                          int32_t* notBeforeLength, uint8_t* notAfter, int32_t notAfterCapacity,
                          int32_t* notAfterLength, bool* notBeforeGeneralized, bool* notAfterGeneralized);
// YYYYMMDDHHMMSS from a time's contents: one optional trailing 'Z' dropped;
// GeneralizedTime needs 14 digits, UTCTime 12 (years below 50 are 20YY,
// others 19YY). Offsets, fractions and missing seconds fail.
bool NormalizeCertTime(const uint8_t* text, int32_t length, bool generalized, uint8_t* out14);
// notBefore <= now <= notAfter.
bool CertCheckValidity(const uint8_t* cert, int32_t length, const uint8_t* now14);
// True means reject: malformed extensions or a critical one outside the
// known set (which includes nameConstraints and id-pkix-ocsp-nocheck).
bool CertHasUnknownCriticalExtension(const uint8_t* cert, int32_t length);
// The rules of the extension list as a whole (RFC 5280 4.2, 4.2.1.2): no
// extension appears twice, and a Subject Key Identifier is not critical.
// kCertOk (also for a certificate without extensions), kCertFailMalformed for
// a list that does not parse, kCertFailDuplicateExtension or
// kCertFailCriticalSubjectKeyId. Linear in the number of extensions.
ZCertFailure CertCheckExtensionList(const uint8_t* cert, int32_t length);
// May this certificate issue the one below it? depth is the number of
// intermediates between it and the leaf (0 for the leaf's issuer); purpose
// is the last byte of the id-kp OID the chain is for (1: serverAuth).
// Requires basicConstraints cA TRUE; keyUsage, when present, keyCertSign;
// extKeyUsage, when present, the purpose or anyExtendedKeyUsage; a path
// length of at least depth. Its nameConstraints are applied by the chain
// (ZCertNameConstraints.h). why (may be null) names the rule broken.
bool CertCheckIssuer(const uint8_t* cert, int32_t length, int32_t depth, uint8_t purpose,
                     ZCertFailure* why = nullptr);
// Acceptable as the server's certificate in a chain of count certificates?
// keyUsage, when present, needs digitalSignature, keyEncipherment or
// keyAgreement; extKeyUsage, when present, must list serverAuth itself
// (anyExtendedKeyUsage alone does not make a server certificate, as the
// references read it); cA TRUE only for a lone, self-issued, correctly
// self-signed certificate. why (may be null) names the rule broken.
bool CertCheckLeaf(const uint8_t* cert, int32_t length, int32_t count, ZCertFailure* why = nullptr);
// Readers of one extension's value, shared by the issuer, leaf and anchor
// rules. basicConstraints: an optional BOOLEAN cA (00 or FF) and an optional
// minimal non-negative INTEGER pathLenConstraint (-1 when absent; more than
// four bytes reads as 0x7FFFFFFF). keyUsage: a BIT STRING of one or two
// bytes with zero unused bits; gives the first byte. extKeyUsage: a
// non-empty list of OIDs; found when it holds id-kp-<purpose>, or
// anyExtendedKeyUsage when anyCounts.
bool ReadBasicConstraintsExtension(const ZCertExtension& ext, bool* ca, int32_t* pathLength);
bool ReadKeyUsageExtension(const ZCertExtension& ext, uint8_t* first);
bool ReadExtKeyUsageExtension(const ZCertExtension& ext, uint8_t purpose, bool anyCounts, bool* found);

// The first extKeyUsage extension lists exactly this purpose OID.
bool CertHasExtKeyUsage(const uint8_t* cert, int32_t length, const uint8_t* oid, int32_t oidLength);

}  // namespace zulvar
