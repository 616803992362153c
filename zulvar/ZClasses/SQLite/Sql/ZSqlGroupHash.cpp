// GROUP BY without DISTINCT aggregates, computed while the rows stream past:
// each row finds its group in a hash table and feeds the group's
// accumulators, so only one entry per group is held, not every row. The
// groups then come out exactly as the buffered way gives them: ascending by
// their keys (NULL first), filtered by HAVING, ordered, cut by OFFSET/LIMIT.
#include "ZClasses/SQLite/Sql/ZSqlGroupHash.h"

#include <cstring>
#include <new>

#include "ZClasses/Core/ZAlloc.h"
#include "ZClasses/SQLite/Sql/ZSQLiteSQL.h"
#include "ZClasses/SQLite/Sql/ZSqlCompare.h"
#include "ZClasses/SQLite/Storage/ZSqlSchemaText.h"

namespace zulvar {

namespace {

constexpr int64_t kMaxGroups = 5000000;  // as many as a buffered query may hold rows

// The slot table's size: a power of two at least twice the capacity. The
// probe masks a hash with slotCount - 1, which reaches every slot only for a
// power of two; with the capacity clamped to kMaxGroups, twice it is not one.
int64_t SlotCountFor(int64_t capacity) {
  int64_t n = 64;
  while (n < capacity * 2) n *= 2;
  return n;
}

// FNV-1a steps over a value, so that values the key comparison finds equal
// hash alike: numbers by their double (an INTEGER equal to a REAL converts to
// that very double), texts and blobs by class and bytes; a text under NOCASE
// by its ASCII-folded bytes, under RTRIM without its trailing spaces.
uint64_t HashValue(uint64_t h, const ZSqlValue& v, int8_t collation) {
  auto mix = [&](const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      h ^= p[i];
      h *= 1099511628211ULL;
    }
  };
  uint8_t tag;
  switch (v.type) {
    case kSqlInteger:
    case kSqlReal: {
      tag = 1;
      mix(&tag, 1);
      double d = SqlValueToDouble(&v);
      if (d == 0) d = 0;  // -0.0 equals 0
      uint64_t bits;
      std::memcpy(&bits, &d, sizeof bits);
      mix(reinterpret_cast<const uint8_t*>(&bits), sizeof bits);
      return h;
    }
    case kSqlText:
      tag = 2;
      break;
    case kSqlBlob:
      tag = 3;
      break;
    default:
      tag = 0;
      mix(&tag, 1);
      return h;
  }
  mix(&tag, 1);
  const uint8_t* p = v.bytes.Data();
  size_t n = static_cast<size_t>(v.bytes.Size());
  if (tag == 2 && collation == kCollateRtrim) {
    while (n > 0 && p[n - 1] == ' ') --n;
  }
  if (tag == 2 && collation == kCollateNoCase) {
    for (size_t i = 0; i < n; ++i) {
      uint8_t c = p[i] >= 'A' && p[i] <= 'Z' ? static_cast<uint8_t>(p[i] + 32) : p[i];
      mix(&c, 1);
    }
    return h;
  }
  mix(p, n);
  return h;
}

}  // namespace

ZSqlGroupTable::~ZSqlGroupTable() {
  FreeValues(keys, capacity * keyCount);
  FreeValues(first, capacity * width);
  if (acc) {
    for (int64_t i = 0; i < capacity * width; ++i) acc[i].~ZSqlAccumulator();
    ZFree(acc);
  }
  if (slots) ZFree(slots);
}

namespace {

bool Grow(ZSqlGroupTable* t, const int8_t* collations) {
  int64_t cap = t->capacity ? t->capacity * 2 : 64;
  if (cap > kMaxGroups) cap = kMaxGroups;
  if (cap <= t->count) return false;  // the group limit: refused, never probed past
  const int64_t arrayBytes =
      cap * (t->keyCount * static_cast<int64_t>(sizeof(ZSqlValue)) +
             t->width * static_cast<int64_t>(sizeof(ZSqlValue) + sizeof(ZSqlAccumulator))) +
      SlotCountFor(cap) * static_cast<int64_t>(sizeof(int64_t));
  const int64_t oldArrayBytes =
      t->capacity * (t->keyCount * static_cast<int64_t>(sizeof(ZSqlValue)) +
                     t->width * static_cast<int64_t>(sizeof(ZSqlValue) + sizeof(ZSqlAccumulator))) +
      t->slotCount * static_cast<int64_t>(sizeof(int64_t));
  if (t->byteBound > 0 && t->bytes - oldArrayBytes + arrayBytes > t->byteBound) {
    t->tooBig = 1;
    return false;
  }  ZSqlValue* keys = NewValues(cap * t->keyCount);
  ZSqlValue* first = t->width ? NewValues(cap * t->width) : nullptr;
  ZSqlAccumulator* acc =
      t->width ? static_cast<ZSqlAccumulator*>(ZAlloc(static_cast<size_t>(cap * t->width) * sizeof(ZSqlAccumulator)))
               : nullptr;
  const int64_t slotCount = SlotCountFor(cap);
  int64_t* slots = static_cast<int64_t*>(ZAlloc(static_cast<size_t>(slotCount) * sizeof(int64_t)));
  if (!keys || (t->width && (!first || !acc)) || !slots) {
    FreeValues(keys, cap * t->keyCount);
    FreeValues(first, cap * t->width);
    if (acc) ZFree(acc);
    if (slots) ZFree(slots);
    return false;
  }
  for (int64_t i = 0; i < cap * t->width; ++i) new (&acc[i]) ZSqlAccumulator();
  for (int64_t g = 0; g < t->count; ++g) {
    for (int32_t k = 0; k < t->keyCount; ++k) keys[g * t->keyCount + k].MoveAssign(t->keys[g * t->keyCount + k]);
    for (int32_t c = 0; c < t->width; ++c) {
      first[g * t->width + c].MoveAssign(t->first[g * t->width + c]);
      ZSqlAccumulator& from = t->acc[g * t->width + c];
      ZSqlAccumulator& to = acc[g * t->width + c];
      to.kind = from.kind;
      to.countStar = from.countStar;
      to.distinct = from.distinct;
      to.position = from.position;
      to.count = from.count;
      to.doubleSum = from.doubleSum;
      to.integerSum = from.integerSum;
      to.allIntegers = from.allIntegers;
      to.overflow = from.overflow;
      to.best.MoveAssign(from.best);
      to.hasBest = from.hasBest;
      to.collation = from.collation;
    }
  }
  // Re-enter every group into the larger slot table.
  for (int64_t i = 0; i < slotCount; ++i) slots[i] = -1;
  for (int64_t g = 0; g < t->count; ++g) {
    uint64_t h = 14695981039346656037ULL;
    for (int32_t k = 0; k < t->keyCount; ++k) h = HashValue(h, keys[g * t->keyCount + k], collations[k]);
    int64_t s = static_cast<int64_t>(h & static_cast<uint64_t>(slotCount - 1));
    while (slots[s] >= 0) s = (s + 1) & (slotCount - 1);
    slots[s] = g;
  }
  int64_t oldCap = t->capacity;
  FreeValues(t->keys, oldCap * t->keyCount);
  FreeValues(t->first, oldCap * t->width);
  if (t->acc) {
    for (int64_t i = 0; i < oldCap * t->width; ++i) t->acc[i].~ZSqlAccumulator();
    ZFree(t->acc);
  }
  if (t->slots) ZFree(t->slots);
  t->keys = keys;
  t->first = first;
  t->acc = acc;
  t->slots = slots;
  t->slotCount = slotCount;
  t->capacity = cap;
  t->bytes += arrayBytes - oldArrayBytes;
  return true;
}

}  // namespace

bool SqlGroupAddRow(ZSqlSelectRun* run, int64_t rowid, const ZSqlValue* values, int32_t count) {
  ZSqlGroupTable* t = run->groups;
  ZSqlValue key[kSqlMaxGroupBy];
  uint64_t h = 14695981039346656037ULL;
  for (int32_t k = 0; k < t->keyCount; ++k) {
    ZSQLiteSQL::ColumnValue(run, rowid, values, count, run->keyPosition[k], &key[k]);
    h = HashValue(h, key[k], run->groupCollation[k]);
  }
  int64_t g = -1;
  if (t->slotCount > 0) {
    int64_t s = static_cast<int64_t>(h & static_cast<uint64_t>(t->slotCount - 1));
    while (t->slots[s] >= 0) {
      const ZSqlValue* gk = t->keys + t->slots[s] * t->keyCount;
      bool same = true;
      for (int32_t k = 0; k < t->keyCount && same; ++k) {
        same = CompareKeyNullsFirst(gk[k], key[k], run->groupCollation[k]) == 0;
      }
      if (same) {
        g = t->slots[s];
        break;
      }
      s = (s + 1) & (t->slotCount - 1);
    }
  }
  if (g < 0) {
    if (t->count + 1 > t->capacity && !Grow(t, run->groupCollation)) return false;
    if (t->byteBound > 0 && t->bytes > t->byteBound) {
      t->tooBig = 1;
      return false;
    }
    g = t->count++;
    for (int32_t k = 0; k < t->keyCount; ++k) {
      t->keys[g * t->keyCount + k] = key[k];
      t->bytes += key[k].bytes.Size();
    }
    // The first row of the group gives the plain columns.
    ZSqlValue out[kSqlMaxItems];
    for (int32_t c = 0; c < t->width; ++c) {
      ZSQLiteSQL::ColumnValue(run, rowid, values, count, run->outPosition[c], &out[c]);
      t->first[g * t->width + c] = out[c];
      t->bytes += out[c].bytes.Size();
      t->acc[g * t->width + c].Reset(t->kinds[c], t->countStar[c] != 0, run->outPosition[c]);
      t->acc[g * t->width + c].collation = run->outCollation[c];
    }
    int64_t s = static_cast<int64_t>(h & static_cast<uint64_t>(t->slotCount - 1));
    while (t->slots[s] >= 0) s = (s + 1) & (t->slotCount - 1);
    t->slots[s] = g;
  }
  ZSqlValue v;
  for (int32_t c = 0; c < t->width; ++c) {
    if (!t->kinds[c]) continue;
    ZSqlAccumulator& a = t->acc[g * t->width + c];
    if (a.countStar) {
      a.AddRow();
      continue;
    }
    ZSQLiteSQL::ColumnValue(run, rowid, values, count, run->outPosition[c], &v);
    a.Add(v);
  }
  if (t->bareFromMinMax >= 0 && t->acc[g * t->width + t->bareFromMinMax].TookRow()) {
    for (int32_t c = 0; c < t->width; ++c) {
      if (!t->kinds[c]) ZSQLiteSQL::ColumnValue(run, rowid, values, count, run->outPosition[c], &t->first[g * t->width + c]);
    }
  }
  return true;
}

bool SqlGroupResult(const ZSqlGroupTable* t, int64_t g, int32_t column, ZSqlValue* out) {
  if (!t->kinds[column]) {
    *out = t->first[g * t->width + column];
    return true;
  }
  return t->acc[g * t->width + column].Result(out);
}

}  // namespace zulvar
