// ZDirWalker: an iterative depth-first walk of a directory tree, with a
// maximum depth, a directory filter, an entry callback and a cancel flag.
//
// The tree is walked with an explicit stack (deep trees never grow the
// thread's stack); the most recently found subdirectory is listed first. The
// root itself is never reported. Links are reported as entries (isLink set,
// the other fields describing the target); a link to a directory is descended
// only when followLinks is set, and then each real directory is listed at
// most once (a set of device/inode pairs), so a link loop ends.
#pragma once

#include <atomic>
#include <cstdint>

namespace zulvar {

// One entry, valid only during the callback (the walker owns its texts).
struct ZDirEntry {
  const char* fullPath;  // the directory's path, '/' unless it ends in a separator, the name
  const char* name;
  int64_t size;        // bytes; 0 for directories
  int64_t sizeOnDisk;  // equal to size except for sparse files
  int64_t modified;    // Unix seconds; 0 when not after 1970
  int32_t depth;       // 1 for entries directly inside the root
  uint8_t isDirectory;
  uint8_t isLink;
  uint8_t isPlaceholder;  // always 0 here: no file is ever offline
  uint8_t isHidden;       // the name starts with '.'
};

// Returning false from the entry callback cancels the walk.
typedef bool (*ZDirEntryCallback)(const ZDirEntry* entry, void* user);
// Decides whether a directory is descended into.
typedef bool (*ZDirFilter)(const ZDirEntry* entry, void* user);

class ZDirWalker {
 public:
  ZDirWalker();
  ZDirWalker(const ZDirWalker&) = delete;
  ZDirWalker& operator=(const ZDirWalker&) = delete;

  // 0 or below: unlimited. 1 reports the root's own entries and descends
  // nowhere; 2 also reports the entries of the root's subdirectories.
  void SetMaxDepth(int32_t depth) { maxDepth = depth; }
  // Any thread may call it; the walk notices before each directory and each
  // entry.
  void Cancel() { cancel.store(1); }

  // True when the root could be listed and the walk ended without
  // cancellation. Resets the counters and the cancel flag first. A null or
  // empty root gives false at once; a root that cannot be listed counts one
  // failed directory and gives false.
  bool Walk(const char* root, ZDirEntryCallback callback, void* user);

  // Options, set before a walk.
  std::atomic<int32_t> cancel;
  uint8_t followLinks;
  uint8_t skipHidden;
  int32_t maxDepth;
  ZDirFilter filter;
  void* filterUser;

  // Counters, read after a walk.
  uint64_t fileCount;
  uint64_t dirCount;
  uint64_t totalSize;
  uint64_t totalSizeOnDisk;
  uint64_t failedDirs;     // directories that could not be listed
  uint64_t skippedLinks;   // directory links not followed (or already seen)
  uint64_t placeholders;
};

}  // namespace zulvar
