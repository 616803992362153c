#include "ZClasses/Crypto/ZKeccak.h"

#include <cstring>

#include "ZClasses/Crypto/ZCryptoCpu.h"
#include "ZClasses/Platform/ZPlatformHeap.h"

namespace zulvar {

namespace {

constexpr int kStateBytes = 200;
constexpr int kMaxRate = 168;

const uint64_t kRoundConstants[24] = {
    0x0000000000000001, 0x0000000000008082, 0x800000000000808A, 0x8000000080008000,
    0x000000000000808B, 0x0000000080000001, 0x8000000080008081, 0x8000000000008009,
    0x000000000000008A, 0x0000000000000088, 0x0000000080008009, 0x000000008000000A,
    0x000000008000808B, 0x800000000000008B, 0x8000000000008089, 0x8000000000008003,
    0x8000000000008002, 0x8000000000000080, 0x000000000000800A, 0x800000008000000A,
    0x8000000080008081, 0x8000000000008080, 0x0000000080000001, 0x8000000080008008};

// rho rotation of lane x + 5y.
constexpr int kRho[25] = {0,  1,  62, 28, 27, 36, 44, 6,  55, 20, 3,  10, 43,
                      25, 39, 41, 45, 15, 21, 8,  18, 2,  61, 56, 14};

inline uint64_t Rotl64(uint64_t v, int n) { return n == 0 ? v : (v << n) | (v >> (64 - n)); }

inline uint64_t LoadLe64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; i--) v = v << 8 | p[i];
  return v;
}
inline void StoreLe64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; i++) p[i] = uint8_t(v >> (8 * i));
}

// XORs one rate-sized block into the state: whole lanes first, then the
// bytes of a rate that is not a multiple of 8.
void Absorb(uint64_t* state, const uint8_t* block, int rate) {
  int words = rate / 8;
  for (int i = 0; i < words; i++) state[i] ^= LoadLe64(block + 8 * i);
  for (int k = words * 8; k < rate; k++) state[k / 8] ^= uint64_t(block[k]) << (8 * (k % 8));
}

void Squeeze(const uint64_t* state, uint8_t* block, int rate) {
  int words = rate / 8;
  for (int i = 0; i < words; i++) StoreLe64(block + 8 * i, state[i]);
  for (int k = words * 8; k < rate; k++) block[k] = uint8_t(state[k / 8] >> (8 * (k % 8)));
}

// One round from a to e (theta, rho and pi, chi, iota), written out so that
// every lane index and rotation is a constant and the lanes can live in
// registers. Row y of the result takes the five lanes that pi moves into it:
// lane (x, y') lands at (y', 2x + 3y').
__attribute__((always_inline)) inline void Round(const uint64_t* a, uint64_t* e, uint64_t rc) {
  const uint64_t c0 = a[0] ^ a[5] ^ a[10] ^ a[15] ^ a[20];
  const uint64_t c1 = a[1] ^ a[6] ^ a[11] ^ a[16] ^ a[21];
  const uint64_t c2 = a[2] ^ a[7] ^ a[12] ^ a[17] ^ a[22];
  const uint64_t c3 = a[3] ^ a[8] ^ a[13] ^ a[18] ^ a[23];
  const uint64_t c4 = a[4] ^ a[9] ^ a[14] ^ a[19] ^ a[24];
  const uint64_t d0 = c4 ^ Rotl64(c1, 1);
  const uint64_t d1 = c0 ^ Rotl64(c2, 1);
  const uint64_t d2 = c1 ^ Rotl64(c3, 1);
  const uint64_t d3 = c2 ^ Rotl64(c4, 1);
  const uint64_t d4 = c3 ^ Rotl64(c0, 1);
  const uint64_t b00 = Rotl64(a[0] ^ d0, 0);
  const uint64_t b01 = Rotl64(a[6] ^ d1, 44);
  const uint64_t b02 = Rotl64(a[12] ^ d2, 43);
  const uint64_t b03 = Rotl64(a[18] ^ d3, 21);
  const uint64_t b04 = Rotl64(a[24] ^ d4, 14);
  e[0] = b00 ^ (~b01 & b02);
  e[1] = b01 ^ (~b02 & b03);
  e[2] = b02 ^ (~b03 & b04);
  e[3] = b03 ^ (~b04 & b00);
  e[4] = b04 ^ (~b00 & b01);
  const uint64_t b10 = Rotl64(a[3] ^ d3, 28);
  const uint64_t b11 = Rotl64(a[9] ^ d4, 20);
  const uint64_t b12 = Rotl64(a[10] ^ d0, 3);
  const uint64_t b13 = Rotl64(a[16] ^ d1, 45);
  const uint64_t b14 = Rotl64(a[22] ^ d2, 61);
  e[5] = b10 ^ (~b11 & b12);
  e[6] = b11 ^ (~b12 & b13);
  e[7] = b12 ^ (~b13 & b14);
  e[8] = b13 ^ (~b14 & b10);
  e[9] = b14 ^ (~b10 & b11);
  const uint64_t b20 = Rotl64(a[1] ^ d1, 1);
  const uint64_t b21 = Rotl64(a[7] ^ d2, 6);
  const uint64_t b22 = Rotl64(a[13] ^ d3, 25);
  const uint64_t b23 = Rotl64(a[19] ^ d4, 8);
  const uint64_t b24 = Rotl64(a[20] ^ d0, 18);
  e[10] = b20 ^ (~b21 & b22);
  e[11] = b21 ^ (~b22 & b23);
  e[12] = b22 ^ (~b23 & b24);
  e[13] = b23 ^ (~b24 & b20);
  e[14] = b24 ^ (~b20 & b21);
  const uint64_t b30 = Rotl64(a[4] ^ d4, 27);
  const uint64_t b31 = Rotl64(a[5] ^ d0, 36);
  const uint64_t b32 = Rotl64(a[11] ^ d1, 10);
  const uint64_t b33 = Rotl64(a[17] ^ d2, 15);
  const uint64_t b34 = Rotl64(a[23] ^ d3, 56);
  e[15] = b30 ^ (~b31 & b32);
  e[16] = b31 ^ (~b32 & b33);
  e[17] = b32 ^ (~b33 & b34);
  e[18] = b33 ^ (~b34 & b30);
  e[19] = b34 ^ (~b30 & b31);
  const uint64_t b40 = Rotl64(a[2] ^ d2, 62);
  const uint64_t b41 = Rotl64(a[8] ^ d3, 55);
  const uint64_t b42 = Rotl64(a[14] ^ d4, 39);
  const uint64_t b43 = Rotl64(a[15] ^ d0, 41);
  const uint64_t b44 = Rotl64(a[21] ^ d1, 2);
  e[20] = b40 ^ (~b41 & b42);
  e[21] = b41 ^ (~b42 & b43);
  e[22] = b42 ^ (~b43 & b44);
  e[23] = b43 ^ (~b44 & b40);
  e[24] = b44 ^ (~b40 & b41);
  e[0] ^= rc;
}

}  // namespace

namespace {

// Two rounds per step, from a to e and back, on local lanes.
__attribute__((always_inline)) inline void Permute(uint64_t* state) {
  uint64_t a[25], e[25];
#pragma GCC unroll 25
  for (int i = 0; i < 25; i++) a[i] = state[i];
  for (int round = 0; round < 24; round += 2) {
    Round(a, e, kRoundConstants[round]);
    Round(e, a, kRoundConstants[round + 1]);
  }
#pragma GCC unroll 25
  for (int i = 0; i < 25; i++) state[i] = a[i];
  // The round's values are register values; what the compiler spilled of
  // them is overwritten here through a barrier it cannot drop.
#pragma GCC unroll 25
  for (int i = 0; i < 25; i++) a[i] = e[i] = 0;
  __asm__ volatile("" : : "m"(a), "m"(e) : "memory");
}

// The same code with BMI1 and BMI2: and-not in one instruction and rotations
// that leave their source alone.
__attribute__((target("bmi,bmi2"))) void PermuteBmi(uint64_t* state) { Permute(state); }

void PermutePortable(uint64_t* state) { Permute(state); }

}  // namespace

void KeccakF1600(uint64_t* state) {
  if (CpuHasBmi2()) {
    PermuteBmi(state);
  } else {
    PermutePortable(state);
  }
}

void KeccakSponge(int rate, uint8_t domain, const void* input, int length, uint8_t* out,
                  int outLength) {
  if (!out || outLength <= 0 || rate < 1 || rate > kMaxRate) return;
  if (!input && length >= 1) {
    std::memset(out, 0, size_t(outLength));
    return;
  }
  if (length < 0) length = 0;
  const uint8_t* in = static_cast<const uint8_t*>(input);
  uint64_t state[25] = {};
  uint8_t block[kStateBytes];

  while (length >= rate) {
    Absorb(state, in, rate);
    KeccakF1600(state);
    in += rate;
    length -= rate;
  }
  // The last, padded block: domain byte right after the data, 0x80 in the
  // block's last byte (both in one byte when rate - 1 bytes remain).
  std::memset(block, 0, size_t(rate));
  if (length > 0) std::memcpy(block, in, size_t(length));
  block[length] = domain;
  block[rate - 1] |= 0x80;
  Absorb(state, block, rate);

  int done = 0;
  while (done < outLength) {
    KeccakF1600(state);
    Squeeze(state, block, rate);
    int take = outLength - done < rate ? outLength - done : rate;
    std::memcpy(out + done, block, size_t(take));
    done += take;
    SecureZero(block, sizeof block);
  }
  SecureZero(state, sizeof state);
}

void Sha3_256(const void* data, int length, uint8_t* out32) {
  KeccakSponge(kSha3_256Rate, kSha3Domain, data, length, out32, 32);
}
void Sha3_512(const void* data, int length, uint8_t* out64) {
  KeccakSponge(kSha3_512Rate, kSha3Domain, data, length, out64, 64);
}
void Shake128(const void* data, int length, uint8_t* out, int outLength) {
  KeccakSponge(kShake128Rate, kShakeDomain, data, length, out, outLength);
}
void Shake256(const void* data, int length, uint8_t* out, int outLength) {
  KeccakSponge(kShake256Rate, kShakeDomain, data, length, out, outLength);
}

}  // namespace zulvar
