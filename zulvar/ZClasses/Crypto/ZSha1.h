// SHA-1 (FIPS 180-4), one-shot. Used by the MySQL native password scramble.
#pragma once

#include <cstdint>

namespace zulvar {

// 20-byte digest into out. A null out does nothing; null data with a length
// of 1 or more zero-fills out; a negative length counts as 0.
void Sha1(const void* data, int length, uint8_t* out);

// Compresses one 64-byte block into the five chaining words held as 20
// big-endian bytes (internal, exposed for tests).
void Sha1Block(const uint8_t* block, uint8_t* state);

}  // namespace zulvar
