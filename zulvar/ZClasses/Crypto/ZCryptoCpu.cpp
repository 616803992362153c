#include "ZClasses/Crypto/ZCryptoCpu.h"

#include <atomic>

namespace zulvar {

namespace {

enum FeatureByte { kAesNi = 0, kPclmul = 1, kSha = 2, kAvx = 3, kAvx2 = 4 };

// The processor's own answer. Kept in this one function so that it can read
// the runtime's start-up mask instead once that is the single source.
bool ProcessorHas(int byte) {
  switch (byte) {
    case kAesNi: return __builtin_cpu_supports("aes");
    case kPclmul: return __builtin_cpu_supports("pclmul");
    case kSha: return __builtin_cpu_supports("sha");
    case kAvx: return __builtin_cpu_supports("avx");
    case kAvx2: return __builtin_cpu_supports("avx2");
  }
  return false;
}

// Bit i set = override active and byte i allowed. Bit 31 = override active.
std::atomic<uint32_t> g_override{0};

bool Has(int byte) {
  uint32_t o = g_override.load(std::memory_order_relaxed);
  if ((o & 0x80000000u) && !(o & (1u << byte))) return false;
  return ProcessorHas(byte);
}

}  // namespace

bool CpuHasAesNi() { return Has(kAesNi); }
bool CpuHasPclmul() { return Has(kPclmul); }
bool CpuHasSha() { return Has(kSha); }
bool CpuHasAvx() { return Has(kAvx); }
bool CpuHasAvx2() { return Has(kAvx2); }

void CryptoCpuOverrideForTest(const uint8_t* mask8) {
  uint32_t o = 0;
  if (mask8) {
    o = 0x80000000u;
    for (int i = 0; i < 8; i++)
      if (mask8[i]) o |= 1u << i;
  }
  g_override.store(o, std::memory_order_relaxed);
}

}  // namespace zulvar
