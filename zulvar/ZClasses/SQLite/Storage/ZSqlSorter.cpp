// An external merge sort of byte entries (see ZSqlSorter.h).
//
// On the temporary file a run is its entries back to back, each a 4-byte
// length (big-endian) and the bytes.
#include "ZClasses/SQLite/Storage/ZSqlSorter.h"

#include <atomic>
#include <cstring>
#include <new>

#include "ZClasses/Core/ZAlloc.h"
#include "ZClasses/Core/ZString.h"
#include "ZClasses/Platform/ZPlatformFile.h"
#include "ZClasses/Platform/ZPlatformRandom.h"
#include "ZClasses/System/ZFolders.h"

namespace zulvar {

namespace {

// SetDefaultBound and the constructor both raise smaller bounds to this, so a bound always has
// room for at least 16 windows of kMinWindow.
constexpr int64_t kMinBound = 64 * 1024;
constexpr int32_t kWriteChunk = 16 * 1024;
constexpr int32_t kMinWindow = 4 * 1024;
// The window size is cast to int32_t for Run::cap, and this cap keeps that cast in range however
// large the bound is.
constexpr int32_t kMaxWindow = 1024 * 1024;
// Held bytes an entry costs beyond its own: its slot and the sort's scratch.
constexpr int64_t kEntryOverhead = 32;

// Set and read from any thread (tests, the application's settings).
std::atomic<int64_t> gDefaultBound{4 * 1024 * 1024};
// The largest peak_ of the sorters destroyed since the last reset; a sorter still alive has not
// reported its own yet.
std::atomic<int64_t> gHighestPeak{0};

// Most significant byte first: 300 is stored as 00 00 01 2C.
void PutLength(uint8_t* p, uint32_t n) {
  p[0] = static_cast<uint8_t>(n >> 24);
  p[1] = static_cast<uint8_t>(n >> 16);
  p[2] = static_cast<uint8_t>(n >> 8);
  p[3] = static_cast<uint8_t>(n);
}

// The casts come before the shifts because a plain byte promotes to int, where a first byte of
// 0x80 or more shifted by 24 would not fit.
uint32_t GetLength(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

}  // namespace

// Returns an open handle the caller must close, or -1. Any failed open, such as a name already
// taken, is tried again with new random digits, at most 8 times; failing random bytes end it at
// once.
int SqlCreateTempFile(const char* prefix) {
  // A fresh name in the temporary folder, created exclusively (0600, no
  // link followed) and removed at once: nothing is left behind.
  for (int attempt = 0; attempt < 8; attempt++) {
    uint8_t r[8];
    if (!RandomBytes(r, sizeof r)) return -1;
    ZString path = TempDir();
    path.AppendCStr(prefix);
    static const char kHex[] = "0123456789abcdef";
    for (uint8_t b : r) {
      path.AppendChar(kHex[b >> 4]);
      path.AppendChar(kHex[b & 15]);
    }
    int handle = OpenFilePath(path.Data(), kOpenReadWrite | kOpenCreate | kOpenExclusive);
    if (handle >= 0) {
      DeleteFilePath(path.Data());
      return handle;
    }
  }
  return -1;
}

// The read state of one sorted stretch of the file. buf[at, len) holds bytes read but not yet
// consumed, and pos is the file offset just behind them. cur points into buf, so it is valid only
// until the next Fill of the same run. Runs are moved with ZRealloc and memmove, so the struct
// must stay trivially copyable.
struct ZSqlSorter::Run {
  int64_t start = 0;  // the run's first byte in the file
  int64_t pos = 0;    // the next byte of the file to read
  int64_t end = 0;
  uint8_t* buf = nullptr;
  int32_t cap = 0, len = 0, at = 0;
  const uint8_t* cur = nullptr;
  int32_t curLen = 0;
  bool done = false;
};

void ZSqlSorter::SetDefaultBound(int64_t bytes) { gDefaultBound.store(bytes < kMinBound ? kMinBound : bytes); }
int64_t ZSqlSorter::DefaultBound() { return gDefaultBound.load(); }
int64_t ZSqlSorter::HighestPeak() { return gHighestPeak.load(); }
void ZSqlSorter::ResetHighestPeak() { gHighestPeak.store(0); }

ZSqlSorter::ZSqlSorter(int64_t boundBytes, ZSqlSortCompare compare, const void* context)
    : bound_(boundBytes < kMinBound ? kMinBound : boundBytes), compare_(compare), context_(context) {}

// A failed exchange reloads `seen`, so the loop ends either when this peak is stored or when
// another thread has stored one at least as high.
ZSqlSorter::~ZSqlSorter() {
  int64_t seen = gHighestPeak.load();
  while (peak_ > seen && !gHighestPeak.compare_exchange_weak(seen, peak_)) {
  }
  ZFree(arena_);
  ZFree(entries_);
  for (int32_t i = 0; i < runCount_; i++) ZFree(runs_[i].buf);
  ZFree(runs_);
  ZFree(heap_);
  if (handle_ >= 0) CloseFileHandle(handle_);
}

// Counts the arena, slots, sort scratch, write chunk and windows; each allocation of these is
// matched by a negative delta when it is freed before the destructor.
void ZSqlSorter::Account(int64_t delta) {
  memory_ += delta;
  if (memory_ > peak_) peak_ = memory_;
}

// Copies the entry into the arena, first writing the held ones out as a run when the new one would
// pass the bound. False after Finish, after any failure, or for a negative length.
bool ZSqlSorter::Add(const uint8_t* p, int32_t n) {
  if (finished_ || failed_ || n < 0) return false;
  // With a bound of 65536 and one entry of 40000 bytes held, adding 30000 gives 70000 + 2 * 32 =
  // 70064, so the first is flushed. With nothing held there is nothing to flush, so a single entry
  // larger than the bound is still accepted.
  if (held_ > 0 && used_ + n + (held_ + 1) * kEntryOverhead > bound_ && !Flush()) return false;
  if (used_ + n > cap_) {
    int64_t want = cap_ > 0 ? cap_ * 2 : 64 * 1024;
    while (want < used_ + n) want *= 2;
    // Doubling must not overshoot the bound: with a bound of 100000 and 70000 bytes needed, 65536
    // doubles to 131072 and is cut to 100000. Only a single entry above the bound gets more.
    if (want > bound_ && used_ + n <= bound_) want = bound_;
    uint8_t* a = static_cast<uint8_t*>(ZRealloc(arena_, static_cast<size_t>(want)));
    // Marks the sorter failed and returns false in one expression. arena_ still owns the old
    // block, which the destructor frees.
    if (a == nullptr) return !(failed_ = true);
    Account(want - cap_);
    arena_ = a;
    cap_ = want;
  }
  if (held_ == entryCap_) {
    int32_t want = entryCap_ > 0 ? entryCap_ * 2 : 1024;
    Entry* e = static_cast<Entry*>(ZRealloc(entries_, sizeof(Entry) * static_cast<size_t>(want)));
    if (e == nullptr) return !(failed_ = true);
    Account(static_cast<int64_t>(sizeof(Entry)) * (want - entryCap_));
    entries_ = e;
    entryCap_ = want;
  }
  if (n > 0) memcpy(arena_ + used_, p, static_cast<size_t>(n));
  // The slot keeps an offset, not a pointer, because the arena may move when it grows.
  entries_[held_++] = Entry{used_, n};
  used_ += n;
  count_++;
  return true;
}

// Orders the slots only; the entry bytes stay where they are in the arena. Without a comparison
// the order of adding is kept.
bool ZSqlSorter::SortHeld() {
  if (compare_ == nullptr || held_ < 2) return true;
  // A stable bottom-up merge sort of the held entries' slots.
  Entry* tmp = static_cast<Entry*>(ZAlloc(sizeof(Entry) * static_cast<size_t>(held_)));
  if (tmp == nullptr) return !(failed_ = true);
  int64_t scratch = static_cast<int64_t>(sizeof(Entry)) * held_;
  Account(scratch);
  Entry* src = entries_;
  Entry* dst = tmp;
  // Each pass merges neighbouring sorted stretches of `width` slots. Five entries take widths 1, 2
  // and 4; mid and hi are clamped to held_, so the fifth slot is simply copied until the last
  // pass.
  for (int32_t width = 1; width < held_; width *= 2) {
    for (int32_t lo = 0; lo < held_; lo += 2 * width) {
      int32_t mid = lo + width < held_ ? lo + width : held_;
      int32_t hi = lo + 2 * width < held_ ? lo + 2 * width : held_;
      int32_t i = lo, j = mid, k = lo;
      while (i < mid && j < hi) {
        // The right slot wins only when strictly less, so equal entries keep the order they were
        // added in.
        bool right = compare_(arena_ + src[j].offset, src[j].length, arena_ + src[i].offset, src[i].length,
                              context_) < 0;
        dst[k++] = right ? src[j++] : src[i++];
      }
      while (i < mid) dst[k++] = src[i++];
      while (j < hi) dst[k++] = src[j++];
    }
    Entry* t = src;
    src = dst;
    dst = t;
  }
  // After an odd number of passes the result lies in tmp, as with the three passes for five
  // entries, and must be copied back before tmp is freed.
  if (src != entries_) memcpy(entries_, src, sizeof(Entry) * static_cast<size_t>(held_));
  ZFree(tmp);
  Account(-scratch);
  return true;
}

// Sorts the held entries and appends them to the file as one run, then empties the arena and slots
// but keeps their memory for the next entries.
bool ZSqlSorter::Flush() {
  if (!SortHeld()) return false;
  if (handle_ < 0) {
    handle_ = SqlCreateTempFile("zulvar-sort-");
    if (handle_ < 0) return !(failed_ = true);
  }
  if (runCount_ == runCap_) {
    int32_t want = runCap_ > 0 ? runCap_ * 2 : 16;
    Run* r = static_cast<Run*>(ZRealloc(runs_, sizeof(Run) * static_cast<size_t>(want)));
    if (r == nullptr) return !(failed_ = true);
    runs_ = r;
    runCap_ = want;
  }
  Run& run = runs_[runCount_++];
  // ZRealloc leaves the new slot uninitialised, and the destructor frees buf of every counted run,
  // so the fields are set before anything below can fail.
  run = Run();
  run.pos = fileEnd_;
  run.start = fileEnd_;
  uint8_t* chunk = static_cast<uint8_t*>(ZAlloc(kWriteChunk));
  if (chunk == nullptr) return !(failed_ = true);
  Account(kWriteChunk);
  int32_t fill = 0;
  bool ok = true;
  auto write = [&](const uint8_t* p, int32_t n) {
    if (WriteFileAt(handle_, p, n, fileEnd_) != n) return false;
    fileEnd_ += n;
    return true;
  };
  for (int32_t i = 0; i < held_ && ok; i++) {
    const Entry& e = entries_[i];
    // The chunk is written out before an entry that does not fit, which keeps the file in sorted
    // order.
    if (fill + 4 + e.length > kWriteChunk) {
      ok = fill == 0 || write(chunk, fill);
      fill = 0;
    }
    if (!ok) break;
    // An entry too large for an empty chunk goes straight to the file: 20000 bytes plus the prefix
    // exceed 16384. The test above has already emptied the chunk, so nothing is overtaken.
    if (4 + e.length > kWriteChunk) {
      uint8_t len[4];
      PutLength(len, static_cast<uint32_t>(e.length));
      ok = write(len, 4) && write(arena_ + e.offset, e.length);
      continue;
    }
    PutLength(chunk + fill, static_cast<uint32_t>(e.length));
    memcpy(chunk + fill + 4, arena_ + e.offset, static_cast<size_t>(e.length));
    fill += 4 + e.length;
  }
  if (ok && fill > 0) ok = write(chunk, fill);
  ZFree(chunk);
  Account(-kWriteChunk);
  run.end = fileEnd_;
  held_ = 0;
  used_ = 0;
  if (!ok) failed_ = true;
  return ok;
}

// Appends at fileEnd_. Merged runs go behind their sources, whose space in the file is not reused.
bool ZSqlSorter::Write(const uint8_t* p, int32_t n) {
  if (WriteFileAt(handle_, p, n, fileEnd_) != n) return !(failed_ = true);
  fileEnd_ += n;
  return true;
}

// Merges runs [from, to) into one run written at the end of the file. Its
// windows share the bound, so at most bound / kMinWindow runs are merged
// at once.
bool ZSqlSorter::MergeRuns(int32_t from, int32_t to, Run* merged) {
  // 16 runs under a bound of 65536 get 4096 bytes each.
  int64_t window = bound_ / (to - from);
  if (window < kMinWindow) window = kMinWindow;
  if (window > kMaxWindow) window = kMaxWindow;
  heapCount_ = 0;
  bool ok = true;
  for (int32_t i = from; i < to && ok; i++) {
    Run& r = runs_[i];
    r.buf = static_cast<uint8_t*>(ZAlloc(static_cast<size_t>(window)));
    if (r.buf == nullptr) return !(failed_ = true);
    r.cap = static_cast<int32_t>(window);
    Account(window);
    ok = Advance(r);
    // The heap holds indexes into runs_, and a run enters it only with a current entry loaded,
    // since Less reads cur.
    if (ok && !r.done) heap_[heapCount_++] = i;
  }
  uint8_t* chunk = ok ? static_cast<uint8_t*>(ZAlloc(kWriteChunk)) : nullptr;
  if (ok && chunk == nullptr) ok = !(failed_ = true);
  if (ok) Account(kWriteChunk);
  *merged = Run();
  merged->start = merged->pos = fileEnd_;
  for (int32_t i = heapCount_ / 2 - 1; i >= 0; i--) SiftDown(i);
  int32_t fill = 0;
  while (ok && heapCount_ > 0) {
    Run& top = runs_[heap_[0]];
    if (fill + 4 + top.curLen > kWriteChunk) {
      ok = fill == 0 || Write(chunk, fill);
      fill = 0;
    }
    if (ok && 4 + top.curLen > kWriteChunk) {
      uint8_t len[4];
      PutLength(len, static_cast<uint32_t>(top.curLen));
      ok = Write(len, 4) && Write(top.cur, top.curLen);
    } else if (ok) {
      PutLength(chunk + fill, static_cast<uint32_t>(top.curLen));
      memcpy(chunk + fill + 4, top.cur, static_cast<size_t>(top.curLen));
      fill += 4 + top.curLen;
    }
    // This must follow the copy above: top.cur points into the window, which Advance may shift or
    // reallocate.
    if (ok) ok = Advance(top);
    // An exhausted run leaves the heap by having the last index take its place; SiftDown then
    // restores the order.
    if (ok && top.done) heap_[0] = heap_[--heapCount_];
    if (ok) SiftDown(0);
  }
  if (ok && fill > 0) ok = Write(chunk, fill);
  merged->end = fileEnd_;
  if (chunk) {
    ZFree(chunk);
    Account(-kWriteChunk);
  }
  for (int32_t i = from; i < to; i++) {
    // Fill may have enlarged a window for a long entry, so the current cap is given back rather
    // than the initial size.
    if (runs_[i].buf) Account(-runs_[i].cap);
    ZFree(runs_[i].buf);
    runs_[i].buf = nullptr;
  }
  heapCount_ = 0;
  return ok;
}

// Ends the adding and prepares Next. If nothing was flushed, everything stays in memory and only
// the slots are sorted; otherwise the remaining entries become the last run and all are read from
// the file. It works once.
bool ZSqlSorter::Finish() {
  if (finished_ || failed_) return false;
  finished_ = true;
  if (runCount_ == 0) return SortHeld();
  if (held_ > 0 && !Flush()) return false;
  // Held memory is no longer needed: the runs are read through windows
  // that share the bound.
  Account(-(cap_ + static_cast<int64_t>(sizeof(Entry)) * entryCap_));
  ZFree(arena_);
  ZFree(entries_);
  arena_ = nullptr;
  entries_ = nullptr;
  cap_ = 0;
  entryCap_ = 0;
  if (compare_ != nullptr) {
    heap_ = static_cast<int32_t*>(ZAlloc(sizeof(int32_t) * static_cast<size_t>(runCount_)));
    if (heap_ == nullptr) return !(failed_ = true);
    // More runs than windows of kMinWindow fit in the bound: the oldest are
    // merged into one first, which takes their place (runs stay in the
    // order written, so equal entries keep the order they were added in).
    int32_t fanIn = static_cast<int32_t>(bound_ / kMinWindow);
    if (fanIn < 2) fanIn = 2;
    // Each round replaces fanIn runs by one. With a bound of 65536 fanIn is 16, so 40 runs become
    // 25, then 10.
    while (runCount_ > fanIn) {
      Run merged;
      if (!MergeRuns(0, fanIn, &merged)) return false;
      runs_[0] = merged;
      // The dropped runs own no windows any more, as MergeRuns freed them, so overwriting them
      // leaks nothing.
      memmove(runs_ + 1, runs_ + fanIn, sizeof(Run) * static_cast<size_t>(runCount_ - fanIn));
      runCount_ -= fanIn - 1;
    }
  }
  int64_t window = bound_ / runCount_;
  if (window < kMinWindow) window = kMinWindow;
  if (window > kMaxWindow) window = kMaxWindow;
  for (int32_t i = 0; i < runCount_; i++) {
    Run& r = runs_[i];
    r.buf = static_cast<uint8_t*>(ZAlloc(static_cast<size_t>(window)));
    if (r.buf == nullptr) return !(failed_ = true);
    r.cap = static_cast<int32_t>(window);
    Account(window);
  }
  // Without a comparison there is no heap, and Next reads the runs one after another.
  if (compare_ == nullptr) return true;
  for (int32_t i = 0; i < runCount_; i++) {
    // Each run gets its first entry loaded here, which is why the first call of Next must not
    // advance the top run.
    if (!Advance(runs_[i])) return false;
    if (!runs_[i].done) heap_[heapCount_++] = i;
  }
  for (int32_t i = heapCount_ / 2 - 1; i >= 0; i--) SiftDown(i);
  return true;
}

// Only for a sorter without a comparison, as the state of a merge is not rebuilt here. The windows
// are kept and just marked empty; in memory, resetting next_ is enough.
bool ZSqlSorter::Rewind() {
  if (!finished_ || failed_ || compare_ != nullptr) return false;
  next_ = 0;
  for (int32_t i = 0; i < runCount_; i++) {
    Run& r = runs_[i];
    r.pos = r.start;
    r.len = r.at = 0;
    r.cur = nullptr;
    r.curLen = 0;
    r.done = false;
  }
  return true;
}

// Makes at least `need` unread bytes lie contiguous from buf + at. With a window of 4096, at 4000
// and 304 needed, the 96 unread bytes move to the front and up to 4000 more are read behind them.
// Pointers into the window become invalid.
bool ZSqlSorter::Fill(Run& r, int32_t need) {
  if (r.len - r.at >= need) return true;
  // Keep the unread bytes, at the start, and read more behind them.
  int32_t rest = r.len - r.at;
  if (rest > 0 && r.at > 0) memmove(r.buf, r.buf + r.at, static_cast<size_t>(rest));
  r.len = rest;
  r.at = 0;
  // An entry longer than the window enlarges it, and it stays enlarged for the entries that
  // follow.
  if (need > r.cap) {
    uint8_t* b = static_cast<uint8_t*>(ZRealloc(r.buf, static_cast<size_t>(need)));
    if (b == nullptr) return !(failed_ = true);
    Account(need - r.cap);
    r.buf = b;
    r.cap = need;
  }
  int64_t left = r.end - r.pos;
  int32_t room = r.cap - r.len;
  // Stops at the run's own end, as the bytes behind it belong to another run.
  int32_t take = left < room ? static_cast<int32_t>(left) : room;
  if (take > 0) {
    if (ReadFileAt(handle_, r.buf + r.len, take, r.pos) != take) return !(failed_ = true);
    r.pos += take;
    r.len += take;
  }
  if (r.len - r.at < need) return !(failed_ = true);  // a run cut short
  return true;
}

// Loads the run's next entry into cur and curLen, or sets done at its end. Reaching the end
// returns true; false means a failure.
bool ZSqlSorter::Advance(Run& r) {
  if (r.len - r.at == 0 && r.pos >= r.end) {
    r.done = true;
    r.cur = nullptr;
    return true;
  }
  if (!Fill(r, 4)) return false;
  uint32_t n = GetLength(r.buf + r.at);
  // The limit keeps 4 + n within int32_t. `at` still stands on the prefix, so the request includes
  // those 4 bytes, and cur is computed only afterwards because Fill may move the buffer.
  if (n > 0x7FFFFFF0u || !Fill(r, 4 + static_cast<int32_t>(n))) return !(failed_ = true);
  r.cur = r.buf + r.at + 4;
  r.curLen = static_cast<int32_t>(n);
  r.at += 4 + static_cast<int32_t>(n);
  return true;
}

// Equal entries are ordered by run index. Runs stand in the order written, so the lower index
// holds the entry added earlier, which keeps the whole sort stable.
bool ZSqlSorter::Less(int32_t a, int32_t b) const {
  int32_t c = compare_(runs_[a].cur, runs_[a].curLen, runs_[b].cur, runs_[b].curLen, context_);
  return c < 0 || (c == 0 && a < b);
}

// Restores the heap when only position i may be out of order, moving its run below any smaller
// child. An empty heap is left alone.
void ZSqlSorter::SiftDown(int32_t i) {
  while (true) {
    int32_t l = 2 * i + 1, r = l + 1, m = i;
    if (l < heapCount_ && Less(heap_[l], heap_[m])) m = l;
    if (r < heapCount_ && Less(heap_[r], heap_[m])) m = r;
    if (m == i) return;
    int32_t t = heap_[i];
    heap_[i] = heap_[m];
    heap_[m] = t;
    i = m;
  }
}

// Gives the next entry without copying it. One read from the file is valid only until the
// following call, which may refill its window. False means the end or a failure; failed_ tells
// them apart.
bool ZSqlSorter::Next(const uint8_t** p, int32_t* n) {
  if (!finished_ || failed_) return false;
  if (runCount_ == 0) {
    if (next_ >= held_) return false;
    *p = arena_ + entries_[next_].offset;
    *n = entries_[next_].length;
    next_++;
    return true;
  }
  if (compare_ == nullptr) {
    // In order: run after run.
    while (next_ < runCount_) {
      // Here next_ counts runs, while in memory it counts entries.
      Run& r = runs_[next_];
      if (!Advance(r)) return false;
      if (!r.done) {
        *p = r.cur;
        *n = r.curLen;
        return true;
      }
      next_++;
    }
    return false;
  }
  // The entry given last came from the top run: move that run on first.
  if (started_ && heapCount_ > 0) {
    Run& top = runs_[heap_[0]];
    if (!Advance(top)) return false;
    if (top.done) heap_[0] = heap_[--heapCount_];
    SiftDown(0);
  }
  started_ = true;
  if (heapCount_ == 0) return false;
  *p = runs_[heap_[0]].cur;
  *n = runs_[heap_[0]].curLen;
  return true;
}

}  // namespace zulvar
