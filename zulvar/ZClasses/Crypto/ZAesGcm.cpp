// AES-GCM seal and open on top of the counter mode and GHASH.

#include "ZClasses/Crypto/ZAesGcm.h"

#include <cstring>

#include "ZClasses/Crypto/ZAes.h"
#include "ZClasses/Crypto/ZConstantTime.h"
#include "ZClasses/Crypto/ZCryptoBytes.h"
#include "ZClasses/Crypto/ZGhash.h"
#include "ZClasses/Platform/ZPlatformHeap.h"

namespace zulvar {

using namespace cryptobytes;

namespace {

// Everything derived from the key in one call; wiped as a whole.
struct GcmTemps {
  uint8_t H[16];
  uint8_t J0[16];
  uint8_t counter[16];
  uint8_t EJ0[16];  // AES(key, J0)
  uint8_t lengths[16];
  ZGhashState gh;
};

inline bool ValidKeyLength(int n) { return n == 16 || n == 24 || n == 32; }

// H, J0, the GHASH key state and the AAD.
void Begin(GcmTemps& t, const uint8_t* key, int keyLength, const uint8_t* iv, const uint8_t* aad,
           int aadLength) {
  uint8_t zero[16] = {};
  AesEncryptBlock(zero, t.H, key, keyLength);
  std::memcpy(t.J0, iv, kGcmIvSize);
  StoreBe32(t.J0 + 12, 1);
  GhashInit(&t.gh, t.H);
  if (aadLength > 0) GhashUpdate(&t.gh, aad, aadLength);
  std::memcpy(t.counter, t.J0, 16);
  StoreBe32(t.counter + 12, 2);
}

// Counter mode over the text: the runs that can go through the one-pass form
// with the GHASH of the ciphertext, the rest after them. Sealing hashes out,
// opening hashes in; opening before the tag is checked, its caller clears out
// when the tag does not match.
void CryptAndHash(GcmTemps& t, const uint8_t* key, int keyLength, const uint8_t* in, int length,
                  uint8_t* out, bool seal) {
  if (length <= 0) return;
  int64_t done = AesGcmCtrGhashRuns(key, keyLength, t.counter, &t.gh, in, length, out, seal);
  if (done == length) return;
  // The ciphertext is hashed where it stands: after encrypting when sealing,
  // before decrypting when opening (out may be in).
  int rest = int(length - done);
  if (!seal) GhashUpdate(&t.gh, in + done, rest);
  AesCtrXor(key, keyLength, t.counter, in + done, rest, out + done);
  if (seal) GhashUpdate(&t.gh, out + done, rest);
}

// The lengths block; leaves S = GHASH in gh.Y and AES(key, J0) in EJ0.
void Finish(GcmTemps& t, const uint8_t* key, int keyLength, int aadLength, int length) {
  StoreBe64(t.lengths, uint64_t(aadLength) * 8);
  StoreBe64(t.lengths + 8, uint64_t(length) * 8);
  GhashUpdate(&t.gh, t.lengths, 16);
  AesEncryptBlock(t.J0, t.EJ0, key, keyLength);
}

}  // namespace

void AesGcmSealWithKeyLength(const uint8_t* key, int keyLength, const uint8_t* iv,
                             const uint8_t* aad, int aadLength, const uint8_t* plaintext,
                             int length, uint8_t* out, uint8_t* tag) {
  if (!tag) return;
  if (!key || !ValidKeyLength(keyLength) || !iv || aadLength < 0 || (!aad && aadLength > 0) ||
      length < 0 || ((!plaintext || !out) && length > 0)) {
    std::memset(tag, 0, kGcmTagSize);
    return;
  }
  GcmTemps t;
  Begin(t, key, keyLength, iv, aad, aadLength);
  CryptAndHash(t, key, keyLength, plaintext, length, out, true);
  Finish(t, key, keyLength, aadLength, length);
  for (int i = 0; i < kGcmTagSize; i++) tag[i] = t.EJ0[i] ^ t.gh.Y[i];
  SecureZero(&t, sizeof t);
}

bool AesGcmOpenWithKeyLength(const uint8_t* key, int keyLength, const uint8_t* iv,
                             const uint8_t* aad, int aadLength, const uint8_t* ciphertext,
                             int length, const uint8_t* tag, uint8_t* out) {
  if (!key || !iv || !tag || !ValidKeyLength(keyLength)) return false;
  if (aadLength < 0 || (!aad && aadLength > 0)) {
    if (out && length > 0) std::memset(out, 0, size_t(length));
    return false;
  }
  if (length < 0 || ((!ciphertext || !out) && length > 0)) return false;
  GcmTemps t;
  Begin(t, key, keyLength, iv, aad, aadLength);
  CryptAndHash(t, key, keyLength, ciphertext, length, out, false);
  Finish(t, key, keyLength, aadLength, length);
  uint8_t expect[kGcmTagSize];
  for (int i = 0; i < kGcmTagSize; i++) expect[i] = t.EJ0[i] ^ t.gh.Y[i];
  bool ok = ConstantTimeEqual(expect, tag, kGcmTagSize);
  if (!ok && out && length > 0) std::memset(out, 0, size_t(length));
  SecureZero(expect, sizeof expect);
  SecureZero(&t, sizeof t);
  return ok;
}

void Aes128GcmSeal(const uint8_t* key, const uint8_t* iv, const uint8_t* aad, int aadLength,
                   const uint8_t* plaintext, int length, uint8_t* out, uint8_t* tag) {
  AesGcmSealWithKeyLength(key, 16, iv, aad, aadLength, plaintext, length, out, tag);
}
void Aes256GcmSeal(const uint8_t* key, const uint8_t* iv, const uint8_t* aad, int aadLength,
                   const uint8_t* plaintext, int length, uint8_t* out, uint8_t* tag) {
  AesGcmSealWithKeyLength(key, 32, iv, aad, aadLength, plaintext, length, out, tag);
}
bool Aes128GcmOpen(const uint8_t* key, const uint8_t* iv, const uint8_t* aad, int aadLength,
                   const uint8_t* ciphertext, int length, const uint8_t* tag, uint8_t* out) {
  return AesGcmOpenWithKeyLength(key, 16, iv, aad, aadLength, ciphertext, length, tag, out);
}
bool Aes256GcmOpen(const uint8_t* key, const uint8_t* iv, const uint8_t* aad, int aadLength,
                   const uint8_t* ciphertext, int length, const uint8_t* tag, uint8_t* out) {
  return AesGcmOpenWithKeyLength(key, 32, iv, aad, aadLength, ciphertext, length, tag, out);
}

}  // namespace zulvar
