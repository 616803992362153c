// ZVariantList: reference-counted list of tagged elements (texts, byte
// buffers, nested lists and tag maps) in insertion order. Key lists, member
// lists, the key-value engine's table and open-path lists use it.
//
// Not synchronised, and the reference count is a plain integer: a list
// belongs to one thread at a time, and an owner that shares it guards every
// use, AddRef and Release included, with its own lock.
#pragma once

#include <cstdint>

#include "ZClasses/Core/ZArray.h"
#include "ZClasses/Core/ZByteArray.h"
#include "ZClasses/Core/ZString.h"
#include "ZClasses/Core/ZValueTags.h"

namespace zulvar {

// One element: a tag (ZValueTags.h) and one pointer holding one reference.
struct ZVariantElement {
  int32_t tag;
  void* pointer;
};
static_assert(sizeof(ZVariantElement) == 16, "elements are 16 bytes");

class ZVariantList {
 public:
  static constexpr uint32_t kMaxCapacity = 0x3FFFFFF;

  // A new list with reference count 1 and room for capacity elements (0
  // counts as 1); null above kMaxCapacity or when memory runs out.
  static ZVariantList* Create(uint32_t capacity);

  // Drops one reference; at 0 or below every element is destroyed in order
  // and the list is freed.
  void Release();
  // One more reference for a second holder (each holder releases once).
  void AddRef() { refs_++; }
  int32_t RefCount() const { return refs_; }

  uint32_t Count() const { return items_.Count(); }

  // Appends a tag-12 element sharing the text's buffer (null for the null
  // string). When the storage cannot grow the list is unchanged: callers that
  // must know compare Count() before and after.
  void AppendString(ZString text);
  // Appends a tag-13 element sharing the bytes' buffer.
  void AppendBytes(const ZByteArray& bytes);

  // Shared copies that outlive the list; empty when the index is out of range
  // or the element has another tag.
  ZString StringAt(uint32_t index) const;
  ZByteArray BytesAt(uint32_t index) const;
  // The element's tag, kTagAbsent out of range.
  int32_t TagAt(uint32_t index) const;

  // Destroys the element and moves the later ones down; nothing out of range.
  void RemoveAt(uint32_t index);
  // Destroys every element; the storage stays allocated.
  void Clear();

  // Releases what an element holds according to its tag.
  static void DestroyElement(const ZVariantElement& element);

 private:
  ZVariantList() = default;
  ~ZVariantList() = default;
  bool Append(int32_t tag, void* pointer);
  const ZVariantElement* ElementAt(uint32_t index) const;

  int32_t refs_ = 1;
  ZArray items_;
};

}  // namespace zulvar
