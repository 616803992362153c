// The published 32-bit FNV-1a hash (the UI dictionary indexes its keys with it).
#pragma once

#include <cstdint>

namespace zulvar {

constexpr uint32_t kFnv1a32OffsetBasis = 0x811C9DC5u;
constexpr uint32_t kFnv1a32Prime = 16777619u;

// A null pointer or a length below 1 gives the offset basis.
uint32_t Fnv1a32(const void* bytes, int32_t length);

}  // namespace zulvar
