#include "ZClasses/Core/ZWString.h"

#include <cstddef>
#include <cstring>
#include <utility>

#include "ZClasses/Core/ZAlloc.h"

namespace zulvar {
namespace {

char16_t* EmptyData() {
  return const_cast<char16_t*>(&kZSharedEmptyBuffer.zero);
}

inline ZStringHeader* HeaderOf(char16_t* data) {
  return reinterpret_cast<ZStringHeader*>(reinterpret_cast<char*>(data) - sizeof(ZStringHeader));
}

inline bool IsSharedEmpty(const char16_t* data) { return data == EmptyData(); }
inline bool IsUnique(char16_t* data) { return !IsSharedEmpty(data) && ZRefLoad(&HeaderOf(data)->refs) < 2; }

inline size_t Bytes(int units) { return static_cast<size_t>(units) * sizeof(char16_t); }

}  // namespace

static_assert(offsetof(ZSharedEmptyBuffer, zero) == sizeof(ZStringHeader), "characters follow the header");

int ZWStrLen(const char16_t* s) {
  if (!s) return 0;
  int n = 0;
  while (s[n]) ++n;
  return n;
}

char16_t* ZWString::NewBuffer(int capacity) {
  if (capacity < 0 || capacity > kMaxLength) return nullptr;
  size_t bytes = sizeof(ZStringHeader) + Bytes(capacity + 1);
  ZStringHeader* h = static_cast<ZStringHeader*>(ZAlloc(bytes));
  if (!h) return nullptr;
  h->refs = 1;
  h->length = 0;
  h->capacity = capacity;
  char16_t* data = reinterpret_cast<char16_t*>(h + 1);
  data[0] = 0;
  data[capacity] = 0;
  return data;
}

void ZWString::ReleaseData(char16_t* data) {
  if (IsSharedEmpty(data)) return;
  ZStringHeader* h = HeaderOf(data);
  if (ZRefDecrement(&h->refs) <= 1) ZFree(h);
}

ZWString::ZWString() : data_(EmptyData()) {}

ZWString::ZWString(const char16_t* s) : data_(EmptyData()) {
  if (!s) return;
  int n = ZWStrLen(s);
  char16_t* d = NewBuffer(n);
  if (!d) return;
  std::memcpy(d, s, Bytes(n));
  HeaderOf(d)->length = n;
  data_ = d;
}

ZWString::ZWString(ZWString&& other) noexcept : data_(other.data_) { other.data_ = EmptyData(); }

ZWString::~ZWString() { ReleaseData(data_); }

ZWString& ZWString::operator=(ZWString&& other) noexcept {
  if (this != &other) {
    ReleaseData(data_);
    data_ = other.data_;
    other.data_ = EmptyData();
  }
  return *this;
}

void ZWString::Assign(const char16_t* s) {
  if (!s) {
    Release();
    return;
  }
  int n = ZWStrLen(s);
  if (s >= data_ && s <= data_ + Capacity()) {
    char16_t* d = NewBuffer(n);
    if (!d) return;
    std::memcpy(d, s, Bytes(n));
    HeaderOf(d)->length = n;
    ReleaseData(data_);
    data_ = d;
    return;
  }
  if (!PrepareWrite(n)) return;
  std::memcpy(data_, s, Bytes(n));
  data_[n] = 0;
}

void ZWString::Swap(ZWString& other) noexcept { std::swap(data_, other.data_); }

void ZWString::Release() {
  ReleaseData(data_);
  data_ = EmptyData();
}

void ZWString::ResetToEmpty() { data_ = EmptyData(); }

void ZWString::Attach(char16_t* data) {
  ReleaseData(data_);
  data_ = data ? data : EmptyData();
}

void ZWString::AppendImpl(const char16_t* p, int n) {
  if (n <= 0 || !p) return;
  ZStringHeader* h = Header();
  int len = h->length;
  if (!IsNull() && ZRefLoad(&h->refs) <= 1 && h->capacity - len >= n) {
    std::memmove(data_ + len, p, Bytes(n));
    h->length = len + n;
    data_[len + n] = 0;
    return;
  }
  if (n > kMaxLength - len) return;
  int total = len + n;
  int64_t grown = static_cast<int64_t>(total) + total / 2;
  int cap = grown > kMaxLength ? total : static_cast<int>(grown);
  char16_t* d = NewBuffer(cap);
  if (!d && cap > total) d = NewBuffer(total);
  if (!d) return;
  std::memcpy(d, data_, Bytes(len));
  std::memcpy(d + len, p, Bytes(n));
  HeaderOf(d)->length = total;
  d[total] = 0;
  ReleaseData(data_);
  data_ = d;
}

bool ZWString::MakeUnique() {
  if (IsNull()) {
    char16_t* d = NewBuffer(0);
    if (!d) return false;
    data_ = d;
    return true;
  }
  if (ZRefLoad(&Header()->refs) < 2) return true;
  int len = Length();
  char16_t* d = NewBuffer(len);
  if (!d) return false;
  std::memcpy(d, data_, Bytes(len));
  HeaderOf(d)->length = len;
  d[len] = 0;
  ReleaseData(data_);
  data_ = d;
  return true;
}

bool ZWString::PrepareWrite(int n) {
  if (n < 0) return false;
  if (IsUnique(data_) && Capacity() >= n) {
    Header()->length = n;
    data_[n] = 0;
    return true;
  }
  Release();
  char16_t* d = NewBuffer(n);
  if (!d) return false;
  HeaderOf(d)->length = n;
  data_ = d;
  return true;
}

bool ZWString::Allocate(int n) {
  char16_t* d = NewBuffer(n);
  if (!d) return false;
  HeaderOf(d)->length = n;
  d[n] = 0;
  data_ = d;
  return true;
}

char16_t* ZWString::GetBuffer(int n) {
  if (n < 0) return nullptr;
  if (IsUnique(data_) && Capacity() >= n) return data_;
  if (IsNull() && n == 0) return data_;
  int len = Length();
  int cap = n > len ? n : len;
  char16_t* d = NewBuffer(cap);
  if (!d) return nullptr;
  std::memcpy(d, data_, Bytes(len));
  HeaderOf(d)->length = len;
  d[len] = 0;
  ReleaseData(data_);
  data_ = d;
  return d;
}

char16_t* ZWString::SetLength(int n) {
  if (n < 0) return nullptr;
  char16_t* d = GetBuffer(n);
  if (!d || IsSharedEmpty(d)) return nullptr;
  Header()->length = n;
  d[n] = 0;
  return d;
}

void ZWString::ReleaseBuffer(int n) {
  if (IsNull()) return;
  if (!MakeUnique()) return;
  int cap = Capacity();
  if (n == -1) {
    n = 0;
    while (n < cap && data_[n]) ++n;
  }
  if (n < 0) n = 0;
  if (n > cap) n = cap;
  Header()->length = n;
  data_[n] = 0;
}

bool ZWString::SubstrInto(ZWString* out, int count, int start) const {
  out->data_ = EmptyData();
  if (count == 0) return true;
  if (count < 0 || start < 0 || start > Length() || count > Length() - start) return false;
  char16_t* d = NewBuffer(count);
  if (!d) return false;
  std::memcpy(d, data_ + start, Bytes(count));
  HeaderOf(d)->length = count;
  d[count] = 0;
  out->data_ = d;
  return true;
}

ZWString ZWString::Right(int n) const {
  ZWString out;
  int len = Length();
  if (n <= 0 || len == 0) return out;
  if (n > len) n = len;
  SubstrInto(&out, n, len - n);
  return out;
}

int ZWString::Compare(const char16_t* s) const {
  static const char16_t kEmpty[1] = {0};
  if (!s) s = kEmpty;
  const char16_t* a = data_;
  while (*a && *a == *s) {
    ++a;
    ++s;
  }
  return *a < *s ? -1 : (*a > *s ? 1 : 0);
}

}  // namespace zulvar
