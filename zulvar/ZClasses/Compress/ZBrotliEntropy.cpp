// Brotli prefix codes, block counts and context maps.

#include "ZClasses/Compress/ZBrotliEntropy.h"

#include <cstring>

#include "ZClasses/Core/ZAlloc.h"

namespace zulvar {

namespace {

constexpr int kMaxCodeLength = 15;
constexpr int kCodeLengthCodes = 18;
constexpr int kRepeatPrevious = 16;  // repeat the last non-zero length; 17 repeats zero
// A repeat code 16 that comes before any non-zero length repeats this length 8.
constexpr int kDefaultPreviousLength = 8;
constexpr int kLengthSpace = 32768;  // 2^15: a complete code uses it all
// The order in which code-length code lengths are sent.
constexpr uint8_t kCodeLengthOrder[kCodeLengthCodes] = {1, 2, 3, 4, 0, 5, 17, 6, 16,
                                                        7, 8, 9, 10, 11, 12, 13, 14, 15};
// The fixed code of the code-length code lengths, indexed by the next 4 bits:
// bits to consume and value (0..5 take 2, 4, 3, 2, 2 and 4 bits).
constexpr uint8_t kFixedLengthBits[16] = {2, 2, 2, 3, 2, 2, 2, 4, 2, 2, 2, 3, 2, 2, 2, 4};
constexpr uint8_t kFixedLengthValue[16] = {0, 4, 3, 2, 0, 4, 3, 1, 0, 4, 3, 2, 0, 4, 3, 5};
// Block counts: base and extra bits per symbol 0..25.
constexpr uint32_t kBlockCountBase[26] = {1,   5,   9,   13,  17,   25,   33,   41,   49,
                                          65,  81,  97,  113, 145,  177,  209,  241,  305,
                                          369, 497, 753, 1265, 2289, 4337, 8433, 16625};
// Each base is the previous base plus 2 to the power of its extra bits, so the ranges meet without
// gap or overlap. Symbol 4 has base 17 and 3 bits and covers 17..24, and symbol 5 starts at 25.
constexpr uint8_t kBlockCountBits[26] = {2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5,
                                         5, 5, 5, 6, 6, 7, 8, 9, 10, 11, 12, 13, 24};

// Canonical codes are numbered with their first bit highest, while the reader delivers the first
// bit lowest. Reversing turns the 3-bit code 110 into index 011, which is 3.
inline uint32_t Reverse(uint32_t code, int bits) {
  uint32_t r = 0;
  for (int i = 0; i < bits; ++i) r |= ((code >> i) & 1u) << (bits - 1 - i);
  return r;
}

// Codes of up to 8 bits decode with one lookup. Codes of 9 to 15 bits need a second one, in a
// sub-table of at most 7 bits.
constexpr int kRootBits = 8;

// Fills the tables from (symbol, length) pairs already sorted by length, then
// by symbol: the canonical code order. Root slots of longer codes already
// hold their links.
void FillTable(BrotliPrefixCode* code, const uint16_t* symbols, const uint8_t* lengths, int n) {
  uint32_t next = 0;
  int len = lengths[0];
  const int root = code->rootBits;
  const uint32_t rootSize = 1u << root;
  for (int i = 0; i < n; ++i) {
    // Going to a longer length appends zero bits to the next free code. Lengths 1, 2, 3, 3 give 0,
    // 10, 110, 111: after code 0 next is 1, shifted to 2, then 3 is shifted to 6.
    if (lengths[i] != len) {
      next <<= (lengths[i] - len);
      len = lengths[i];
    }
    uint32_t idx = Reverse(next, len);
    const uint32_t entry = symbols[i] | (static_cast<uint32_t>(len) << 16);
    if (len <= root) {
      // The bits above a short code belong to whatever follows it, so the entry is repeated for
      // each value of them. With a 3-bit root the code 10 reverses to 01 and fills slots 1 and 5.
      for (; idx < rootSize; idx += 1u << len) code->entries[idx] = entry;
    } else {
      // The first root bits pick the link and the remaining bits index its sub-table, where
      // shorter codes are repeated as in the root. The entry keeps the full code length, so the
      // decoder drops root and sub-table bits in one step.
      uint32_t link = code->entries[idx & (rootSize - 1)];
      if (link & kBrotliLink) {
        const uint32_t subSize = 1u << ((link >> 16) & 31);
        uint32_t* sub = code->entries + (link & 0xFFFF);
        for (uint32_t j = idx >> root; j < subSize; j += 1u << (len - root)) sub[j] = entry;
      }
    }
    ++next;
  }
}

}  // namespace

// The reader keeps the pointer and copies nothing, so data must outlive it. The accumulator starts
// empty and the first peek or drop that needs bits fills it.
void BrotliInitReader(BrotliBitReader* r, const uint8_t* data, int32_t size) {
  r->in = data;
  r->size = size;
  r->pos = 0;
  r->acc = 0;
  r->count = 0;
  r->error = 0;
}

// A 0 bit means 0. Otherwise 3 bits give n, and n more bits are added to 2^n: n = 3 covers 8..15,
// and n = 7 reaches the maximum of 255.
uint32_t BrotliReadVarLenUint8(BrotliBitReader* r) {
  if (BrotliReadBits(r, 1) == 0) return 0;
  uint32_t n = BrotliReadBits(r, 3);
  if (n == 0) return 1;
  return BrotliReadBits(r, static_cast<int>(n)) + (1u << n);
}

// The builders call this on their target first, so a BrotliPrefixCode must be zero-initialised or
// already built before it is passed to them.
void BrotliFreeCode(BrotliPrefixCode* code) {
  ZFree(code->entries);
  code->entries = nullptr;
  code->tableBits = 0;
  code->rootBits = 0;
  code->valid = 0;
}

// Makes a single-level table: rootBits equals tableBits, so no links are needed. With tableBits 0
// it has one entry, for a code with a single symbol.
bool BrotliAllocCodeTable(BrotliPrefixCode* code, int tableBits) {
  BrotliFreeCode(code);
  if (tableBits < 0 || tableBits > kMaxCodeLength) return false;
  size_t n = size_t{1} << tableBits;
  code->entries = static_cast<uint32_t*>(ZAlloc(n * sizeof(uint32_t)));
  if (code->entries == nullptr) return false;
  memset(code->entries, 0, n * sizeof(uint32_t));
  code->tableBits = tableBits;
  code->rootBits = tableBits;
  return true;
}

// Sorts the symbols into canonical order, walks the codes once to size the sub-tables, then places
// the links and fills the entries. Whether the lengths form a complete code is not tested here;
// BrotliReadPrefixCode checks that before it calls.
bool BrotliBuildCodeTable(BrotliPrefixCode* code, const uint8_t* lengths, int count) {
  if (count > 1024) return false;  // no alphabet of the format is larger
  int longest = 0;
  int nonZero = 0;
  int single = 0;
  int perLength[kMaxCodeLength + 1] = {0};
  for (int i = 0; i < count; ++i) {
    if (lengths[i] > kMaxCodeLength) return false;
    if (lengths[i] == 0) continue;
    ++nonZero;
    single = i;
    ++perLength[lengths[i]];
    if (lengths[i] > longest) longest = lengths[i];
  }
  if (nonZero == 0) return false;
  if (nonZero == 1) {
    if (!BrotliAllocCodeTable(code, 0)) return false;
    // The length part of the entry stays 0, so decoding this symbol consumes no bits.
    code->entries[0] = static_cast<uint16_t>(single);
    code->valid = 1;
    return true;
  }
  // Sort by (length, symbol) with a counting pass.
  int start[kMaxCodeLength + 2] = {0};
  // start[len] becomes the index of the first symbol of that length. Lengths 2, 1, 3, 3 give
  // starts 0, 1, 2 for lengths 1, 2, 3, and the sorted symbols are 1, 0, 2, 3.
  for (int len = 1; len <= kMaxCodeLength; ++len) start[len + 1] = start[len] + perLength[len];
  uint16_t* syms = static_cast<uint16_t*>(ZAlloc(sizeof(uint16_t) * static_cast<size_t>(nonZero)));
  uint8_t* lens = static_cast<uint8_t*>(ZAlloc(static_cast<size_t>(nonZero)));
  if (syms == nullptr || lens == nullptr) {
    ZFree(syms);
    ZFree(lens);
    BrotliFreeCode(code);
    return false;
  }
  // Going through the symbols in ascending order keeps them ascending within each length, as the
  // canonical order requires.
  for (int i = 0; i < count; ++i) {
    int len = lengths[i];
    if (len == 0) continue;
    int at = start[len]++;
    syms[at] = static_cast<uint16_t>(i);
    lens[at] = static_cast<uint8_t>(len);
  }
  // The root slots of codes longer than the root: each gets a sub-table as
  // deep as its longest code.
  const int root = longest < kRootBits ? longest : kRootBits;
  const uint32_t rootSize = 1u << root;
  uint8_t deepest[1u << kRootBits] = {0};
  {
    uint32_t next = 0;
    int len = lens[0];
    for (int i = 0; i < nonZero; ++i) {
      if (lens[i] != len) {
        next <<= (lens[i] - len);
        len = lens[i];
      }
      if (len > root) {
        // This walk must number the codes exactly as FillTable does, or the links would sit in the
        // wrong slots.
        uint32_t slot = Reverse(next, len) & (rootSize - 1);
        if (len > deepest[slot]) deepest[slot] = static_cast<uint8_t>(len);
      }
      ++next;
    }
  }
  uint32_t total = rootSize;
  for (uint32_t slot = 0; slot < rootSize; ++slot) {
    if (deepest[slot]) total += 1u << (deepest[slot] - root);
  }
  BrotliFreeCode(code);
  code->entries = static_cast<uint32_t*>(ZAlloc(total * sizeof(uint32_t)));
  if (code->entries == nullptr) {
    ZFree(syms);
    ZFree(lens);
    return false;
  }
  memset(code->entries, 0, total * sizeof(uint32_t));
  code->tableBits = longest;
  code->rootBits = root;
  uint32_t offset = rootSize;
  for (uint32_t slot = 0; slot < rootSize; ++slot) {
    if (!deepest[slot]) continue;
    const uint32_t bits = deepest[slot] - static_cast<uint32_t>(root);
    // The fields always fit: the table has at most 256 + 256 * 128 = 33024 entries, so an offset
    // stays within 16 bits, and the sub-table bits are at most 7.
    code->entries[slot] = kBrotliLink | (bits << 16) | offset;
    offset += 1u << bits;
  }
  FillTable(code, syms, lens, nonZero);
  ZFree(syms);
  ZFree(lens);
  code->valid = 1;
  return true;
}

// The order of symbols matters where lengths differ, because earlier symbols get the shorter
// codes. Only symbols of equal length are sorted.
bool BrotliBuildSimpleCode(BrotliPrefixCode* code, const uint16_t* symbols, int count, int kind) {
  if (count < 1 || count > 4) return false;
  for (int i = 0; i < count; ++i) {
    if (symbols[i] >= 1024) return false;  // no alphabet of the format is larger
  }
  uint16_t s[4];
  uint8_t l[4];
  for (int i = 0; i < count; ++i) s[i] = symbols[i];
  auto sortRange = [&s](int from, int to) {
    for (int i = from + 1; i < to; ++i) {
      for (int j = i; j > from && s[j - 1] > s[j]; --j) {
        uint16_t t = s[j];
        s[j] = s[j - 1];
        s[j - 1] = t;
      }
    }
  };
  int bits;
  switch (count) {
    case 1:
      if (!BrotliAllocCodeTable(code, 0)) return false;
      code->entries[0] = s[0];
      code->valid = 1;
      return true;
    case 2:
      sortRange(0, 2);
      l[0] = l[1] = 1;
      bits = 1;
      break;
    case 3:
      // The first symbol keeps its place and the 1-bit code. Symbols 7, 9, 4 become 7 = 0, 4 = 10,
      // 9 = 11.
      sortRange(1, 3);
      l[0] = 1;
      l[1] = l[2] = 2;
      bits = 2;
      break;
    default:
      if (kind == 0) {
        sortRange(0, 4);
        l[0] = l[1] = l[2] = l[3] = 2;
        bits = 2;
      } else {
        sortRange(2, 4);
        l[0] = 1;
        l[1] = 2;
        l[2] = l[3] = 3;
        bits = 3;
      }
      break;
  }
  if (!BrotliAllocCodeTable(code, bits)) return false;
  FillTable(code, s, l, count);
  code->valid = 1;
  return true;
}

bool BrotliReadPrefixCode(BrotliBitReader* r, int alphabetSize, int symbolLimit,
                          BrotliPrefixCode* out) {
  BrotliFreeCode(out);
  if (alphabetSize < 1) return false;
  // The value 1 selects the simple form. 0, 2 and 3 select the complex form and tell how many
  // leading entries of kCodeLengthOrder are left out and stay 0.
  uint32_t hskip = BrotliReadBits(r, 2);
  if (hskip == 1) {
    int alphabetBits = 0;
    while ((1 << alphabetBits) < alphabetSize) ++alphabetBits;
    int nsym = static_cast<int>(BrotliReadBits(r, 2)) + 1;
    uint16_t symbols[4];
    for (int i = 0; i < nsym; ++i) {
      uint32_t s = BrotliReadBits(r, alphabetBits);
      // The bit width is rounded up, so a value can lie outside the alphabet: 26 symbols take 5
      // bits, which can also hold 26..31.
      if (static_cast<int>(s) >= symbolLimit) return false;
      for (int j = 0; j < i; ++j) {
        if (symbols[j] == s) return false;
      }
      symbols[i] = static_cast<uint16_t>(s);
    }
    int kind = nsym == 4 ? static_cast<int>(BrotliReadBits(r, 1)) : 0;
    if (r->error) return false;
    return BrotliBuildSimpleCode(out, symbols, nsym, kind);
  }

  // Complex code: first the lengths of the code-length code.
  uint8_t clLengths[kCodeLengthCodes] = {0};
  // Lengths here are at most 5, so a complete code uses 2^5 = 32 units. Lengths 1, 2, 2 take 16 +
  // 8 + 8, and reading stops there.
  int space = 32;
  int nonZero = 0;
  for (int i = static_cast<int>(hskip); i < kCodeLengthCodes; ++i) {
    uint32_t p = BrotliPeekBits(r, 4);
    BrotliDropBits(r, kFixedLengthBits[p]);
    int v = kFixedLengthValue[p];
    clLengths[kCodeLengthOrder[i]] = static_cast<uint8_t>(v);
    if (v != 0) {
      space -= 32 >> v;
      ++nonZero;
      if (space <= 0) break;
    }
  }
  // An incomplete code is accepted only when it has a single length, which then decodes without
  // consuming bits.
  if (r->error || (nonZero != 1 && space != 0)) return false;
  BrotliPrefixCode clCode = {};
  if (!BrotliBuildCodeTable(&clCode, clLengths, kCodeLengthCodes)) return false;

  uint8_t* lengths = static_cast<uint8_t*>(ZAlloc(static_cast<size_t>(alphabetSize)));
  if (lengths == nullptr) {
    BrotliFreeCode(&clCode);
    return false;
  }
  memset(lengths, 0, static_cast<size_t>(alphabetSize));
  int symbol = 0;
  int previous = kDefaultPreviousLength;
  int repeat = 0;
  int repeatLength = 0;
  int32_t lengthSpace = kLengthSpace;
  bool ok = true;
  // Once the code space is used up no further lengths are sent, and the remaining symbols keep
  // length 0.
  while (symbol < alphabetSize && lengthSpace > 0) {
    uint32_t c = BrotliDecodeSymbol(r, &clCode);
    if (r->error) {
      ok = false;
      break;
    }
    if (c < kRepeatPrevious) {
      repeat = 0;
      lengths[symbol++] = static_cast<uint8_t>(c);
      if (c != 0) {
        previous = static_cast<int>(c);
        lengthSpace -= kLengthSpace >> c;
      }
      continue;
    }
    int extraBits = c == kRepeatPrevious ? 2 : 3;
    int newLength = c == kRepeatPrevious ? previous : 0;
    if (repeatLength != newLength) {
      repeat = 0;
      repeatLength = newLength;
    }
    // A repeat right after a repeat of the same length extends it.
    int old = repeat;
    // A chained repeat replaces the earlier total, and only the difference is written. Code 16
    // with extra bits 3 gives 6; a second one with extra bits 1 gives (6 - 2) * 4 + 1 + 3 = 20, so
    // 14 more lengths follow.
    if (repeat > 0) repeat = (repeat - 2) << extraBits;
    repeat += static_cast<int>(BrotliReadBits(r, extraBits)) + 3;
    int delta = repeat - old;
    if (r->error || symbol + delta > alphabetSize) {
      ok = false;
      break;
    }
    memset(lengths + symbol, newLength, static_cast<size_t>(delta));
    symbol += delta;
    if (newLength != 0) lengthSpace -= delta * (kLengthSpace >> newLength);
  }
  BrotliFreeCode(&clCode);
  // The space must end at exactly 0: a positive rest means an incomplete code, a negative one too
  // many codes.
  if (ok && (r->error || lengthSpace != 0)) ok = false;
  if (ok) ok = BrotliBuildCodeTable(out, lengths, alphabetSize);
  ZFree(lengths);
  return ok;
}

// The smallest real count is 1, so 0 marks a bad symbol. Running out of input shows only in the
// reader's error flag.
uint32_t BrotliReadBlockCount(BrotliBitReader* r, const BrotliPrefixCode* code) {
  uint32_t s = BrotliDecodeSymbol(r, code);
  if (s > 25) return 0;
  return kBlockCountBase[s] + BrotliReadBits(r, kBlockCountBits[s]);
}

bool BrotliReadContextMap(BrotliBitReader* r, int size, int* trees, uint8_t** map) {
  *map = static_cast<uint8_t*>(ZAlloc(static_cast<size_t>(size > 0 ? size : 1)));
  // From here on the buffer stays in *map even when the function returns false, so the caller
  // frees it in both cases.
  if (*map == nullptr) return false;
  uint8_t* m = *map;
  memset(m, 0, static_cast<size_t>(size > 0 ? size : 1));
  *trees = static_cast<int>(BrotliReadVarLenUint8(r)) + 1;
  if (*trees < 2) return r->error == 0;
  int rleMax = 0;
  if (BrotliReadBits(r, 1)) rleMax = static_cast<int>(BrotliReadBits(r, 4)) + 1;
  // Symbol 0 is a single zero, 1..rleMax are zero runs, and higher ones are tree indices shifted
  // by rleMax. With 3 trees and rleMax 2, symbol 2 is a run of 4..7 zeros and symbol 4 is tree 2.
  int alphabet = *trees + rleMax;
  BrotliPrefixCode code = {};
  if (r->error || !BrotliReadPrefixCode(r, alphabet, alphabet, &code)) {
    BrotliFreeCode(&code);
    return false;
  }
  int i = 0;
  bool ok = true;
  while (i < size) {
    int s = static_cast<int>(BrotliDecodeSymbol(r, &code));
    if (s == 0) {
      m[i++] = 0;
    } else if (s <= rleMax) {
      int run = (1 << s) + static_cast<int>(BrotliReadBits(r, s));
      // A run must end within the map; this is checked before the memset writes it.
      if (run > size - i) {
        ok = false;
        break;
      }
      memset(m + i, 0, static_cast<size_t>(run));
      i += run;
    } else {
      m[i++] = static_cast<uint8_t>(s - rleMax);
    }
    if (r->error) {
      ok = false;
      break;
    }
  }
  BrotliFreeCode(&code);
  if (!ok) return false;
  if (BrotliReadBits(r, 1)) {
    // Inverse move-to-front: each value is an index into a list that starts
    // 0, 1, 2, ... and moves the used entry to the front.
    uint8_t mtf[256];
    for (int k = 0; k < 256; ++k) mtf[k] = static_cast<uint8_t>(k);
    for (int k = 0; k < size; ++k) {
      uint8_t idx = m[k];
      uint8_t v = mtf[idx];
      m[k] = v;
      // Shifts the entries before idx up by one over the used one, which is why v is read first.
      // The values 1, 1, 0 decode to 1, 0, 0.
      memmove(mtf + 1, mtf, idx);
      mtf[0] = v;
    }
  }
  return r->error == 0;
}

}  // namespace zulvar
