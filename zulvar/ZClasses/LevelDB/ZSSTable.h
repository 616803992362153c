// Reading table files: the reference-counted record that stands for one file
// in the store's table list, the checked reads of its footer, index and
// blocks, its key range, and the point lookup of a key.
//
// A record is shared by the table list and by every iterator that includes the
// table; the atomic reference count is the only field iterators change outside
// the store lock. Everything loaded lazily (footer, filter, index, key range)
// is loaded under the store lock and never changes afterwards, so iterators
// may read it without the lock once they have seen it loaded. The file's
// handle belongs to the process's set of open table handles (ZTableHandles):
// it is read only through a pin.
#pragma once

#include <atomic>
#include <cstdint>

#include "ZClasses/Core/ZByteArray.h"
#include "ZClasses/Core/ZString.h"
#include "ZClasses/LevelDB/ZBlockCache.h"
#include "ZClasses/LevelDB/ZBloomFilter.h"

namespace zulvar {

// A checked index held in one buffer: the index proper followed by the u32
// offsets of its entries. Entry i: u32 block offset, u32 stored length, u32
// first-key length, first key.
struct ZTableIndex {
  uint8_t* data = nullptr;
  uint32_t indexLen = 0;  // the index proper
  uint32_t blockCount = 0;

  const uint8_t* Entry(uint32_t i) const;
  uint32_t BlockOffset(uint32_t i) const;
  uint32_t StoredLength(uint32_t i) const;
  const uint8_t* FirstKey(uint32_t i, uint32_t* len) const;
  // The first block whose first key is at or after key (blockCount when none).
  uint32_t FirstBlockAtOrAfter(const uint8_t* key, uint32_t keyLen) const;
};

enum : int {
  kTableOpenOk = 0,
  kTableOpenRefused = 1,  // not a table file, or its counts disagree with it
  kTableOpenNoHandle = 2,  // the process has no file handle left: not damage
};

enum : uint8_t { kMayUnknown = 0, kMayBounded = 1, kMayAnyKey = 2 };

struct ZSSTable {
  uint64_t number;
  // The handle set's (ZTableHandles) fields, under its lock: the handle (-1
  // while closed), the pins that keep it open, the place in its use order.
  int32_t handle;
  int32_t pins;
  ZSSTable* usePrev;
  ZSSTable* useNext;
  char* path;  // the file's path, set by the first Open; reopens use it
  uint8_t accepted;  // Open read the header and found the counts agree
  uint32_t entryCount;
  uint32_t blockCount;
  uint32_t level;  // 0 flushed, 1 compaction output
  int64_t fileSize;
  ZBloomFilter* bloom;
  uint8_t bloomTried;
  uint8_t formatTag;  // 4 plain, 5 typed; 4 until a footer was read
  std::atomic<int32_t> refs;
  // Set by a merge or a whole scan that read every entry and found another
  // number than the header's (checked at open only through the filter): the
  // table is damaged for every later read of this session. The only field
  // besides refs that an iterator writes outside the store lock.
  std::atomic<uint8_t> countsWrong;
  char* obsoletePath;  // set when the table left the store
  uint8_t* smallest;
  uint32_t smallestLen;
  uint8_t* largest;
  uint32_t largestLen;
  uint8_t rangeKnown;
  // What a table that Open refuses (or a whole read found damaged) may still
  // hold, from those of its parts that read back (ZSSTable::MayHold):
  // nothing worked out yet, keys from mayLow on (to mayHigh when
  // mayHighKnown), or any key (nothing of it reads).
  uint8_t mayState;  // kMayUnknown, kMayBounded or kMayAnyKey
  uint8_t mayHighKnown;
  uint8_t* mayLow;
  uint32_t mayLowLen;
  uint8_t* mayHigh;
  uint32_t mayHighLen;
  // The footer, read once.
  uint8_t footerRead;
  uint32_t bloomOffset;
  uint32_t bloomLength;
  uint32_t indexOffset;
  // The checked index, read once and kept with the record (files never change).
  ZTableIndex index;
  uint8_t indexRead;

  static ZSSTable* Create(uint64_t number, uint32_t level);
  // Opens the file read-only, reads its header and footer and checks the
  // header's counts against the file (TableCountsAgree), once: kTableOpenOk
  // from then on. A table that is no table file or whose counts disagree is
  // refused (checked again on next use); one that cannot be opened for lack
  // of file handles is kTableOpenNoHandle (tried again on next use).
  static int Open(const ZString& dir, ZSSTable* t);
  // Open accepted the table and no whole read found it damaged since.
  static bool Readable(const ZSSTable* t);
  // For a table that is not Readable: whether key may be among its entries.
  // The bounds come from what of the file reads back, worked out once: the
  // index (found from the footer and its own layout, whatever the header
  // says) gives the first key, checked against the first block when that
  // reads, and the last block, when it reads, gives the last key; without a
  // readable last block every key from the first on may be there; when the
  // footer or the index does not read, any key may be. False without a
  // handle (*lacked then set): nothing is known yet.
  static bool MayHold(ZSSTable* t, const uint8_t* key, uint32_t keyLen, bool* lacked);
  // Works out those bounds (mayState not 0 after it); false, with *lacked,
  // when the file could not be opened for lack of handles.
  static bool LoadPossibleRange(ZSSTable* t, bool* lacked);
  static void Retain(ZSSTable* t);
  // Drops one reference; the last closes the file, deletes it when it is
  // obsolete and frees the record.
  static void Release(ZSSTable* t);
  static void MarkObsoleteAndRelease(ZSSTable* t, const char* path);
  static bool SetKeyRange(ZSSTable* t, const uint8_t* smallest, uint32_t sLen, const uint8_t* largest, uint32_t lLen);
  static bool LoadKeyRange(const ZString& dir, ZSSTable* t);
};

// The footer of an open table: magic "TST4" or "TST5" sets the format tag.
bool ReadTableFooter(ZSSTable* t);
// True when the header's block and entry counts agree with the footer, the
// last index entry and the filter's head (a few small reads, no data block):
// false for a table whose counts still say 0 or read low or high.
bool TableCountsAgree(ZSSTable* t);
// Reads and checks the index region [indexOffset, fileSize - 16): exactly
// blockCount entries back to back from its start to the offsets, naming
// blocks that lie back to back from the end of the header.
bool ReadTableIndex(int32_t handle, uint32_t indexOffset, uint32_t blockCount, int64_t fileSize, ZTableIndex* out);
// The same region read without a block count: the one count for which the
// entries, walked from the start, end exactly where that many offsets begin
// and the offsets and blocks check as ReadTableIndex checks them.
bool RecoverTableIndex(int32_t handle, uint32_t indexOffset, int64_t fileSize, ZTableIndex* out);
// The footer and index of an opened table, loaded once (store lock held).
bool EnsureTableIndex(ZSSTable* t);
// Checks and decodes stored block bytes held in memory. A raw block is handed
// out in place (*owned null); a decoded one in a fresh buffer (*owned, to free).
bool DecodeTableBlock(const uint8_t* stored, uint32_t storedLen, uint8_t formatTag, const uint8_t** out,
                      uint32_t* outLen, uint8_t** owned);
// Reads one stored block, checks its CRC-32C and decodes it into a fresh
// ZAlloc'd buffer (*out, *outLen). False for any damage.
bool ReadTableBlock(int32_t handle, uint32_t blockOffset, uint32_t storedLen, uint8_t** out, uint32_t* outLen,
                    uint8_t formatTag);

enum : int { kTableGetNoHandle = -2, kTableGetError = -1, kTableGetMissing = 0, kTableGetFound = 1 };

// Point lookup of the newest version of key at or below readSeq. kTableGetFound
// with *type and *value set; kTableGetError when the table cannot be read
// where the key may be (a damaged table answers kTableGetMissing for a key
// outside what it may hold, see ZSSTable::MayHold); kTableGetNoHandle when
// the file could not be opened for lack of file handles.
int TableGet(const ZString& dir, ZBlockCache* cache, ZSSTable* t, const uint8_t* key, uint32_t keyLen,
             uint64_t readSeq, uint8_t* type, ZByteArray* value);

// One parsed entry of a raw block.
struct ZBlockEntry {
  const uint8_t* key;
  uint32_t keyLen;
  const uint8_t* value;
  uint32_t valueLen;
  uint64_t seq;
  uint8_t type;
  uint32_t size;  // bytes of the whole entry
};
// Parses the entry at pos; false when its head or body does not fit the block.
bool ParseBlockEntry(const uint8_t* block, uint32_t blockLen, uint32_t pos, ZBlockEntry* e);

}  // namespace zulvar
