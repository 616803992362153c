// File services the key-value engine uses, and the names of the files of a
// store directory:
//   dir/LOCK            empty; byte 0 locked while a process has the store open
//   dir/MANIFEST        table list and counters (MANIFEST.tmp while rewritten)
//   dir/NNNNNN.log      write-ahead logs (at least six digits): the current one
//                       and, while a full memtable is written out, its own
//   dir/NNNNNN.sst      sorted table files
#pragma once

#include <cstdint>

#include "ZClasses/Core/ZString.h"
#include "ZClasses/Platform/ZPlatformFile.h"

namespace zulvar {

enum : int {
  kFileRead = kOpenRead,
  kFileWrite = kOpenWrite,
  kFileReadWrite = kOpenReadWrite,
  kFileCreate = kOpenCreate,
  kFileTruncate = kOpenTruncate,
  kFileExclusive = kOpenExclusive,
};

inline bool TruncateFileHandle(int handle, int64_t length) { return SetFileSizeOfHandle(handle, length); }

// dir + "/%06llu." + ext.
ZString LsmNumberedPath(const ZString& dir, uint64_t number, const char* ext);
// dir + suffix (suffix starts with '/').
ZString LsmJoinPath(const ZString& dir, const char* suffix);
// ".torn-<offset>" for attempt 0, ".torn-<offset>-<attempt>" after it.
void LsmFormatSideSuffix(char* buf, int size, int64_t offset, int attempt);
// Decimal digits of v into buf (at least minDigits, zero-padded); the length.
int LsmFormatDecimal(char* buf, uint64_t v, int minDigits);
// The number of a file name this store writes, "<digits>.<ext>" exactly as
// LsmNumberedPath spells it (six digits or more, zero-padded to six, no other
// leading zero, above 0); 0 for any other name.
uint64_t LsmFileNumberOf(const char* name, const char* ext);
// True for a name of this store's own files: LOCK, MANIFEST, MANIFEST.tmp,
// numbered logs and tables, and the kept-aside tails of torn logs.
bool LsmIsOwnFileName(const char* name);
// True for a name a store can hold before its first manifest: LOCK,
// MANIFEST.tmp, and logs, tables and torn-log tails numbered as a young
// store numbers them (exactly six digits). A longer number is a grown
// store's, or another program's ("20261225.log"), never a half-made store's.
bool LsmIsYoungStoreFileName(const char* name);
// "table unreadable: NNNNNN.sst", the text that names a damaged table.
ZString LsmUnreadableTableText(uint64_t number);
// "open-files limit reached: NNNNNN.sst": the table could not be opened
// because the process has no file handle left; the table is not damaged.
ZString LsmOpenFilesLimitText(uint64_t number);
// "open-files limit reached": a store's own file or folder could not be
// opened for the same reason.
extern const char kLsmOpenFilesLimit[];

}  // namespace zulvar
