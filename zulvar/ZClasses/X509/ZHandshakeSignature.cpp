/*
 * Verifies the signatures with which a TLS server proves that it holds its key. The TLS 1.3
 * functions rebuild the signed content from a transcript hash and take raw key parts. The key
 * exchange function instead verifies the caller's bytes with the key parsed from the leaf
 * certificate, and picks the algorithm from the two bytes of the scheme. Whether the certificate
 * permits such a signature is a separate question with its own function: that one verifies no
 * signature, and the verifiers do not look at key usage.
 */
#include "ZClasses/X509/ZHandshakeSignature.h"

#include <cstring>

#include "ZClasses/Crypto/PublicKey/ZEcdsaDer.h"
#include "ZClasses/Crypto/PublicKey/ZNistCurves.h"
#include "ZClasses/Crypto/PublicKey/ZRsa.h"
#include "ZClasses/Crypto/PublicKey/ZShaDigest.h"
#include "ZClasses/Crypto/ZSha256.h"
#include "ZClasses/Platform/ZPlatformHeap.h"
#include "ZClasses/X509/ZCertParse.h"
#include "ZClasses/X509/ZCertSignature.h"

namespace zulvar {

namespace {

constexpr int32_t kPadLength = 64;
// Together with the padding, this text ties a signature to its purpose, so one made for another
// context does not verify here.
constexpr char kServerContext[] = "TLS 1.3, server CertificateVerify";
constexpr int32_t kContextLength = 33;
// The added 1 is the zero byte between the text and the hash.
constexpr int32_t kContentOverhead = kPadLength + kContextLength + 1;  // 98
constexpr int32_t kMaxHashLength = 64;
constexpr int32_t kMaxContent = kContentOverhead + kMaxHashLength;    // 162

// The content is wiped after use: it is a signed content.
struct Content {
  uint8_t bytes[kMaxContent];
  // Stays negative when the content could not be built; users must test it before reading bytes.
  int32_t length = -1;
  Content(const uint8_t* hash, int32_t hashLength) {
    length = BuildServerCertVerifyContent(hash, hashLength, bytes, kMaxContent);
  }
  // Runs on every way out of the scope, so the early returns of the users need no wipe of their
  // own. The whole array is cleared, whatever length was used.
  ~Content() { SecureZero(bytes, sizeof bytes); }
};

// The width selects both the curve and the hash over the content. hashLength belongs to the
// transcript hash and is independent of it: a P-256 key with a 48-byte transcript hash signs 98 +
// 48 = 146 bytes.
bool CvEcdsa(int width, const uint8_t* key, const uint8_t* hash, const uint8_t* der, int32_t derLength,
             int32_t hashLength) {
  if (!key || !hash || !der || derLength < 1 || hashLength < 1 || hashLength > kMaxHashLength) return false;
  // Room for r and s at the largest width, 2 * 66. s follows r directly at offset width.
  uint8_t rs[132];
  // Decoded first, so a malformed signature is refused before any content is built or hashed.
  if (!EcdsaSigFromDer(der, derLength, rs, rs + width, width)) return false;
  Content content(hash, hashLength);
  if (content.length < 0) return false;
  uint8_t digest[66] = {};
  switch (width) {
    case 32:
      Sha256(content.bytes, content.length, digest);
      return P256Verify(key, digest, rs);
    case 48:
      Sha384Digest(content.bytes, content.length, digest);
      return P384Verify(key, digest, rs);
    // Reached with width 66, the only other value that the functions below pass.
    default:
      Sha512Digest(content.bytes, content.length, digest + 2);  // right-aligned in 66 bytes
      return P521Verify(key, digest, rs);
  }
}

using PssVerify = bool (*)(const ZRsaKey*, const void*, int, const uint8_t*, int, int);

// On true the caller owns both numbers and must free them; on false they have already been
// released here.
bool RsaKeyFrom(ZRsaKey* key, const uint8_t* modulus, int32_t modulusLength, const uint8_t* exponent,
                int32_t exponentLength) {
  if (BigIntFromBytes(&key->n, modulus, modulusLength) && BigIntFromBytes(&key->exponent, exponent, exponentLength))
    return true;
  BigIntFree(&key->exponent);
  BigIntFree(&key->n);
  return false;
}

bool CvRsaPss(PssVerify verify, int32_t saltLength, const uint8_t* modulus, int32_t modulusLength,
              const uint8_t* exponent, int32_t exponentLength, const uint8_t* hash, const uint8_t* sig,
              int32_t sigLength, int32_t hashLength) {
  if (!modulus || !exponent || !hash || !sig || modulusLength < 1 || exponentLength < 1 || sigLength < 1 ||
      hashLength < 1 || hashLength > kMaxHashLength)
    return false;
  ZRsaKey key;
  if (!RsaKeyFrom(&key, modulus, modulusLength, exponent, exponentLength)) return false;
  Content content(hash, hashLength);
  // The length test comes first, so a content that was not built never reaches the verifier. The
  // result is stored instead of returned because the key must still be freed.
  const bool ok = content.length >= 0 && verify(&key, content.bytes, content.length, sig, sigLength, saltLength);
  BigIntFree(&key.exponent);
  BigIntFree(&key.n);
  return ok;
}

}  // namespace

// Lays out 64 spaces, the context text, a zero byte and the transcript hash. Returns the total
// length, or -1 with out untouched.
int32_t BuildServerCertVerifyContent(const uint8_t* transcriptHash, int32_t hashLength, uint8_t* out,
                                     int32_t capacity) {
  if (!transcriptHash || !out || hashLength < 1 || hashLength > kMaxHashLength) return -1;
  // A 32-byte hash needs 130 bytes, a 64-byte hash 162.
  if (capacity < hashLength + kContentOverhead) return -1;
  memset(out, 0x20, kPadLength);
  memcpy(out + kPadLength, kServerContext, kContextLength);
  // Written separately because the copy above takes the 33 characters without their terminator.
  out[kPadLength + kContextLength] = 0x00;
  memcpy(out + kContentOverhead, transcriptHash, static_cast<size_t>(hashLength));
  return hashLength + kContentOverhead;
}

// The key has no length argument, so its size rests on the caller. sigLength comes before
// hashLength; both are int32_t, so swapping them would still compile.
bool VerifyServerCvEcdsaP256(const uint8_t* key64, const uint8_t* hash, const uint8_t* sig, int32_t sigLength,
                             int32_t hashLength) {
  return CvEcdsa(32, key64, hash, sig, sigLength, hashLength);
}

bool VerifyServerCvEcdsaP384(const uint8_t* key96, const uint8_t* hash, const uint8_t* sig, int32_t sigLength,
                             int32_t hashLength) {
  return CvEcdsa(48, key96, hash, sig, sigLength, hashLength);
}

bool VerifyServerCvEcdsaP521(const uint8_t* key132, const uint8_t* hash, const uint8_t* sig, int32_t sigLength,
                             int32_t hashLength) {
  return CvEcdsa(66, key132, hash, sig, sigLength, hashLength);
}

// The salt is as long as the SHA-256 output, 32 bytes, even when the transcript hash has another
// length. The two variants below follow the same rule with 48 and 64.
bool VerifyServerCvRsaPssSha256(const uint8_t* modulus, int32_t modulusLength, const uint8_t* exponent,
                                int32_t exponentLength, const uint8_t* hash, const uint8_t* sig, int32_t sigLength,
                                int32_t hashLength) {
  return CvRsaPss(RsaPssVerify256, 32, modulus, modulusLength, exponent, exponentLength, hash, sig, sigLength,
                  hashLength);
}

bool VerifyServerCvRsaPssSha384(const uint8_t* modulus, int32_t modulusLength, const uint8_t* exponent,
                                int32_t exponentLength, const uint8_t* hash, const uint8_t* sig, int32_t sigLength,
                                int32_t hashLength) {
  return CvRsaPss(RsaPssVerify384, 48, modulus, modulusLength, exponent, exponentLength, hash, sig, sigLength,
                  hashLength);
}

bool VerifyServerCvRsaPssSha512(const uint8_t* modulus, int32_t modulusLength, const uint8_t* exponent,
                                int32_t exponentLength, const uint8_t* hash, const uint8_t* sig, int32_t sigLength,
                                int32_t hashLength) {
  return CvRsaPss(RsaPssVerify512, 64, modulus, modulusLength, exponent, exponentLength, hash, sig, sigLength,
                  hashLength);
}

bool VerifyServerKeyExchangeSignature(uint16_t scheme, const uint8_t* leaf, int32_t leafLength,
                                      const uint8_t* signedData, int32_t signedLength, const uint8_t* signature,
                                      int32_t signatureLength) {
  if (!leaf || !signedData || !signature || leafLength < 1 || signedLength < 1 || signatureLength < 1) return false;
  ZCertPublicKey key;
  memset(&key, 0, sizeof key);
  if (!ParseCertPublicKey(leaf, leafLength, &key)) return false;
  // Scheme 0x0503 splits into high 0x05, which selects the hash, and low 0x03, which selects
  // ECDSA.
  const uint8_t high = static_cast<uint8_t>(scheme >> 8);
  const uint8_t low = static_cast<uint8_t>(scheme);

  // This only sorts out the RSA family roughly. The switch then demands an exact scheme, so a
  // value such as 0x0201 enters here but is refused by the default case.
  if (high == 0x08 || low == 0x01) {
    if (key.kind != ZCertKeyRsa) return false;
    // Each accepted case sets exactly one of the two function pointers, so a null pss below means
    // that pkcs1 is set.
    bool (*pkcs1)(const ZRsaKey*, const void*, int, const uint8_t*, int) = nullptr;
    PssVerify pss = nullptr;
    int32_t salt = 0;
    switch (scheme) {
      case kSchemeRsaPssRsaeSha256: pss = RsaPssVerify256; salt = 32; break;
      case kSchemeRsaPssRsaeSha384: pss = RsaPssVerify384; salt = 48; break;
      case kSchemeRsaPssRsaeSha512: pss = RsaPssVerify512; salt = 64; break;
      case kSchemeRsaPkcs1Sha256: pkcs1 = RsaPkcs1Verify256; break;
      case kSchemeRsaPkcs1Sha384: pkcs1 = RsaPkcs1Verify384; break;
      case kSchemeRsaPkcs1Sha512: pkcs1 = RsaPkcs1Verify512; break;
      default: return false;
    }
    ZRsaKey rsa;
    if (!RsaKeyFrom(&rsa, key.rsaModulus, key.rsaModulusLength, key.rsaExponent, key.rsaExponentLength)) return false;
    const bool ok = pss ? pss(&rsa, signedData, signedLength, signature, signatureLength, salt)
                        : pkcs1(&rsa, signedData, signedLength, signature, signatureLength);
    // Both padding kinds meet here, so the numbers are freed whether or not the signature
    // verified.
    BigIntFree(&rsa.exponent);
    BigIntFree(&rsa.n);
    return ok;
  }
  if (low == 0x03) {
    uint8_t digest[64];
    int32_t n;
    switch (high) {
      case 0x04: Sha256(signedData, signedLength, digest); n = 32; break;
      case 0x05: Sha384Once(signedData, signedLength, digest); n = 48; break;
      case 0x06: Sha512Once(signedData, signedLength, digest); n = 64; break;
      // Returns before n or digest is used, since neither has been set for an unknown hash.
      default: return false;
    }
    // The curve comes from the certificate's key, not from the scheme: 0x0403 with a P-384 key
    // verifies a 32-byte digest padded to 48 bytes.
    return EcdsaVerifyDigest(&key, digest, n, signature, signatureLength);
  }
  return false;
}

bool CertAllowsHandshakeSignature(const uint8_t* leaf, int32_t leafLength, uint16_t scheme, ZCertFailure* why) {
  // Schemes outside this list are refused before the certificate is parsed, and they share their
  // reason with a failed key usage check.
  switch (scheme) {
    case kSchemeEcdsaP256Sha256: case kSchemeEcdsaP384Sha384: case kSchemeEcdsaP521Sha512:
    case kSchemeRsaPssRsaeSha256: case kSchemeRsaPssRsaeSha384: case kSchemeRsaPssRsaeSha512:
    case kSchemeRsaPkcs1Sha256: case kSchemeRsaPkcs1Sha384: case kSchemeRsaPkcs1Sha512:
    case kSchemeEd25519:
      break;
    default:
      return Refuse(why, kCertFailHandshakeKeyUsage);
  }
  ZCertPublicKey key;
  memset(&key, 0, sizeof key);
  if (!ParseCertPublicKey(leaf, leafLength, &key)) return Refuse(why, kCertFailMalformed);
  // The order of the checks decides which reason is reported: a short RSA key is named before any
  // problem with its key usage.
  if (!CertKeyLongEnough(&key)) return Refuse(why, kCertFailRsaKeySize);
  // Refuse runs only when the usage check fails, so why is not written here on success.
  return CertCheckKeyUsage(leaf, leafLength, kKeyUsageDigitalSignature, true) ||
         Refuse(why, kCertFailHandshakeKeyUsage);
}

}  // namespace zulvar
