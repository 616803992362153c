/*
 * Packs HTTP/2 header fields into HPACK bytes and unpacks received blocks. HpackEncodeField writes
 * any waiting table-size updates, looks for the field in the static and then the dynamic table,
 * and sends an index or a literal through HpackEncodeInteger and HpackWriteString.
 * HpackDecodeBlock goes the other way: the top bits of the first byte choose the representation,
 * and a field counts only once CheckHttp2HeaderField accepts it. Both directions number entries
 * alike, 1 to 61 static and 62 upward dynamic with the newest first, so a table has to see the
 * same inserts and evictions in the same order as the peer's copy.
 */
#include "ZClasses/Http/ZHpack.h"

#include <cstring>
#include <new>

#include "ZClasses/Core/ZAlloc.h"
#include "ZClasses/Http/ZHttpText.h"
#include "ZClasses/Http/ZHpackHuffman.h"
#include "ZClasses/Text/ZStdLib.h"

namespace zulvar {

// The position is the wire index minus one, so the protocol fixes the order: ":method" "GET" at
// position 1 is index 2. Moving or dropping a row would change what the later indices mean to the
// peer.
const ZHpackStaticEntry kHpackStaticTable[kHpackStaticCount] = {
    {":authority", ""},
    {":method", "GET"},
    {":method", "POST"},
    {":path", "/"},
    {":path", "/index.html"},
    {":scheme", "http"},
    {":scheme", "https"},
    {":status", "200"},
    {":status", "204"},
    {":status", "206"},
    {":status", "304"},
    {":status", "400"},
    {":status", "404"},
    {":status", "500"},
    {"accept-charset", ""},
    {"accept-encoding", "gzip, deflate"},
    {"accept-language", ""},
    {"accept-ranges", ""},
    {"accept", ""},
    {"access-control-allow-origin", ""},
    {"age", ""},
    {"allow", ""},
    {"authorization", ""},
    {"cache-control", ""},
    {"content-disposition", ""},
    {"content-encoding", ""},
    {"content-language", ""},
    {"content-length", ""},
    {"content-location", ""},
    {"content-range", ""},
    {"content-type", ""},
    {"cookie", ""},
    {"date", ""},
    {"etag", ""},
    {"expect", ""},
    {"expires", ""},
    {"from", ""},
    {"host", ""},
    {"if-match", ""},
    {"if-modified-since", ""},
    {"if-none-match", ""},
    {"if-range", ""},
    {"if-unmodified-since", ""},
    {"last-modified", ""},
    {"link", ""},
    {"location", ""},
    {"max-forwards", ""},
    {"proxy-authenticate", ""},
    {"proxy-authorization", ""},
    {"range", ""},
    {"referer", ""},
    {"refresh", ""},
    {"retry-after", ""},
    {"server", ""},
    {"set-cookie", ""},
    {"strict-transport-security", ""},
    {"transfer-encoding", ""},
    {"user-agent", ""},
    {"vary", ""},
    {"via", ""},
    {"www-authenticate", ""},
};

namespace {

// Representation patterns (RFC 7541 section 6), with their prefix sizes.
constexpr uint8_t kIndexed = 0x80;           // 1xxxxxxx, 7-bit index
constexpr uint8_t kLiteralIndexed = 0x40;    // 01xxxxxx, 6-bit name index
constexpr uint8_t kSizeUpdate = 0x20;        // 001xxxxx, 5-bit size
constexpr uint8_t kLiteralPlain = 0x00;      // 0000xxxx, 4-bit name index
constexpr uint8_t kLiteralNever = 0x10;      // 0001xxxx, 4-bit name index
constexpr uint8_t kHuffmanBit = 0x80;        // H of a string length
// Capacity doubles from 8 and stays a power of two. As kHpackMaxRingEntries is 2^30 - 1, it ends
// at 2^30 at most, and neither the doubling nor the sums with head overflow 32 bits.
constexpr uint32_t kInitialRing = 8;

// Name and value of HPACK index i (1-based, static then dynamic); false past
// both tables and for 0.
bool LookupIndex(const ZHpackTable* table, uint32_t index, ZString* name, ZString* value) {
  if (index == 0) return false;
  if (index <= kHpackStaticCount) {
    *name = kHpackStaticTable[index - 1].name;
    // value is null when a literal borrows only the name of an entry.
    if (value) *value = kHpackStaticTable[index - 1].value;
    return true;
  }
  // Index 62 becomes Entry(0), the newest entry; an index past the table comes back as null.
  const ZHpackEntry* e = table->Entry(index - kHpackStaticCount - 1);
  if (e == nullptr) return false;
  *name = e->name;
  if (value) *value = e->value;
  return true;
}

// The list is lower case only, which is enough because CheckHttp2HeaderField rejects capitals
// before it asks. These fields belong to a single HTTP/1.1 connection and are not allowed in
// HTTP/2.
bool IsConnectionSpecific(const ZString& name) {
  static const char* const kNames[] = {"connection", "keep-alive", "proxy-connection", "transfer-encoding", "upgrade"};
  for (const char* n : kNames) {
    if (SameBytes(name, n)) return true;
  }
  return false;
}

}  // namespace

// ---- Dynamic table ---------------------------------------------------

const ZHpackEntry* ZHpackTable::Entry(uint32_t k) const {
  // This also covers a table without a ring, where the modulo below would divide by zero.
  if (k >= count) return nullptr;
  // head is the next slot to fill, so the newest entry sits one before it. Adding capacity first
  // keeps the unsigned sum from dropping below zero: with capacity 8, head 2 and k 3 the slot is
  // (2 + 8 - 1 - 3) % 8 = 6.
  return &entries[(head + capacity - 1 - k) % capacity];
}

void ZHpackTable::EvictOldest() {
  if (count == 0) return;
  // The oldest entry lies count slots behind head: with capacity 8, head 2 and count 5 that is
  // slot 5, followed by 6, 7, 0 and 1.
  ZHpackEntry& e = entries[(head + capacity - count) % capacity];
  size -= e.size;
  e.name = ZString();
  e.value = ZString();
  e.size = 0;
  count--;
}

bool ZHpackTable::Grow(uint32_t needed) {
  if (needed > kHpackMaxRingEntries) return false;
  if (needed <= capacity) return true;
  uint32_t newCapacity = capacity == 0 ? kInitialRing : capacity;
  while (newCapacity < needed) newCapacity *= 2;
  ZHpackEntry* grown = new (std::nothrow) ZHpackEntry[newCapacity];
  if (grown == nullptr) return false;
  // Moves the entries oldest first into slots 0 to count - 1, which unwraps the ring; head can
  // then simply be count. The old ring is deleted only after the strings have been swapped out of
  // it.
  for (uint32_t i = 0; i < count; i++) {
    ZHpackEntry& from = entries[(head + capacity - count + i) % capacity];
    grown[i].name.Swap(from.name);
    grown[i].value.Swap(from.value);
    grown[i].size = from.size;
  }
  delete[] entries;
  entries = grown;
  capacity = newCapacity;
  head = count;
  return true;
}

void ZHpackTable::Add(const ZString& name, const ZString& value) {
  // Summed in 64 bits so that long strings cannot wrap the result. "accept" with "text/html" costs
  // 6 + 9 + 32 = 47.
  uint64_t entrySize = static_cast<uint64_t>(name.Length()) + value.Length() + kHpackEntryOverhead;
  // Since an entry costs at least 32, a maxSize below 32 leaves the table permanently empty.
  if (entrySize > maxSize) {
    while (count > 0) EvictOldest();
    return;
  }
  while (count > 0 && size + entrySize > maxSize) EvictOldest();
  // Eviction has already run, so a slot it freed is reused and the ring grows only when it is
  // really full.
  if (count == capacity && !Grow(count + 1)) return;
  ZHpackEntry& e = entries[head];
  e.name = name;
  e.value = value;
  e.size = static_cast<uint32_t>(entrySize);
  head = (head + 1) % capacity;
  count++;
  size += e.size;
}

void ZHpackTable::SetMaxSize(uint32_t newMax) {
  maxSize = newMax;
  while (count > 0 && size > maxSize) EvictOldest();
}

// maxSize, limit and updatePending are kept, and the next Add starts a new ring through Grow.
void ZHpackTable::Free() {
  delete[] entries;
  entries = nullptr;
  capacity = head = count = size = 0;
}

void ZHpackTable::PeerAnnouncedSize(uint32_t announced) {
  if (announced > kHpackMaxPeerTableSize) announced = kHpackMaxPeerTableSize;
  // The first announcement after an emitted update replaces limit even if it is larger; later ones
  // can only lower it. After 1000 and then 4096, limit is 1000 and maxSize 4096, and the next
  // block carries both, so the peer evicts down to 1000 just as this table did.
  if (!updatePending || announced < limit) limit = announced;
  updatePending = true;
  SetMaxSize(announced);
}

// ---- Integers and strings ----------------------------------------------

uint32_t HpackEncodeInteger(uint8_t pattern, int prefixBits, uint32_t value, uint8_t* buffer, uint32_t capacity) {
  // Zero can stand for failure because a successful call writes at least one byte. Bytes may
  // already be in the buffer when it fails, so callers move their position only on success.
  if (prefixBits < 1 || prefixBits > 8 || buffer == nullptr || capacity == 0) return 0;
  const uint32_t max = (1u << prefixBits) - 1;
  if (value < max) {
    buffer[0] = static_cast<uint8_t>(pattern | value);
    return 1;
  }
  // A prefix of all ones means that more bytes follow. With a 7-bit prefix, 300 leaves 173, giving
  // 7F AD 01; a value of exactly 127 still needs a closing zero byte, 7F 00.
  buffer[0] = static_cast<uint8_t>(pattern | max);
  uint32_t n = 1;
  value -= max;
  while (value >= 0x80) {
    if (n >= capacity) return 0;
    buffer[n++] = static_cast<uint8_t>(0x80 | (value & 0x7F));
    value >>= 7;
  }
  if (n >= capacity) return 0;
  buffer[n++] = static_cast<uint8_t>(value);
  return n;
}

bool HpackDecodeInteger(const uint8_t* bytes, uint32_t length, int prefixBits, uint32_t* value, uint32_t* consumed) {
  if (length == 0 || prefixBits < 1 || prefixBits > 8) return false;
  const uint32_t max = (1u << prefixBits) - 1;
  uint64_t sum = bytes[0] & max;
  uint32_t n = 1;
  if (sum == max) {
    // Continuation bytes, 7 bits each, least significant first. Zero groups
    // may pad the number, so the byte count alone bounds nothing: the shift
    // and the sum are what is checked.
    for (int shift = 0;; shift += 7) {
      // The shift runs 0, 7, up to 63, so at most ten continuation bytes are read; a shift of 64
      // would be undefined. 7F 80 00 is accepted as a padded 127.
      if (n >= length || shift > 63) return false;
      uint8_t b = bytes[n++];
      uint64_t group = b & 0x7F;
      // Rejects a group whose upper bits would be shifted out: at shift 63 only 0 and 1 still fit.
      if (group != 0 && (shift >= 64 || group > (UINT64_MAX >> shift))) return false;
      uint64_t add = group << shift;
      if (sum + add < sum) return false;
      sum += add;
      if ((b & 0x80) == 0) break;
    }
  }
  if (sum > 0xFFFFFFFFu) return false;
  *value = static_cast<uint32_t>(sum);
  *consumed = n;
  return true;
}

bool HpackWriteString(ZHpackWriter* w, const ZString& text) {
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(text.Data());
  ZByteArray coded;
  uint8_t hBit = 0;
  uint32_t n = static_cast<uint32_t>(text.Length());
  // Empty text skips the coder, whose result for it could not be told from a failure. Otherwise
  // the length sent is that of the coded bytes, not of the text.
  if (w->huffman && n > 0) {
    coded = HuffmanEncode(bytes, text.Length());
    if (coded.IsNull()) return false;
    bytes = coded.Data();
    n = static_cast<uint32_t>(coded.Size());
    hBit = kHuffmanBit;
  }
  // Checked before the subtraction, which would wrap to a huge room if position were past
  // capacity.
  if (w->position > w->capacity) return false;
  uint32_t room = w->capacity - w->position;
  uint32_t used = HpackEncodeInteger(hBit, 7, n, w->buffer + w->position, room);
  if (used == 0 || room - used < n) return false;
  memcpy(w->buffer + w->position + used, bytes, n);
  w->position += used + n;
  return true;
}

bool HpackReadString(const uint8_t* bytes, uint32_t length, ZString* text, uint32_t* consumed) {
  if (length == 0) return false;
  const bool huffman = (bytes[0] & kHuffmanBit) != 0;
  uint32_t n = 0;
  uint32_t used = 0;
  if (!HpackDecodeInteger(bytes, length, 7, &n, &used)) return false;
  // The limit applies to the length on the wire and is tested before anything is allocated, so a
  // false length cannot cause a large allocation.
  if (n > length - used || n > kHpackMaxStringLength) return false;
  const uint8_t* src = bytes + used;
  ZString out;
  if (huffman) {
    // Each code is at least 5 bits, so 8 output bytes per 5 input bytes is
    // the most; 2n + 32 is always enough and fixed before decoding.
    uint32_t cap = 2 * n + 32;
    uint8_t* buf = static_cast<uint8_t*>(ZAlloc(cap));
    if (buf == nullptr) return false;
    uint32_t outLength = 0;
    bool ok = HuffmanDecode(src, n, buf, cap, &outLength);
    if (ok) out = ZString(reinterpret_cast<const char*>(buf), static_cast<int>(outLength));
    ZFree(buf);
    // A ZString shorter than the decoded bytes means that it could not be built in full. The
    // buffer is freed before this test, so both outcomes release it.
    if (!ok || (outLength > 0 && out.Length() != static_cast<int>(outLength))) return false;
  } else {
    out = ZString(reinterpret_cast<const char*>(src), static_cast<int>(n));
    if (n > 0 && out.Length() != static_cast<int>(n)) return false;
  }
  // Looks at the decoded text, since Huffman coding would hide these bytes in the raw input.
  for (int i = 0; i < out.Length(); i++) {
    char c = out.Data()[i];
    if (c == 0 || c == '\r' || c == '\n') return false;
  }
  text->Swap(out);
  *consumed = used + n;
  return true;
}

// ---- Encoder -----------------------------------------------------------

bool HpackWriteTableSizeUpdates(ZHpackTable* encoder, uint8_t* buffer, uint32_t capacity, uint32_t* position) {
  if (!encoder->updatePending) return true;
  if (*position > capacity) return false;
  uint32_t pos = *position;
  // When the maximum dipped and rose again, the dip goes out first so that the peer drops the same
  // entries. When both values are equal one update is enough.
  if (encoder->limit < encoder->maxSize) {
    uint32_t used = HpackEncodeInteger(kSizeUpdate, 5, encoder->limit, buffer + pos, capacity - pos);
    if (used == 0) return false;
    pos += used;
  }
  uint32_t used = HpackEncodeInteger(kSizeUpdate, 5, encoder->maxSize, buffer + pos, capacity - pos);
  if (used == 0) return false;
  *position = pos + used;
  // Runs only after both updates fit; an earlier return keeps the mark for the next attempt.
  encoder->limit = encoder->maxSize;
  encoder->updatePending = false;
  return true;
}

bool HpackEncodeField(ZHpackTable* encoder, const ZString& name, const ZString& value, bool indexable,
                      ZHpackWriter* writer) {
  // Work on a copy of the writer and the update mark so that a field that
  // does not fit leaves both as they were (the updates must not be lost).
  if (writer->buffer == nullptr || writer->position > writer->capacity) return false;
  ZHpackWriter w = *writer;
  const uint32_t savedLimit = encoder->limit;
  const bool savedPending = encoder->updatePending;
  auto fail = [&]() {
    encoder->limit = savedLimit;
    encoder->updatePending = savedPending;
    return false;
  };
  if (!HpackWriteTableSizeUpdates(encoder, w.buffer, w.capacity, &w.position)) return fail();

  uint32_t full = 0;
  uint32_t staticName = 0;
  for (uint32_t i = 0; i < kHpackStaticCount && full == 0; i++) {
    const ZHpackStaticEntry& e = kHpackStaticTable[i];
    if (!SameBytes(name, e.name)) continue;
    // Static rows with an empty value count as name matches only. For ":status" "201" no row
    // matches in full, and the first name match, index 8, is kept.
    if (e.value[0] != 0 && SameBytes(value, e.value)) {
      full = i + 1;
    } else if (staticName == 0) {
      staticName = i + 1;
    }
  }
  uint32_t dynamicName = 0;
  // Goes from newest to oldest, so the first name match kept has the lowest dynamic index.
  for (uint32_t k = 0; k < encoder->count && full == 0; k++) {
    const ZHpackEntry* e = encoder->Entry(k);
    if (!SameBytes(name, e->name)) continue;
    if (SameBytes(value, e->value)) {
      full = kHpackStaticCount + 1 + k;
    } else if (dynamicName == 0) {
      dynamicName = kHpackStaticCount + 1 + k;
    }
  }

  // An indexed field adds nothing to the table, on this side or on the peer's.
  if (full != 0) {
    uint32_t used = HpackEncodeInteger(kIndexed, 7, full, w.buffer + w.position, w.capacity - w.position);
    if (used == 0) return fail();
    writer->position = w.position + used;
    return true;
  }
  uint32_t nameIndex = dynamicName != 0 ? dynamicName : staticName;
  // For ":method" "PUT" the name index is 2: the first byte is 0x42 when indexable and 0x02 when
  // not. Index 0 announces that the name follows as a string.
  uint32_t used = indexable
                      ? HpackEncodeInteger(kLiteralIndexed, 6, nameIndex, w.buffer + w.position, w.capacity - w.position)
                      : HpackEncodeInteger(kLiteralPlain, 4, nameIndex, w.buffer + w.position, w.capacity - w.position);
  if (used == 0) return fail();
  w.position += used;
  if (nameIndex == 0 && !HpackWriteString(&w, name)) return fail();
  if (!HpackWriteString(&w, value)) return fail();
  writer->position = w.position;
  // Added last, because the name index above counts from the table before this insert, and a field
  // that did not fit must not enter the table.
  if (indexable) encoder->Add(name, value);
  return true;
}

// ---- Decoder -----------------------------------------------------------

bool CheckHttp2HeaderField(const ZString& name, const ZString& value, bool* regularSeen) {
  const int n = name.Length();
  if (n == 0) return false;
  for (int i = 0; i < n; i++) {
    // The unsigned cast keeps bytes from 0x80 up out of the control-character test; they are let
    // through.
    unsigned char c = static_cast<unsigned char>(name.Data()[i]);
    if (c <= 0x20 || c == 0x7F || (c >= 'A' && c <= 'Z')) return false;
  }
  for (int i = 0; i < value.Length(); i++) {
    char c = value.Data()[i];
    if (c == 0 || c == '\n' || c == '\r') return false;
  }
  // Pseudo-header fields must come before the regular ones, so one that appears after regularSeen
  // was set fails the block.
  if (name.At(0) == ':') {
    if (*regularSeen) return false;
  } else {
    *regularSeen = true;
  }
  if (IsConnectionSpecific(name)) return false;
  if (SameBytes(name, "te")) {
    return value.Length() == 8 && value.CompareNoCase("trailers") == 0;
  }
  return true;
}

bool HpackDecodeBlock(ZHpackTable* decoder, const uint8_t* block, uint32_t length, ZHttp2Header* fields,
                      int capacity, int* count) {
  *count = 0;
  if (length > 0 && block == nullptr) return false;
  int fieldCount = 0;
  bool regularSeen = false;
  uint32_t pos = 0;
  while (pos < length) {
    const uint8_t* p = block + pos;
    const uint32_t left = length - pos;
    const uint8_t first = p[0];
    uint32_t used = 0;
    uint32_t index = 0;
    if (first & kIndexed) {
      // Index 0 is no entry in the indexed form, while in a literal it means that the name is
      // spelled out.
      if (!HpackDecodeInteger(p, left, 7, &index, &used) || index == 0) return false;
      if (fieldCount >= capacity) return false;
      // Decodes straight into the caller's slot. After a failure the slots may hold text, but
      // *count is still 0.
      ZHttp2Header& f = fields[fieldCount];
      if (!LookupIndex(decoder, index, &f.name, &f.value)) return false;
      if (!CheckHttp2HeaderField(f.name, f.value, &regularSeen)) return false;
      f.sensitive = 0;
      fieldCount++;
      pos += used;
      continue;
    }
    if ((first & 0xE0) == kSizeUpdate) {
      uint32_t newSize = 0;
      // Size updates may only open a block; after the first field they are an error.
      if (fieldCount > 0) return false;
      if (!HpackDecodeInteger(p, left, 5, &newSize, &used) || newSize > decoder->limit) return false;
      decoder->SetMaxSize(newSize);
      pos += used;
      continue;
    }
    // Only 01xxxxxx and 000xxxxx are left here. 0x42 is the first kind, with name index 2 in its
    // 6-bit prefix.
    const bool incremental = (first & 0xC0) == kLiteralIndexed;
    const int prefix = incremental ? 6 : 4;
    if (!HpackDecodeInteger(p, left, prefix, &index, &used)) return false;
    if (fieldCount >= capacity) return false;
    // The name is held in a local, so an eviction during Add cannot destroy a name taken from the
    // table itself.
    ZString name;
    ZString value;
    uint32_t at = used;
    if (index == 0) {
      uint32_t n = 0;
      if (!HpackReadString(p + at, left - at, &name, &n)) return false;
      at += n;
    } else if (!LookupIndex(decoder, index, &name, nullptr)) {
      return false;
    }
    uint32_t n = 0;
    if (!HpackReadString(p + at, left - at, &value, &n)) return false;
    at += n;
    // Checked before Add, so a rejected field does not enter the table.
    if (!CheckHttp2HeaderField(name, value, &regularSeen)) return false;
    ZHttp2Header& f = fields[fieldCount++];
    f.sensitive = (!incremental && (first & 0xF0) == kLiteralNever) ? 1 : 0;
    // Must come before the swaps, which leave the slot's previous text in name and value.
    if (incremental) decoder->Add(name, value);
    f.name.Swap(name);
    f.value.Swap(value);
    pos += at;
  }
  *count = fieldCount;
  return true;
}

}  // namespace zulvar
