// The input side of a merge: each selected table read entry by entry, in
// its stored order (the merge order), one window of blocks at a time; level
// 1's tables chained into one source.
#pragma once

#include <cstdint>
#include <cstring>

#include "ZClasses/Core/ZAlloc.h"
#include "ZClasses/Core/ZString.h"
#include "ZClasses/LevelDB/ZSSTable.h"

namespace zulvar {

// A growable copy of one key.
struct KeyBuffer {
  uint8_t* data = nullptr;
  uint32_t len = 0;
  uint32_t cap = 0;
  bool set = false;

  ~KeyBuffer() { ZFree(data); }
  bool Assign(const uint8_t* k, uint32_t n) {
    if (n > cap || data == nullptr) {
      uint32_t c = n < 64 ? 64 : n;
      uint8_t* p = (uint8_t*)ZAlloc(c);
      if (p == nullptr) return false;
      ZFree(data);
      data = p;
      cap = c;
    }
    if (n) std::memcpy(data, k, n);
    len = n;
    set = true;
    return true;
  }
};

// One selected table read entry by entry, in its stored order (which is the
// merge order: keys ascending, versions newest first). Blocks lie back to back
// in the file, so they are read in windows of several blocks at once.
struct MergeSource {
  static constexpr uint32_t kWindow = 256 * 1024;

  ZSSTable* table = nullptr;
  uint32_t listPos = 0;
  // Further tables read after this one, in key order (level-1 tables of
  // disjoint ranges), with their list positions; the source then holds one
  // block of them all at a time.
  ZSSTable** next = nullptr;
  uint32_t* nextPos = nullptr;
  uint32_t nextCount = 0;
  uint32_t nextAt = 0;
  uint32_t block = 0;
  uint8_t* window = nullptr;  // stored bytes of blocks [winFirst, winEnd)
  uint32_t winCap = 0;
  uint32_t winFirst = 0;
  uint32_t winEnd = 0;
  uint32_t winOffset = 0;  // file offset of the window's first byte
  uint8_t* decoded = nullptr;  // the current block when it was compressed
  const uint8_t* buf = nullptr;
  uint32_t len = 0;
  uint32_t pos = 0;
  ZBlockEntry e{};
  uint32_t counted = 0;  // entries of the current table so far
  bool valid = false;
  bool failed = false;
  bool lackedHandles = false;  // failed opening the file for lack of handles: not damage

  ~MergeSource() {
    ZFree(window);
    ZFree(decoded);
    ZFree(next);
    ZFree(nextPos);
  }

  void Chain(ZSSTable* t, uint32_t pos) {
    table = t;
    listPos = pos;
  }

  bool FillWindow(uint32_t b);

  // Moves to the first entry of block b or a later one, going on into the
  // next table of the chain at the end of this one.
  void EnterBlock(uint32_t b);

  bool EnterBlockOfTable(uint32_t b);
  // At the end of the current table: false (and the table marked) when it
  // held another number of entries than its header says.
  bool CountAgrees();

  void Advance();
};

// Merge order; equal (key, sequence) copies go to the table loaded first,
// the one furthest back in the list.
bool MergeBefore(const MergeSource& a, const MergeSource& b);
bool SameVersion(const ZBlockEntry& a, const ZBlockEntry& b);

// Reads the level-1 tables among the n sources (one table each so far) as
// one chained source when their key ranges are known and disjoint, as level
// 1 keeps them: the merge then holds one block per level-0 table and one for
// all of level 1, however many tables level 1 has. The sources chained into
// the first are left without a table. Called with the store lock held (key
// ranges load under it); without memory nothing is chained.
void ChainLevel1(const ZString& dir, MergeSource* src, uint32_t n);

}  // namespace zulvar
