// Raw file handles, file and directory operations, addressed by UTF-8 paths.
//
// A raw handle is the system's file descriptor; -1 means invalid. Every handle
// operation treats -1 and 0 as invalid (descriptor 0 is kept open on standard
// input for the life of the process, so no file ever gets it). Paths accept
// '/' and '\' as separators; '\' is turned into '/' before the system sees
// the path. Every call reports failure by its result and logs nothing.
#pragma once

#include <cstdint>

namespace zulvar {

// Flags of OpenFilePath.
enum : int {
  kOpenRead = 0x01,
  kOpenWrite = 0x02,
  kOpenReadWrite = 0x04,
  kOpenCreate = 0x10,
  kOpenTruncate = 0x20,
  kOpenAppend = 0x40,
  kOpenExclusive = 0x80,
  kOpenSequential = 0x100,  // hint: the file is read from start to end
};

struct ZFileStat {
  uint8_t isDirectory;
  uint8_t isFile;  // not a directory
  uint8_t reserved;  // always 0
  uint8_t isHidden;  // the name starts with '.'
  int64_t size;
  // Unix seconds; 0 for times not after 1970-01-01. "created" is the birth
  // time where the file system records one, else the status-change time.
  int64_t created;
  int64_t accessed;
  int64_t modified;
};

// Access: with kOpenAppend and without kOpenTruncate only appending is allowed
// (plus reading with kOpenRead or kOpenReadWrite); otherwise read for
// kOpenRead, write for kOpenWrite, both for kOpenReadWrite, and appending
// added for kOpenAppend. Disposition: create|exclusive creates a new file and
// fails when anything exists at the path (links are never followed);
// create|truncate creates or truncates; create alone opens or creates;
// truncate alone truncates an existing file; none opens an existing file.
// New files are created 0600. Only regular files are opened: a directory, a
// FIFO, a socket or a device (also behind a link) is refused at once, never
// waited on (use SyncPath or the listing calls for directories). Returns the
// handle or -1.
int OpenFilePath(const char* path, int flags);
void CloseFileHandle(int handle);
// True when the last OpenFilePath or OpenDirListing of this thread failed
// because the process or the system has no file handle left (EMFILE,
// ENFILE): the file or folder itself may be fine.
bool LastOpenLackedHandles();
// The number of file handles the process may hold at once (its soft limit),
// or -1 when there is no limit.
int64_t OpenFileLimit();

// Positional read/write (the file position is neither used nor moved), so
// several threads may share one handle. They loop until n bytes are done, end
// of file, or an error. Bytes done; 0 for n = 0 or at end of file; -1 for an
// invalid handle, n < 0, offset < 0, a null buffer with n > 0, or an error
// before any byte was done.
int ReadFileAt(int handle, void* buf, int n, int64_t offset);
int WriteFileAt(int handle, const void* buf, int n, int64_t offset);
// Test hook: a full disk without one. While the room is 0 or more, the bytes
// WriteFileAt and WriteFileHandle write are taken from it; a write that no
// longer fits writes what does and fails as the system does when the disk
// is full. -1 (the default) turns it off.
void SetFileWriteRoomForTest(int64_t room);
// A scattered positional read: `count` runs of `each` bytes that follow one
// another in the file from `offset`, each into its own buffer (bufs[i]), in
// as few calls as the system allows. True only when every byte was read.
bool ReadFileAtScatter(int handle, uint8_t* const* bufs, int count, int each, int64_t offset);

// Read/write at the file position, looping until n bytes, end of file or an
// error. Bytes done; 0 for a null buffer or n = 0; -1 for an invalid handle,
// n < 0 or an error before any byte was done.
int ReadFileHandle(int handle, void* buf, int n);
int WriteFileHandle(int handle, const void* buf, int n);

// Moves the file position: whence 0 from the start, 1 from the current
// position, 2 from the end. The new position, or -1.
int64_t SeekFileHandle(int handle, int64_t offset, int whence);
// Sets the file's size (extending with zeros or cutting); false for an
// invalid handle or a negative length.
bool SetFileSizeOfHandle(int handle, int64_t length);

// The file size; -1 for an invalid handle or an error.
int64_t FileSizeOfHandle(int handle);
// What changes whenever the file's bytes do: its identity, size, and its
// modification and status-change times to the nanosecond. The status-change
// time moves with every write and cannot be set back by a program, so two
// equal stamps mean the file was not written in between.
struct ZFileChangeStamp {
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t size = 0;
  int64_t modifiedNs = 0;
  int64_t changedNs = 0;
  bool operator==(const ZFileChangeStamp& o) const {
    return device == o.device && inode == o.inode && size == o.size && modifiedNs == o.modifiedNs &&
           changedNs == o.changedNs;
  }
};
// False for an invalid handle or an error.
bool FileChangeStampOfHandle(int handle, ZFileChangeStamp* out);
// Flushes the file's data and metadata to the disk.
bool SyncFileHandle(int handle);

// Exclusive lock of byte 0 (length 1) without waiting. The lock belongs to the
// open file, not the process: a second open of the same file in this process
// conflicts, as it does across processes. False when another holder has it
// or the handle is invalid.
bool TryLockFileHandle(int handle);
// The same lock, waiting up to timeoutMs for another holder to drop it.
bool LockFileHandleWithin(int handle, int timeoutMs);
bool UnlockFileHandle(int handle);

// Clears *st, then fills it from the path (links followed). False when the
// path does not exist or an argument is null.
bool StatPath(const char* path, ZFileStat* st);
// The device and inode of what the path names (links followed).
bool PathIdentity(const char* path, uint64_t* device, uint64_t* inode);
// True when the path itself is a symbolic link.
bool IsLinkPath(const char* path);

// Deletes a file (or a symbolic link itself, never its target).
bool DeleteFilePath(const char* path);
// Creates one directory level with mode 0700 whatever the umask; false when
// it exists or cannot be made.
bool CreateDirectoryPath(const char* path);
// Removes an empty directory.
bool RemoveDirectoryPath(const char* path);
// Moves a file over another, replacing an existing target in one step.
bool RenameReplacePath(const char* from, const char* to);
// Opens the file or directory for reading and flushes it; syncing a folder
// makes a rename inside it durable.
bool SyncPath(const char* path);

int StdOutHandle();
int StdErrHandle();
// True when the handle is a terminal (colours on the console).
bool IsTerminalHandle(int handle);

// Directory listing. Entries come in the order the system gives them; "." and
// ".." are never returned. Links are reported with isLink set and the other
// fields describing their target (a dangling link: a zero-size non-directory).
struct ZOsDirEntry {
  const char* name;  // valid until the next call on the listing
  uint8_t isDirectory;
  uint8_t isLink;
  uint8_t isHidden;
  int64_t size;
  int64_t sizeOnDisk;  // allocated blocks, smaller than size for sparse files
  int64_t modified;  // Unix seconds, 0 when not after 1970
  uint64_t device;
  uint64_t inode;
};
// Null when the directory cannot be opened.
void* OpenDirListing(const char* path);
// False at the end of the listing.
bool NextDirListing(void* listing, ZOsDirEntry* out);
void CloseDirListing(void* listing);

// Full path of the running executable into buf (NUL-terminated); its length,
// 0 when it cannot be read or does not fit.
int ExecutablePath(char* buf, int size);
// The user's home folder, without a trailing '/'; 0 when unknown.
int HomeFolder(char* buf, int size);

}  // namespace zulvar
