// ECDSA and ECDH on the NIST curves P-256 and P-384, ECDSA verification on
// P-521. Interfaces take big-endian fixed-width values: private scalars and
// digests of the curve's width (32, 48, 66 bytes), public keys X || Y
// without the 0x04 byte, signatures r || s. Nonces are deterministic
// (RFC 6979). Secret scalars steer no branch and no memory address; nothing
// is allocated.
#pragma once

#include <cstdint>

namespace zulvar {

// False with out zeroed for d = 0 or d >= n (nothing written for a null out).
bool P256PublicKey(const uint8_t* d32, uint8_t* out64);
// False with out zeroed for a bad d, a peer coordinate >= p, a peer point off
// the curve or a result at infinity.
bool P256Ecdh(const uint8_t* d32, const uint8_t* peer64, uint8_t* out32);
bool P256Sign(const uint8_t* d32, const uint8_t* hash32, uint8_t* out64);
bool P256Verify(const uint8_t* key64, const uint8_t* hash32, const uint8_t* sig64);

bool P384PublicKey(const uint8_t* d48, uint8_t* out96);
bool P384Ecdh(const uint8_t* d48, const uint8_t* peer96, uint8_t* out48);
bool P384Sign(const uint8_t* d48, const uint8_t* hash48, uint8_t* out96);
bool P384Verify(const uint8_t* key96, const uint8_t* hash48, const uint8_t* sig96);

// The hash is 66 bytes: the digest with leading zero bytes (two for SHA-512).
bool P521Verify(const uint8_t* key132, const uint8_t* hash66, const uint8_t* sig132);

}  // namespace zulvar
