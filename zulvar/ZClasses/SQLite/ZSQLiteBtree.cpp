// Reading the B-trees of the image: payloads, the four walks and the schema.
//
// Page layout (from the page's data offset: 100 on page 1, else 0):
//   0 type (2 interior index, 5 interior table, 10 leaf index, 13 leaf table)
//   3 cell count (2 bytes)   8 right-most child (interior pages, 4 bytes)
//   cell pointers follow at 8 (leaf) or 12 (interior), 2 bytes each, as
//   offsets from the start of the page.
// Every check on these bytes names the damage it refuses: a walk over a
// damaged file ends with false and never reads outside the image.
#include <cstring>

#include "ZClasses/SQLite/ZSQLite.h"
#include "ZClasses/SQLite/ZSqlFormat.h"
#include "ZClasses/SQLite/ZSqlLazyFile.h"
#include "ZClasses/SQLite/ZSqlRecord.h"

namespace zulvar {

namespace {

// Decoded row slots of one walk step, released when the step ends.
struct RowSlots {
  ZSqlValue values[kSqlMaxValues];
  int32_t used = 0;  // slots the last row filled (a decode failure may leave more set)
};

// A page as a walk sees it.
struct PageView {
  const uint8_t* data;  // page start
  int32_t header;       // offset of the B-tree header
  uint8_t type;
  int32_t cells;
  int32_t size;         // bytes of the page
};

// A walk may visit each page at most once (plus a little slack): more visits
// than pages means the file's pointers form a cycle. Starts that budget.
void StartScanBudget(ZSQLite& st) {
  int64_t b = st.pageCount > 0 ? st.pageCount : 0;
  if (b > 0x3FFFFFFF) b = 0x3FFFFFFF;
  st.scanBudget = (int32_t)b + 8;
}

bool ViewPage(const ZSQLite& st, int32_t n, PageView* v) {
  int32_t off = 0;
  const uint8_t* p = st.GetPage(n, &off);
  if (p == nullptr) return false;  // missing page
  if (off + 12 > st.pageSize) return false;  // no room for a header
  v->data = p;
  v->header = off;
  v->type = p[off];
  v->cells = (int32_t)Get16(p + off + 3);
  v->size = st.pageSize;
  return true;
}

void NoteDamage(ZSQLite& st) {
  // A page that could not be read from a changed file is not damage.
  if (st.lazy != nullptr && st.lazy->failed) {
    st.lastError = st.lazy->error;
    return;
  }
  ZString text;
  text.Format("database disk image is malformed (page %d)", (int)st.faultPage);
  st.lastError = text;
}

bool IsInterior(uint8_t type) { return type == kPageInteriorIndex || type == kPageInteriorTable; }

// Offset of cell i, or -1 when its pointer or the pointer array lies
// outside the page.
int32_t CellOffset(const PageView& v, int32_t i) {
  int32_t arr = v.header + (IsInterior(v.type) ? 12 : 8) + 2 * i;
  if (arr + 2 > v.size) return -1;
  int32_t c = (int32_t)Get16(v.data + arr);
  if (c < 4 || c >= v.size) return -1;  // a cell pointer outside the page
  return c;
}

// A cell's payload of P bytes as one span: on the page itself when it is
// wholly local (most cells: no copy), else joined into `spill` by
// ReadPayload. Refuses exactly what ReadPayload refuses.
bool PayloadSpan(ZSQLite& st, const uint8_t* start, int32_t available, int64_t P, bool isIndex,
                 ZByteArray& spill, const uint8_t** data, int32_t* length) {
  int64_t U = st.usableSize;
  if (P >= 0 && P <= (int64_t)st.pageSize * st.pageCount && U >= kSqlMinUsableSize && available >= 0) {
    int64_t X = isIndex ? (U * 64 - 768) / 255 - 23 : U - 35;
    if (P <= X && P <= available) {
      *data = start;
      *length = (int32_t)P;
      return true;
    }
  }
  if (!st.ReadPayload(start, available, P, isIndex, spill)) return false;
  *data = spill.Data();
  *length = spill.Size();
  return true;
}

// An index cell's record decoded: false on damage.
bool DecodeIndexCell(ZSQLite& st, const PageView& v, int32_t i, RowSlots* slots, int32_t* count) {
  int32_t c = CellOffset(v, i);
  if (c < 0) return false;
  int32_t pos = c + (v.type == kPageInteriorIndex ? 4 : 0);
  if (pos >= v.size) return false;
  uint64_t payload = 0;
  int32_t k = ReadVarintQuick(v.data + pos, v.size - pos, &payload);
  if (k == 0) return false;
  pos += k;
  if (payload > (uint64_t)st.pageSize * (uint64_t)st.pageCount) return false;
  ZByteArray spill;
  const uint8_t* rec = nullptr;
  int32_t len = 0;
  if (!PayloadSpan(st, v.data + pos, v.size - pos, (int64_t)payload, true, spill, &rec, &len)) return false;
  int32_t n = DecodeRecord(rec, len, slots->values, kSqlMaxValues);
  if (n < 2) return false;  // an index entry holds at least a value and the rowid
  *count = n;
  return true;
}

// The rowid an index entry points at: its last value.
int64_t EntryRowid(const ZSqlValue& v) {
  if (v.type == kSqlInteger) return v.integer;
  if (v.type == kSqlReal) return v.ToInt64();
  return 0;
}

struct RelayContext {
  ZSqlRowCallback callback;
  void* context;
  bool stopped;
};

bool Relay(int64_t rowid, const ZSqlValue* values, int32_t count, void* ctx) {
  RelayContext* r = (RelayContext*)ctx;
  if (!r->callback(rowid, values, count, r->context)) r->stopped = true;
  return true;
}

// Delivers the table row an index entry names. False on failure.
bool DeliverEntry(ZSQLite& st, const RowSlots& slots, int32_t count, const char* tableName,
                  ZSqlRowCallback callback, void* context) {
  if (tableName == nullptr) return false;
  ZSqlSchemaEntry* t = st.FindSchemaEntry(tableName);
  if (t == nullptr || strcmp(t->type.Data(), "table") != 0 || t->rootpage < 1) return false;
  RelayContext r{callback, context, false};
  if (!st.SeekRowid(t->rootpage, EntryRowid(slots.values[count - 1]), Relay, &r, 0)) return false;
  if (r.stopped) st.stop = true;
  return true;
}

}  // namespace

bool ZSQLite::ReadPayload(const uint8_t* start, int32_t available, int64_t P, bool isIndex,
                          ZByteArray& out) {
  int64_t U = usableSize;
  if (P < 0 || P > (int64_t)pageSize * pageCount) return false;
  if (U < kSqlMinUsableSize) return false;
  int64_t X = isIndex ? (U * 64 - 768) / 255 - 23 : U - 35;
  int64_t M = (U * 32 - 384) / 255 - 23;
  int64_t local = P;
  if (P > X) {
    int64_t K = M + (P - M) % (U - 4);
    local = K <= X ? K : M;
  }
  if (available < 0 || local > available) return false;  // local part past the page
  if (local == P) {
    out = P > 0 ? ZByteArray(start, (int)P) : ZByteArray();
    return out.Size() == (int)P;
  }
  if (local + 4 > available) return false;  // no room for the overflow pointer
  ZByteArray joined((int)P);
  if (joined.Size() != (int)P) return false;
  uint8_t* dst = joined.MutableData();
  memcpy(dst, start, (size_t)local);
  int64_t have = local;
  uint32_t next = Get32(start + local);
  int64_t hops = 0;
  // Brent's cycle check: `saved` jumps ahead in doubling steps, so a chain
  // that comes back to a page it passed is caught without a page set.
  uint32_t saved = 0;
  int64_t power = 1, lam = 0;
  while (have < P) {
    // Corrupt: a chain that ends early, leaves the file or loops.
    if (next == 0 || next > (uint32_t)pageCount || ++hops > (int64_t)pageCount + 1) return false;
    if (next == saved) return false;
    if (lam == power) {
      saved = next;
      power *= 2;
      lam = 0;
    }
    lam++;
    const uint8_t* pg = GetPage((int32_t)next, nullptr);
    if (pg == nullptr) return false;
    int64_t take = P - have < U - 4 ? P - have : U - 4;
    memcpy(dst + have, pg + 4, (size_t)take);
    have += take;
    next = Get32(pg);
  }
  out = joined;
  return true;
}

namespace {

// The walk of ZSQLite::WalkTable. The row slots are made at the first leaf
// and serve every leaf of the walk (*slots, released by the caller).
bool WalkTableTree(ZSQLite& st, int32_t root, ZSqlRowCallback callback, void* context, int32_t depth,
                   RowSlots** slots);

bool WalkTablePage(ZSQLite& st, int32_t root, ZSqlRowCallback callback, void* context, int32_t depth,
                   RowSlots** slots) {
  if (depth > kSqlMaxDepth) return false;
  if (depth == 0) {
    st.stop = false;
    st.walkTruncated = false;
    st.faultPage = 0;
    StartScanBudget(st);
  }
  if (st.stop) return true;
  if (--st.scanBudget < 0) return false;  // more visits than pages: a cycle
  PageView v;
  if (!ViewPage(st, root, &v)) return false;
  if (v.type == kPageInteriorTable) {
    for (int32_t i = 0; i < v.cells; i++) {
      int32_t c = CellOffset(v, i);
      if (c < 0 || c + 4 > v.size) return false;
      if (!WalkTableTree(st, (int32_t)Get32(v.data + c), callback, context, depth + 1, slots)) return false;
      if (st.stop) return true;
    }
    return WalkTableTree(st, (int32_t)Get32(v.data + v.header + 8), callback, context, depth + 1, slots);
  }
  if (v.type == kPageLeafTable) {
    if (*slots == nullptr) *slots = new RowSlots;
    RowSlots* row = *slots;
    bool ok = true;
    for (int32_t i = 0; i < v.cells && ok; i++) {
      int32_t c = CellOffset(v, i);
      if (c < 0) { ok = false; break; }
      uint64_t P = 0, rowid = 0;
      int32_t k1 = ReadVarintQuick(v.data + c, v.size - c, &P);
      if (k1 == 0) { ok = false; break; }
      int32_t k2 = ReadVarintQuick(v.data + c + k1, v.size - c - k1, &rowid);
      if (k2 == 0) { ok = false; break; }
      if (P > (uint64_t)st.pageSize * (uint64_t)st.pageCount) { ok = false; break; }
      ZByteArray spill;
      const uint8_t* rec = nullptr;
      int32_t len = 0;
      int32_t pos = c + k1 + k2;
      if (!PayloadSpan(st, v.data + pos, v.size - pos, (int64_t)P, false, spill, &rec, &len)) {
        ok = false;
        break;
      }
      for (int32_t s = 0; s < row->used; s++) row->values[s].Clear();
      row->used = 0;
      bool truncated = false;
      int32_t n = DecodeRecord(rec, len, row->values, kSqlMaxValues, &truncated, st.readColumns,
                               st.readColumnCount);
      if (n < 0) { ok = false; break; }
      row->used = n;
      if (truncated) st.walkTruncated = true;
      if (!callback((int64_t)rowid, row->values, n, context)) {
        st.stop = true;
        break;
      }
    }
    return ok;
  }
  // An index page as the root reads as an empty table (WITHOUT ROWID
  // tables are read elsewhere); below a table page it is damage, and
  // skipping it would answer without its rows.
  if (depth == 0 && (v.type == kPageInteriorIndex || v.type == kPageLeafIndex)) return true;
  return false;
}

// The deepest page at which a walk failed is the one named to the user.
bool WalkTableTree(ZSQLite& st, int32_t root, ZSqlRowCallback callback, void* context, int32_t depth,
                   RowSlots** slots) {
  bool ok = WalkTablePage(st, root, callback, context, depth, slots);
  if (!ok && st.faultPage == 0) st.faultPage = root;
  return ok;
}

}  // namespace

bool ZSQLite::WalkTable(int32_t root, ZSqlRowCallback callback, void* context, int32_t depth) {
  RowSlots* slots = nullptr;
  bool ok = WalkTableTree(*this, root, callback, context, depth, &slots);
  delete slots;
  if (!ok && depth == 0) NoteDamage(*this);
  return ok;
}

bool ZSQLite::SeekRowid(int32_t root, int64_t rowid, ZSqlRowCallback callback, void* context,
                        int32_t depth) {
  if (depth > kSqlMaxDepth) return false;
  PageView v;
  if (!ViewPage(*this, root, &v)) return false;
  if (v.type == kPageInteriorTable) {
    int32_t lo = 0, hi = v.cells - 1, found = -1;
    while (lo <= hi) {
      int32_t mid = lo + (hi - lo) / 2;
      int32_t c = CellOffset(v, mid);
      if (c < 0 || c + 5 > v.size) return false;
      uint64_t key = 0;
      if (ReadVarintQuick(v.data + c + 4, v.size - c - 4, &key) == 0) return false;
      if ((int64_t)key >= rowid) {
        found = mid;
        hi = mid - 1;
      } else {
        lo = mid + 1;
      }
    }
    int32_t child;
    if (found >= 0) child = (int32_t)Get32(v.data + CellOffset(v, found));
    else child = (int32_t)Get32(v.data + v.header + 8);
    return SeekRowid(child, rowid, callback, context, depth + 1);
  }
  if (v.type == kPageLeafTable) {
    int32_t lo = 0, hi = v.cells - 1;
    while (lo <= hi) {
      int32_t mid = lo + (hi - lo) / 2;
      int32_t c = CellOffset(v, mid);
      if (c < 0) return false;
      uint64_t P = 0, key = 0;
      int32_t k1 = ReadVarintQuick(v.data + c, v.size - c, &P);
      if (k1 == 0) return false;
      int32_t k2 = ReadVarintQuick(v.data + c + k1, v.size - c - k1, &key);
      if (k2 == 0) return false;
      if ((int64_t)key == rowid) {
        if (P > (uint64_t)pageSize * (uint64_t)pageCount) return false;
        ZByteArray spill;
        const uint8_t* rec = nullptr;
        int32_t len = 0;
        int32_t pos = c + k1 + k2;
        if (!PayloadSpan(*this, v.data + pos, v.size - pos, (int64_t)P, false, spill, &rec, &len)) return false;
        RowSlots* slots = new RowSlots;
        int32_t n = DecodeRecord(rec, len, slots->values, kSqlMaxValues, nullptr, readColumns,
                                 readColumnCount);
        if (n >= 0 && callback) callback(rowid, slots->values, n, context);
        delete slots;
        return n >= 0;
      }
      if ((int64_t)key < rowid) lo = mid + 1;
      else hi = mid - 1;
    }
    return true;
  }
  return false;
}

bool ZSQLite::SeekIndexEqual(int32_t root, const ZSqlValue* key, const char* tableName,
                             ZSqlRowCallback callback, void* context, int32_t depth) {
  if (depth > kSqlMaxDepth || key == nullptr) return false;
  if (depth == 0) {
    stop = false;
    // Interior index pages may send the search down several children, so a
    // page cycle would branch without end: the same visit budget as a scan.
    StartScanBudget(*this);
  }
  if (stop) return true;
  if (--scanBudget < 0) return false;
  PageView v;
  if (!ViewPage(*this, root, &v)) return false;
  RowSlots* slots = new RowSlots;
  bool ok = true;
  if (v.type == kPageInteriorIndex) {
    bool done = false;
    for (int32_t i = 0; i < v.cells && ok && !done; i++) {
      int32_t count = 0;
      if (!DecodeIndexCell(*this, v, i, slots, &count)) { ok = false; break; }
      int32_t c = CompareKeyValues(slots->values[0], *key);
      if (c >= 0) {
        int32_t child = (int32_t)Get32(v.data + CellOffset(v, i));
        if (!SeekIndexEqual(child, key, tableName, callback, context, depth + 1)) { ok = false; break; }
        if (stop) { done = true; break; }
      }
      if (c == 0) {
        if (!DeliverEntry(*this, *slots, count, tableName, callback, context)) { ok = false; break; }
        if (stop) { done = true; break; }
      }
      if (c > 0) done = true;
    }
    if (ok && !done)
      ok = SeekIndexEqual((int32_t)Get32(v.data + v.header + 8), key, tableName, callback, context, depth + 1);
  } else if (v.type == kPageLeafIndex) {
    int32_t lo = 0, hi = v.cells - 1, first = v.cells;
    while (lo <= hi && ok) {
      int32_t mid = lo + (hi - lo) / 2;
      int32_t count = 0;
      if (!DecodeIndexCell(*this, v, mid, slots, &count)) { ok = false; break; }
      if (CompareKeyValues(slots->values[0], *key) >= 0) {
        first = mid;
        hi = mid - 1;
      } else {
        lo = mid + 1;
      }
    }
    for (int32_t i = first; i < v.cells && ok; i++) {
      int32_t count = 0;
      if (!DecodeIndexCell(*this, v, i, slots, &count)) { ok = false; break; }
      if (CompareKeyValues(slots->values[0], *key) != 0) break;
      if (!DeliverEntry(*this, *slots, count, tableName, callback, context)) { ok = false; break; }
      if (stop) break;
    }
  } else {
    ok = false;
  }
  delete slots;
  return ok;
}

bool ZSQLite::WalkIndexRange(int32_t root, const ZSqlValue* low, bool lowInclusive,
                             const ZSqlValue* high, bool highInclusive, const char* tableName,
                             ZSqlRowCallback callback, void* context, int32_t depth) {
  if (depth > kSqlMaxDepth) return false;
  if (depth == 0) {
    stop = false;
    StartScanBudget(*this);
  }
  if (stop) return true;
  if (--scanBudget < 0) return false;
  PageView v;
  if (!ViewPage(*this, root, &v)) return false;
  auto aboveLow = [&](const ZSqlValue& x) {
    if (low == nullptr) return true;
    int32_t c = CompareKeyValues(x, *low);
    return lowInclusive ? c >= 0 : c > 0;
  };
  auto belowHigh = [&](const ZSqlValue& x) {
    if (high == nullptr) return true;
    int32_t c = CompareKeyValues(x, *high);
    return highInclusive ? c <= 0 : c < 0;
  };
  RowSlots* slots = new RowSlots;
  bool ok = true;
  if (v.type == kPageInteriorIndex) {
    bool done = false;
    for (int32_t i = 0; i < v.cells && ok && !done; i++) {
      int32_t count = 0;
      if (!DecodeIndexCell(*this, v, i, slots, &count)) { ok = false; break; }
      bool above = aboveLow(slots->values[0]);
      bool below = belowHigh(slots->values[0]);
      if (above) {
        // The child's walk reuses the slots: keep this entry's rowid.
        ZSqlValue last = slots->values[count - 1];
        int32_t child = (int32_t)Get32(v.data + CellOffset(v, i));
        if (!WalkIndexRange(child, low, lowInclusive, high, highInclusive, tableName, callback,
                            context, depth + 1)) { ok = false; break; }
        if (stop) { done = true; break; }
        if (!below) { done = true; break; }
        slots->values[count - 1] = last;
        if (!DeliverEntry(*this, *slots, count, tableName, callback, context)) { ok = false; break; }
        if (stop) { done = true; break; }
      } else if (!below) {
        done = true;
      }
    }
    if (ok && !done)
      ok = WalkIndexRange((int32_t)Get32(v.data + v.header + 8), low, lowInclusive, high,
                          highInclusive, tableName, callback, context, depth + 1);
  } else if (v.type == kPageLeafIndex) {
    int32_t first = 0;
    if (low != nullptr) {
      int32_t lo = 0, hi = v.cells - 1;
      first = v.cells;
      while (lo <= hi && ok) {
        int32_t mid = lo + (hi - lo) / 2;
        int32_t count = 0;
        if (!DecodeIndexCell(*this, v, mid, slots, &count)) { ok = false; break; }
        if (aboveLow(slots->values[0])) {
          first = mid;
          hi = mid - 1;
        } else {
          lo = mid + 1;
        }
      }
    }
    for (int32_t i = first; i < v.cells && ok; i++) {
      int32_t count = 0;
      if (!DecodeIndexCell(*this, v, i, slots, &count)) { ok = false; break; }
      if (!belowHigh(slots->values[0])) break;
      if (!DeliverEntry(*this, *slots, count, tableName, callback, context)) { ok = false; break; }
      if (stop) break;
    }
  } else {
    ok = false;
  }
  delete slots;
  return ok;
}

bool ZSQLite::WalkIndexEntries(int32_t root, ZSqlRowCallback callback, void* context, int32_t depth) {
  if (depth > kSqlMaxDepth) return false;
  if (depth == 0) {
    stop = false;
    walkTruncated = false;
    StartScanBudget(*this);
  }
  if (stop) return true;
  if (--scanBudget < 0) return false;
  PageView v;
  if (!ViewPage(*this, root, &v)) return false;
  if (v.type != kPageInteriorIndex && v.type != kPageLeafIndex) return false;
  RowSlots* slots = new RowSlots;
  bool ok = true;
  for (int32_t i = 0; i < v.cells && ok && !stop; i++) {
    if (v.type == kPageInteriorIndex) {
      int32_t c = CellOffset(v, i);
      if (c < 0 || c + 4 > v.size) { ok = false; break; }
      if (!WalkIndexEntries((int32_t)Get32(v.data + c), callback, context, depth + 1)) { ok = false; break; }
      if (stop) break;
    }
    int32_t c = CellOffset(v, i);
    if (c < 0) { ok = false; break; }
    int32_t pos = c + (v.type == kPageInteriorIndex ? 4 : 0);
    if (pos >= v.size) { ok = false; break; }
    uint64_t payload = 0;
    int32_t k = ReadVarintQuick(v.data + pos, v.size - pos, &payload);
    if (k == 0 || payload > (uint64_t)pageSize * (uint64_t)pageCount) { ok = false; break; }
    pos += k;
    ZByteArray spill;
    const uint8_t* rec = nullptr;
    int32_t len = 0;
    if (!PayloadSpan(*this, v.data + pos, v.size - pos, (int64_t)payload, true, spill, &rec, &len)) {
      ok = false;
      break;
    }
    bool truncated = false;
    int32_t n = DecodeRecord(rec, len, slots->values, kSqlMaxValues, &truncated);
    if (n < 0) { ok = false; break; }
    if (truncated) walkTruncated = true;
    if (!callback(0, slots->values, n, context)) stop = true;
  }
  delete slots;
  if (ok && !stop && v.type == kPageInteriorIndex)
    ok = WalkIndexEntries((int32_t)Get32(v.data + v.header + 8), callback, context, depth + 1);
  return ok;
}

namespace {

bool LoadSchemaRow(int64_t rowid, const ZSqlValue* values, int32_t count, void* ctx) {
  ZSQLite* st = (ZSQLite*)ctx;
  if (st->schemaCount >= kSqlMaxSchema) {
    // The cache is full: the rest of the schema is not loaded, and changes
    // are refused so that a rebuild cannot drop it.
    st->schemaTruncated = true;
    return false;
  }
  if (count <= 4) return true;
  ZSqlSchemaEntry& e = st->schema[st->schemaCount++];
  values[0].ToText(e.type);
  values[1].ToText(e.name);
  values[2].ToText(e.tbl_name);
  int64_t root = values[3].type == kSqlInteger ? values[3].integer
                 : values[3].type == kSqlReal ? values[3].ToInt64() : 0;
  e.rootpage = (root >= 0 && root <= 0x7FFFFFFF) ? (int32_t)root : 0;
  values[4].ToText(e.sql);
  return true;
}

}  // namespace

bool ZSQLite::LoadSchema() {
  if (schema == nullptr) return false;
  for (int32_t i = 0; i < schemaCount; i++) schema[i] = ZSqlSchemaEntry();
  schemaCount = 0;
  schemaTruncated = false;
  // Page 1 must hold a table tree: anything else is a damaged file, which
  // must not pass for an empty database that a change would then replace.
  int32_t off = 0;
  const uint8_t* p = GetPage(1, &off);
  if (p == nullptr || (p[off] != kPageLeafTable && p[off] != kPageInteriorTable)) return false;
  return WalkTable(1, LoadSchemaRow, this, 0);
}

}  // namespace zulvar
