// GHASH of GCM (NIST SP 800-38D): multiplication by H in GF(2^128), either
// with the carry-less multiply instruction (eight blocks per reduction) or
// with the portable bit-serial algorithm. Internal to the GCM code.
#pragma once

#include <cstdint>

namespace zulvar {

// The GHASH key state of one GCM call. Zeroed by its owner before return.
struct ZGhashState {
  uint8_t H[16];          // AES-Encrypt(key, zero block)
  uint8_t Y[16];          // running GHASH value
  uint8_t powers[8][16];  // H^8 .. H^1, each byte bit-reversed (carry-less path only)
  uint8_t clmul;          // the PCLMULQDQ feature byte read at set-up
};

// Y = 0, the path chosen from the feature mask, powers filled when carry-less.
void GhashInit(ZGhashState* st, const uint8_t* H);
// Absorbs data, zero-padding a final partial block.
void GhashUpdate(ZGhashState* st, const uint8_t* data, int64_t length);
// out = X times H. A null X or state zero-fills out; a null out does nothing.
void GhashMul(const uint8_t* X, const ZGhashState* st, uint8_t* out);
void GhashMulPortable(const uint8_t* X, const uint8_t* H, uint8_t* out);
void GhashMulClmul(const uint8_t* X, const ZGhashState* st, uint8_t* out);
// H^8 .. H^1 in the carry-less path's bit order; a null H zeroes them.
void GhashPowers(const uint8_t* H, uint8_t (*powers)[16]);

}  // namespace zulvar
