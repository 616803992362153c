// The edited pages of a row change (see ZSqlPageOverlay.h).
#include "ZClasses/SQLite/Storage/ZSqlPageOverlay.h"

#include <cstring>
#include <new>

#include "ZClasses/Core/ZAlloc.h"
#include "ZClasses/Core/ZString.h"
#include "ZClasses/Platform/ZPlatformFile.h"
#include "ZClasses/SQLite/Storage/ZSqlSorter.h"

namespace zulvar {

// The temporary file of spilled pages, shared by an overlay and its copies
// (counted), and the pages read back from it lately.
class ZSqlSpillFile {
 public:
  // The new file starts with one reference, which belongs to the caller; Release closes the handle
  // when the last reference goes.
  static ZSqlSpillFile* Create() {
    ZSqlSpillFile* f = new (std::nothrow) ZSqlSpillFile;
    if (f == nullptr) return nullptr;
    f->handle_ = SqlCreateTempFile("zulvar-pages-");
    if (f->handle_ < 0) {
      delete f;
      return nullptr;
    }
    return f;
  }
  void AddRef() { refs_++; }
  void Release() {
    if (--refs_ == 0) delete this;
  }
  // Appends the bytes; *at receives their offset.
  bool Append(const uint8_t* p, int32_t n, int64_t* at) {
    // end_ moves only after a full write, so a failed append leaves no offset behind and the next
    // one writes over its partial bytes.
    if (WriteFileAt(handle_, p, n, end_) != n) return false;
    *at = end_;
    end_ += n;
    return true;
  }
  bool ReadInto(int64_t at, int32_t n, ZByteArray& out) {
    if (n <= 0) return false;
    out = ZByteArray(n, false);
    // The size check catches a buffer that could not be allocated before anything is read into it.
    return out.Size() == n && ReadFileAt(handle_, out.MutableData(), n, at) == n;
  }
  // A page read back into a buffer kept among the recent ones.
  const uint8_t* ReadBack(int64_t at, int32_t n, ZByteArray* hold);

 private:
  ZSqlSpillFile() = default;
  ~ZSqlSpillFile() {
    if (handle_ >= 0) CloseFileHandle(handle_);
    delete[] back_;
  }
  // Pages kept while no pin protects them, counting the one just read.
  static constexpr int32_t kKeep = 64;
  int handle_ = -1;
  int64_t end_ = 0;
  int32_t refs_ = 1;
  ZByteArray* back_ = nullptr;  // the pages read back lately, oldest first
  int32_t backCount_ = 0;
  int32_t backCapacity_ = 0;
  uint64_t backEpoch_ = 0;
};

namespace {

// One count per thread for the spill files of every overlay, so a pin covers whichever of them is
// read.
thread_local int tReadBackPins = 0;
thread_local uint64_t tReadBackEpoch = 0;  // advances whenever the pins let go

}  // namespace

// Each call reads the file afresh and appends the buffer to back_; nothing looks for an earlier
// read of the same offset. The pointer returned lives as long as its entry in back_ or the
// caller's hold.
const uint8_t* ZSqlSpillFile::ReadBack(int64_t at, int32_t n, ZByteArray* hold) {
  if (n <= 0) return nullptr;
  // Pages read back before the pins last let go, or while none is held,
  // need to outlast only the next few.
  bool unpinnedSince = backEpoch_ != tReadBackEpoch;
  backEpoch_ = tReadBackEpoch;
  // Entries from an older epoch may go even while a new pin is held, since that pin began after
  // they were read. With 200 entries left by a pinned edit, drop is 137: 63 stay and the page
  // about to be read makes 64.
  if ((tReadBackPins == 0 || unpinnedSince) && backCount_ >= kKeep) {
    // Unpinned: only the last few stay.
    int32_t drop = backCount_ - kKeep + 1;
    // Swapping moves the newest entries to the front in order and leaves the unwanted ones at the
    // tail, where they are released.
    for (int32_t i = 0; i + drop < backCount_; i++) back_[i].Swap(back_[i + drop]);
    for (int32_t i = backCount_ - drop; i < backCount_; i++) back_[i].Release();
    backCount_ -= drop;
  }
  // Reached with a full array only under a pin, since trimming otherwise keeps the count well
  // below the first capacity of 128.
  if (backCount_ == backCapacity_) {
    int32_t cap = backCapacity_ ? backCapacity_ * 2 : kKeep * 2;
    ZByteArray* grown = new (std::nothrow) ZByteArray[cap];
    if (grown == nullptr) return nullptr;
    for (int32_t i = 0; i < backCount_; i++) grown[i].Swap(back_[i]);
    delete[] back_;
    back_ = grown;
    backCapacity_ = cap;
  }
  ZByteArray& slot = back_[backCount_];
  if (!ReadInto(at, n, slot)) {
    slot.Release();
    return nullptr;
  }
  // The slot counts only once its read has succeeded; a failed one is released and used again by
  // the next call.
  backCount_++;
  if (hold != nullptr) *hold = slot;
  return slot.Data();
}

void ZSqlPageOverlay::PinReadBacks() { tReadBackPins++; }
void ZSqlPageOverlay::UnpinReadBacks() {
  if (tReadBackPins > 0) tReadBackPins--;
  // Only the outermost unpin advances the epoch, so pages read under nested pins last until the
  // whole nest ends.
  if (tReadBackPins == 0) tReadBackEpoch++;
}

namespace {

// Restores the max-heap below `at`, provided both of its subtrees are heaps already.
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
  // The largest remaining entry goes to the end, then the shortened heap is repaired. It sorts in
  // place, so it needs no memory that could run out.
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
  spilledAt_ = static_cast<int64_t*>(ZAlloc(sizeof(int64_t) * static_cast<size_t>(other.capacity_)));
  pages_ = new (std::nothrow) ZByteArray[other.capacity_];
  if (keys_ == nullptr || pages_ == nullptr || spilledAt_ == nullptr) {
    // A snapshot that cannot be taken holds nothing; its owner checks Count.
    ZFree(keys_);
    ZFree(spilledAt_);
    delete[] pages_;
    // Clear has already zeroed the counts; nulling the pointers keeps the destructor from freeing
    // them again.
    keys_ = nullptr;
    spilledAt_ = nullptr;
    pages_ = nullptr;
    return *this;
  }
  // The capacity is the same, so each page keeps its slot and no probing is needed.
  memcpy(keys_, other.keys_, sizeof(int32_t) * static_cast<size_t>(other.capacity_));
  memcpy(spilledAt_, other.spilledAt_, sizeof(int64_t) * static_cast<size_t>(other.capacity_));
  for (int32_t i = 0; i < other.capacity_; i++)
    if (other.keys_[i] != 0) pages_[i] = other.pages_[i];
  capacity_ = other.capacity_;
  count_ = other.count_;
  memoryBytes_ = other.memoryBytes_;
  pageSize_ = other.pageSize_;
  spill_ = other.spill_;
  if (spill_ != nullptr) spill_->AddRef();
  return *this;
}

// Linear probing from a multiplicative hash. With 64 slots, pages 1 and 65 both hash to slot 49,
// so the later one takes 50. It needs allocated arrays and at least one empty slot to end, which
// callers ensure through count_ or Grow.
int32_t ZSqlPageOverlay::Probe(int32_t page) const {
  uint32_t mask = static_cast<uint32_t>(capacity_) - 1;
  uint32_t i = (static_cast<uint32_t>(page) * 2654435761u) & mask;
  while (keys_[i] != 0 && keys_[i] != page) i = (i + 1) & mask;
  return static_cast<int32_t>(i);
}

const uint8_t* ZSqlPageOverlay::Find(int32_t page, ZByteArray* hold) const {
  if (count_ == 0 || page <= 0) return nullptr;
  int32_t i = Probe(page);
  if (keys_[i] != page) return nullptr;
  // Offsets are stored plus one, so a page at offset 0 is told from one in memory. The slot itself
  // stays spilled.
  if (spilledAt_[i] != 0) return spill_->ReadBack(spilledAt_[i] - 1, pageSize_, hold);
  if (hold != nullptr) *hold = pages_[i];
  return pages_[i].Data();
}

bool ZSqlPageOverlay::Unspill(int32_t i) {
  if (spilledAt_[i] == 0) return true;
  ZByteArray bytes;
  // Read into a local buffer first, so a failure leaves the slot spilled and its offset intact.
  if (!spill_->ReadInto(spilledAt_[i] - 1, pageSize_, bytes)) return false;
  pages_[i] = bytes;
  spilledAt_[i] = 0;
  memoryBytes_ += pageSize_;
  return true;
}

ZByteArray* ZSqlPageOverlay::Slot(int32_t page) {
  if (count_ == 0 || page <= 0) return nullptr;
  int32_t i = Probe(page);
  if (keys_[i] != page || !Unspill(i)) return nullptr;
  // Points into pages_, so it must not be kept across a Put that may grow the table, or a Clear.
  return &pages_[i];
}

int32_t ZSqlPageOverlay::SpilledCount() const {
  int32_t n = 0;
  for (int32_t i = 0; i < capacity_; i++)
    if (keys_[i] != 0 && spilledAt_[i] != 0) n++;
  return n;
}

bool ZSqlPageOverlay::Spill(int64_t keepBytes) {
  if (memoryBytes_ <= keepBytes || pageSize_ == 0) return true;
  if (spill_ == nullptr) {
    spill_ = ZSqlSpillFile::Create();
    if (spill_ == nullptr) return false;
  }
  // Goes in slot order, not by age. Ten pages of 4096 bytes with keepBytes 16384 stop after six
  // are written. Shared pages are passed over, so success can still leave more than keepBytes in
  // memory.
  for (int32_t i = 0; i < capacity_ && memoryBytes_ > keepBytes; i++) {
    // Only pages no copy shares (a mark's are the mark's) and that nobody
    // holds: what is written is then the only holder's.
    if (keys_[i] == 0 || spilledAt_[i] != 0 || pages_[i].Size() != pageSize_ || pages_[i].Header()->refs > 1)
      continue;
    int64_t at = 0;
    if (!spill_->Append(pages_[i].Data(), pageSize_, &at)) return false;
    // The offset is recorded and the buffer released only after the write succeeded, so a failure
    // loses no page.
    spilledAt_[i] = at + 1;
    pages_[i].Release();
    memoryBytes_ -= pageSize_;
  }
  return true;
}

bool ZSqlPageOverlay::Grow() {
  int32_t n = capacity_ ? capacity_ * 2 : 64;
  if (n <= capacity_) return false;
  int32_t* keys = static_cast<int32_t*>(ZAlloc(sizeof(int32_t) * static_cast<size_t>(n)));
  int64_t* spilled = static_cast<int64_t*>(ZAlloc(sizeof(int64_t) * static_cast<size_t>(n)));
  ZByteArray* pages = new (std::nothrow) ZByteArray[n];
  if (keys == nullptr || pages == nullptr || spilled == nullptr) {
    ZFree(keys);
    ZFree(spilled);
    delete[] pages;
    return false;
  }
  memset(keys, 0, sizeof(int32_t) * static_cast<size_t>(n));
  memset(spilled, 0, sizeof(int64_t) * static_cast<size_t>(n));
  int32_t* oldKeys = keys_;
  int64_t* oldSpilled = spilledAt_;
  ZByteArray* oldPages = pages_;
  int32_t oldCapacity = capacity_;
  // The new arrays must be in place before the loop, because Probe reads keys_ and capacity_. The
  // wider mask moves pages: at 128 slots page 65 goes to 113 while page 1 stays at 49.
  keys_ = keys;
  spilledAt_ = spilled;
  pages_ = pages;
  capacity_ = n;
  for (int32_t i = 0; i < oldCapacity; i++) {
    if (oldKeys[i] == 0) continue;
    int32_t k = Probe(oldKeys[i]);
    keys_[k] = oldKeys[i];
    spilledAt_[k] = oldSpilled[i];
    pages_[k].Swap(oldPages[i]);
  }
  ZFree(oldKeys);
  ZFree(oldSpilled);
  delete[] oldPages;
  return true;
}

// With 64 slots, the table doubles when a Put finds 32 pages held, even if it only replaces one of
// them.
bool ZSqlPageOverlay::Put(int32_t page, const ZByteArray& bytes) {
  if (page <= 0) return false;
  // At most half full: probes stay short.
  if ((count_ + 1) * 2 > capacity_ && !Grow()) return false;
  int32_t i = Probe(page);
  if (keys_[i] != page) {
    keys_[i] = page;
    count_++;
  } else if (spilledAt_[i] == 0) {
    // The old buffer's bytes come off before the new ones are added; a spilled page was not
    // counted, so nothing is taken off for it.
    memoryBytes_ -= pages_[i].Size();
  }
  spilledAt_[i] = 0;
  pages_[i] = bytes;
  memoryBytes_ += bytes.Size();
  // The first page stored sets the size that Spill writes and every read back expects.
  if (pageSize_ == 0) pageSize_ = bytes.Size();
  return true;
}

void ZSqlPageOverlay::Clear() {
  ZFree(keys_);
  ZFree(spilledAt_);
  delete[] pages_;
  keys_ = nullptr;
  spilledAt_ = nullptr;
  pages_ = nullptr;
  capacity_ = count_ = 0;
  memoryBytes_ = 0;
  // Gives up only this overlay's reference; copies that still have spilled pages keep the file
  // open.
  if (spill_ != nullptr) spill_->Release();
  spill_ = nullptr;
}

// Spilled pages are listed without being read. When `capacity` is below Count, the result is
// whichever pages come first in slot order, sorted, not the lowest numbers.
int32_t ZSqlPageOverlay::Pages(int32_t* out, int32_t capacity) const {
  int32_t n = 0;
  for (int32_t i = 0; i < capacity_ && n < capacity; i++)
    if (keys_[i] != 0) out[n++] = keys_[i];
  SortPages(out, n);
  return n;
}

}  // namespace zulvar
