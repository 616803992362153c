// ZFile: an open file owned by one object, plus whole-file reading, replacing
// a file by rename, and the small existence and removal functions.
//
// Paths are UTF-8; '/' and '\' both separate. Failures are results (false,
// -1, an empty array); nothing here logs.
#pragma once

#include <cstdint>

#include "ZClasses/Core/ZByteArray.h"
#include "ZClasses/Core/ZString.h"

namespace zulvar {

// How ZFile::OpenWrite treats an existing or missing file.
enum ZFileDisposition {
  kCreateNew = 1,     // create; fail when anything exists at the path
  kCreateAlways = 2,  // create, or truncate an existing file
  kOpenExisting = 3,  // open an existing file; fail when missing
  kOpenAlways = 4,    // open, creating it when missing
};

// The handle is closed when the object is destroyed, and the object is
// move-only, so a handle has exactly one owner. Not shared between threads.
class ZFile {
 public:
  ZFile() : m_handle(-1) {}
  ~ZFile() { Close(); }
  ZFile(ZFile&& other) noexcept : m_handle(other.m_handle) { other.m_handle = -1; }
  ZFile& operator=(ZFile&& other) noexcept;
  ZFile(const ZFile&) = delete;
  ZFile& operator=(const ZFile&) = delete;

  // Closes the handle when open; the object is closed afterwards.
  void Close();
  // Closes the current handle unless it is the same one, then holds handle.
  void Attach(int handle);
  // Returns the handle and forgets it without closing it.
  int Detach();
  bool IsOpen() const { return m_handle != -1; }
  int Handle() const { return m_handle; }

  // First closes any open handle. False for a null or empty path. Opens an
  // existing file for reading.
  bool OpenRead(const char* path);
  // First closes any open handle. False for a null or empty path. Opens for
  // writing with the disposition; new files are created 0600 (kCreateNew
  // never follows a link and never reuses an existing file).
  bool OpenWrite(const char* path, ZFileDisposition disposition);

  // Exactly n bytes read at the file position; bytes the file did not deliver
  // are zero. *got = bytes read, -1 after a read error (the n zero-filled
  // bytes are still returned). A closed file gives the empty array and
  // got = -1; n <= 0 gives the empty array and got = 0.
  ZByteArray Read(int n, int* got = nullptr);
  // True only when every byte was written; *written = bytes written (-1 when
  // the file is closed or nothing could be written).
  bool Write(ZByteArray data, int* written = nullptr);
  bool Write(const void* data, int n, int* written = nullptr);
  // Flushes the file's data to the disk.
  bool Flush();
  // The file's size; 0 when closed or unreadable.
  int64_t Size() const;
  // Moves the file position to the end; false when closed.
  bool SeekEnd();

 private:
  int m_handle;
};

// The whole file; empty for a null or empty path, a missing or unreadable
// file, an empty file, a file too large for a byte array, or a short read.
ZByteArray ReadWholeFile(const char* path);
inline ZByteArray ReadWholeFile(const ZString& path) { return ReadWholeFile(path.Data()); }

// Moves from over to, replacing an existing target in one step, then flushes
// the target's folder so the move survives a crash. False for a null
// argument.
bool RenameFileReplace(const char* from, const char* to);

bool PathExists(const char* path);
// Exists and is a directory.
bool IsDirectoryPath(const char* path);
// The directory was created (one level, 0700), or exists as a directory.
bool EnsureDirectory(const char* path);
// Creates every missing level of the path (each 0700); true when the whole
// path exists as a directory afterwards.
bool EnsureDirectoryTree(const char* path);
// Deletes a file (a link itself, never its target); false for null or "".
bool DeletePath(const char* path);
// Removes an empty directory; false for null or "".
bool RemoveDirPath(const char* path);
// False for null or ""; true when nothing exists at the path; otherwise the
// result of DeletePath.
bool DeleteIfExists(const char* path);
// Sets the size of an open raw handle to length and moves its position
// there; false for the handles -1 and 0 and a negative length.
bool TruncateFileHandle(int handle, int64_t length);

}  // namespace zulvar
