#include "ZClasses/LevelDB/ZSSTable.h"

#include <cstring>
#include <new>

#include "ZClasses/Core/ZAlloc.h"
#include "ZClasses/Core/ZChecksum.h"
#include "ZClasses/LevelDB/ZLsmBytes.h"
#include "ZClasses/LevelDB/ZLsmFiles.h"
#include "ZClasses/Compress/ZLz4.h"
#include "ZClasses/Compress/ZSnappy.h"
#include "ZClasses/LevelDB/ZTableFormat.h"
#include "ZClasses/LevelDB/ZTableHandles.h"

namespace zulvar {

namespace {

constexpr uint64_t kSnappyMaxExpansion = 22;

uint8_t* CopyBytes(const uint8_t* p, uint32_t n) {
  uint8_t* c = (uint8_t*)ZAlloc(n ? n : 1);
  if (c != nullptr && n != 0) std::memcpy(c, p, n);
  return c;
}

}  // namespace

// ---- index ------------------------------------------------------------------

const uint8_t* ZTableIndex::Entry(uint32_t i) const {
  return data + LsmLoad32(data + indexLen + 4 * i);
}

uint32_t ZTableIndex::BlockOffset(uint32_t i) const { return LsmLoad32(Entry(i)); }

uint32_t ZTableIndex::StoredLength(uint32_t i) const { return LsmLoad32(Entry(i) + 4); }

const uint8_t* ZTableIndex::FirstKey(uint32_t i, uint32_t* len) const {
  const uint8_t* e = Entry(i);
  *len = LsmLoad32(e + 8);
  return e + kIndexEntryHead;
}

uint32_t ZTableIndex::FirstBlockAtOrAfter(const uint8_t* key, uint32_t keyLen) const {
  uint32_t lo = 0;
  uint32_t hi = blockCount;
  while (lo < hi) {
    uint32_t mid = lo + (hi - lo) / 2;
    uint32_t fl;
    const uint8_t* fk = FirstKey(mid, &fl);
    if (LsmKeyCompare(fk, fl, key, keyLen) < 0) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

bool ParseBlockEntry(const uint8_t* block, uint32_t blockLen, uint32_t pos, ZBlockEntry* e) {
  if (block == nullptr || (uint64_t)pos + kEntryHeadSize > blockLen) return false;
  const uint8_t* p = block + pos;
  uint32_t k = LsmLoad32(p);
  uint32_t v = LsmLoad32(p + 4);
  uint64_t size = (uint64_t)kEntryHeadSize + k + v;
  if ((uint64_t)pos + size > blockLen) return false;
  e->keyLen = k;
  e->valueLen = v;
  e->seq = LsmLoad64(p + 8);
  e->type = p[16];
  e->key = p + kEntryHeadSize;
  e->value = p + kEntryHeadSize + k;
  e->size = (uint32_t)size;
  return true;
}

// ---- header counts ----------------------------------------------------------

namespace {

// The entries of a small table's blocks [12, dataEnd), read in one piece
// and checked; ~0u when the index or a block does not read. Keeps the index.
uint32_t CountedEntries(ZSSTable* t, int32_t handle, uint32_t dataEnd) {
  if (!EnsureTableIndex(t)) return ~0u;
  const uint32_t n = dataEnd - kTableHeaderSize;
  uint8_t* data = (uint8_t*)ZAlloc(n);
  if (data == nullptr) return ~0u;
  uint32_t count = 0;
  if (ReadFileAt(handle, data, (int)n, kTableHeaderSize) != (int)n) count = ~0u;
  for (uint32_t b = 0; count != ~0u && b < t->index.blockCount; b++) {
    // Blocks lie back to back inside [12, dataEnd): ReadTableIndex checked it.
    const uint8_t* block = nullptr;
    uint32_t blockLen = 0;
    uint8_t* owned = nullptr;
    if (!DecodeTableBlock(data + (t->index.BlockOffset(b) - kTableHeaderSize), t->index.StoredLength(b),
                          t->formatTag, &block, &blockLen, &owned)) {
      count = ~0u;
      break;
    }
    ZBlockEntry e;
    uint32_t pos = 0;
    for (; ParseBlockEntry(block, blockLen, pos, &e); pos += e.size) count++;
    if (pos != blockLen) count = ~0u;  // bytes left that are no entry
    ZFree(owned);
  }
  ZFree(data);
  return count;
}

}  // namespace

// The header's counts are written as 0 and patched last, so a table copied
// or cut while it was being written, or damaged there, says it holds less
// than it does; read as it says, its keys would silently go missing. They
// are checked here against what the rest of the file fixes, with a few
// small reads and, but for small tables without a filter, no data block:
// - blocks are never empty, so there are at least as many entries as
//   blocks, and a table holds at least one block (no writer writes an empty
//   table);
// - the index offsets are the last 4 x block count bytes before the footer,
//   and the index entries lie back to back in front of them: the last offset
//   must name an entry that ends exactly where the offsets begin, which one
//   block count alone satisfies (a count n lower or higher moves that end by
//   4 x n bytes while the last offset read stays the same);
// - the last block ends where the filter begins (the index, without one);
// - a filter was sized by the writer for the entry count (a distinct bit
//   count for every count), so its head must match the one the header's
//   count gives;
// - without a filter (fewer than 16 entries, one too large to keep, or none
//   the writer could allocate) only the blocks tell the count: those of a
//   small table (64 KiB of blocks at most, as level 0's one-write tables
//   are) are read and counted now; a larger table's count is checked by the
//   merges and whole scans that read all of it.
bool TableCountsAgree(ZSSTable* t) {
  ZTablePin pin(t);
  const int32_t h = pin.Handle();
  if (h == -1 || t->fileSize < (int64_t)kTableMinSize || !ReadTableFooter(t)) return false;
  const uint32_t blocks = t->blockCount;
  const uint32_t entries = t->entryCount;
  if (blocks == 0 || entries < blocks) return false;
  const int64_t offsetsEnd = t->fileSize - kTableFooterSize;
  if (t->indexOffset < kTableHeaderSize || (int64_t)t->indexOffset >= offsetsEnd) return false;
  const int64_t region = offsetsEnd - t->indexOffset;
  if ((int64_t)blocks * 4 >= region || region > (int64_t)kMaxIndexRegion) return false;
  const uint32_t indexLen = (uint32_t)(region - 4 * (int64_t)blocks);
  uint8_t last[4];
  if (ReadFileAt(h, last, 4, offsetsEnd - 4) != 4) return false;
  const uint32_t lastEntry = LsmLoad32(last);
  if ((uint64_t)lastEntry + kIndexEntryHead > indexLen) return false;
  uint8_t head[kIndexEntryHead];
  if (ReadFileAt(h, head, (int)kIndexEntryHead, (int64_t)t->indexOffset + lastEntry) !=
      (int)kIndexEntryHead) {
    return false;
  }
  if ((uint64_t)lastEntry + kIndexEntryHead + LsmLoad32(head + 8) != indexLen) return false;
  const uint64_t dataEnd = t->bloomLength != 0 ? t->bloomOffset : t->indexOffset;
  if ((uint64_t)LsmLoad32(head) + LsmLoad32(head + 4) != dataEnd) return false;
  if (t->bloomLength == 0) {
    if (t->bloomOffset != 0) return false;
    return dataEnd - kTableHeaderSize > kCountAtOpenBytes || CountedEntries(t, h, (uint32_t)dataEnd) == entries;
  }
  if ((uint64_t)t->bloomOffset + t->bloomLength != t->indexOffset) return false;
  uint8_t filter[8];
  if (ReadFileAt(h, filter, 8, t->bloomOffset) != 8) return false;
  int32_t bits = 0;
  uint32_t probes = 0;
  if (entries < kBloomMinEntries || !ZBloomFilter::SizeForCapacity(entries, kBloomFalsePositive, &bits, &probes)) {
    return false;
  }
  return LsmLoad32(filter) == (uint32_t)bits && LsmLoad32(filter + 4) == probes &&
         (uint64_t)t->bloomLength == ((uint64_t)(uint32_t)bits + 7) / 8 + 8;
}

// ---- record -----------------------------------------------------------------

ZSSTable* ZSSTable::Create(uint64_t number, uint32_t level) {
  void* mem = ZAlloc(sizeof(ZSSTable));
  if (mem == nullptr) return nullptr;
  ZSSTable* t = (ZSSTable*)mem;
  std::memset((void*)t, 0, sizeof(ZSSTable));
  new (&t->refs) std::atomic<int32_t>(1);
  new (&t->countsWrong) std::atomic<uint8_t>(0);
  new (&t->index) ZTableIndex();
  t->number = number;
  t->handle = -1;
  t->level = level;
  t->formatTag = kFormatPlain;
  return t;
}

int ZSSTable::Open(const ZString& dir, ZSSTable* t) {
  if (t == nullptr) return kTableOpenRefused;
  if (t->accepted) return kTableOpenOk;
  if (t->path == nullptr) {
    ZString path = LsmNumberedPath(dir, t->number, "sst");
    t->path = (char*)CopyBytes((const uint8_t*)path.Data(), (uint32_t)path.Length() + 1);
    if (t->path == nullptr) return kTableOpenRefused;
  }
  ZTablePin pin(t);
  const int32_t h = pin.Handle();
  if (h == -1) return pin.LackedHandles() ? kTableOpenNoHandle : kTableOpenRefused;
  uint8_t header[kTableHeaderSize];
  if (ReadFileAt(h, header, (int)kTableHeaderSize, 0) != (int)kTableHeaderSize ||
      std::memcmp(header, kTableMagic, 4) != 0) {
    return kTableOpenRefused;
  }
  t->entryCount = LsmLoad32(header + 4);
  t->blockCount = LsmLoad32(header + 8);
  int64_t size = FileSizeOfHandle(h);
  t->fileSize = size > 0 ? size : 0;
  if (!TableCountsAgree(t)) {
    t->footerRead = 0;
    ZFree(t->index.data);
    t->index = ZTableIndex();
    t->indexRead = 0;
    return kTableOpenRefused;
  }
  t->accepted = 1;
  return kTableOpenOk;
}

bool ZSSTable::Readable(const ZSSTable* t) {
  return t->accepted != 0 && t->countsWrong.load(std::memory_order_relaxed) == 0;
}

void ZSSTable::Retain(ZSSTable* t) { t->refs.fetch_add(1, std::memory_order_relaxed); }

void ZSSTable::Release(ZSSTable* t) {
  if (t == nullptr) return;
  if (t->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  ZTableHandles::Forget(t);
  if (t->obsoletePath != nullptr) {
    DeleteFilePath(t->obsoletePath);
    ZFree(t->obsoletePath);
  }
  if (t->bloom != nullptr) {
    t->bloom->~ZBloomFilter();
    ZFree(t->bloom);
  }
  ZFree(t->smallest);
  ZFree(t->largest);
  ZFree(t->mayLow);
  ZFree(t->mayHigh);
  ZFree(t->path);
  ZFree(t->index.data);
  ZFree(t);
}

void ZSSTable::MarkObsoleteAndRelease(ZSSTable* t, const char* path) {
  if (t == nullptr) return;
  if (t->obsoletePath == nullptr && path != nullptr) {
    size_t n = std::strlen(path);
    char* copy = (char*)ZAlloc(n + 1);
    if (copy != nullptr) {
      std::memcpy(copy, path, n + 1);
      t->obsoletePath = copy;
    } else if (t->refs.load() <= 1) {
      ZTableHandles::Forget(t);
      DeleteFilePath(path);
    }
  }
  Release(t);
}

bool ZSSTable::SetKeyRange(ZSSTable* t, const uint8_t* smallest, uint32_t sLen, const uint8_t* largest,
                           uint32_t lLen) {
  uint8_t* s = CopyBytes(smallest, sLen);
  uint8_t* l = CopyBytes(largest, lLen);
  if (s == nullptr || l == nullptr) {
    ZFree(s);
    ZFree(l);
    return false;
  }
  ZFree(t->smallest);
  ZFree(t->largest);
  t->smallest = s;
  t->smallestLen = sLen;
  t->largest = l;
  t->largestLen = lLen;
  t->rangeKnown = 1;
  return true;
}

bool ZSSTable::LoadKeyRange(const ZString& dir, ZSSTable* t) {
  if (t->rangeKnown) return true;
  if (Open(dir, t) != kTableOpenOk || !Readable(t) || t->blockCount == 0 || t->entryCount == 0 ||
      t->fileSize < kTableMinSize) {
    return false;
  }
  if (!EnsureTableIndex(t)) return false;
  ZTablePin pin(t);
  if (pin.Handle() == -1) return false;
  uint32_t sLen;
  const uint8_t* s = t->index.FirstKey(0, &sLen);
  uint32_t last = t->index.blockCount - 1;
  uint8_t* block = nullptr;
  uint32_t blockLen = 0;
  if (!ReadTableBlock(pin.Handle(), t->index.BlockOffset(last), t->index.StoredLength(last), &block, &blockLen,
                      t->formatTag)) {
    return false;
  }
  const uint8_t* l = s;
  uint32_t lLen = sLen;
  ZBlockEntry e;
  for (uint32_t pos = 0; ParseBlockEntry(block, blockLen, pos, &e); pos += e.size) {
    l = e.key;
    lLen = e.keyLen;
  }
  bool ok = SetKeyRange(t, s, sLen, l, lLen);
  ZFree(block);
  return ok;
}

// ---- checked reads ----------------------------------------------------------

bool ReadTableFooter(ZSSTable* t) {
  if (t->footerRead) return true;
  ZTablePin pin(t);
  if (pin.Handle() == -1 || t->fileSize < (int64_t)kTableFooterSize) return false;
  uint8_t f[kTableFooterSize];
  if (ReadFileAt(pin.Handle(), f, (int)kTableFooterSize, t->fileSize - kTableFooterSize) != (int)kTableFooterSize) {
    return false;
  }
  if (std::memcmp(f + 12, kFooterMagicPlain, 4) == 0) t->formatTag = kFormatPlain;
  else if (std::memcmp(f + 12, kFooterMagicTyped, 4) == 0) t->formatTag = kFormatTyped;
  else return false;
  t->bloomOffset = LsmLoad32(f);
  t->bloomLength = LsmLoad32(f + 4);
  t->indexOffset = LsmLoad32(f + 8);
  t->footerRead = 1;
  return true;
}

namespace {

// The index region [indexOffset, fileSize - 16) in a fresh buffer, when it
// lies inside the file and within the format's limit.
uint8_t* ReadIndexRegion(int32_t handle, uint32_t indexOffset, int64_t fileSize, uint32_t* length) {
  if (indexOffset < kTableHeaderSize || (int64_t)indexOffset >= fileSize - kTableFooterSize) return nullptr;
  int64_t region = fileSize - kTableFooterSize - indexOffset;
  if (region > (int64_t)kMaxIndexRegion) return nullptr;
  uint32_t L = (uint32_t)region;
  uint8_t* buf = (uint8_t*)ZAlloc(L);
  if (buf == nullptr) return nullptr;
  if (ReadFileAt(handle, buf, (int)L, indexOffset) != (int)L) {
    ZFree(buf);
    return nullptr;
  }
  *length = L;
  return buf;
}

// The entries lie back to back from the start of the index to the offsets,
// and name blocks that lie back to back from the end of the header: an
// offset or a block count that disagrees with them is damage.
bool IndexChecks(const uint8_t* buf, uint32_t L, uint32_t blockCount, uint32_t indexOffset) {
  if (blockCount == 0 || (uint64_t)blockCount * 4 >= L) return false;
  uint32_t indexLen = L - 4 * blockCount;
  uint64_t entryAt = 0;
  uint64_t blockAt = kTableHeaderSize;
  for (uint32_t i = 0; i < blockCount; i++) {
    uint32_t off = LsmLoad32(buf + indexLen + 4 * i);
    if (off != entryAt || (uint64_t)off + kIndexEntryHead > indexLen) return false;
    const uint8_t* e = buf + off;
    uint32_t keyLen = LsmLoad32(e + 8);
    if ((uint64_t)off + kIndexEntryHead + keyLen > indexLen) return false;
    if (LsmLoad32(e) != blockAt || LsmLoad32(e + 4) == 0) return false;
    blockAt += LsmLoad32(e + 4);
    if (blockAt > indexOffset) return false;
    entryAt = (uint64_t)off + kIndexEntryHead + keyLen;
  }
  return entryAt == indexLen;
}

bool TakeIndex(uint8_t* buf, uint32_t L, uint32_t blockCount, uint32_t indexOffset, ZTableIndex* out) {
  if (!IndexChecks(buf, L, blockCount, indexOffset)) {
    ZFree(buf);
    return false;
  }
  out->data = buf;
  out->indexLen = L - 4 * blockCount;
  out->blockCount = blockCount;
  return true;
}

}  // namespace

bool ReadTableIndex(int32_t handle, uint32_t indexOffset, uint32_t blockCount, int64_t fileSize, ZTableIndex* out) {
  if (blockCount == 0) return false;
  uint32_t L = 0;
  uint8_t* buf = ReadIndexRegion(handle, indexOffset, fileSize, &L);
  return buf != nullptr && TakeIndex(buf, L, blockCount, indexOffset, out);
}

bool RecoverTableIndex(int32_t handle, uint32_t indexOffset, int64_t fileSize, ZTableIndex* out) {
  uint32_t L = 0;
  uint8_t* buf = ReadIndexRegion(handle, indexOffset, fileSize, &L);
  if (buf == nullptr) return false;
  // After n entries the walk stands at `at`; the offsets would begin at
  // L - 4n. The walk moves on by at least 12 bytes an entry while that point
  // moves back by 4, so they meet at most once.
  uint64_t at = 0;
  uint32_t n = 0;
  while (at + 4ull * n < L) {
    if (at + kIndexEntryHead > L) break;
    at += kIndexEntryHead + (uint64_t)LsmLoad32(buf + at + 8);
    n++;
  }
  if (at + 4ull * n != L) {
    ZFree(buf);
    return false;
  }
  return TakeIndex(buf, L, n, indexOffset, out);
}

bool EnsureTableIndex(ZSSTable* t) {
  if (t->indexRead) return true;
  ZTablePin pin(t);
  if (pin.Handle() == -1 || !ReadTableFooter(t)) return false;
  if (!ReadTableIndex(pin.Handle(), t->indexOffset, t->blockCount, t->fileSize, &t->index)) return false;
  t->indexRead = 1;
  return true;
}

bool DecodeTableBlock(const uint8_t* stored, uint32_t storedLen, uint8_t formatTag, const uint8_t** out,
                      uint32_t* outLen, uint8_t** owned) {
  *owned = nullptr;
  uint32_t trailer = formatTag >= kFormatTyped ? 5 : 4;
  if (storedLen <= trailer || storedLen > kMaxStoredBlock) return false;
  uint32_t bodyLen = storedLen - trailer;
  uint8_t type = trailer == 5 ? stored[bodyLen] : (uint8_t)kBlockRaw;
  if (LsmLoad32(stored + storedLen - 4) != Crc32c(stored, (int)bodyLen, 0)) return false;
  if (type == kBlockRaw) {
    *out = stored;
    *outLen = bodyLen;
    return true;
  }
  uint8_t* raw = nullptr;
  uint32_t rawLen = 0;
  bool ok = false;
  if (type == kBlockSnappy) {
    uint32_t prefix = 0;
    if (SnappyReadLength(stored, bodyLen, &rawLen, &prefix) && rawLen != 0 && rawLen <= kMaxStoredBlock &&
        (uint64_t)rawLen <= kSnappyMaxExpansion * (bodyLen - prefix)) {
      raw = (uint8_t*)ZAlloc(rawLen);
      ok = raw != nullptr && SnappyDecodeElements(stored + prefix, bodyLen - prefix, raw, rawLen);
    }
  } else if (type == kBlockLz4 && bodyLen >= 4) {
    rawLen = LsmLoad32(stored);
    if (rawLen != 0 && rawLen <= kMaxStoredBlock) {
      raw = (uint8_t*)ZAlloc(rawLen);
      ok = raw != nullptr && LZ4DecodeInto(stored + 4, bodyLen - 4, raw, rawLen);
    }
  }
  if (!ok) {
    ZFree(raw);
    return false;
  }
  *out = raw;
  *outLen = rawLen;
  *owned = raw;
  return true;
}

bool ReadTableBlock(int32_t handle, uint32_t blockOffset, uint32_t storedLen, uint8_t** out, uint32_t* outLen,
                    uint8_t formatTag) {
  if (storedLen > kMaxStoredBlock) return false;
  uint8_t* buf = (uint8_t*)ZAlloc(storedLen ? storedLen : 1);
  if (buf == nullptr) return false;
  if (ReadFileAt(handle, buf, (int)storedLen, blockOffset) != (int)storedLen) {
    ZFree(buf);
    return false;
  }
  const uint8_t* block = nullptr;
  uint8_t* decoded = nullptr;
  if (!DecodeTableBlock(buf, storedLen, formatTag, &block, outLen, &decoded)) {
    ZFree(buf);
    return false;
  }
  if (decoded != nullptr) {
    ZFree(buf);
    *out = decoded;
  } else {
    *out = buf;  // a raw block is the front of the stored bytes
  }
  return true;
}

// ---- point lookup -----------------------------------------------------------

int TableGet(const ZString& dir, ZBlockCache* cache, ZSSTable* t, const uint8_t* key, uint32_t keyLen,
             uint64_t readSeq, uint8_t* type, ZByteArray* value) {
  // A known range is the one the writer or a whole read of the table gave:
  // a key outside it is not there, whatever has happened to the file since.
  if (t->rangeKnown && (LsmKeyCompare(key, keyLen, t->smallest, t->smallestLen) < 0 ||
                        LsmKeyCompare(key, keyLen, t->largest, t->largestLen) > 0)) {
    return kTableGetMissing;
  }
  const int opened = ZSSTable::Open(dir, t);
  if (opened == kTableOpenNoHandle) return kTableGetNoHandle;
  if (opened != kTableOpenOk || !ZSSTable::Readable(t)) {
    // A damaged table costs only the keys it may hold.
    bool lacked = false;
    if (ZSSTable::MayHold(t, key, keyLen, &lacked)) return kTableGetError;
    return lacked ? kTableGetNoHandle : kTableGetMissing;
  }
  // The range of a table reopened from the manifest, loaded once: a key
  // outside it passes the table by without its filter or index.
  if (!t->rangeKnown && ZSSTable::LoadKeyRange(dir, t) &&
      (LsmKeyCompare(key, keyLen, t->smallest, t->smallestLen) < 0 ||
       LsmKeyCompare(key, keyLen, t->largest, t->largestLen) > 0)) {
    return kTableGetMissing;
  }
  // The file is pinned only for the reads themselves: a lookup that its
  // filter or the block cache answers takes no handle at all.
  if (!ReadTableFooter(t)) return kTableGetError;
  if (!t->bloomTried) {
    ZTablePin pin(t);
    if (pin.Handle() == -1) return pin.LackedHandles() ? kTableGetNoHandle : kTableGetError;
    t->bloomTried = 1;
    if (t->bloomLength >= 1 && t->bloomLength <= kMaxBloomLength &&
        (uint64_t)t->bloomOffset + t->bloomLength <= t->indexOffset &&
        (int64_t)t->indexOffset <= t->fileSize - kTableFooterSize) {
      uint8_t* bits = (uint8_t*)ZAlloc(t->bloomLength);
      if (bits != nullptr &&
          ReadFileAt(pin.Handle(), bits, (int)t->bloomLength, t->bloomOffset) == (int)t->bloomLength) {
        void* mem = ZAlloc(sizeof(ZBloomFilter));
        if (mem != nullptr) {
          ZBloomFilter* f = new (mem) ZBloomFilter();
          if (f->Load(bits, t->bloomLength)) {
            t->bloom = f;
          } else {
            f->~ZBloomFilter();
            ZFree(mem);
          }
        }
      }
      ZFree(bits);
    }
  }
  if (t->bloom != nullptr && !t->bloom->MayContain(key, keyLen)) return kTableGetMissing;
  if (!t->indexRead) {
    ZTablePin pin(t);
    if (pin.Handle() == -1) return pin.LackedHandles() ? kTableGetNoHandle : kTableGetError;
    if (!EnsureTableIndex(t)) return kTableGetError;
  }

  const ZTableIndex& idx = t->index;
  uint32_t first = idx.FirstBlockAtOrAfter(key, keyLen);
  uint32_t start = first == 0 ? 0 : first - 1;
  if (start == 0) {
    uint32_t fl;
    const uint8_t* fk = idx.FirstKey(0, &fl);
    if (LsmKeyCompare(fk, fl, key, keyLen) > 0) return kTableGetMissing;
  }
  constexpr int kScanOn = -3;
  for (uint32_t b = start; b < idx.blockCount; b++) {
    if (b > start) {
      uint32_t fl;
      const uint8_t* fk = idx.FirstKey(b, &fl);
      if (LsmKeyCompare(fk, fl, key, keyLen) > 0) return kTableGetMissing;
    }
    uint32_t off = idx.BlockOffset(b);
    const uint8_t* block = nullptr;
    uint32_t blockLen = 0;
    uint8_t* owned = nullptr;
    if (cache != nullptr) block = cache->Lookup(t->number, off, &blockLen);
    if (block == nullptr) {
      ZTablePin pin(t);
      if (pin.Handle() == -1) return pin.LackedHandles() ? kTableGetNoHandle : kTableGetError;
      if (!ReadTableBlock(pin.Handle(), off, idx.StoredLength(b), &owned, &blockLen, t->formatTag)) {
        return kTableGetError;
      }
      block = owned;
      // Once the cache owns the block it stays valid while the store lock is held.
      if (cache != nullptr && cache->Insert(t->number, off, owned, blockLen)) owned = nullptr;
    }
    int result = kScanOn;
    ZBlockEntry e;
    for (uint32_t pos = 0; ParseBlockEntry(block, blockLen, pos, &e); pos += e.size) {
      int c = LsmKeyCompare(e.key, e.keyLen, key, keyLen);
      if (c > 0) {
        result = kTableGetMissing;
        break;
      }
      if (c == 0 && e.seq <= readSeq) {
        *type = e.type;
        if (e.valueLen == 0) {
          *value = ZByteArray();
          result = kTableGetFound;
        } else {
          *value = ZByteArray(e.value, (int)e.valueLen);
          result = (uint32_t)value->Size() == e.valueLen ? kTableGetFound : kTableGetMissing;
        }
        break;
      }
    }
    ZFree(owned);
    if (result != kScanOn) return result;
  }
  return kTableGetMissing;
}

// ---- what a damaged table may hold ------------------------------------------

namespace {

bool SetBound(uint8_t** to, uint32_t* toLen, const uint8_t* key, uint32_t len) {
  uint8_t* copy = CopyBytes(key, len);
  if (copy == nullptr) return false;
  ZFree(*to);
  *to = copy;
  *toLen = len;
  return true;
}

// The first and the last key of a block that reads back whole; false for a
// block that fails its check, holds no entry or ends in bytes that are none.
bool BlockEnds(int32_t handle, const ZTableIndex& idx, uint32_t b, uint8_t formatTag, uint8_t** bytes,
               ZBlockEntry* firstOut, ZBlockEntry* lastOut) {
  uint32_t len = 0;
  *bytes = nullptr;
  if (!ReadTableBlock(handle, idx.BlockOffset(b), idx.StoredLength(b), bytes, &len, formatTag)) return false;
  ZBlockEntry e;
  uint32_t pos = 0;
  uint32_t n = 0;
  for (; ParseBlockEntry(*bytes, len, pos, &e); pos += e.size) {
    if (n++ == 0) *firstOut = e;
    *lastOut = e;
  }
  return n != 0 && pos == len;
}

// Works the bounds out on an open handle; false leaves every key possible.
bool BoundsFromFile(ZSSTable* t, int32_t h) {
  int64_t size = FileSizeOfHandle(h);
  if (size < (int64_t)kTableMinSize) return false;
  uint8_t f[kTableFooterSize];
  if (ReadFileAt(h, f, (int)kTableFooterSize, size - kTableFooterSize) != (int)kTableFooterSize) return false;
  uint8_t tag;
  if (std::memcmp(f + 12, kFooterMagicPlain, 4) == 0) tag = kFormatPlain;
  else if (std::memcmp(f + 12, kFooterMagicTyped, 4) == 0) tag = kFormatTyped;
  else return false;
  ZTableIndex idx;
  if (!RecoverTableIndex(h, LsmLoad32(f + 8), size, &idx)) return false;
  bool ok = true;
  // The index's first keys ascend, as the writer cuts blocks.
  for (uint32_t b = 1; ok && b < idx.blockCount; b++) {
    uint32_t pl, cl;
    const uint8_t* pk = idx.FirstKey(b - 1, &pl);
    const uint8_t* ck = idx.FirstKey(b, &cl);
    ok = LsmKeyCompare(pk, pl, ck, cl) <= 0;
  }
  uint32_t lowLen = 0;
  const uint8_t* low = ok ? idx.FirstKey(0, &lowLen) : nullptr;
  uint8_t* bytes = nullptr;
  ZBlockEntry first{};
  ZBlockEntry last{};
  // A first block that reads back must begin with the key the index gives
  // it, or the index itself is damaged and bounds nothing.
  const bool firstWhole = ok && BlockEnds(h, idx, 0, tag, &bytes, &first, &last);
  if (firstWhole) ok = LsmKeyCompare(first.key, first.keyLen, low, lowLen) == 0;
  const uint32_t lastBlock = idx.blockCount - 1;
  bool highKnown = false;
  if (ok && lastBlock != 0) {
    ZFree(bytes);
    uint32_t fl;
    const uint8_t* fk = idx.FirstKey(lastBlock, &fl);
    if (BlockEnds(h, idx, lastBlock, tag, &bytes, &first, &last)) {
      ok = LsmKeyCompare(first.key, first.keyLen, fk, fl) == 0;
      // A block whose entries do not ascend bounds nothing above.
      highKnown = ok && LsmKeyCompare(last.key, last.keyLen, fk, fl) >= 0;
    }
  } else {
    // The one block read back: last is its last entry.
    highKnown = firstWhole && ok && LsmKeyCompare(last.key, last.keyLen, low, lowLen) >= 0;
  }
  ok = ok && SetBound(&t->mayLow, &t->mayLowLen, low, lowLen) &&
       (!highKnown || SetBound(&t->mayHigh, &t->mayHighLen, last.key, last.keyLen));
  ZFree(bytes);
  ZFree(idx.data);
  if (!ok) return false;
  t->mayHighKnown = highKnown ? 1 : 0;
  return true;
}

}  // namespace

bool ZSSTable::LoadPossibleRange(ZSSTable* t, bool* lacked) {
  *lacked = false;
  if (t->mayState != kMayUnknown) return true;
  ZTablePin pin(t);
  if (pin.Handle() == -1) {
    *lacked = pin.LackedHandles();
    if (*lacked) return false;
    t->mayState = kMayAnyKey;  // the file does not open at all
    return true;
  }
  t->mayState = BoundsFromFile(t, pin.Handle()) ? kMayBounded : kMayAnyKey;
  return true;
}

bool ZSSTable::MayHold(ZSSTable* t, const uint8_t* key, uint32_t keyLen, bool* lacked) {
  if (!LoadPossibleRange(t, lacked)) return false;
  if (t->mayState == kMayAnyKey) return true;
  if (LsmKeyCompare(key, keyLen, t->mayLow, t->mayLowLen) < 0) return false;
  return !t->mayHighKnown || LsmKeyCompare(key, keyLen, t->mayHigh, t->mayHighLen) <= 0;
}

}  // namespace zulvar
