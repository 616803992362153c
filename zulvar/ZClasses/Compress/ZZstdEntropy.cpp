// FSE and Huffman decoding tables of Zstandard, and the bit readers under them.

#include "ZClasses/Compress/ZZstdEntropy.h"

#include <cstring>

#include "ZClasses/Core/ZAlloc.h"

namespace zulvar {

namespace {

// Turns bit-level table descriptions into lookup tables and expands Huffman-coded literals with
// them. A forward reader takes headers and descriptions from the front, while the coded streams
// behind them are read from their last bit back to the first. A Huffman tree may use both
// directions: a temporary FSE table is read forward, the weights are decoded backward with it, and
// they become code lengths and then the final table. Tables own their buffers and outlive a call,
// so a later sequence set-up can reuse one. Damage is caught by exact accounting: table states,
// code space and literal stream bits must come out even.
constexpr int kFseMaxAccuracyLog = 15;
constexpr int kFseMaxSymbols = 256;
constexpr int kHuffmanMaxBits = 11;
constexpr int kHuffmanMaxWeightsLog = 7;  // accuracy log of a weight description
// Indexed by kind, so the order must follow kZstdLiteralLengths, kZstdOffsets, kZstdMatchLengths.
constexpr int kMaxAccuracyLog[3] = {9, 8, 9};

// Default distributions for sequences whose mode is "predefined".
constexpr int16_t kDefaultLiteralLengths[36] = {4, 3, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2,
                                                2, 1, 1, 1, 2, 2, 2, 2, 2, 2, 2, 2,
                                                2, 3, 2, 1, 1, 1, 1, 1, -1, -1, -1, -1};
// The counts add up to 32, the 1 << 5 states asked for in ZstdSetupSequenceTable: 27 from the
// positive entries and one for each of the five -1 entries.
constexpr int16_t kDefaultOffsets[29] = {1, 1, 1, 1, 1, 1, 2, 2, 2, 1, 1, 1, 1, 1, 1,
                                         1, 1, 1, 1, 1, 1, 1, 1, 1, -1, -1, -1, -1, -1};
constexpr int16_t kDefaultMatchLengths[53] = {
    1, 4, 3, 2, 2, 2, 2, 2, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, -1, -1, -1, -1, -1, -1, -1};

// Index of the highest set bit, e.g. 12 gives 3. Zero is undefined for __builtin_clz, so callers
// must rule it out first.
inline int HighBit(uint32_t v) { return 31 - __builtin_clz(v); }

}  // namespace

void ZstdInitReader(ZstdBitReader* r, const uint8_t* data, int64_t size) {
  r->next = data;
  r->left = size;
  r->bitOffset = 0;
  r->error = 0;
}

// Gathers the value piecewise, at most the rest of one byte per turn, with earlier bits landing
// lower. With bitOffset 4 and n = 6, four bits come from the current byte and the two lowest bits
// of the next byte become bits 4 and 5 of the result.
uint64_t ZstdReadBits(ZstdBitReader* r, int n) {
  // The whole request is checked before anything is consumed, so the loop below cannot load past
  // the end and a failed read leaves the position where it was.
  if (r->error || n < 1 || n > 64 || r->left * 8 - r->bitOffset < n) {
    r->error = 1;
    return 0;
  }
  uint64_t v = 0;
  int got = 0;
  while (got < n) {
    int avail = 8 - r->bitOffset;
    int take = n - got < avail ? n - got : avail;
    uint64_t bits = (static_cast<uint64_t>(*r->next) >> r->bitOffset) & ((1u << take) - 1);
    v |= bits << got;
    got += take;
    r->bitOffset += take;
    if (r->bitOffset == 8) {
      r->bitOffset = 0;
      ++r->next;
      --r->left;
    }
  }
  return v;
}

// Returns a pointer into the input, not a copy, so it is good only as long as the input is. Taking
// 0 bytes from an aligned reader succeeds.
const uint8_t* ZstdTakeBytes(ZstdBitReader* r, int64_t n) {
  if (r->error || r->bitOffset != 0 || n < 0 || n > r->left) {
    r->error = 1;
    return nullptr;
  }
  const uint8_t* p = r->next;
  r->next += n;
  r->left -= n;
  return p;
}

bool ZstdInitBackward(ZstdBackwardReader* r, const uint8_t* data, int64_t size) {
  if (size <= 0 || data[size - 1] == 0) return false;
  r->data = data;
  r->size = size;
  // The marker bit itself is not counted. Two bytes ending in 0x05 have the marker at bit 2, so 8
  // + 2 = 10 bits are left.
  r->position = (size - 1) * 8 + HighBit(data[size - 1]);
  return true;
}

// Bit-by-bit fallback for reads too near either end of the data for an 8-byte load. With high = 2
// and n = 5, low is -3: the two real bits are collected, then shifted up by 3 to make room for the
// zeros.
uint64_t ZstdBackwardBitsAt(const uint8_t* data, int64_t high, int n) {
  int64_t low = high - n;
  uint64_t v = 0;
  for (int64_t bit = high - 1; bit >= low && bit >= 0; --bit) {
    v = (v << 1) | ((data[bit >> 3] >> (bit & 7)) & 1u);
  }
  // Must come before the shift: with high above 0 and n at most 56, -low stays below 56, whereas a
  // position already far below zero could ask for a shift of 64 or more.
  if (n == 0 || high <= 0) return 0;
  if (low < 0) v <<= -low;  // the missing low bits are zeros
  return v;
}

uint64_t ZstdReadBackwardSlow(ZstdBackwardReader* r, int n) {
  uint64_t v = ZstdBackwardBitsAt(r->data, r->position, n);
  r->position -= n;
  return v;
}

// Frees whatever the pointers hold, so a table must start out zeroed before its first build.
// Nulling them makes a repeated reset harmless.
void ZstdResetFseTable(ZstdFseTable* t) {
  ZFree(t->symbol);
  ZFree(t->bitCount);
  ZFree(t->baseline);
  ZFree(t->entry);
  t->symbol = nullptr;
  t->bitCount = nullptr;
  t->baseline = nullptr;
  t->entry = nullptr;
  t->accuracyLog = 0;
  t->valid = 0;
}

void ZstdResetHuffmanTable(ZstdHuffmanTable* t) {
  ZFree(t->symbol);
  ZFree(t->bitCount);
  ZFree(t->entry);
  t->symbol = nullptr;
  t->bitCount = nullptr;
  t->entry = nullptr;
  t->largestBits = 0;
  t->valid = 0;
}

// Works in three passes: the -1 symbols take the top states, the other symbols are scattered over
// the rest, and then each state gets its bit count and baseline. The former content is released
// first, so even refused arguments lose it, and counts must not point into the table.
bool ZstdBuildFseTable(ZstdFseTable* t, const int16_t* counts, int symbolCount, int accuracyLog) {
  ZstdResetFseTable(t);
  if (counts == nullptr || accuracyLog < 1 || accuracyLog > kFseMaxAccuracyLog ||
      symbolCount < 1 || symbolCount > kFseMaxSymbols) {
    return false;
  }
  const uint32_t size = 1u << accuracyLog;
  // The counts must hand out exactly the table's states, or the spread below
  // and the bit counts derived from it are meaningless.
  uint32_t sum = 0;
  for (int s = 0; s < symbolCount; ++s) {
    if (counts[s] < -1) return false;
    // A -1 still occupies one full state, so it counts as 1 here.
    sum += counts[s] == -1 ? 1u : static_cast<uint32_t>(counts[s]);
  }
  if (sum != size) return false;
  t->symbol = static_cast<uint8_t*>(ZAlloc(size));
  t->bitCount = static_cast<uint8_t*>(ZAlloc(size));
  t->baseline = static_cast<uint16_t*>(ZAlloc(size * sizeof(uint16_t)));
  t->entry = static_cast<uint32_t*>(ZAlloc(size * sizeof(uint32_t)));
  if (t->symbol == nullptr || t->bitCount == nullptr || t->baseline == nullptr ||
      t->entry == nullptr) {
    ZstdResetFseTable(t);
    return false;
  }
  // Symbols of probability "less than one" take the top states, one each.
  uint32_t high = size;
  uint16_t next[kFseMaxSymbols];
  for (int s = 0; s < symbolCount; ++s) {
    if (counts[s] == -1) {
      if (high == 0) {
        ZstdResetFseTable(t);
        return false;
      }
      t->symbol[--high] = static_cast<uint8_t>(s);
      // Its single state is numbered 1, which gives it accuracyLog bits and baseline 0 below: the
      // next state is read afresh in full.
      next[s] = 1;
    } else {
      next[s] = counts[s] > 0 ? static_cast<uint16_t>(counts[s]) : 0;
    }
  }
  // For 32 states the step is 16 + 4 + 3 = 23. Being odd, it visits every state once before coming
  // back to 0, which is what the check after the loop relies on.
  const uint32_t step = (size >> 1) + (size >> 3) + 3;
  const uint32_t mask = size - 1;
  uint32_t p = 0;
  for (int s = 0; s < symbolCount; ++s) {
    // A count of -1 makes no turns here, as its state is already placed.
    for (int k = 0; k < counts[s]; ++k) {
      if (high == 0) {  // no state left below the "less than one" symbols
        ZstdResetFseTable(t);
        return false;
      }
      t->symbol[p] = static_cast<uint8_t>(s);
      // Skips the top states held by the -1 symbols.
      do {
        p = (p + step) & mask;
      } while (p >= high);
    }
  }
  if (p != 0) {  // the counts did not fill the table exactly
    ZstdResetFseTable(t);
    return false;
  }
  for (uint32_t state = 0; state < size; ++state) {
    uint8_t s = t->symbol[state];
    // A symbol with count c numbers its states c to 2c - 1 in rising state order. With accuracyLog
    // 5 and c = 3, n runs 3, 4, 5: bits are 4, 3, 3 and baselines 16, 0, 8, so the targets 16..31,
    // 0..7 and 8..15 cover all 32 states once. Baseline plus the bits read therefore always stays
    // inside the table, and decoders need no bounds check on the state.
    uint32_t n = next[s]++;
    int bits = accuracyLog - HighBit(n);
    t->bitCount[state] = static_cast<uint8_t>(bits);
    t->baseline[state] = static_cast<uint16_t>((n << bits) - size);
    t->entry[state] = s | (static_cast<uint32_t>(bits) << 8) |
                      (static_cast<uint32_t>(t->baseline[state]) << 16);
  }
  t->accuracyLog = accuracyLog;
  t->valid = 1;
  return true;
}

// One state that reads no bits and leads back to itself, so it yields the same symbol forever.
// Nothing is returned: a failed allocation shows only in valid.
void ZstdBuildRleTable(ZstdFseTable* t, uint8_t symbol) {
  ZstdResetFseTable(t);
  t->symbol = static_cast<uint8_t*>(ZAlloc(1));
  t->bitCount = static_cast<uint8_t*>(ZAlloc(1));
  t->baseline = static_cast<uint16_t*>(ZAlloc(sizeof(uint16_t)));
  t->entry = static_cast<uint32_t*>(ZAlloc(sizeof(uint32_t)));
  if (t->symbol == nullptr || t->bitCount == nullptr || t->baseline == nullptr ||
      t->entry == nullptr) {
    ZstdResetFseTable(t);
    return;
  }
  t->entry[0] = symbol;
  t->symbol[0] = symbol;
  t->bitCount[0] = 0;
  t->baseline[0] = 0;
  t->accuracyLog = 0;
  t->valid = 1;
}

// Reads one variable-width field per symbol until all probability points are handed out, then
// leaves the reader on a whole byte and builds the table.
bool ZstdReadFseTable(ZstdFseTable* t, ZstdBitReader* r, int maxAccuracyLog) {
  if (maxAccuracyLog > kFseMaxAccuracyLog) return false;
  int log = static_cast<int>(ZstdReadBits(r, 4)) + 5;
  if (r->error || log > maxAccuracyLog) {
    r->error = 1;
    return false;
  }
  int16_t counts[kFseMaxSymbols];
  int n = 0;
  // remaining counts the probability points still to hand out, plus one: a
  // field can code the values 0..remaining (probability + 1).
  int32_t remaining = (1 << log) + 1;
  int32_t threshold = 1 << log;
  int bits = log + 1;
  while (remaining > 1 && n < kFseMaxSymbols) {
    // Values below max use bits - 1 bits, the others all bits.
    int32_t max = (2 * threshold - 1) - remaining;
    int32_t value = static_cast<int32_t>(ZstdReadBits(r, bits - 1));
    if (value >= max) {
      value |= static_cast<int32_t>(ZstdReadBits(r, 1)) << (bits - 1);
      if (value >= threshold) value -= max;
    }
    if (r->error) return false;
    int32_t prob = value - 1;
    // A probability of -1 uses up one point, as it will take one state.
    remaining -= prob < 0 ? -prob : prob;
    counts[n++] = static_cast<int16_t>(prob);
    if (prob == 0) {
      for (;;) {
        // After a zero probability, 2-bit fields count further zeros, and a 3 means another field
        // follows: 3 then 1 adds four more zeros.
        int32_t repeat = static_cast<int32_t>(ZstdReadBits(r, 2));
        if (r->error) return false;
        for (int k = 0; k < repeat; ++k) {
          if (n >= kFseMaxSymbols) {
            r->error = 1;
            return false;
          }
          counts[n++] = 0;
        }
        if (repeat != 3) break;
      }
    }
    if (remaining < 1) break;  // overshoot, refused below
    // Keeps threshold at the largest power of two not above remaining, so fields narrow as points
    // run out. A first probability of 20 at log 5 leaves 13, taking threshold from 32 to 8 and
    // bits from 6 to 4.
    while (remaining < threshold && threshold > 1) {
      --bits;
      threshold >>= 1;
    }
  }
  // What follows a description starts on a whole byte, so the unused bits of a partly read one are
  // dropped. ZstdReadHuffmanTree relies on this when it passes sub.next on as the start of the
  // weight stream.
  if (r->bitOffset != 0) {
    ++r->next;
    --r->left;
    r->bitOffset = 0;
  }
  // Also refuses a description that ran through all 256 symbols with points still left.
  if (remaining != 1 || n > kFseMaxSymbols) {
    r->error = 1;
    return false;
  }
  if (!ZstdBuildFseTable(t, counts, n, log)) {
    r->error = 1;
    return false;
  }
  return true;
}

bool ZstdSetupSequenceTable(ZstdFseTable* t, ZstdBitReader* r, int kind, int mode) {
  switch (mode) {
    case 0:
      if (kind == kZstdLiteralLengths) return ZstdBuildFseTable(t, kDefaultLiteralLengths, 36, 6);
      if (kind == kZstdOffsets) return ZstdBuildFseTable(t, kDefaultOffsets, 29, 5);
      return ZstdBuildFseTable(t, kDefaultMatchLengths, 53, 6);
    case 1: {
      const uint8_t* b = ZstdTakeBytes(r, 1);
      if (b == nullptr) return false;
      ZstdBuildRleTable(t, *b);
      // The builder returns nothing, so valid is the only sign that its allocations succeeded.
      return t->valid != 0;
    }
    case 2:
      return ZstdReadFseTable(t, r, kMaxAccuracyLog[kind]);
    default:
      // Repeat mode consumes no input and keeps the table from an earlier set-up, which fails if
      // there is none.
      return t->valid != 0;
  }
}

// Two states take turns: each emits its symbol, then reads the bits for its next state. There is
// no stored count. Reading past the start of the stream is the end signal, upon which the other
// state still emits its last symbol.
int ZstdDecodeHuffmanWeights(const ZstdFseTable* t, uint8_t* weights, const uint8_t* stream,
                             int64_t size) {
  ZstdBackwardReader br;
  if (!t->valid || !ZstdInitBackward(&br, stream, size)) return -1;
  const int log = t->accuracyLog;
  uint32_t s1 = static_cast<uint32_t>(ZstdReadBackward(&br, log));
  uint32_t s2 = static_cast<uint32_t>(ZstdReadBackward(&br, log));
  if (br.position < 0) return -1;
  int n = 0;
  // At most 255 weights, since ZstdWeightsToTable adds one more symbol and 256 is the limit. The
  // bound also ends the loop for states that read 0 bits and so never move the position.
  constexpr int kRoom = 255;
  for (;;) {
    if (n >= kRoom) return -1;
    weights[n++] = t->symbol[s1];
    s1 = t->baseline[s1] + static_cast<uint32_t>(ZstdReadBackward(&br, t->bitCount[s1]));
    if (br.position < 0) {
      if (n >= kRoom) return -1;
      weights[n++] = t->symbol[s2];
      break;
    }
    if (n >= kRoom) return -1;
    weights[n++] = t->symbol[s2];
    s2 = t->baseline[s2] + static_cast<uint32_t>(ZstdReadBackward(&br, t->bitCount[s2]));
    if (br.position < 0) {
      if (n >= kRoom) return -1;
      weights[n++] = t->symbol[s1];
      break;
    }
  }
  return n;
}

// The last symbol's weight is not transmitted but derived from the gap the others leave. Weights
// {2, 1} total 2 + 1 = 3, so largest is 2 and rest is 1; the lengths become 1 and 2, and the
// implied third symbol gets 2, filling the code space of 4.
bool ZstdWeightsToTable(ZstdHuffmanTable* t, const uint8_t* weights, int count) {
  if (count < 1 || count > 255) return false;
  uint32_t total = 0;
  for (int i = 0; i < count; ++i) {
    if (weights[i] > kHuffmanMaxBits) return false;
    if (weights[i] > 0) total += 1u << (weights[i] - 1);
  }
  if (total == 0) return false;
  int largest = HighBit(total) + 1;
  if (largest > kHuffmanMaxBits) return false;
  uint32_t rest = (1u << largest) - total;
  // One symbol can only fill a gap that is a power of two. rest is at least 1, because total is
  // below 1 << largest.
  if ((rest & (rest - 1)) != 0) return false;
  uint8_t lengths[256];
  for (int i = 0; i < count; ++i) {
    lengths[i] = weights[i] > 0 ? static_cast<uint8_t>(largest + 1 - weights[i]) : 0;
  }
  lengths[count] = static_cast<uint8_t>(largest + 1 - (HighBit(rest) + 1));
  return ZstdBuildHuffmanTable(t, lengths, count + 1);
}

// Expands each code over all indices that begin with it, so that looking up any `largest` bits
// gives the symbol and its true length at once. Lengths {1, 2, 2} give four entries: symbol 1,
// symbol 2, then symbol 0 twice.
bool ZstdBuildHuffmanTable(ZstdHuffmanTable* t, const uint8_t* lengths, int count) {
  ZstdResetHuffmanTable(t);
  if (count < 1 || count > 256) return false;
  int largest = 0;
  for (int i = 0; i < count; ++i) {
    if (lengths[i] > kHuffmanMaxBits) return false;
    if (lengths[i] > largest) largest = lengths[i];
  }
  if (largest == 0) return false;
  const uint32_t size = 1u << largest;
  t->symbol = static_cast<uint8_t*>(ZAlloc(size));
  t->bitCount = static_cast<uint8_t*>(ZAlloc(size));
  t->entry = static_cast<uint16_t*>(ZAlloc(size * sizeof(uint16_t)));
  if (t->symbol == nullptr || t->bitCount == nullptr || t->entry == nullptr) {
    ZstdResetHuffmanTable(t);
    return false;
  }
  // Longest codes first, at the lowest indices.
  uint32_t at = 0;
  for (int len = largest; len >= 1; --len) {
    uint32_t span = 1u << (largest - len);
    for (int s = 0; s < count; ++s) {
      if (lengths[s] != len) continue;
      if (at + span > size) {
        ZstdResetHuffmanTable(t);
        return false;
      }
      memset(t->symbol + at, s, span);
      memset(t->bitCount + at, len, span);
      at += span;
    }
  }
  // An incomplete code would leave entries unset, so the codes must fill the table exactly.
  if (at != size) {
    ZstdResetHuffmanTable(t);
    return false;
  }
  for (uint32_t i = 0; i < size; ++i) {
    t->entry[i] = static_cast<uint16_t>(t->symbol[i] | (t->bitCount[i] << 8));
  }
  t->largestBits = largest;
  t->valid = 1;
  return true;
}

bool ZstdReadHuffmanTree(ZstdHuffmanTable* t, ZstdBitReader* r) {
  const uint8_t* hp = ZstdTakeBytes(r, 1);
  if (hp == nullptr) return false;
  uint32_t h = *hp;
  uint8_t weights[256];
  int count;
  // Direct form: 4 bits per weight, high half first. A header of 130 means 3 weights in (130 -
  // 126) / 2 = 2 bytes.
  if (h >= 128) {
    count = static_cast<int>(h) - 127;
    const uint8_t* w = ZstdTakeBytes(r, (h - 126) / 2);
    if (w == nullptr) return false;
    for (int i = 0; i < count; ++i) weights[i] = (i & 1) ? (w[i / 2] & 15) : (w[i / 2] >> 4);
  } else {
    const uint8_t* w = ZstdTakeBytes(r, h);
    if (w == nullptr) return false;
    ZstdBitReader sub;
    ZstdInitReader(&sub, w, h);
    // Must be zeroed, because building resets the table first and would otherwise free stray
    // pointers.
    ZstdFseTable fse = {};
    if (!ZstdReadFseTable(&fse, &sub, kHuffmanMaxWeightsLog)) {
      ZstdResetFseTable(&fse);
      return false;
    }
    count = ZstdDecodeHuffmanWeights(&fse, weights, sub.next, sub.left);
    ZstdResetFseTable(&fse);
    if (count < 0) return false;
  }
  return ZstdWeightsToTable(t, weights, count);
}

namespace {

// Four symbols of one stream from one 8-byte load; needs q >= 57 (so the
// load lies inside the stream) and largest <= 11 (4 x 11 bits fit in 57).
__attribute__((always_inline)) inline void HuffmanFour(const uint16_t* entry, int largest,
                                                       const uint8_t* stream, int64_t& q,
                                                       uint8_t*& out) {
  // Picks the 8 bytes whose last one holds bit q - 1, then shifts so that this bit is on top. For
  // q = 60, b is 0 and the shift is 4; the shift is at most 7, which leaves at least 57 usable
  // bits.
  int64_t b = ((q + 7) >> 3) - 8;
  uint64_t w;
  memcpy(&w, stream + b, 8);
  w <<= (b + 8) * 8 - q;
  const int shift = 64 - largest;
  uint32_t e0 = entry[w >> shift];
  w <<= e0 >> 8;
  uint32_t e1 = entry[w >> shift];
  w <<= e1 >> 8;
  uint32_t e2 = entry[w >> shift];
  w <<= e2 >> 8;
  uint32_t e3 = entry[w >> shift];
  out[0] = static_cast<uint8_t>(e0);
  out[1] = static_cast<uint8_t>(e1);
  out[2] = static_cast<uint8_t>(e2);
  out[3] = static_cast<uint8_t>(e3);
  out += 4;
  q -= (e0 >> 8) + (e1 >> 8) + (e2 >> 8) + (e3 >> 8);
}

// The rest of one stream whose bits left are q: symbols into [out, end)
// until the bits are used up exactly; the end reached, or null.
uint8_t* HuffmanRest(const ZstdHuffmanTable* t, const uint8_t* stream, int64_t size, int64_t q,
                     uint8_t* out, uint8_t* end) {
  const uint16_t* entry = t->entry;
  const int largest = t->largestBits;
  while (q >= 57 && end - out >= 4) HuffmanFour(entry, largest, stream, q, out);
  // Near the end the reader is only used to peek: it always takes `largest` bits, while q moves on
  // by the real code length and resets the position each turn.
  ZstdBackwardReader br{stream, size, 0};
  while (q > 0) {
    if (out >= end) return nullptr;
    br.position = q;
    uint32_t e = entry[ZstdReadBackward(&br, largest)];
    *out++ = static_cast<uint8_t>(e);
    // A code that needed the padding zeros drives q below 0, and the stream is then refused.
    q -= e >> 8;
  }
  return q == 0 ? out : nullptr;
}

}  // namespace

int64_t ZstdDecodeHuffmanStream(const ZstdHuffmanTable* t, uint8_t* out, int64_t capacity,
                                int64_t start, const uint8_t* stream, int64_t size) {
  if (size <= 0 || stream[size - 1] == 0 || t->entry == nullptr) return -1;
  // q = bits left below the read point; the state is the `largest` bits just
  // below q (zeros past the start). The stream is used up exactly when q is 0.
  int64_t q = (size - 1) * 8 + HighBit(stream[size - 1]);
  uint8_t* end = HuffmanRest(t, stream, size, q, out + start, out + capacity);
  return end == nullptr ? -1 : end - out;
}

int64_t ZstdDecodeHuffman4Streams(const ZstdHuffmanTable* t, uint8_t* out, int64_t capacity,
                                  ZstdBitReader* r) {
  const uint8_t* jump = ZstdTakeBytes(r, 6);
  if (jump == nullptr || t->entry == nullptr) return -1;
  int64_t sizes[4];
  // Sizes are stored low byte first; the fourth is not stored and is whatever the reader has left.
  for (int i = 0; i < 3; ++i) sizes[i] = jump[2 * i] | (jump[2 * i + 1] << 8);
  sizes[3] = r->left - sizes[0] - sizes[1] - sizes[2];
  if (sizes[3] < 0) {
    r->error = 1;
    return -1;
  }
  const int64_t segment = (capacity + 3) / 4;
  // Small capacities may not split: 5 gives segments of 2, and three of them already exceed it. A
  // capacity of 10 gives 3, 3, 3 and 1.
  if (segment * 3 > capacity) return -1;
  const uint8_t* s[4];
  int64_t q[4];
  uint8_t* o[4];
  uint8_t* e[4];
  for (int i = 0; i < 4; ++i) {
    s[i] = ZstdTakeBytes(r, sizes[i]);
    if (s[i] == nullptr || sizes[i] == 0 || s[i][sizes[i] - 1] == 0) return -1;
    q[i] = (sizes[i] - 1) * 8 + HighBit(s[i][sizes[i] - 1]);
    o[i] = out + segment * i;
    e[i] = i == 3 ? out + capacity : o[i] + segment;
  }
  // The four streams side by side, so their table loads overlap.
  const uint16_t* entry = t->entry;
  const int largest = t->largestBits;
  int64_t q0 = q[0], q1 = q[1], q2 = q[2], q3 = q[3];
  uint8_t *o0 = o[0], *o1 = o[1], *o2 = o[2], *o3 = o[3];
  // Stops as soon as any one stream is short of bits or room for a fast step; HuffmanRest then
  // finishes each stream from where it stands.
  while (q0 >= 57 && q1 >= 57 && q2 >= 57 && q3 >= 57 && e[0] - o0 >= 4 && e[1] - o1 >= 4 &&
         e[2] - o2 >= 4 && e[3] - o3 >= 4) {
    HuffmanFour(entry, largest, s[0], q0, o0);
    HuffmanFour(entry, largest, s[1], q1, o1);
    HuffmanFour(entry, largest, s[2], q2, o2);
    HuffmanFour(entry, largest, s[3], q3, o3);
  }
  q[0] = q0, q[1] = q1, q[2] = q2, q[3] = q3;
  o[0] = o0, o[1] = o1, o[2] = o2, o[3] = o3;
  for (int i = 0; i < 4; ++i) {
    // Compared with the segment end, not just null, so a stream that runs out of bits early is
    // refused instead of leaving a gap in the output.
    if (HuffmanRest(t, s[i], sizes[i], q[i], o[i], e[i]) != e[i]) return -1;
  }
  return capacity;
}

}  // namespace zulvar
