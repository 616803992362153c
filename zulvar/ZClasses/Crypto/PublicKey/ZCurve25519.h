// Arithmetic shared by Ed25519 and X25519: the field GF(2^255 - 19), the
// twisted Edwards group of Ed25519 and its scalars modulo the group order L.
// Pure functions over caller storage: no allocation, no state, and no branch
// or memory index that depends on a secret (fixed loop counts, masked swaps
// and selections); only decoding branches, on the public encoding.
#pragma once

#include <cstdint>

namespace zulvar {

// A field element as five unsigned limbs of 51 bits, value = sum limb[i]
// 2^(51 i) mod p. Limbs are not kept reduced: products and differences end
// with their limbs near 2^51, sums add limb by limb (up to 2^53), and a carry
// pass brings limbs back below 2^51 (limb 0 may keep 19 times the carry out
// of limb 4). The canonical value exists only in the packed 32-byte form.
struct Fe25519 {
  uint64_t v[5];
};

// A point in extended coordinates: x = X/Z, y = Y/Z, T = XY/Z. The neutral
// element is (0, 1, 1, 0).
struct Ed25519Point {
  Fe25519 X, Y, Z, T;
};

// out = a b, carried twice; out may alias a or b (squaring: a == b).
void Fe25519Mul(Fe25519* out, const Fe25519* a, const Fe25519* b);
// One carry pass; 2^255 = 19 (mod p) folds the carry out of limb 4.
void Fe25519Carry(Fe25519* x);
// out = 121665 a, the ladder constant (A - 2) / 4 of X25519.
void Fe25519Mul121665(Fe25519* out, const Fe25519* a);
// One step of the X25519 ladder on (x2 : z2) and (x3 : z3) with the base's
// u-coordinate x1: 4 squarings, 5 products and one product by 121665. tmp
// holds 8 elements of scratch (secret: the caller wipes it).
void X25519LadderStep(Fe25519* x2, Fe25519* z2, Fe25519* x3, Fe25519* z3, const Fe25519* x1, Fe25519* tmp);
// The canonical little-endian encoding (fully reduced below p).
void Fe25519Pack(uint8_t* out32, const Fe25519* x);
// Bit 255 is dropped; values from p to 2^255 - 1 are taken as they are and
// behave as their residues.
void Fe25519Unpack(Fe25519* out, const uint8_t* in32);
// out = in^(p - 2), the inverse (zero maps to zero).
void Fe25519Invert(Fe25519* out, const Fe25519* in);
// out = in^(2^252 - 3)
void Fe25519Pow2523(Fe25519* out, const Fe25519* in);
// Sum limb by limb (no carry); difference as a + 4p - b with one carry pass
// (b's limbs below 2^53: any product, difference, or sum of two of them).
void Fe25519Add(Fe25519* out, const Fe25519* a, const Fe25519* b);
void Fe25519Sub(Fe25519* out, const Fe25519* a, const Fe25519* b);
// Exchanges a and b when bit is 1 (bit is 0 or 1), through a mask.
void Fe25519Swap(Fe25519* a, Fe25519* b, int64_t bit);

// p = p + q; p and q may be the same point (doubling).
void Ed25519PointAdd(Ed25519Point* p, const Ed25519Point* q);
// Exchanges all four coordinates when bit is 1, without a branch.
void Ed25519PointSwap(Ed25519Point* p, Ed25519Point* q, int64_t bit);
// out = [scalar] q by a ladder over all 256 bits; q is its second register
// and is overwritten.
void Ed25519ScalarMult(Ed25519Point* out, Ed25519Point* q, const uint8_t* scalar32);
// out = [scalar] B, through a table of multiples of B built once (signed
// 4-bit digits, every table row read in full through masks).
void Ed25519ScalarMultBase(Ed25519Point* out, const uint8_t* scalar32);
// out = [a] A + [b] B for scalars below 2^253, in variable time: sliding
// windows whose branches and table indexes follow the scalars' bits. Public
// data only (signature verification).
void Ed25519DoubleScalarMultVartime(Ed25519Point* out, const uint8_t* a32, const Ed25519Point* A,
                                    const uint8_t* b32);
// The point encoding of RFC 8032: y, with the parity of x in bit 255.
void Ed25519PointEncode(uint8_t* out32, const Ed25519Point* p);
// 0 and out = -A for the encoded point A; -1 for a y that is not canonical
// (y >= p), has no x on the curve, or x = 0 with the sign bit set (out is
// then unusable).
int Ed25519PointDecodeNeg(Ed25519Point* out, const uint8_t* in32);
// buf[0..31] = (the 64-byte little-endian number in buf) mod L, buf[32..63] = 0.
void Ed25519ScalarReduce(uint8_t* buf64);
// out = (sum x[i] 256^i) mod L for 64 signed words; x is consumed.
void Ed25519ModL(uint8_t* out32, int64_t* x64);

}  // namespace zulvar
