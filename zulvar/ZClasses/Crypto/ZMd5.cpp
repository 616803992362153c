/*
 * Computes the MD5 digest of one buffer. Md5 seeds a 16-byte chaining state, and mdblocks::Message
 * cuts the input into 64-byte blocks, pads the tail and hands each block to Md5Block, which folds
 * it into that state. The state stays in little-endian byte form between blocks, so after the last
 * one its bytes are the digest.
 */
#include "ZClasses/Crypto/ZMd5.h"

#include <cstring>

#include "ZClasses/Crypto/ZConstantTime.h"
#include "ZClasses/Platform/ZPlatformHeap.h"
#include "ZClasses/Crypto/ZCryptoBytes.h"
#include "ZClasses/Crypto/ZMdBlocks.h"

namespace zulvar {

using namespace cryptobytes;

namespace {

constexpr int kBlock = 64;
constexpr int kDigest = 16;
constexpr int kLengthOffset = 56;  // where the 64-bit bit count starts

// Per-round left rotations of RFC 1321.
constexpr int kShift[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                            5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                            4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                            6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

// floor(abs(sin(i + 1)) * 2^32).
constexpr uint32_t kT[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613,
    0xfd469501, 0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193,
    0xa679438e, 0x49b40821, 0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d,
    0x02441453, 0xd8a1e681, 0xe7d3fbc8, 0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed,
    0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a, 0xfffa3942, 0x8771f681, 0x6d9d6122,
    0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70, 0x289b7ec6, 0xeaa127fa,
    0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665, 0xf4292244,
    0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb,
    0xeb86d391};

}  // namespace

void Md5Block(const uint8_t* block, uint8_t* state) {
  if (!block || !state) return;
  uint32_t X[16];
  for (int i = 0; i < 16; i++) X[i] = LoadLe32(block + 4 * i);
  uint32_t a = LoadLe32(state), b = LoadLe32(state + 4), c = LoadLe32(state + 8),
           d = LoadLe32(state + 12);
  const uint32_t a0 = a, b0 = b, c0 = c, d0 = d;
  for (int i = 0; i < 64; i++) {
    uint32_t f;
    int g;
    if (i < 16) {
      f = (b & c) | (~b & d);
      g = i;
    } else if (i < 32) {
      f = (d & b) | (~d & c);
      // Every group of 16 steps reads each message word once, in its own order; here i = 17 gives
      // (5 * 17 + 1) & 15 = 6.
      g = (5 * i + 1) & 15;
    } else if (i < 48) {
      f = b ^ c ^ d;
      g = (3 * i + 5) & 15;
    } else {
      f = c ^ (b | ~d);
      g = (7 * i) & 15;
    }
    // The words shift roles by one place; the old d is parked in t because a is still needed in
    // the sum below.
    uint32_t t = d;
    d = c;
    c = b;
    b = b + Rotl32(a + f + kT[i] + X[g], kShift[i]);
    a = t;
  }
  // The values from before the 64 steps are added back, which chains this block to the earlier
  // ones.
  StoreLe32(state, a0 + a);
  StoreLe32(state + 4, b0 + b);
  StoreLe32(state + 8, c0 + c);
  StoreLe32(state + 12, d0 + d);
  SecureZero(X, sizeof X);
}

void Md5(const void* data, int length, uint8_t* out) {
  // CheckInput also sets a negative length to 0, so the bit count written below cannot be
  // negative.
  if (!out || !mdblocks::CheckInput(data, &length, out, kDigest)) return;
  uint8_t state[kDigest];
  StoreLe32(state, 0x67452301);
  StoreLe32(state + 4, 0xefcdab89);
  StoreLe32(state + 8, 0x98badcfe);
  StoreLe32(state + 12, 0x10325476);
  // The length is widened before the multiplication: 536870912 bytes are 2^32 bits, too many for
  // an int.
  mdblocks::Message<kBlock, kLengthOffset>(
      static_cast<const uint8_t*>(data), length, [&](const uint8_t* b) { Md5Block(b, state); },
      [&](uint8_t* b) { StoreLe64(b + kLengthOffset, uint64_t(length) * 8); });
  std::memcpy(out, state, kDigest);
  SecureZero(state, sizeof state);
}

}  // namespace zulvar
