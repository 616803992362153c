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
#include "ZClasses/SQLite/Storage/ZSqlStateParts.h"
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
  SetBusyWait(DefaultBusyWait());
  SetCacheBound(DefaultCacheBound());
  SetRebuildBound(DefaultRebuildBound());
}

bool ZSQLite::TableDef(const char* createSql, ZSqlTableDef* def) const {
  if (def == nullptr) return false;
  if (schemaDefs_ == nullptr) return ParseTableDef(createSql, def);
  return schemaDefs_->TableDef(SchemaCookie(), createSql, def);
}

void ZSQLite::IndexDef(const char* createSql, ZSqlIndexDef* def) const {
  if (def == nullptr) return;
  if (schemaDefs_ == nullptr) return ParseIndexDef(createSql, def);
  schemaDefs_->IndexDef(SchemaCookie(), createSql, def);
}

int64_t ZSQLite::TableDefParseCount() const { return schemaDefs_ ? schemaDefs_->ParseCount() : 0; }

ZSQLite::~ZSQLite() {}

ZSqlPager& ZSqlStateParts::Pager(ZSQLite& st) { return st.Pager(); }
const ZSqlPager& ZSqlStateParts::Pager(const ZSQLite& st) { return st.Pager(); }
ZSqlSchema& ZSqlStateParts::Schema(ZSQLite& st) { return st.Schema(); }
const ZSqlSchema& ZSqlStateParts::Schema(const ZSQLite& st) { return st.Schema(); }
ZSqlTransactions& ZSqlStateParts::Transactions(ZSQLite& st) { return st.Transactions(); }
const ZSqlTransactions& ZSqlStateParts::Transactions(const ZSQLite& st) { return st.Transactions(); }

void ZSQLite::Reset() {
  ZSqlPager::Reset();
  if (schemaDefs_) schemaDefs_->Clear();  // another file's schema
  if (schema)
    for (int32_t i = 0; i < schemaCount; i++) schema[i] = ZSqlSchemaEntry();
  schemaCount = 0;
  schemaTruncated = false;
  inTransaction = false;
  beginDeferred_ = false;
  transactionMark_ = ZSqlStateMark();
  if (savepoints)
    for (int32_t i = 0; i < savepointCount; i++) savepoints[i] = ZSqlSavepoint();
  savepointCount = 0;
  lastError = ZString();
  faultPage = 0;
}

bool ZSQLite::CreateEmpty(uint32_t size) {
  if (size < 512 || size > 65536 || (size & (size - 1)) != 0) return false;
  Reset();
  return InstallEmpty(size);
}

bool ZSQLite::LoadImage(const uint8_t* bytes, int32_t length) {
  if (schema)
    for (int32_t i = 0; i < schemaCount; i++) schema[i] = ZSqlSchemaEntry();
  schemaCount = 0;
  if (!InstallImage(bytes, length)) return false;
  if (!LoadSchema()) return false;
  MarkOpen();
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
  return ZSqlStateParts::Pager(st).ApplyLog(w, length) && st.LoadSchema();
}

bool ZSQLite::CompleteLazy() { return ZSqlPager::CompleteLazy(&lastError); }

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
  ZSqlConnection* held = ReleaseConnection();
  bool made = CreateEmpty(kSqlDefaultPageSize);
  AdoptConnection(held);
  if (!made) return false;
  NoteEmptyFile(path);
  return true;
}

}  // namespace zulvar
