// Reference-count primitives of the shared buffers (ZString, ZWString,
// ZByteArray). Counts change only through atomic increments and decrements;
// the uniqueness test is an acquire load (a plain load on x86).
#pragma once

#include <cstdint>

namespace zulvar {

inline int32_t ZRefLoad(const int32_t* refs) { return __atomic_load_n(refs, __ATOMIC_ACQUIRE); }
inline void ZRefIncrement(int32_t* refs) { __atomic_fetch_add(refs, 1, __ATOMIC_RELAXED); }
// Returns the count before the decrement.
inline int32_t ZRefDecrement(int32_t* refs) { return __atomic_fetch_sub(refs, 1, __ATOMIC_ACQ_REL); }

}  // namespace zulvar
