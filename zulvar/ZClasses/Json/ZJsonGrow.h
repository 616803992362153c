// The growth rule of the parser's scratch stack and the writer's output
// buffer (internal): room for extra more bytes above used in a ZRealloc'd
// buffer. The capacity starts at first and grows by half until the bytes fit,
// or to exactly what is needed when growing further would overflow. With
// wipeOld the old block is zeroed before it is freed. A failure
// (size overflow or no memory) sets *failed, which then refuses every later
// request; the buffer is kept as it was.
#pragma once

#include <cstddef>
#include <cstdint>

#include <cstring>

#include "ZClasses/Core/ZAlloc.h"
#include "ZClasses/Platform/ZPlatformHeap.h"

namespace zulvar {

inline bool ZJsonReserve(char** buffer, size_t* capacity, size_t used, size_t extra, size_t first, bool* failed,
                         bool wipeOld = false) {
  if (*failed) return false;
  if (extra <= *capacity - used) return true;
  if (extra > SIZE_MAX - used) {
    *failed = true;
    return false;
  }
  size_t need = used + extra;
  size_t cap = *capacity == 0 ? first : *capacity;
  while (cap < need) {
    size_t grown = cap + cap / 2;
    if (grown <= cap) {  // growing would overflow: take exactly what is needed
      cap = need;
      break;
    }
    cap = grown;
  }
  char* p;
  if (wipeOld) {
    // The old block may hold secrets (request arguments): copy, then wipe it
    // before it goes back to the allocator, instead of letting realloc free
    // a readable copy.
    p = static_cast<char*>(ZAlloc(cap));
    if (p != nullptr && *buffer != nullptr) {
      std::memcpy(p, *buffer, used);
      SecureZero(*buffer, *capacity);
      ZFree(*buffer);
    }
  } else {
    p = static_cast<char*>(ZRealloc(*buffer, cap));
  }
  if (p == nullptr) {
    *failed = true;
    return false;
  }
  *buffer = p;
  *capacity = cap;
  return true;
}

}  // namespace zulvar
