// The Poly1305 one-time authenticator (RFC 8439) in 26-bit limbs. Whole
// blocks go through the one-block path or, for updates of at least 256
// bytes on a processor with AVX2, four blocks per step; both give the same
// tags. The state is wiped by Poly1305Finish.
#pragma once

#include <cstdint>

namespace zulvar {

constexpr int kPoly1305KeySize = 32;
constexpr int kPoly1305TagSize = 16;
constexpr int kPoly1305BlockSize = 16;
constexpr uint32_t kPoly1305HiBit = 1u << 24;  // the 2^128 bit of a full block, in limb 4
constexpr uint32_t kPoly1305LimbMask = 0x3FFFFFF;  // 26 bits

struct ZPoly1305 {
  uint32_t r[5];       // clamped key half, 26-bit limbs
  uint32_t h[5];       // accumulator, 26-bit limbs (partly carried between blocks)
  uint32_t s[4];       // key bytes 16..31 as little-endian words
  uint8_t buffer[16];  // a partial block
  int32_t count;       // bytes in buffer, 0..15
};

// Null state: nothing; null key: the state is zeroed.
void Poly1305Init(ZPoly1305* st, const uint8_t* key32);
// Null state, null data or length <= 0: nothing.
void Poly1305Update(ZPoly1305* st, const void* data, int length);
// Writes the tag and zeroes the state. Null tag: nothing; null state: the
// tag is zeroed.
void Poly1305Finish(ZPoly1305* st, uint8_t* tag16);

// Constant-time comparison of tags; false for a null buffer or length <= 0.
bool Poly1305TagEqual(const uint8_t* a, const uint8_t* b, int length);

// Internal to the authenticator: whole 16-byte blocks (length a multiple of
// 16) with the given top bit (kPoly1305HiBit, or 0 for the padded last one).
void Poly1305Blocks(ZPoly1305* st, const uint8_t* m, int length, uint32_t hibit);
// Groups of four blocks on AVX2 into accumulator h (the state's own h);
// returns the bytes absorbed (length cut to a multiple of 64; 0 below 64).
int Poly1305BlocksAvx2(uint32_t* h, const ZPoly1305* st, const uint8_t* m, int length);
// The same over whole groups of eight blocks in eight lanes (AVX-512F and
// VL), two sets of lanes taking alternate groups: the result is
// h r^(8g) + sum m_i r^(8g - i) over the g groups, as block by block.
int Poly1305BlocksAvx512(uint32_t* h, const ZPoly1305* st, const uint8_t* m, int length);
// The same grouping in radix 2^44 with the 52-bit multiply-add (AVX-512 IFMA).
int Poly1305BlocksIfma(uint32_t* h, const ZPoly1305* st, const uint8_t* m, int length);
// out = a * b mod 2^130 - 5, limbs partly carried as after a block.
void Poly1305MulMod(uint32_t* out5, const uint32_t* a5, const uint32_t* b5);

// Five 64-bit limb sums carried by 26 bits from the bottom into h, the carry
// out of the top folded back times 5 (in 64 bits: with unclamped factors it
// can pass 2^32 / 5) and limb 0 carried into limb 1 once more.
inline void Poly1305CarrySums(uint64_t* d5, uint32_t* h5) {
  for (int k = 0; k < 4; k++) {
    d5[k + 1] += d5[k] >> 26;
    h5[k] = uint32_t(d5[k]) & kPoly1305LimbMask;
  }
  h5[4] = uint32_t(d5[4]) & kPoly1305LimbMask;
  uint64_t c = h5[0] + (d5[4] >> 26) * 5;
  h5[0] = uint32_t(c) & kPoly1305LimbMask;
  h5[1] += uint32_t(c >> 26);
}

}  // namespace zulvar
