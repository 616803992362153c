#include "ZClasses/Compress/ZCompressScratch.h"

#include <cstring>

#include "ZClasses/Core/ZAlloc.h"

namespace zulvar {

ZCompressScratch::~ZCompressScratch() { ZFree(slots); }

bool ZCompressScratch::Begin() {
  if (slots == nullptr) {
    slots = (uint64_t*)ZAlloc(kSlots * sizeof(uint64_t));
    if (slots == nullptr) return false;
    stamp = 0xFFFFFFFFu;  // forces the clearing below
  }
  if (stamp == 0xFFFFFFFFu) {
    std::memset(slots, 0, kSlots * sizeof(uint64_t));
    stamp = 0;  // stamp 0 is never used, so cleared slots read as empty
  }
  current_ = (uint64_t)++stamp << 32;
  return true;
}

}  // namespace zulvar
