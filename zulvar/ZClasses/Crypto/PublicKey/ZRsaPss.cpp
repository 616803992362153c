/*
 * Signs and verifies messages with RSA-PSS, using a hash function and length supplied by the
 * caller. Signing hashes the message, builds a salted block in EmsaPssEncode and passes it through
 * RsaPrimitive; verifying applies RsaPrimitive to the signature and checks the recovered block in
 * EmsaPssVerify. Both directions take the block size from RsaModulusBits and the mask from Mgf1,
 * so a change to the layout in one must be mirrored in the other. The functions at the end only
 * bind a hash to its digest length.
 */
#include <cstring>

#include "ZClasses/Core/ZAlloc.h"
#include "ZClasses/Crypto/ZConstantTime.h"
#include "ZClasses/Crypto/ZCryptoRandom.h"
#include "ZClasses/Crypto/ZSha256.h"
#include "ZClasses/Crypto/ZSha512.h"
#include "ZClasses/Crypto/PublicKey/ZRsa.h"
#include "ZClasses/Platform/ZPlatformHeap.h"

namespace zulvar {

namespace {

constexpr int kMaxSalt = 64;

bool Present(const ZBigInt* v) { return !BigIntIsEmpty(v) && v->mag && BigIntLength(v) > 0; }

// Takes null so that cleanup paths can run after a failed allocation. n must be the allocated
// size, because exactly n bytes are wiped.
void Release(uint8_t* p, size_t n) {
  if (!p) return;
  SecureZero(p, n);
  ZFree(p);
}

// Writes the shorter of outLength and the digest. words may be at most 8, the capacity of the
// local buffer.
void CopyWords(const uint64_t* w, int words, uint8_t* out, int outLength) {
  uint8_t bytes[64];
  Sha512WordsToBytes(w, words, bytes);
  int n = outLength < words * 8 ? outLength : words * 8;
  if (n > 0) memcpy(out, bytes, size_t(n));
  SecureZero(bytes, sizeof bytes);
}

}  // namespace

// Copies at most 32 bytes; a larger outLength leaves the rest of out unwritten.
void PssHashSha256(const void* data, int length, uint8_t* out, int outLength) {
  uint8_t d[32];
  Sha256(data, length, d);
  int n = outLength < 32 ? outLength : 32;
  if (n > 0) memcpy(out, d, size_t(n));
  SecureZero(d, sizeof d);
}

void PssHashSha384(const void* data, int length, uint8_t* out, int outLength) {
  uint64_t w[6];
  Sha384Words(data, length, w);
  CopyWords(w, 6, out, outLength);
  SecureZero(w, sizeof w);
}

void PssHashSha512(const void* data, int length, uint8_t* out, int outLength) {
  uint64_t w[8];
  Sha512Words(data, length, w);
  CopyWords(w, 8, out, outLength);
  SecureZero(w, sizeof w);
}

// Counts bits from the highest set bit of the big-endian magnitude, so leading zero bytes don't
// matter. For the bytes 00 01 00, i is 1 and top is 0, giving 8 * (3 - 1 - 1) + 0 + 1 = 9. A
// missing or all-zero modulus gives 0.
int RsaModulusBits(const ZRsaKey* key) {
  if (!key || !Present(&key->n)) return 0;
  int k = BigIntLength(&key->n);
  for (int i = 0; i < k; i++) {
    uint8_t b = key->n.mag[i];
    if (!b) continue;
    // b is nonzero here, so the loop stops at bit 0 at the latest.
    int top = 7;
    while (!(b >> top)) top--;
    return 8 * (k - i - 1) + top + 1;
  }
  return 0;
}

// Fills out with the hashes of seed followed by a counter, cutting the last one short: 100 bytes
// with a 32-byte hash take 32, 32, 32 and 4. When it fails with a usable out, out is zeroed.
bool Mgf1(PssHashFn hash, int hLen, const uint8_t* seed, int seedLength, uint8_t* out, int outLength) {
  if (!out || outLength <= 0) return false;
  if (!seed || seedLength < 0 || hLen <= 0 || hLen > 64) {
    memset(out, 0, size_t(outLength));
    return false;
  }
  // Room for a 120-byte seed and the four counter bytes; longer seeds go to the heap.
  uint8_t stack[124];
  size_t bufLen = size_t(seedLength) + 4;
  uint8_t* buf = seedLength <= 120 ? stack : static_cast<uint8_t*>(ZAlloc(bufLen));
  if (!buf) {
    memset(out, 0, size_t(outLength));
    return false;
  }
  memcpy(buf, seed, size_t(seedLength));
  uint8_t digest[64];
  int done = 0;
  for (uint32_t counter = 0; done < outLength; counter++) {
    // The counter is appended big-endian. Signer and verifier must use the same byte order or
    // their masks differ.
    buf[seedLength] = uint8_t(counter >> 24);
    buf[seedLength + 1] = uint8_t(counter >> 16);
    buf[seedLength + 2] = uint8_t(counter >> 8);
    buf[seedLength + 3] = uint8_t(counter);
    hash(buf, int(bufLen), digest, hLen);
    int take = outLength - done < hLen ? outLength - done : hLen;
    memcpy(out + done, digest, size_t(take));
    done += take;
  }
  SecureZero(digest, sizeof digest);
  SecureZero(buf, bufLen);
  if (buf != stack) ZFree(buf);
  return true;
}

// Builds masked DB, then the hash H, then the byte BC. With emBits 2047 and 32 bytes each of hash
// and salt, emLen is 256 and dbLen 223: the 01 separator sits at index 190, the salt at 191 to
// 222, H at 223 to 254 and BC at 255.
bool EmsaPssEncode(PssHashFn hash, int hLen, const uint8_t* mHash, const uint8_t* salt, int sLen, int emBits,
                   uint8_t* out) {
  if (!mHash || !out || sLen < 0 || (!salt && sLen >= 1) || emBits <= 0 || hLen <= 0 || hLen > 64) return false;
  int emLen = (emBits + 7) / 8;
  // Comparing by subtraction keeps a huge sLen from overflowing a sum, and bounds the size
  // computed next.
  if (emLen < hLen + 2 || emLen - hLen - 2 < sLen) return false;
  size_t mLen = size_t(hLen + sLen + 8);
  uint8_t* mPrime = static_cast<uint8_t*>(ZAlloc(mLen));
  if (!mPrime) return false;
  // H covers eight zero bytes, the message hash and the salt, in that order.
  memset(mPrime, 0, 8);
  memcpy(mPrime + 8, mHash, size_t(hLen));
  if (sLen) memcpy(mPrime + 8 + hLen, salt, size_t(sLen));
  uint8_t h[64] = {};
  hash(mPrime, int(mLen), h, hLen);
  Release(mPrime, mLen);
  int dbLen = emLen - hLen - 1;
  uint8_t* db = static_cast<uint8_t*>(ZAlloc(size_t(dbLen)));
  uint8_t* mask = static_cast<uint8_t*>(ZAlloc(size_t(dbLen)));
  bool ok = db && mask;
  if (ok) {
    memset(db, 0, size_t(dbLen));
    db[dbLen - sLen - 1] = 1;
    if (sLen) memcpy(db + dbLen - sLen, salt, size_t(sLen));
    ok = Mgf1(hash, hLen, h, hLen, mask, dbLen);
  }
  if (ok) {
    for (int i = 0; i < dbLen; i++) db[i] ^= mask[i];
    // Clears the bits above emBits, which keeps the block below the modulus. For emBits 2047 the
    // shift is 1 and the mask 7F.
    db[0] &= uint8_t(0xFF >> (8 * emLen - emBits));
    memcpy(out, db, size_t(dbLen));
    memcpy(out + dbLen, h, size_t(hLen));
    out[emLen - 1] = 0xBC;
  }
  Release(mask, size_t(dbLen));
  Release(db, size_t(dbLen));
  SecureZero(h, sizeof h);
  return ok;
}

// Undoes EmsaPssEncode: regenerates the mask from H, checks the padding, takes the salt from the
// end of DB and recomputes H. sLen must be the length used when signing, since it fixes where the
// separator is expected. emLen must be emBits rounded up to whole bytes.
bool EmsaPssVerify(PssHashFn hash, int hLen, const uint8_t* mHash, const uint8_t* em, int emLen, int emBits,
                   int sLen) {
  if (!mHash || !em || sLen < 0 || emBits <= 0 || hLen <= 0 || hLen > 64 || emLen < hLen + 2) return false;
  if (emLen - hLen - 2 < sLen) return false;
  if (em[emLen - 1] != 0xBC) return false;
  uint8_t top = uint8_t(0xFF >> (8 * emLen - emBits));
  if (em[0] & ~top) return false;
  int dbLen = emLen - hLen - 1;
  const uint8_t* h = em + dbLen;
  uint8_t* db = static_cast<uint8_t*>(ZAlloc(size_t(dbLen)));
  size_t mLen = size_t(hLen + sLen + 8);
  uint8_t* mPrime = static_cast<uint8_t*>(ZAlloc(mLen));
  bool ok = db && mPrime && Mgf1(hash, hLen, h, hLen, db, dbLen);
  if (ok) {
    for (int i = 0; i < dbLen; i++) db[i] ^= em[i];
    // The encoder cleared these bits after masking, so here they hold leftover mask bits and must
    // be dropped before the zero check.
    db[0] &= top;
    int zeros = emLen - hLen - sLen - 2;
    for (int i = 0; i < zeros; i++) ok = ok && db[i] == 0;
    ok = ok && db[zeros] == 1;
  }
  if (ok) {
    memset(mPrime, 0, 8);
    memcpy(mPrime + 8, mHash, size_t(hLen));
    if (sLen) memcpy(mPrime + 8 + hLen, db + dbLen - sLen, size_t(sLen));
    uint8_t h2[64] = {};
    hash(mPrime, int(mLen), h2, hLen);
    ok = ConstantTimeEqual(h, h2, hLen);
    SecureZero(h2, sizeof h2);
  }
  Release(db, size_t(dbLen));
  Release(mPrime, mLen);
  return ok;
}

// Signs with the caller's salt. out needs as many bytes as the modulus magnitude. Bad arguments
// leave out untouched, while later failures zero it.
bool RsaPssSignSalted(PssHashFn hash, int hLen, const ZRsaKey* key, const void* msg, int length,
                      const uint8_t* salt, int sLen, uint8_t* out) {
  if (!out || !key || (!msg && length > 0) || length < 0 || sLen < 0 || (!salt && sLen > 0) ||
      !Present(&key->n) || !Present(&key->exponent) || hLen <= 0 || hLen > 64)
    return false;
  int k = BigIntLength(&key->n);
  int modBits = RsaModulusBits(key);
  if (k <= 0 || modBits <= 1) return false;
  // One bit less than the modulus can make the block a byte shorter: a 2049-bit modulus has k =
  // 257 but emLen = 256.
  int emBits = modBits - 1, emLen = (emBits + 7) / 8;
  uint8_t mHash[64] = {};
  hash(msg, length, mHash, hLen);
  uint8_t* block = static_cast<uint8_t*>(ZAlloc(size_t(k)));
  bool ok = block != nullptr;
  if (ok) {
    memset(block, 0, size_t(k));
    // The block is right-aligned, so the bytes before it stay zero.
    ok = EmsaPssEncode(hash, hLen, mHash, salt, sLen, emBits, block + (k - emLen)) &&
         RsaPrimitive(key, block, k, out);
  }
  if (!ok) memset(out, 0, size_t(k));
  Release(block, size_t(k));
  SecureZero(mHash, sizeof mHash);
  return ok;
}

// Draws a fresh salt of up to 64 bytes for RsaPssSignSalted. A salt length of 0 skips the random
// source.
bool RsaPssSign(PssHashFn hash, int hLen, const ZRsaKey* key, const void* msg, int length, uint8_t* out,
                int sLen) {
  if (sLen > kMaxSalt || sLen < 0) return false;
  uint8_t salt[kMaxSalt] = {};
  if (sLen >= 1 && !CryptoRandomBytes(salt, sLen)) {
    if (out && key && Present(&key->n)) memset(out, 0, size_t(BigIntLength(&key->n)));
    return false;
  }
  bool ok = RsaPssSignSalted(hash, hLen, key, msg, length, salt, sLen, out);
  SecureZero(salt, sizeof salt);
  return ok;
}

// Accepts only a signature exactly as long as the modulus magnitude. The message is hashed only
// once the RSA step and the leading-byte check have passed.
bool RsaPssVerify(PssHashFn hash, int hLen, const ZRsaKey* key, const void* msg, int length,
                  const uint8_t* sig, int sigLength, int sLen) {
  if (!sig || sigLength < 1 || (!msg && length > 0) || length < 0 || sLen < 0 || !key || !Present(&key->n) ||
      !Present(&key->exponent) || hLen <= 0 || hLen > 64)
    return false;
  int k = BigIntLength(&key->n);
  int modBits = RsaModulusBits(key);
  if (k <= 0 || sigLength != k || modBits <= 1) return false;
  int emBits = modBits - 1, emLen = (emBits + 7) / 8;
  if (emLen < hLen + 2 || emLen - hLen - 2 < sLen) return false;
  uint8_t* m = static_cast<uint8_t*>(ZAlloc(size_t(k)));
  bool ok = m && RsaPrimitive(key, sig, k, m);
  // Bytes ahead of the encoded block must be zero, as the signer left them; EmsaPssVerify never
  // sees them.
  for (int i = 0; ok && i < k - emLen; i++) ok = m[i] == 0;
  uint8_t mHash[64] = {};
  if (ok) {
    hash(msg, length, mHash, hLen);
    ok = EmsaPssVerify(hash, hLen, mHash, m + (k - emLen), emLen, emBits, sLen);
  }
  Release(m, size_t(k));
  SecureZero(mHash, sizeof mHash);
  return ok;
}

bool RsaPssSign256(const ZRsaKey* key, const void* msg, int length, uint8_t* out, int sLen) {
  return RsaPssSign(PssHashSha256, 32, key, msg, length, out, sLen);
}
bool RsaPssSign384(const ZRsaKey* key, const void* msg, int length, uint8_t* out, int sLen) {
  return RsaPssSign(PssHashSha384, 48, key, msg, length, out, sLen);
}
bool RsaPssSign512(const ZRsaKey* key, const void* msg, int length, uint8_t* out, int sLen) {
  return RsaPssSign(PssHashSha512, 64, key, msg, length, out, sLen);
}
bool RsaPssVerify256(const ZRsaKey* key, const void* msg, int length, const uint8_t* sig, int sigLength, int sLen) {
  return RsaPssVerify(PssHashSha256, 32, key, msg, length, sig, sigLength, sLen);
}
bool RsaPssVerify384(const ZRsaKey* key, const void* msg, int length, const uint8_t* sig, int sigLength, int sLen) {
  return RsaPssVerify(PssHashSha384, 48, key, msg, length, sig, sigLength, sLen);
}
bool RsaPssVerify512(const ZRsaKey* key, const void* msg, int length, const uint8_t* sig, int sigLength, int sLen) {
  return RsaPssVerify(PssHashSha512, 64, key, msg, length, sig, sigLength, sLen);
}

}  // namespace zulvar
