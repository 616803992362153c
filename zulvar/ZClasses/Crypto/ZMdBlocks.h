// The message framing shared by the block digests (MD5, SHA-1, SHA-256,
// SHA-384/512) and the HMACs over them (internal): whole blocks go straight
// from the input to the compression, the rest waits in a block buffer, and the
// end is padded with 0x80, zeros and the message length in bits in the last
// bytes of the last block (one block more when the length no longer fits).
// The compression and the length writer are passed in, so each digest keeps
// its own block function, byte order and length field.
#pragma once

#include <cstdint>
#include <cstring>

#include "ZClasses/Platform/ZPlatformHeap.h"

namespace zulvar {
namespace mdblocks {

// Null data with a length of 1 or more zero-fills the digest and gives false;
// otherwise true, with a negative length (or null data) counted as 0.
inline bool CheckInput(const void* data, int* length, void* out, size_t digestBytes) {
  if (!data && *length > 0) {
    std::memset(out, 0, digestBytes);
    return false;
  }
  if (*length < 0 || !data) *length = 0;
  return true;
}

// Streaming: adds p[0..n) to the buffered block (fill bytes, out-of-range
// counts as 0), compressing every block that completes. compressRun(q, count)
// takes count whole blocks from q at once, so a vector path can work on
// several blocks together.
template <int kBlock, typename CompressRun>
inline void AbsorbRuns(uint8_t* block, int32_t* fill, const uint8_t* p, int64_t n,
                       CompressRun compressRun) {
  if (*fill < 0 || *fill >= kBlock) *fill = 0;
  if (*fill > 0) {
    int64_t take = kBlock - *fill;
    if (take > n) take = n;
    std::memcpy(block + *fill, p, size_t(take));
    *fill += int32_t(take);
    p += take;
    n -= take;
    if (*fill < kBlock) return;
    compressRun(static_cast<const uint8_t*>(block), size_t(1));
    *fill = 0;
  }
  if (n >= kBlock) {
    int64_t count = n / kBlock;
    compressRun(p, size_t(count));
    p += count * kBlock;
    n -= count * kBlock;
  }
  if (n > 0) {
    std::memcpy(block, p, size_t(n));
    *fill = int32_t(n);
  }
}

// The same with a compression of one block at a time.
template <int kBlock, typename Compress>
inline void Absorb(uint8_t* block, int32_t* fill, const uint8_t* p, int64_t n, Compress compress) {
  AbsorbRuns<kBlock>(block, fill, p, n, [&](const uint8_t* q, size_t count) {
    for (size_t i = 0; i < count; i++) compress(q + i * kBlock);
  });
}

// Pads the fill bytes in block and compresses the last block(s); the length
// field starts at kLengthOffset and writeLength fills it. Leaves the last
// block's bytes in block (the caller wipes it).
template <int kBlock, int kLengthOffset, typename Compress, typename WriteLength>
inline void Finish(uint8_t* block, int fill, Compress compress, WriteLength writeLength) {
  block[fill] = 0x80;
  std::memset(block + fill + 1, 0, size_t(kBlock - fill - 1));
  if (fill >= kLengthOffset) {
    compress(block);
    std::memset(block, 0, kBlock);
  }
  writeLength(block);
  compress(block);
}

// One-shot: the whole message p[0..length) through compressRun (count whole
// blocks at a time, as in AbsorbRuns), padding included.
template <int kBlock, int kLengthOffset, typename CompressRun, typename WriteLength>
inline void MessageRuns(const uint8_t* p, int length, CompressRun compressRun,
                        WriteLength writeLength) {
  int64_t n = length;
  if (n >= kBlock) {
    int64_t count = n / kBlock;
    compressRun(p, size_t(count));
    p += count * kBlock;
    n -= count * kBlock;
  }
  uint8_t block[kBlock];
  if (n > 0) std::memcpy(block, p, size_t(n));
  Finish<kBlock, kLengthOffset>(
      block, int(n), [&](const uint8_t* b) { compressRun(b, size_t(1)); }, writeLength);
  SecureZero(block, sizeof block);
}

// The same with a compression of one block at a time.
template <int kBlock, int kLengthOffset, typename Compress, typename WriteLength>
inline void Message(const uint8_t* p, int length, Compress compress, WriteLength writeLength) {
  MessageRuns<kBlock, kLengthOffset>(
      p, length,
      [&](const uint8_t* q, size_t count) {
        for (size_t i = 0; i < count; i++) compress(q + i * kBlock);
      },
      writeLength);
}

}  // namespace mdblocks
}  // namespace zulvar
