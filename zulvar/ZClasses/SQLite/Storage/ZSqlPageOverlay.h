// ZSqlPageOverlay: the pages a row change edited, by page number, over the
// image they came from.
//
// A change to a few rows edits a few pages; copying the whole image for
// that would cost what the file costs. The overlay holds each edited page
// as its own buffer (shared between copies until one writes it), so a copy
// of the overlay is a snapshot of the edits at the price of their number.
#pragma once

#include <cstdint>

#include "ZClasses/Core/ZByteArray.h"

namespace zulvar {

class ZSqlPageOverlay {
 public:
  ZSqlPageOverlay() = default;
  ~ZSqlPageOverlay();
  ZSqlPageOverlay(const ZSqlPageOverlay& other);
  ZSqlPageOverlay& operator=(const ZSqlPageOverlay& other);

  int32_t Count() const { return count_; }
  // The page's bytes, null when the overlay does not hold it.
  const uint8_t* Find(int32_t page) const;
  // The page's buffer, null when absent (write through MutableData after
  // MakeUnique: a snapshot may share it).
  ZByteArray* Slot(int32_t page);
  // Stores (or replaces) a page; false when memory runs out.
  bool Put(int32_t page, const ZByteArray& bytes);
  void Clear();
  // The page numbers held, ascending; returns how many (at most capacity).
  int32_t Pages(int32_t* out, int32_t capacity) const;

 private:
  int32_t Probe(int32_t page) const;  // slot of the page or of the empty slot it would take
  bool Grow();

  int32_t* keys_ = nullptr;  // 0 marks an empty slot
  ZByteArray* pages_ = nullptr;
  int32_t capacity_ = 0;     // a power of two
  int32_t count_ = 0;
};

}  // namespace zulvar
