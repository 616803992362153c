#include "ZClasses/Core/ZString.h"

#include <cstring>
#include <utility>

#include "ZClasses/Core/ZAlloc.h"
#include "ZClasses/Platform/ZPlatformHeap.h"

namespace zulvar {

const ZSharedEmptyBuffer kZSharedEmptyBuffer = {{-1, 0, 0}, 0};

namespace {

char* EmptyData() {
  return const_cast<char*>(reinterpret_cast<const char*>(&kZSharedEmptyBuffer) + sizeof(ZStringHeader));
}

inline ZStringHeader* HeaderOf(char* data) {
  return reinterpret_cast<ZStringHeader*>(data - sizeof(ZStringHeader));
}

inline bool IsSharedEmpty(const char* data) { return data == EmptyData(); }

// Unique: not the shared empty buffer and a count below 2.
inline bool IsUnique(char* data) { return !IsSharedEmpty(data) && ZRefLoad(&HeaderOf(data)->refs) < 2; }

inline bool IsSpace(unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); }

inline unsigned char FoldAscii(unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; }

// Capacity of an append or concatenation of total length L: half again,
// or exactly L when that would pass the limit.
inline int GrownCapacity(int L) {
  int64_t grown = static_cast<int64_t>(L) + L / 2;
  return grown > ZString::kMaxLength ? L : static_cast<int>(grown);
}

}  // namespace

int ZStrLen(const char* s) {
  if (!s) return 0;
  // A text longer than any string can hold measures as INT32_MAX, which every
  // constructor and append then refuses as too long.
  size_t n = std::strlen(s);
  return n > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(n);
}

char* ZString::NewBuffer(int capacity) {
  if (capacity < 0 || capacity > kMaxLength) return nullptr;
  size_t bytes = sizeof(ZStringHeader) + static_cast<size_t>(capacity) + 1;
  ZStringHeader* h = static_cast<ZStringHeader*>(ZAlloc(bytes));
  if (!h) return nullptr;
  h->refs = 1;
  h->length = 0;
  h->capacity = capacity;
  char* data = reinterpret_cast<char*>(h + 1);
  data[0] = 0;
  data[capacity] = 0;
  return data;
}

void ZString::ReleaseData(char* data) {
  if (IsSharedEmpty(data)) return;
  ZStringHeader* h = HeaderOf(data);
  if (ZRefDecrement(&h->refs) <= 1) ZFree(h);
}

ZString::ZString() : data_(EmptyData()) {}

ZString::ZString(const char* s) : data_(EmptyData()) {
  if (!s) return;
  int n = ZStrLen(s);
  char* d = NewBuffer(n);
  if (!d) return;
  std::memcpy(d, s, static_cast<size_t>(n));
  HeaderOf(d)->length = n;
  data_ = d;
}

ZString::ZString(const char* s, int n) : data_(EmptyData()) {
  if (!s || n < 0) return;
  char* d = NewBuffer(n);
  if (!d) return;
  std::memcpy(d, s, static_cast<size_t>(n));
  HeaderOf(d)->length = n;
  data_ = d;
}

ZString::ZString(const ZString& other) : data_(EmptyData()) {
  if (other.IsNull()) return;
  ZStringHeader* h = other.Header();
  if (ZRefLoad(&h->refs) >= 1) {
    ZRefIncrement(&h->refs);
    data_ = other.data_;
    return;
  }
  char* d = NewBuffer(h->length);
  if (!d) return;
  std::memcpy(d, other.data_, static_cast<size_t>(h->length));
  HeaderOf(d)->length = h->length;
  d[h->length] = 0;
  data_ = d;
}

ZString::ZString(ZString&& other) noexcept : data_(other.data_) { other.data_ = EmptyData(); }

ZString::~ZString() { ReleaseData(data_); }

ZString& ZString::operator=(const ZString& other) {
  if (data_ == other.data_) return *this;
  int32_t srcRefs = ZRefLoad(&other.Header()->refs);
  if (srcRefs >= 0 && (IsNull() || ZRefLoad(&Header()->refs) >= 0)) {
    ZRefIncrement(&other.Header()->refs);
    ReleaseData(data_);
    data_ = other.data_;
    return *this;
  }
  // A null source, or a private buffer on either side: copy the characters.
  int n = other.Length();
  const char* src = other.data_;
  if (!PrepareWrite(n)) return *this;
  std::memmove(data_, src, static_cast<size_t>(n));
  data_[n] = 0;
  return *this;
}

void ZString::Assign(const char* s) {
  if (!s) {
    Release();
    return;
  }
  int n = ZStrLen(s);
  if (s >= data_ && s <= data_ + Capacity()) {
    // A pointer into its own buffer: copy out first, then replace.
    char* d = NewBuffer(n);
    if (!d) return;
    std::memcpy(d, s, static_cast<size_t>(n));
    HeaderOf(d)->length = n;
    ReleaseData(data_);
    data_ = d;
    return;
  }
  if (!PrepareWrite(n)) return;
  std::memcpy(data_, s, static_cast<size_t>(n));
  data_[n] = 0;
}

void ZString::Swap(ZString& other) noexcept { std::swap(data_, other.data_); }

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

void ZString::ResetToEmpty() { data_ = EmptyData(); }

ZStringHeader* ZString::AddRef() {
  if (!IsNull()) ZRefIncrement(&Header()->refs);
  return Header();
}

void ZString::Attach(char* data) {
  ReleaseData(data_);
  data_ = data ? data : EmptyData();
}

namespace {

// Copies a short run between non-overlapping places with fixed-size moves
// (no library call): appends are mostly a few bytes at a time.
inline void CopySmall(char* dst, const char* src, int n) {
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
  if (!IsSharedEmpty(data_) && ZRefLoad(&h->refs) <= 1 && h->capacity - len >= n) {
    char* dst = data_ + len;
    uintptr_t s = reinterpret_cast<uintptr_t>(p), d = reinterpret_cast<uintptr_t>(dst);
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

void ZString::AppendGrow(const char* p, int n) {
  int len = Length();
  if (n > kMaxLength - len) return;
  int total = len + n;
  int cap = GrownCapacity(total);
  char* d = NewBuffer(cap);
  if (!d && cap > total) d = NewBuffer(total);
  if (!d) return;
  std::memcpy(d, data_, static_cast<size_t>(len));
  std::memcpy(d + len, p, static_cast<size_t>(n));
  HeaderOf(d)->length = total;
  d[total] = 0;
  ReleaseData(data_);  // only now: p may point into the old buffer
  data_ = d;
}

bool ZString::InitConcat(int len1, const char* p1, int len2, const char* p2) {
  if (len1 < 0 || len2 < 0) return false;
  if (len1 > 0 && !p1) return false;
  if (len2 > 0 && !p2) return false;
  if (len2 > kMaxLength - len1) return false;
  int total = len1 + len2;
  if (total == 0) {
    data_ = EmptyData();
    return true;
  }
  int cap = GrownCapacity(total);
  char* d = NewBuffer(cap);
  if (!d && cap > total) d = NewBuffer(total);
  if (!d) return false;
  if (len1) std::memcpy(d, p1, static_cast<size_t>(len1));
  if (len2) std::memcpy(d + len1, p2, static_cast<size_t>(len2));
  HeaderOf(d)->length = total;
  d[total] = 0;
  data_ = d;
  return true;
}

bool ZString::MakeUnique() {
  if (IsNull()) {
    char* d = NewBuffer(0);
    if (!d) return false;
    data_ = d;
    return true;
  }
  if (ZRefLoad(&Header()->refs) < 2) return true;
  int len = Length();
  char* d = NewBuffer(len);
  if (!d) return false;
  std::memcpy(d, data_, static_cast<size_t>(len));
  HeaderOf(d)->length = len;
  d[len] = 0;
  ReleaseData(data_);
  data_ = d;
  return true;
}

bool ZString::PrepareWrite(int n) {
  if (n < 0) return false;
  if (IsUnique(data_) && Capacity() >= n) {
    Header()->length = n;
    data_[n] = 0;
    return true;
  }
  Release();
  char* d = NewBuffer(n);
  if (!d) return false;
  HeaderOf(d)->length = n;
  data_ = d;
  return true;
}

bool ZString::Allocate(int n) {
  char* d = NewBuffer(n);
  if (!d) return false;
  HeaderOf(d)->length = n;
  d[n] = 0;
  data_ = d;
  return true;
}

char* ZString::GetBuffer(int n) {
  if (n < 0) return nullptr;
  if (IsUnique(data_) && Capacity() >= n) return data_;
  if (IsNull() && n == 0) return data_;  // the shared empty text: must not be written
  int len = Length();
  int cap = n > len ? n : len;
  char* d = NewBuffer(cap);
  if (!d) return nullptr;
  std::memcpy(d, data_, static_cast<size_t>(len));
  HeaderOf(d)->length = len;
  d[len] = 0;
  ReleaseData(data_);
  data_ = d;
  return d;
}

char* ZString::SetLength(int n) {
  if (n < 0) return nullptr;
  char* d = GetBuffer(n);
  if (!d || IsSharedEmpty(d)) return nullptr;
  Header()->length = n;
  d[n] = 0;
  return d;
}

void ZString::ReleaseBuffer(int n) {
  if (IsNull()) return;
  if (!MakeUnique()) return;
  int cap = Capacity();
  if (n == -1) {
    const void* z = std::memchr(data_, 0, static_cast<size_t>(cap));
    n = z ? static_cast<int>(static_cast<const char*>(z) - data_) : cap;
  }
  if (n < 0) n = 0;
  if (n > cap) n = cap;
  Header()->length = n;
  data_[n] = 0;
}

void ZString::Reserve(int n) {
  if (n > kMaxLength) return;
  if (IsUnique(data_) && Capacity() >= n) return;
  int len = Length();
  int cap = n > len ? n : len;
  char* d = NewBuffer(cap);
  if (!d) return;
  std::memcpy(d, data_, static_cast<size_t>(len));
  HeaderOf(d)->length = len;
  d[len] = 0;
  ReleaseData(data_);
  data_ = d;
}

void ZString::Wipe() {
  if (Capacity() == 0) return;
  if (!MakeUnique()) return;
  SecureZero(data_, static_cast<size_t>(Capacity()) + 1);
}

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
    if (ca != cb || ca == 0) return static_cast<int>(ca) - static_cast<int>(cb);
    ++a;
    ++b;
  }
}

int ZString::Find(char c) const {
  if (Length() == 0) return -1;
  for (int i = 0;; ++i) {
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
  out->data_ = EmptyData();
  if (count == 0) return true;
  if (count < 0 || start < 0 || start > Length() || count > Length() - start) return false;
  char* d = NewBuffer(count);
  if (!d) return false;
  std::memcpy(d, data_ + start, static_cast<size_t>(count));
  HeaderOf(d)->length = count;
  d[count] = 0;
  out->data_ = d;
  return true;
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
  std::memmove(data_, data_ + skip, static_cast<size_t>(len - skip) + 1);
  Header()->length = len - skip;
}

void ZString::TrimRight() {
  if (Length() == 0 || !MakeUnique()) return;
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
