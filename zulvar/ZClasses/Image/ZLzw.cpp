// The two LZW decoders over one code table and one string writer.

#include "ZClasses/Image/ZLzw.h"

#include <bit>
#include <cstring>
#include <new>

#include "ZClasses/Core/ZAlloc.h"

namespace zulvar {

namespace {

constexpr int kMaxWidth = 12;
constexpr bool kLittleEndian = std::endian::native == std::endian::little;
constexpr int64_t kMaxOutput = ZByteArray::kMaxSize;

// The output as the string writer sees it. The decoders keep it in local
// variables (bytes written through a uint8_t pointer could alias any field
// of the table, which would force a reload after every byte) and store it
// back into the table at the end.
struct Writer {
  uint8_t* base;
  int64_t length;
  int64_t capacity;
};

bool Grow(LzwCodeTable& t, Writer& w, int64_t needed) {
  int64_t capacity = w.capacity * 2;
  if (capacity < needed) capacity = needed;
  if (capacity > kMaxOutput) capacity = kMaxOutput;
  if (t.limit > 0 && capacity > t.limit) capacity = t.limit;
  if (capacity < needed) return false;
  if (!t.output.Resize(static_cast<int>(capacity))) return false;
  w.base = t.output.MutableData();
  w.capacity = capacity;
  t.capacity = static_cast<int32_t>(capacity);
  return true;
}

// The one string writer: appends code's string. A string the decoder has
// already written (offsets) is copied forward from there, which may overlap
// its own copy when a code is used while being defined; any other is written
// backwards by walking the prefixes from the code to its root.
inline bool WriteString(LzwCodeTable& t, Writer& w, int code) {
  if (code < 0 || code >= kLzwMaxCodes) return false;
  int64_t n = t.lengths[code];
  const int32_t from = t.offsets[code];
  if (n > 0 && from >= 0 && from < w.length) {
    const int64_t needed = w.length + n;
    if (t.limit > 0 && needed > t.limit) return false;
    if (needed > w.capacity && !Grow(t, w, needed)) return false;
    uint8_t* dst = w.base + w.length;
    const uint8_t* src = w.base + from;
    if (n >= 16 && dst - src >= n) {
      memcpy(dst, src, static_cast<size_t>(n));
    } else {
      for (int64_t i = 0; i < n; i++) dst[i] = src[i];
    }
    w.length = needed;
    return true;
  }
  if (n == 0) {
    int c = code;
    for (;;) {
      n++;
      if (t.prefixes[c] == kLzwRoot) break;
      c = t.prefixes[c];
      if (c >= kLzwMaxCodes || n >= kLzwMaxCodes) return false;
    }
  }
  const int64_t needed = w.length + n;
  if (t.limit > 0 && needed > t.limit) return false;
  if (needed > w.capacity && !Grow(t, w, needed)) return false;
  uint8_t* o = w.base + w.length;
  int c = code;
  for (int64_t i = n - 1; i > 0; i--) {
    o[i] = t.suffixes[c];
    c = t.prefixes[c];
    // A hand-made table whose lengths disagree with its prefixes.
    if (c >= kLzwMaxCodes) return false;
  }
  if (t.prefixes[c] != kLzwRoot) return false;
  o[0] = t.suffixes[c];
  w.length = needed;
  return true;
}

// The shared decoding loop; the variants differ in the bit order, the clear
// code (roots below it), the first width and when the width grows.
template <bool kMsbFirst, int kEarlyChange>
bool Decode(ZByteArray& out, const uint8_t* data, int length, int64_t limit, int clear, int firstWidth) {
  out = ZByteArray();
  // The table (about 70 KiB) is the decoder's working storage, one
  // allocation per call (not on the stack, not per code).
  void* storage = ZAlloc(sizeof(LzwCodeTable));
  if (storage == nullptr) return false;
  LzwCodeTable& t = *new (storage) LzwCodeTable();
  struct Release {
    LzwCodeTable& table;
    ~Release() {
      table.~LzwCodeTable();
      ZFree(&table);
    }
  } release{t};
  if (!t.Reset(clear, length, limit)) return false;
  Writer w{t.output.MutableData(), 0, t.capacity};

  const int end = clear + 1;
  const int firstFree = clear + 2;
  int nextFree = firstFree;
  int width = firstWidth;
  int prev = -1;
  int64_t prevStart = 0;  // where the previous code's string begins in the output
  uint64_t bits = 0;
  int pending = 0;
  int pos = 0;
  bool ok = true;
  // Bytes the fast paths may write up to: the capacity, or the limit when
  // that is lower; refreshed after the string writer may have grown the
  // output.
  const int64_t cap = limit;
  int64_t room = cap > 0 && cap < w.capacity ? cap : w.capacity;
  for (;;) {
    if (pending < width) {
      while (pending <= 56 && pos < length) {
        if (kMsbFirst) {
          bits = (bits << 8) | data[pos++];
        } else {
          bits |= static_cast<uint64_t>(data[pos++]) << pending;
        }
        pending += 8;
      }
      if (pending < width) break;  // input ended mid-code: keep what we have
    }
    int code;
    if (kMsbFirst) {
      code = static_cast<int>((bits >> (pending - width)) & ((1u << width) - 1));
    } else {
      code = static_cast<int>(bits & ((1u << width) - 1));
      bits >>= width;
    }
    pending -= width;
    if (code == clear) {
      nextFree = firstFree;
      width = firstWidth;
      prev = -1;
      continue;
    }
    if (code == end) break;
    const int64_t start = w.length;
    if (code < nextFree) {
      const int64_t n = t.lengths[code];
      const int64_t from = t.offsets[code];
      if (kLittleEndian && n <= 8 && w.length + 8 <= room) {
        // A short string (a root among them) in one store; the bytes past
        // it are overwritten by what follows.
        memcpy(w.base + w.length, &t.heads[code], 8);
        w.length += n;
      } else if (from >= 0 && w.length - from >= 8 && w.length + n + 8 <= room) {
        // The common case of WriteString, inline: an earlier copy of the
        // string at least 8 bytes back, copied in 8-byte steps (the slack
        // past the string is overwritten by what follows).
        uint8_t* dst = w.base + w.length;
        const uint8_t* src = w.base + from;
        for (int64_t i = 0; i < n; i += 8) memcpy(dst + i, src + i, 8);
        w.length += n;
      } else if (!WriteString(t, w, code)) {
        ok = false;
        break;
      } else {
        room = cap > 0 && cap < w.capacity ? cap : w.capacity;
      }
      if (prev < 0 || nextFree >= kLzwMaxCodes) {
        prev = code;
        prevStart = start;
        continue;  // no entry to add, no growth
      }
      t.prefixes[nextFree] = static_cast<uint16_t>(prev);
      t.suffixes[nextFree] = w.base[start];
      const int prevLength = t.lengths[prev];
      t.lengths[nextFree] = static_cast<uint16_t>(prevLength + 1);
      t.heads[nextFree] = prevLength < 8 ? t.heads[prev] | static_cast<uint64_t>(w.base[start]) << (8 * prevLength)
                                         : t.heads[prev];
      // The previous string and this one's first byte lie side by side.
      t.offsets[nextFree] = static_cast<int32_t>(prevStart);
      nextFree++;
    } else if (code == nextFree && prev >= 0 && nextFree < kLzwMaxCodes) {
      // The code being defined: the previous string plus its own first byte.
      t.prefixes[nextFree] = static_cast<uint16_t>(prev);
      t.suffixes[nextFree] = w.base[prevStart];
      const int prevLength = t.lengths[prev];
      t.lengths[nextFree] = static_cast<uint16_t>(prevLength + 1);
      t.heads[nextFree] = prevLength < 8 ? t.heads[prev] | static_cast<uint64_t>(w.base[prevStart]) << (8 * prevLength)
                                         : t.heads[prev];
      t.offsets[nextFree] = static_cast<int32_t>(prevStart);
      if (!WriteString(t, w, code)) {
        ok = false;
        break;
      }
      room = cap > 0 && cap < w.capacity ? cap : w.capacity;
      nextFree++;
    } else {
      ok = false;
      break;
    }
    if (nextFree == (1 << width) - kEarlyChange && width < kMaxWidth) width++;
    prev = code;
    prevStart = start;
  }
  t.outputLength = static_cast<int32_t>(w.length);
  if (ok && t.outputLength > 0) {
    t.output.Truncate(static_cast<unsigned>(t.outputLength));
    out.Swap(t.output);
  }
  t.output = ZByteArray();
  return ok;
}

}  // namespace

bool LzwCodeTable::Reset(int roots, int inputLength, int64_t maxOutput) {
  for (int i = 0; i < kLzwMaxCodes; i++) {
    prefixes[i] = kLzwRoot;
    suffixes[i] = static_cast<uint8_t>(i < roots ? i : 0);
    lengths[i] = static_cast<uint16_t>(i < roots ? 1 : 0);
    offsets[i] = -1;
    heads[i] = static_cast<uint64_t>(i < roots ? i : 0);
  }
  limit = maxOutput;
  outputLength = 0;
  int64_t first = inputLength < 128 ? 1024 : static_cast<int64_t>(inputLength) * 8;
  if (first > kMaxOutput) first = kMaxOutput;
  if (limit > 0 && limit < first) first = limit;
  capacity = 0;
  output = ZByteArray();
  if (!output.Allocate(static_cast<int>(first))) return false;
  capacity = static_cast<int32_t>(first);
  return true;
}

bool LzwEmitCode(LzwCodeTable& t, int code) {
  if (t.output.Size() < t.capacity || t.outputLength > t.capacity) return false;
  Writer w{t.output.MutableData(), t.outputLength, t.capacity};
  const bool ok = WriteString(t, w, code);
  t.outputLength = static_cast<int32_t>(w.length);
  return ok;
}

bool LzwDecodeGif(ZByteArray& out, const uint8_t* data, int length, int minCodeSize, int64_t limit) {
  out = ZByteArray();
  if (data == nullptr || length <= 0 || limit < 0 || minCodeSize < 2 || minCodeSize > 8) return false;
  return Decode<false, 0>(out, data, length, limit, 1 << minCodeSize, minCodeSize + 1);
}

bool LzwDecodeTiff(ZByteArray& out, const uint8_t* data, int length, int64_t limit) {
  out = ZByteArray();
  if (data == nullptr || length <= 0 || limit < 0) return false;
  if (length >= 2 && data[0] == 0 && (data[1] & 1) != 0) return false;
  return Decode<true, 1>(out, data, length, limit, 256, 9);
}

}  // namespace zulvar
