// DEFLATE decoder and its zlib and gzip framings.
//
// The stream is a series of blocks: stored (raw bytes), fixed Huffman codes,
// or dynamic codes described at the block's start. Codes are decoded with a
// 9-bit first-level table indexed by the next 9 stream bits; a code longer
// than 9 bits (or one met when fewer than 9 bits are left) takes the canonical
// walk, one bit at a time. All state lives in the call: the bit reader and the
// code tables on the stack, the output in one growing ZByteArray.

#include "ZClasses/Compress/ZInflate.h"

#include <cstring>

#include "ZClasses/Compress/ZDecodeBits.h"
#include "ZClasses/Compress/ZDecodeBuffer.h"
#include "ZClasses/Compress/ZDecodeCopy.h"
#include "ZClasses/Core/ZChecksum.h"

namespace zulvar {

namespace {

constexpr int kMaxCodeBits = 15;
constexpr int kFastBits = 9;
constexpr int kFastSize = 1 << kFastBits;
constexpr int kMaxSymbols = 320;      // 286 literal/length + 30 distance, rounded
constexpr int kMaxLitLenCodes = 286;  // symbols 286 and 287 never occur
constexpr int kMaxDistCodes = 30;
constexpr int64_t kMaxCapacity = 2147483647;
constexpr int kZlibMinSize = 6;        // header 2 + trailer 4
constexpr int kGzipMinSize = 18;       // header 10 + trailer 8
constexpr uint8_t kGzipFlagText = 0x01, kGzipFlagHcrc = 0x02, kGzipFlagExtra = 0x04,
                  kGzipFlagName = 0x08, kGzipFlagComment = 0x10, kGzipFlagsReserved = 0xE0;

// Base in the upper 16 bits, extra-bit count in the lower 16.
constexpr uint32_t kLengthCodes[29] = {
    3 << 16 | 0,   4 << 16 | 0,   5 << 16 | 0,   6 << 16 | 0,   7 << 16 | 0,   8 << 16 | 0,
    9 << 16 | 0,   10 << 16 | 0,  11 << 16 | 1,  13 << 16 | 1,  15 << 16 | 1,  17 << 16 | 1,
    19 << 16 | 2,  23 << 16 | 2,  27 << 16 | 2,  31 << 16 | 2,  35 << 16 | 3,  43 << 16 | 3,
    51 << 16 | 3,  59 << 16 | 3,  67 << 16 | 4,  83 << 16 | 4,  99 << 16 | 4,  115 << 16 | 4,
    131 << 16 | 5, 163 << 16 | 5, 195 << 16 | 5, 227 << 16 | 5, 258u << 16 | 0};
constexpr uint32_t kDistanceCodes[30] = {
    1u << 16 | 0,     2u << 16 | 0,     3u << 16 | 0,     4u << 16 | 0,     5u << 16 | 1,
    7u << 16 | 1,     9u << 16 | 2,     13u << 16 | 2,    17u << 16 | 3,    25u << 16 | 3,
    33u << 16 | 4,    49u << 16 | 4,    65u << 16 | 5,    97u << 16 | 5,    129u << 16 | 6,
    193u << 16 | 6,   257u << 16 | 7,   385u << 16 | 7,   513u << 16 | 8,   769u << 16 | 8,
    1025u << 16 | 9,  1537u << 16 | 9,  2049u << 16 | 10, 3073u << 16 | 10, 4097u << 16 | 11,
    6145u << 16 | 11, 8193u << 16 | 12, 12289u << 16 | 12, 16385u << 16 | 13, 24577u << 16 | 13};
// The order in which the code-length code lengths are sent.
constexpr uint8_t kCodeLengthOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5,
                                          11, 4, 12, 3, 13, 2, 14, 1, 15};

// Bits are taken least significant first (refill invariant in ZDecodeBits.h).
struct InflateBits {
  const uint8_t* in;
  int32_t length;
  int32_t pos;
  uint64_t acc;
  int32_t count;
};

inline void InflateRefill(InflateBits& b) { LsbRefill(b.in, b.length, b.pos, b.acc, b.count); }

inline void InflateDrop(InflateBits& b, int n) {
  b.acc >>= n;
  b.count -= n;
}

// n bits (n <= 32) or -1, consuming nothing, when the input cannot supply them.
inline int64_t InflateReadBits(InflateBits& b, int n) {
  if (b.count < n) {
    InflateRefill(b);
    if (b.count < n) return -1;
  }
  int64_t v = static_cast<int64_t>(b.acc & ((uint64_t{1} << n) - 1));
  InflateDrop(b, n);
  return v;
}

struct InflateHuffmanTable {
  uint16_t counts[16];
  int32_t firstCode[16];
  int32_t offsets[16];
  uint16_t symbols[kMaxSymbols];
  int32_t longest;
  uint8_t fastLength[kFastSize];
  uint16_t fastSymbol[kFastSize];
};

// The canonical code from lengths[0..n). Over-subscribed codes fail;
// incomplete codes are accepted (their unused bit patterns fail to decode).
bool InflateBuildTable(InflateHuffmanTable* t, const uint8_t* lengths, int n) {
  if (n < 1 || n > kMaxSymbols) return false;
  memset(t->counts, 0, sizeof(t->counts));
  for (int i = 0; i < n; ++i) {
    if (lengths[i] > kMaxCodeBits) return false;
    t->counts[lengths[i]]++;
  }
  t->counts[0] = 0;
  t->longest = 0;
  for (int len = kMaxCodeBits; len > 0; --len) {
    if (t->counts[len] != 0) {
      t->longest = len;
      break;
    }
  }
  int32_t code = 0;
  int32_t offset = 0;
  t->firstCode[0] = 0;
  t->offsets[0] = 0;
  for (int len = 1; len <= kMaxCodeBits; ++len) {
    code = (code + t->counts[len - 1]) << 1;
    t->firstCode[len] = code;
    t->offsets[len] = offset;
    if (t->counts[len] != 0 && code + t->counts[len] - 1 >= (1 << len)) return false;
    offset += t->counts[len];
  }
  int32_t next[16];
  memcpy(next, t->offsets, sizeof(next));
  for (int i = 0; i < n; ++i) {
    if (lengths[i] != 0) t->symbols[next[lengths[i]]++] = static_cast<uint16_t>(i);
  }
  // The fast table is indexed by the next 9 bits as they sit in the
  // accumulator (first stream bit lowest), so each code is stored bit-reversed
  // and repeated for every value of the bits after it.
  memset(t->fastLength, 0, sizeof(t->fastLength));
  for (int len = 1; len <= kFastBits && len <= t->longest; ++len) {
    for (int k = 0; k < t->counts[len]; ++k) {
      uint32_t c = static_cast<uint32_t>(t->firstCode[len] + k);
      uint32_t rev = 0;
      for (int bit = 0; bit < len; ++bit) rev |= ((c >> bit) & 1u) << (len - 1 - bit);
      uint16_t sym = t->symbols[t->offsets[len] + k];
      for (uint32_t idx = rev; idx < static_cast<uint32_t>(kFastSize); idx += 1u << len) {
        t->fastLength[idx] = static_cast<uint8_t>(len);
        t->fastSymbol[idx] = sym;
      }
    }
  }
  return true;
}

// -1: no code matches; -2: the input ran out.
__attribute__((noinline)) int InflateDecodeSlow(InflateBits& b, const InflateHuffmanTable& t) {
  int32_t code = 0;
  for (int len = 1; len <= t.longest && len <= kMaxCodeBits; ++len) {
    if (b.count == 0) {
      InflateRefill(b);
      if (b.count == 0) return -2;
    }
    code = (code << 1) | static_cast<int32_t>(b.acc & 1);
    InflateDrop(b, 1);
    int32_t d = code - t.firstCode[len];
    if (d >= 0 && d < t.counts[len]) return t.symbols[t.offsets[len] + d];
  }
  return -1;
}

inline int InflateDecodeSymbol(InflateBits& b, const InflateHuffmanTable& t) {
  if (b.count < kFastBits) InflateRefill(b);
  uint32_t idx = static_cast<uint32_t>(b.acc) & (kFastSize - 1);
  int len = t.fastLength[idx];
  if (len != 0 && len <= b.count) {
    InflateDrop(b, len);
    return t.fastSymbol[idx];
  }
  return InflateDecodeSlow(b, t);
}

struct InflateOutput {
  ZDecodeBuffer* buffer;
  uint8_t* data;
  int64_t limit;  // -1 = unlimited
  uint32_t capacity;
  uint32_t written;
  bool overCap;  // the output could not be held: past the limit or no memory
};

// Room for need bytes in all. Output past the limit is an error, never a cut.
__attribute__((noinline)) bool InflateReserveOutput(InflateOutput& o, int64_t need) {
  if (need <= static_cast<int64_t>(o.capacity) && (o.limit == -1 || need <= o.limit)) return true;
  // Every way out below is output that cannot be held, not a bad stream.
  o.overCap = true;
  if (o.limit != -1 && need > o.limit) return false;
  int64_t cap = static_cast<int64_t>(o.capacity) * 2;
  if (cap < need) cap = need;
  if (cap > kMaxCapacity) cap = kMaxCapacity;
  if (o.limit != -1 && cap > o.limit) cap = o.limit;
  if (cap < need) return false;
  // A ZByteArray holds at most kMaxSize bytes: kMaxCapacity fails here.
  o.buffer->size = o.written;
  if (!ZDecodeBufferResize(o.buffer, cap)) return false;
  o.overCap = false;
  o.data = o.buffer->data;
  o.capacity = static_cast<uint32_t>(cap);
  return true;
}

// One block's symbols until end of block. dist null: fixed 5-bit distances.
bool InflateDecodeBlock(InflateBits& bits, InflateOutput& o, const InflateHuffmanTable& lit,
                        const InflateHuffmanTable* dist) {
  InflateBits b = bits;
  bool done = false;
  for (;;) {
    int sym = InflateDecodeSymbol(b, lit);
    if (sym < 256) {
      if (sym < 0) break;
      if (o.written >= o.capacity && !InflateReserveOutput(o, int64_t{o.written} + 1)) break;
      o.data[o.written++] = static_cast<uint8_t>(sym);
      continue;
    }
    if (sym == 256) {
      done = true;
      break;
    }
    if (sym > 285) break;
    uint32_t lc = kLengthCodes[sym - 257];
    uint32_t length = lc >> 16;
    int extra = static_cast<int>(lc & 0xFFFF);
    if (extra != 0) {
      int64_t v = InflateReadBits(b, extra);
      if (v < 0) break;
      length += static_cast<uint32_t>(v);
    }
    int dsym;
    if (dist != nullptr) {
      dsym = InflateDecodeSymbol(b, *dist);
      if (dsym < 0) break;
    } else {
      int64_t v = InflateReadBits(b, 5);
      if (v < 0) break;
      // Fixed distance codes are sent most significant bit first.
      dsym = static_cast<int>(((v & 1) << 4) | ((v & 2) << 2) | (v & 4) | ((v & 8) >> 2) |
                              ((v & 16) >> 4));
    }
    if (dsym > 29) break;
    uint32_t dc = kDistanceCodes[dsym];
    uint32_t distance = dc >> 16;
    extra = static_cast<int>(dc & 0xFFFF);
    if (extra != 0) {
      int64_t v = InflateReadBits(b, extra);
      if (v < 0) break;
      distance += static_cast<uint32_t>(v);
    }
    if (distance > o.written) break;  // before the first byte (distance 0 cannot occur)
    int64_t need = int64_t{o.written} + length;
    if (need > static_cast<int64_t>(o.capacity) && !InflateReserveOutput(o, need)) break;
    CopyMatch(o.data + o.written, distance, length, o.capacity - need >= kCopySlack);
    o.written += length;
  }
  bits = b;
  return done;
}

// The block loop over the whole input into o. False on any fault.
bool InflateDecodeStream(InflateOutput& o, const uint8_t* data, int length, bool stopAtInputEnd) {
  InflateBits bits{data, length, 0, 0, 0};
  InflateHuffmanTable lit;
  InflateHuffmanTable dist;
  bool fixedBuilt = false;

  for (;;) {
    if (stopAtInputEnd && bits.pos == bits.length &&
        (bits.count == 0 ||
         (bits.count < 8 && (bits.acc & ((uint64_t{1} << bits.count) - 1)) == 0))) {
      break;
    }
    int64_t header = InflateReadBits(bits, 3);
    if (header < 0) return false;
    bool final = (header & 1) != 0;
    int type = static_cast<int>(header >> 1);
    if (type == 0) {
      // Stored: whole bytes still held go back to the input, the partial
      // byte's padding bits are dropped.
      bits.pos -= bits.count / 8;
      bits.acc = 0;
      bits.count = 0;
      if (bits.length - bits.pos < 4) return false;
      const uint8_t* p = data + bits.pos;
      uint32_t len = p[0] | (uint32_t{p[1]} << 8);
      uint32_t nlen = p[2] | (uint32_t{p[3]} << 8);
      if ((len ^ 0xFFFF) != nlen) return false;
      bits.pos += 4;
      if (static_cast<uint32_t>(bits.length - bits.pos) < len) return false;
      if (!InflateReserveOutput(o, int64_t{o.written} + len)) return false;
      memcpy(o.data + o.written, data + bits.pos, len);
      o.written += len;
      bits.pos += static_cast<int32_t>(len);
    } else if (type == 1) {
      if (!fixedBuilt) {
        uint8_t lengths[288];
        memset(lengths, 8, 144);
        memset(lengths + 144, 9, 112);
        memset(lengths + 256, 7, 24);
        memset(lengths + 280, 8, 8);
        if (!InflateBuildTable(&lit, lengths, 288)) return false;
        fixedBuilt = true;
      }
      if (!InflateDecodeBlock(bits, o, lit, nullptr)) return false;
    } else if (type == 2) {
      fixedBuilt = false;  // lit is about to be replaced
      int64_t hlit = InflateReadBits(bits, 5);
      int64_t hdist = InflateReadBits(bits, 5);
      int64_t hclen = InflateReadBits(bits, 4);
      if (hlit < 0 || hdist < 0 || hclen < 0) return false;
      int nlit = static_cast<int>(hlit) + 257;
      int ndist = static_cast<int>(hdist) + 1;
      if (nlit > kMaxLitLenCodes || ndist > kMaxDistCodes) return false;
      uint8_t clens[19] = {0};
      for (int i = 0; i < static_cast<int>(hclen) + 4; ++i) {
        int64_t v = InflateReadBits(bits, 3);
        if (v < 0) return false;
        clens[kCodeLengthOrder[i]] = static_cast<uint8_t>(v);
      }
      InflateHuffmanTable clTable;
      if (!InflateBuildTable(&clTable, clens, 19)) return false;
      uint8_t lengths[kMaxSymbols];
      memset(lengths, 0, sizeof(lengths));
      int total = nlit + ndist;
      int n = 0;
      int prev = -1;  // no length stored yet
      while (n < total) {
        int sym = InflateDecodeSymbol(bits, clTable);
        if (sym < 0) return false;
        if (sym < 16) {
          lengths[n++] = static_cast<uint8_t>(sym);
          prev = sym;
          continue;
        }
        int repeat;
        int value;
        if (sym == 16) {
          if (prev < 0) return false;
          int64_t v = InflateReadBits(bits, 2);
          if (v < 0) return false;
          repeat = 3 + static_cast<int>(v);
          value = prev;
        } else if (sym == 17) {
          int64_t v = InflateReadBits(bits, 3);
          if (v < 0) return false;
          repeat = 3 + static_cast<int>(v);
          value = 0;
          prev = 0;
        } else if (sym == 18) {
          int64_t v = InflateReadBits(bits, 7);
          if (v < 0) return false;
          repeat = 11 + static_cast<int>(v);
          value = 0;
          prev = 0;
        } else {
          return false;
        }
        if (n + repeat > total) return false;
        memset(lengths + n, value, static_cast<size_t>(repeat));
        n += repeat;
      }
      if (!InflateBuildTable(&lit, lengths, nlit)) return false;
      if (!InflateBuildTable(&dist, lengths + nlit, ndist)) return false;
      if (!InflateDecodeBlock(bits, o, lit, &dist)) return false;
    } else {
      return false;
    }
    if (final) break;
  }

  return true;
}

}  // namespace

ZByteArray* InflateCore(ZByteArray* out, const uint8_t* data, int length, int64_t limit,
                        const uint8_t* dictionary, int dictionaryLength, bool stopAtInputEnd,
                        bool* ok, ZDecodeStatus* status) {
  *ok = false;
  ZDecodeStatus ignored;
  ZDecodeStatus& st = status ? *status : ignored;
  st = ZDecodeStatus::kDamaged;
  out->Release();
  if (data == nullptr || length <= 0 || dictionaryLength < 0 ||
      (dictionaryLength > 0 && dictionary == nullptr)) {
    return out;
  }
  int64_t lim = -1;
  if (limit >= 0) {
    lim = limit + dictionaryLength;
    if (lim > kMaxCapacity) lim = kMaxCapacity;
  }
  int64_t cap = int64_t{length} * 4;
  if (cap < 256) cap = 256;
  cap += dictionaryLength;
  // A first guess larger than a ZByteArray can hold would refuse every large
  // input outright; start at the largest size instead and let growth decide.
  if (cap > ZByteArray::kMaxSize) cap = ZByteArray::kMaxSize;
  if (lim != -1 && cap > lim) cap = lim;
  st = ZDecodeStatus::kOverCap;
  if (cap < dictionaryLength) return out;
  ZDecodeBuffer buffer;
  ZDecodeBufferInit(&buffer);
  if (!ZDecodeBufferResize(&buffer, cap)) return out;
  InflateOutput o{&buffer, buffer.data, lim, static_cast<uint32_t>(cap), 0, false};
  if (dictionaryLength > 0) {
    memcpy(o.data, dictionary, static_cast<size_t>(dictionaryLength));
    o.written = static_cast<uint32_t>(dictionaryLength);
  }
  if (!InflateDecodeStream(o, data, length, stopAtInputEnd)) {
    ZDecodeBufferFree(&buffer);
    st = o.overCap ? ZDecodeStatus::kOverCap : ZDecodeStatus::kDamaged;
    return out;
  }
  // The dictionary in front is not part of the result.
  if (dictionaryLength > 0) {
    memmove(o.data, o.data + dictionaryLength, o.written - static_cast<uint32_t>(dictionaryLength));
    o.written -= static_cast<uint32_t>(dictionaryLength);
  }
  buffer.size = o.written;
  bool empty = o.written == 0;
  ZByteArray result = ZDecodeBufferFinish(&buffer);
  if (!empty && result.IsNull()) return out;
  out->Swap(result);
  *ok = true;
  st = ZDecodeStatus::kDone;
  return out;
}

ZByteArray InflateRawData(const uint8_t* data, int length, int64_t cap, ZDecodeStatus* status) {
  ZByteArray out;
  if (status) *status = ZDecodeStatus::kDamaged;
  if ((data == nullptr && length > 0) || length < 0 || cap < 0) return out;
  bool ok = false;
  InflateCore(&out, data, length, cap == 0 ? -1 : cap, nullptr, 0, false, &ok, status);
  return out;
}

ZByteArray InflateRaw(const ZByteArray& compressed, int64_t cap, ZDecodeStatus* status) {
  return InflateRawData(compressed.Data(), compressed.Size(), cap, status);
}

ZByteArray ZlibInflateData(const uint8_t* data, int length, int64_t cap, ZDecodeStatus* status) {
  ZByteArray out;
  if (status) *status = ZDecodeStatus::kDamaged;
  if (data == nullptr || length < kZlibMinSize || cap < 0) return out;
  uint32_t cmf = data[0];
  uint32_t flg = data[1];
  // CM 8 = DEFLATE; CINFO = log2(window) - 8; FDICT asks for a preset
  // dictionary, which we do not have.
  if ((cmf & 0x0F) != 8 || (cmf >> 4) > 7 || (cmf * 256 + flg) % 31 != 0 || (flg & 0x20) != 0) {
    return out;
  }
  bool ok = false;
  InflateCore(&out, data + 2, length - 6, cap == 0 ? -1 : cap, nullptr, 0, false, &ok, status);
  const uint8_t* t = data + length - 4;
  uint32_t expected = (uint32_t{t[0]} << 24) | (uint32_t{t[1]} << 16) | (uint32_t{t[2]} << 8) | t[3];
  if (ok && Adler32(out.Data(), out.Size(), 1) != expected) {
    ok = false;
    if (status) *status = ZDecodeStatus::kDamaged;
  }
  if (!ok) out.Release();
  return out;
}

ZByteArray ZlibInflate(const ZByteArray& compressed, int64_t cap, ZDecodeStatus* status) {
  return ZlibInflateData(compressed.Data(), compressed.Size(), cap, status);
}

ZByteArray Gunzip(const ZByteArray& compressed, int64_t cap, ZDecodeStatus* status) {
  ZByteArray out;
  if (status) *status = ZDecodeStatus::kDamaged;
  const uint8_t* data = compressed.Data();
  int length = compressed.Size();
  if (length < kGzipMinSize || cap < 0) return out;
  if (data[0] != 0x1F || data[1] != 0x8B || data[2] != 8) return out;
  uint8_t flags = data[3];
  if ((flags & kGzipFlagsReserved) != 0) return out;
  // Bytes 4..9: MTIME, XFL, OS, not needed to decode.
  int b = 10;
  if (flags & kGzipFlagExtra) {
    if (length < 20) return out;
    int xlen = data[10] | (data[11] << 8);
    if (xlen > length - 20) return out;
    b = 12 + xlen;
  }
  // FNAME then FCOMMENT: zero-terminated, the zero before the trailer.
  const uint8_t textFlags[2] = {kGzipFlagName, kGzipFlagComment};
  for (uint8_t flag : textFlags) {
    if ((flags & flag) == 0) continue;
    while (b < length - 8 && data[b] != 0) ++b;
    if (b >= length - 8) return out;
    ++b;
  }
  if (flags & kGzipFlagHcrc) {
    if (b > length - 10) return out;
    b += 2;
  }
  (void)kGzipFlagText;  // FTEXT is a hint only
  if (b > length - 8) return out;
  bool ok = false;
  InflateCore(&out, data + b, length - 8 - b, cap == 0 ? -1 : cap, nullptr, 0, false, &ok, status);
  const uint8_t* t = data + length - 8;
  uint32_t crc = t[0] | (uint32_t{t[1]} << 8) | (uint32_t{t[2]} << 16) | (uint32_t{t[3]} << 24);
  uint32_t isize = t[4] | (uint32_t{t[5]} << 8) | (uint32_t{t[6]} << 16) | (uint32_t{t[7]} << 24);
  if (ok && (Crc32(out.Data(), out.Size(), 0) != crc || static_cast<uint32_t>(out.Size()) != isize)) {
    ok = false;
    if (status) *status = ZDecodeStatus::kDamaged;
  }
  if (!ok) out.Release();
  return out;
}

}  // namespace zulvar
