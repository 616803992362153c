// GCM's counter mode and GHASH in one pass over whole 128-byte runs: each run
// encrypts eight counter blocks while the carry-less unit multiplies the
// eight ciphertext blocks of the previous run (sealing) or of this run
// (opening) by H^8 .. H^1, one multiplication between two AES rounds. Done one
// after the other, the two loops each leave the other unit idle; side by side
// they overlap.

#include "ZClasses/Crypto/ZAesGcm.h"

#include "ZClasses/Crypto/ZAesNi.h"
#include "ZClasses/Crypto/ZCryptoBytes.h"
#include "ZClasses/Crypto/ZCryptoCpu.h"
#include "ZClasses/Crypto/ZGhash.h"
#include "ZClasses/Crypto/ZGhashClmul.h"
#include "ZClasses/Platform/ZPlatformHeap.h"

namespace zulvar {

using namespace cryptobytes;

#define ZULVAR_AES_CLMUL __attribute__((target("avx,aes,pclmul,sse4.1,ssse3")))

namespace {

constexpr int kRun = 128;
constexpr int kCounterOffset = 12;

// One run of eight blocks: out = in XOR the keystream of counters ctr ..
// ctr + 7 under kRounds rounds of rk, and, with kHash, y = (y ^ X1) H^8 ^ ...
// ^ X8 H over the eight blocks at hashed, one multiplication after each of the
// first eight rounds. The blocks to hash are all read before out is written
// (hashed may be in, and in may be out).
template <int kRounds, bool kHash>
ZULVAR_AES_CLMUL inline void Run(const __m128i* rk, __m128i base, uint32_t ctr,
                                 const uint8_t (*powers)[16], const uint8_t* hashed, __m128i& y,
                                 const uint8_t* in, uint8_t* out) {
  __m128i b[8];
#pragma GCC unroll 8
  for (int k = 0; k < 8; k++)
    b[k] = _mm_xor_si128(_mm_insert_epi32(base, int(__builtin_bswap32(ctr + uint32_t(k))), 3), rk[0]);
  __m128i lo = _mm_setzero_si128(), hi = lo, mid = lo;
#pragma GCC unroll 16
  for (int r = 1; r < kRounds; r++) {
#pragma GCC unroll 8
    for (int k = 0; k < 8; k++) b[k] = _mm_aesenc_si128(b[k], rk[r]);
    if (kHash && r <= 8) {
      __m128i x = LoadRev(hashed + 16 * (r - 1));
      if (r == 1) x = _mm_xor_si128(x, y);
      MulAcc(x, _mm_loadu_si128(reinterpret_cast<const __m128i*>(powers[r - 1])), lo, hi, mid);
    }
  }
  if (kHash) y = Reduce(lo, hi, mid);
  AesNiLastXor8(b, rk[kRounds], in, out);
}

// The whole runs of in. Sealing hashes each run's output during the next run
// and the last one after the loop; opening hashes each run's input during
// that run.
template <int kRounds>
ZULVAR_AES_CLMUL int64_t Runs(const __m128i* rk, uint8_t* counterBlock, ZGhashState* gh,
                              const uint8_t* in, int64_t length, uint8_t* out, bool seal) {
  const __m128i base = _mm_loadu_si128(reinterpret_cast<const __m128i*>(counterBlock));
  uint32_t ctr = LoadBe32(counterBlock + kCounterOffset);
  __m128i y = LoadRev(gh->Y);
  const int64_t runs = length / kRun;
  for (int64_t run = 0; run < runs; run++, ctr += 8) {
    const uint8_t* src = in + run * kRun;
    uint8_t* dst = out + run * kRun;
    if (!seal)
      Run<kRounds, true>(rk, base, ctr, gh->powers, src, y, src, dst);
    else if (run > 0)
      Run<kRounds, true>(rk, base, ctr, gh->powers, dst - kRun, y, src, dst);
    else
      Run<kRounds, false>(rk, base, ctr, gh->powers, nullptr, y, src, dst);
  }
  if (seal && runs > 0) {
    const uint8_t* last = out + (runs - 1) * kRun;
    __m128i lo = _mm_setzero_si128(), hi = lo, mid = lo;
    MulAcc(_mm_xor_si128(y, LoadRev(last)), _mm_loadu_si128(reinterpret_cast<const __m128i*>(gh->powers[0])), lo, hi, mid);
#pragma GCC unroll 7
    for (int k = 1; k < 8; k++)
      MulAcc(LoadRev(last + 16 * k), _mm_loadu_si128(reinterpret_cast<const __m128i*>(gh->powers[k])), lo, hi, mid);
    y = Reduce(lo, hi, mid);
  }
  StoreRev(gh->Y, y);
  StoreBe32(counterBlock + kCounterOffset, ctr);
  return runs * kRun;
}

}  // namespace

ZULVAR_AES_CLMUL int64_t AesGcmCtrGhashRuns(const uint8_t* key, int keyLength,
                                            uint8_t* counterBlock, ZGhashState* gh,
                                            const uint8_t* in, int64_t length, uint8_t* out,
                                            bool seal) {
  if (!key || !counterBlock || !gh || !in || !out || length < kRun) return 0;
  if (!gh->clmul || !CpuHasAesNi() || !CpuHasAvx() || (keyLength != 16 && keyLength != 32))
    return 0;
  __m128i rk[15];
  int64_t done;
  if (keyLength == 16) {
    Aes128ExpandKeyAesNi(key, rk);
    done = Runs<10>(rk, counterBlock, gh, in, length, out, seal);
  } else {
    Aes256ExpandKeyAesNi(key, rk);
    done = Runs<14>(rk, counterBlock, gh, in, length, out, seal);
  }
  SecureZero(rk, sizeof rk);
  return done;
}

}  // namespace zulvar
