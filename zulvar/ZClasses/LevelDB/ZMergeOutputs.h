// The output side of a merge: the tables written so far and the one being
// written, each ended by the caller past the split size.
#pragma once

#include <cstdint>

#include "ZClasses/Core/ZString.h"
#include "ZClasses/LevelDB/ZMergeSource.h"
#include "ZClasses/LevelDB/ZSSTable.h"
#include "ZClasses/LevelDB/ZTableWriter.h"

namespace zulvar {

// The tables a merge has written so far and the one it is writing. Runs
// without the store lock; the caller takes each table's file number.
struct MergeOutputs {
  MergeOutputs(const ZString& d, uint32_t c) : dir(d), compression(c) {}

  const ZString& dir;
  const uint32_t compression;
  uint32_t level = 1;  // of the tables written
  ZSSTable** tables = nullptr;  // finished, in key order
  uint32_t count = 0;
  uint32_t cap = 0;
  uint64_t bytes = 0;
  ZTableWriter* writer = nullptr;
  uint64_t number = 0;  // the table being written
  KeyBuffer firstKey;
  KeyBuffer lastKey;

  ~MergeOutputs() {
    delete writer;
    ZFree(tables);
  }

  // Starts the table numbered fileNumber, whose first key is key.
  bool StartTable(uint64_t fileNumber, const uint8_t* key, uint32_t keyLen, bool* oom);

  // Finishes the table being written and records it (at `level`, with its
  // key range). On failure the writer stays for its error text.
  bool FinishTable(bool* oom);

  // Deletes every table written (the merge did not commit).
  void Discard();

  // The tables are the store's now (the new list holds them).
  void Keep() { count = 0; }
};

}  // namespace zulvar
