// The few file services the SQLite engine needs, over the framework's file
// layer: whole-file reads, the journal check.
#pragma once

#include <cstdint>

#include "ZClasses/Core/ZByteArray.h"

namespace zulvar {

// The whole file (empty when missing, unreadable, empty or 2 GiB or more).
ZByteArray StorageReadFile(const char* path);
// n bytes of an open file from offset `base` into dst, a large range in
// parallel parts; true only when every byte was read.
bool StorageReadRange(int handle, uint8_t* dst, int n, int64_t base);
// `count` pages of pageSize bytes that follow one another in the file from
// `base`, each into its own buffer (pages[i]), a large run in parallel
// parts; true only when every byte was read.
bool StorageReadPages(int handle, uint8_t* const* pages, int count, int pageSize, int64_t base);
// True when the journal file starts with the journal magic beside a
// non-empty database file: sqlite3 would roll it back (unless a writer that
// owns it is still at work, which the caller tells from the locks).
bool StorageHotJournal(const char* dbPath, const char* journalPath);
// The file's size and the change counter of its header (bytes 24-27);
// size -1 when the file cannot be read.
void StorageFileStamp(const char* path, int64_t* size, uint32_t* counter);
// The first n bytes of the file; false when it is shorter or unreadable.
bool StorageReadHead(const char* path, uint8_t* out, int n);
// A 32-bit fingerprint of some bytes (FNV-1a), to notice a changed file.
uint32_t StorageHash(const uint8_t* bytes, int32_t length);
// Removes a file; false when it was not there or could not be removed.
bool StorageRemoveFile(const char* path);

}  // namespace zulvar
