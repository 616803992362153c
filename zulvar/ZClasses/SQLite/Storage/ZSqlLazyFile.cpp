// Pages read from the database file when first needed (ZSqlLazyFile.h).
#include "ZClasses/SQLite/Storage/ZSqlLazyFile.h"

#include <cstring>
#include <new>

#include "ZClasses/Core/ZAlloc.h"
#include "ZClasses/Platform/ZPlatformFile.h"
#include "ZClasses/Platform/ZPlatformMemAdvice.h"
#include "ZClasses/SQLite/Storage/ZSqlFormat.h"
#include "ZClasses/SQLite/Storage/ZSqlJournal.h"
#include "ZClasses/SQLite/Storage/ZSqlStorageIo.h"

namespace zulvar {

namespace {

// Bytes read at once: a B-tree walk's next pages are often near, and one
// read of this size costs little more than one of a page.
constexpr int32_t kSpanBytes = 256 * 1024;
// Spans asked for one after another before the rest is read at once.
constexpr int32_t kScanStreak = 4;

}  // namespace

ZSqlLazyFile::~ZSqlLazyFile() {
  delete lock_;
  ZFree(read_);
}

bool ZSqlLazyFile::Open(const char* dbPath, const char* journalPath, int64_t size, int32_t pageSize) {
  if (size <= 0 || size > ZByteArray::kMaxSize || pageSize < 512) return false;
  lock_ = new (std::nothrow) ZSqlFileLock;
  if (lock_ == nullptr || !lock_->Open(dbPath, false)) return false;
  path_ = ZString(dbPath);
  journal_ = ZString(journalPath);
  pageSize_ = pageSize;
  spanBytes_ = kSpanBytes < pageSize ? pageSize : kSpanBytes;
  int64_t whole = size / pageSize * pageSize;
  if (whole == 0) return false;
  spans_ = static_cast<int32_t>((whole + spanBytes_ - 1) / spanBytes_);
  read_ = static_cast<uint8_t*>(ZAlloc(static_cast<size_t>(spans_ + 7) / 8));
  if (read_ == nullptr) return false;
  memset(read_, 0, static_cast<size_t>(spans_ + 7) / 8);
  // Not zeroed: a page is handed out only once read.
  buffer_ = ZByteArray(static_cast<int>(whole), false);
  if (buffer_.Size() != static_cast<int>(whole)) return false;
  AdviseBulkFill(const_cast<uint8_t*>(buffer_.Data()), static_cast<size_t>(whole));
  return true;
}

bool ZSqlLazyFile::ReadSpans(int32_t first, int32_t count, int64_t size, uint32_t counter, int waitMs) {
  if (failed) return false;
  auto fail = [this](const char* why) {
    failed = true;
    error = ZString(why);
    lock_->Release();
    return false;
  };
  if (!lock_->Shared(waitMs)) return fail(kSqlLockedText);
  int fd = lock_->Handle();
  uint8_t head[kSqlHeaderSize];
  if (FileSizeOfHandle(fd) != size || ReadFileAt(fd, head, kSqlHeaderSize, 0) != kSqlHeaderSize ||
      Get32(head + kSqlOffChangeCounter) != counter || StorageHotJournal(path_.Data(), journal_.Data()))
    return fail("another program changed the database file since it was opened: open it again");
  // Runs of spans not read yet, each in one read.
  for (int32_t s = first; s < first + count;) {
    if (IsRead(s)) {
      s++;
      continue;
    }
    int32_t end = s;
    while (end < first + count && !IsRead(end)) end++;
    int64_t at = static_cast<int64_t>(s) * spanBytes_;
    int64_t stop = static_cast<int64_t>(end) * spanBytes_ < buffer_.Size() ? static_cast<int64_t>(end) * spanBytes_
                                                                           : buffer_.Size();
    // The buffer is shared by every holder of the image; the bytes written
    // are the file's, which is what each of them expects there.
    uint8_t* dst = const_cast<uint8_t*>(buffer_.Data()) + at;
    if (!StorageReadRange(fd, dst, static_cast<int>(stop - at), at)) return fail("the database file could not be read");
    for (int32_t k = s; k < end; k++) read_[k / 8] |= static_cast<uint8_t>(1u << (k % 8));
    s = end;
  }
  lock_->Release();
  return true;
}

bool ZSqlLazyFile::Ensure(int32_t page, int64_t size, uint32_t counter, int waitMs) {
  if (page < 1 || pageSize_ == 0) return false;
  int64_t at = static_cast<int64_t>(page - 1) * pageSize_;
  if (at + pageSize_ > buffer_.Size()) return false;
  int32_t span = static_cast<int32_t>(at / spanBytes_);
  if (IsRead(span)) return true;
  // A walk that keeps asking for the next span is a scan: the rest of the
  // file then comes in one parallel read.
  streak_ = span == last_ + 1 ? streak_ + 1 : 0;
  last_ = span;
  if (streak_ >= kScanStreak) return ReadSpans(0, spans_, size, counter, waitMs);
  return ReadSpans(span, 1, size, counter, waitMs);
}

bool ZSqlLazyFile::EnsureAll(int64_t size, uint32_t counter, int waitMs) {
  return ReadSpans(0, spans_, size, counter, waitMs);
}

}  // namespace zulvar
