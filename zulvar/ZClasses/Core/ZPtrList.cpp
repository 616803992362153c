/*
 * Appends nodes at the tail in constant time and frees them from the head, releasing each held
 * pointer by the kind stored beside it.
 */
#include "ZClasses/Core/ZPtrList.h"

#include <new>

#include "ZClasses/Core/ZAlloc.h"

namespace zulvar {
namespace {

// Any kind not listed here, kPtrNotOwned included, leaves the pointer alone.
void ReleaseByKind(void* p, int kind) {
  if (!p) return;
  if (kind == kPtrZFree || kind == kPtrZFreeAlt) ZFree(p);
  else if (kind == kPtrDelete) ::operator delete(p);
}

}  // namespace

void ZPtrList::Init() {
  head = nullptr;
  tail = nullptr;
  count = 0;
}

ZPtrListNode* ZPtrList::Add(void* p, int value, int kind) {
  ZPtrListNode* n = static_cast<ZPtrListNode*>(ZAlloc(sizeof(ZPtrListNode)));
  if (!n) {
    ReleaseByKind(p, kind);
    return nullptr;
  }
  n->next = nullptr;
  n->ptr = p;
  n->value = value;
  n->kind = kind;
  if (tail) tail->next = n;
  else head = n;
  tail = n;
  ++count;
  return n;
}

ZPtrListNode* ZPtrList::Push(void* p) { return Add(p, 0, kPtrNotOwned); }

void ZPtrList::FreeAll() {
  ZPtrListNode* n = head;
  while (n) {
    ZPtrListNode* next = n->next;
    ReleaseByKind(n->ptr, n->kind);
    ZFree(n);
    n = next;
  }
  Init();
}

}  // namespace zulvar
