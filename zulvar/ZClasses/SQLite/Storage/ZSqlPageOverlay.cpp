// The edited pages of a row change (see ZSqlPageOverlay.h).
#include "ZClasses/SQLite/Storage/ZSqlPageOverlay.h"

#include <cstring>
#include <new>

#include "ZClasses/Core/ZAlloc.h"

namespace zulvar {

namespace {

void SiftDown(int32_t* a, int32_t at, int32_t n) {
  while (true) {
    int32_t big = at, l = 2 * at + 1, r = l + 1;
    if (l < n && a[l] > a[big]) big = l;
    if (r < n && a[r] > a[big]) big = r;
    if (big == at) return;
    int32_t t = a[at];
    a[at] = a[big];
    a[big] = t;
    at = big;
  }
}

// Heap sort: the page lists of a save, ascending.
void SortPages(int32_t* a, int32_t n) {
  for (int32_t i = n / 2 - 1; i >= 0; i--) SiftDown(a, i, n);
  for (int32_t end = n - 1; end > 0; end--) {
    int32_t t = a[0];
    a[0] = a[end];
    a[end] = t;
    SiftDown(a, 0, end);
  }
}

}  // namespace

ZSqlPageOverlay::~ZSqlPageOverlay() { Clear(); }

ZSqlPageOverlay::ZSqlPageOverlay(const ZSqlPageOverlay& other) { *this = other; }

ZSqlPageOverlay& ZSqlPageOverlay::operator=(const ZSqlPageOverlay& other) {
  if (this == &other) return *this;
  Clear();
  if (other.count_ == 0) return *this;
  keys_ = static_cast<int32_t*>(ZAlloc(sizeof(int32_t) * static_cast<size_t>(other.capacity_)));
  pages_ = new (std::nothrow) ZByteArray[other.capacity_];
  if (keys_ == nullptr || pages_ == nullptr) {
    // A snapshot that cannot be taken holds nothing; its owner checks Count.
    ZFree(keys_);
    delete[] pages_;
    keys_ = nullptr;
    pages_ = nullptr;
    return *this;
  }
  memcpy(keys_, other.keys_, sizeof(int32_t) * static_cast<size_t>(other.capacity_));
  for (int32_t i = 0; i < other.capacity_; i++)
    if (other.keys_[i] != 0) pages_[i] = other.pages_[i];
  capacity_ = other.capacity_;
  count_ = other.count_;
  return *this;
}

int32_t ZSqlPageOverlay::Probe(int32_t page) const {
  uint32_t mask = static_cast<uint32_t>(capacity_) - 1;
  uint32_t i = (static_cast<uint32_t>(page) * 2654435761u) & mask;
  while (keys_[i] != 0 && keys_[i] != page) i = (i + 1) & mask;
  return static_cast<int32_t>(i);
}

const uint8_t* ZSqlPageOverlay::Find(int32_t page) const {
  if (count_ == 0 || page <= 0) return nullptr;
  int32_t i = Probe(page);
  return keys_[i] == page ? pages_[i].Data() : nullptr;
}

ZByteArray* ZSqlPageOverlay::Slot(int32_t page) {
  if (count_ == 0 || page <= 0) return nullptr;
  int32_t i = Probe(page);
  return keys_[i] == page ? &pages_[i] : nullptr;
}

bool ZSqlPageOverlay::Grow() {
  int32_t n = capacity_ ? capacity_ * 2 : 64;
  if (n <= capacity_) return false;
  int32_t* keys = static_cast<int32_t*>(ZAlloc(sizeof(int32_t) * static_cast<size_t>(n)));
  ZByteArray* pages = new (std::nothrow) ZByteArray[n];
  if (keys == nullptr || pages == nullptr) {
    ZFree(keys);
    delete[] pages;
    return false;
  }
  memset(keys, 0, sizeof(int32_t) * static_cast<size_t>(n));
  int32_t* oldKeys = keys_;
  ZByteArray* oldPages = pages_;
  int32_t oldCapacity = capacity_;
  keys_ = keys;
  pages_ = pages;
  capacity_ = n;
  for (int32_t i = 0; i < oldCapacity; i++) {
    if (oldKeys[i] == 0) continue;
    int32_t k = Probe(oldKeys[i]);
    keys_[k] = oldKeys[i];
    pages_[k].Swap(oldPages[i]);
  }
  ZFree(oldKeys);
  delete[] oldPages;
  return true;
}

bool ZSqlPageOverlay::Put(int32_t page, const ZByteArray& bytes) {
  if (page <= 0) return false;
  // At most half full: probes stay short.
  if ((count_ + 1) * 2 > capacity_ && !Grow()) return false;
  int32_t i = Probe(page);
  if (keys_[i] != page) {
    keys_[i] = page;
    count_++;
  }
  pages_[i] = bytes;
  return true;
}

void ZSqlPageOverlay::Clear() {
  ZFree(keys_);
  delete[] pages_;
  keys_ = nullptr;
  pages_ = nullptr;
  capacity_ = count_ = 0;
}

int32_t ZSqlPageOverlay::Pages(int32_t* out, int32_t capacity) const {
  int32_t n = 0;
  for (int32_t i = 0; i < capacity_ && n < capacity; i++)
    if (keys_[i] != 0) out[n++] = keys_[i];
  SortPages(out, n);
  return n;
}

}  // namespace zulvar
