#include "ZClasses/Crypto/PublicKey/ZMont64.h"

#include <cstring>

namespace zulvar {

namespace {

using u128 = unsigned __int128;

// Keeps the compiler from turning a mask back into a branch.
inline uint64_t Barrier(uint64_t v) {
  __asm__("" : "+r"(v));
  return v;
}

// out = t - n when that does not borrow or hi is set, else t (masked).
void FinalSubtract(const uint64_t* t, uint64_t hi, const uint64_t* n, int L, uint64_t* out) {
  uint64_t borrow = 0;
  // Two passes keep out free to alias t: the first only learns the borrow.
  for (int j = 0; j < L; j++) {
    u128 x = u128(t[j]) - n[j] - borrow;
    borrow = uint64_t(x >> 64) & 1;
  }
  uint64_t keepT = Barrier(0 - ((hi == 0) & borrow));
  borrow = 0;
  for (int j = 0; j < L; j++) {
    u128 x = u128(t[j]) - n[j] - borrow;
    borrow = uint64_t(x >> 64) & 1;
    out[j] = (t[j] & keepT) | (uint64_t(x) & ~keepT);
  }
}

}  // namespace

void Mont64FromBytes(const uint8_t* bytes, int count, uint64_t* limbs, int L) {
  memset(limbs, 0, size_t(L) * 8);
  for (int i = 0; i < count && i < 8 * L; i++) limbs[i / 8] |= uint64_t(bytes[count - 1 - i]) << (8 * (i % 8));
}

void Mont64ToBytes(const uint64_t* limbs, int L, uint8_t* out, int width) {
  for (int i = 0; i < width; i++) out[width - 1 - i] = i < 8 * L ? uint8_t(limbs[i / 8] >> (8 * (i % 8))) : 0;
}

void Mont64Mul(ZMont64* ctx, uint64_t* out, const uint64_t* a, const uint64_t* b) {
  const int L = ctx->L;
  const uint64_t* n = ctx->n;
  const uint64_t n0 = ctx->n0;
  uint64_t* t = ctx->t;
  memset(t, 0, size_t(L + 1) * 8);
  // Operand scanning with the reduction folded into the same pass over t.
  for (int i = 0; i < L; i++) {
    uint64_t bi = b[i];
    u128 c1 = u128(a[0]) * bi + t[0];
    uint64_t t0 = uint64_t(c1);
    c1 >>= 64;
    uint64_t m = t0 * n0;
    u128 c2 = (u128(m) * n[0] + t0) >> 64;
    for (int j = 1; j < L; j++) {
      c1 += u128(a[j]) * bi + t[j];
      c2 += u128(m) * n[j] + uint64_t(c1);
      c1 >>= 64;
      t[j - 1] = uint64_t(c2);
      c2 >>= 64;
    }
    c1 += t[L];
    c2 += uint64_t(c1);
    t[L - 1] = uint64_t(c2);
    t[L] = uint64_t(c1 >> 64) + uint64_t(c2 >> 64);
  }
  FinalSubtract(t, t[L], n, L, out);
}

void Mont64Add(const ZMont64* ctx, uint64_t* out, const uint64_t* a, const uint64_t* b) {
  const int L = ctx->L;
  uint64_t carry = 0;
  for (int j = 0; j < L; j++) {
    u128 s = u128(a[j]) + b[j] + carry;
    out[j] = uint64_t(s);
    carry = uint64_t(s >> 64);
  }
  FinalSubtract(out, carry, ctx->n, L, out);
}

void Mont64Sub(const ZMont64* ctx, uint64_t* out, const uint64_t* a, const uint64_t* b) {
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
  // R^2 = Montgomery form of 2^(64L). Start below n at 2^(bits-1), double
  // modulo n up to 2^(64L + L) = 2^L * R (the Montgomery form of 2^L), then
  // square six times: 2^(L*64) * R = R^2. The modulus is public, so the
  // doublings may branch.
  int top = L - 1;
  while (top > 0 && n[top] == 0) top--;
  int bits = 64 * top + (64 - __builtin_clzll(n[top]));
  uint64_t* r = ctx->rr;
  memset(r, 0, size_t(L) * 8);
  r[(bits - 1) / 64] = uint64_t(1) << ((bits - 1) % 64);
  for (int k = bits - 1; k < 64 * L + L; k++) {
    uint64_t carry = 0;
    for (int j = 0; j < L; j++) {
      uint64_t v = r[j];
      r[j] = v << 1 | carry;
      carry = v >> 63;
    }
    // r < 2n: one subtraction when r >= n (or it overflowed the limbs).
    bool ge = carry != 0;
    if (!ge) {
      ge = true;
      for (int j = L - 1; j >= 0; j--) {
        if (r[j] != n[j]) {
          ge = r[j] > n[j];
          break;
        }
      }
    }
    if (ge) {
      uint64_t borrow = 0;
      for (int j = 0; j < L; j++) {
        u128 d = u128(r[j]) - n[j] - borrow;
        r[j] = uint64_t(d);
        borrow = uint64_t(d >> 64) & 1;
      }
    }
  }
  for (int i = 0; i < 6; i++) Mont64Mul(ctx, r, r, r);
}

void Mont64To(ZMont64* ctx, uint64_t* out, const uint64_t* a) { Mont64Mul(ctx, out, a, ctx->rr); }

void Mont64From(ZMont64* ctx, uint64_t* out, const uint64_t* a) {
  // The product with the integer 1, held in the upper half of the scratch.
  const int L = ctx->L;
  uint64_t* one = ctx->t + L + 2;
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
    memset(pick, 0, size_t(L) * 8);
    for (uint64_t i = 0; i < 32; i++) {
      uint64_t mask = Barrier(0 - (((i ^ idx) - 1) >> 63));
      const uint64_t* entry = table + i * L;
      for (int j = 0; j < L; j++) pick[j] |= entry[j] & mask;
    }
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
