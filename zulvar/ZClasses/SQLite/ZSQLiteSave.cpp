// Flattening the image and saving it over the database file.
#include <cstring>

#include "ZClasses/SQLite/ZSQLite.h"
#include "ZClasses/SQLite/ZSqlFormat.h"
#include "ZClasses/SQLite/ZSqlStorageIo.h"

namespace zulvar {

bool ZSQLite::SerializeImage(ZByteArray& out) {
  if (!open || pageSize < 512 || pageCount < 1) return false;
  int64_t total = (int64_t)pageSize * pageCount;
  if (total > 0x7FFFFFFE) return false;
  ZByteArray flat((int)total);
  if (flat.Size() != (int)total) return false;
  uint8_t* dst = flat.MutableData();
  for (int32_t n = 1; n <= pageCount; n++) {
    const uint8_t* p = GetPage(n, nullptr);
    if (p != nullptr) memcpy(dst + (int64_t)(n - 1) * pageSize, p, (size_t)pageSize);
  }
  Put32(dst + kSqlOffPageCount, (uint32_t)pageCount);
  out = flat;
  return true;
}

bool ZSQLite::SaveTo(const char* path) {
  if (path == nullptr || path[0] == 0) return false;
  // sqlite3 would roll a hot journal back over whatever we write.
  if (StorageHotJournal(path)) return false;
  // The "-wal" file must be the one read at open (or absent, as it was):
  // a log that changed since holds commits this image does not.
  ZString walPath(path);
  walPath.AppendCStr("-wal");
  ZByteArray wal = StorageReadFile(walPath.Data());
  bool samePath = openedPath.Length() > 0 && strcmp(openedPath.Data(), path) == 0;
  if (wal.Size() > 0) {
    if (!samePath || !walSeen || wal.Size() != walSeenSize ||
        StorageHash(wal.Data(), wal.Size()) != walSeenHash)
      return false;
  } else if (samePath && walSeen) {
    // The log was checkpointed or removed by someone else meanwhile.
    return false;
  }
  // A file written by someone else since we read it (its size or its change
  // counter moved) would lose those changes.
  if (samePath) {
    int64_t size = -1;
    uint32_t counter = 0;
    StorageFileStamp(path, &size, &counter);
    if (size != fileSeenSize || counter != fileSeenCounter) return false;
  }
  ZByteArray bytes;
  if (!SerializeImage(bytes)) return false;
  // The saved file is in rollback-journal mode (header bytes 18-19 = 1), so
  // sqlite3 never consults a log for it; a frame loaded from the log is now
  // part of the file itself.
  if (bytes.Size() > 19) {
    uint8_t* p = bytes.MutableData();
    p[18] = 1;
    p[19] = 1;
  }
  if (!StorageReplaceFile(path, bytes)) return false;
  // The old log and its index describe the file we replaced: remove them so
  // that no later open applies their frames over the new file again.
  ZString shmPath(path);
  shmPath.AppendCStr("-shm");
  StorageRemoveFile(walPath.Data());
  StorageRemoveFile(shmPath.Data());
  openedPath = ZString(path);
  fileSeenSize = bytes.Size();
  fileSeenCounter = Get32(bytes.Data() + kSqlOffChangeCounter);
  walSeen = false;
  walSeenSize = 0;
  walSeenHash = 0;
  return true;
}

}  // namespace zulvar
