#include "ZClasses/Platform/ZPlatformMemAdvice.h"

#include <sys/mman.h>

#include <cstdint>

namespace zulvar {

void AdviseBulkFill(void* p, size_t n) {
#ifdef MADV_HUGEPAGE
  constexpr uintptr_t kHuge = (uintptr_t)1 << 21;
  if (p == nullptr || n < kHuge) return;
  uintptr_t start = ((uintptr_t)p + kHuge - 1) & ~(kHuge - 1);
  uintptr_t end = ((uintptr_t)p + n) & ~(kHuge - 1);
  // Only whole huge pages inside the buffer: the advice never reaches
  // memory that belongs to anything else.
  if (end > start) madvise((void*)start, (size_t)(end - start), MADV_HUGEPAGE);
#else
  (void)p;
  (void)n;
#endif
}

}  // namespace zulvar
