// The manifest: the one file that names the live tables, their levels, the
// oldest write-ahead log whose writes may be in no table (it and every later
// log are replayed at open) and the counters. It is the commit point of every
// flush and compaction, replaced whole through a temporary file and a rename.
//
// Current form (little-endian), 40 + 12n bytes:
//   0 "ZMAN" | 4 u32 version 2 | 8 u64 next file number | 16 u64 log number
//   24 u64 last sequence | 32 u32 table count n | 36 n x {u64 file number, u32 level}
//   36 + 12n u32 CRC-32C of every byte before it
// Version 1 (read only): the same without the checksum, 36 + 12n bytes.
// Legacy form (read only; first four bytes not "ZMAN"), at least 28 + 8n bytes:
//   0 u64 next file number | 8 u64 log number | 16 u64 last sequence
//   24 u32 n | 28 n x u64 file number (every table at level 0)
//
// The manifest decides which files the open keeps: a damaged number would
// make a live table look like a leftover. The checksum refuses any damage
// to what this store writes; for the older forms, the numbers are checked
// against each other and against the folder.
#include <cstring>

#include "ZClasses/Core/ZAlloc.h"
#include "ZClasses/Core/ZChecksum.h"
#include "ZClasses/LevelDB/ZLevelDBEngine.h"
#include "ZClasses/LevelDB/ZLsmBytes.h"
#include "ZClasses/LevelDB/ZLsmFiles.h"
#include "ZClasses/LevelDB/ZTableHandles.h"

namespace zulvar {

namespace {
constexpr uint8_t kManifestMagic[4] = {'Z', 'M', 'A', 'N'};
constexpr uint32_t kManifestVersion = 2;  // written; carries the checksum
constexpr uint32_t kManifestVersionUnchecked = 1;  // read only
constexpr uint32_t kManifestHeader = 36;
constexpr uint32_t kManifestEntry = 12;
constexpr uint32_t kManifestChecksum = 4;
constexpr uint32_t kLegacyHeader = 28;
constexpr uint32_t kLegacyEntry = 8;
constexpr int64_t kManifestMaxSize = 0x4000000;
// Levels the store uses (0 and 1; deeper ones only by name): a larger level
// is a damaged entry.
constexpr uint32_t kManifestMaxLevel = 6;
}  // namespace

namespace {

// The manifest bytes of list and logNumber with the store's counters; null
// when the list is too long to be read back or memory runs out.
uint8_t* EncodeManifest(uint64_t nextFile, uint64_t lastSeq, const ZSSTableList* list,
                        uint64_t logNumber, uint32_t* size) {
  uint32_t n = list ? list->count : 0;
  // The loader refuses more tables than this; never write what cannot be read.
  if (n > kManifestMaxTables) return nullptr;
  *size = kManifestHeader + kManifestEntry * n + kManifestChecksum;
  uint8_t* buf = (uint8_t*)ZAlloc(*size);
  if (buf == nullptr) return nullptr;
  std::memcpy(buf, kManifestMagic, 4);
  LsmStore32(buf + 4, kManifestVersion);
  LsmStore64(buf + 8, nextFile);
  LsmStore64(buf + 16, logNumber);
  LsmStore64(buf + 24, lastSeq);
  LsmStore32(buf + 32, n);
  for (uint32_t i = 0; i < n; i++) {
    ZSSTable* t = list->items[i];
    if (t == nullptr) {
      ZFree(buf);
      return nullptr;
    }
    LsmStore64(buf + kManifestHeader + kManifestEntry * i, t->number);
    LsmStore32(buf + kManifestHeader + kManifestEntry * i + 8, t->level);
  }
  uint32_t body = *size - kManifestChecksum;
  LsmStore32(buf + body, Crc32c(buf, (int)body, 0));
  return buf;
}

// Replaces the manifest with buf through MANIFEST.tmp, a flush to disk and a
// rename; takes buf.
bool StoreManifest(const ZString& dir, uint8_t* buf, uint32_t size) {
  ZString path = LsmJoinPath(dir, "/MANIFEST");
  ZString tmp = LsmJoinPath(dir, "/MANIFEST.tmp");
  bool ok = false;
  int32_t h = ZTableHandles::OpenFile(tmp.Data(), kFileWrite | kFileCreate | kFileTruncate);
  if (h != -1) {
    ok = WriteFileAt(h, buf, (int)size, 0) == (int)size;
    ok = SyncFileHandle(h) && ok;
    CloseFileHandle(h);
  }
  ZFree(buf);
  if (ok) ZLevelDBEngine::CrashPoint("manifest.tmp");
  if (ok && RenameReplacePath(tmp.Data(), path.Data())) {
    if (!dir.IsEmpty()) SyncPath(dir.Data());
    return true;
  }
  DeleteFilePath(tmp.Data());
  return false;
}

}  // namespace

bool ZLevelDBEngine::ManifestWrite(ZLevelDB* s) {
  uint32_t size = 0;
  uint8_t* buf = EncodeManifest(s->nextFileNumber_, s->lastSequence_, s->tables_, s->logNumber_, &size);
  return buf != nullptr && StoreManifest(s->dir_, buf, size);
}

void ZLevelDBEngine::BeginManifestTurn(ZLevelDB* s) {
  while (s->manifestBusy_) s->changed_.Wait(ZCondVar::kInfinite);
  s->manifestBusy_ = 1;
}

void ZLevelDBEngine::EndManifestTurn(ZLevelDB* s) {
  s->manifestBusy_ = 0;
  s->changed_.WakeAll();
}

bool ZLevelDBEngine::ManifestCommit(ZLevelDB* s, const ZSSTableList* list, uint64_t logNumber) {
  uint32_t size = 0;
  // Every file number the list or the log names is below the counter taken
  // here; a number handed out meanwhile names a file no manifest refers to.
  uint8_t* buf = EncodeManifest(s->nextFileNumber_, s->lastSequence_, list, logNumber, &size);
  if (buf == nullptr) return false;
  s->lock_.Unlock();
  bool ok = StoreManifest(s->dir_, buf, size);
  s->lock_.Lock();
  return ok;
}

bool ZLevelDBEngine::ManifestLoad(ZLevelDB* s, bool* found, ZString* why) {
  ZString path = LsmJoinPath(s->dir_, "/MANIFEST");
  ZFileStat st;
  *found = false;
  if (!StatPath(path.Data(), &st) || st.isDirectory) {
    s->nextFileNumber_ = 1;
    s->logNumber_ = 0;
    s->lastSequence_ = 0;
    return true;
  }
  *found = true;
  int32_t h = ZTableHandles::OpenFile(path.Data(), kFileRead);
  if (h == -1) return false;
  int64_t size = FileSizeOfHandle(h);
  if (size < kLegacyHeader || size > kManifestMaxSize) {
    CloseFileHandle(h);
    return false;
  }
  uint8_t* buf = (uint8_t*)ZAlloc((size_t)size);
  if (buf == nullptr) {
    CloseFileHandle(h);
    return false;
  }
  bool readOk = ReadFileAt(h, buf, (int)size, 0) == (int)size;
  CloseFileHandle(h);
  bool ok = false;
  uint64_t next = 0, logNum = 0, lastSeq = 0;
  uint32_t n = 0;
  uint32_t base = 0;
  uint32_t stride = 0;
  bool legacy = std::memcmp(buf, kManifestMagic, 4) != 0;
  uint32_t version = legacy ? 0 : LsmLoad32(buf + 4);
  uint32_t trailer = version == kManifestVersion ? kManifestChecksum : 0;
  if (readOk && version == kManifestVersion && size >= kManifestHeader + kManifestChecksum) {
    uint32_t body = (uint32_t)size - kManifestChecksum;
    if (Crc32c(buf, (int)body, 0) != LsmLoad32(buf + body)) {
      *why = ZString("manifest load failed: MANIFEST damaged (checksum mismatch)");
      readOk = false;
    }
  }
  if (readOk) {
    if (!legacy) {
      if ((version == kManifestVersion || version == kManifestVersionUnchecked) &&
          size >= kManifestHeader + trailer) {
        next = LsmLoad64(buf + 8);
        logNum = LsmLoad64(buf + 16);
        lastSeq = LsmLoad64(buf + 24);
        n = LsmLoad32(buf + 32);
        base = kManifestHeader;
        stride = kManifestEntry;
        ok = true;
      }
    } else {
      next = LsmLoad64(buf);
      logNum = LsmLoad64(buf + 8);
      lastSeq = LsmLoad64(buf + 16);
      n = LsmLoad32(buf + 24);
      base = kLegacyHeader;
      stride = kLegacyEntry;
      ok = true;
    }
  }
  ok = ok && n <= kManifestMaxTables && (int64_t)next > 0 && (int64_t)logNum >= 0 && (int64_t)lastSeq >= 0;
  // The current form is written whole and nothing follows its entries: a
  // length that is not 36 + 12n means a damaged count or a damaged file, and
  // loading what the count says would silently drop or invent tables.
  if (ok && !legacy && (uint64_t)size != (uint64_t)kManifestHeader + (uint64_t)kManifestEntry * n + trailer) {
    ok = false;
    char digits[24];
    *why = ZString("manifest load failed: MANIFEST damaged (size ");
    LsmFormatDecimal(digits, (uint64_t)size, 1);
    why->AppendCStr(digits);
    why->AppendCStr(", table count ");
    LsmFormatDecimal(digits, n, 1);
    why->AppendCStr(digits);
    why->AppendCStr(")");
  }
  ok = ok && (uint64_t)size >= (uint64_t)base + (uint64_t)stride * n;
  // Every number the manifest names was handed out before it was written, so
  // each is below its counter: the writer never wrote otherwise, and a
  // damaged number must not make a live file look like a leftover.
  bool numbersAgree = !ok || legacy || logNum < next;
  if (ok) {
    if (logNum >= next) next = logNum + 1;
    for (uint32_t i = 0; ok && i < n; i++) {
      const uint8_t* e = buf + base + (uint64_t)stride * i;
      uint64_t number = LsmLoad64(e);
      uint32_t level = legacy ? 0 : LsmLoad32(e + 8);
      if (number == 0 || number == logNum || (int64_t)number < 0 || level > kManifestMaxLevel) {
        ok = false;
        break;
      }
      if (!legacy && number >= LsmLoad64(buf + 8)) numbersAgree = false;
      for (uint32_t j = 0; j < s->tables_->count; j++) {
        if (s->tables_->items[j]->number == number) ok = false;
      }
      if (!ok) break;
      if (number >= next) next = number + 1;
      ZSSTable* t = ZSSTable::Create(number, level);
      if (t == nullptr || !s->tables_->Append(t)) {
        ZSSTable::Release(t);
        ok = false;
      }
    }
  }
  // The headerless form may carry bytes past its entries, so a damaged count
  // that names fewer tables still loads, and the open would take the rest
  // for leftovers. Entries past the count that name tables of the folder
  // are that damage.
  bool pastCount = false;
  if (ok && legacy) {
    for (uint64_t at = (uint64_t)base + (uint64_t)stride * n; !pastCount && at + kLegacyEntry <= (uint64_t)size;
         at += kLegacyEntry) {
      uint64_t number = LsmLoad64(buf + at);
      ZFileStat st;
      pastCount = number != 0 && (int64_t)number > 0 &&
                  StatPath(LsmNumberedPath(s->dir_, number, "sst").Data(), &st) && !st.isDirectory;
    }
  }
  ZFree(buf);
  if (ok && pastCount) {
    *why = ZString("manifest load failed: MANIFEST damaged (tables listed past its count)");
    ok = false;
  }
  if (ok && !numbersAgree) {
    *why = ZString("manifest load failed: MANIFEST damaged (file numbers past its counter)");
    ok = false;
  }
  if (!ok) return false;
  s->nextFileNumber_ = next;
  s->logNumber_ = logNum;
  s->lastSequence_ = lastSeq;
  return true;
}

}  // namespace zulvar
