// X.509 certificate accessors over DER bytes. There is no parsed certificate
// object: each accessor walks the certificate from its first byte with the
// strict header rule of ZDer.h and hands back a span into the caller's bytes
// (valid as long as those bytes are) or copies a fixed-size key out. Every
// accessor returns false for a null pointer, a length below 1 or a null
// output; outputs are set only on success. No allocation, state or locks.
#pragma once

#include <cstdint>

#include "ZClasses/X509/ZDer.h"

namespace zulvar {

// Key kinds of ZCertPublicKey::kind.
constexpr int32_t ZCertKeyEd25519 = 0;
constexpr int32_t ZCertKeyP256 = 1;
constexpr int32_t ZCertKeyRsa = 2;
constexpr int32_t ZCertKeyP384 = 3;
constexpr int32_t ZCertKeyP521 = 4;

constexpr int32_t kCertRsaModulusMax = 600;
constexpr int32_t kCertRsaExponentMax = 8;
// RSA keys shorter than this are refused wherever they appear (leaf,
// intermediate, anchor): they no longer resist factoring by a determined
// attacker.
constexpr int32_t kCertMinRsaBits = 2048;
// The largest nameConstraints an anchor record keeps; an anchor with larger
// ones is never used.
constexpr int32_t kCertAnchorConstraintsMax = 1024;

// One certificate's public key and the SHA-256 of its subject Name element
// (tag and length included). Only the key field of `kind` is meaningful; the
// fields are separate, not overlaid. Plain data, copied by value.
struct ZCertPublicKey {
  int32_t kind;
  uint8_t ed25519Key[32];
  uint8_t p256Key[64];                    // X || Y, no 0x04 prefix
  uint8_t rsaModulus[kCertRsaModulusMax];  // big-endian
  int32_t rsaModulusLength;
  uint8_t rsaExponent[kCertRsaExponentMax];
  int32_t rsaExponentLength;
  uint8_t p384Key[96];
  uint8_t p521Key[132];
  uint8_t hasSubjectHash;
  uint8_t subjectHash[32];
  // How the certificate may serve as a trust anchor (ZCertAnchor.h), read
  // by ParseCertPublicKey. All zero in a record made otherwise: such a
  // record is a bare key without limits.
  uint8_t anchorFlags;
  uint8_t anchorRefusal;     // a ZCertFailure: never usable as an anchor
  int32_t anchorPathLength;  // pathLenConstraint, -1 when none
  uint8_t anchorNotBefore[14];
  uint8_t anchorNotAfter[14];
  int32_t anchorConstraintsLength;  // 0: no nameConstraints
  uint8_t anchorConstraints[kCertAnchorConstraintsMax];  // the NameConstraints element
};

// Bits of an RSA record's modulus (0 for other kinds).
int32_t RsaModulusBits(const ZCertPublicKey* key);
// False for an RSA key below kCertMinRsaBits; true for every other key.
bool CertKeyLongEnough(const ZCertPublicKey* key);

// The certificate skeleton shared by every walk: the certificate is one 0x30
// element filling the input exactly, and its first inner element, the
// TBSCertificate, is a 0x30 element that fits inside it.
bool CertLocate(const uint8_t* cert, int32_t length, ZDerElement* certificate, ZDerElement* tbs);
// A cursor inside the TBSCertificate placed after the optional version and
// the six fields serialNumber .. subjectPublicKeyInfo (each checked for
// header and fit only).
bool CertCursorAfterSpki(const uint8_t* cert, int32_t length, ZDerCursor* out);

bool CertGetTbs(const uint8_t* cert, int32_t length, const uint8_t** out, int32_t* outLength);
// Index 0 serialNumber, 1 signature, 2 issuer, 3 validity, 4 subject,
// 5 subjectPublicKeyInfo, 6 and later what follows. tag may be null.
bool CertGetTbsField(const uint8_t* cert, int32_t length, int32_t index, const uint8_t** out,
                     int32_t* outLength, uint8_t* tag);
// Contents of the serialNumber INTEGER (leading zero kept).
bool CertGetSerial(const uint8_t* cert, int32_t length, const uint8_t** out, int32_t* outLength);
// The issuer / subject Name elements, whole (tag 0x30 required).
bool CertGetIssuer(const uint8_t* cert, int32_t length, const uint8_t** out, int32_t* outLength);
bool CertGetSubject(const uint8_t* cert, int32_t length, const uint8_t** out, int32_t* outLength);
// The subjectPublicKeyInfo element, whole.
bool CertGetSpki(const uint8_t* cert, int32_t length, const uint8_t** out, int32_t* outLength);
// The subjectPublicKey BIT STRING contents after its unused-bits byte (0).
bool CertGetPublicKeyBits(const uint8_t* cert, int32_t length, const uint8_t** out, int32_t* outLength);
// The signatureAlgorithm OID contents and the signature bytes after the
// unused-bits byte. The outer algorithm must equal the TBSCertificate's
// signature field byte for byte.
bool CertGetSignature(const uint8_t* cert, int32_t length, const uint8_t** oid, int32_t* oidLength,
                      const uint8_t** signature, int32_t* signatureLength);

// Key readers: the AlgorithmIdentifier must be exactly the one of the key
// kind, points uncompressed.
bool CertGetEd25519Key(const uint8_t* cert, int32_t length, uint8_t* out32);
bool CertGetP256Key(const uint8_t* cert, int32_t length, uint8_t* out64);
bool SpkiGetP256Key(const uint8_t* spki, int32_t length, uint8_t* out64);
bool CertGetP384Key(const uint8_t* cert, int32_t length, uint8_t* out96);
bool CertGetP521Key(const uint8_t* cert, int32_t length, uint8_t* out132);
// May have filled the modulus buffer when it then fails.
bool CertGetRsaKey(const uint8_t* cert, int32_t length, uint8_t* modulus, int32_t modulusCapacity,
                   int32_t* modulusLength, uint8_t* exponent, int32_t exponentCapacity, int32_t* exponentLength);

// Fills kind, the key of that kind, the subject hash and the anchor fields.
// Does not clear the record's other fields: callers zero it first.
bool ParseCertPublicKey(const uint8_t* cert, int32_t length, ZCertPublicKey* out);

// Key-usage bits of the first key-usage byte.
constexpr uint8_t kKeyUsageDigitalSignature = 0x80;
constexpr uint8_t kKeyUsageNonRepudiation = 0x40;
constexpr uint8_t kKeyUsageKeyEncipherment = 0x20;
constexpr uint8_t kKeyUsageDataEncipherment = 0x10;
constexpr uint8_t kKeyUsageKeyAgreement = 0x08;
constexpr uint8_t kKeyUsageKeyCertSign = 0x04;
constexpr uint8_t kKeyUsageCrlSign = 0x02;

// True when a keyUsage extension is present and has every required bit;
// resultWhenAbsent when there is none. False for any malformed element or a
// second keyUsage extension.
bool CertCheckKeyUsage(const uint8_t* cert, int32_t length, uint8_t requiredBits, bool resultWhenAbsent);

}  // namespace zulvar
