// Ed25519 signatures (RFC 8032, pure Ed25519: no context, no pre-hash).
#pragma once

#include <cstdint>

namespace zulvar {

constexpr int kEd25519SecretKeySize = 64;  // 32-byte seed, then the 32-byte public key
constexpr int kEd25519PublicKeySize = 32;
constexpr int kEd25519SignatureSize = 64;  // R || S
// The longest message: 64 below the largest signed 32-bit count, so the
// hash buffers (message plus 64 bytes) stay countable.
constexpr int kEd25519MaxMessage = 0x7FFFFFBF;

// Signs with seed || public key; the stored public key is used as it is (a
// key whose halves do not belong together signs what does not verify). Out
// null: nothing. Bad arguments or no memory: out is 64 zero bytes.
void Ed25519Sign(const uint8_t* key64, const uint8_t* message, int length, uint8_t* out64);

// True only when the signature is valid for the message under the key. The
// check is cofactorless: encode([S]B - [k]A) == R byte for byte, S < L.
bool Ed25519Verify(const uint8_t* publicKey32, const uint8_t* message, int length,
                   const uint8_t* signature64);

// The public key of a 32-byte seed (what a key pair's second half holds).
void Ed25519PublicKeyFromSeed(const uint8_t* seed32, uint8_t* out32);

}  // namespace zulvar
