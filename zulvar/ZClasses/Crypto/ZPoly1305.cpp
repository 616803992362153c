/*
 * Computes a 16-byte one-time tag over a message that may arrive in pieces. Poly1305Init splits
 * the key into r and s, Poly1305Update multiplies whole blocks into the accumulator h and buffers
 * the rest, and Poly1305Finish pads the remainder, reduces h fully and adds s. The one-block and
 * vector paths leave h in the same partly carried limbs, so one update can mix them. Each tag
 * needs a fresh Poly1305Init, since finishing wipes r and s.
 */
#include "ZClasses/Crypto/ZPoly1305.h"

#include <cstring>

#include "ZClasses/Crypto/ZConstantTime.h"
#include "ZClasses/Crypto/ZCryptoBytes.h"
#include "ZClasses/Crypto/ZCryptoCpu.h"
#include "ZClasses/Platform/ZPlatformHeap.h"

namespace zulvar {

using namespace cryptobytes;

namespace {

constexpr uint32_t kMask26 = kPoly1305LimbMask;
// Each vector call first computes powers of r, so shorter updates stay on the one-block path.
constexpr int kAvx2MinBytes = 256;

// h * r with the 2^130 = 5 wrap, carried by Poly1305CarrySums.
inline void MulReduce(uint32_t* h, const uint32_t* r) {
  const uint64_t r0 = r[0], r1 = r[1], r2 = r[2], r3 = r[3], r4 = r[4];
  // Products of weight 2^130 or more wrap to the bottom times 5: h1 * r4 weighs 2^(26 + 104), so
  // it enters d[0] as h1 * s4.
  const uint64_t s1 = r1 * 5, s2 = r2 * 5, s3 = r3 * 5, s4 = r4 * 5;
  const uint64_t h0 = h[0], h1 = h[1], h2 = h[2], h3 = h[3], h4 = h[4];
  uint64_t d[5] = {h0 * r0 + h1 * s4 + h2 * s3 + h3 * s2 + h4 * s1,
                   h0 * r1 + h1 * r0 + h2 * s4 + h3 * s3 + h4 * s2,
                   h0 * r2 + h1 * r1 + h2 * r0 + h3 * s4 + h4 * s3,
                   h0 * r3 + h1 * r2 + h2 * r1 + h3 * r0 + h4 * s4,
                   h0 * r4 + h1 * r3 + h2 * r2 + h3 * r1 + h4 * r0};
  Poly1305CarrySums(d, h);
}

}  // namespace

void Poly1305Init(ZPoly1305* st, const uint8_t* key) {
  if (!st) return;
  std::memset(st, 0, sizeof *st);
  if (!key) return;
  uint32_t t0 = LoadLe32(key), t1 = LoadLe32(key + 4), t2 = LoadLe32(key + 8),
           t3 = LoadLe32(key + 12);
  // The clamping of r folded into the limb masks.
  st->r[0] = t0 & 0x3FFFFFF;
  st->r[1] = ((t0 >> 26) | (t1 << 6)) & 0x3FFFF03;
  st->r[2] = ((t1 >> 20) | (t2 << 12)) & 0x3FFC0FF;
  st->r[3] = ((t2 >> 14) | (t3 << 18)) & 0x3F03FFF;
  st->r[4] = (t3 >> 8) & 0x00FFFFF;
  for (int i = 0; i < 4; i++) st->s[i] = LoadLe32(key + 16 + 4 * i);
}

void Poly1305MulMod(uint32_t* out, const uint32_t* a, const uint32_t* b) {
  // Working in a local copy lets out be the same array as a or b.
  uint32_t t[5];
  std::memcpy(t, a, sizeof t);
  MulReduce(t, b);
  std::memcpy(out, t, sizeof t);
  SecureZero(t, sizeof t);
}

void Poly1305Blocks(ZPoly1305* st, const uint8_t* m, int length, uint32_t hibit) {
  uint32_t* h = st->h;
  while (length >= kPoly1305BlockSize) {
    // Limb k starts at bit 26k, hence the overlapping loads: limb 1 begins at bit 26, which is
    // byte 3, bit 2.
    h[0] += LoadLe32(m) & kMask26;
    h[1] += (LoadLe32(m + 3) >> 2) & kMask26;
    h[2] += (LoadLe32(m + 6) >> 4) & kMask26;
    h[3] += (LoadLe32(m + 9) >> 6) & kMask26;
    h[4] += (LoadLe32(m + 12) >> 8) | hibit;
    MulReduce(h, st->r);
    m += kPoly1305BlockSize;
    length -= kPoly1305BlockSize;
  }
}

void Poly1305Update(ZPoly1305* st, const void* data, int length) {
  if (!st || !data || length <= 0) return;
  const uint8_t* m = static_cast<const uint8_t*>(data);
  if (st->count > 0) {
    int take = kPoly1305BlockSize - st->count;
    if (take > length) take = length;
    std::memcpy(st->buffer + st->count, m, size_t(take));
    st->count += take;
    m += take;
    length -= take;
    if (st->count < kPoly1305BlockSize) return;
    Poly1305Blocks(st, st->buffer, kPoly1305BlockSize, kPoly1305HiBit);
    st->count = 0;
  }
  int full = length & ~(kPoly1305BlockSize - 1);
  if (full >= kAvx2MinBytes && CpuHasAvx2()) {
    // With AVX-512, eight blocks per step first; a last group of four on
    // AVX2 (the same sums, grouped differently).
    int done = CpuHasAvx512Ifma() ? Poly1305BlocksIfma(st->h, st, m, full)
               : CpuHasAvx512Vl()   ? Poly1305BlocksAvx512(st->h, st, m, full)
                                    : 0;
    // For full = 464 with AVX-512, the step above takes 384 bytes, this one 64, and the last 16 go
    // to Poly1305Blocks.
    done += Poly1305BlocksAvx2(st->h, st, m + done, full - done);
    m += done;
    length -= done;
    full -= done;
  }
  Poly1305Blocks(st, m, full, kPoly1305HiBit);
  m += full;
  length -= full;
  if (length > 0) {
    std::memcpy(st->buffer, m, size_t(length));
    st->count = length;
  }
}

void Poly1305Finish(ZPoly1305* st, uint8_t* tag) {
  if (!tag) return;
  if (!st) {
    std::memset(tag, 0, kPoly1305TagSize);
    return;
  }
  if (st->count > 0) {
    std::memset(st->buffer + st->count, 0, size_t(kPoly1305BlockSize - st->count));
    // The 1 byte right after the data marks its end, so the block is absorbed with a top bit of 0.
    st->buffer[st->count] = 1;
    Poly1305Blocks(st, st->buffer, kPoly1305BlockSize, 0);
  }
  uint32_t h0 = st->h[0], h1 = st->h[1], h2 = st->h[2], h3 = st->h[3], h4 = st->h[4], c;
  c = h1 >> 26; h1 &= kMask26; h2 += c;
  c = h2 >> 26; h2 &= kMask26; h3 += c;
  c = h3 >> 26; h3 &= kMask26; h4 += c;
  // The carry out of the top limb is worth 2^130, so it returns to limb 0 times 5.
  c = h4 >> 26; h4 &= kMask26; h0 += c * 5;
  c = h0 >> 26; h0 &= kMask26; h1 += c;

  // g = h + 5 - 2^130; it replaces h exactly when it does not go negative,
  // i.e. when h >= 2^130 - 5.
  uint32_t g0 = h0 + 5; c = g0 >> 26; g0 &= kMask26;
  uint32_t g1 = h1 + c; c = g1 >> 26; g1 &= kMask26;
  uint32_t g2 = h2 + c; c = g2 >> 26; g2 &= kMask26;
  uint32_t g3 = h3 + c; c = g3 >> 26; g3 &= kMask26;
  uint32_t g4 = h4 + c - (1u << 26);
  // Masks replace a branch, so timing does not depend on h. For h = 2^130 - 5 the carries give g4
  // = 0, g is chosen and the result is 0.
  uint32_t useG = (g4 >> 31) - 1;  // all ones when g4 is not negative
  h0 = (h0 & ~useG) | (g0 & useG);
  h1 = (h1 & ~useG) | (g1 & useG);
  h2 = (h2 & ~useG) | (g2 & useG);
  h3 = (h3 & ~useG) | (g3 & useG);
  h4 = (h4 & ~useG) | (g4 & useG);

  // Packs the limbs into 32-bit words; the two bits of h4 above 2^128 drop out, as the tag is
  // taken modulo 2^128.
  uint32_t w0 = h0 | (h1 << 26), w1 = (h1 >> 6) | (h2 << 20), w2 = (h2 >> 12) | (h3 << 14),
           w3 = (h3 >> 18) | (h4 << 8);
  uint64_t f = uint64_t(w0) + st->s[0];
  StoreLe32(tag, uint32_t(f));
  f = uint64_t(w1) + st->s[1] + (f >> 32);
  StoreLe32(tag + 4, uint32_t(f));
  f = uint64_t(w2) + st->s[2] + (f >> 32);
  StoreLe32(tag + 8, uint32_t(f));
  f = uint64_t(w3) + st->s[3] + (f >> 32);
  StoreLe32(tag + 12, uint32_t(f));

  SecureZero(st, sizeof *st);
}

bool Poly1305TagEqual(const uint8_t* a, const uint8_t* b, int length) {
  // A length of 0 gives false, so an empty comparison never counts as a match.
  if (!a || !b || length <= 0) return false;
  return ConstantTimeEqual(a, b, length);
}

}  // namespace zulvar
