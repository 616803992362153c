// SHA-384 and SHA-512 (FIPS 180-4): one-shot and streaming. Digests come as
// unsigned 64-bit words in host order; byte i of the standard digest is the
// byte (7 - i mod 8) of word i / 8 counted from the least significant, i.e.
// each word stored most significant byte first gives the digest bytes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zulvar {

// Streaming state, shared by SHA-384 and SHA-512.
struct ZSha512Context {
  uint64_t state[8];     // chaining values, host order
  uint64_t bitCount;     // 8 x bytes absorbed (the upper 64 length bits are always 0)
  uint8_t block[128];    // buffered bytes of the block being filled
  int32_t fill;          // bytes in block, 0..127; anything else counts as 0
  int32_t digestWords;   // 6 for SHA-384, 8 for SHA-512
};

// One-shots. A null out does nothing; null data with a length of 1 or more
// zero-fills out (48 or 64 bytes); a negative length counts as 0.
void Sha384Words(const void* data, int length, uint64_t* out6);
void Sha512Words(const void* data, int length, uint64_t* out8);
// The SHA-512 compression run from the given initial value; a null iv does
// nothing. Sha512Words is this with the SHA-512 initial value.
void Sha512WordsFromIv(const void* data, int length, uint64_t* out8, const uint64_t* iv8);

void Sha384Init(ZSha512Context* ctx);
void Sha512Init(ZSha512Context* ctx);
// Serves both kinds; ignored for a null context or data or a length <= 0.
void Sha512Update(ZSha512Context* ctx, const void* data, int length);
// Leaves the digest in the first digestWords state words, a zeroed block
// buffer and a fill count of 0.
void Sha512Final(ZSha512Context* ctx);

// 128-byte blocks into eight host-order words (internal, exposed for tests),
// count blocks from blocks in order. Sha512Blocks takes the path the
// processor-feature mask picks: AVX-512 (VL) with BMI2, AVX2 with BMI2, or
// portable; the vector paths work on two blocks at a time.
void Sha512Block(const uint8_t* block, uint64_t* state);
void Sha512Blocks(const uint8_t* blocks, size_t count, uint64_t* state);
void Sha512BlocksPortable(const uint8_t* blocks, size_t count, uint64_t* state);
void Sha512BlocksAvx2(const uint8_t* blocks, size_t count, uint64_t* state);
void Sha512BlocksAvx512(const uint8_t* blocks, size_t count, uint64_t* state);
using Sha512BlocksFn = void (*)(const uint8_t* blocks, size_t count, uint64_t* state);
Sha512BlocksFn Sha512BlocksForCpu();

// Stores n words most significant byte first (the standard digest bytes).
void Sha512WordsToBytes(const uint64_t* words, int n, uint8_t* out);

}  // namespace zulvar
