// Bit reader of the lossless WebP decoder (and any other LSB- or MSB-first
// bit stream).

#include "ZClasses/Image/ZBitReader.h"

#include <cstring>

namespace zulvar {

namespace {
constexpr int kMaxRead = 32;
// The accumulator is topped up while it holds at most this many bits, so one
// more byte always fits in 64.
constexpr int kRefillBelow = 56;
}  // namespace

void ZBitReader::Clear() {
  data = nullptr;
  size = position = 0;
  accumulator = 0;
  bitCount = 0;
  msbFirst = false;
  overrun = false;
}

void ZBitReader::Init(const uint8_t* source, int32_t length, bool mostSignificantFirst) {
  Clear();
  if (source != nullptr && length > 0) {
    data = source;
    size = length;
  }
  msbFirst = mostSignificantFirst;
}

void ZBitReader::Refill() {
  if (!msbFirst && size - position >= 8) {
    // Whole bytes only: the bits above bitCount must stay zero for the next
    // OR to land on clean bits.
    uint64_t v;
    memcpy(&v, data + position, 8);
    const int bytes = (63 - bitCount) >> 3;
    if (bytes > 0) {
      v &= (uint64_t{1} << (bytes * 8)) - 1;
      accumulator |= v << bitCount;
      position += bytes;
      bitCount += bytes * 8;
    }
    return;
  }
  while (bitCount <= kRefillBelow && position < size) {
    const uint64_t byte = data[position++];
    if (msbFirst) {
      accumulator |= byte << (kRefillBelow - bitCount);
    } else {
      accumulator |= byte << bitCount;
    }
    bitCount += 8;
  }
}

uint32_t ZBitReader::Peek(int n) {
  if (n < 1) return 0;
  if (n > kMaxRead) n = kMaxRead;
  if (bitCount < n) Refill();
  if (msbFirst) return static_cast<uint32_t>(accumulator >> (64 - n));
  return static_cast<uint32_t>(accumulator & ((uint64_t{1} << n) - 1));
}

uint32_t ZBitReader::Read(int n) {
  if (n < 1) return 0;
  if (n > kMaxRead) n = kMaxRead;
  const uint32_t value = Peek(n);
  if (bitCount < n) {
    overrun = true;
    accumulator = 0;
    bitCount = 0;
    return value;
  }
  if (msbFirst) {
    accumulator <<= n;
  } else {
    accumulator >>= n;
  }
  bitCount -= n;
  return value;
}

void ZBitReader::Skip(int n) {
  while (n > 0 && !overrun) {
    const int step = n > kMaxRead ? kMaxRead : n;
    Read(step);
    n -= step;
  }
}

}  // namespace zulvar
