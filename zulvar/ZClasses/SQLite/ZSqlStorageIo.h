// The few file services the SQLite engine needs, over the framework's file
// layer: whole-file reads, the journal check and the atomic replace.
#pragma once

#include <cstdint>

#include "ZClasses/Core/ZByteArray.h"

namespace zulvar {

// The whole file (empty when missing, unreadable, empty or 2 GiB or more).
ZByteArray StorageReadFile(const char* path);
// True when `path` + "-journal" holds a journal header that sqlite3 would
// roll back.
bool StorageHotJournal(const char* path);
// The file's size and the change counter of its header (bytes 24-27);
// size -1 when the file cannot be read.
void StorageFileStamp(const char* path, int64_t* size, uint32_t* counter);
// A 32-bit fingerprint of some bytes (FNV-1a), to notice a changed file.
uint32_t StorageHash(const uint8_t* bytes, int32_t length);
// Writes `data` to a fresh temporary file beside `path`, flushes it and
// renames it over `path`. False (temporary file removed, target untouched)
// on any failure.
bool StorageReplaceFile(const char* path, const ZByteArray& data);
// Removes a file; false when it was not there or could not be removed.
bool StorageRemoveFile(const char* path);

}  // namespace zulvar
