// Page use from a record of each page's pointers (ZSqlPageUse.h).
#include "ZClasses/SQLite/Storage/ZSqlPageUse.h"

#include <cstring>

#include "ZClasses/Core/ZAlloc.h"
#include "ZClasses/SQLite/Storage/ZSQLite.h"
#include "ZClasses/SQLite/Storage/ZSqlFormat.h"
#include "ZClasses/SQLite/Storage/ZSqlRecord.h"

namespace zulvar {

namespace {

// What a page is to the walk.
constexpr uint8_t kPageMissing = 0;    // the state has no such page
constexpr uint8_t kPageOther = 1;      // not a B-tree page
constexpr uint8_t kPageTree = 2;       // a B-tree page, its pointers recorded
constexpr uint8_t kPageTreeAgain = 3;  // a B-tree page read again when reached

// A page's pointers, in the order a walk of the page follows them.
constexpr uint8_t kOpChild = 0;     // a child page
constexpr uint8_t kOpOverflow = 1;  // a cell's overflow chain: first page, page count
constexpr uint8_t kOpBroken = 2;    // a cell that cannot be read: the page is at fault

// A sound file has at most one pointer to each page; the record keeps twice
// that and a little more before it leaves pages to be read again.
constexpr uint32_t kOpSlack = 1024;

}  // namespace

ZSqlPageUse::~ZSqlPageUse() {
  ZFree(kind_);
  ZFree(used_);
  ZFree(next_);
  ZFree(opStart_);
  ZFree(ops_);
}

bool ZSqlPageUse::Init(int32_t pageCount, int32_t pageSize, int32_t usableSize, ZSqlPageSource source,
                       void* context) {
  if (pageCount < 1 || pageSize < 512 || usableSize < kSqlMinUsableSize || source == nullptr) return false;
  source_ = source;
  context_ = context;
  pageCount_ = pageCount;
  pageSize_ = pageSize;
  usableSize_ = usableSize;
  size_t n = static_cast<size_t>(pageCount) + 2;
  kind_ = static_cast<uint8_t*>(ZAlloc(n));
  used_ = static_cast<uint8_t*>(ZAlloc(n));
  next_ = static_cast<uint32_t*>(ZAlloc(n * sizeof(uint32_t)));
  opStart_ = static_cast<uint32_t*>(ZAlloc(n * sizeof(uint32_t)));
  if (kind_ == nullptr || used_ == nullptr || next_ == nullptr || opStart_ == nullptr) return false;
  memset(kind_, kPageMissing, n);
  memset(used_, 0, n);
  memset(next_, 0, n * sizeof(uint32_t));
  memset(opStart_, 0, n * sizeof(uint32_t));
  uint64_t limit = 2 * static_cast<uint64_t>(pageCount) + kOpSlack;
  opLimit_ = limit > 0x7FFFFFF ? 0x7FFFFFF : static_cast<uint32_t>(limit);
  // Room for one pointer to each page, what a sound file has at most.
  opCapacity_ = static_cast<uint32_t>(pageCount) + kOpSlack;
  ops_ = static_cast<Op*>(ZAlloc(static_cast<size_t>(opCapacity_) * sizeof(Op)));
  if (ops_ == nullptr) opCapacity_ = 0;
  return true;
}

bool ZSqlPageUse::Push(uint8_t kind, uint32_t a, uint32_t b) {
  if (opCount_ == opCapacity_) {
    uint32_t grown = opCapacity_ ? opCapacity_ * 2 : 256;
    if (grown > 0x7FFFFFF) return false;
    Op* ops = static_cast<Op*>(ZRealloc(ops_, static_cast<size_t>(grown) * sizeof(Op)));
    if (ops == nullptr) return false;
    ops_ = ops;
    opCapacity_ = grown;
  }
  ops_[opCount_++] = Op{a, b, kind};
  return true;
}

uint8_t ZSqlPageUse::Parse(int32_t n, const uint8_t* p) {
  // The B-tree header starts after the file header on page 1.
  int32_t off = n == 1 ? kSqlHeaderSize : 0;
  int32_t size = pageSize_;
  uint8_t type = p[off];
  if (type != kPageInteriorIndex && type != kPageInteriorTable && type != kPageLeafIndex && type != kPageLeafTable)
    return kPageOther;
  bool interior = type == kPageInteriorIndex || type == kPageInteriorTable;
  bool isIndex = type == kPageInteriorIndex || type == kPageLeafIndex;
  int32_t cells = static_cast<int32_t>(Get16(p + off + 3));
  // A cell's payload of P bytes stays wholly on the page up to X bytes;
  // beyond, M or K bytes stay and the rest goes to overflow pages.
  int64_t U = usableSize_;
  int64_t X = isIndex ? (U * 64 - 768) / 255 - 23 : U - 35;
  int64_t M = (U * 32 - 384) / 255 - 23;
  int64_t step = U - 4;  // payload bytes on one overflow page
  for (int32_t i = 0; i < cells; i++) {
    // The cell pointer array, and each cell, lie inside the page.
    int32_t arr = off + (interior ? 12 : 8) + 2 * i;
    int32_t c = arr + 2 > size ? -1 : static_cast<int32_t>(Get16(p + arr));
    if (c < 4 || c >= size || c + (interior ? 4 : 0) >= size) return Push(kOpBroken, 0, 0) ? kPageTree : kPageTreeAgain;
    if (interior && !Push(kOpChild, Get32(p + c), 0)) return kPageTreeAgain;
    if (type == kPageInteriorTable) continue;  // a key, no payload
    int32_t pos = c + (interior ? 4 : 0);
    uint64_t P = 0, rowid = 0;
    int32_t k = ReadVarintQuick(p + pos, size - pos, &P);
    // A table leaf's rowid follows. Its value does not matter here, only
    // that it ends on the page (nine bytes always do) and where.
    if (k > 0 && type == kPageLeafTable && (static_cast<int64_t>(P) > X || size - pos - k < kSqlMaxVarintBytes)) {
      int32_t k2 = ReadVarintQuick(p + pos + k, size - pos - k, &rowid);
      k = k2 > 0 ? k + k2 : 0;
    }
    if (k == 0 || P > static_cast<uint64_t>(pageSize_) * static_cast<uint64_t>(pageCount_)) return Push(kOpBroken, 0, 0) ? kPageTree : kPageTreeAgain;
    pos += k;
    if (static_cast<int64_t>(P) <= X) continue;  // wholly on the page
    int64_t K = M + (static_cast<int64_t>(P) - M) % step;
    int64_t local = K <= X ? K : M;
    if (pos + local + 4 > size) return Push(kOpBroken, 0, 0) ? kPageTree : kPageTreeAgain;
    uint32_t pages = static_cast<uint32_t>((static_cast<int64_t>(P) - local + step - 1) / step);
    if (!Push(kOpOverflow, Get32(p + pos + local), pages)) return kPageTreeAgain;
  }
  if (interior && !Push(kOpChild, Get32(p + off + 8), 0)) return kPageTreeAgain;
  return kPageTree;
}

void ZSqlPageUse::Record(int32_t n, const uint8_t* bytes) {
  if (n < 1 || n > pageCount_) return;
  uint32_t start = opCount_;
  opStart_[n] = start;
  uint8_t kind = kPageMissing;
  if (bytes != nullptr) {
    next_[n] = Get32(bytes);
    kind = Parse(n, bytes);
    // Too many pointers (or no memory for them): read again when reached.
    if (kind == kPageTreeAgain || opCount_ > opLimit_) {
      opCount_ = start;
      kind = kPageTreeAgain;
    }
  }
  kind_[n] = kind;
  opStart_[n + 1] = opCount_;
}

bool ZSqlPageUse::MarkPage(uint32_t page) {
  if (page < 1 || page > static_cast<uint32_t>(pageCount_) || used_[page]) {
    faultPage = page >= 1 && page <= static_cast<uint32_t>(pageCount_) ? static_cast<int32_t>(page) : 0;
    return false;
  }
  used_[page] = 1;
  return true;
}

bool ZSqlPageUse::MarkOverflow(uint32_t first, uint32_t pages, int32_t from) {
  uint32_t next = first;
  for (uint32_t k = 0; k < pages; k++) {
    if (!MarkPage(next)) {
      if (faultPage == 0) faultPage = from;
      return false;
    }
    if (kind_[next] == kPageMissing) {
      faultPage = from;
      return false;
    }
    from = static_cast<int32_t>(next);
    next = next_[next];
  }
  return true;
}

bool ZSqlPageUse::MarkSubtree(uint32_t page, int32_t depth, int32_t from) {
  if (depth > kSqlMaxDepth || !MarkPage(page)) {
    if (faultPage == 0) faultPage = from;
    return false;
  }
  uint8_t kind = kind_[page];
  uint32_t first = opStart_[page], end = opStart_[page + 1];
  bool again = kind == kPageTreeAgain;
  if (again) {
    // Its pointers go after the record's, until this page is done.
    const uint8_t* bytes = source_(context_, static_cast<int32_t>(page));
    first = opCount_;
    kind = bytes == nullptr ? kPageMissing : Parse(static_cast<int32_t>(page), bytes);
    end = opCount_;
    if (kind == kPageTreeAgain) {
      opCount_ = first;
      outOfMemory = true;
      faultPage = static_cast<int32_t>(page);
      return false;
    }
  }
  bool ok = kind == kPageTree;
  if (!ok) faultPage = static_cast<int32_t>(page);
  for (uint32_t i = first; ok && i < end; i++) {
    // A copy: reading a page again may move the ops.
    Op op = ops_[i];
    if (op.kind == kOpChild) {
      ok = MarkSubtree(op.a, depth + 1, static_cast<int32_t>(page));
    } else if (op.kind == kOpOverflow) {
      ok = MarkOverflow(op.a, op.b, static_cast<int32_t>(page));
    } else {
      faultPage = static_cast<int32_t>(page);
      ok = false;
    }
  }
  if (again) opCount_ = first;
  return ok;
}

bool ZSqlPageUse::MarkTree(uint32_t root, int32_t from) { return MarkSubtree(root, 0, from); }

int32_t ZSqlPageUse::FirstUnused(int64_t lockPage) const {
  for (int32_t n = 2; n <= pageCount_; n++)
    if (!used_[n] && n != lockPage) return n;
  return 0;
}

}  // namespace zulvar
