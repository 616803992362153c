// SHA-256 (FIPS 180-4): one-shot and streaming. The compression runs on the
// processor's SHA extensions when the feature mask has them, else portably;
// the choice is made for every block.
#pragma once

#include <cstdint>

namespace zulvar {

using Sha256BlockFn = void (*)(const uint8_t* block, uint8_t* state);
using Sha256LengthFn = void (*)(uint8_t* block, uint64_t bitCount);

// Streaming state. Plain data owned by the caller: Init, any number of
// Updates, one Final; the digest is then the 32 state bytes.
struct ZSha256Context {
  uint8_t state[32];         // eight chaining words, most significant byte first
  int32_t digestWords;       // 8
  int64_t byteCount;         // message bytes absorbed
  Sha256BlockFn blockFn;     // Sha256Block
  Sha256LengthFn lengthFn;   // Sha256WriteLength
  uint8_t block[64];         // buffered bytes of the block being filled
  int32_t fill;              // bytes in block, 0..63; anything else counts as 0
};

// 32-byte digest into out. A null out does nothing; null data with a length
// of 1 or more zero-fills out; a negative length counts as 0.
void Sha256(const void* data, int length, uint8_t* out);

// Null context: nothing.
void Sha256Init(ZSha256Context* ctx);
// Ignored for a null context or data or a length of 0 or less.
void Sha256Update(ZSha256Context* ctx, const void* data, int length);
// Pads and compresses the last block(s); leaves the digest in ctx->state, a
// zeroed block buffer and a fill count of 0.
void Sha256Final(ZSha256Context* ctx);

// Block functions: one 64-byte block into the 32 big-endian state bytes. A
// null block or state does nothing. Sha256Block picks the path.
void Sha256Block(const uint8_t* block, uint8_t* state);
void Sha256BlockPortable(const uint8_t* block, uint8_t* state);
void Sha256BlockShaNi(const uint8_t* block, uint8_t* state);
// Writes bitCount big-endian into bytes 56..63 of a 64-byte block.
void Sha256WriteLength(uint8_t* block, uint64_t bitCount);

}  // namespace zulvar
