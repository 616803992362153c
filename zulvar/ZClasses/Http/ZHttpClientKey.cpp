// Client certificate files: PEM private keys (PKCS #8, PKCS #1, SEC 1) into
// the TLS client's key record, PEM certificate chains into DER.
#include "ZClasses/Http/ZHttpClientKey.h"

#include <cstring>

#include "ZClasses/Crypto/PublicKey/ZEd25519.h"
#include "ZClasses/Crypto/PublicKey/ZNistCurves.h"
#include "ZClasses/Platform/ZPlatformHeap.h"
#include "ZClasses/Tls/ZTlsClientCertificate.h"
#include "ZClasses/X509/ZDer.h"
#include "ZClasses/X509/ZPem.h"

namespace zulvar {

namespace {

// A 4096-bit RSA key in PKCS #8 takes about 2.4 KB; certificates rarely
// pass a few KB.
constexpr int kKeyDerMax = 8192;
// Bounds one certificate, not the chain: with sixteen blocks the output of ReadCertificateChain
// can reach 16 * 65536 bytes, 1 MiB.
constexpr int kCertDerMax = 65536;
constexpr int kChainMaxCertificates = 16;

const uint8_t kOidRsa[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01};
const uint8_t kOidEcPublicKey[] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01};
const uint8_t kOidP256[] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
const uint8_t kOidP384[] = {0x2B, 0x81, 0x04, 0x00, 0x22};
const uint8_t kOidEd25519[] = {0x2B, 0x65, 0x70};

// Holds decoded key bytes on the stack. The destructor clears the whole array, whatever length was
// decoded, on any return path of the function that owns it.
struct SecretBuffer {
  uint8_t bytes[kKeyDerMax];
  ~SecretBuffer() { SecureZero(bytes, sizeof bytes); }
};

bool IsOid(const ZDerElement& e, const uint8_t* oid, int length) {
  return e.tag == kDerOid && DerContentsEqual(e, oid, length);
}

// Reads an INTEGER of at most capacity bytes (a leading zero dropped).
bool ReadInteger(ZDerCursor* c, uint8_t* out, int capacity, int32_t* outLength) {
  // The integer is read from the raw position, so the cursor must be moved by hand below. Without
  // that, the next ReadInteger would see the same element again.
  int32_t used = DerReadUnsignedInteger(c->p, c->left, out, capacity, outLength);
  if (used < 0 || *outLength < 1 || *outLength > capacity) return false;
  c->p += used;
  c->left -= used;
  return true;
}

// RSAPrivateKey: version 0, n, e, d, then the CRT values (not used: the
// signature is computed from n and d).
bool ReadRsaPrivateKey(const uint8_t* der, int length, ZTlsClientKey* key) {
  ZDerCursor outer(der, length);
  ZDerElement seq, version;
  // The input must be exactly one SEQUENCE; bytes after it refuse the key. The EC and PKCS #8
  // readers apply the same rule.
  if (!outer.Next(kDerSequence, &seq) || !outer.AtEnd()) return false;
  ZDerCursor c(seq);
  if (!c.Next(kDerInteger, &version) || version.contentLength != 1 || version.contents[0] != 0) return false;
  // Set before the numbers are known to be good. A later failure leaves the record half filled,
  // and ReadClientKeyPem clears it.
  key->keyType = kTlsClientKeyRsa;
  // The && chain fixes the order: each call advances the same cursor, so n, e and d must be read
  // left to right. Lengths are in bytes without the leading zero, so a 1024-bit modulus gives 128
  // and just passes.
  return ReadInteger(&c, key->modulus, sizeof key->modulus, &key->modulusLength) &&
         ReadInteger(&c, key->publicExponent, sizeof key->publicExponent, &key->publicExponentLength) &&
         ReadInteger(&c, key->privateExponent, sizeof key->privateExponent, &key->privateExponentLength) &&
         key->modulusLength >= 128 && key->privateExponentLength <= key->modulusLength;
}

// The curve of a named-curve OID: 2 P-256, 3 P-384, 0 another.
int CurveOf(const ZDerElement& oid) {
  if (IsOid(oid, kOidP256, sizeof kOidP256)) return kTlsClientKeyP256;
  if (IsOid(oid, kOidP384, sizeof kOidP384)) return kTlsClientKeyP384;
  return kTlsClientKeyNone;
}

// ECPrivateKey: version 1, the private value, optional [0] curve and [1]
// public key. curve is the one named outside (PKCS #8) or 0 (SEC 1, where
// [0] must name it). The public key is computed, never taken from the file.
bool ReadEcPrivateKey(const uint8_t* der, int length, int curve, ZTlsClientKey* key) {
  ZDerCursor outer(der, length);
  ZDerElement seq, version, value, field;
  if (!outer.Next(kDerSequence, &seq) || !outer.AtEnd()) return false;
  ZDerCursor c(seq);
  if (!c.Next(kDerInteger, &version) || version.contentLength != 1 || version.contents[0] != 1) return false;
  if (!c.Next(kDerOctetString, &value)) return false;
  // Fields other than [0] are stepped over, but each must still parse as an element.
  while (!c.AtEnd()) {
    if (!c.Next(&field)) return false;
    if (field.tag == 0xA0) {
      ZDerCursor inner(field);
      ZDerElement oid;
      if (!inner.Next(kDerOid, &oid) || !inner.AtEnd()) return false;
      int named = CurveOf(oid);
      // With a curve already known, [0] may only repeat it. Since curve is updated here, a second
      // [0] naming another curve is refused too.
      if (named == kTlsClientKeyNone || (curve != kTlsClientKeyNone && named != curve)) return false;
      curve = named;
    }
  }
  // The private value must have the full width of its curve: a P-256 value of 31 bytes is refused,
  // not padded. Size 0 means no curve was named anywhere.
  int size = curve == kTlsClientKeyP256 ? 32 : curve == kTlsClientKeyP384 ? 48 : 0;
  if (size == 0 || value.contentLength != size) return false;
  key->keyType = curve;
  std::memcpy(key->ecPrivateKey, value.contents, static_cast<size_t>(size));
  return curve == kTlsClientKeyP256 ? P256PublicKey(key->ecPrivateKey, key->ecPublicKey)
                                    : P384PublicKey(key->ecPrivateKey, key->ecPublicKey);
}

bool ReadPkcs8(const uint8_t* der, int length, ZTlsClientKey* key) {
  ZDerCursor outer(der, length);
  ZDerElement seq, version, algorithm, oid, privateKey;
  if (!outer.Next(kDerSequence, &seq) || !outer.AtEnd()) return false;
  ZDerCursor c(seq);
  // Versions 0 and 1 both pass. Elements after the private key, such as attributes or a public
  // key, are left unread.
  if (!c.Next(kDerInteger, &version) || version.contentLength != 1 || version.contents[0] > 1) return false;
  if (!c.Next(kDerSequence, &algorithm) || !c.Next(kDerOctetString, &privateKey)) return false;
  ZDerCursor a(algorithm);
  if (!a.Next(kDerOid, &oid)) return false;
  if (IsOid(oid, kOidRsa, sizeof kOidRsa)) return ReadRsaPrivateKey(privateKey.contents, privateKey.contentLength, key);
  if (IsOid(oid, kOidEcPublicKey, sizeof kOidEcPublicKey)) {
    ZDerElement curve;
    if (!a.Next(kDerOid, &curve)) return false;
    int named = CurveOf(curve);
    // The curve named in the algorithm is handed on, so the inner key may omit it but not
    // contradict it.
    return named != kTlsClientKeyNone && ReadEcPrivateKey(privateKey.contents, privateKey.contentLength, named, key);
  }
  if (IsOid(oid, kOidEd25519, sizeof kOidEd25519) && a.AtEnd()) {
    // The seed is wrapped twice: the outer OCTET STRING holds another one, whose contents are the
    // 32 bytes.
    ZDerCursor inner(privateKey.contents, privateKey.contentLength);
    ZDerElement seed;
    if (!inner.Next(kDerOctetString, &seed) || !inner.AtEnd() || seed.contentLength != 32) return false;
    key->keyType = kTlsClientKeyEd25519;
    std::memcpy(key->ed25519SigningKey, seed.contents, 32);
    // Must run before the second copy below: the signing key is the seed followed by the public
    // key, 64 bytes in all.
    Ed25519PublicKeyFromSeed(seed.contents, key->ed25519PublicKey);
    std::memcpy(key->ed25519SigningKey + 32, key->ed25519PublicKey, 32);
    return true;
  }
  return false;
}

}  // namespace

bool ReadClientKeyPem(const uint8_t* text, int length, ZTlsClientKey* out) {
  if (!out) return false;
  // Done before the text is checked, so a false return for missing text still leaves an
  // initialised record.
  out->Init();
  if (!text || length < 1) return false;
  SecretBuffer der;
  bool ok = false;
  int n;
  // The first label that decodes decides. If its contents are then refused, the other labels are
  // not tried.
  if ((n = PemDecode(text, length, "PRIVATE KEY", der.bytes, kKeyDerMax)) > 0) {
    ok = ReadPkcs8(der.bytes, n, out);
  } else if ((n = PemDecode(text, length, "RSA PRIVATE KEY", der.bytes, kKeyDerMax)) > 0) {
    ok = ReadRsaPrivateKey(der.bytes, n, out);
  } else if ((n = PemDecode(text, length, "EC PRIVATE KEY", der.bytes, kKeyDerMax)) > 0) {
    ok = ReadEcPrivateKey(der.bytes, n, kTlsClientKeyNone, out);
  }
  if (!ok) {
    out->Wipe();
    out->Init();
  }
  return ok;
}

bool ReadCertificateChain(const uint8_t* text, int length, ZByteArray* out) {
  if (!text || length < 2 || !out) return false;
  // Only the first byte is looked at; the DER itself is copied without being parsed.
  if (text[0] == kDerSequence) {
    *out = ZByteArray(text, length);
    // A size that differs means the copy could not be allocated.
    return out->Size() == length;
  }
  static const char kMarker[] = "-----BEGIN CERTIFICATE-----";
  constexpr int kMarkerLength = sizeof kMarker - 1;
  // Collected locally, so a PEM failure part way leaves *out untouched.
  ZByteArray chain;
  ZByteArray one(kCertDerMax);
  if (one.Size() != kCertDerMax) return false;
  int count = 0;
  // The bound keeps the 27-byte comparison inside the text; shorter input never enters the loop
  // and ends with count 0.
  for (int at = 0; at + kMarkerLength <= length;) {
    if (std::memcmp(text + at, kMarker, kMarkerLength) != 0) {
      at++;
      continue;
    }
    // One block too many refuses the whole input instead of cutting the chain short.
    if (count == kChainMaxCertificates) return false;
    int n = PemDecode(text + at, length - at, "CERTIFICATE", one.MutableData(), kCertDerMax);
    if (n <= 0) return false;
    int old = chain.Size();
    if (!chain.Resize(old + n)) return false;
    chain.WriteAt(old, one.Data(), n);
    count++;
    // Skips just the BEGIN line's marker. The scan then walks through the base64 body, which has
    // no '-' and so cannot match, to the next block.
    at += kMarkerLength;
  }
  if (count == 0) return false;
  *out = chain;
  return true;
}

}  // namespace zulvar
