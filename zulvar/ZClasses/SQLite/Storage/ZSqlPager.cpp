// The pager's operations: page reads and the cache, edited pages, the
// log's overlay, marks and the page side of a save.
#include "ZClasses/SQLite/Storage/ZSqlPager.h"

#include <cstring>

#include "ZClasses/Core/ZAlloc.h"
#include "ZClasses/SQLite/Storage/ZSqlConnection.h"
#include "ZClasses/SQLite/Storage/ZSqlFormat.h"
#include "ZClasses/SQLite/Storage/ZSqlLazyFile.h"
#include "ZClasses/SQLite/Storage/ZSqlWalIndex.h"

namespace zulvar {

ZSqlPager::ZSqlPager() {
  walPages = static_cast<int32_t*>(ZAlloc(sizeof(int32_t) * kSqlMaxWalPages));
  walOffsets = static_cast<int32_t*>(ZAlloc(sizeof(int32_t) * kSqlMaxWalPages));
  if (walPages) memset(walPages, 0, sizeof(int32_t) * kSqlMaxWalPages);
  if (walOffsets) memset(walOffsets, 0, sizeof(int32_t) * kSqlMaxWalPages);
}

ZSqlPager::~ZSqlPager() {
  delete conn_;
  delete lazy;
  ZFree(walOffsets);
  ZFree(walPages);
}

void ZSqlPager::SyncLazyLock() const {
  if (lazy == nullptr) return;
  if (lazy->WalMode()) {
    // The read mark is what lets the file and its log be read at all; on
    // READ 0 every frame is in the database file already.
    bool reading = conn_ != nullptr && conn_->WalMode() && conn_->Reading();
    lazy->SetOwnerHoldsShared(reading);
    lazy->SetLogUsable(reading && conn_->Wal().UsesLog());
    return;
  }
  lazy->SetOwnerHoldsShared(conn_ != nullptr && !conn_->WalMode() && conn_->Reading());
}


bool ZSqlPager::HoldsFileLock() const { return conn_ != nullptr && conn_->Reading(); }

bool ZSqlPager::PageCached(int32_t page) const { return lazy != nullptr && lazy->Holds(page); }

bool ZSqlPager::ReadPagesAside(int32_t first, int32_t count, ZByteArray& out) const {
  if (lazy == nullptr) return false;
  SyncLazyLock();
  return lazy->ReadAside(first, count, out, fileSeenSize, fileSeenCounter, busyWaitMs);
}

uint8_t* ZSqlPager::WritablePage(int32_t page) {
  ZByteArray* slot = edits.Slot(page);
  if (slot == nullptr) {
    const uint8_t* p = GetPage(page, nullptr);
    if (p == nullptr) return nullptr;
    ZByteArray copy(p, pageSize);
    if (copy.Size() != pageSize || !edits.Put(page, copy)) return nullptr;
    slot = edits.Slot(page);
    if (slot == nullptr) return nullptr;
  }
  if (!slot->MakeUnique()) return nullptr;
  return slot->MutableData();
}

bool ZSqlPager::AppendZeroPage() {
  if (pageCount >= INT32_MAX - 1 || pageSize < 512) return false;
  ZByteArray zero(pageSize);
  if (zero.Size() != pageSize || !edits.Put(pageCount + 1, zero)) return false;
  pageCount++;
  return true;
}

void ZSqlPager::PutBackEdits(const ZSqlPageOverlay& kept, int32_t pages) {
  edits = kept;
  pageCount = pages;
}

void ZSqlPager::SetHeaderCounters(int32_t counter, int32_t cookie) {
  changeCounter = counter;
  schemaCookie = cookie;
}

bool ZSqlPager::ReadFailed() const { return lazy != nullptr && lazy->failed; }

const ZString& ZSqlPager::ReadError() const {
  static const ZString none;
  return lazy != nullptr ? lazy->error : none;
}

void ZSqlPager::NoteEditsSaved(const int32_t* written, int32_t count) {
  // The cache's copies of the pages written are the file's no longer.
  if (lazy != nullptr)
    for (int32_t k = 0; k < count; k++) lazy->Forget(written[k]);
  savedEdits = edits;
  fileSeenSize = static_cast<int64_t>(pageCount) * pageSize;
  const uint8_t* head = GetPage(1, nullptr);
  if (head != nullptr) fileSeenCounter = Get32(head + kSqlOffChangeCounter);
}

const uint8_t* ZSqlPager::GetPage(int32_t n, int32_t* dataOffset) const {
  return GetPageHeld(n, dataOffset, nullptr);
}

bool ZSqlPager::ImageIsLazy() const {
  return lazy != nullptr && image.Data() == lazy->Buffer().Data();
}

int64_t ZSqlPager::ImagePages() const {
  if (ImageIsLazy()) return lazy->Pages();
  return pageSize > 0 ? static_cast<int64_t>(image.Size()) / pageSize : 0;
}

void ZSqlPager::PinPages() const {
  if (lazy != nullptr) lazy->Suspend();
  ZSqlPageOverlay::PinReadBacks();
}

void ZSqlPager::UnpinPages() const {
  ZSqlPageOverlay::UnpinReadBacks();
  if (lazy != nullptr) lazy->Resume();
}

bool ZSqlPager::SpillEditsIfLarge() {
  // Edits of a file read as needed are bounded like its cache: past the
  // bound, half of it stays in memory and the rest goes to the spill file.
  if (lazy == nullptr || edits.MemoryBytes() <= lazy->BoundBytes()) return true;
  return edits.Spill(lazy->BoundBytes() / 2);
}

int64_t ZSqlPager::CachedBytes() const { return lazy != nullptr ? lazy->CachedBytes() : 0; }
int64_t ZSqlPager::CachePeakBytes() const { return lazy != nullptr ? lazy->PeakBytes() : 0; }

const uint8_t* ZSqlPager::GetPageHeld(int32_t n, int32_t* dataOffset, ZByteArray* hold) const {
  if (n < 1 || n > pageCount) return nullptr;
  if (dataOffset) *dataOffset = n == 1 ? kSqlHeaderSize : 0;
  if (edits.Count() > 0) {
    const uint8_t* edited = edits.Find(n, hold);
    if (edited != nullptr) return edited;
  }
  if (walPageCount > 0 && walPages && walOffsets) {
    for (int32_t i = 0; i < walPageCount; i++) {
      if (walPages[i] == n) {
        int64_t off = walOffsets[i];
        if (static_cast<int64_t>(walData.Size()) < off + pageSize) return nullptr;
        return walData.Data() + off;
      }
    }
  }
  if (ImageIsLazy()) {
    SyncLazyLock();
    return lazy->Page(n, fileSeenSize, fileSeenCounter, busyWaitMs, hold);
  }
  // Pages beyond the file exist only in the overlay.
  if (static_cast<int64_t>(image.Size()) / pageSize < n) return nullptr;
  return image.Data() + static_cast<int64_t>(n - 1) * pageSize;
}

void ZSqlPager::MarkState(ZSqlStateMark* mark) const {
  mark->serial = changeSerial;
  mark->pageCount = pageCount;
  mark->open = open;
  mark->pagesChecked = pagesChecked;
  mark->damagedPage = damagedPage;
  mark->image = image;
  mark->edits = edits;
  mark->walData = walData;
  mark->walPageCount = walPageCount;
  mark->walMap = ZByteArray();
  mark->usable = mark->edits.Count() == edits.Count();
  if (walPageCount > 0) {
    // The log's map is rewritten only by a reload, but a mark that outlives
    // one must not read another log's map.
    int32_t half = walPageCount * static_cast<int32_t>(sizeof(int32_t));
    mark->walMap = ZByteArray(2 * half);
    if (mark->walMap.Size() != 2 * half) {
      mark->usable = false;
      return;
    }
    memcpy(mark->walMap.MutableData(), walPages, static_cast<size_t>(half));
    memcpy(mark->walMap.MutableData() + half, walOffsets, static_cast<size_t>(half));
  }
}

int ZSqlPager::RestorePages(const ZSqlStateMark& mark) {
  if (!mark.usable) return kSqlRestoreFailed;
  if (mark.serial == changeSerial) return kSqlRestoreNone;
  // Any mark taken since then reads the state as changed.
  changeSerial++;
  bool sameImage = image.Data() == mark.image.Data() && image.Size() == mark.image.Size();
  image = mark.image;
  edits = mark.edits;
  if (edits.Count() != mark.edits.Count()) return kSqlRestoreFailed;
  walData = mark.walData;
  walPageCount = mark.walPageCount;
  if (walPageCount > 0) {
    int32_t half = walPageCount * static_cast<int32_t>(sizeof(int32_t));
    if (walPages == nullptr || walOffsets == nullptr || mark.walMap.Size() != 2 * half) {
      walPageCount = 0;
      return kSqlRestoreFailed;
    }
    memcpy(walPages, mark.walMap.Data(), static_cast<size_t>(half));
    memcpy(walOffsets, mark.walMap.Data() + half, static_cast<size_t>(half));
  }
  pageCount = mark.pageCount;
  // Page use was checked on the marked state (before it, or since, on it
  // as it was), or it was not; damage a read found since on the same image
  // stays found.
  pagesChecked = mark.pagesChecked || (pagesChecked && checkedSerial_ == mark.serial);
  if (!sameImage || damagedPage == 0) damagedPage = mark.damagedPage;
  open = false;
  if (!mark.open) return kSqlRestoreClosed;
  // The header as the marked page 1 holds it.
  const uint8_t* head = GetPage(1, nullptr);
  if (head == nullptr) return kSqlRestoreNoHeader;
  changeCounter = static_cast<int32_t>(Get32(head + kSqlOffChangeCounter));
  schemaCookie = static_cast<int32_t>(Get32(head + kSqlOffSchemaCookie));
  return kSqlRestoreOpen;
}

bool ZSqlPager::SerializeImage(ZByteArray& out) const {
  if (!open || pageSize < 512 || pageCount < 1) return false;
  int64_t total = static_cast<int64_t>(pageSize) * pageCount;
  if (total > 0x7FFFFFFE) return false;
  ZByteArray flat(static_cast<int>(total));
  if (flat.Size() != static_cast<int>(total)) return false;
  uint8_t* dst = flat.MutableData();
  for (int32_t n = 1; n <= pageCount; n++) {
    const uint8_t* p = GetPage(n, nullptr);
    if (p != nullptr) memcpy(dst + static_cast<int64_t>(n - 1) * pageSize, p, static_cast<size_t>(pageSize));
  }
  Put32(dst + kSqlOffPageCount, static_cast<uint32_t>(pageCount));
  out = flat;
  return true;
}

const uint8_t* ZSqlPager::SavedPage(int32_t page) const {
  const ZSqlPager& pg = *this;
  const uint8_t* edited = pg.savedEdits.Find(page);
  if (edited != nullptr) return edited;
  // A page of a file read as needed comes from its cache, or is read now.
  if (pg.lazy != nullptr && pg.savedImage.Data() == pg.lazy->Buffer().Data()) {
    pg.SyncLazyLock();
    return pg.lazy->Page(page, pg.fileSeenSize, pg.fileSeenCounter, pg.busyWaitMs);
  }
  if (page < 1 || static_cast<int64_t>(page) * pg.pageSize > pg.savedImage.Size()) return nullptr;
  return pg.savedImage.Data() + static_cast<int64_t>(page - 1) * pg.pageSize;
}


bool ZSqlPager::MergeLog(const uint8_t* w, int64_t frameSize, int64_t lastCommit, uint32_t commitSize) {
  ZSqlPager& pg = *this;
  int64_t bytes = static_cast<int64_t>(commitSize) * pg.pageSize;
  if (bytes > 0x7FFFFFFE) return false;
  ZByteArray merged(static_cast<int>(bytes));
  if (static_cast<int64_t>(merged.Size()) != bytes) return false;
  uint8_t* dst = merged.MutableData();
  int64_t have = static_cast<int64_t>(pg.image.Size()) / pg.pageSize * pg.pageSize;
  memcpy(dst, pg.image.Data(), static_cast<size_t>(have < bytes ? have : bytes));
  for (int64_t i = 0; i <= lastCommit; i++) {
    const uint8_t* f = w + kWalHeaderSize + i * frameSize;
    uint32_t pgno = Get32(f);
    if (pgno > commitSize) continue;
    memcpy(dst + static_cast<int64_t>(pgno - 1) * pg.pageSize, f + kWalFrameHeaderSize, static_cast<size_t>(pg.pageSize));
  }
  pg.image = merged;
  pg.walData = ZByteArray();
  pg.walPageCount = 0;
  pg.pageCount = static_cast<int32_t>(commitSize);
  return true;
}

bool ZSqlPager::ApplyLog(const uint8_t* w, int32_t length) {
  ZSqlPager& pg = *this;
  if (!pg.open || pg.pageSize < 512 || w == nullptr || length < kWalHeaderSize) return false;
  if (pg.walPages == nullptr || pg.walOffsets == nullptr) return false;
  uint32_t magic = Get32(w);
  if (magic != kWalMagicLittle && magic != kWalMagicBig) return false;  // not a WAL
  bool big = magic == kWalMagicBig;
  if (Get32(w + 4) != kWalVersion) return false;
  uint32_t walPageSize = Get32(w + 8);
  if (walPageSize == 1) walPageSize = 65536;
  if (walPageSize != static_cast<uint32_t>(pg.pageSize)) return false;  // a log of another file
  uint32_t s0 = 0, s1 = 0;
  WalChecksum(big, w, 24, &s0, &s1);
  if (s0 != Get32(w + 24) || s1 != Get32(w + 28)) return false;  // damaged header
  uint32_t salt1 = Get32(w + 16), salt2 = Get32(w + 20);

  // Frames are valid while their salts match the header's and the running
  // checksum holds. The first invalid frame ends the log: after a restart
  // the file still holds frames of the previous generation (old salts),
  // and a crash may leave a torn last frame; neither was ever committed in
  // this generation. Only frames up to the last valid commit count.
  int64_t frameSize = static_cast<int64_t>(pg.pageSize) + kWalFrameHeaderSize;
  int64_t frames = (static_cast<int64_t>(length) - kWalHeaderSize) / frameSize;
  int64_t lastCommit = -1;
  uint32_t commitSize = 0;
  for (int64_t i = 0; i < frames; i++) {
    const uint8_t* f = w + kWalHeaderSize + i * frameSize;
    uint32_t pgno = Get32(f);
    uint32_t dbSize = Get32(f + 4);
    if (Get32(f + 8) != salt1 || Get32(f + 12) != salt2) break;
    WalChecksum(big, f, 8, &s0, &s1);
    WalChecksum(big, f + kWalFrameHeaderSize, pg.pageSize, &s0, &s1);
    if (s0 != Get32(f + 16) || s1 != Get32(f + 20)) break;
    if (pgno < 1 || pgno > kWalMaxPage) break;
    if (dbSize != 0) {
      if (dbSize > kWalMaxPage || static_cast<uint64_t>(dbSize) * static_cast<uint64_t>(pg.pageSize) > 0x7FFFFFFFull) break;
      lastCommit = i;
      commitSize = dbSize;
    }
  }
  if (lastCommit < 0) {
    pg.walData = ZByteArray();
    pg.walPageCount = 0;
    pg.pageCount = static_cast<int32_t>(static_cast<int64_t>(pg.image.Size()) / pg.pageSize);
    return true;
  }
  ZByteArray copy(w, length);
  if (copy.Size() != length) return false;
  int32_t count = 0;
  for (int64_t i = 0; i <= lastCommit; i++) {
    const uint8_t* f = w + kWalHeaderSize + i * frameSize;
    uint32_t pgno = Get32(f);
    if (pgno > commitSize) continue;  // truncated away by the commit
    int32_t offset = static_cast<int32_t>(kWalHeaderSize + i * frameSize + kWalFrameHeaderSize);
    int32_t k = 0;
    while (k < count && pg.walPages[k] != static_cast<int32_t>(pgno)) k++;
    if (k == count) {
      if (count >= kSqlMaxWalPages) {
        // More pages than the overlay map holds (one large transaction):
        // the committed pages are merged into the image instead.
        pg.walPageCount = 0;
        return MergeLog(w, frameSize, lastCommit, commitSize);
      }
      pg.walPages[count++] = static_cast<int32_t>(pgno);
    }
    pg.walOffsets[k] = offset;
  }
  pg.walData = copy;
  pg.walPageCount = count;
  pg.pageCount = static_cast<int32_t>(commitSize);
  return true;
}

}  // namespace zulvar
