// RSA: the primitive (input^exponent mod n at a fixed width), RSASSA-PKCS1-v1_5
// and RSASSA-PSS signatures (RFC 8017) with SHA-256, SHA-384 and SHA-512.
// The caller fills a key's two values from its key bytes, makes one call and
// releases both with BigIntFree on every path.
#pragma once

#include <cstdint>

#include "ZClasses/Crypto/PublicKey/ZBigInt.h"

namespace zulvar {

struct ZRsaKey {
  ZBigInt n;
  ZBigInt exponent;  // d when signing, e when verifying
  // Optional, for private operations only: the public exponent and the
  // factors of a PKCS#1 private key. When all six are filled (and p q = n),
  // RsaPrimitive computes through the Chinese remainder theorem with blinded
  // exponents and checks the result against e before it leaves; otherwise it
  // uses n and exponent alone. RsaKeyFree releases every value.
  ZBigInt e, p, q, dp, dq, qinv;
};

// BigIntFree on all eight values of the key.
void RsaKeyFree(ZRsaKey* key);
// The private operation through the factors: 1 with out = x^d mod n as
// length bytes; 0 when it failed (no random bytes, or the result did not
// verify against e: out untouched); -1 when the key has no usable factors.
int RsaPrimitiveCrt(const ZRsaKey* key, const uint8_t* x, int length, uint8_t* out);

using RsaHashFn = void (*)(const void* data, int length, uint8_t* out);
// Digest of data written up to outLength bytes.
using PssHashFn = void (*)(const void* data, int length, uint8_t* out, int outLength);

// True with out = x^exponent mod n as length bytes; false (out untouched) for
// an even, negative or unit modulus, a negative exponent or x >= n.
bool RsaPrimitive(const ZRsaKey* key, const uint8_t* x, int length, uint8_t* out);

bool RsaPkcs1Sign(const ZRsaKey* key, const void* msg, int length, const uint8_t* prefix, int prefixLength,
                  int hashLength, RsaHashFn hash, uint8_t* out);
bool RsaPkcs1Verify(const ZRsaKey* key, const void* msg, int length, const uint8_t* sig, int sigLength,
                    const uint8_t* prefix, int prefixLength, int hashLength, RsaHashFn hash);
bool RsaPkcs1Sign256(const ZRsaKey* key, const void* msg, int length, uint8_t* out);
bool RsaPkcs1Sign384(const ZRsaKey* key, const void* msg, int length, uint8_t* out);
bool RsaPkcs1Sign512(const ZRsaKey* key, const void* msg, int length, uint8_t* out);
bool RsaPkcs1Verify256(const ZRsaKey* key, const void* msg, int length, const uint8_t* sig, int sigLength);
bool RsaPkcs1Verify384(const ZRsaKey* key, const void* msg, int length, const uint8_t* sig, int sigLength);
bool RsaPkcs1Verify512(const ZRsaKey* key, const void* msg, int length, const uint8_t* sig, int sigLength);

// Bit length of n; 0 when n has no magnitude or is zero.
int RsaModulusBits(const ZRsaKey* key);

void PssHashSha256(const void* data, int length, uint8_t* out, int outLength);
void PssHashSha384(const void* data, int length, uint8_t* out, int outLength);
void PssHashSha512(const void* data, int length, uint8_t* out, int outLength);
bool Mgf1(PssHashFn hash, int hLen, const uint8_t* seed, int seedLength, uint8_t* out, int outLength);
bool EmsaPssEncode(PssHashFn hash, int hLen, const uint8_t* mHash, const uint8_t* salt, int sLen, int emBits,
                   uint8_t* out);
bool EmsaPssVerify(PssHashFn hash, int hLen, const uint8_t* mHash, const uint8_t* em, int emLen, int emBits,
                   int sLen);
bool RsaPssSignSalted(PssHashFn hash, int hLen, const ZRsaKey* key, const void* msg, int length,
                      const uint8_t* salt, int sLen, uint8_t* out);
// Salt of sLen (at most 64) fresh random bytes.
bool RsaPssSign(PssHashFn hash, int hLen, const ZRsaKey* key, const void* msg, int length, uint8_t* out,
                int sLen);
bool RsaPssVerify(PssHashFn hash, int hLen, const ZRsaKey* key, const void* msg, int length,
                  const uint8_t* sig, int sigLength, int sLen);
bool RsaPssSign256(const ZRsaKey* key, const void* msg, int length, uint8_t* out, int sLen);
bool RsaPssSign384(const ZRsaKey* key, const void* msg, int length, uint8_t* out, int sLen);
bool RsaPssSign512(const ZRsaKey* key, const void* msg, int length, uint8_t* out, int sLen);
bool RsaPssVerify256(const ZRsaKey* key, const void* msg, int length, const uint8_t* sig, int sigLength, int sLen);
bool RsaPssVerify384(const ZRsaKey* key, const void* msg, int length, const uint8_t* sig, int sigLength, int sLen);
bool RsaPssVerify512(const ZRsaKey* key, const void* msg, int length, const uint8_t* sig, int sigLength, int sLen);

}  // namespace zulvar
