// ZSqlPageOverlay: the pages a row change edited, by page number, over the
// image they came from.
//
// A change to a few rows edits a few pages; copying the whole image for
// that would cost what the file costs. The overlay holds each edited page
// as its own buffer (shared between copies until one writes it), so a copy
// of the overlay is a snapshot of the edits at the price of their number.
//
// A change of many pages spills: Spill writes the pages only this overlay
// holds to a temporary file (made 0600 in the temporary folder and removed
// at once, so it goes when the last holder closes it, a crash included) and
// keeps their offsets. A spilled page asked for by Find is read back into a
// buffer that stays valid for the next few pages read back, or for as long
// as the pages are pinned (PinReadBacks: a row edit) or its buffer is held;
// Slot brings it back into memory for good. Copies share the file; what it
// holds is never overwritten, so a copy's spilled pages stay as they were.
#pragma once

#include <cstdint>

#include "ZClasses/Core/ZByteArray.h"

namespace zulvar {

class ZSqlSpillFile;

class ZSqlPageOverlay {
 public:
  ZSqlPageOverlay() = default;
  ~ZSqlPageOverlay();
  ZSqlPageOverlay(const ZSqlPageOverlay& other);
  ZSqlPageOverlay& operator=(const ZSqlPageOverlay& other);

  int32_t Count() const { return count_; }
  // The page's bytes, null when the overlay does not hold it (or a spilled
  // page cannot be read back). `hold` (when given) keeps them valid.
  const uint8_t* Find(int32_t page, ZByteArray* hold = nullptr) const;
  // The page's buffer, null when absent (write through MutableData after
  // MakeUnique: a snapshot may share it).
  ZByteArray* Slot(int32_t page);
  // Stores (or replaces) a page; false when memory runs out.
  bool Put(int32_t page, const ZByteArray& bytes);
  void Clear();
  // The page numbers held, ascending; returns how many (at most capacity).
  int32_t Pages(int32_t* out, int32_t capacity) const;
  // Bytes of the pages held in memory.
  int64_t MemoryBytes() const { return memoryBytes_; }
  int32_t SpilledCount() const;
  // Spills pages nobody else holds until at most `keepBytes` stay in
  // memory. False when the file cannot be made or written: the pages not
  // written stay in memory, nothing is lost.
  bool Spill(int64_t keepBytes);
  // While pinned (nested, per thread), pages read back stay valid.
  static void PinReadBacks();
  static void UnpinReadBacks();

 private:
  int32_t Probe(int32_t page) const;  // slot of the page or of the empty slot it would take
  bool Grow();

  // Brings spilled slot i back into memory; false when it cannot be read.
  bool Unspill(int32_t i);

  int32_t* keys_ = nullptr;  // 0 marks an empty slot
  ZByteArray* pages_ = nullptr;
  int64_t* spilledAt_ = nullptr;  // offset + 1 of a spilled page, 0 in memory
  ZSqlSpillFile* spill_ = nullptr;
  int64_t memoryBytes_ = 0;
  int32_t pageSize_ = 0;
  int32_t capacity_ = 0;     // a power of two
  int32_t count_ = 0;
};

}  // namespace zulvar
