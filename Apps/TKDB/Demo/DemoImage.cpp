// The demo SQLite file, built field by field into a constant 1024-byte image:
// a valid SQLite 3 database of two 512-byte pages. Page 1 holds the header
// and the schema table (one row, the table "people" rooted at page 2); page
// 2 is that table's leaf with rowids 1 to 5. Cells are packed from the end
// of each page in rowid order (rowid 1 highest), no free blocks, no
// fragmented bytes.
#include <cstring>

#include "TKDB/Demo/DemoDatabases.h"

using zulvar::ZByteArray;

namespace {

constexpr int kPageSize = 512;
constexpr int kPage1HeaderOffset = 100;  // the B-tree header follows the file header
constexpr uint8_t kTableLeaf = 0x0D;
constexpr uint32_t kLibraryVersion = 3045001;

constexpr char kPeopleSql[] = "CREATE TABLE people(id INTEGER PRIMARY KEY, name TEXT, age INTEGER, city TEXT)";

struct Person {
  const char* name;
  uint8_t age;
  const char* city;
};
constexpr Person kPeople[] = {
    {"alice", 30, "NYC"}, {"bob", 25, "LA"}, {"carol", 42, "NYC"}, {"dave", 30, "SF"}, {"eve", 19, "LA"},
};

void Put16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void Put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// Big-endian varint of the record format; values here stay below 2^14.
int PutVarint(uint8_t* p, uint32_t v) {
  if (v < 0x80) {
    p[0] = static_cast<uint8_t>(v);
    return 1;
  }
  p[0] = static_cast<uint8_t>(0x80 | (v >> 7));
  p[1] = static_cast<uint8_t>(v & 0x7F);
  return 2;
}

// A record: header (its own size, then one serial type per column), then
// the bodies. Columns are text (serial 13 + 2n), a 1-byte integer (serial 1)
// or NULL (serial 0).
struct Column {
  enum { kNull, kText, kInt8 } kind;
  const char* text;
  uint8_t value;
};

int BuildRecord(const Column* cols, int count, uint8_t* out) {
  uint8_t types[32];
  int typeBytes = 0;
  for (int i = 0; i < count; i++) {
    uint32_t serial = cols[i].kind == Column::kNull ? 0
                      : cols[i].kind == Column::kInt8 ? 1
                                                      : 13 + 2 * static_cast<uint32_t>(std::strlen(cols[i].text));
    typeBytes += PutVarint(types + typeBytes, serial);
  }
  int headerSize = typeBytes + 1;  // the size byte itself stays below 0x80 here
  int n = PutVarint(out, static_cast<uint32_t>(headerSize));
  std::memcpy(out + n, types, typeBytes);
  n += typeBytes;
  for (int i = 0; i < count; i++) {
    if (cols[i].kind == Column::kInt8) {
      out[n++] = cols[i].value;
    } else if (cols[i].kind == Column::kText) {
      int len = static_cast<int>(std::strlen(cols[i].text));
      std::memcpy(out + n, cols[i].text, len);
      n += len;
    }
  }
  return n;
}

// A table-leaf cell: payload size, rowid, payload (all local at these sizes).
int BuildCell(int64_t rowid, const uint8_t* record, int recordSize, uint8_t* out) {
  int n = PutVarint(out, static_cast<uint32_t>(recordSize));
  n += PutVarint(out + n, static_cast<uint32_t>(rowid));
  std::memcpy(out + n, record, recordSize);
  return n + recordSize;
}

// Lays out a table leaf whose B-tree header starts at `header` within the
// page: cells in rowid order, packed downward from the end of the page.
void BuildLeaf(uint8_t* page, int header, uint8_t cells[][256], const int* sizes, int count) {
  int contentStart = kPageSize;
  for (int i = 0; i < count; i++) {
    contentStart -= sizes[i];
    std::memcpy(page + contentStart, cells[i], sizes[i]);
    Put16(page + header + 8 + 2 * i, static_cast<uint32_t>(contentStart));
  }
  page[header] = kTableLeaf;
  Put16(page + header + 1, 0);  // no free block
  Put16(page + header + 3, static_cast<uint32_t>(count));
  Put16(page + header + 5, static_cast<uint32_t>(contentStart));
  page[header + 7] = 0;  // fragmented bytes
}

void BuildFileHeader(uint8_t* p) {
  std::memcpy(p, "SQLite format 3", 16);  // with its NUL
  Put16(p + 16, kPageSize);
  p[18] = 1;  // write format: legacy rollback journal
  p[19] = 1;  // read format
  p[20] = 0;  // reserved bytes per page
  p[21] = 64;  // maximum embedded payload fraction
  p[22] = 32;  // minimum embedded payload fraction
  p[23] = 32;  // leaf payload fraction
  Put32(p + 24, 2);  // file change counter
  Put32(p + 28, 2);  // database size in pages
  Put32(p + 32, 0);  // first free-list page
  Put32(p + 36, 0);  // free-list pages
  Put32(p + 40, 1);  // schema cookie
  Put32(p + 44, 4);  // schema format
  Put32(p + 48, 0);  // default cache size
  Put32(p + 52, 0);  // largest root page (no auto-vacuum)
  Put32(p + 56, 1);  // text encoding: UTF-8
  Put32(p + 60, 0);  // user version
  Put32(p + 64, 0);  // incremental vacuum
  Put32(p + 68, 0);  // application id
  // bytes 72..91 stay zero (reserved for expansion)
  Put32(p + 92, 2);  // version-valid-for: equals the change counter
  Put32(p + 96, kLibraryVersion);
}

}  // namespace

ZByteArray DemoSqliteImage() {
  ZByteArray image(kDemoImageSize, true);
  if (image.Size() != kDemoImageSize) return ZByteArray();
  uint8_t* bytes = image.MutableData();
  BuildFileHeader(bytes);

  uint8_t record[256];
  uint8_t cells[5][256];
  int sizes[5];

  const Column schemaRow[] = {
      {Column::kText, "table", 0},  {Column::kText, "people", 0}, {Column::kText, "people", 0},
      {Column::kInt8, nullptr, 2},  {Column::kText, kPeopleSql, 0},
  };
  int n = BuildRecord(schemaRow, 5, record);
  sizes[0] = BuildCell(1, record, n, cells[0]);
  BuildLeaf(bytes, kPage1HeaderOffset, cells, sizes, 1);

  for (int i = 0; i < 5; i++) {
    // id is NULL in the record: the rowid stands for an INTEGER PRIMARY KEY.
    const Column row[] = {
        {Column::kNull, nullptr, 0},
        {Column::kText, kPeople[i].name, 0},
        {Column::kInt8, nullptr, kPeople[i].age},
        {Column::kText, kPeople[i].city, 0},
    };
    n = BuildRecord(row, 4, record);
    sizes[i] = BuildCell(i + 1, record, n, cells[i]);
  }
  BuildLeaf(bytes + kPageSize, 0, cells, sizes, 5);
  return image;
}
