// Page use from a record of each page's pointers (ZSqlPageUse.h).
#include "ZClasses/SQLite/Storage/ZSqlPageUse.h"

#include <cstring>

#include "ZClasses/Core/ZAlloc.h"
#include "ZClasses/SQLite/Storage/ZSQLite.h"
#include "ZClasses/SQLite/Storage/ZSqlFormat.h"
#include "ZClasses/SQLite/Storage/ZSqlRecord.h"

namespace zulvar {

namespace {

// What a page is to the walk (the low bits of its state byte).
constexpr uint8_t kPageMissing = 0;    // the state has no such page
constexpr uint8_t kPageOther = 1;      // not a B-tree page
constexpr uint8_t kPageTree = 2;       // a B-tree page, its pointers recorded
constexpr uint8_t kPageTreeAgain = 3;  // a B-tree page read again when reached
constexpr uint8_t kPageTreeBare = 4;   // a B-tree page without pointers
constexpr uint8_t kKindMask = 7;
constexpr uint8_t kUsed = 8;  // reached by the walk

// The record's words, in the order a walk of the page follows them: a child
// page (below kOverflowTag), an overflow chain's first page with the tag
// followed by a word of its page count, a cell that cannot be read (the
// page is at fault), and the end of the page's pointers. Recorded page
// numbers never reach 0x7FFFFFF0 (Init), so the tagged ones never meet the
// two marks.
constexpr uint32_t kOverflowTag = 0x80000000u;
constexpr uint32_t kWordBroken = 0xFFFFFFFEu;
constexpr uint32_t kWordEnd = 0xFFFFFFFFu;
constexpr int32_t kMostPages = 0x7FFFFFF0;

// A sound file has at most one pointer to each page, a word or two each,
// and an end for each page that has any: at most three words a page. The
// record keeps four and a little more before it leaves pages to be read
// again.
constexpr uint32_t kWordSlack = 1024;
constexpr uint32_t kWordMost = 0x10000000;

}  // namespace

ZSqlPageUse::~ZSqlPageUse() {
  ZFree(state_);
  ZFree(word_);
  ZFree(words_);
}

bool ZSqlPageUse::Init(int32_t pageCount, int32_t pageSize, int32_t usableSize, ZSqlPageSource source,
                       void* context) {
  if (pageCount < 1 || pageCount >= kMostPages || pageSize < 512 || usableSize < kSqlMinUsableSize ||
      source == nullptr)
    return false;
  source_ = source;
  context_ = context;
  pageCount_ = pageCount;
  pageSize_ = pageSize;
  usableSize_ = usableSize;
  size_t n = static_cast<size_t>(pageCount) + 1;
  state_ = static_cast<uint8_t*>(ZAlloc(n));
  word_ = static_cast<uint32_t*>(ZAlloc(n * sizeof(uint32_t)));
  if (state_ == nullptr || word_ == nullptr) return false;
  memset(state_, kPageMissing, n);
  memset(word_, 0, n * sizeof(uint32_t));
  uint64_t limit = 4 * static_cast<uint64_t>(pageCount) + kWordSlack;
  wordLimit_ = limit > kWordMost ? kWordMost : static_cast<uint32_t>(limit);
  // Room for a word for each page, about what a sound file needs; only
  // what is written takes memory.
  wordCapacity_ = static_cast<uint32_t>(pageCount) + kWordSlack;
  words_ = static_cast<uint32_t*>(ZAlloc(static_cast<size_t>(wordCapacity_) * sizeof(uint32_t)));
  if (words_ == nullptr) wordCapacity_ = 0;
  return true;
}

bool ZSqlPageUse::Push(uint32_t word) {
  if (wordCount_ == wordCapacity_) {
    uint32_t grown = wordCapacity_ ? wordCapacity_ * 2 : 256;
    if (grown > kWordMost + kWordSlack) return false;
    uint32_t* words = static_cast<uint32_t*>(ZRealloc(words_, static_cast<size_t>(grown) * sizeof(uint32_t)));
    if (words == nullptr) return false;
    words_ = words;
    wordCapacity_ = grown;
  }
  words_[wordCount_++] = word;
  return true;
}

uint8_t ZSqlPageUse::Parse(int32_t n, const uint8_t* p) {
  // The B-tree header starts after the file header on page 1.
  int32_t off = n == 1 ? kSqlHeaderSize : 0;
  const int32_t size = pageSize_;
  uint8_t type = p[off];
  if (type != kPageInteriorIndex && type != kPageInteriorTable && type != kPageLeafIndex && type != kPageLeafTable)
    return kPageOther;
  const bool interior = type == kPageInteriorIndex || type == kPageInteriorTable;
  const bool isIndex = type == kPageInteriorIndex || type == kPageLeafIndex;
  const int32_t keyed = interior ? 4 : 0;  // bytes before a cell's payload size
  int32_t cells = static_cast<int32_t>(Get16(p + off + 3));
  // A cell's payload of P bytes stays wholly on the page up to X bytes;
  // beyond, M or K bytes stay and the rest goes to overflow pages.
  const int64_t U = usableSize_;
  const int64_t X = isIndex ? (U * 64 - 768) / 255 - 23 : U - 35;
  const int64_t M = (U * 32 - 384) / 255 - 23;
  const int64_t step = U - 4;  // payload bytes on one overflow page
  const uint64_t most = static_cast<uint64_t>(pageSize_) * static_cast<uint64_t>(pageCount_);
  int32_t arr = off + (interior ? 12 : 8);
  bool broken = false;
  for (int32_t i = 0; i < cells; i++, arr += 2) {
    // The cell pointer array, and each cell, lie inside the page.
    int32_t c = arr + 2 > size ? -1 : static_cast<int32_t>(Get16(p + arr));
    if (c < 4 || c >= size || c + keyed >= size) {
      broken = true;
      break;
    }
    if (interior && !Push(Clamp(Get32(p + c)))) return kPageTreeAgain;
    if (type == kPageInteriorTable) continue;  // a key, no payload
    int32_t pos = c + keyed;
    uint64_t P = 0, rowid = 0;
    int32_t k = ReadVarintQuick(p + pos, size - pos, &P);
    // A table leaf's rowid follows. Its value does not matter here, only
    // that it ends on the page (nine bytes always do) and where.
    if (k > 0 && type == kPageLeafTable && (static_cast<int64_t>(P) > X || size - pos - k < kSqlMaxVarintBytes)) {
      int32_t k2 = ReadVarintQuick(p + pos + k, size - pos - k, &rowid);
      k = k2 > 0 ? k + k2 : 0;
    }
    if (k == 0 || P > most) {
      broken = true;
      break;
    }
    if (static_cast<int64_t>(P) <= X) continue;  // wholly on the page
    pos += k;
    int64_t K = M + (static_cast<int64_t>(P) - M) % step;
    int64_t local = K <= X ? K : M;
    if (pos + local + 4 > size) {
      broken = true;
      break;
    }
    uint32_t pages = static_cast<uint32_t>((static_cast<int64_t>(P) - local + step - 1) / step);
    if (!Push(kOverflowTag | Clamp(Get32(p + pos + local))) || !Push(pages)) return kPageTreeAgain;
  }
  if (broken) {
    // A cell that cannot be read: the walk reaches it after the pointers
    // before it, and stops there.
    return Push(kWordBroken) && Push(kWordEnd) ? kPageTree : kPageTreeAgain;
  }
  if (interior && !Push(Clamp(Get32(p + off + 8)))) return kPageTreeAgain;
  return Push(kWordEnd) ? kPageTree : kPageTreeAgain;
}

void ZSqlPageUse::Record(int32_t n, const uint8_t* bytes) {
  if (n < 1 || n > pageCount_) return;
  uint8_t kind = kPageMissing;
  uint32_t word = 0;
  if (bytes != nullptr) {
    uint32_t start = wordCount_;
    word = Get32(bytes);
    kind = Parse(n, bytes);
    if (kind == kPageTree && wordCount_ == start + 1) {
      // No pointers: only its first four bytes are kept.
      wordCount_ = start;
      kind = kPageTreeBare;
    } else if (kind == kPageTree && wordCount_ <= wordLimit_) {
      word = start;
    } else if (kind == kPageTree || kind == kPageTreeAgain) {
      // Too many pointers (or no memory for them): read again when reached.
      wordCount_ = start;
      kind = kPageTreeAgain;
    }
  }
  state_[n] = kind;
  word_[n] = word;
}

bool ZSqlPageUse::MarkPage(uint32_t page) {
  if (page < 1 || page > static_cast<uint32_t>(pageCount_) || (state_[page] & kUsed) != 0) {
    faultPage = page >= 1 && page <= static_cast<uint32_t>(pageCount_) ? static_cast<int32_t>(page) : 0;
    return false;
  }
  state_[page] |= kUsed;
  return true;
}

bool ZSqlPageUse::Link(uint32_t page, uint32_t* next) {
  if ((state_[page] & kKindMask) != kPageTree) {
    *next = word_[page];
    return true;
  }
  // Its word holds where its pointers start: read its bytes again (only a
  // damaged file runs an overflow chain into a B-tree page).
  const uint8_t* bytes = source_(context_, static_cast<int32_t>(page));
  if (bytes == nullptr) {
    // Readable a moment ago: the file changed or failed (the caller's
    // report says which).
    faultPage = static_cast<int32_t>(page);
    return false;
  }
  *next = Get32(bytes);
  return true;
}

bool ZSqlPageUse::MarkOverflow(uint32_t first, uint32_t pages, int32_t from) {
  uint32_t next = first;
  for (uint32_t k = 0; k < pages; k++) {
    if (!MarkPage(next)) {
      if (faultPage == 0) faultPage = from;
      return false;
    }
    if ((state_[next] & kKindMask) == kPageMissing) {
      faultPage = from;
      return false;
    }
    from = static_cast<int32_t>(next);
    if (!Link(next, &next)) return false;
  }
  return true;
}

bool ZSqlPageUse::MarkSubtree(uint32_t page, int32_t depth, int32_t from) {
  if (depth > kSqlMaxDepth || !MarkPage(page)) {
    if (faultPage == 0) faultPage = from;
    return false;
  }
  uint8_t kind = state_[page] & kKindMask;
  uint32_t first = word_[page];
  bool again = kind == kPageTreeAgain;
  if (again) {
    // Its pointers go after the record's, until this page is done.
    const uint8_t* bytes = source_(context_, static_cast<int32_t>(page));
    first = wordCount_;
    kind = bytes == nullptr ? kPageMissing : Parse(static_cast<int32_t>(page), bytes);
    if (kind == kPageTreeAgain) {
      wordCount_ = first;
      outOfMemory = true;
      faultPage = static_cast<int32_t>(page);
      return false;
    }
  }
  if (kind == kPageTreeBare) return true;
  bool ok = kind == kPageTree;
  if (!ok) faultPage = static_cast<int32_t>(page);
  // By place, not by pointer: a page read again below may move the words.
  for (uint32_t i = first; ok && words_[i] != kWordEnd; i++) {
    uint32_t w = words_[i];
    if (w < kOverflowTag) {
      ok = MarkSubtree(w, depth + 1, static_cast<int32_t>(page));
    } else if (w != kWordBroken) {
      i++;
      ok = MarkOverflow(w & ~kOverflowTag, words_[i], static_cast<int32_t>(page));
    } else {
      faultPage = static_cast<int32_t>(page);
      ok = false;
    }
  }
  if (again) wordCount_ = first;
  return ok;
}

bool ZSqlPageUse::MarkTree(uint32_t root, int32_t from) { return MarkSubtree(root, 0, from); }

int32_t ZSqlPageUse::FirstUnused(int64_t lockPage) const {
  for (int32_t n = 2; n <= pageCount_; n++)
    if ((state_[n] & kUsed) == 0 && n != lockPage) return n;
  return 0;
}

}  // namespace zulvar
