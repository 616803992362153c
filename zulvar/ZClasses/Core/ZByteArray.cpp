#include "ZClasses/Core/ZByteArray.h"

#include <cstdint>
#include <cstring>
#include <utility>

#include "ZClasses/Core/ZAlloc.h"
#include "ZClasses/Core/ZRefCount.h"
#include "ZClasses/Core/ZString.h"
#include "ZClasses/Platform/ZPlatformHeap.h"

namespace zulvar {
namespace {

// The byte array's own shared empty buffer (not the strings' one).
const ZByteArrayHeader kEmptyByteArray[1] = {{-1, 0}};

uint8_t* EmptyData() {
  return const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(kEmptyByteArray + 1));
}

inline ZByteArrayHeader* HeaderOf(uint8_t* data) {
  return reinterpret_cast<ZByteArrayHeader*>(data - sizeof(ZByteArrayHeader));
}

inline bool IsSharedEmpty(const uint8_t* data) { return data == EmptyData(); }

}  // namespace

uint8_t* ZByteArray::NewBuffer(int size) {
  if (size <= 0 || size > kMaxSize) return nullptr;
  ZByteArrayHeader* h = static_cast<ZByteArrayHeader*>(ZAlloc(sizeof(ZByteArrayHeader) + static_cast<size_t>(size)));
  if (!h) return nullptr;
  h->refs = 1;
  h->size = size;
  return reinterpret_cast<uint8_t*>(h + 1);
}

void ZByteArray::ReleaseData(uint8_t* data) {
  if (IsSharedEmpty(data)) return;
  ZByteArrayHeader* h = HeaderOf(data);
  if (ZRefDecrement(&h->refs) <= 1) ZFree(h);
}

bool ZByteArray::IsNull() const { return IsSharedEmpty(data_); }

ZByteArray::ZByteArray() : data_(EmptyData()) {}

ZByteArray::ZByteArray(int n) : ZByteArray(n, true) {}

ZByteArray::ZByteArray(int n, bool zero) : data_(EmptyData()) {
  uint8_t* d = NewBuffer(n);
  if (!d) return;
  if (zero) std::memset(d, 0, static_cast<size_t>(n));
  data_ = d;
}

ZByteArray::ZByteArray(const void* p, int n) : data_(EmptyData()) {
  uint8_t* d = NewBuffer(n);
  if (!d) return;
  if (p) std::memcpy(d, p, static_cast<size_t>(n));
  else std::memset(d, 0, static_cast<size_t>(n));
  data_ = d;
}

ZByteArray::ZByteArray(const ZByteArray& other) : data_(EmptyData()) {
  if (other.IsNull()) return;
  ZByteArrayHeader* h = other.Header();
  if (ZRefLoad(&h->refs) >= 1) {
    ZRefIncrement(&h->refs);
    data_ = other.data_;
    return;
  }
  uint8_t* d = NewBuffer(h->size);
  if (!d) return;
  std::memcpy(d, other.data_, static_cast<size_t>(h->size));
  data_ = d;
}

ZByteArray::ZByteArray(ZByteArray&& other) noexcept : data_(other.data_) { other.data_ = EmptyData(); }

ZByteArray::~ZByteArray() { ReleaseData(data_); }

ZByteArray& ZByteArray::operator=(const ZByteArray& other) {
  if (data_ == other.data_) return *this;
  int32_t srcRefs = ZRefLoad(&other.Header()->refs);
  if (srcRefs >= 0 && (IsNull() || ZRefLoad(&Header()->refs) >= 0)) {
    ZRefIncrement(&other.Header()->refs);
    ReleaseData(data_);
    data_ = other.data_;
    return *this;
  }
  int n = other.Size();
  if (!IsNull() && ZRefLoad(&Header()->refs) <= 1 && Size() >= n) {
    if (n) std::memmove(data_, other.data_, static_cast<size_t>(n));
    Header()->size = n;
    return *this;
  }
  ReleaseData(data_);
  data_ = EmptyData();
  uint8_t* d = NewBuffer(n);
  if (!d) return *this;
  std::memcpy(d, other.data_, static_cast<size_t>(n));
  data_ = d;
  return *this;
}

bool ZByteArray::Allocate(int n) {
  if (n < 0 || n > kMaxSize) return false;
  Release();
  if (n == 0) return true;
  uint8_t* d = NewBuffer(n);
  if (!d) return false;
  data_ = d;
  return true;
}

bool ZByteArray::MakeUnique() {
  if (IsNull() || ZRefLoad(&Header()->refs) < 2) return true;
  int n = Size();
  uint8_t* d = NewBuffer(n);
  if (!d) return false;
  std::memcpy(d, data_, static_cast<size_t>(n));
  ReleaseData(data_);
  data_ = d;
  return true;
}

bool ZByteArray::Resize(int n) {
  if (n < 0 || n > kMaxSize) return false;
  int old = Size();
  if (n == old && (IsNull() || ZRefLoad(&Header()->refs) < 2)) return true;
  if (n == 0) {
    Release();
    return true;
  }
  uint8_t* d = NewBuffer(n);
  if (!d) return false;
  std::memcpy(d, data_, static_cast<size_t>(old < n ? old : n));
  ReleaseData(data_);
  data_ = d;
  return true;
}

void ZByteArray::Truncate(unsigned n) {
  if (n == 0) {
    Release();
    return;
  }
  if (n >= static_cast<unsigned>(Size())) return;
  if (ZRefLoad(&Header()->refs) == 1) {
    Header()->size = static_cast<int32_t>(n);
    return;
  }
  uint8_t* d = NewBuffer(static_cast<int>(n));
  if (!d) return;
  std::memcpy(d, data_, n);
  ReleaseData(data_);
  data_ = d;
}

void ZByteArray::Slice(ZByteArray* out, int begin, int end) const {
  uint8_t* d = nullptr;
  if (begin >= 0 && begin < end && end <= Size()) {
    d = NewBuffer(end - begin);
    if (d) std::memcpy(d, data_ + begin, static_cast<size_t>(end - begin));
  }
  // out may be this array itself: the copy is taken before the release.
  out->Release();
  if (d) out->data_ = d;
}

void ZByteArray::WriteAt(int pos, const void* p, int n) {
  if (!p || n <= 0 || pos < 0 || static_cast<int64_t>(pos) + n > Size()) return;
  // A source inside the array is found again after MakeUnique moved it.
  const uint8_t* src = static_cast<const uint8_t*>(p);
  uintptr_t s = reinterpret_cast<uintptr_t>(src), b = reinterpret_cast<uintptr_t>(data_);
  bool inside = s >= b && s < b + static_cast<uintptr_t>(Size());
  size_t offset = inside ? static_cast<size_t>(s - b) : 0;
  if (!MakeUnique()) return;
  if (inside) src = data_ + offset;
  std::memmove(data_ + pos, src, static_cast<size_t>(n));
}

ZString ZByteArray::ToString() const {
  return ZString(reinterpret_cast<const char*>(data_), Size());
}

void ZByteArray::Wipe() {
  if (IsNull() || !MakeUnique()) return;
  SecureZero(data_, static_cast<size_t>(Size()));
}

ZByteArrayHeader* ZByteArray::AddRef() {
  if (!IsNull()) ZRefIncrement(&Header()->refs);
  return Header();
}

void ZByteArray::Attach(uint8_t* data) {
  ReleaseData(data_);
  data_ = data ? data : EmptyData();
}

void ZByteArray::ResetToEmpty() { data_ = EmptyData(); }

void ZByteArray::Release() {
  ReleaseData(data_);
  data_ = EmptyData();
}

void ZByteArray::Swap(ZByteArray& other) noexcept { std::swap(data_, other.data_); }

}  // namespace zulvar
