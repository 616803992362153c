// Zstandard frames, blocks, literals and sequences.
//
// The output is one contiguous buffer that doubles from 64 KiB; there is no
// separate window: matches copy from the output itself, but never from before
// the start of their own frame.

#include "ZClasses/Compress/ZZstd.h"

#include <cstring>

#include "ZClasses/Compress/ZDecodeBuffer.h"
#include "ZClasses/Compress/ZDecodeCopy.h"
#include "ZClasses/Compress/ZXxh64.h"
#include "ZClasses/Compress/ZZstdEntropy.h"
#include "ZClasses/Core/ZAlloc.h"
#include "ZClasses/Core/ZCpuFeatures.h"

namespace zulvar {

namespace {

constexpr uint32_t kFrameMagic = 0xFD2FB528u;
constexpr uint32_t kSkippableMagicMask = 0xFFFFFFF0u;
constexpr uint32_t kSkippableMagic = 0x184D2A50u;
constexpr int64_t kFirstCapacity = 0x10000;
constexpr int64_t kPlausibleRatio = 1024;  // output bytes per input byte reserved ahead
constexpr int64_t kMaxCapacity = 2147483647;
constexpr int64_t kMaxBlockOutput = 131072;  // the largest block content
constexpr int kBlockRaw = 0, kBlockRle = 1, kBlockCompressed = 2;
constexpr int kLiteralsRaw = 0, kLiteralsRle = 1, kLiteralsCompressed = 2;

// Literal-length and match-length codes: baseline and extra-bit count.
constexpr uint32_t kLiteralLengthBase[36] = {
    0,  1,  2,  3,  4,  5,  6,  7,   8,   9,   10,  11,   12,   13,   14,   15,    16,    18,
    20, 22, 24, 28, 32, 40, 48, 64, 128, 256, 512, 1024, 2048, 4096, 8192, 16384, 32768, 65536};
constexpr uint8_t kLiteralLengthBits[36] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                            0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 3, 3,
                                            4, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
constexpr uint32_t kMatchLengthBase[53] = {
    3,  4,  5,  6,  7,  8,  9,  10, 11,  12,  13,  14,  15,   16,   17,   18,   19,    20,
    21, 22, 23, 24, 25, 26, 27, 28, 29,  30,  31,  32,  33,   34,   35,   37,   39,    41,
    43, 47, 51, 59, 67, 83, 99, 131, 259, 515, 1027, 2051, 4099, 8195, 16387, 32771, 65539};
constexpr uint8_t kMatchLengthBits[53] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                          0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                          0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 3, 3, 4, 4,
                                          5, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

struct ZstdContext {
  ZstdFseTable literalLengths;
  ZstdFseTable offsets;
  ZstdFseTable matchLengths;
  ZstdHuffmanTable literals;
  int64_t repeat[3];
  int64_t offsetLimit;  // window size, or content size of a single-segment frame
  int64_t frameStart;   // output size when the current frame began
  ZDecodeBuffer buffer;  // owns the output bytes; out and capacity mirror it
  uint8_t* out;
  int64_t capacity;
  int64_t written;
  int64_t cap;  // 0 = none
  uint8_t* literalBuffer;  // room for the largest block's literals so far (plus slack)
  int64_t literalRoom;
  uint8_t bmi2;  // the processor path of the sequences
  uint8_t error;
  uint8_t overCap;  // the output could not be held: past the cap or no memory
};

void ResetTables(ZstdContext* c) {
  ZstdResetFseTable(&c->literalLengths);
  ZstdResetFseTable(&c->offsets);
  ZstdResetFseTable(&c->matchLengths);
  ZstdResetHuffmanTable(&c->literals);
}

// Sequences decoded with two 8-byte loads need this many bits below the
// position: 56 for the second load after at most 47 taken from the first.
constexpr int64_t kFastSequenceBits = 104;

// The 8 bytes holding the 56 or more bits just below bit `pos` (pos >= 56)
// and the bits up to the end of pos's byte; *base is the stream bit of the
// window's bit 0, so pos - base stays below 64 for every shift.
__attribute__((always_inline)) inline uint64_t WindowBelow(const uint8_t* bits, int64_t pos,
                                                           int64_t* base) {
  int64_t b = (pos >> 3) - 7;
  uint64_t w;
  memcpy(&w, bits + b, 8);
  *base = b * 8;
  return w;
}

// The n bits (0..31) just below the position, from the window; only the
// position is carried from one read to the next, so the extractions of a
// sequence do not wait on each other.
__attribute__((always_inline)) inline uint64_t TakeBits(uint64_t w, int64_t base, int64_t& pos, int n) {
  pos -= n;
  return (w >> (pos - base)) & ((uint64_t{1} << n) - 1);
}

inline uint32_t Le32(const uint8_t* p) {
  return p[0] | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

}  // namespace

// Room for n more output bytes; every failure makes the whole decode fail.
__attribute__((noinline)) bool ZstdReserveOutput(ZstdContext* c, int64_t n) {
  if (n < 0) {
    c->error = 1;
    return false;
  }
  if (c->cap > 0 && c->written + n > c->cap) {
    c->error = 1;
    c->overCap = 1;
    return false;
  }
  int64_t need = c->written + n;
  if (need <= c->capacity) return true;
  int64_t cap = c->capacity == 0 ? kFirstCapacity : c->capacity * 2;
  if (cap < need) cap = need + kFirstCapacity;
  if (cap > kMaxCapacity) {
    c->error = 1;
    c->overCap = 1;
    return false;
  }
  c->buffer.size = c->written;
  if (!ZDecodeBufferResize(&c->buffer, cap)) {
    c->error = 1;
    c->overCap = 1;
    return false;
  }
  c->out = c->buffer.data;
  c->capacity = cap;
  return true;
}

int64_t ZstdDecodeLiterals(ZstdContext* c, ZstdBitReader* r, uint8_t** literals) {
  *literals = nullptr;
  int type = static_cast<int>(ZstdReadBits(r, 2));
  int format = static_cast<int>(ZstdReadBits(r, 2));
  int64_t regenerated = 0;
  int64_t compressed = 0;
  bool fourStreams = false;
  if (type == kLiteralsRaw || type == kLiteralsRle) {
    if ((format & 1) == 0) {
      // The second format bit is the lowest bit of a 5-bit size.
      regenerated = (format >> 1) | (static_cast<int64_t>(ZstdReadBits(r, 4)) << 1);
    } else if (format == 1) {
      regenerated = static_cast<int64_t>(ZstdReadBits(r, 12));
    } else {
      regenerated = static_cast<int64_t>(ZstdReadBits(r, 20));
    }
  } else {
    static const int kFieldBits[4] = {10, 10, 14, 18};
    fourStreams = format != 0;
    regenerated = static_cast<int64_t>(ZstdReadBits(r, kFieldBits[format]));
    compressed = static_cast<int64_t>(ZstdReadBits(r, kFieldBits[format]));
  }
  if (r->error) return -1;
  // Slack after the literals lets the sequence loop copy them 16 bytes at a time.
  if (regenerated + kCopySlack > c->literalRoom) {
    ZFree(c->literalBuffer);
    c->literalRoom = 0;
    c->literalBuffer = static_cast<uint8_t*>(ZAlloc(static_cast<size_t>(regenerated + kCopySlack)));
    if (c->literalBuffer == nullptr) return -1;
    c->literalRoom = regenerated + kCopySlack;
  }
  uint8_t* buf = c->literalBuffer;
  bool ok = false;
  if (type == kLiteralsRaw) {
    const uint8_t* p = ZstdTakeBytes(r, regenerated);
    if (p != nullptr) {
      memcpy(buf, p, static_cast<size_t>(regenerated));
      ok = true;
    }
  } else if (type == kLiteralsRle) {
    const uint8_t* p = ZstdTakeBytes(r, 1);
    if (p != nullptr) {
      memset(buf, *p, static_cast<size_t>(regenerated));
      ok = true;
    }
  } else {
    const uint8_t* p = ZstdTakeBytes(r, compressed);
    if (p != nullptr) {
      ZstdBitReader sub;
      ZstdInitReader(&sub, p, compressed);
      bool haveTable = type == kLiteralsCompressed ? ZstdReadHuffmanTree(&c->literals, &sub)
                                                   : c->literals.valid != 0;
      if (haveTable) {
        int64_t n;
        if (fourStreams) {
          n = ZstdDecodeHuffman4Streams(&c->literals, buf, regenerated, &sub);
        } else {
          n = ZstdDecodeHuffmanStream(&c->literals, buf, regenerated, 0, sub.next, sub.left);
        }
        ok = n == regenerated;
      }
    }
  }
  if (!ok) return -1;
  *literals = buf;
  return regenerated;
}

// The sequences section of a block; compiled twice below, for processors
// with BMI2 (shifts and masks of variable width in one instruction each,
// which the bit extraction of every sequence is made of) and without.
__attribute__((always_inline)) inline bool SequencesBody(ZstdContext* c, ZstdBitReader* r,
                                                         const uint8_t* literals,
                                                         int64_t literalCount) {
  const uint8_t* h = ZstdTakeBytes(r, 1);
  if (h == nullptr) return false;
  int64_t count = h[0];
  if (count >= 128) {
    const uint8_t* more = ZstdTakeBytes(r, count == 255 ? 2 : 1);
    if (more == nullptr) return false;
    count = count == 255 ? more[0] + (int64_t{more[1]} << 8) + 0x7F00
                         : ((count - 128) << 8) + more[0];
  }
  if (count == 0) {
    if (!ZstdReserveOutput(c, literalCount)) return false;
    if (literalCount > 0) memcpy(c->out + c->written, literals, static_cast<size_t>(literalCount));
    c->written += literalCount;
    return true;
  }
  const uint8_t* m = ZstdTakeBytes(r, 1);
  if (m == nullptr || (m[0] & 3) != 0) return false;
  if (!ZstdSetupSequenceTable(&c->literalLengths, r, kZstdLiteralLengths, m[0] >> 6) ||
      !ZstdSetupSequenceTable(&c->offsets, r, kZstdOffsets, (m[0] >> 4) & 3) ||
      !ZstdSetupSequenceTable(&c->matchLengths, r, kZstdMatchLengths, (m[0] >> 2) & 3)) {
    return false;
  }
  ZstdBackwardReader br;
  if (!ZstdInitBackward(&br, r->next, r->left)) return false;
  // The loop keeps everything in locals: byte stores into the output could
  // alias the context, which would force reloads on every sequence.
  const uint8_t* const bits = br.data;
  const int64_t bitsSize = br.size;
  int64_t pos = br.position;
  const uint32_t* llEntry = c->literalLengths.entry;
  const uint32_t* ofEntry = c->offsets.entry;
  const uint32_t* mlEntry = c->matchLengths.entry;
  uint32_t llState = static_cast<uint32_t>(ZstdReadBackwardAt(bits, bitsSize, pos, c->literalLengths.accuracyLog));
  uint32_t ofState = static_cast<uint32_t>(ZstdReadBackwardAt(bits, bitsSize, pos, c->offsets.accuracyLog));
  uint32_t mlState = static_cast<uint32_t>(ZstdReadBackwardAt(bits, bitsSize, pos, c->matchLengths.accuracyLog));
  // One pass: each sequence is executed as soon as it is decoded, into room
  // reserved for the largest output a block may have (less under a cap), so
  // the copies of one sequence overlap the decoding of the next.
  int64_t room = kMaxBlockOutput;
  if (c->cap > 0 && c->cap - c->written < room) room = c->cap - c->written;
  if (room < 0 || !ZstdReserveOutput(c, room)) return false;
  uint8_t* const out = c->out;
  const int64_t capacity = c->capacity;
  const int64_t limit = c->written + room;
  const uint8_t* lit = literals;
  int64_t litLeft = literalCount;
  int64_t rep0 = c->repeat[0], rep1 = c->repeat[1], rep2 = c->repeat[2];
  int64_t written = c->written;
  const int64_t frameStart = c->frameStart;
  const int64_t offsetLimit = c->offsetLimit;
  for (int64_t i = 0; i < count; ++i) {
    // One load per state: its symbol, bit count and baseline together.
    const uint32_t ll = llEntry[llState];
    const uint32_t of = ofEntry[ofState];
    const uint32_t ml = mlEntry[mlState];
    uint32_t llCode = ll & 0xFF;
    uint32_t ofCode = of & 0xFF;
    uint32_t mlCode = ml & 0xFF;
    if (ofCode >= 32 || llCode > 35 || mlCode > 52) return false;
    int64_t offsetValue, matchLength, literalLength;
    if (pos >= kFastSequenceBits) {
      // Two loads serve the sequence: offset and match-length bits (at most
      // 31 + 16) from the first, literal-length bits and the three state
      // updates (at most 16 + 9 + 9 + 8) from the second; each load gives
      // 56 bits or more below the position.
      int64_t base;
      uint64_t w = WindowBelow(bits, pos, &base);
      offsetValue = (int64_t{1} << ofCode) + static_cast<int64_t>(TakeBits(w, base, pos, static_cast<int>(ofCode)));
      matchLength = kMatchLengthBase[mlCode] + TakeBits(w, base, pos, kMatchLengthBits[mlCode]);
      w = WindowBelow(bits, pos, &base);
      literalLength = kLiteralLengthBase[llCode] + TakeBits(w, base, pos, kLiteralLengthBits[llCode]);
      if (i + 1 < count) {
        llState = (ll >> 16) + static_cast<uint32_t>(TakeBits(w, base, pos, (ll >> 8) & 0xFF));
        mlState = (ml >> 16) + static_cast<uint32_t>(TakeBits(w, base, pos, (ml >> 8) & 0xFF));
        ofState = (of >> 16) + static_cast<uint32_t>(TakeBits(w, base, pos, (of >> 8) & 0xFF));
      }
    } else {
      offsetValue = (int64_t{1} << ofCode) +
                    static_cast<int64_t>(ZstdReadBackwardAt(bits, bitsSize, pos, static_cast<int>(ofCode)));
      matchLength = kMatchLengthBase[mlCode] + ZstdReadBackwardAt(bits, bitsSize, pos, kMatchLengthBits[mlCode]);
      literalLength =
          kLiteralLengthBase[llCode] + ZstdReadBackwardAt(bits, bitsSize, pos, kLiteralLengthBits[llCode]);
      if (i + 1 < count) {
        llState = (ll >> 16) + static_cast<uint32_t>(ZstdReadBackwardAt(bits, bitsSize, pos, (ll >> 8) & 0xFF));
        mlState = (ml >> 16) + static_cast<uint32_t>(ZstdReadBackwardAt(bits, bitsSize, pos, (ml >> 8) & 0xFF));
        ofState = (of >> 16) + static_cast<uint32_t>(ZstdReadBackwardAt(bits, bitsSize, pos, (of >> 8) & 0xFF));
      }
    }
    if (pos < 0) return false;
    if (literalLength > litLeft) return false;
    litLeft -= literalLength;

    // Repeat offsets: values 1..3 pick one of the last three offsets (shifted
    // by one when there are no literals), larger values are new offsets.
    int64_t offset;
    if (offsetValue > 3) {
      offset = offsetValue - 3;
      rep2 = rep1;
      rep1 = rep0;
      rep0 = offset;
    } else {
      int64_t pick = offsetValue + (literalLength == 0 ? 1 : 0);
      if (pick == 1) {
        offset = rep0;
      } else {
        offset = pick == 4 ? rep0 - 1 : (pick == 2 ? rep1 : rep2);
        if (pick != 2) rep2 = rep1;
        rep1 = rep0;
        rep0 = offset;
      }
    }
    const int64_t matchStart = written + literalLength;
    if (offset <= 0 || offset > matchStart - frameStart || offset > offsetLimit) return false;
    const int64_t end = matchStart + matchLength;
    if (end > limit) {
      // The room was cut to the cap: a sequence past it is output the cap
      // refuses, past a block's largest output it is a damaged block.
      if (c->cap > 0 && end > c->cap) c->overCap = 1;
      return false;
    }
    uint8_t* dst = out + written;
    bool slack = capacity - end >= kCopySlack;
    if (slack) {
      CopyWild(dst, lit, literalLength);
    } else {
      memcpy(dst, lit, static_cast<size_t>(literalLength));
    }
    lit += literalLength;
    CopyMatch(out + matchStart, offset, matchLength, slack);
    written = end;
  }
  if (pos != 0) return false;
  if (written + litLeft > limit) {
    if (c->cap > 0 && written + litLeft > c->cap) c->overCap = 1;
    return false;
  }
  if (litLeft > 0) {
    memcpy(out + written, lit, static_cast<size_t>(litLeft));
    written += litLeft;
  }
  c->repeat[0] = rep0;
  c->repeat[1] = rep1;
  c->repeat[2] = rep2;
  c->written = written;
  return true;
}

__attribute__((target("bmi,bmi2"))) bool SequencesBmi2(ZstdContext* c, ZstdBitReader* r,
                                                       const uint8_t* literals, int64_t literalCount) {
  return SequencesBody(c, r, literals, literalCount);
}

bool SequencesPortable(ZstdContext* c, ZstdBitReader* r, const uint8_t* literals,
                       int64_t literalCount) {
  return SequencesBody(c, r, literals, literalCount);
}

bool ZstdDecodeSequences(ZstdContext* c, ZstdBitReader* r, const uint8_t* literals,
                         int64_t literalCount) {
  return c->bmi2 ? SequencesBmi2(c, r, literals, literalCount)
                 : SequencesPortable(c, r, literals, literalCount);
}

namespace {

// One frame after its magic; *pos and *left move past it.
bool DecodeFrame(ZstdContext* c, const uint8_t* data, int64_t* pos, int64_t* left) {
  int64_t p = *pos;
  int64_t n = *left;
  if (n < 1) return false;
  uint8_t fhd = data[p];
  ++p;
  --n;
  if (fhd & 0x08) return false;  // reserved bit
  bool singleSegment = (fhd & 0x20) != 0;
  bool checksum = (fhd & 0x04) != 0;
  int64_t window = 0;
  if (!singleSegment) {
    if (n < 1) return false;
    uint8_t wd = data[p];
    ++p;
    --n;
    int exponent = (wd >> 3) + 10;
    if (exponent >= 32) return false;
    int64_t base = int64_t{1} << exponent;
    window = base + (wd & 7) * (base / 8);
  }
  static const int kDictIdBytes[4] = {0, 1, 2, 4};
  int dictBytes = kDictIdBytes[fhd & 3];
  if (n < dictBytes) return false;
  uint32_t dictId = 0;
  for (int i = 0; i < dictBytes; ++i) dictId |= uint32_t{data[p + i]} << (8 * i);
  p += dictBytes;
  n -= dictBytes;
  if (dictId != 0) return false;  // no dictionaries here
  int64_t contentSize = -1;
  int fcsFlag = fhd >> 6;
  if (singleSegment || fcsFlag != 0) {
    static const int kFcsBytes[4] = {1, 2, 4, 8};
    int bytes = kFcsBytes[fcsFlag];
    if (n < bytes) return false;
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v |= uint64_t{data[p + i]} << (8 * i);
    if (bytes == 2) v += 256;
    p += bytes;
    n -= bytes;
    // Larger than any output we can hold: the frame cannot succeed.
    if (v > static_cast<uint64_t>(kMaxCapacity)) {
      c->overCap = 1;
      return false;
    }
    contentSize = static_cast<int64_t>(v);
  }
  // A declared size lets the output grow once instead of doubling, but only
  // as far as the input could plausibly expand, so that a tiny frame cannot
  // claim gigabytes up front.
  if (contentSize > 0) {
    int64_t plausible = n * kPlausibleRatio + kFirstCapacity;
    int64_t want = contentSize < plausible ? contentSize : plausible;
    if (c->cap > 0 && c->written + want > c->cap) want = c->cap - c->written;
    if (c->written + want > c->capacity && want > 0 && !ZstdReserveOutput(c, want)) return false;
  }
  c->offsetLimit = singleSegment ? contentSize : window;
  c->frameStart = c->written;
  c->repeat[0] = 1;
  c->repeat[1] = 4;
  c->repeat[2] = 8;
  ResetTables(c);
  // The checksum takes each block while its bytes are still in the cache.
  Xxh64State hash;
  Xxh64Init(&hash, 0);
  int64_t hashed = c->written;
  for (;;) {
    if (n < 3) return false;
    uint32_t bh = data[p] | (uint32_t{data[p + 1]} << 8) | (uint32_t{data[p + 2]} << 16);
    p += 3;
    n -= 3;
    bool last = (bh & 1) != 0;
    int type = static_cast<int>((bh >> 1) & 3);
    int64_t size = bh >> 3;
    if (type == kBlockRaw) {
      if (n < size || !ZstdReserveOutput(c, size)) return false;
      if (size > 0) memcpy(c->out + c->written, data + p, static_cast<size_t>(size));
      c->written += size;
      p += size;
      n -= size;
    } else if (type == kBlockRle) {
      if (n < 1 || !ZstdReserveOutput(c, size)) return false;
      if (size > 0) memset(c->out + c->written, data[p], static_cast<size_t>(size));
      c->written += size;
      p += 1;
      n -= 1;
    } else if (type == kBlockCompressed) {
      if (n < size) return false;
      ZstdBitReader r;
      ZstdInitReader(&r, data + p, size);
      uint8_t* literals = nullptr;
      int64_t count = ZstdDecodeLiterals(c, &r, &literals);
      if (count < 0) return false;
      if (!ZstdDecodeSequences(c, &r, literals, count)) return false;
      p += size;
      n -= size;
    } else {
      return false;
    }
    if (contentSize >= 0 && c->written - c->frameStart > contentSize) return false;
    if (checksum) {
      Xxh64Update(&hash, c->out + hashed, static_cast<size_t>(c->written - hashed));
      hashed = c->written;
    }
    if (last) break;
  }
  if (contentSize >= 0 && c->written - c->frameStart != contentSize) return false;
  if (checksum) {
    if (n < 4) return false;
    uint64_t h = Xxh64Digest(&hash);
    if (Le32(data + p) != static_cast<uint32_t>(h)) return false;
    p += 4;
    n -= 4;
  }
  *pos = p;
  *left = n;
  return true;
}

}  // namespace

ZByteArray ZstdDecodeFrames(const uint8_t* data, int64_t length, int64_t cap, ZDecodeStatus* status) {
  ZByteArray result;
  if (status) *status = ZDecodeStatus::kDamaged;
  if (data == nullptr || length < 4 || cap < 0) return result;
  ZstdContext c;
  memset(&c, 0, sizeof(c));
  ZDecodeBufferInit(&c.buffer);
  c.cap = cap;
  c.bmi2 = CpuFeatures().bmi2;
  int64_t pos = 0;
  int64_t left = length;
  bool ok = true;
  while (left >= 4) {
    uint32_t magic = Le32(data + pos);
    pos += 4;
    left -= 4;
    if ((magic & kSkippableMagicMask) == kSkippableMagic) {
      if (left < 4) {
        ok = false;
        break;
      }
      int64_t size = Le32(data + pos);
      pos += 4;
      left -= 4;
      if (size > left) {
        ok = false;
        break;
      }
      pos += size;
      left -= size;
      continue;
    }
    if (magic != kFrameMagic || !DecodeFrame(&c, data, &pos, &left)) {
      ok = false;
      break;
    }
  }
  if (left != 0) ok = false;  // 1 to 3 stray bytes
  ResetTables(&c);
  ZFree(c.literalBuffer);
  if (ok && !c.error) {
    c.buffer.size = c.written;
    result = ZDecodeBufferFinish(&c.buffer);
    if (c.written > 0 && result.Size() == 0) {
      if (status) *status = ZDecodeStatus::kOverCap;
      return result;
    }
    if (status) *status = ZDecodeStatus::kDone;
    return result;
  }
  ZDecodeBufferFree(&c.buffer);
  if (status && c.overCap) *status = ZDecodeStatus::kOverCap;
  return result;
}

ZByteArray ZstdDecompress(const ZByteArray& compressed, int64_t cap, ZDecodeStatus* status) {
  if (cap < 0) {
    if (status) *status = ZDecodeStatus::kDamaged;
    return ZByteArray();
  }
  return ZstdDecodeFrames(compressed.Data(), compressed.Size(), cap, status);
}

}  // namespace zulvar
