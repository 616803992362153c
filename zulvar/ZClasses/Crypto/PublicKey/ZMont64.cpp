#include "ZClasses/Crypto/PublicKey/ZMont64.h"

#include <cstring>

#include "ZClasses/Crypto/ZCryptoCpu.h"
#include "ZClasses/Platform/ZPlatformHeap.h"

namespace zulvar {

namespace {

using u128 = unsigned __int128;

// Keeps the compiler from turning a mask back into a branch.
inline uint64_t Barrier(uint64_t v) {
  __asm__("" : "+r"(v));
  return v;
}

// out = t - n when that does not borrow or hi is set, else t (masked); d
// holds L words of scratch and may not alias t or out.
void FinalSubtract(const uint64_t* t, uint64_t hi, const uint64_t* n, int L, uint64_t* out, uint64_t* d) {
  uint64_t borrow = 0;
  for (int j = 0; j < L; j++) {
    u128 x = u128(t[j]) - n[j] - borrow;
    borrow = uint64_t(x >> 64) & 1;
    d[j] = uint64_t(x);
  }
  uint64_t keepT = Barrier(0 - ((hi == 0) & borrow));
  for (int j = 0; j < L; j++) out[j] = (t[j] & keepT) | (d[j] & ~keepT);
}

}  // namespace

void Mont64FromBytes(const uint8_t* bytes, int count, uint64_t* limbs, int L) {
  memset(limbs, 0, size_t(L) * 8);
  for (int i = 0; i < count && i < 8 * L; i++) limbs[i / 8] |= uint64_t(bytes[count - 1 - i]) << (8 * (i % 8));
}

void Mont64ToBytes(const uint64_t* limbs, int L, uint8_t* out, int width) {
  for (int i = 0; i < width; i++) out[width - 1 - i] = i < 8 * L ? uint8_t(limbs[i / 8] >> (8 * (i % 8))) : 0;
}

namespace {

// (c2:c1:c0) += a * b; kMulx: BMI2's MULX, which leaves rax free and the
// flags alone.
template <bool kMulx = false>
inline void MulAcc(uint64_t& c0, uint64_t& c1, uint64_t& c2, uint64_t a, uint64_t b) {
#if defined(__x86_64__)
  if (kMulx) {
    uint64_t lo, hi;
    __asm__("mulx %[b], %[lo], %[hi]\n\t"
            "addq %[lo], %[c0]\n\t"
            "adcq %[hi], %[c1]\n\t"
            "adcq $0, %[c2]"
            : [c0] "+r"(c0), [c1] "+r"(c1), [c2] "+r"(c2), [lo] "=&r"(lo), [hi] "=&r"(hi)
            : [b] "r"(b), "d"(a)
            : "cc");
    return;
  }
  uint64_t hi;
  __asm__("mulq %[b]\n\t"
          "addq %%rax, %[c0]\n\t"
          "adcq %%rdx, %[c1]\n\t"
          "adcq $0, %[c2]"
          : [c0] "+r"(c0), [c1] "+r"(c1), [c2] "+r"(c2), "+a"(a), "=d"(hi)
          : [b] "r"(b)
          : "cc");
#else
  u128 p = u128(a) * b;
  u128 s = (u128(c1) << 64 | c0) + p;
  c2 += s < p;
  c0 = uint64_t(s);
  c1 = uint64_t(s >> 64);
#endif
}

// Product scanning with the reduction interleaved column by column: column
// k gathers a[j] b[k-j] and m[j] n[k-j]; the low columns fix m[k] so that
// the column's low word vanishes, the high columns are the result (t, L + 1
// words; m, L words).
template <int kL, bool kX>
inline void MulColumns(int Lrun, const uint64_t* a, const uint64_t* b, const uint64_t* n, uint64_t n0,
                       uint64_t* m, uint64_t* t) {
  const int L = kL ? kL : Lrun;
  uint64_t c0 = 0, c1 = 0, c2 = 0;
  for (int k = 0; k < L; k++) {
#pragma GCC unroll 32
    for (int j = 0; j < k; j++) {
      MulAcc<kX>(c0, c1, c2, a[j], b[k - j]);
      MulAcc<kX>(c0, c1, c2, m[j], n[k - j]);
    }
    MulAcc<kX>(c0, c1, c2, a[k], b[0]);
    m[k] = c0 * n0;
    MulAcc<kX>(c0, c1, c2, m[k], n[0]);
    c0 = c1, c1 = c2, c2 = 0;
  }
  for (int k = L; k < 2 * L - 1; k++) {
#pragma GCC unroll 32
    for (int j = k - L + 1; j < L; j++) {
      MulAcc<kX>(c0, c1, c2, a[j], b[k - j]);
      MulAcc<kX>(c0, c1, c2, m[j], n[k - j]);
    }
    t[k - L] = c0;
    c0 = c1, c1 = c2, c2 = 0;
  }
  t[L - 1] = c0;
  t[L] = c1;
}

// The same for a * a: each cross product a[j] a[k-j] (j < k-j) is summed
// once into a side accumulator that is doubled before it joins the column.
template <int kL, bool kX>
inline void SqrColumns(int Lrun, const uint64_t* a, const uint64_t* n, uint64_t n0, uint64_t* m, uint64_t* t) {
  const int L = kL ? kL : Lrun;
  uint64_t c0 = 0, c1 = 0, c2 = 0;
  auto cross = [&](int k, int lo) {
    uint64_t d0 = 0, d1 = 0, d2 = 0;
#pragma GCC unroll 32
    for (int j = lo; j < k - j; j++) MulAcc<kX>(d0, d1, d2, a[j], a[k - j]);
    d2 = d2 << 1 | d1 >> 63;
    d1 = d1 << 1 | d0 >> 63;
    d0 <<= 1;
    u128 add = u128(d1) << 64 | d0;
    u128 s = (u128(c1) << 64 | c0) + add;
    c2 += d2 + (s < add);
    c0 = uint64_t(s);
    c1 = uint64_t(s >> 64);
    if ((k & 1) == 0) MulAcc<kX>(c0, c1, c2, a[k / 2], a[k / 2]);
  };
  for (int k = 0; k < L; k++) {
    cross(k, 0);
#pragma GCC unroll 32
    for (int j = 0; j < k; j++) MulAcc<kX>(c0, c1, c2, m[j], n[k - j]);
    m[k] = c0 * n0;
    MulAcc<kX>(c0, c1, c2, m[k], n[0]);
    c0 = c1, c1 = c2, c2 = 0;
  }
  for (int k = L; k < 2 * L - 1; k++) {
    cross(k, k - L + 1);
#pragma GCC unroll 32
    for (int j = k - L + 1; j < L; j++) MulAcc<kX>(c0, c1, c2, m[j], n[k - j]);
    t[k - L] = c0;
    c0 = c1, c1 = c2, c2 = 0;
  }
  t[L - 1] = c0;
  t[L] = c1;
}

}  // namespace

namespace {

template <bool kX>
inline void MontMulAny(ZMont64* ctx, uint64_t* out, const uint64_t* a, const uint64_t* b) {
  const int L = ctx->L;
  uint64_t* t = ctx->t;  // t: L + 1 words, m: the next L words
  uint64_t* m = ctx->t + L + 1;
  const uint64_t* n = ctx->n;
  const uint64_t n0 = ctx->n0;
  if (a == b) {
    switch (L) {
      case 16: SqrColumns<16, kX>(L, a, n, n0, m, t); break;
      case 32: SqrColumns<32, kX>(L, a, n, n0, m, t); break;
      default: SqrColumns<0, kX>(L, a, n, n0, m, t); break;
    }
  } else {
    switch (L) {
      case 16: MulColumns<16, kX>(L, a, b, n, n0, m, t); break;
      case 32: MulColumns<32, kX>(L, a, b, n, n0, m, t); break;
      default: MulColumns<0, kX>(L, a, b, n, n0, m, t); break;
    }
  }
  FinalSubtract(t, t[L], ctx->n, L, out, m);
}

__attribute__((target("bmi2"))) void MontMulBmi2(ZMont64* ctx, uint64_t* out, const uint64_t* a,
                                                 const uint64_t* b) {
  MontMulAny<true>(ctx, out, a, b);
}

}  // namespace

void Mont64Mul(ZMont64* ctx, uint64_t* out, const uint64_t* a, const uint64_t* b) {
  if (ctx->bmi2) {
    MontMulBmi2(ctx, out, a, b);
  } else {
    MontMulAny<false>(ctx, out, a, b);
  }
}

void Mont64Add(ZMont64* ctx, uint64_t* out, const uint64_t* a, const uint64_t* b) {
  const int L = ctx->L;
  uint64_t carry = 0;
  for (int j = 0; j < L; j++) {
    u128 s = u128(a[j]) + b[j] + carry;
    out[j] = uint64_t(s);
    carry = uint64_t(s >> 64);
  }
  FinalSubtract(out, carry, ctx->n, L, out, ctx->t);
}

void Mont64Sub(ZMont64* ctx, uint64_t* out, const uint64_t* a, const uint64_t* b) {
  const int L = ctx->L;
  uint64_t borrow = 0;
  for (int j = 0; j < L; j++) {
    u128 d = u128(a[j]) - b[j] - borrow;
    out[j] = uint64_t(d);
    borrow = uint64_t(d >> 64) & 1;
  }
  uint64_t mask = Barrier(0 - borrow), carry = 0;
  for (int j = 0; j < L; j++) {
    u128 s = u128(out[j]) + (ctx->n[j] & mask) + carry;
    out[j] = uint64_t(s);
    carry = uint64_t(s >> 64);
  }
}

void Mont64Setup(ZMont64* ctx) {
  const int L = ctx->L;
  const uint64_t* n = ctx->n;
  uint64_t x = n[0];  // correct to 3 bits for odd n; each step doubles them
  for (int i = 0; i < 5; i++) x *= 2 - n[0] * x;
  ctx->n0 = 0 - x;
  ctx->bmi2 = CpuHasBmi2();
  // R^2 = Montgomery form of 2^(64L). Start below n at 2^(bits-1), double
  // modulo n up to 2^(64L + L) = 2^L * R (the Montgomery form of 2^L), then
  // square six times: 2^(L*64) * R = R^2. The modulus may be a secret prime:
  // each doubling subtracts n through a mask, and only its bit length (which
  // the key's size tells anyway) decides the loop count.
  int bits = 64 * (L - 1) + (64 - __builtin_clzll(n[L - 1]));
  DeclassifyForCheck(&bits, sizeof bits);
  uint64_t* r = ctx->rr;
  uint64_t* d = ctx->t;
  memset(r, 0, size_t(L) * 8);
  r[(bits - 1) / 64] = uint64_t(1) << ((bits - 1) % 64);
  for (int k = bits - 1; k < 64 * L + L; k++) {
    uint64_t carry = 0, borrow = 0;
    for (int j = 0; j < L; j++) {
      uint64_t v = r[j];
      r[j] = v << 1 | carry;
      carry = v >> 63;
      u128 x = u128(r[j]) - n[j] - borrow;
      borrow = uint64_t(x >> 64) & 1;
      d[j] = uint64_t(x);
    }
    // r < 2n: take r - n when r overflowed the limbs or r >= n.
    uint64_t take = Barrier(0 - (carry | (borrow ^ 1)));
    for (int j = 0; j < L; j++) r[j] = (d[j] & take) | (r[j] & ~take);
  }
  for (int i = 0; i < 6; i++) Mont64Mul(ctx, r, r, r);
}

void Mont64To(ZMont64* ctx, uint64_t* out, const uint64_t* a) { Mont64Mul(ctx, out, a, ctx->rr); }

void Mont64From(ZMont64* ctx, uint64_t* out, const uint64_t* a) {
  // The product with the integer 1, held in the upper half of the scratch.
  const int L = ctx->L;
  uint64_t* one = ctx->t + 2 * L + 1;
  memset(one, 0, size_t(L) * 8);
  one[0] = 1;
  Mont64Mul(ctx, out, a, one);
}

void Mont64Reduce(ZMont64* ctx, uint64_t* out, const uint64_t* x, int xL, uint64_t* w) {
  const int L = ctx->L;
  uint64_t* chunk = w;
  uint64_t* term = w + L;
  memset(out, 0, size_t(L) * 8);
  int chunks = (xL + L - 1) / L;
  for (int c = chunks - 1; c >= 0; c--) {
    int from = c * L, take = xL - from < L ? xL - from : L;
    memset(chunk, 0, size_t(L) * 8);
    memcpy(chunk, x + from, size_t(take) * 8);
    // chunk < R and R^2 < n, so each product is below n*R and fully reduced.
    Mont64Mul(ctx, out, out, ctx->rr);
    Mont64Mul(ctx, term, chunk, ctx->rr);
    Mont64Add(ctx, out, out, term);
  }
  memset(chunk, 0, size_t(2 * L) * 8);
}

namespace {

// pick = entry idx of a 32-entry table of L-limb values, every entry read
// under a mask (idx is secret). Four limbs at a time, so that each pass over
// the table keeps its sums in registers.
void SelectEntry(uint64_t* pick, const uint64_t* table, int L, uint64_t idx) {
  uint64_t mask[32];
  for (uint64_t i = 0; i < 32; i++) mask[i] = Barrier(0 - (((i ^ idx) - 1) >> 63));
  int j = 0;
  for (; j + 4 <= L; j += 4) {
    uint64_t s0 = 0, s1 = 0, s2 = 0, s3 = 0;
#pragma GCC unroll 8
    for (int i = 0; i < 32; i++) {
      const uint64_t* e = table + i * L + j;
      s0 |= e[0] & mask[i];
      s1 |= e[1] & mask[i];
      s2 |= e[2] & mask[i];
      s3 |= e[3] & mask[i];
    }
    pick[j] = s0, pick[j + 1] = s1, pick[j + 2] = s2, pick[j + 3] = s3;
  }
  for (; j < L; j++) {
    uint64_t s0 = 0;
    for (int i = 0; i < 32; i++) s0 |= table[i * L + j] & mask[i];
    pick[j] = s0;
  }
  // The masks spell out the secret digit: cleared through a barrier.
  for (int i = 0; i < 32; i++) mask[i] = 0;
  __asm__ volatile("" : : "m"(mask) : "memory");
}

}  // namespace

int Mont64PowSecretWords(int L) { return 34 * L; }

void Mont64PowSecret(ZMont64* ctx, uint64_t* out, const uint64_t* base, const uint8_t* e, int elen,
                     uint64_t* scratch) {
  const int L = ctx->L;
  uint64_t* table = scratch;  // 32 entries: table[i] = base^i (Montgomery form)
  uint64_t* pick = scratch + 32 * L;
  uint64_t* acc = scratch + 33 * L;
  // table[0] = 1 in Montgomery form = R mod n.
  Mont64From(ctx, table, ctx->rr);
  memcpy(table + L, base, size_t(L) * 8);
  for (int i = 2; i < 32; i++) Mont64Mul(ctx, table + i * L, table + (i - 1) * L, base);
  int bits = 8 * elen;
  int windows = (bits + 4) / 5;
  memcpy(acc, table, size_t(L) * 8);
  for (int w = windows - 1; w >= 0; w--) {
    for (int s = 0; s < 5; s++) Mont64Mul(ctx, acc, acc, acc);
    uint64_t idx = 0;
    for (int b = 4; b >= 0; b--) {
      int pos = 5 * w + b;  // bit position from the least significant end
      uint64_t bit = pos < bits ? (e[elen - 1 - pos / 8] >> (pos % 8)) & 1 : 0;
      idx = idx << 1 | bit;
    }
    SelectEntry(pick, table, L, idx);
    Mont64Mul(ctx, acc, acc, pick);
  }
  memcpy(out, acc, size_t(L) * 8);
}

void Mont64PowPublic(ZMont64* ctx, uint64_t* out, const uint64_t* base, const uint8_t* e, int elen,
                     uint64_t* scratch) {
  const int L = ctx->L;
  int bits = 8 * elen;
  while (bits > 0 && !((e[elen - 1 - (bits - 1) / 8] >> ((bits - 1) % 8)) & 1)) bits--;
  uint64_t* acc = scratch;
  uint64_t* sq = scratch + L;
  uint64_t* odd = scratch + 2 * L;  // odd powers base^1, base^3, ..., base^15
  auto bitAt = [&](int pos) { return (e[elen - 1 - pos / 8] >> (pos % 8)) & 1; };
  if (bits == 0) {
    Mont64From(ctx, out, ctx->rr);
    return;
  }
  int w = bits <= 24 ? 1 : bits <= 80 ? 3 : 4;
  memcpy(odd, base, size_t(L) * 8);
  if (w > 1) {
    Mont64Mul(ctx, sq, base, base);
    for (int i = 1; i < (1 << (w - 1)); i++) Mont64Mul(ctx, odd + i * L, odd + (i - 1) * L, sq);
  }
  bool started = false;
  int pos = bits - 1;
  while (pos >= 0) {
    if (!bitAt(pos)) {
      Mont64Mul(ctx, acc, acc, acc);
      pos--;
      continue;
    }
    // The longest window of at most w bits from pos that ends in a 1.
    int low = pos - w + 1 < 0 ? 0 : pos - w + 1;
    while (!bitAt(low)) low++;
    int value = 0;
    for (int b = pos; b >= low; b--) value = value << 1 | bitAt(b);
    if (started) {
      for (int b = pos; b >= low; b--) Mont64Mul(ctx, acc, acc, acc);
      Mont64Mul(ctx, acc, acc, odd + (value >> 1) * L);
    } else {
      memcpy(acc, odd + (value >> 1) * L, size_t(L) * 8);
      started = true;
    }
    pos = low - 1;
  }
  memcpy(out, acc, size_t(L) * 8);
}

}  // namespace zulvar
