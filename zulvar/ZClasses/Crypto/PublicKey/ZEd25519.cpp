#include "ZClasses/Crypto/PublicKey/ZEd25519.h"

#include <cstring>

#include "ZClasses/Core/ZAlloc.h"
#include "ZClasses/Crypto/PublicKey/ZCurve25519.h"
#include "ZClasses/Crypto/PublicKey/ZShaDigest.h"
#include "ZClasses/Crypto/ZConstantTime.h"
#include "ZClasses/Platform/ZPlatformHeap.h"

namespace zulvar {

namespace {

// The group order L, little-endian, for the range check of S.
const uint8_t kOrderL[32] = {0xED, 0xD3, 0xF5, 0x5C, 0x1A, 0x63, 0x12, 0x58, 0xD6, 0x9C, 0xF7,
                             0xA2, 0xDE, 0xF9, 0xDE, 0x14, 0,    0,    0,    0,    0,    0,
                             0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};

// SHA-512 of a || b || c through one fresh buffer, wiped and freed after.
bool HashThree(const uint8_t* a, int na, const uint8_t* b, int nb, const uint8_t* c, int nc,
               uint8_t* out64) {
  size_t total = size_t(na) + size_t(nb) + size_t(nc);
  uint8_t* buf = static_cast<uint8_t*>(ZAlloc(total));
  if (!buf) return false;
  std::memcpy(buf, a, size_t(na));
  if (nb > 0) std::memcpy(buf + na, b, size_t(nb));
  if (nc > 0) std::memcpy(buf + na + nb, c, size_t(nc));
  Sha512Digest(buf, int(total), out64);
  SecureZero(buf, total);
  ZFree(buf);
  return true;
}

// The secret scalar a (clamped first half) and the nonce prefix of a seed.
void ExpandSeed(const uint8_t* seed, uint8_t* h64) {
  Sha512Digest(seed, 32, h64);
  h64[0] &= 0xF8;
  h64[31] = uint8_t((h64[31] & 0x7F) | 0x40);
}

}  // namespace

void Ed25519PublicKeyFromSeed(const uint8_t* seed, uint8_t* out) {
  if (!out) return;
  if (!seed) {
    std::memset(out, 0, kEd25519PublicKeySize);
    return;
  }
  uint8_t h[64];
  Ed25519Point a;
  ExpandSeed(seed, h);
  Ed25519ScalarMultBase(&a, h);
  Ed25519PointEncode(out, &a);
  SecureZero(h, sizeof h);
  SecureZero(&a, sizeof a);
}

void Ed25519Sign(const uint8_t* key, const uint8_t* m, int n, uint8_t* out) {
  if (!out) return;
  if (!key || n < 0 || (!m && n > 0) || n > kEd25519MaxMessage) {
    std::memset(out, 0, kEd25519SignatureSize);
    return;
  }
  uint8_t h[64], r[64], k[64], encR[32];
  Ed25519Point point;
  int64_t x[64];
  ExpandSeed(key, h);

  // r = H(prefix || M) mod L, R = [r]B
  if (!HashThree(h + 32, 32, m, n, nullptr, 0, r)) {
    SecureZero(h, sizeof h);
    std::memset(out, 0, kEd25519SignatureSize);
    return;
  }
  Ed25519ScalarReduce(r);
  Ed25519ScalarMultBase(&point, r);
  Ed25519PointEncode(encR, &point);

  // k = H(R || A || M) mod L
  bool hashed = HashThree(encR, 32, key + 32, 32, m, n, k);
  if (!hashed) {
    SecureZero(h, sizeof h);
    SecureZero(r, sizeof r);
    SecureZero(&point, sizeof point);
    SecureZero(encR, sizeof encR);
    std::memset(out, 0, kEd25519SignatureSize);
    return;
  }
  std::memcpy(out, encR, 32);
  SecureZero(encR, sizeof encR);
  Ed25519ScalarReduce(k);

  // S = (r + k a) mod L
  for (int i = 0; i < 64; i++) x[i] = i < 32 ? r[i] : 0;
  for (int i = 0; i < 32; i++)
    for (int j = 0; j < 32; j++) x[i + j] += int64_t(k[i]) * int64_t(h[j]);
  Ed25519ModL(out + 32, x);

  SecureZero(h, sizeof h);
  SecureZero(r, sizeof r);
  SecureZero(k, sizeof k);
  SecureZero(x, sizeof x);
  SecureZero(&point, sizeof point);
}

bool Ed25519Verify(const uint8_t* pub, const uint8_t* m, int n, const uint8_t* sig) {
  if (!pub || !sig || n < 0 || (!m && n > 0) || n > kEd25519MaxMessage) return false;

  // S < L: the borrow of S - L over bytes 0..30, then the top byte.
  const uint8_t* s = sig + 32;
  int32_t borrow = 0;
  for (int i = 0; i < 31; i++) {
    int32_t d = int32_t(s[i]) - int32_t(kOrderL[i]) - borrow;
    borrow = int32_t(uint32_t(d) >> 31);
  }
  if (int32_t(s[31]) - borrow > 0x0F) return false;

  Ed25519Point negA;
  if (Ed25519PointDecodeNeg(&negA, pub) != 0) return false;

  uint8_t k[64];
  if (!HashThree(sig, 32, pub, 32, m, n, k)) return false;
  Ed25519ScalarReduce(k);

  // [k](-A) + [S]B in one pass of shared doublings (public values only).
  Ed25519Point p;
  Ed25519DoubleScalarMultVartime(&p, k, &negA, s);
  uint8_t e[32];
  Ed25519PointEncode(e, &p);
  bool ok = ConstantTimeEqual(sig, e, 32);

  SecureZero(k, sizeof k);
  SecureZero(&p, sizeof p);
  SecureZero(&negA, sizeof negA);
  SecureZero(e, sizeof e);
  return ok;
}

}  // namespace zulvar
