/*
 * Builds a table file from entries handed over one at a time. Create writes a header, Add collects
 * entries in block_, and WriteBlock compresses, checksums and emits the block once it reaches its
 * target size, noting its place in index_. Finish writes the filter, index, offsets and footer
 * behind the blocks and patches the counts into the header. pos_ is the file offset of the next
 * byte and may run ahead of the file, because Emit gathers blocks in pending_. The order is
 * Create, Add, Finish; a writer destroyed with its handle still open deletes its file.
 */
#include "ZClasses/LevelDB/ZTableWriter.h"

#include <cstring>

#include "ZClasses/Core/ZAlloc.h"
#include "ZClasses/Core/ZChecksum.h"
#include "ZClasses/LevelDB/ZLsmBytes.h"
#include "ZClasses/LevelDB/ZLsmFiles.h"
#include "ZClasses/LevelDB/ZTableHandles.h"
#include "ZClasses/Compress/ZLz4.h"
#include "ZClasses/Compress/ZSnappy.h"
#include "ZClasses/LevelDB/ZTableFormat.h"

namespace zulvar {

namespace {

constexpr uint32_t kBlockInitialCap = 4096;
constexpr uint32_t kIndexInitialCap = 256;
constexpr uint32_t kOffsetsInitialCap = 16;
constexpr uint32_t kMaxIndexEntries = 0xFFFFFFF;
constexpr uint64_t kMaxBuffer = 0x7FFFFFFF;
constexpr uint32_t kTrailerRoom = 5;
constexpr uint32_t kPendingCap = 1 << 20;  // blocks gathered per write  // the largest trailer, kept free behind every buffer

// Grows *buf (capacity *cap, starting at initial) to hold need bytes.
bool GrowBuffer(uint8_t** buf, uint32_t* cap, uint32_t len, uint64_t need, uint32_t initial) {
  if (need <= *cap) return true;
  if (need > kMaxBuffer) return false;
  // With a capacity of 4096 and a need of 10000 the loop gives 8192, then 16384. A doubling that
  // reaches 2 GiB is cut to kMaxBuffer, which still covers the need because larger ones were
  // refused above.
  uint64_t n = *cap ? *cap : initial;
  while (n < need) n *= 2;
  if (n > kMaxBuffer) n = kMaxBuffer;
  // Only the first len bytes carry over, so a caller that passes 0 gives up the old contents. When
  // the allocation fails, the old buffer stays in place and owned.
  uint8_t* p = (uint8_t*)ZAlloc((size_t)n);
  if (p == nullptr) return false;
  if (len != 0) std::memcpy(p, *buf, len);
  ZFree(*buf);
  *buf = p;
  *cap = (uint32_t)n;
  return true;
}

}  // namespace

TableBlockBuilder::~TableBlockBuilder() {
  ZFree(data);
  ZFree(firstKey);
}

bool TableBlockBuilder::Grow(uint64_t need) {
  if (!GrowBuffer(&data, &cap, len, need, kBlockInitialCap)) {
    ok = false;
    return false;
  }
  return true;
}

void TableBlockBuilder::Add(const uint8_t* key, uint32_t keyLen, const uint8_t* value, uint32_t valueLen,
                            uint64_t seq, uint8_t type) {
  if (!ok) return;
  uint64_t size = (uint64_t)kEntryHeadSize + keyLen + valueLen;
  // The trailer room is reserved along with the entry, so that WriteBlock can put the type and
  // checksum straight behind an uncompressed block without growing it.
  if (!Grow(len + size + kTrailerRoom)) return;
  if (entries == 0) {
    // The key is copied because the index entry is made only when the block is written, many
    // entries later. An empty key still gets a one-byte buffer.
    if (keyLen > firstKeyCap || firstKey == nullptr) {
      uint8_t* p = (uint8_t*)ZAlloc(keyLen ? keyLen : 1);
      if (p == nullptr) {
        ok = false;
        return;
      }
      ZFree(firstKey);
      firstKey = p;
      firstKeyCap = keyLen ? keyLen : 1;
    }
    if (keyLen) std::memcpy(firstKey, key, keyLen);
    firstKeyLen = keyLen;
  }
  uint8_t* p = data + len;
  LsmStore32(p, keyLen);
  LsmStore32(p + 4, valueLen);
  LsmStore64(p + 8, seq);
  p[16] = type;
  if (keyLen) std::memcpy(p + kEntryHeadSize, key, keyLen);
  if (valueLen) std::memcpy(p + kEntryHeadSize + keyLen, value, valueLen);
  len += (uint32_t)size;
  entries++;
}

void TableBlockBuilder::Reset() {
  len = 0;
  entries = 0;
  firstKeyLen = 0;
}

TableIndexBuilder::~TableIndexBuilder() {
  ZFree(data);
  ZFree(offsets);
}

void TableIndexBuilder::Add(uint32_t blockOffset, uint32_t storedLen, const uint8_t* firstKey, uint32_t firstKeyLen) {
  if (!ok) return;
  if (count == offsetCap) {
    uint32_t n = offsetCap ? offsetCap * 2 : kOffsetsInitialCap;
    if (n > kMaxIndexEntries) {
      ok = false;
      return;
    }
    uint32_t* p = (uint32_t*)ZAlloc((size_t)n * sizeof(uint32_t));
    if (p == nullptr) {
      ok = false;
      return;
    }
    if (count) std::memcpy(p, offsets, (size_t)count * sizeof(uint32_t));
    ZFree(offsets);
    offsets = p;
    offsetCap = n;
  }
  if (!GrowBuffer(&data, &cap, len, (uint64_t)len + kIndexEntryHead + firstKeyLen, kIndexInitialCap)) {
    ok = false;
    return;
  }
  offsets[count++] = len;
  uint8_t* p = data + len;
  LsmStore32(p, blockOffset);
  LsmStore32(p + 4, storedLen);
  LsmStore32(p + 8, firstKeyLen);
  if (firstKeyLen) std::memcpy(p + kIndexEntryHead, firstKey, firstKeyLen);
  len += kIndexEntryHead + firstKeyLen;
}

ZTableWriter::~ZTableWriter() {
  if (handle_ != -1) Abandon();
  ZFree(scratch_);
  ZFree(hashes_);
  ZFree(pending_);
}

bool ZTableWriter::FlushPending() {
  if (pendingLen_ == 0) return true;
  bool ok = WriteFileAt(handle_, pending_, (int)pendingLen_, pendingAt_) == (int)pendingLen_;
  // The bytes are dropped even when the write fell short, so a failed flush cannot be repeated;
  // the caller has to fail the table.
  pendingLen_ = 0;
  return ok;
}

bool ZTableWriter::Emit(const uint8_t* p, uint32_t n) {
  if (pending_ == nullptr) pending_ = (uint8_t*)ZAlloc(kPendingCap);
  // A piece too big for the gather buffer, or any piece when that buffer could not be allocated,
  // goes straight to the file after the waiting bytes. Lack of memory here costs more writes but
  // does not fail the table.
  if (pending_ == nullptr || n > kPendingCap) {
    return FlushPending() && WriteFileAt(handle_, p, (int)n, pos_) == (int)n;
  }
  if (pendingLen_ + n > kPendingCap && !FlushPending()) return false;
  // pos_ is still the offset of this piece, because WriteBlock advances it only after Emit
  // returns. Later pieces follow without a gap, so one start offset serves them all.
  if (pendingLen_ == 0) pendingAt_ = pos_;
  std::memcpy(pending_ + pendingLen_, p, n);
  pendingLen_ += n;
  return true;
}

bool ZTableWriter::Fail(const char* text) {
  error_ = text;
  return false;
}

bool ZTableWriter::Create(const char* path, uint32_t compression, uint32_t entryCount) {
  path_ = ZString(path);
  compression_ = compression;
  countAtFinish_ = entryCount == kCountAtFinish;
  // With the count unknown, the header gets 0 for now and the filter setup below is skipped;
  // Finish makes up for both.
  if (countAtFinish_) entryCount = 0;
  entryCount_ = entryCount;
  handle_ = ZTableHandles::OpenFile(path, kFileWrite | kFileCreate | kFileTruncate);
  // No handle left is no fault of the store: the limit is named as such.
  if (handle_ == -1) return Fail(LastOpenLackedHandles() ? kLsmOpenFilesLimit : "sst create failed");
  uint8_t header[kTableHeaderSize];
  std::memcpy(header, kTableMagic, 4);
  LsmStore32(header + 4, entryCount);
  LsmStore32(header + 8, 0);
  if (WriteFileAt(handle_, header, (int)kTableHeaderSize, 0) != (int)kTableHeaderSize) return Fail("sst hdr write");
  pos_ = kTableHeaderSize;
  if (entryCount >= kBloomMinEntries) bloom_.InitForCapacity(entryCount, kBloomFalsePositive);
  return true;
}

bool ZTableWriter::Add(const uint8_t* key, uint32_t keyLen, const uint8_t* value, uint32_t valueLen, uint64_t seq,
                       uint8_t type) {
  block_.Add(key, keyLen, value, valueLen, seq, type);
  if (!block_.ok) return Fail("sst block OOM");
  if (countAtFinish_) {
    // hashCap_ counts 32-bit slots, two per key: 4096 slots hold 2048 keys, and the next key needs
    // 4098 and doubles the array to 8192.
    if ((uint64_t)added_ * 2 + 2 > hashCap_) {
      uint64_t cap = hashCap_ ? hashCap_ * 2 : 4096;
      uint32_t* p = (uint32_t*)ZAlloc((size_t)cap * sizeof(uint32_t));
      if (p == nullptr) return Fail("sst block OOM");
      if (added_ != 0) std::memcpy(p, hashes_, (size_t)added_ * 2 * sizeof(uint32_t));
      ZFree(hashes_);
      hashes_ = p;
      hashCap_ = cap;
    }
    ZBloomFilter::HashKey(key ? key : (const uint8_t*)"", keyLen, &hashes_[2 * (uint64_t)added_],
                          &hashes_[2 * (uint64_t)added_ + 1]);
  } else {
    bloom_.Add(key ? key : (const uint8_t*)"", keyLen);
  }
  added_++;
  // The size is tested after the entry went in, so an entry is never split between blocks and a
  // block may pass the target by part of its last entry.
  if (block_.len >= kBlockTarget) return WriteBlock("sst block flush");
  return true;
}

bool ZTableWriter::WriteBlock(const char* failText) {
  const uint8_t* stored = block_.data;
  uint32_t storedLen = block_.len;
  uint8_t type = kBlockRaw;
  uint8_t* snappy = nullptr;
  uint8_t* out = block_.data;  // where the trailer goes: behind the chosen bytes
  uint32_t raw = block_.len;
  if (compression_ == kBlockSnappy || compression_ == kBlockLz4) {
    uint8_t* packed = nullptr;
    uint32_t packedLen = 0;
    if (compression_ == kBlockSnappy) {
      snappy = SnappyCompressRaw(block_.data, raw, &packedLen, &hashTable_);
      packed = snappy;
    } else {
      uint64_t need = 4 + LZ4CompressBound(raw) + kTrailerRoom;
      if (GrowBuffer(&scratch_, &scratchCap_, 0, need, kBlockInitialCap)) {
        uint32_t n = LZ4CompressRaw(block_.data, raw, scratch_ + 4, &hashTable_);
        if (n != 0 && n <= 0x7FFFFFFB) {
          LsmStore32(scratch_, raw);
          packed = scratch_;
          packedLen = n + 4;
        }
      }
    }
    // Compression has to save more than an eighth: a raw block of 4096 bytes is stored packed only
    // below 3584 bytes. Otherwise, or when a buffer could not be had, the block keeps kBlockRaw,
    // even in a compressed table.
    if (packed != nullptr && packedLen != 0 && packedLen < raw - raw / 8) {
      if (packed == snappy) {
        // The trailer needs room behind the bytes: copy into the scratch buffer.
        if (GrowBuffer(&scratch_, &scratchCap_, 0, (uint64_t)packedLen + kTrailerRoom, kBlockInitialCap)) {
          std::memcpy(scratch_, snappy, packedLen);
          stored = scratch_;
          storedLen = packedLen;
          type = (uint8_t)compression_;
        }
      } else {
        stored = scratch_;
        storedLen = packedLen;
        type = (uint8_t)compression_;
      }
    }
    ZFree(snappy);
    // By now stored is block_.data or scratch_, never the snappy buffer just freed, and both have
    // room for the trailer behind the bytes.
    out = (uint8_t*)stored;
  }
  // The checksum covers the bytes as stored, including the length in front of LZ4 data but not the
  // type byte.
  uint32_t crc = Crc32c(stored, (int)storedLen, 0);
  uint32_t total;
  if (compression_ == 0) {
    LsmStore32(out + storedLen, crc);
    total = storedLen + 4;
  } else {
    out[storedLen] = type;
    LsmStore32(out + storedLen + 1, crc);
    total = storedLen + 5;
  }
  if (total > kMaxStoredBlock) return Fail("sst block too large");
  if ((uint64_t)pos_ + total > kMaxTableOffset) return Fail("sst size exceeds 2GB");
  if (!Emit(out, total)) return Fail(failText);
  // The index gets the length with the trailer, and has to be fed before Reset drops the first
  // key.
  index_.Add((uint32_t)pos_, total, block_.firstKey, block_.firstKeyLen);
  if (!index_.ok) return Fail("sst block OOM");
  pos_ += total;
  block_.Reset();
  return true;
}

bool ZTableWriter::Finish() {
  if (block_.entries != 0 && !WriteBlock("sst block flush (tail)")) return false;
  // Everything after this is written directly, so blocks still gathered here would otherwise never
  // reach the file.
  if (!FlushPending()) return Fail("sst block flush (tail)");
  if (!block_.ok || !index_.ok) return Fail("sst block OOM");
  uint8_t footer[kTableFooterSize];
  std::memset(footer, 0, sizeof(footer));
  if (countAtFinish_) {
    uint8_t count[4];
    // Offset 4 is the entry count that Create left at 0. The filter can be sized only now, from
    // the hashes kept by Add.
    LsmStore32(count, added_);
    if (WriteFileAt(handle_, count, 4, 4) != 4) return Fail("sst hdr write");
    if (added_ >= kBloomMinEntries && bloom_.InitForCapacity(added_, kBloomFalsePositive)) {
      for (uint64_t i = 0; i < added_; i++) bloom_.AddHashes(hashes_[2 * i], hashes_[2 * i + 1]);
    }
  }
  if (bloom_.Ready()) {
    ZByteArray bits = bloom_.Serialize();
    uint32_t n = (uint32_t)bits.Size();
    // A filter the reader would not load is not worth its bytes.
    if (n != 0 && n <= kMaxBloomLength) {
      if (WriteFileAt(handle_, bits.Data(), (int)n, pos_) != (int)n) return Fail("sst bloom");
      LsmStore32(footer, (uint32_t)pos_);
      LsmStore32(footer + 4, n);
      pos_ += n;
    }
  }
  int64_t indexOffset = pos_;
  if ((uint64_t)index_.len + 4ull * index_.count > kMaxIndexRegion) return Fail("sst index too large");
  if (index_.len != 0 && WriteFileAt(handle_, index_.data, (int)index_.len, pos_) != (int)index_.len) {
    return Fail("sst block idx");
  }
  pos_ += index_.len;
  uint32_t offsetBytes = index_.count * 4;
  if (offsetBytes != 0) {
    uint8_t* offs = (uint8_t*)ZAlloc(offsetBytes);
    if (offs == nullptr) return Fail("sst offt OOM");
    // Each offset counts from the start of the index, not from the start of the file.
    for (uint32_t i = 0; i < index_.count; i++) LsmStore32(offs + 4 * i, index_.offsets[i]);
    int n = WriteFileAt(handle_, offs, (int)offsetBytes, pos_);
    ZFree(offs);
    if (n != (int)offsetBytes) return Fail("sst offt write");
    pos_ += offsetBytes;
  }
  uint8_t count[4];
  LsmStore32(count, index_.count);
  if (WriteFileAt(handle_, count, 4, 8) != 4) return Fail("sst hdr block_count write");
  if ((uint64_t)LsmLoad32(footer) > kMaxTableOffset || (uint64_t)indexOffset > kMaxTableOffset ||
      (uint64_t)pos_ > kMaxTableOffset) {
    return Fail("sst size exceeds 2GB");
  }
  LsmStore32(footer + 8, (uint32_t)indexOffset);
  std::memcpy(footer + 12, compression_ == 0 ? kFooterMagicPlain : kFooterMagicTyped, 4);
  if (WriteFileAt(handle_, footer, (int)kTableFooterSize, pos_) != (int)kTableFooterSize) return Fail("sst footer");
  pos_ += kTableFooterSize;
  // Success is reported only after the flush to disk went through. On failure the handle stays
  // open, so the destructor still removes the file.
  if (!SyncFileHandle(handle_)) return Fail("sst footer");
  CloseFileHandle(handle_);
  handle_ = -1;
  return true;
}

void ZTableWriter::Abandon() {
  if (handle_ != -1) {
    CloseFileHandle(handle_);
    handle_ = -1;
  }
  // This goes by the path, not the handle, so a call after a successful Finish deletes the
  // finished table.
  if (!path_.IsEmpty()) DeleteFilePath(path_.Data());
}

}  // namespace zulvar
