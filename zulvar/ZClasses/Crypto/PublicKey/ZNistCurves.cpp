#include "ZClasses/Crypto/PublicKey/ZNistCurves.h"

#include <cstring>
#include <initializer_list>

#include "ZClasses/Crypto/PublicKey/ZEcCurveConstants.h"
#include "ZClasses/Crypto/PublicKey/ZRfc6979.h"
#include "ZClasses/Platform/ZPlatformHeap.h"

namespace zulvar {

namespace {

using u128 = unsigned __int128;

// One engine for the three curves: N limbs of 64 bits, Montgomery radix
// 2^(64N) with the modulus a compile-time constant (so the products with
// the special primes' limbs, zeros and all-ones words among them, fold into
// shifts and additions), complete projective formulas (Renes, Costello,
// Batina 2016, algorithms 4 and 6, a = -3).
template <int N>
struct Def {
  const uint64_t *p, *n, *rp, *r2p, *br, *gxr, *gyr, *r2n, *rn, *pm2, *nm2;
  uint64_t n0p, n0n;
  int bytes;     // width of scalars and coordinates
  int digits;    // 4-bit digits of a scalar
  int hashKind;  // RFC 6979 HMAC kind
};

constexpr Def<4> kP256 = {ec64::kP256P,   ec64::kP256N,   ec64::kP256RP,  ec64::kP256R2P,
                          ec64::kP256BR,  ec64::kP256GXR, ec64::kP256GYR, ec64::kP256R2N,
                          ec64::kP256RN,  ec64::kP256PM2, ec64::kP256NM2, ec64::kP256N0P,
                          ec64::kP256N0N, 32,             64,             0};
constexpr Def<6> kP384 = {ec64::kP384P,   ec64::kP384N,   ec64::kP384RP,  ec64::kP384R2P,
                          ec64::kP384BR,  ec64::kP384GXR, ec64::kP384GYR, ec64::kP384R2N,
                          ec64::kP384RN,  ec64::kP384PM2, ec64::kP384NM2, ec64::kP384N0P,
                          ec64::kP384N0N, 48,             96,             1};
constexpr Def<9> kP521 = {ec64::kP521P,   ec64::kP521N,   ec64::kP521RP,  ec64::kP521R2P,
                          ec64::kP521BR,  ec64::kP521GXR, ec64::kP521GYR, ec64::kP521R2N,
                          ec64::kP521RN,  ec64::kP521PM2, ec64::kP521NM2, ec64::kP521N0P,
                          ec64::kP521N0N, 66,             131,            2};

// A pass/fail flag computed from secrets; it may steer a branch.
bool Flag(bool v) {
  DeclassifyForCheck(&v, sizeof v);
  return v;
}

inline uint64_t Barrier(uint64_t v) {
  __asm__("" : "+r"(v));
  return v;
}

// out = flag ? a : b for a flag of 0 or 1, through a mask.
template <int N>
inline void Select(uint64_t flag, uint64_t* out, const uint64_t* a, const uint64_t* b) {
  const uint64_t mask = Barrier(0 - flag);
#pragma GCC unroll 9
  for (int i = 0; i < N; i++) out[i] = (a[i] & mask) | (b[i] & ~mask);
}

template <int N>
struct Point {
  uint64_t X[N], Y[N], Z[N];
};

// Big-endian bytes to limbs; a 66-byte value puts bytes 0 and 1 into limb 8.
template <int N>
void Load(const uint8_t* in, int bytes, uint64_t* out) {
  memset(out, 0, N * 8);
  for (int i = 0; i < bytes; i++) out[i / 8] |= uint64_t(in[bytes - 1 - i]) << (8 * (i % 8));
}

template <int N>
void Store(const uint64_t* in, int bytes, uint8_t* out) {
  for (int i = 0; i < bytes; i++) out[bytes - 1 - i] = uint8_t(in[i / 8] >> (8 * (i % 8)));
}

// out = a - b over N words; returns the borrow.
template <int N>
inline uint64_t SubBorrow(uint64_t* out, const uint64_t* a, const uint64_t* b) {
  uint64_t borrow = 0;
#pragma GCC unroll 9
  for (int i = 0; i < N; i++) {
    u128 d = u128(a[i]) - b[i] - borrow;
    out[i] = uint64_t(d);
    borrow = uint64_t(d >> 64) & 1;
  }
  return borrow;
}

// a = a - m when a >= m (masked).
template <int N>
void CondSub(uint64_t* a, const uint64_t* m) {
  uint64_t u[N];
  uint64_t borrow = SubBorrow<N>(u, a, m);
  Select<N>(borrow ^ 1, a, u, a);
  SecureZero(u, sizeof u);
}

// out = a b / R mod m (operand scanning, reduction folded into each row).
template <int N>
__attribute__((always_inline)) inline void MontMul(uint64_t* out, const uint64_t* a, const uint64_t* b,
                                                   const uint64_t* m, uint64_t n0, bool wipe) {
  uint64_t t[N + 2] = {};
#pragma GCC unroll 9
  for (int i = 0; i < N; i++) {
    u128 c = 0;
    const uint64_t bi = b[i];
#pragma GCC unroll 9
    for (int j = 0; j < N; j++) {
      c += u128(a[j]) * bi + t[j];
      t[j] = uint64_t(c);
      c >>= 64;
    }
    c += t[N];
    t[N] = uint64_t(c);
    t[N + 1] = uint64_t(c >> 64);
    const uint64_t q = t[0] * n0;
    c = (u128(q) * m[0] + t[0]) >> 64;
#pragma GCC unroll 9
    for (int j = 1; j < N; j++) {
      c += u128(q) * m[j] + t[j];
      t[j - 1] = uint64_t(c);
      c >>= 64;
    }
    c += t[N];
    t[N - 1] = uint64_t(c);
    t[N] = t[N + 1] + uint64_t(c >> 64);
  }
  uint64_t u[N];
  uint64_t borrow = SubBorrow<N>(u, t, m);
  Select<N>((borrow ^ 1) | (t[N] != 0), out, u, t);
  if (wipe) {
    SecureZero(t, sizeof t);
    SecureZero(u, sizeof u);
  }
}

// The P-256 Montgomery product: the 512-bit product, then four reduction
// steps that use p = 2^256 - 2^224 + 2^192 + 2^96 - 1 directly (-p^-1 = 1
// mod 2^64, so each step's factor is the low word itself, and its multiple
// of p is shifts and one product with the top limb).
// out = r / 2^256 mod p for a 512-bit r (r[8] = 0 on entry).
inline void P256Reduce(uint64_t* out, uint64_t* r) {
#pragma GCC unroll 4
  for (int i = 0; i < 4; i++) {
    const uint64_t m = r[i];
    // limb i: r[i] + m (2^64 - 1) = m 2^64; limb i+1: + m + m (2^32 - 1)
    u128 x = u128(r[i + 1]) + (u128(m) << 32);
    r[i + 1] = uint64_t(x);
    x = u128(r[i + 2]) + uint64_t(x >> 64);
    r[i + 2] = uint64_t(x);
    // limb i+3: + m (2^64 - 2^32 + 1)
    x = u128(r[i + 3]) + uint64_t(x >> 64) + ((u128(m) << 64) - (u128(m) << 32) + m);
    r[i + 3] = uint64_t(x);
    uint64_t carry = uint64_t(x >> 64);
#pragma GCC unroll 5
    for (int j = i + 4; j < 9; j++) {
      x = u128(r[j]) + carry;
      r[j] = uint64_t(x);
      carry = uint64_t(x >> 64);
    }
  }
  uint64_t u[4];
  uint64_t borrow = SubBorrow<4>(u, r + 4, ec64::kP256P);
  Select<4>((borrow ^ 1) | r[8], out, u, r + 4);
}


inline void P256MontMul(uint64_t* out, const uint64_t* a, const uint64_t* b) {
  uint64_t r[9] = {};
#pragma GCC unroll 4
  for (int i = 0; i < 4; i++) {
    u128 c = 0;
    const uint64_t ai = a[i];
#pragma GCC unroll 4
    for (int j = 0; j < 4; j++) {
      c += u128(ai) * b[j] + r[i + j];
      r[i + j] = uint64_t(c);
      c >>= 64;
    }
    r[i + 4] = uint64_t(c);
  }
  P256Reduce(out, r);
}

// The same for a * a: six cross products doubled, four squares on the diagonal.
inline void P256MontSqr(uint64_t* out, const uint64_t* a) {
  uint64_t r[9] = {};
#pragma GCC unroll 3
  for (int i = 0; i < 3; i++) {
    u128 c = 0;
#pragma GCC unroll 3
    for (int j = i + 1; j < 4; j++) {
      c += u128(a[i]) * a[j] + r[i + j];
      r[i + j] = uint64_t(c);
      c >>= 64;
    }
    r[i + 4] = uint64_t(c);
  }
  r[7] = r[6] >> 63;
#pragma GCC unroll 6
  for (int k = 6; k > 1; k--) r[k] = r[k] << 1 | r[k - 1] >> 63;
  r[1] <<= 1;
  u128 c = 0;
#pragma GCC unroll 4
  for (int i = 0; i < 4; i++) {
    u128 sq = u128(a[i]) * a[i];
    c += u128(r[2 * i]) + uint64_t(sq);
    r[2 * i] = uint64_t(c);
    c >>= 64;
    c += u128(r[2 * i + 1]) + uint64_t(sq >> 64);
    r[2 * i + 1] = uint64_t(c);
    c >>= 64;
  }
  P256Reduce(out, r);
}

template <int N>
inline void ModAdd(uint64_t* out, const uint64_t* a, const uint64_t* b, const uint64_t* m) {
  uint64_t t[N], u[N];
  uint64_t c = 0;
#pragma GCC unroll 9
  for (int i = 0; i < N; i++) {
    u128 s = u128(a[i]) + b[i] + c;
    t[i] = uint64_t(s);
    c = uint64_t(s >> 64);
  }
  uint64_t borrow = SubBorrow<N>(u, t, m);
  Select<N>((borrow ^ 1) | c, out, u, t);
}

template <int N>
inline void ModSub(uint64_t* out, const uint64_t* a, const uint64_t* b, const uint64_t* m) {
  uint64_t d[N];
  const uint64_t mask = Barrier(0 - SubBorrow<N>(d, a, b));
  uint64_t c = 0;
#pragma GCC unroll 9
  for (int i = 0; i < N; i++) {
    u128 s = u128(d[i]) + (m[i] & mask) + c;
    out[i] = uint64_t(s);
    c = uint64_t(s >> 64);
  }
}

// Signed-digit windows of a public scalar (width w): odd digits below
// 2^(w-1) in magnitude, or zero. Returns the number of digits.
template <int N>
int Wnaf(int8_t* out, const uint64_t* k, int w) {
  uint64_t d[N + 1];
  memcpy(d, k, N * 8);
  d[N] = 0;
  int len = 0;
  auto nonzero = [&] {
    uint64_t any = 0;
    for (int i = 0; i <= N; i++) any |= d[i];
    return any != 0;
  };
  while (nonzero()) {
    int digit = 0;
    if (d[0] & 1) {
      digit = int(d[0] & ((uint64_t(1) << w) - 1));
      if (digit >= 1 << (w - 1)) digit -= 1 << w;
      // d -= digit
      if (digit > 0) {
        u128 x = u128(d[0]) - uint64_t(digit);
        d[0] = uint64_t(x);
        for (int i = 1; i <= N && (x >> 64); i++) {
          x = u128(d[i]) - 1;
          d[i] = uint64_t(x);
        }
      } else {
        u128 x = u128(d[0]) + uint64_t(-digit);
        d[0] = uint64_t(x);
        for (int i = 1; i <= N && (x >> 64); i++) {
          x = u128(d[i]) + 1;
          d[i] = uint64_t(x);
        }
      }
    }
    out[len++] = int8_t(digit);
    for (int i = 0; i < N; i++) d[i] = d[i] >> 1 | d[i + 1] << 63;
    d[N] >>= 1;
  }
  return len;
}

template <int N, const Def<N>& C>
struct Ec {
  using Pt = Point<N>;
  // Fixed-base digits: signed, 5 bits, -16..16; one table row per digit and
  // one for the last carry.
  static constexpr int kDigitBits = 5;
  static constexpr int kEntries = 1 << (kDigitBits - 1);
  static constexpr int kRows = (64 * N + kDigitBits - 1) / kDigitBits + 1;
  // P-521 only verifies: no fixed-base table for it.
  static constexpr bool kComb = N < 9;
  static constexpr int kCombRows = kComb ? kRows : 0;

  // The base point's tables, in Montgomery form and affine (Z = 1):
  // comb[i][j] = (j + 1) 32^i G for the fixed-base multiplication,
  // odd[i] = (2i + 1) G for verification.
  struct Tables {
    uint64_t comb[kCombRows > 0 ? kCombRows : 1][kEntries][2][N];
    uint64_t odd[32][2][N];
  };

  static void Mul(uint64_t* o, const uint64_t* a, const uint64_t* b) {
    if constexpr (N == 4) {
      if (a == b) {
        P256MontSqr(o, a);
      } else {
        P256MontMul(o, a, b);
      }
    } else {
      MontMul<N>(o, a, b, C.p, C.n0p, false);
    }
  }
  static void Add(uint64_t* o, const uint64_t* a, const uint64_t* b) { ModAdd<N>(o, a, b, C.p); }
  static void Sub(uint64_t* o, const uint64_t* a, const uint64_t* b) { ModSub<N>(o, a, b, C.p); }
  static void OMul(uint64_t* o, const uint64_t* a, const uint64_t* b) { MontMul<N>(o, a, b, C.n, C.n0n, true); }

  static void FromMont(uint64_t* o, const uint64_t* a, const uint64_t* m, uint64_t n0) {
    uint64_t one[N] = {1};
    MontMul<N>(o, a, one, m, n0, true);
    CondSub<N>(o, m);
  }

  // o = base^exp in Montgomery form (modulo p, or n when order is set) for a
  // public exponent: 4-bit sliding windows over its bits, whose values may
  // steer branches; the base may be secret.
  static void Pow(uint64_t* o, const uint64_t* base, const uint64_t* exp, bool order) {
    uint64_t odd[8][N], sq[N], acc[N];
    auto mul = [&](uint64_t* r, const uint64_t* a, const uint64_t* b) { order ? OMul(r, a, b) : Mul(r, a, b); };
    memcpy(odd[0], base, N * 8);
    mul(sq, base, base);
    for (int i = 1; i < 8; i++) mul(odd[i], odd[i - 1], sq);
    auto bit = [&](int i) { return int((exp[i / 64] >> (i % 64)) & 1); };
    int top = 64 * N - 1;
    while (top >= 0 && !bit(top)) top--;
    memcpy(acc, order ? C.rn : C.rp, N * 8);
    bool started = false;
    for (int i = top; i >= 0;) {
      if (!bit(i)) {
        mul(acc, acc, acc);
        i--;
        continue;
      }
      int low = i - 3 < 0 ? 0 : i - 3;
      while (!bit(low)) low++;
      int value = 0;
      for (int b = i; b >= low; b--) value = value << 1 | bit(b);
      if (started) {
        for (int b = i; b >= low; b--) mul(acc, acc, acc);
        mul(acc, acc, odd[value >> 1]);
      } else {
        memcpy(acc, odd[value >> 1], N * 8);
        started = true;
      }
      i = low - 1;
    }
    memcpy(o, acc, N * 8);
    SecureZero(odd, sizeof odd);
    SecureZero(sq, sizeof sq);
    SecureZero(acc, sizeof acc);
  }

  static void SetIdentity(Pt* P) {
    memset(P->X, 0, N * 8);
    memcpy(P->Y, C.rp, N * 8);
    memset(P->Z, 0, N * 8);
  }

  static void PointAdd(Pt* out, const Pt* P, const Pt* Q) {
    uint64_t t0[N], t1[N], t2[N], t3[N], t4[N], X3[N], Y3[N], Z3[N];
    const uint64_t *X1 = P->X, *Y1 = P->Y, *Z1 = P->Z, *X2 = Q->X, *Y2 = Q->Y, *Z2 = Q->Z;
    Mul(t0, X1, X2);
    Mul(t1, Y1, Y2);
    Mul(t2, Z1, Z2);
    Add(t3, X1, Y1);
    Add(t4, X2, Y2);
    Mul(t3, t3, t4);
    Add(t4, t0, t1);
    Sub(t3, t3, t4);
    Add(t4, Y1, Z1);
    Add(X3, Y2, Z2);
    Mul(t4, t4, X3);
    Add(X3, t1, t2);
    Sub(t4, t4, X3);
    Add(X3, X1, Z1);
    Add(Y3, X2, Z2);
    Mul(X3, X3, Y3);
    Add(Y3, t0, t2);
    Sub(Y3, X3, Y3);
    Mul(Z3, C.br, t2);
    Sub(X3, Y3, Z3);
    Add(Z3, X3, X3);
    Add(X3, X3, Z3);
    Sub(Z3, t1, X3);
    Add(X3, t1, X3);
    Mul(Y3, C.br, Y3);
    Add(t1, t2, t2);
    Add(t2, t1, t2);
    Sub(Y3, Y3, t2);
    Sub(Y3, Y3, t0);
    Add(t1, Y3, Y3);
    Add(Y3, t1, Y3);
    Add(t1, t0, t0);
    Add(t0, t1, t0);
    Sub(t0, t0, t2);
    Mul(t1, t4, Y3);
    Mul(t2, t0, Y3);
    Mul(Y3, X3, Z3);
    Add(Y3, Y3, t2);
    Mul(X3, t3, X3);
    Sub(X3, X3, t1);
    Mul(Z3, t4, Z3);
    Mul(t1, t3, t0);
    Add(Z3, Z3, t1);
    memcpy(out->X, X3, N * 8);
    memcpy(out->Y, Y3, N * 8);
    memcpy(out->Z, Z3, N * 8);
    for (uint64_t* w : {t0, t1, t2, t3, t4, X3, Y3, Z3}) SecureZero(w, N * 8);
  }

  static void PointDouble(Pt* out, const Pt* P) {
    uint64_t t0[N], t1[N], t2[N], t3[N], X3[N], Y3[N], Z3[N];
    const uint64_t *X = P->X, *Y = P->Y, *Z = P->Z;
    Mul(t0, X, X);
    Mul(t1, Y, Y);
    Mul(t2, Z, Z);
    Mul(t3, X, Y);
    Add(t3, t3, t3);
    Mul(Z3, X, Z);
    Add(Z3, Z3, Z3);
    Mul(Y3, C.br, t2);
    Sub(Y3, Y3, Z3);
    Add(X3, Y3, Y3);
    Add(Y3, X3, Y3);
    Sub(X3, t1, Y3);
    Add(Y3, t1, Y3);
    Mul(Y3, X3, Y3);
    Mul(X3, X3, t3);
    Add(t3, t2, t2);
    Add(t2, t2, t3);
    Mul(Z3, C.br, Z3);
    Sub(Z3, Z3, t2);
    Sub(Z3, Z3, t0);
    Add(t3, Z3, Z3);
    Add(Z3, Z3, t3);
    Add(t3, t0, t0);
    Add(t0, t3, t0);
    Sub(t0, t0, t2);
    Mul(t0, t0, Z3);
    Add(Y3, Y3, t0);
    Mul(t0, Y, Z);
    Add(t0, t0, t0);
    Mul(Z3, t0, Z3);
    Sub(X3, X3, Z3);
    Mul(Z3, t0, t1);
    Add(Z3, Z3, Z3);
    Add(Z3, Z3, Z3);
    memcpy(out->X, X3, N * 8);
    memcpy(out->Y, Y3, N * 8);
    memcpy(out->Z, Z3, N * 8);
    for (uint64_t* w : {t0, t1, t2, t3, X3, Y3, Z3}) SecureZero(w, N * 8);
  }

  // [k](x, y) for a secret k: fixed 4-bit windows, each window four
  // doublings and one addition of an entry read from all sixteen under masks.
  static void ScalarMult(Pt* out, const uint64_t* k, const uint64_t* x, const uint64_t* y) {
    Pt T[16], acc, E;
    SetIdentity(&T[0]);
    memcpy(T[1].X, x, N * 8);
    memcpy(T[1].Y, y, N * 8);
    memcpy(T[1].Z, C.rp, N * 8);
    for (int i = 2; i < 16; i++) PointAdd(&T[i], &T[i - 1], &T[1]);
    SetIdentity(&acc);
    for (int w = C.digits - 1; w >= 0; w--) {
      for (int d = 0; d < 4; d++) PointDouble(&acc, &acc);
      const uint64_t nibble = (k[w / 16] >> (4 * (w % 16))) & 15;
      memset(&E, 0, sizeof E);
      for (uint64_t i = 0; i < 16; i++) {
        const uint64_t mask = Barrier(0 - (((i ^ nibble) - 1) >> 63));
        const uint64_t* src = T[i].X;
        uint64_t* dst = E.X;
        for (int j = 0; j < 3 * N; j++) dst[j] |= src[j] & mask;
      }
      PointAdd(&acc, &acc, &E);
    }
    *out = acc;
    SecureZero(T, sizeof T);
    SecureZero(&acc, sizeof acc);
    SecureZero(&E, sizeof E);
  }

  static const Tables& BaseTables() {
    static const Tables* tables = BuildTables();
    return *tables;
  }

  static const Tables* BuildTables() {
    static Tables tb;
    constexpr int kCount = kCombRows * kEntries + 32;
    static Pt pts[kCount];
    static uint64_t prefix[kCount][N];
    Pt g, row, twice;
    memcpy(g.X, C.gxr, N * 8);
    memcpy(g.Y, C.gyr, N * 8);
    memcpy(g.Z, C.rp, N * 8);
    row = g;
    for (int i = 0; i < kCombRows; i++) {
      Pt* entries = pts + kEntries * i;
      entries[0] = row;
      for (int j = 1; j < kEntries; j++) PointAdd(&entries[j], &entries[j - 1], &row);
      for (int d = 0; d < kDigitBits; d++) PointDouble(&row, &row);
    }
    PointDouble(&twice, &g);
    Pt* odd = pts + kEntries * kCombRows;
    odd[0] = g;
    for (int i = 1; i < 32; i++) PointAdd(&odd[i], &odd[i - 1], &twice);
    // One inversion for all Z: prefix products, then back to front.
    memcpy(prefix[0], pts[0].Z, N * 8);
    for (int i = 1; i < kCount; i++) Mul(prefix[i], prefix[i - 1], pts[i].Z);
    uint64_t inv[N], zi[N];
    Pow(inv, prefix[kCount - 1], C.pm2, false);
    for (int i = kCount - 1; i >= 0; i--) {
      if (i > 0) {
        Mul(zi, inv, prefix[i - 1]);
        Mul(inv, inv, pts[i].Z);
      } else {
        memcpy(zi, inv, N * 8);
      }
      uint64_t(*dst)[N] =
          i < kEntries * kCombRows ? tb.comb[i / kEntries][i % kEntries] : tb.odd[i - kEntries * kCombRows];
      Mul(dst[0], pts[i].X, zi);
      Mul(dst[1], pts[i].Y, zi);
    }
    return &tb;
  }

  // E = e 32^row G for a signed digit e in -16..16: every entry of the row is
  // read under masks; zero gives the identity, a negative digit -Y.
  static void SelectComb(Pt* E, const uint64_t (*row)[2][N], int8_t e) {
    const uint64_t negative = uint64_t(uint8_t(e) >> 7);
    const uint64_t mag = uint64_t(int64_t(e)) - ((0 - negative) & uint64_t(int64_t(e))) * 2;
    memset(E, 0, sizeof *E);
    for (uint64_t j = 1; j <= uint64_t(kEntries); j++) {
      const uint64_t mask = Barrier(0 - (((mag ^ j) - 1) >> 63));
      for (int i = 0; i < N; i++) {
        E->X[i] |= row[j - 1][0][i] & mask;
        E->Y[i] |= row[j - 1][1][i] & mask;
      }
    }
    const uint64_t isZero = ((mag - 1) >> 63) & 1;
    uint64_t zero[N] = {}, neg[N];
    Select<N>(isZero, E->Y, C.rp, E->Y);
    Select<N>(isZero, E->Z, zero, C.rp);
    Sub(neg, zero, E->Y);
    Select<N>(negative, E->Y, neg, E->Y);
    SecureZero(neg, sizeof neg);
  }

  // out = [k]G for a secret k below 2^(64N): signed 5-bit digits, one table
  // row per digit, one addition each and no doublings.
  static void BaseMult(Pt* out, const uint64_t* k) {
    const Tables& tb = BaseTables();
    int8_t e[kRows];
    int8_t carry = 0;
    for (int i = 0; i < kRows - 1; i++) {
      // The digit's bits may straddle two limbs; only its position decides.
      const int bit = kDigitBits * i, limb = bit / 64, shift = bit % 64;
      uint64_t w = k[limb] >> shift;
      if (shift > 64 - kDigitBits && limb + 1 < N) w |= k[limb + 1] << (64 - shift);
      int8_t d = int8_t((w & (kEntries * 2 - 1)) + uint64_t(carry));
      carry = int8_t((d + kEntries) >> kDigitBits);
      e[i] = int8_t(d - carry * kEntries * 2);
    }
    e[kRows - 1] = carry;
    Pt E;
    SetIdentity(out);
    for (int i = 0; i < kRows; i++) {
      SelectComb(&E, tb.comb[i], e[i]);
      PointAdd(out, out, &E);
    }
    SecureZero(e, sizeof e);
    SecureZero(&carry, sizeof carry);
    SecureZero(&E, sizeof E);
  }

  // Jacobian coordinates for the variable-time path (x = X/Z^2, y = Y/Z^3,
  // Z = 0 the point at infinity): cheaper doublings and additions than the
  // complete formulas, with the exceptional cases branched on (public data).
  struct Jac {
    uint64_t X[N], Y[N], Z[N];
  };

  // r = 2p (a = -3): 3 products and 5 squarings.
  static void JacDouble(Jac* r, const Jac* p) {
    if (IsZero(p->Z)) {
      *r = *p;
      return;
    }
    uint64_t delta[N], gamma[N], beta[N], alpha[N], t[N], u[N], z3[N];
    Mul(delta, p->Z, p->Z);
    Mul(gamma, p->Y, p->Y);
    Mul(beta, p->X, gamma);
    Sub(t, p->X, delta);
    Add(u, p->X, delta);
    Mul(alpha, t, u);
    Add(t, alpha, alpha);
    Add(alpha, t, alpha);  // 3 (X - delta)(X + delta)
    Add(t, p->Y, p->Z);
    Mul(t, t, t);
    Sub(t, t, gamma);
    Sub(z3, t, delta);     // (Y + Z)^2 - gamma - delta
    Add(u, beta, beta);
    Add(u, u, u);          // 4 beta
    Mul(t, alpha, alpha);
    Sub(t, t, u);
    Sub(r->X, t, u);       // alpha^2 - 8 beta
    Sub(u, u, r->X);
    Mul(u, alpha, u);
    Mul(t, gamma, gamma);
    Add(t, t, t);
    Add(t, t, t);
    Add(t, t, t);          // 8 gamma^2
    Sub(r->Y, u, t);
    memcpy(r->Z, z3, N * 8);
  }

  // r = p + (x2, y2) for an affine point: 7 products and 4 squarings.
  static void JacAddAffine(Jac* r, const Jac* p, const uint64_t* x2, const uint64_t* y2) {
    if (IsZero(p->Z)) {
      memcpy(r->X, x2, N * 8);
      memcpy(r->Y, y2, N * 8);
      memcpy(r->Z, C.rp, N * 8);
      return;
    }
    uint64_t z1z1[N], u2[N], s2[N], h[N], hh[N], i4[N], j[N], rr[N], v[N], t[N], x3[N], y3[N], z3[N];
    Mul(z1z1, p->Z, p->Z);
    Mul(u2, x2, z1z1);
    Mul(s2, y2, p->Z);
    Mul(s2, s2, z1z1);
    Sub(h, u2, p->X);
    Sub(rr, s2, p->Y);
    if (IsZero(h)) {
      if (IsZero(rr)) {
        JacDouble(r, p);  // the same point
      } else {
        memset(r->Z, 0, N * 8);  // its negation: infinity
      }
      return;
    }
    Add(rr, rr, rr);
    Mul(hh, h, h);
    Add(i4, hh, hh);
    Add(i4, i4, i4);
    Mul(j, h, i4);
    Mul(v, p->X, i4);
    Mul(t, rr, rr);
    Sub(t, t, j);
    Sub(t, t, v);
    Sub(x3, t, v);         // r^2 - J - 2V
    Sub(v, v, x3);
    Mul(v, rr, v);
    Mul(t, p->Y, j);
    Add(t, t, t);
    Sub(y3, v, t);         // r (V - X3) - 2 Y1 J
    Add(t, p->Z, h);
    Mul(t, t, t);
    Sub(t, t, z1z1);
    Sub(z3, t, hh);        // (Z1 + H)^2 - Z1Z1 - HH
    memcpy(r->X, x3, N * 8);
    memcpy(r->Y, y3, N * 8);
    memcpy(r->Z, z3, N * 8);
  }

  // x = the affine x (Montgomery form) of [u1]G + [u2]Q for public scalars,
  // in variable time: signed windows (width 7 over G's odd multiples from
  // the table, width 5 over Q's, made affine with one shared inversion),
  // doublings shared. False for the point at infinity.
  static bool DoubleMultVartime(uint64_t* x, const uint64_t* u1, const uint64_t* u2, const uint64_t* qx,
                                const uint64_t* qy) {
    const Tables& tb = BaseTables();
    int8_t n1[64 * N + 2], n2[64 * N + 2];
    int l1 = Wnaf<N>(n1, u1, 7), l2 = Wnaf<N>(n2, u2, 5);
    // Q, 3Q, ..., 15Q: projective sums (never infinity: Q has the prime order
    // n), then affine through one inversion of the product of the Z.
    Pt q[8], twice;
    uint64_t qa[8][2][N], prefix[8][N], inv[N], zi[N];
    memcpy(q[0].X, qx, N * 8);
    memcpy(q[0].Y, qy, N * 8);
    memcpy(q[0].Z, C.rp, N * 8);
    PointDouble(&twice, &q[0]);
    for (int i = 1; i < 8; i++) PointAdd(&q[i], &q[i - 1], &twice);
    memcpy(prefix[0], q[0].Z, N * 8);
    for (int i = 1; i < 8; i++) Mul(prefix[i], prefix[i - 1], q[i].Z);
    Pow(inv, prefix[7], C.pm2, false);
    for (int i = 7; i >= 0; i--) {
      if (i > 0) {
        Mul(zi, inv, prefix[i - 1]);
        Mul(inv, inv, q[i].Z);
      } else {
        memcpy(zi, inv, N * 8);
      }
      Mul(qa[i][0], q[i].X, zi);
      Mul(qa[i][1], q[i].Y, zi);
    }
    uint64_t zero[N] = {}, ny[N];
    Jac acc;
    memset(&acc, 0, sizeof acc);
    for (int i = (l1 > l2 ? l1 : l2) - 1; i >= 0; i--) {
      JacDouble(&acc, &acc);
      int d1 = i < l1 ? n1[i] : 0, d2 = i < l2 ? n2[i] : 0;
      if (d1) {
        const uint64_t(*entry)[N] = tb.odd[(d1 < 0 ? -d1 : d1) / 2];
        if (d1 < 0) Sub(ny, zero, entry[1]);
        JacAddAffine(&acc, &acc, entry[0], d1 < 0 ? ny : entry[1]);
      }
      if (d2) {
        const uint64_t(*entry)[N] = qa[(d2 < 0 ? -d2 : d2) / 2];
        if (d2 < 0) Sub(ny, zero, entry[1]);
        JacAddAffine(&acc, &acc, entry[0], d2 < 0 ? ny : entry[1]);
      }
    }
    if (IsZero(acc.Z)) return false;
    Pow(zi, acc.Z, C.pm2, false);
    Mul(zi, zi, zi);
    Mul(x, acc.X, zi);
    return true;
  }

  static bool ToAffine(uint64_t* x, uint64_t* y, const Pt* P) {
    uint64_t any = 0;
    for (int i = 0; i < N; i++) any |= P->Z[i];
    if (!Flag(any != 0)) return false;
    uint64_t zi[N];
    Pow(zi, P->Z, C.pm2, false);
    Mul(x, P->X, zi);
    Mul(y, P->Y, zi);
    SecureZero(zi, sizeof zi);
    return true;
  }

  static bool IsOnCurve(const uint64_t* x, const uint64_t* y) {
    uint64_t lhs[N], rhs[N], t[N];
    Mul(lhs, y, y);
    Mul(rhs, x, x);
    Mul(rhs, rhs, x);
    Add(t, x, x);
    Add(t, t, x);
    Sub(rhs, rhs, t);
    Add(rhs, rhs, C.br);
    uint64_t diff = 0;
    for (int i = 0; i < N; i++) diff |= lhs[i] ^ rhs[i];
    return diff == 0;
  }

  // 1 when 0 < d < n, without branches.
  static uint64_t ScalarIsValid(const uint64_t* d) {
    uint64_t any = 0, u[N];
    for (int i = 0; i < N; i++) any |= d[i];
    uint64_t borrow = SubBorrow<N>(u, d, C.n);
    SecureZero(u, sizeof u);
    return ((any | (0 - any)) >> 63) & borrow;
  }

  // Public comparison a < m, limb by limb from the top.
  static bool Below(const uint64_t* a, const uint64_t* m) {
    for (int i = N - 1; i >= 0; i--) {
      if (a[i] != m[i]) return a[i] < m[i];
    }
    return false;
  }

  static bool IsZero(const uint64_t* a) {
    uint64_t any = 0;
    for (int i = 0; i < N; i++) any |= a[i];
    return any == 0;
  }

  // Loads a public point and puts it into Montgomery form; false when a
  // coordinate is not below p or the point is off the curve.
  static bool LoadPoint(const uint8_t* key, uint64_t* x, uint64_t* y) {
    Load<N>(key, C.bytes, x);
    Load<N>(key + C.bytes, C.bytes, y);
    if (!Below(x, C.p) || !Below(y, C.p)) return false;
    Mul(x, x, C.r2p);
    Mul(y, y, C.r2p);
    return IsOnCurve(x, y);
  }

  static bool PublicKey(const uint8_t* dBytes, uint8_t* out) {
    if (!out) return false;
    int W = 2 * C.bytes;
    if (!dBytes) {
      memset(out, 0, size_t(W));
      return false;
    }
    uint64_t d[N], x[N], y[N], s[N];
    Pt P;
    Load<N>(dBytes, C.bytes, d);
    bool ok = Flag(ScalarIsValid(d));
    if (ok) {
      BaseMult(&P, d);
      ok = ToAffine(x, y, &P);
      SecureZero(&P, sizeof P);
    }
    if (ok) {
      FromMont(s, x, C.p, C.n0p);
      Store<N>(s, C.bytes, out);
      FromMont(s, y, C.p, C.n0p);
      Store<N>(s, C.bytes, out + C.bytes);
    } else {
      memset(out, 0, size_t(W));
    }
    for (uint64_t* w : {d, x, y, s}) SecureZero(w, N * 8);
    return ok;
  }

  static bool Ecdh(const uint8_t* dBytes, const uint8_t* peer, uint8_t* out) {
    if (!out) return false;
    if (!dBytes || !peer) {
      memset(out, 0, size_t(C.bytes));
      return false;
    }
    uint64_t d[N], x[N], y[N], s[N];
    Pt P;
    Load<N>(dBytes, C.bytes, d);
    bool ok = Flag(ScalarIsValid(d)) && LoadPoint(peer, x, y);
    if (ok) {
      ScalarMult(&P, d, x, y);
      ok = ToAffine(x, y, &P);
      SecureZero(&P, sizeof P);
    }
    if (ok) {
      FromMont(s, x, C.p, C.n0p);
      Store<N>(s, C.bytes, out);
    } else {
      memset(out, 0, size_t(C.bytes));
    }
    for (uint64_t* w : {d, x, y, s}) SecureZero(w, N * 8);
    return ok;
  }

  static bool Sign(const uint8_t* dBytes, const uint8_t* hash, uint8_t* out) {
    if (!out) return false;
    int W = 2 * C.bytes;
    if (!dBytes || !hash) {
      memset(out, 0, size_t(W));
      return false;
    }
    uint64_t d[N], e[N], k[N], x[N], y[N], r[N], s[N], dM[N], rM[N], eM[N], kM[N], kinv[N], sum[N], t[N];
    uint8_t nBytes[72], kBytes[72];
    Pt R;
    Load<N>(dBytes, C.bytes, d);
    bool ok = Flag(ScalarIsValid(d));
    Load<N>(hash, C.bytes, e);
    CondSub<N>(e, C.n);
    Store<N>(C.n, C.bytes, nBytes);
    ok = ok && Rfc6979Nonce(C.hashKind, nBytes, C.bytes, dBytes, C.bytes, hash, C.bytes, kBytes);
    Load<N>(kBytes, C.bytes, k);
    SecureZero(kBytes, sizeof kBytes);
    ok = ok && Flag(ScalarIsValid(k));
    if (ok) {
      BaseMult(&R, k);
      ok = ToAffine(x, y, &R);
    }
    if (ok) {
      FromMont(r, x, C.p, C.n0p);
      CondSub<N>(r, C.n);
      ok = Flag(!IsZero(r));
    }
    if (ok) {
      OMul(dM, d, C.r2n);
      OMul(rM, r, C.r2n);
      OMul(eM, e, C.r2n);
      OMul(t, rM, dM);
      ModAdd<N>(sum, eM, t, C.n);
      OMul(kM, k, C.r2n);
      Pow(kinv, kM, C.nm2, true);
      OMul(t, kinv, sum);
      FromMont(s, t, C.n, C.n0n);
      ok = Flag(!IsZero(s));
    }
    if (ok) {
      Store<N>(r, C.bytes, out);
      Store<N>(s, C.bytes, out + C.bytes);
    } else {
      memset(out, 0, size_t(W));
    }
    for (uint64_t* w : {d, e, k, x, y, r, s, dM, rM, eM, kM, kinv, sum, t}) SecureZero(w, N * 8);
    SecureZero(&R, sizeof R);
    return ok;
  }

  // e is the hash already reduced below n.
  static bool Verify(const uint8_t* key, const uint64_t* e, const uint8_t* sig) {
    uint64_t r[N], s[N], qx[N], qy[N], w[N], u1[N], u2[N], t[N], x[N];
    Load<N>(sig, C.bytes, r);
    Load<N>(sig + C.bytes, C.bytes, s);
    if (IsZero(r) || IsZero(s) || !Below(r, C.n) || !Below(s, C.n)) return false;
    if (!LoadPoint(key, qx, qy)) return false;
    OMul(t, s, C.r2n);
    Pow(w, t, C.nm2, true);
    OMul(u1, e, w);
    OMul(u2, r, w);
    if (!DoubleMultVartime(x, u1, u2, qx, qy)) return false;
    FromMont(t, x, C.p, C.n0p);
    CondSub<N>(t, C.n);
    uint64_t diff = 0;
    for (int i = 0; i < N; i++) diff |= t[i] ^ r[i];
    return diff == 0;
  }
};

using Ec256 = Ec<4, kP256>;
using Ec384 = Ec<6, kP384>;
using Ec521 = Ec<9, kP521>;

template <typename E, int N>
bool VerifyWidth(const uint8_t* key, const uint8_t* hash, const uint8_t* sig, int bytes, const uint64_t* n) {
  if (!key || !hash || !sig) return false;
  uint64_t e[N];
  Load<N>(hash, bytes, e);
  CondSub<N>(e, n);
  return E::Verify(key, e, sig);
}

}  // namespace

bool P256PublicKey(const uint8_t* d, uint8_t* out) { return Ec256::PublicKey(d, out); }
bool P256Ecdh(const uint8_t* d, const uint8_t* peer, uint8_t* out) { return Ec256::Ecdh(d, peer, out); }
bool P256Sign(const uint8_t* d, const uint8_t* hash, uint8_t* out) { return Ec256::Sign(d, hash, out); }
bool P256Verify(const uint8_t* key, const uint8_t* hash, const uint8_t* sig) {
  return VerifyWidth<Ec256, 4>(key, hash, sig, 32, ec64::kP256N);
}

bool P384PublicKey(const uint8_t* d, uint8_t* out) { return Ec384::PublicKey(d, out); }
bool P384Ecdh(const uint8_t* d, const uint8_t* peer, uint8_t* out) { return Ec384::Ecdh(d, peer, out); }
bool P384Sign(const uint8_t* d, const uint8_t* hash, uint8_t* out) { return Ec384::Sign(d, hash, out); }
bool P384Verify(const uint8_t* key, const uint8_t* hash, const uint8_t* sig) {
  return VerifyWidth<Ec384, 6>(key, hash, sig, 48, ec64::kP384N);
}

bool P521Verify(const uint8_t* key, const uint8_t* hash, const uint8_t* sig) {
  if (!key || !hash || !sig) return false;
  if (key[0] > 1 || key[66] > 1 || sig[0] > 1 || sig[66] > 1) return false;
  // The hash may reach 2^528: fold the bits at and above 2^521 with
  // 2^521 = (2^521 - n) mod n, then subtract n once.
  uint64_t e[9], c[9], t[9];
  Load<9>(hash, 66, e);
  SubBorrow<9>(c, ec64::kP521P, ec64::kP521N);  // p - n = 2^521 - 1 - n
  u128 carry = 1;
  for (int i = 0; i < 9; i++) {
    carry += c[i];
    c[i] = uint64_t(carry);
    carry >>= 64;
  }
  uint64_t h = e[8] >> 9;
  e[8] &= 0x1FF;
  u128 acc = 0;
  for (int i = 0; i < 9; i++) {
    acc += u128(e[i]) + u128(c[i]) * h;
    t[i] = uint64_t(acc);
    acc >>= 64;
  }
  CondSub<9>(t, ec64::kP521N);
  return Ec521::Verify(key, t, sig);
}

}  // namespace zulvar
