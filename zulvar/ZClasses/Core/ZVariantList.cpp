/*
 * Keeps each element as a tag and a raw pointer that carries one counted reference. Appending
 * takes that reference from the caller's text or bytes, and reading shares it once more for the
 * returned value. Removing, clearing and the last Release pass elements to DestroyElement, which
 * gives the reference back according to the tag.
 */
#include "ZClasses/Core/ZVariantList.h"

#include <new>

#include "ZClasses/Core/ZAlloc.h"
#include "ZClasses/Core/ZTagMap.h"
#include "ZClasses/Core/ZWString.h"

namespace zulvar {

// A 32-bit count and the element array: one 32-byte object.
static_assert(sizeof(ZVariantList) == 32, "list object layout");

ZVariantList* ZVariantList::Create(uint32_t capacity) {
  if (capacity > kMaxCapacity) return nullptr;
  if (capacity == 0) capacity = 1;
  void* raw = ZAlloc(sizeof(ZVariantList));
  if (raw == nullptr) return nullptr;
  ZVariantList* list = new (raw) ZVariantList();
  if (!list->items_.Init(sizeof(ZVariantElement), capacity)) {
    // The list sits in raw ZAlloc memory, so it is destroyed by hand before the memory is freed.
    list->~ZVariantList();
    ZFree(raw);
    return nullptr;
  }
  return list;
}

void ZVariantList::Release() {
  if (--refs_ > 0) return;
  // Elements go while the storage still exists; the array holds plain pointers and cannot drop
  // their references itself.
  Clear();
  items_.FreeItems();
  this->~ZVariantList();
  ZFree(this);
}

bool ZVariantList::Append(int32_t tag, void* pointer) {
  ZVariantElement element{tag, pointer};
  return items_.Push(&element);
}

void ZVariantList::AppendString(ZString text) {
  bool ok;
  char* ref = ZTakeStringRef(text, &ok);
  if (!ok) return;
  // A failed push leaves the new reference without an owner, so it is dropped here.
  if (!Append(kTagString, ref)) ZDropStringRef(ref);
}

void ZVariantList::AppendBytes(const ZByteArray& bytes) {
  bool ok;
  uint8_t* ref = ZTakeBytesRef(bytes, &ok);
  if (!ok) return;
  if (!Append(kTagBytes, ref)) ZDropBytesRef(ref);
}

const ZVariantElement* ZVariantList::ElementAt(uint32_t index) const {
  if (index >= items_.Count()) return nullptr;
  return static_cast<const ZVariantElement*>(items_.ItemAt(static_cast<int>(index)));
}

ZString ZVariantList::StringAt(uint32_t index) const {
  const ZVariantElement* e = ElementAt(index);
  if (e == nullptr || e->tag != kTagString) return ZString();
  return ZStringFromRef(static_cast<char*>(e->pointer));
}

ZByteArray ZVariantList::BytesAt(uint32_t index) const {
  const ZVariantElement* e = ElementAt(index);
  if (e == nullptr || e->tag != kTagBytes) return ZByteArray();
  return ZBytesFromRef(static_cast<uint8_t*>(e->pointer));
}

int32_t ZVariantList::TagAt(uint32_t index) const {
  const ZVariantElement* e = ElementAt(index);
  return e == nullptr ? kTagAbsent : e->tag;
}

void ZVariantList::RemoveAt(uint32_t index) {
  const ZVariantElement* e = ElementAt(index);
  if (e == nullptr) return;
  // Copied out first, because e points into the array and RemoveRange moves the later elements
  // over that slot.
  ZVariantElement gone = *e;
  items_.RemoveRange(index, 1);
  DestroyElement(gone);
}

void ZVariantList::Clear() {
  uint32_t n = items_.Count();
  for (uint32_t i = 0; i < n; i++) {
    DestroyElement(*static_cast<const ZVariantElement*>(items_.ItemAt(static_cast<int>(i))));
  }
  items_.Clear();
}

void ZVariantList::DestroyElement(const ZVariantElement& element) {
  // A null pointer stands for the null string or array and holds no reference.
  if (element.pointer == nullptr) return;
  switch (element.tag) {
    case kTagWString: ZDropWStringRef(static_cast<char16_t*>(element.pointer)); break;
    case kTagString: ZDropStringRef(static_cast<char*>(element.pointer)); break;
    case kTagBytes: ZDropBytesRef(static_cast<uint8_t*>(element.pointer)); break;
    // Only this list's reference goes; a nested list or map with other holders lives on.
    case kTagList: static_cast<ZVariantList*>(element.pointer)->Release(); break;
    case kTagMap: static_cast<ZTagMap*>(element.pointer)->Release(); break;
    default: break;
  }
}

}  // namespace zulvar
