// XXH64, the 64-bit xxHash (the Zstandard content checksum is its low 32 bits).
#pragma once

#include <cstddef>
#include <cstdint>

namespace zulvar {

// The hash of length bytes at data with the given seed; null data hashes as
// an empty input.
uint64_t Xxh64(const void* data, size_t length, uint64_t seed);

// The same hash fed in pieces (a decoder hashes each block while its bytes
// are still in the cache): Xxh64Digest after any split equals Xxh64 of the
// whole.
struct Xxh64State {
  uint64_t lanes[4];
  uint64_t seed;
  uint64_t total;
  uint8_t pending[32];
  uint32_t pendingSize;
};
void Xxh64Init(Xxh64State* s, uint64_t seed);
void Xxh64Update(Xxh64State* s, const void* data, size_t length);
uint64_t Xxh64Digest(const Xxh64State* s);

}  // namespace zulvar
