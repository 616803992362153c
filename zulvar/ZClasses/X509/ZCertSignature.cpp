/*
 * Checks signatures made with certificate keys, choosing the algorithm by comparing OID bytes. The
 * certificate entry points first extract the signed bytes, the OID and the signature, while the
 * generic one takes them from its caller. Both kinds of key record input then meet in one
 * dispatcher, which hashes the data itself for ECDSA but hands RSA and Ed25519 the whole data. The
 * Ed25519 entry point bypasses the dispatcher because it holds a bare key instead of a key record.
 * No state survives a call, and every refusal is a plain false without a reason.
 */
#include "ZClasses/X509/ZCertSignature.h"

#include <cstring>

#include "ZClasses/Crypto/PublicKey/ZBigInt.h"
#include "ZClasses/Crypto/PublicKey/ZEcdsaDer.h"
#include "ZClasses/Crypto/PublicKey/ZEd25519.h"
#include "ZClasses/Crypto/PublicKey/ZNistCurves.h"
#include "ZClasses/Crypto/PublicKey/ZRsa.h"
#include "ZClasses/Crypto/ZCryptoBytes.h"
#include "ZClasses/Crypto/ZSha256.h"
#include "ZClasses/Crypto/ZSha512.h"

namespace zulvar {

namespace {

// Signature-algorithm OID contents. Rows are told apart first by length.
constexpr uint8_t kOidEcdsaSha256[] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x04, 0x03, 0x02};
constexpr uint8_t kOidEcdsaSha384[] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x04, 0x03, 0x03};
constexpr uint8_t kOidEcdsaSha512[] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x04, 0x03, 0x04};
constexpr uint8_t kOidRsaSha256[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0B};
constexpr uint8_t kOidRsaSha384[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0C};
constexpr uint8_t kOidRsaSha512[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0D};
constexpr uint8_t kOidEd25519[] = {0x2B, 0x65, 0x70};

// These must equal the array sizes above: each comparison reads exactly this many bytes from both
// sides.
constexpr int32_t kEcdsaOidLength = 8;
constexpr int32_t kRsaOidLength = 9;
constexpr int32_t kEd25519OidLength = 3;
constexpr int32_t kEd25519SignatureLength = 64;
// The 521-bit field rounded up to whole bytes (66 * 8 = 528); it sizes the digest and r/s buffers
// for all three curves.
constexpr int kMaxCurveWidth = 66;

// kNone means that the OID matched no row; SignatureByOid refuses it before any hashing.
enum class Digest { kNone, kSha256, kSha384, kSha512 };

// Reads eight bytes without a check, so the caller must have matched the OID length first. The
// three rows differ only in their last byte.
Digest EcdsaRow(const uint8_t* oid) {
  if (memcmp(oid, kOidEcdsaSha256, kEcdsaOidLength) == 0) return Digest::kSha256;
  if (memcmp(oid, kOidEcdsaSha384, kEcdsaOidLength) == 0) return Digest::kSha384;
  if (memcmp(oid, kOidEcdsaSha512, kEcdsaOidLength) == 0) return Digest::kSha512;
  return Digest::kNone;
}

Digest RsaRow(const uint8_t* oid) {
  if (memcmp(oid, kOidRsaSha256, kRsaOidLength) == 0) return Digest::kSha256;
  if (memcmp(oid, kOidRsaSha384, kRsaOidLength) == 0) return Digest::kSha384;
  if (memcmp(oid, kOidRsaSha512, kRsaOidLength) == 0) return Digest::kSha512;
  return Digest::kNone;
}

// Writes the digest; returns its length.
int32_t DigestOf(Digest d, const uint8_t* data, int32_t length, uint8_t* out64) {
  switch (d) {
    case Digest::kSha256:
      Sha256(data, length, out64);
      return 32;
    case Digest::kSha384:
      Sha384Once(data, length, out64);
      return 48;
    case Digest::kSha512:
      Sha512Once(data, length, out64);
      return 64;
    // Nothing is written and the length is 0, which EcdsaVerifyDigest refuses as a digest length.
    case Digest::kNone:
      break;
  }
  return 0;
}

bool RsaVerify(const ZCertPublicKey* key, Digest d, const uint8_t* data, int32_t length, const uint8_t* sig,
               int32_t sigLength) {
  if (key->kind != ZCertKeyRsa) return false;
  // The lengths come from the record and become read counts below, so they are bounded first.
  if (key->rsaModulusLength < 1 || key->rsaModulusLength > kCertRsaModulusMax) return false;
  if (key->rsaExponentLength < 1 || key->rsaExponentLength > kCertRsaExponentMax) return false;
  ZRsaKey rsa;
  if (!BigIntFromBytes(&rsa.n, key->rsaModulus, key->rsaModulusLength) ||
      !BigIntFromBytes(&rsa.exponent, key->rsaExponent, key->rsaExponentLength)) {
    // If the exponent fails, the modulus has already been converted, so this path releases both
    // numbers.
    BigIntFree(&rsa.exponent);
    BigIntFree(&rsa.n);
    return false;
  }
  bool ok = false;
  switch (d) {
    case Digest::kSha256:
      ok = RsaPkcs1Verify256(&rsa, data, length, sig, sigLength);
      break;
    case Digest::kSha384:
      ok = RsaPkcs1Verify384(&rsa, data, length, sig, sigLength);
      break;
    case Digest::kSha512:
      ok = RsaPkcs1Verify512(&rsa, data, length, sig, sigLength);
      break;
    // ok stays false, so an unmatched digest can never verify.
    case Digest::kNone:
      break;
  }
  // The switch sets ok instead of returning so that every outcome passes through these two frees.
  BigIntFree(&rsa.exponent);
  BigIntFree(&rsa.n);
  return ok;
}

// Expects non-null pointers and lengths of at least 1; its callers check that. The OID length
// picks the family, and only then are that many OID bytes compared.
bool SignatureByOid(const ZCertPublicKey* key, const uint8_t* oid, int32_t oidLength, const uint8_t* data,
                    int32_t dataLength, const uint8_t* sig, int32_t sigLength) {
  if (oidLength == kEcdsaOidLength) {
    const Digest d = EcdsaRow(oid);
    if (d == Digest::kNone) return false;
    uint8_t digest[64];
    const int32_t n = DigestOf(d, data, dataLength, digest);
    // The hash comes from the OID and the curve from the key, independently. A SHA-256 OID with a
    // P-384 key passes n = 32, and the digest is then padded to 48 bytes. A key that is not an
    // ECDSA key is refused inside this call.
    return EcdsaVerifyDigest(key, digest, n, sig, sigLength);
  }
  if (oidLength == kRsaOidLength) {
    const Digest d = RsaRow(oid);
    if (d == Digest::kNone) return false;
    return RsaVerify(key, d, data, dataLength, sig, sigLength);
  }
  if (oidLength == kEd25519OidLength) {
    if (memcmp(oid, kOidEd25519, kEd25519OidLength) != 0) return false;
    // Ed25519Verify takes no signature length, so a signature of any other size has to be stopped
    // here.
    if (key->kind != ZCertKeyEd25519 || sigLength != kEd25519SignatureLength) return false;
    return Ed25519Verify(key->ed25519Key, data, dataLength, sig);
  }
  return false;
}

}  // namespace

void Sha384Once(const void* data, int32_t length, uint8_t* out48) {
  if (!out48) return;
  uint64_t words[6];
  Sha384Words(data, length, words);
  // Six words of eight bytes fill the 48 bytes. Storing the high byte first gives the same output
  // on little-endian and big-endian machines.
  for (int i = 0; i < 6; ++i) cryptobytes::StoreBe64(out48 + 8 * i, words[i]);
}

void Sha512Once(const void* data, int32_t length, uint8_t* out64) {
  if (!out64) return;
  uint64_t words[8];
  Sha512Words(data, length, words);
  for (int i = 0; i < 8; ++i) cryptobytes::StoreBe64(out64 + 8 * i, words[i]);
}

bool EcdsaVerifyDigest(const ZCertPublicKey* key, const uint8_t* digest, int32_t digestLength,
                       const uint8_t* derSignature, int32_t signatureLength) {
  if (!key || !digest || !derSignature || digestLength < 1 || signatureLength < 1) return false;
  int32_t width;
  switch (key->kind) {
    case ZCertKeyP256: width = 32; break;
    case ZCertKeyP384: width = 48; break;
    case ZCertKeyP521: width = 66; break;
    // RSA and Ed25519 keys end here, before any key field is read as a curve point.
    default: return false;
  }
  // The zeros are the left padding when the digest is shorter than the curve width.
  uint8_t fitted[kMaxCurveWidth] = {};
  if (digestLength >= width) {
    memcpy(fitted, digest, static_cast<size_t>(width));  // leftmost bytes
  } else {
    // Right-aligns the digest: 64 bytes for P-521 start at offset 2, and 32 bytes for P-384 start
    // at offset 16.
    memcpy(fitted + (width - digestLength), digest, static_cast<size_t>(digestLength));
  }
  // Holds r and then s, each width bytes long. For P-384, s starts at offset 48 and 96 of the 132
  // bytes are used.
  uint8_t rs[2 * kMaxCurveWidth];
  if (width == 32) {
    if (!EcdsaSigFromDer256(derSignature, signatureLength, rs)) return false;
    return P256Verify(key->p256Key, fitted, rs);
  }
  if (!EcdsaSigFromDer(derSignature, signatureLength, rs, rs + width, width)) return false;
  if (width == 48) return P384Verify(key->p384Key, fitted, rs);
  return P521Verify(key->p521Key, fitted, rs);
}

bool VerifySignatureByOid(const ZCertPublicKey* key, const uint8_t* oid, int32_t oidLength, const uint8_t* data,
                          int32_t dataLength, const uint8_t* signature, int32_t signatureLength) {
  // Empty data is refused too, although a hash of zero bytes would exist.
  if (!key || !oid || !data || !signature || oidLength < 1 || dataLength < 1 || signatureLength < 1) return false;
  return SignatureByOid(key, oid, oidLength, data, dataLength, signature, signatureLength);
}

bool VerifyCertSignature(const uint8_t* cert, int32_t length, const ZCertPublicKey* issuerKey) {
  if (!cert || length < 1 || !issuerKey) return false;
  const uint8_t *tbs, *oid, *sig;
  int32_t tbsLength, oidLength, sigLength;
  if (!CertGetTbs(cert, length, &tbs, &tbsLength)) return false;
  if (!CertGetSignature(cert, length, &oid, &oidLength, &sig, &sigLength)) return false;
  // SignatureByOid does not test lengths itself, so empty parts from the certificate must stop
  // here.
  if (tbsLength < 1 || oidLength < 1 || sigLength < 1) return false;
  return SignatureByOid(issuerKey, oid, oidLength, tbs, tbsLength, sig, sigLength);
}

bool VerifyCertSignatureEd25519(const uint8_t* cert, int32_t length, const uint8_t* key32) {
  if (!cert || length < 1 || !key32) return false;
  const uint8_t *tbs, *oid, *sig;
  int32_t tbsLength, oidLength, sigLength;
  if (!CertGetTbs(cert, length, &tbs, &tbsLength)) return false;
  if (!CertGetSignature(cert, length, &oid, &oidLength, &sig, &sigLength)) return false;
  // The length is compared first, so memcmp never reads past a shorter OID.
  if (oidLength != kEd25519OidLength || memcmp(oid, kOidEd25519, kEd25519OidLength) != 0) return false;
  if (sigLength != kEd25519SignatureLength) return false;
  return Ed25519Verify(key32, tbs, tbsLength, sig);
}

}  // namespace zulvar
