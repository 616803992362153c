// The two LZW decoders over one code table and one string writer.

#include "ZClasses/Image/ZLzw.h"

#include <cstring>

namespace zulvar {

namespace {

constexpr int kMaxWidth = 12;
constexpr int64_t kMaxOutput = ZByteArray::kMaxSize;

bool Grow(LzwCodeTable& t, int64_t needed) {
  int64_t capacity = static_cast<int64_t>(t.capacity) * 2;
  if (capacity < needed) capacity = needed;
  if (capacity > kMaxOutput) capacity = kMaxOutput;
  if (t.limit > 0 && capacity > t.limit) capacity = t.limit;
  if (capacity < needed) return false;
  if (!t.output.Resize(static_cast<int>(capacity))) return false;
  t.capacity = static_cast<int32_t>(capacity);
  return true;
}

// The first byte of code's string: the suffix of the root its prefixes lead
// to; 0 when the walk leaves the table.
uint8_t FirstByte(const LzwCodeTable& t, int code) {
  for (int steps = 0; steps < kLzwMaxCodes && code < kLzwMaxCodes; steps++) {
    if (t.prefixes[code] == kLzwRoot) return t.suffixes[code];
    code = t.prefixes[code];
  }
  return 0;
}

struct Variant {
  bool msbFirst;
  int clear;
  int firstWidth;
  int earlyChange;  // 1 for TIFF: the width grows one code before 2^width
};

// The shared decoding loop. The bit reader differs by variant only in how a
// byte joins the pending bits and which end a code is taken from.
bool Decode(ZByteArray& out, const uint8_t* data, int length, int64_t limit, const Variant& v) {
  out = ZByteArray();
  // The table (about 20 KiB) is the decoder's own working storage on the
  // stack: nothing is allocated per code.
  LzwCodeTable t;
  if (!t.Reset(v.clear, length, limit)) return false;

  const int end = v.clear + 1;
  const int firstFree = v.clear + 2;
  int nextFree = firstFree;
  int width = v.firstWidth;
  int prev = -1;
  int prevStart = 0;  // where the previous code's string begins in the output
  uint64_t bits = 0;
  int pending = 0;
  int pos = 0;
  bool ok = true;
  for (;;) {
    while (pending < width && pos < length) {
      if (v.msbFirst) {
        bits = (bits << 8) | data[pos++];
      } else {
        bits |= static_cast<uint64_t>(data[pos++]) << pending;
      }
      pending += 8;
    }
    if (pending < width) break;  // input ended mid-code: keep what we have
    int code;
    if (v.msbFirst) {
      code = static_cast<int>((bits >> (pending - width)) & ((1u << width) - 1));
    } else {
      code = static_cast<int>(bits & ((1u << width) - 1));
      bits >>= width;
    }
    pending -= width;
    if (code == v.clear) {
      nextFree = firstFree;
      width = v.firstWidth;
      prev = -1;
      continue;
    }
    if (code == end) break;
    const int start = t.outputLength;
    if (code < nextFree) {
      if (!LzwEmitCode(t, code)) {
        ok = false;
        break;
      }
      if (prev >= 0 && nextFree < kLzwMaxCodes) {
        t.prefixes[nextFree] = static_cast<uint16_t>(prev);
        t.suffixes[nextFree] = t.output.Data()[start];
        t.lengths[nextFree] = static_cast<uint16_t>(t.lengths[prev] == 0 ? 0 : t.lengths[prev] + 1);
        nextFree++;
      } else if (prev >= 0) {
        prev = code;
        prevStart = start;
        continue;  // a full table: no entry, no growth
      }
    } else if (code == nextFree && prev >= 0 && nextFree < kLzwMaxCodes) {
      // The code being defined: the previous string plus its own first byte.
      t.prefixes[nextFree] = static_cast<uint16_t>(prev);
      t.suffixes[nextFree] = t.outputLength > prevStart ? t.output.Data()[prevStart] : FirstByte(t, prev);
      t.lengths[nextFree] = static_cast<uint16_t>(t.lengths[prev] == 0 ? 0 : t.lengths[prev] + 1);
      if (!LzwEmitCode(t, code)) {
        ok = false;
        break;
      }
      nextFree++;
    } else {
      ok = false;
      break;
    }
    if (nextFree == (1 << width) - v.earlyChange && width < kMaxWidth) width++;
    prev = code;
    prevStart = start;
  }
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
  if (code < 0 || code >= kLzwMaxCodes) return false;
  int64_t n = t.lengths[code];
  if (n == 0) {
    int c = code;
    for (;;) {
      n++;
      if (t.prefixes[c] == kLzwRoot) break;
      c = t.prefixes[c];
      if (c >= kLzwMaxCodes || n >= kLzwMaxCodes) return false;
    }
  }
  const int64_t needed = static_cast<int64_t>(t.outputLength) + n;
  if (t.limit > 0 && needed > t.limit) return false;
  if (needed > t.capacity && !Grow(t, needed)) return false;
  uint8_t* o = t.output.MutableData() + t.outputLength;
  int c = code;
  for (int64_t i = n - 1; i > 0; i--) {
    o[i] = t.suffixes[c];
    c = t.prefixes[c];
    // A hand-made table whose lengths disagree with its prefixes.
    if (c >= kLzwMaxCodes) return false;
  }
  if (t.prefixes[c] != kLzwRoot) return false;
  o[0] = t.suffixes[c];
  t.outputLength = static_cast<int32_t>(needed);
  return true;
}

bool LzwDecodeGif(ZByteArray& out, const uint8_t* data, int length, int minCodeSize, int64_t limit) {
  out = ZByteArray();
  if (data == nullptr || length <= 0 || limit < 0 || minCodeSize < 2 || minCodeSize > 8) return false;
  return Decode(out, data, length, limit, Variant{false, 1 << minCodeSize, minCodeSize + 1, 0});
}

bool LzwDecodeTiff(ZByteArray& out, const uint8_t* data, int length, int64_t limit) {
  out = ZByteArray();
  if (data == nullptr || length <= 0 || limit < 0) return false;
  if (length >= 2 && data[0] == 0 && (data[1] & 1) != 0) return false;
  return Decode(out, data, length, limit, Variant{true, 256, 9, 1});
}

}  // namespace zulvar
