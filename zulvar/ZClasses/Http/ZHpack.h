// HPACK header compression (RFC 7541) for the HTTP/2 connection engine: the
// dynamic table, the request-header encoder, the response and push-promise
// decoder, and the HTTP/2 rules every decoded field must pass. One engine
// owns one encoder table and one decoder table; nothing here is shared
// between threads except the Huffman decoding tables (ZHpackHuffman.h).
#pragma once

#include <cstdint>

#include "ZClasses/Core/ZString.h"
#include "ZClasses/Http/ZHttp2Header.h"

namespace zulvar {

constexpr int kHpackStaticCount = 61;
constexpr uint32_t kHpackDefaultTableSize = 4096;
constexpr uint32_t kHpackEntryOverhead = 32;       // added to name + value bytes
constexpr uint32_t kHpackMaxStringLength = 0x100000;  // 1 MiB, coded or not
constexpr uint32_t kHpackMaxRingEntries = 1073741823;
constexpr int kHpackMaxFieldsPerBlock = 64;
// The largest table size a peer's SETTINGS_HEADER_TABLE_SIZE may give the
// encoder; larger announcements are capped (the tables stay small).
constexpr uint32_t kHpackMaxPeerTableSize = 65536;

struct ZHpackStaticEntry {
  const char* name;
  const char* value;  // "" where the table has none
};
// Indices 1 to 61 are kHpackStaticTable[0..60].
extern const ZHpackStaticEntry kHpackStaticTable[kHpackStaticCount];

struct ZHpackEntry {
  ZString name;
  ZString value;
  uint32_t size = 0;  // name bytes + value bytes + 32
};

// One dynamic table: a ring of entries, newest just before head.
// Invariant: size is the sum of the entries' sizes and never exceeds maxSize.
class ZHpackTable {
 public:
  ZHpackTable() = default;
  ~ZHpackTable() { Free(); }
  ZHpackTable(const ZHpackTable&) = delete;
  ZHpackTable& operator=(const ZHpackTable&) = delete;

  // Inserts an entry; one larger than maxSize empties the table instead.
  void Add(const ZString& name, const ZString& value);
  // Sets maxSize and evicts the oldest entries until size fits.
  void SetMaxSize(uint32_t newMax);
  // Makes room for at least `needed` entries (8 slots, then doubling);
  // false, ring unchanged, past kHpackMaxRingEntries or out of memory.
  bool Grow(uint32_t needed);
  // Destroys the entries and releases the ring.
  void Free();
  // The k-th newest entry (0 = newest; HPACK index 62 + k); null past count.
  const ZHpackEntry* Entry(uint32_t k) const;

  // Encoder: the peer announced SETTINGS_HEADER_TABLE_SIZE (capped at
  // kHpackMaxPeerTableSize): the smallest value since the last emitted update
  // is kept in limit and an update opens the next block.
  void PeerAnnouncedSize(uint32_t announced);

  uint32_t Count() const { return count; }
  uint32_t Size() const { return size; }
  uint32_t MaxSize() const { return maxSize; }

  ZHpackEntry* entries = nullptr;
  uint32_t capacity = 0;
  uint32_t head = 0;
  uint32_t count = 0;
  uint32_t size = 0;
  uint32_t maxSize = kHpackDefaultTableSize;
  // Encoder: smallest maximum announced since the last emitted update.
  // Decoder: the largest size a received size update may set.
  uint32_t limit = kHpackDefaultTableSize;
  bool updatePending = false;  // encoder only

 private:
  void EvictOldest();
};

// Where encoded bytes go; position advances only when a whole item fits.
struct ZHpackWriter {
  bool huffman = false;
  uint8_t* buffer = nullptr;
  uint32_t capacity = 0;
  uint32_t position = 0;
};

// Writes the pending size updates (limit first when below maxSize, then
// maxSize) at *position and clears the mark; nothing when none is pending.
// False when they do not fit (mark kept, position unchanged).
bool HpackWriteTableSizeUpdates(ZHpackTable* encoder, uint8_t* buffer, uint32_t capacity, uint32_t* position);

// Appends one field: pending size updates, then an indexed field on a full
// static or dynamic match, else a literal (with incremental indexing and
// added to the table when indexable, else without indexing). False when it
// does not fit; then neither the writer nor the table changed.
bool HpackEncodeField(ZHpackTable* encoder, const ZString& name, const ZString& value, bool indexable,
                      ZHpackWriter* writer);

// One integer with an N-bit prefix (1 to 8) whose upper bits are `pattern`:
// the bytes written, 0 when the prefix is out of range or it does not fit.
uint32_t HpackEncodeInteger(uint8_t pattern, int prefixBits, uint32_t value, uint8_t* buffer, uint32_t capacity);
// Reads an integer with an N-bit prefix; false when the bytes run out or the
// value exceeds 0xFFFFFFFF.
bool HpackDecodeInteger(const uint8_t* bytes, uint32_t length, int prefixBits, uint32_t* value, uint32_t* consumed);

// A 7-bit-prefix length with the H bit, then the bytes (Huffman-coded when
// the writer says so). False when it does not fit (writer unchanged).
bool HpackWriteString(ZHpackWriter* writer, const ZString& text);
// Reads one string literal. False when its length passes the remaining bytes
// or kHpackMaxStringLength, its Huffman code is bad, or the text holds NUL,
// CR or LF.
bool HpackReadString(const uint8_t* bytes, uint32_t length, ZString* text, uint32_t* consumed);

// Decodes a whole header block into fields[0..capacity); *count receives the
// number. Any error fails the whole block (the decoder table may then hold
// entries the block added before the error; the connection is torn down).
bool HpackDecodeBlock(ZHpackTable* decoder, const uint8_t* block, uint32_t length, ZHttp2Header* fields,
                      int capacity, int* count);

// The HTTP/2 rules for a received field. *regularSeen is the block's state:
// false at its start, set by the first regular (non-pseudo) field.
bool CheckHttp2HeaderField(const ZString& name, const ZString& value, bool* regularSeen);

}  // namespace zulvar
