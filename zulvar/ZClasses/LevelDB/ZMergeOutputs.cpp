/*
 * Turns the output of a merge into a series of table files. Each StartTable is paired with a
 * FinishTable, and the whole ends in Keep or Discard. FinishTable takes the upper end of the key
 * range from lastKey, which neither of them sets, so the caller must keep it current.
 */
#include "ZClasses/LevelDB/ZMergeOutputs.h"

#include <cstring>
#include <new>

#include "ZClasses/Core/ZAlloc.h"
#include "ZClasses/LevelDB/ZLevelDBEngine.h"
#include "ZClasses/LevelDB/ZLsmFiles.h"

namespace zulvar {

bool MergeOutputs::StartTable(uint64_t fileNumber, const uint8_t* key, uint32_t keyLen, bool* oom) {
  // Room for the finished table is made before its file exists, so FinishTable can append without
  // growing the array.
  if (count == cap) {
    uint32_t n = cap ? cap * 2 : 8;
    ZSSTable** p = (ZSSTable**)ZAlloc((size_t)n * sizeof(ZSSTable*));
    if (p == nullptr) return *oom = true, false;
    if (count != 0) std::memcpy(p, tables, (size_t)count * sizeof(ZSSTable*));
    ZFree(tables);
    tables = p;
    cap = n;
  }
  number = fileNumber;
  writer = new (std::nothrow) ZTableWriter();
  if (writer == nullptr || !firstKey.Assign(key, keyLen)) return *oom = true, false;
  ZString path = LsmNumberedPath(dir, number, "sst");
  return writer->Create(path.Data(), compression, ZTableWriter::kCountAtFinish);
}

bool MergeOutputs::FinishTable(bool* oom) {
  if (!writer->Finish()) return false;
  int64_t size = writer->FileSize();
  delete writer;
  writer = nullptr;
  ZSSTable* t = ZSSTable::Create(number, level);
  if (t == nullptr || !ZSSTable::SetKeyRange(t, firstKey.data, firstKey.len, lastKey.data, lastKey.len)) {
    ZSSTable::Release(t);
    // The file is complete but not yet in tables, so Discard would not find it; it is deleted
    // here.
    DeleteFilePath(LsmNumberedPath(dir, number, "sst").Data());
    return *oom = true, false;
  }
  tables[count++] = t;
  bytes += (uint64_t)size;
  ZLevelDBEngine::CrashPoint("merge.table");
  return true;
}

void MergeOutputs::Discard() {
  if (writer != nullptr) {
    writer->Abandon();
    delete writer;
    writer = nullptr;
  }
  for (uint32_t i = 0; i < count; i++) {
    // The number is read first because the table may be gone after Release.
    uint64_t n = tables[i]->number;
    ZSSTable::Release(tables[i]);
    DeleteFilePath(LsmNumberedPath(dir, n, "sst").Data());
  }
  count = 0;
}

}  // namespace zulvar
