/*
 * Bounds the request, has the platform generator fill the buffer, and wipes any partial output on
 * failure.
 */
#include "ZClasses/Crypto/ZCryptoRandom.h"

#include <cstring>

#include "ZClasses/Platform/ZPlatformRandom.h"

namespace zulvar {

bool CryptoRandomBytes(void* buffer, int length) {
  if (!buffer || length < 1 || length > kCryptoRandomMax) return false;
  if (RandomBytes(buffer, length)) return true;
  std::memset(buffer, 0, size_t(length));
  return false;
}

}  // namespace zulvar
