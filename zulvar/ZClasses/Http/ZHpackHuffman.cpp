/*
 * Huffman coding for HPACK strings, derived from one list of code lengths. The codes are computed
 * at compile time and serve the encoder directly; the decoder uses per-length tables that its
 * first call builds from them under a lock, after which they are only read. HuffmanEncode sizes
 * its output exactly and pads the last byte with ones. HuffmanDecode collects input bytes in an
 * accumulator, takes symbols off its front, and accepts only that kind of padding at the end.
 */
#include "ZClasses/Http/ZHpackHuffman.h"

#include <atomic>

#include "ZClasses/System/ZMutex.h"

namespace zulvar {

namespace {

// Code length of each symbol, 0..255 then EOS.
constexpr uint8_t kCodeBits[kHpackHuffmanSymbols] = {
    13, 23, 28, 28, 28, 28, 28, 28, 28, 24, 30, 28, 28, 30, 28, 28,
    28, 28, 28, 28, 28, 28, 30, 28, 28, 28, 28, 28, 28, 28, 28, 28,
    6, 10, 10, 12, 13, 6, 8, 11, 10, 10, 8, 11, 8, 6, 6, 6,
    5, 5, 5, 6, 6, 6, 6, 6, 6, 6, 7, 8, 15, 6, 12, 10,
    13, 6, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7,
    7, 7, 7, 7, 7, 7, 7, 7, 8, 7, 8, 13, 19, 13, 14, 6,
    15, 5, 6, 5, 6, 5, 6, 6, 6, 5, 7, 7, 6, 6, 6, 5,
    6, 7, 6, 5, 5, 6, 7, 7, 7, 7, 7, 15, 11, 14, 13, 28,
    20, 22, 20, 20, 22, 22, 22, 23, 22, 23, 23, 23, 23, 23, 24, 23,
    24, 24, 22, 23, 24, 23, 23, 23, 23, 21, 22, 23, 22, 23, 23, 24,
    22, 21, 20, 22, 22, 23, 23, 21, 23, 22, 22, 24, 21, 22, 23, 23,
    21, 21, 22, 21, 23, 22, 23, 23, 20, 22, 22, 22, 23, 22, 22, 23,
    26, 26, 20, 19, 22, 23, 22, 25, 26, 26, 26, 27, 27, 26, 24, 25,
    19, 21, 26, 27, 27, 26, 27, 24, 21, 21, 26, 26, 28, 27, 27, 27,
    20, 24, 20, 21, 22, 21, 21, 23, 22, 22, 25, 25, 24, 24, 26, 23,
    26, 27, 26, 26, 27, 27, 27, 27, 27, 28, 27, 27, 27, 27, 27, 26,
    30,
};

// A struct around the array, because a constexpr function cannot return a bare array.
struct CodeTable {
  ZHpackHuffmanCode codes[kHpackHuffmanSymbols];
};

// Canonical assignment: walk the lengths in increasing order, giving each
// symbol of that length the next code; moving to a longer length appends a
// 0-bit to the running code.
constexpr CodeTable BuildCodes() {
  CodeTable t{};
  uint32_t next = 0;
  for (int bits = 1; bits <= kHpackHuffmanMaxBits; bits++) {
    for (int s = 0; s < kHpackHuffmanSymbols; s++) {
      if (kCodeBits[s] == bits) {
        // Ten symbols have 5 bits and get codes 0 to 9. The running code is then 10, and the shift
        // below makes it 20 (0x14), the first 6-bit code, which goes to the space.
        t.codes[s].code = next++;
        t.codes[s].bits = static_cast<uint8_t>(bits);
      }
    }
    next <<= 1;
  }
  return t;
}

constexpr CodeTable kCodes = BuildCodes();
// An all-ones final code shows that the lengths fill the code space exactly. A mistyped length in
// kCodeBits would normally break this at compile time, but two lengths swapped between symbols
// could pass.
static_assert(kCodes.codes[kHpackHuffmanEos].code == 0x3FFFFFFF, "EOS is thirty 1-bits");
static_assert(kCodes.codes[0x30].code == 0 && kCodes.codes[0x20].code == 0x14, "canonical order: '0' first, ' ' first of 6 bits");

// Decoding tables, one per code length: the symbols of that length in symbol
// order (EOS left out, so an EOS in the input matches nothing), and the first
// code of the length. Built once per process.
constexpr int kMaxCodesPerLength = 64;

// A row is indexed by code minus firstCode. The fullest length is 7 bits with 32 symbols, so
// kMaxCodesPerLength leaves room.
struct DecodeTables {
  uint32_t firstCode[kHpackHuffmanMaxBits + 1];
  uint8_t count[kHpackHuffmanMaxBits + 1];
  uint8_t symbols[kHpackHuffmanMaxBits + 1][kMaxCodesPerLength];
};

// Static storage starts zeroed, and Tables() relies on that: it counts up from 0 and takes a zero
// count as the sign that a length has no first code yet.
DecodeTables gDecode;
std::atomic<bool> gDecodeBuilt{false};
ZMutex gDecodeLock;

const DecodeTables& Tables() {
  // The acquire pairs with the release store below: a thread that sees true also sees the finished
  // tables, without taking the lock.
  if (gDecodeBuilt.load(std::memory_order_acquire)) return gDecode;
  ZMutexLock lock(gDecodeLock);
  // Tested again because another thread may have built the tables while this one waited for the
  // lock; a second build would double the counts. The lock already gives the ordering, so a
  // relaxed load is enough.
  if (!gDecodeBuilt.load(std::memory_order_relaxed)) {
    // Symbols are visited in the same order as in BuildCodes, so codes of one length are
    // consecutive and the first one met is the lowest. 'a' has the 5-bit code 3 and lands in
    // symbols[5][3].
    for (int s = 0; s < kHpackHuffmanEos; s++) {
      const ZHpackHuffmanCode& c = kCodes.codes[s];
      if (gDecode.count[c.bits] == 0) gDecode.firstCode[c.bits] = c.code;
      gDecode.symbols[c.bits][gDecode.count[c.bits]++] = static_cast<uint8_t>(s);
    }
    gDecodeBuilt.store(true, std::memory_order_release);
  }
  return gDecode;
}

}  // namespace

// The computed codes under a name visible outside this source; the position is the symbol, with
// EOS last.
const ZHpackHuffmanCode kHpackHuffmanCodes[kHpackHuffmanSymbols] = {
    kCodes.codes[0], kCodes.codes[1], kCodes.codes[2], kCodes.codes[3], kCodes.codes[4], kCodes.codes[5], kCodes.codes[6], kCodes.codes[7],
    kCodes.codes[8], kCodes.codes[9], kCodes.codes[10], kCodes.codes[11], kCodes.codes[12], kCodes.codes[13], kCodes.codes[14], kCodes.codes[15],
    kCodes.codes[16], kCodes.codes[17], kCodes.codes[18], kCodes.codes[19], kCodes.codes[20], kCodes.codes[21], kCodes.codes[22], kCodes.codes[23],
    kCodes.codes[24], kCodes.codes[25], kCodes.codes[26], kCodes.codes[27], kCodes.codes[28], kCodes.codes[29], kCodes.codes[30], kCodes.codes[31],
    kCodes.codes[32], kCodes.codes[33], kCodes.codes[34], kCodes.codes[35], kCodes.codes[36], kCodes.codes[37], kCodes.codes[38], kCodes.codes[39],
    kCodes.codes[40], kCodes.codes[41], kCodes.codes[42], kCodes.codes[43], kCodes.codes[44], kCodes.codes[45], kCodes.codes[46], kCodes.codes[47],
    kCodes.codes[48], kCodes.codes[49], kCodes.codes[50], kCodes.codes[51], kCodes.codes[52], kCodes.codes[53], kCodes.codes[54], kCodes.codes[55],
    kCodes.codes[56], kCodes.codes[57], kCodes.codes[58], kCodes.codes[59], kCodes.codes[60], kCodes.codes[61], kCodes.codes[62], kCodes.codes[63],
    kCodes.codes[64], kCodes.codes[65], kCodes.codes[66], kCodes.codes[67], kCodes.codes[68], kCodes.codes[69], kCodes.codes[70], kCodes.codes[71],
    kCodes.codes[72], kCodes.codes[73], kCodes.codes[74], kCodes.codes[75], kCodes.codes[76], kCodes.codes[77], kCodes.codes[78], kCodes.codes[79],
    kCodes.codes[80], kCodes.codes[81], kCodes.codes[82], kCodes.codes[83], kCodes.codes[84], kCodes.codes[85], kCodes.codes[86], kCodes.codes[87],
    kCodes.codes[88], kCodes.codes[89], kCodes.codes[90], kCodes.codes[91], kCodes.codes[92], kCodes.codes[93], kCodes.codes[94], kCodes.codes[95],
    kCodes.codes[96], kCodes.codes[97], kCodes.codes[98], kCodes.codes[99], kCodes.codes[100], kCodes.codes[101], kCodes.codes[102], kCodes.codes[103],
    kCodes.codes[104], kCodes.codes[105], kCodes.codes[106], kCodes.codes[107], kCodes.codes[108], kCodes.codes[109], kCodes.codes[110], kCodes.codes[111],
    kCodes.codes[112], kCodes.codes[113], kCodes.codes[114], kCodes.codes[115], kCodes.codes[116], kCodes.codes[117], kCodes.codes[118], kCodes.codes[119],
    kCodes.codes[120], kCodes.codes[121], kCodes.codes[122], kCodes.codes[123], kCodes.codes[124], kCodes.codes[125], kCodes.codes[126], kCodes.codes[127],
    kCodes.codes[128], kCodes.codes[129], kCodes.codes[130], kCodes.codes[131], kCodes.codes[132], kCodes.codes[133], kCodes.codes[134], kCodes.codes[135],
    kCodes.codes[136], kCodes.codes[137], kCodes.codes[138], kCodes.codes[139], kCodes.codes[140], kCodes.codes[141], kCodes.codes[142], kCodes.codes[143],
    kCodes.codes[144], kCodes.codes[145], kCodes.codes[146], kCodes.codes[147], kCodes.codes[148], kCodes.codes[149], kCodes.codes[150], kCodes.codes[151],
    kCodes.codes[152], kCodes.codes[153], kCodes.codes[154], kCodes.codes[155], kCodes.codes[156], kCodes.codes[157], kCodes.codes[158], kCodes.codes[159],
    kCodes.codes[160], kCodes.codes[161], kCodes.codes[162], kCodes.codes[163], kCodes.codes[164], kCodes.codes[165], kCodes.codes[166], kCodes.codes[167],
    kCodes.codes[168], kCodes.codes[169], kCodes.codes[170], kCodes.codes[171], kCodes.codes[172], kCodes.codes[173], kCodes.codes[174], kCodes.codes[175],
    kCodes.codes[176], kCodes.codes[177], kCodes.codes[178], kCodes.codes[179], kCodes.codes[180], kCodes.codes[181], kCodes.codes[182], kCodes.codes[183],
    kCodes.codes[184], kCodes.codes[185], kCodes.codes[186], kCodes.codes[187], kCodes.codes[188], kCodes.codes[189], kCodes.codes[190], kCodes.codes[191],
    kCodes.codes[192], kCodes.codes[193], kCodes.codes[194], kCodes.codes[195], kCodes.codes[196], kCodes.codes[197], kCodes.codes[198], kCodes.codes[199],
    kCodes.codes[200], kCodes.codes[201], kCodes.codes[202], kCodes.codes[203], kCodes.codes[204], kCodes.codes[205], kCodes.codes[206], kCodes.codes[207],
    kCodes.codes[208], kCodes.codes[209], kCodes.codes[210], kCodes.codes[211], kCodes.codes[212], kCodes.codes[213], kCodes.codes[214], kCodes.codes[215],
    kCodes.codes[216], kCodes.codes[217], kCodes.codes[218], kCodes.codes[219], kCodes.codes[220], kCodes.codes[221], kCodes.codes[222], kCodes.codes[223],
    kCodes.codes[224], kCodes.codes[225], kCodes.codes[226], kCodes.codes[227], kCodes.codes[228], kCodes.codes[229], kCodes.codes[230], kCodes.codes[231],
    kCodes.codes[232], kCodes.codes[233], kCodes.codes[234], kCodes.codes[235], kCodes.codes[236], kCodes.codes[237], kCodes.codes[238], kCodes.codes[239],
    kCodes.codes[240], kCodes.codes[241], kCodes.codes[242], kCodes.codes[243], kCodes.codes[244], kCodes.codes[245], kCodes.codes[246], kCodes.codes[247],
    kCodes.codes[248], kCodes.codes[249], kCodes.codes[250], kCodes.codes[251], kCodes.codes[252], kCodes.codes[253], kCodes.codes[254], kCodes.codes[255],
    kCodes.codes[256],
};

uint64_t HuffmanEncodedLength(const uint8_t* text, int length) {
  uint64_t bits = 0;
  for (int i = 0; i < length; i++) bits += kCodes.codes[text[i]].bits;
  // Rounds up to whole bytes: "a0" takes 5 + 5 = 10 bits, so 2 bytes.
  return (bits + 7) / 8;
}

ZByteArray HuffmanEncode(const uint8_t* text, int length) {
  if (text == nullptr || length <= 0) return ZByteArray();
  // The write loop has no bounds check of its own; it relies on this length being exact for the
  // same text.
  uint64_t bytes = HuffmanEncodedLength(text, length);
  if (bytes > static_cast<uint64_t>(ZByteArray::kMaxSize)) return ZByteArray();
  ZByteArray out(static_cast<int>(bytes), false);
  if (out.IsNull()) return out;
  uint8_t* p = out.MutableData();
  uint64_t acc = 0;
  int held = 0;
  int pos = 0;
  for (int i = 0; i < length; i++) {
    const ZHpackHuffmanCode& c = kCodes.codes[text[i]];
    // At most 7 bits are pending here and a code adds at most 30, so 64 bits are ample. Bits
    // already written stay above the pending ones and are cut off by the byte cast.
    acc = (acc << c.bits) | c.code;
    held += c.bits;
    while (held >= 8) {
      held -= 8;
      p[pos++] = static_cast<uint8_t>(acc >> held);
    }
  }
  // Fills the free low bits with ones, the start of EOS, which the decoder demands. "a0" is 00011
  // 00000, giving 0x18 and then 00 plus six ones, 0x3F.
  if (held > 0) p[pos++] = static_cast<uint8_t>((acc << (8 - held)) | (0xFFu >> held));
  return out;
}

// *outLength stays 0 on failure, even if some symbols were already written to out. Empty input
// succeeds with length 0.
bool HuffmanDecode(const uint8_t* code, uint32_t length, uint8_t* out, uint32_t capacity, uint32_t* outLength) {
  *outLength = 0;
  if (length > 0 && code == nullptr) return false;
  const DecodeTables& t = Tables();
  uint64_t acc = 0;  // the low `held` bits are pending input
  int held = 0;
  uint32_t written = 0;
  for (uint32_t i = 0; i < length; i++) {
    // At most 29 bits are left over from the previous byte, so the accumulator holds no more than
    // 37.
    acc = (acc << 8) | code[i];
    held += 8;
    while (held >= kHpackHuffmanMinBits) {
      bool matched = false;
      int most = held < kHpackHuffmanMaxBits ? held : kHpackHuffmanMaxBits;
      // Tries the shortest length first. No code is the start of another, so the first hit is the
      // right one.
      for (int bits = kHpackHuffmanMinBits; bits <= most; bits++) {
        uint32_t top = static_cast<uint32_t>((acc >> (held - bits)) & ((1ull << bits) - 1));
        // An unused length has no valid firstCode and is skipped. The test against firstCode
        // precedes the subtraction, which would wrap for smaller values. With input 0x18 the top 5
        // bits are 3, below the ten 5-bit codes, so the symbol is 'a' and 3 bits remain.
        if (t.count[bits] == 0 || top < t.firstCode[bits] || top - t.firstCode[bits] >= t.count[bits]) continue;
        if (written >= capacity) return false;
        out[written++] = t.symbols[bits][top - t.firstCode[bits]];
        held -= bits;
        matched = true;
        break;
      }
      if (matched) continue;
      if (held >= kHpackHuffmanMaxBits) return false;  // no code (or EOS) in 30 bits
      // Fewer than 30 bits without a match may be the start of a longer code, so wait for the next
      // byte.
      break;
    }
    // Drops the bits of symbols already output and keeps only the pending ones.
    acc &= (held == 0) ? 0 : ((1ull << held) - 1);
  }
  // What is left must be a prefix of EOS: at most 7 bits, all ones.
  if (held > 7) return false;
  // Zeros among the leftover bits mean a truncated code. After "a0" from 18 3F six ones remain,
  // which pass.
  if (held > 0 && (acc & ((1u << held) - 1)) != ((1u << held) - 1)) return false;
  *outLength = written;
  return true;
}

}  // namespace zulvar
