/*
 * Keeps table pointers in a growable array: Append stores a pointer without touching its count,
 * and ReleaseAll later drops one reference per filled slot.
 */
#include "ZClasses/LevelDB/ZSSTableList.h"

#include <cstring>

#include "ZClasses/Core/ZAlloc.h"

namespace zulvar {

ZSSTableList* ZSSTableList::Create(uint32_t capacity) {
  if (capacity == 0) capacity = 1;
  ZSSTableList* l = (ZSSTableList*)ZAlloc(sizeof(ZSSTableList));
  if (l == nullptr) return nullptr;
  l->items = (ZSSTable**)ZAlloc((size_t)capacity * sizeof(ZSSTable*));
  if (l->items == nullptr) {
    ZFree(l);
    return nullptr;
  }
  l->count = 0;
  l->cap = capacity;
  return l;
}

void ZSSTableList::Free(ZSSTableList* list) {
  if (list == nullptr) return;
  ZFree(list->items);
  ZFree(list);
}

void ZSSTableList::ReleaseAll(ZSSTableList* list) {
  if (list == nullptr) return;
  // A table appended twice is released twice, so each slot needs its own reference.
  for (uint32_t i = 0; i < list->count; i++) ZSSTable::Release(list->items[i]);
  Free(list);
}

bool ZSSTableList::Append(ZSSTable* t) {
  if (t == nullptr) return false;
  if (count == cap) {
    // The 64-bit product cannot wrap; a full list of 4 grows to 8.
    uint64_t n = (uint64_t)cap * 2;
    if (n > 0x10000000) return false;
    ZSSTable** p = (ZSSTable**)ZAlloc((size_t)n * sizeof(ZSSTable*));
    // The old array is still in place here, so the list stays usable.
    if (p == nullptr) return false;
    std::memcpy(p, items, (size_t)count * sizeof(ZSSTable*));
    ZFree(items);
    items = p;
    cap = (uint32_t)n;
  }
  items[count++] = t;
  return true;
}

}  // namespace zulvar
