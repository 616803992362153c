// The store's ordered list of table references: newest level-0 tables first,
// then the compaction output, then deeper levels. A list that replaces another
// after a flush or compaction shares the same records; only records that leave
// the store are released.
#pragma once

#include <cstdint>

#include "ZClasses/LevelDB/ZSSTable.h"

namespace zulvar {

struct ZSSTableList {
  ZSSTable** items;
  uint32_t count;
  uint32_t cap;

  // Null when memory runs out; capacity 0 counts as 1.
  static ZSSTableList* Create(uint32_t capacity);
  // Frees the list; its records are untouched.
  static void Free(ZSSTableList* list);
  // Releases every record, then frees the list.
  static void ReleaseAll(ZSSTableList* list);
  // Appends without taking a reference; false when memory runs out.
  bool Append(ZSSTable* t);
};

}  // namespace zulvar
