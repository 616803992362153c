/*
 * XORs each byte in before multiplying modulo 2^32, so even a single zero byte changes the hash.
 */
#include "ZClasses/Core/ZFnv1a.h"

namespace zulvar {

uint32_t Fnv1a32(const void* bytes, int32_t length) {
  uint32_t hash = kFnv1a32OffsetBasis;
  if (bytes == nullptr || length < 1) return hash;
  const unsigned char* p = static_cast<const unsigned char*>(bytes);
  for (int32_t i = 0; i < length; i++) {
    hash ^= p[i];
    hash *= kFnv1a32Prime;
  }
  return hash;
}

}  // namespace zulvar
