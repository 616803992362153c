/*
 * Reads fields and public keys out of a DER certificate, walking it afresh on each call.
 * CertLocate checks the outer frame, TbsFieldsCursor steps over the optional version, and the
 * field getters count elements from there. The key readers take the subjectPublicKeyInfo found
 * that way, split it into algorithm and key bits, and accept it only if the algorithm bytes equal
 * one fixed table. ParseCertPublicKey tries these readers in turn to fill a record, then has
 * ReadAnchorPolicy add the anchor fields. CertCheckKeyUsage goes through the extension walk
 * instead.
 */
#include "ZClasses/X509/ZCertParse.h"

#include <cstring>

#include "ZClasses/Crypto/ZSha256.h"
#include "ZClasses/X509/ZCertAnchor.h"
#include "ZClasses/X509/ZCertExtensions.h"

namespace zulvar {

namespace {

// AlgorithmIdentifier contents, exactly, per key kind.
constexpr uint8_t kAlgEd25519[] = {0x06, 0x03, 0x2B, 0x65, 0x70};
constexpr uint8_t kAlgP256[] = {0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01,
                                0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
constexpr uint8_t kAlgP384[] = {0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01,
                                0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x22};
// Differs from the P-384 table in its last byte alone, so a comparison that stopped short of the
// full length would confuse the two curves.
constexpr uint8_t kAlgP521[] = {0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01,
                                0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x23};
// The closing 05 00 takes part in the comparison: an RSA identifier that leaves these two bytes
// out is refused.
constexpr uint8_t kAlgRsa[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01, 0x05, 0x00};

constexpr uint8_t kUncompressedPoint = 0x04;

// Index of the issuer and subject among the TBSCertificate fields.
constexpr int32_t kFieldSerial = 0;
constexpr int32_t kFieldIssuer = 2;
constexpr int32_t kFieldSubject = 4;
constexpr int32_t kFieldSpki = 5;

// A cursor over the TBSCertificate placed after the optional version.
bool TbsFieldsCursor(const uint8_t* cert, int32_t length, ZDerCursor* out) {
  ZDerElement certificate, tbs;
  if (!CertLocate(cert, length, &certificate, &tbs)) return false;
  ZDerCursor c(tbs);
  // Only some certificates carry the version element. Stepping over it here keeps the field
  // indexes the same with or without it: serialNumber is 0 either way.
  if (c.PeekTag() == kDerVersionTag && !c.Next(nullptr)) return false;
  *out = c;
  return true;
}

// subjectPublicKeyInfo: a 0x30 element filling the span, holding an
// AlgorithmIdentifier SEQUENCE and a BIT STRING that ends it exactly.
bool SpkiSplit(const uint8_t* spki, int32_t length, ZDerElement* algorithm, ZDerElement* bits) {
  ZDerCursor whole(spki, length);
  ZDerElement info;
  if (!whole.Next(kDerSequence, &info) || !whole.AtEnd()) return false;
  ZDerCursor c(info);
  // The AtEnd test refuses extra elements after the BIT STRING, so the two outputs account for
  // everything inside the SEQUENCE.
  return c.Next(kDerSequence, algorithm) && c.Next(kDerBitString, bits) && c.AtEnd();
}

// An uncompressed EC point of the given coordinate width under the given
// AlgorithmIdentifier.
bool SpkiGetEcKey(const uint8_t* spki, int32_t length, const uint8_t* alg, int32_t algLength, int32_t width,
                  uint8_t* out) {
  if (!spki || length < 1 || !out) return false;
  ZDerElement algorithm, bits;
  if (!SpkiSplit(spki, length, &algorithm, &bits)) return false;
  if (!DerContentsEqual(algorithm, alg, algLength)) return false;
  // One unused-bits byte, one point-format byte, then X and Y of `width` bytes each: 66 bytes in
  // all for width 32, 98 for 48 and 134 for 66. The exact length also keeps the memcpy below
  // inside both the contents and a caller's buffer of 2 * width bytes. Whether the point lies on
  // the curve is not tested here.
  if (bits.contentLength != 2 + 2 * width) return false;
  if (bits.contents[0] != 0x00 || bits.contents[1] != kUncompressedPoint) return false;
  memcpy(out, bits.contents + 2, static_cast<size_t>(2 * width));
  return true;
}

bool CertGetEcKey(const uint8_t* cert, int32_t length, const uint8_t* alg, int32_t algLength, int32_t width,
                  uint8_t* out) {
  const uint8_t* spki;
  int32_t spkiLength;
  if (!out || !CertGetSpki(cert, length, &spki, &spkiLength)) return false;
  return SpkiGetEcKey(spki, spkiLength, alg, algLength, width, out);
}

}  // namespace

// Bytes after the certificate element are refused, but what follows the TBSCertificate inside it
// is not looked at. CertGetSignature checks that remainder itself.
bool CertLocate(const uint8_t* cert, int32_t length, ZDerElement* certificate, ZDerElement* tbs) {
  if (!cert || length < 1) return false;
  ZDerCursor whole(cert, length);
  if (!whole.Next(kDerSequence, certificate) || !whole.AtEnd()) return false;
  ZDerCursor inner(*certificate);
  return inner.Next(kDerSequence, tbs);
}

bool CertCursorAfterSpki(const uint8_t* cert, int32_t length, ZDerCursor* out) {
  ZDerCursor c;
  if (!out || !TbsFieldsCursor(cert, length, &c)) return false;
  // The bound is inclusive: indexes 0 to 5 make six elements, which leaves the cursor on whatever
  // follows the key, or at the end if nothing does.
  for (int i = 0; i <= kFieldSpki; ++i) {
    if (!c.Next(nullptr)) return false;
  }
  *out = c;
  return true;
}

bool CertGetTbs(const uint8_t* cert, int32_t length, const uint8_t** out, int32_t* outLength) {
  ZDerElement certificate, tbs;
  if (!out || !outLength || !CertLocate(cert, length, &certificate, &tbs)) return false;
  *out = tbs.start;
  *outLength = tbs.totalLength;
  return true;
}

bool CertGetTbsField(const uint8_t* cert, int32_t length, int32_t index, const uint8_t** out,
                     int32_t* outLength, uint8_t* tag) {
  ZDerCursor c;
  if (!out || !outLength || index < 0 || !TbsFieldsCursor(cert, length, &c)) return false;
  ZDerElement e;
  // Each pass overwrites e, so after the loop it holds the element at `index`. An index beyond the
  // last field makes Next fail and the outputs stay untouched.
  for (int32_t i = 0; i <= index; ++i) {
    if (!c.Next(&e)) return false;
  }
  *out = e.start;
  *outLength = e.totalLength;
  if (tag) *tag = e.tag;
  return true;
}

bool CertGetSerial(const uint8_t* cert, int32_t length, const uint8_t** out, int32_t* outLength) {
  const uint8_t* p;
  int32_t n;
  uint8_t tag;
  if (!out || !outLength || !CertGetTbsField(cert, length, kFieldSerial, &p, &n, &tag)) return false;
  ZDerElement e;
  // CertGetTbsField returns the whole element with its header, so the header is read again to
  // reach the contents. An INTEGER without content bytes is refused.
  if (tag != kDerInteger || !DerReadHeader(p, n, &e) || e.contentLength < 1) return false;
  *out = e.contents;
  *outLength = e.contentLength;
  return true;
}

// Works for issuer, subject and subjectPublicKeyInfo alike, since each is a SEQUENCE and differs
// only by index. The result is the whole element, header included, which is the form SpkiSplit
// expects and the form in which the subject is hashed.
static bool GetNameField(const uint8_t* cert, int32_t length, int32_t index, const uint8_t** out,
                         int32_t* outLength) {
  const uint8_t* p;
  int32_t n;
  uint8_t tag;
  if (!out || !outLength || !CertGetTbsField(cert, length, index, &p, &n, &tag)) return false;
  if (tag != kDerSequence) return false;
  *out = p;
  *outLength = n;
  return true;
}

bool CertGetIssuer(const uint8_t* cert, int32_t length, const uint8_t** out, int32_t* outLength) {
  return GetNameField(cert, length, kFieldIssuer, out, outLength);
}

bool CertGetSubject(const uint8_t* cert, int32_t length, const uint8_t** out, int32_t* outLength) {
  return GetNameField(cert, length, kFieldSubject, out, outLength);
}

bool CertGetSpki(const uint8_t* cert, int32_t length, const uint8_t** out, int32_t* outLength) {
  return GetNameField(cert, length, kFieldSpki, out, outLength);
}

bool CertGetPublicKeyBits(const uint8_t* cert, int32_t length, const uint8_t** out, int32_t* outLength) {
  const uint8_t* spki;
  int32_t spkiLength;
  if (!out || !outLength || !CertGetSpki(cert, length, &spki, &spkiLength)) return false;
  ZDerElement algorithm, bits;
  if (!SpkiSplit(spki, spkiLength, &algorithm, &bits)) return false;
  // At least one key byte must follow the unused-bits byte. The algorithm is split off but not
  // compared, so this works for key kinds that the typed readers refuse.
  if (bits.contentLength < 2 || bits.contents[0] != 0x00) return false;
  *out = bits.contents + 1;
  *outLength = bits.contentLength - 1;
  return true;
}

bool CertGetSignature(const uint8_t* cert, int32_t length, const uint8_t** oid, int32_t* oidLength,
                      const uint8_t** signature, int32_t* signatureLength) {
  if (!oid || !oidLength || !signature || !signatureLength) return false;
  ZDerElement certificate, tbs;
  if (!CertLocate(cert, length, &certificate, &tbs)) return false;
  ZDerCursor fields(tbs);
  // This walk repeats the version step because it needs the inner algorithm, the field right after
  // serialNumber, to compare with the outer one.
  if (fields.PeekTag() == kDerVersionTag && !fields.Next(nullptr)) return false;
  ZDerElement serial, inner;
  if (!fields.Next(kDerInteger, &serial) || !fields.Next(kDerSequence, &inner)) return false;

  // A second cursor starts over at the certificate level, where the TBSCertificate is followed by
  // the outer algorithm and the signature.
  ZDerCursor outer(certificate);
  ZDerElement skipTbs, algorithm, value;
  if (!outer.Next(&skipTbs) || !outer.Next(kDerSequence, &algorithm)) return false;
  // The algorithm outside the signed part must be the one inside it, byte
  // for byte, or a signature could be presented under another algorithm.
  if (algorithm.totalLength != inner.totalLength ||
      memcmp(algorithm.start, inner.start, static_cast<size_t>(inner.totalLength)) != 0)
    return false;
  ZDerCursor a(algorithm);
  ZDerElement algOid;
  // Only the OID is handed out. Parameters after it are not interpreted here, though the
  // comparison above has already shown them equal in both places.
  if (!a.Next(kDerOid, &algOid)) return false;
  // The signature must be the last element of the certificate; anything behind it makes the call
  // fail.
  if (!outer.Next(kDerBitString, &value) || !outer.AtEnd()) return false;
  if (value.contentLength < 1 || value.contents[0] != 0x00) return false;
  *oid = algOid.contents;
  *oidLength = algOid.contentLength;
  *signature = value.contents + 1;
  *signatureLength = value.contentLength - 1;
  return true;
}

bool CertGetEd25519Key(const uint8_t* cert, int32_t length, uint8_t* out32) {
  const uint8_t* spki;
  int32_t spkiLength;
  if (!out32 || !CertGetSpki(cert, length, &spki, &spkiLength)) return false;
  ZDerElement algorithm, bits;
  if (!SpkiSplit(spki, spkiLength, &algorithm, &bits)) return false;
  if (!DerContentsEqual(algorithm, kAlgEd25519, sizeof kAlgEd25519)) return false;
  // 33 is the unused-bits byte plus the 32 key bytes.
  if (bits.contentLength != 33 || bits.contents[0] != 0x00) return false;
  memcpy(out32, bits.contents + 1, 32);
  return true;
}

// Takes a bare subjectPublicKeyInfo, for callers that hold a key without a certificate around it.
bool SpkiGetP256Key(const uint8_t* spki, int32_t length, uint8_t* out64) {
  return SpkiGetEcKey(spki, length, kAlgP256, sizeof kAlgP256, 32, out64);
}

bool CertGetP256Key(const uint8_t* cert, int32_t length, uint8_t* out64) {
  const uint8_t* spki;
  int32_t spkiLength;
  if (!out64 || !CertGetSpki(cert, length, &spki, &spkiLength)) return false;
  return SpkiGetP256Key(spki, spkiLength, out64);
}

bool CertGetP384Key(const uint8_t* cert, int32_t length, uint8_t* out96) {
  return CertGetEcKey(cert, length, kAlgP384, sizeof kAlgP384, 48, out96);
}

bool CertGetP521Key(const uint8_t* cert, int32_t length, uint8_t* out132) {
  return CertGetEcKey(cert, length, kAlgP521, sizeof kAlgP521, 66, out132);
}

bool CertGetRsaKey(const uint8_t* cert, int32_t length, uint8_t* modulus, int32_t modulusCapacity,
                   int32_t* modulusLength, uint8_t* exponent, int32_t exponentCapacity, int32_t* exponentLength) {
  if (!modulus || !modulusLength || !exponent || !exponentLength) return false;
  const uint8_t* spki;
  int32_t spkiLength;
  if (!CertGetSpki(cert, length, &spki, &spkiLength)) return false;
  ZDerElement algorithm, bits;
  if (!SpkiSplit(spki, spkiLength, &algorithm, &bits)) return false;
  if (!DerContentsEqual(algorithm, kAlgRsa, sizeof kAlgRsa)) return false;
  if (bits.contentLength < 1 || bits.contents[0] != 0x00) return false;
  // For RSA the BIT STRING wraps another DER structure, a SEQUENCE of modulus and exponent, so a
  // new cursor starts just past the unused-bits byte.
  ZDerCursor key(bits.contents + 1, bits.contentLength - 1);
  ZDerElement seq;
  if (!key.Next(kDerSequence, &seq) || !key.AtEnd()) return false;
  int32_t nLength = 0, eLength = 0;
  const int32_t usedN = DerReadUnsignedInteger(seq.contents, seq.contentLength, modulus, modulusCapacity, &nLength);
  if (usedN < 0) return false;
  // The exponent starts where the modulus ended. With a 261-byte modulus element and a 5-byte
  // exponent element, the SEQUENCE contents must be exactly 266 bytes; the sum test below refuses
  // a third element.
  const int32_t usedE = DerReadUnsignedInteger(seq.contents + usedN, seq.contentLength - usedN, exponent,
                                               exponentCapacity, &eLength);
  if (usedE < 0 || usedN + usedE != seq.contentLength) return false;
  *modulusLength = nLength;
  *exponentLength = eLength;
  return true;
}

bool ParseCertPublicKey(const uint8_t* cert, int32_t length, ZCertPublicKey* out) {
  if (!cert || length < 1 || !out) return false;
  // Cleared first so that a reused record cannot keep the flag of an earlier certificate. A
  // missing or empty subject leaves it 0 without failing the parse.
  out->hasSubjectHash = 0;
  const uint8_t* subject;
  int32_t subjectLength;
  uint8_t tag;
  // An empty Name (30 00) names nothing an issuer field could be matched to.
  if (CertGetTbsField(cert, length, kFieldSubject, &subject, &subjectLength, &tag) && tag == kDerSequence &&
      subjectLength > 2) {
    Sha256(subject, subjectLength, out->subjectHash);
    out->hasSubjectHash = 1;
  }
  // Each reader demands its own algorithm bytes, so at most one can succeed and the order does not
  // affect the kind. If none does, `kind` is left unset although the subject hash may already be
  // filled in; a caller must not use the record after false.
  if (CertGetEd25519Key(cert, length, out->ed25519Key)) {
    out->kind = ZCertKeyEd25519;
  } else if (CertGetP256Key(cert, length, out->p256Key)) {
    out->kind = ZCertKeyP256;
  } else if (CertGetP384Key(cert, length, out->p384Key)) {
    out->kind = ZCertKeyP384;
  } else if (CertGetP521Key(cert, length, out->p521Key)) {
    out->kind = ZCertKeyP521;
  } else if (CertGetRsaKey(cert, length, out->rsaModulus, kCertRsaModulusMax, &out->rsaModulusLength,
                           out->rsaExponent, kCertRsaExponentMax, &out->rsaExponentLength)) {
    out->kind = ZCertKeyRsa;
  } else {
    return false;
  }
  ReadAnchorPolicy(cert, length, out);
  return true;
}

int32_t RsaModulusBits(const ZCertPublicKey* key) {
  if (!key || key->kind != ZCertKeyRsa || key->rsaModulusLength < 1) return 0;
  int32_t skip = 0;
  while (skip < key->rsaModulusLength && key->rsaModulus[skip] == 0) ++skip;
  // An all-zero modulus counts as 0 bits, and returning here keeps the index below within the
  // modulus.
  if (skip == key->rsaModulusLength) return 0;
  // Full bytes below the top one count 8 bits each, and the loop adds the significant bits of the
  // top byte. For 257 bytes starting 00 80, skip is 1, giving 255 * 8 = 2040, plus 8 for 0x80, so
  // 2048. Starting 00 7F gives 2047, which CertKeyLongEnough refuses.
  int32_t bits = (key->rsaModulusLength - skip - 1) * 8;
  for (uint8_t top = key->rsaModulus[skip]; top != 0; top >>= 1) ++bits;
  return bits;
}

bool CertKeyLongEnough(const ZCertPublicKey* key) {
  return key && (key->kind != ZCertKeyRsa || RsaModulusBits(key) >= kCertMinRsaBits);
}

bool CertCheckKeyUsage(const uint8_t* cert, int32_t length, uint8_t requiredBits, bool resultWhenAbsent) {
  ZCertExtensionWalk walk;
  const int begun = walk.Begin(cert, length);
  if (begun < 0) return false;
  if (begun == 0) return resultWhenAbsent;
  bool found = false;
  bool satisfied = false;
  ZCertExtension ext;
  int step;
  // The walk goes on after a keyUsage has been found, so that a second one, or a malformed
  // extension further on, still turns the answer to false.
  while ((step = walk.Next(&ext)) == 1) {
    if (!OidIs(ext.oid, kOidKeyUsage)) continue;
    if (found) return false;  // a second keyUsage is ambiguous
    found = true;
    ZDerCursor v(ext.value);
    ZDerElement bits;
    if (ext.value.contentLength < 2 || !v.Next(kDerBitString, &bits) || !v.AtEnd()) return false;
    // One unused-bits byte and one or two bytes of usage bits.
    if (bits.contentLength < 2 || bits.contentLength > 3) return false;
    const uint8_t unused = bits.contents[0];
    // Must come before the mask below, where a shift by 32 or more would be undefined.
    if (unused > 7) return false;
    const uint8_t last = bits.contents[bits.contentLength - 1];
    // The unused low bits of the last byte must be zero, as DER requires. With unused 5 the mask
    // is 0x1F: a last byte of 0xA0 passes, 0xA1 does not.
    if ((last & ((1u << unused) - 1u)) != 0) return false;
    // Tests the first usage byte only, which holds all the kKeyUsage constants. With 0xA0 present,
    // required 0x80 is satisfied, but 0x84 is not because 0x04 is missing.
    satisfied = (bits.contents[1] & requiredBits) == requiredBits;
  }
  // A broken extension list overrides a keyUsage that was already satisfied.
  if (step < 0) return false;
  return found ? satisfied : resultWhenAbsent;
}

}  // namespace zulvar
