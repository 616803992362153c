// Fuzz target for the key-value engine's table reader: any bytes as a table
// file are opened (header, footer and the counts' cross-checks), indexed,
// looked up, ranged and walked block by block without reading or writing
// out of bounds. A table the open accepts has counts that agree with its
// index: at least one block, at least as many entries as blocks, and exactly
// one index entry per block; its index, found again without the header's
// count, is the same. A refused table's possible range (from what of it
// reads back) is worked out and never runs backwards.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "ZClasses/Core/ZAlloc.h"
#include "ZClasses/LevelDB/ZLsmBytes.h"
#include "ZClasses/LevelDB/ZSSTable.h"
#include "ZClasses/LevelDB/ZTableHandles.h"

using namespace zulvar;

namespace {

std::string& Dir() {
  static std::string dir;
  return dir;
}

void RemoveDir() {
  if (Dir().empty()) return;
  unlink((Dir() + "/000001.sst").c_str());
  rmdir(Dir().c_str());
}

bool WriteTable(const uint8_t* data, size_t size) {
  if (Dir().empty()) {
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/fuzz_lsm_table.XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) return false;
    Dir() = pattern;
    atexit(RemoveDir);
  }
  FILE* f = std::fopen((Dir() + "/000001.sst").c_str(), "wb");
  if (f == nullptr) return false;
  bool ok = std::fwrite(data, 1, size, f) == size;
  return std::fclose(f) == 0 && ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20) || !WriteTable(data, size)) return 0;
  const ZString dir(Dir().c_str());
  ZSSTable* t = ZSSTable::Create(1, size > 0 && (data[size - 1] & 1) ? 1 : 0);
  if (t == nullptr) return 0;
  if (ZSSTable::Open(dir, t) == kTableOpenOk) {
    ZTablePin pin(t);
    if (t->blockCount == 0 || t->entryCount < t->blockCount) __builtin_trap();
    if (EnsureTableIndex(t)) {
      if (t->index.blockCount != t->blockCount) __builtin_trap();
      // The index found without the header's count is the same one.
      ZTableIndex found;
      if (pin.Handle() != -1 && (!RecoverTableIndex(pin.Handle(), t->indexOffset, t->fileSize, &found) ||
                                 found.blockCount != t->blockCount)) {
        __builtin_trap();
      }
      ZFree(found.data);
      for (uint32_t b = 0; b < t->index.blockCount; b++) {
        uint8_t* block = nullptr;
        uint32_t len = 0;
        if (pin.Handle() == -1 || !ReadTableBlock(pin.Handle(), t->index.BlockOffset(b), t->index.StoredLength(b), &block, &len,
                            t->formatTag)) {
          continue;
        }
        ZBlockEntry e;
        for (uint32_t pos = 0; ParseBlockEntry(block, len, pos, &e); pos += e.size) {
        }
        ZFree(block);
      }
      uint32_t firstLen = 0;
      const uint8_t* first = t->index.FirstKey(0, &firstLen);
      uint8_t type = 0;
      ZByteArray value;
      if (firstLen != 0) TableGet(dir, nullptr, t, first, firstLen, ~0ull, &type, &value);
    }
    ZSSTable::LoadKeyRange(dir, t);
  }
  uint8_t type = 0;
  ZByteArray value;
  TableGet(dir, nullptr, t, (const uint8_t*)"key", 3, ~0ull, &type, &value);
  // A refused table's possible range, from what of it reads.
  bool lacked = false;
  if (!ZSSTable::Readable(t) && ZSSTable::LoadPossibleRange(t, &lacked) && t->mayState == kMayBounded) {
    if (t->mayHighKnown && LsmKeyCompare(t->mayHigh, t->mayHighLen, t->mayLow, t->mayLowLen) < 0) __builtin_trap();
    ZSSTable::MayHold(t, t->mayLow, t->mayLowLen, &lacked);
  }
  ZSSTable::Release(t);
  return 0;
}
