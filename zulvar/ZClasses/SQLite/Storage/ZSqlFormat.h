// Constants and byte helpers of the SQLite 3 database file and its WAL,
// shared by the engine's reader, rebuild and save.
#pragma once

#include <cstdint>

namespace zulvar {

// Database header (page 1, bytes 0..99).
constexpr int32_t kSqlHeaderSize = 100;
constexpr char kSqlMagic[16] = "SQLite format 3";  // with its zero byte
constexpr int32_t kSqlOffPageSize = 16;        // 2 bytes; 1 means 65536
constexpr int32_t kSqlOffWriteVersion = 18;
constexpr int32_t kSqlOffReadVersion = 19;
constexpr int32_t kSqlOffReserved = 20;        // reserved bytes at the end of each page
constexpr int32_t kSqlOffChangeCounter = 24;
constexpr int32_t kSqlOffPageCount = 28;
constexpr int32_t kSqlOffSchemaCookie = 40;
constexpr int32_t kSqlOffSchemaFormat = 44;
constexpr int32_t kSqlOffLargestRoot = 52;     // non-zero: auto-vacuum (pointer-map pages)
constexpr int32_t kSqlOffTextEncoding = 56;
constexpr int32_t kSqlOffUserVersion = 60;
constexpr int32_t kSqlOffApplicationId = 68;
constexpr int32_t kSqlOffVersionValidFor = 92;
constexpr int32_t kSqlOffSqliteVersion = 96;
constexpr int32_t kSqlWrittenVersion = 3045001;
constexpr int32_t kSqlMinUsableSize = 480;
// sqlite3's lock bytes start here; the page holding them never holds data.
constexpr int64_t kSqlPendingByte = 0x40000000;

// B-tree page types.
constexpr uint8_t kPageInteriorIndex = 2;
constexpr uint8_t kPageInteriorTable = 5;
constexpr uint8_t kPageLeafIndex = 10;
constexpr uint8_t kPageLeafTable = 13;

// B-tree page layout. A page starts with its header (on page 1 after the
// file header): type, first freeblock, cell count, content start,
// fragmented bytes, and on interior pages the right-most child. The cell
// pointer array follows, one 2-byte offset per cell; cell contents fill
// the page from the end of the usable area down. An interior cell starts
// with its 4-byte left child page.
constexpr int32_t kSqlPageOffFreeblock = 1;    // 2 bytes: first freeblock, 0 for none
constexpr int32_t kSqlPageOffCellCount = 3;    // 2 bytes
constexpr int32_t kSqlPageOffContent = 5;      // 2 bytes: content start, 0 meaning 65536
constexpr int32_t kSqlPageOffFragmented = 7;   // 1 byte: fragmented free bytes
constexpr int32_t kSqlPageOffRightChild = 8;   // 4 bytes, interior pages only
constexpr int32_t kSqlLeafHeaderSize = 8;
constexpr int32_t kSqlInteriorHeaderSize = 12;
constexpr int32_t kSqlCellPointerSize = 2;
constexpr int32_t kSqlChildPointerSize = 4;
// A payload too large for its page keeps a local part on the page followed
// by the 4-byte number of its first overflow page; each overflow page starts
// with the 4-byte number of the next (0 on the last) and holds U - 4 bytes.
constexpr int32_t kSqlOverflowPointerSize = 4;

inline bool SqlIsInteriorPage(uint8_t type) {
  return type == kPageInteriorIndex || type == kPageInteriorTable;
}
// Bytes of the page header before the cell pointer array.
inline int32_t SqlPageHeaderSize(uint8_t type) {
  return SqlIsInteriorPage(type) ? kSqlInteriorHeaderSize : kSqlLeafHeaderSize;
}

// The largest payload a cell keeps wholly on a page of U usable bytes: any
// table leaf payload up to U - 35, an index payload up to about a quarter
// of the page (so that an index page holds at least four cells).
inline int64_t SqlMaxLocal(int64_t U, bool isIndex) {
  return isIndex ? (U * 64 - 768) / 255 - 23 : U - 35;
}
// The smallest local part a spilled payload keeps.
inline int64_t SqlMinLocal(int64_t U) { return (U * 32 - 384) / 255 - 23; }
// Bytes of a payload of P bytes kept on the page: all of it when it fits,
// else as much as makes the spilled rest fill whole overflow pages, unless
// that is more than the maximum, then the minimum.
inline int64_t SqlLocalSize(int64_t U, int64_t P, bool isIndex) {
  int64_t X = SqlMaxLocal(U, isIndex);
  if (P <= X) return P;
  int64_t M = SqlMinLocal(U);
  int64_t K = M + (P - M) % (U - kSqlOverflowPointerSize);
  return K <= X ? K : M;
}

// Write-ahead log.
constexpr int32_t kWalHeaderSize = 32;
constexpr int32_t kWalFrameHeaderSize = 24;
constexpr uint32_t kWalMagicLittle = 0x377F0682;  // checksums over little-endian words
constexpr uint32_t kWalMagicBig = 0x377F0683;     // checksums over big-endian words
constexpr uint32_t kWalVersion = 3007000;
constexpr uint32_t kWalMaxPage = 0x3FFFFFFF;

// Rollback journal: a journal that starts with this is hot (a writer died
// mid-transaction and sqlite3 will roll the file back on its next open).
constexpr uint8_t kJournalMagic[8] = {0xd9, 0xd5, 0x05, 0xf9, 0x20, 0xa1, 0x63, 0xd7};

inline uint32_t Get16(const uint8_t* p) { return (static_cast<uint32_t>(p[0]) << 8) | p[1]; }
inline uint32_t Get32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}
inline void Put16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void Put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// Writes the file header the engine writes into page 1 (bytes not listed
// stay as they are: the caller hands a zeroed page).
void WriteFileHeader(uint8_t* page, int32_t pageSize, int32_t usableSize, int32_t changeCounter,
                     int32_t pageCount, int32_t schemaCookie, int32_t textEncoding,
                     uint32_t userVersion, uint32_t applicationId);

}  // namespace zulvar
