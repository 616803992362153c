// Processor features, probed once at start-up (CPUID, XGETBV) and read by the
// processor-specific paths (AES-NI, PCLMULQDQ, SHA, SSE4.2, SSSE3, AVX2),
// which are functions with __attribute__((target(...))) chosen at run time.
#pragma once

#include <cstdint>

namespace zulvar {

// Byte flags, written once by ProbeCpuFeatures (1 = usable).
struct CpuFeatureFlags {
  uint8_t aesni;
  uint8_t pclmulqdq;
  uint8_t sha;
  uint8_t avx;
  uint8_t avx2;
  uint8_t avx512f;
  uint8_t avx512bw;
  uint8_t avx512vl;
  uint8_t bmi2;  // BMI1 and BMI2 both (andn, rorx)
  uint8_t avx512ifma;  // 52-bit integer multiply-add (with AVX-512F)
};

// Static initialiser: fills the flags from CPUID leaves 0, 1 and 7 and XCR0.
void ProbeCpuFeatures();

// The flags as the program should use them: the probed flags with the test
// override applied. Probes first when the static initialiser has not run
// (test programs and tools that do not start through the process entry).
CpuFeatureFlags CpuFeatures();

// Query 1: SSSE3; query 2: SSE4.2; anything else false. The first call probes
// and caches; the test override applies.
enum CpuFeatureQuery : int { kCpuQuerySsse3 = 1, kCpuQuerySse42 = 2 };
bool CpuHasFeature(int query);

// Test-only override: every feature whose bit is set in disabledMask reads as
// absent (CpuFeatures and CpuHasFeature) until the override is set back to 0,
// so one machine runs both the processor paths and the portable ones.
enum CpuFeatureBit : uint32_t {
  kCpuAesNi = 1u << 0,
  kCpuPclmulqdq = 1u << 1,
  kCpuSha = 1u << 2,
  kCpuAvx = 1u << 3,
  kCpuAvx2 = 1u << 4,
  kCpuAvx512F = 1u << 5,
  kCpuAvx512BW = 1u << 6,
  kCpuAvx512VL = 1u << 7,
  kCpuSsse3 = 1u << 8,
  kCpuSse42 = 1u << 9,
  kCpuBmi2 = 1u << 10,
  kCpuAvx512Ifma = 1u << 11,
  kCpuAllFeatures = 0xFFFu,
};
void CpuSetFeatureOverride(uint32_t disabledMask);
uint32_t CpuFeatureOverride();

}  // namespace zulvar
