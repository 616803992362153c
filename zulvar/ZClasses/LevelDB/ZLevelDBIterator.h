// Merging iterator over a store: a private copy of the memtable taken at
// creation plus every table of the table list at that moment. It yields each
// live key once, in ascending order, with its newest version at or below the
// snapshot, and skips keys whose newest version is a deletion marker.
//
// After creation it runs without the store lock: it holds references to its
// tables, reads them through their handles and never sees later writes. It
// shares the store's block cache (look-ups only), so it must be destroyed
// before the store is closed.
#pragma once

#include <cstdint>

#include "ZClasses/Core/ZByteArray.h"
#include "ZClasses/LevelDB/ZRbTree.h"

namespace zulvar {

class ZLevelDB;
class ZBlockCache;
struct ZSSTable;
struct ZTableIndex;

class ZLevelDBIterator {
 public:
  // Called with the store lock held. Not valid until the first seek.
  ZLevelDBIterator(ZLevelDB* store, uint64_t snapshot);
  ~ZLevelDBIterator();
  ZLevelDBIterator(const ZLevelDBIterator&) = delete;
  ZLevelDBIterator& operator=(const ZLevelDBIterator&) = delete;

  void SeekToFirst();
  // The first live key at or after target; an empty target acts as SeekToFirst.
  void Seek(ZByteArray target);
  // Keys at or after limit are not wanted (empty: no limit): the walk ends
  // before the first of them, and a damaged table whose possible keys all
  // lie at or after it does not fail the walk. Set before the seek.
  void SetLimit(ZByteArray limit);
  // The limit of a walk over the keys that begin with prefix: the smallest
  // key after all of them (empty when there is none: a prefix of 0xFF bytes
  // only, or no memory).
  static ZByteArray PrefixLimit(const uint8_t* prefix, uint32_t len);
  void Next();
  bool Valid() const { return valid_ != 0; }
  // A table or block of the store could not be read (damaged, cut short):
  // the walk stopped there, since the versions it would show next may be
  // older than the ones that could not be read. Valid() is then false. A
  // table refused as damaged fails the walk only when the walk reaches the
  // keys it may hold (ZSSTable::MayHold); a walk that stays outside them
  // reads the rest of the store.
  bool Failed() const { return failed_ != 0; }
  // The walk failed because a table could not be opened for lack of file
  // handles (the open-files limit): no damage.
  bool LackedHandles() const { return lackedHandles_ != 0; }
  // The number of the first table that could not be read (0 for none; a
  // failure to allocate the walk names no table).
  uint64_t FailedTable() const { return failedTable_; }
  const ZByteArray& Key() const { return key_; }
  const ZByteArray& Value() const { return value_; }

  struct Source;

 private:
  void Select();
  void Fail(const Source& s);
  // Whether the walk's next step, up to best (null: to the limit or the
  // end), reaches what damaged source s may hold.
  bool Reaches(const Source& s, const Source* best) const;

  ZLevelDB* store_;
  uint64_t snapshot_;
  Source* sources_;
  uint32_t count_;
  uint8_t valid_;
  uint8_t failed_ = 0;
  uint64_t failedTable_ = 0;
  uint8_t lackedHandles_ = 0;
  // Where the walk stands: keys from the seek's target from_ on, or past
  // the last key taken (key_) when fromPassed_; from the start while
  // fromSet_ is clear.
  ZByteArray from_;
  uint8_t fromSet_ = 0;
  uint8_t fromPassed_ = 0;
  ZByteArray limit_;
  ZByteArray key_;
  ZByteArray value_;
};

}  // namespace zulvar
