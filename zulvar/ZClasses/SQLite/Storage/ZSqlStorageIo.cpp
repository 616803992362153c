// File services of the SQLite engine over the framework's file layer.
#include "ZClasses/SQLite/Storage/ZSqlStorageIo.h"

#include <atomic>
#include <cstring>

#include "ZClasses/Core/ZString.h"
#include "ZClasses/Platform/ZPlatformFile.h"
#include "ZClasses/Platform/ZPlatformMemAdvice.h"
#include "ZClasses/SQLite/Storage/ZSqlFormat.h"
#include "ZClasses/System/ZFile.h"
#include "ZClasses/System/ZThread.h"

namespace zulvar {

namespace {

// One part of a file, read by a helper thread (or inline when none starts).
struct ReadPart {
  int handle = -1;
  uint8_t* dst = nullptr;
  int n = 0;
  int64_t offset = 0;
  uint8_t* const* pages = nullptr;  // a scattered part: n pages of pageSize bytes
  int pageSize = 0;
  bool ok = false;
  std::atomic<bool> done{false};
};

int64_t ReadPartEntry(void* arg) {
  ReadPart* part = static_cast<ReadPart*>(arg);
  if (part->pages != nullptr)
    part->ok = ReadFileAtScatter(part->handle, part->pages, part->n, part->pageSize, part->offset);
  else
    part->ok = ReadFileAt(part->handle, part->dst, part->n, part->offset) == part->n;
  part->done.store(true, std::memory_order_release);
  return 0;
}

constexpr int kParallelReadMin = 4 << 20;  // smaller files: one read is as fast
constexpr int kReadParts = 4;
constexpr int64_t kReadPartAlign = static_cast<int64_t>(1) << 21;  // a huge page

}  // namespace

namespace {

// Runs the parts, the first on this thread, the others on helpers.
bool ReadParts(ReadPart* parts, int count) {
  uint32_t tids[kReadParts] = {};
  bool started[kReadParts] = {};
  for (int i = 1; i < count; i++) started[i] = ZThread::Start(ReadPartEntry, &parts[i], &tids[i]);
  ReadPartEntry(&parts[0]);
  bool ok = true;
  for (int i = 1; i < count; i++) {
    if (started[i]) {
      ZThread::Join(static_cast<int>(tids[i]), ZThread::kInfinite);
      // The buffer must not be handed back while a part may still be
      // written into it, whatever the join reported.
      while (!parts[i].done.load(std::memory_order_acquire)) SleepMs(1);
    } else {
      ReadPartEntry(&parts[i]);
    }
  }
  for (int i = 0; i < count; i++) ok = ok && parts[i].ok;
  return ok;
}

}  // namespace

// n bytes of the file from `base` into dst. A large range is read in up to
// four parts at once: the time of a large read goes to the kernel zeroing
// the new pages and copying the file into them, and both spread over the
// threads. True only when every byte was read.
bool StorageReadRange(int handle, uint8_t* dst, int n, int64_t base) {
  if (n < kParallelReadMin) return ReadFileAt(handle, dst, n, base) == n;
  ReadPart parts[kReadParts];
  int64_t step = (static_cast<int64_t>(n) / kReadParts + kReadPartAlign - 1) & ~(kReadPartAlign - 1);
  int count = 0;
  for (int64_t off = 0; off < n && count < kReadParts; off += step, count++) {
    parts[count].handle = handle;
    parts[count].dst = dst + off;
    parts[count].n = static_cast<int>(n - off < step ? n - off : step);
    parts[count].offset = base + off;
  }
  return ReadParts(parts, count);
}

bool StorageReadPages(int handle, uint8_t* const* pages, int count, int pageSize, int64_t base) {
  if (count < 1 || pageSize < 1) return count == 0;
  int64_t bytes = static_cast<int64_t>(count) * pageSize;
  if (bytes < kParallelReadMin) return ReadFileAtScatter(handle, pages, count, pageSize, base);
  // As StorageReadRange: parts of whole pages, each a scattered read.
  int perPart = static_cast<int>((kReadPartAlign + pageSize - 1) / pageSize);
  if (static_cast<int64_t>(perPart) * kReadParts < count) perPart = (count + kReadParts - 1) / kReadParts;
  ReadPart parts[kReadParts];
  int n = 0;
  for (int first = 0; first < count && n < kReadParts; first += perPart, n++) {
    parts[n].handle = handle;
    parts[n].pages = pages + first;
    parts[n].pageSize = pageSize;
    parts[n].n = count - first < perPart ? count - first : perPart;
    parts[n].offset = base + static_cast<int64_t>(first) * pageSize;
  }
  return ReadParts(parts, n);
}

namespace {

bool ReadWhole(int handle, uint8_t* dst, int n) { return StorageReadRange(handle, dst, n, 0); }

}  // namespace

ZByteArray StorageReadFile(const char* path) {
  ZFile f;
  if (!f.OpenRead(path)) return ZByteArray();
  int64_t size = FileSizeOfHandle(f.Handle());
  if (size <= 0 || size > ZByteArray::kMaxSize) return ZByteArray();
  int n = static_cast<int>(size);
  ZByteArray data(n, false);
  if (data.Size() != n) return ZByteArray();
  // A database image is read whole at every open: huge pages spare the
  // read most of its page faults.
  AdviseBulkFill(data.MutableData(), static_cast<size_t>(n));
  if (!ReadWhole(f.Handle(), data.MutableData(), n)) return ZByteArray();
  return data;
}

bool StorageHotJournal(const char* dbPath, const char* journalPath) {
  ZFile f;
  if (!f.OpenRead(journalPath)) return false;
  // Beside an empty database file a journal is left over, not hot.
  int64_t dbSize = -1;
  uint32_t counter = 0;
  StorageFileStamp(dbPath, &dbSize, &counter);
  if (dbSize <= 0) return false;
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

bool StorageReadHead(const char* path, uint8_t* out, int n) {
  ZFile f;
  if (!f.OpenRead(path)) return false;
  int got = 0;
  ZByteArray head = f.Read(n, &got);
  if (got != n) return false;
  memcpy(out, head.Data(), static_cast<size_t>(n));
  return true;
}

uint32_t StorageHash(const uint8_t* bytes, int32_t length) {
  uint32_t h = 2166136261u;
  for (int32_t i = 0; i < length; i++) {
    h ^= bytes[i];
    h *= 16777619u;
  }
  return h;
}

bool StorageRemoveFile(const char* path) { return DeletePath(path); }

}  // namespace zulvar
