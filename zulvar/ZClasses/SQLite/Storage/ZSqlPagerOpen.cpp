// The pager's images: back to none, a new empty database, a file's bytes,
// a file read as needed (rollback or WAL mode) and a log's committed frames
// over the image. The schema on the installed page 1 is the caller's
// (ZSQLite::LoadImage, ApplyWal).
#include <cstring>
#include <new>

#include "ZClasses/SQLite/Storage/ZSqlConnection.h"
#include "ZClasses/SQLite/Storage/ZSqlFormat.h"
#include "ZClasses/SQLite/Storage/ZSqlLazyFile.h"
#include "ZClasses/SQLite/Storage/ZSqlPager.h"
#include "ZClasses/SQLite/Storage/ZSqlStorageIo.h"
#include "ZClasses/SQLite/Storage/ZSqlWalIndex.h"

namespace zulvar {

namespace {

// The database's pages in a file (or log snapshot) of `stored` whole pages,
// as the file format defines them: the header's count at 28 when it is
// valid (non-zero, and its version-valid-for number at 92 equals the change
// counter at 24, so no writer that ignores the count wrote the file since)
// and within what is stored; else every stored page. A file grown in chunks
// (sqlite3's SQLITE_FCNTL_CHUNK_SIZE) holds pages past that count that no
// tree owns.
int32_t DatabasePages(const uint8_t* page1, int32_t stored) {
  uint32_t counted = Get32(page1 + kSqlOffPageCount);
  bool valid = counted != 0 && Get32(page1 + kSqlOffChangeCounter) == Get32(page1 + kSqlOffVersionValidFor);
  if (valid && counted <= static_cast<uint32_t>(stored)) return static_cast<int32_t>(counted);
  return static_cast<int32_t>(stored);
}

}  // namespace

void ZSqlPager::CountDatabasePages(int64_t stored) {
  const int32_t whole = stored > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int32_t>(stored);
  pageCount = whole;
  const uint8_t* head = pageCount > 0 ? GetPage(1, nullptr) : nullptr;
  if (head != nullptr) pageCount = DatabasePages(head, whole);
  storedPastEnd_ = whole > pageCount ? whole : 0;
}

void ZSqlPager::Reset() {
  // Another image: the file's locks and connection go with the old one.
  delete conn_;
  conn_ = nullptr;
  image = ZByteArray();
  delete lazy;
  lazy = nullptr;
  edits.Clear();
  savedEdits.Clear();
  changeSerial++;
  walData = ZByteArray();
  walPageCount = 0;
  changeCounter = 1;
  schemaCookie = 1;
  open = false;
  pageSize = usableSize = pageCount = 0;
  storedPastEnd_ = 0;
  textEncoding = 1;
  readDepth_ = 0;
  userVersion = applicationId = 0;
  openedPath = ZString();
  walSeen = false;
  walSeenSize = 0;
  walSeenHash = 0;
  fileSeenSize = -1;
  fileSeenCounter = 0;
  savedImage = ZByteArray();
  savedJournalMode = 1;
  autoVacuum = false;
  damagedPage = 0;
  pagesChecked = false;
  fileMark_ = ZSqlStateMark();
}

ZSqlConnection* ZSqlPager::ReleaseConnection() {
  ZSqlConnection* held = conn_;
  conn_ = nullptr;
  return held;
}

void ZSqlPager::AdoptConnection(ZSqlConnection* conn) {
  delete conn_;
  conn_ = conn;
}

void ZSqlPager::NoteEmptyFile(const char* path) {
  openedPath = ZString(path);
  savedImage = image;
  savedEdits.Clear();
  fileSeenSize = 0;
  fileSeenCounter = 0;
  walSeen = false;
  walSeenSize = 0;
  walSeenHash = 0;
}

bool ZSqlPager::InstallEmpty(uint32_t size) {
  if (size < 512 || size > 65536 || (size & (size - 1)) != 0) return false;
  ZByteArray page(static_cast<int>(size));
  if (page.Size() != static_cast<int>(size)) return false;
  uint8_t* p = page.MutableData();
  WriteFileHeader(p, static_cast<int32_t>(size), static_cast<int32_t>(size), 1, 1, 1, 1, 0, 0);
  // An empty table leaf: the schema table.
  p[100] = kPageLeafTable;
  Put16(p + 105, size == 65536 ? 0 : size);
  pageSize = usableSize = static_cast<int32_t>(size);
  pageCount = 1;
  storedPastEnd_ = 0;
  image = page;
  open = true;
  return true;
}

bool ZSqlPager::InstallImage(const uint8_t* bytes, int32_t length) {
  open = false;
  edits.Clear();
  changeSerial++;
  walData = ZByteArray();
  walPageCount = 0;
  bool lazyImage = ImageIsLazy() && bytes == image.Data();
  if (bytes == nullptr || (length < kSqlHeaderSize && !lazyImage)) return false;
  // Open hands over the image it already holds; anything else is copied.
  if (!lazyImage && (bytes != image.Data() || length != image.Size())) {
    damagedPage = 0;  // another image: no read of it has met damage yet
    pagesChecked = false;
    image = ZByteArray(bytes, length);
    if (image.Size() != length) return false;
  }
  const uint8_t* p = lazyImage ? GetPage(1, nullptr) : image.Data();
  if (p == nullptr && lazyImage) {
    // GetPage checks the page count it does not know yet.
    SyncLazyLock();
    p = lazy->Page(1, fileSeenSize, fileSeenCounter, busyWaitMs);
  }
  if (p == nullptr || memcmp(p, kSqlMagic, 16) != 0) return false;  // not a database file
  uint32_t size = Get16(p + kSqlOffPageSize);
  if (size == 1) size = 65536;
  if (size < 512 || (size & (size - 1)) != 0) return false;  // bad page size
  int32_t usable = static_cast<int32_t>(size) - p[kSqlOffReserved];
  if (usable < kSqlMinUsableSize) return false;  // too many reserved bytes
  pageSize = static_cast<int32_t>(size);
  usableSize = usable;
  changeCounter = static_cast<int32_t>(Get32(p + kSqlOffChangeCounter));
  schemaCookie = static_cast<int32_t>(Get32(p + kSqlOffSchemaCookie));
  uint32_t enc = Get32(p + kSqlOffTextEncoding);
  textEncoding = (enc >= 1 && enc <= 3) ? static_cast<uint8_t>(enc) : 1;
  userVersion = Get32(p + kSqlOffUserVersion);
  applicationId = Get32(p + kSqlOffApplicationId);
  autoVacuum = Get32(p + kSqlOffLargestRoot) != 0;
  // Whole pages only; a partial last page is ignored.
  int64_t stored = lazyImage ? lazy->Pages() : length / pageSize;
  if (stored == 0) return false;
  CountDatabasePages(stored);
  return pageCount != 0;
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
  CountDatabasePages(commitSize);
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
    CountDatabasePages(static_cast<int64_t>(pg.image.Size()) / pg.pageSize);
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
  // The commit's size counts the log's pages; page 1 as it now reads says
  // how many of them are the database's.
  CountDatabasePages(commitSize);
  return true;
}

namespace {

// Files below this are read whole: one read is as quick as a few spans.
constexpr int64_t kLazyOpenMin = 1 << 20;

}  // namespace

bool ZSqlPager::OpenLazily(const char* dbPath, const char* journalPath, const char* walPath) {
  int64_t walSize = -1, size = -1;
  uint32_t walCounter = 0, counter = 0;
  StorageFileStamp(walPath, &walSize, &walCounter);
  StorageFileStamp(dbPath, &size, &counter);
  uint8_t head[kSqlHeaderSize];
  // A log to overlay, or a file in WAL mode (whose change counter does not
  // tell changes apart; OpenLazilyWal reads those): read whole.
  if (walSize >= kWalHeaderSize || size < kLazyOpenMin || !StorageReadHead(dbPath, head, kSqlHeaderSize) ||
      memcmp(head, kSqlMagic, 16) != 0 || head[kSqlOffWriteVersion] != 1 || head[kSqlOffReadVersion] != 1)
    return false;
  uint32_t ps = Get16(head + kSqlOffPageSize);
  if (ps == 1) ps = 65536;
  if (ps < 512 || (ps & (ps - 1)) != 0 || size / ps < 1) return false;
  ZSqlLazyFile* file = new (std::nothrow) ZSqlLazyFile;
  if (file == nullptr || !file->Open(dbPath, journalPath, size, static_cast<int32_t>(ps), cacheBytes_)) {
    delete file;
    return false;
  }
  delete lazy;
  lazy = file;
  fileSeenSize = size;
  fileSeenCounter = counter;
  savedJournalMode = 1;
  image = lazy->Buffer();
  pageSize = static_cast<int32_t>(ps);
  pageCount = static_cast<int32_t>(size / ps);
  // The header is read before LoadImage looks at it.
  SyncLazyLock();
  if (lazy->Page(1, fileSeenSize, fileSeenCounter, busyWaitMs) == nullptr) {
    image = ZByteArray();
    delete lazy;
    lazy = nullptr;
    return false;
  }
  return true;
}

int ZSqlPager::OpenLazilyWal(ZString* why) {
  // Under the read mark: the snapshot's frames from the index, the rest of
  // its pages from the database file.
  const ZSqlFilePaths& paths = conn_->Paths();
  ZSqlWal& wal = conn_->Wal();
  int64_t size = -1;
  uint32_t counter = 0;
  StorageFileStamp(paths.db.Data(), &size, &counter);
  int32_t ps = 0;
  uint8_t head[kSqlHeaderSize];
  if (size >= kSqlHeaderSize && StorageReadHead(paths.db.Data(), head, kSqlHeaderSize) &&
      memcmp(head, kSqlMagic, 16) == 0) {
    uint32_t v = Get16(head + kSqlOffPageSize);
    ps = v == 1 ? 65536 : static_cast<int32_t>(v);
  }
  if (ps < 512 || (ps & (ps - 1)) != 0) return 0;
  uint32_t frames = wal.UsesLog() ? wal.MaxFrame() : 0;
  int64_t logBytes = static_cast<int64_t>(frames) * ps;
  if (size + logBytes < kLazyOpenMin) return 0;
  ZByteArray list;
  if (frames > 0 && !wal.FramePages(&list, why)) return -1;
  int64_t snapshot = frames > 0 ? static_cast<int64_t>(wal.SnapshotPages()) : size / ps;
  if (snapshot < 1 || snapshot > 0x7FFFFFFF) return 0;
  ZSqlLazyFile* file = new (std::nothrow) ZSqlLazyFile;
  if (file == nullptr || !file->Open(paths.db.Data(), paths.journal.Data(), snapshot * ps, ps, cacheBytes_) ||
      !file->SetLog(wal.LogPath().Data(), reinterpret_cast<const uint32_t*>(list.Data()), frames,
                    static_cast<int32_t>(snapshot))) {
    delete file;
    return 0;
  }
  list = ZByteArray();
  delete lazy;
  lazy = file;
  fileSeenSize = size;
  fileSeenCounter = counter;
  savedJournalMode = head[kSqlOffWriteVersion] == 2 ? 2 : 1;
  image = lazy->Buffer();
  pageSize = ps;
  pageCount = static_cast<int32_t>(snapshot);
  SyncLazyLock();
  if (lazy->Page(1, fileSeenSize, fileSeenCounter, busyWaitMs) == nullptr) {
    if (lazy->failed) *why = lazy->error;
    image = ZByteArray();
    delete lazy;
    lazy = nullptr;
    return -1;
  }
  return 1;
}

bool ZSqlPager::CompleteLazy(ZString* why) {
  if (lazy == nullptr) return true;
  bool imageLazy = image.Data() == lazy->Buffer().Data();
  bool savedLazy = savedImage.Data() == lazy->Buffer().Data();
  if (!imageLazy && !savedLazy) return true;
  // A mark may still stand for the token: the file stays readable through
  // `lazy` for it, while the state itself holds the bytes.
  ZByteArray whole;
  SyncLazyLock();
  if (!lazy->ReadAll(whole, fileSeenSize, fileSeenCounter, busyWaitMs)) {
    *why = lazy->error;
    return false;
  }
  if (imageLazy) image = whole;
  if (savedLazy) savedImage = whole;
  return true;
}

}  // namespace zulvar
