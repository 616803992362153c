// Getters over the processor-feature mask through which the digest, AES and
// GHASH code choose their processor paths. Each reads the mask on every call;
// the mask is fixed at start-up (tests may take features away through the
// runtime's test override, CpuSetFeatureOverride).
#pragma once

namespace zulvar {

bool CpuHasAesNi();   // byte 0: AES-NI
bool CpuHasPclmul();  // byte 1: carry-less multiplication (PCLMULQDQ)
bool CpuHasSha();     // byte 2: SHA extensions
bool CpuHasAvx();     // byte 3: AVX usable (the OS saves YMM state)
bool CpuHasAvx2();    // byte 4: AVX2 usable
bool CpuHasAvx512Vl();  // AVX-512F with the 128/256-bit forms (VL)
bool CpuHasBmi2();    // BMI1 and BMI2
bool CpuHasAvx512Ifma();  // AVX-512F, VL and the 52-bit multiply-add (IFMA)

}  // namespace zulvar
