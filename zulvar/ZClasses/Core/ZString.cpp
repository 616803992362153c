/*
 * A string is one pointer to text whose header, with count, length and capacity, sits right in
 * front of it. Copies share a counted buffer, and operations that edit the text first obtain a
 * buffer of their own through Buf. A string without a buffer points at the static empty one
 * instead of null, so its text can be read without a null test. Appends write in place when the
 * buffer is unique and has room, and otherwise go to AppendGrow. The comparing, searching and
 * trimming loops rely on the terminator, so every edit has to keep it in step with the stored
 * length.
 */
#include "ZClasses/Core/ZString.h"

#include <cstring>
#include <utility>

#include "ZClasses/Core/ZStringBuffer.h"
#include "ZClasses/Platform/ZPlatformHeap.h"

namespace zulvar {

// The negative count marks it as never shared or freed, and the zero after the header is the
// terminator that makes it read as "".
const ZSharedEmptyBuffer kZSharedEmptyBuffer = {{-1, 0, 0}, 0};

namespace {

using Buf = ZStringBuffer<char, ZString::kMaxLength>;

inline char* EmptyData() { return Buf::Empty(); }

inline bool IsSpace(unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); }

inline unsigned char FoldAscii(unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; }

}  // namespace

int ZStrLen(const char* s) {
  if (!s) return 0;
  // A text longer than any string can hold measures as INT32_MAX, which every
  // constructor and append then refuses as too long.
  size_t n = std::strlen(s);
  return n > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(n);
}

void ZString::ReleaseData(char* data) { Buf::Release(data); }

ZString::ZString() : data_(EmptyData()) {}

// data_ starts at the empty buffer and changes only when the copy succeeds, so null text or a
// failed allocation still leaves a valid string.
ZString::ZString(const char* s) : data_(EmptyData()) {
  if (!s) return;
  int n = ZStrLen(s);
  if (char* d = Buf::NewCopy(s, n, n)) data_ = d;
}

ZString::ZString(const char* s, int n) : data_(EmptyData()) {
  if (!s || n < 0) return;
  if (char* d = Buf::NewCopy(s, n, n)) data_ = d;
}

ZString::ZString(const ZString& other) : data_(Buf::Share(other.data_)) {}

// The hold moves across with the count unchanged. The source must then be reset, or its destructor
// would drop a hold it no longer has.
ZString::ZString(ZString&& other) noexcept : data_(other.data_) { other.data_ = EmptyData(); }

ZString::~ZString() { ReleaseData(data_); }

ZString& ZString::operator=(const ZString& other) {
  Buf::AssignShared(&data_, other.data_);
  return *this;
}

void ZString::Assign(const char* s) {
  if (!s) {
    Release();
    return;
  }
  Buf::Assign(&data_, s, ZStrLen(s));
}

void ZString::Swap(ZString& other) noexcept { std::swap(data_, other.data_); }

// A private buffer is emptied in place and keeps its capacity, while a counted one is released
// because others may still read it. The length test comes first, so the static empty buffer is
// never written.
void ZString::Clear() {
  if (Length() == 0) return;
  if (ZRefLoad(&Header()->refs) < 0) {
    Header()->length = 0;
    data_[0] = 0;
    return;
  }
  Release();
}

void ZString::Release() {
  ReleaseData(data_);
  data_ = EmptyData();
}

// Lets go of the pointer without dropping its count, so the hold must already have passed to
// someone else.
void ZString::ResetToEmpty() { data_ = EmptyData(); }

ZStringHeader* ZString::AddRef() {
  if (!IsNull()) ZRefIncrement(&Header()->refs);
  return Header();
}

// Takes over the caller's hold on data: the count is not raised.
void ZString::Attach(char* data) {
  ReleaseData(data_);
  data_ = data ? data : EmptyData();
}

namespace {

// Copies a short run between non-overlapping places with fixed-size moves
// (no library call): appends are mostly a few bytes at a time.
inline void CopySmall(char* dst, const char* src, int n) {
  // Two fixed moves cover the run by overlapping in the middle: for n = 11 they copy bytes 0 to 7
  // and 3 to 10. This holds up to n = 16; beyond that a gap would open. The last branch copies a
  // byte untested, so n must be at least 1.
  if (n >= 8) {
    uint64_t a, b;
    std::memcpy(&a, src, 8);
    std::memcpy(&b, src + n - 8, 8);
    std::memcpy(dst, &a, 8);
    std::memcpy(dst + n - 8, &b, 8);
  } else if (n >= 4) {
    uint32_t a, b;
    std::memcpy(&a, src, 4);
    std::memcpy(&b, src + n - 4, 4);
    std::memcpy(dst, &a, 4);
    std::memcpy(dst + n - 4, &b, 4);
  } else {
    dst[0] = src[0];
    if (n > 1) dst[1] = src[1];
    if (n > 2) dst[2] = src[2];
  }
}

}  // namespace

void ZString::AppendImpl(const char* p, int n) {
  if (n <= 0 || !p) return;
  ZStringHeader* h = Header();
  int len = h->length;
  if (Buf::IsUnique(data_) && h->capacity - len >= n) {
    char* dst = data_ + len;
    uintptr_t s = reinterpret_cast<uintptr_t>(p), d = reinterpret_cast<uintptr_t>(dst);
    // p may point into this very string, so the short copy is used only when the source ends at or
    // before the destination or starts at or after its end. Otherwise memmove deals with the
    // overlap.
    if (n <= 16 && (s + static_cast<uintptr_t>(n) <= d || s >= d + static_cast<uintptr_t>(n))) {
      CopySmall(dst, p, n);
    } else {
      std::memmove(dst, p, static_cast<size_t>(n));
    }
    h->length = len + n;
    dst[n] = 0;
    return;
  }
  AppendGrow(p, n);
}

void ZString::AppendGrow(const char* p, int n) { Buf::AppendGrow(&data_, p, n); }

// Stores into data_ without releasing what was there, so the string must not hold a counted buffer
// at this point.
bool ZString::InitConcat(int len1, const char* p1, int len2, const char* p2) {
  if (len1 < 0 || len2 < 0) return false;
  if (len1 > 0 && !p1) return false;
  if (len2 > 0 && !p2) return false;
  // Written as a subtraction because len1 + len2 could overflow an int. A len1 above the maximum
  // makes the right side negative and is refused as well.
  if (len2 > kMaxLength - len1) return false;
  int total = len1 + len2;
  if (total == 0) {
    data_ = EmptyData();
    return true;
  }
  char* d = Buf::NewConcat(p1, len1, p2, len2);
  if (!d) return false;
  data_ = d;
  return true;
}

bool ZString::MakeUnique() { return Buf::MakeUnique(&data_); }

bool ZString::PrepareWrite(int n) { return Buf::PrepareWrite(&data_, n); }

bool ZString::Allocate(int n) { return Buf::Allocate(&data_, n); }

char* ZString::GetBuffer(int n) { return Buf::GetBuffer(&data_, n); }

char* ZString::SetLength(int n) { return Buf::SetLength(&data_, n); }

void ZString::ReleaseBuffer(int n) { Buf::ReleaseBuffer(&data_, n); }

void ZString::Reserve(int n) {
  if (n > kMaxLength) return;
  // A shared buffer is replaced even when it is large enough, since its room cannot be written by
  // one holder alone.
  if (Buf::IsUnique(data_) && Capacity() >= n) return;
  Buf::Reallocate(&data_, n);
}

void ZString::Wipe() {
  if (Capacity() == 0) return;
  if (!MakeUnique()) return;
  // Covers the whole capacity and the terminator, not just the current length, so remains of an
  // earlier, longer text are zeroed too. The stored length is not changed.
  SecureZero(data_, static_cast<size_t>(Capacity()) + 1);
}

// Bytes compare as unsigned, so those from 0x80 up sort after ASCII. The terminator is the lowest
// byte, which puts "ab" before "abc".
int ZString::Compare(const char* s) const {
  if (!s) s = "";
  const unsigned char* a = reinterpret_cast<const unsigned char*>(data_);
  const unsigned char* b = reinterpret_cast<const unsigned char*>(s);
  while (*a && *a == *b) {
    ++a;
    ++b;
  }
  return *a < *b ? -1 : (*a > *b ? 1 : 0);
}

int ZString::CompareNoCase(const char* s) const {
  if (!s) s = "";
  const unsigned char* a = reinterpret_cast<const unsigned char*>(data_);
  const unsigned char* b = reinterpret_cast<const unsigned char*>(s);
  for (;;) {
    unsigned char ca = FoldAscii(*a), cb = FoldAscii(*b);
    // The result is the difference of the folded bytes, not just -1, 0 or 1: "a" against "C" gives
    // 97 - 99 = -2.
    if (ca != cb || ca == 0) return static_cast<int>(ca) - static_cast<int>(cb);
    ++a;
    ++b;
  }
}

int ZString::Find(char c) const {
  if (Length() == 0) return -1;
  for (int i = 0;; ++i) {
    // The match is tested before the terminator, so searching a non-empty string for 0 gives the
    // index of its terminator.
    if (data_[i] == c) return i;
    if (data_[i] == 0) return -1;
  }
}

int ZString::ReverseFind(char c) const {
  int found = -1;
  for (int i = 0;; ++i) {
    if (data_[i] == c) found = i;
    if (data_[i] == 0) return found;
  }
}

bool ZString::SubstrInto(ZString* out, int count, int start) const {
  return Buf::SubstrInto(data_, &out->data_, count, start);
}

ZString ZString::Left(int n) const {
  ZString out;
  int len = Length();
  if (n <= 0 || len == 0) return out;
  SubstrInto(&out, n < len ? n : len, 0);
  return out;
}

ZString ZString::MidFrom(int start) const {
  ZString out;
  if (start < 0) start = 0;
  int len = Length();
  if (start >= len) return out;
  SubstrInto(&out, len - start, start);
  return out;
}

void ZString::MakeLower() {
  // Without a buffer of its own the string would change the text of every other holder. If none
  // can be had, the text stays as it is.
  if (Length() == 0 || !MakeUnique()) return;
  for (char* p = data_; *p; ++p) {
    if (*p >= 'A' && *p <= 'Z') *p = static_cast<char>(*p + 32);
  }
}

void ZString::TrimLeft() {
  if (Length() == 0 || !MakeUnique()) return;
  int len = Length();
  int skip = 0;
  while (skip < len && IsSpace(static_cast<unsigned char>(data_[skip]))) ++skip;
  if (skip == 0) return;
  // The extra byte carries the terminator along: "  ab" has skip 2, moves 3 bytes and ends with
  // length 2.
  std::memmove(data_, data_ + skip, static_cast<size_t>(len - skip) + 1);
  Header()->length = len - skip;
}

void ZString::TrimRight() {
  if (Length() == 0 || !MakeUnique()) return;
  // Start of the latest run of white space; any other character cancels it, so only a run reaching
  // the end survives. In "a b  " it is 1, then -1, then 3, and the text is cut at 3.
  int runStart = -1;
  int i = 0;
  for (; data_[i]; ++i) {
    if (IsSpace(static_cast<unsigned char>(data_[i]))) {
      if (runStart < 0) runStart = i;
    } else {
      runStart = -1;
    }
  }
  if (runStart >= 0) {
    data_[runStart] = 0;
    Header()->length = runStart;
  }
}

void ZString::Trim() {
  TrimLeft();
  TrimRight();
}

}  // namespace zulvar
