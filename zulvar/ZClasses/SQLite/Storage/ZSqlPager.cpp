// The pager's operations on the image it holds: page reads and the cache,
// edited pages, the change stamps, the marks and the page side of a save.
// Installing an image (a new one, a file's, read as needed, a log's
// overlay) is ZSqlPagerOpen.cpp.
#include "ZClasses/SQLite/Storage/ZSqlPager.h"

#include <cstring>

#include "ZClasses/Core/ZAlloc.h"
#include "ZClasses/SQLite/Storage/ZSqlConnection.h"
#include "ZClasses/SQLite/Storage/ZSqlFormat.h"
#include "ZClasses/SQLite/Storage/ZSqlLazyFile.h"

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


const ZByteArray& ZSqlPager::Image() const { return image; }

bool ZSqlPager::ReadsAsNeeded() const { return lazy != nullptr; }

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

void ZSqlPager::AdvanceHeaderCounters(bool schemaChanged) {
  if (schemaChanged) schemaCookie = static_cast<int32_t>(static_cast<uint32_t>(schemaCookie) + 1);
  changeCounter = static_cast<int32_t>(static_cast<uint32_t>(changeCounter) + 1);
}

void ZSqlPager::InstallRebuilt(const ZByteArray& built, int32_t pages) {
  image = built;
  edits.Clear();
  changeSerial++;
  pageCount = pages;
  walData = ZByteArray();
  walPageCount = 0;
}

int64_t ZSqlPager::RebuildBoundBytes() const {
  if (!ImageIsLazy()) return -1;
  return lazy->BoundBytes() > rebuildBytes_ ? lazy->BoundBytes() : rebuildBytes_;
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
  fileSeenSize = static_cast<int64_t>(StoredPagesAfterSave()) * pageSize;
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

}  // namespace zulvar
