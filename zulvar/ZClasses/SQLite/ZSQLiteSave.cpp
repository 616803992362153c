// Flattening the image and saving it over the database file.
#include <cstring>

#include "ZClasses/SQLite/ZSQLite.h"
#include "ZClasses/SQLite/ZSqlFormat.h"
#include "ZClasses/SQLite/ZSqlJournal.h"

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
  lastError = ZString();
  if (path == nullptr || path[0] == 0) return false;
  bool samePath = openedPath.Length() > 0 && strcmp(openedPath.Data(), path) == 0;
  // The very bytes read from the file: nothing to write. (Flattening them
  // would put a fresh page count into the header of, say, a truncated file.)
  if (samePath && !walSeen && image.Data() == savedImage.Data() && walPageCount == 0) return true;
  ZByteArray bytes;
  if (!SerializeImage(bytes)) {
    lastError = "no database to save";
    return false;
  }
  // A WAL database stays one: the rebuild writes rollback-journal header
  // versions, and sqlite3 would otherwise drop the file out of WAL mode.
  uint8_t* head = bytes.MutableData();
  head[kSqlOffWriteVersion] = savedJournalMode;
  head[kSqlOffReadVersion] = savedJournalMode;
  // Nothing changed since the file was read or saved: nothing to write (a
  // read or a failed statement must not touch the file).
  if (samePath && !walSeen && bytes.Size() == savedImage.Size() &&
      memcmp(bytes.Data(), savedImage.Data(), (size_t)bytes.Size()) == 0)
    return true;
  ZSqlJournaledSave save;
  save.path = path;
  save.image = &bytes;
  save.pageSize = pageSize;
  save.reference = samePath ? &savedImage : nullptr;
  save.checkStamp = samePath;
  save.stampSize = fileSeenSize;
  save.stampCounter = fileSeenCounter;
  save.walSize = samePath ? walSeenSize : 0;
  save.walHash = samePath ? walSeenHash : 0;
  save.busyWaitMs = busyWaitMs;
  if (!samePath) {
    // Another file: its log, if any, was never read, so it refuses.
    save.walHash = 0;
  }
  if (!save.Run()) {
    lastError = save.error;
    return false;
  }
  openedPath = ZString(path);
  savedImage = bytes;
  fileSeenSize = bytes.Size();
  fileSeenCounter = Get32(bytes.Data() + kSqlOffChangeCounter);
  walSeen = false;
  walSeenSize = 0;
  walSeenHash = 0;
  return true;
}

}  // namespace zulvar
