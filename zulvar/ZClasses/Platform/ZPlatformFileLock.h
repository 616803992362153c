// Byte-range locks on open files, and the few file calls a database writer
// needs beyond ZPlatformFile.h (a file created with another file's mode and
// owner, a path with its links resolved).
//
// The locks are open-file-description locks (F_OFD_*). They conflict with
// the classic per-process record locks that other programs (sqlite3 among
// them) take on the same bytes, and, unlike those, they also conflict with
// locks taken through another descriptor of this same process and are not
// dropped when some other descriptor of the file is closed. That is what a
// database engine sharing one process with several open states needs.
#pragma once

#include <cstdint>

namespace zulvar {

enum : int {
  kRangeUnlock = 0,
  kRangeRead = 1,   // shared
  kRangeWrite = 2,  // exclusive; the handle must be open for writing
};

// Takes, changes or drops the lock on [start, start + length) without
// waiting. False when another holder's lock conflicts or on an error.
bool SetFileRangeLock(int handle, int64_t start, int64_t length, int kind);
// True when some other open file (of any process) holds a lock on the
// range that would conflict with `kind`.
bool FileRangeLockConflicts(int handle, int64_t start, int64_t length, int kind);
// Creates `path` (or truncates what is there) for reading and writing with
// the permission bits of the file open on `model`, and, when this process
// may, its owner and group. The handle, or -1.
int CreateFileLike(const char* path, int model);
// Opens `path` for reading and writing, creating it when missing (never
// truncating what is there) with the permission bits, and when this
// process may the owner and group, of the file open on `model`: the way
// a database's "-wal" and "-shm" files are made beside it. The handle, or
// -1.
int OpenFileLike(const char* path, int model);
// The path with every symbolic link and "."/".." resolved, into buf; its
// length, 0 when the path does not exist or does not fit.
int ResolveLinkedPath(const char* path, char* buf, int size);

}  // namespace zulvar
