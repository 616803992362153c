#include "ZClasses/Crypto/ZKeccak.h"

#include <cstring>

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

}  // namespace

void KeccakF1600(uint64_t* a) {
  // Every loop below has a fixed count and is unrolled, so the lane indices
  // and rotation amounts become constants and the lanes stay in registers.
  uint64_t c[5], d[5], b[25];
  for (int round = 0; round < 24; round++) {
    // theta: every lane gains the parity of two neighbouring columns.
#pragma GCC unroll 5
    for (int x = 0; x < 5; x++) c[x] = a[x] ^ a[x + 5] ^ a[x + 10] ^ a[x + 15] ^ a[x + 20];
#pragma GCC unroll 5
    for (int x = 0; x < 5; x++) d[x] = c[(x + 4) % 5] ^ Rotl64(c[(x + 1) % 5], 1);
#pragma GCC unroll 25
    for (int i = 0; i < 25; i++) a[i] ^= d[i % 5];
    // rho and pi: lane (x, y) rotates and moves to (y, 2x + 3y).
#pragma GCC unroll 5
    for (int x = 0; x < 5; x++) {
#pragma GCC unroll 5
      for (int y = 0; y < 5; y++)
        b[y + 5 * ((2 * x + 3 * y) % 5)] = Rotl64(a[x + 5 * y], kRho[x + 5 * y]);
    }
    // chi: the only non-linear step, row by row.
#pragma GCC unroll 5
    for (int y = 0; y < 25; y += 5) {
#pragma GCC unroll 5
      for (int x = 0; x < 5; x++) a[y + x] = b[y + x] ^ (~b[y + (x + 1) % 5] & b[y + (x + 2) % 5]);
    }
    // iota
    a[0] ^= kRoundConstants[round];
  }
  SecureZero(c, sizeof c);
  SecureZero(d, sizeof d);
  SecureZero(b, sizeof b);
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
