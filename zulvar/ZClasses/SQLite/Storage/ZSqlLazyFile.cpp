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
// Spans asked for one after another before the walk counts as a scan.
constexpr int32_t kScanStreak = 4;
// A scan reads ahead this many bytes at first, twice as many each time it
// comes back for more, up to the most: enough for a parallel read to pay,
// while a scan of one table does not pull in the rest of the file.
constexpr int64_t kScanAheadFirst = 8 << 20;
constexpr int64_t kScanAheadMost = 32 << 20;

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
  return true;
}

bool ZSqlLazyFile::Fail(const char* why) {
  failed = true;
  error = ZString(why);
  lock_->Release();
  return false;
}

bool ZSqlLazyFile::Admit(int64_t size, uint32_t counter, int waitMs) {
  if (failed) return false;
  if (!lock_->Shared(waitMs)) return Fail(kSqlLockedText);
  int fd = lock_->Handle();
  uint8_t head[kSqlHeaderSize];
  if (FileSizeOfHandle(fd) != size || ReadFileAt(fd, head, kSqlHeaderSize, 0) != kSqlHeaderSize ||
      Get32(head + kSqlOffChangeCounter) != counter || StorageHotJournal(path_.Data(), journal_.Data()))
    return Fail("another program changed the database file since it was opened: open it again");
  return true;
}

bool ZSqlLazyFile::ReadSpans(int32_t first, int32_t count, int64_t size, uint32_t counter, int waitMs) {
  if (!Admit(size, counter, waitMs)) return false;
  int fd = lock_->Handle();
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
    if (!StorageReadRange(fd, dst, static_cast<int>(stop - at), at)) return Fail("the database file could not be read");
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
  // A walk that keeps asking for the next span is a scan: what follows
  // then comes in parallel reads, each larger than the one before.
  streak_ = span == last_ + 1 ? streak_ + 1 : 0;
  last_ = span;
  if (streak_ < kScanStreak) return ReadSpans(span, 1, size, counter, waitMs);
  int64_t ahead = kScanAheadFirst;
  for (int32_t k = kScanStreak; k < streak_ && ahead < kScanAheadMost; k++) ahead *= 2;
  int64_t count = ahead / spanBytes_ > 1 ? ahead / spanBytes_ : 1;
  if (count > spans_ - span) count = spans_ - span;
  // The next span after these is the scan's next step.
  last_ = span + static_cast<int32_t>(count) - 1;
  AdviseHugePages();
  return ReadSpans(span, static_cast<int32_t>(count), size, counter, waitMs);
}

bool ZSqlLazyFile::EnsureAll(int64_t size, uint32_t counter, int waitMs) {
  AdviseHugePages();
  return ReadSpans(0, spans_, size, counter, waitMs);
}

void ZSqlLazyFile::AdviseHugePages() {
  // Huge pages spare large reads most of their page faults, but only from
  // the first scan on: advised at Open, each span a lookup or a change reads
  // would take a huge page of memory, eight times the span. (Advising the
  // scan's stretch alone leaves most of it in small pages.)
  if (advised_) return;
  advised_ = true;
  AdviseBulkFill(const_cast<uint8_t*>(buffer_.Data()), static_cast<size_t>(buffer_.Size()));
}

bool ZSqlLazyFile::Holds(int32_t page) const {
  if (page < 1 || pageSize_ == 0) return false;
  int64_t at = static_cast<int64_t>(page - 1) * pageSize_;
  return at + pageSize_ <= buffer_.Size() && IsRead(static_cast<int32_t>(at / spanBytes_));
}

bool ZSqlLazyFile::ReadAside(int32_t first, int32_t count, ZByteArray& out, int64_t size, uint32_t counter,
                             int waitMs) {
  if (first < 1 || count < 1 || pageSize_ == 0) return false;
  int64_t at = static_cast<int64_t>(first - 1) * pageSize_;
  int64_t n = static_cast<int64_t>(count) * pageSize_;
  if (at + n > buffer_.Size()) return false;
  if (out.Size() != static_cast<int>(n)) {
    out = ZByteArray(static_cast<int>(n), false);
    if (out.Size() != static_cast<int>(n)) return false;
  }
  if (!Admit(size, counter, waitMs)) return false;
  if (!StorageReadRange(lock_->Handle(), out.MutableData(), static_cast<int>(n), at)) return Fail("the database file could not be read");
  lock_->Release();
  return true;
}

}  // namespace zulvar
