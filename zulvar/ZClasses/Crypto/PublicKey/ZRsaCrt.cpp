// The RSA private operation through the Chinese remainder theorem: two
// half-size exponentiations modulo p and q (fixed windows, masked lookups),
// each exponent blinded by a fresh random multiple of p - 1 or q - 1, the
// input reduced by Montgomery steps (no division whose time depends on it),
// and the recombined result raised to e and compared with the input before
// it is written, so a fault in either half never releases a value that would
// factor n.
#include <cstring>

#include "ZClasses/Core/ZAlloc.h"
#include "ZClasses/Crypto/ZCryptoRandom.h"
#include "ZClasses/Crypto/PublicKey/ZMont64.h"
#include "ZClasses/Crypto/PublicKey/ZRsa.h"
#include "ZClasses/Platform/ZPlatformHeap.h"

namespace zulvar {

namespace {

using u128 = unsigned __int128;

// The stored big-endian bytes of a filled, non-negative value (values from
// bytes are in normal form; no byte is inspected, as most of them are secret).
const uint8_t* Digits(const ZBigInt* v, int* count) {
  if (BigIntIsEmpty(v) || !v->mag || BigIntLength(v) <= 0 || BigIntSign(v) != 0) return nullptr;
  *count = BigIntLength(v);
  return v->mag;
}

int Limbs(int bytes) { return (bytes + 7) / 8; }

// out (la + lb limbs) = a * b
void MulLimbs(const uint64_t* a, int la, const uint64_t* b, int lb, uint64_t* out) {
  memset(out, 0, size_t(la + lb) * 8);
  for (int i = 0; i < la; i++) {
    u128 c = 0;
    for (int j = 0; j < lb; j++) {
      c += u128(a[i]) * b[j] + out[i + j];
      out[i + j] = uint64_t(c);
      c >>= 64;
    }
    out[i + lb] = uint64_t(c);
  }
}

// a (la limbs) += b (lb <= la limbs); returns the carry out.
uint64_t AddLimbs(uint64_t* a, int la, const uint64_t* b, int lb) {
  uint64_t carry = 0;
  for (int j = 0; j < la; j++) {
    u128 s = u128(a[j]) + (j < lb ? b[j] : 0) + carry;
    a[j] = uint64_t(s);
    carry = uint64_t(s >> 64);
  }
  return carry;
}

// One half: out (Montgomery form modulo the prime) = x^(d + r (prime - 1)).
// work has 6L + 4 words, pow Mont64PowSecretWords(L), eb 8 (L + 1) bytes.
// d < prime and r < 2^62, so e' fits in L + 1 limbs.
bool HalfPow(ZMont64* ctx, const uint64_t* x, int xL, const uint8_t* d, int dlen, uint64_t* out,
             uint64_t* work, uint64_t* pow, uint8_t* eb) {
  const int L = ctx->L;
  uint64_t r;
  if (!CryptoRandomBytes(&r, sizeof r)) return false;
  r &= ~(uint64_t(1) << 63) >> 1;  // 62 bits: no overflow into a third word
  // e' = d + r (prime - 1); d itself may be as long as the prime.
  uint64_t* blinded = work;      // L + 2 limbs
  uint64_t* dl = work + L + 2;   // L + 2 limbs
  uint64_t* pm1 = work + 2 * L + 4;  // L limbs
  memcpy(pm1, ctx->n, size_t(L) * 8);
  pm1[0] -= 1;  // the prime is odd: no borrow
  u128 c = 0;
  for (int j = 0; j < L; j++) {
    c += u128(pm1[j]) * r;
    blinded[j] = uint64_t(c);
    c >>= 64;
  }
  blinded[L] = uint64_t(c);
  blinded[L + 1] = 0;
  Mont64FromBytes(d, dlen, dl, L + 1);
  AddLimbs(blinded, L + 1, dl, L + 1);
  Mont64ToBytes(blinded, L + 1, eb, 8 * (L + 1));
  uint64_t* xm = work + 3 * L + 4;  // L limbs
  Mont64Reduce(ctx, xm, x, xL, work + 4 * L + 4);  // 2L words
  Mont64PowSecret(ctx, out, xm, eb, 8 * (L + 1), pow);
  SecureZero(&r, sizeof r);
  return true;
}

}  // namespace

int RsaPrimitiveCrt(const ZRsaKey* key, const uint8_t* x, int length, uint8_t* out) {
  if (!key || !x || !out || length < 1) return -1;
  int kn, kp, kq, kdp, kdq, kqi, ke;
  const uint8_t *nb = Digits(&key->n, &kn), *pb = Digits(&key->p, &kp), *qb = Digits(&key->q, &kq),
                *dpb = Digits(&key->dp, &kdp), *dqb = Digits(&key->dq, &kdq), *qib = Digits(&key->qinv, &kqi),
                *eb = Digits(&key->e, &ke);
  if (!nb || !pb || !qb || !dpb || !dqb || !qib || !eb) return -1;
  // The factors' first and last bytes (their size and oddness) are checked
  // in the open; a factor with a leading zero byte is refused.
  if (!(pb[kp - 1] & 1) || !(qb[kq - 1] & 1) || pb[0] == 0 || qb[0] == 0 || nb[0] == 0 || kp < 2 || kq < 2)
    return -1;
  const int Ln = Limbs(kn), Lp = Limbs(kp), Lq = Limbs(kq), Lqi = Limbs(kqi);
  const int Lh = Lp > Lq ? Lp : Lq;
  if (Lp + Lq < Ln || kdp > 8 * Lp || kdq > 8 * Lq || length > 1 << 24) return -1;
  // One arena for every value; wiped as a whole at the end.
  int powWords = Mont64PowSecretWords(Lh > Ln ? Lh : Ln);
  size_t words = size_t(6 * Ln + 2) + size_t(2 * (6 * Lh + 2)) + size_t(2 * (Lp + Lq)) + size_t(Ln) +
                 size_t(3 * Lh) + size_t(Lqi) + size_t(6 * Lh + 4) + size_t(powWords) + 16;
  size_t ebytes = size_t(8 * (Lh + 1));
  uint64_t* mem = static_cast<uint64_t*>(ZAlloc(words * 8));
  uint8_t* expBuf = static_cast<uint8_t*>(ZAlloc(ebytes));
  if (!mem || !expBuf) {
    ZFree(mem);
    ZFree(expBuf);
    return 0;
  }
  memset(mem, 0, words * 8);
  uint64_t* at = mem;
  auto take = [&](int n) {
    uint64_t* p = at;
    at += n;
    return p;
  };
  ZMont64 cn, cp, cq;
  cn.L = Ln, cn.n = take(Ln), cn.rr = take(Ln), cn.t = take(3 * Ln + 1);
  cp.L = Lp, cp.n = take(Lp), cp.rr = take(Lp), cp.t = take(3 * Lp + 1);
  cq.L = Lq, cq.n = take(Lq), cq.rr = take(Lq), cq.t = take(3 * Lq + 1);
  uint64_t* pq = take(Lp + Lq);
  uint64_t* m = take(Lp + Lq);
  uint64_t* xl = take(Ln);
  uint64_t* m1 = take(Lh);
  uint64_t* m2 = take(Lh);
  uint64_t* h = take(Lh);
  uint64_t* qi = take(Lqi);
  uint64_t* work = take(6 * Lh + 4);
  uint64_t* pow = take(powWords);
  int result = -1;
  Mont64FromBytes(nb, kn, cn.n, Ln);
  Mont64FromBytes(pb, kp, cp.n, Lp);
  Mont64FromBytes(qb, kq, cq.n, Lq);
  // The factors must multiply to n, or this is not the key's CRT form.
  MulLimbs(cp.n, Lp, cq.n, Lq, pq);
  uint64_t mismatch = 0;
  for (int j = 0; j < Lp + Lq; j++) mismatch |= pq[j] ^ (j < Ln ? cn.n[j] : 0);
  DeclassifyForCheck(&mismatch, sizeof mismatch);
  if (mismatch == 0 && (cn.n[0] & 1)) {
    result = 0;
    Mont64Setup(&cp);
    Mont64Setup(&cq);
    Mont64FromBytes(x, length, xl, Ln);
    bool ok = HalfPow(&cp, xl, Ln, dpb, kdp, m1, work, pow, expBuf) &&
              HalfPow(&cq, xl, Ln, dqb, kdq, m2, work, pow, expBuf);
    if (ok) {
      // h = qinv (m1 - m2) mod p, all modulo p in Montgomery form, then out
      // of it; m = m2 + h q.
      Mont64From(&cq, m2, m2);
      Mont64Reduce(&cp, h, m2, Lq, work);
      Mont64Sub(&cp, m1, m1, h);
      Mont64FromBytes(qib, kqi, qi, Lqi);
      Mont64Reduce(&cp, h, qi, Lqi, work);
      Mont64Mul(&cp, m1, m1, h);
      Mont64From(&cp, h, m1);
      MulLimbs(h, Lp, cq.n, Lq, m);
      AddLimbs(m, Lp + Lq, m2, Lq);
      // The check: m < n and m^e mod n = x, before anything is written.
      uint64_t high = 0, borrow = 0;
      for (int j = Ln; j < Lp + Lq; j++) high |= m[j];
      for (int j = 0; j < Ln; j++) {
        u128 d = u128(m[j]) - cn.n[j] - borrow;
        borrow = uint64_t(d >> 64) & 1;
      }
      Mont64Setup(&cn);
      uint64_t* mm = work;
      uint64_t* back = work + Ln;
      Mont64To(&cn, mm, m);
      Mont64PowPublic(&cn, back, mm, eb, ke, pow);
      Mont64From(&cn, back, back);
      uint64_t diff = high | (borrow ^ 1);
      for (int j = 0; j < Ln; j++) diff |= back[j] ^ xl[j];
      DeclassifyForCheck(&diff, sizeof diff);
      if (diff == 0) {
        Mont64ToBytes(m, Ln, out, length);
        result = 1;
      }
    }
  }
  SecureZero(mem, words * 8);
  SecureZero(expBuf, ebytes);
  ZFree(mem);
  ZFree(expBuf);
  return result;
}

}  // namespace zulvar
