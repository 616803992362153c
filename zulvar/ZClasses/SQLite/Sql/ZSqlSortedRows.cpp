// The entries of ZSqlSortedRows (see the header).
//
// An entry, all in this process's byte order (the temporary file is read
// back by the process that wrote it and by no one else):
//   sort values, each a tag byte and its body;
//   8 bytes: the entry's number, counted in the order added;
//   8 bytes: the rowid;
//   2 bytes: the number of payload values, then the payload values.
// A value's tag: 0 NULL (no body), 1 INTEGER and 2 REAL (8 bytes), 3 TEXT
// and 4 BLOB (a 4-byte length, then the bytes).
#include "ZClasses/SQLite/Sql/ZSqlSortedRows.h"

#include <cstring>

#include "ZClasses/Core/ZAlloc.h"
#include "ZClasses/SQLite/Sql/ZSqlSelectRun.h"
#include "ZClasses/SQLite/Storage/ZSqlValueOrder.h"

namespace zulvar {

namespace {

constexpr uint8_t kTagNull = 0;
constexpr uint8_t kTagInteger = 1;
constexpr uint8_t kTagReal = 2;
constexpr uint8_t kTagText = 3;
constexpr uint8_t kTagBlob = 4;
constexpr int32_t kMaxPayload = kSqlMaxItems + kSqlMaxColumns;

int64_t EncodedSize(const ZSqlValue& v) {
  switch (v.type) {
    case kSqlInteger:
    case kSqlReal:
      return 9;
    case kSqlText:
    case kSqlBlob:
      return 5 + static_cast<int64_t>(v.bytes.Size());
    default:
      return 1;
  }
}

uint8_t* PutValue(uint8_t* p, const ZSqlValue& v) {
  switch (v.type) {
    case kSqlInteger:
      *p++ = kTagInteger;
      std::memcpy(p, &v.integer, 8);
      return p + 8;
    case kSqlReal:
      *p++ = kTagReal;
      std::memcpy(p, &v.real, 8);
      return p + 8;
    case kSqlText:
    case kSqlBlob: {
      *p++ = v.type == kSqlText ? kTagText : kTagBlob;
      const int32_t n = v.bytes.Size();
      std::memcpy(p, &n, 4);
      if (n > 0) std::memcpy(p + 4, v.bytes.Data(), static_cast<size_t>(n));
      return p + 4 + n;
    }
    default:
      *p++ = kTagNull;
      return p;
  }
}

// One value read in place: its tag and its number or bytes.
struct ValueView {
  uint8_t tag = kTagNull;
  int64_t integer = 0;
  double real = 0;
  const uint8_t* bytes = nullptr;
  int32_t length = 0;
};

// The entries are this process's own, written by PutValue: read without
// checks beyond the tag.
const uint8_t* ReadValue(const uint8_t* p, ValueView* v) {
  v->tag = *p++;
  switch (v->tag) {
    case kTagInteger:
      std::memcpy(&v->integer, p, 8);
      return p + 8;
    case kTagReal:
      std::memcpy(&v->real, p, 8);
      return p + 8;
    case kTagText:
    case kTagBlob:
      std::memcpy(&v->length, p, 4);
      v->bytes = p + 4;
      return p + 4 + v->length;
    default:
      return p;
  }
}

int32_t ClassOf(uint8_t tag) {
  return tag == kTagNull ? 0 : tag <= kTagReal ? 1 : tag == kTagText ? 2 : 3;
}

// CompareKeyNullsFirst on two read values: NULL first, numbers exactly,
// texts under the collation, blobs by bytes.
int32_t CompareViews(const ValueView& a, const ValueView& b, int8_t collation) {
  const int32_t ca = ClassOf(a.tag), cb = ClassOf(b.tag);
  if (ca != cb) return ca < cb ? -1 : 1;
  if (ca == 0) return 0;
  if (ca == 1) {
    if (a.tag == kTagInteger && b.tag == kTagInteger) return a.integer < b.integer ? -1 : (a.integer > b.integer);
    const ZSqlValue x = a.tag == kTagInteger ? ZSqlValue::Integer(a.integer) : ZSqlValue::Real(a.real);
    const ZSqlValue y = b.tag == kTagInteger ? ZSqlValue::Integer(b.integer) : ZSqlValue::Real(b.real);
    return CompareKeyNullsFirst(x, y);
  }
  return CompareTextBytes(a.bytes, a.length, b.bytes, b.length, ca == 2 ? collation : kCollateBinary);
}

// Compares the sort values of two entries (DESC applied when `ordered`);
// *endA and *endB are left after them.
int32_t CompareSortValues(const ZSqlRowOrder& o, const uint8_t* a, const uint8_t* b, bool ordered,
                          const uint8_t** endA, const uint8_t** endB) {
  ValueView va, vb;
  int32_t c = 0;
  int32_t k = 0;
  for (; k < o.count; ++k) {
    a = ReadValue(a, &va);
    b = ReadValue(b, &vb);
    c = CompareViews(va, vb, o.collation[k]);
    if (c != 0) {
      if (ordered && o.desc[k]) c = -c;
      break;
    }
  }
  if (endA) {
    // Only a tie reads on: the positions are wanted only then.
    *endA = a;
    *endB = b;
  }
  return c;
}

int32_t CompareEntries(const uint8_t* a, int32_t, const uint8_t* b, int32_t, const void* context) {
  const ZSqlRowOrder& o = *static_cast<const ZSqlRowOrder*>(context);
  const uint8_t* ea;
  const uint8_t* eb;
  const int32_t c = CompareSortValues(o, a, b, true, &ea, &eb);
  if (c != 0) return c;
  uint64_t na, nb;
  std::memcpy(&na, ea, 8);
  std::memcpy(&nb, eb, 8);
  if (na == nb) return 0;
  const int32_t added = na < nb ? -1 : 1;
  return o.laterFirst ? -added : added;
}

bool Reserve(uint8_t** buffer, int64_t* cap, int64_t need) {
  if (need <= *cap) return true;
  int64_t want = *cap > 0 ? *cap : 256;
  while (want < need) want *= 2;
  uint8_t* p = static_cast<uint8_t*>(ZRealloc(*buffer, static_cast<size_t>(want)));
  if (!p) return false;
  *buffer = p;
  *cap = want;
  return true;
}

}  // namespace

ZSqlSortedRows::ZSqlSortedRows(const ZSqlRowOrder& order)
    : order_(order), sorter_(ZSqlSorter::DefaultBound(), CompareEntries, &order_) {}

ZSqlSortedRows::~ZSqlSortedRows() {
  ZFree(entry_);
  ZFree(previous_);
}

bool ZSqlSortedRows::Add(const ZSqlValue* sortValues, int64_t rowid, const ZSqlValue* payload, int32_t count) {
  if (failed_ || count < 0 || count > kMaxPayload) return false;
  int64_t size = 18;
  for (int32_t k = 0; k < order_.count; ++k) size += EncodedSize(sortValues[k]);
  for (int32_t k = 0; k < count; ++k) size += EncodedSize(payload[k]);
  if (size > 0x7FFFFFF0 || !Reserve(&entry_, &entryCap_, size)) return !(failed_ = true);
  uint8_t* p = entry_;
  for (int32_t k = 0; k < order_.count; ++k) p = PutValue(p, sortValues[k]);
  std::memcpy(p, &added_, 8);
  std::memcpy(p + 8, &rowid, 8);
  const uint16_t n = static_cast<uint16_t>(count);
  std::memcpy(p + 16, &n, 2);
  p += 18;
  for (int32_t k = 0; k < count; ++k) p = PutValue(p, payload[k]);
  ++added_;
  return sorter_.Add(entry_, static_cast<int32_t>(p - entry_));
}

bool ZSqlSortedRows::Finish() { return !failed_ && sorter_.Finish(); }

bool ZSqlSortedRows::Next(int64_t* rowid, ZSqlValue* payload, int32_t capacity, int32_t* count) {
  const uint8_t* e;
  int32_t length;
  if (failed_ || !sorter_.Next(&e, &length)) return false;
  same_ = havePrevious_ && CompareSortValues(order_, previous_, e, false, nullptr, nullptr) == 0;
  // The sorter's entry lasts until its next call: keep a copy for the
  // comparison with the row after it.
  if (!Reserve(&previous_, &previousCap_, length)) return !(failed_ = true);
  std::memcpy(previous_, e, static_cast<size_t>(length));
  havePrevious_ = true;
  const uint8_t* p = previous_;
  ValueView v;
  for (int32_t k = 0; k < order_.count; ++k) p = ReadValue(p, &v);
  std::memcpy(&lastNumber_, p, 8);
  std::memcpy(rowid, p + 8, 8);
  uint16_t n;
  std::memcpy(&n, p + 16, 2);
  p += 18;
  int32_t got = 0;
  for (int32_t k = 0; k < n && got < capacity; ++k) {
    p = ReadValue(p, &v);
    ZSqlValue& out = payload[got++];
    switch (v.tag) {
      case kTagInteger:
        out = ZSqlValue::Integer(v.integer);
        break;
      case kTagReal:
        out = ZSqlValue::Real(v.real);
        break;
      case kTagText:
        out = ZSqlValue::Text(reinterpret_cast<const char*>(v.bytes), v.length);
        break;
      case kTagBlob:
        out = ZSqlValue::Blob(v.bytes, v.length);
        break;
      default:
        out.Clear();
    }
  }
  *count = got;
  return true;
}

}  // namespace zulvar
