/*
 * Encodes and decodes BSON in flat byte buffers. On the writing side, room is made with Reserve
 * and bytes are then copied by PutBytes, which has no bound check of its own; failures meet in
 * ok_, which is never set back. The first four bytes stay open until Finish knows the total
 * length. On the reading side, the typed getters look a name up through FindElement, which walks
 * with NextElement. NextElement is where an element's extent is tested against the document, and
 * the getters rely on that when they read at the returned offset, so a new type must be sized
 * there first.
 */
#include "ZClasses/DB/Mongo/ZBson.h"

#include <cstring>

#include "ZClasses/Core/ZAlloc.h"
#include "ZClasses/Platform/ZPlatformHeap.h"

namespace zulvar {

namespace {

constexpr uint32_t kInitialReserve = 64;
// The largest length a signed 32-bit length field can hold.
constexpr uint32_t kMaxDocumentBytes = 2147483647u;
// Doubling stops here; beyond it the exact size is taken.
constexpr uint32_t kDoublingLimit = 1073741823u;
constexpr uint32_t kNotFound = 0xFFFFFFFFu;

// Reads byte by byte, so the result depends on neither alignment nor host byte order: 0C 00 00 00
// gives 12. The caller must know that four bytes are there.
uint32_t ReadU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// The size test comes first because ReadU32 needs four bytes. Unlike the reader's constructor,
// which accepts trailing bytes, this demands an exact length, since the bytes are embedded whole.
bool IsFramedDocument(const ZByteArray& bytes) {
  uint32_t size = static_cast<uint32_t>(bytes.Size());
  return size >= kBsonEmptyDocumentBytes && ReadU32(bytes.Data()) == size && bytes.Data()[size - 1] == 0;
}

}  // namespace

// ---- writer

ZBsonWriter::ZBsonWriter() : buffer_(nullptr), capacity_(0), length_(4), ok_(1) { Reserve(kInitialReserve - 4); }

ZBsonWriter::~ZBsonWriter() {
  if (buffer_) {
    SecureZero(buffer_, capacity_);
    ZFree(buffer_);
  }
}

// Makes room for n bytes after length_ without moving length_. A failure clears ok_, so later
// calls stop at the first test.
bool ZBsonWriter::Reserve(uint32_t n) {
  if (!ok_) return false;
  // Summed in 64 bits, so a large n cannot wrap around and pass the limit.
  if (static_cast<uint64_t>(length_) + n > kMaxDocumentBytes) {
    ok_ = 0;
    return false;
  }
  uint32_t need = length_ + n;
  if (buffer_ && capacity_ >= need) return true;
  // With capacity 64 and a need of 200, the loop goes 128, 256 and stops. Once doubling would pass
  // the limit, cap becomes exactly need, and from then on each growth reallocates.
  uint64_t cap = capacity_ ? capacity_ : kInitialReserve;
  while (cap < need) {
    cap *= 2;
    if (cap > kDoublingLimit) {
      cap = need;
      break;
    }
  }
  uint8_t* grown = static_cast<uint8_t*>(ZAlloc(static_cast<size_t>(cap)));
  if (!grown) {
    ok_ = 0;
    return false;
  }
  // On the first allocation there is nothing to copy although length_ is already 4, so the length
  // field is zeroed here.
  memset(grown, 0, 4);
  if (buffer_) {
    memcpy(grown, buffer_, length_);
    // No copy of a document's bytes (which may hold authentication payloads)
    // is left behind in freed memory.
    SecureZero(buffer_, capacity_);
    ZFree(buffer_);
  }
  buffer_ = grown;
  capacity_ = static_cast<uint32_t>(cap);
  return true;
}

void ZBsonWriter::PutBytes(const void* bytes, uint32_t n) {
  // The zero-length exit also keeps a null pointer, as AppendName passes for a null name, away
  // from memcpy.
  if (!ok_ || n == 0) return;
  memcpy(buffer_ + length_, bytes, n);
  length_ += n;
}

void ZBsonWriter::PutInt32(int32_t v) {
  uint32_t u = static_cast<uint32_t>(v);
  uint8_t b[4] = {static_cast<uint8_t>(u), static_cast<uint8_t>(u >> 8), static_cast<uint8_t>(u >> 16),
                  static_cast<uint8_t>(u >> 24)};
  PutBytes(b, 4);
}

void ZBsonWriter::PutInt64(int64_t v) {
  uint64_t u = static_cast<uint64_t>(v);
  uint8_t b[8];
  for (int i = 0; i < 8; i++) b[i] = static_cast<uint8_t>(u >> (8 * i));
  PutBytes(b, 8);
}

void ZBsonWriter::AppendName(uint8_t type, const char* name) {
  uint32_t nameLength = name ? static_cast<uint32_t>(strlen(name)) : 0;
  // The 2 covers the type byte and the name's terminating zero.
  if (!Reserve(2 + nameLength)) return;
  PutBytes(&type, 1);
  PutBytes(name, nameLength);
  uint8_t zero = 0;
  PutBytes(&zero, 1);
}

void ZBsonWriter::AppendString(const char* name, const ZString& value) {
  uint32_t n = static_cast<uint32_t>(value.Length());
  if (n > kBsonMaxValueBytes) {
    ok_ = 0;
    return;
  }
  AppendName(kBsonString, name);
  // Four length bytes, the text and its zero. The stored length counts that zero: "abc" is written
  // as 4, the three letters and 0, eight bytes in all.
  if (!Reserve(5 + n)) return;
  PutInt32(static_cast<int32_t>(n + 1));
  PutBytes(value.Data(), n);
  uint8_t zero = 0;
  PutBytes(&zero, 1);
}

void ZBsonWriter::AppendCString(const char* name, const char* value) {
  size_t n = value ? strlen(value) : 0;
  // Tested before the cast to int, which could otherwise change a huge length. A null value is
  // written as the empty string.
  if (n > kBsonMaxValueBytes) {
    ok_ = 0;
    return;
  }
  AppendString(name, ZString(value ? value : "", static_cast<int>(n)));
}

void ZBsonWriter::AppendInt32(const char* name, int32_t value) {
  AppendName(kBsonInt32, name);
  if (Reserve(4)) PutInt32(value);
}

void ZBsonWriter::AppendInt64(const char* name, int64_t value) {
  AppendName(kBsonInt64, name);
  if (Reserve(8)) PutInt64(value);
}

void ZBsonWriter::AppendBinary(const char* name, const ZByteArray& bytes, uint8_t subtype) {
  uint32_t n = static_cast<uint32_t>(bytes.Size());
  if (n > kBsonMaxValueBytes) {
    ok_ = 0;
    return;
  }
  AppendName(kBsonBinary, name);
  // Four length bytes, one subtype byte and the payload. The stored length counts the payload
  // alone, so three bytes are stored with length 3 and occupy eight.
  if (!Reserve(5 + n)) return;
  PutInt32(static_cast<int32_t>(n));
  PutBytes(&subtype, 1);
  PutBytes(bytes.Data(), n);
}

void ZBsonWriter::AppendFramed(uint8_t type, const char* name, const ZByteArray& document) {
  if (!IsFramedDocument(document)) {
    ok_ = 0;
    return;
  }
  AppendName(type, name);
  if (Reserve(static_cast<uint32_t>(document.Size()))) PutBytes(document.Data(), static_cast<uint32_t>(document.Size()));
}

void ZBsonWriter::AppendDocument(const char* name, const ZByteArray& document) {
  AppendFramed(kBsonDocument, name, document);
}

void ZBsonWriter::AppendArray(const char* name, const ZByteArray& array) { AppendFramed(kBsonArray, name, array); }

ZByteArray ZBsonWriter::Finish() {
  if (!ok_ || !buffer_ || !Reserve(1)) return ZByteArray();
  // The final zero is placed without advancing length_, so a later append overwrites it and the
  // document can go on growing. A lone int32 named "a" gives 4 + 1 + 2 + 4 + 1 = 12, and the first
  // byte becomes 0C.
  buffer_[length_] = 0;
  uint32_t total = length_ + 1;
  buffer_[0] = static_cast<uint8_t>(total);
  buffer_[1] = static_cast<uint8_t>(total >> 8);
  buffer_[2] = static_cast<uint8_t>(total >> 16);
  buffer_[3] = static_cast<uint8_t>(total >> 24);
  ZByteArray out(buffer_, static_cast<int>(total));
  if (out.Size() != static_cast<int>(total)) return ZByteArray();
  return out;
}

// ---- reader

ZBsonReader::ZBsonReader(const ZByteArray& bytes)
    : bytes_(bytes), data_(bytes_.Data()), size_(static_cast<uint32_t>(bytes_.Size())), length_(0), valid_(0) {
  // data_ points into the member bytes_, which is initialised before it. On any failed test
  // length_ stays 0 and valid_ stays 0, which stops every lookup.
  if (size_ > 4) {
    uint32_t n = ReadU32(data_);
    if (n > 4 && n <= size_ && data_[n - 1] == 0) {
      length_ = n;
      valid_ = 1;
    }
  }
}

bool ZBsonReader::NextElement(uint32_t* pos, ZBsonElement* out) const {
  if (!valid_ || length_ <= 4) return false;
  // The index of the document's final zero, and the exclusive bound for everything below. In an
  // empty document it is 4, equal to the first position, so the walk ends at once.
  const uint32_t end = length_ - 1;
  uint32_t p = *pos < 4 ? 4 : *pos;
  if (p >= end) return false;
  uint8_t type = data_[p];
  if (type == 0) return false;
  uint32_t nameStart = p + 1;
  uint32_t q = nameStart;
  while (q < end && data_[q] != 0) q++;
  // The document's own final zero does not count as the end of a name.
  if (q >= end) return false;
  uint32_t v = q + 1;
  uint64_t size = 0;
  switch (type) {
    case kBsonDouble:
    case kBsonDateTime:
    case kBsonTimestamp:
    case kBsonInt64:
      size = 8;
      break;
    case kBsonObjectId:
      size = 12;
      break;
    case kBsonBool:
      size = 1;
      break;
    case kBsonNull:
      size = 0;
      break;
    case kBsonInt32:
      size = 4;
      break;
    case kBsonString:
    case kBsonCode: {
      if (static_cast<uint64_t>(v) + 4 > end) return false;
      int32_t n = static_cast<int32_t>(ReadU32(data_ + v));
      // The length includes the terminating zero, so 1 is the least. Negative values are refused
      // before the cast to unsigned.
      if (n < 1 || static_cast<uint64_t>(v) + 4 + static_cast<uint32_t>(n) > end) return false;
      if (data_[v + 4 + static_cast<uint32_t>(n) - 1] != 0) return false;
      size = 4 + static_cast<uint64_t>(n);
      break;
    }
    case kBsonDocument:
    case kBsonArray: {
      if (static_cast<uint64_t>(v) + 4 > end) return false;
      int32_t n = static_cast<int32_t>(ReadU32(data_ + v));
      // An inner document's length already includes its own four length bytes, so nothing is added
      // to it, unlike for strings.
      if (n < 5 || static_cast<uint64_t>(v) + static_cast<uint32_t>(n) > end) return false;
      if (data_[v + static_cast<uint32_t>(n) - 1] != 0) return false;
      size = static_cast<uint32_t>(n);
      break;
    }
    case kBsonBinary: {
      if (static_cast<uint64_t>(v) + 5 > end) return false;
      int32_t n = static_cast<int32_t>(ReadU32(data_ + v));
      if (n < 0 || static_cast<uint64_t>(v) + 5 + static_cast<uint32_t>(n) > end) return false;
      size = 5 + static_cast<uint64_t>(n);
      break;
    }
    // Two zero-terminated strings in a row with no length field, so the size is found by scanning:
    // "a", 0, "i", 0 gives 4.
    case kBsonRegex: {
      uint32_t r = v;
      for (int part = 0; part < 2; part++) {
        while (r < end && data_[r] != 0) r++;
        if (r >= end) return false;
        r++;
      }
      size = r - v;
      break;
    }
    default:
      return false;
  }
  // This is the bound check for the fixed-size types, which have had none so far.
  if (static_cast<uint64_t>(v) + size > end) return false;
  // Neither out nor *pos is touched before this point, so a call that answers false leaves both as
  // they were.
  out->type = type;
  out->name = reinterpret_cast<const char*>(data_ + nameStart);
  out->nameLength = q - nameStart;
  out->value = data_ + v;
  out->offset = v;
  out->size = static_cast<uint32_t>(size);
  *pos = v + static_cast<uint32_t>(size);
  return true;
}

uint32_t ZBsonReader::FindElement(const char* name, uint8_t* typeOut) const {
  if (!valid_ || !name || length_ <= 4) return kNotFound;
  const uint32_t wantLength = static_cast<uint32_t>(strlen(name));
  uint32_t p = 4;
  ZBsonElement e;
  while (NextElement(&p, &e)) {
    // Lengths are compared first, so "a" does not match "ab" and memcmp stays inside the name.
    // With duplicate names the first one wins.
    if (e.nameLength == wantLength && memcmp(e.name, name, wantLength) == 0) {
      if (typeOut) *typeOut = e.type;
      return e.offset;
    }
  }
  return kNotFound;
}

bool ZBsonReader::GetDouble(const char* name, double* out) const {
  uint8_t type = 0;
  uint32_t v = FindElement(name, &type);
  if (v == kNotFound || type != kBsonDouble) return false;
  if (out) {
    // The bits are assembled from two little-endian halves and copied, not converted: 00 00 00 00
    // 00 00 F0 3F becomes 1.0.
    uint64_t bits = static_cast<uint64_t>(ReadU32(data_ + v)) | static_cast<uint64_t>(ReadU32(data_ + v + 4)) << 32;
    memcpy(out, &bits, 8);
  }
  return true;
}

bool ZBsonReader::GetString(const char* name, ZString* out) const {
  uint8_t type = 0;
  uint32_t v = FindElement(name, &type);
  if (v == kNotFound || type != kBsonString) return false;
  // Cannot wrap below zero, because NextElement refuses a string length under 1.
  uint32_t n = ReadU32(data_ + v) - 1;
  // A zero byte inside the text would cut it short for every C-string user.
  if (memchr(data_ + v + 4, 0, n) != nullptr) return false;
  if (out) *out = ZString(reinterpret_cast<const char*>(data_ + v + 4), static_cast<int>(n));
  return true;
}

bool ZBsonReader::GetFramed(const char* name, uint8_t want, ZByteArray* out) const {
  uint8_t type = 0;
  uint32_t v = FindElement(name, &type);
  if (v == kNotFound || type != want) return false;
  if (out) {
    uint32_t n = ReadU32(data_ + v);
    *out = ZByteArray(data_ + v, static_cast<int>(n));
    if (out->Size() != static_cast<int>(n)) return false;
  }
  return true;
}

bool ZBsonReader::GetDocument(const char* name, ZByteArray* out) const { return GetFramed(name, kBsonDocument, out); }

bool ZBsonReader::GetArray(const char* name, ZByteArray* out) const { return GetFramed(name, kBsonArray, out); }

bool ZBsonReader::GetBinary(const char* name, ZByteArray* out, uint8_t* subtype) const {
  uint8_t type = 0;
  uint32_t v = FindElement(name, &type);
  if (v == kNotFound || type != kBsonBinary) return false;
  uint32_t n = ReadU32(data_ + v);
  // Stored before the payload is taken, so it may be set even when the call then answers false.
  if (subtype) *subtype = data_[v + 4];
  if (out) {
    *out = n ? ZByteArray(data_ + v + 5, static_cast<int>(n)) : ZByteArray();
    if (out->Size() != static_cast<int>(n)) return false;
  }
  return true;
}

bool ZBsonReader::GetBool(const char* name, bool* out) const {
  uint8_t type = 0;
  uint32_t v = FindElement(name, &type);
  if (v == kNotFound || type != kBsonBool) return false;
  if (out) *out = data_[v] != 0;
  return true;
}

bool ZBsonReader::GetInt64(const char* name, int64_t* out) const {
  uint8_t type = 0;
  uint32_t v = FindElement(name, &type);
  if (v == kNotFound) return false;
  if (type == kBsonInt32) {
    // The cast to int32_t carries the sign: FF FF FF FF reads as -1, not 4294967295.
    if (out) *out = static_cast<int32_t>(ReadU32(data_ + v));
    return true;
  }
  if (type != kBsonInt64) return false;
  if (out) {
    *out = static_cast<int64_t>(static_cast<uint64_t>(ReadU32(data_ + v)) |
                                static_cast<uint64_t>(ReadU32(data_ + v + 4)) << 32);
  }
  return true;
}

bool ZBsonReader::GetInt32(const char* name, int32_t* out) const {
  uint8_t type = 0;
  uint32_t v = FindElement(name, &type);
  if (v == kNotFound) return false;
  if (type == kBsonInt32) {
    if (out) *out = static_cast<int32_t>(ReadU32(data_ + v));
    return true;
  }
  // Read into a local even when out is null, so the range test still decides the answer:
  // 2147483648 gives false.
  int64_t wide = 0;
  if (type != kBsonInt64 || !GetInt64(name, &wide)) return false;
  if (wide < -2147483648LL || wide > 2147483647LL) return false;
  if (out) *out = static_cast<int32_t>(wide);
  return true;
}

}  // namespace zulvar
