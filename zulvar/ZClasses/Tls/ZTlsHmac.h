// Internal: the two HMACs of the TLS key schedules behind one shape, so the
// SHA-256 and SHA-384 twins share one body. A keyed state is copied for each
// block so the key is absorbed once; callers wipe every copy (Clear).
#pragma once

#include <cstdint>

#include "ZClasses/Crypto/ZHmac.h"

namespace zulvar {
namespace tlshmac {

struct Sha256Mac {
  static constexpr int kLength = 32;
  using Context = ZHmacSha256Context;
  static void Init(Context* c, const void* key, int keyLength) { HmacSha256Init(c, key, keyLength); }
  static void Update(Context* c, const void* data, int length) { HmacSha256Update(c, data, length); }
  static void Final(Context* c, uint8_t* out) { HmacSha256Final(c, out); }
  static void Clear(Context* c) { HmacSha256Clear(c); }
  static void Once(const void* key, int keyLength, const void* data, int length, uint8_t* out) {
    HmacSha256(key, keyLength, data, length, out);
  }
};

struct Sha384Mac {
  static constexpr int kLength = 48;
  using Context = ZHmacSha512Context;
  static void Init(Context* c, const void* key, int keyLength) { HmacSha384Init(c, key, keyLength); }
  static void Update(Context* c, const void* data, int length) { HmacSha512Update(c, data, length); }
  static void Final(Context* c, uint8_t* out) { HmacSha384Final(c, out); }
  static void Clear(Context* c) { HmacSha512Clear(c); }
  static void Once(const void* key, int keyLength, const void* data, int length, uint8_t* out) {
    HmacSha384(key, keyLength, data, length, out);
  }
};

}  // namespace tlshmac
}  // namespace zulvar
