/*
 * Walks a directory tree without recursion. Walk pops a directory from a stack of pending paths,
 * lists it completely, reports each entry to the callback and pushes the subdirectories that pass
 * the link, depth and filter checks. When links are followed, a set of device and inode pairs
 * keeps a directory from being listed twice. Path strings are heap copies whose ownership moves
 * between Walk and the stack, and a failed allocation ends the walk with false.
 */
#include "ZClasses/System/ZDirWalker.h"

#include <cstring>

#include "ZClasses/Core/ZAlloc.h"
#include "ZClasses/Core/ZString.h"
#include "ZClasses/Platform/ZPlatformFile.h"

namespace zulvar {

namespace {

constexpr int kInitialStack = 64;
// The pending stack refuses to grow beyond this many directories.
constexpr int kMaxStack = 16777216;
constexpr uint32_t kInitialSetSlots = 64;

struct Pending {
  char* path;
  int32_t depth;
};

// Last-in, first-out store that owns the paths it holds. The destructor frees whatever a cancelled
// or failed walk left behind.
class PendingStack {
 public:
  ~PendingStack() {
    while (m_count > 0) ZFree(m_items[--m_count].path);
    ZFree(m_items);
  }
  // Takes ownership of path only when it returns true; after false the caller must still free it.
  // Capacity starts at 64 and doubles up to the limit.
  bool Push(char* path, int32_t depth) {
    if (m_count == m_capacity) {
      if (m_capacity >= kMaxStack) return false;
      int cap = m_capacity == 0 ? kInitialStack : m_capacity * 2;
      if (cap > kMaxStack) cap = kMaxStack;
      Pending* grown = static_cast<Pending*>(ZRealloc(m_items, sizeof(Pending) * static_cast<size_t>(cap)));
      if (!grown) return false;
      m_items = grown;
      m_capacity = cap;
    }
    m_items[m_count++] = Pending{path, depth};
    return true;
  }
  bool Empty() const { return m_count == 0; }
  // Hands the path over to the caller, who must free it. The stack must not be empty.
  Pending Pop() { return m_items[--m_count]; }

 private:
  Pending* m_items = nullptr;
  int m_count = 0;
  int m_capacity = 0;
};

// Directories already listed, by device and inode (open addressing).
class IdentitySet {
 public:
  ~IdentitySet() { ZFree(m_slots); }
  // False when already present; -1 on allocation failure.
  int Insert(uint64_t dev, uint64_t ino) {
    // Grow before the table would be more than half full: with 64 slots, the 33rd insertion
    // doubles it to 128. The free slots this leaves are what ends the probing loop below.
    if ((m_used + 1) * 2 > m_capacity && !Grow()) return -1;
    uint32_t i = Slot(dev, ino, m_capacity);
    while (m_slots[i].used) {
      if (m_slots[i].dev == dev && m_slots[i].ino == ino) return 0;
      i = (i + 1) & (m_capacity - 1);
    }
    m_slots[i] = Entry{dev, ino, true};
    ++m_used;
    return 1;
  }

 private:
  struct Entry {
    uint64_t dev;
    uint64_t ino;
    bool used;
  };
  // The mask works as a modulo only because cap is a power of two, which the start at 64 and the
  // doubling preserve. The index comes from the upper half of the mixed 64-bit value.
  static uint32_t Slot(uint64_t dev, uint64_t ino, uint32_t cap) {
    uint64_t h = (ino * 0x9E3779B97F4A7C15ULL) ^ (dev * 0xC2B2AE3D27D4EB4FULL);
    return static_cast<uint32_t>(h >> 32) & (cap - 1);
  }
  bool Grow() {
    uint32_t cap = m_capacity == 0 ? kInitialSetSlots : m_capacity * 2;
    // Doubling 2^31 wraps to 0 in 32 bits.
    if (cap == 0) return false;
    Entry* slots = static_cast<Entry*>(ZCalloc(static_cast<int>(cap), sizeof(Entry)));
    if (!slots) return false;
    for (uint32_t k = 0; k < m_capacity; ++k) {
      if (!m_slots[k].used) continue;
      // The slot depends on the capacity, so each entry is placed afresh rather than copied to its
      // old index.
      uint32_t i = Slot(m_slots[k].dev, m_slots[k].ino, cap);
      while (slots[i].used) i = (i + 1) & (cap - 1);
      slots[i] = m_slots[k];
    }
    ZFree(m_slots);
    m_slots = slots;
    m_capacity = cap;
    return true;
  }
  Entry* m_slots = nullptr;
  uint32_t m_capacity = 0;
  uint32_t m_used = 0;
};

bool EndsWithSeparator(const char* s, size_t n) { return n > 0 && (s[n - 1] == '/' || s[n - 1] == '\\'); }

char* CopyText(const char* s) {
  size_t n = static_cast<size_t>(ZStrLen(s));
  char* p = static_cast<char*>(ZAlloc(n + 1));
  if (p) std::memcpy(p, s, n + 1);
  return p;
}

// Inserts a separator only when dir lacks one: "/a" and "b" give "/a/b", while "/" and "b" give
// "/b". The caller frees the result.
char* JoinPath(const char* dir, const char* name) {
  size_t dn = static_cast<size_t>(ZStrLen(dir));
  size_t nn = static_cast<size_t>(ZStrLen(name));
  bool sep = !EndsWithSeparator(dir, dn);
  char* p = static_cast<char*>(ZAlloc(dn + (sep ? 1 : 0) + nn + 1));
  if (!p) return nullptr;
  std::memcpy(p, dir, dn);
  if (sep) p[dn++] = '/';
  std::memcpy(p + dn, name, nn + 1);
  return p;
}

}  // namespace

ZDirWalker::ZDirWalker()
    : cancel(0), followLinks(0), skipHidden(0), maxDepth(0), filter(nullptr), filterUser(nullptr),
      fileCount(0), dirCount(0), totalSize(0), totalSizeOnDisk(0), failedDirs(0), skippedLinks(0),
      placeholders(0) {}

bool ZDirWalker::Walk(const char* root, ZDirEntryCallback callback, void* user) {
  if (!root || !*root) return false;
  fileCount = dirCount = totalSize = totalSizeOnDisk = failedDirs = skippedLinks = placeholders = 0;
  cancel.store(0);

  PendingStack stack;
  IdentitySet seen;
  char* rootCopy = CopyText(root);
  if (!rootCopy || !stack.Push(rootCopy, 0)) {
    ZFree(rootCopy);
    return false;
  }
  if (followLinks) {
    uint64_t dev = 0;
    uint64_t ino = 0;
    // Record the root first, so that a link leading back to it counts as already seen.
    if (PathIdentity(root, &dev, &ino) && seen.Insert(dev, ino) < 0) return false;
  }
  bool rootListed = false;
  bool failed = false;

  while (!stack.Empty() && !failed) {
    if (cancel.load() != 0) break;
    Pending dir = stack.Pop();
    void* listing = OpenDirListing(dir.path);
    if (!listing) {
      ++failedDirs;
      ZFree(dir.path);
      continue;
    }
    if (dir.depth == 0) rootListed = true;
    ZOsDirEntry os;
    while (cancel.load() == 0 && NextDirListing(listing, &os)) {
      // A skipped hidden entry is neither counted nor reported, and a hidden directory is not
      // descended into.
      if (skipHidden && os.isHidden) continue;
      char* full = JoinPath(dir.path, os.name);
      if (!full) {
        failed = true;
        break;
      }
      ZDirEntry e;
      e.fullPath = full;
      e.name = os.name;
      e.size = os.size;
      e.sizeOnDisk = os.sizeOnDisk;
      e.modified = os.modified;
      e.depth = dir.depth + 1;
      e.isDirectory = os.isDirectory;
      e.isLink = os.isLink;
      e.isPlaceholder = 0;
      e.isHidden = os.isHidden;
      // Counting comes before the callback, so an entry whose callback stops the walk is still
      // included.
      if (e.isDirectory) {
        ++dirCount;
      } else {
        ++fileCount;
        totalSize += static_cast<uint64_t>(e.size);
        totalSizeOnDisk += static_cast<uint64_t>(e.sizeOnDisk);
      }
      bool keepGoing = callback ? callback(&e, user) : true;
      bool pushed = false;
      if (e.isDirectory) {
        if (e.isLink && !followLinks) {
          ++skippedLinks;
        } else if ((maxDepth <= 0 || e.depth < maxDepth) && (!filter || filter(&e, filterUser))) {
          // With maxDepth 2, a directory at depth 1 gets here and is listed, but one at depth 2 is
          // only reported.
          int fresh = 1;
          // Insert after the filter has agreed: a directory refused under one path is not marked
          // as seen and can still be listed through another.
          if (followLinks) fresh = seen.Insert(os.device, os.inode);
          if (fresh < 0) {
            failed = true;
          } else if (fresh == 0) {
            ++skippedLinks;  // a directory already listed: the end of a loop
          } else if (stack.Push(full, e.depth)) {
            pushed = true;
          } else {
            failed = true;
          }
        }
      }
      // After a successful push the stack owns full; otherwise it is released here, once the
      // callback and filter are done with the entry that points to it.
      if (!pushed) ZFree(full);
      if (!keepGoing) cancel.store(1);
      if (failed) break;
    }
    CloseDirListing(listing);
    ZFree(dir.path);
  }
  return rootListed && !failed && cancel.load() == 0;
}

}  // namespace zulvar
