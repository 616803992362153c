/*
 * Combines ChaCha20 and Poly1305 into authenticated sealing and opening. Both directions compute
 * the tag over the ciphertext, so sealing encrypts first, while opening checks first and decrypts
 * last. The one-time MAC key and the keystream follow from key and nonce alone, so a nonce must
 * not serve two messages under one key.
 */
#include "ZClasses/Crypto/ZChaCha20Poly1305.h"

#include <cstring>

#include "ZClasses/Crypto/ZChaCha20.h"
#include "ZClasses/Crypto/ZCryptoBytes.h"
#include "ZClasses/Platform/ZPlatformHeap.h"

namespace zulvar {

using namespace cryptobytes;

namespace {

// The longest padding taken from this is 15 bytes.
const uint8_t kZeroPad[16] = {};

// The one-time Poly1305 key: the first 32 bytes of block 0.
void OneTimeKey(const uint8_t* key, const uint8_t* nonce, uint8_t* otk32) {
  uint8_t block[kChaCha20BlockSize];
  ChaCha20Block(key, nonce, 0, block);
  std::memcpy(otk32, block, kPoly1305KeySize);
  SecureZero(block, sizeof block);
}

void ComputeTag(const uint8_t* key, const uint8_t* nonce, const uint8_t* aad, int aadLength,
                const uint8_t* ciphertext, int length, uint8_t* tag) {
  uint8_t otk[kPoly1305KeySize];
  OneTimeKey(key, nonce, otk);
  ZPoly1305 st;
  Poly1305Init(&st, otk);
  ChaCha20Poly1305Mac(&st, aad, aadLength, ciphertext, length);
  Poly1305Finish(&st, tag);
  SecureZero(otk, sizeof otk);
}

// The length test keeps a negative length from turning into a huge size_t.
void ZeroOut(uint8_t* out, int length) {
  if (out && length > 0) std::memset(out, 0, size_t(length));
}

}  // namespace

void ChaCha20Poly1305Mac(ZPoly1305* st, const uint8_t* aad, int aadLength,
                         const uint8_t* ciphertext, int length) {
  if (aadLength > 0) {
    Poly1305Update(st, aad, aadLength);
    // 20 bytes of aad get 12 zeros; a multiple of 16 gets none.
    if (aadLength % 16) Poly1305Update(st, kZeroPad, 16 - aadLength % 16);
  }
  if (length > 0) {
    Poly1305Update(st, ciphertext, length);
    if (length % 16) Poly1305Update(st, kZeroPad, 16 - length % 16);
  }
  uint8_t lengths[16];
  // The true lengths go in because padding alone would not tell data ending in zeros from zeros
  // added here.
  StoreLe64(lengths, uint64_t(aadLength > 0 ? aadLength : 0));
  StoreLe64(lengths + 8, uint64_t(length > 0 ? length : 0));
  Poly1305Update(st, lengths, 16);
}

void ChaCha20Poly1305Seal(const uint8_t* key, const uint8_t* nonce, const uint8_t* aad,
                          int aadLength, const uint8_t* plaintext, int length, uint8_t* out,
                          uint8_t* tag) {
  if (!tag) return;
  bool valid = key && nonce && aadLength >= 0 && (aadLength == 0 || aad) && length >= 0 &&
               (length == 0 || (plaintext && out));
  if (!valid) {
    std::memset(tag, 0, kChaCha20Poly1305TagSize);
    return;
  }
  // Starts at block 1 because block 0 supplies the MAC key; encrypting known text with block 0
  // would reveal it.
  if (length > 0) ChaCha20Xor(key, nonce, 1, plaintext, length, out);
  ComputeTag(key, nonce, aad, aadLength, out, length, tag);
}

bool ChaCha20Poly1305Open(const uint8_t* key, const uint8_t* nonce, const uint8_t* aad,
                          int aadLength, const uint8_t* ciphertext, int length,
                          const uint8_t* tag, uint8_t* out) {
  if (!key || !nonce || !tag || aadLength < 0 || (aadLength > 0 && !aad)) {
    ZeroOut(out, length);
    return false;
  }
  if (length < 0) return false;
  if (length > 0 && (!ciphertext || !out)) {
    ZeroOut(out, length);
    return false;
  }
  uint8_t computed[kChaCha20Poly1305TagSize];
  // The tag is computed before out is written, so ciphertext and out may be the same buffer; a
  // failed check then wipes the ciphertext as well.
  ComputeTag(key, nonce, aad, aadLength, ciphertext, length, computed);
  bool ok = Poly1305TagEqual(computed, tag, kChaCha20Poly1305TagSize);
  SecureZero(computed, sizeof computed);
  if (!ok) {
    ZeroOut(out, length);
    return false;
  }
  if (length > 0) ChaCha20Xor(key, nonce, 1, ciphertext, length, out);
  return true;
}

}  // namespace zulvar
