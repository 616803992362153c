/*
 * Runs CPUID and XGETBV through inline assembly on x86, and compiles to plain zero results
 * elsewhere.
 */
#include "ZClasses/Platform/ZPlatformCpu.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace zulvar {

void PlatformCpuId(uint32_t leaf, uint32_t subLeaf, uint32_t regs[4]) {
  regs[0] = regs[1] = regs[2] = regs[3] = 0;
#if defined(__x86_64__) || defined(__i386__)
  unsigned a = 0, b = 0, c = 0, d = 0;
  __cpuid_count(leaf, subLeaf, a, b, c, d);
  regs[0] = a;
  regs[1] = b;
  regs[2] = c;
  regs[3] = d;
#endif
}

uint64_t PlatformReadXcr0() {
#if defined(__x86_64__) || defined(__i386__)
  uint32_t lo = 0, hi = 0;
  // Raises an invalid-opcode fault unless the system has enabled XSAVE, hence the OSXSAVE
  // condition; the result arrives in two 32-bit halves.
  __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  return (static_cast<uint64_t>(hi) << 32) | lo;
#else
  return 0;
#endif
}

}  // namespace zulvar
