/*
 * Implements the owning file handle and the path helpers on top of the platform file functions. In
 * ZFile, -1 means closed: both open functions close the old handle first, and reading, writing and
 * flushing check for -1 before touching the platform. The free functions reject null or empty
 * paths themselves, then combine platform calls into operations such as reading a whole file,
 * replacing by rename or building a directory tree.
 */
#include "ZClasses/System/ZFile.h"

#include <cstring>

#include "ZClasses/Platform/ZPlatformFile.h"

namespace zulvar {

namespace {

bool IsBlank(const char* path) { return !path || !*path; }

constexpr int kPathMax = 4096;

}  // namespace

ZFile& ZFile::operator=(ZFile&& other) noexcept {
  // Without this check, self-assignment would close the handle and then lose it.
  if (this != &other) {
    Close();
    m_handle = other.m_handle;
    other.m_handle = -1;
  }
  return *this;
}

void ZFile::Close() {
  if (m_handle != -1) CloseFileHandle(m_handle);
  m_handle = -1;
}

void ZFile::Attach(int handle) {
  // Attaching the handle already held must not close it, or the object would keep a dead handle.
  if (handle != m_handle) Close();
  m_handle = handle;
}

int ZFile::Detach() {
  int h = m_handle;
  m_handle = -1;
  return h;
}

bool ZFile::OpenRead(const char* path) {
  Close();
  if (IsBlank(path)) return false;
  m_handle = OpenFilePath(path, kOpenRead | kOpenSequential);
  return m_handle != -1;
}

bool ZFile::OpenWrite(const char* path, ZFileDisposition disposition) {
  Close();
  if (IsBlank(path)) return false;
  int flags = kOpenWrite | kOpenSequential;
  switch (disposition) {
    case kCreateNew: flags |= kOpenCreate | kOpenExclusive; break;
    case kCreateAlways: flags |= kOpenCreate | kOpenTruncate; break;
    case kOpenAlways: flags |= kOpenCreate; break;
    case kOpenExisting: break;
    // An unknown disposition fails with the object closed, as the old handle is already gone.
    default: return false;
  }
  m_handle = OpenFilePath(path, flags);
  return m_handle != -1;
}

ZByteArray ZFile::Read(int n, int* got) {
  if (m_handle == -1) {
    if (got) *got = -1;
    return ZByteArray();
  }
  if (n <= 0) {
    if (got) *got = 0;
    return ZByteArray();
  }
  ZByteArray data(n);  // zero-filled, so whatever is not read stays zero
  // The read below stores up to n bytes, so an array of any other size is refused as an error.
  if (data.Size() != n) {
    if (got) *got = -1;
    return ZByteArray();
  }
  int r = ReadFileHandle(m_handle, data.MutableData(), n);
  if (got) *got = r;
  return data;
}

bool ZFile::Write(ZByteArray data, int* written) {
  return Write(data.Data(), data.Size(), written);
}

bool ZFile::Write(const void* data, int n, int* written) {
  if (m_handle == -1 || n < 0) {
    if (written) *written = -1;
    return false;
  }
  if (n == 0 || !data) {
    if (written) *written = 0;
    return true;
  }
  int w = WriteFileHandle(m_handle, data, n);
  if (written) *written = w;
  return w == n;
}

bool ZFile::Flush() { return m_handle != -1 && SyncFileHandle(m_handle); }

int64_t ZFile::Size() const {
  if (m_handle == -1) return 0;
  int64_t s = FileSizeOfHandle(m_handle);
  return s < 0 ? 0 : s;
}

bool ZFile::SeekEnd() { return m_handle != -1 && SeekFileHandle(m_handle, 0, 2) >= 0; }

ZByteArray ReadWholeFile(const char* path) {
  ZFile f;
  if (!f.OpenRead(path)) return ZByteArray();
  int64_t size = FileSizeOfHandle(f.Handle());
  // The limit is checked before the size is narrowed to int.
  if (size <= 0 || size > ZByteArray::kMaxSize) return ZByteArray();
  int n = static_cast<int>(size);
  ZByteArray data(n, false);
  if (data.Size() != n) return ZByteArray();
  // All or nothing: a file that shrinks after its size was taken yields the empty array, not a
  // partly filled one.
  if (ReadFileHandle(f.Handle(), data.MutableData(), n) != n) return ZByteArray();
  return data;
}

bool RenameFileReplace(const char* from, const char* to) {
  if (!from || !to) return false;
  if (!RenameReplacePath(from, to)) return false;
  // Make the new name durable: flush the folder that holds the target.
  int len = ZStrLen(to);
  // Find the last separator of either kind: "/a/b" flushes "/a", and a bare "b" flushes the
  // current folder.
  int cut = -1;
  for (int i = len - 1; i >= 0; --i) {
    if (to[i] == '/' || to[i] == '\\') {
      cut = i;
      break;
    }
  }
  if (cut < 0) {
    SyncPath(".");
  } else if (cut < kPathMax) {
    char dir[kPathMax];
    int n = cut == 0 ? 1 : cut;  // "/name" lives in "/"
    std::memcpy(dir, to, static_cast<size_t>(n));
    dir[n] = '\0';
    SyncPath(dir);
  }
  return true;
}

bool PathExists(const char* path) {
  if (IsBlank(path)) return false;
  ZFileStat st;
  return StatPath(path, &st);
}

bool IsDirectoryPath(const char* path) {
  if (IsBlank(path)) return false;
  ZFileStat st;
  return StatPath(path, &st) && st.isDirectory;
}

bool EnsureDirectory(const char* path) {
  if (IsBlank(path)) return false;
  // Try to create first and check afterwards, so a directory that another process makes in the
  // meantime still counts as success.
  return CreateDirectoryPath(path) || IsDirectoryPath(path);
}

bool EnsureDirectoryTree(const char* path) {
  if (IsBlank(path)) return false;
  if (IsDirectoryPath(path)) return true;
  size_t len = static_cast<size_t>(ZStrLen(path));
  if (len >= static_cast<size_t>(kPathMax)) return false;
  char buf[kPathMax];
  std::memcpy(buf, path, len + 1);
  // Create each level in turn, from the first below the root.
  for (size_t i = 1; i <= len; ++i) {
    // Cut the path at each separator and at its end, create that prefix, then restore the
    // character. "/a//b/" creates "/a" and "/a//b"; a prefix that ends in a separator is skipped
    // because its level was already handled.
    if (i == len || buf[i] == '/' || buf[i] == '\\') {
      char keep = buf[i];
      buf[i] = '\0';
      if (buf[i - 1] != '/' && buf[i - 1] != '\\') EnsureDirectory(buf);
      buf[i] = keep;
    }
  }
  // Results of the single levels are ignored; only the state of the full path decides.
  return IsDirectoryPath(path);
}

bool DeletePath(const char* path) { return !IsBlank(path) && DeleteFilePath(path); }

bool RemoveDirPath(const char* path) { return !IsBlank(path) && RemoveDirectoryPath(path); }

bool DeleteIfExists(const char* path) {
  if (IsBlank(path)) return false;
  // A dangling link does not "exist" to StatPath, yet it is something to delete.
  if (!PathExists(path) && !IsLinkPath(path)) return true;
  return DeletePath(path);
}

bool TruncateFileHandle(int handle, int64_t length) {
  if (handle == -1 || handle == 0 || length < 0) return false;
  // The position moves before the size changes, so it stays at length even when resizing then
  // fails.
  if (SeekFileHandle(handle, length, 0) < 0) return false;
  return SetFileSizeOfHandle(handle, length);
}

}  // namespace zulvar
