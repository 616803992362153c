// XXH64, the 64-bit xxHash (the Zstandard content checksum is its low 32 bits).
#pragma once

#include <cstddef>
#include <cstdint>

namespace zulvar {

// The hash of length bytes at data with the given seed; null data hashes as
// an empty input.
uint64_t Xxh64(const void* data, size_t length, uint64_t seed);

}  // namespace zulvar
