// PBKDF2 (RFC 8018 section 5.2) with a pluggable 32-byte pseudo-random
// function, instantiated with HMAC-SHA-256 (SCRAM-SHA-256 salted passwords).
#pragma once

#include <cstdint>

namespace zulvar {

// The PRF has the shape of HmacSha256 and always writes 32 bytes; out may be
// the same memory as the message.
using Pbkdf2Prf = void (*)(const void* key, int keyLength, const void* message, int length,
                           uint8_t* out);

constexpr int kPbkdf2MaxOut = 16777216;          // bytes of derived key
constexpr int kPbkdf2MaxIterations = 10000000;
constexpr int kPbkdf2MaxSalt = 65536;

// False, out untouched: null out, out length outside 1..kPbkdf2MaxOut.
// False, out zeroed: iterations outside 1..kPbkdf2MaxIterations, a salt above
// kPbkdf2MaxSalt bytes, lack of memory. A null password (or negative length)
// is the empty password; the same for the salt.
bool Pbkdf2(Pbkdf2Prf prf, const void* password, int passwordLength, const void* salt,
            int saltLength, int iterations, uint8_t* out, int outLength);
bool Pbkdf2HmacSha256(const void* password, int passwordLength, const void* salt,
                      int saltLength, int iterations, uint8_t* out, int outLength);

}  // namespace zulvar
