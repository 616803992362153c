// Rebuilding the memtable from the write-ahead log at Open, and the check that
// keeps the store away from directories of another store's layout.
#include <cstring>

#include "ZClasses/LevelDB/ZLevelDBEngine.h"
#include "ZClasses/LevelDB/ZLsmBytes.h"
#include "ZClasses/LevelDB/ZLsmFiles.h"

namespace zulvar {

namespace {
constexpr uint32_t kBatchRecordHead = 9;  // type, u32 key length, u32 value length
}  // namespace

bool ZLevelDBEngine::ApplyReplayedWrite(ZLevelDB* s, const uint8_t* key, uint32_t keyLen, const uint8_t* value,
                                        uint32_t valueLen, uint8_t type, uint64_t seq) {
  if (seq > s->lastSequence_) s->lastSequence_ = seq;
  MemEntry* e = MemEntry::Create(key, keyLen, value, valueLen, type, seq);
  if (e == nullptr) return s->Fail("OOM mem entry");
  if (!s->mem_.Insert(e)) {
    MemEntry::Free(e);
    return s->Fail("memtree insert (dup seq?)");
  }
  return true;
}

void ZLevelDBEngine::ReplayCallback(const uint8_t* p, uint32_t length, void* context) {
  ZReplayContext* ctx = (ZReplayContext*)context;
  if (ctx->failed || length == 0) return;
  if (p[0] == kWalBatchTag) {
    if (length < kWalBatchHeader) return;
    uint32_t count = LsmLoad32(p + 1);
    uint64_t base = LsmLoad64(p + 5);
    if (count != 0 && base + (count - 1) < base) return;  // sequences would wrap
    // Every record is checked before any is applied: a batch is all or nothing.
    uint64_t pos = kWalBatchHeader;
    for (uint32_t i = 0; i < count; i++) {
      if (pos + kBatchRecordHead > length) return;
      uint8_t type = p[pos];
      uint32_t k = LsmLoad32(p + pos + 1);
      uint32_t v = LsmLoad32(p + pos + 5);
      if (k == 0 || (type != kLsmTypeValue && type != kLsmTypeDeletion)) return;
      if (type == kLsmTypeDeletion && v != 0) return;
      pos += kBatchRecordHead;
      if (pos + k + v > length) return;
      pos += (uint64_t)k + v;
    }
    pos = kWalBatchHeader;
    for (uint32_t i = 0; i < count; i++) {
      uint8_t type = p[pos];
      uint32_t k = LsmLoad32(p + pos + 1);
      uint32_t v = LsmLoad32(p + pos + 5);
      const uint8_t* key = p + pos + kBatchRecordHead;
      if (!ApplyReplayedWrite(ctx->store, key, k, key + k, v, type, base + i)) {
        ctx->failed = 1;
        return;
      }
      pos += kBatchRecordHead + (uint64_t)k + v;
    }
    return;
  }
  if (length < kWalSingleHeader) return;
  uint8_t type = p[0];
  uint64_t seq = LsmLoad64(p + 1);
  uint32_t k = LsmLoad32(p + 9);
  uint32_t v = LsmLoad32(p + 13);
  if ((uint64_t)kWalSingleHeader + k + v != length) return;
  const uint8_t* key = p + kWalSingleHeader;
  if (!ApplyReplayedWrite(ctx->store, key, k, key + k, v, type, seq)) ctx->failed = 1;
}

bool ZLevelDBEngine::HoldsForeignStore(const ZString& dir) {
  void* listing = OpenDirListing(dir.Data());
  if (listing == nullptr) return false;
  bool foreign = false;
  ZOsDirEntry e;
  while (!foreign && NextDirListing(listing, &e)) {
    const char* name = e.name;
    size_t n = std::strlen(name);
    if (std::strcmp(name, "CURRENT") == 0) foreign = true;
    else if (n > 9 && std::memcmp(name, "MANIFEST-", 9) == 0) foreign = true;
    else if (n > 4 && std::strcmp(name + n - 4, ".ldb") == 0) foreign = true;
  }
  CloseDirListing(listing);
  return foreign;
}

}  // namespace zulvar
