// ZWString: the UTF-16 twin of ZString (same header, the same shared empty
// buffer, lengths in 16-bit units, at most kMaxLength units), used only where
// the operating system wants wide text. It has no copy constructor and no
// copy assignment: it is moved or rebuilt. Units are char16_t.
#pragma once

#include <cstdint>

#include "ZClasses/Core/ZStringHeader.h"

namespace zulvar {

class ZString;

// Units of a zero-terminated UTF-16 text; 0 for null.
int ZWStrLen(const char16_t* s);

class ZWString {
 public:
  static constexpr int kMaxLength = 0x3FFFFFFD;

  ZWString();
  ZWString(const char16_t* s);  // NOLINT
  ZWString(ZWString&& other) noexcept;
  ZWString(const ZWString&) = delete;
  ZWString& operator=(const ZWString&) = delete;
  ~ZWString();

  ZWString& operator=(ZWString&& other) noexcept;
  ZWString& operator=(const char16_t* s) { Assign(s); return *this; }
  void Assign(const char16_t* s);

  void Swap(ZWString& other) noexcept;
  void Release();
  void ResetToEmpty();
  void Attach(char16_t* data);

  const char16_t* Data() const { return data_; }
  int Length() const { return Header()->length; }
  bool IsEmpty() const { return Length() == 0; }
  bool IsNull() const { return Header() == ZSharedEmptyHeader(); }
  ZStringHeader* Header() const {
    return reinterpret_cast<ZStringHeader*>(reinterpret_cast<char*>(data_) - sizeof(ZStringHeader));
  }
  int Capacity() const { return Header()->capacity; }

  void AppendWStr(const char16_t* s) { if (s) AppendImpl(s, ZWStrLen(s)); }
  void AppendImpl(const char16_t* p, int n);

  bool MakeUnique();
  bool PrepareWrite(int n);
  bool Allocate(int n);
  char16_t* GetBuffer(int n);
  char16_t* SetLength(int n);
  // -1 measures up to the first zero unit.
  void ReleaseBuffer(int n = -1);
  bool SubstrInto(ZWString* out, int count, int start) const;
  // The last min(n, length) units; null when n <= 0.
  ZWString Right(int n) const;
  // Unsigned unit-wise up to the first zero unit: -1, 0 or 1. Null counts as "".
  int Compare(const char16_t* s) const;

  // UTF-16 to UTF-8 (lone surrogates become U+FFFD).
  ZString ToUtf8() const;

 private:
  char16_t* data_;
};

}  // namespace zulvar
