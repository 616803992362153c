// Buffer references held by containers as raw pointers. The containers keep
// exactly one counted reference per element; a buffer with a negative count
// (private, never shared) cannot be counted, so it is copied first.
#include "ZClasses/Core/ZValueTags.h"

#include "ZClasses/Core/ZByteArray.h"
#include "ZClasses/Core/ZString.h"
#include "ZClasses/Core/ZWString.h"

namespace zulvar {
namespace {

// A copy counts a shareable buffer once more and copies a private one into a
// shareable buffer of its own: either way a reference a container can keep.
template <typename Holder, typename Unit>
Unit* TakeRef(const Holder& value, bool* ok) {
  *ok = true;
  if (value.IsNull()) return nullptr;
  Holder shared(value);
  if (shared.IsNull()) {
    *ok = false;
    return nullptr;
  }
  Unit* ref = const_cast<Unit*>(shared.Data());
  shared.ResetToEmpty();  // the reference now belongs to the container
  return ref;
}

template <typename Holder, typename Unit>
Holder FromRef(Unit* ref) {
  if (ref == nullptr) return Holder();
  Holder view;
  view.Attach(ref);     // borrows the container's reference
  Holder out(view);     // shares: one more count
  view.ResetToEmpty();  // give the borrowed reference back untouched
  return out;
}

template <typename Holder, typename Unit>
void DropRef(Unit* ref) {
  if (ref == nullptr) return;
  Holder owner;
  owner.Attach(ref);  // released when owner goes
}

}  // namespace

char* ZTakeStringRef(const ZString& text, bool* ok) { return TakeRef<ZString, char>(text, ok); }

uint8_t* ZTakeBytesRef(const ZByteArray& bytes, bool* ok) { return TakeRef<ZByteArray, uint8_t>(bytes, ok); }

ZString ZStringFromRef(char* ref) { return FromRef<ZString>(ref); }

ZByteArray ZBytesFromRef(uint8_t* ref) { return FromRef<ZByteArray>(ref); }

void ZDropStringRef(char* ref) { DropRef<ZString>(ref); }

void ZDropBytesRef(uint8_t* ref) { DropRef<ZByteArray>(ref); }

void ZDropWStringRef(char16_t* ref) { DropRef<ZWString>(ref); }

}  // namespace zulvar
