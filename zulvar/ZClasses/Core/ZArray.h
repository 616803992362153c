// Growable arrays as plain records (the owner initialises them and frees them
// with FreeItems; no constructor allocates, no destructor runs; not
// synchronised). Memory comes from ZAlloc / ZRealloc and goes back via ZFree.
#pragma once

#include <cstdint>

namespace zulvar {

// Fixed-size elements copied bytewise; first capacity 5, then doubled. The
// buffer moves when it grows: element addresses are valid until the next Push.
struct ZArray {
  uint8_t* items = nullptr;
  uint32_t elementSize = 0;
  uint32_t count = 0;
  uint32_t capacity = 0;

  // False when a buffer exists already or elementSize is 0; reserve > 0
  // allocates that many elements (false when elementSize * reserve exceeds
  // 0x7FFFFFFF or on out-of-memory).
  bool Init(uint32_t elementSize, uint32_t reserve);
  // Appends a copy of one element, which may be an element of this array.
  bool Push(const void* element);
  void* ItemAt(int i) const;
  // Removes n elements from index at; false when at is negative as a signed
  // value, n is 0 or at + n passes the count.
  bool RemoveRange(uint32_t at, uint32_t n);
  void Clear() { count = 0; }
  uint32_t Count() const { return count; }
  // Frees the buffer; the fields are left as they are.
  void FreeItems();
};

// 32-bit integers; first capacity 8, then doubled, at most 0x1FFFFFFF items.
struct ZIntArray {
  int32_t* items = nullptr;
  int32_t count = 0;
  int32_t capacity = 0;

  bool Init(int capacity);
  bool Push(int32_t v);
  // Item i; 0 when i >= count.
  int32_t At(uint32_t i) const { return i < static_cast<uint32_t>(count) ? items[i] : 0; }
  int Count() const { return count; }
  void FreeItems();
};

// A record of two 8-byte fields, the first often an owned pointer.
struct ZPair {
  void* first;
  uint64_t second;
};
void ClearPair(ZPair* pair);
void FreePair(ZPair* pair);  // ZFree of the first field, then both 0
void FreeIfNotNull(void* p);

}  // namespace zulvar
