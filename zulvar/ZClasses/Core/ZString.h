// ZString: the text type of the whole system. One pointer to NUL-terminated
// UTF-8 text (or any bytes) in a reference-counted buffer (ZStringHeader.h)
// that copies share until one of them writes (copy on write).
//
// - Null string: points at the shared empty buffer (count -1). A string built
//   from "" owns a buffer of length 0: empty but not null; callers may test
//   the difference (IsNull).
// - Unique: a buffer other than the shared empty one whose count is below 2;
//   only a unique buffer is written in place.
// - At most kMaxLength bytes; a larger request counts as allocation failure.
// - Constructors and assignments give the null string on allocation failure;
//   appends leave the string unchanged.
// A text built from a pointer and a length may contain zero bytes: Length()
// counts them, while comparison, search, TrimRight and MakeLower stop at the
// first zero byte.
#pragma once

#include <cstdint>

#include "ZClasses/Core/ZStringHeader.h"

namespace zulvar {

class ZWString;

// Length of a NUL-terminated text; 0 for null.
int ZStrLen(const char* s);

class ZString {
 public:
  static constexpr int kMaxLength = 0x7FFFFFFE;

  ZString();
  ZString(const char* s);  // NOLINT: implicit from literals is the point
  ZString(const char* s, int n);
  ZString(const ZString& other);
  ZString(ZString&& other) noexcept;
  ~ZString();

  ZString& operator=(const ZString& other);
  ZString& operator=(const char* s) { Assign(s); return *this; }
  void Assign(const char* s);

  void Swap(ZString& other) noexcept;
  // Length 0: nothing. A private (negative-count) buffer stays and becomes "";
  // any other buffer is released and the string becomes null.
  void Clear();
  void Release();
  // Points at the shared empty buffer without releasing anything (the caller
  // handed its reference elsewhere).
  void ResetToEmpty();
  // Increments the count (not of the shared empty buffer); returns the header.
  ZStringHeader* AddRef();
  // Releases its own buffer and adopts a raw character pointer a container
  // kept after AddRef, without changing that buffer's count. Null gives null.
  void Attach(char* data);

  const char* Data() const { return data_; }
  int Length() const { return Header()->length; }
  bool IsEmpty() const { return Length() == 0; }
  bool IsNull() const { return Header() == ZSharedEmptyHeader(); }
  ZStringHeader* Header() const {
    return reinterpret_cast<ZStringHeader*>(data_ - sizeof(ZStringHeader));
  }
  int Capacity() const { return Header()->capacity; }
  // The byte at i; 0 when i < 0 or i >= length.
  char At(int i) const { return i >= 0 && i < Length() ? data_[i] : 0; }

  void Append(const ZString& other) { AppendImpl(other.data_, other.Length()); }
  void AppendChar(char c) { AppendImpl(&c, 1); }
  void AppendCStr(const char* s) { if (s) AppendImpl(s, ZStrLen(s)); }
  void AppendN(const char* s, int n) { AppendImpl(s, n); }
  // Every append ends here; p may point into the string's own buffer.
  void AppendImpl(const char* p, int n);
  // Fills a string that holds no buffer yet with p1[0..len1) + p2[0..len2).
  // False on a negative length, a total above kMaxLength or allocation
  // failure (string unchanged); a total of 0 gives true and the null string.
  bool InitConcat(int len1, const char* p1, int len2, const char* p2);

  bool MakeUnique();
  // A unique buffer of capacity >= n and length n (content undefined); false
  // on allocation failure, leaving the null string.
  bool PrepareWrite(int n);
  // Stores a new buffer of length and capacity n without releasing the old
  // pointer; false when n is outside 0..kMaxLength or on failure.
  bool Allocate(int n);
  char* GetBuffer(int n);
  char* SetLength(int n);
  void ReleaseBuffer(int n = -1);
  void Reserve(int n);
  // Zeroes all capacity bytes of its (made unique) buffer; length untouched.
  void Wipe();

  // Unsigned byte-wise up to the first zero byte: -1, 0 or 1. Null counts as "".
  int Compare(const char* s) const;
  // A-Z folded to a-z on both sides: the difference of the first differing
  // folded bytes, 0 when equal. Null counts as "".
  int CompareNoCase(const char* s) const;
  int Find(char c) const;
  int ReverseFind(char c) const;
  ZString Left(int n) const;
  ZString MidFrom(int start) const;
  bool SubstrInto(ZString* out, int count, int start) const;
  void MakeLower();
  void TrimLeft();
  void TrimRight();
  void Trim();

  // Replaces the content with the formatted text (the printf engine). The
  // total length, or -1 (string unchanged) on a format error or allocation
  // failure. Arguments may point into the string's own text.
  int Format(const char* fmt, ...);

  // Integer text (decimal; the Hex forms upper case without leading zeros).
  static ZString FromInt32(int32_t v);
  static ZString FromUInt32(uint32_t v);
  static ZString FromUInt64(uint64_t v);
  static ZString FromUInt32Hex(uint32_t v);
  static ZString FromUInt64Hex(uint64_t v);

  // UTF-8 to UTF-16 (ill-formed input becomes U+FFFD); out holds no string yet.
  void ToUtf16(ZWString* out) const;

 private:
  static void ReleaseData(char* data);
  // The slow half of AppendImpl: a new buffer 1.5 times the needed length.
  __attribute__((noinline)) void AppendGrow(const char* p, int n);
  void Reset(char* data) { data_ = data; }

  char* data_;
};

}  // namespace zulvar
