/*
 * Replaces a file by writing a randomly named sibling, flushing, closing and renaming it over the
 * target; one ok flag skips the remaining steps after a failure and leads to the sibling's
 * removal.
 */
#include "ZClasses/System/ZAtomicFile.h"

#include <cstring>

#include "ZClasses/Platform/ZPlatformFile.h"
#include "ZClasses/Platform/ZPlatformRandom.h"
#include "ZClasses/System/ZFile.h"

namespace zulvar {

namespace {

constexpr int kPathMax = 4096;
constexpr char kTempMarker[] = ".tmp-";
constexpr int kRandomBytes = 8;  // 16 hex digits
// Largest single write; larger data goes in several calls.
constexpr int64_t kWriteChunk = 1 << 30;

}  // namespace

bool ReplaceFileAtomic(const char* path, const void* data, int64_t n) {
  if (!path || !*path || n < 0 || (!data && n > 0)) return false;
  size_t len = static_cast<size_t>(ZStrLen(path));
  size_t markerLen = sizeof kTempMarker - 1;
  // The marker (5), the digits (16) and the NUL must fit too, so the longest accepted path has
  // 4074 bytes.
  if (len + markerLen + 2 * kRandomBytes >= static_cast<size_t>(kPathMax)) return false;
  unsigned char rnd[kRandomBytes];
  if (!RandomBytes(rnd, kRandomBytes)) return false;
  char temp[kPathMax];
  std::memcpy(temp, path, len);
  std::memcpy(temp + len, kTempMarker, markerLen);
  char* hex = temp + len + markerLen;
  for (int i = 0; i < kRandomBytes; ++i) {
    hex[2 * i] = "0123456789abcdef"[rnd[i] >> 4];
    hex[2 * i + 1] = "0123456789abcdef"[rnd[i] & 0xF];
  }
  hex[2 * kRandomBytes] = '\0';

  int h = OpenFilePath(temp, kOpenWrite | kOpenCreate | kOpenExclusive);
  // Return without deleting: a file already under this name was not made by this call.
  if (h == -1) return false;
  const char* p = static_cast<const char*>(data);
  int64_t done = 0;
  bool ok = true;
  while (ok && done < n) {
    // The cap keeps each count within an int: 2.5 GiB goes out as 1, 1 and 0.5 GiB.
    int chunk = static_cast<int>(n - done < kWriteChunk ? n - done : kWriteChunk);
    int w = WriteFileHandle(h, p + done, chunk);
    if (w != chunk) ok = false;
    else done += w;
  }
  // Flush before the rename, or a crash could leave the target's name on incomplete data.
  if (ok) ok = SyncFileHandle(h);
  CloseFileHandle(h);
  if (ok) ok = RenameFileReplace(temp, path);
  if (!ok) DeleteFilePath(temp);
  return ok;
}

}  // namespace zulvar
