// Getters over the processor-feature mask through which the digest, AES and
// GHASH code choose their processor paths. Each reads one byte of the mask on
// every call; the mask is fixed before any cryptographic call.
#pragma once

#include <cstdint>

namespace zulvar {

bool CpuHasAesNi();   // byte 0: AES-NI
bool CpuHasPclmul();  // byte 1: carry-less multiplication (PCLMULQDQ)
bool CpuHasSha();     // byte 2: SHA extensions
bool CpuHasAvx();     // byte 3: AVX usable (the OS saves YMM state)
bool CpuHasAvx2();    // byte 4: AVX2 usable

// Test only: the getters answer from these eight bytes instead of the
// processor (each byte ANDed with what the processor has, so a test can only
// take features away); null returns to the real mask.
void CryptoCpuOverrideForTest(const uint8_t* mask8);

}  // namespace zulvar
