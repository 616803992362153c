// The match-finder hash table of the block compressors, kept between calls by
// a writer that compresses many blocks. Slots hold (call stamp << 32 |
// position), so a new call needs no clearing; a slot from an earlier call
// reads as empty, which gives the same output as a freshly emptied table.
#pragma once

#include <cstdint>

namespace zulvar {

struct ZCompressScratch {
  static constexpr uint32_t kSlots = 16384;
  static constexpr uint32_t kEmpty = 0xFFFFFFFFu;

  uint64_t* slots = nullptr;
  uint32_t stamp = 0;

  ZCompressScratch() = default;
  ~ZCompressScratch();
  ZCompressScratch(const ZCompressScratch&) = delete;
  ZCompressScratch& operator=(const ZCompressScratch&) = delete;

  // Starts a call: false when the table cannot be allocated.
  bool Begin();
  // The slot's position from this call (kEmpty when none), replaced by pos.
  uint32_t Swap(uint32_t slot, uint32_t pos) {
    uint64_t old = slots[slot];
    slots[slot] = current_ | pos;
    return (old & 0xFFFFFFFF00000000ull) == current_ ? (uint32_t)old : kEmpty;
  }

 private:
  uint64_t current_ = 0;
};

}  // namespace zulvar
