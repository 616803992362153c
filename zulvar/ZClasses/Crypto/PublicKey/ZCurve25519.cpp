#include "ZClasses/Crypto/PublicKey/ZCurve25519.h"

#include <cstring>

#include "ZClasses/Crypto/ZConstantTime.h"
#include "ZClasses/Platform/ZPlatformHeap.h"

namespace zulvar {

namespace {

constexpr int64_t kFold = 38;         // 2^256 mod p

const Fe25519 kZero = {{0}};
const Fe25519 kOne = {{1}};
// d = -121665 / 121666 and 2d.
const Fe25519 kD = {{0x78A3, 0x1359, 0x4DCA, 0x75EB, 0xD8AB, 0x4141, 0x0A4D, 0x0070, 0xE898,
                     0x7779, 0x4079, 0x8CC7, 0xFE73, 0x2B6F, 0x6CEE, 0x5203}};
const Fe25519 kD2 = {{0xF159, 0x26B2, 0x9B94, 0xEBD6, 0xB156, 0x8283, 0x149A, 0x00E0, 0xD130,
                      0xEEF3, 0x80F2, 0x198E, 0xFCE7, 0x56DF, 0xD9DC, 0x2406}};
// 2^((p - 1) / 4), a square root of -1.
const Fe25519 kSqrtM1 = {{0xA0B0, 0x4A0E, 0x1B27, 0xC4EE, 0xE478, 0xAD2F, 0x1806, 0x2F43, 0xD7A7,
                          0x3DFB, 0x0099, 0x2B4D, 0xDF0B, 0x4FC1, 0x2480, 0x2B83}};
// The base point: y = 4/5 and the even x.
const Fe25519 kBaseX = {{0xD51A, 0x8F25, 0x2D60, 0xC956, 0xA7B2, 0x9525, 0xC760, 0x692C, 0xDC5C,
                         0xFDD6, 0xE231, 0xC0A4, 0x53FE, 0xCD6E, 0x36D3, 0x2169}};
const Fe25519 kBaseY = {{0x6658, 0x6666, 0x6666, 0x6666, 0x6666, 0x6666, 0x6666, 0x6666, 0x6666,
                         0x6666, 0x6666, 0x6666, 0x6666, 0x6666, 0x6666, 0x6666}};
// L = 2^252 + 27742317777372353535851937790883648493, one byte per word.
const int64_t kL[32] = {0xED, 0xD3, 0xF5, 0x5C, 0x1A, 0x63, 0x12, 0x58, 0xD6, 0x9C, 0xF7,
                        0xA2, 0xDE, 0xF9, 0xDE, 0x14, 0,    0,    0,    0,    0,    0,
                        0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};

void Wipe(void* p, size_t n) { SecureZero(p, n); }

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

}  // namespace

void Fe25519Add(Fe25519* out, const Fe25519* a, const Fe25519* b) {
  for (int i = 0; i < 16; i++) out->v[i] = a->v[i] + b->v[i];
}

void Fe25519Sub(Fe25519* out, const Fe25519* a, const Fe25519* b) {
  for (int i = 0; i < 16; i++) out->v[i] = a->v[i] - b->v[i];
}

void Fe25519Swap(Fe25519* a, Fe25519* b, int64_t bit) {
  const int64_t mask = -bit;
  for (int i = 0; i < 16; i++) {
    int64_t t = mask & (a->v[i] ^ b->v[i]);
    a->v[i] ^= t;
    b->v[i] ^= t;
  }
}

namespace {

// One carry pass over limbs held by the caller (in registers once inlined
// and unrolled). Adding 2^16 before the arithmetic shift and taking c - 1 as
// the carry is the same as carrying floor(limb / 2^16) and keeping the low
// 16 bits, which is what runs here: limbs 0..15 end in [0, 2^16) except
// limb 0, which takes the carry out of limb 15 worth 2^256 = 38.
inline void CarryPass(int64_t* o) {
#pragma GCC unroll 15
  for (int i = 0; i < 15; i++) {
    int64_t c = o[i] >> 16;
    o[i + 1] += c;
    o[i] &= 0xFFFF;
  }
  int64_t c = o[15] >> 16;
  o[0] += kFold * c;
  o[15] &= 0xFFFF;
}

}  // namespace

void Fe25519Carry(Fe25519* x) { CarryPass(x->v); }

void Fe25519Mul(Fe25519* out, const Fe25519* a, const Fe25519* b) {
  // t[k] is the sum of a[i] b[j] over i + j = k, summed one column at a time
  // so that each column stays in a register; the loops are unrolled to 256
  // straight multiply-adds.
  int64_t t[31];
#pragma GCC unroll 31
  for (int k = 0; k < 31; k++) {
    int64_t sum = 0;
#pragma GCC unroll 16
    for (int i = (k < 16 ? 0 : k - 15); i <= (k < 16 ? k : 15); i++) sum += a->v[i] * b->v[k - i];
    t[k] = sum;
  }
#pragma GCC unroll 15
  for (int i = 0; i < 15; i++) t[i] += kFold * t[i + 16];
  CarryPass(t);
  CarryPass(t);
#pragma GCC unroll 16
  for (int i = 0; i < 16; i++) out->v[i] = t[i];
  Wipe(t, sizeof t);
}

void Fe25519Pack(uint8_t* out, const Fe25519* x) {
  Fe25519 t = *x, m;
  Fe25519Carry(&t);
  Fe25519Carry(&t);
  Fe25519Carry(&t);
  // Twice: m = t - p with the borrow rippled limb by limb; t takes m unless
  // the subtraction borrowed (t < p). Two rounds cover t < 2p + small.
  for (int round = 0; round < 2; round++) {
    m.v[0] = t.v[0] - 0xFFED;
    for (int i = 1; i < 15; i++) {
      m.v[i] = t.v[i] - 0xFFFF - ((m.v[i - 1] >> 16) & 1);
      m.v[i - 1] &= 0xFFFF;
    }
    m.v[15] = t.v[15] - 0x7FFF - ((m.v[14] >> 16) & 1);
    int64_t borrow = (m.v[15] >> 16) & 1;
    m.v[14] &= 0xFFFF;
    Fe25519Swap(&t, &m, 1 - borrow);
  }
  for (int i = 0; i < 16; i++) {
    out[2 * i] = uint8_t(t.v[i] & 0xFF);
    out[2 * i + 1] = uint8_t(t.v[i] >> 8);
  }
  Wipe(&t, sizeof t);
  Wipe(&m, sizeof m);
}

void Fe25519Unpack(Fe25519* out, const uint8_t* in) {
  for (int i = 0; i < 16; i++) out->v[i] = in[2 * i] + (int64_t(in[2 * i + 1]) << 8);
  out->v[15] &= 0x7FFF;
}

void Fe25519Invert(Fe25519* out, const Fe25519* in) {
  // Square-and-multiply over the bits of p - 2 = 2^255 - 21: all ones except
  // bits 2 and 4.
  Fe25519 c = *in;
  for (int a = 253; a >= 0; a--) {
    Fe25519Mul(&c, &c, &c);
    if (a != 2 && a != 4) Fe25519Mul(&c, &c, in);
  }
  *out = c;
  Wipe(&c, sizeof c);
}

void Fe25519Pow2523(Fe25519* out, const Fe25519* in) {
  // 2^252 - 3: all ones except bit 1.
  Fe25519 c = *in;
  for (int a = 250; a >= 0; a--) {
    Fe25519Mul(&c, &c, &c);
    if (a != 1) Fe25519Mul(&c, &c, in);
  }
  *out = c;
  Wipe(&c, sizeof c);
}

void Ed25519PointAdd(Ed25519Point* p, const Ed25519Point* q) {
  Fe25519 a, b, c, d, e, f, g, h;
  Fe25519Sub(&a, &p->Y, &p->X);
  Fe25519Sub(&h, &q->Y, &q->X);
  Fe25519Mul(&a, &a, &h);  // u1
  Fe25519Add(&b, &p->X, &p->Y);
  Fe25519Add(&h, &q->X, &q->Y);
  Fe25519Mul(&b, &b, &h);  // u2
  Fe25519Mul(&c, &p->T, &q->T);
  Fe25519Mul(&c, &c, &kD2);  // u3
  Fe25519Mul(&d, &p->Z, &q->Z);
  Fe25519Add(&d, &d, &d);  // u4
  Fe25519Sub(&e, &b, &a);
  Fe25519Sub(&f, &d, &c);
  Fe25519Add(&g, &d, &c);
  Fe25519Add(&h, &b, &a);
  Fe25519Mul(&p->X, &e, &f);
  Fe25519Mul(&p->Y, &h, &g);
  Fe25519Mul(&p->Z, &g, &f);
  Fe25519Mul(&p->T, &e, &h);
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
    Ed25519PointAdd(out, out);
    Ed25519PointSwap(out, q, bit);
  }
}

void Ed25519ScalarMultBase(Ed25519Point* out, const uint8_t* s) {
  Ed25519Point q;
  q.X = kBaseX;
  q.Y = kBaseY;
  q.Z = kOne;
  Fe25519Mul(&q.T, &kBaseX, &kBaseY);
  Ed25519ScalarMult(out, &q, s);
  Wipe(&q, sizeof q);
}

void Ed25519PointEncode(uint8_t* out, const Ed25519Point* p) {
  Fe25519 zi, x, y;
  Fe25519Invert(&zi, &p->Z);
  Fe25519Mul(&x, &p->X, &zi);
  Fe25519Mul(&y, &p->Y, &zi);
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
  Fe25519Mul(&num, &r->Y, &r->Y);
  Fe25519Mul(&den, &num, &kD);
  Fe25519Sub(&num, &num, &r->Z);  // y^2 - 1
  Fe25519Add(&den, &r->Z, &den);  // d y^2 + 1

  // x = num den^3 (num den^7)^((p - 5) / 8)
  Fe25519Mul(&den2, &den, &den);
  Fe25519Mul(&den4, &den2, &den2);
  Fe25519Mul(&den6, &den4, &den2);
  Fe25519Mul(&t, &den6, &num);
  Fe25519Mul(&t, &t, &den);
  Fe25519Pow2523(&t, &t);
  Fe25519Mul(&t, &t, &num);
  Fe25519Mul(&t, &t, &den);
  Fe25519Mul(&t, &t, &den);
  Fe25519Mul(&r->X, &t, &den);

  Fe25519Mul(&chk, &r->X, &r->X);
  Fe25519Mul(&chk, &chk, &den);
  if (!FeEqual(&chk, &num)) Fe25519Mul(&r->X, &r->X, &kSqrtM1);
  Fe25519Mul(&chk, &r->X, &r->X);
  Fe25519Mul(&chk, &chk, &den);
  if (!FeEqual(&chk, &num)) return -1;  // y has no x on the curve

  int sign = in[31] >> 7;
  uint8_t packedX[32];
  Fe25519Pack(packedX, &r->X);
  if (sign == 1 && ConstantTimeIsZero(packedX, 32)) return -1;  // x = 0 has no negative
  // The decoder hands back -A: negate when the parity already matches.
  if ((packedX[0] & 1) == sign) Fe25519Sub(&r->X, &kZero, &r->X);
  Fe25519Mul(&r->T, &r->X, &r->Y);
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
