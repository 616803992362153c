/*
 * Normalises a path and classifies what lstat finds there, testing for a link first, then for a
 * directory, then for owner and mode.
 */
#include "ZClasses/Platform/ZPlatformPrivateDir.h"

#include <cerrno>
#include <climits>
#include <sys/stat.h>
#include <unistd.h>

namespace zulvar {

ZPrivatePathKind PlatformPrivatePathKind(const char* path) {
  if (!path || !*path) return kPrivatePathError;
  char native[PATH_MAX];
  size_t n = 0;
  for (; path[n]; n++) {
    // Keeps one byte free for the terminator; a longer path is an error, not cut short.
    if (n + 1 >= sizeof native) return kPrivatePathError;
    native[n] = path[n] == '\\' ? '/' : path[n];
  }
  // A trailing separator would make lstat follow a link to a directory.
  while (n > 1 && native[n - 1] == '/') n--;
  native[n] = 0;
  struct stat st;
  if (::lstat(native, &st) != 0) return errno == ENOENT ? kPrivatePathMissing : kPrivatePathError;
  if (S_ISLNK(st.st_mode)) return kPrivatePathLink;
  if (!S_ISDIR(st.st_mode)) return kPrivatePathOther;
  // Mode 0700 passes; 0750 leaves 0050 after the mask and counts as shared.
  if (st.st_uid != ::geteuid() || (st.st_mode & 0077) != 0) return kPrivatePathOtherDir;
  return kPrivatePathOwnDir;
}

}  // namespace zulvar
