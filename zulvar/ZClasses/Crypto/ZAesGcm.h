// AES-CTR and AES-GCM (NIST SP 800-38D) for 128- and 256-bit keys with a
// 96-bit IV and a full 16-byte tag. Entry points take raw key bytes; nothing
// survives between calls and every key-dependent temporary is zeroed.
//
// The counter is the last 4 bytes of the counter block, big-endian, and wraps
// modulo 2^32 without carrying into byte 11. J0 = IV || 00000001; the first
// keystream block uses IV || 00000002. Plaintext and ciphertext may be the
// same buffer.
#pragma once

#include <cstdint>

namespace zulvar {

constexpr int kGcmIvSize = 12;
constexpr int kGcmTagSize = 16;

// Seal: ciphertext into out (length bytes) and the tag. A null tag does
// nothing; a null key or IV, a negative AAD length, a null AAD with an AAD
// length above 0, a negative length, or a null plaintext or out with a
// length above 0 zero-fills the tag and does nothing else.
void Aes128GcmSeal(const uint8_t* key, const uint8_t* iv, const uint8_t* aad, int aadLength,
                   const uint8_t* plaintext, int length, uint8_t* out, uint8_t* tag);
void Aes256GcmSeal(const uint8_t* key, const uint8_t* iv, const uint8_t* aad, int aadLength,
                   const uint8_t* plaintext, int length, uint8_t* out, uint8_t* tag);

// Open: true with the plaintext in out when the tag matches. On a bad tag out
// holds zeros (never unauthenticated plaintext). A null key, IV or tag, a
// negative length or a null ciphertext or out with length > 0 returns false
// with out untouched; a bad AAD argument zero-fills out and returns false.
bool Aes128GcmOpen(const uint8_t* key, const uint8_t* iv, const uint8_t* aad, int aadLength,
                   const uint8_t* ciphertext, int length, const uint8_t* tag, uint8_t* out);
bool Aes256GcmOpen(const uint8_t* key, const uint8_t* iv, const uint8_t* aad, int aadLength,
                   const uint8_t* ciphertext, int length, const uint8_t* tag, uint8_t* out);

// The cores; keyLength 16, 24 or 32.
void AesGcmSealWithKeyLength(const uint8_t* key, int keyLength, const uint8_t* iv,
                             const uint8_t* aad, int aadLength, const uint8_t* plaintext,
                             int length, uint8_t* out, uint8_t* tag);
bool AesGcmOpenWithKeyLength(const uint8_t* key, int keyLength, const uint8_t* iv,
                             const uint8_t* aad, int aadLength, const uint8_t* ciphertext,
                             int length, const uint8_t* tag, uint8_t* out);

// out = in XOR the keystream from counterBlock (16 bytes, left unchanged).
// Length <= 0 produces nothing.
void AesCtrXor(const uint8_t* key, int keyLength, const uint8_t* counterBlock, const uint8_t* in,
               int length, uint8_t* out);

// The AES-NI bulk forms: four blocks per step; they advance counterBlock by the
// number of blocks used.
void Aes128CtrAesNi(const uint8_t* key, uint8_t* counterBlock, const uint8_t* in, int length,
                    uint8_t* out);
void Aes256CtrAesNi(const uint8_t* key, uint8_t* counterBlock, const uint8_t* in, int length,
                    uint8_t* out);

// Counter mode and GHASH in one pass over the whole 128-byte runs of in
// (AES-NI with PCLMULQDQ, 128- and 256-bit keys): out = in XOR the keystream
// from counterBlock, which advances by the blocks used, and gh absorbs the
// ciphertext (out when sealing, in when opening). Returns the bytes done, a
// multiple of 128; 0 (nothing touched) without those paths or a whole run.
struct ZGhashState;
int64_t AesGcmCtrGhashRuns(const uint8_t* key, int keyLength, uint8_t* counterBlock,
                           ZGhashState* gh, const uint8_t* in, int64_t length, uint8_t* out,
                           bool seal);

// The counter block and its three successors (64 bytes).
void CtrBlocks4(const uint8_t* counterBlock, uint8_t* out4);

}  // namespace zulvar
