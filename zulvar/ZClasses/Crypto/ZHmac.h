// HMAC (RFC 2104) over SHA-256, SHA-384 and SHA-512, one-shot and streaming.
// Keys, intermediate digests and padded key blocks are zeroed after use.
#pragma once

#include <cstdint>

namespace zulvar {

// Hash kind stored in each context.
enum : uint8_t { kHmacKindSha256 = 2, kHmacKindSha384 = 3, kHmacKindSha512 = 4 };

struct ZHmacSha256Context {
  uint8_t outerPad[64];    // key block XOR 0x5c
  uint8_t innerState[32];  // inner SHA-256 chaining values, big-endian bytes
  uint8_t block[64];       // buffered message bytes
  int32_t fill;            // 0..63; anything else counts as 0
  int64_t bitCount;        // 8 x bytes absorbed by the inner hash, inner pad included
  uint8_t kind;            // always kHmacKindSha256
};

struct ZHmacSha512Context {
  uint8_t outerPad[128];   // key block XOR 0x5c
  uint64_t innerState[8];  // inner SHA-384/512 chaining values, host order
  uint8_t block[128];      // buffered message bytes
  int32_t fill;            // 0..127; anything else counts as 0
  uint64_t bitCount;       // 8 x bytes absorbed by the inner hash, inner pad included
  uint8_t kind;            // kHmacKindSha384 or kHmacKindSha512
};

// One-shot MACs into out (32, 48 or 64 bytes); a null out does nothing. A null
// key or negative key length is the empty key; null data or a length <= 0 is
// the empty message. out may be the same memory as data.
void HmacSha256(const void* key, int keyLength, const void* data, int length, uint8_t* out);
void HmacSha384(const void* key, int keyLength, const void* data, int length, uint8_t* out);
void HmacSha512(const void* key, int keyLength, const void* data, int length, uint8_t* out);

// Streaming SHA-256 HMAC: Init, any number of Updates, one Final (which leaves
// the context spent). Null context: nothing (Final zero-fills out).
void HmacSha256Init(ZHmacSha256Context* ctx, const void* key, int keyLength);
void HmacSha256Update(ZHmacSha256Context* ctx, const void* data, int length);
void HmacSha256Final(ZHmacSha256Context* ctx, uint8_t* out);
void HmacSha256FinalTo(ZHmacSha256Context* ctx, uint8_t* out, int outLength);
void HmacSha256Clear(ZHmacSha256Context* ctx);

// Streaming SHA-384/512 HMAC over one context type.
void HmacSha384Init(ZHmacSha512Context* ctx, const void* key, int keyLength);
void HmacSha512Init(ZHmacSha512Context* ctx, const void* key, int keyLength);
void HmacSha512InitKind(ZHmacSha512Context* ctx, const void* key, int keyLength, uint8_t kind);
void HmacSha512Update(ZHmacSha512Context* ctx, const void* data, int length);
void HmacSha384Final(ZHmacSha512Context* ctx, uint8_t* out);
void HmacSha512Final(ZHmacSha512Context* ctx, uint8_t* out);
void HmacSha512FinalTo(ZHmacSha512Context* ctx, uint8_t* out, int outLength);
void HmacSha512Clear(ZHmacSha512Context* ctx);

}  // namespace zulvar
