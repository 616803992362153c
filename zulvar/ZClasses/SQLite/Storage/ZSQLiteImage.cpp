// The engine state, the database image, its header and the WAL overlay.
#include <cstring>
#include <new>

#include "ZClasses/Core/ZAlloc.h"
#include "ZClasses/SQLite/Storage/ZSQLite.h"
#include "ZClasses/SQLite/Storage/ZSqlConnection.h"
#include "ZClasses/SQLite/Storage/ZSqlFormat.h"
#include "ZClasses/SQLite/Storage/ZSqlJournal.h"
#include "ZClasses/SQLite/Storage/ZSqlLazyFile.h"
#include "ZClasses/SQLite/Storage/ZSqlSchemaCache.h"
#include "ZClasses/SQLite/Storage/ZSqlStorageIo.h"

namespace zulvar {

void WriteFileHeader(uint8_t* p, int32_t pageSize, int32_t usableSize, int32_t changeCounter,
                     int32_t pageCount, int32_t schemaCookie, int32_t textEncoding,
                     uint32_t userVersion, uint32_t applicationId) {
  memcpy(p, kSqlMagic, 16);
  Put16(p + kSqlOffPageSize, pageSize == 65536 ? 1 : static_cast<uint32_t>(pageSize));
  p[kSqlOffWriteVersion] = 1;  // rollback journal: sqlite3 looks for no WAL
  p[kSqlOffReadVersion] = 1;
  p[kSqlOffReserved] = static_cast<uint8_t>(pageSize - usableSize);
  p[21] = 64;  // maximum embedded payload fraction
  p[22] = 32;  // minimum embedded payload fraction
  p[23] = 32;  // leaf payload fraction
  Put32(p + kSqlOffChangeCounter, static_cast<uint32_t>(changeCounter));
  Put32(p + kSqlOffPageCount, static_cast<uint32_t>(pageCount));
  Put32(p + kSqlOffSchemaCookie, static_cast<uint32_t>(schemaCookie));
  Put32(p + kSqlOffSchemaFormat, 4);
  Put32(p + kSqlOffTextEncoding, static_cast<uint32_t>(textEncoding));
  Put32(p + kSqlOffUserVersion, userVersion);
  Put32(p + kSqlOffApplicationId, applicationId);
  Put32(p + kSqlOffVersionValidFor, static_cast<uint32_t>(changeCounter));
  Put32(p + kSqlOffSqliteVersion, kSqlWrittenVersion);
}

ZSQLite::ZSQLite() {
  busyWaitMs = DefaultBusyWait();
  cacheBytes_ = DefaultCacheBound();
  rebuildBytes_ = DefaultRebuildBound();
}

bool ZSQLite::TableDef(const char* createSql, ZSqlTableDef* def) const {
  if (def == nullptr) return false;
  if (schemaDefs_ == nullptr) return ParseTableDef(createSql, def);
  return schemaDefs_->TableDef(schemaCookie, createSql, def);
}

void ZSQLite::IndexDef(const char* createSql, ZSqlIndexDef* def) const {
  if (def == nullptr) return;
  if (schemaDefs_ == nullptr) return ParseIndexDef(createSql, def);
  schemaDefs_->IndexDef(schemaCookie, createSql, def);
}

int64_t ZSQLite::TableDefParseCount() const { return schemaDefs_ ? schemaDefs_->ParseCount() : 0; }

ZSQLite::~ZSQLite() {}

void ZSQLite::Reset() {
  // Another image: the file's locks and connection go with the old one.
  delete conn_;
  conn_ = nullptr;
  image = ZByteArray();
  delete lazy;
  lazy = nullptr;
  edits.Clear();
  savedEdits.Clear();
  if (schemaDefs_) schemaDefs_->Clear();  // another file's schema
  changeSerial++;
  walData = ZByteArray();
  walPageCount = 0;
  changeCounter = 1;
  schemaCookie = 1;
  open = false;
  pageSize = usableSize = pageCount = 0;
  textEncoding = 1;
  if (schema)
    for (int32_t i = 0; i < schemaCount; i++) schema[i] = ZSqlSchemaEntry();
  schemaCount = 0;
  schemaTruncated = false;
  inTransaction = false;
  beginDeferred_ = false;
  readDepth_ = 0;
  transactionMark_ = ZSqlStateMark();
  if (savepoints)
    for (int32_t i = 0; i < savepointCount; i++) savepoints[i] = ZSqlSavepoint();
  savepointCount = 0;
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
  lastError = ZString();
  faultPage = damagedPage = 0;
  pagesChecked = false;
}

bool ZSQLite::CreateEmpty(uint32_t size) {
  if (size < 512 || size > 65536 || (size & (size - 1)) != 0) return false;
  Reset();
  ZByteArray page(static_cast<int>(size));
  if (page.Size() != static_cast<int>(size)) return false;
  uint8_t* p = page.MutableData();
  WriteFileHeader(p, static_cast<int32_t>(size), static_cast<int32_t>(size), 1, 1, 1, 1, 0, 0);
  // An empty table leaf: the schema table.
  p[100] = kPageLeafTable;
  Put16(p + 105, size == 65536 ? 0 : size);
  pageSize = usableSize = static_cast<int32_t>(size);
  pageCount = 1;
  image = page;
  open = true;
  return true;
}

bool ZSQLite::LoadImage(const uint8_t* bytes, int32_t length) {
  open = false;
  edits.Clear();
  changeSerial++;
  if (schema)
    for (int32_t i = 0; i < schemaCount; i++) schema[i] = ZSqlSchemaEntry();
  schemaCount = 0;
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
  pageCount = lazyImage ? lazy->Pages() : length / pageSize;
  if (pageCount == 0) return false;
  if (!LoadSchema()) return false;
  open = true;
  return true;
}

void WalChecksum(bool bigEndian, const uint8_t* b, int32_t length, uint32_t* s0, uint32_t* s1) {
  uint32_t a = *s0, c = *s1;
  for (int32_t i = 0; i + 8 <= length; i += 8) {
    uint32_t x0, x1;
    if (bigEndian) {
      x0 = Get32(b + i);
      x1 = Get32(b + i + 4);
    } else {
      x0 = static_cast<uint32_t>(b[i]) | (static_cast<uint32_t>(b[i + 1]) << 8) | (static_cast<uint32_t>(b[i + 2]) << 16) | (static_cast<uint32_t>(b[i + 3]) << 24);
      x1 = static_cast<uint32_t>(b[i + 4]) | (static_cast<uint32_t>(b[i + 5]) << 8) | (static_cast<uint32_t>(b[i + 6]) << 16) | (static_cast<uint32_t>(b[i + 7]) << 24);
    }
    a += x0 + c;
    c += x1 + a;
  }
  *s0 = a;
  *s1 = c;
}

bool ApplyWal(ZSQLite& st, const uint8_t* w, int32_t length) {
  return st.Pager().ApplyLog(w, length) && st.LoadSchema();
}

namespace {

// Files below this are read whole: one read is as quick as a few spans.
constexpr int64_t kLazyOpenMin = 1 << 20;

}  // namespace

bool ZSQLite::OpenLazily(const char* dbPath, const char* journalPath, const char* walPath) {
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

int ZSQLite::OpenLazilyWal() {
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
  if (frames > 0 && !wal.FramePages(&list, &lastError)) return -1;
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
    if (lazy->failed) lastError = lazy->error;
    image = ZByteArray();
    delete lazy;
    lazy = nullptr;
    return -1;
  }
  return 1;
}

bool ZSQLite::CompleteLazy() {
  if (lazy == nullptr) return true;
  bool imageLazy = image.Data() == lazy->Buffer().Data();
  bool savedLazy = savedImage.Data() == lazy->Buffer().Data();
  if (!imageLazy && !savedLazy) return true;
  // A mark may still stand for the token: the file stays readable through
  // `lazy` for it, while the state itself holds the bytes.
  ZByteArray whole;
  SyncLazyLock();
  if (!lazy->ReadAll(whole, fileSeenSize, fileSeenCounter, busyWaitMs)) {
    lastError = lazy->error;
    return false;
  }
  if (imageLazy) image = whole;
  if (savedLazy) savedImage = whole;
  return true;
}

bool ZSQLite::OpenEmptyFile(const char* path, const char* dbPath, const char* walPath) {
  // sqlite3 reads a file of 0 bytes (made by touch, or by a tool that
  // connected and wrote nothing) as an empty database, and writes a whole
  // one into it at the first change. A log beside it is not this case.
  int64_t size = -1, walSize = -1;
  uint32_t counter = 0, walCounter = 0;
  StorageFileStamp(dbPath, &size, &counter);
  StorageFileStamp(walPath, &walSize, &walCounter);
  if (size != 0 || walSize > 0) return false;
  // The new image replaces the state but not the file: the connection and
  // the locks this open holds stay (Reset would end them with the image).
  ZSqlConnection* held = conn_;
  conn_ = nullptr;
  bool made = CreateEmpty(kSqlDefaultPageSize);
  conn_ = held;
  if (!made) return false;
  openedPath = ZString(path);
  // The file holds nothing yet: what is saved is compared with nothing, so
  // the first change writes the whole image and a read writes nothing.
  savedImage = image;
  savedEdits.Clear();
  fileSeenSize = 0;
  fileSeenCounter = 0;
  walSeen = false;
  walSeenSize = 0;
  walSeenHash = 0;
  return true;
}

}  // namespace zulvar
