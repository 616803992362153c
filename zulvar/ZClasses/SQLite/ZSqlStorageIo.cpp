// File services of the SQLite engine over the framework's file layer.
#include "ZClasses/SQLite/ZSqlStorageIo.h"

#include <cstring>

#include "ZClasses/Core/ZString.h"
#include "ZClasses/Platform/ZPlatformFile.h"
#include "ZClasses/Platform/ZPlatformMemAdvice.h"
#include "ZClasses/SQLite/ZSqlFormat.h"
#include "ZClasses/System/ZAtomicFile.h"
#include "ZClasses/System/ZFile.h"

namespace zulvar {

ZByteArray StorageReadFile(const char* path) {
  ZFile f;
  if (!f.OpenRead(path)) return ZByteArray();
  int64_t size = FileSizeOfHandle(f.Handle());
  if (size <= 0 || size > ZByteArray::kMaxSize) return ZByteArray();
  int n = (int)size;
  ZByteArray data(n, false);
  if (data.Size() != n) return ZByteArray();
  // A database image is read whole at every open: huge pages spare the
  // read most of its page faults.
  AdviseBulkFill(data.MutableData(), (size_t)n);
  if (ReadFileHandle(f.Handle(), data.MutableData(), n) != n) return ZByteArray();
  return data;
}

bool StorageHotJournal(const char* path) {
  ZString journal(path);
  journal.AppendCStr("-journal");
  ZFile f;
  if (!f.OpenRead(journal.Data())) return false;
  int got = 0;
  ZByteArray head = f.Read(8, &got);
  // An empty journal, or one whose header was zeroed at commit, is not hot.
  return got == 8 && memcmp(head.Data(), kJournalMagic, 8) == 0;
}

void StorageFileStamp(const char* path, int64_t* size, uint32_t* counter) {
  *size = -1;
  *counter = 0;
  ZFile f;
  if (!f.OpenRead(path)) return;
  *size = f.Size();
  int got = 0;
  ZByteArray head = f.Read(kSqlHeaderSize, &got);
  if (got >= 28) *counter = Get32(head.Data() + 24);
}

uint32_t StorageHash(const uint8_t* bytes, int32_t length) {
  uint32_t h = 2166136261u;
  for (int32_t i = 0; i < length; i++) {
    h ^= bytes[i];
    h *= 16777619u;
  }
  return h;
}

bool StorageReplaceFile(const char* path, const ZByteArray& data) {
  return ReplaceFileAtomic(path, data.Data(), data.Size());
}

bool StorageRemoveFile(const char* path) { return DeletePath(path); }

}  // namespace zulvar
