/*
 * Signs and verifies RSASSA-PKCS1-v1_5 on top of one modular exponentiation. Signing hashes the
 * message, lays the digest out as a padded block as wide as the modulus and passes it through
 * RsaPrimitive; verification passes the signature through the same primitive and compares the
 * result with a block built afresh. RsaPrimitive tries the key's factors first and falls back to n
 * and exponent when there are none to use. The sized entry points at the end only choose prefix,
 * digest length and hash function.
 */
#include "ZClasses/Crypto/PublicKey/ZRsa.h"

#include <cstring>

#include "ZClasses/Core/ZAlloc.h"
#include "ZClasses/Crypto/ZConstantTime.h"
#include "ZClasses/Crypto/PublicKey/ZShaDigest.h"
#include "ZClasses/Platform/ZPlatformHeap.h"

namespace zulvar {

namespace {

// DigestInfo prefixes of RFC 8017 section 9.2, note 1.
const uint8_t kPrefix256[19] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
const uint8_t kPrefix384[19] = {0x30, 0x41, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                0x65, 0x03, 0x04, 0x02, 0x02, 0x05, 0x00, 0x04, 0x30};
const uint8_t kPrefix512[19] = {0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00, 0x04, 0x40};

bool Present(const ZBigInt* v) { return !BigIntIsEmpty(v) && v->mag && BigIntLength(v) > 0; }

int ModulusBytes(const ZRsaKey* key) { return BigIntLength(&key->n); }

// The size is needed for the wipe before the free. Null is accepted, so callers can release both
// buffers after one allocation failed.
void Release(uint8_t* p, size_t n) {
  if (!p) return;
  SecureZero(p, n);
  ZFree(p);
}

// EM = 00 01 FF.. 00 prefix hash; false when k is too small.
bool BuildPkcs1(uint8_t* em, int k, const uint8_t* prefix, int prefixLength, const uint8_t* hash,
                int hashLength) {
  // The 11 is three fixed bytes plus at least eight of 0xFF. With k = 256 and a 19 + 32 byte tail,
  // the 0xFF run is 202 bytes, the zero sits at 204, the prefix at 205 and the hash at 224.
  if (!prefix || prefixLength < 0 || hashLength < 0 || k < prefixLength + hashLength + 11) return false;
  int t = prefixLength + hashLength;
  em[0] = 0;
  em[1] = 1;
  memset(em + 2, 0xFF, size_t(k - t - 3));
  em[k - t - 1] = 0;
  memcpy(em + k - t, prefix, size_t(prefixLength));
  memcpy(em + k - hashLength, hash, size_t(hashLength));
  return true;
}

}  // namespace

bool RsaPrimitive(const ZRsaKey* key, const uint8_t* x, int length, uint8_t* out) {
  if (!key || !Present(&key->n) || BigIntSign(&key->n) != 0) return false;
  int k = ModulusBytes(key);
  if (k <= 0 || !key->n.mag) return false;
  const uint8_t* n = key->n.mag;
  // Montgomery arithmetic, which the factor path uses, needs an odd modulus.
  if ((n[k - 1] & 1) == 0) return false;
  // Looks for a modulus of 1, possibly behind leading zero bytes; modulo 1 every result would be
  // zero.
  bool upperZero = true;
  for (int i = 0; i + 1 < k; i++) upperZero = upperZero && n[i] == 0;
  if (upperZero && n[k - 1] < 2) return false;
  if (!Present(&key->exponent) || BigIntSign(&key->exponent) != 0) return false;
  ZBigInt xv, r;
  if (!BigIntFromBytes(&xv, x, length)) return false;
  // x and x + n give the same result, so accepting x >= n would let one signature have several
  // encodings.
  if (BigIntCompare(&xv, &key->n) >= 0) {
    BigIntFree(&xv);
    return false;
  }
  // Only -1, no usable factors, leads on to the plain exponentiation. A 0 means the factor path
  // failed and is returned as a failure, not tried again.
  int crt = RsaPrimitiveCrt(key, x, length, out);
  if (crt >= 0) {
    BigIntFree(&xv);
    return crt == 1;
  }
  BigIntModExp(&xv, &key->exponent, &key->n, &r);
  BigIntFree(&xv);
  if (BigIntIsEmpty(&r) || BigIntLength(&r) <= 0 || !out) {
    BigIntFree(&r);
    return false;
  }
  BigIntToBytes(&r, out, length);
  return true;
}

void RsaKeyFree(ZRsaKey* key) {
  if (!key) return;
  ZBigInt* all[8] = {&key->n, &key->exponent, &key->e, &key->p, &key->q, &key->dp, &key->dq, &key->qinv};
  for (ZBigInt* v : all) BigIntFree(v);
}

bool RsaPkcs1Sign(const ZRsaKey* key, const void* msg, int length, const uint8_t* prefix, int prefixLength,
                  int hashLength, RsaHashFn hash, uint8_t* out) {
  // A null message is allowed only with length 0. Refusals up to the check of k leave out
  // untouched, because its size is not known before.
  if (!out || !key || (!msg && length > 0) || length < 0 || !Present(&key->n) || !Present(&key->exponent))
    return false;
  int k = ModulusBytes(key);
  if (k <= 0) return false;
  uint8_t h[64] = {};
  hash(msg, length, h);
  uint8_t* em = static_cast<uint8_t*>(ZAlloc(size_t(k)));
  // The order matters: the hashLength bound keeps BuildPkcs1 from reading past h, and the
  // primitive runs only on a complete block.
  bool ok = em && hashLength <= 64 && BuildPkcs1(em, k, prefix, prefixLength, h, hashLength) &&
            RsaPrimitive(key, em, k, out);
  // After any later failure the caller finds k zero bytes in out instead of a partial signature.
  if (!ok) memset(out, 0, size_t(k));
  Release(em, size_t(k));
  SecureZero(h, sizeof h);
  return ok;
}

bool RsaPkcs1Verify(const ZRsaKey* key, const void* msg, int length, const uint8_t* sig, int sigLength,
                    const uint8_t* prefix, int prefixLength, int hashLength, RsaHashFn hash) {
  if (!sig || sigLength < 1 || (!msg && length > 0) || length < 0 || !key || !Present(&key->n) ||
      !Present(&key->exponent))
    return false;
  int k = ModulusBytes(key);
  // The signature must be exactly as wide as the modulus; one with its leading zero bytes stripped
  // is refused.
  if (k <= 0 || sigLength != k || hashLength > 64) return false;
  uint8_t* m = static_cast<uint8_t*>(ZAlloc(size_t(k)));
  uint8_t* expected = static_cast<uint8_t*>(ZAlloc(size_t(k)));
  uint8_t h[64] = {};
  // The signature is opened first, so a value the primitive rejects costs no hashing of the
  // message.
  bool ok = m && expected && RsaPrimitive(key, sig, k, m);
  if (ok) {
    hash(msg, length, h);
    // The whole expected block is rebuilt and compared, not parsed, so a short 0xFF run, a changed
    // prefix or extra bytes after the hash cannot match.
    ok = BuildPkcs1(expected, k, prefix, prefixLength, h, hashLength) && ConstantTimeEqual(m, expected, k);
  }
  Release(m, size_t(k));
  Release(expected, size_t(k));
  SecureZero(h, sizeof h);
  return ok;
}

bool RsaPkcs1Sign256(const ZRsaKey* key, const void* msg, int length, uint8_t* out) {
  // Prefix, its length 19, the digest length and the hash function belong together and must change
  // together, here and in the matching verify call. This set needs a modulus of at least 19 + 32 +
  // 11 = 62 bytes.
  return RsaPkcs1Sign(key, msg, length, kPrefix256, 19, 32, Sha256Digest, out);
}
bool RsaPkcs1Sign384(const ZRsaKey* key, const void* msg, int length, uint8_t* out) {
  return RsaPkcs1Sign(key, msg, length, kPrefix384, 19, 48, Sha384Digest, out);
}
bool RsaPkcs1Sign512(const ZRsaKey* key, const void* msg, int length, uint8_t* out) {
  // The longest digest sets the highest minimum: 19 + 64 + 11 = 94 bytes of modulus, below which
  // signing fails.
  return RsaPkcs1Sign(key, msg, length, kPrefix512, 19, 64, Sha512Digest, out);
}
bool RsaPkcs1Verify256(const ZRsaKey* key, const void* msg, int length, const uint8_t* sig, int sigLength) {
  return RsaPkcs1Verify(key, msg, length, sig, sigLength, kPrefix256, 19, 32, Sha256Digest);
}
bool RsaPkcs1Verify384(const ZRsaKey* key, const void* msg, int length, const uint8_t* sig, int sigLength) {
  return RsaPkcs1Verify(key, msg, length, sig, sigLength, kPrefix384, 19, 48, Sha384Digest);
}
bool RsaPkcs1Verify512(const ZRsaKey* key, const void* msg, int length, const uint8_t* sig, int sigLength) {
  // The 64-byte digest fills h in RsaPkcs1Verify completely; a longer one would need a larger
  // buffer there and in RsaPkcs1Sign.
  return RsaPkcs1Verify(key, msg, length, sig, sigLength, kPrefix512, 19, 64, Sha512Digest);
}

}  // namespace zulvar
