/*
 * Computes SHA-1 digests in one call. Sha1 sets up the five chaining words as 20 big-endian bytes,
 * Sha1Block folds the message into them one 64-byte block at a time, and the padding step stores
 * the bit count. Because the state is already held in digest order, it is copied out without
 * conversion.
 */
#include "ZClasses/Crypto/ZSha1.h"

#include <cstring>

#include "ZClasses/Crypto/ZConstantTime.h"
#include "ZClasses/Platform/ZPlatformHeap.h"
#include "ZClasses/Crypto/ZCryptoBytes.h"
#include "ZClasses/Crypto/ZMdBlocks.h"

namespace zulvar {

using namespace cryptobytes;

namespace {
constexpr int kBlock = 64;
constexpr int kDigest = 20;
constexpr int kLengthOffset = 56;  // where the 64-bit bit count starts
}  // namespace

void Sha1Block(const uint8_t* block, uint8_t* state) {
  if (!block || !state) return;
  uint32_t W[80];
  for (int i = 0; i < 16; i++) W[i] = LoadBe32(block + 4 * i);
  // Each new word mixes four earlier ones: W[16] comes from W[13], W[8], W[2] and W[0].
  for (int i = 16; i < 80; i++) W[i] = Rotl32(W[i - 3] ^ W[i - 8] ^ W[i - 14] ^ W[i - 16], 1);
  uint32_t h[5];
  for (int i = 0; i < 5; i++) h[i] = LoadBe32(state + 4 * i);
  uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
  for (int i = 0; i < 80; i++) {
    uint32_t f, k;
    if (i < 20) {
      f = (b & c) | (~b & d);
      k = 0x5A827999;
    } else if (i < 40) {
      f = b ^ c ^ d;
      k = 0x6ED9EBA1;
    } else if (i < 60) {
      f = (b & c) | (b & d) | (c & d);
      k = 0x8F1BBCDC;
    } else {
      f = b ^ c ^ d;
      k = 0xCA62C1D6;
    }
    uint32_t t = Rotl32(a, 5) + f + e + k + W[i];
    // Shift from e down to a, so that each old value is read before it is overwritten.
    e = d;
    d = c;
    c = Rotl32(b, 30);
    b = a;
    a = t;
  }
  StoreBe32(state, h[0] + a);
  StoreBe32(state + 4, h[1] + b);
  StoreBe32(state + 8, h[2] + c);
  StoreBe32(state + 12, h[3] + d);
  StoreBe32(state + 16, h[4] + e);
  SecureZero(W, sizeof W);
}

void Sha1(const void* data, int length, uint8_t* out) {
  if (!out || !mdblocks::CheckInput(data, &length, out, kDigest)) return;
  uint8_t state[kDigest];
  static const uint32_t kIv[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
  for (int i = 0; i < 5; i++) StoreBe32(state + 4 * i, kIv[i]);
  // length is widened before the multiplication: 536870912 bytes make 4294967296 bits, more than a
  // 32-bit int holds.
  mdblocks::Message<kBlock, kLengthOffset>(
      static_cast<const uint8_t*>(data), length, [&](const uint8_t* b) { Sha1Block(b, state); },
      [&](uint8_t* b) { StoreBe64(b + kLengthOffset, uint64_t(length) * 8); });
  std::memcpy(out, state, kDigest);
  SecureZero(state, sizeof state);
}

}  // namespace zulvar
