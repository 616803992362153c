// POSIX stand-ins for byte-range locks and journal-file creation.
#include "ZClasses/Platform/ZPlatformFileLock.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zulvar {

namespace {

bool ValidHandle(int h) { return h != -1 && h != 0; }

short LockType(int kind) {
  if (kind == kRangeRead) return F_RDLCK;
  if (kind == kRangeWrite) return F_WRLCK;
  return F_UNLCK;
}

void FillRange(struct flock* fl, int64_t start, int64_t length, short type) {
  std::memset(fl, 0, sizeof *fl);
  fl->l_type = type;
  fl->l_whence = SEEK_SET;
  fl->l_start = static_cast<off_t>(start);
  fl->l_len = static_cast<off_t>(length);
}

}  // namespace

bool SetFileRangeLock(int handle, int64_t start, int64_t length, int kind) {
  if (!ValidHandle(handle) || start < 0 || length < 1) return false;
  struct flock fl;
  FillRange(&fl, start, length, LockType(kind));
  int rc;
  do {
    rc = ::fcntl(handle, F_OFD_SETLK, &fl);
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

bool FileRangeLockConflicts(int handle, int64_t start, int64_t length, int kind) {
  if (!ValidHandle(handle) || start < 0 || length < 1 || kind == kRangeUnlock) return false;
  struct flock fl;
  FillRange(&fl, start, length, LockType(kind));
  if (::fcntl(handle, F_OFD_GETLK, &fl) != 0) return false;
  return fl.l_type != F_UNLCK;
}

int CreateFileLike(const char* path, int model) {
  if (!path || !path[0] || !ValidHandle(model)) return -1;
  struct stat st;
  if (::fstat(model, &st) != 0) return -1;
  mode_t mode = st.st_mode & 0777;
  int fd;
  do {
    fd = ::open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  // The umask may have taken bits away; a journal readable by fewer users
  // than the database would keep them from rolling it back.
  ::fchmod(fd, mode);
  if (::geteuid() == 0) {
    if (::fchown(fd, st.st_uid, st.st_gid) != 0) {
      // Not fatal: root can still roll the journal back.
    }
  }
  return fd;
}

int OpenFileLike(const char* path, int model) {
  if (!path || !path[0] || !ValidHandle(model)) return -1;
  struct stat st;
  if (::fstat(model, &st) != 0) return -1;
  mode_t mode = st.st_mode & 0777;
  int fd;
  do {
    fd = ::open(path, O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  } while (fd < 0 && errno == EINTR);
  if (fd >= 0) return fd;
  if (errno != ENOENT) return -1;
  do {
    fd = ::open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  // As for a journal: every user who may open the database must be able to
  // open its log and index too.
  ::fchmod(fd, mode);
  if (::geteuid() == 0) {
    if (::fchown(fd, st.st_uid, st.st_gid) != 0) {
      // Not fatal: root can still use them.
    }
  }
  return fd;
}

int ResolveLinkedPath(const char* path, char* buf, int size) {
  if (!path || !path[0] || !buf || size < 2) return 0;
  char* full = ::realpath(path, nullptr);
  if (!full) return 0;
  size_t n = std::strlen(full);
  int result = 0;
  if (n < static_cast<size_t>(size)) {
    std::memcpy(buf, full, n + 1);
    result = static_cast<int>(n);
  }
  std::free(full);
  return result;
}

}  // namespace zulvar
