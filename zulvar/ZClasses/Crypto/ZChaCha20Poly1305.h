// AEAD_CHACHA20_POLY1305 (RFC 8439 section 2.8): the cipher of the TLS 1.3
// suite TLS_CHACHA20_POLY1305_SHA256. The Poly1305 key is the first half of
// keystream block 0; the text is encrypted from block 1 on.
#pragma once

#include <cstdint>

#include "ZClasses/Crypto/ZPoly1305.h"

namespace zulvar {

constexpr int kChaCha20Poly1305TagSize = 16;

// Encrypts length bytes into out (the ciphertext has the plaintext's length)
// and writes the tag. A null tag: nothing written. Bad arguments (null key or
// nonce, a negative length, a null buffer for a positive length): the tag is
// 16 zero bytes, which no peer accepts.
void ChaCha20Poly1305Seal(const uint8_t* key, const uint8_t* nonce, const uint8_t* aad,
                          int aadLength, const uint8_t* plaintext, int length, uint8_t* out,
                          uint8_t* tag);

// True when the tag is authentic; the plaintext is then in out. The tag is
// checked before anything is decrypted, so out never holds unauthenticated
// plaintext: on every failure out (when present) is zeroed over length bytes.
bool ChaCha20Poly1305Open(const uint8_t* key, const uint8_t* nonce, const uint8_t* aad,
                          int aadLength, const uint8_t* ciphertext, int length,
                          const uint8_t* tag, uint8_t* out);

// Feeds the MAC input (aad, zero padding to 16, ciphertext, zero padding,
// both lengths as 64-bit little-endian) into an initialised state.
void ChaCha20Poly1305Mac(ZPoly1305* st, const uint8_t* aad, int aadLength,
                         const uint8_t* ciphertext, int length);

}  // namespace zulvar
