// Writing one table file front to back (format in ZTableFormat.h). The flush
// feeds it the memtable in order and compaction the surviving entries of its
// merge set; both get the same file. Every failure leaves a short text and
// the caller abandons the file (closed and deleted).
#pragma once

#include <cstdint>

#include "ZClasses/Core/ZString.h"
#include "ZClasses/LevelDB/ZBloomFilter.h"
#include "ZClasses/Compress/ZSnappy.h"

namespace zulvar {

// The current block being built: entries back to back in one reused buffer.
// Starts at 4096 bytes and doubles; a need of 2 GiB or more, or lack of
// memory, clears ok and every later call is ignored.
class TableBlockBuilder {
 public:
  TableBlockBuilder() = default;
  ~TableBlockBuilder();
  TableBlockBuilder(const TableBlockBuilder&) = delete;
  TableBlockBuilder& operator=(const TableBlockBuilder&) = delete;

  // The first entry of a block also becomes the block's first key.
  void Add(const uint8_t* key, uint32_t keyLen, const uint8_t* value, uint32_t valueLen, uint64_t seq, uint8_t type);
  void Reset();  // empty block, no first key

  uint8_t* data = nullptr;
  uint32_t cap = 0;
  uint32_t len = 0;
  uint32_t entries = 0;
  uint8_t* firstKey = nullptr;
  uint32_t firstKeyLen = 0;
  uint32_t firstKeyCap = 0;
  bool ok = true;

 private:
  bool Grow(uint64_t need);
};

// The index entries in memory, plus the offset of each entry.
class TableIndexBuilder {
 public:
  TableIndexBuilder() = default;
  ~TableIndexBuilder();
  TableIndexBuilder(const TableIndexBuilder&) = delete;
  TableIndexBuilder& operator=(const TableIndexBuilder&) = delete;

  void Add(uint32_t blockOffset, uint32_t storedLen, const uint8_t* firstKey, uint32_t firstKeyLen);

  uint8_t* data = nullptr;
  uint32_t cap = 0;
  uint32_t len = 0;
  uint32_t* offsets = nullptr;
  uint32_t offsetCap = 0;
  uint32_t count = 0;
  bool ok = true;
};

class ZTableWriter {
 public:
  ZTableWriter() = default;
  ~ZTableWriter();
  ZTableWriter(const ZTableWriter&) = delete;
  ZTableWriter& operator=(const ZTableWriter&) = delete;

  // entryCount for a writer that learns the count only at the end: the
  // header is patched and the filter sized by Finish, from the keys' hashes.
  static constexpr uint32_t kCountAtFinish = 0xFFFFFFFFu;

  // Creates (truncating) the file and writes the header with entryCount.
  // compression: 0 plain ("TST4"), 1 Snappy, 2 LZ4 (both "TST5"). A filter is
  // built when the table holds at least 16 entries.
  bool Create(const char* path, uint32_t compression, uint32_t entryCount);
  bool Add(const uint8_t* key, uint32_t keyLen, const uint8_t* value, uint32_t valueLen, uint64_t seq, uint8_t type);
  // Tail block, filter, index, offsets, block count, footer, flush to disk.
  bool Finish();
  // Closes and deletes an unfinished file.
  void Abandon();

  const char* Error() const { return error_; }
  int64_t FileSize() const { return pos_; }
  uint32_t Entries() const { return added_; }

 private:
  bool WriteBlock(const char* failText);
  // Blocks are gathered and written in large pieces: fewer system calls, the
  // same bytes at the same offsets.
  bool Emit(const uint8_t* p, uint32_t n);
  bool FlushPending();
  bool Fail(const char* text);

  ZString path_;
  int32_t handle_ = -1;
  uint32_t compression_ = 0;
  uint32_t entryCount_ = 0;
  uint32_t added_ = 0;
  int64_t pos_ = 0;
  TableBlockBuilder block_;
  TableIndexBuilder index_;
  ZBloomFilter bloom_;
  ZCompressScratch hashTable_;
  uint8_t* pending_ = nullptr;  // bytes for [pendingAt_, pendingAt_ + pendingLen_)
  uint32_t pendingLen_ = 0;
  int64_t pendingAt_ = 0;
  uint8_t* scratch_ = nullptr;  // compressed block: trailer room included
  uint32_t scratchCap_ = 0;
  const char* error_ = "";
  bool countAtFinish_ = false;
  uint32_t* hashes_ = nullptr;  // h1, h2 per key while the count is unknown
  uint64_t hashCap_ = 0;
};

}  // namespace zulvar
