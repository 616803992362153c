/*
 * Implements a byte array whose copies share one counted buffer until one of them writes. data_
 * points at the bytes, with the count and size in a header just before them, so a single pointer
 * is the object's whole state. An empty array points at a static header instead of null, which
 * lets the size be read without a test. Writers call MakeUnique or build a new buffer first, and
 * code that replaces data_ must settle the old reference exactly once.
 */
#include "ZClasses/Core/ZByteArray.h"

#include <cstdint>
#include <cstring>
#include <utility>

#include "ZClasses/Core/ZAlloc.h"
#include "ZClasses/Core/ZRefCount.h"
#include "ZClasses/Core/ZSharedBuffer.h"
#include "ZClasses/Core/ZString.h"
#include "ZClasses/Platform/ZPlatformHeap.h"

namespace zulvar {
namespace {

// The byte array's own shared empty buffer (not the strings' one).
const ZByteArrayHeader kEmptyByteArray[1] = {{-1, 0}};

// The byte array's side of the sharing rule: with no capacity, a unique
// holder writes in place up to its current size; zero bytes never take a
// buffer.
struct ByteBuffer : ZSharedBuffer<ByteBuffer, uint8_t, ZByteArrayHeader> {
  // The pointer lies just past the static header. That storage is const, so nothing may be written
  // through it despite the cast.
  static uint8_t* Empty() { return const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(kEmptyByteArray + 1)); }
  static int Length(const ZByteArrayHeader* h) { return h->size; }
  static int Room(const ZByteArrayHeader* h) { return h->size; }
  // Count 1 and size n; null for n outside 1..kMaxSize or on failure.
  static uint8_t* NewBuffer(int n) {
    if (n <= 0 || n > ZByteArray::kMaxSize) return nullptr;
    ZByteArrayHeader* h = static_cast<ZByteArrayHeader*>(ZAlloc(sizeof(ZByteArrayHeader) + static_cast<size_t>(n)));
    if (!h) return nullptr;
    h->refs = 1;
    h->size = n;
    return reinterpret_cast<uint8_t*>(h + 1);
  }
  static void MarkLength(uint8_t* data, int n) { HeaderOf(data)->size = n; }
};

}  // namespace

bool ZByteArray::IsNull() const { return ByteBuffer::IsSharedEmpty(data_); }

ZByteArray::ZByteArray() : data_(ByteBuffer::Empty()) {}

ZByteArray::ZByteArray(int n) : ZByteArray(n, true) {}

// Starting on the shared empty buffer means that a size out of range or a failed allocation leaves
// a valid null array.
ZByteArray::ZByteArray(int n, bool zero) : data_(ByteBuffer::Empty()) {
  uint8_t* d = ByteBuffer::NewBuffer(n);
  if (!d) return;
  if (zero) std::memset(d, 0, static_cast<size_t>(n));
  data_ = d;
}

ZByteArray::ZByteArray(const void* p, int n) : data_(ByteBuffer::Empty()) {
  uint8_t* d = ByteBuffer::NewBuffer(n);
  if (!d) return;
  if (p) std::memcpy(d, p, static_cast<size_t>(n));
  else std::memset(d, 0, static_cast<size_t>(n));
  data_ = d;
}

ZByteArray::ZByteArray(const ZByteArray& other) : data_(ByteBuffer::Share(other.data_)) {}

// The reference changes hands without touching the count; the source must drop its pointer or its
// destructor would release the buffer too.
ZByteArray::ZByteArray(ZByteArray&& other) noexcept : data_(other.data_) { other.data_ = ByteBuffer::Empty(); }

ZByteArray::~ZByteArray() { ByteBuffer::Release(data_); }

ZByteArray& ZByteArray::operator=(const ZByteArray& other) {
  ByteBuffer::AssignShared(&data_, other.data_);
  return *this;
}

bool ZByteArray::Allocate(int n) {
  if (n < 0 || n > kMaxSize) return false;
  // The old buffer goes before the new one is requested, so running out of memory leaves the array
  // empty, while a bad size returns above with the contents intact. The new bytes are not
  // initialised.
  Release();
  if (n == 0) return true;
  uint8_t* d = ByteBuffer::NewBuffer(n);
  if (!d) return false;
  data_ = d;
  return true;
}

bool ZByteArray::MakeUnique() { return IsNull() || ByteBuffer::Unshare(&data_); }

bool ZByteArray::Resize(int n) {
  if (n < 0 || n > kMaxSize) return false;
  int old = Size();
  // An equal size is enough only when nobody shares the buffer; otherwise a private copy is made,
  // so success leaves the array free to write.
  if (n == old && (IsNull() || ByteBuffer::IsUnique(data_))) return true;
  if (n == 0) {
    Release();
    return true;
  }
  uint8_t* d = ByteBuffer::NewBuffer(n);
  if (!d) return false;
  // Growing from 4 to 10 bytes copies 4 and leaves the last 6 for the caller to fill.
  std::memcpy(d, data_, static_cast<size_t>(old < n ? old : n));
  ByteBuffer::Release(data_);
  data_ = d;
  return true;
}

void ZByteArray::Truncate(unsigned n) {
  if (n == 0) {
    Release();
    return;
  }
  if (n >= static_cast<unsigned>(Size())) return;
  // A sole holder only lowers the size in the header. A shared buffer needs a shorter copy,
  // because changing its header would cut the other holders as well.
  if (ZRefLoad(&Header()->refs) == 1) {
    Header()->size = static_cast<int32_t>(n);
    return;
  }
  uint8_t* d = ByteBuffer::NewBuffer(static_cast<int>(n));
  if (!d) return;
  std::memcpy(d, data_, n);
  ByteBuffer::Release(data_);
  data_ = d;
}

void ZByteArray::Slice(ZByteArray* out, int begin, int end) const {
  uint8_t* d = nullptr;
  if (begin >= 0 && begin < end && end <= Size()) {
    d = ByteBuffer::NewBuffer(end - begin);
    if (d) std::memcpy(d, data_ + begin, static_cast<size_t>(end - begin));
  }
  // out may be this array itself: the copy is taken before the release.
  out->Release();
  if (d) out->data_ = d;
}

void ZByteArray::WriteAt(int pos, const void* p, int n) {
  // The sum is taken in 64 bits so that a large pos plus n cannot overflow and pass the check.
  if (!p || n <= 0 || pos < 0 || static_cast<int64_t>(pos) + n > Size()) return;
  // A source inside the array is found again after MakeUnique moved it.
  const uint8_t* src = static_cast<const uint8_t*>(p);
  uintptr_t s = reinterpret_cast<uintptr_t>(src), b = reinterpret_cast<uintptr_t>(data_);
  bool inside = s >= b && s < b + static_cast<uintptr_t>(Size());
  size_t offset = inside ? static_cast<size_t>(s - b) : 0;
  if (!MakeUnique()) return;
  if (inside) src = data_ + offset;
  // The source may overlap the target, as when the first 4 bytes are written at position 2, hence
  // memmove.
  std::memmove(data_ + pos, src, static_cast<size_t>(n));
}

ZString ZByteArray::ToString() const {
  return ZString(reinterpret_cast<const char*>(data_), Size());
}

void ZByteArray::Wipe() {
  // Unsharing first keeps the zeros out of buffers that other arrays still hold.
  if (IsNull() || !MakeUnique()) return;
  SecureZero(data_, static_cast<size_t>(Size()));
}

// The added reference belongs to the caller, who must release it or give it to Attach. The shared
// empty header is returned uncounted.
ZByteArrayHeader* ZByteArray::AddRef() {
  if (!IsNull()) ZRefIncrement(&Header()->refs);
  return Header();
}

void ZByteArray::Attach(uint8_t* data) {
  ByteBuffer::Release(data_);
  // Takes over the caller's reference without raising the count.
  data_ = data ? data : ByteBuffer::Empty();
}

// Drops the pointer without releasing it, so the reference must already belong to someone else or
// the buffer leaks.
void ZByteArray::ResetToEmpty() { data_ = ByteBuffer::Empty(); }

void ZByteArray::Release() {
  ByteBuffer::Release(data_);
  data_ = ByteBuffer::Empty();
}

void ZByteArray::Swap(ZByteArray& other) noexcept { std::swap(data_, other.data_); }

}  // namespace zulvar
