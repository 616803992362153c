// The SHA-512 compression for the vector paths, two blocks at a time
// (internal). Included once by ZSha512Avx2.cpp and once by ZSha512Avx512.cpp:
// each first defines ZSHA512_ISA (the target string for its instruction sets)
// and, in zulvar's anonymous namespace, SmallSigma0 and SmallSigma1 on four
// 64-bit lanes; the AVX-512 file has rotates and three-way logic for them.
//
// The 80 rounds run in general registers, rorx and andn taking the copies and
// flag writes of plain rotates off the round. The message schedule runs on
// the vector unit for two blocks at once: register j holds words 2j and
// 2j + 1 of the first block in its low half and of the second in its high
// half, so each step makes two words of both blocks from registers already in
// place (no lane crossing) and its chain is one small sigma and an addition.
// The steps are written between the first block's rounds, 16 words ahead of
// the round that needs them, so they overlap; the second block's rounds then
// only read the sums. A schedule computed whole before its rounds costs as much
// as the rounds themselves: its serial chain fills the reorder window.
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "ZClasses/Crypto/ZSha512Constants.h"
#include "ZClasses/Platform/ZPlatformHeap.h"

#define ZSHA512_INLINE __attribute__((target(ZSHA512_ISA), always_inline)) inline

namespace zulvar {
namespace {

struct Sha512Vars {
  uint64_t a, b, c, d, e, f, g, h;
};

ZSHA512_INLINE uint64_t Rotr(uint64_t x, int n) { return (x >> n) | (x << (64 - n)); }

// One round with the state names rotated by the caller. The two halves of Ch
// have no bit in common, so they are added one by one rather than combined;
// Maj uses this round's a ^ b and the previous round's (which is b ^ c here).
ZSHA512_INLINE void PairRound(uint64_t a, uint64_t b, uint64_t& d, uint64_t e, uint64_t f,
                              uint64_t g, uint64_t& h, uint64_t& ab, uint64_t wk) {
  uint64_t t = h + wk + (e & f) + (~e & g) + (Rotr(e, 14) ^ Rotr(e, 18) ^ Rotr(e, 41));
  uint64_t bc = ab;
  ab = a ^ b;
  d += t;
  h = t + (Rotr(a, 28) ^ Rotr(a, 34) ^ Rotr(a, 39)) + ((ab & bc) ^ b);
}

// The sum of constant and word i of the block in lane (0 or 1) of the schedule.
constexpr int PairSlot(int i, int lane) { return (i / 2) * 4 + lane * 2 + (i % 2); }

ZSHA512_INLINE void EightRounds(Sha512Vars& v, uint64_t& ab, const uint64_t* wk, int i, int lane) {
  PairRound(v.a, v.b, v.d, v.e, v.f, v.g, v.h, ab, wk[PairSlot(i, lane)]);
  PairRound(v.h, v.a, v.c, v.d, v.e, v.f, v.g, ab, wk[PairSlot(i + 1, lane)]);
  PairRound(v.g, v.h, v.b, v.c, v.d, v.e, v.f, ab, wk[PairSlot(i + 2, lane)]);
  PairRound(v.f, v.g, v.a, v.b, v.c, v.d, v.e, ab, wk[PairSlot(i + 3, lane)]);
  PairRound(v.e, v.f, v.h, v.a, v.b, v.c, v.d, ab, wk[PairSlot(i + 4, lane)]);
  PairRound(v.d, v.e, v.g, v.h, v.a, v.b, v.c, ab, wk[PairSlot(i + 5, lane)]);
  PairRound(v.c, v.d, v.f, v.g, v.h, v.a, v.b, ab, wk[PairSlot(i + 6, lane)]);
  PairRound(v.b, v.c, v.e, v.f, v.g, v.h, v.a, ab, wk[PairSlot(i + 7, lane)]);
}

// Step s makes words 16 + 2s and 17 + 2s of both blocks; x[s % 8] held words
// 2s and 2s + 1 and takes the new ones.
ZSHA512_INLINE void ScheduleStep(__m256i* x, int s, uint64_t* wk) {
  __m256i w16 = x[s & 7];
  __m256i w15 = _mm256_alignr_epi8(x[(s + 1) & 7], w16, 8);
  __m256i w7 = _mm256_alignr_epi8(x[(s + 5) & 7], x[(s + 4) & 7], 8);
  __m256i n = _mm256_add_epi64(_mm256_add_epi64(w16, w7),
                               _mm256_add_epi64(SmallSigma0(w15), SmallSigma1(x[(s + 7) & 7])));
  x[s & 7] = n;
  const __m256i* k = reinterpret_cast<const __m256i*>(kSha512KPairs.v) + 8 + s;
  _mm256_store_si256(reinterpret_cast<__m256i*>(wk) + 8 + s, _mm256_add_epi64(n, _mm256_load_si256(k)));
}

ZSHA512_INLINE void AddToState(Sha512Vars& v, uint64_t* state) {
  v.a = state[0] += v.a;
  v.b = state[1] += v.b;
  v.c = state[2] += v.c;
  v.d = state[3] += v.d;
  v.e = state[4] += v.e;
  v.f = state[5] += v.f;
  v.g = state[6] += v.g;
  v.h = state[7] += v.h;
}

// count blocks from p into state; an odd last block runs alone, its schedule
// made for it twice.
ZSHA512_INLINE void Sha512Pairs(const uint8_t* p, size_t count, uint64_t* state) {
  // Reverses the bytes of each 64-bit lane: big-endian bytes <-> host words.
  const __m256i kSwap64 = _mm256_set_epi64x(0x08090a0b0c0d0e0fLL, 0x0001020304050607LL,
                                            0x08090a0b0c0d0e0fLL, 0x0001020304050607LL);
  alignas(32) uint64_t wk[160];
  Sha512Vars v = {state[0], state[1], state[2], state[3], state[4], state[5], state[6], state[7]};
  while (count > 0) {
    const uint8_t* q = count >= 2 ? p + 128 : p;
    __m256i x[8];
    for (int j = 0; j < 8; j++) {
      __m256i both = _mm256_inserti128_si256(
          _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * j))),
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + 16 * j)), 1);
      x[j] = _mm256_shuffle_epi8(both, kSwap64);
      const __m256i* k = reinterpret_cast<const __m256i*>(kSha512KPairs.v) + j;
      _mm256_store_si256(reinterpret_cast<__m256i*>(wk) + j, _mm256_add_epi64(x[j], _mm256_load_si256(k)));
    }
    uint64_t ab = v.b ^ v.c;
#pragma GCC unroll 8
    for (int i = 0; i < 64; i += 8) {
      ScheduleStep(x, i / 2, wk);
      ScheduleStep(x, i / 2 + 1, wk);
      ScheduleStep(x, i / 2 + 2, wk);
      ScheduleStep(x, i / 2 + 3, wk);
      EightRounds(v, ab, wk, i, 0);
    }
    EightRounds(v, ab, wk, 64, 0);
    EightRounds(v, ab, wk, 72, 0);
    AddToState(v, state);
    if (count == 1) break;
    ab = v.b ^ v.c;
#pragma GCC unroll 10
    for (int i = 0; i < 80; i += 8) EightRounds(v, ab, wk, i, 1);
    AddToState(v, state);
    count -= 2;
    p += 256;
  }
  SecureZero(wk, sizeof wk);
}

}  // namespace
}  // namespace zulvar
