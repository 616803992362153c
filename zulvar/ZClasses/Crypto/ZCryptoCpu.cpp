/*
 * Turns single fields of the record returned by CpuFeatures() into booleans, with any non-zero
 * value meaning present.
 */
#include "ZClasses/Crypto/ZCryptoCpu.h"

#include "ZClasses/Core/ZCpuFeatures.h"

namespace zulvar {

bool CpuHasAesNi() { return CpuFeatures().aesni != 0; }
bool CpuHasPclmul() { return CpuFeatures().pclmulqdq != 0; }
bool CpuHasSha() { return CpuFeatures().sha != 0; }
bool CpuHasAvx() { return CpuFeatures().avx != 0; }
bool CpuHasAvx2() { return CpuFeatures().avx2 != 0; }
bool CpuHasAvx512Vl() { return CpuFeatures().avx512f != 0 && CpuFeatures().avx512vl != 0; }
bool CpuHasBmi2() { return CpuFeatures().bmi2 != 0; }
// Builds on CpuHasAvx512Vl, so code choosing an IFMA path needs no separate F or VL test.
bool CpuHasAvx512Ifma() { return CpuHasAvx512Vl() && CpuFeatures().avx512ifma != 0; }

}  // namespace zulvar
