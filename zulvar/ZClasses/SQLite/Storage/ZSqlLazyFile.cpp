// Pages read from the database file when first needed, in a bounded cache
// (ZSqlLazyFile.h).
#include "ZClasses/SQLite/Storage/ZSqlLazyFile.h"

#include <cstring>
#include <new>

#include "ZClasses/Core/ZAlloc.h"
#include "ZClasses/Platform/ZPlatformFile.h"
#include "ZClasses/SQLite/Storage/ZSqlFormat.h"
#include "ZClasses/SQLite/Storage/ZSqlJournal.h"
#include "ZClasses/SQLite/Storage/ZSqlStorageIo.h"

namespace zulvar {

namespace {

// Misses of one page after another before the walk counts as a scan.
constexpr int32_t kScanStreak = 4;
// A scan reads ahead half the cache at once, at most this many bytes:
// enough for a parallel read to pay, while the pages read ahead never push
// out the ones the walk stands on. (The read's buffer, kept for the next,
// is the rest of the bound's cost.)
constexpr int64_t kScanAheadMost = 8 << 20;
// The cache holds at least this many pages whatever the bound asked.
constexpr int32_t kCacheFloorPages = 16;

}  // namespace

ZSqlLazyFile::~ZSqlLazyFile() {
  if (log_ != -1) CloseFileHandle(log_);
  delete lock_;
  delete[] slotData_;
  ZFree(slotPage_);
  ZFree(prev_);
  ZFree(next_);
  ZFree(handedAt_);
  ZFree(table_);
}

bool ZSqlLazyFile::Open(const char* dbPath, const char* journalPath, int64_t size, int32_t pageSize,
                        int64_t cacheBytes) {
  if (size <= 0 || pageSize < 512 || size / pageSize > 0x7FFFFFFF) return false;
  pages_ = static_cast<int32_t>(size / pageSize);
  if (pages_ == 0) return false;
  lock_ = new (std::nothrow) ZSqlFileLock;
  if (lock_ == nullptr || !lock_->Open(dbPath, false)) return false;
  path_ = ZString(dbPath);
  journal_ = ZString(journalPath);
  pageSize_ = pageSize;
  token_ = ZByteArray(1);
  if (token_.Size() != 1) return false;
  int64_t bytes = cacheBytes > 0 ? cacheBytes : kSqlCacheMinBytes;
  if (cacheBytes <= 0 && static_cast<int64_t>(kSqlCacheMinPages) * pageSize > bytes)
    bytes = static_cast<int64_t>(kSqlCacheMinPages) * pageSize;
  int64_t bound = bytes / pageSize;
  if (bound < kCacheFloorPages) bound = kCacheFloorPages;
  if (bound > 0x3FFFFFFF) bound = 0x3FFFFFFF;
  bound_ = static_cast<int32_t>(bound);
  return true;
}

bool ZSqlLazyFile::Fail(const char* why) {
  failed = true;
  error = ZString(why);
  lock_->Release();
  return false;
}

bool ZSqlLazyFile::Admit(int64_t size, uint32_t counter, int waitMs) {
  if (failed) return false;
  if (walMode_) {
    // Only the owner's read mark keeps the snapshot's frames in the log and
    // its pages in the file: without it there is no safe read.
    if (!ownerShared_) return Fail("the database file was read outside a read transaction");
    return true;
  }
  if (!ownerShared_ && !lock_->Shared(waitMs)) return Fail(kSqlLockedText);
  int fd = lock_->Handle();
  uint8_t head[kSqlHeaderSize];
  if (FileSizeOfHandle(fd) != size || ReadFileAt(fd, head, kSqlHeaderSize, 0) != kSqlHeaderSize ||
      Get32(head + kSqlOffChangeCounter) != counter || StorageHotJournal(path_.Data(), journal_.Data()))
    return Fail("another program changed the database file while it was read");
  return true;
}

// ---- the cache's slots: a hash of page numbers and a recency list ----

int32_t ZSqlLazyFile::Find(int32_t page) const {
  if (tableSize_ == 0) return -1;
  uint32_t mask = static_cast<uint32_t>(tableSize_ - 1);
  for (uint32_t h = (static_cast<uint32_t>(page) * 2654435761u) & mask;; h = (h + 1) & mask) {
    int32_t s = table_[h];
    if (s == 0) return -1;
    if (slotPage_[s - 1] == page) return s - 1;
  }
}

void ZSqlLazyFile::HashInsert(int32_t page, int32_t slot) {
  uint32_t mask = static_cast<uint32_t>(tableSize_ - 1);
  uint32_t h = (static_cast<uint32_t>(page) * 2654435761u) & mask;
  while (table_[h] != 0) h = (h + 1) & mask;
  table_[h] = slot + 1;
}

void ZSqlLazyFile::HashErase(int32_t page) {
  // Linear probing: the entries after the hole that could sit in it move up.
  uint32_t mask = static_cast<uint32_t>(tableSize_ - 1);
  uint32_t h = (static_cast<uint32_t>(page) * 2654435761u) & mask;
  while (table_[h] != 0 && slotPage_[table_[h] - 1] != page) h = (h + 1) & mask;
  if (table_[h] == 0) return;
  table_[h] = 0;
  for (uint32_t j = (h + 1) & mask; table_[j] != 0; j = (j + 1) & mask) {
    int32_t s = table_[j];
    uint32_t home = (static_cast<uint32_t>(slotPage_[s - 1]) * 2654435761u) & mask;
    // The entry may move into the hole when its home is not in (h, j].
    bool between = h <= j ? (home > h && home <= j) : (home > h || home <= j);
    if (!between) {
      table_[h] = s;
      table_[j] = 0;
      h = j;
    }
  }
}

void ZSqlLazyFile::Unlink(int32_t s) {
  if (prev_[s] >= 0) next_[prev_[s]] = next_[s];
  else head_ = next_[s];
  if (next_[s] >= 0) prev_[next_[s]] = prev_[s];
  else tail_ = prev_[s];
  prev_[s] = next_[s] = -1;
}

void ZSqlLazyFile::LinkFront(int32_t s) {
  prev_[s] = -1;
  next_[s] = head_;
  if (head_ >= 0) prev_[head_] = s;
  head_ = s;
  if (tail_ < 0) tail_ = s;
}

bool ZSqlLazyFile::Grow() {
  int32_t cap = capacity_ == 0 ? (bound_ < 64 ? bound_ : 64) : capacity_ * 2;
  if (cap > 0x3FFFFFFF) return false;
  int32_t* page = static_cast<int32_t*>(ZRealloc(slotPage_, sizeof(int32_t) * static_cast<size_t>(cap)));
  if (page == nullptr) return false;
  slotPage_ = page;
  int32_t* pv = static_cast<int32_t*>(ZRealloc(prev_, sizeof(int32_t) * static_cast<size_t>(cap)));
  if (pv == nullptr) return false;
  prev_ = pv;
  int32_t* nx = static_cast<int32_t*>(ZRealloc(next_, sizeof(int32_t) * static_cast<size_t>(cap)));
  if (nx == nullptr) return false;
  next_ = nx;
  uint64_t* at = static_cast<uint64_t*>(ZRealloc(handedAt_, sizeof(uint64_t) * static_cast<size_t>(cap)));
  if (at == nullptr) return false;
  handedAt_ = at;
  ZByteArray* data = new (std::nothrow) ZByteArray[static_cast<size_t>(cap)];
  if (data == nullptr) return false;
  for (int32_t i = 0; i < capacity_; i++) data[i].Swap(slotData_[i]);
  int32_t size = 16;
  while (size < cap * 2) size *= 2;
  int32_t* table = static_cast<int32_t*>(ZAlloc(sizeof(int32_t) * static_cast<size_t>(size)));
  if (table == nullptr) {
    for (int32_t i = 0; i < capacity_; i++) data[i].Swap(slotData_[i]);
    delete[] data;
    return false;
  }
  memset(table, 0, sizeof(int32_t) * static_cast<size_t>(size));
  delete[] slotData_;
  slotData_ = data;
  for (int32_t i = capacity_; i < cap; i++) {
    slotPage_[i] = 0;
    prev_[i] = next_[i] = -1;
    handedAt_[i] = 0;
  }
  ZFree(table_);
  table_ = table;
  tableSize_ = size;
  capacity_ = cap;
  for (int32_t i = 0; i < capacity_; i++)
    if (slotPage_[i] != 0) HashInsert(slotPage_[i], i);
  return true;
}

bool ZSqlLazyFile::Evictable(int32_t s) const {
  return suspended_ == 0 && handouts_ - handedAt_[s] >= kRecent && slotData_[s].Header()->refs <= 1;
}

int32_t ZSqlLazyFile::TakeSlot() {
  // While suspended no page may go (an edit holds pointers to them): the
  // walk below would visit every slot and find none.
  if (used_ >= bound_ && suspended_ == 0) {
    // The least recently used page nobody needs makes room.
    for (int32_t s = tail_; s >= 0; s = prev_[s]) {
      if (!Evictable(s)) continue;
      Unlink(s);
      HashErase(slotPage_[s]);
      slotPage_[s] = 0;
      used_--;
      return s;
    }
  }
  // A free slot (their buffers were let go), or more slots.
  for (int32_t k = 0; k < capacity_; k++) {
    int32_t s = (freeHint_ + k) % capacity_;
    if (slotPage_[s] == 0) {
      freeHint_ = s + 1;
      return s;
    }
  }
  int32_t first = capacity_;
  if (!Grow()) return -1;
  return first;
}

void ZSqlLazyFile::Trim() {
  for (int32_t s = tail_; s >= 0 && used_ > bound_;) {
    int32_t before = prev_[s];
    if (Evictable(s)) {
      Unlink(s);
      HashErase(slotPage_[s]);
      slotPage_[s] = 0;
      slotData_[s].Release();
      used_--;
    }
    s = before;
  }
}

void ZSqlLazyFile::Resume() {
  if (suspended_ > 0) suspended_--;
  if (suspended_ == 0) Trim();
}

void ZSqlLazyFile::Forget(int32_t page) {
  int32_t s = Find(page);
  if (s < 0) return;
  Unlink(s);
  HashErase(page);
  slotPage_[s] = 0;
  slotData_[s].Release();  // a holder keeps its own copy
  used_--;
}

bool ZSqlLazyFile::Holds(int32_t page) const { return Find(page) >= 0; }

// ---- reads ----

bool ZSqlLazyFile::ReadRun(int32_t first, int32_t count, int64_t size, uint32_t counter, int waitMs) {
  // The pages go straight from the file into their slots' buffers, with no
  // copy of our own in between (a scan spends its time here). Slots are
  // taken first and entered in the cache only once their bytes are in.
  if (targets_.Size() < static_cast<int>(sizeof(uint8_t*)) * count) {
    targets_ = ZByteArray(static_cast<int>(sizeof(uint8_t*)) * count, false);
    if (targets_.Size() != static_cast<int>(sizeof(uint8_t*)) * count) return Fail("out of memory");
  }
  if (slots_.Size() < static_cast<int>(sizeof(int32_t)) * count) {
    slots_ = ZByteArray(static_cast<int>(sizeof(int32_t)) * count, false);
    if (slots_.Size() != static_cast<int>(sizeof(int32_t)) * count) return Fail("out of memory");
  }
  uint8_t** to = reinterpret_cast<uint8_t**>(targets_.MutableData());
  int32_t* taken = reinterpret_cast<int32_t*>(slots_.MutableData());
  int32_t n = 0;
  // Gives back the slots taken so far (a failed read caches nothing).
  auto giveBack = [&](const char* why) {
    for (int32_t k = 0; k < n; k++) {
      int32_t s = taken[k];
      if (Find(slotPage_[s]) == s) HashErase(slotPage_[s]);  // Grow enters every slot it finds taken
      slotPage_[s] = 0;
      used_--;
    }
    return Fail(why);
  };
  for (; n < count; n++) {
    int32_t s = TakeSlot();
    if (s < 0) return giveBack("out of memory");
    ZByteArray& data = slotData_[s];
    if (data.Size() != pageSize_ || data.Header()->refs > 1) {
      data = ZByteArray(pageSize_, false);
      if (data.Size() != pageSize_) return giveBack("out of memory");
    }
    slotPage_[s] = first + n;  // taken: no other page gets this slot
    taken[n] = s;
    used_++;  // counts against the bound, so the next slots evict as needed
    to[n] = data.MutableData();
  }
  if (!Admit(size, counter, waitMs)) return giveBack(error.Data());
  int64_t logAt = count == 1 ? LogOffset(first) : -1;
  if (logAt >= 0) {
    if (ReadFileAt(log_, to[0], pageSize_, logAt) != pageSize_) return giveBack("the write-ahead log could not be read");
  } else if (!StorageReadPages(lock_->Handle(), to, count, pageSize_, static_cast<int64_t>(first - 1) * pageSize_)) {
    return giveBack("the database file could not be read");
  }
  if (!ownerShared_) lock_->Release();
  for (int32_t k = 0; k < count; k++) {
    int32_t s = taken[k];
    if (Find(first + k) != s) HashInsert(first + k, s);
    handedAt_[s] = k == 0 ? handouts_ : 0;
    LinkFront(s);
  }
  if (static_cast<int64_t>(used_) * pageSize_ > peakBytes_) peakBytes_ = static_cast<int64_t>(used_) * pageSize_;
  return true;
}

const uint8_t* ZSqlLazyFile::Page(int32_t page, int64_t size, uint32_t counter, int waitMs, ZByteArray* hold) {
  if (page < 1 || page > pages_ || pageSize_ == 0) return nullptr;
  handouts_++;
  int32_t s = Find(page);
  if (s < 0) {
    // A walk that keeps missing the next page is a scan: what follows
    // comes in one read, as far as the next page already cached.
    streak_ = page == last_ + 1 ? streak_ + 1 : 0;
    int32_t count = 1;
    if (streak_ >= kScanStreak) {
      int64_t ahead = static_cast<int64_t>(bound_) / 2;
      if (ahead * pageSize_ > kScanAheadMost) ahead = kScanAheadMost / pageSize_;
      if (ahead > pages_ - page + 1) ahead = pages_ - page + 1;
      count = 1;
      // A page of the log is read on its own, from there.
      if (LogOffset(page) < 0)
        while (count < ahead && Find(page + count) < 0 && LogOffset(page + count) < 0) count++;
    }
    last_ = page + count - 1;
    // The page asked for goes in first, as handed out now: the pages read
    // ahead of it must not push it out again.
    if (!ReadRun(page, count, size, counter, waitMs)) return nullptr;
    s = Find(page);
    if (s < 0) return nullptr;
  }
  handedAt_[s] = handouts_;
  if (head_ != s) {
    Unlink(s);
    LinkFront(s);
  }
  if (hold != nullptr) *hold = slotData_[s];
  return slotData_[s].Data();
}

bool ZSqlLazyFile::ReadAll(ZByteArray& out, int64_t size, uint32_t counter, int waitMs) {
  int64_t bytes = static_cast<int64_t>(pages_) * pageSize_;
  if (bytes > ZByteArray::kMaxSize) return Fail("the database is too large to rebuild in memory");
  ZByteArray all(static_cast<int>(bytes), false);
  if (all.Size() != static_cast<int>(bytes)) return Fail("out of memory");
  if (!Admit(size, counter, waitMs)) return false;
  if (walMode_) {
    if (!ReadMixed(all.MutableData(), 1, pages_)) return false;
  } else {
    if (!StorageReadRange(lock_->Handle(), all.MutableData(), static_cast<int>(bytes), 0))
      return Fail("the database file could not be read");
    lock_->Release();
  }
  out = all;
  return true;
}

bool ZSqlLazyFile::ReadAside(int32_t first, int32_t count, ZByteArray& out, int64_t size, uint32_t counter,
                             int waitMs) {
  if (first < 1 || count < 1 || pageSize_ == 0 || first > pages_ || count > pages_ - first + 1) return false;
  int64_t at = static_cast<int64_t>(first - 1) * pageSize_;
  int64_t n = static_cast<int64_t>(count) * pageSize_;
  if (n > ZByteArray::kMaxSize) return false;
  if (out.Size() != static_cast<int>(n)) {
    out = ZByteArray(static_cast<int>(n), false);
    if (out.Size() != static_cast<int>(n)) return false;
  }
  if (!Admit(size, counter, waitMs)) return false;
  if (walMode_) return ReadMixed(out.MutableData(), first, count);
  if (!StorageReadRange(lock_->Handle(), out.MutableData(), static_cast<int>(n), at)) return Fail("the database file could not be read");
  lock_->Release();
  return true;
}

// ---- WAL mode: the snapshot's frames ----

bool ZSqlLazyFile::MapPut(int32_t page, uint32_t frame) {
  int32_t* pg = reinterpret_cast<int32_t*>(mapPages_.MutableData());
  uint32_t* fr = reinterpret_cast<uint32_t*>(mapFrames_.MutableData());
  int32_t lo = 0, hi = mapCount_;
  while (lo < hi) {
    int32_t mid = lo + (hi - lo) / 2;
    if (pg[mid] < page) lo = mid + 1;
    else hi = mid;
  }
  if (lo < mapCount_ && pg[lo] == page) {
    if (frame > fr[lo]) fr[lo] = frame;
    return true;
  }
  int need = (mapCount_ + 1) * static_cast<int>(sizeof(int32_t));
  if (mapPages_.Size() < need) {
    int grow = need * 2 > 64 ? need * 2 : 64;
    ZByteArray p2(grow, false), f2(grow, false);
    if (p2.Size() != grow || f2.Size() != grow) return false;
    if (mapCount_ > 0) {
      memcpy(p2.MutableData(), mapPages_.Data(), sizeof(int32_t) * static_cast<size_t>(mapCount_));
      memcpy(f2.MutableData(), mapFrames_.Data(), sizeof(uint32_t) * static_cast<size_t>(mapCount_));
    }
    mapPages_ = p2;
    mapFrames_ = f2;
    pg = reinterpret_cast<int32_t*>(mapPages_.MutableData());
    fr = reinterpret_cast<uint32_t*>(mapFrames_.MutableData());
  }
  memmove(pg + lo + 1, pg + lo, sizeof(int32_t) * static_cast<size_t>(mapCount_ - lo));
  memmove(fr + lo + 1, fr + lo, sizeof(uint32_t) * static_cast<size_t>(mapCount_ - lo));
  pg[lo] = page;
  fr[lo] = frame;
  mapCount_++;
  return true;
}

int64_t ZSqlLazyFile::LogOffset(int32_t page) const {
  if (!walMode_ || !logUsable_ || mapCount_ == 0) return -1;
  const int32_t* pg = reinterpret_cast<const int32_t*>(mapPages_.Data());
  int32_t lo = 0, hi = mapCount_;
  while (lo < hi) {
    int32_t mid = lo + (hi - lo) / 2;
    if (pg[mid] < page) lo = mid + 1;
    else hi = mid;
  }
  if (lo >= mapCount_ || pg[lo] != page) return -1;
  uint32_t frame = reinterpret_cast<const uint32_t*>(mapFrames_.Data())[lo];
  return kWalHeaderSize + static_cast<int64_t>(frame - 1) * (pageSize_ + kWalFrameHeaderSize) + kWalFrameHeaderSize;
}

bool ZSqlLazyFile::SetLog(const char* walPath, const uint32_t* framePages, uint32_t frames, int32_t snapshotPages) {
  if (lock_ == nullptr || snapshotPages < 1) return false;
  walMode_ = true;
  logPath_ = ZString(walPath);
  pages_ = snapshotPages;
  mapCount_ = 0;
  if (frames == 0) return true;
  log_ = OpenFilePath(walPath, kOpenRead);
  if (log_ == -1) return false;
  // Sorting first would cost a copy of the list: the frames go in one by
  // one, each later one replacing an earlier copy of its page.
  for (uint32_t i = 0; i < frames; i++) {
    int32_t page = static_cast<int32_t>(framePages[i]);
    if (page < 1 || page > snapshotPages) continue;  // cut off by a later commit
    if (!MapPut(page, i + 1)) return false;
  }
  return true;
}

bool ZSqlLazyFile::NoteCommit(const int32_t* pages, int32_t count, uint32_t firstFrame, int32_t snapshotPages) {
  if (!walMode_) return false;
  if (firstFrame == 1) mapCount_ = 0;
  if (log_ == -1) {
    // The log did not exist when the snapshot was read.
    log_ = OpenFilePath(logPath_.Data(), kOpenRead);
    if (log_ == -1) return false;
  }
  for (int32_t k = 0; k < count; k++) {
    Forget(pages[k]);
    if (!MapPut(pages[k], firstFrame + static_cast<uint32_t>(k))) return false;
  }
  pages_ = snapshotPages;
  return true;
}

bool ZSqlLazyFile::ReadMixed(uint8_t* out, int32_t first, int32_t count) {
  int64_t at = static_cast<int64_t>(first - 1) * pageSize_;
  int64_t n = static_cast<int64_t>(count) * pageSize_;
  int64_t fileSize = FileSizeOfHandle(lock_->Handle());
  int64_t have = fileSize - at;
  if (have < 0) have = 0;
  have = have / pageSize_ * pageSize_;
  if (have > n) have = n;
  if (have > 0 && !StorageReadRange(lock_->Handle(), out, static_cast<int>(have), at))
    return Fail("the database file could not be read");
  if (have < n) memset(out + have, 0, static_cast<size_t>(n - have));
  for (int32_t k = 0; k < count; k++) {
    int64_t logAt = LogOffset(first + k);
    if (logAt >= 0 && ReadFileAt(log_, out + static_cast<int64_t>(k) * pageSize_, pageSize_, logAt) != pageSize_)
      return Fail("the write-ahead log could not be read");
  }
  return true;
}

}  // namespace zulvar
