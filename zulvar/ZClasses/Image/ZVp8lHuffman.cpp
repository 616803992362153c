// Canonical prefix codes of the lossless WebP format.

#include "ZClasses/Image/ZVp8lHuffman.h"

#include <cstring>
#include <new>

namespace zulvar {

namespace {

// Turns a list of code lengths into a canonical prefix code, and reads such lists from the bit
// stream. Vp8lReadHuffmanCode collects one length per symbol, directly for a simple code or
// through a temporary code-length code, and hands them to Vp8lBuildHuffmanCode. That fills a
// lookup table and, for codes longer than its index, a sorted symbol list that Vp8lReadLongSymbol
// walks by length. A code must be initialised before its first build or read, since both begin by
// freeing what it holds.
constexpr int kCodeLengthCodes = 19;
// The order in which the code-length code's own lengths are stored.
constexpr uint8_t kCodeLengthOrder[kCodeLengthCodes] = {17, 18, 0, 1,  2,  3,  4,  5,  16, 6,
                                                        7,  8,  9, 10, 11, 12, 13, 14, 15};
// At most 2328 symbols, below 4096, so a symbol fits the low 12 bits of a table entry and its
// length the top 4.
constexpr int kMaxAlphabet = 256 + 24 + 2048;
constexpr int kRepeatPrevious = 16, kRepeatZeros3 = 17;
// Taken by a repeat that comes before any nonzero length.
constexpr int kDefaultPreviousLength = 8;

uint32_t ReverseBits(uint32_t v, int n) {
  uint32_t r = 0;
  for (int i = 0; i < n; i++) {
    r = r << 1 | (v & 1);
    v >>= 1;
  }
  return r;
}

}  // namespace

void Vp8lInitHuffmanCode(Vp8lHuffmanCode* code) { memset(code, 0, sizeof(*code)); }

// The record is zeroed after the delete, so freeing twice in a row does no harm.
void Vp8lFreeHuffmanCode(Vp8lHuffmanCode* code) {
  delete[] code->table;  // one block: the sorted symbols follow the table
  Vp8lInitHuffmanCode(code);
}

int64_t Vp8lHuffmanCodeBytes(const Vp8lHuffmanCode& code) {
  if (code.table == nullptr) return 0;
  return ((int64_t{1} << code.tableBits) + code.sortedCount) * int64_t(sizeof(uint16_t));
}

bool Vp8lBuildHuffmanCode(Vp8lHuffmanCode* code, const uint8_t* lengths, int count) {
  Vp8lFreeHuffmanCode(code);
  if (lengths == nullptr || count <= 0 || count > kMaxAlphabet) return false;
  int used = 0, last = 0, maxLength = 0;
  for (int s = 0; s < count; s++) {
    if (lengths[s] > kVp8lMaxCodeLength) return false;
    if (lengths[s] == 0) continue;
    code->counts[lengths[s]]++;
    used++;
    last = s;
    if (lengths[s] > maxLength) maxLength = lengths[s];
  }
  if (used == 0) return false;
  // A lone symbol takes no bits whatever its stated length, so no table is built. The counts are
  // cleared to match.
  if (used == 1) {
    memset(code->counts, 0, sizeof(code->counts));
    code->single = 1;
    code->singleSymbol = last;
    return true;
  }
  // Each length has `left` free codes; a negative count means more codes
  // than the lengths allow (over-subscribed). Left-over codes are allowed.
  int left = 1;
  // Lengths 1, 2, 2 leave 1 and then 0 free codes, a full set. Three codes of length 1 give 2 - 3
  // = -1 and are refused.
  for (int len = 1; len <= kVp8lMaxCodeLength; len++) {
    left = left * 2 - code->counts[len];
    if (left < 0) {
      memset(code->counts, 0, sizeof(code->counts));
      return false;
    }
  }
  const int tableBits = maxLength < kVp8lTableBits ? maxLength : kVp8lTableBits;
  const int tableSize = 1 << tableBits;
  // Once any code outgrows the table, the list holds every used symbol, short ones too, because
  // the long read counts through all lengths from 1.
  const int sortedCount = maxLength > tableBits ? used : 0;
  uint16_t* block = new (std::nothrow) uint16_t[tableSize + sortedCount];
  if (block == nullptr) {
    memset(code->counts, 0, sizeof(code->counts));
    return false;
  }
  // Indexes that no short code fills must stay 0, which sends the reader to the slow path. A real
  // entry is nonzero because its length is at least 1.
  memset(block, 0, sizeof(uint16_t) * (tableSize + sortedCount));
  code->table = block;
  code->sorted = sortedCount > 0 ? block + tableSize : nullptr;
  code->sortedCount = sortedCount;
  code->tableBits = static_cast<uint8_t>(tableBits);
  code->maxLength = static_cast<uint8_t>(maxLength);

  // First canonical code of each length, as in DEFLATE.
  int next[kVp8lMaxCodeLength + 2] = {0};
  // Length 15 writes offsets[16], hence the extra slot.
  int offsets[kVp8lMaxCodeLength + 2] = {0};
  // For lengths {2, 1, 2} the first codes are 0 at length 1 and (0 + 1) << 1 = 2 at length 2, so
  // symbol 1 gets 0, symbol 0 gets 10 and symbol 2 gets 11.
  for (int len = 1, c = 0; len <= kVp8lMaxCodeLength; len++) {
    c = (c + (len > 1 ? code->counts[len - 1] : 0)) << 1;
    next[len] = c;
    offsets[len + 1] = offsets[len] + code->counts[len];
  }
  // Going through symbols in ascending order keeps codes and sorted positions in step within a
  // length, which the long read relies on.
  for (int s = 0; s < count; s++) {
    const int len = lengths[s];
    if (len == 0) continue;
    if (sortedCount > 0) code->sorted[offsets[len]++] = static_cast<uint16_t>(s);
    const int c = next[len]++;
    if (len > tableBits) continue;
    // The stream holds the code's first bit lowest: every table index whose
    // low `len` bits are the reversed code starts with this code.
    const uint32_t reversed = ReverseBits(static_cast<uint32_t>(c), len);
    const uint16_t entry = static_cast<uint16_t>(s | len << 12);
    // In a 3-bit table, code 10 reverses to 01 and fills indexes 1 and 5.
    for (uint32_t i = reversed; i < static_cast<uint32_t>(tableSize); i += 1u << len) block[i] = entry;
  }
  return true;
}

int Vp8lReadLongSymbol(const Vp8lHuffmanCode& code, ZBitReader* reader) {
  if (code.sorted == nullptr) return -1;  // a table entry of 0 in a short code: unused code
  const uint32_t bits = reader->Peek(kVp8lMaxCodeLength);
  int value = 0, first = 0, index = 0;
  for (int len = 1; len <= kVp8lMaxCodeLength; len++) {
    value |= static_cast<int>((bits >> (len - 1)) & 1);
    const int n = code.counts[len];
    // value - first is the code's rank within this length. With one code of length 1 and two of
    // length 2, bits 1, 0 miss at length 1, then give value 2, first 2, index 1, so sorted[1].
    if (value - first < n) {
      reader->Skip(len);
      return code.sorted[index + value - first];
    }
    index += n;
    first = (first + n) << 1;
    value <<= 1;
  }
  return -1;
}

bool Vp8lReadHuffmanCode(Vp8lHuffmanCode* code, int alphabetSize, ZBitReader* reader) {
  Vp8lFreeHuffmanCode(code);
  if (alphabetSize <= 0 || alphabetSize > kMaxAlphabet) return false;
  uint8_t lengths[kMaxAlphabet];
  memset(lengths, 0, static_cast<size_t>(alphabetSize));
  if (reader->Read(1) == 1) {
    // Simple code: one or two symbols, the first of 1 or 8 bits.
    const int symbols = static_cast<int>(reader->Read(1)) + 1;
    const int firstBits = reader->Read(1) == 1 ? 8 : 1;
    const int first = static_cast<int>(reader->Read(firstBits));
    if (first >= alphabetSize) return false;
    lengths[first] = 1;
    // If both symbols are equal, only one length is set and the build makes a single-symbol code.
    if (symbols == 2) {
      const int second = static_cast<int>(reader->Read(8));
      if (second >= alphabetSize) return false;
      lengths[second] = 1;
    }
    return Vp8lBuildHuffmanCode(code, lengths, alphabetSize);
  }

  uint8_t codeLengthLengths[kCodeLengthCodes] = {0};
  // Between 4 and 19 lengths, so the index stays within kCodeLengthOrder. Those not stored remain
  // 0.
  const int stored = static_cast<int>(reader->Read(4)) + 4;
  for (int i = 0; i < stored; i++) codeLengthLengths[kCodeLengthOrder[i]] = static_cast<uint8_t>(reader->Read(3));
  Vp8lHuffmanCode lengthCode;
  Vp8lInitHuffmanCode(&lengthCode);
  if (!Vp8lBuildHuffmanCode(&lengthCode, codeLengthLengths, kCodeLengthCodes)) return false;

  // The budget counts code-length symbols (repeats included as one each).
  int budget = alphabetSize;
  if (reader->Read(1) == 1) {
    const int k = static_cast<int>(reader->Read(3));
    budget = 2 + static_cast<int>(reader->Read(2 + 2 * k));
  }
  bool ok = true;
  int symbol = 0, previous = kDefaultPreviousLength;
  // Symbols not reached when the budget runs out keep length 0 from the memset.
  while (symbol < alphabetSize && budget-- > 0) {
    const int c = Vp8lReadSymbol(lengthCode, reader);
    if (c < 0) {
      ok = false;
      break;
    }
    if (c < kRepeatPrevious) {
      lengths[symbol++] = static_cast<uint8_t>(c);
      // Zeros leave `previous` alone, so a later repeat copies the last nonzero length.
      if (c != 0) previous = c;
      continue;
    }
    int repeat;
    uint8_t value = 0;
    if (c == kRepeatPrevious) {
      repeat = 3 + static_cast<int>(reader->Read(2));
      value = static_cast<uint8_t>(previous);
    } else if (c == kRepeatZeros3) {
      repeat = 3 + static_cast<int>(reader->Read(3));
    } else {
      repeat = 11 + static_cast<int>(reader->Read(7));
    }
    // A run past the alphabet is refused, not clipped, which also keeps the memset inside the
    // array.
    if (symbol + repeat > alphabetSize) {
      ok = false;
      break;
    }
    memset(lengths + symbol, value, static_cast<size_t>(repeat));
    symbol += repeat;
  }
  Vp8lFreeHuffmanCode(&lengthCode);
  return ok && Vp8lBuildHuffmanCode(code, lengths, alphabetSize);
}

}  // namespace zulvar
