/*
 * Writes SHA-2 digests as plain bytes, the two longer ones by converting 64-bit words through
 * Sha512WordsToBytes, and wipes the local digest copy before returning.
 */
#include "ZClasses/Crypto/PublicKey/ZShaDigest.h"

#include "ZClasses/Crypto/ZSha256.h"
#include "ZClasses/Crypto/ZSha512.h"
#include "ZClasses/Platform/ZPlatformHeap.h"

namespace zulvar {

void Sha256Digest(const void* data, int length, uint8_t* out) {
  uint8_t d[32];
  Sha256(data, length, d);
  for (int i = 0; i < 32; i++) out[i] = d[i];
  SecureZero(d, sizeof d);
}

void Sha384Digest(const void* data, int length, uint8_t* out) {
  uint64_t w[6];
  Sha384Words(data, length, w);
  // Six 64-bit words make the 48 digest bytes.
  Sha512WordsToBytes(w, 6, out);
  SecureZero(w, sizeof w);
}

void Sha512Digest(const void* data, int length, uint8_t* out) {
  uint64_t w[8];
  Sha512Words(data, length, w);
  Sha512WordsToBytes(w, 8, out);
  SecureZero(w, sizeof w);
}

}  // namespace zulvar
