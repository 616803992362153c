// Reading the B-trees of the image: payloads, the four walks and the schema.
//
// Page layout (from the page's data offset: 100 on page 1, else 0):
//   0 type (2 interior index, 5 interior table, 10 leaf index, 13 leaf table)
//   3 cell count (2 bytes)   8 right-most child (interior pages, 4 bytes)
//   cell pointers follow at 8 (leaf) or 12 (interior), 2 bytes each, as
//   offsets from the start of the page.
// Every check on these bytes names the damage it refuses: a walk over a
// damaged file ends with false and never reads outside the image.
#include <atomic>
#include <cstring>
#include <new>

#include "ZClasses/SQLite/Storage/ZSQLite.h"
#include "ZClasses/SQLite/Storage/ZSqlCheckedFiles.h"
#include "ZClasses/SQLite/Storage/ZSqlConnection.h"
#include "ZClasses/SQLite/Storage/ZSqlFormat.h"
#include "ZClasses/SQLite/Storage/ZSqlLazyFile.h"
#include "ZClasses/SQLite/Storage/ZSqlPageUse.h"
#include "ZClasses/SQLite/Storage/ZSqlRecord.h"
#include "ZClasses/SQLite/Storage/ZSqlStateParts.h"

namespace zulvar {

namespace {

// Decoded row slots of one walk step, released when the step ends.
struct RowSlots {
  ZSqlValue values[kSqlMaxValues];
  int32_t used = 0;  // slots the last row filled (a decode failure may leave more set)
  int64_t lastRowid = 0;  // the walk's previous row, when it had one
  bool anyRow = false;
};

// A page as a walk sees it.
struct PageView {
  ZByteArray hold;      // keeps a cached page while the walk stands on it
  const uint8_t* data;  // page start
  int32_t header;       // offset of the B-tree header
  uint8_t type;
  int32_t cells;
  int32_t size;         // bytes of the page
};

// A walk may visit each page at most once (plus a little slack): more visits
// than pages means the file's pointers form a cycle. Starts that budget.
void StartScanBudget(const ZSQLite& st, ZSqlWalk& w) {
  int64_t b = st.PageCount() > 0 ? st.PageCount() : 0;
  if (b > 0x3FFFFFFF) b = 0x3FFFFFFF;
  w.scanBudget = static_cast<int32_t>(b) + 8;
}

bool ViewPage(const ZSQLite& st, int32_t n, PageView* v) {
  int32_t off = 0;
  const uint8_t* p = st.GetPageHeld(n, &off, &v->hold);
  if (p == nullptr) return false;  // missing page
  if (off + kSqlInteriorHeaderSize > st.PageSize()) return false;  // no room for a header
  v->data = p;
  v->header = off;
  v->type = p[off];
  v->cells = static_cast<int32_t>(Get16(p + off + kSqlPageOffCellCount));
  v->size = st.PageSize();
  return true;
}

void NoteDamage(ZSQLite& st) { st.Malformed(st.FaultPage() != 0 ? st.FaultPage() : 1); }

// Offset of cell i, or -1 when its pointer or the pointer array lies
// outside the page.
int32_t CellOffset(const PageView& v, int32_t i) {
  int32_t arr = v.header + SqlPageHeaderSize(v.type) + kSqlCellPointerSize * i;
  if (arr + kSqlCellPointerSize > v.size) return -1;
  int32_t c = static_cast<int32_t>(Get16(v.data + arr));
  if (c < 4 || c >= v.size) return -1;  // a cell pointer outside the page
  return c;
}

// Cell i of an interior table page: its offset and its key, the rowid
// varint after the 4-byte child page number. False when either lies
// outside the page.
bool InteriorTableKey(const PageView& v, int32_t i, int32_t* cell, int64_t* key) {
  int32_t c = CellOffset(v, i);
  int32_t at = c + kSqlChildPointerSize;
  uint64_t k = 0;
  if (c < 0 || at + 1 > v.size || ReadVarintQuick(v.data + at, v.size - at, &k) == 0) return false;
  *cell = c;
  *key = static_cast<int64_t>(k);
  return true;
}

// The bytes of the whole file: no payload is longer, so a larger size
// is damage.
uint64_t FileBytes(const ZSQLite& st) {
  return static_cast<uint64_t>(st.PageSize()) * static_cast<uint64_t>(st.PageCount());
}

// A cell's payload of P bytes as one span: on the page itself when it is
// wholly local (most cells: no copy), else joined into `spill` by
// ReadPayload. Refuses exactly what ReadPayload refuses.
bool PayloadSpan(ZSQLite& st, const uint8_t* start, int32_t available, int64_t P, bool isIndex,
                 ZByteArray& spill, const uint8_t** data, int32_t* length) {
  int64_t U = st.UsableSize();
  if (P >= 0 && P <= static_cast<int64_t>(st.PageSize()) * st.PageCount() && U >= kSqlMinUsableSize && available >= 0) {
    if (P <= SqlMaxLocal(U, isIndex) && P <= available) {
      *data = start;
      *length = static_cast<int32_t>(P);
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
  int32_t pos = c + (v.type == kPageInteriorIndex ? kSqlChildPointerSize : 0);
  if (pos >= v.size) return false;
  uint64_t payload = 0;
  int32_t k = ReadVarintQuick(v.data + pos, v.size - pos, &payload);
  if (k == 0) return false;
  pos += k;
  if (payload > FileBytes(st)) return false;
  ZByteArray spill;
  const uint8_t* rec = nullptr;
  int32_t len = 0;
  if (!PayloadSpan(st, v.data + pos, v.size - pos, static_cast<int64_t>(payload), true, spill, &rec, &len))
    return false;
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
  bool delivered;
};

bool Relay(int64_t rowid, const ZSqlValue* values, int32_t count, void* ctx) {
  RelayContext* r = static_cast<RelayContext*>(ctx);
  r->delivered = true;
  if (!r->callback(rowid, values, count, r->context)) r->stopped = true;
  return true;
}

// Delivers the table row an index entry names. False on failure.
bool DeliverEntry(ZSQLite& st, ZSqlWalk& w, const RowSlots& slots, int32_t count, const char* tableName,
                  ZSqlRowCallback callback, void* context) {
  if (tableName == nullptr) return false;
  ZSqlSchemaEntry* t = st.FindSchemaEntry(tableName);
  if (t == nullptr || strcmp(t->type.Data(), "table") != 0 || t->rootpage < 1) return false;
  RelayContext r{callback, context, false, false};
  if (!st.SeekRowid(w, t->rootpage, EntryRowid(slots.values[count - 1]), Relay, &r)) return false;
  // An entry naming a row the table does not hold is damage (of the index
  // page, named by the caller): answering without it would differ from the
  // table.
  if (!r.delivered) return false;
  if (r.stopped) w.stop = true;
  return true;
}

// Index entries come in ascending order: the first values never go down,
// and an entry of one value and a rowid is above the one before it. `prev`
// holds the previous entry's first value and rowid (type NULL and *have
// false before the first).
bool EntryInOrder(const RowSlots& slots, int32_t count, ZSqlValue* prev, int64_t* prevRowid, bool* have) {
  int64_t rowid = EntryRowid(slots.values[count - 1]);
  if (*have) {
    int32_t c = CompareKeyValues(slots.values[0], *prev);
    if (c < 0 || (c == 0 && count == 2 && rowid <= *prevRowid)) return false;
  }
  *prev = slots.values[0];
  *prevRowid = rowid;
  *have = true;
  return true;
}

// The first values of an index page's entries lie between the separators
// its parent holds around it (either may be absent).
bool LeafWithin(ZSQLite& st, const PageView& v, RowSlots* slots, const ZSqlValue* lower, const ZSqlValue* upper) {
  if (v.cells == 0) return true;
  int32_t count = 0;
  if (lower != nullptr) {
    if (!DecodeIndexCell(st, v, 0, slots, &count)) return false;
    if (CompareKeyValues(slots->values[0], *lower) < 0) return false;
  }
  if (upper != nullptr) {
    if (!DecodeIndexCell(st, v, v.cells - 1, slots, &count)) return false;
    if (CompareKeyValues(slots->values[0], *upper) > 0) return false;
  }
  return true;
}

}  // namespace

bool ZSQLite::ReadPayload(const uint8_t* start, int32_t available, int64_t P, bool isIndex,
                          ZByteArray& out) {
  int64_t U = usableSize;
  if (P < 0 || P > static_cast<int64_t>(pageSize) * pageCount) return false;
  if (U < kSqlMinUsableSize) return false;
  int64_t local = SqlLocalSize(U, P, isIndex);
  if (available < 0 || local > available) return false;  // local part past the page
  if (local == P) {
    out = P > 0 ? ZByteArray(start, static_cast<int>(P)) : ZByteArray();
    return out.Size() == static_cast<int>(P);
  }
  if (local + kSqlOverflowPointerSize > available) return false;  // no room for the overflow pointer
  ZByteArray joined(static_cast<int>(P));
  if (joined.Size() != static_cast<int>(P)) return false;
  uint8_t* dst = joined.MutableData();
  memcpy(dst, start, static_cast<size_t>(local));
  int64_t have = local;
  uint32_t next = Get32(start + local);
  int64_t hops = 0;
  // Brent's cycle check: `saved` jumps ahead in doubling steps, so a chain
  // that comes back to a page it passed is caught without a page set.
  uint32_t saved = 0;
  int64_t power = 1, lam = 0;
  while (have < P) {
    // Corrupt: a chain that ends early, leaves the file or loops.
    // (Page 1 holds the header and the schema, never a payload.)
    if (next <= 1 || next > static_cast<uint32_t>(pageCount) || ++hops > static_cast<int64_t>(pageCount) + 1)
      return false;
    if (next == saved) return false;
    if (lam == power) {
      saved = next;
      power *= 2;
      lam = 0;
    }
    lam++;
    const uint8_t* pg = GetPage(static_cast<int32_t>(next), nullptr);
    if (pg == nullptr) return false;
    int64_t room = U - kSqlOverflowPointerSize;
    int64_t take = P - have < room ? P - have : room;
    memcpy(dst + have, pg + kSqlOverflowPointerSize, static_cast<size_t>(take));
    have += take;
    next = Get32(pg);
  }
  // The last page of a chain points nowhere; a pointer there means the chain
  // was redirected to a page that is not its own.
  if (next != 0) return false;
  out = joined;
  return true;
}

namespace {

// The walk of ZSQLite::WalkTable. The row slots are made at the first leaf
// and serve every leaf of the walk (*slots, released by the caller). Rowids
// rise strictly over the whole walk and stay at or below `upper` (the
// parent's key for this child, when bounded): a page swapped into the tree
// or a cell pointer aimed at another cell breaks that order.
bool WalkTableTree(ZSQLite& st, ZSqlWalk& w, int32_t root, ZSqlRowCallback callback, void* context, int32_t depth,
                   RowSlots** slots, int64_t upper, bool bounded);

bool WalkTablePage(ZSQLite& st, ZSqlWalk& w, int32_t root, ZSqlRowCallback callback, void* context, int32_t depth,
                   RowSlots** slots, int64_t upper, bool bounded) {
  if (depth > kSqlMaxDepth) return false;
  if (depth == 0) {
    w.stop = false;
    w.truncated = false;
    st.SetFaultPage(0);
    StartScanBudget(st, w);
  }
  if (w.stop) return true;
  if (--w.scanBudget < 0) return false;  // more visits than pages: a cycle
  PageView v;
  if (!ViewPage(st, root, &v)) return false;
  if (v.type == kPageInteriorTable) {
    int64_t previous = 0;
    for (int32_t i = 0; i < v.cells; i++) {
      int32_t c = 0;
      int64_t key = 0;
      if (!InteriorTableKey(v, i, &c, &key)) return false;
      if ((i > 0 && key < previous) || (bounded && key > upper)) return false;
      previous = key;
      if (!WalkTableTree(st, w, static_cast<int32_t>(Get32(v.data + c)), callback, context, depth + 1, slots, key, true))
        return false;
      if (w.stop) return true;
    }
    return WalkTableTree(st, w, static_cast<int32_t>(Get32(v.data + v.header + kSqlPageOffRightChild)), callback, context,
                         depth + 1, slots, upper, bounded);
  }
  if (v.type == kPageLeafTable) {
    if (*slots == nullptr) *slots = new RowSlots;  // also a count's: it keeps the order check's last rowid
    RowSlots* row = *slots;
    bool ok = true;
    // Per page, not per cell: the file's size, and the largest payload a
    // cell keeps wholly here (-1: none, the usable size is damaged).
    const uint64_t fileBytes = FileBytes(st);
    const int64_t wholeLocal = st.UsableSize() >= kSqlMinUsableSize ? SqlMaxLocal(st.UsableSize(), false) : -1;
    ZByteArray spill;
    for (int32_t i = 0; i < v.cells && ok; i++) {
      int32_t c = CellOffset(v, i);
      if (c < 0) { ok = false; break; }
      uint64_t P = 0, rowid = 0;
      int32_t k1 = ReadVarintQuick(v.data + c, v.size - c, &P);
      if (k1 == 0) { ok = false; break; }
      int32_t k2 = ReadVarintQuick(v.data + c + k1, v.size - c - k1, &rowid);
      if (k2 == 0) { ok = false; break; }
      if (P > fileBytes) { ok = false; break; }
      if ((row->anyRow && static_cast<int64_t>(rowid) <= row->lastRowid) ||
          (bounded && static_cast<int64_t>(rowid) > upper)) {
        ok = false;
        break;
      }
      row->lastRowid = static_cast<int64_t>(rowid);
      row->anyRow = true;
      if (callback == nullptr) {  // a count: the cell is checked, its record never read
        ++*static_cast<int64_t*>(context);
        continue;
      }
      const uint8_t* rec = nullptr;
      int32_t len = 0;
      int32_t pos = c + k1 + k2;
      if (static_cast<int64_t>(P) <= wholeLocal && static_cast<int64_t>(P) <= v.size - pos) {
        rec = v.data + pos;  // wholly on the page, as PayloadSpan finds it
        len = static_cast<int32_t>(P);
      } else if (!PayloadSpan(st, v.data + pos, v.size - pos, static_cast<int64_t>(P), false, spill, &rec, &len)) {
        ok = false;
        break;
      }
      bool truncated = false;
      int32_t n = DecodeRecord(rec, len, row->values, kSqlMaxValues, &truncated, w.readColumns,
                               w.readColumnCount);
      if (n < 0) { ok = false; break; }
      // The decode cleared the slots it filled; the previous row's others go.
      for (int32_t s = n; s < row->used; s++) row->values[s].Clear();
      row->used = n;
      if (truncated) w.truncated = true;
      if (!callback(static_cast<int64_t>(rowid), row->values, n, context)) {
        w.stop = true;
        break;
      }
    }
    return ok;
  }
  // Any other page (an index page included: WITHOUT ROWID tables are read
  // elsewhere) is damage, and skipping it would answer without its rows.
  return false;
}

// The deepest page at which a walk failed is the one named to the user.
bool WalkTableTree(ZSQLite& st, ZSqlWalk& w, int32_t root, ZSqlRowCallback callback, void* context, int32_t depth,
                   RowSlots** slots, int64_t upper, bool bounded) {
  bool ok = WalkTablePage(st, w, root, callback, context, depth, slots, upper, bounded);
  if (!ok && st.FaultPage() == 0) st.SetFaultPage(root);
  return ok;
}

}  // namespace

bool ZSQLite::WalkTable(ZSqlWalk& walk, int32_t root, ZSqlRowCallback callback, void* context) {
  RowSlots* slots = nullptr;
  bool ok = WalkTableTree(*this, walk, root, callback, context, 0, &slots, 0, false);
  delete slots;
  if (!ok) NoteDamage(*this);
  return ok;
}

namespace {

// The rowid sought lies in (lower, upper] of the page's parent keys (each
// when bounded); a leaf whose keys fall outside is not the page the tree
// means there (a swapped or misdirected page).
struct KeyRange {
  int64_t lower = 0, upper = 0;
  bool hasLower = false, hasUpper = false;
};

bool LeafKey(const PageView& v, int32_t i, uint64_t* P, uint64_t* key, int32_t* headerBytes) {
  int32_t c = CellOffset(v, i);
  if (c < 0) return false;
  int32_t k1 = ReadVarintQuick(v.data + c, v.size - c, P);
  if (k1 == 0) return false;
  int32_t k2 = ReadVarintQuick(v.data + c + k1, v.size - c - k1, key);
  if (k2 == 0) return false;
  *headerBytes = k1 + k2;
  return true;
}

bool SeekRowidPage(ZSQLite& st, const ZSqlWalk& w, int32_t root, int64_t rowid, ZSqlRowCallback callback, void* context,
                   int32_t depth, KeyRange range);

bool SeekRowidStep(ZSQLite& st, const ZSqlWalk& w, int32_t root, int64_t rowid, ZSqlRowCallback callback, void* context,
                   int32_t depth, KeyRange range) {
  if (depth > kSqlMaxDepth) return false;
  PageView v;
  if (!ViewPage(st, root, &v)) return false;
  if (v.type == kPageInteriorTable) {
    int32_t lo = 0, hi = v.cells - 1, found = -1;
    while (lo <= hi) {
      int32_t mid = lo + (hi - lo) / 2;
      int32_t c = 0;
      int64_t key = 0;
      if (!InteriorTableKey(v, mid, &c, &key)) return false;
      if (key >= rowid) {
        found = mid;
        hi = mid - 1;
      } else {
        lo = mid + 1;
      }
    }
    // The child's keys: above the key of the cell before, up to the key of
    // its own cell (the right-most child: above the last key).
    int32_t before = found >= 0 ? found - 1 : v.cells - 1;
    KeyRange child = range;
    if (before >= 0) {
      int32_t c = 0;
      if (!InteriorTableKey(v, before, &c, &child.lower)) return false;
      child.hasLower = true;
    }
    int32_t next;
    if (found >= 0) {
      int32_t c = 0;
      InteriorTableKey(v, found, &c, &child.upper);  // read whole by the search above
      child.hasUpper = true;
      next = static_cast<int32_t>(Get32(v.data + c));
    } else {
      next = static_cast<int32_t>(Get32(v.data + v.header + kSqlPageOffRightChild));
    }
    return SeekRowidPage(st, w, next, rowid, callback, context, depth + 1, child);
  }
  if (v.type != kPageLeafTable) return false;
  if (v.cells > 0 && (range.hasLower || range.hasUpper)) {
    uint64_t P = 0, first = 0, last = 0;
    int32_t k = 0;
    if (!LeafKey(v, 0, &P, &first, &k) || !LeafKey(v, v.cells - 1, &P, &last, &k)) return false;
    if ((range.hasLower && static_cast<int64_t>(first) <= range.lower) ||
        (range.hasUpper && static_cast<int64_t>(last) > range.upper))
      return false;
  }
  int32_t lo = 0, hi = v.cells - 1;
  while (lo <= hi) {
    int32_t mid = lo + (hi - lo) / 2;
    uint64_t P = 0, key = 0;
    int32_t k = 0;
    if (!LeafKey(v, mid, &P, &key, &k)) return false;
    if (static_cast<int64_t>(key) == rowid) {
      if (P > FileBytes(st)) return false;
      ZByteArray spill;
      const uint8_t* rec = nullptr;
      int32_t len = 0;
      int32_t pos = CellOffset(v, mid) + k;
      if (!PayloadSpan(st, v.data + pos, v.size - pos, static_cast<int64_t>(P), false, spill, &rec, &len)) return false;
      RowSlots* slots = new RowSlots;
      int32_t n = DecodeRecord(rec, len, slots->values, kSqlMaxValues, nullptr, w.readColumns,
                               w.readColumnCount);
      if (n >= 0 && callback) callback(rowid, slots->values, n, context);
      delete slots;
      return n >= 0;
    }
    if (static_cast<int64_t>(key) < rowid) lo = mid + 1;
    else hi = mid - 1;
  }
  return true;
}

bool SeekRowidPage(ZSQLite& st, const ZSqlWalk& w, int32_t root, int64_t rowid, ZSqlRowCallback callback, void* context,
                   int32_t depth, KeyRange range) {
  bool ok = SeekRowidStep(st, w, root, rowid, callback, context, depth, range);
  if (!ok && st.FaultPage() == 0) st.SetFaultPage(root);
  return ok;
}

}  // namespace

bool ZSQLite::SeekRowid(const ZSqlWalk& walk, int32_t root, int64_t rowid, ZSqlRowCallback callback,
                        void* context) {
  faultPage = 0;
  bool ok = SeekRowidPage(*this, walk, root, rowid, callback, context, 0, KeyRange());
  if (!ok) NoteDamage(*this);
  return ok;
}

namespace {

// The index search. Each level checks its page against the separators its
// parent holds around it (first values only: `lower`, `upper`, either
// absent) and its entries' order, so a swapped or misdirected page fails
// rather than hide rows.
struct IndexSearch {
  ZSQLite* st;
  ZSqlWalk* walk;
  ZSqlIndexBounds bounds;
  const char* tableName;
  ZSqlRowCallback callback;
  void* context;
};

bool SearchIndexPage(IndexSearch& s, int32_t root, int32_t depth, const ZSqlValue* lower, const ZSqlValue* upper);

bool SearchIndexStep(IndexSearch& s, int32_t root, int32_t depth, const ZSqlValue* lower, const ZSqlValue* upper) {
  ZSQLite& st = *s.st;
  ZSqlWalk& w = *s.walk;
  if (depth > kSqlMaxDepth) return false;
  if (w.stop) return true;
  if (--w.scanBudget < 0) return false;  // more visits than pages: a cycle
  PageView v;
  if (!ViewPage(st, root, &v)) return false;
  RowSlots* slots = new RowSlots;
  bool ok = true;
  ZSqlValue previous;
  int64_t previousRowid = 0;
  bool have = false;
  if (v.type == kPageInteriorIndex) {
    bool done = false;
    ZSqlValue separator;  // the first value of the entry before the child
    bool hasSeparator = false;
    for (int32_t i = 0; i < v.cells && ok && !done; i++) {
      int32_t count = 0;
      if (!DecodeIndexCell(st, v, i, slots, &count) || !EntryInOrder(*slots, count, &previous, &previousRowid, &have) ||
          (lower != nullptr && CompareKeyValues(slots->values[0], *lower) < 0) ||
          (upper != nullptr && CompareKeyValues(slots->values[0], *upper) > 0)) {
        ok = false;
        break;
      }
      bool above = s.bounds.AboveLow(slots->values[0]);
      bool below = s.bounds.BelowHigh(slots->values[0]);
      if (above) {
        // The child's walk may decode over these slots' values: keep this
        // entry whole.
        ZSqlValue key = slots->values[0];
        ZSqlValue last = slots->values[count - 1];
        int32_t child = static_cast<int32_t>(Get32(v.data + CellOffset(v, i)));
        if (!SearchIndexPage(s, child, depth + 1, hasSeparator ? &separator : lower, &key)) { ok = false; break; }
        if (w.stop || !below) { done = true; break; }
        slots->values[0] = key;
        slots->values[count - 1] = last;
        // Within the bounds: `above` and `below` both hold.
        if (!DeliverEntry(st, w, *slots, count, s.tableName, s.callback, s.context)) { ok = false; break; }
        if (w.stop) { done = true; break; }
        separator = key;
      } else {
        separator = slots->values[0];
        if (!below) done = true;
      }
      hasSeparator = true;
    }
    if (ok && !done)
      ok = SearchIndexPage(s, static_cast<int32_t>(Get32(v.data + v.header + kSqlPageOffRightChild)), depth + 1,
                           hasSeparator ? &separator : lower, upper);
  } else if (v.type == kPageLeafIndex) {
    ok = LeafWithin(st, v, slots, lower, upper);
    int32_t first = 0;
    if (ok && s.bounds.low != nullptr) {
      int32_t lo = 0, hi = v.cells - 1;
      first = v.cells;
      while (lo <= hi && ok) {
        int32_t mid = lo + (hi - lo) / 2;
        int32_t count = 0;
        if (!DecodeIndexCell(st, v, mid, slots, &count)) { ok = false; break; }
        if (s.bounds.AboveLow(slots->values[0])) {
          first = mid;
          hi = mid - 1;
        } else {
          lo = mid + 1;
        }
      }
    }
    for (int32_t i = first; i < v.cells && ok; i++) {
      int32_t count = 0;
      if (!DecodeIndexCell(st, v, i, slots, &count) || !EntryInOrder(*slots, count, &previous, &previousRowid, &have)) {
        ok = false;
        break;
      }
      if (!s.bounds.BelowHigh(slots->values[0])) break;
      if (!DeliverEntry(st, w, *slots, count, s.tableName, s.callback, s.context)) { ok = false; break; }
      if (w.stop) break;
    }
  } else {
    ok = false;
  }
  delete slots;
  return ok;
}

bool SearchIndexPage(IndexSearch& s, int32_t root, int32_t depth, const ZSqlValue* lower, const ZSqlValue* upper) {
  bool ok = SearchIndexStep(s, root, depth, lower, upper);
  if (!ok && s.st->FaultPage() == 0) s.st->SetFaultPage(root);
  return ok;
}

}  // namespace

bool ZSqlIndexBounds::AboveLow(const ZSqlValue& x) const {
  if (low == nullptr) return true;
  int32_t c = CompareKeyValues(x, *low);
  return lowInclusive ? c >= 0 : c > 0;
}

bool ZSqlIndexBounds::BelowHigh(const ZSqlValue& x) const {
  if (high == nullptr) return true;
  int32_t c = CompareKeyValues(x, *high);
  return highInclusive ? c <= 0 : c < 0;
}

bool ZSqlIndexBounds::Empty() const {
  if (low == nullptr || high == nullptr) return false;
  int32_t c = CompareKeyValues(*low, *high);
  return c > 0 || (c == 0 && (!lowInclusive || !highInclusive));
}

bool ZSQLite::WalkIndexRange(ZSqlWalk& walk, int32_t root, const ZSqlIndexBounds& bounds, const char* tableName,
                             ZSqlRowCallback callback, void* context) {
  walk.stop = false;
  faultPage = 0;
  // Interior index pages may send the search down several children, so a
  // page cycle would branch without end: the same visit budget as a scan.
  StartScanBudget(*this, walk);
  IndexSearch s{this, &walk, bounds, tableName, callback, context};
  bool ok = SearchIndexPage(s, root, 0, nullptr, nullptr);
  if (!ok) NoteDamage(*this);
  return ok;
}

namespace {

// A count of an index tree's entries (the walk's null callback). An index
// walk checks no order, so a page of another tree put in place of one of
// this tree's would be counted unseen; sqlite3 keeps every leaf of a tree
// at one depth, which such a page at another level breaks.
struct EntryCount {
  int64_t* n;
  int32_t leafDepth = -1;
};

bool WalkEntriesPage(ZSQLite& st, ZSqlWalk& w, int32_t root, ZSqlRowCallback callback, void* context, int32_t depth);

bool WalkEntriesStep(ZSQLite& st, ZSqlWalk& w, int32_t root, ZSqlRowCallback callback, void* context, int32_t depth) {
  if (depth > kSqlMaxDepth) return false;
  if (w.stop) return true;
  if (--w.scanBudget < 0) return false;
  PageView v;
  if (!ViewPage(st, root, &v)) return false;
  if (v.type != kPageInteriorIndex && v.type != kPageLeafIndex) return false;
  EntryCount* counting = callback == nullptr ? static_cast<EntryCount*>(context) : nullptr;
  if (counting != nullptr && v.type == kPageLeafIndex) {
    if (counting->leafDepth >= 0 && counting->leafDepth != depth) return false;
    counting->leafDepth = depth;
    // The checks of the loop below, for most of the pages a count reads:
    // every cell pointer inside the page, every payload size possible.
    const int32_t arr = v.header + SqlPageHeaderSize(v.type);
    if (arr + kSqlCellPointerSize * static_cast<int64_t>(v.cells) > v.size) return false;
    const uint64_t most = FileBytes(st);
    for (int32_t i = 0; i < v.cells; i++) {
      const int32_t c = static_cast<int32_t>(Get16(v.data + arr + kSqlCellPointerSize * i));
      uint64_t payload = 0;
      if (c < 4 || c >= v.size || ReadVarintQuick(v.data + c, v.size - c, &payload) == 0 || payload > most)
        return false;
    }
    *counting->n += v.cells;
    return true;
  }
  RowSlots* slots = callback != nullptr ? new RowSlots : nullptr;
  bool ok = true;
  for (int32_t i = 0; i < v.cells && ok && !w.stop; i++) {
    if (v.type == kPageInteriorIndex) {
      int32_t c = CellOffset(v, i);
      if (c < 0 || c + 4 > v.size) { ok = false; break; }
      if (!WalkEntriesPage(st, w, static_cast<int32_t>(Get32(v.data + c)), callback, context, depth + 1)) {
        ok = false;
        break;
      }
      if (w.stop) break;
    }
    int32_t c = CellOffset(v, i);
    if (c < 0) { ok = false; break; }
    int32_t pos = c + (v.type == kPageInteriorIndex ? kSqlChildPointerSize : 0);
    if (pos >= v.size) { ok = false; break; }
    uint64_t payload = 0;
    int32_t k = ReadVarintQuick(v.data + pos, v.size - pos, &payload);
    if (k == 0 || payload > FileBytes(st)) { ok = false; break; }
    if (counting != nullptr) {  // the cell is checked, its record never read
      ++*counting->n;
      continue;
    }
    pos += k;
    ZByteArray spill;
    const uint8_t* rec = nullptr;
    int32_t len = 0;
    if (!PayloadSpan(st, v.data + pos, v.size - pos, static_cast<int64_t>(payload), true, spill, &rec, &len)) {
      ok = false;
      break;
    }
    bool truncated = false;
    int32_t n = DecodeRecord(rec, len, slots->values, kSqlMaxValues, &truncated);
    if (n < 0) { ok = false; break; }
    if (truncated) w.truncated = true;
    if (!callback(0, slots->values, n, context)) w.stop = true;
  }
  delete slots;
  if (ok && !w.stop && v.type == kPageInteriorIndex)
    ok = WalkEntriesPage(st, w, static_cast<int32_t>(Get32(v.data + v.header + kSqlPageOffRightChild)), callback, context,
                         depth + 1);
  return ok;
}

bool WalkEntriesPage(ZSQLite& st, ZSqlWalk& w, int32_t root, ZSqlRowCallback callback, void* context, int32_t depth) {
  bool ok = WalkEntriesStep(st, w, root, callback, context, depth);
  if (!ok && st.FaultPage() == 0) st.SetFaultPage(root);
  return ok;
}

}  // namespace

bool ZSQLite::WalkIndexEntries(ZSqlWalk& walk, int32_t root, ZSqlRowCallback callback, void* context) {
  walk.stop = false;
  walk.truncated = false;
  faultPage = 0;
  StartScanBudget(*this, walk);
  EntryCount count{static_cast<int64_t*>(context)};
  if (callback == nullptr) context = &count;
  bool ok = WalkEntriesPage(*this, walk, root, callback, context, 0);
  if (!ok) NoteDamage(*this);
  return ok;
}

namespace {

bool LoadSchemaRow(int64_t rowid, const ZSqlValue* values, int32_t count, void* ctx) {
  ZSQLite* st = static_cast<ZSQLite*>(ctx);
  if (st->SchemaCount() >= kSqlMaxSchema) {
    // The cache is full: the rest of the schema is not loaded, and changes
    // are refused so that a rebuild cannot drop it.
    ZSqlStateParts::Schema(*st).schemaTruncated = true;
    return false;
  }
  if (count <= 4) return true;
  ZSqlSchemaEntry& e = ZSqlStateParts::Schema(*st).schema[ZSqlStateParts::Schema(*st).schemaCount++];
  values[0].ToText(e.type);
  values[1].ToText(e.name);
  values[2].ToText(e.tbl_name);
  int64_t root = values[3].type == kSqlInteger ? values[3].integer
                 : values[3].type == kSqlReal ? values[3].ToInt64() : 0;
  e.rootpage = (root >= 0 && root <= 0x7FFFFFFF) ? static_cast<int32_t>(root) : 0;
  values[4].ToText(e.sql);
  e.rowid = rowid;
  return true;
}

}  // namespace

bool ZSQLite::Malformed(int32_t page) {
  // A page that could not be read from a file changed by another program is
  // not damage: the image is stale, not malformed.
  if (lazy != nullptr && lazy->failed) {
    lastError = lazy->error;
    return false;
  }
  faultPage = page;
  if (damagedPage == 0) damagedPage = page;
  lastError.Format("database disk image is malformed (page %d)", static_cast<int>(page));
  return false;
}

namespace {

// Pages read aside for the page-use check, a run at a time.
constexpr int32_t kCheckRunBytes = 1 << 20;

// The page-use check's pages: as GetPage gives them, except that pages of a
// lazily read file not read yet come from a run read aside, so that the
// check leaves the buffer as it found it.
struct CheckReader {
  ZSQLite* st;
  ZByteArray run;
  int32_t first = 0;
  int32_t count = 0;
};

const uint8_t* CheckPage(void* context, int32_t n) {
  CheckReader& r = *static_cast<CheckReader*>(context);
  ZSQLite& st = *r.st;
  // Pages past the database's end (a file grown in chunks) are never read.
  int64_t filePages = st.ImagePages() < st.PageCount() ? st.ImagePages() : st.PageCount();
  if (!st.ImageIsLazy() || st.WalPageCount() > 0 || n < 1 ||
      n > st.PageCount() || n > filePages || ZSqlStateParts::Pager(st).PageCached(n) || ZSqlStateParts::Pager(st).Edits().Find(n) != nullptr)
    return st.GetPage(n, nullptr);
  if (n < r.first || n >= r.first + r.count) {
    int32_t want = kCheckRunBytes / st.PageSize() > 0 ? kCheckRunBytes / st.PageSize() : 1;
    int32_t count = filePages - n + 1 < want ? static_cast<int32_t>(filePages - n + 1) : want;
    r.count = 0;
    if (!ZSqlStateParts::Pager(st).ReadPagesAside(n, count, r.run)) return nullptr;
    r.first = n;
    r.count = count;
  }
  return r.run.Data() + static_cast<int64_t>(n - r.first) * st.PageSize();
}

}  // namespace

namespace {
std::atomic<int64_t> gPageUseChecks{0};
}  // namespace

int64_t ZSQLite::PageUseChecksRun() { return gPageUseChecks.load(); }

bool ZSQLite::EnsurePagesChecked() {
  if (pagesChecked) return true;
  // The image is the file as read, and nobody wrote the file since: a
  // verdict on the file as it stands is a verdict on this image.
  ZFileChangeStamp stamp;
  bool asRead = conn_ != nullptr && walPageCount == 0 && changeSerial == readSerial_ &&
                conn_->UnwrittenSinceRemembered(&stamp);
  if (!asRead || !SqlFileWasChecked(stamp, fileSeenCounter)) {
    if (!CheckFreelist() || !CheckPageUse()) return false;
    if (asRead) SqlNoteCheckedFile(stamp, fileSeenCounter);
  }
  pagesChecked = true;
  checkedSerial_ = changeSerial;
  return true;
}

bool ZSQLite::CheckPageUse() {
  gPageUseChecks.fetch_add(1);
  faultPage = 0;
  CheckReader reader;
  reader.st = this;
  ZSqlPageUse use;
  if (!use.Init(pageCount, pageSize, usableSize, CheckPage, &reader)) return false;
  // One pass over the pages in file order, keeping only their pointers.
  for (int32_t n = 1; n <= pageCount; n++) use.Record(n, CheckPage(&reader, n));
  bool ok = use.MarkTree(1, 1);
  for (int32_t i = 0; ok && i < schemaCount; i++)
    if (schema[i].rootpage > 0) ok = use.MarkTree(static_cast<uint32_t>(schema[i].rootpage), 1);
  if (ok) {
    // The freelist (CheckFreelist has checked its shape).
    const uint8_t* first = GetPage(1, nullptr);
    uint32_t trunk = first != nullptr ? Get32(first + 32) : 0;
    while (ok && trunk != 0) {
      ok = use.MarkPage(trunk);
      if (!ok) break;
      const uint8_t* t = CheckPage(&reader, static_cast<int32_t>(trunk));
      if (t == nullptr) {
        use.faultPage = static_cast<int32_t>(trunk);
        ok = false;
        break;
      }
      uint32_t leaves = Get32(t + 4);
      for (uint32_t k = 0; ok && k < leaves; k++) ok = use.MarkPage(Get32(t + 8 + 4 * k));
      if (!ok && use.faultPage == 0) use.faultPage = static_cast<int32_t>(trunk);
      trunk = Get32(t);
    }
  }
  faultPage = use.faultPage;
  if (use.outOfMemory) return false;
  if (ok) {
    // The page holding byte 2^30 is sqlite3's lock page: never used.
    faultPage = use.FirstUnused(kSqlPendingByte / pageSize + 1);
    ok = faultPage == 0;
  }
  if (!ok) Malformed(faultPage != 0 ? faultPage : 1);
  return ok;
}

bool ZSQLite::CheckFreelist() {
  faultPage = 0;
  int32_t off = 0;
  const uint8_t* first = GetPage(1, &off);
  if (first == nullptr) return false;
  // Header bytes 32..35: the first trunk page; 36..39: pages on the list.
  uint32_t trunk = Get32(first + 32);
  uint32_t total = Get32(first + 36);
  uint32_t room = static_cast<uint32_t>(usableSize) / 4 - 2;  // leaf numbers a trunk page holds
  int64_t seen = 0;
  int32_t from = 1;  // the page holding the pointer being followed
  bool ok = total <= static_cast<uint32_t>(pageCount);
  while (ok && trunk != 0) {
    // Each trunk counts, so a loop runs past the header's count and ends.
    const uint8_t* t = trunk >= 2 && trunk <= static_cast<uint32_t>(pageCount)
                           ? GetPage(static_cast<int32_t>(trunk), nullptr)
                           : nullptr;
    if (t == nullptr || seen >= static_cast<int64_t>(total)) {
      ok = false;
      break;
    }
    from = static_cast<int32_t>(trunk);
    uint32_t leaves = Get32(t + 4);
    if (leaves > room || seen + 1 + leaves > static_cast<int64_t>(total)) {
      ok = false;
      break;
    }
    for (uint32_t i = 0; i < leaves && ok; i++) {
      uint32_t leaf = Get32(t + 8 + 4 * i);
      ok = leaf >= 2 && leaf <= static_cast<uint32_t>(pageCount);
    }
    seen += 1 + leaves;
    trunk = Get32(t);
  }
  if (ok && seen == static_cast<int64_t>(total)) return true;
  return Malformed(from);
}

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
  ZSqlWalk walk;
  return WalkTable(walk, 1, LoadSchemaRow, this);
}

}  // namespace zulvar
