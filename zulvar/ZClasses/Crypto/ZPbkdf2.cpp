/*
 * Derives outLength key bytes from a password and salt, 32 bytes at a time. Pbkdf2 checks the
 * limits, copies both inputs, then runs one chain of PRF calls per output block and XORs the
 * chain's results together. Pbkdf2HmacSha256 is the same with HmacSha256 plugged in.
 */
#include "ZClasses/Crypto/ZPbkdf2.h"

#include <cstring>

#include "ZClasses/Core/ZAlloc.h"
#include "ZClasses/Core/ZByteArray.h"
#include "ZClasses/Crypto/ZCryptoBytes.h"
#include "ZClasses/Crypto/ZHmac.h"
#include "ZClasses/Platform/ZPlatformHeap.h"

namespace zulvar {

namespace {
constexpr int kPrfSize = 32;
}  // namespace

bool Pbkdf2(Pbkdf2Prf prf, const void* password, int passwordLength, const void* salt,
            int saltLength, int iterations, uint8_t* out, int outLength) {
  // This check comes first because the later failure paths zero out over outLength bytes.
  if (!out || outLength < 1 || outLength > kPbkdf2MaxOut) return false;
  if (!prf || iterations < 1 || iterations > kPbkdf2MaxIterations) {
    std::memset(out, 0, size_t(outLength));
    return false;
  }
  if (!password || passwordLength < 0) passwordLength = 0;
  if (!salt || saltLength < 0) saltLength = 0;
  if (saltLength > kPbkdf2MaxSalt) {
    std::memset(out, 0, size_t(outLength));
    return false;
  }
  // A private copy of the password, wiped before release.
  ZByteArray pw;
  if (passwordLength > 0) {
    pw = ZByteArray(password, passwordLength);
    if (pw.Size() != passwordLength) {
      std::memset(out, 0, size_t(outLength));
      return false;
    }
  }
  const size_t saltBufSize = size_t(saltLength) + 4;  // salt || INT(i)
  uint8_t* saltBuf = static_cast<uint8_t*>(ZAlloc(saltBufSize));
  if (!saltBuf) {
    pw.Wipe();
    std::memset(out, 0, size_t(outLength));
    return false;
  }
  if (saltLength > 0) std::memcpy(saltBuf, salt, size_t(saltLength));
  std::memset(out, 0, size_t(outLength));

  uint8_t U[kPrfSize], T[kPrfSize];
  // Rounds up: 40 bytes need (40 + 31) / 32 = 2 blocks, and the second one supplies only 8.
  const int64_t blocks = (int64_t(outLength) + kPrfSize - 1) / kPrfSize;
  for (int64_t i = 1; i <= blocks; i++) {
    // Block numbers start at 1 and overwrite just the last four bytes, so the salt is copied only
    // once.
    cryptobytes::StoreBe32(saltBuf + saltLength, uint32_t(i));
    prf(pw.Data(), passwordLength, saltBuf, int(saltBufSize), U);
    std::memcpy(T, U, kPrfSize);
    // The call above was iteration 1, so with iterations = 1 this loop does not run and T is
    // simply U.
    for (int j = 2; j <= iterations; j++) {
      prf(pw.Data(), passwordLength, U, kPrfSize, U);  // in place
      for (int k = 0; k < kPrfSize; k++) T[k] ^= U[k];
    }
    int64_t offset = (i - 1) * kPrfSize;
    int64_t take = int64_t(outLength) - offset < kPrfSize ? int64_t(outLength) - offset : kPrfSize;
    std::memcpy(out + offset, T, size_t(take));
  }
  // Password copy, chain values and salt buffer are cleared before the memory is given back.
  pw.Wipe();
  SecureZero(U, sizeof U);
  SecureZero(T, sizeof T);
  SecureZero(saltBuf, saltBufSize);
  ZFree(saltBuf);
  return true;
}

bool Pbkdf2HmacSha256(const void* password, int passwordLength, const void* salt,
                      int saltLength, int iterations, uint8_t* out, int outLength) {
  return Pbkdf2(HmacSha256, password, passwordLength, salt, saltLength, iterations, out,
                outLength);
}

}  // namespace zulvar
