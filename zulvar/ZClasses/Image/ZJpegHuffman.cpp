// Unstuffing, bit reading and Huffman decoding for the JPEG decoders.

#include "ZClasses/Image/ZJpegHuffman.h"

#include <cstring>

namespace zulvar {

namespace {

// Turns the stored bytes of a scan into Huffman symbols. JpegUnstuffScan produces plain bytes plus
// interval offsets, JpegBitReader reads bits from such an array up to a limit, and
// JpegHuffmanBuild prepares the tables that JpegHuffmanDecodeSlow matches those bits against. The
// reader must be set up with Init and the table built before decoding. Position and limit count
// bits, whereas the restart offsets count bytes.
constexpr uint8_t kStuffed = 0x00;
constexpr uint8_t kRst0 = 0xD0, kRst7 = 0xD7;
constexpr int kMaxSymbols = 256;
constexpr int kMaxCodeLength = 16;
constexpr int kLookBits = 8;

inline bool IsRst(uint8_t b) { return b >= kRst0 && b <= kRst7; }

}  // namespace

// Counts restart markers first to size the offsets, then copies. For 12 FF 00 34 FF D0 56, n is 2,
// the output is 12 FF 34 56 and the offsets are 0, 3, 4. A null scan or negative length is treated
// as empty and yields one empty interval.
int JpegUnstuffScan(const uint8_t* scan, int length, ZByteArray* out, ZByteArray* restartOffsets) {
  if (out == nullptr || restartOffsets == nullptr) return 0;
  if (scan == nullptr || length < 0) length = 0;
  int64_t n = 1;
  for (int i = 0; i + 1 < length; i++) {
    if (scan[i] == 0xFF && IsRst(scan[i + 1])) n++;
  }
  // An input byte yields at most one output byte, so length is enough; Truncate below cuts the
  // array to what was written.
  if (!out->Allocate(length > 0 ? length : 1)) return 0;
  if (!restartOffsets->Allocate(static_cast<int>((n + 1) * sizeof(int32_t)))) {
    *out = ZByteArray();
    return 0;
  }
  uint8_t* o = out->MutableData();
  int32_t* offsets = reinterpret_cast<int32_t*>(restartOffsets->MutableData());
  offsets[0] = 0;
  int32_t written = 0;
  int64_t markers = 0;
  int i = 0;
  while (i < length) {
    const uint8_t b = scan[i];
    if (b != 0xFF) {
      o[written++] = b;
      i++;
      continue;
    }
    if (i + 1 >= length) break;
    const uint8_t next = scan[i + 1];
    if (next == kStuffed) {
      o[written++] = 0xFF;
      i += 2;
    } else if (next == 0xFF) {
      i++;  // fill: look at the second 0xFF again
    } else if (IsRst(next) && markers < n - 1) {
      offsets[++markers] = written;
      i += 2;
    } else {
      break;
    }
  }
  // Closes the last interval. The count covered the whole input, so if copying stopped early, the
  // intervals never reached all start and end at written and are empty.
  for (int64_t k = markers + 1; k <= n; k++) offsets[k] = written;
  out->Truncate(static_cast<unsigned>(written));
  return static_cast<int>(n);
}

void JpegBitReader::Init(const ZByteArray& bytesIn) {
  data = bytesIn;
  // Taken from the member, not the argument, so the pointer matches the array this reader holds on
  // to.
  bytes = data.Data();
  size = static_cast<uint32_t>(data.Size());
  position = 0;
  // 2^29 bytes are 2^32 bits, one more than a uint32_t can hold, so the limit saturates.
  limit = size >= (1u << 29) ? kAllBits : size * 8;
  order = 0;
}

void JpegBitReader::Release() {
  data = ZByteArray();
  bytes = nullptr;
  size = position = limit = 0;
}

void JpegBitReader::SetOrder(int o) {
  if (o == 0) order = o;
}

void JpegBitReader::SetPosition(uint32_t bit) {
  // The bit count needs 64 bits, as size * 8 could wrap and clamp the position far too low.
  const uint64_t total = static_cast<uint64_t>(size) * 8;
  position = bit > total ? static_cast<uint32_t>(total > kAllBits ? kAllBits : total) : bit;
}

void JpegBitReader::SetLimit(uint32_t bit) {
  const uint64_t total = static_cast<uint64_t>(size) * 8;
  limit = bit > total ? static_cast<uint32_t>(total > kAllBits ? kAllBits : total) : bit;
}

bool JpegBitReader::ReadBit(uint8_t* out) {
  if (position >= limit || (position >> 3) >= size) return false;
  const uint8_t bit = (bytes[position >> 3] >> (7 - (position & 7))) & 1;
  position++;
  if (out != nullptr) *out = bit;
  return true;
}

// Gathers n bits without moving. From bit 4 of A5 3C with n = 12, four single bits give 5, then
// the aligned byte gives 0x53C. On failure acc is left as it was.
bool JpegBitReader::PeekBits(int n, BitAccumulator* acc) {
  if (n < 0 || n > 32 || static_cast<uint32_t>(n) > Remaining()) return false;
  uint64_t value = 0;
  uint32_t at = position;
  int left = n;
  // Whole bytes at once when aligned, single bits otherwise.
  while (left > 0) {
    const uint32_t index = at >> 3;
    const uint8_t byte = index < size ? bytes[index] : 0;
    if ((at & 7) == 0 && left >= 8) {
      value = value << 8 | byte;
      at += 8;
      left -= 8;
    } else {
      value = value << 1 | ((byte >> (7 - (at & 7))) & 1);
      at++;
      left--;
    }
  }
  if (acc != nullptr) {
    acc->value = static_cast<uint32_t>(value);
    acc->count = static_cast<uint16_t>(n);
  }
  return true;
}

bool JpegBitReader::ReadBits(int n, BitAccumulator* acc) {
  if (!PeekBits(n, acc)) return false;
  position += static_cast<uint32_t>(n);
  return true;
}

bool JpegBitReader::Skip(uint32_t n) {
  if (n > Remaining()) {
    // The test keeps a position already beyond a lowered limit from being moved backwards.
    if (position < limit) position = limit;
    return false;
  }
  position += n;
  return true;
}

// Expands the counts into one entry per symbol, assigns the codes, then derives the search bounds
// and the lookahead. valid is set only at the end; after any failure past the null check the
// bounds and lookahead are still zero, so decoding matches nothing.
bool JpegHuffmanBuild(JpegHuffmanTable* t, int id, const uint8_t* counts, int countsLength,
                      const uint8_t* symbols, int symbolsLength) {
  if (t == nullptr) return false;
  t->id = id;
  t->count = 0;
  t->valid = 0;
  memset(t->minCode, 0, sizeof(t->minCode));
  memset(t->maxCode, 0, sizeof(t->maxCode));
  memset(t->valPtr, 0, sizeof(t->valPtr));
  memset(t->lookLength, 0, sizeof(t->lookLength));
  memset(t->lookSymbol, 0, sizeof(t->lookSymbol));
  if (counts == nullptr || countsLength < kMaxCodeLength) return false;
  int total = 0;
  for (int i = 0; i < kMaxCodeLength; i++) total += counts[i];
  if (total > kMaxSymbols || (total > 0 && (symbols == nullptr || symbolsLength < total))) return false;
  int k = 0;
  for (int length = 1; length <= kMaxCodeLength; length++) {
    for (int i = 0; i < counts[length - 1]; i++, k++) {
      t->entries[k].symbol = symbols[k];
      t->entries[k].length = static_cast<uint8_t>(length);
      t->entries[k].code = 0;
    }
  }
  t->count = total;
  // Canonical codes: consecutive within a length, doubled between lengths.
  uint32_t code = 0;
  // One symbol of length 2 and two of length 3 get 00, 010 and 011: after 00 the code is 1, and
  // the step to length 3 doubles it to 2.
  int current = 1;
  for (int i = 0; i < total; i++) {
    const int length = t->entries[i].length;
    while (length > current) {
      code <<= 1;
      current++;
    }
    // Too many codes for a length: three symbols of length 1 would take 0, 1 and then 2, which
    // does not fit in one bit.
    if (code >= (1u << length)) return false;
    t->entries[i].code = static_cast<uint16_t>(code);
    code++;
  }
  for (int i = 0; i < total; i++) {
    const int length = t->entries[i].length;
    if (t->valPtr[length] == 0) {
      // Stored plus one so that 0 can mean no code of this length. In the example above, length 3
      // has valPtr 2, minCode 2 and maxCode 3.
      t->valPtr[length] = static_cast<uint16_t>(i + 1);
      t->minCode[length] = t->entries[i].code;
    }
    t->maxCode[length] = t->entries[i].code;
  }
  for (int i = 0; i < total; i++) {
    const int length = t->entries[i].length;
    if (length > kLookBits) continue;
    // A short code owns every 8-bit value that begins with it: 010 is shifted by 5 and fills slots
    // 64 to 95. Longer codes leave lookLength 0, which sends the decoder to the search.
    const int shift = kLookBits - length;
    const int first = t->entries[i].code << shift;
    for (int j = 0; j < (1 << shift); j++) {
      t->lookLength[first + j] = static_cast<uint8_t>(length);
      t->lookSymbol[first + j] = t->entries[i].symbol;
    }
  }
  t->valid = 1;
  return true;
}

// Works in two ways, depending on whether 16 bits remain. A failure in the 16-bit path leaves the
// position alone, while the bit-by-bit path has already consumed the bits it tried.
bool JpegHuffmanDecodeSlow(const JpegHuffmanTable& t, JpegBitReader* reader, uint8_t* symbol) {
  const uint32_t remaining = reader->Remaining();
  if (remaining == 0) return false;
  if (remaining >= kMaxCodeLength) {
    // Every code fits in the next 16 bits: match them without reading one
    // bit at a time; the result is the same.
    const uint32_t bits = reader->Peek16();
    const uint32_t look = bits >> 8;
    if (t.lookLength[look] != 0) {
      reader->Advance(t.lookLength[look]);
      *symbol = t.lookSymbol[look];
      return true;
    }
    for (int length = 1; length <= kMaxCodeLength; length++) {
      const uint32_t code = bits >> (kMaxCodeLength - length);
      // The valPtr test is essential: an unused length has both bounds 0 and would otherwise match
      // code 0.
      if (t.valPtr[length] != 0 && code >= t.minCode[length] && code <= t.maxCode[length]) {
        // Codes of one length are consecutive, so the distance from minCode is the distance from
        // the first entry. With the bounds above, code 3 gives 2 - 1 + (3 - 2) = entry 2.
        const uint32_t index = t.valPtr[length] - 1u + (code - t.minCode[length]);
        if (index >= static_cast<uint32_t>(t.count)) return false;
        reader->Advance(static_cast<uint32_t>(length));
        *symbol = t.entries[index].symbol;
        return true;
      }
    }
    return false;
  }
  // With 8 to 15 bits left the peek cannot fail, and a lookahead code of at most 8 bits fits in
  // what remains.
  if (remaining > 7) {
    BitAccumulator acc;
    reader->PeekBits(kLookBits, &acc);
    if (t.lookLength[acc.value] != 0) {
      reader->Skip(t.lookLength[acc.value]);
      *symbol = t.lookSymbol[acc.value];
      return true;
    }
  }
  uint32_t code = 0;
  for (int length = 1; length <= kMaxCodeLength; length++) {
    uint8_t bit = 0;
    // Running out of bits inside a code ends the search, so a code cut off by the limit yields no
    // symbol.
    if (!reader->ReadBit(&bit)) return false;
    code = code << 1 | bit;
    if (t.valPtr[length] != 0 && code >= t.minCode[length] && code <= t.maxCode[length]) {
      const uint32_t index = t.valPtr[length] - 1u + (code - t.minCode[length]);
      if (index >= static_cast<uint32_t>(t.count)) return false;
      *symbol = t.entries[index].symbol;
      return true;
    }
  }
  return false;
}

}  // namespace zulvar
