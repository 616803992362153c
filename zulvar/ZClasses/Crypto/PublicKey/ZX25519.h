// X25519 key agreement (RFC 7748). Private keys are 32 caller-chosen random
// bytes, clamped on a local copy only; public values and shared secrets are
// 32-byte little-endian u-coordinates. Constant time in the private key.
#pragma once

#include <cstdint>

namespace zulvar {

constexpr int kX25519KeySize = 32;

// The X25519 function. Null out: nothing; null scalar or u: out zeroed. Bit
// 255 of u is ignored; u values from p to 2^255 - 1 act as their residues.
void X25519ScalarMult(const uint8_t* scalar32, const uint8_t* u32, uint8_t* out32);

// out = X25519(private, 9). Null out: nothing; null private: out zeroed.
void X25519PublicKey(const uint8_t* private32, uint8_t* out32);

// out = X25519(private, peer); true unless the result is all zero (a peer
// value of small order). Null out: false, nothing written; null private or
// peer: out zeroed, false. An all-zero result stays in out.
bool X25519SharedSecret(const uint8_t* private32, const uint8_t* peer32, uint8_t* out32);

}  // namespace zulvar
