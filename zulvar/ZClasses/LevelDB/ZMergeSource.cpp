/*
 * Walks the entries of one table, or of a chain of tables, as one input of a merge. Advance steps
 * inside a block; at its end EnterBlock goes on to the next block or the next chained table, with
 * FillWindow reading neighbouring blocks together. MergeBefore and SameVersion compare current
 * entries of inputs, and ChainLevel1 joins tables whose key ranges do not overlap. Entries are
 * counted per table, and a total that differs from the table's entryCount fails the source.
 */
#include "ZClasses/LevelDB/ZMergeSource.h"

#include <algorithm>

#include "ZClasses/LevelDB/ZLsmBytes.h"
#include "ZClasses/LevelDB/ZLsmFiles.h"
#include "ZClasses/LevelDB/ZTableFormat.h"
#include "ZClasses/LevelDB/ZTableHandles.h"

namespace zulvar {

// Block b is taken whatever its size up to kMaxStoredBlock; kWindow limits only the blocks added
// after it. Blocks at 0, 100 and 250 with stored lengths 100, 100 and 50 give a window of the
// first two, since the third does not start at 200.
bool MergeSource::FillWindow(uint32_t b) {
  const ZTableIndex& idx = table->index;
  uint64_t start = idx.BlockOffset(b);
  uint64_t end = start + idx.StoredLength(b);
  uint32_t last = b + 1;
  // Extend over following blocks that continue exactly where this one ends.
  while (last < idx.blockCount && idx.BlockOffset(last) == end && end - start + idx.StoredLength(last) <= kWindow) {
    end += idx.StoredLength(last);
    last++;
  }
  uint64_t n = end - start;
  if (n > kMaxStoredBlock) return false;
  if (n > winCap) {
    uint8_t* p = (uint8_t*)ZAlloc((size_t)n);
    if (p == nullptr) return false;
    ZFree(window);
    window = p;
    winCap = (uint32_t)n;
  }
  ZTablePin pin(table);
  if (pin.Handle() == -1) {
    lackedHandles = pin.LackedHandles();
    return false;
  }
  if (ReadFileAt(pin.Handle(), window, (int)n, (int64_t)start) != (int)n) return false;
  winFirst = b;
  winEnd = last;
  winOffset = (uint32_t)start;
  return true;
}

// On return either valid is set, failed is set, or neither, which means the input ended normally.
// Only the first round starts at b; a chained table starts at block 0, and the loop passes over
// tables without entries.
void MergeSource::EnterBlock(uint32_t b) {
  valid = false;
  for (;; b = 0) {
    if (EnterBlockOfTable(b) || failed) return;
    // The table ended: it is failed (and named) while it is still current.
    if (!CountAgrees()) {
      failed = true;
      return;
    }
    if (nextAt == nextCount) return;
    table = next[nextAt];
    listPos = nextPos[nextAt++];
    winFirst = winEnd = 0;  // the window held the previous table's blocks
    counted = 0;
  }
}

bool MergeSource::CountAgrees() {
  if (counted == table->entryCount) return true;
  table->countsWrong.store(1, std::memory_order_relaxed);
  return false;
}

bool MergeSource::EnterBlockOfTable(uint32_t b) {
  const ZTableIndex& idx = table->index;
  for (; b < idx.blockCount; b++) {
    // The last decoded block is released here, so nothing pointing into it may be used after this.
    ZFree(decoded);
    decoded = nullptr;
    if ((b < winFirst || b >= winEnd || window == nullptr) && !FillWindow(b)) {
      failed = true;
      return false;
    }
    // The window starts at winOffset in the file: with 4096 there, a block at 4396 lies at byte
    // 300.
    const uint8_t* stored = window + (idx.BlockOffset(b) - winOffset);
    if (!DecodeTableBlock(stored, idx.StoredLength(b), table->formatTag, &buf, &len, &decoded)) {
      failed = true;
      return false;
    }
    block = b;
    pos = 0;
    // A block without a first entry is passed over and the next one tried.
    if (ParseBlockEntry(buf, len, 0, &e)) {
      counted++;
      valid = true;
      return true;
    }
  }
  return false;
}

void MergeSource::Advance() {
  // The size of the current entry must be added before the parse overwrites e.
  pos += e.size;
  if (ParseBlockEntry(buf, len, pos, &e)) {
    counted++;
    return;
  }
  EnterBlock(block + 1);
}

bool MergeBefore(const MergeSource& a, const MergeSource& b) {
  int c = LsmKeyCompare(a.e.key, a.e.keyLen, b.e.key, b.e.keyLen);
  if (c != 0) return c < 0;
  if (a.e.seq != b.e.seq) return a.e.seq > b.e.seq;
  // For equal key and sequence the source later in the list goes first, which keeps the order
  // definite.
  return a.listPos > b.listPos;
}

bool SameVersion(const ZBlockEntry& a, const ZBlockEntry& b) {
  return a.seq == b.seq && LsmKeyCompare(a.key, a.keyLen, b.key, b.keyLen) == 0;
}

// Chaining is optional: when memory runs out, or ranges overlap, the sources stay separate. A
// level 1 table whose key range cannot be loaded is left out of the chain.
void ChainLevel1(const ZString& dir, MergeSource* src, uint32_t n) {
  uint32_t* ids = (uint32_t*)ZAlloc((size_t)n * sizeof(uint32_t));
  if (ids == nullptr) return;
  uint32_t m = 0;
  for (uint32_t i = 0; i < n; i++) {
    if (src[i].table->level == 1 && ZSSTable::LoadKeyRange(dir, src[i].table)) ids[m++] = i;
  }
  auto smaller = [&](uint32_t a, uint32_t b) {
    const ZSSTable* x = src[a].table;
    const ZSSTable* y = src[b].table;
    return LsmKeyCompare(x->smallest, x->smallestLen, y->smallest, y->smallestLen) < 0;
  };
  std::sort(ids, ids + m, smaller);
  bool disjoint = m >= 2;
  for (uint32_t k = 1; disjoint && k < m; k++) {
    const ZSSTable* prev = src[ids[k - 1]].table;
    const ZSSTable* cur = src[ids[k]].table;
    // The test is strict because versions of one key could lie on both sides of a shared bound,
    // and reading the tables in turn could then give an older one first. Ranges a-f and h-m chain;
    // a-f and f-m do not.
    disjoint = LsmKeyCompare(prev->largest, prev->largestLen, cur->smallest, cur->smallestLen) < 0;
  }
  MergeSource& head = src[disjoint ? ids[0] : 0];
  if (disjoint) {
    head.next = (ZSSTable**)ZAlloc((size_t)(m - 1) * sizeof(ZSSTable*));
    head.nextPos = (uint32_t*)ZAlloc((size_t)(m - 1) * sizeof(uint32_t));
    disjoint = head.next != nullptr && head.nextPos != nullptr;
  }
  if (disjoint) {
    for (uint32_t k = 1; k < m; k++) {
      head.next[k - 1] = src[ids[k]].table;
      head.nextPos[k - 1] = src[ids[k]].listPos;
      // The chain now reads this table, so its old source is left with a null table and must be
      // skipped by the caller.
      src[ids[k]].table = nullptr;
    }
    head.nextCount = m - 1;
  }
  ZFree(ids);
}

}  // namespace zulvar
