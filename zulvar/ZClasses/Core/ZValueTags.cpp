// Buffer references held by containers as raw pointers. The containers keep
// exactly one counted reference per element; a buffer with a negative count
// (private, never shared) cannot be counted, so it is copied first.
#include "ZClasses/Core/ZValueTags.h"

#include "ZClasses/Core/ZByteArray.h"
#include "ZClasses/Core/ZRefCount.h"
#include "ZClasses/Core/ZString.h"
#include "ZClasses/Core/ZWString.h"

namespace zulvar {

char* ZTakeStringRef(const ZString& text, bool* ok) {
  *ok = true;
  if (text.IsNull()) return nullptr;
  ZString shared;
  if (ZRefLoad(&text.Header()->refs) < 0) {
    shared = ZString(text.Data(), text.Length());
    if (shared.IsNull()) {
      *ok = false;
      return nullptr;
    }
  } else {
    shared = text;
  }
  char* ref = const_cast<char*>(shared.Data());
  shared.ResetToEmpty();  // the reference now belongs to the container
  return ref;
}

uint8_t* ZTakeBytesRef(const ZByteArray& bytes, bool* ok) {
  *ok = true;
  if (bytes.IsNull()) return nullptr;
  ZByteArray shared;
  if (ZRefLoad(&bytes.Header()->refs) < 0) {
    shared = ZByteArray(bytes.Data(), bytes.Size());
    if (shared.IsNull()) {
      *ok = false;
      return nullptr;
    }
  } else {
    shared = bytes;
  }
  uint8_t* ref = shared.MutableData();
  shared.ResetToEmpty();
  return ref;
}

ZString ZStringFromRef(char* ref) {
  if (ref == nullptr) return ZString();
  ZString view;
  view.Attach(ref);      // borrows the container's reference
  ZString out(view);     // shares: one more count
  view.ResetToEmpty();   // give the borrowed reference back untouched
  return out;
}

ZByteArray ZBytesFromRef(uint8_t* ref) {
  if (ref == nullptr) return ZByteArray();
  ZByteArray view;
  view.Attach(ref);
  ZByteArray out(view);
  view.ResetToEmpty();
  return out;
}

void ZDropStringRef(char* ref) {
  if (ref == nullptr) return;
  ZString owner;
  owner.Attach(ref);  // released when owner goes
}

void ZDropBytesRef(uint8_t* ref) {
  if (ref == nullptr) return;
  ZByteArray owner;
  owner.Attach(ref);
}

void ZDropWStringRef(char16_t* ref) {
  if (ref == nullptr) return;
  ZWString owner;
  owner.Attach(ref);
}

}  // namespace zulvar
