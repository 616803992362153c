// The forward AES cipher (FIPS 197) for 128-, 192- and 256-bit keys, one
// 16-byte block per call. Only encryption exists: the system uses AES in
// counter mode only. Every call expands the key, encrypts and zeroes the round
// keys before returning, so no expanded key outlives a call.
#pragma once

#include <cstdint>

namespace zulvar {

constexpr int kAesBlockSize = 16;
constexpr int kAesMaxRoundKeyWords = 60;  // 4 x (14 + 1) for a 256-bit key

// out = AES-Encrypt(key, in). A null out does nothing; a null in or key, or a
// key length other than 16, 24 or 32, zero-fills out. in and out may overlap
// exactly. Uses AES-NI when the feature mask has it.
void AesEncryptBlock(const uint8_t* in, uint8_t* out, const uint8_t* key, int keyLength);

// The two paths (internal; exposed for tests and the counter-mode code).
void AesEncryptBlockPortable(const uint8_t* in, uint8_t* out, const uint8_t* key, int keyLength);
void Aes128EncryptBlockAesNi(const uint8_t* in, uint8_t* out, const uint8_t* key);
void Aes192EncryptBlockAesNi(const uint8_t* in, uint8_t* out, const uint8_t* key);
void Aes256EncryptBlockAesNi(const uint8_t* in, uint8_t* out, const uint8_t* key);

// FIPS 197 KeyExpansion into 4 x (Nr + 1) words (first key byte in the most
// significant byte of word 0). Returns Nr, or 0 for a bad key length.
int AesExpandKey(const uint8_t* key, int keyLength, uint32_t* roundKeys);

}  // namespace zulvar
