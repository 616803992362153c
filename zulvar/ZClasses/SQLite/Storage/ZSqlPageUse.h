// ZSqlPageUse: which B-tree, overflow chain or freelist each page of an
// image belongs to, checked in memory that follows the page count, not the
// file.
//
// Every page must be reached exactly once from the roots: a page reached
// twice, or never, means a pointer was redirected (pages swapped, a child
// aimed elsewhere), which a read may not notice but a rewrite would turn
// into lost rows. The pointers live on every page, leaves included (the
// overflow heads of their cells), so the check reads the whole file; a
// lazily read file must not end up in memory for it. Record takes the pages
// one by one, in file order, and keeps of each only what the walk needs: its
// kind, its first four bytes (an overflow page's next link) and its
// outgoing pointers in cell order (children, overflow heads with their page
// counts), about a dozen bytes a page. The walk from the roots then runs
// over that record, reaching pages in the order a walk of the pages
// themselves would and naming the same page at fault.
//
// Pages whose pointers would pass the record's limit (only a damaged file
// has that many) are read again through the page source when reached.
#pragma once

#include <cstdint>

namespace zulvar {

// The page's bytes as the state holds them, null when it has none.
typedef const uint8_t* (*ZSqlPageSource)(void* context, int32_t page);

class ZSqlPageUse {
 public:
  ZSqlPageUse() = default;
  ~ZSqlPageUse();
  ZSqlPageUse(const ZSqlPageUse&) = delete;
  ZSqlPageUse& operator=(const ZSqlPageUse&) = delete;

  // False when memory runs out.
  bool Init(int32_t pageCount, int32_t pageSize, int32_t usableSize, ZSqlPageSource source, void* context);
  // Notes what the walk needs of page n (null: the state has no such
  // page). Every page 1..pageCount, in that order.
  void Record(int32_t n, const uint8_t* bytes);
  // Marks the tree at `root` with its children and overflow chains; `from`
  // holds the pointer to it. False: faultPage names the page at fault.
  bool MarkTree(uint32_t root, int32_t from);
  // Marks one page; false when it lies outside the file (faultPage 0) or
  // was marked already (faultPage names it).
  bool MarkPage(uint32_t page);
  // The first page from 2 on that nothing marked, the lock page aside; 0
  // when every page is used.
  int32_t FirstUnused(int64_t lockPage) const;

  int32_t faultPage = 0;
  // A page read again found no memory for its pointers (faultPage names
  // it, but it is not damage).
  bool outOfMemory = false;

 private:
  struct Op {
    uint32_t a;    // the child, or the overflow chain's first page
    uint32_t b;    // the chain's page count
    uint8_t kind;  // kOp* (ZSqlPageUse.cpp)
  };
  // Appends the page's pointers to ops_ in cell order; its kind.
  uint8_t Parse(int32_t n, const uint8_t* bytes);
  bool Push(uint8_t kind, uint32_t a, uint32_t b);
  bool MarkSubtree(uint32_t page, int32_t depth, int32_t from);
  bool MarkOverflow(uint32_t first, uint32_t pages, int32_t from);

  ZSqlPageSource source_ = nullptr;
  void* context_ = nullptr;
  int32_t pageCount_ = 0;
  int32_t pageSize_ = 0;
  int32_t usableSize_ = 0;
  uint8_t* kind_ = nullptr;      // [pageCount + 1] kPage* (ZSqlPageUse.cpp)
  uint8_t* used_ = nullptr;      // [pageCount + 1]
  uint32_t* next_ = nullptr;     // [pageCount + 1] first four bytes
  uint32_t* opStart_ = nullptr;  // [pageCount + 2] page n's ops: opStart_[n] up to opStart_[n + 1]
  Op* ops_ = nullptr;
  uint32_t opCount_ = 0;
  uint32_t opCapacity_ = 0;
  uint32_t opLimit_ = 0;  // ops recorded at most; later pages are read again
};

}  // namespace zulvar
