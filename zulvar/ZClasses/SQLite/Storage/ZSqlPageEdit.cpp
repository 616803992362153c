// Row changes as edits of the B-tree pages they touch.
//
// A change to a few rows of a large file edits the leaf that holds each row
// and the index leaves that hold its entries; every other page keeps its
// number and its bytes. The edited pages go to the state's page overlay
// (ZSqlPageOverlay.h); the image they came from is never written.
//
// A page that is edited is written again whole: its cells packed from the
// end of the usable area downwards, no freeblocks, no fragments. A page that
// no longer holds its cells splits in two (the new page from the freelist,
// else from the end of the file), the parent taking a divider, up to the
// root, which keeps its page number. A leaf left without cells leaves its
// parent and goes to the freelist (an index leaf's neighbour taking the
// parent's entry beside it), as do the overflow pages of every cell removed
// or replaced; a parent left with one child leaves its own parent the same
// way, so every leaf of a tree stays at one depth.
//
// A UNIQUE index is sought for each new key before the key goes in; an
// AUTOINCREMENT table's counter row in sqlite_sequence is edited like any
// other row; an UPDATE of several rows takes out all their old entries
// before it puts in the new ones, so a key is refused only when two rows
// would end up with it. Whatever the editor does not handle ends the edit
// (tables with triggers, generated columns or WITHOUT ROWID, indexes not
// derived from rows, rows stored before a column was added, a rowid that
// is taken, a row a CHECK or column type refuses, a file at its size
// limit): the caller then puts the overlay back and rebuilds the table the
// old way, which either writes the change or refuses it with its reason.
#include <cstring>
#include <new>

#include "ZClasses/Core/ZAlloc.h"
#include "ZClasses/SQLite/Storage/ZSQLite.h"
#include "ZClasses/SQLite/Storage/ZSqlFormat.h"
#include "ZClasses/SQLite/Storage/ZSqlImageBuilder.h"
#include "ZClasses/SQLite/Storage/ZSqlRecord.h"
#include "ZClasses/SQLite/Storage/ZSqlRowCheck.h"
#include "ZClasses/SQLite/Storage/ZSqlRowFeed.h"
#include "ZClasses/SQLite/Storage/ZSqlSchemaText.h"
#include "ZClasses/SQLite/Storage/ZSqlStateParts.h"
#include "ZClasses/SQLite/Storage/ZSqlTableRows.h"
#include "ZClasses/SQLite/Storage/ZSqlTreeRebuild.h"

namespace zulvar {

namespace {

bool IsInteriorType(uint8_t t) { return t == kPageInteriorIndex || t == kPageInteriorTable; }
bool IsIndexType(uint8_t t) { return t == kPageInteriorIndex || t == kPageLeafIndex; }
bool IsPageType(uint8_t t) { return IsInteriorType(t) || t == kPageLeafIndex || t == kPageLeafTable; }

// Byte spans of cells, in page order; the bytes belong to someone else.
struct CellVec {
  const uint8_t** ptr = nullptr;
  int32_t* len = nullptr;
  int32_t count = 0;
  int32_t capacity = 0;

  CellVec() = default;
  CellVec(const CellVec&) = delete;
  CellVec& operator=(const CellVec&) = delete;
  ~CellVec() {
    ZFree(ptr);
    ZFree(len);
  }
  bool Insert(int32_t at, const uint8_t* p, int32_t n) {
    if (at < 0 || at > count) return false;
    if (count == capacity) {
      int32_t c = capacity ? capacity * 2 : 64;
      const uint8_t** np = static_cast<const uint8_t**>(ZRealloc(ptr, sizeof(const uint8_t*) * static_cast<size_t>(c)));
      if (np == nullptr) return false;
      ptr = np;
      int32_t* nl = static_cast<int32_t*>(ZRealloc(len, sizeof(int32_t) * static_cast<size_t>(c)));
      if (nl == nullptr) return false;
      len = nl;
      capacity = c;
    }
    memmove(ptr + at + 1, ptr + at, sizeof(const uint8_t*) * static_cast<size_t>(count - at));
    memmove(len + at + 1, len + at, sizeof(int32_t) * static_cast<size_t>(count - at));
    ptr[at] = p;
    len[at] = n;
    count++;
    return true;
  }
  void Remove(int32_t at) {
    if (at < 0 || at >= count) return;
    memmove(ptr + at, ptr + at + 1, sizeof(const uint8_t*) * static_cast<size_t>(count - at - 1));
    memmove(len + at, len + at + 1, sizeof(int32_t) * static_cast<size_t>(count - at - 1));
    count--;
  }
};

// A page's B-tree header as read.
struct PageInfo {
  uint8_t type = 0;
  int32_t cells = 0;
  int32_t right = 0;  // right-most child of an interior page
};

// An index entry to find or place: key values then the rowid, with each
// value's order (DESC, collation).
struct EntryKey {
  const ZSqlValue* values = nullptr;
  int32_t count = 0;
  int32_t width = 0;  // values of a whole entry (the key columns and the rowid)
  const bool* desc = nullptr;
  const int8_t* collation = nullptr;
};

// One bit per page number, grown as pages are added.
class PageBits {
 public:
  ~PageBits() { ZFree(bits_); }
  bool Test(int32_t pg) const { return pg >= 1 && pg <= pages_ && (bits_[(pg - 1) >> 3] & (1 << ((pg - 1) & 7))) != 0; }
  void Clear(int32_t pg) {
    if (Test(pg)) bits_[(pg - 1) >> 3] &= static_cast<uint8_t>(~(1 << ((pg - 1) & 7)));
  }
  // A bit that cannot be set (no memory) reads as clear.
  void Set(int32_t pg) {
    if (pg < 1 || (pg > pages_ && !Reserve(pg + 1024))) return;
    bits_[(pg - 1) >> 3] |= static_cast<uint8_t>(1 << ((pg - 1) & 7));
  }
  // Room for pages 1..pages at least; false when there is no memory for it.
  bool Reserve(int32_t pages) {
    if (bits_ != nullptr && pages <= pages_) return true;
    size_t kept = bits_ == nullptr ? 0 : static_cast<size_t>(pages_) / 8 + 1;
    size_t size = static_cast<size_t>(pages) / 8 + 1;
    uint8_t* grown = static_cast<uint8_t*>(ZRealloc(bits_, size));
    if (grown == nullptr) return false;
    memset(grown + kept, 0, size - kept);
    bits_ = grown;
    pages_ = pages;
    return true;
  }

 private:
  uint8_t* bits_ = nullptr;
  int32_t pages_ = 0;
};

struct Step {
  int32_t page;
  int32_t index;  // the child taken (cell index; cells = the right-most child), or the leaf position
};

class PageEditor {
 public:
  // The editor keeps plain page pointers over many reads: no cached page
  // is dropped while it works.
  explicit PageEditor(ZSQLite& s) : st(s), U(s.UsableSize()), pageSize(s.PageSize()) { st.PinPages(); }
  ~PageEditor() {
    st.UnpinPages();
    delete[] slots;
    delete[] entries;
  }

  ZSQLite& st;
  int32_t U;
  int32_t pageSize;
  Step path[kSqlMaxDepth + 2];
  int32_t depth = 0;  // path[depth] is the leaf
  bool found = false;
  ZSqlValue* slots = nullptr;  // decoded entries while comparing
  // The index descent's order check: two decoded entries, the separators
  // around the page (lower, upper), and which pages of the image were found
  // in order (one bit each; the editor's own writes keep that order).
  ZSqlValue* entries = nullptr;
  int32_t counts[4] = {0, 0, 0, 0};
  PageBits ordered;
  // Pages whose bytes are what WriteCells last wrote on them: cells back to
  // back from the end in order, no freeblock or fragment, zeros between.
  // Any other write goes through Writable, which clears the bit.
  PageBits packed;
  // Moves whenever a page changes place in a tree (an interior page
  // written, a page taken or freed): a kept path is then stale.
  uint32_t shapeSerial = 0;
  // The last table descent, kept so that the next row of a batch in rowid
  // order, on the same leaf, starts there instead of at the root: the
  // interior steps, the leaf, and the keys the leaf may hold (low, high].
  struct TablePath {
    int32_t root = 0;
    uint32_t serial = 0;
    int32_t depth = -1;
    int64_t low = INT64_MIN, high = INT64_MAX;
    Step steps[kSqlMaxDepth + 2];
  } kept;

  int32_t HeaderOffset(int32_t pg) const { return pg == 1 ? kSqlHeaderSize : 0; }

  uint8_t* Writable(int32_t pg) {
    packed.Clear(pg);
    return ZSqlStateParts::Pager(st).WritablePage(pg);
  }

  bool Info(int32_t pg, const uint8_t* p, PageInfo* info) const {
    int32_t h = HeaderOffset(pg);
    info->type = p[h];
    if (!IsPageType(info->type)) return false;
    info->cells = static_cast<int32_t>(Get16(p + h + kSqlPageOffCellCount));
    bool interior = IsInteriorType(info->type);
    if (h + SqlPageHeaderSize(info->type) + kSqlCellPointerSize * info->cells > U) return false;
    info->right = interior ? static_cast<int32_t>(Get32(p + h + kSqlPageOffRightChild)) : 0;
    if (interior && (info->right < 2 || info->right > st.PageCount())) return false;
    return true;
  }

  // Offset of cell i, -1 when outside the page.
  int32_t CellAt(int32_t pg, const uint8_t* p, const PageInfo& info, int32_t i) const {
    int32_t h = HeaderOffset(pg);
    int32_t first = h + SqlPageHeaderSize(info.type);
    int32_t c = static_cast<int32_t>(Get16(p + first + kSqlCellPointerSize * i));
    if (c < first + kSqlCellPointerSize * info.cells || c >= U) return -1;
    return c;
  }

  // Bytes of the cell at offset c, -1 when it runs past the usable area.
  int32_t CellLength(const uint8_t* p, int32_t c, uint8_t type) const {
    int32_t pos = c;
    if (type == kPageInteriorTable) {
      uint64_t key = 0;
      if (c + 4 >= U) return -1;
      int32_t k = ReadVarintQuick(p + c + 4, U - c - 4, &key);
      return k == 0 ? -1 : 4 + k;
    }
    if (type == kPageInteriorIndex) pos += 4;
    if (pos >= U) return -1;
    uint64_t P = 0;
    int32_t k = ReadVarintQuick(p + pos, U - pos, &P);
    if (k == 0 || P > static_cast<uint64_t>(0x7FFFFFFF)) return -1;
    pos += k;
    if (type == kPageLeafTable) {
      uint64_t rowid = 0;
      int32_t k2 = ReadVarintQuick(p + pos, U - pos, &rowid);
      if (k2 == 0) return -1;
      pos += k2;
    }
    int64_t local = SqlLocalSize(U, static_cast<int64_t>(P), IsIndexType(type));
    int64_t end = pos + local + (local < static_cast<int64_t>(P) ? 4 : 0);
    if (end > U) return -1;
    return static_cast<int32_t>(end - c);
  }

  // The page's cells as spans into `scratch`, a copy of the page.
  bool LoadCells(int32_t pg, ZByteArray& scratch, CellVec& cells, PageInfo* info) {
    const uint8_t* src = st.GetPage(pg, nullptr);
    if (src == nullptr) return false;
    scratch = ZByteArray(src, pageSize);
    if (scratch.Size() != pageSize) return false;
    const uint8_t* p = scratch.Data();
    if (!Info(pg, p, info)) return false;
    for (int32_t i = 0; i < info->cells; i++) {
      int32_t c = CellAt(pg, p, *info, i);
      if (c < 0) return false;
      int32_t n = CellLength(p, c, info->type);
      if (n < 0 || !cells.Insert(cells.count, p + c, n)) return false;
    }
    return true;
  }

  bool Fits(int32_t pg, uint8_t type, const CellVec& cells, int32_t from, int32_t to) const {
    int64_t need = HeaderOffset(pg) + SqlPageHeaderSize(type) + kSqlCellPointerSize * static_cast<int64_t>(to - from);
    for (int32_t i = from; i < to; i++) need += cells.len[i];
    return need <= U;
  }

  // Writes cells [from, to) as the whole content of the page.
  bool WriteCells(int32_t pg, uint8_t type, const CellVec& cells, int32_t from, int32_t to, int32_t right) {
    if (!Fits(pg, type, cells, from, to)) return false;
    uint8_t* p = Writable(pg);
    if (p == nullptr) return false;
    int32_t h = HeaderOffset(pg);
    bool interior = IsInteriorType(type);
    if (interior) shapeSerial++;
    memset(p + h, 0, static_cast<size_t>(U - h));
    int32_t ptr = h + SqlPageHeaderSize(type);
    int32_t content = U;
    for (int32_t i = from; i < to; i++) {
      content -= cells.len[i];
      memcpy(p + content, cells.ptr[i], static_cast<size_t>(cells.len[i]));
      Put16(p + ptr, static_cast<uint32_t>(content));
      ptr += kSqlCellPointerSize;
    }
    p[h] = type;
    Put16(p + h + kSqlPageOffCellCount, static_cast<uint32_t>(to - from));
    Put16(p + h + kSqlPageOffContent, content == 65536 ? 0 : static_cast<uint32_t>(content));
    if (interior) Put32(p + h + kSqlPageOffRightChild, static_cast<uint32_t>(right));
    packed.Set(pg);
    return true;
  }

  // ---- pages: the freelist first, else the end of the file

  int32_t Alloc() {
    shapeSerial++;
    int32_t page = AllocPage();
    // A page taken is checked for order only by what is written on it.
    ClearOrdered(page);
    return page;
  }

  int32_t AllocPage() {
    const uint8_t* h = st.GetPage(1, nullptr);
    if (h == nullptr) return 0;
    uint32_t trunk = Get32(h + 32), total = Get32(h + 36);
    int32_t page = 0;
    if (trunk != 0 && total > 0) {
      if (trunk < 2 || trunk > static_cast<uint32_t>(st.PageCount())) return 0;
      const uint8_t* t = st.GetPage(static_cast<int32_t>(trunk), nullptr);
      if (t == nullptr) return 0;
      uint32_t n = Get32(t + 4);
      if (n > static_cast<uint32_t>(U / 4 - 2)) return 0;
      uint8_t* hw = Writable(1);
      if (hw == nullptr) return 0;
      if (n > 0) {
        uint32_t leaf = Get32(t + 8 + 4 * (n - 1));
        if (leaf < 2 || leaf > static_cast<uint32_t>(st.PageCount())) return 0;
        uint8_t* tw = Writable(static_cast<int32_t>(trunk));
        if (tw == nullptr) return 0;
        Put32(tw + 4, n - 1);
        page = static_cast<int32_t>(leaf);
      } else {
        Put32(hw + 32, Get32(t));
        page = static_cast<int32_t>(trunk);
      }
      Put32(hw + 36, total - 1);
      uint8_t* w = Writable(page);
      if (w == nullptr) return 0;
      memset(w, 0, static_cast<size_t>(pageSize));
      return page;
    }
    // The page holding byte 2^30 (sqlite3's lock bytes) never holds data: a
    // file growing past it leaves it zero, as sqlite3 does.
    if (static_cast<int64_t>(st.PageCount()) + 1 == kSqlPendingByte / pageSize + 1 && !ZSqlStateParts::Pager(st).AppendZeroPage())
      return 0;
    if (!ZSqlStateParts::Pager(st).AppendZeroPage()) return 0;
    return st.PageCount();
  }

  bool Free(int32_t pg) {
    if (pg < 2 || pg > st.PageCount()) return false;
    shapeSerial++;
    ClearOrdered(pg);
    const uint8_t* h = st.GetPage(1, nullptr);
    if (h == nullptr) return false;
    uint32_t trunk = Get32(h + 32), total = Get32(h + 36);
    if (trunk != 0) {
      if (trunk < 2 || trunk > static_cast<uint32_t>(st.PageCount())) return false;
      const uint8_t* t = st.GetPage(static_cast<int32_t>(trunk), nullptr);
      if (t == nullptr) return false;
      uint32_t n = Get32(t + 4);
      // sqlite3 fills a trunk to 8 entries short of the page, for the
      // sake of its older versions.
      if (n < static_cast<uint32_t>(U / 4 - 8)) {
        uint8_t* tw = Writable(static_cast<int32_t>(trunk));
        uint8_t* hw = Writable(1);
        if (tw == nullptr || hw == nullptr) return false;
        Put32(tw + 8 + 4 * n, static_cast<uint32_t>(pg));
        Put32(tw + 4, n + 1);
        Put32(hw + 36, total + 1);
        return true;
      }
    }
    uint8_t* w = Writable(pg);
    uint8_t* hw = Writable(1);
    if (w == nullptr || hw == nullptr) return false;
    memset(w, 0, static_cast<size_t>(pageSize));
    Put32(w, trunk);
    Put32(hw + 32, static_cast<uint32_t>(pg));
    Put32(hw + 36, total + 1);
    return true;
  }

  // Frees the overflow chain of a cell (its bytes as on its page).
  bool FreeOverflow(const uint8_t* cell, int32_t length, uint8_t type) {
    if (type == kPageInteriorTable) return true;
    int32_t pos = type == kPageInteriorIndex ? 4 : 0;
    uint64_t P = 0;
    int32_t k = ReadVarintQuick(cell + pos, length - pos, &P);
    if (k == 0) return false;
    pos += k;
    if (type == kPageLeafTable) {
      uint64_t rowid = 0;
      int32_t k2 = ReadVarintQuick(cell + pos, length - pos, &rowid);
      if (k2 == 0) return false;
      pos += k2;
    }
    int64_t local = SqlLocalSize(U, static_cast<int64_t>(P), IsIndexType(type));
    if (local == static_cast<int64_t>(P)) return true;
    if (pos + local + 4 > length) return false;
    uint32_t next = Get32(cell + pos + local);
    int64_t pages = (static_cast<int64_t>(P) - local + (U - 4) - 1) / (U - 4);
    for (int64_t i = 0; i < pages; i++) {
      if (next < 2 || next > static_cast<uint32_t>(st.PageCount())) return false;
      const uint8_t* p = st.GetPage(static_cast<int32_t>(next), nullptr);
      if (p == nullptr) return false;
      uint32_t after = Get32(p);
      if (!Free(static_cast<int32_t>(next))) return false;
      next = after;
    }
    return true;
  }

  // Builds a leaf cell (table: with the rowid) into `out`, spilling into
  // new overflow pages. Returns its length, -1 on failure.
  int32_t MakeCell(bool isIndex, int64_t rowid, const ZByteArray& payload, ZByteArray& out) {
    int64_t P = payload.Size();
    int64_t local = SqlLocalSize(U, P, isIndex);
    if (!out.Allocate(static_cast<int>(local + 4 + 2 * kSqlMaxVarintBytes))) return -1;
    uint8_t* o = out.MutableData();
    int32_t n = WriteVarint(o, static_cast<uint64_t>(P));
    if (!isIndex) n += WriteVarint(o + n, static_cast<uint64_t>(rowid));
    if (local > 0) memcpy(o + n, payload.Data(), static_cast<size_t>(local));
    n += static_cast<int32_t>(local);
    if (local < P) {
      // The rest goes to overflow pages, each linked to the next.
      int64_t pos = local;
      int32_t first = 0, prev = 0;
      while (pos < P) {
        int32_t pg = Alloc();
        if (pg == 0) return -1;
        if (prev != 0) {
          uint8_t* w = Writable(prev);
          if (w == nullptr) return -1;
          Put32(w, static_cast<uint32_t>(pg));
        } else {
          first = pg;
        }
        uint8_t* w = Writable(pg);
        if (w == nullptr) return -1;
        int64_t take = P - pos < U - 4 ? P - pos : U - 4;
        memcpy(w + 4, payload.Data() + pos, static_cast<size_t>(take));
        pos += take;
        prev = pg;
      }
      Put32(out.MutableData() + n, static_cast<uint32_t>(first));
      n += 4;
    }
    return n;
  }

  // ---- descents

  int64_t TableCellRowid(const uint8_t* p, int32_t c, uint8_t type, bool* ok) const {
    uint64_t P = 0, key = 0;
    int32_t pos = c;
    if (type == kPageInteriorTable) {
      pos += 4;
    } else {
      int32_t k = ReadVarintQuick(p + pos, U - pos, &P);
      if (k == 0) {
        *ok = false;
        return 0;
      }
      pos += k;
    }
    if (pos >= U || ReadVarintQuick(p + pos, U - pos, &key) == 0) *ok = false;
    return static_cast<int64_t>(key);
  }

  // Damage met on the way: named as every read names it, so the change
  // fails with that text instead of going to the rebuild.
  bool Bad(int32_t pg) { return st.Malformed(pg); }
  int64_t BadRowid(int32_t pg) {
    st.Malformed(pg);
    return -1;
  }

  // To the leaf where the rowid is or would go; found says which. Each page
  // must hold its keys in order within the bounds its parent gives: an edit
  // placed by keys that lie would put rows where no search finds them.
  bool DescendTable(int32_t root, int64_t rowid) {
    int32_t pg = root;
    int64_t low = INT64_MIN, high = INT64_MAX;  // keys in (low, high]
    ordered.Reserve(st.PageCount() + 1024);
    int32_t from = 0;
    if (kept.root == root && kept.serial == shapeSerial && kept.depth >= 0 && (kept.low == INT64_MIN || rowid > kept.low) &&
        rowid <= kept.high) {
      // The tree has kept its shape since the last descent and the rowid
      // lies in the same leaf's range: the steps above it still hold.
      from = kept.depth;
      for (int32_t i = 0; i < from; i++) path[i] = kept.steps[i];
      pg = kept.steps[from].page;
      low = kept.low;
      high = kept.high;
    }
    kept.depth = -1;
    for (depth = from; depth <= kSqlMaxDepth; depth++) {
      const uint8_t* p = st.GetPage(pg, nullptr);
      PageInfo info;
      if (p == nullptr || !Info(pg, p, &info)) return Bad(pg);
      if (info.type != kPageInteriorTable && info.type != kPageLeafTable) return Bad(pg);
      bool ok = true;
      if (!Ordered(pg)) {
        // Checked whole once per batch; the editor's own writes keep the
        // order, so later rows need not check again.
        int64_t prev = low;
        for (int32_t i = 0; i < info.cells && ok; i++) {
          int32_t c = CellAt(pg, p, info, i);
          int64_t key = c < 0 ? 0 : TableCellRowid(p, c, info.type, &ok);
          ok = ok && c >= 0 && (prev == INT64_MIN || key > prev) && key <= high;
          prev = key;
        }
        if (!ok) return Bad(pg);
        MarkOrdered(pg);
      }
      int32_t lo = 0, hi = info.cells - 1, first = info.cells;
      while (lo <= hi && ok) {
        int32_t mid = lo + (hi - lo) / 2;
        int32_t c = CellAt(pg, p, info, mid);
        if (c < 0) return Bad(pg);
        int64_t key = TableCellRowid(p, c, info.type, &ok);
        if (key >= rowid) {
          first = mid;
          found = key == rowid;
          hi = mid - 1;
        } else {
          lo = mid + 1;
        }
      }
      if (!ok) return Bad(pg);
      path[depth].page = pg;
      path[depth].index = first;
      if (info.type == kPageLeafTable) {
        if (first == info.cells) found = false;
        kept.root = root;
        kept.serial = shapeSerial;
        kept.depth = depth;
        kept.low = low;
        kept.high = high;
        for (int32_t i = 0; i <= depth; i++) kept.steps[i] = path[i];
        return true;
      }
      found = false;
      if (first > 0) low = TableCellRowid(p, CellAt(pg, p, info, first - 1), info.type, &ok);
      if (first < info.cells) high = TableCellRowid(p, CellAt(pg, p, info, first), info.type, &ok);
      if (!ok) return Bad(pg);
      int32_t parent = pg;
      pg = first < info.cells ? static_cast<int32_t>(Get32(p + CellAt(pg, p, info, first))) : info.right;
      if (pg < 2 || pg > st.PageCount()) return Bad(parent);
    }
    return Bad(pg);
  }

  // The values of an index cell's record into `out` (kSqlMaxValues of
  // them); -1 on damage.
  int32_t DecodeCell(const uint8_t* p, int32_t c, uint8_t type, ZSqlValue* out) {
    int32_t pos = c + (type == kPageInteriorIndex ? 4 : 0);
    uint64_t P = 0;
    int32_t k = ReadVarintQuick(p + pos, U - pos, &P);
    if (k == 0 || P > static_cast<uint64_t>(pageSize) * static_cast<uint64_t>(st.PageCount())) return -1;
    pos += k;
    // A payload wholly on the page is decoded where it lies (the common
    // case, met at every step of every index search).
    if (SqlLocalSize(U, static_cast<int64_t>(P), true) == static_cast<int64_t>(P) && static_cast<int64_t>(P) <= U - pos)
      return DecodeRecord(p + pos, static_cast<int32_t>(P), out, kSqlMaxValues);
    ZByteArray spill;
    if (!st.ReadPayload(p + pos, U - pos, static_cast<int64_t>(P), true, spill)) return -1;
    return DecodeRecord(spill.Data(), spill.Size(), out, kSqlMaxValues);
  }

  // Entry vs entry (or key) in the index's order over `count` values, a
  // missing value read as NULL: < 0 when a sorts first.
  static int32_t CompareEntries(const ZSqlValue* a, int32_t na, const ZSqlValue* b, int32_t nb, int32_t count,
                                const EntryKey& order) {
    ZSqlValue null;
    for (int32_t i = 0; i < count; i++) {
      int32_t r = CompareKeyNullsFirst(i < na ? a[i] : null, i < nb ? b[i] : null, order.collation[i]);
      if (r != 0) return order.desc[i] ? -r : r;
    }
    return 0;
  }

  // Cell record vs key: < 0 when the cell sorts first. *ok false on damage.
  int32_t CompareCell(const uint8_t* p, int32_t c, uint8_t type, const EntryKey& key, bool* ok) {
    if (slots == nullptr) slots = new (std::nothrow) ZSqlValue[kSqlMaxValues];
    int32_t n = slots == nullptr ? -1 : DecodeCell(p, c, type, slots);
    if (n < 0) {
      *ok = false;
      return 0;
    }
    return CompareEntries(slots, n, key.values, key.count, key.count, key);
  }

  // Entry slot i of `entries` (0, 1: cells being compared; 2: lower; 3: upper).
  ZSqlValue* Entry(int32_t i) { return entries + static_cast<int64_t>(i) * kSqlMaxValues; }

  // Whether an index page's entries rise strictly in the index's order and
  // lie between the separators its parent holds around it, as the read
  // walkers require of every index page: an edit placed by keys that lie
  // would put entries where no search finds them.
  bool Ordered(int32_t pg) const { return ordered.Test(pg); }
  void MarkOrdered(int32_t pg) { ordered.Set(pg); }
  void ClearOrdered(int32_t pg) { ordered.Clear(pg); }

  bool IndexPageInOrder(int32_t pg, const uint8_t* p, const PageInfo& info, const EntryKey& order, bool hasLower,
                        bool hasUpper) {
    if (Ordered(pg)) return true;
    int32_t prev = hasLower ? 2 : -1, cur = 0;
    for (int32_t i = 0; i < info.cells; i++) {
      int32_t c = CellAt(pg, p, info, i);
      if (c < 0) return false;
      counts[cur] = DecodeCell(p, c, info.type, Entry(cur));
      if (counts[cur] < 0) return false;
      if (prev >= 0 && CompareEntries(Entry(prev), counts[prev], Entry(cur), counts[cur], order.width, order) >= 0)
        return false;
      prev = cur;
      cur = cur == 0 ? 1 : 0;
    }
    if (hasUpper && prev >= 0 && CompareEntries(Entry(prev), counts[prev], Entry(3), counts[3], order.width, order) >= 0)
      return false;
    MarkOrdered(pg);
    return true;
  }

  // Cell i of an index page decoded into entry slot `to`.
  bool KeepBound(int32_t pg, const uint8_t* p, const PageInfo& info, int32_t i, int32_t to) {
    int32_t c = CellAt(pg, p, info, i);
    counts[to] = c < 0 ? -1 : DecodeCell(p, c, info.type, Entry(to));
    return counts[to] >= 0;
  }

  // To the leaf where the entry is or would go. An entry found on an
  // interior page stops the descent (found set, false returned). Each page
  // on the way must be in order within its parent's separators.
  bool DescendIndex(int32_t root, const EntryKey& key) {
    int32_t pg = root;
    found = false;
    if (entries == nullptr) entries = new (std::nothrow) ZSqlValue[4 * kSqlMaxValues];
    if (entries == nullptr || !ordered.Reserve(st.PageCount() + 1024)) return false;
    bool hasLower = false, hasUpper = false;
    for (depth = 0; depth <= kSqlMaxDepth; depth++) {
      const uint8_t* p = st.GetPage(pg, nullptr);
      PageInfo info;
      if (p == nullptr || !Info(pg, p, &info)) return Bad(pg);
      if (!IsIndexType(info.type)) return Bad(pg);
      if (!IndexPageInOrder(pg, p, info, key, hasLower, hasUpper)) return Bad(pg);
      int32_t lo = 0, hi = info.cells - 1, first = info.cells;
      bool ok = true, equal = false;
      while (lo <= hi) {
        int32_t mid = lo + (hi - lo) / 2;
        int32_t c = CellAt(pg, p, info, mid);
        if (c < 0) return Bad(pg);
        int32_t r = CompareCell(p, c, info.type, key, &ok);
        if (!ok) return Bad(pg);
        if (r >= 0) {
          first = mid;
          equal = r == 0;
          hi = mid - 1;
        } else {
          lo = mid + 1;
        }
      }
      path[depth].page = pg;
      path[depth].index = first;
      if (info.type == kPageLeafIndex) {
        found = equal;
        return true;
      }
      if (equal) {
        found = true;
        return false;
      }
      // The child's separators: the entries on either side of its pointer.
      if (first > 0 && !KeepBound(pg, p, info, first - 1, 2)) return Bad(pg);
      if (first < info.cells && !KeepBound(pg, p, info, first, 3)) return Bad(pg);
      hasLower = hasLower || first > 0;
      hasUpper = hasUpper || first < info.cells;
      int32_t from = pg;
      pg = first < info.cells ? static_cast<int32_t>(Get32(p + CellAt(pg, p, info, first))) : info.right;
      if (pg < 2 || pg > st.PageCount()) return Bad(from);
    }
    return false;
  }

  // ---- placing cells, splitting as needed

  // Page path[d] must hold `cells` (of `type`; `right` for interior pages).
  // Written when they fit; else split in two, the left part staying on the
  // page, the parent taking a divider (a new root level at the root).
  // `append`: the new cell is the last of the whole tree, so the new page
  // takes it alone and the old page stays full, as sqlite3 does for rows
  // added at the end.
  bool Place(int32_t d, uint8_t type, CellVec& cells, int32_t right, bool append) {
    int32_t pg = path[d].page;
    if (Fits(pg, type, cells, 0, cells.count)) return WriteCells(pg, type, cells, 0, cells.count, right);
    if (pg == 1) return false;  // the schema table's root: changed only by a rebuild
    int32_t n = cells.count;
    bool leafTable = type == kPageLeafTable;
    // Split point m: the left page keeps [0, m); a table leaf's right page
    // takes [m, n), other pages' [m + 1, n), cell m going up as divider.
    int32_t m = -1;
    int32_t hdrNew = 0;  // header offset of any new page
    auto leftFits = [&](int32_t at, int32_t page) { return Fits(page, type, cells, 0, at); };
    auto rightFits = [&](int32_t at) {
      int32_t from = leafTable ? at : at + 1;
      int64_t need = hdrNew + SqlPageHeaderSize(type) + kSqlCellPointerSize * static_cast<int64_t>(n - from);
      for (int32_t i = from; i < n; i++) need += cells.len[i];
      return need <= U && n - from >= 1;
    };
    int32_t leftPage = d == 0 ? 2 : pg;  // any page but 1 has the same header size
    if (append && leafTable && n >= 2 && leftFits(n - 1, leftPage) && rightFits(n - 1)) {
      m = n - 1;
    } else {
      int64_t total = 0;
      for (int32_t i = 0; i < n; i++) total += cells.len[i];
      int64_t best = -1, leftBytes = 0;
      for (int32_t at = 1; at < n; at++) {
        leftBytes += cells.len[at - 1];
        if (!leftFits(at, leftPage) || !rightFits(at)) continue;
        int64_t rightBytes = total - leftBytes - (leafTable ? 0 : cells.len[at]);
        int64_t diff = leftBytes > rightBytes ? leftBytes - rightBytes : rightBytes - leftBytes;
        if (best < 0 || diff < best) {
          best = diff;
          m = at;
        }
      }
    }
    if (m < 1) return false;
    // The divider: a child pointer (filled in below), then the key.
    ZByteArray divider;
    int32_t leftRight = 0;
    if (leafTable) {
      bool ok = true;
      int64_t key = TableCellRowid(cells.ptr[m - 1], 0, kPageLeafTable, &ok);
      if (!ok || !divider.Allocate(4 + kSqlMaxVarintBytes)) return false;
      int32_t k = WriteVarint(divider.MutableData() + 4, static_cast<uint64_t>(key));
      divider.Truncate(static_cast<unsigned>(4 + k));
    } else if (type == kPageLeafIndex) {
      divider = ZByteArray(nullptr, 4 + cells.len[m]);
      if (divider.Size() != 4 + cells.len[m]) return false;
      memcpy(divider.MutableData() + 4, cells.ptr[m], static_cast<size_t>(cells.len[m]));
    } else {
      // An interior page: cell m's child becomes the left page's right-most.
      leftRight = static_cast<int32_t>(Get32(cells.ptr[m]));
      divider = ZByteArray(cells.ptr[m], cells.len[m]);
      if (divider.Size() != cells.len[m]) return false;
    }
    int32_t from = leafTable ? m : m + 1;
    uint8_t upper = IsIndexType(type) ? kPageInteriorIndex : kPageInteriorTable;
    if (d == 0) {
      // The root keeps its page number: both halves move to new pages and
      // the root becomes their parent.
      int32_t L = Alloc();
      int32_t R = L != 0 ? Alloc() : 0;
      if (R == 0) return false;
      if (!WriteCells(L, type, cells, 0, m, leftRight) || !WriteCells(R, type, cells, from, n, right)) return false;
      if (Ordered(pg)) {
        // Halves of a page in order, with the new cell where the descent put it.
        MarkOrdered(L);
        MarkOrdered(R);
      }
      Put32(divider.MutableData(), static_cast<uint32_t>(L));
      CellVec top;
      if (!top.Insert(0, divider.Data(), divider.Size())) return false;
      return WriteCells(pg, upper, top, 0, 1, R);
    }
    int32_t N = Alloc();
    if (N == 0) return false;
    if (!WriteCells(pg, type, cells, 0, m, leftRight) || !WriteCells(N, type, cells, from, n, right)) return false;
    if (Ordered(pg)) MarkOrdered(N);
    Put32(divider.MutableData(), static_cast<uint32_t>(pg));
    // The parent: what pointed at the page now points at the right half,
    // and the divider (pointing at the left half) goes just before it.
    int32_t at = path[d - 1].index, parentRight = 0;
    ZByteArray scratch, moved;
    CellVec pc;
    PageInfo pi;
    if (!Repoint(path[d - 1].page, at, N, scratch, moved, pc, &pi, &parentRight)) return false;
    if (!pc.Insert(at, divider.Data(), divider.Size())) return false;
    return Place(d - 1, pi.type, pc, parentRight, false);
  }

  // The cells of interior page `pg` with its child pointer number `at`
  // (a cell, or cells = the right-most) turned to `target`; the changed
  // cell lives in `moved`.
  bool Repoint(int32_t pg, int32_t at, int32_t target, ZByteArray& scratch, ZByteArray& moved, CellVec& cells,
               PageInfo* info, int32_t* right) {
    if (!LoadCells(pg, scratch, cells, info) || !IsInteriorType(info->type) || at > cells.count) return false;
    *right = info->right;
    if (at == cells.count) {
      *right = target;
      return true;
    }
    moved = ZByteArray(cells.ptr[at], cells.len[at]);
    if (moved.Size() != cells.len[at]) return false;
    Put32(moved.MutableData(), static_cast<uint32_t>(target));
    cells.ptr[at] = moved.Data();
    return true;
  }

  // The table leaf path[d] (not the root) has no cells left: it leaves its
  // parent for the freelist; a root left with one child takes its content.
  bool DropEmptyLeaf(int32_t d) {
    int32_t pg = path[d].page, parent = path[d - 1].page, at = path[d - 1].index;
    ZByteArray scratch;
    CellVec pc;
    PageInfo pi;
    if (!LoadCells(parent, scratch, pc, &pi) || pi.type != kPageInteriorTable || at > pc.count) return false;
    int32_t parentRight = pi.right;
    if (at == pc.count) {
      if (pc.count == 0) return false;
      parentRight = static_cast<int32_t>(Get32(pc.ptr[pc.count - 1]));
      pc.Remove(pc.count - 1);
    } else {
      pc.Remove(at);
    }
    if (!Free(pg)) return false;
    if (pc.count > 0) return WriteCells(parent, pi.type, pc, 0, pc.count, parentRight);
    if (d - 1 == 0) {
      // The root takes its only child's content and keeps its number.
      ZByteArray cs;
      CellVec cc;
      PageInfo ci;
      if (!LoadCells(parentRight, cs, cc, &ci)) return false;
      if (!WriteCells(parent, ci.type, cc, 0, cc.count, ci.right)) return false;
      // The root now holds what the child held, checked or not.
      if (!Ordered(parentRight)) ClearOrdered(parent);
      return Free(parentRight);
    }
    // A parent below the root with one child left: it leaves its own
    // parent in turn, so every leaf stays at one depth.
    return DropEmptyPage(d - 1, parentRight, kPageInteriorTable);
  }

  // ---- the operations

  // Whether every step of the path took the right-most way: the leaf
  // position is then the end of the whole tree.
  bool AtTreeEnd(int32_t leafCells) const {
    for (int32_t i = 0; i < depth; i++) {
      const uint8_t* p = st.GetPage(path[i].page, nullptr);
      PageInfo info;
      if (p == nullptr || !Info(path[i].page, p, &info) || path[i].index != info.cells) return false;
    }
    return path[depth].index == leafCells;
  }

  bool TableInsert(int32_t root, int64_t rowid, const ZByteArray& record) {
    if (!DescendTable(root, rowid) || found) return false;
    ZByteArray scratch, cell;
    CellVec cells;
    PageInfo info;
    int32_t leaf = path[depth].page;
    if (!LoadCells(leaf, scratch, cells, &info)) return false;
    bool append = AtTreeEnd(info.cells);
    int32_t n = MakeCell(false, rowid, record, cell);
    if (n < 0 || !cells.Insert(path[depth].index, cell.Data(), n)) return false;
    return Place(depth, kPageLeafTable, cells, 0, append);
  }

  // A new row of the same size as the old, both without overflow, on a leaf
  // this editor packed: the new cell over the old one gives the very bytes
  // rewriting the whole page would. False (nothing written) otherwise.
  bool ReplaceInPlace(int32_t leaf, int32_t at, int64_t rowid, const ZByteArray& record) {
    if (!packed.Test(leaf)) return false;
    const uint8_t* p = st.GetPage(leaf, nullptr);
    PageInfo info;
    if (p == nullptr || !Info(leaf, p, &info) || info.type != kPageLeafTable || at >= info.cells) return false;
    int32_t c = CellAt(leaf, p, info, at);
    int32_t n = c < 0 ? -1 : CellLength(p, c, info.type);
    const int64_t P = record.Size();
    if (n < 0 || SqlLocalSize(U, P, false) != P) return false;
    uint8_t cell[2 * kSqlMaxVarintBytes];
    int32_t head = WriteVarint(cell, static_cast<uint64_t>(P));
    head += WriteVarint(cell + head, static_cast<uint64_t>(rowid));
    if (head + P != n) return false;
    // The old cell has no overflow either: its length is its whole payload.
    uint64_t oldP = 0;
    if (ReadVarintQuick(p + c, U - c, &oldP) == 0 || static_cast<int64_t>(oldP) != P) return false;
    uint8_t* w = Writable(leaf);
    if (w == nullptr) return false;
    memcpy(w + c, cell, static_cast<size_t>(head));
    if (P > 0) memcpy(w + c + head, record.Data(), static_cast<size_t>(P));
    packed.Set(leaf);
    return true;
  }

  // Cell `at` of a leaf this editor packed, with two or more cells, taken
  // out where it lies: the cells after it move up by its length and the
  // freed bytes become zeros, the very bytes rewriting the whole page
  // would give. Its overflow chain is freed. 1 done; 0 when the leaf is
  // not such a page (nothing changed); -1 failed.
  int32_t RemoveInPlace(int32_t leaf, int32_t at, uint8_t type) {
    if (!packed.Test(leaf)) return 0;
    const uint8_t* p = st.GetPage(leaf, nullptr);
    PageInfo info;
    if (p == nullptr || !Info(leaf, p, &info) || info.type != type || info.cells < 2 || at >= info.cells) return 0;
    const int32_t h = HeaderOffset(leaf);
    const int32_t c = CellAt(leaf, p, info, at);
    const int32_t n = c < 0 ? -1 : CellLength(p, c, type);
    const uint32_t stored = Get16(p + h + kSqlPageOffContent);
    const int32_t content = stored == 0 ? 65536 : static_cast<int32_t>(stored);
    if (n < 0 || content > c) return 0;
    ZByteArray removed(p + c, n);
    if (removed.Size() != n || !FreeOverflow(removed.Data(), n, type)) return -1;
    uint8_t* w = Writable(leaf);
    if (w == nullptr) return -1;
    memmove(w + content + n, w + content, static_cast<size_t>(c - content));
    memset(w + content, 0, static_cast<size_t>(n));
    uint8_t* ptr = w + h + SqlPageHeaderSize(type);
    for (int32_t j = at + 1; j < info.cells; j++) {
      Put16(ptr + kSqlCellPointerSize * (j - 1), Get16(ptr + kSqlCellPointerSize * j) + static_cast<uint32_t>(n));
    }
    memset(ptr + kSqlCellPointerSize * (info.cells - 1), 0, kSqlCellPointerSize);
    Put16(w + h + kSqlPageOffCellCount, static_cast<uint32_t>(info.cells - 1));
    Put16(w + h + kSqlPageOffContent, content + n == 65536 ? 0 : static_cast<uint32_t>(content + n));
    packed.Set(leaf);
    return 1;
  }

  // A new cell put in at `at` of a leaf this editor packed, when it fits:
  // the cells from `at` on move down by its length, the very bytes
  // rewriting the whole page would give. False (nothing changed) when the
  // leaf is not such a page or the cell does not fit (the caller splits).
  bool InsertInPlace(int32_t leaf, int32_t at, uint8_t type, const uint8_t* cell, int32_t n) {
    if (!packed.Test(leaf)) return false;
    const uint8_t* p = st.GetPage(leaf, nullptr);
    PageInfo info;
    if (p == nullptr || !Info(leaf, p, &info) || info.type != type || at > info.cells || n < 1) return false;
    const int32_t h = HeaderOffset(leaf);
    const uint32_t stored = Get16(p + h + kSqlPageOffContent);
    const int32_t content = stored == 0 ? 65536 : static_cast<int32_t>(stored);
    const int32_t pointers = h + SqlPageHeaderSize(type);
    // Where cell at-1 starts (the end of the usable area for the first).
    int32_t top = U;
    if (at > 0) {
      top = CellAt(leaf, p, info, at - 1);
      if (top < 0) return false;
    }
    if (top < content || pointers + kSqlCellPointerSize * (info.cells + 1) > content - n) return false;
    uint8_t* w = Writable(leaf);
    if (w == nullptr) return false;
    memmove(w + content - n, w + content, static_cast<size_t>(top - content));
    memcpy(w + top - n, cell, static_cast<size_t>(n));
    uint8_t* ptr = w + pointers;
    for (int32_t j = info.cells; j > at; j--) {
      Put16(ptr + kSqlCellPointerSize * j, Get16(ptr + kSqlCellPointerSize * (j - 1)) - static_cast<uint32_t>(n));
    }
    Put16(ptr + kSqlCellPointerSize * at, static_cast<uint32_t>(top - n));
    Put16(w + h + kSqlPageOffCellCount, static_cast<uint32_t>(info.cells + 1));
    Put16(w + h + kSqlPageOffContent, static_cast<uint32_t>(content - n));
    packed.Set(leaf);
    return true;
  }

  // Replaces (record given) or removes (record null) the row.
  bool TableChange(int32_t root, int64_t rowid, const ZByteArray* record) {
    if (!DescendTable(root, rowid) || !found) return false;
    ZByteArray scratch, cell;
    CellVec cells;
    PageInfo info;
    int32_t leaf = path[depth].page, at = path[depth].index;
    if (record != nullptr && ReplaceInPlace(leaf, at, rowid, *record)) return true;
    if (record == nullptr) {
      int32_t r = RemoveInPlace(leaf, at, kPageLeafTable);
      if (r != 0) return r > 0;
    }
    if (!LoadCells(leaf, scratch, cells, &info)) return false;
    if (!FreeOverflow(cells.ptr[at], cells.len[at], kPageLeafTable)) return false;
    if (record != nullptr) {
      int32_t n = MakeCell(false, rowid, *record, cell);
      if (n < 0) return false;
      cells.ptr[at] = cell.Data();
      cells.len[at] = n;
      return Place(depth, kPageLeafTable, cells, 0, false);
    }
    cells.Remove(at);
    if (cells.count == 0 && depth > 0) return DropEmptyLeaf(depth);
    return WriteCells(leaf, kPageLeafTable, cells, 0, cells.count, 0);
  }

  // The row's values as stored; false when missing or damaged. With
  // `keep` (keepCount flags by column), a TEXT or BLOB at a column whose
  // flag is 0 comes back empty (checked, not copied).
  bool TableFetch(int32_t root, int64_t rowid, ZSqlValue* out, int32_t* count, const uint8_t* keep = nullptr,
                  int32_t keepCount = 0) {
    if (!DescendTable(root, rowid) || !found) return false;
    int32_t leaf = path[depth].page;
    const uint8_t* p = st.GetPage(leaf, nullptr);
    PageInfo info;
    if (p == nullptr || !Info(leaf, p, &info)) return Bad(leaf);
    int32_t c = CellAt(leaf, p, info, path[depth].index);
    if (c < 0) return Bad(leaf);
    uint64_t P = 0, key = 0;
    int32_t k1 = ReadVarintQuick(p + c, U - c, &P);
    if (k1 == 0) return Bad(leaf);
    int32_t k2 = ReadVarintQuick(p + c + k1, U - c - k1, &key);
    if (k2 == 0 || P > static_cast<uint64_t>(pageSize) * static_cast<uint64_t>(st.PageCount())) return Bad(leaf);
    ZByteArray payload;
    int32_t pos = c + k1 + k2;
    if (!st.ReadPayload(p + pos, U - pos, static_cast<int64_t>(P), false, payload)) return Bad(leaf);
    bool truncated = false;
    int32_t n = DecodeRecord(payload.Data(), payload.Size(), out, kSqlMaxValues, &truncated, keep, keepCount);
    if (truncated) return false;  // more values than the editor holds: the rebuild's case
    if (n < 0) return Bad(leaf);
    *count = n;
    return true;
  }

  // The largest rowid (0 for an empty table), -1 on damage.
  int64_t LastRowid(int32_t root) {
    int32_t pg = root;
    for (int32_t d = 0; d <= kSqlMaxDepth; d++) {
      const uint8_t* p = st.GetPage(pg, nullptr);
      PageInfo info;
      if (p == nullptr || !Info(pg, p, &info)) return BadRowid(pg);
      if (info.type == kPageInteriorTable) {
        int32_t from = pg;
        pg = info.right;
        if (pg < 2 || pg > st.PageCount()) return BadRowid(from);
        continue;
      }
      if (info.type != kPageLeafTable) return BadRowid(pg);
      if (info.cells == 0) return d == 0 ? 0 : -1;
      int32_t c = CellAt(pg, p, info, info.cells - 1);
      if (c < 0) return BadRowid(pg);
      bool ok = true;
      int64_t rowid = TableCellRowid(p, c, info.type, &ok);
      return ok ? rowid : -1;
    }
    return BadRowid(pg);
  }

  // The sqlite_sequence row (in the tree at `pg`) whose name is `name`:
  // its rowid and seq, both left alone when there is none. False on damage.
  bool SequenceFind(int32_t pg, int32_t level, const ZString& name, int64_t* rowid, int64_t* seq) {
    if (level > kSqlMaxDepth || pg < 2 || pg > st.PageCount()) return false;
    PageInfo info;
    const uint8_t* p = st.GetPage(pg, nullptr);
    if (p == nullptr || !Info(pg, p, &info)) return false;
    for (int32_t i = 0; i < info.cells + (info.type == kPageInteriorTable ? 1 : 0) && *rowid == 0; i++) {
      p = st.GetPage(pg, nullptr);  // a child's read may have moved it
      if (p == nullptr) return false;
      int32_t c = i < info.cells ? CellAt(pg, p, info, i) : 0;
      if (c < 0 || c + 4 > U) return false;
      if (info.type == kPageInteriorTable) {
        int32_t child = i < info.cells ? static_cast<int32_t>(Get32(p + c)) : info.right;
        if (!SequenceFind(child, level + 1, name, rowid, seq)) return false;
        continue;
      }
      if (info.type != kPageLeafTable) return false;
      uint64_t P = 0, key = 0;
      int32_t k1 = ReadVarintQuick(p + c, U - c, &P);
      int32_t k2 = k1 == 0 ? 0 : ReadVarintQuick(p + c + k1, U - c - k1, &key);
      if (k2 == 0 || P > static_cast<uint64_t>(pageSize) * static_cast<uint64_t>(st.PageCount())) return false;
      ZByteArray payload;
      if (!st.ReadPayload(p + c + k1 + k2, U - c - k1 - k2, static_cast<int64_t>(P), false, payload)) return false;
      if (slots == nullptr) slots = new (std::nothrow) ZSqlValue[kSqlMaxValues];
      if (slots == nullptr) return false;
      int32_t n = DecodeRecord(payload.Data(), payload.Size(), slots, kSqlMaxValues);
      if (n < 0) return false;
      if (n < 2 || slots[0].type != kSqlText || slots[0].bytes.Size() != name.Length() ||
          memcmp(slots[0].bytes.Data(), name.Data(), static_cast<size_t>(name.Length())) != 0)
        continue;
      *rowid = static_cast<int64_t>(key);
      *seq = slots[1].ToInt64();
      if (*rowid < 1) return false;
    }
    return true;
  }

  bool IndexInsert(int32_t root, const EntryKey& key, const ZByteArray& record) {
    if (!DescendIndex(root, key) || found) return false;
    ZByteArray scratch, cell;
    CellVec cells;
    PageInfo info;
    int32_t n = MakeCell(true, 0, record, cell);
    if (n < 0) return false;
    if (InsertInPlace(path[depth].page, path[depth].index, kPageLeafIndex, cell.Data(), n)) return true;
    if (!LoadCells(path[depth].page, scratch, cells, &info)) return false;
    if (!cells.Insert(path[depth].index, cell.Data(), n)) return false;
    return Place(depth, kPageLeafIndex, cells, 0, false);
  }

  // An entry on an interior page gives way to the entry just before it,
  // the last of the leaf at the right end of its left subtree. When that
  // entry is its leaf's only one, the leaf is emptied as any other (which
  // may move the entry being removed down a level), and the entry, found
  // again, takes its place.
  bool RemoveInteriorEntry(int32_t root, const EntryKey& key) {
    int32_t d = depth, pg = path[d].page, at = path[d].index;
    ZByteArray scratch;
    CellVec cells;
    PageInfo info;
    if (!LoadCells(pg, scratch, cells, &info) || info.type != kPageInteriorIndex || at >= cells.count) return false;
    int32_t child = static_cast<int32_t>(Get32(cells.ptr[at]));
    int32_t leaf = child;
    for (int32_t k = d + 1;; k++) {
      if (k > kSqlMaxDepth || leaf < 2 || leaf > st.PageCount()) return Bad(path[k - 1].page);
      const uint8_t* p = st.GetPage(leaf, nullptr);
      PageInfo li;
      if (p == nullptr || !Info(leaf, p, &li)) return Bad(leaf);
      path[k].page = leaf;
      path[k].index = li.cells;
      if (li.type == kPageLeafIndex) {
        depth = k;
        break;
      }
      if (li.type != kPageInteriorIndex) return Bad(leaf);
      leaf = li.right;
    }
    ZByteArray leafScratch;
    CellVec leafCells;
    PageInfo li;
    if (!LoadCells(leaf, leafScratch, leafCells, &li) || leafCells.count < 1) return false;
    int32_t last = leafCells.count - 1;
    if (leafCells.count == 1) {
      ZByteArray kept(leafCells.ptr[0], leafCells.len[0]);
      if (kept.Size() != leafCells.len[0]) return false;
      path[depth].index = 0;
      if (!DropEmptyPage(depth, 0, kPageInteriorIndex)) return false;
      return ReplaceEntry(root, key, kept);
    }
    // The predecessor moves up whole, its overflow chain with it.
    ZByteArray moved(nullptr, 4 + leafCells.len[last]);
    if (moved.Size() != 4 + leafCells.len[last]) return false;
    Put32(moved.MutableData(), static_cast<uint32_t>(child));
    memcpy(moved.MutableData() + 4, leafCells.ptr[last], static_cast<size_t>(leafCells.len[last]));
    leafCells.Remove(last);
    if (!WriteCells(leaf, kPageLeafIndex, leafCells, 0, leafCells.count, 0)) return false;
    if (!FreeOverflow(cells.ptr[at], cells.len[at], kPageInteriorIndex)) return false;
    cells.ptr[at] = moved.Data();
    cells.len[at] = moved.Size();
    return Place(d, kPageInteriorIndex, cells, info.right, false);
  }

  // The entry `key` (on a leaf or an interior page) gives its place to
  // `cell`, a leaf cell of the entry next to it in order.
  bool ReplaceEntry(int32_t root, const EntryKey& key, const ZByteArray& cell) {
    bool leaf = DescendIndex(root, key);
    if (!found) return false;
    int32_t pg = path[depth].page, at = path[depth].index;
    ZByteArray scratch, bytes;
    CellVec cells;
    PageInfo info;
    if (!LoadCells(pg, scratch, cells, &info) || at >= cells.count) return false;
    int32_t pointer = leaf ? 0 : kSqlChildPointerSize;
    if (!FreeOverflow(cells.ptr[at], cells.len[at], info.type)) return false;
    bytes = ZByteArray(nullptr, pointer + cell.Size());
    if (bytes.Size() != pointer + cell.Size()) return false;
    if (!leaf) memcpy(bytes.MutableData(), cells.ptr[at], kSqlChildPointerSize);
    memcpy(bytes.MutableData() + pointer, cell.Data(), static_cast<size_t>(cell.Size()));
    cells.ptr[at] = bytes.Data();
    cells.len[at] = bytes.Size();
    return Place(depth, info.type, cells, info.right, false);
  }

  // Page path[d] (not the root) of a tree whose interior pages are of type
  // `upper` is left without cells: an index leaf, or (`only` not 0) an
  // interior page whose one child is `only`. The parent's cell beside it
  // (an index entry, which must stay, or a table's divider key, which still
  // bounds the child's keys) moves down into the neighbouring page of the
  // same level, and the page goes to the freelist. A parent below the root
  // left with no cell is such a page itself, one level up; a root left with
  // no cell takes its one child's content, so every leaf stays at one
  // depth. When the neighbour has no room for the cell and the parent would
  // be left empty, the page keeps its number instead, taking the parent's
  // cell while the parent takes the neighbour's nearest one (with the child
  // beside it, on interior pages).
  bool DropEmptyPage(int32_t d, int32_t only, uint8_t upper) {
    int32_t pg = path[d].page, parent = path[d - 1].page, at = path[d - 1].index;
    bool leaf = only == 0;
    uint8_t type = leaf ? kPageLeafIndex : upper;
    int32_t pointer = leaf ? 0 : kSqlChildPointerSize;
    ZByteArray ps, ns;
    CellVec pc, nc;
    PageInfo pi, ni;
    if (!LoadCells(parent, ps, pc, &pi) || pi.type != upper || at > pc.count || pc.count == 0) return false;
    // The page is the right-most child: its neighbour is on the left, under
    // the parent's last entry; else on the right.
    bool rightMost = at == pc.count;
    int32_t sepAt = rightMost ? pc.count - 1 : at;
    int32_t neighbour = rightMost ? static_cast<int32_t>(Get32(pc.ptr[sepAt]))
                                  : (at + 1 < pc.count ? static_cast<int32_t>(Get32(pc.ptr[at + 1])) : pi.right);
    if (neighbour < 2 || neighbour > st.PageCount()) return Bad(parent);
    if (!LoadCells(neighbour, ns, nc, &ni)) return false;
    if (ni.type != type || nc.count < 1) return Bad(parent);
    // The parent's entry as a cell of this level; its overflow chain goes
    // with it. On interior pages it takes the page's one child (going in
    // first) or the neighbour's right-most (going in last).
    int32_t payload = pc.len[sepAt] - kSqlChildPointerSize;
    ZByteArray down(nullptr, pointer + payload);
    if (down.Size() != pointer + payload) return false;
    memcpy(down.MutableData() + pointer, pc.ptr[sepAt] + kSqlChildPointerSize, static_cast<size_t>(payload));
    int32_t neighbourRight = ni.right;
    if (!leaf) {
      Put32(down.MutableData(), static_cast<uint32_t>(rightMost ? ni.right : only));
      if (rightMost) neighbourRight = only;
    }
    int32_t downAt = rightMost ? nc.count : 0;
    if (!nc.Insert(downAt, down.Data(), down.Size())) return false;
    bool root = d - 1 == 0;
    bool fits = Fits(neighbour, type, nc, 0, nc.count);
    if (root || pc.count >= 2 || fits) {
      pc.Remove(sepAt);
      int32_t right = rightMost ? neighbour : pi.right;
      if (!Free(pg)) return false;
      if (pc.count == 0 && root) {
        if (!Free(neighbour)) return false;
        return Place(d - 1, type, nc, neighbourRight, false);
      }
      if (pc.count == 0) {
        if (!WriteCells(neighbour, type, nc, 0, nc.count, neighbourRight)) return false;
        return DropEmptyPage(d - 1, neighbour, upper);
      }
      if (!WriteCells(parent, upper, pc, 0, pc.count, right)) return false;
      path[d].page = neighbour;
      path[d - 1].index = rightMost ? pc.count : at;
      return Place(d, type, nc, neighbourRight, false);
    }
    nc.Remove(downAt);
    if (nc.count < 2) return false;
    int32_t take = rightMost ? nc.count - 1 : 0;
    // The neighbour's nearest entry goes up, pointing at the side whose
    // entries sort below it.
    int32_t upSize = kSqlChildPointerSize + nc.len[take] - pointer;
    ZByteArray up(nullptr, upSize);
    if (up.Size() != upSize) return false;
    Put32(up.MutableData(), static_cast<uint32_t>(rightMost ? neighbour : pg));
    memcpy(up.MutableData() + kSqlChildPointerSize, nc.ptr[take] + pointer, static_cast<size_t>(nc.len[take] - pointer));
    int32_t pageRight = 0;
    if (!leaf) {
      int32_t given = static_cast<int32_t>(Get32(nc.ptr[take]));
      if (rightMost) {
        Put32(down.MutableData(), static_cast<uint32_t>(ni.right));
        pageRight = only;
        neighbourRight = given;
      } else {
        pageRight = given;
      }
    }
    nc.Remove(take);
    CellVec one;
    if (!one.Insert(0, down.Data(), down.Size())) return false;
    if (!WriteCells(pg, type, one, 0, 1, pageRight) || !WriteCells(neighbour, type, nc, 0, nc.count, neighbourRight))
      return false;
    pc.ptr[sepAt] = up.Data();
    pc.len[sepAt] = up.Size();
    return Place(d - 1, upper, pc, pi.right, false);
  }

  bool IndexRemove(int32_t root, const EntryKey& key) {
    if (!DescendIndex(root, key)) return found && RemoveInteriorEntry(root, key);
    if (!found) return false;
    ZByteArray scratch;
    CellVec cells;
    PageInfo info;
    int32_t leaf = path[depth].page, at = path[depth].index;
    int32_t r = RemoveInPlace(leaf, at, kPageLeafIndex);
    if (r != 0) return r > 0;
    if (!LoadCells(leaf, scratch, cells, &info)) return false;
    if (!FreeOverflow(cells.ptr[at], cells.len[at], kPageLeafIndex)) return false;
    if (cells.count == 1 && depth > 0) return DropEmptyPage(depth, 0, kPageInteriorIndex);
    cells.Remove(at);
    return WriteCells(leaf, kPageLeafIndex, cells, 0, cells.count, 0);
  }
};

// One index of the table being changed, as the editor keeps it.
struct EditIndex {
  int32_t root = 0;
  int32_t count = 0;  // key columns; the rowid follows
  int32_t columns[kSqlMaxColumns + 1];
  bool desc[kSqlMaxColumns + 1];
  int8_t collation[kSqlMaxColumns + 1];
  bool unique = false;
};

// Everything a batch needs to know about its table.
struct EditPlan {
  int32_t root = 0;
  ZSqlTableDef def;
  ZSqlTableRows shape;  // name, text and columns; no rows
  EditIndex* indexes = nullptr;
  int32_t indexCount = 0;
  int32_t sequenceRoot = 0;  // sqlite_sequence's, for an AUTOINCREMENT table
  ~EditPlan() { delete[] indexes; }
};

bool SameValue(const ZSqlValue& a, const ZSqlValue& b) {
  if (a.type != b.type) return false;
  if (a.type == kSqlInteger) return a.integer == b.integer;
  if (a.type == kSqlReal) return memcmp(&a.real, &b.real, sizeof a.real) == 0;
  if (a.type == kSqlNull) return true;
  return a.bytes.Size() == b.bytes.Size() &&
         (a.bytes.Size() == 0 || memcmp(a.bytes.Data(), b.bytes.Data(), static_cast<size_t>(a.bytes.Size())) == 0);
}

// The index entry of a row: key values, then the rowid. False when a key
// column lies beyond the row's values (a row written before a column was
// added: its entry holds the column's DEFAULT, which the rebuild knows).
bool EntryOf(const EditIndex& x, const ZSqlTableRows& t, int64_t rowid, const ZSqlValue* row, int32_t count,
             ZSqlValue* entry) {
  for (int32_t k = 0; k < x.count; k++) {
    int32_t c = x.columns[k];
    if (c == t.rowidColumn) entry[k] = ZSqlValue::Integer(rowid);
    else if (c < count) entry[k] = row[c];
    else return false;
  }
  entry[x.count] = ZSqlValue::Integer(rowid);
  return true;
}

// Whether the table's rows can change by page edits, and how its indexes
// are ordered.
bool PlanEdit(ZSQLite& st, const char* tableName, EditPlan* plan) {
  ZSqlSchemaEntry* e = st.FindSchemaEntry(tableName);
  if (e == nullptr || strcmp(e->type.Data(), "table") != 0 || e->rootpage < 2) return false;
  if (st.RefusedForTriggers(tableName)) return false;  // the rebuild path says why
  if (SqlTextHasAutoincrement(e->sql.Data())) {
    // Without sqlite_sequence the rebuild refuses, with its reason.
    ZSqlSchemaEntry* seq = st.FindSchemaEntry("sqlite_sequence");
    if (seq == nullptr || strcmp(seq->type.Data(), "table") != 0 || seq->rootpage < 2) return false;
    plan->sequenceRoot = seq->rootpage;
  }
  if (!st.TableDef(e->sql.Data(), &plan->def)) return false;
  if (plan->def.withoutRowid || plan->def.hasGenerated || plan->def.columnsFound > kSqlMaxColumns) return false;
  plan->root = e->rootpage;
  plan->shape.SetDefinition(e->name.Data(), e->sql.Data(), &st);
  int32_t n = 0;
  for (int32_t i = 0; i < st.SchemaCount(); i++)
    if (strcmp(ZSqlStateParts::Schema(st).schema[i].type.Data(), "index") == 0 && strcmp(ZSqlStateParts::Schema(st).schema[i].tbl_name.Data(), e->name.Data()) == 0) n++;
  plan->indexes = new (std::nothrow) EditIndex[n > 0 ? n : 1];
  if (plan->indexes == nullptr) return false;
  ZSqlTableDef* def = new (std::nothrow) ZSqlTableDef;
  ZString* names = new (std::nothrow) ZString[kSqlMaxColumns];
  bool ok = def != nullptr && names != nullptr;
  for (int32_t i = 0; i < st.SchemaCount() && ok; i++) {
    const ZSqlSchemaEntry& x = ZSqlStateParts::Schema(st).schema[i];
    if (strcmp(x.type.Data(), "index") != 0 || strcmp(x.tbl_name.Data(), e->name.Data()) != 0) continue;
    EditIndex& ix = plan->indexes[plan->indexCount];
    int32_t count = 0;
    bool unique = false;
    // Only indexes the rebuild derives from rows.
    if (x.rootpage < 2 || !IndexFromRows(x, plan->shape, def, names, &count, &unique, ix.desc, ix.collation) ||
        count < 1 || count > kSqlMaxColumns) {
      ok = false;
      break;
    }
    for (int32_t k = 0; k < count && ok; k++) {
      ix.columns[k] = -1;
      for (int32_t c = 0; c < plan->shape.columnCount; c++)
        if (SqlNameEqualsNoCase(plan->shape.columnNames[c].Data(), names[k].Data())) {
          ix.columns[k] = c;
          break;
        }
      if (ix.columns[k] < 0) ok = false;
    }
    ix.desc[count] = false;
    ix.collation[count] = kCollateBinary;
    ix.count = count;
    ix.unique = unique;
    ix.root = x.rootpage;
    plan->indexCount++;
  }
  delete[] names;
  delete def;
  return ok;
}

// A row as the rebuild would hold it: the values, NULLs up to the columns,
// the rowid in the rowid column.
int32_t FullRow(const ZSqlTableRows& t, int64_t rowid, const ZSqlValue* values, int32_t count, ZSqlValue* out) {
  int32_t n = t.columnCount > count ? t.columnCount : count;
  if (n < 1) n = 1;
  for (int32_t i = 0; i < n; i++) {
    if (i < count) out[i] = values[i];
    else out[i].Clear();
  }
  if (t.rowidColumn >= 0 && t.rowidColumn < n) out[t.rowidColumn] = ZSqlValue::Integer(rowid);
  return n;
}

// The record of a row: the rowid column holds NULL, as sqlite3 stores it.
bool RowRecord(const ZSqlTableRows& t, ZSqlValue* row, int32_t n, ZByteArray& out) {
  ZSqlValue keep;
  bool hasRowidColumn = t.rowidColumn >= 0 && t.rowidColumn < n;
  if (hasRowidColumn) {
    keep = row[t.rowidColumn];
    row[t.rowidColumn].Clear();
  }
  bool ok = EncodeRecord(row, n, out);
  if (hasRowidColumn) row[t.rowidColumn] = keep;
  return ok;
}

// Whether a UNIQUE index already holds the entry's key: 1 taken, 0 free
// (or a NULL in the key, which never conflicts), -1 damage.
int32_t KeyTaken(PageEditor& ed, const EditIndex& x, const ZSqlValue* entry) {
  for (int32_t k = 0; k < x.count; k++)
    if (entry[k].type == kSqlNull) return 0;
  EntryKey key;
  key.values = entry;
  key.count = x.count;  // the key alone: any rowid
  key.width = x.count + 1;
  key.desc = x.desc;
  key.collation = x.collation;
  bool reached = ed.DescendIndex(x.root, key);
  if (ed.found) return 1;
  return reached ? 0 : -1;
}

// sqlite3's words for a key a UNIQUE index holds already.
void SayKeyTaken(ZSQLite& st, const EditIndex& x, const ZSqlTableRows& t) {
  st.ErrorText() = "UNIQUE constraint failed: ";
  for (int32_t k = 0; k < x.count; k++) {
    if (k > 0) st.ErrorText().AppendCStr(", ");
    st.ErrorText().Append(t.name);
    st.ErrorText().AppendChar('.');
    st.ErrorText().Append(t.columnNames[x.columns[k]]);
  }
}

bool IndexEntryChange(PageEditor& ed, const EditIndex& x, const ZSqlValue* entry, bool insert) {
  EntryKey key;
  key.values = entry;
  key.count = x.count + 1;
  key.width = x.count + 1;
  key.desc = x.desc;
  key.collation = x.collation;
  if (!insert) return ed.IndexRemove(x.root, key);
  ZByteArray record;
  return EncodeRecord(entry, x.count + 1, record) && ed.IndexInsert(x.root, key, record);
}

// Puts a row's new entry into the index; a UNIQUE index first must not
// hold its key (*duplicate set, with sqlite3's words, when it does).
bool AddEntry(PageEditor& ed, const EditIndex& x, const ZSqlTableRows& t, const ZSqlValue* entry, bool* duplicate) {
  if (x.unique) {
    int32_t taken = KeyTaken(ed, x, entry);
    if (taken == 1) {
      *duplicate = true;
      SayKeyTaken(ed.st, x, t);
    }
    if (taken != 0) return false;
  }
  return IndexEntryChange(ed, x, entry, true);
}

}  // namespace

bool ZSQLite::EditRows(int32_t kind, const char* tableName, ZSqlRowFeed& rows, ZSqlRowCheck* check, bool* refused) {
  if (refused != nullptr) *refused = false;
  if (!IsOpen() || AutoVacuum() || TextEncoding() != 1 || schemaTruncated || rows.Count() < 1 || tableName == nullptr)
    return false;
  // An image a read found damaged is never changed; nor one whose pages
  // are not each in exactly one tree or the freelist: an edit there would
  // keep what sqlite3 cannot read and build on pointers that lie. The
  // caller sees damagedPage and fails with the text Malformed left.
  if (DamagedPage() != 0) return Malformed(DamagedPage());
  if (!EnsurePagesChecked()) return false;
  if (PageSize() < 512 || UsableSize() < kSqlMinUsableSize) return false;
  if (!rows.Rewind()) return false;
  EditPlan* plan = new (std::nothrow) EditPlan;
  if (plan == nullptr) return false;
  if (!PlanEdit(*this, tableName, plan)) {
    delete plan;
    return false;
  }
  // What to put back when the edit cannot go on. (Spilled first: the copy
  // shares the pages held in memory, which then cannot spill while it
  // lasts.)
  SpillEditsIfLarge();
  ZSqlPageOverlay before(Edits());
  int32_t pagesBefore = PageCount();
  bool ok = before.Count() == Edits().Count();
  ZSqlNoRowCheck none;
  ZSqlRowCheck& checks = SqlRowCheckOr(check, none);
  ZSqlCheckedTable checked;
  checked.name = plan->shape.name.Data();
  checked.sql = plan->shape.sql.Data();
  ZSqlValue* row = new (std::nothrow) ZSqlValue[kSqlMaxValues + 1];
  ZSqlValue* old = new (std::nothrow) ZSqlValue[kSqlMaxValues + 1];
  ZSqlValue* entryOld = new (std::nothrow) ZSqlValue[kSqlMaxColumns + 1];
  ZSqlValue* entryNew = new (std::nothrow) ZSqlValue[kSqlMaxColumns + 1];
  ok = ok && row != nullptr && old != nullptr && entryOld != nullptr && entryNew != nullptr;
  const ZSqlTableRows& t = plan->shape;
  // The columns an index holds: the only ones read from a row's old values.
  uint8_t oldKeep[kSqlMaxColumns + 1] = {};
  for (int32_t i = 0; i < plan->indexCount; i++) {
    for (int32_t k = 0; k < plan->indexes[i].count; k++) {
      int32_t c = plan->indexes[i].columns[k];
      if (c >= 0 && c <= kSqlMaxColumns) oldKeep[c] = 1;
    }
  }
  PageEditor ed(*this);
  int64_t last = -2;  // the largest rowid, once an automatic one is needed
  // An AUTOINCREMENT table's counter: rows added go past it and raise it.
  int64_t seqRowid = 0, seq = 0, seqBefore = 0;
  if (ok && kind == kSqlEditInsert && plan->sequenceRoot >= 2) {
    ok = ed.SequenceFind(plan->sequenceRoot, 0, t.name, &seqRowid, &seq);
    seqBefore = seq;
  }
  bool duplicate = false;
  ZSqlFedRow fed;
  while (ok && rows.Next(&fed)) {
    // Between rows the editor holds no page pointer: the cache may drop
    // what the rows before read, and edited pages may spill.
    UnpinPages();
    SpillEditsIfLarge();
    PinPages();
    const ZSqlValue* given = kind == kSqlEditDelete ? nullptr : fed.values;
    const int32_t columnCount = fed.count;
    if (kind != kSqlEditDelete && (given == nullptr || columnCount > kSqlMaxValues)) {
      ok = false;
      break;
    }
    int64_t rowid = fed.rowid;
    int32_t oldCount = 0;
    if (kind != kSqlEditInsert) {
      // The old row serves only its index entries: other columns' bytes
      // are not copied.
      if (!ed.TableFetch(plan->root, rowid, old, &oldCount, oldKeep, t.columnCount)) {
        ok = false;
        break;
      }
    }
    if (kind == kSqlEditDelete) {
      ok = ed.TableChange(plan->root, rowid, nullptr);
      for (int32_t i = 0; i < plan->indexCount && ok; i++) {
        const EditIndex& x = plan->indexes[i];
        ok = EntryOf(x, t, rowid, old, oldCount, entryOld) && IndexEntryChange(ed, x, entryOld, false);
      }
      continue;
    }
    if (kind == kSqlEditInsert && rowid < 1) {
      // An INTEGER PRIMARY KEY value is the rowid, zero and negative ones
      // included, as in sqlite3.
      if (t.rowidColumn >= 0 && t.rowidColumn < columnCount && given[t.rowidColumn].type == kSqlInteger) {
        rowid = given[t.rowidColumn].integer;
      } else {
        // A table whose largest rowid is negative goes to the rebuild, which
        // counts on from it.
        if (last == -2) last = ed.LastRowid(plan->root);
        int64_t above = plan->sequenceRoot >= 2 && seq > last ? seq : last;
        if (last < 0 || above == INT64_MAX) {
          ok = false;
          break;
        }
        rowid = above + 1;
      }
    }
    int64_t target = kind == kSqlEditUpdate ? fed.newRowid : rowid;
    if (kind == kSqlEditUpdate && target < 1) {
      ok = false;
      break;
    }
    int32_t n = FullRow(t, target, given, columnCount, row);
    if (!RowKeepsColumnTypes(plan->def, t.rowidColumn, row, n) || !checks.Allows(checked, row, n, nullptr)) {
      ok = false;
      break;
    }
    ZByteArray record;
    if (!RowRecord(t, row, n, record)) {
      ok = false;
      break;
    }
    if (kind == kSqlEditInsert) {
      ok = ed.TableInsert(plan->root, rowid, record);
      if (ok && last != -2 && rowid > last) last = rowid;
      if (rowid > seq) seq = rowid;
    } else if (target == rowid) {
      ok = ed.TableChange(plan->root, rowid, &record);
    } else {
      ok = ed.TableChange(plan->root, rowid, nullptr) && ed.TableInsert(plan->root, target, record);
      last = -2;
    }
    if (kind == kSqlEditUpdate) {
      // Row by row, as sqlite3 changes them: each row's new entry is checked
      // against the index as it is then, the rows not yet changed holding
      // their old keys (so SET u = u + 1 over 1, 2 fails at the first row,
      // as in sqlite3, though the rows would end up distinct).
      for (int32_t i = 0; i < plan->indexCount && ok; i++) {
        const EditIndex& x = plan->indexes[i];
        if (!EntryOf(x, t, target, row, n, entryNew) || !EntryOf(x, t, rowid, old, oldCount, entryOld)) {
          ok = false;
          break;
        }
        bool same = true;
        for (int32_t k = 0; k <= x.count && same; k++) same = SameValue(entryOld[k], entryNew[k]);
        if (!same) ok = IndexEntryChange(ed, x, entryOld, false) && AddEntry(ed, x, t, entryNew, &duplicate);
      }
      continue;
    }
    for (int32_t i = 0; i < plan->indexCount && ok; i++) {
      const EditIndex& x = plan->indexes[i];
      ok = EntryOf(x, t, target, row, n, entryNew) && AddEntry(ed, x, t, entryNew, &duplicate);
    }
  }
  if (rows.Failed()) ok = false;
  if (ok && plan->sequenceRoot >= 2 && (seq > seqBefore || (kind == kSqlEditInsert && seqRowid < 1))) {
    // As sqlite3: the table's row in sqlite_sequence holds the largest
    // rowid ever given (0 while only zero or negative ones were); a table
    // without one gets one at the end of its first insert.
    ZSqlValue counter[2] = {ZSqlValue::Text(t.name.Data(), t.name.Length()), ZSqlValue::Integer(seq)};
    ZByteArray record;
    ok = EncodeRecord(counter, 2, record);
    if (ok && seqRowid >= 1) {
      ok = ed.TableChange(plan->sequenceRoot, seqRowid, &record);
    } else if (ok) {
      int64_t end = ed.LastRowid(plan->sequenceRoot);
      ok = end >= 0 && end < INT64_MAX && ed.TableInsert(plan->sequenceRoot, end + 1, record);
    }
  }
  if (ok) {
    // The header: a new change counter (so other connections reread),
    // the page count, this writer's version.
    uint32_t counter = static_cast<uint32_t>(ChangeCounter()) + 1;
    uint8_t* h = ed.Writable(1);
    ok = h != nullptr;
    if (ok) {
      AdvanceHeaderCounters(false);
      Put32(h + kSqlOffChangeCounter, counter);
      Put32(h + kSqlOffPageCount, static_cast<uint32_t>(PageCount()));
      Put32(h + kSqlOffVersionValidFor, counter);
      Put32(h + kSqlOffSqliteVersion, kSqlWrittenVersion);
    }
  }
  if (!ok) {
    PutBackEdits(before, pagesBefore);
    if (refused != nullptr) *refused = duplicate;
  } else {
    NoteChange();
  }
  delete[] entryNew;
  delete[] entryOld;
  delete[] old;
  delete[] row;
  delete plan;
  return ok;
}

// ---- page edits lent to the tree-local rebuild (ZSqlTreeRebuild.h)

namespace {

// Frees the tree below and at `pg`: children first, each cell's overflow
// chain, then the page itself.
bool FreeTreePages(PageEditor& ed, int32_t pg, int32_t level) {
  if (level > kSqlMaxDepth || pg < 2 || pg > ed.st.PageCount()) return ed.Bad(pg);
  ZByteArray scratch;
  CellVec cells;
  PageInfo info;
  if (!ed.LoadCells(pg, scratch, cells, &info)) return ed.Bad(pg);
  // The cells are a copy (LoadCells), so the cache may let pages go while
  // the children are walked: a large tree is never held whole.
  bool interior = IsInteriorType(info.type);
  for (int32_t i = 0; i < cells.count; i++) {
    if (interior) {
      ed.st.UnpinPages();
      ed.st.PinPages();
      if (!FreeTreePages(ed, static_cast<int32_t>(Get32(cells.ptr[i])), level + 1)) return false;
    }
    if (!ed.FreeOverflow(cells.ptr[i], cells.len[i], info.type)) return ed.Bad(pg);
  }
  if (interior) {
    ed.st.UnpinPages();
    ed.st.PinPages();
    if (!FreeTreePages(ed, info.right, level + 1)) return false;
  }
  return ed.Free(pg);
}

}  // namespace

uint8_t* SqlEditWritable(ZSQLite& st, int32_t page) {
  PageEditor ed(st);
  return ed.Writable(page);
}

int32_t SqlEditAllocPage(ZSQLite& st) {
  PageEditor ed(st);
  return ed.Alloc();
}

bool SqlEditFreePage(ZSQLite& st, int32_t page) {
  PageEditor ed(st);
  return ed.Free(page);
}

bool SqlEditFreeTree(ZSQLite& st, int32_t root) {
  PageEditor ed(st);
  return FreeTreePages(ed, root, 0);
}

bool SqlEditFreeOverflowOf(ZSQLite& st, int32_t page) {
  PageEditor ed(st);
  ZByteArray scratch;
  CellVec cells;
  PageInfo info;
  if (!ed.LoadCells(page, scratch, cells, &info)) return ed.Bad(page);
  for (int32_t i = 0; i < cells.count; i++)
    if (!ed.FreeOverflow(cells.ptr[i], cells.len[i], info.type)) return ed.Bad(page);
  return true;
}

bool SqlEditTableRow(ZSQLite& st, int32_t root, int64_t rowid, const ZByteArray* record, bool insert) {
  PageEditor ed(st);
  if (insert) return record != nullptr && ed.TableInsert(root, rowid, *record);
  return ed.TableChange(root, rowid, record);
}

int64_t SqlEditLastRowid(ZSQLite& st, int32_t root) {
  PageEditor ed(st);
  return ed.LastRowid(root);
}

}  // namespace zulvar
