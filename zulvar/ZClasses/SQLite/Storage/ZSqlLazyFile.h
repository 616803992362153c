// ZSqlLazyFile: a database image filled in from its file as pages are
// first needed, so that opening a large file reads the header and the
// schema, and a statement reads the pages it walks.
//
// The engine drops sqlite3's SHARED lock once a file is open, so each read
// takes it again for its span, and reads only while the file is still the
// one that was opened: the same size and header change counter (sqlite3
// advances the counter with every change of a rollback-journal database;
// that is how its own readers know their cache is stale) and no hot journal
// beside it. A file another program changed meanwhile fails the read, and
// the statement with it: mixing its new pages with the old ones would read
// a database that never existed. A file in WAL mode is never read this way.
#pragma once

#include <cstdint>

#include "ZClasses/Core/ZByteArray.h"
#include "ZClasses/Core/ZString.h"

namespace zulvar {

class ZSqlFileLock;

class ZSqlLazyFile {
 public:
  ZSqlLazyFile() = default;
  ~ZSqlLazyFile();
  ZSqlLazyFile(const ZSqlLazyFile&) = delete;
  ZSqlLazyFile& operator=(const ZSqlLazyFile&) = delete;

  // Opens its own descriptor of the file and makes an unread buffer of
  // `size` bytes (whole pages). False when either fails.
  bool Open(const char* dbPath, const char* journalPath, int64_t size, int32_t pageSize);
  // The buffer the pages go to (the state's image while it is this one).
  const ZByteArray& Buffer() const { return buffer_; }
  // Makes page n (1-based) of the buffer hold the file's bytes, reading its
  // span when not read yet. `size` and `counter`: what the file must still
  // be. False when the page lies outside the buffer or the read fails.
  bool Ensure(int32_t page, int64_t size, uint32_t counter, int waitMs);
  // Every page not yet read.
  bool EnsureAll(int64_t size, uint32_t counter, int waitMs);
  // Page n is in the buffer already.
  bool Holds(int32_t page) const;
  // The file's pages [first, first + count) into `out`, which is resized to
  // hold them, without entering them in the buffer: a check that reads every
  // page once must not leave the whole file in memory. Same conditions as
  // Ensure; false when the pages lie outside the buffer or the read fails.
  bool ReadAside(int32_t first, int32_t count, ZByteArray& out, int64_t size, uint32_t counter, int waitMs);
  // Set when a read found the file changed or unreadable: why.
  bool failed = false;
  ZString error;

 private:
  // Reads the spans of [first, first + count) not read yet.
  bool ReadSpans(int32_t first, int32_t count, int64_t size, uint32_t counter, int waitMs);
  // Takes the SHARED lock and checks that the file is still the one opened;
  // false (failed, error set, lock released) when not.
  bool Admit(int64_t size, uint32_t counter, int waitMs);
  bool Fail(const char* why);
  void AdviseHugePages();
  bool IsRead(int32_t span) const { return (read_[span / 8] >> (span % 8)) & 1; }

  ZSqlFileLock* lock_ = nullptr;
  ZString path_;
  ZString journal_;
  int32_t pageSize_ = 0;
  ZByteArray buffer_;
  uint8_t* read_ = nullptr;  // one bit per span
  int32_t spans_ = 0;
  int32_t spanBytes_ = 0;
  int32_t last_ = -2;   // the span read last
  int32_t streak_ = 0;  // spans read one after another
  bool advised_ = false;  // huge pages asked for
};

}  // namespace zulvar
