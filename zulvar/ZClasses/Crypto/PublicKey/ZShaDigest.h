// SHA-384 and SHA-512 as standard digest bytes, for the signature code:
// one-shots over the word-order digests with their word buffers wiped.
#pragma once

#include <cstdint>

namespace zulvar {

// Null data with a positive length gives a zero digest; a negative length
// hashes the empty message; out must not be null.
void Sha256Digest(const void* data, int length, uint8_t* out32);
void Sha384Digest(const void* data, int length, uint8_t* out48);
void Sha512Digest(const void* data, int length, uint8_t* out64);

}  // namespace zulvar
