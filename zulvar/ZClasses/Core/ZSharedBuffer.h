// ZSharedBuffer: the copy-on-write rule of the counted buffers (ZString,
// ZWString, ZByteArray), written once. A holder keeps one pointer to the units
// of a buffer whose header, right in front of them, starts with the signed
// 32-bit count `refs`:
//   1 or more  shared by that many holders; changed only atomically
//   negative   never shared: a private buffer, which every copy copies, or
//              the type's shared empty buffer (-1), never written, counted
//              or freed
// A holder writes in place only when its buffer is unique: not the shared
// empty one and a count below 2. Any other writer takes a buffer of its own.
//
// Layout (CRTP) is the buffer type's own helper and supplies:
//   Unit* Empty()                    units of its shared empty buffer
//   int Length(const Header*)        units in use
//   int Room(const Header*)          units a unique holder may write in place
//   Unit* NewBuffer(int n)           count 1, room for n units; null on
//                                    failure or where the type keeps no
//                                    buffer for n (no bytes: the null array)
//   void MarkLength(Unit* data, int n)  n units in use (text: terminated)
// Not for use outside those classes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "ZClasses/Core/ZAlloc.h"
#include "ZClasses/Core/ZRefCount.h"

namespace zulvar {

template <typename Layout, typename Unit, typename Header>
struct ZSharedBuffer {
  static Header* HeaderOf(const Unit* data) {
    return reinterpret_cast<Header*>(const_cast<char*>(reinterpret_cast<const char*>(data)) - sizeof(Header));
  }
  static bool IsSharedEmpty(const Unit* data) { return data == Layout::Empty(); }
  static bool IsUnique(const Unit* data) {
    return !IsSharedEmpty(data) && ZRefLoad(&HeaderOf(data)->refs) < 2;
  }

  // Drops one holder; the last one frees the buffer.
  static void Release(Unit* data) {
    if (IsSharedEmpty(data)) return;
    Header* h = HeaderOf(data);
    if (ZRefDecrement(&h->refs) <= 1) ZFree(h);
  }

  // What a copy of src holds: src itself, one count more, when its count is
  // 1 or more; else (private) a new buffer with the same units. The null
  // source, and allocation failure, give the shared empty buffer.
  static Unit* Share(Unit* src) {
    if (IsSharedEmpty(src)) return Layout::Empty();
    Header* h = HeaderOf(src);
    if (ZRefLoad(&h->refs) >= 1) {
      ZRefIncrement(&h->refs);
      return src;
    }
    Unit* d = CopyOf(src, Layout::Length(h));
    return d ? d : Layout::Empty();
  }

  // Assignment. *dst takes src's buffer when both sides take part in sharing
  // (src's count 0 or more; *dst the null one or not private). Otherwise src's
  // units are copied: into *dst's own buffer when it is unique with room
  // (a private buffer stays private), else into a new one, the shared empty
  // buffer on allocation failure.
  static void AssignShared(Unit** dst, Unit* src) {
    if (*dst == src) return;
    if (ZRefLoad(&HeaderOf(src)->refs) >= 0 && (IsSharedEmpty(*dst) || ZRefLoad(&HeaderOf(*dst)->refs) >= 0)) {
      ZRefIncrement(&HeaderOf(src)->refs);
      Release(*dst);
      *dst = src;
      return;
    }
    int n = Layout::Length(HeaderOf(src));
    if (!IsUnique(*dst) || Layout::Room(HeaderOf(*dst)) < n) {
      Release(*dst);
      *dst = Layout::Empty();
      Unit* d = Layout::NewBuffer(n);
      if (!d) return;
      *dst = d;
    }
    if (n) std::memmove(*dst, src, static_cast<size_t>(n) * sizeof(Unit));
    Layout::MarkLength(*dst, n);
  }

  // Gives the holder of *data (not the shared empty buffer) a buffer of its
  // own: a copy of the units when the count is 2 or more. False, *data
  // unchanged, on allocation failure.
  static bool Unshare(Unit** data) {
    Header* h = HeaderOf(*data);
    if (ZRefLoad(&h->refs) < 2) return true;
    Unit* d = CopyOf(*data, Layout::Length(h));
    if (!d) return false;
    Release(*data);
    *data = d;
    return true;
  }

 private:
  static Unit* CopyOf(const Unit* src, int n) {
    Unit* d = Layout::NewBuffer(n);
    if (!d) return nullptr;
    std::memcpy(d, src, static_cast<size_t>(n) * sizeof(Unit));
    Layout::MarkLength(d, n);
    return d;
  }
};

}  // namespace zulvar
