// ZByteArray: the buffer for raw bytes (frames, record images, file contents,
// keys, digests). One pointer to the bytes of a buffer with a header of two
// signed 32-bit integers in front (reference count, size); no capacity and no
// terminator. Copies share the buffer until one writes, by the rule ZString
// follows too (ZSharedBuffer.h): a count of 1 or more may be shared (atomic
// changes), a negative count never is, a buffer is written in place only when
// its count is below 2.
// The null array points at its own shared empty buffer {-1, 0}; a request for
// zero bytes never allocates. At most kMaxSize bytes.
#pragma once

#include <cstdint>

namespace zulvar {

class ZString;

struct ZByteArrayHeader {
  int32_t refs;
  int32_t size;
};
static_assert(sizeof(ZByteArrayHeader) == 8, "byte array header is two 32-bit integers");

class ZByteArray {
 public:
  static constexpr int kMaxSize = 0x7FFFFFFE;

  ZByteArray();
  // n zero bytes; n = 0, n outside 1..kMaxSize or failure gives the null array.
  explicit ZByteArray(int n);
  // n bytes, zeroed only when zero is true.
  ZByteArray(int n, bool zero);
  // A copy of n bytes from p, or n zero bytes when p is null.
  ZByteArray(const void* p, int n);
  ZByteArray(const ZByteArray& other);
  ZByteArray(ZByteArray&& other) noexcept;
  ~ZByteArray();
  ZByteArray& operator=(const ZByteArray& other);

  const uint8_t* Data() const { return data_; }
  // Writable bytes: call MakeUnique first when the array may be shared.
  uint8_t* MutableData() { return data_; }
  int Size() const { return Header()->size; }
  bool IsNull() const;
  ZByteArrayHeader* Header() const {
    return reinterpret_cast<ZByteArrayHeader*>(data_ - sizeof(ZByteArrayHeader));
  }
  // The byte at i, 0 when i >= size.
  uint8_t At(unsigned i) const { return i < static_cast<unsigned>(Size()) ? data_[i] : 0; }

  // Releases the buffer and stores a new one of n undefined bytes (n = 0: the
  // null array). False, array unchanged, for n outside 0..kMaxSize; false with
  // the null array on allocation failure.
  bool Allocate(int n);
  bool MakeUnique();
  // Size n keeping the first min(old, n) bytes; false (unchanged) on failure.
  bool Resize(int n);
  // Shortens to n bytes (0: the null array); in place only when the count is
  // exactly 1, otherwise through a copy, so other holders keep their bytes.
  void Truncate(unsigned n);
  // *out receives a copy of [begin, end); the null array unless
  // 0 <= begin < end <= size, or on allocation failure.
  void Slice(ZByteArray* out, int begin, int end) const;
  // MakeUnique, then copies n bytes to pos when 0 <= pos and pos + n <= size
  // (never grows). A source inside the array itself is allowed.
  void WriteAt(int pos, const void* p, int n);
  // The bytes as a ZString (a null array gives an empty, non-null string).
  ZString ToString() const;
  // MakeUnique, then zeroes every byte (secrets before release).
  void Wipe();

  ZByteArrayHeader* AddRef();
  void Attach(uint8_t* data);
  void ResetToEmpty();
  void Release();
  void Swap(ZByteArray& other) noexcept;

 private:
  uint8_t* data_;
};

}  // namespace zulvar
