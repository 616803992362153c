// Brotli stream, meta-blocks and the command loop.
//
// The output is one contiguous buffer that doubles from 64 KiB; there is no
// separate ring buffer: back-references and literal contexts read the output
// directly, and the window only limits how far back a distance may reach.

#include "ZClasses/Compress/ZBrotli.h"

#include <cstring>

#include "ZClasses/Compress/ZBrotliData.h"
#include "ZClasses/Compress/ZBrotliEntropy.h"
#include "ZClasses/Compress/ZDecodeBuffer.h"
#include "ZClasses/Compress/ZDecodeCopy.h"
#include "ZClasses/Core/ZAlloc.h"

namespace zulvar {

namespace {

constexpr int64_t kFirstCapacity = 0x10000;
constexpr int64_t kMaxCapacity = 2147483647;
constexpr uint32_t kNoBlockSwitch = 1u << 24;  // more than a meta-block can use
constexpr int kLiteralAlphabet = 256;
constexpr int kCommandAlphabet = 704;
constexpr int kBlockCountAlphabet = 26;
constexpr int kLiteralContextBits = 6;   // 64 contexts per literal block type
constexpr int kDistanceContextBits = 2;  // 4 contexts per distance block type
constexpr int kMinDictionaryWord = 4;
constexpr int kMaxDictionaryWord = 24;
constexpr int kMaxAffix = 255;  // a length byte bounds each prefix and suffix

// Insert and copy length codes: extra bits; bases accumulate from 0 and 2.
constexpr uint8_t kInsertBits[24] = {0, 0, 0, 0, 0, 0, 1, 1, 2, 2, 3,  3,
                                     4, 4, 5, 5, 6, 7, 8, 9, 10, 12, 14, 24};
// Copy codes 0 to 7 thus mean exactly 2 to 9 bytes, code 8 covers 10 and 11, and code 10 with two
// extra bits covers 14 to 17.
constexpr uint8_t kCopyBits[24] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 2,  2,
                                   3, 3, 4, 4, 5, 5, 6, 7, 8, 9, 10, 24};
// The 11 cells of 64 command symbols: first insert code and first copy code.
constexpr uint8_t kCellInsert[11] = {0, 0, 0, 0, 8, 8, 0, 16, 8, 16, 16};
// Cells 0 and 1 have the same ranges as cells 2 and 3. They differ in that symbols below 128 reuse
// the last distance and carry no distance symbol.
constexpr uint8_t kCellCopy[11] = {0, 8, 0, 8, 0, 8, 16, 0, 16, 8, 16};
// Short distance codes 0..15: which of the last distances, and the change.
constexpr uint8_t kShortIndex[16] = {0, 1, 2, 3, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1};
// With 4 as the last distance and 11 before it, code 4 means 4 - 1 = 3 and code 11 means 11 + 1 =
// 12.
constexpr int8_t kShortDelta[16] = {0, 0, 0, 0, -1, 1, -2, 2, -3, 3, -1, 1, -2, 2, -3, 3};

// Decoding advances size alone; buffer.size lags behind and must be set from it before the buffer
// is resized or finished. Growing may move the bytes, so a pointer taken from data is stale after
// a reserve.
struct BrotliOutput {
  ZDecodeBuffer buffer;  // owns the bytes; data and capacity mirror it
  uint8_t* data;
  int64_t capacity;
  int64_t size;
  int64_t cap;  // 0 = none
  bool overCap;  // the output could not be held: past the cap or no memory
};

// left counts the symbols still to be decoded with the current type; at 0 a switch is read before
// the next symbol. previous is the type before the current one, kept because a switch symbol can
// name it.
struct BlockCategory {
  uint32_t types;
  BrotliPrefixCode typeCode;
  BrotliPrefixCode countCode;
  uint32_t type;
  uint32_t previous;
  uint32_t left;
};

// Owns every array it points to. All zero is the empty state, which the header reader expects at
// the start, and the tree counts tell FreeMetaBlock how many codes to release.
struct MetaBlock {
  BlockCategory cat[3];  // literals, commands, distances
  uint32_t postfixBits;
  uint32_t direct;
  uint8_t* contextModes;
  uint8_t* literalMap;
  int literalTrees;
  uint8_t* distanceMap;
  int distanceTrees;
  BrotliPrefixCode* literalCodes;
  BrotliPrefixCode* commandCodes;
  BrotliPrefixCode* distanceCodes;
  int distanceAlphabet;
  uint8_t* distanceBits;
  uint32_t* distanceBase;
};

void FreeCodes(BrotliPrefixCode* codes, int n) {
  if (codes == nullptr) return;
  for (int i = 0; i < n; ++i) BrotliFreeCode(&codes[i]);
  ZFree(codes);
}

// Works on a partly read meta-block too. Clearing the struct at the end makes a second call
// harmless and readies it for the next meta-block.
void FreeMetaBlock(MetaBlock* m) {
  for (BlockCategory& c : m->cat) {
    BrotliFreeCode(&c.typeCode);
    BrotliFreeCode(&c.countCode);
  }
  ZFree(m->contextModes);
  ZFree(m->literalMap);
  ZFree(m->distanceMap);
  FreeCodes(m->literalCodes, m->literalTrees);
  FreeCodes(m->commandCodes, static_cast<int>(m->cat[1].types));
  FreeCodes(m->distanceCodes, m->distanceTrees);
  ZFree(m->distanceBits);
  ZFree(m->distanceBase);
  memset(m, 0, sizeof(*m));
}

// The array is cleared before reading, so when code i fails, FreeCodes can run over all n entries,
// including those never reached.
BrotliPrefixCode* ReadCodes(BrotliBitReader* r, int n, int alphabet) {
  BrotliPrefixCode* codes =
      static_cast<BrotliPrefixCode*>(ZAlloc(sizeof(BrotliPrefixCode) * static_cast<size_t>(n)));
  if (codes == nullptr) return nullptr;
  memset(codes, 0, sizeof(BrotliPrefixCode) * static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    if (!BrotliReadPrefixCode(r, alphabet, alphabet, &codes[i])) {
      FreeCodes(codes, n);
      return nullptr;
    }
  }
  return codes;
}

// Reads in stream order: block types and counts, distance parameters, context modes, both context
// maps, then the literal, command and distance codes. Each part sizes a later one, so the order
// cannot change. On false the caller still has to call FreeMetaBlock.
bool ReadMetaBlockHeader(BrotliBitReader* r, MetaBlock* m) {
  for (BlockCategory& c : m->cat) {
    c.types = BrotliReadVarLenUint8(r) + 1;
    c.type = 0;
    // Type 0 is current and type 1 counts as the one before it, so a first switch with symbol 0
    // goes to type 1.
    c.previous = 1;
    if (c.types >= 2) {
      // Two symbols more than there are types: 0 and 1 are relative switches, and s from 2 up
      // names type s - 2.
      if (!BrotliReadPrefixCode(r, static_cast<int>(c.types) + 2, static_cast<int>(c.types) + 2,
                                &c.typeCode) ||
          !BrotliReadPrefixCode(r, kBlockCountAlphabet, kBlockCountAlphabet, &c.countCode)) {
        return false;
      }
      c.left = BrotliReadBlockCount(r, &c.countCode);
    } else {
      c.left = kNoBlockSwitch;
    }
    if (r->error) return false;
  }
  m->postfixBits = BrotliReadBits(r, 2);
  // A field of 3 with 2 postfix bits gives 12 direct distances.
  m->direct = BrotliReadBits(r, 4) << m->postfixBits;
  uint32_t literalTypes = m->cat[0].types;
  m->contextModes = static_cast<uint8_t*>(ZAlloc(literalTypes));
  if (m->contextModes == nullptr) return false;
  for (uint32_t i = 0; i < literalTypes; ++i) {
    m->contextModes[i] = static_cast<uint8_t>(BrotliReadBits(r, 2));
  }
  if (r->error) return false;
  if (!BrotliReadContextMap(r, static_cast<int>(literalTypes << kLiteralContextBits),
                            &m->literalTrees, &m->literalMap)) {
    m->literalTrees = 0;
    return false;
  }
  if (!BrotliReadContextMap(r, static_cast<int>(m->cat[2].types << kDistanceContextBits),
                            &m->distanceTrees, &m->distanceMap)) {
    m->distanceTrees = 0;
    return false;
  }
  // 16 short codes, the direct distances, then the ranged ones: 64 symbols with no postfix bits
  // and no direct distances, 16 + 120 + 384 = 520 at the maximum.
  m->distanceAlphabet = 16 + static_cast<int>(m->direct) + (48 << m->postfixBits);
  int literalTrees = m->literalTrees;
  int commandTypes = static_cast<int>(m->cat[1].types);
  int distanceTrees = m->distanceTrees;
  // Until a set is read in full its count stays 0, so a failure frees only
  // what exists.
  m->literalTrees = 0;
  m->distanceTrees = 0;
  m->cat[1].types = 0;
  m->literalCodes = ReadCodes(r, literalTrees, kLiteralAlphabet);
  if (m->literalCodes == nullptr) return false;
  m->literalTrees = literalTrees;
  m->commandCodes = ReadCodes(r, commandTypes, kCommandAlphabet);
  if (m->commandCodes == nullptr) return false;
  m->cat[1].types = static_cast<uint32_t>(commandTypes);
  m->distanceCodes = ReadCodes(r, distanceTrees, m->distanceAlphabet);
  if (m->distanceCodes == nullptr) return false;
  m->distanceTrees = distanceTrees;

  // Per distance symbol: extra bits and the value without them.
  int n = m->distanceAlphabet;
  m->distanceBits = static_cast<uint8_t*>(ZAlloc(static_cast<size_t>(n)));
  m->distanceBase = static_cast<uint32_t*>(ZAlloc(sizeof(uint32_t) * static_cast<size_t>(n)));
  if (m->distanceBits == nullptr || m->distanceBase == nullptr) return false;
  const uint32_t postfixMask = (1u << m->postfixBits) - 1;
  for (int s = 0; s < n; ++s) {
    if (s < 16) {
      m->distanceBits[s] = 0;
      m->distanceBase[s] = 0;
    } else if (s < 16 + static_cast<int>(m->direct)) {
      m->distanceBits[s] = 0;
      m->distanceBase[s] = static_cast<uint32_t>(s - 15);
    } else {
      // With no postfix bits and no direct distances, symbol 16 gives one extra bit and base 1
      // (distances 1 and 2), symbol 17 base 3 (3 and 4), and symbol 18 two bits and base 5 (5 to
      // 8). With postfix bits, lcode picks one of several interleaved series, which is why the
      // extra bits are later shifted up by postfixBits.
      uint32_t d = static_cast<uint32_t>(s) - m->direct - 16;
      uint32_t bits = 1 + (d >> (m->postfixBits + 1));
      uint32_t hcode = d >> m->postfixBits;
      uint32_t lcode = d & postfixMask;
      uint32_t offset = ((2 + (hcode & 1)) << bits) - 4;
      m->distanceBits[s] = static_cast<uint8_t>(bits);
      m->distanceBase[s] = (offset << m->postfixBits) + lcode + m->direct + 1;
    }
  }
  return r->error == 0;
}

// Whether the 64 context slots of a literal block type name one tree.
inline bool UniformTree(const uint8_t* map) {
  // The multiplication repeats the first tree number in all 8 bytes, so each comparison tests 8
  // contexts at once.
  uint64_t first = map[0] * 0x0101010101010101ull;
  for (int i = 0; i < 64; i += 8) {
    uint64_t w;
    memcpy(&w, map + i, 8);
    if (w != first) return false;
  }
  return true;
}

// Block switch for one category: a new type and a new count.
inline void SwitchBlock(BrotliBitReader* r, BlockCategory* c) {
  if (c->types < 2) {  // one type: its count never runs out
    c->left = kNoBlockSwitch;
    return;
  }
  uint32_t s = BrotliDecodeSymbol(r, &c->typeCode);
  uint32_t t;
  if (s == 0) {
    t = c->previous;
  } else if (s == 1) {
    t = c->type + 1;
  } else {
    t = s - 2;
  }
  // Wraps the "next type" case: with 3 types, the one after type 2 is type 0.
  if (t >= c->types) t -= c->types;
  c->previous = c->type;
  c->type = t;
  c->left = BrotliReadBlockCount(r, &c->countCode);
}

}  // namespace

// Makes room for n more bytes without changing size. overCap is raised first and lowered only on
// success, so a failure here can later be told from a damaged stream. A negative n fails without
// touching it.
bool BrotliReserveOutput(BrotliOutput* o, int64_t n) {
  if (n < 0) return false;
  int64_t need = o->size + n;
  if (need <= o->capacity && (o->cap == 0 || need <= o->cap)) return true;
  // Every way out below is output that cannot be held, not a bad stream.
  o->overCap = true;
  if (o->cap > 0 && need > o->cap) return false;
  int64_t cap = o->capacity == 0 ? kFirstCapacity : o->capacity * 2;
  // When doubling is not enough, the request decides: at capacity 65536 a need of 260000 exceeds
  // 131072, so 260000 + 65536 = 325536 is allocated.
  if (cap < need) cap = need + kFirstCapacity;
  if (cap > kMaxCapacity) return false;
  o->buffer.size = o->size;
  if (!ZDecodeBufferResize(&o->buffer, cap)) return false;
  o->overCap = false;
  o->data = o->buffer.data;
  o->capacity = cap;
  return true;
}

// A transform is three bytes: prefix number, type, suffix number. Each affix is stored as a length
// byte followed by its text. Types 1 to 9 drop that many bytes from the end of the word, 12 to 20
// drop 1 to 9 from its start, and 10 and 11 change case. dst must hold the word and both affixes;
// the result is the number of bytes written.
int BrotliTransformWord(uint8_t* dst, const uint8_t* word, int length, int transform) {
  const uint8_t* t = kBrotliTransforms + 3 * transform;
  const uint8_t* prefix = kBrotliAffixes + kBrotliAffixOffsets[t[0]];
  const uint8_t* suffix = kBrotliAffixes + kBrotliAffixOffsets[t[2]];
  int type = t[1];
  int n = 0;
  memcpy(dst, prefix + 1, prefix[0]);
  n += prefix[0];
  int skip = 0;
  int len = length;
  if (type >= 1 && type <= 9) {
    // Type 3 leaves 2 bytes of a 5-byte word; a cut as long as the word or longer leaves only the
    // affixes.
    len = length > type ? length - type : 0;
  } else if (type >= 12 && type <= 20) {
    skip = type - 11;
    if (skip > length) skip = length;
    len = length - skip;
  }
  uint8_t* w = dst + n;
  memcpy(w, word + skip, static_cast<size_t>(len));
  if (type == 10 || type == 11) {
    // Upper-casing by the format's byte rule: ASCII letters lose bit 5, a
    // two-byte sequence flips bit 5 of its second byte, a longer one XORs its
    // third byte with 5.
    int i = 0;
    while (i < len) {
      int step;
      if (w[i] < 192) {
        if (w[i] >= 'a' && w[i] <= 'z') w[i] ^= 32;
        step = 1;
      } else if (w[i] < 224) {
        // The bounds tests here and below matter when a multi-byte sequence is cut short by the
        // end of the word.
        if (i + 1 < len) w[i + 1] ^= 32;
        step = 2;
      } else {
        if (i + 2 < len) w[i + 2] ^= 5;
        step = 3;
      }
      // Type 10 changes the first character only, type 11 goes through the whole word.
      if (type == 10) break;
      i += step;
    }
  }
  n += len;
  memcpy(dst + n, suffix + 1, suffix[0]);
  n += suffix[0];
  return n;
}

namespace {

// Room for n more bytes: the common case (room already there, within the
// cap) without a call.
__attribute__((always_inline)) inline bool Reserve(BrotliOutput* o, int64_t n) {
  int64_t need = o->size + n;
  if (n >= 0 && need <= o->capacity && (o->cap == 0 || need <= o->cap)) return true;
  return BrotliReserveOutput(o, n);
}

// One compressed meta-block of mlen bytes.
bool DecodeCompressed(BrotliBitReader* r, BrotliOutput* o, MetaBlock* m, int64_t mlen,
                      int64_t window, uint32_t* ring, int32_t* ringPos,
                      const uint32_t* insertBase, const uint32_t* copyBase) {
  // Each round decodes one command: a run of literals, then a copy from earlier output or a
  // dictionary word. remaining falls with each byte produced, and nothing may go beyond it. ring
  // and ringPos belong to the caller because the last distances carry over from one meta-block to
  // the next; the block types in m start afresh.
  if (!ReadMetaBlockHeader(r, m)) return false;
  BlockCategory& lit = m->cat[0];
  BlockCategory& cmd = m->cat[1];
  BlockCategory& dst = m->cat[2];
  // Each context mode has 512 table bytes: 256 indexed by the last byte and 256 by the one before.
  // The two values ORed together are the context.
  const uint8_t* lut = kBrotliContextLookup + (m->contextModes[0] << 9);
  const uint8_t* litMap = m->literalMap;
  const uint8_t* distMap = m->distanceMap;
  int64_t remaining = mlen;
  while (remaining > 0) {
    if (r->error) return false;
    if (cmd.left == 0) SwitchBlock(r, &cmd);
    --cmd.left;
    uint32_t sym = BrotliDecodeSymbol(r, &m->commandCodes[cmd.type]);
    // Symbol 339 is in cell 5 with 19 left over: insert code 8 + 2 = 10 and copy code 8 + 3 = 11.
    // That means 18 to 25 literals and a copy of 18 to 21 bytes before the extra bits are added.
    uint32_t cell = sym >> 6;
    uint32_t insertCode = kCellInsert[cell] + ((sym >> 3) & 7);
    uint32_t copyCode = kCellCopy[cell] + (sym & 7);
    int64_t insert = insertBase[insertCode] + BrotliReadBits(r, kInsertBits[insertCode]);
    int64_t copy = copyBase[copyCode] + BrotliReadBits(r, kCopyBits[copyCode]);
    if (r->error) return false;

    if (insert > 0) {
      // The meta-block may end inside the insert.
      int64_t n = insert < remaining ? insert : remaining;
      if (!Reserve(o, n)) return false;
      // The hottest loop: reader state, counts and the last two bytes live
      // in locals, since byte stores into the output could alias anything
      // reached through a pointer and would force reloads on every literal.
      uint8_t* out = o->data;
      int64_t size = o->size;
      uint64_t acc = r->acc;
      int32_t held = r->count;
      int32_t pos = r->pos;
      const uint8_t* in = r->in;
      const int32_t inSize = r->size;
      uint32_t left = lit.left;
      const BrotliPrefixCode* codes = m->literalCodes;
      uint8_t p1 = size >= 1 ? out[size - 1] : 0;
      uint8_t p2 = size >= 2 ? out[size - 2] : 0;
      // A block type whose 64 contexts all use one tree decodes without
      // computing contexts, which breaks the chain from each literal to the
      // next one's table.
      const BrotliPrefixCode* fixed = UniformTree(litMap) ? &codes[litMap[0]] : nullptr;
      int64_t i = 0;
      while (i < n) {
        if (left == 0) {
          // SwitchBlock reads through r, so the local bit state is written back before the call
          // and loaded again after it. The new type also changes the context mode, the map and the
          // single-tree shortcut.
          r->acc = acc;
          r->count = held;
          r->pos = pos;
          SwitchBlock(r, &lit);
          acc = r->acc;
          held = r->count;
          pos = r->pos;
          left = lit.left;
          lut = kBrotliContextLookup + (m->contextModes[lit.type] << 9);
          litMap = m->literalMap + (lit.type << kLiteralContextBits);
          fixed = UniformTree(litMap) ? &codes[litMap[0]] : nullptr;
        }
        // Ends at the insert's end or the block's, whichever is nearer, so neither inner loop has
        // to test for a switch.
        int64_t run = n - i < static_cast<int64_t>(left) ? n - i : static_cast<int64_t>(left);
        int64_t done = 0;
        if (fixed != nullptr) {
          const uint32_t* entries = fixed->entries;
          const int rootBits = fixed->rootBits;
          uint8_t* dst = out + size;
          for (; done < run; ++done) {
            // A code is at most 15 bits long, so with 15 held a lookup sees a whole code. Near the
            // end of the input fewer may remain, which the length test below catches.
            if (held < 15) LsbRefill(in, inSize, pos, acc, held);
            uint32_t e = BrotliLookup(entries, rootBits, acc);
            int len = static_cast<int>((e >> 16) & 31);
            if (len > held) break;  // past the end of the input
            acc >>= len;
            held -= len;
            dst[done] = static_cast<uint8_t>(e);
          }
          // The fast loop leaves p1 and p2 alone. They are brought up to date here because the
          // next block may need contexts; after a single literal the old p1 becomes p2.
          if (done == 1) {
            p2 = p1;
            p1 = dst[0];
          } else if (done > 1) {
            p2 = dst[done - 2];
            p1 = dst[done - 1];
          }
        } else {
          for (; done < run; ++done) {
            const BrotliPrefixCode& code = codes[litMap[lut[p1] | lut[256 + p2]]];
            if (held < 15) LsbRefill(in, inSize, pos, acc, held);
            uint32_t e = BrotliLookup(code.entries, code.rootBits, acc);
            int len = static_cast<int>((e >> 16) & 31);
            if (len > held) break;  // past the end of the input
            acc >>= len;
            held -= len;
            p2 = p1;
            p1 = static_cast<uint8_t>(e);
            out[size + done] = p1;
          }
        }
        size += done;
        i += done;
        left -= static_cast<uint32_t>(done);
        // A short run means the input ended inside a literal, which fails the whole stream.
        if (done < run) {
          r->error = 1;
          acc = 0;
          held = 0;
          break;
        }
      }
      r->acc = acc;
      r->count = held;
      r->pos = pos;
      lit.left = left;
      if (r->error) return false;
      o->size = size;
      remaining -= n;
      // A meta-block may end after its literals; the copy part of this last command is then never
      // read.
      if (remaining == 0) break;
      if (r->error) return false;
    }

    uint32_t distance;
    bool pushDistance = true;
    // These commands imply the last distance: no distance symbol is read, the distance block count
    // stays as it is and the ring is not advanced.
    if (sym < 128) {
      distance = ring[(*ringPos - 1) & 3];
      pushDistance = false;
    } else {
      if (dst.left == 0) {
        SwitchBlock(r, &dst);
        distMap = m->distanceMap + (dst.type << kDistanceContextBits);
      }
      --dst.left;
      // Copy lengths 2, 3 and 4 have contexts 0, 1 and 2; longer ones share context 3.
      uint32_t dctx = copy >= 2 && copy <= 4 ? static_cast<uint32_t>(copy - 2) : 3;
      uint32_t dsym = BrotliDecodeSymbol(r, &m->distanceCodes[distMap[dctx]]);
      if (dsym < 16) {
        // ringPos is the next slot to write, so ringPos - 1 is the latest distance. The mask also
        // makes this work at the start, where -1 & 3 is 3.
        uint32_t base = ring[(*ringPos - 1 - kShortIndex[dsym]) & 3];
        int64_t d = static_cast<int64_t>(base) + kShortDelta[dsym];
        // A delta can push a small distance to 0 or below: last distance 2 with code 8 gives -1.
        if (d < 1) return false;
        distance = static_cast<uint32_t>(d);
        if (dsym == 0) pushDistance = false;
      } else {
        distance = m->distanceBase[dsym] +
                   (BrotliReadBits(r, m->distanceBits[dsym]) << m->postfixBits);
      }
      if (r->error) return false;
    }

    // Early in the stream less output exists than the window allows, so the smaller of the two
    // divides real distances from dictionary references.
    int64_t maxDistance = o->size < window ? o->size : window;
    if (distance <= maxDistance) {
      if (copy > remaining || !Reserve(o, copy)) return false;
      // The last argument is true when at least kCopySlack allocated bytes lie beyond the end of
      // the match.
      CopyMatch(o->data + o->size, distance, copy, o->capacity - o->size - copy >= kCopySlack);
      o->size += copy;
      remaining -= copy;
      // Code 0 and implied distances are already the newest entry, and pushing them again would
      // drop an older one. Dictionary references are not pushed either.
      if (pushDistance) {
        ring[*ringPos & 3] = distance;
        ++*ringPos;
      }
    } else {
      // Past the window: a word of the static dictionary.
      if (copy < kMinDictionaryWord || copy > kMaxDictionaryWord) return false;
      int bits = kBrotliDictionaryWordBits[copy];
      if (bits == 0) return false;
      // Numbers the distances beyond the reachable output from 0: the low bits choose the word,
      // the rest the transform. With bits at 10, id 1027 is word 3 with transform 1.
      int64_t id = static_cast<int64_t>(distance) - maxDistance - 1;
      int64_t transform = id >> bits;
      if (transform >= kBrotliTransformCount) return false;
      int64_t index = id & ((int64_t{1} << bits) - 1);
      int64_t at = kBrotliDictionaryOffsets[copy] + index * copy;
      if (at + copy > kBrotliDictionarySize) return false;
      // Sized for the longest word with the longest prefix and suffix, 24 + 2 * 255 = 534 bytes,
      // since the real length is known only after the transform.
      uint8_t word[kMaxDictionaryWord + 2 * kMaxAffix];
      int n = BrotliTransformWord(word, kBrotliDictionary + at, static_cast<int>(copy),
                                  static_cast<int>(transform));
      if (n == 0 || n > remaining || !Reserve(o, n)) return false;
      memcpy(o->data + o->size, word, static_cast<size_t>(n));
      o->size += n;
      remaining -= n;
    }
  }
  return r->error == 0;
}

}  // namespace

// Reads the window size, then meta-blocks until one is marked last. cap limits the output in
// bytes, 0 meaning no limit. The status starts as damaged and is changed only at the end, so every
// early exit reports failure; no partial output is returned.
ZByteArray BrotliDecodeStream(const uint8_t* data, int length, int64_t cap, ZDecodeStatus* status) {
  ZByteArray result;
  if (status) *status = ZDecodeStatus::kDamaged;
  if (data == nullptr || length < 1 || cap < 0) return result;
  uint32_t insertBase[24];
  uint32_t copyBase[24];
  uint32_t ib = 0;
  uint32_t cb = 2;
  // Each base is the previous one plus the number of values that code covers, so the ranges join
  // without gaps.
  for (int i = 0; i < 24; ++i) {
    insertBase[i] = ib;
    copyBase[i] = cb;
    ib += 1u << kInsertBits[i];
    cb += 1u << kCopyBits[i];
  }
  BrotliBitReader r;
  BrotliInitReader(&r, data, length);
  BrotliOutput o;
  ZDecodeBufferInit(&o.buffer);
  o.data = nullptr;
  o.capacity = 0;
  o.size = 0;
  o.cap = cap;
  o.overCap = false;

  // Window bits: 1 bit (0: 16), else 3 bits (n > 0: 17 + n), else 3 more
  // (1: the large-window escape, refused; 0: 17; else 8 + m).
  int wbits;
  if (BrotliReadBits(&r, 1) == 0) {
    wbits = 16;
  } else {
    uint32_t n = BrotliReadBits(&r, 3);
    if (n != 0) {
      wbits = 17 + static_cast<int>(n);
    } else {
      uint32_t m = BrotliReadBits(&r, 3);
      if (m == 1) return result;
      // m from 2 to 7 gives 10 to 15 bits. The smallest window is therefore 1024 - 16 = 1008
      // bytes.
      wbits = m == 0 ? 17 : 8 + static_cast<int>(m);
    }
  }
  const int64_t window = (int64_t{1} << wbits) - 16;
  // The starting distances, oldest first: 4 counts as the last one used and 16 as the fourth last.
  uint32_t ring[4] = {16, 15, 11, 4};
  int32_t ringPos = 0;
  bool ok = false;
  MetaBlock meta;
  memset(&meta, 0, sizeof(meta));
  for (;;) {
    if (r.error) break;
    bool last = BrotliReadBits(&r, 1) != 0;
    // A last meta-block has a second flag for "empty", which ends the stream with no length or
    // data behind it.
    if (last && BrotliReadBits(&r, 1) != 0) {
      ok = r.error == 0;
      break;
    }
    uint32_t nibbles = BrotliReadBits(&r, 2);
    if (nibbles == 3) {
      // Metadata: skipped.
      if (BrotliReadBits(&r, 1) != 0) break;
      uint32_t skipBytes = BrotliReadBits(&r, 2);
      int64_t skip = 0;
      if (skipBytes > 0) {
        for (uint32_t i = 0; i < skipBytes; ++i) skip |= int64_t{BrotliReadBits(&r, 8)} << (8 * i);
        // The length is stored less one, so a stored 0 in one byte skips 1 byte, while no length
        // bytes at all skips nothing.
        skip += 1;
      }
      // Skipped data starts at a byte boundary. With 19 bits held, 3 are dropped and the other 16
      // are given back as 2 input bytes.
      BrotliDropBits(&r, r.count & 7);
      if (r.error) break;
      r.pos -= r.count >> 3;  // whole bytes held go back to the input
      r.acc = 0;
      r.count = 0;
      if (skip > r.size - r.pos) break;
      r.pos += static_cast<int32_t>(skip);
      if (last) {
        ok = true;
        break;
      }
      continue;
    }
    // nibbles of 0, 1 or 2 means 16, 20 or 24 bits, stored less one: 1 to 16777216 bytes.
    int64_t mlen = int64_t{BrotliReadBits(&r, static_cast<int>(4 * (nibbles + 4)))} + 1;
    // Only a meta-block that is not the last has this flag for stored bytes, which are copied
    // straight from the input after the same byte alignment.
    if (!last && BrotliReadBits(&r, 1) != 0) {
      BrotliDropBits(&r, r.count & 7);
      if (r.error) break;
      r.pos -= r.count >> 3;
      r.acc = 0;
      r.count = 0;
      // The input is checked first, so a length the input cannot supply does not make the output
      // grow.
      if (mlen > r.size - r.pos || !BrotliReserveOutput(&o, mlen)) break;
      memcpy(o.data + o.size, data + r.pos, static_cast<size_t>(mlen));
      o.size += mlen;
      r.pos += static_cast<int32_t>(mlen);
      continue;
    }
    if (r.error) break;
    bool good = DecodeCompressed(&r, &o, &meta, mlen, window, ring, &ringPos, insertBase, copyBase);
    // Released on success and failure alike, since the next header must start from a cleared
    // struct.
    FreeMetaBlock(&meta);
    if (!good) break;
    if (last) {
      ok = r.error == 0;
      break;
    }
  }
  FreeMetaBlock(&meta);
  if (ok) {
    o.buffer.size = o.size;
    result = ZDecodeBufferFinish(&o.buffer);
    // Bytes were decoded but the finished array is empty: the output could not be held. A stream
    // that decodes to nothing is still done.
    if (status) *status = o.size > 0 && result.Size() == 0 ? ZDecodeStatus::kOverCap : ZDecodeStatus::kDone;
    return result;
  }
  ZDecodeBufferFree(&o.buffer);
  // Tells output that did not fit from a damaged stream, which keeps the status set at the start.
  if (status && o.overCap) *status = ZDecodeStatus::kOverCap;
  return result;
}

ZByteArray BrotliDecode(const ZByteArray& compressed, int64_t cap, ZDecodeStatus* status) {
  if (cap < 0) {
    if (status) *status = ZDecodeStatus::kDamaged;
    return ZByteArray();
  }
  return BrotliDecodeStream(compressed.Data(), compressed.Size(), cap, status);
}

}  // namespace zulvar
