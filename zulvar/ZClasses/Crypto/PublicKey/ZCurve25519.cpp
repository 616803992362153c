#include "ZClasses/Crypto/PublicKey/ZCurve25519.h"

#include <cstring>

#include "ZClasses/Crypto/ZConstantTime.h"
#include "ZClasses/Platform/ZPlatformHeap.h"

namespace zulvar {

namespace {

using u128 = unsigned __int128;

constexpr uint64_t kMask51 = (uint64_t(1) << 51) - 1;

const Fe25519 kZero = {{0}};
const Fe25519 kOne = {{1}};
// d = -121665 / 121666 and 2d.
const Fe25519 kD = {{0x34DCA135978A3, 0x1A8283B156EBD, 0x5E7A26001C029, 0x739C663A03CBB, 0x52036CEE2B6FF}};
const Fe25519 kD2 = {{0x69B9426B2F159, 0x35050762ADD7A, 0x3CF44C0038052, 0x6738CC7407977, 0x2406D9DC56DFF}};
// 2^((p - 1) / 4), a square root of -1.
const Fe25519 kSqrtM1 = {{0x61B274A0EA0B0, 0x0D5A5FC8F189D, 0x7EF5E9CBD0C60, 0x78595A6804C9E, 0x2B8324804FC1D}};
// The base point: y = 4/5 and the even x.
const Fe25519 kBaseX = {{0x62D608F25D51A, 0x412A4B4F6592A, 0x75B7171A4B31D, 0x1FF60527118FE, 0x216936D3CD6E5}};
const Fe25519 kBaseY = {{0x6666666666658, 0x4CCCCCCCCCCCC, 0x1999999999999, 0x3333333333333, 0x6666666666666}};
// L = 2^252 + 27742317777372353535851937790883648493, one byte per word.
const int64_t kL[32] = {0xED, 0xD3, 0xF5, 0x5C, 0x1A, 0x63, 0x12, 0x58, 0xD6, 0x9C, 0xF7,
                        0xA2, 0xDE, 0xF9, 0xDE, 0x14, 0,    0,    0,    0,    0,    0,
                        0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};

void Wipe(void* p, size_t n) { SecureZero(p, n); }

inline uint64_t Load64(const uint8_t* p) {
  uint64_t v;
  memcpy(&v, p, 8);
  return v;  // little-endian host
}

// Five column sums of a product, carried into limbs below 2^51 (limb 1 may
// hold one bit more). The carry out of the top folds back as 19 (2^255 = 19).
inline void CarryColumns(uint64_t* r, u128 t0, u128 t1, u128 t2, u128 t3, u128 t4) {
  t1 += uint64_t(t0 >> 51);
  uint64_t r0 = uint64_t(t0) & kMask51;
  t2 += uint64_t(t1 >> 51);
  uint64_t r1 = uint64_t(t1) & kMask51;
  t3 += uint64_t(t2 >> 51);
  uint64_t r2 = uint64_t(t2) & kMask51;
  t4 += uint64_t(t3 >> 51);
  uint64_t r3 = uint64_t(t3) & kMask51;
  uint64_t r4 = uint64_t(t4) & kMask51;
  u128 f = u128(uint64_t(t4 >> 51)) * 19 + r0;
  r0 = uint64_t(f) & kMask51;
  r1 += uint64_t(f >> 51);
  r[0] = r0;
  r[1] = r1;
  r[2] = r2;
  r[3] = r3;
  r[4] = r4;
}

// One carry pass over the five limbs.
inline void CarryPass(uint64_t* v) {
  uint64_t c;
  c = v[0] >> 51, v[0] &= kMask51, v[1] += c;
  c = v[1] >> 51, v[1] &= kMask51, v[2] += c;
  c = v[2] >> 51, v[2] &= kMask51, v[3] += c;
  c = v[3] >> 51, v[3] &= kMask51, v[4] += c;
  c = v[4] >> 51, v[4] &= kMask51, v[0] += 19 * c;
}

inline void Sqr(Fe25519* out, const Fe25519* x) {
  const uint64_t a0 = x->v[0], a1 = x->v[1], a2 = x->v[2], a3 = x->v[3], a4 = x->v[4];
  const uint64_t d0 = 2 * a0, d1 = 2 * a1, d2 = 2 * a2, d3 = 2 * a3;
  const uint64_t a3_19 = 19 * a3, a4_19 = 19 * a4;
  u128 t0 = u128(a0) * a0 + u128(d1) * a4_19 + u128(d2) * a3_19;
  u128 t1 = u128(d0) * a1 + u128(d2) * a4_19 + u128(a3) * a3_19;
  u128 t2 = u128(d0) * a2 + u128(a1) * a1 + u128(d3) * a4_19;
  u128 t3 = u128(d0) * a3 + u128(d1) * a2 + u128(a4) * a4_19;
  u128 t4 = u128(d0) * a4 + u128(d1) * a3 + u128(a2) * a2;
  CarryColumns(out->v, t0, t1, t2, t3, t4);
}

inline void Mul(Fe25519* out, const Fe25519* x, const Fe25519* y) {
  const uint64_t a0 = x->v[0], a1 = x->v[1], a2 = x->v[2], a3 = x->v[3], a4 = x->v[4];
  const uint64_t b0 = y->v[0], b1 = y->v[1], b2 = y->v[2], b3 = y->v[3], b4 = y->v[4];
  const uint64_t b1_19 = 19 * b1, b2_19 = 19 * b2, b3_19 = 19 * b3, b4_19 = 19 * b4;
  u128 t0 = u128(a0) * b0 + u128(a1) * b4_19 + u128(a2) * b3_19 + u128(a3) * b2_19 + u128(a4) * b1_19;
  u128 t1 = u128(a0) * b1 + u128(a1) * b0 + u128(a2) * b4_19 + u128(a3) * b3_19 + u128(a4) * b2_19;
  u128 t2 = u128(a0) * b2 + u128(a1) * b1 + u128(a2) * b0 + u128(a3) * b4_19 + u128(a4) * b3_19;
  u128 t3 = u128(a0) * b3 + u128(a1) * b2 + u128(a2) * b1 + u128(a3) * b0 + u128(a4) * b4_19;
  u128 t4 = u128(a0) * b4 + u128(a1) * b3 + u128(a2) * b2 + u128(a3) * b1 + u128(a4) * b0;
  CarryColumns(out->v, t0, t1, t2, t3, t4);
}

// out = x^(2^n)
inline void SqrN(Fe25519* out, const Fe25519* x, int n) {
  Sqr(out, x);
  for (int i = 1; i < n; i++) Sqr(out, out);
}

// z^(2^250 - 1) and z^11, the common part of both fixed exponent chains.
void Pow250(Fe25519* z250, Fe25519* z11, const Fe25519* z) {
  Fe25519 z2, t, z9, z5, z10, z20, z50, z100;
  Sqr(&z2, z);                 // 2
  SqrN(&t, &z2, 2);            // 8
  Mul(&z9, &t, z);             // 9
  Mul(z11, &z9, &z2);          // 11
  Sqr(&t, z11);                // 22
  Mul(&z5, &t, &z9);           // 2^5 - 1
  SqrN(&t, &z5, 5);
  Mul(&z10, &t, &z5);          // 2^10 - 1
  SqrN(&t, &z10, 10);
  Mul(&z20, &t, &z10);         // 2^20 - 1
  SqrN(&t, &z20, 20);
  Mul(&t, &t, &z20);           // 2^40 - 1
  SqrN(&t, &t, 10);
  Mul(&z50, &t, &z10);         // 2^50 - 1
  SqrN(&t, &z50, 50);
  Mul(&z100, &t, &z50);        // 2^100 - 1
  SqrN(&t, &z100, 100);
  Mul(&t, &t, &z100);          // 2^200 - 1
  SqrN(&t, &t, 50);
  Mul(z250, &t, &z50);         // 2^250 - 1
  Wipe(&z2, sizeof z2);
  Wipe(&t, sizeof t);
  Wipe(&z9, sizeof z9);
  Wipe(&z5, sizeof z5);
  Wipe(&z10, sizeof z10);
  Wipe(&z20, sizeof z20);
  Wipe(&z50, sizeof z50);
  Wipe(&z100, sizeof z100);
}

bool FeEqual(const Fe25519* a, const Fe25519* b) {
  uint8_t pa[32], pb[32];
  Fe25519Pack(pa, a);
  Fe25519Pack(pb, b);
  bool eq = ConstantTimeEqual(pa, pb, 32);
  Wipe(pa, sizeof pa);
  Wipe(pb, sizeof pb);
  return eq;
}

int Parity(const Fe25519* x) {
  uint8_t packed[32];
  Fe25519Pack(packed, x);
  int bit = packed[0] & 1;
  Wipe(packed, sizeof packed);
  return bit;
}

// out = a when flag (0 or 1) is 1, through a mask.
inline void FeCmov(Fe25519* out, const Fe25519* a, uint64_t flag) {
  const uint64_t mask = 0 - flag;
  for (int i = 0; i < 5; i++) out->v[i] ^= mask & (out->v[i] ^ a->v[i]);
}

// An affine point as y + x, y - x and 2 d x y (the neutral point: 1, 1, 0).
struct Niels {
  Fe25519 ypx, ymx, xy2d;
};

// A projective point prepared for additions: Y + X, Y - X, 2Z, 2d T.
struct Cached {
  Fe25519 ypx, ymx, z2, t2d;
};

void ToCached(Cached* c, const Ed25519Point* p) {
  Fe25519Add(&c->ypx, &p->Y, &p->X);
  Fe25519Sub(&c->ymx, &p->Y, &p->X);
  Fe25519Add(&c->z2, &p->Z, &p->Z);
  Mul(&c->t2d, &p->T, &kD2);
}

// The extended result of e f, g h (the last step of every formula below).
inline void Finish(Ed25519Point* r, const Fe25519* e, const Fe25519* f, const Fe25519* g, const Fe25519* h) {
  Mul(&r->X, e, f);
  Mul(&r->Y, g, h);
  Mul(&r->Z, f, g);
  Mul(&r->T, e, h);
}

// r = 2p for a = -1: 4 squarings, 4 products. kWipe: clear the temporaries
// (secret points); public ones skip it.
template <bool kWipe = true>
void Double(Ed25519Point* r, const Ed25519Point* p) {
  Fe25519 a, b, c, e, f, g, h;
  Sqr(&a, &p->X);
  Sqr(&b, &p->Y);
  Sqr(&c, &p->Z);
  Fe25519Add(&c, &c, &c);
  Fe25519Add(&e, &p->X, &p->Y);
  Sqr(&e, &e);
  Fe25519Add(&h, &a, &b);
  // The formula's E, G, F and H (E = (X+Y)^2 - A - B, G = B - A,
  // F = G - C, H = -A - B) are all computed negated here; the four products
  // pair them, so the signs cancel.
  Fe25519Sub(&e, &h, &e);
  Fe25519Sub(&g, &a, &b);
  Fe25519Add(&f, &c, &g);
  Finish(r, &e, &f, &g, &h);
  if (kWipe) {
    Wipe(&a, sizeof a);
    Wipe(&b, sizeof b);
    Wipe(&c, sizeof c);
    Wipe(&e, sizeof e);
    Wipe(&f, sizeof f);
    Wipe(&g, sizeof g);
    Wipe(&h, sizeof h);
  }
}

// r = p + q (sub: p - q) with q affine.
void AddNiels(Ed25519Point* r, const Ed25519Point* p, const Niels* q, bool sub) {
  Fe25519 a, b, c, d, e, f, g, h;
  Fe25519Sub(&a, &p->Y, &p->X);
  Mul(&a, &a, sub ? &q->ypx : &q->ymx);
  Fe25519Add(&b, &p->Y, &p->X);
  Mul(&b, &b, sub ? &q->ymx : &q->ypx);
  Mul(&c, &p->T, &q->xy2d);
  Fe25519Add(&d, &p->Z, &p->Z);
  Fe25519Sub(&e, &b, &a);
  if (sub) {
    Fe25519Add(&f, &d, &c);
    Fe25519Sub(&g, &d, &c);
  } else {
    Fe25519Sub(&f, &d, &c);
    Fe25519Add(&g, &d, &c);
  }
  Fe25519Add(&h, &b, &a);
  Finish(r, &e, &f, &g, &h);
  Wipe(&a, sizeof a);
  Wipe(&b, sizeof b);
  Wipe(&c, sizeof c);
  Wipe(&d, sizeof d);
  Wipe(&e, sizeof e);
  Wipe(&f, sizeof f);
  Wipe(&g, sizeof g);
  Wipe(&h, sizeof h);
}

// r = p + q (sub: p - q) with q cached; public data only (the branch on sub).
void AddCached(Ed25519Point* r, const Ed25519Point* p, const Cached* q, bool sub) {
  Fe25519 a, b, c, d, e, f, g, h;
  Fe25519Sub(&a, &p->Y, &p->X);
  Mul(&a, &a, sub ? &q->ypx : &q->ymx);
  Fe25519Add(&b, &p->Y, &p->X);
  Mul(&b, &b, sub ? &q->ymx : &q->ypx);
  Mul(&c, &p->T, &q->t2d);
  Mul(&d, &p->Z, &q->z2);
  Fe25519Sub(&e, &b, &a);
  if (sub) {
    Fe25519Add(&f, &d, &c);
    Fe25519Sub(&g, &d, &c);
  } else {
    Fe25519Sub(&f, &d, &c);
    Fe25519Add(&g, &d, &c);
  }
  Fe25519Add(&h, &b, &a);
  Finish(r, &e, &f, &g, &h);
}

// The base point's tables: comb[i][j] = (j + 1) 256^i B for the fixed-base
// multiplication, odd[i] = (2i + 1) B for verification.
struct BaseTables {
  Niels comb[32][8];
  Niels odd[32];
};

BaseTables gTables;

const BaseTables* BuildTables() {
  constexpr int kCount = 32 * 8 + 32;
  static Ed25519Point pts[kCount];
  static Fe25519 prefix[kCount];
  Ed25519Point base, step;
  base.X = kBaseX;
  base.Y = kBaseY;
  base.Z = kOne;
  Mul(&base.T, &kBaseX, &kBaseY);
  Ed25519Point row = base;
  for (int i = 0; i < 32; i++) {
    pts[8 * i] = row;
    for (int j = 1; j < 8; j++) {
      pts[8 * i + j] = pts[8 * i + j - 1];
      Ed25519PointAdd(&pts[8 * i + j], &row);
    }
    for (int k = 0; k < 8; k++) Double(&row, &row);
  }
  Double(&step, &base);
  pts[256] = base;
  for (int i = 1; i < 32; i++) {
    pts[256 + i] = pts[256 + i - 1];
    Ed25519PointAdd(&pts[256 + i], &step);
  }
  // One inversion for all: prefix products, then back to front.
  prefix[0] = pts[0].Z;
  for (int i = 1; i < kCount; i++) Mul(&prefix[i], &prefix[i - 1], &pts[i].Z);
  Fe25519 inv, zi, x, y;
  Fe25519Invert(&inv, &prefix[kCount - 1]);
  for (int i = kCount - 1; i >= 0; i--) {
    if (i > 0) {
      Mul(&zi, &inv, &prefix[i - 1]);
      Mul(&inv, &inv, &pts[i].Z);
    } else {
      zi = inv;
    }
    Mul(&x, &pts[i].X, &zi);
    Mul(&y, &pts[i].Y, &zi);
    Niels* n = i < 256 ? &gTables.comb[i / 8][i % 8] : &gTables.odd[i - 256];
    Fe25519Add(&n->ypx, &y, &x);
    Fe25519Carry(&n->ypx);
    Fe25519Sub(&n->ymx, &y, &x);
    Mul(&n->xy2d, &x, &y);
    Mul(&n->xy2d, &n->xy2d, &kD2);
  }
  return &gTables;
}

const BaseTables& Tables() {
  static const BaseTables* tables = BuildTables();
  return *tables;
}

// t = b 256^pos B for a signed digit b in -8..8, reading all eight entries
// of the row through masks.
void SelectComb(Niels* t, const Niels* row, int8_t b) {
  const uint64_t negative = uint64_t(uint8_t(b) >> 7);
  const uint64_t babs = uint64_t(b) - ((0 - negative) & uint64_t(b)) * 2;  // |b|
  t->ypx = kOne;
  t->ymx = kOne;
  t->xy2d = kZero;
  for (uint64_t j = 1; j <= 8; j++) {
    uint64_t eq = ((babs ^ j) - 1) >> 63;
    FeCmov(&t->ypx, &row[j - 1].ypx, eq);
    FeCmov(&t->ymx, &row[j - 1].ymx, eq);
    FeCmov(&t->xy2d, &row[j - 1].xy2d, eq);
  }
  Niels minus;
  minus.ypx = t->ymx;
  minus.ymx = t->ypx;
  Fe25519Sub(&minus.xy2d, &kZero, &t->xy2d);
  FeCmov(&t->ypx, &minus.ypx, negative);
  FeCmov(&t->ymx, &minus.ymx, negative);
  FeCmov(&t->xy2d, &minus.xy2d, negative);
  Wipe(&minus, sizeof minus);
}

// Sliding-window signed digits of a scalar below 2^253: odd digits of
// magnitude at most bound, or zero.
void Slide(int8_t* r, const uint8_t* a, int bound, int reach) {
  for (int i = 0; i < 256; i++) r[i] = int8_t(1 & (a[i >> 3] >> (i & 7)));
  for (int i = 0; i < 256; i++) {
    if (!r[i]) continue;
    for (int b = 1; b <= reach && i + b < 256; b++) {
      if (!r[i + b]) continue;
      if (r[i] + (r[i + b] << b) <= bound) {
        r[i] = int8_t(r[i] + (r[i + b] << b));
        r[i + b] = 0;
      } else if (r[i] - (r[i + b] << b) >= -bound) {
        r[i] = int8_t(r[i] - (r[i + b] << b));
        for (int k = i + b; k < 256; k++) {
          if (!r[k]) {
            r[k] = 1;
            break;
          }
          r[k] = 0;
        }
      } else {
        break;
      }
    }
  }
}

}  // namespace

void Fe25519Add(Fe25519* out, const Fe25519* a, const Fe25519* b) {
  for (int i = 0; i < 5; i++) out->v[i] = a->v[i] + b->v[i];
}

void Fe25519Sub(Fe25519* out, const Fe25519* a, const Fe25519* b) {
  // a + 4p - b keeps every limb positive for b limbs below 2^53; one carry
  // pass brings the limbs back near 2^51.
  out->v[0] = a->v[0] + 0x1FFFFFFFFFFFB4 - b->v[0];
  for (int i = 1; i < 5; i++) out->v[i] = a->v[i] + 0x1FFFFFFFFFFFFC - b->v[i];
  CarryPass(out->v);
}

void Fe25519Swap(Fe25519* a, Fe25519* b, int64_t bit) {
  const uint64_t mask = 0 - uint64_t(bit);
  for (int i = 0; i < 5; i++) {
    uint64_t t = mask & (a->v[i] ^ b->v[i]);
    a->v[i] ^= t;
    b->v[i] ^= t;
  }
}

void Fe25519Carry(Fe25519* x) { CarryPass(x->v); }

void Fe25519Mul(Fe25519* out, const Fe25519* a, const Fe25519* b) {
  if (a == b) {
    Sqr(out, a);
  } else {
    Mul(out, a, b);
  }
}

void Fe25519Mul121665(Fe25519* out, const Fe25519* a) {
  CarryColumns(out->v, u128(a->v[0]) * 121665, u128(a->v[1]) * 121665, u128(a->v[2]) * 121665,
               u128(a->v[3]) * 121665, u128(a->v[4]) * 121665);
}

void Fe25519Pack(uint8_t* out, const Fe25519* x) {
  uint64_t t[5] = {x->v[0], x->v[1], x->v[2], x->v[3], x->v[4]};
  CarryPass(t);
  CarryPass(t);
  // Now t < 2p: q = 1 exactly when t + 19 reaches 2^255, that is t >= p.
  uint64_t q = (t[0] + 19) >> 51;
  q = (t[1] + q) >> 51;
  q = (t[2] + q) >> 51;
  q = (t[3] + q) >> 51;
  q = (t[4] + q) >> 51;
  t[0] += 19 * q;
  t[1] += t[0] >> 51, t[0] &= kMask51;
  t[2] += t[1] >> 51, t[1] &= kMask51;
  t[3] += t[2] >> 51, t[2] &= kMask51;
  t[4] += t[3] >> 51, t[3] &= kMask51;
  t[4] &= kMask51;
  uint64_t w[4] = {t[0] | t[1] << 51, t[1] >> 13 | t[2] << 38, t[2] >> 26 | t[3] << 25, t[3] >> 39 | t[4] << 12};
  for (int i = 0; i < 4; i++)
    for (int j = 0; j < 8; j++) out[8 * i + j] = uint8_t(w[i] >> (8 * j));
  Wipe(t, sizeof t);
  Wipe(w, sizeof w);
}

void Fe25519Unpack(Fe25519* out, const uint8_t* in) {
  out->v[0] = Load64(in) & kMask51;
  out->v[1] = (Load64(in + 6) >> 3) & kMask51;
  out->v[2] = (Load64(in + 12) >> 6) & kMask51;
  out->v[3] = (Load64(in + 19) >> 1) & kMask51;
  out->v[4] = (Load64(in + 24) >> 12) & kMask51;  // bit 255 dropped
}

void Fe25519Invert(Fe25519* out, const Fe25519* in) {
  // p - 2 = 2^255 - 21 = (2^250 - 1) 2^5 + 11: a fixed chain of 254
  // squarings and 11 products.
  Fe25519 z250, z11;
  Pow250(&z250, &z11, in);
  SqrN(&z250, &z250, 5);
  Mul(out, &z250, &z11);
  Wipe(&z250, sizeof z250);
  Wipe(&z11, sizeof z11);
}

void Fe25519Pow2523(Fe25519* out, const Fe25519* in) {
  // 2^252 - 3 = (2^250 - 1) 4 + 1.
  Fe25519 z250, z11, x = *in;
  Pow250(&z250, &z11, &x);
  SqrN(&z250, &z250, 2);
  Mul(out, &z250, &x);
  Wipe(&z250, sizeof z250);
  Wipe(&z11, sizeof z11);
  Wipe(&x, sizeof x);
}

namespace {

// a + 2p - b without a carry pass, for b's limbs at most those of 2p (any
// product's output); the result's limbs stay below 2^53.
inline void SubLazy(Fe25519* out, const Fe25519* a, const Fe25519* b) {
  out->v[0] = a->v[0] + 0xFFFFFFFFFFFDA - b->v[0];
  for (int i = 1; i < 5; i++) out->v[i] = a->v[i] + 0xFFFFFFFFFFFFE - b->v[i];
}

}  // namespace

void X25519LadderStep(Fe25519* x2, Fe25519* z2, Fe25519* x3, Fe25519* z3, const Fe25519* x1, Fe25519* tmp) {
  Fe25519 &a = tmp[0], &b = tmp[1], &c = tmp[2], &d = tmp[3], &aa = tmp[4], &bb = tmp[5], &e = tmp[6],
          &t = tmp[7];
  Fe25519Add(&a, x2, z2);   // A
  SubLazy(&b, x2, z2);      // B
  Fe25519Add(&c, x3, z3);   // P
  SubLazy(&d, x3, z3);      // Q
  Sqr(&aa, &a);             // AA
  Sqr(&bb, &b);             // BB
  Mul(&c, &c, &b);          // PB
  Mul(&d, &d, &a);          // QA
  Fe25519Add(&t, &c, &d);
  Sqr(x3, &t);              // (PB + QA)^2
  SubLazy(&t, &c, &d);
  Sqr(&t, &t);
  Mul(z3, x1, &t);          // x1 (PB - QA)^2
  SubLazy(&e, &aa, &bb);    // E
  Fe25519Mul121665(&t, &e);
  Fe25519Add(&t, &aa, &t);
  Mul(z2, &e, &t);          // E (AA + a24 E)
  Mul(x2, &aa, &bb);        // AA BB
}

void Ed25519PointAdd(Ed25519Point* p, const Ed25519Point* q) {
  Fe25519 a, b, c, d, e, f, g, h;
  Fe25519Sub(&a, &p->Y, &p->X);
  Fe25519Sub(&h, &q->Y, &q->X);
  Mul(&a, &a, &h);  // u1
  Fe25519Add(&b, &p->X, &p->Y);
  Fe25519Add(&h, &q->X, &q->Y);
  Mul(&b, &b, &h);  // u2
  Mul(&c, &p->T, &q->T);
  Mul(&c, &c, &kD2);  // u3
  Mul(&d, &p->Z, &q->Z);
  Fe25519Add(&d, &d, &d);  // u4
  Fe25519Sub(&e, &b, &a);
  Fe25519Sub(&f, &d, &c);
  Fe25519Add(&g, &d, &c);
  Fe25519Add(&h, &b, &a);
  Finish(p, &e, &f, &g, &h);
  Wipe(&a, sizeof a);
  Wipe(&b, sizeof b);
  Wipe(&c, sizeof c);
  Wipe(&d, sizeof d);
  Wipe(&e, sizeof e);
  Wipe(&f, sizeof f);
  Wipe(&g, sizeof g);
  Wipe(&h, sizeof h);
}

void Ed25519PointSwap(Ed25519Point* p, Ed25519Point* q, int64_t bit) {
  Fe25519Swap(&p->X, &q->X, bit);
  Fe25519Swap(&p->Y, &q->Y, bit);
  Fe25519Swap(&p->Z, &q->Z, bit);
  Fe25519Swap(&p->T, &q->T, bit);
}

void Ed25519ScalarMult(Ed25519Point* out, Ed25519Point* q, const uint8_t* s) {
  out->X = kZero;
  out->Y = kOne;
  out->Z = kOne;
  out->T = kZero;
  for (int i = 255; i >= 0; i--) {
    int64_t bit = (s[i / 8] >> (i & 7)) & 1;
    Ed25519PointSwap(out, q, bit);
    Ed25519PointAdd(q, out);
    Double(out, out);
    Ed25519PointSwap(out, q, bit);
  }
}

void Ed25519ScalarMultBase(Ed25519Point* out, const uint8_t* s) {
  const BaseTables& tb = Tables();
  // B has order L, so [s]B = [s mod L]B; below L the top digit stays small.
  uint8_t r[64] = {};
  memcpy(r, s, 32);
  Ed25519ScalarReduce(r);
  // Signed radix-16 digits e[i] in -8..8 with s = sum e[i] 16^i.
  int8_t e[64];
  for (int i = 0; i < 32; i++) {
    e[2 * i] = int8_t(r[i] & 15);
    e[2 * i + 1] = int8_t(r[i] >> 4);
  }
  int8_t carry = 0;
  for (int i = 0; i < 63; i++) {
    e[i] = int8_t(e[i] + carry);
    carry = int8_t((e[i] + 8) >> 4);
    e[i] = int8_t(e[i] - carry * 16);
  }
  e[63] = int8_t(e[63] + carry);
  Niels t;
  out->X = kZero;
  out->Y = kOne;
  out->Z = kOne;
  out->T = kZero;
  for (int i = 1; i < 64; i += 2) {
    SelectComb(&t, tb.comb[i / 2], e[i]);
    AddNiels(out, out, &t, false);
  }
  for (int k = 0; k < 4; k++) Double(out, out);
  for (int i = 0; i < 64; i += 2) {
    SelectComb(&t, tb.comb[i / 2], e[i]);
    AddNiels(out, out, &t, false);
  }
  Wipe(r, sizeof r);
  Wipe(e, sizeof e);
  Wipe(&carry, sizeof carry);
  Wipe(&t, sizeof t);
}

void Ed25519DoubleScalarMultVartime(Ed25519Point* out, const uint8_t* a, const Ed25519Point* A,
                                    const uint8_t* b) {
  const BaseTables& tb = Tables();
  int8_t as[256], bs[256];
  Slide(as, a, 15, 6);
  Slide(bs, b, 63, 8);
  // A, 3A, ..., 15A
  Cached ai[8];
  Ed25519Point a2, t;
  Double<false>(&a2, A);
  Cached a2c;
  ToCached(&a2c, &a2);
  ToCached(&ai[0], A);
  t = *A;
  for (int i = 1; i < 8; i++) {
    AddCached(&t, &t, &a2c, false);
    ToCached(&ai[i], &t);
  }
  out->X = kZero;
  out->Y = kOne;
  out->Z = kOne;
  out->T = kZero;
  int i = 255;
  while (i >= 0 && !as[i] && !bs[i]) i--;
  for (; i >= 0; i--) {
    Double<false>(out, out);
    if (as[i] > 0) AddCached(out, out, &ai[as[i] / 2], false);
    if (as[i] < 0) AddCached(out, out, &ai[-as[i] / 2], true);
    if (bs[i] > 0) AddNiels(out, out, &tb.odd[bs[i] / 2], false);
    if (bs[i] < 0) AddNiels(out, out, &tb.odd[-bs[i] / 2], true);
  }
}

void Ed25519PointEncode(uint8_t* out, const Ed25519Point* p) {
  Fe25519 zi, x, y;
  Fe25519Invert(&zi, &p->Z);
  Mul(&x, &p->X, &zi);
  Mul(&y, &p->Y, &zi);
  Fe25519Pack(out, &y);
  out[31] ^= uint8_t(Parity(&x) << 7);
  Wipe(&zi, sizeof zi);
  Wipe(&x, sizeof x);
  Wipe(&y, sizeof y);
}

int Ed25519PointDecodeNeg(Ed25519Point* r, const uint8_t* in) {
  // y >= p: only the 19 encodings p .. 2^255 - 1 (sign bit aside).
  if ((in[31] & 0x7F) == 0x7F && in[0] >= 0xED) {
    bool allFF = true;
    for (int i = 1; i < 31; i++) allFF = allFF && in[i] == 0xFF;
    if (allFF) return -1;
  }
  Fe25519 t, chk, num, den, den2, den4, den6;
  r->Z = kOne;
  Fe25519Unpack(&r->Y, in);
  Sqr(&num, &r->Y);
  Mul(&den, &num, &kD);
  Fe25519Sub(&num, &num, &r->Z);  // y^2 - 1
  Fe25519Add(&den, &r->Z, &den);  // d y^2 + 1

  // x = num den^3 (num den^7)^((p - 5) / 8)
  Sqr(&den2, &den);
  Sqr(&den4, &den2);
  Mul(&den6, &den4, &den2);
  Mul(&t, &den6, &num);
  Mul(&t, &t, &den);
  Fe25519Pow2523(&t, &t);
  Mul(&t, &t, &num);
  Mul(&t, &t, &den);
  Mul(&t, &t, &den);
  Mul(&r->X, &t, &den);

  Sqr(&chk, &r->X);
  Mul(&chk, &chk, &den);
  if (!FeEqual(&chk, &num)) Mul(&r->X, &r->X, &kSqrtM1);
  Sqr(&chk, &r->X);
  Mul(&chk, &chk, &den);
  if (!FeEqual(&chk, &num)) return -1;  // y has no x on the curve

  int sign = in[31] >> 7;
  uint8_t packedX[32];
  Fe25519Pack(packedX, &r->X);
  if (sign == 1 && ConstantTimeIsZero(packedX, 32)) return -1;  // x = 0 has no negative
  // The decoder hands back -A: negate when the parity already matches.
  if ((packedX[0] & 1) == sign) Fe25519Sub(&r->X, &kZero, &r->X);
  Mul(&r->T, &r->X, &r->Y);
  return 0;
}

void Ed25519ModL(uint8_t* out, int64_t* x) {
  // Fold the words 63..32 down: 256^i = 256^(i - 32) 2^256 and
  // 2^256 = -16 (L - 2^252) (mod L), spread over the bytes of L; the signed
  // carry (x + 128) >> 8 keeps every word within a few bits of a byte.
  for (int i = 63; i >= 32; i--) {
    int64_t carry = 0;
    int j;
    for (j = i - 32; j < i - 12; j++) {
      x[j] += carry - 16 * x[i] * kL[j - (i - 32)];
      carry = (x[j] + 128) >> 8;
      x[j] -= carry * 256;
    }
    x[j] += carry;
    x[i] = 0;
  }
  // Remove the multiples of L above 2^252 (x[31] >> 4), then once more the
  // final carry.
  int64_t carry = 0;
  for (int j = 0; j < 32; j++) {
    x[j] += carry - (x[31] >> 4) * kL[j];
    carry = x[j] >> 8;
    x[j] &= 255;
  }
  for (int j = 0; j < 32; j++) x[j] -= carry * kL[j];
  for (int i = 0; i < 32; i++) {
    x[i + 1] += x[i] >> 8;
    out[i] = uint8_t(x[i] & 255);
  }
}

void Ed25519ScalarReduce(uint8_t* buf) {
  int64_t x[64];
  for (int i = 0; i < 64; i++) x[i] = buf[i];
  std::memset(buf, 0, 64);
  Ed25519ModL(buf, x);
  Wipe(x, sizeof x);
}

}  // namespace zulvar
