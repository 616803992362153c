// Arbitrary-precision integers for the RSA code: construction from bytes,
// comparison, multiplication, division with remainder, modular
// exponentiation (Montgomery for odd moduli) and fixed-width export. Every
// block is wiped before it is released, since values carry private exponents.
#pragma once

#include <cstdint>

namespace zulvar {

constexpr int32_t kBigIntMaxBytes = 0x7FFFFFF;

// A block is int32 sign, int32 length, int32 capacity, then capacity bytes
// with the magnitude right-aligned (most significant byte first). Both
// pointers null: empty.
struct ZBigInt {
  uint8_t* block = nullptr;
  uint8_t* mag = nullptr;
};

bool BigIntFromBytes(ZBigInt* v, const uint8_t* bytes, int count);
void BigIntFree(ZBigInt* v);
ZBigInt BigIntCopy(const ZBigInt* v);
bool BigIntSetU32(ZBigInt* v, uint32_t value);
int32_t BigIntLength(const ZBigInt* v);
int32_t BigIntSign(const ZBigInt* v);
bool BigIntIsEmpty(const ZBigInt* v);
void BigIntNormalize(ZBigInt* v);
int BigIntCompareMagnitude(const ZBigInt* a, const ZBigInt* b);
int BigIntCompare(const ZBigInt* a, const ZBigInt* b);
bool BigIntReserve(ZBigInt* v, int32_t capacity);
bool BigIntPrependOne(ZBigInt* v);
// a <- a*b. No memory: a unchanged; an operand of 2^29 bytes or more: a empty.
void BigIntMul(ZBigInt* a, const ZBigInt* b);
// x <- x mod d; q (may be null, may be x) <- floor(x / d).
void BigIntDivMod(ZBigInt* x, const ZBigInt* d, ZBigInt* q);
// out <- base^e mod n. Odd n: Montgomery products on 64-bit limbs; an
// exponent of at most 8 stored bytes (a public RSA exponent) takes sliding
// windows, a longer one fixed 5-bit windows whose table is read in full
// under masks (no branch or address depends on its bits). Even n: the plain
// method.
void BigIntModExp(const ZBigInt* base, const ZBigInt* e, const ZBigInt* n, ZBigInt* out);
void BigIntModExpPlain(const ZBigInt* base, const ZBigInt* e, const ZBigInt* n, ZBigInt* out);
// Writes exactly width bytes (zeros in front, high bytes dropped when longer),
// then releases v. A null out or bad width: nothing happens.
void BigIntToBytes(ZBigInt* v, uint8_t* out, int width);

void BytesToLimbs(const uint8_t* bytes, int count, uint32_t* limbs, int L);
bool LimbsToBigInt(const uint32_t* limbs, int L, ZBigInt* out);
// out <- a*b/R mod n with R = 2^(32L); t has L + 2 words.
void MontMul(const uint32_t* a, const uint32_t* b, const uint32_t* n, int L, uint32_t n0inv,
             uint32_t* out, uint32_t* t);

}  // namespace zulvar
