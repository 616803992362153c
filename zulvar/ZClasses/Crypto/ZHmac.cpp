/*
 * Computes HMAC in two passes: a hash over the inner-padded key and the message, then a hash over
 * the outer-padded key and the first digest. Init absorbs the inner pad at once and keeps the
 * outer pad for later, Update feeds the inner hash, and Final closes it and runs the outer one.
 * The SHA-256 half drives the block function itself, while the SHA-384/512 half copies its state
 * into a ZSha512Context and back. Streaming callers should end with Clear, because Final leaves
 * outerPad in the context.
 */
#include "ZClasses/Crypto/ZHmac.h"

#include <cstring>

#include "ZClasses/Crypto/ZConstantTime.h"
#include "ZClasses/Platform/ZPlatformHeap.h"
#include "ZClasses/Crypto/ZCryptoBytes.h"
#include "ZClasses/Crypto/ZMdBlocks.h"
#include "ZClasses/Crypto/ZSha256.h"
#include "ZClasses/Crypto/ZSha512.h"

namespace zulvar {

using namespace cryptobytes;

namespace {

constexpr int kBlock256 = 64;
constexpr int kBlock512 = 128;
constexpr uint8_t kInnerPad = 0x36;
constexpr uint8_t kOuterPad = 0x5c;

// HMAC's key block: the key itself when it fits in one hash block, else its
// digest; zero-padded to the block length.
void KeyBlock256(const void* key, int keyLength, uint8_t* kb) {
  // Zeroing first supplies the padding and makes a missing key an all-zero block.
  std::memset(kb, 0, kBlock256);
  if (!key || keyLength <= 0) return;
  // A 64-byte key is used as it is; a 65-byte key becomes 32 digest bytes followed by 32 zeros.
  if (keyLength <= kBlock256)
    std::memcpy(kb, key, size_t(keyLength));
  else
    Sha256(key, keyLength, kb);
}

void KeyBlock512(const void* key, int keyLength, uint8_t kind, uint8_t* kb) {
  std::memset(kb, 0, kBlock512);
  if (!key || keyLength <= 0) return;
  if (keyLength <= kBlock512) {
    std::memcpy(kb, key, size_t(keyLength));
    return;
  }
  uint64_t w[8];
  // A long key is hashed with the MAC's own hash: 6 words give 48 bytes and 80 zeros, 8 words give
  // 64 bytes and 64 zeros.
  int words = kind == kHmacKindSha384 ? 6 : 8;
  if (words == 6)
    Sha384Words(key, keyLength, w);
  else
    Sha512Words(key, keyLength, w);
  Sha512WordsToBytes(w, words, kb);
  SecureZero(w, sizeof w);
}

}  // namespace

// ---- SHA-256 ----

void HmacSha256Init(ZHmacSha256Context* ctx, const void* key, int keyLength) {
  if (!ctx) return;
  ctx->kind = kHmacKindSha256;
  ctx->fill = 0;
  std::memset(ctx->block, 0, sizeof ctx->block);
  ZSha256Context iv;
  Sha256Init(&iv);
  // Only the starting chaining values are taken from iv; buffering and counting happen in ctx.
  std::memcpy(ctx->innerState, iv.state, 32);
  uint8_t kb[kBlock256], pad[kBlock256];
  KeyBlock256(key, keyLength, kb);
  for (int i = 0; i < kBlock256; i++) {
    ctx->outerPad[i] = kb[i] ^ kOuterPad;
    pad[i] = kb[i] ^ kInnerPad;
  }
  // The pad is exactly one block, so it is compressed directly and fill stays 0.
  Sha256Block(pad, ctx->innerState);
  // The hashed length must include the pad block: a 3-byte message ends with 512 + 24 = 536 bits.
  ctx->bitCount = kBlock256 * 8;
  SecureZero(kb, sizeof kb);
  SecureZero(pad, sizeof pad);
}

void HmacSha256Update(ZHmacSha256Context* ctx, const void* data, int length) {
  if (!ctx || !data || length <= 0) return;
  // Widening before the multiplication matters: 2^28 bytes times 8 is 2^31, too large for an int.
  ctx->bitCount += int64_t(length) * 8;
  mdblocks::Absorb<kBlock256>(ctx->block, &ctx->fill, static_cast<const uint8_t*>(data), length,
                              [&](const uint8_t* b) { Sha256Block(b, ctx->innerState); });
}

void HmacSha256FinalTo(ZHmacSha256Context* ctx, uint8_t* out, int outLength) {
  if (!out || outLength <= 0) return;
  if (outLength > 32) outLength = 32;
  if (!ctx) {
    std::memset(out, 0, size_t(outLength));
    return;
  }
  int fill = (ctx->fill < 0 || ctx->fill >= kBlock256) ? 0 : ctx->fill;
  // Closes the inner hash. SHA-256 keeps the last 8 bytes of a 64-byte block for the bit count,
  // hence 56.
  mdblocks::Finish<kBlock256, 56>(
      ctx->block, fill, [&](const uint8_t* b) { Sha256Block(b, ctx->innerState); },
      [&](uint8_t* b) { Sha256WriteLength(b, uint64_t(ctx->bitCount)); });
  SecureZero(ctx->block, sizeof ctx->block);
  ctx->fill = 0;
  uint8_t outer[kBlock256 + 32], mac[32];
  std::memcpy(outer, ctx->outerPad, kBlock256);
  std::memcpy(outer + kBlock256, ctx->innerState, 32);
  Sha256(outer, sizeof outer, mac);
  // A shorter outLength receives the leading bytes of the full MAC.
  std::memcpy(out, mac, size_t(outLength));
  SecureZero(outer, sizeof outer);
  SecureZero(mac, sizeof mac);
}

void HmacSha256Final(ZHmacSha256Context* ctx, uint8_t* out) { HmacSha256FinalTo(ctx, out, 32); }

void HmacSha256Clear(ZHmacSha256Context* ctx) {
  if (ctx) SecureZero(ctx, sizeof *ctx);
}

void HmacSha256(const void* key, int keyLength, const void* data, int length, uint8_t* out) {
  if (!out) return;
  ZHmacSha256Context ctx;
  HmacSha256Init(&ctx, key, keyLength);
  HmacSha256Update(&ctx, data, length);
  HmacSha256Final(&ctx, out);
  HmacSha256Clear(&ctx);
}

// ---- SHA-384 / SHA-512 ----

void HmacSha512InitKind(ZHmacSha512Context* ctx, const void* key, int keyLength, uint8_t kind) {
  if (!ctx) return;
  // Any unknown kind falls back to SHA-512, so the stored kind is one of two values.
  if (kind != kHmacKindSha384) kind = kHmacKindSha512;
  ctx->kind = kind;
  ctx->fill = 0;
  std::memset(ctx->block, 0, sizeof ctx->block);
  ZSha512Context iv;
  if (kind == kHmacKindSha384) Sha384Init(&iv); else Sha512Init(&iv);
  std::memcpy(ctx->innerState, iv.state, sizeof ctx->innerState);
  uint8_t kb[kBlock512], pad[kBlock512];
  KeyBlock512(key, keyLength, kind, kb);
  for (int i = 0; i < kBlock512; i++) {
    ctx->outerPad[i] = kb[i] ^ kOuterPad;
    pad[i] = kb[i] ^ kInnerPad;
  }
  Sha512Block(pad, ctx->innerState);
  ctx->bitCount = kBlock512 * 8;
  SecureZero(kb, sizeof kb);
  SecureZero(pad, sizeof pad);
}

void HmacSha384Init(ZHmacSha512Context* ctx, const void* key, int keyLength) {
  HmacSha512InitKind(ctx, key, keyLength, kHmacKindSha384);
}
void HmacSha512Init(ZHmacSha512Context* ctx, const void* key, int keyLength) {
  HmacSha512InitKind(ctx, key, keyLength, kHmacKindSha512);
}

namespace {

// The inner hash as a ZSha512Context, and back.
void ToSha(const ZHmacSha512Context* h, ZSha512Context* s) {
  std::memcpy(s->state, h->innerState, sizeof s->state);
  s->bitCount = h->bitCount;
  std::memcpy(s->block, h->block, sizeof s->block);
  s->fill = (h->fill < 0 || h->fill >= kBlock512) ? 0 : h->fill;
  // The digest size is derived from kind, which is why FromSha has nothing to copy back for it.
  s->digestWords = h->kind == kHmacKindSha384 ? 6 : 8;
}
void FromSha(const ZSha512Context* s, ZHmacSha512Context* h) {
  std::memcpy(h->innerState, s->state, sizeof h->innerState);
  h->bitCount = s->bitCount;
  std::memcpy(h->block, s->block, sizeof h->block);
  h->fill = s->fill;
}

}  // namespace

// Feeds the inner SHA-384/512 hash.
static void HmacSha512Absorb(ZHmacSha512Context* ctx, const void* data, int length) {
  ZSha512Context s;
  ToSha(ctx, &s);
  Sha512Update(&s, data, length);
  FromSha(&s, ctx);
  // The temporary holds chaining values and buffered message bytes, so it is wiped after each
  // call.
  SecureZero(&s, sizeof s);
}

void HmacSha512Update(ZHmacSha512Context* ctx, const void* data, int length) {
  if (!ctx || !data || length <= 0) return;
  if (ctx->fill < 0 || ctx->fill >= kBlock512) ctx->fill = 0;
  HmacSha512Absorb(ctx, data, length);
}

void HmacSha512FinalTo(ZHmacSha512Context* ctx, uint8_t* out, int outLength) {
  if (!out || outLength <= 0) return;
  if (outLength > 64) outLength = 64;
  // Without a context the kind is unknown, so up to 64 bytes are zeroed, even for a SHA-384
  // caller.
  if (!ctx) {
    std::memset(out, 0, size_t(outLength));
    return;
  }
  const int words = ctx->kind == kHmacKindSha384 ? 6 : 8;
  ZSha512Context s;
  ToSha(ctx, &s);
  Sha512Final(&s);
  FromSha(&s, ctx);
  uint8_t outer[kBlock512 + 64];
  std::memcpy(outer, ctx->outerPad, kBlock512);
  // For SHA-384 only 48 bytes are written after the pad. The last 16 bytes of outer stay unset,
  // and the outer hash below stops before them: 128 + 48 = 176 bytes, against 192 for SHA-512.
  Sha512WordsToBytes(s.state, words, outer + kBlock512);
  uint64_t w[8];
  if (words == 6)
    Sha384Words(outer, kBlock512 + 48, w);
  else
    Sha512Words(outer, kBlock512 + 64, w);
  uint8_t mac[64];
  Sha512WordsToBytes(w, words, mac);
  // A SHA-384 context asked for 64 bytes writes 48 and leaves the rest of out untouched.
  if (outLength > words * 8) outLength = words * 8;
  std::memcpy(out, mac, size_t(outLength));
  SecureZero(&s, sizeof s);
  SecureZero(outer, sizeof outer);
  SecureZero(w, sizeof w);
  SecureZero(mac, sizeof mac);
}

// The length passed here only truncates; the hash comes from the kind set at Init. On a SHA-512
// context this yields the first 48 bytes of the SHA-512 MAC, not a SHA-384 MAC.
void HmacSha384Final(ZHmacSha512Context* ctx, uint8_t* out) { HmacSha512FinalTo(ctx, out, 48); }
void HmacSha512Final(ZHmacSha512Context* ctx, uint8_t* out) { HmacSha512FinalTo(ctx, out, 64); }

// Wipes outerPad too, from which the key block could be recovered by XOR with the pad constant.
void HmacSha512Clear(ZHmacSha512Context* ctx) {
  if (ctx) SecureZero(ctx, sizeof *ctx);
}

void HmacSha384(const void* key, int keyLength, const void* data, int length, uint8_t* out) {
  if (!out) return;
  ZHmacSha512Context ctx;
  HmacSha384Init(&ctx, key, keyLength);
  HmacSha512Update(&ctx, data, length);
  HmacSha384Final(&ctx, out);
  HmacSha512Clear(&ctx);
}

// As in the other one-shot calls, out is first written in Final, after the data has been absorbed,
// which is what lets the two share memory.
void HmacSha512(const void* key, int keyLength, const void* data, int length, uint8_t* out) {
  if (!out) return;
  ZHmacSha512Context ctx;
  HmacSha512Init(&ctx, key, keyLength);
  HmacSha512Update(&ctx, data, length);
  HmacSha512Final(&ctx, out);
  HmacSha512Clear(&ctx);
}

}  // namespace zulvar
