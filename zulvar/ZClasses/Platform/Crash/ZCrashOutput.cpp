// Only async-signal-safe system calls below, except where a comment says the
// call belongs to set-up.
#include "ZClasses/Platform/Crash/ZCrashOutput.h"

#include <atomic>
#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace zulvar {

namespace {
constexpr mode_t kFileMode = 0600;
constexpr mode_t kDirMode = 0700;
// Stays 0, which means UTC, until CrashCacheUtcOffset has run.
std::atomic<int64_t> g_utcOffsetSeconds{0};
}  // namespace

int CrashOpenOutput(const char* path) {
  if (!path || !*path) return -1;
  // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link, so O_TRUNC
  // cannot empty the link's target.
  int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, kFileMode);
  if (fd < 0) return -1;
  // A file left by an older run may have wider permissions; a report can
  // hold secrets copied from memory.
  ::fchmod(fd, kFileMode);
  return fd;
}

// A write may take only part of the data, so the loop goes on from where it stopped. Zero bytes to
// write counts as success.
bool CrashWrite(int fd, const void* data, uint32_t n) {
  if (fd < 0) return false;
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<uint32_t>(w);
  }
  return true;
}

void CrashFlush(int fd) {
  if (fd >= 0 && fd != STDERR_FILENO) ::fsync(fd);
}

void CrashClose(int fd) {
  // Standard error belongs to the whole process, so it stays open for later output.
  if (fd >= 0 && fd != STDERR_FILENO) ::close(fd);
}

int CrashStdErr() { return STDERR_FILENO; }

void CrashMakeDir(const char* path) {
  if (path && *path) ::mkdir(path, kDirMode);
}

bool CrashPrepareDir(const char* path) {
  if (!path || !*path) return false;
  ::mkdir(path, kDirMode);
  struct stat st;
  // The result of mkdir does not matter, since the directory may already exist; this check
  // decides. lstat does not follow links, so a link to a directory is refused.
  if (::lstat(path, &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  if ((st.st_mode & 07777) != kDirMode && st.st_uid == ::geteuid()) ::chmod(path, kDirMode);
  return true;
}

uint32_t CrashProcessId() { return static_cast<uint32_t>(::getpid()); }

uint32_t CrashThreadId() { return static_cast<uint32_t>(::syscall(SYS_gettid)); }

void CrashSleepMs(uint32_t ms) {
  timespec req;
  req.tv_sec = ms / 1000;
  // 1500 ms becomes 1 s and 500000000 ns, as tv_nsec must stay below one second.
  req.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
  timespec rem;
  while (::nanosleep(&req, &rem) != 0 && errno == EINTR) req = rem;
}

void CrashCacheUtcOffset() {
  // localtime_r reads the time-zone files and takes locks: set-up only.
  time_t now = ::time(nullptr);
  struct tm local;
  if (::localtime_r(&now, &local) == nullptr) return;
  g_utcOffsetSeconds.store(local.tm_gmtoff);
}

// Adds the cached offset to the clock, so a crash handler gets local time without localtime_r.
void CrashLocalTime(ZCivilTime* out) {
  timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  int64_t local = static_cast<int64_t>(ts.tv_sec) + g_utcOffsetSeconds.load();
  UnixToCivil(local < 0 ? 0 : static_cast<uint64_t>(local), out);
}

int CrashExecutablePath(char* out, int capacity) {
  if (!out || capacity <= 1) return 0;
  // readlink writes no NUL, so one byte is kept back for it; a longer path is cut.
  ssize_t n = ::readlink("/proc/self/exe", out, static_cast<size_t>(capacity - 1));
  if (n <= 0) {
    out[0] = 0;
    return 0;
  }
  out[n] = 0;
  return static_cast<int>(n);
}

}  // namespace zulvar
