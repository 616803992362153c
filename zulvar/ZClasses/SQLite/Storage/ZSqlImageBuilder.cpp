// Bulk-loading B-trees into a new image (see ZSqlImageBuilder.h).
//
// Pages written (big-endian; header at 100 on page 1, else 0):
//   0 type, 1-2 first freeblock (0), 3-4 cells, 5-6 content start (65536
//   as 0), 7 fragmented bytes (0), 8-11 right-most child (interior only);
//   cell pointers at 8 (leaf) or 12 (interior). Cells are placed from the
//   end of the usable area downwards in order, so the first cell lies
//   highest. No freeblocks, no fragments, no freelist.
#include "ZClasses/SQLite/Storage/ZSQLite.h"
#include "ZClasses/SQLite/Storage/ZSqlImageBuilder.h"

#include <cstring>
#include <new>

#include "ZClasses/Core/ZAlloc.h"
#include "ZClasses/SQLite/Storage/ZSqlFormat.h"
#include "ZClasses/SQLite/Storage/ZSqlRecord.h"
#include "ZClasses/SQLite/Storage/ZSqlSchemaCache.h"
#include "ZClasses/SQLite/Storage/ZSqlSchemaText.h"
#include "ZClasses/SQLite/Storage/ZSqlSorter.h"
#include "ZClasses/SQLite/Storage/ZSqlValueOrder.h"

namespace zulvar {

namespace {

constexpr int64_t kMaxImageBytes = 0x3FFFFFFF;

// Cells of one level waiting to be packed into pages, in one arena.
struct CellList {
  struct Ref {
    int64_t offset;
    int32_t length;
    int64_t key;  // rowid (table cells)
  };
  uint8_t* arena = nullptr;
  int64_t used = 0, cap = 0;
  Ref* refs = nullptr;
  int32_t count = 0, capacity = 0;

  ~CellList() {
    ZFree(arena);
    ZFree(refs);
  }
  bool Add(const uint8_t* p, int32_t len, int64_t key) {
    if (used + len > cap) {
      int64_t n = cap ? cap * 2 : 4096;
      while (n < used + len) n *= 2;
      uint8_t* a = static_cast<uint8_t*>(ZRealloc(arena, static_cast<size_t>(n)));
      if (a == nullptr) return false;
      arena = a;
      cap = n;
    }
    if (count == capacity) {
      int32_t n = capacity ? capacity * 2 : 64;
      if (n <= capacity) return false;
      Ref* r = static_cast<Ref*>(ZRealloc(refs, sizeof(Ref) * static_cast<size_t>(n)));
      if (r == nullptr) return false;
      refs = r;
      capacity = n;
    }
    memcpy(arena + used, p, static_cast<size_t>(len));
    refs[count++] = Ref{used, len, key};
    used += len;
    return true;
  }
  const uint8_t* Bytes(int32_t i) const { return arena + refs[i].offset; }
  void Reset() {
    used = 0;
    count = 0;
  }
};

// Whether one more cell of `length` bytes fits on a page holding `placed`
// cells whose content starts at `content`, under a page header of
// `headerSize` bytes: the pointer array, grown by one, must stay below the
// content.
bool CellFits(int32_t content, int32_t length, int32_t placed, int32_t headerSize) {
  return content - length >= headerSize + kSqlCellPointerSize * (placed + 1);
}

// The end of the run of cells from `from` that fills one leaf page (at
// least one cell, whatever its size).
int32_t FillLeaf(const CellList& cells, int32_t from, int32_t usableSize) {
  int32_t content = usableSize, j = from;
  while (j < cells.count) {
    int32_t length = cells.refs[j].length;
    if (j > from && !CellFits(content, length, j - from, kSqlLeafHeaderSize)) break;
    content -= length;
    j++;
  }
  return j;
}

// Builds one cell into `out` (a scratch buffer of at least 9+9+U bytes +
// 4); returns its length or -1.
int32_t BuildCell(ZPageBuilder& b, bool withRowid, int64_t rowid, const uint8_t* payload,
                  int32_t P, bool isIndex, uint8_t* out) {
  int64_t U = b.usableSize;
  int64_t local = SqlLocalSize(U, P, isIndex);
  int32_t n = WriteVarint(out, static_cast<uint64_t>(P));
  if (withRowid) n += WriteVarint(out + n, static_cast<uint64_t>(rowid));
  memcpy(out + n, payload, static_cast<size_t>(local));
  n += static_cast<int32_t>(local);
  if (local < P) {
    // The rest goes to overflow pages allocated one after another.
    int64_t pos = local;
    int32_t first = 0, prev = 0;
    while (pos < P) {
      int32_t pg = b.AllocPage();
      if (pg == 0) return -1;
      if (prev) Put32(b.Page(prev), static_cast<uint32_t>(pg));
      else first = pg;
      int64_t room = U - kSqlOverflowPointerSize;
      int64_t take = P - pos < room ? P - pos : room;
      memcpy(b.Page(pg) + kSqlOverflowPointerSize, payload + pos, static_cast<size_t>(take));
      pos += take;
      prev = pg;
    }
    Put32(out + n, static_cast<uint32_t>(first));
    n += kSqlOverflowPointerSize;
  }
  return n;
}

// Writes cells [from, to) of `cells` into page `pg` as a page of `type`.
void WritePage(ZPageBuilder& b, int32_t pg, uint8_t type, const CellList& cells, int32_t from,
               int32_t to, int32_t rightChild) {
  uint8_t* p = b.Page(pg);
  int32_t hdr = pg == 1 ? kSqlHeaderSize : 0;
  bool interior = type == kPageInteriorIndex || type == kPageInteriorTable;
  int32_t ptr = hdr + (interior ? kSqlInteriorHeaderSize : kSqlLeafHeaderSize);
  int32_t content = b.usableSize;
  for (int32_t i = from; i < to; i++) {
    int32_t len = cells.refs[i].length;
    content -= len;
    memcpy(p + content, cells.Bytes(i), static_cast<size_t>(len));
    Put16(p + ptr, static_cast<uint32_t>(content));
    ptr += kSqlCellPointerSize;
  }
  p[hdr] = type;
  Put16(p + hdr + kSqlPageOffFreeblock, 0);
  Put16(p + hdr + kSqlPageOffCellCount, static_cast<uint32_t>(to - from));
  Put16(p + hdr + kSqlPageOffContent, content == 65536 ? 0 : static_cast<uint32_t>(content));
  p[hdr + kSqlPageOffFragmented] = 0;
  if (interior) Put32(p + hdr + kSqlPageOffRightChild, static_cast<uint32_t>(rightChild));
}

// Children of one level of a tree being built.
struct NodeList {
  int32_t* pages = nullptr;
  int64_t* keys = nullptr;
  int32_t count = 0, capacity = 0;
  ~NodeList() {
    ZFree(pages);
    ZFree(keys);
  }
  bool Add(int32_t page, int64_t key) {
    if (count == capacity) {
      int32_t n = capacity ? capacity * 2 : 64;
      int32_t* p = static_cast<int32_t*>(ZRealloc(pages, sizeof(int32_t) * static_cast<size_t>(n)));
      if (p == nullptr) return false;
      pages = p;
      int64_t* k = static_cast<int64_t*>(ZRealloc(keys, sizeof(int64_t) * static_cast<size_t>(n)));
      if (k == nullptr) return false;
      keys = k;
      capacity = n;
    }
    pages[count] = page;
    keys[count] = key;
    count++;
    return true;
  }
  void Swap(NodeList& o) {
    NodeList t;
    t.pages = pages; t.keys = keys; t.count = count; t.capacity = capacity;
    pages = o.pages; keys = o.keys; count = o.count; capacity = o.capacity;
    o.pages = t.pages; o.keys = t.keys; o.count = t.count; o.capacity = t.capacity;
    t.pages = nullptr; t.keys = nullptr;
  }
};

// Interior table cell {child, key}.
int32_t InteriorTableCell(uint8_t* out, int32_t child, int64_t key) {
  Put32(out, static_cast<uint32_t>(child));
  return kSqlChildPointerSize + WriteVarint(out + kSqlChildPointerSize, static_cast<uint64_t>(key));
}

}  // namespace

ZPageBuilder::~ZPageBuilder() { ZFree(data); }

bool RowKeepsColumnTypes(const ZSqlTableDef& def, int32_t rowidColumn, const ZSqlValue* row, int32_t count) {
  for (int32_t c = 0; c < def.columnCount; c++) {
    if (c == rowidColumn) continue;
    uint8_t vt = c < count ? row[c].type : static_cast<uint8_t>(kSqlNull);
    if (def.columns[c].notNull && vt == kSqlNull) return false;
    if (!def.strict || vt == kSqlNull) continue;
    const char* type = def.columns[c].type.Data();
    if (SqlNameEqualsNoCase(type, "any")) continue;
    bool ok = true;
    if (SqlNameEqualsNoCase(type, "int") || SqlNameEqualsNoCase(type, "integer")) ok = vt == kSqlInteger;
    else if (SqlNameEqualsNoCase(type, "real")) ok = vt == kSqlInteger || vt == kSqlReal;
    else if (SqlNameEqualsNoCase(type, "text")) ok = vt == kSqlText;
    else if (SqlNameEqualsNoCase(type, "blob")) ok = vt == kSqlBlob;
    if (!ok) return false;
  }
  return true;
}

int32_t ZPageBuilder::AllocPage() {
  if (source != nullptr) return source->Alloc();
  if (pageCount == capacity) {
    int64_t n = capacity ? static_cast<int64_t>(capacity) * 2 : 16;
    if (n * pageSize > kMaxImageBytes) {
      // Grow to what still fits the limit.
      n = kMaxImageBytes / pageSize;
      if (n <= capacity) return 0;
    }
    uint8_t* d = static_cast<uint8_t*>(ZRealloc(data, static_cast<size_t>(n * pageSize)));
    if (d == nullptr) return 0;
    data = d;
    capacity = static_cast<int32_t>(n);
  }
  pageCount++;
  memset(Page(pageCount), 0, static_cast<size_t>(pageSize));
  return pageCount;
}

bool WriteCell(ZPageBuilder& b, bool withRowid, int64_t rowid, const ZByteArray& payload,
               bool isIndex, ZByteArray& cell) {
  uint8_t* tmp = static_cast<uint8_t*>(ZAlloc(static_cast<size_t>(b.usableSize) + 32));
  if (tmp == nullptr) return false;
  int32_t n = BuildCell(b, withRowid, rowid, payload.Data(), payload.Size(),
                        isIndex, tmp);
  if (n >= 0) cell = ZByteArray(tmp, n);
  ZFree(tmp);
  return n >= 0;
}

int32_t BuildTableTree(ZPageBuilder& b, const ZSqlStoredRow* rows, int32_t rowCount,
                       bool rootOnPage1, int32_t rowidColumn) {
  int32_t hdr1 = rootOnPage1 ? kSqlHeaderSize : 0;
  if (rowCount == 0) {
    int32_t root = rootOnPage1 ? 1 : b.AllocPage();
    if (root == 0) return 0;
    CellList none;
    WritePage(b, root, kPageLeafTable, none, 0, 0, 0);
    return root;
  }
  // Every row becomes a leaf cell; overflow pages come first.
  CellList cells;
  uint8_t* tmp = static_cast<uint8_t*>(ZAlloc(static_cast<size_t>(b.usableSize) + 32));
  if (tmp == nullptr) return 0;
  int64_t total = 0;
  for (int32_t i = 0; i < rowCount; i++) {
    ZByteArray rec;
    // The rowid column's value is the rowid itself: the record holds NULL.
    ZSqlValue* alias = rowidColumn >= 0 && rowidColumn < rows[i].valueCount ? &rows[i].values[rowidColumn] : nullptr;
    ZSqlValue kept;
    if (alias != nullptr) {
      kept = *alias;
      alias->Clear();
    }
    bool encoded = EncodeRecord(rows[i].values, rows[i].valueCount, rec);
    if (alias != nullptr) *alias = kept;
    if (!encoded) { ZFree(tmp); return 0; }
    int32_t n = BuildCell(b, true, rows[i].rowid, rec.Data(), rec.Size(), false, tmp);
    if (n < 0 || !cells.Add(tmp, n, rows[i].rowid)) { ZFree(tmp); return 0; }
    total += n;
  }
  ZFree(tmp);
  if (hdr1 + kSqlLeafHeaderSize + kSqlCellPointerSize * static_cast<int64_t>(rowCount) + total <= b.usableSize) {
    int32_t root = rootOnPage1 ? 1 : b.AllocPage();
    if (root == 0) return 0;
    WritePage(b, root, kPageLeafTable, cells, 0, rowCount, 0);
    return root;
  }
  // Leaves in rowid order; each leaf's key is its last rowid.
  NodeList level;
  for (int32_t i = 0; i < rowCount;) {
    int32_t j = FillLeaf(cells, i, b.usableSize);
    int32_t pg = b.AllocPage();
    if (pg == 0) return 0;
    WritePage(b, pg, kPageLeafTable, cells, i, j, 0);
    if (!level.Add(pg, cells.refs[j - 1].key)) return 0;
    i = j;
  }
  uint8_t cellBuf[16];
  while (true) {
    int32_t nodes = level.count;
    int64_t need = hdr1 + kSqlInteriorHeaderSize + kSqlCellPointerSize * static_cast<int64_t>(nodes - 1);
    for (int32_t i = 0; i + 1 < nodes; i++)
      need += kSqlChildPointerSize + VarintLength(static_cast<uint64_t>(level.keys[i]));
    if (need <= b.usableSize) {
      if (nodes == 1 && !rootOnPage1) return level.pages[0];
      int32_t root = rootOnPage1 ? 1 : b.AllocPage();
      if (root == 0) return 0;
      CellList ic;
      for (int32_t i = 0; i + 1 < nodes; i++) {
        int32_t n = InteriorTableCell(cellBuf, level.pages[i], level.keys[i]);
        if (!ic.Add(cellBuf, n, level.keys[i])) return 0;
      }
      WritePage(b, root, kPageInteriorTable, ic, 0, ic.count, level.pages[nodes - 1]);
      return root;
    }
    // A new level of interior pages.
    NodeList upper;
    for (int32_t j = 0; j < nodes;) {
      CellList ic;
      int32_t content = b.usableSize;
      while (true) {
        int32_t n = InteriorTableCell(cellBuf, level.pages[j], level.keys[j]);
        bool last = j == nodes - 1;
        bool stopHere = last;
        if (!stopHere && ic.count > 0 &&
            (!CellFits(content, n, ic.count, kSqlInteriorHeaderSize) || nodes - j == 3))
          stopHere = true;
        if (stopHere) break;
        if (!ic.Add(cellBuf, n, level.keys[j])) return 0;
        content -= n;
        j++;
      }
      int32_t pg = b.AllocPage();
      if (pg == 0) return 0;
      WritePage(b, pg, kPageInteriorTable, ic, 0, ic.count, level.pages[j]);
      if (!upper.Add(pg, level.keys[j])) return 0;
      j++;
    }
    level.Swap(upper);
  }
}

namespace {

// The key of a row for an index: its value at a column position, with the
// rowid standing in for the rowid column and NULL beyond its values.
const ZSqlValue& KeyValue(const ZSqlTableRows& t, int32_t row, int32_t col, const ZSqlValue& null,
                          ZSqlValue& rowidTmp) {
  const ZSqlStoredRow& r = t.rows[row];
  if (col == t.rowidColumn) {
    rowidTmp.type = kSqlInteger;
    rowidTmp.integer = r.rowid;
    return rowidTmp;
  }
  if (col >= r.valueCount) return null;
  return r.values[col];
}

struct IndexSortContext {
  const ZSqlTableRows* table;
  const int32_t* cols;
  int32_t colCount;
  const bool* desc;          // may be null
  const int8_t* collation;   // may be null (all binary)
};

int32_t CompareRows(const IndexSortContext& c, int32_t a, int32_t b) {
  ZSqlValue null, ta, tb;
  for (int32_t k = 0; k < c.colCount; k++) {
    int32_t r = CompareKeyNullsFirst(KeyValue(*c.table, a, c.cols[k], null, ta),
                                     KeyValue(*c.table, b, c.cols[k], null, tb), c.collation ? c.collation[k] : 0);
    if (r != 0) return (c.desc && c.desc[k]) ? -r : r;
  }
  int64_t ra = c.table->rows[a].rowid, rb = c.table->rows[b].rowid;
  return ra < rb ? -1 : (ra > rb ? 1 : 0);
}

// Stable bottom-up merge sort of row positions.
bool SortRows(const IndexSortContext& c, int32_t* order, int32_t n) {
  int32_t* tmp = static_cast<int32_t*>(ZAlloc(sizeof(int32_t) * static_cast<size_t>(n > 0 ? n : 1)));
  if (tmp == nullptr) return false;
  int32_t* src = order;
  int32_t* dst = tmp;
  for (int32_t width = 1; width < n; width *= 2) {
    for (int32_t lo = 0; lo < n; lo += 2 * width) {
      int32_t mid = lo + width < n ? lo + width : n;
      int32_t hi = lo + 2 * width < n ? lo + 2 * width : n;
      int32_t i = lo, j = mid, k = lo;
      while (i < mid && j < hi) dst[k++] = CompareRows(c, src[j], src[i]) < 0 ? src[j++] : src[i++];
      while (i < mid) dst[k++] = src[i++];
      while (j < hi) dst[k++] = src[j++];
    }
    int32_t* t = src;
    src = dst;
    dst = t;
  }
  if (src != order) memcpy(order, src, sizeof(int32_t) * static_cast<size_t>(n));
  ZFree(tmp);
  return true;
}

}  // namespace

namespace {

// An index without entries: one empty leaf as its root, 0 on failure.
int32_t EmptyIndexRoot(ZPageBuilder& b) {
  int32_t root = b.AllocPage();
  if (root == 0) return 0;
  CellList none;
  WritePage(b, root, kPageLeafIndex, none, 0, 0, 0);
  return root;
}

// The interior levels over index leaves: cells {child, divider}, the last
// child as right-most, level upon level until one page holds them. Returns
// the root page, 0 on failure.
int32_t PackIndexInterior(ZPageBuilder& b, NodeList& children, CellList& dividers) {
  uint8_t* cellTmp = static_cast<uint8_t*>(ZAlloc(static_cast<size_t>(b.usableSize) + 32));
  if (cellTmp == nullptr) return 0;
  while (true) {
    int32_t nodes = children.count;
    int64_t need = kSqlInteriorHeaderSize + kSqlCellPointerSize * static_cast<int64_t>(nodes - 1);
    for (int32_t i = 0; i + 1 < nodes; i++) need += kSqlChildPointerSize + dividers.refs[i].length;
    if (need <= b.usableSize) {
      int32_t root = b.AllocPage();
      if (root == 0) { ZFree(cellTmp); return 0; }
      CellList ic;
      for (int32_t i = 0; i + 1 < nodes; i++) {
        Put32(cellTmp, static_cast<uint32_t>(children.pages[i]));
        memcpy(cellTmp + kSqlChildPointerSize, dividers.Bytes(i), static_cast<size_t>(dividers.refs[i].length));
        if (!ic.Add(cellTmp, kSqlChildPointerSize + dividers.refs[i].length, 0)) { ZFree(cellTmp); return 0; }
      }
      WritePage(b, root, kPageInteriorIndex, ic, 0, ic.count, children.pages[nodes - 1]);
      ZFree(cellTmp);
      return root;
    }
    NodeList upperChildren;
    CellList upperDividers;
    for (int32_t j = 0; j < nodes;) {
      // Children j..stop-1 become cells, child `stop` the right-most.
      int32_t content = b.usableSize, k = 0, s = j;
      while (s < nodes - 1) {
        int32_t len = kSqlChildPointerSize + dividers.refs[s].length;
        if (k > 0 && !CellFits(content, len, k, kSqlInteriorHeaderSize)) break;
        content -= len;
        k++;
        s++;
      }
      // Never leave a single child for the next page.
      if (s == nodes - 2 && k > 1) s--;
      CellList ic;
      for (int32_t i = j; i < s; i++) {
        Put32(cellTmp, static_cast<uint32_t>(children.pages[i]));
        memcpy(cellTmp + kSqlChildPointerSize, dividers.Bytes(i), static_cast<size_t>(dividers.refs[i].length));
        if (!ic.Add(cellTmp, kSqlChildPointerSize + dividers.refs[i].length, 0)) { ZFree(cellTmp); return 0; }
      }
      int32_t pg = b.AllocPage();
      if (pg == 0) { ZFree(cellTmp); return 0; }
      WritePage(b, pg, kPageInteriorIndex, ic, 0, ic.count, children.pages[s]);
      if (!upperChildren.Add(pg, 0)) { ZFree(cellTmp); return 0; }
      if (s < nodes - 1 &&
          !upperDividers.Add(dividers.Bytes(s), dividers.refs[s].length, 0)) { ZFree(cellTmp); return 0; }
      j = s + 1;
    }
    children.Swap(upperChildren);
    // Move the new dividers into place.
    dividers.Reset();
    for (int32_t i = 0; i < upperDividers.count; i++)
      if (!dividers.Add(upperDividers.Bytes(i), upperDividers.refs[i].length, 0)) { ZFree(cellTmp); return 0; }
  }
}

// Packs index cells, already in key order, into a tree: leaves, then as
// many interior levels as needed. Returns the root page, 0 on failure.
int32_t PackIndexCells(ZPageBuilder& b, const CellList& cells, int64_t total) {
  int32_t n = cells.count;
  if (n == 0) return EmptyIndexRoot(b);
  if (kSqlLeafHeaderSize + kSqlCellPointerSize * static_cast<int64_t>(n) + total <= b.usableSize) {
    int32_t root = b.AllocPage();
    if (root == 0) return 0;
    WritePage(b, root, kPageLeafIndex, cells, 0, n, 0);
    return root;
  }

  // Leaves; the entry after each leaf (but the last) becomes a divider in
  // the level above. A leaf never stays empty: when the divider would be
  // the last entry, the leaf gives up its own last entry instead.
  NodeList children;
  CellList dividers;  // divider i lies between children i and i + 1
  for (int32_t i = 0; i < n;) {
    int32_t j = FillLeaf(cells, i, b.usableSize);
    if (j == n - 1 && j - i > 1) j--;  // keep an entry for the next leaf
    int32_t pg = b.AllocPage();
    if (pg == 0) return 0;
    WritePage(b, pg, kPageLeafIndex, cells, i, j, 0);
    if (!children.Add(pg, 0)) return 0;
    if (j < n) {
      if (!dividers.Add(cells.Bytes(j), cells.refs[j].length, 0)) return 0;
      i = j + 1;
    } else {
      i = j;
    }
  }
  return PackIndexInterior(b, children, dividers);
}

// The same tree as PackIndexCells from `n` cells of `total` bytes that come
// one by one from a sequence: a leaf's worth is held at a time.
int32_t PackIndexCellStream(ZPageBuilder& b, ZSqlSorter& cells, int32_t n, int64_t total) {
  if (n == 0) return EmptyIndexRoot(b);
  const uint8_t* p = nullptr;
  int32_t len = 0;
  CellList window;  // cells from `i` on
  int64_t windowBytes = 0;
  int32_t read = 0;
  auto load = [&](int64_t until) {
    while (read < n && windowBytes <= until) {
      if (!cells.Next(&p, &len) || !window.Add(p, len, 0)) return false;
      windowBytes += len;
      read++;
    }
    return true;
  };
  if (kSqlLeafHeaderSize + kSqlCellPointerSize * static_cast<int64_t>(n) + total <= b.usableSize) {
    if (!load(INT64_MAX) || window.count != n) return 0;
    int32_t root = b.AllocPage();
    if (root == 0) return 0;
    WritePage(b, root, kPageLeafIndex, window, 0, n, 0);
    return root;
  }
  NodeList children;
  CellList dividers;
  for (int32_t i = 0; i < n;) {
    // More than a page's worth held: the leaf ends inside the window.
    if (!load(b.usableSize)) return 0;
    int32_t j = i + FillLeaf(window, 0, b.usableSize);
    if (j == n - 1 && j - i > 1) j--;
    int32_t pg = b.AllocPage();
    if (pg == 0) return 0;
    WritePage(b, pg, kPageLeafIndex, window, 0, j - i, 0);
    if (!children.Add(pg, 0)) return 0;
    int32_t used = j - i;
    if (j < n) {
      if (!dividers.Add(window.Bytes(used), window.refs[used].length, 0)) return 0;
      used++;
    }
    CellList left;
    int64_t leftBytes = 0;
    for (int32_t k = used; k < window.count; k++) {
      if (!left.Add(window.Bytes(k), window.refs[k].length, 0)) return 0;
      leftBytes += window.refs[k].length;
    }
    window.Reset();
    for (int32_t k = 0; k < left.count; k++)
      if (!window.Add(left.Bytes(k), left.refs[k].length, 0)) return 0;
    windowBytes = leftBytes;
    i += used;
  }
  if (read != n) return 0;
  return PackIndexInterior(b, children, dividers);
}

// One value of a record being read: its storage class and where it is.
struct RecordField {
  uint8_t type = kSqlNull;
  int64_t integer = 0;
  double real = 0.0;
  const uint8_t* bytes = nullptr;
  int32_t length = 0;
};

// Reads the body of serial type st at *d; false past the record.
bool FieldBody(const uint8_t* rec, int32_t n, uint64_t st, int32_t* d, RecordField* f) {
  *f = RecordField();
  static const int32_t kIntBytes[7] = {0, 1, 2, 3, 4, 6, 8};
  if (st >= 1 && st <= 6) {
    int32_t w = kIntBytes[st];
    if (*d + w > n) return false;
    uint64_t v = (rec[*d] & 0x80) ? ~static_cast<uint64_t>(0) : 0;
    for (int32_t k = 0; k < w; k++) v = (v << 8) | rec[*d + k];
    f->type = kSqlInteger;
    f->integer = static_cast<int64_t>(v);
    *d += w;
  } else if (st == 7) {
    if (*d + 8 > n) return false;
    uint64_t v = 0;
    for (int32_t k = 0; k < 8; k++) v = (v << 8) | rec[*d + k];
    f->type = kSqlReal;
    memcpy(&f->real, &v, sizeof v);
    *d += 8;
  } else if (st == 8 || st == 9) {
    f->type = kSqlInteger;
    f->integer = st == 9 ? 1 : 0;
  } else if (st >= 12) {
    uint64_t w = (st - 12) / 2;
    if (w > static_cast<uint64_t>(n - *d)) return false;
    f->type = (st & 1) ? kSqlText : kSqlBlob;
    f->bytes = rec + *d;
    f->length = static_cast<int32_t>(w);
    *d += f->length;
  }
  return true;
}

// Reads the serial type at *h and the body at *d; false past the record.
bool NextField(const uint8_t* rec, int32_t n, int32_t headerEnd, int32_t* h, int32_t* d, RecordField* f) {
  uint64_t st = 0;
  if (*h >= headerEnd) return false;
  int32_t used = ReadVarintQuick(rec + *h, headerEnd - *h, &st);
  if (used == 0) return false;
  *h += used;
  return FieldBody(rec, n, st, d, f);
}

// Two values in the order of CompareKeyNullsFirst: NULL, numbers, texts
// (under the collation), blobs.
int32_t CompareFields(const RecordField& a, const RecordField& b, int8_t collation) {
  auto rank = [](uint8_t t) { return t == kSqlNull ? 0 : (t == kSqlText ? 2 : (t == kSqlBlob ? 3 : 1)); };
  int32_t ra = rank(a.type), rb = rank(b.type);
  if (ra != rb) return ra < rb ? -1 : 1;
  if (ra == 0) return 0;
  if (a.type == kSqlInteger && b.type == kSqlInteger) return a.integer < b.integer ? -1 : (a.integer > b.integer ? 1 : 0);
  if (a.type == kSqlReal && b.type == kSqlReal && a.real == a.real && b.real == b.real) {
    return a.real < b.real ? -1 : (a.real > b.real ? 1 : 0);
  }
  if (ra == 1) {
    ZSqlValue va, vb;
    va.type = a.type;
    va.integer = a.integer;
    va.real = a.real;
    vb.type = b.type;
    vb.integer = b.integer;
    vb.real = b.real;
    return CompareKeyValues(va, vb);
  }
  return CompareTextBytes(a.bytes, a.length, b.bytes, b.length, ra == 2 ? collation : kCollateBinary);
}

// Compares the first `fields` values of two entry records under the
// index's order; *hasNull tells whether a NULL was among equal keys.
int32_t CompareEntryFields(const uint8_t* a, int32_t na, const uint8_t* b, int32_t nb, const ZSqlIndexOrder& o,
                           int32_t fields, bool* hasNull) {
  uint64_t ha = 0, hb = 0;
  int32_t pa = ReadVarintQuick(a, na, &ha), pb = ReadVarintQuick(b, nb, &hb);
  if (pa == 0 || pb == 0 || ha > static_cast<uint64_t>(na) || hb > static_cast<uint64_t>(nb)) return na < nb ? -1 : 1;
  int32_t da = static_cast<int32_t>(ha), db = static_cast<int32_t>(hb);
  for (int32_t k = 0; k < fields; k++) {
    RecordField fa, fb;
    bool ga = NextField(a, na, static_cast<int32_t>(ha), &pa, &da, &fa);
    bool gb = NextField(b, nb, static_cast<int32_t>(hb), &pb, &db, &fb);
    if (!ga || !gb) return ga == gb ? 0 : (ga ? 1 : -1);
    if (hasNull != nullptr && (fa.type == kSqlNull || fb.type == kSqlNull)) *hasNull = true;
    bool isKey = k < o.keyCount;
    int32_t r = CompareFields(fa, fb, isKey && o.collation ? o.collation[k] : kCollateBinary);
    if (r != 0) return (isKey && o.desc && o.desc[k]) ? -r : r;
  }
  return 0;
}

// Body bytes of the serial types below 0x80 (the one-byte ones).
struct ShortSerialSizes {
  uint8_t size[0x80];
  constexpr ShortSerialSizes() : size() {
    const uint8_t kFixed[12] = {0, 1, 2, 3, 4, 6, 8, 8, 0, 0, 0, 0};
    for (int32_t t = 0; t < 0x80; t++) size[t] = t < 12 ? kFixed[t] : static_cast<uint8_t>((t - 12) / 2);
  }
};
constexpr ShortSerialSizes kShortSerialSizes;

inline uint64_t BigEndian64(const uint8_t* p) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  uint64_t w;
  memcpy(&w, p, 8);
  return __builtin_bswap64(w);
#else
  uint64_t v = 0;
  for (int32_t k = 0; k < 8; k++) v = (v << 8) | p[k];
  return v;
#endif
}

// The integer of serial type 1..6 (big-endian two's complement of 1, 2, 3,
// 4, 6 or 8 bytes), 8 or 9; p holds at least the type's body size.
inline int64_t SerialInteger(uint8_t st, const uint8_t* p) {
  constexpr int32_t kWidths[7] = {0, 1, 2, 3, 4, 6, 8};
  if (st >= 1 && st <= 6) return SqlBigEndianInteger(p, kWidths[st]);
  return st == 9 ? 1 : 0;
}

// Two REAL bodies (big-endian binary64) in *r; false when either is a NaN,
// whose place CompareFields gives.
inline bool SerialRealOrder(const uint8_t* pa, const uint8_t* pb, int32_t* r) {
  uint64_t ua = BigEndian64(pa), ub = BigEndian64(pb);
  double x, y;
  memcpy(&x, &ua, 8);
  memcpy(&y, &ub, 8);
  if (x != x || y != y) return false;
  *r = x < y ? -1 : (x > y ? 1 : 0);
  return true;
}

// The serial type at *at of a header ending at `end`, when it takes one or
// two bytes (every type but texts and blobs of 8 KB and more); false else.
inline bool ShortSerial(const uint8_t* rec, int32_t end, int32_t* at, uint32_t* serial) {
  if (*at >= end) return false;
  const uint32_t first = rec[*at];
  if (first < 0x80) {
    *serial = first;
    *at += 1;
    return true;
  }
  if (*at + 1 >= end || rec[*at + 1] >= 0x80) return false;
  *serial = ((first & 0x7F) << 7) | rec[*at + 1];
  *at += 2;
  return true;
}

// Entry records whose header size is one byte and whose serial types are
// one byte (kWide false: numbers, texts under 58 bytes) or one or two bytes
// (kWide: texts and blobs under 8 KB too) are compared straight from their
// bytes: no value built. The order is CompareFields' (a pair it does not
// decide here, an integer against a REAL or a NaN, goes through it). *out is
// the order; false when a record is not of that form or a body runs past its
// record, for the next way.
template <bool kWide>
bool CompareShortHeaders(const uint8_t* a, int32_t na, const uint8_t* b, int32_t nb, const ZSqlIndexOrder& o,
                         int32_t fields, int32_t* out) {
  if (na < 1 || nb < 1) return false;
  const int32_t ha = a[0], hb = b[0];
  if (ha >= 0x80 || hb >= 0x80 || ha > na || hb > nb) return false;
  if (!kWide && (ha <= fields || hb <= fields)) return false;
  // Storage class rank of a serial type: 0 NULL (0, 10, 11), 1 integer,
  // 2 REAL, 3 TEXT, 4 BLOB.
  auto kind = [](uint32_t t) -> int32_t {
    if (t >= 12) return (t & 1) ? 3 : 4;
    if (t == 7) return 2;
    return (t == 0 || t >= 10) ? 0 : 1;
  };
  int32_t ia = 1, ib = 1;
  int32_t da = ha, db = hb;
  for (int32_t k = 0; k < fields; k++) {
    uint32_t sa = 0, sb = 0;
    int32_t wa = 0, wb = 0;
    if constexpr (kWide) {
      if (!ShortSerial(a, ha, &ia, &sa) || !ShortSerial(b, hb, &ib, &sb)) return false;
      wa = sa < 0x80 ? kShortSerialSizes.size[sa] : static_cast<int32_t>((sa - 12) / 2);
      wb = sb < 0x80 ? kShortSerialSizes.size[sb] : static_cast<int32_t>((sb - 12) / 2);
    } else {
      const uint8_t ta = a[1 + k], tb = b[1 + k];
      if ((ta | tb) >= 0x80) return false;
      sa = ta;
      sb = tb;
      wa = kShortSerialSizes.size[ta];
      wb = kShortSerialSizes.size[tb];
    }
    if (wa > na - da || wb > nb - db) return false;
    const uint8_t* pa = a + da;
    const uint8_t* pb = b + db;
    da += wa;
    db += wb;
    const int32_t ka = kind(sa), kb = kind(sb);
    const bool isKey = k < o.keyCount;
    int32_t r = 0;
    if (ka == 1 && kb == 1) {
      const int64_t x = SerialInteger(static_cast<uint8_t>(sa), pa), y = SerialInteger(static_cast<uint8_t>(sb), pb);
      r = x < y ? -1 : (x > y ? 1 : 0);
    } else if (ka == 2 && kb == 2 && SerialRealOrder(pa, pb, &r)) {
      // decided: two REALs, neither a NaN
    } else if (ka >= 3 && ka == kb) {
      const int8_t collation = ka == 3 && isKey && o.collation ? o.collation[k] : kCollateBinary;
      if (collation == kCollateBinary) {
        const int32_t n = wa < wb ? wa : wb;
        const int c = n > 0 ? memcmp(pa, pb, static_cast<size_t>(n)) : 0;
        r = c != 0 ? (c < 0 ? -1 : 1) : (wa < wb ? -1 : (wa > wb ? 1 : 0));
      } else {
        r = CompareTextBytes(pa, wa, pb, wb, collation);
      }
    } else if (ka == 0 || kb == 0) {
      r = ka == kb ? 0 : (ka == 0 ? -1 : 1);
    } else {
      // Integers against REALs, REALs (NaN among them) and the ranks of
      // different classes: the general field order.
      int32_t ra = da - wa, rb = db - wb;
      RecordField fa, fb;
      if (!FieldBody(a, na, sa, &ra, &fa) || !FieldBody(b, nb, sb, &rb, &fb)) return false;
      r = CompareFields(fa, fb, isKey && o.collation ? o.collation[k] : kCollateBinary);
    }
    if (r != 0) {
      *out = (isKey && o.desc && o.desc[k]) ? -r : r;
      return true;
    }
  }
  *out = 0;
  return true;
}

}  // namespace

int32_t SqlCompareIndexEntries(const uint8_t* a, int32_t na, const uint8_t* b, int32_t nb, const void* order) {
  const ZSqlIndexOrder& o = *static_cast<const ZSqlIndexOrder*>(order);
  int32_t r;
  if (CompareShortHeaders<false>(a, na, b, nb, o, o.keyCount + 1, &r)) return r;
  if (CompareShortHeaders<true>(a, na, b, nb, o, o.keyCount + 1, &r)) return r;
  return CompareEntryFields(a, na, b, nb, o, o.keyCount + 1, nullptr);
}

int32_t BuildIndexTreeSorted(ZPageBuilder& b, ZSqlSorter& entries, const ZSqlIndexOrder& order, bool unique,
                             int64_t boundBytes, int64_t* peakBytes) {
  if (entries.Count() > INT32_MAX) return 0;
  int32_t n = static_cast<int32_t>(entries.Count());
  if (n == 0) return EmptyIndexRoot(b);
  // The cells first, their overflow pages allocated in entry order, then
  // the leaves and the levels above: the pages a whole build would take.
  ZSqlSorter cells(boundBytes, nullptr, nullptr);
  uint8_t* tmp = static_cast<uint8_t*>(ZAlloc(static_cast<size_t>(b.usableSize) + 32));
  if (tmp == nullptr) return 0;
  ZByteArray prev;
  bool ok = true;
  int64_t total = 0;
  const uint8_t* p = nullptr;
  int32_t len = 0;
  for (int32_t i = 0; i < n && ok; i++) {
    if (!entries.Next(&p, &len)) {
      ok = false;
      break;
    }
    // A unique index refuses two entries with equal keys and no NULL in them.
    if (unique) {
      bool hasNull = false;
      if (i > 0 && CompareEntryFields(prev.Data(), prev.Size(), p, len, order, order.keyCount, &hasNull) == 0 &&
          !hasNull) {
        ok = false;
        break;
      }
      prev = ZByteArray(p, len);
    }
    int32_t cell = BuildCell(b, false, 0, p, len, true, tmp);
    ok = cell >= 0 && cells.Add(tmp, cell);
    total += cell;
  }
  ZFree(tmp);
  int32_t root = ok && cells.Finish() ? PackIndexCellStream(b, cells, n, total) : 0;
  if (peakBytes != nullptr) {
    int64_t peak = entries.PeakBytes() + cells.PeakBytes();
    if (peak > *peakBytes) *peakBytes = peak;
  }
  return root;
}

int32_t BuildIndexTree(ZPageBuilder& b, const ZSqlTableRows& table, const ZString* columns,
                       int32_t columnCount, bool unique, const bool* desc, const int8_t* collation) {
  if (columnCount < 1 || columnCount > kSqlMaxColumns) return 0;
  int32_t cols[kSqlMaxColumns];
  for (int32_t k = 0; k < columnCount; k++) {
    cols[k] = -1;
    for (int32_t c = 0; c < table.columnCount; c++)
      if (SqlNameEqualsNoCase(table.columnNames[c].Data(), columns[k].Data())) {
        cols[k] = c;
        break;
      }
    if (cols[k] < 0) return 0;  // a column the table lacks
  }
  int32_t n = table.rowCount;
  if (n == 0) return EmptyIndexRoot(b);
  int32_t* order = static_cast<int32_t*>(ZAlloc(sizeof(int32_t) * static_cast<size_t>(n)));
  if (order == nullptr) return 0;
  for (int32_t i = 0; i < n; i++) order[i] = i;
  IndexSortContext sc{&table, cols, columnCount, desc, collation};
  if (!SortRows(sc, order, n)) { ZFree(order); return 0; }

  // A unique index refuses two entries with equal keys and no NULL in them.
  if (unique) {
    ZSqlValue null, ta, tb;
    for (int32_t i = 1; i < n; i++) {
      bool equal = true, hasNull = false;
      for (int32_t k = 0; k < columnCount && equal; k++) {
        const ZSqlValue& va = KeyValue(table, order[i - 1], cols[k], null, ta);
        const ZSqlValue& vb = KeyValue(table, order[i], cols[k], null, tb);
        if (va.type == kSqlNull || vb.type == kSqlNull) hasNull = true;
        if (CompareKeyNullsFirst(va, vb, collation ? collation[k] : 0) != 0) equal = false;
      }
      if (equal && !hasNull) { ZFree(order); return 0; }
    }
  }

  // Entry records: the key values, then the rowid.
  CellList cells;
  uint8_t* tmp = static_cast<uint8_t*>(ZAlloc(static_cast<size_t>(b.usableSize) + 32));
  ZSqlValue* entry = new ZSqlValue[kSqlMaxColumns + 1];
  bool ok = tmp != nullptr;
  int64_t total = 0;
  for (int32_t i = 0; i < n && ok; i++) {
    ZSqlValue null, t;
    for (int32_t k = 0; k < columnCount; k++) entry[k] = KeyValue(table, order[i], cols[k], null, t);
    entry[columnCount] = ZSqlValue::Integer(table.rows[order[i]].rowid);
    ZByteArray rec;
    if (!EncodeRecord(entry, columnCount + 1, rec)) { ok = false; break; }
    int32_t len = BuildCell(b, false, 0, rec.Data(), rec.Size(), true, tmp);
    if (len < 0 || !cells.Add(tmp, len, 0)) { ok = false; break; }
    total += len;
  }
  delete[] entry;
  ZFree(tmp);
  ZFree(order);
  if (!ok) return 0;
  return PackIndexCells(b, cells, total);
}

int32_t AutoIndexColumns(const char* indexName, const char* tableName, const char* tableSql,
                         ZSqlTableDef* def, ZString* names, bool* desc, int8_t* collation, const ZSQLite* st) {
  // sqlite_autoindex_<table>_<N>: the table's N-th uniqueness group.
  static const char kPrefix[] = "sqlite_autoindex_";
  size_t pl = sizeof(kPrefix) - 1, tl = strlen(tableName);
  if (strncmp(indexName, kPrefix, pl) != 0 ||
      !SqlNameEqualsNoCase(ZString(indexName + pl, static_cast<int>(tl)).Data(), tableName) ||
      indexName[pl + tl] != '_')
    return 0;
  const char* digits = indexName + pl + tl + 1;
  int64_t n = 0;
  for (const char* p = digits; *p; p++) {
    if (*p < '0' || *p > '9' || n > 100000) return 0;
    n = n * 10 + (*p - '0');
  }
  if (digits[0] == 0 || !SchemaTableDef(st, tableSql, def) || def->uniqueOverflow) return 0;
  if (n < 1 || n > def->uniqueCount) return 0;
  const ZSqlUniqueSet& set = def->unique[n - 1];
  // DESC columns and a COLLATE of the group's own are given only to a
  // caller that can take them.
  bool named = false;
  for (int32_t k = 0; k < set.count; k++) named = named || set.collation[k] != kSqlCollateColumns;
  if ((named && collation == nullptr) || (set.descMask != 0 && desc == nullptr)) return 0;
  for (int32_t k = 0; k < set.count; k++) {
    names[k] = def->columns[set.columns[k]].name;
    if (desc) desc[k] = (set.descMask >> k) & 1;
    if (collation) collation[k] = set.collation[k];
  }
  return set.count;
}

int32_t BuildStoredTree(ZPageBuilder& b, const ZSqlStoredTree& tree) {
  CellList cells;
  uint8_t* tmp = static_cast<uint8_t*>(ZAlloc(static_cast<size_t>(b.usableSize) + 32));
  if (tmp == nullptr) return 0;
  int64_t total = 0;
  for (int32_t i = 0; i < tree.count; i++) {
    ZByteArray rec;
    int32_t len = -1;
    if (EncodeRecord(tree.entries[i].values, tree.entries[i].valueCount, rec))
      len = BuildCell(b, false, 0, rec.Data(), rec.Size(), true, tmp);
    if (len < 0 || !cells.Add(tmp, len, 0)) {
      ZFree(tmp);
      return 0;
    }
    total += len;
  }
  ZFree(tmp);
  return PackIndexCells(b, cells, total);
}

bool IndexFromRows(const ZSqlSchemaEntry& e, const ZSqlTableRows& t, ZSqlTableDef* def, ZString* names,
                   int32_t* count, bool* unique, bool* desc, int8_t* collation) {
  *count = 0;
  *unique = false;
  for (int32_t k = 0; k < kSqlMaxColumns; k++) {
    desc[k] = false;
    collation[k] = -2;
  }
  if (t.withoutRowid) return false;
  int32_t n = 0;
  if (e.sql.Length() == 0) {
    // An automatic index of a UNIQUE or PRIMARY KEY constraint.
    n = AutoIndexColumns(e.name.Data(), t.name.Data(), t.sql.Data(), def, names, desc, collation, t.defs);
    *unique = true;
  } else {
    ZSqlIndexDef* x = new (std::nothrow) ZSqlIndexDef;
    if (x == nullptr) return false;
    SchemaIndexDef(t.defs, e.sql.Data(), x);
    *unique = x->unique;
    if (x->buildable) {
      n = x->columnCount;
      for (int32_t k = 0; k < n; k++) {
        names[k] = x->columns[k];
        desc[k] = x->desc[k];
        collation[k] = x->collation[k];
      }
    }
    delete x;
  }
  if (n <= 0 || !SchemaTableDef(t.defs, t.sql.Data(), def)) return false;
  // Without a COLLATE of its own an index column sorts by the column's
  // declared collation; one we do not know (named either way) cannot be
  // sorted here.
  for (int32_t k = 0; k < n; k++) {
    if (collation[k] == kSqlCollateColumns) {
      collation[k] = kCollateBinary;
      for (int32_t c = 0; c < def->columnCount; c++)
        if (SqlNameEqualsNoCase(def->columns[c].name.Data(), names[k].Data())) {
          collation[k] = def->columns[c].collation;
          break;
        }
    }
    if (collation[k] == kCollateUnknown) return false;
  }
  *count = n;
  return true;
}

int32_t BuildRowsTree(ZPageBuilder& b, const ZSqlTableRows& t, ZSqlTableDef* def) {
  // NOT NULL, and the column types of a STRICT table: sqlite3 reports a
  // row that breaks them as damage.
  if (SchemaTableDef(t.defs, t.sql.Data(), def)) {
    for (int32_t r = 0; r < t.rowCount; r++)
      if (!RowKeepsColumnTypes(*def, t.rowidColumn, t.rows[r].values, t.rows[r].valueCount)) return 0;
  }
  return BuildTableTree(b, t.rows, t.rowCount, false, t.rowidColumn);
}

int32_t BuildEntryIndexTree(ZPageBuilder& b, const ZSqlSchemaEntry& e, const ZSqlTableRows& t, ZSqlTableDef* def) {
  bool unique = false;
  ZString* names = new ZString[kSqlMaxColumns];
  bool desc[kSqlMaxColumns];
  int8_t collation[kSqlMaxColumns];
  int32_t count = 0;
  int32_t root = 0;
  if (IndexFromRows(e, t, def, names, &count, &unique, desc, collation)) {
    root = BuildIndexTree(b, t, names, count, unique, desc, collation);
  } else {
    // Not derivable from the rows: its stored entries are still right
    // while the table's rows are those that were loaded.
    const ZSqlStoredTree* tree = e.rootpage > 0 ? t.FindTree(e.rootpage) : nullptr;
    root = (tree != nullptr && RowsDigest(t) == t.loadedDigest) ? BuildStoredTree(b, *tree) : 0;
  }
  delete[] names;
  return root;
}

bool BuildImage(const ZSqlBuildHeader& h, const ZSqlSchemaEntry* entries, int32_t entryCount,
                const ZSqlTableRows* tables, int32_t tableCount, ZByteArray& image,
                int32_t* pageCountOut, int32_t* roots) {
  if (h.pageSize > 0x3FFFFFF || h.pageSize < 512 || h.usableSize < kSqlMinUsableSize) return false;
  // Text is kept as stored bytes; only UTF-8 files are rewritten.
  if (h.textEncoding != 1) return false;
  ZPageBuilder b;
  b.pageSize = h.pageSize;
  b.usableSize = h.usableSize;
  if (b.AllocPage() != 1) return false;  // page 1 reserved

  ZSqlTableDef* def = new ZSqlTableDef;
  bool ok = true;
  for (int32_t e = 0; e < entryCount && ok; e++) {
    roots[e] = entries[e].rootpage;
    if (strcmp(entries[e].type.Data(), "table") != 0) continue;
    if (entries[e].rootpage == 0 && IsVirtualTableText(entries[e].sql.Data())) continue;  // no tree
    const ZSqlTableRows* t = nullptr;
    for (int32_t i = 0; i < tableCount; i++)
      if (strcmp(tables[i].name.Data(), entries[e].name.Data()) == 0) { t = &tables[i]; break; }
    if (t == nullptr) { ok = false; break; }
    if (t->withoutRowid) {
      // Never loaded as rows, so never changed: its entries go back as they
      // were. A row somebody added to it cannot be written.
      const ZSqlStoredTree* tree = t->FindTree(entries[e].rootpage);
      if (t->rowCount != 0 || tree == nullptr) { ok = false; break; }
      roots[e] = BuildStoredTree(b, *tree);
      if (roots[e] == 0) ok = false;
      continue;
    }
    roots[e] = BuildRowsTree(b, *t, def);
    if (roots[e] == 0) ok = false;
  }
  for (int32_t e = 0; e < entryCount && ok; e++) {
    if (strcmp(entries[e].type.Data(), "index") != 0) continue;
    const ZSqlTableRows* t = nullptr;
    for (int32_t i = 0; i < tableCount; i++)
      if (strcmp(tables[i].name.Data(), entries[e].tbl_name.Data()) == 0) { t = &tables[i]; break; }
    if (t == nullptr) { ok = false; break; }
    roots[e] = BuildEntryIndexTree(b, entries[e], *t, def);
    if (roots[e] == 0) ok = false;
  }
  delete def;
  if (!ok) return false;

  // The schema table on page 1: type, name, tbl_name, rootpage, sql.
  ZSqlStoredRow* master = new ZSqlStoredRow[entryCount > 0 ? entryCount : 1];
  ZSqlValue* vals = new ZSqlValue[5 * (entryCount > 0 ? entryCount : 1)];
  for (int32_t e = 0; e < entryCount; e++) {
    ZSqlValue* v = vals + 5 * e;
    v[0] = ZSqlValue::Text(entries[e].type.Data(), entries[e].type.Length());
    v[1] = ZSqlValue::Text(entries[e].name.Data(), entries[e].name.Length());
    v[2] = ZSqlValue::Text(entries[e].tbl_name.Data(), entries[e].tbl_name.Length());
    v[3] = ZSqlValue::Integer(roots[e]);
    // sqlite3 keeps NULL as the text of an automatic index.
    if (entries[e].sql.Length() > 0) v[4] = ZSqlValue::Text(entries[e].sql.Data(), entries[e].sql.Length());
    master[e].rowid = e + 1;
    master[e].valueCount = 5;
    master[e].values = v;
  }
  int32_t root = BuildTableTree(b, master, entryCount, true);
  for (int32_t e = 0; e < entryCount; e++) master[e].values = nullptr;
  delete[] master;
  delete[] vals;
  if (root != 1) return false;

  WriteFileHeader(b.Page(1), h.pageSize, h.usableSize, h.changeCounter, b.pageCount,
                  h.schemaCookie, h.textEncoding, h.userVersion, h.applicationId);
  int64_t bytes = static_cast<int64_t>(b.pageCount) * b.pageSize;
  image = ZByteArray(b.data, static_cast<int>(bytes));
  if (static_cast<int64_t>(image.Size()) != bytes) return false;
  *pageCountOut = b.pageCount;
  return true;
}

}  // namespace zulvar
