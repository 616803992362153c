// AES counter mode with GCM's 32-bit counter.

#include <cstring>

#include "ZClasses/Crypto/ZAes.h"
#include "ZClasses/Crypto/ZAesGcm.h"
#include "ZClasses/Crypto/ZAesNi.h"
#include "ZClasses/Crypto/ZCryptoBytes.h"
#include "ZClasses/Crypto/ZCryptoCpu.h"
#include "ZClasses/Platform/ZPlatformHeap.h"

namespace zulvar {

using namespace cryptobytes;

namespace {

constexpr int kCounterOffset = 12;  // bytes 12..15: the 32-bit big-endian counter

// Unsigned addition gives the wrap: FFFFFFFF plus 1 stores 00000000.
inline void IncrementCounter(uint8_t* block, uint32_t by) {
  StoreBe32(block + kCounterOffset, LoadBe32(block + kCounterOffset) + by);
}

// The counter block with its last four bytes replaced by the counter c.
ZULVAR_AESNI inline __m128i CounterBlock(__m128i base, uint32_t c) {
  // Lane 3 is little-endian in memory, so the swap puts the top byte of c at byte 12; c = 2 is
  // stored as 00 00 00 02.
  return _mm_insert_epi32(base, int(__builtin_bswap32(c)), 3);
}

// Shared body of the two AES-NI forms: nr rounds of an expanded key.
ZULVAR_AESNI void CtrAesNi(const __m128i* rk, int nr, uint8_t* counterBlock, const uint8_t* in,
                           int length, uint8_t* out) {
  // Bytes 0..11 stay fixed; only lane 3 (bytes 12..15) changes per block.
  const __m128i base = _mm_loadu_si128(reinterpret_cast<const __m128i*>(counterBlock));
  uint32_t ctr = LoadBe32(counterBlock + kCounterOffset);
  // Three loops share at and ctr, each taking what the wider one left. A length of 200 uses one
  // 128-byte step, one 64-byte step and an 8-byte tail, advancing the counter by 8 + 4 + 1 = 13.
  int64_t n = length, at = 0;
  // Eight blocks in flight: AESENC has a latency of several cycles and the
  // processor issues one or two per cycle, so fewer leave the unit idle.
  while (n - at >= 128) {
    __m128i b[8];
#pragma GCC unroll 8
    for (int k = 0; k < 8; k++) b[k] = _mm_xor_si128(CounterBlock(base, ctr + uint32_t(k)), rk[0]);
    // Stops before rk[nr], because the final AES round differs and is done with the XOR into the
    // output.
    for (int r = 1; r < nr; r++) {
      const __m128i key = rk[r];
#pragma GCC unroll 8
      for (int k = 0; k < 8; k++) b[k] = _mm_aesenc_si128(b[k], key);
    }
    AesNiLastXor8(b, rk[nr], in + at, out + at);
    ctr += 8;
    at += 128;
  }
  while (n - at >= 64) {
    __m128i b0 = _mm_xor_si128(CounterBlock(base, ctr), rk[0]);
    __m128i b1 = _mm_xor_si128(CounterBlock(base, ctr + 1), rk[0]);
    __m128i b2 = _mm_xor_si128(CounterBlock(base, ctr + 2), rk[0]);
    __m128i b3 = _mm_xor_si128(CounterBlock(base, ctr + 3), rk[0]);
    for (int r = 1; r < nr; r++) {
      b0 = _mm_aesenc_si128(b0, rk[r]);
      b1 = _mm_aesenc_si128(b1, rk[r]);
      b2 = _mm_aesenc_si128(b2, rk[r]);
      b3 = _mm_aesenc_si128(b3, rk[r]);
    }
    b0 = _mm_aesenclast_si128(b0, rk[nr]);
    b1 = _mm_aesenclast_si128(b1, rk[nr]);
    b2 = _mm_aesenclast_si128(b2, rk[nr]);
    b3 = _mm_aesenclast_si128(b3, rk[nr]);
    const __m128i* src = reinterpret_cast<const __m128i*>(in + at);
    __m128i* dst = reinterpret_cast<__m128i*>(out + at);
    // All four input blocks are loaded before the first store, so out may be the same buffer as
    // in.
    __m128i i0 = _mm_loadu_si128(src), i1 = _mm_loadu_si128(src + 1),
            i2 = _mm_loadu_si128(src + 2), i3 = _mm_loadu_si128(src + 3);
    _mm_storeu_si128(dst, _mm_xor_si128(i0, b0));
    _mm_storeu_si128(dst + 1, _mm_xor_si128(i1, b1));
    _mm_storeu_si128(dst + 2, _mm_xor_si128(i2, b2));
    _mm_storeu_si128(dst + 3, _mm_xor_si128(i3, b3));
    ctr += 4;
    at += 64;
  }
  // _mm_store_si128 requires a 16-byte aligned address.
  alignas(16) uint8_t ks[16];
  while (at < n) {
    _mm_store_si128(reinterpret_cast<__m128i*>(ks), AesNiEncrypt(CounterBlock(base, ctr), rk, nr));
    int64_t take = n - at < 16 ? n - at : 16;
    for (int64_t i = 0; i < take; i++) out[at + i] = in[at + i] ^ ks[i];
    // A partial block still uses up a whole counter value, and its unused keystream is dropped. A
    // text split over several calls therefore continues correctly only if every piece but the last
    // is a multiple of 16 bytes.
    ctr++;
    at += take;
  }
  StoreBe32(counterBlock + kCounterOffset, ctr);
  SecureZero(ks, sizeof ks);
}

}  // namespace

// Copy k gets the counter plus k, so the first block is unchanged. A counter of FFFFFFFE yields
// FFFFFFFE, FFFFFFFF, 00000000 and 00000001.
void CtrBlocks4(const uint8_t* counterBlock, uint8_t* out4) {
  if (!counterBlock || !out4) return;
  for (uint32_t k = 0; k < 4; k++) {
    std::memcpy(out4 + 16 * k, counterBlock, 16);
    IncrementCounter(out4 + 16 * k, k);
  }
}

// Executes AES-NI instructions without testing for them, so the caller must check the processor
// first, as AesCtrXor does. Null pointers or a length below 1 leave counterBlock and out
// unchanged.
ZULVAR_AESNI void Aes128CtrAesNi(const uint8_t* key, uint8_t* counterBlock, const uint8_t* in,
                                 int length, uint8_t* out) {
  if (length < 1 || !key || !counterBlock || !in || !out) return;
  // Ten rounds need eleven round keys, the extra one being XORed in before the first round.
  __m128i rk[11];
  Aes128ExpandKeyAesNi(key, rk);
  CtrAesNi(rk, 10, counterBlock, in, length, out);
  SecureZero(rk, sizeof rk);
}

ZULVAR_AESNI void Aes256CtrAesNi(const uint8_t* key, uint8_t* counterBlock, const uint8_t* in,
                                 int length, uint8_t* out) {
  if (length < 1 || !key || !counterBlock || !in || !out) return;
  // Fourteen rounds and the initial XOR need fifteen round keys.
  __m128i rk[15];
  Aes256ExpandKeyAesNi(key, rk);
  CtrAesNi(rk, 14, counterBlock, in, length, out);
  SecureZero(rk, sizeof rk);
}

void AesCtrXor(const uint8_t* key, int keyLength, const uint8_t* counterBlock, const uint8_t* in,
               int length, uint8_t* out) {
  if (length <= 0 || !key || !counterBlock || !in || !out) return;
  uint8_t ctr[16];
  // The AES-NI forms and the loop below both advance the counter, so they work on a copy and the
  // caller's block stays as it was.
  std::memcpy(ctr, counterBlock, 16);
  // 24-byte keys have no bulk form here and take the block-by-block loop even when AES-NI is
  // present.
  if (CpuHasAesNi() && (keyLength == 16 || keyLength == 32)) {
    if (keyLength == 16)
      Aes128CtrAesNi(key, ctr, in, length, out);
    else
      Aes256CtrAesNi(key, ctr, in, length, out);
    SecureZero(ctr, sizeof ctr);
    return;
  }
  uint8_t ks[16];
  // A 64-bit index keeps at += 16 from overflowing when length is close to the largest int.
  for (int64_t at = 0; at < length; at += 16) {
    AesEncryptBlock(ctr, ks, key, keyLength);
    int64_t take = length - at < 16 ? length - at : 16;
    for (int64_t i = 0; i < take; i++) out[at + i] = in[at + i] ^ ks[i];
    IncrementCounter(ctr, 1);
  }
  SecureZero(ks, sizeof ks);
  SecureZero(ctr, sizeof ctr);
}

}  // namespace zulvar
