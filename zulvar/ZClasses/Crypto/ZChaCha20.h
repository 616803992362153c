// The ChaCha20 stream cipher (RFC 8439): 256-bit key, 96-bit nonce, 32-bit
// block counter. ChaCha20Xor picks per call between the one-block path and
// the 4-block (AVX, 128-bit lanes) and 8-block (AVX2) bulk paths; every path
// gives the same bytes. Working state and keystream are wiped before return.
#pragma once

#include <cstdint>

namespace zulvar {

constexpr int kChaCha20KeySize = 32;
constexpr int kChaCha20NonceSize = 12;
constexpr int kChaCha20BlockSize = 64;

// Words 0-3 the constants, 4-11 the key, 12 the counter, 13-15 the nonce,
// all little-endian.
void ChaCha20InitState(uint32_t* state16, const uint8_t* key, const uint8_t* nonce,
                       uint32_t counter);

// The block function: 20 rounds of the state plus the state.
void ChaCha20Core(const uint32_t* state16, uint32_t* out16);

// One keystream block as 64 bytes. Null out: nothing; null key or nonce:
// out zeroed.
void ChaCha20Block(const uint8_t* key, const uint8_t* nonce, uint32_t counter, uint8_t* out64);

// out = in XOR keystream from block `counter` on (encryption and decryption
// alike); in and out may be the same buffer. Length <= 0 or a null pointer:
// nothing written. When the last block number would pass 0xFFFFFFFF the
// counter would wrap: out is zeroed instead.
void ChaCha20Xor(const uint8_t* key, const uint8_t* nonce, uint32_t counter, const uint8_t* in,
                 int length, uint8_t* out);

// Internal to ChaCha20Xor and its bulk paths: whole or partial blocks one at
// a time from the state, advancing its counter word.
void ChaCha20XorBlocks(uint32_t* state16, const uint8_t* in, int length, uint8_t* out);

// The bulk paths, called only by ChaCha20Xor after its checks (and the caller
// has made sure the processor has AVX, respectively AVX2).
void ChaCha20Xor4(const uint8_t* key, const uint8_t* nonce, uint32_t counter, const uint8_t* in,
                  int length, uint8_t* out);
void ChaCha20Xor8(const uint8_t* key, const uint8_t* nonce, uint32_t counter, const uint8_t* in,
                  int length, uint8_t* out);
// 4 blocks (256 bytes) / 8 blocks (512 bytes) from counter on, XORed into out.
void ChaCha20Blocks4(const uint32_t* state16, uint32_t counter, const uint8_t* in, uint8_t* out);
void ChaCha20Blocks8(const uint32_t* state16, uint32_t counter, const uint8_t* in, uint8_t* out);
// 16 blocks (1024 bytes) in the lanes of 512-bit vectors (AVX-512F and VL);
// ChaCha20Xor8 runs it over whole 1024-byte chunks when the processor has it.
void ChaCha20Blocks16(const uint32_t* state16, uint32_t counter, const uint8_t* in, uint8_t* out);

}  // namespace zulvar
