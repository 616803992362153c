/*
 * Turns CPUID and XCR0 bits into feature flags and answers queries from cached words. Two caches
 * are kept apart: one feeds CpuFeatures, the other, with its own probe, feeds CpuHasFeature. Both
 * hold what the processor reports, and the override mask is applied on every read, so changing it
 * needs no new probe.
 */
#include "ZClasses/Core/ZCpuFeatures.h"

#include "ZClasses/Platform/ZPlatformCpu.h"

namespace zulvar {
namespace {

// Probed flags packed as kCpu* bits, with bit 31 = probed. Written once (or
// twice with the same value by racing first calls), then only read.
uint32_t g_probedFlags = 0;
// The CpuHasFeature cache word: bit 0 probed, bit 1 SSSE3, bit 2 SSE4.2.
uint32_t g_featureCache = 0;
uint32_t g_disabled = 0;

// Tells a finished probe that found nothing from one that has not run; the feature bits end at bit
// 11.
constexpr uint32_t kProbedBit = 1u << 31;

bool Bit(uint32_t v, int n) { return (v >> n) & 1u; }

uint32_t ProbedFlags() {
  uint32_t f = __atomic_load_n(&g_probedFlags, __ATOMIC_ACQUIRE);
  if (!(f & kProbedBit)) {
    ProbeCpuFeatures();
    f = __atomic_load_n(&g_probedFlags, __ATOMIC_ACQUIRE);
  }
  return f;
}

}  // namespace

void ProbeCpuFeatures() {
  uint32_t r[4];
  uint32_t flags = 0;
  PlatformCpuId(0, 0, r);
  uint32_t maxLeaf = r[0];
  if (maxLeaf >= 1) {
    PlatformCpuId(1, 0, r);
    uint32_t ecx = r[2];
    // XGETBV faults unless OSXSAVE is set, so XCR0 counts as 0 without it. Mask 0x6 asks for XMM
    // and YMM state enabled by the system, 0xE0 for the three AVX-512 parts; the processor's own
    // feature bit is not enough to use those registers.
    uint64_t xcr0 = Bit(ecx, 27) ? PlatformReadXcr0() : 0;  // OSXSAVE
    bool avxState = (xcr0 & 0x6) == 0x6;
    bool avx512State = avxState && (xcr0 & 0xE0) == 0xE0;
    if (Bit(ecx, 25)) flags |= kCpuAesNi;
    if (Bit(ecx, 1)) flags |= kCpuPclmulqdq;
    bool avx = Bit(ecx, 28) && avxState;
    if (avx) flags |= kCpuAvx;
    if (maxLeaf >= 7) {
      PlatformCpuId(7, 0, r);
      uint32_t ebx = r[1];
      if (Bit(ebx, 29)) flags |= kCpuSha;
      if (Bit(ebx, 3) && Bit(ebx, 8)) flags |= kCpuBmi2;
      if (avx && Bit(ebx, 5)) flags |= kCpuAvx2;
      bool f = avx512State && Bit(ebx, 16);
      if (f) flags |= kCpuAvx512F;
      if (f && Bit(ebx, 30)) flags |= kCpuAvx512BW;
      if (f && Bit(ebx, 31)) flags |= kCpuAvx512VL;
      if (f && Bit(ebx, 21)) flags |= kCpuAvx512Ifma;
    }
  }
  __atomic_store_n(&g_probedFlags, flags | kProbedBit, __ATOMIC_RELEASE);
}

CpuFeatureFlags CpuFeatures() {
  // Each bit is masked by itself: disabling kCpuAvx alone leaves avx2 as probed.
  uint32_t f = ProbedFlags() & ~__atomic_load_n(&g_disabled, __ATOMIC_ACQUIRE);
  CpuFeatureFlags out;
  out.aesni = (f & kCpuAesNi) ? 1 : 0;
  out.pclmulqdq = (f & kCpuPclmulqdq) ? 1 : 0;
  out.sha = (f & kCpuSha) ? 1 : 0;
  out.avx = (f & kCpuAvx) ? 1 : 0;
  out.avx2 = (f & kCpuAvx2) ? 1 : 0;
  out.avx512f = (f & kCpuAvx512F) ? 1 : 0;
  out.avx512bw = (f & kCpuAvx512BW) ? 1 : 0;
  out.avx512vl = (f & kCpuAvx512VL) ? 1 : 0;
  out.bmi2 = (f & kCpuBmi2) ? 1 : 0;
  out.avx512ifma = (f & kCpuAvx512Ifma) ? 1 : 0;
  return out;
}

bool CpuHasFeature(int query) {
  uint32_t word = __atomic_load_n(&g_featureCache, __ATOMIC_ACQUIRE);
  if (word == 0) {
    uint32_t r[4];
    PlatformCpuId(0, 0, r);
    // Bit 0 keeps the word nonzero even when neither feature is present; with both it becomes 7.
    word = 1;
    if (r[0] >= 1) {
      PlatformCpuId(1, 0, r);
      if (Bit(r[2], 9)) word |= 1u << 1;
      if (Bit(r[2], 20)) word |= 1u << 2;
    }
    __atomic_store_n(&g_featureCache, word, __ATOMIC_RELEASE);
  }
  uint32_t disabled = __atomic_load_n(&g_disabled, __ATOMIC_ACQUIRE);
  if (query == kCpuQuerySsse3) return Bit(word, 1) && !(disabled & kCpuSsse3);
  if (query == kCpuQuerySse42) return Bit(word, 2) && !(disabled & kCpuSse42);
  return false;
}

// Replaces the whole mask. A caller that has stored an answer, as Crc32c does with its mode, does
// not notice a later change.
void CpuSetFeatureOverride(uint32_t disabledMask) { __atomic_store_n(&g_disabled, disabledMask, __ATOMIC_RELEASE); }

uint32_t CpuFeatureOverride() { return __atomic_load_n(&g_disabled, __ATOMIC_ACQUIRE); }

}  // namespace zulvar
