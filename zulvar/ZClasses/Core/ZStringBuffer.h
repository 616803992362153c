// ZStringBuffer: the buffer mechanics ZString (char) and ZWString (char16_t)
// share: allocation, the length-changing steps and the text side of copy on
// write on a buffer of the layout in ZStringHeader.h; the sharing rule itself
// is ZSharedBuffer's. Each class keeps its own public members and calls these
// on its one data pointer; kMax is its kMaxLength.
// Not for use outside those two classes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "ZClasses/Core/ZAlloc.h"
#include "ZClasses/Core/ZSharedBuffer.h"
#include "ZClasses/Core/ZStringHeader.h"

namespace zulvar {

static_assert(offsetof(ZSharedEmptyBuffer, zero) == sizeof(ZStringHeader), "characters follow the header");

template <typename CharT, int kMax>
struct ZStringBuffer : ZSharedBuffer<ZStringBuffer<CharT, kMax>, CharT, ZStringHeader> {
  using Shared = ZSharedBuffer<ZStringBuffer<CharT, kMax>, CharT, ZStringHeader>;
  using Shared::HeaderOf;
  using Shared::IsSharedEmpty;
  using Shared::IsUnique;
  using Shared::Release;

  static constexpr size_t Bytes(int units) { return static_cast<size_t>(units) * sizeof(CharT); }

  // The shared empty buffer's characters: its zero unit, which reads as an
  // empty text of either width.
  static CharT* Empty() { return const_cast<CharT*>(reinterpret_cast<const CharT*>(&kZSharedEmptyBuffer.zero)); }

  // What ZSharedBuffer needs of the layout.
  static int Length(const ZStringHeader* h) { return h->length; }
  static int Room(const ZStringHeader* h) { return h->capacity; }
  static CharT* NewBuffer(int n) { return New(n); }
  static void MarkLength(CharT* data, int n) {
    HeaderOf(data)->length = n;
    data[n] = 0;
  }

  // Capacity of an append or concatenation of total length L: half again,
  // or exactly L when that would pass the limit.
  static int GrownCapacity(int L) {
    int64_t grown = static_cast<int64_t>(L) + L / 2;
    return grown > kMax ? L : static_cast<int>(grown);
  }

  // Count 1, length 0, zero at 0 and at capacity; null outside 0..kMax or on
  // allocation failure.
  static CharT* New(int capacity) {
    if (capacity < 0 || capacity > kMax) return nullptr;
    size_t bytes = sizeof(ZStringHeader) + Bytes(capacity) + sizeof(CharT);
    ZStringHeader* h = static_cast<ZStringHeader*>(ZAlloc(bytes));
    if (!h) return nullptr;
    h->refs = 1;
    h->length = 0;
    h->capacity = capacity;
    CharT* data = reinterpret_cast<CharT*>(h + 1);
    data[0] = 0;
    data[capacity] = 0;
    return data;
  }

  // A new buffer of capacity cap (>= len) holding src[0..len); null on failure.
  static CharT* NewCopy(const CharT* src, int len, int cap) {
    CharT* d = New(cap);
    if (!d) return nullptr;
    std::memcpy(d, src, Bytes(len));
    HeaderOf(d)->length = len;
    d[len] = 0;
    return d;
  }

  // p1[0..len1) + p2[0..len2) in a buffer grown by half (exact when that
  // fails); the caller has checked the total against kMax.
  static CharT* NewConcat(const CharT* p1, int len1, const CharT* p2, int len2) {
    int total = len1 + len2;
    int cap = GrownCapacity(total);
    CharT* d = New(cap);
    if (!d && cap > total) d = New(total);
    if (!d) return nullptr;
    if (len1) std::memcpy(d, p1, Bytes(len1));
    if (len2) std::memcpy(d + len1, p2, Bytes(len2));
    HeaderOf(d)->length = total;
    d[total] = 0;
    return d;
  }

  // Moves *data to a new buffer of capacity max(cap, length) with the same
  // text; *data unchanged on failure.
  static bool Reallocate(CharT** data, int cap) {
    int len = HeaderOf(*data)->length;
    CharT* d = NewCopy(*data, len, cap > len ? cap : len);
    if (!d) return false;
    Release(*data);
    *data = d;
    return true;
  }

  // The append that does not fit: a new buffer for the old text and p[0..n),
  // the old one released only after the copy (p may point into it).
  static void AppendGrow(CharT** data, const CharT* p, int n) {
    int len = HeaderOf(*data)->length;
    if (n > kMax - len) return;
    CharT* d = NewConcat(*data, len, p, n);
    if (!d) return;
    Release(*data);
    *data = d;
  }

  static bool MakeUnique(CharT** data) {
    if (IsSharedEmpty(*data)) {
      CharT* d = New(0);
      if (!d) return false;
      *data = d;
      return true;
    }
    return Shared::Unshare(data);
  }

  static bool PrepareWrite(CharT** data, int n) {
    if (n < 0) return false;
    if (IsUnique(*data) && HeaderOf(*data)->capacity >= n) {
      HeaderOf(*data)->length = n;
      (*data)[n] = 0;
      return true;
    }
    Release(*data);
    *data = Empty();
    CharT* d = New(n);
    if (!d) return false;
    HeaderOf(d)->length = n;
    *data = d;
    return true;
  }

  // Replaces the text with s[0..n); s may point into the buffer itself.
  static void Assign(CharT** data, const CharT* s, int n) {
    if (s >= *data && s <= *data + HeaderOf(*data)->capacity) {
      // A pointer into its own buffer: copy out first, then replace.
      CharT* d = NewCopy(s, n, n);
      if (!d) return;
      Release(*data);
      *data = d;
      return;
    }
    if (!PrepareWrite(data, n)) return;
    std::memcpy(*data, s, Bytes(n));
    (*data)[n] = 0;
  }

  static bool Allocate(CharT** data, int n) {
    CharT* d = New(n);
    if (!d) return false;
    HeaderOf(d)->length = n;
    d[n] = 0;
    *data = d;
    return true;
  }

  static CharT* GetBuffer(CharT** data, int n) {
    if (n < 0) return nullptr;
    if (IsUnique(*data) && HeaderOf(*data)->capacity >= n) return *data;
    if (IsSharedEmpty(*data) && n == 0) return *data;  // the shared empty text: must not be written
    return Reallocate(data, n) ? *data : nullptr;
  }

  static CharT* SetLength(CharT** data, int n) {
    if (n < 0) return nullptr;
    CharT* d = GetBuffer(data, n);
    if (!d || IsSharedEmpty(d)) return nullptr;
    HeaderOf(d)->length = n;
    d[n] = 0;
    return d;
  }

  // n = -1 measures up to the first zero within the capacity.
  static void ReleaseBuffer(CharT** data, int n) {
    if (IsSharedEmpty(*data)) return;
    if (!MakeUnique(data)) return;
    CharT* d = *data;
    int cap = HeaderOf(d)->capacity;
    if (n == -1) {
      if constexpr (sizeof(CharT) == 1) {
        const void* z = std::memchr(d, 0, static_cast<size_t>(cap));
        n = z ? static_cast<int>(static_cast<const CharT*>(z) - d) : cap;
      } else {
        n = 0;
        while (n < cap && d[n]) ++n;
      }
    }
    if (n < 0) n = 0;
    if (n > cap) n = cap;
    HeaderOf(d)->length = n;
    d[n] = 0;
  }

  // *out (holding no buffer) receives data[start..start+count).
  static bool SubstrInto(CharT* data, CharT** out, int count, int start) {
    *out = Empty();
    if (count == 0) return true;
    int len = HeaderOf(data)->length;
    if (count < 0 || start < 0 || start > len || count > len - start) return false;
    CharT* d = NewCopy(data + start, count, count);
    if (!d) return false;
    *out = d;
    return true;
  }
};

}  // namespace zulvar
