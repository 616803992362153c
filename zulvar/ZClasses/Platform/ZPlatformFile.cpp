// POSIX stand-ins for the file layer: open/pread/pwrite/fsync/rename, OFD
// locks, opendir/readdir.
#include "ZClasses/Platform/ZPlatformFile.h"

#include "ZClasses/Platform/ZPlatformEnv.h"
#include "ZClasses/Platform/ZPlatformThread.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

namespace zulvar {

namespace {

// New files and folders are private to the user, whatever the umask.
constexpr mode_t kFileMode = 0600;
constexpr mode_t kDirMode = 0700;
// One read or write call moves at most this much (the system caps single
// calls a little below 2 GiB anyway).
constexpr size_t kMaxChunk = 1u << 30;

// A path as the system wants it: NUL-terminated, '\' turned into '/'.
// Paths longer than the system accepts are refused here.
class NativePath {
 public:
  explicit NativePath(const char* path) {
    if (!path) return;
    size_t n = std::strlen(path);
    if (n == 0 || n >= sizeof m_buf) return;
    for (size_t i = 0; i < n; ++i) m_buf[i] = path[i] == '\\' ? '/' : path[i];
    m_buf[n] = '\0';
    m_ok = true;
  }
  bool ok() const { return m_ok; }
  const char* c_str() const { return m_buf; }

 private:
  char m_buf[PATH_MAX];
  bool m_ok = false;
};

bool ValidHandle(int h) { return h != -1 && h != 0; }

int64_t TimeOrZero(int64_t t) { return t > 0 ? t : 0; }

bool IsHiddenName(const char* name) { return name[0] == '.'; }

const char* LastSegment(const char* path) {
  const char* base = path;
  for (const char* p = path; *p; ++p)
    if (*p == '/' && p[1] != '\0') base = p + 1;
  return base;
}

// Moves want bytes (at most INT_MAX) through io(done, chunk), one read or
// write call for the chunk at offset done, in chunks of at most kMaxChunk;
// interrupted calls are repeated and 0 (end of file) stops. The bytes moved,
// or -1 when nothing moved before a failure.
template <typename Io>
int MoveAll(size_t want, Io io) {
  size_t done = 0;
  while (done < want) {
    size_t chunk = want - done < kMaxChunk ? want - done : kMaxChunk;
    ssize_t moved = io(done, chunk);
    if (moved < 0) {
      if (errno == EINTR) continue;
      return done > 0 ? static_cast<int>(done) : -1;
    }
    if (moved == 0) break;
    done += static_cast<size_t>(moved);
  }
  return static_cast<int>(done);
}

struct DirListing {
  DIR* dir;
};

}  // namespace

namespace {
thread_local bool t_openLackedHandles = false;
}  // namespace

int OpenFilePath(const char* path, int flags) {
  t_openLackedHandles = false;
  NativePath p(path);
  if (!p.ok()) return -1;
  bool append = (flags & kOpenAppend) != 0;
  bool truncate = (flags & kOpenTruncate) != 0;
  bool wantRead = (flags & (kOpenRead | kOpenReadWrite)) != 0;
  bool wantWrite = (flags & (kOpenWrite | kOpenReadWrite)) != 0 || append;
  // Never blocking in open(): a FIFO would wait there for a peer for ever.
  // What is opened is checked below and must be a regular file.
  int oflags = O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  if (wantRead && wantWrite) oflags |= O_RDWR;
  else if (wantWrite) oflags |= O_WRONLY;
  else oflags |= O_RDONLY;
  if (append) oflags |= O_APPEND;
  bool create = (flags & kOpenCreate) != 0;
  bool exclusive = create && (flags & kOpenExclusive) != 0;
  if (create) oflags |= O_CREAT;
  if (exclusive) oflags |= O_EXCL | O_NOFOLLOW;
  else if (truncate) {
    // Truncation needs write access; a read-only truncating open would be
    // refused by the system anyway.
    oflags |= O_TRUNC;
    if ((oflags & O_ACCMODE) == O_RDONLY) oflags = (oflags & ~O_ACCMODE) | O_WRONLY;
  }
  int fd;
  do {
    fd = ::open(p.c_str(), oflags, kFileMode);
  } while (fd < 0 && errno == EINTR);
  t_openLackedHandles = fd < 0 && (errno == EMFILE || errno == ENFILE);
  if (fd < 0) return -1;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  int fl = ::fcntl(fd, F_GETFL);
  if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) {
    ::close(fd);
    return -1;
  }
  if (exclusive) fchmod(fd, kFileMode);
  if (flags & kOpenSequential) ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  return fd;
}

bool LastOpenLackedHandles() { return t_openLackedHandles; }

int64_t OpenFileLimit() {
  struct rlimit lim;
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return -1;
  return (int64_t)lim.rlim_cur;
}

void CloseFileHandle(int handle) {
  if (ValidHandle(handle)) ::close(handle);
}

int ReadFileAt(int handle, void* buf, int n, int64_t offset) {
  if (!ValidHandle(handle) || n < 0 || offset < 0 || (!buf && n > 0)) return -1;
  char* p = static_cast<char*>(buf);
  return MoveAll(static_cast<size_t>(n), [&](size_t done, size_t chunk) {
    return ::pread(handle, p + done, chunk, static_cast<off_t>(offset + static_cast<int64_t>(done)));
  });
}

bool ReadFileAtScatter(int handle, uint8_t* const* bufs, int count, int each, int64_t offset) {
  if (!ValidHandle(handle) || count < 0 || each <= 0 || offset < 0 || (!bufs && count > 0)) return false;
  constexpr int kMaxVectors = 1024;  // IOV_MAX on Linux
  int at = 0;         // the buffer being filled
  size_t inside = 0;  // bytes of it filled already
  while (at < count) {
    struct iovec vec[kMaxVectors];
    int n = 0;
    for (int i = at; i < count && n < kMaxVectors; i++, n++) {
      size_t skip = i == at ? inside : 0;
      vec[n].iov_base = bufs[i] + skip;
      vec[n].iov_len = static_cast<size_t>(each) - skip;
    }
    off_t where = static_cast<off_t>(offset + static_cast<int64_t>(at) * each + static_cast<int64_t>(inside));
    ssize_t got = ::preadv(handle, vec, n, where);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    size_t left = static_cast<size_t>(got);
    while (left > 0) {
      size_t room = static_cast<size_t>(each) - inside;
      size_t take = left < room ? left : room;
      inside += take;
      left -= take;
      if (inside == static_cast<size_t>(each)) {
        at++;
        inside = 0;
      }
    }
  }
  return true;
}

namespace {

std::atomic<int64_t> g_writeRoom{-1};

// The part of an n-byte write the test room lets through (all of it when the
// hook is off), taken from the room.
size_t WriteRoomFor(size_t n) {
  int64_t room = g_writeRoom.load(std::memory_order_relaxed);
  while (room >= 0) {
    int64_t take = static_cast<int64_t>(n) < room ? static_cast<int64_t>(n) : room;
    if (g_writeRoom.compare_exchange_weak(room, room - take)) return static_cast<size_t>(take);
  }
  return n;
}

// What a write that found no room answers: the bytes done, or -1 with ENOSPC.
int NoRoom(int done) {
  if (done > 0) return done;
  errno = ENOSPC;
  return -1;
}

}  // namespace

void SetFileWriteRoomForTest(int64_t room) { g_writeRoom.store(room < 0 ? -1 : room); }

int WriteFileAt(int handle, const void* buf, int n, int64_t offset) {
  if (!ValidHandle(handle) || n < 0 || offset < 0 || (!buf && n > 0)) return -1;
  const char* p = static_cast<const char*>(buf);
  size_t allowed = WriteRoomFor(static_cast<size_t>(n));
  int done = allowed == 0 ? 0 : MoveAll(allowed, [&](size_t d, size_t chunk) {
    return ::pwrite(handle, p + d, chunk, static_cast<off_t>(offset + static_cast<int64_t>(d)));
  });
  return allowed < static_cast<size_t>(n) && done >= 0 ? NoRoom(done) : done;
}

int ReadFileHandle(int handle, void* buf, int n) {
  if (!ValidHandle(handle) || n < 0) return -1;
  if (!buf || n == 0) return 0;
  char* p = static_cast<char*>(buf);
  return MoveAll(static_cast<size_t>(n), [&](size_t done, size_t chunk) { return ::read(handle, p + done, chunk); });
}

int WriteFileHandle(int handle, const void* buf, int n) {
  if (!ValidHandle(handle) || n < 0) return -1;
  if (!buf || n == 0) return 0;
  const char* p = static_cast<const char*>(buf);
  size_t allowed = WriteRoomFor(static_cast<size_t>(n));
  int done = allowed == 0 ? 0 : MoveAll(allowed, [&](size_t d, size_t chunk) { return ::write(handle, p + d, chunk); });
  return allowed < static_cast<size_t>(n) && done >= 0 ? NoRoom(done) : done;
}

int64_t SeekFileHandle(int handle, int64_t offset, int whence) {
  if (!ValidHandle(handle)) return -1;
  int w = whence == 1 ? SEEK_CUR : whence == 2 ? SEEK_END : SEEK_SET;
  off_t r = ::lseek(handle, static_cast<off_t>(offset), w);
  return r < 0 ? -1 : static_cast<int64_t>(r);
}

bool SetFileSizeOfHandle(int handle, int64_t length) {
  if (!ValidHandle(handle) || length < 0) return false;
  int rc;
  do {
    rc = ::ftruncate(handle, static_cast<off_t>(length));
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

int64_t FileSizeOfHandle(int handle) {
  if (!ValidHandle(handle)) return -1;
  struct stat st;
  if (::fstat(handle, &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

bool FileChangeStampOfHandle(int handle, ZFileChangeStamp* out) {
  if (out == nullptr || !ValidHandle(handle)) return false;
  struct stat st;
  if (::fstat(handle, &st) != 0) return false;
  out->device = static_cast<uint64_t>(st.st_dev);
  out->inode = static_cast<uint64_t>(st.st_ino);
  out->size = static_cast<int64_t>(st.st_size);
  out->modifiedNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  out->changedNs = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  return true;
}

bool SyncFileHandle(int handle) {
  if (!ValidHandle(handle)) return false;
  int rc;
  do {
    rc = ::fsync(handle);
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

namespace {

// Takes (F_WRLCK) or drops (F_UNLCK) the open-file lock on byte 0, without
// waiting.
bool SetByteLock(int handle, short type) {
  if (!ValidHandle(handle)) return false;
  struct flock fl;
  std::memset(&fl, 0, sizeof fl);
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  return ::fcntl(handle, F_OFD_SETLK, &fl) == 0;
}

}  // namespace

bool TryLockFileHandle(int handle) { return SetByteLock(handle, F_WRLCK); }

bool LockFileHandleWithin(int handle, int timeoutMs) {
  if (!ValidHandle(handle)) return false;
  struct timespec start;
  ::clock_gettime(CLOCK_MONOTONIC, &start);
  // Holders keep the lock for one short change, so polling in short naps
  // costs little; a blocking wait could not be bounded.
  for (int nap = 1;; nap = nap < 8 ? nap * 2 : 8) {
    if (SetByteLock(handle, F_WRLCK)) return true;
    if (errno != EAGAIN && errno != EACCES && errno != EINTR) return false;
    struct timespec now;
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    int64_t waited = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
    if (waited >= timeoutMs) return false;
    SleepMsRaw(nap);
  }
}

bool UnlockFileHandle(int handle) { return SetByteLock(handle, F_UNLCK); }

bool StatPath(const char* path, ZFileStat* out) {
  if (!path || !out) return false;
  std::memset(out, 0, sizeof *out);
  NativePath p(path);
  if (!p.ok()) return false;
  struct statx sx;
  if (::statx(AT_FDCWD, p.c_str(), 0, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) return false;
  bool dir = S_ISDIR(sx.stx_mode);
  out->isDirectory = dir ? 1 : 0;
  out->isFile = dir ? 0 : 1;
  out->isHidden = IsHiddenName(LastSegment(p.c_str())) ? 1 : 0;
  out->size = dir ? 0 : static_cast<int64_t>(sx.stx_size);
  bool haveBirth = (sx.stx_mask & STATX_BTIME) != 0;
  out->created = TimeOrZero(haveBirth ? sx.stx_btime.tv_sec : sx.stx_ctime.tv_sec);
  out->accessed = TimeOrZero(sx.stx_atime.tv_sec);
  out->modified = TimeOrZero(sx.stx_mtime.tv_sec);
  return true;
}

bool PathIdentity(const char* path, uint64_t* device, uint64_t* inode) {
  NativePath p(path);
  if (!p.ok() || !device || !inode) return false;
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return false;
  *device = static_cast<uint64_t>(st.st_dev);
  *inode = static_cast<uint64_t>(st.st_ino);
  return true;
}

bool IsLinkPath(const char* path) {
  NativePath p(path);
  if (!p.ok()) return false;
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool DeleteFilePath(const char* path) {
  NativePath p(path);
  return p.ok() && ::unlink(p.c_str()) == 0;
}

bool CreateDirectoryPath(const char* path) {
  NativePath p(path);
  if (!p.ok()) return false;
  if (::mkdir(p.c_str(), kDirMode) != 0) return false;
  // The umask may have taken bits away; set the mode through a descriptor of
  // the folder itself so a link swapped in meanwhile is not followed.
  int fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    ::fchmod(fd, kDirMode);
    ::close(fd);
  }
  return true;
}

bool RemoveDirectoryPath(const char* path) {
  NativePath p(path);
  return p.ok() && ::rmdir(p.c_str()) == 0;
}

bool RenameReplacePath(const char* from, const char* to) {
  if (!from || !to) return false;
  NativePath a(from);
  NativePath b(to);
  return a.ok() && b.ok() && ::rename(a.c_str(), b.c_str()) == 0;
}

bool SyncPath(const char* path) {
  NativePath p(path);
  if (!p.ok()) return false;
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = SyncFileHandle(fd);
  ::close(fd);
  return ok;
}

int StdOutHandle() { return STDOUT_FILENO; }
int StdErrHandle() { return STDERR_FILENO; }
bool IsTerminalHandle(int handle) { return handle >= 0 && ::isatty(handle) == 1; }

void* OpenDirListing(const char* path) {
  t_openLackedHandles = false;
  NativePath p(path);
  if (!p.ok()) return nullptr;
  DIR* d = ::opendir(p.c_str());
  if (!d) {
    t_openLackedHandles = errno == EMFILE || errno == ENFILE;
    return nullptr;
  }
  DirListing* l = static_cast<DirListing*>(std::malloc(sizeof(DirListing)));
  if (!l) {
    ::closedir(d);
    return nullptr;
  }
  l->dir = d;
  return l;
}

bool NextDirListing(void* listing, ZOsDirEntry* out) {
  DirListing* l = static_cast<DirListing*>(listing);
  if (!l || !out) return false;
  for (;;) {
    errno = 0;
    struct dirent* e = ::readdir(l->dir);
    if (!e) return false;
    const char* name = e->d_name;
    if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
    int dfd = ::dirfd(l->dir);
    struct stat lst;
    if (::fstatat(dfd, name, &lst, AT_SYMLINK_NOFOLLOW) != 0) continue;  // vanished meanwhile
    std::memset(out, 0, sizeof *out);
    out->name = name;
    out->isHidden = IsHiddenName(name) ? 1 : 0;
    struct stat st = lst;
    if (S_ISLNK(lst.st_mode)) {
      out->isLink = 1;
      if (::fstatat(dfd, name, &st, 0) != 0) {
        // A dangling link: report the link itself, as an empty file.
        out->device = static_cast<uint64_t>(lst.st_dev);
        out->inode = static_cast<uint64_t>(lst.st_ino);
        out->modified = TimeOrZero(lst.st_mtime);
        return true;
      }
    }
    out->isDirectory = S_ISDIR(st.st_mode) ? 1 : 0;
    if (!out->isDirectory) {
      out->size = static_cast<int64_t>(st.st_size);
      int64_t onDisk = static_cast<int64_t>(st.st_blocks) * 512;
      // Sparse files occupy less than their size; otherwise report the size
      // itself (block rounding is not what callers total up).
      out->sizeOnDisk = onDisk < out->size ? onDisk : out->size;
    }
    out->modified = TimeOrZero(st.st_mtime);
    out->device = static_cast<uint64_t>(st.st_dev);
    out->inode = static_cast<uint64_t>(st.st_ino);
    return true;
  }
}

void CloseDirListing(void* listing) {
  DirListing* l = static_cast<DirListing*>(listing);
  if (!l) return;
  ::closedir(l->dir);
  std::free(l);
}

int ExecutablePath(char* buf, int size) {
  if (!buf || size < 2) return 0;
  ssize_t n = ::readlink("/proc/self/exe", buf, static_cast<size_t>(size));
  if (n <= 0 || n >= size) {
    buf[0] = '\0';
    return 0;
  }
  buf[n] = '\0';
  return static_cast<int>(n);
}

int HomeFolder(char* buf, int size) {
  if (!buf || size < 2) return 0;
  const char* home = getenv("HOME");
  char pwbuf[4096];
  if (!home || home[0] != '/') {
    struct passwd pw;
    struct passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &pw, pwbuf, sizeof pwbuf, &found) != 0 || !found || !found->pw_dir)
      return 0;
    home = found->pw_dir;
  }
  size_t n = std::strlen(home);
  while (n > 1 && home[n - 1] == '/') --n;
  if (n == 0 || n >= static_cast<size_t>(size)) return 0;
  std::memcpy(buf, home, n);
  buf[n] = '\0';
  return static_cast<int>(n);
}

}  // namespace zulvar
