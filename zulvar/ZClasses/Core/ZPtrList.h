// ZPtrList: singly linked list of pointers whose nodes remember how the held
// pointer is released. A plain record: the owner calls Init and FreeAll; no
// constructor allocates and no destructor runs. Not synchronised.
#pragma once

#include <cstdint>

namespace zulvar {

// How a node's pointer is released by FreeAll.
enum ZPtrOwnership : int32_t {
  kPtrNotOwned = 0,   // the list does not own it
  kPtrZFree = 1,      // ZFree
  kPtrDelete = 2,     // the global delete (which ends in ZFree; no destructor runs)
  kPtrZFreeAlt = 3,   // ZFree as well
};

struct ZPtrListNode {
  ZPtrListNode* next;
  void* ptr;
  int32_t value;
  int32_t kind;  // ZPtrOwnership
};

struct ZPtrList {
  ZPtrListNode* head = nullptr;
  ZPtrListNode* tail = nullptr;
  int32_t count = 0;

  void Init();
  // Appends a node (value 0, not owned); null on out-of-memory, the pointer
  // untouched.
  ZPtrListNode* Push(void* p);
  // Appends a node; on out-of-memory releases p by its kind and returns null,
  // so an owning caller never leaks it.
  ZPtrListNode* Add(void* p, int value, int kind);
  // Releases every owned pointer by its kind, frees every node, resets.
  void FreeAll();
  void Clear() { FreeAll(); }
  ZPtrListNode* Tail() const { return tail; }
  bool IsEmpty() const { return head == nullptr && tail == nullptr; }
};

}  // namespace zulvar
