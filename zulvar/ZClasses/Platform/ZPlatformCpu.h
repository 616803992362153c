// The processor's identification instructions (CPUID, XGETBV). On a processor
// family without them every query answers zeros.
#pragma once

#include <cstdint>

namespace zulvar {

// Runs CPUID for leaf and sub-leaf; regs receives EAX, EBX, ECX, EDX.
void PlatformCpuId(uint32_t leaf, uint32_t subLeaf, uint32_t regs[4]);

// XCR0 through XGETBV index 0; call only when CPUID reports OSXSAVE.
uint64_t PlatformReadXcr0();

}  // namespace zulvar
