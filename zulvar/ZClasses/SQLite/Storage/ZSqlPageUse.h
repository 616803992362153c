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
// one by one, in file order, and keeps of each only what the walk needs: a
// byte (its kind and whether it was reached) and a word, either its
// outgoing pointers' place in the record (a page that has any: interior
// pages, leaves with overflowing cells) or its first four bytes (an
// overflow page's next link; any other page's are read again in the rare
// walk that needs them). The pointers go into one array of words in cell
// order (a child, or an overflow head with its page count, then an end).
// A sound file has about one pointer per page, so the record takes about
// nine bytes a page (4.5 MiB for a 2 GB file of 4 KiB pages) and at most
// about 21 whatever the pages hold. The walk from the roots then runs
// over that record, reaching pages in the order a walk of the pages
// themselves would and naming the same page at fault.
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
  // Appends the page's pointers to words_ in cell order, then an end; its
  // kind (kPage* in ZSqlPageUse.cpp).
  uint8_t Parse(int32_t n, const uint8_t* bytes);
  bool Push(uint32_t word);
  bool MarkSubtree(uint32_t page, int32_t depth, int32_t from);
  bool MarkOverflow(uint32_t first, uint32_t pages, int32_t from);
  // A page's first four bytes (an overflow page's link to the next).
  bool Link(uint32_t page, uint32_t* next);
  // A page number as recorded: those outside the file become 0, which is
  // just as outside it.
  uint32_t Clamp(uint32_t page) const { return page <= static_cast<uint32_t>(pageCount_) ? page : 0; }

  ZSqlPageSource source_ = nullptr;
  void* context_ = nullptr;
  int32_t pageCount_ = 0;
  int32_t pageSize_ = 0;
  int32_t usableSize_ = 0;
  uint8_t* state_ = nullptr;   // [pageCount + 1] the kind (low bits) and kUsed
  uint32_t* word_ = nullptr;   // [pageCount + 1] where its pointers start, or its first four bytes
  uint32_t* words_ = nullptr;  // the pointers, page after page
  uint32_t wordCount_ = 0;
  uint32_t wordCapacity_ = 0;
  uint32_t wordLimit_ = 0;  // words recorded at most; later pages are read again
};

}  // namespace zulvar
