// Keccak-p[1600, 24] and the FIPS 202 functions built on its sponge: SHA3-256,
// SHA3-512, SHAKE128 and SHAKE256. One-shot only: callers assemble each input
// in one buffer. Every call keeps its whole state on the stack and wipes it.
#pragma once

#include <cstdint>

namespace zulvar {

// Rates (bytes absorbed per permutation) and domain-separation bytes.
constexpr int kSha3_256Rate = 136;
constexpr int kSha3_512Rate = 72;
constexpr int kShake128Rate = 168;
constexpr int kShake256Rate = 136;
constexpr uint8_t kSha3Domain = 0x06;
constexpr uint8_t kShakeDomain = 0x1F;

// The permutation over 25 lanes; lane i holds state bytes 8i..8i+7
// little-endian.
void KeccakF1600(uint64_t* state25);

// Absorbs length input bytes at the given rate (1..168; multiples of 8 in
// use), pads with the domain byte and 0x80, and squeezes outLength bytes.
// Nothing is written for a null out, outLength <= 0 or a rate outside
// 1..168; a null input with length >= 1 zero-fills out; a negative length
// counts as 0 (the empty message).
void KeccakSponge(int rate, uint8_t domain, const void* input, int length, uint8_t* out,
                  int outLength);

// The same argument rules as KeccakSponge.
void Sha3_256(const void* data, int length, uint8_t* out32);
void Sha3_512(const void* data, int length, uint8_t* out64);
void Shake128(const void* data, int length, uint8_t* out, int outLength);
void Shake256(const void* data, int length, uint8_t* out, int outLength);

}  // namespace zulvar
