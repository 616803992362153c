// The wal-index ("-shm"), its locks and read marks, and appending a commit
// to the log.
#include "ZClasses/SQLite/Storage/ZSqlWalIndex.h"

#include <atomic>
#include <cstring>

#include "ZClasses/Platform/ZPlatformFile.h"
#include "ZClasses/Platform/ZPlatformFileLock.h"
#include "ZClasses/Platform/ZPlatformRandom.h"
#include "ZClasses/SQLite/Storage/ZSqlFormat.h"
#include "ZClasses/SQLite/Storage/ZSqlJournal.h"
#include "ZClasses/SQLite/Storage/ZSqlStorageIo.h"

namespace zulvar {

namespace {

// Lock bytes of the "-shm" file.
constexpr int64_t kShmWrite = 120;
constexpr int64_t kShmCheckpoint = 121;  // 121 and 122 (RECOVER) are taken together by a recovery
constexpr int64_t kShmRead0 = 123;       // READ i is byte 123 + i
constexpr int64_t kShmDeadMan = 128;
constexpr int kReadMarks = 5;
constexpr uint32_t kReadMarkUnused = 0xFFFFFFFF;
// A commit that leaves the log this long copies it into the database file
// as far as the readers allow (sqlite3's automatic checkpoint).
constexpr uint32_t kCheckpointFrames = 1000;

// Layout: header copy 1 at 0, copy 2 at 48, the checkpoint record at 96.
constexpr int32_t kOffBackfill = 96;     // frames already copied into the database file
constexpr int32_t kOffReadMarks = 100;   // 5 x u32
constexpr int32_t kOffBackfillTried = 128;
constexpr int32_t kIndexHeadBytes = 136;
// Index header fields (host byte order, except the salts: the log's bytes).
constexpr int32_t kHVersion = 0;
constexpr int32_t kHChange = 8;
constexpr int32_t kHIsInit = 12;
constexpr int32_t kHBigEndian = 13;
constexpr int32_t kHPageSize = 14;  // u16: 65536 is kept as 1
constexpr int32_t kHMaxFrame = 16;
constexpr int32_t kHPages = 20;
constexpr int32_t kHFrameSum = 24;  // running log checksum after frame mxFrame
constexpr int32_t kHSalt = 32;
constexpr int32_t kHSum = 40;       // checksum of bytes 0..39
// Hash regions: 32 KiB each; page numbers of frames (region 0 after the
// 136 header bytes), then 8192 u16 hash slots at 16 KiB.
constexpr int64_t kRegionSize = 32768;
constexpr uint32_t kFramesPerRegion = 4096;
constexpr uint32_t kFramesFirstRegion = 4096 - kIndexHeadBytes / 4;
constexpr int32_t kHashOffset = 16384;
constexpr uint32_t kHashSlots = 8192;
constexpr uint32_t kHashMultiplier = 383;

uint32_t Native32(const uint8_t* p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}
void PutNative32(uint8_t* p, uint32_t v) { memcpy(p, &v, 4); }

// The index header's own checksum: the log's checksum over words in host
// order.
void HeaderSum(const uint8_t* h, uint32_t* s0, uint32_t* s1) {
  uint32_t a = 0, b = 0;
  for (int i = 0; i < kHSum; i += 8) {
    a += Native32(h + i) + b;
    b += Native32(h + i + 4) + a;
  }
  *s0 = a;
  *s1 = b;
}

int32_t DecodePageSize(const uint8_t* h) {
  uint16_t raw;
  memcpy(&raw, h + kHPageSize, 2);
  uint32_t v = raw;
  return static_cast<int32_t>((v & 0xFE00) + ((v & 1) << 16));
}
void EncodePageSize(uint8_t* h, int32_t size) {
  uint16_t raw = static_cast<uint16_t>((size & 0xFF00) | (size >> 16));
  memcpy(h + kHPageSize, &raw, 2);
}

bool ReadExactly(int fd, uint8_t* dst, int n, int64_t at) { return ReadFileAt(fd, dst, n, at) == n; }

std::atomic<bool> gFailIndexWrites{false};

// One 32 KiB region of the index in memory, written back when done.
class Region {
 public:
  explicit Region(int fd) : fd_(fd) {}
  bool Load(int64_t r) {
    if (r == index_) return true;
    if (!Flush()) return false;
    if (bytes_.Size() != kRegionSize) bytes_ = ZByteArray(static_cast<int>(kRegionSize));
    if (bytes_.Size() != kRegionSize) return false;
    memset(bytes_.MutableData(), 0, static_cast<size_t>(kRegionSize));
    int64_t size = FileSizeOfHandle(fd_);
    int64_t at = r * kRegionSize;
    if (size > at) {
      int n = static_cast<int>(size - at < kRegionSize ? size - at : kRegionSize);
      if (ReadFileAt(fd_, bytes_.MutableData(), n, at) != n) return false;
    }
    index_ = r;
    return true;
  }
  uint8_t* Data() { return bytes_.MutableData(); }
  void Touch() { dirty_ = true; }
  bool Flush() {
    if (!dirty_ || index_ < 0) return true;
    dirty_ = false;
    int64_t at = index_ * kRegionSize;
    // Region 0 begins with the headers and the lock bytes' record: only the
    // frame table and hash are ours to write here.
    int skip = index_ == 0 ? kIndexHeadBytes : 0;
    if (gFailIndexWrites.load()) return false;
    if (WriteFileAt(fd_, bytes_.Data() + skip, static_cast<int>(kRegionSize) - skip, at + skip) !=
        static_cast<int>(kRegionSize) - skip)
      return false;
    return true;
  }

 private:
  int fd_;
  int64_t index_ = -1;
  bool dirty_ = false;
  ZByteArray bytes_;
};

// Enters frame `frame` (holding `page`) into the index, as sqlite3 does:
// the first frame of a region clears the region; a slot already holding a
// number is the remnant of a writer that died before its commit, and every
// entry past `mxFrame` is cleared first.
bool IndexFrame(Region& region, uint32_t frame, uint32_t page, uint32_t mxFrame) {
  int64_t r = (static_cast<int64_t>(frame) + kFramesPerRegion - kFramesFirstRegion - 1) / kFramesPerRegion;
  uint32_t zero = r == 0 ? 0 : kFramesFirstRegion + static_cast<uint32_t>(r - 1) * kFramesPerRegion;
  if (!region.Load(r)) return false;
  uint8_t* base = region.Data();
  uint8_t* pages = base + (r == 0 ? kIndexHeadBytes : 0);
  uint8_t* hash = base + kHashOffset;
  uint32_t idx = frame - zero;
  if (idx == 1) {
    memset(pages, 0, static_cast<size_t>(base + kRegionSize - pages));
  } else if (Native32(pages + (idx - 1) * 4) != 0) {
    uint32_t limit = mxFrame > zero ? mxFrame - zero : 0;
    for (uint32_t s = 0; s < kHashSlots; s++) {
      uint16_t v;
      memcpy(&v, hash + s * 2, 2);
      if (v > limit) memset(hash + s * 2, 0, 2);
    }
    memset(pages + limit * 4, 0, static_cast<size_t>(hash - (pages + limit * 4)));
  }
  uint32_t key = (page * kHashMultiplier) & (kHashSlots - 1);
  uint32_t collide = idx;
  for (;;) {
    uint16_t v;
    memcpy(&v, hash + key * 2, 2);
    if (v == 0) break;
    if (collide-- == 0) return false;  // a full table: the index is damaged
    key = (key + 1) & (kHashSlots - 1);
  }
  PutNative32(pages + (idx - 1) * 4, page);
  uint16_t slot = static_cast<uint16_t>(idx);
  memcpy(hash + key * 2, &slot, 2);
  region.Touch();
  return true;
}

// The log's bytes (header and frames 1..mxFrame) are the ones the index
// header names: its salts, every frame's salts and running checksum, the
// last one a commit ending at the index's checksum. `head` is the log's
// 32-byte header; frameAt(i) gives frame i (0-based) or null when it cannot
// be read.
template <class FrameAt>
bool LogMatchesIndex(const uint8_t* head, const uint8_t* h, FrameAt frameAt) {
  uint32_t mx = Native32(h + kHMaxFrame);
  int32_t ps = DecodePageSize(h);
  if (memcmp(head + 16, h + kHSalt, 8) != 0) return false;
  bool big = Get32(head) == kWalMagicBig;
  uint32_t s0 = 0, s1 = 0;
  WalChecksum(big, head, 24, &s0, &s1);
  bool lastIsCommit = false;
  for (uint32_t i = 0; i < mx; i++) {
    const uint8_t* f = frameAt(i);
    if (f == nullptr) return false;
    WalChecksum(big, f, 8, &s0, &s1);
    WalChecksum(big, f + kWalFrameHeaderSize, ps, &s0, &s1);
    if (memcmp(f + 8, head + 16, 8) != 0 || s0 != Get32(f + 16) || s1 != Get32(f + 20)) return false;
    lastIsCommit = Get32(f + 4) != 0;
  }
  return mx == 0 || (s0 == Native32(h + kHFrameSum) && s1 == Native32(h + kHFrameSum + 4) && lastIsCommit);
}

// A checkpoint or a recovery reads the log through a window of whole frames
// this large (at least one frame), so it holds the same few hundred KiB
// whatever the log's length: below the least bound the page cache takes.
constexpr int64_t kLogWindowBytes = 256 * 1024;
std::atomic<int64_t> gLogWindowHighest{0};

// Frames of a log read a window at a time, from frame i on when frame i is
// asked for and not held.
class FrameWindow {
 public:
  FrameWindow(int fd, int64_t frameSize) : fd_(fd), frameSize_(frameSize) {}
  // Frame i (0-based), valid until the next call; null when the log holds
  // no whole frame i or memory fails.
  const uint8_t* Frame(uint32_t i) {
    if (i < first_ || static_cast<int64_t>(i) - first_ >= held_) {
      if (!Load(i)) return nullptr;
    }
    return bytes_.Data() + (static_cast<int64_t>(i) - first_) * frameSize_;
  }

 private:
  bool Load(uint32_t i) {
    held_ = 0;
    if (bytes_.Size() == 0) {
      int64_t frames = kLogWindowBytes / frameSize_;
      if (frames < 1) frames = 1;
      int64_t n = frames * frameSize_;
      bytes_ = ZByteArray(static_cast<int>(n), false);
      if (bytes_.Size() != n) return false;
      int64_t seen = gLogWindowHighest.load();
      while (n > seen && !gLogWindowHighest.compare_exchange_weak(seen, n)) {
      }
    }
    int got = ReadFileAt(fd_, bytes_.MutableData(), bytes_.Size(), kWalHeaderSize + static_cast<int64_t>(i) * frameSize_);
    if (got < frameSize_) return false;
    first_ = i;
    held_ = got / frameSize_;
    return true;
  }

  int fd_;
  int64_t frameSize_;
  int64_t first_ = 0;
  int64_t held_ = 0;
  ZByteArray bytes_;
};

bool LockedText(ZString* error) {
  *error = kSqlLockedText;
  return false;
}

}  // namespace

ZSqlWal::~ZSqlWal() { Close(); }

bool ZSqlWal::Open(const ZSqlFilePaths& paths, int dbHandle, int waitMs, ZString* error) {
  Close();
  walPath_ = paths.wal;
  shmPath_ = paths.shm;
  dbHandle_ = dbHandle;
  shm_ = OpenFileLike(paths.shm.Data(), dbHandle);
  if (shm_ == -1) {
    *error = "the database is in WAL mode and its shared-memory file (-shm) cannot be opened for writing";
    return false;
  }
  // Alone: whatever the index holds is from connections long gone; it is
  // emptied, and the next read rebuilds it from the log.
  if (SetFileRangeLock(shm_, kShmDeadMan, 1, kRangeWrite)) {
    bool ok = SetFileSizeOfHandle(shm_, 0);
    SetFileRangeLock(shm_, kShmDeadMan, 1, kRangeRead);
    if (!ok) {
      *error = "the shared-memory file (-shm) could not be reset";
      Close();
      return false;
    }
    return true;
  }
  if (!SqlRetryFor(waitMs, [this] { return SetFileRangeLock(shm_, kShmDeadMan, 1, kRangeRead); })) {
    Close();
    return LockedText(error);
  }
  return true;
}

void ZSqlWal::Close() {
  EndWrite();
  EndRead();
  if (shm_ != -1) {
    SetFileRangeLock(shm_, kShmDeadMan, 1, kRangeUnlock);
    CloseFileHandle(shm_);
    shm_ = -1;
  }
  if (log_ != -1) {
    CloseFileHandle(log_);
    log_ = -1;
  }
}

uint32_t ZSqlWal::MaxFrame() const { return Native32(snap_ + kHMaxFrame); }
uint32_t ZSqlWal::SnapshotPages() const { return Native32(snap_ + kHPages); }

// 1: a valid header in *out; 0: none (never set up, or torn by a writer
// that died); -1: a version of the index this engine does not know.
int ZSqlWalReadHeader(int shm, uint8_t* out) {
  uint8_t both[2 * kWalIndexHeaderSize];
  if (!ReadExactly(shm, both, static_cast<int>(sizeof both), 0)) return 0;
  if (memcmp(both, both + kWalIndexHeaderSize, kWalIndexHeaderSize) != 0) return 0;
  if (both[kHIsInit] == 0) return 0;
  uint32_t s0, s1;
  HeaderSum(both, &s0, &s1);
  if (s0 != Native32(both + kHSum) || s1 != Native32(both + kHSum + 4)) return 0;
  if (Native32(both + kHVersion) != kWalVersion) return -1;
  memcpy(out, both, kWalIndexHeaderSize);
  return 1;
}

bool ZSqlWal::ReadHeader(uint8_t* out) { return ZSqlWalReadHeader(shm_, out) == 1; }

bool ZSqlWal::WriteHeader(const uint8_t* header) {
  uint8_t h[kWalIndexHeaderSize];
  memcpy(h, header, kWalIndexHeaderSize);
  h[kHIsInit] = 1;
  PutNative32(h + kHVersion, kWalVersion);
  uint32_t s0, s1;
  HeaderSum(h, &s0, &s1);
  PutNative32(h + kHSum, s0);
  PutNative32(h + kHSum + 4, s1);
  // Copy 2 first: a reader that finds the two copies unequal knows a
  // writer is at work (or died) and waits for, or takes, the WRITE lock.
  return WriteFileAt(shm_, h, kWalIndexHeaderSize, kWalIndexHeaderSize) == kWalIndexHeaderSize &&
         WriteFileAt(shm_, h, kWalIndexHeaderSize, 0) == kWalIndexHeaderSize;
}

bool ZSqlWal::Recover(int waitMs, ZString* error) {
  if (!SqlRetryFor(waitMs, [this] { return SetFileRangeLock(shm_, kShmWrite, 1, kRangeWrite); }))
    return LockedText(error);
  struct Unlock {
    int fd;
    int64_t at, n;
    ~Unlock() { SetFileRangeLock(fd, at, n, kRangeUnlock); }
  } unlockWrite{shm_, kShmWrite, 1};
  uint8_t h[kWalIndexHeaderSize];
  int state = ZSqlWalReadHeader(shm_, h);
  if (state == 1) return true;  // another connection set it up meanwhile
  if (state < 0) {
    *error = "the WAL index (-shm) is of a version this engine does not know; the file was not changed";
    return false;
  }
  if (!SqlRetryFor(waitMs, [this] { return SetFileRangeLock(shm_, kShmCheckpoint, 2, kRangeWrite); }))
    return LockedText(error);
  Unlock unlockRecover{shm_, kShmCheckpoint, 2};

  // Rebuilt from the log: every frame up to its last valid commit. The log
  // is read through a window of frames (twice: checked, then indexed), never
  // whole.
  memset(h, 0, sizeof h);
  int fd = OpenFilePath(walPath_.Data(), kOpenRead);
  struct Close {
    int fd;
    ~Close() {
      if (fd != -1) CloseFileHandle(fd);
    }
  } closeLog{fd};
  int64_t size = fd == -1 ? 0 : FileSizeOfHandle(fd);
  if (fd != -1 && size > 0x7FFFFFFE) {
    *error = "the write-ahead log is 2 GiB or larger, more than this engine reads";
    return false;
  }
  uint8_t w[kWalHeaderSize] = {};
  const bool headRead = size >= kWalHeaderSize && ReadExactly(fd, w, kWalHeaderSize, 0);
  uint32_t magic = headRead ? Get32(w) : 0;
  uint32_t ps = headRead ? Get32(w + 8) : 0;
  uint32_t hs0 = 0, hs1 = 0;
  bool big = magic == kWalMagicBig;
  if (headRead) WalChecksum(big, w, 24, &hs0, &hs1);
  // A log of a later format is not ours to read, nor to start over.
  if ((magic == kWalMagicLittle || magic == kWalMagicBig) && hs0 == Get32(w + 24) && hs1 == Get32(w + 28) &&
      Get32(w + 4) != kWalVersion) {
    *error = "the write-ahead log is of a version this engine does not know; the file was not changed";
    return false;
  }
  Region region(shm_);
  uint32_t mxFrame = 0, pages = 0, sum0 = 0, sum1 = 0;
  if ((magic == kWalMagicLittle || magic == kWalMagicBig) && Get32(w + 4) == kWalVersion && ps >= 512 &&
      ps <= 65536 && (ps & (ps - 1)) == 0 && hs0 == Get32(w + 24) && hs1 == Get32(w + 28)) {
    int64_t frameSize = static_cast<int64_t>(ps) + kWalFrameHeaderSize;
    int64_t frames = (size - kWalHeaderSize) / frameSize;
    FrameWindow window(fd, frameSize);
    uint32_t s0 = hs0, s1 = hs1;
    sum0 = hs0;
    sum1 = hs1;
    for (int64_t i = 0; i < frames; i++) {
      const uint8_t* f = window.Frame(static_cast<uint32_t>(i));
      if (f == nullptr || memcmp(f + 8, w + 16, 8) != 0 || Get32(f) == 0) break;
      WalChecksum(big, f, 8, &s0, &s1);
      WalChecksum(big, f + kWalFrameHeaderSize, static_cast<int32_t>(ps), &s0, &s1);
      if (s0 != Get32(f + 16) || s1 != Get32(f + 20)) break;
      if (Get32(f + 4) != 0) {
        mxFrame = static_cast<uint32_t>(i + 1);
        pages = Get32(f + 4);
        sum0 = s0;
        sum1 = s1;
      }
    }
    for (uint32_t i = 0; i < mxFrame; i++) {
      const uint8_t* f = window.Frame(i);
      if (f == nullptr || !IndexFrame(region, i + 1, Get32(f), 0)) {
        *error = "the WAL index (-shm) could not be rebuilt";
        return false;
      }
    }
    h[kHBigEndian] = big ? 1 : 0;
    EncodePageSize(h, static_cast<int32_t>(ps));
    memcpy(h + kHSalt, w + 16, 8);
  }
  // sqlite3 maps whole regions; a shorter file reads as no index at all.
  if (!region.Flush() || (FileSizeOfHandle(shm_) < kRegionSize && !SetFileSizeOfHandle(shm_, kRegionSize))) {
    *error = "the WAL index (-shm) could not be written";
    return false;
  }
  PutNative32(h + kHMaxFrame, mxFrame);
  PutNative32(h + kHPages, pages);
  PutNative32(h + kHFrameSum, sum0);
  PutNative32(h + kHFrameSum + 4, sum1);
  // The checkpoint record: nothing copied; read mark 1 at the end of the
  // log when one of its locks is free, the others unused.
  uint8_t info[kIndexHeadBytes - kOffBackfill] = {};
  PutNative32(info + (kOffBackfillTried - kOffBackfill), mxFrame);
  for (int i = 1; i < kReadMarks; i++) {
    uint32_t mark = kReadMarkUnused;
    if (SetFileRangeLock(shm_, kShmRead0 + i, 1, kRangeWrite)) {
      mark = i == 1 && mxFrame > 0 ? mxFrame : kReadMarkUnused;
      SetFileRangeLock(shm_, kShmRead0 + i, 1, kRangeUnlock);
    } else if (ReadExactly(shm_, info + (kOffReadMarks - kOffBackfill) + i * 4, 4, kOffReadMarks + i * 4)) {
      continue;  // someone reads under it: keep its value
    }
    PutNative32(info + (kOffReadMarks - kOffBackfill) + i * 4, mark);
  }
  // The lock bytes (120..127) are never written: they carry no data.
  if (WriteFileAt(shm_, info, kShmWrite - kOffBackfill, kOffBackfill) != kShmWrite - kOffBackfill ||
      WriteFileAt(shm_, info + (kOffBackfillTried - kOffBackfill), 8, kOffBackfillTried) != 8 ||
      !WriteHeader(h)) {
    *error = "the WAL index (-shm) could not be written";
    return false;
  }
  return true;
}

bool ZSqlWal::BeginRead(int waitMs, ZString* error) {
  if (shm_ == -1) return false;
  EndRead();
  bool failed = false;
  bool ok = SqlRetryFor(waitMs, [&] {
    uint8_t h[kWalIndexHeaderSize];
    int state = ZSqlWalReadHeader(shm_, h);
    if (state < 0) {
      *error = "the WAL index (-shm) is of a version this engine does not know; the file was not changed";
      failed = true;
      return true;
    }
    if (state == 0) {
      if (!Recover(0, error)) {
        if (error->Data() != nullptr && strcmp(error->Data(), kSqlLockedText) == 0) return false;
        failed = true;
        return true;
      }
      state = ZSqlWalReadHeader(shm_, h);
      if (state != 1) return false;
    }
    uint8_t info[kIndexHeadBytes - kOffBackfill];
    if (!ReadExactly(shm_, info, static_cast<int>(sizeof info), kOffBackfill)) return false;
    uint32_t mx = Native32(h + kHMaxFrame);
    uint32_t backfill = Native32(info);
    uint32_t marks[kReadMarks];
    for (int i = 0; i < kReadMarks; i++) marks[i] = Native32(info + (kOffReadMarks - kOffBackfill) + i * 4);
    int lock = 0;
    uint32_t markValue = 0;
    if (backfill != mx) {
      // The largest mark not past the end of the log; when it falls short,
      // a free mark is moved to the end so checkpoints may go that far.
      for (int i = 1; i < kReadMarks; i++) {
        if (marks[i] != kReadMarkUnused && marks[i] <= mx && (lock == 0 || marks[i] >= markValue)) {
          lock = i;
          markValue = marks[i];
        }
      }
      if (lock == 0 || markValue < mx) {
        for (int i = 1; i < kReadMarks; i++) {
          if (!SetFileRangeLock(shm_, kShmRead0 + i, 1, kRangeWrite)) continue;
          uint8_t v[4];
          PutNative32(v, mx);
          bool wrote = WriteFileAt(shm_, v, 4, kOffReadMarks + i * 4) == 4;
          SetFileRangeLock(shm_, kShmRead0 + i, 1, kRangeUnlock);
          if (wrote) {
            lock = i;
            markValue = mx;
          }
          break;
        }
      }
      if (lock == 0) return false;  // every mark in use by readers of other snapshots
    }
    if (!SetFileRangeLock(shm_, kShmRead0 + lock, 1, kRangeRead)) return false;
    // Between reading and locking the header may have moved on: start over.
    uint8_t again[kWalIndexHeaderSize];
    uint8_t mark[4];
    if (ZSqlWalReadHeader(shm_, again) != 1 || memcmp(again, h, kWalIndexHeaderSize) != 0 ||
        (lock > 0 && (!ReadExactly(shm_, mark, 4, kOffReadMarks + lock * 4) || Native32(mark) != markValue))) {
      SetFileRangeLock(shm_, kShmRead0 + lock, 1, kRangeUnlock);
      return false;
    }
    memcpy(snap_, h, kWalIndexHeaderSize);
    readLock_ = lock;
    return true;
  });
  if (failed) {
    EndRead();
    return false;
  }
  if (!ok) return LockedText(error);
  return true;
}

void ZSqlWal::EndRead() {
  if (readLock_ < 0 || shm_ == -1) {
    readLock_ = -1;
    return;
  }
  SetFileRangeLock(shm_, kShmRead0 + readLock_, 1, kRangeUnlock);
  readLock_ = -1;
}

bool ZSqlWal::ReadLog(ZByteArray* out, ZString* error) {
  *out = ZByteArray();
  if (readLock_ <= 0 || MaxFrame() == 0) return true;
  int32_t ps = DecodePageSize(snap_);
  int64_t need = kWalHeaderSize + static_cast<int64_t>(MaxFrame()) * (ps + kWalFrameHeaderSize);
  if (need > 0x7FFFFFFE) {
    *error = "the write-ahead log is 2 GiB or larger, more than this engine reads";
    return false;
  }
  int fd = OpenFilePath(walPath_.Data(), kOpenRead);
  ZByteArray bytes(static_cast<int>(need), false);
  bool ok = fd != -1 && bytes.Size() == need && ReadFileAt(fd, bytes.MutableData(), static_cast<int>(need), 0) == need;
  CloseFileHandle(fd);
  // Every frame of the snapshot must be there, of this generation, its
  // running checksum ending where the index says: a log read short would
  // make a later commit of ours write over commits it never saw.
  int64_t frameSize = static_cast<int64_t>(ps) + kWalFrameHeaderSize;
  const uint8_t* w = bytes.Data();
  if (!ok || !LogMatchesIndex(w, snap_, [w, frameSize](uint32_t i) { return w + kWalHeaderSize + i * frameSize; })) {
    *error = "the write-ahead log does not hold what its index (-shm) says";
    return false;
  }
  *out = bytes;
  return true;
}

bool ZSqlWal::FramePages(ZByteArray* out, ZString* error) {
  *out = ZByteArray();
  uint32_t mx = MaxFrame();
  if (readLock_ <= 0 || mx == 0) return true;
  int32_t ps = DecodePageSize(snap_);
  int64_t frameSize = static_cast<int64_t>(ps) + kWalFrameHeaderSize;
  int64_t need = kWalHeaderSize + static_cast<int64_t>(mx) * frameSize;
  if (static_cast<int64_t>(mx) * 4 > 0x7FFFFFFE) {
    *error = "the write-ahead log holds more frames than this engine reads";
    return false;
  }
  const char* const bad = "the write-ahead log does not hold what its index (-shm) says";
  int fd = OpenFilePath(walPath_.Data(), kOpenRead);
  uint8_t head[kWalHeaderSize];
  uint8_t last[kWalFrameHeaderSize];
  bool ok = fd != -1 && FileSizeOfHandle(fd) >= need && ReadExactly(fd, head, kWalHeaderSize, 0) &&
            ReadExactly(fd, last, kWalFrameHeaderSize, kWalHeaderSize + static_cast<int64_t>(mx - 1) * frameSize);
  CloseFileHandle(fd);
  if (!ok || memcmp(head + 16, snap_ + kHSalt, 8) != 0 || memcmp(last + 8, head + 16, 8) != 0 ||
      Get32(last + 4) == 0 || Get32(last + 16) != Native32(snap_ + kHFrameSum) ||
      Get32(last + 20) != Native32(snap_ + kHFrameSum + 4)) {
    *error = bad;
    return false;
  }
  ZByteArray list(static_cast<int>(mx) * 4, false);
  if (list.Size() != static_cast<int>(mx) * 4) {
    *error = "out of memory";
    return false;
  }
  // Region 0 lists frames 1..kFramesFirstRegion after the index's head;
  // each later region lists kFramesPerRegion more from its start.
  uint8_t* dst = list.MutableData();
  uint32_t done = 0;
  for (int64_t r = 0; done < mx; r++) {
    uint32_t inRegion = r == 0 ? kFramesFirstRegion : kFramesPerRegion;
    uint32_t n = mx - done < inRegion ? mx - done : inRegion;
    int64_t at = r * kRegionSize + (r == 0 ? kIndexHeadBytes : 0);
    if (!ReadExactly(shm_, dst + static_cast<int64_t>(done) * 4, static_cast<int>(n) * 4, at)) {
      *error = bad;
      return false;
    }
    done += n;
  }
  for (uint32_t i = 0; i < mx; i++) {
    uint32_t page = Native32(dst + static_cast<int64_t>(i) * 4);
    if (page == 0) {
      *error = bad;
      return false;
    }
  }
  *out = list;
  return true;
}

bool ZSqlWal::BeginWrite(int waitMs, bool* stale, ZString* error) {
  *stale = false;
  if (readLock_ < 0) return false;
  if (!writing_) {
    if (!SqlRetryFor(waitMs, [this] { return SetFileRangeLock(shm_, kShmWrite, 1, kRangeWrite); }))
      return LockedText(error);
    writing_ = true;
  }
  uint8_t h[kWalIndexHeaderSize];
  *stale = !ReadHeader(h) || memcmp(h, snap_, kWalIndexHeaderSize) != 0;
  return true;
}

void ZSqlWal::EndWrite() {
  if (writing_ && shm_ != -1) SetFileRangeLock(shm_, kShmWrite, 1, kRangeUnlock);
  writing_ = false;
}

bool ZSqlWal::Commit(const uint8_t* (*pageOf)(void*, int32_t), void* context, const int32_t* pages, int32_t count,
                     uint32_t dbPages, int32_t pageSize, ZString* error) {
  if (!writing_ || readLock_ < 0 || count < 1 || pageSize < 512 || dbPages < 1) {
    *error = "nothing to save";
    return false;
  }
  uint8_t h[kWalIndexHeaderSize];
  memcpy(h, snap_, kWalIndexHeaderSize);
  uint32_t mx = Native32(h + kHMaxFrame);
  if (mx > 0 && DecodePageSize(h) != pageSize) {
    *error = "the write-ahead log's page size differs from the database's; the file was not changed";
    return false;
  }
  if (log_ == -1) log_ = OpenFileLike(walPath_.Data(), dbHandle_);
  if (log_ == -1) {
    *error = "the write-ahead log (-wal) cannot be opened for writing";
    return false;
  }
  // Every frame is in the database file already and this connection reads
  // none of them (READ 0): the log starts over, as sqlite3's writers do, so
  // it does not grow without end. READ 1..4 are taken exclusive, so nobody
  // reads frames; the index says "no frames" (readers go to the database
  // file) before the log's header and frames are written over.
  bool restarted = false;
  struct MarksHeld {
    int fd = -1;
    ~MarksHeld() {
      if (fd != -1) SetFileRangeLock(fd, kShmRead0 + 1, kReadMarks - 1, kRangeUnlock);
    }
  } marksHeld;
  uint8_t fill[4];
  if (mx > 0 && readLock_ == 0 && ReadExactly(shm_, fill, 4, kOffBackfill) && Native32(fill) == mx &&
      SetFileRangeLock(shm_, kShmRead0 + 1, kReadMarks - 1, kRangeWrite)) {
    marksHeld.fd = shm_;
    uint8_t salt[4];
    Put32(salt, Get32(h + kHSalt) + 1);
    memcpy(h + kHSalt, salt, 4);
    RandomBytes(h + kHSalt + 4, 4);
    PutNative32(h + kHMaxFrame, 0);
    PutNative32(h + kHChange, Native32(h + kHChange) + 1);
    uint8_t info[kOffReadMarks + kReadMarks * 4 - kOffBackfill] = {};
    PutNative32(info + (kOffReadMarks - kOffBackfill) + 4, 0);
    for (int i = 2; i < kReadMarks; i++) PutNative32(info + (kOffReadMarks - kOffBackfill) + i * 4, kReadMarkUnused);
    uint8_t tried[4] = {};
    if (!WriteHeader(h) || WriteFileAt(shm_, info, static_cast<int>(sizeof info), kOffBackfill) != sizeof info ||
        WriteFileAt(shm_, tried, 4, kOffBackfillTried) != 4) {
      *error = "the WAL index (-shm) could not be written";
      return false;
    }
    memcpy(snap_, h, kWalIndexHeaderSize);
    restarted = true;
    mx = 0;
  }
  bool big = h[kHBigEndian] != 0;
  uint32_t s0 = Native32(h + kHFrameSum), s1 = Native32(h + kHFrameSum + 4);
  if (mx == 0) {
    // A new generation of the log: new salts, so that frames of the old
    // one still in the file never pass as ours.
    uint8_t old[kWalHeaderSize];
    uint32_t salt1 = 0, salt2 = 0, sequence = 0;
    RandomBytes(&salt1, 4);
    RandomBytes(&salt2, 4);
    if (ReadExactly(log_, old, kWalHeaderSize, 0) && (Get32(old) == kWalMagicLittle || Get32(old) == kWalMagicBig)) {
      salt1 = Get32(old + 16) + 1;
      sequence = Get32(old + 12) + 1;
    }
    if (restarted) {
      salt1 = Get32(h + kHSalt);
      salt2 = Get32(h + kHSalt + 4);
    }
    uint8_t head[kWalHeaderSize];
    big = false;
    Put32(head, kWalMagicLittle);
    Put32(head + 4, kWalVersion);
    Put32(head + 8, static_cast<uint32_t>(pageSize));
    Put32(head + 12, sequence);
    Put32(head + 16, salt1);
    Put32(head + 20, salt2);
    s0 = s1 = 0;
    WalChecksum(big, head, 24, &s0, &s1);
    Put32(head + 24, s0);
    Put32(head + 28, s1);
    if (WriteFileAt(log_, head, kWalHeaderSize, 0) != kWalHeaderSize) {
      *error = "the write-ahead log could not be written";
      return false;
    }
    memcpy(h + kHSalt, head + 16, 8);
    h[kHBigEndian] = 0;
    EncodePageSize(h, pageSize);
  }
  int64_t frameSize = static_cast<int64_t>(pageSize) + kWalFrameHeaderSize;
  ZByteArray frame(static_cast<int>(frameSize), false);
  if (frame.Size() != frameSize) {
    *error = "out of memory";
    return false;
  }
  // From the first frame on, a failure takes this commit's frames out of
  // the log again before it is reported: a commit mark that reached the
  // log is what a later open's recovery applies, whatever the index says,
  // so a refusal must leave none behind (WithdrawFrames).
  const int64_t logKept = kWalHeaderSize + static_cast<int64_t>(mx) * frameSize;
  uint8_t before[kWalIndexHeaderSize];
  memcpy(before, snap_, kWalIndexHeaderSize);
  auto refuse = [&](const char* why, bool headerTouched) {
    *error = why;
    if (headerTouched) WriteHeader(before);
    if (!WithdrawFrames(logKept)) {
      error->AppendCStr(", and its frames could not be taken out of the write-ahead log again"
                        " (the commit may still be found there after a crash)");
    }
    return false;
  };
  for (int32_t k = 0; k < count; k++) {
    const uint8_t* page = pageOf(context, pages[k]);
    if (page == nullptr) return refuse("nothing to save", false);
    uint8_t* f = frame.MutableData();
    Put32(f, static_cast<uint32_t>(pages[k]));
    Put32(f + 4, k == count - 1 ? dbPages : 0);
    memcpy(f + 8, h + kHSalt, 8);
    memcpy(f + kWalFrameHeaderSize, page, static_cast<size_t>(pageSize));
    WalChecksum(big, f, 8, &s0, &s1);
    WalChecksum(big, f + kWalFrameHeaderSize, pageSize, &s0, &s1);
    Put32(f + 16, s0);
    Put32(f + 20, s1);
    int64_t at = kWalHeaderSize + static_cast<int64_t>(mx + static_cast<uint32_t>(k)) * frameSize;
    if (WriteFileAt(log_, f, static_cast<int>(frameSize), at) != frameSize)
      return refuse("the write-ahead log could not be written", false);
  }
  // The frames are durable before any connection can see them. Until the
  // index names them no connection of this generation reads them; but a
  // connection that finds itself alone rebuilds the index from the log, so
  // from here until the header below is published the commit is decided by
  // the log alone: every failure on the way withdraws the frames.
  if (!SyncFileHandle(log_)) return refuse("the write-ahead log could not be flushed", false);
  Region region(shm_);
  for (int32_t k = 0; k < count; k++) {
    if (!IndexFrame(region, mx + 1 + static_cast<uint32_t>(k), static_cast<uint32_t>(pages[k]), mx))
      return refuse("the WAL index (-shm) is damaged", false);
  }
  // Entries written past the header's mxFrame are ignored by every reader
  // and cleared by the next writer (IndexFrame), so a region write that
  // fails half-way leaves the index as valid as it was.
  if (!region.Flush()) return refuse("the WAL index (-shm) could not be written", false);
  PutNative32(h + kHChange, Native32(h + kHChange) + 1);
  PutNative32(h + kHMaxFrame, mx + static_cast<uint32_t>(count));
  PutNative32(h + kHPages, dbPages);
  PutNative32(h + kHFrameSum, s0);
  PutNative32(h + kHFrameSum + 4, s1);
  // A header write that failed half-way may have published the new copy 2
  // beside the old copy 1: the old header goes back over both before the
  // frames are withdrawn.
  if (!WriteHeader(h)) return refuse("the WAL index (-shm) could not be written", true);
  ReadHeader(snap_);
  return true;
}

bool ZSqlWal::WithdrawFrames(int64_t keep) {
  // Cutting the log back needs no free space, so it works on the full disk
  // that most likely failed the commit. Frames past `keep` are this
  // commit's, or remnants that no index names; no reader reads past the
  // index's mxFrame, and the WRITE lock keeps other writers out.
  if (SetFileSizeOfHandle(log_, keep) && SyncFileHandle(log_)) return true;
  // Else the first withdrawn frame's salts are zeroed in place: recovery
  // stops at a frame of another generation, so nothing after it counts.
  static const uint8_t kNoSalt[8] = {};
  return FileSizeOfHandle(log_) <= keep ||
         (WriteFileAt(log_, kNoSalt, 8, keep + 8) == 8 && SyncFileHandle(log_));
}

void ZSqlWal::FailIndexWritesForTest(bool fail) { gFailIndexWrites.store(fail); }

void ZSqlWal::Checkpoint(int32_t pageSize) {
  if (shm_ == -1 || !writing_ || pageSize < 512) return;
  uint8_t h[kWalIndexHeaderSize];
  if (!ReadHeader(h) || Native32(h + kHMaxFrame) < kCheckpointFrames || DecodePageSize(h) != pageSize) return;
  // Our own read mark goes first: its lock byte is one of those taken
  // exclusive below, and a lock never conflicts with its own holder.
  EndRead();
  if (!SetFileRangeLock(shm_, kShmCheckpoint, 1, kRangeWrite)) return;
  struct Unlock {
    int fd;
    int64_t at;
    ~Unlock() { SetFileRangeLock(fd, at, 1, kRangeUnlock); }
  } unlockCheckpoint{shm_, kShmCheckpoint};
  uint8_t info[kOffReadMarks + kReadMarks * 4 - kOffBackfill];
  if (!ReadHeader(h) || !ReadExactly(shm_, info, static_cast<int>(sizeof info), kOffBackfill)) return;
  uint32_t mx = Native32(h + kHMaxFrame);
  uint32_t backfill = Native32(info);
  // Not past any reader's mark: a reader whose snapshot ends earlier reads
  // those pages from the database file.
  uint32_t safe = mx;
  for (int i = 1; i < kReadMarks; i++) {
    uint32_t mark = Native32(info + (kOffReadMarks - kOffBackfill) + i * 4);
    if (safe <= mark) continue;
    if (SetFileRangeLock(shm_, kShmRead0 + i, 1, kRangeWrite)) {
      uint8_t v[4];
      PutNative32(v, i == 1 ? safe : kReadMarkUnused);
      WriteFileAt(shm_, v, 4, kOffReadMarks + i * 4);
      SetFileRangeLock(shm_, kShmRead0 + i, 1, kRangeUnlock);
    } else {
      safe = mark;
    }
  }
  if (safe <= backfill || !SetFileRangeLock(shm_, kShmRead0, 1, kRangeWrite)) return;
  Unlock unlockRead0{shm_, kShmRead0};
  // Frames backfill+1 .. safe, in order (a later copy of a page wins), into
  // the file; pages past the database size at frame `safe` are left out.
  int64_t frameSize = static_cast<int64_t>(pageSize) + kWalFrameHeaderSize;
  if (log_ == -1 || !SyncFileHandle(log_)) return;
  FrameWindow window(log_, frameSize);
  const uint8_t* commit = window.Frame(safe - 1);
  if (commit == nullptr) return;
  uint32_t size = Get32(commit + 4);
  if (size == 0) return;  // marks sit on commits; anything else is not ours to copy
  uint8_t tried[4];
  PutNative32(tried, safe);
  WriteFileAt(shm_, tried, 4, kOffBackfillTried);
  for (uint32_t i = backfill; i < safe; i++) {
    const uint8_t* f = window.Frame(i);
    if (f == nullptr) return;
    uint32_t page = Get32(f);
    if (page < 1 || page > size) continue;
    if (WriteFileAt(dbHandle_, f + kWalFrameHeaderSize, pageSize, static_cast<int64_t>(page - 1) * pageSize) !=
        pageSize)
      return;
  }
  if (safe == mx && !SetFileSizeOfHandle(dbHandle_, static_cast<int64_t>(size) * pageSize)) return;
  if (!SyncFileHandle(dbHandle_)) return;
  uint8_t v[4];
  PutNative32(v, safe);
  WriteFileAt(shm_, v, 4, kOffBackfill);
}

int64_t ZSqlWal::LogWindowHighestBytes() { return gLogWindowHighest.load(); }
void ZSqlWal::ResetLogWindowHighest() { gLogWindowHighest.store(0); }

void ZSqlWal::CheckpointAndRemove() {
  uint8_t h[kWalIndexHeaderSize];
  if (shm_ == -1 || !ReadHeader(h)) return;
  uint32_t mx = Native32(h + kHMaxFrame), size = Native32(h + kHPages);
  int32_t ps = DecodePageSize(h);
  if (mx > 0) {
    if (ps < 512 || size == 0) return;
    // The log is checked whole before the first page is copied (a log
    // that is not what the index says leaves the file alone), then copied
    // frame by frame; both passes through the same window.
    int64_t frameSize = static_cast<int64_t>(ps) + kWalFrameHeaderSize;
    int fd = OpenFilePath(walPath_.Data(), kOpenRead);
    if (fd == -1) return;
    struct Close {
      int fd;
      ~Close() { CloseFileHandle(fd); }
    } closeLog{fd};
    FrameWindow window(fd, frameSize);
    uint8_t head[kWalHeaderSize];
    if (!ReadExactly(fd, head, kWalHeaderSize, 0) ||
        !LogMatchesIndex(head, h, [&window](uint32_t i) { return window.Frame(i); }))
      return;
    for (uint32_t i = 0; i < mx; i++) {
      const uint8_t* f = window.Frame(i);
      if (f == nullptr) return;
      uint32_t page = Get32(f);
      if (page < 1 || page > size) continue;
      if (WriteFileAt(dbHandle_, f + kWalFrameHeaderSize, ps, static_cast<int64_t>(page - 1) * ps) != ps) return;
    }
    if (!SetFileSizeOfHandle(dbHandle_, static_cast<int64_t>(size) * ps) || !SyncFileHandle(dbHandle_)) return;
  }
  // The file holds every commit: the log goes (the commit point of the
  // checkpoint), then its index.
  EndWrite();
  EndRead();
  if (log_ != -1) {
    CloseFileHandle(log_);
    log_ = -1;
  }
  // The index goes only with its log: an index left beside a log is what
  // the next connection needs (it rebuilds it from the log anyway).
  if (!StorageRemoveFile(walPath_.Data())) {
    int still = OpenFilePath(walPath_.Data(), kOpenRead);
    if (still != -1) {
      CloseFileHandle(still);
      return;
    }
  }
  StorageRemoveFile(shmPath_.Data());
}

}  // namespace zulvar
