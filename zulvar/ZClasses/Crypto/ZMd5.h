// MD5 (RFC 1321), one-shot. Used by the PostgreSQL md5 password exchange.
#pragma once

#include <cstdint>

namespace zulvar {

// 16-byte digest into out. A null out does nothing; null data with a length
// of 1 or more zero-fills out; a negative length counts as 0.
void Md5(const void* data, int length, uint8_t* out);

// Compresses one 64-byte block into the four little-endian chaining words
// held as 16 bytes (internal, exposed for tests).
void Md5Block(const uint8_t* block, uint8_t* state);

}  // namespace zulvar
