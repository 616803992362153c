/*
 * Holds one pointer to the text units; length and capacity lie in a header just before them. An
 * object without text points at the shared empty buffer instead of null, so the header can be read
 * without a check. Editing methods pass the pointer's address to the shared buffer template, which
 * may put another buffer in its place.
 */
#include "ZClasses/Core/ZWString.h"

#include <cstring>
#include <utility>

#include "ZClasses/Core/ZStringBuffer.h"

namespace zulvar {
namespace {

using Buf = ZStringBuffer<char16_t, ZWString::kMaxLength>;

inline char16_t* EmptyData() { return Buf::Empty(); }

}  // namespace

int ZWStrLen(const char16_t* s) {
  if (!s) return 0;
  int n = 0;
  while (s[n]) ++n;
  return n;
}

ZWString::ZWString() : data_(EmptyData()) {}

ZWString::ZWString(const char16_t* s) : data_(EmptyData()) {
  if (!s) return;
  int n = ZWStrLen(s);
  // If the copy cannot be allocated, the object stays the null string.
  if (char16_t* d = Buf::NewCopy(s, n, n)) data_ = d;
}

ZWString::ZWString(ZWString&& other) noexcept : data_(other.data_) { other.data_ = EmptyData(); }

ZWString::~ZWString() { Buf::Release(data_); }

ZWString& ZWString::operator=(ZWString&& other) noexcept {
  if (this != &other) {
    Buf::Release(data_);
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
  Buf::Assign(&data_, s, ZWStrLen(s));
}

void ZWString::Swap(ZWString& other) noexcept { std::swap(data_, other.data_); }

void ZWString::Release() {
  Buf::Release(data_);
  data_ = EmptyData();
}

// Forgets the buffer without dropping its reference; use it only after that reference has passed
// to another owner, or it leaks.
void ZWString::ResetToEmpty() { data_ = EmptyData(); }

// Takes over the caller's reference without counting it again.
void ZWString::Attach(char16_t* data) {
  Buf::Release(data_);
  data_ = data ? data : EmptyData();
}

void ZWString::AppendImpl(const char16_t* p, int n) {
  if (n <= 0 || !p) return;
  ZStringHeader* h = Header();
  int len = h->length;
  // Writing in place needs a buffer nobody else shares. Comparing the free room with n avoids the
  // overflow that len + n could cause.
  if (Buf::IsUnique(data_) && h->capacity - len >= n) {
    // p may point into this same text, hence memmove.
    std::memmove(data_ + len, p, Buf::Bytes(n));
    h->length = len + n;
    data_[len + n] = 0;
    return;
  }
  Buf::AppendGrow(&data_, p, n);
}

bool ZWString::MakeUnique() { return Buf::MakeUnique(&data_); }

bool ZWString::PrepareWrite(int n) { return Buf::PrepareWrite(&data_, n); }

bool ZWString::Allocate(int n) { return Buf::Allocate(&data_, n); }

char16_t* ZWString::GetBuffer(int n) { return Buf::GetBuffer(&data_, n); }

char16_t* ZWString::SetLength(int n) { return Buf::SetLength(&data_, n); }

void ZWString::ReleaseBuffer(int n) { Buf::ReleaseBuffer(&data_, n); }

bool ZWString::SubstrInto(ZWString* out, int count, int start) const {
  return Buf::SubstrInto(data_, &out->data_, count, start);
}

ZWString ZWString::Right(int n) const {
  ZWString out;
  int len = Length();
  if (n <= 0 || len == 0) return out;
  if (n > len) n = len;
  // For "hello" and n = 2 the copy starts at 3 and gives "lo".
  SubstrInto(&out, n, len - n);
  return out;
}

int ZWString::Compare(const char16_t* s) const {
  static const char16_t kEmpty[1] = {0};
  if (!s) s = kEmpty;
  const char16_t* a = data_;
  // A shorter s ends the loop too, since its zero differs from *a. "ab" against "abc" compares 0
  // with 'c' and gives -1.
  while (*a && *a == *s) {
    ++a;
    ++s;
  }
  return *a < *s ? -1 : (*a > *s ? 1 : 0);
}

}  // namespace zulvar
