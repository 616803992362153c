// Damaged files fail cleanly: no crash, no endless walk, nothing written.
// Also the header and WAL checks, and the record and value primitives.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "ZClasses/SQLite/Storage/ZSQLite.h"
#include "ZClasses/SQLite/Storage/ZSqlFormat.h"
#include "ZClasses/SQLite/Storage/ZSqlRecord.h"
#include "storage_test_util.h"

using namespace storage_test;
using zulvar::ZSQLite;
using zulvar::ZSqlValue;

namespace {

bool Load(ZSQLite& db, const std::string& bytes) {
  return db.LoadImage((const uint8_t*)bytes.data(), (int32_t)bytes.size());
}

std::string MakeDb(const TempDir& dir, const std::string& name, const std::string& sql) {
  std::string path = dir.File(name);
  Sqlite(path, sql);
  return ztest::ReadFile(path);
}

uint32_t Get32(const std::string& s, size_t at) {
  return ((uint32_t)(uint8_t)s[at] << 24) | ((uint32_t)(uint8_t)s[at + 1] << 16) |
         ((uint32_t)(uint8_t)s[at + 2] << 8) | (uint8_t)s[at + 3];
}
void Put32(std::string& s, size_t at, uint32_t v) {
  s[at] = (char)(v >> 24);
  s[at + 1] = (char)(v >> 16);
  s[at + 2] = (char)(v >> 8);
  s[at + 3] = (char)v;
}

bool CountAll(int64_t, const ZSqlValue*, int32_t, void* c) {
  ++*(int64_t*)c;
  return true;
}

const char* kTree =
    "PRAGMA page_size=512;\nCREATE TABLE t(id INTEGER PRIMARY KEY, s TEXT);\n"
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c WHERE x<2000)\n"
    "INSERT INTO t SELECT x, printf('%0*d', 20 + x % 700, x) FROM c;\nCREATE INDEX ts ON t(s);\n";

}  // namespace

TEST(StorageDamage, HeaderChecks) {
  TempDir dir;
  std::string good = MakeDb(dir, "h.db", "PRAGMA page_size=512;\nCREATE TABLE t(a);\n");
  ZSQLite db;
  EXPECT_FALSE(db.LoadImage(nullptr, 100));
  EXPECT_FALSE(Load(db, good.substr(0, 99)));
  EXPECT_FALSE(Load(db, good.substr(0, 100)));  // no whole page
  EXPECT_FALSE(Load(db, good.substr(0, 511)));
  EXPECT_TRUE(Load(db, good + std::string(100, '\0')));  // a partial last page is ignored
  EXPECT_EQ(db.PageCount(), (int32_t)(good.size() / 512));
  std::string bad = good;
  bad[0] = 's';
  EXPECT_FALSE(Load(db, bad));
  struct Case { uint16_t pageSize; uint8_t reserved; bool ok; };
  for (Case c : {Case{1000, 0, false}, Case{256, 0, false}, Case{512, 33, false}, Case{512, 32, true}}) {
    std::string h = good;
    h[16] = (char)(c.pageSize >> 8);
    h[17] = (char)c.pageSize;
    h[20] = (char)c.reserved;
    EXPECT_EQ(Load(db, h), c.ok) << c.pageSize << "/" << (int)c.reserved;
  }
  for (int enc : {0, 7, 2, 3}) {
    std::string h = good;
    Put32(h, 56, (uint32_t)enc);
    ASSERT_TRUE(Load(db, h));
    EXPECT_EQ(db.TextEncoding(), (enc == 2 || enc == 3) ? enc : 1);
  }
  std::string indexPage = good;
  indexPage[100] = 10;  // page 1 claims to be an index leaf
  EXPECT_FALSE(Load(db, indexPage));
  EXPECT_FALSE(db.CreateEmpty(1000));
  ASSERT_TRUE(db.CreateEmpty(65536));
  int32_t off = 0;
  ASSERT_NE(db.GetPage(1, &off), nullptr);
  EXPECT_EQ(off, 100);
  EXPECT_EQ(db.GetPage(2, nullptr), nullptr);
  EXPECT_EQ(db.GetPage(0, nullptr), nullptr);
}

TEST(StorageDamage, CyclesAndBadPointersEndTheWalk) {
  TempDir dir;
  std::string good = MakeDb(dir, "c.db", kTree);
  ZSQLite db;
  ASSERT_TRUE(Load(db, good));
  int32_t root = db.FindSchemaEntry("t")->rootpage;
  size_t rootAt = (size_t)(root - 1) * 512;
  ASSERT_EQ((uint8_t)good[rootAt], 5);  // an interior table page

  // The right-most child pointing back at the root.
  std::string cycle = good;
  Put32(cycle, rootAt + 8, (uint32_t)root);
  ASSERT_TRUE(Load(db, cycle));
  int64_t n = 0;
  EXPECT_FALSE(db.ScanTable("t", CountAll, &n));
  EXPECT_EQ(db.CountRows("t"), -1);
  ZSqlValue v = ZSqlValue::Integer(1);
  EXPECT_FALSE(db.Insert("t", 0, &v, 1));  // a damaged table refuses every change

  // A cell pointer beyond the page, a child beyond the file.
  std::string badCell = good;
  badCell[rootAt + 12] = (char)0xFF;
  badCell[rootAt + 13] = (char)0xF0;
  ASSERT_TRUE(Load(db, badCell));
  EXPECT_FALSE(db.ScanTable("t", CountAll, &n));
  std::string badChild = good;
  Put32(badChild, rootAt + 8, 0x7FFFFFF0);
  ASSERT_TRUE(Load(db, badChild));
  EXPECT_FALSE(db.ScanTable("t", CountAll, &n));
  EXPECT_TRUE(db.LookupRowid("t", 1, CountAll, &n));  // a path that avoids the damage

  // An interior index page whose children all point back at it: equal keys
  // send the search down every child, so only a visit budget ends it.
  {
    ASSERT_TRUE(Load(db, good));
    int32_t iroot = db.FindSchemaEntry("ts")->rootpage;
    size_t at = (size_t)(iroot - 1) * 512;
    ASSERT_EQ((uint8_t)good[at], 2);
    std::string loops = good;
    uint32_t cells = ((uint8_t)good[at + 3] << 8) | (uint8_t)good[at + 4];
    for (uint32_t i = 0; i < cells; i++) {
      uint32_t c = ((uint8_t)good[at + 12 + 2 * i] << 8) | (uint8_t)good[at + 13 + 2 * i];
      Put32(loops, at + c, (uint32_t)iroot);
    }
    Put32(loops, at + 8, (uint32_t)iroot);
    ASSERT_TRUE(Load(db, loops));
    ZSqlValue low = ZSqlValue();  // NULL: below every key, so every child is searched
    EXPECT_FALSE(db.ScanIndexRange("ts", &low, true, nullptr, false, CountAll, &n));
    ZSqlValue any = ZSqlValue::Text("");
    db.LookupIndex("ts", &any, CountAll, &n);  // returns, whatever it finds
  }

  // An overflow chain that loops onto itself.
  std::string big = MakeDb(dir, "o.db", "PRAGMA page_size=512;\nCREATE TABLE b(x);\nINSERT INTO b VALUES (zeroblob(5000));\n");
  ASSERT_TRUE(Load(db, big));
  int32_t broot = db.FindSchemaEntry("b")->rootpage;
  size_t leaf = (size_t)(broot - 1) * 512;
  uint32_t cell = ((uint8_t)big[leaf + 8] << 8) | (uint8_t)big[leaf + 9];
  // payload varint (2 bytes), rowid (1 byte), local part, then the pointer.
  int64_t U = 512, P = 5000 + 3, M = (U * 32 - 384) / 255 - 23, K = M + (P - M) % (U - 4);
  int64_t local = K <= U - 35 ? K : M;
  uint32_t first = Get32(big, leaf + cell + 3 + local);
  ASSERT_GT(first, 1u);
  std::string loop = big;
  Put32(loop, (size_t)(first - 1) * 512, first);
  ASSERT_TRUE(Load(db, loop));
  EXPECT_FALSE(db.ScanTable("b", CountAll, &n));
}

TEST(StorageDamage, RandomCorruptionNeverCrashes) {
  TempDir dir;
  std::string good = MakeDb(dir, "r.db", kTree);
  std::mt19937 rng(12345);
  for (int round = 0; round < 150; round++) {
    std::string bad = good;
    int flips = 1 + (int)(rng() % 8);
    for (int i = 0; i < flips; i++) bad[rng() % bad.size()] = (char)rng();
    if (round % 10 == 0) bad.resize(100 + rng() % bad.size());
    ZSQLite db;
    if (!Load(db, bad)) continue;
    int64_t n = 0;
    db.ScanTable("t", CountAll, &n);
    ZSqlValue key = ZSqlValue::Text("0000000000000000000000000000000000000001000");
    db.LookupIndex("ts", &key, CountAll, &n);
    db.ScanIndexRange("ts", &key, true, nullptr, false, CountAll, &n);
    if (round % 15 == 0) {
      ZSqlValue v[2] = {ZSqlValue(), ZSqlValue::Text("x")};
      if (db.Insert("t", 0, v, 2)) {
        std::string path = dir.File("after.db");
        ASSERT_TRUE(db.SaveTo(path.c_str()));
        // The row is a page edit: damage no read can see (bytes inside an
        // index key) stays as it was in the damaged copy, and none is added.
        std::string after = IntegrityCheck(path);
        if (after != "ok\n") {
          std::string damaged = dir.File("damaged.db");
          ztest::WriteFile(damaged, bad);
          std::string was = IntegrityCheck(damaged);
          for (size_t at = 0, end; at < after.size(); at = end + 1) {
            end = after.find('\n', at);
            std::string line = after.substr(at, end - at + 1);
            EXPECT_NE(was.find(line), std::string::npos) << "new complaint: " << line;
          }
        }
      }
    }
  }
}

TEST(StorageDamage, WalChecks) {
  TempDir dir;
  std::string path = dir.File("w.db");
  Sqlite(path, "PRAGMA journal_mode=WAL;\nCREATE TABLE t(a);\n");
  Sqlite(path, ".dbconfig no_ckpt_on_close on\nINSERT INTO t VALUES (1);\nINSERT INTO t VALUES (2);\n");
  std::string wal = ztest::ReadFile(path + "-wal");
  ASSERT_GT(wal.size(), 32u);
  // Each case starts from the file as sqlite3 left it: a state that closes
  // as the last connection checkpoints a sound log into the file.
  const std::string base = ztest::ReadFile(path);
  {
    ZSQLite db;
    ASSERT_TRUE(db.Open(path.c_str()));
    EXPECT_EQ(db.CountRows("t"), 2);
  }
  // A torn last frame (a crash mid-append) ends the log; earlier commits stay.
  ztest::WriteFile(path, base);
  ztest::WriteFile(path + "-wal", wal.substr(0, wal.size() - 100));
  {
    ZSQLite db;
    ASSERT_TRUE(db.Open(path.c_str()));
    EXPECT_EQ(db.CountRows("t"), 1);
  }
  // A frame with a broken checksum ends the log there.
  std::string broken = wal;
  broken[broken.size() - 1] ^= 1;
  ztest::WriteFile(path, base);
  ztest::WriteFile(path + "-wal", broken);
  {
    ZSQLite db;
    ASSERT_TRUE(db.Open(path.c_str()));
    EXPECT_EQ(db.CountRows("t"), 1);
  }
  // A log whose header is damaged holds nothing valid, as for sqlite3 (its
  // frames cannot be told from an older generation's); nor does one too
  // short for a header.
  std::string header = wal;
  header[24] ^= 1;
  ztest::WriteFile(path, base);
  ztest::WriteFile(path + "-wal", header);
  {
    ZSQLite db;
    ASSERT_TRUE(db.Open(path.c_str()));
    EXPECT_EQ(db.CountRows("t"), 0);
  }
  ztest::WriteFile(path, base);
  ztest::WriteFile(path + "-wal", wal.substr(0, 31));
  {
    ZSQLite db;
    ASSERT_TRUE(db.Open(path.c_str()));
    EXPECT_EQ(db.CountRows("t"), 0);
  }
  ztest::WriteFile(path, base);
  ztest::WriteFile(path + "-wal", wal.substr(0, 32));
  {
    ZSQLite db;
    ASSERT_TRUE(db.Open(path.c_str()));
    EXPECT_EQ(db.WalPageCount(), 0);
  }
}

TEST(StorageRecord, VarintsAndRecords) {
  uint8_t nine[9] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01};
  uint64_t v = 0;
  EXPECT_EQ(zulvar::ReadVarint(nine, 9, &v), 9);
  EXPECT_EQ(v, 0xFFFFFFFFFFFFFF01ull);
  EXPECT_EQ(zulvar::ReadVarint(nine, 8, &v), 0);
  // Every length at its edges, read with exactly its bytes, with room to
  // spare (the reader's unchecked way) and one byte short.
  for (int k = 1; k <= 9; k++) {
    const uint64_t edge = k == 9 ? ~0ull : (1ull << (7 * k)) - 1;
    const uint64_t below = k > 1 ? (1ull << (7 * (k - 1))) : 0;
    for (uint64_t x : {edge, edge >> 1, below}) {
      uint8_t buf[16] = {};
      int32_t n = zulvar::WriteVarint(buf, x);
      EXPECT_EQ(n, zulvar::VarintLength(x)) << x;
      for (int32_t room : {n, 16}) {
        v = 0;
        EXPECT_EQ(zulvar::ReadVarint(buf, room, &v), n) << x << " " << room;
        EXPECT_EQ(v, x) << room;
        v = 0;
        EXPECT_EQ(zulvar::ReadVarintQuick(buf, room, &v), n) << x << " " << room;
        EXPECT_EQ(v, x) << room;
      }
      EXPECT_EQ(zulvar::ReadVarint(buf, n - 1, &v), 0) << x;
      EXPECT_EQ(zulvar::ReadVarintQuick(buf, n - 1, &v), 0) << x;
    }
  }
  // Body sizes of integers: 0 and 1 none, 127 one byte, 128 two, 2^31 six,
  // 2^47 eight; negatives sign-extended from every width.
  struct Case { int64_t value; int body; };
  for (Case c : {Case{0, 0}, Case{1, 0}, Case{127, 1}, Case{128, 2}, Case{1ll << 31, 6}, Case{1ll << 47, 8},
                 Case{-1, 1}, Case{-129, 2}, Case{-32769, 3}, Case{-8388609, 4}, Case{-(1ll << 31) - 1, 6},
                 Case{-(1ll << 47) - 1, 8}, Case{INT64_MIN, 8}, Case{8388607, 3}, Case{-8388608, 3}}) {
    ZSqlValue in = ZSqlValue::Integer(c.value);
    zulvar::ZByteArray rec;
    ASSERT_TRUE(zulvar::EncodeRecord(&in, 1, rec));
    EXPECT_EQ(rec.Size(), 2 + c.body) << c.value;
    ZSqlValue out;
    ASSERT_EQ(zulvar::DecodeRecord(rec.Data(), rec.Size(), &out, 1), 1);
    EXPECT_EQ(out.integer, c.value);
  }
  // 300 values: 256 decode, the rest is reported as cut off.
  ZSqlValue many[300];
  for (int i = 0; i < 300; i++) many[i] = ZSqlValue::Integer(i);
  zulvar::ZByteArray rec;
  ASSERT_TRUE(zulvar::EncodeRecord(many, 300, rec));
  ZSqlValue out[256];
  bool truncated = false;
  EXPECT_EQ(zulvar::DecodeRecord(rec.Data(), rec.Size(), out, 256, &truncated), 256);
  EXPECT_TRUE(truncated);
  EXPECT_EQ(out[255].integer, 255);
  // Each storage class beside the others, a text whose serial type takes
  // two bytes among them; with column flags, an unread text keeps its type
  // and no bytes, an unread number its value.
  {
    const std::string longText(100, 'x');
    ZSqlValue in[6] = {ZSqlValue::Real(-2.5), ZSqlValue::Text(longText.c_str()), ZSqlValue(),
                       ZSqlValue::Blob("\x00\x01", 2), ZSqlValue::Integer(-70000), ZSqlValue::Text("short")};
    zulvar::ZByteArray mixed;
    ASSERT_TRUE(zulvar::EncodeRecord(in, 6, mixed));
    const uint8_t keep[6] = {1, 0, 1, 1, 0, 1};
    for (const uint8_t* flags : {static_cast<const uint8_t*>(nullptr), keep}) {
      ASSERT_EQ(zulvar::DecodeRecord(mixed.Data(), mixed.Size(), out, 256, nullptr, flags, 6), 6);
      EXPECT_EQ(out[0].type, zulvar::kSqlReal);
      EXPECT_EQ(out[0].real, -2.5);
      EXPECT_EQ(out[1].type, zulvar::kSqlText);
      EXPECT_EQ(out[1].bytes.Size(), flags ? 0 : 100);
      EXPECT_EQ(out[2].type, zulvar::kSqlNull);
      EXPECT_EQ(out[3].type, zulvar::kSqlBlob);
      EXPECT_EQ(out[3].bytes.Size(), 2);
      EXPECT_EQ(out[4].integer, -70000);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(out[5].bytes.Data()), 5), "short");
    }
    // One byte short or long: the values no longer fill the record.
    EXPECT_EQ(zulvar::DecodeRecord(mixed.Data(), mixed.Size() - 1, out, 256), -1);
    std::string longer(reinterpret_cast<const char*>(mixed.Data()), static_cast<size_t>(mixed.Size()));
    longer += 'z';
    EXPECT_EQ(zulvar::DecodeRecord(reinterpret_cast<const uint8_t*>(longer.data()), static_cast<int32_t>(longer.size()),
                                   out, 256),
              -1);
  }
  // Serial types 10 and 11 read as NULL; a body past the end fails.
  const uint8_t reserved[] = {3, 10, 11};
  EXPECT_EQ(zulvar::DecodeRecord(reserved, 3, out, 256), 2);
  EXPECT_EQ(out[0].type, zulvar::kSqlNull);
  const uint8_t past[] = {2, 6, 1};
  EXPECT_EQ(zulvar::DecodeRecord(past, 3, out, 256), -1);
}

TEST(StorageValue, OrderAndConversions) {
  auto I = ZSqlValue::Integer;
  auto R = ZSqlValue::Real;
  auto T = [](const char* s) { return ZSqlValue::Text(s); };
  EXPECT_EQ(zulvar::CompareKeyValues(I(3), R(3.0)), 0);
  EXPECT_EQ(zulvar::CompareKeyValues(I(3), R(3.5)), -1);
  EXPECT_EQ(zulvar::CompareKeyValues(I(9007199254740993ll), R(9007199254740992.0)), 1);
  EXPECT_EQ(zulvar::CompareKeyValues(ZSqlValue(), I(-1)), -1);
  EXPECT_EQ(zulvar::CompareKeyValues(I(5), T("1")), -1);
  uint8_t zero = 0;
  EXPECT_EQ(zulvar::CompareKeyValues(T("b"), ZSqlValue::Blob(&zero, 1)), -1);
  EXPECT_EQ(zulvar::CompareKeyValues(T("ab"), T("abc")), -1);
  EXPECT_EQ(zulvar::CompareKeyValues(T("\xC3"), T("z")), 1);
  EXPECT_EQ(zulvar::CompareKeyValues(R(NAN), I(-5)), -1);
  EXPECT_EQ(zulvar::CompareKeyValues(R(NAN), R(NAN)), 0);
  EXPECT_EQ(R(-2.9).ToInt64(), -2);
  EXPECT_EQ(R(1e19).ToInt64(), 0);
  EXPECT_EQ(T("12").ToInt64(), 0);
  zulvar::ZString s;
  R(0.1).ToText(s);
  EXPECT_STREQ(s.Data(), "0.1");
  R(1.0 / 3.0).ToText(s);
  EXPECT_STREQ(s.Data(), "0.3333333333333333");
  I(-5).ToText(s);
  EXPECT_STREQ(s.Data(), "-5");
  ZSqlValue().ToText(s);
  EXPECT_STREQ(s.Data(), "");
  ZSqlValue a = T("keep");
  a.MoveAssign(a);
  EXPECT_EQ(a.bytes.Size(), 4);
  ZSqlValue b;
  b.MoveAssign(a);
  EXPECT_EQ(a.type, zulvar::kSqlNull);
  EXPECT_EQ(b.bytes.Size(), 4);
}

// A leaf whose type byte says "index leaf" inside a table tree is damage:
// the count fails naming that page instead of answering without its rows,
// and no change is saved over it.
TEST(StorageDamage, WrongLeafTypeFailsNamingThePage) {
  TempDir dir;
  std::string path = dir.File("leaf.db");
  Sqlite(path, "PRAGMA page_size=512;\nCREATE TABLE t(id INTEGER PRIMARY KEY, s TEXT);\n"
               "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c WHERE x<300)\n"
               "INSERT INTO t SELECT x, printf('%040d', x) FROM c;\n");
  std::string bytes = ztest::ReadFile(path);
  // The right-most child of the root (page 2) is a leaf; make it an index leaf.
  uint32_t leaf = Get32(bytes, 512 + 8);
  ASSERT_EQ((uint8_t)bytes[(leaf - 1) * 512], 13);
  bytes[(leaf - 1) * 512] = 10;
  ztest::WriteFile(path, bytes);
  ZSQLite db;
  ASSERT_TRUE(db.Open(path.c_str()));
  EXPECT_EQ(db.CountRows("t"), -1);
  EXPECT_EQ(std::string(db.LastError().Data()),
            "database disk image is malformed (page " + std::to_string(leaf) + ")");
  ZSqlValue v[2] = {ZSqlValue(), ZSqlValue::Integer(1)};
  EXPECT_FALSE(db.Insert("t", 0, v, 2));
  EXPECT_TRUE(db.SaveTo(path.c_str()));
  EXPECT_TRUE(ztest::ReadFile(path) == bytes);
}

namespace {

// A table of 300 rows with an index on its text and a freelist, 512-byte
// pages; the pages of each tree from sqlite3's dbstat, in key order.
const char* kDamageFixture =
    "PRAGMA page_size=512;\nCREATE TABLE t(id INTEGER PRIMARY KEY, s TEXT);\nCREATE INDEX ts ON t(s);\n"
    "CREATE TABLE gone(x);\nINSERT INTO gone SELECT zeroblob(400) FROM (SELECT 1 UNION SELECT 2 UNION SELECT 3);\n"
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c WHERE x<300)\n"
    "INSERT INTO t SELECT x, printf('s%05d', x) FROM c;\nDROP TABLE gone;\n";

struct Leaf {
  uint32_t page;
  int cells;
};

std::vector<Leaf> Leaves(const std::string& path, const char* tree) {
  std::string out = Sqlite(path, std::string("SELECT pageno, ncell FROM dbstat WHERE name = '") + tree +
                                     "' AND pagetype = 'leaf' ORDER BY path;\n");
  std::vector<Leaf> leaves;
  unsigned page = 0;
  int cells = 0;
  for (const char* p = out.c_str(); sscanf(p, "%u|%d", &page, &cells) == 2; p = strchr(p, '\n') + 1) {
    leaves.push_back({page, cells});
    if (strchr(p, '\n') == nullptr) break;
  }
  return leaves;
}

std::string Malformed(uint32_t page) { return "database disk image is malformed (page " + std::to_string(page) + ")"; }

}  // namespace

// A rowid seek and both index lookups that meet a damaged page fail naming
// it; afterwards every change of that image is refused naming the page,
// even one whose own reads would not meet it, and the file stays as it was.
TEST(StorageDamage, SeeksAndIndexLookupsNameTheDamagedPage) {
  TempDir dir;
  std::string path = dir.File("seek.db");
  Sqlite(path, kDamageFixture);
  std::vector<Leaf> rows = Leaves(path, "t"), entries = Leaves(path, "ts");
  ASSERT_GE(rows.size(), 4u);
  ASSERT_GE(entries.size(), 4u);
  int64_t first = 1 + rows[0].cells + rows[1].cells;  // the first row of leaf 2
  std::string pristine = ztest::ReadFile(path);

  struct Case {
    const char* what;
    bool tableLeaf;  // else: two index leaves swapped
  };
  for (Case c : {Case{"a table leaf typed as an index leaf", true}, Case{"two index leaves swapped", false}}) {
    SCOPED_TRACE(c.what);
    std::string bytes = pristine;
    uint32_t named;
    if (c.tableLeaf) {
      named = rows[2].page;
      bytes[(named - 1) * 512] = 10;
    } else {
      uint32_t a = entries[1].page, b = entries[3].page;
      std::string tmp = bytes.substr((a - 1) * 512, 512);
      bytes.replace((a - 1) * 512, 512, bytes, (b - 1) * 512, 512);
      bytes.replace((b - 1) * 512, 512, tmp);
      named = a;  // the lookup lands on the page where the tree expects entries[1]
    }
    ztest::WriteFile(path, bytes);
    ZSQLite db;
    ASSERT_TRUE(db.Open(path.c_str()));
    int64_t n = 0;
    EXPECT_TRUE(db.LookupRowid("t", 1, CountAll, &n));  // a path that avoids the damage
    char key[16];
    snprintf(key, sizeof key, "s%05d", (int)(c.tableLeaf ? first : 1 + entries[0].cells));
    ZSqlValue k = ZSqlValue::Text(key);
    EXPECT_FALSE(db.LookupIndex("ts", &k, CountAll, &n));
    EXPECT_EQ(std::string(db.LastError().Data()), Malformed(named));
    EXPECT_FALSE(db.ScanIndexRange("ts", &k, true, &k, true, CountAll, &n));
    EXPECT_EQ(std::string(db.LastError().Data()), Malformed(named));
    if (c.tableLeaf) {
      EXPECT_FALSE(db.LookupRowid("t", first, CountAll, &n));
      EXPECT_EQ(std::string(db.LastError().Data()), Malformed(named));
    }
    ZSqlValue v[2] = {ZSqlValue(), ZSqlValue::Text("new")};
    EXPECT_FALSE(db.Insert("t", 0, v, 2));
    EXPECT_EQ(std::string(db.LastError().Data()), Malformed(named));
    ASSERT_TRUE(db.SaveTo(path.c_str()));
    EXPECT_TRUE(ztest::ReadFile(path) == bytes);
  }
}

// Damage a change's own reads would pass over: the freelist, and pages no
// pointer leads to any more (a root swapped with one of its leaves, the
// rest of the tree orphaned). The change is refused naming a page; the
// file stays byte-identical. The undamaged file takes the same change.
TEST(StorageDamage, DamagedFreelistOrOrphanedPagesRefuseChanges) {
  TempDir dir;
  std::string path = dir.File("free.db");
  Sqlite(path, kDamageFixture);
  std::string pristine = ztest::ReadFile(path);
  uint32_t trunk = Get32(pristine, 32), total = Get32(pristine, 36);
  ASSERT_NE(trunk, 0u);
  uint32_t root = std::stoul(Sqlite(path, "SELECT rootpage FROM sqlite_master WHERE name = 't';\n"));
  uint32_t leaf = Leaves(path, "t")[1].page;
  ASSERT_EQ(Get32(pristine, (trunk - 1) * 512), 0u);  // one trunk: it ends the list
  struct Case {
    const char* what;
    size_t at;
    uint32_t value;
    uint32_t named;
  };
  for (Case c : {Case{"trunk points at itself", (trunk - 1) * 512, trunk, trunk},
                 Case{"trunk lists too many leaves", (trunk - 1) * 512 + 4, 200, trunk},
                 Case{"a leaf outside the file", (trunk - 1) * 512 + 8, 5000, trunk},
                 Case{"header counts one page more", 36, total + 1, trunk},
                 Case{"root swapped with a leaf", 0, 0, leaf}, Case{"undamaged", 0, 0, 0}}) {
    SCOPED_TRACE(c.what);
    std::string bytes = pristine;
    if (c.at != 0) {
      Put32(bytes, c.at, c.value);
    } else if (c.named != 0) {
      std::string tmp = bytes.substr((root - 1) * 512, 512);
      bytes.replace((root - 1) * 512, 512, bytes, (leaf - 1) * 512, 512);
      bytes.replace((leaf - 1) * 512, 512, tmp);
    }
    ztest::WriteFile(path, bytes);
    ZSQLite db;
    ASSERT_TRUE(db.Open(path.c_str()));
    ZSqlValue v[2] = {ZSqlValue(), ZSqlValue::Text("new")};
    bool changed = db.Insert("t", 0, v, 2);
    std::string error = db.LastError().Data();
    ASSERT_TRUE(db.SaveTo(path.c_str()));
    if (c.named == 0) {
      EXPECT_TRUE(changed) << error;
      EXPECT_EQ(IntegrityCheck(path), "ok\n");
      continue;
    }
    EXPECT_FALSE(changed);
    // (An orphaned tree names the first page nothing leads to.)
    if (c.at != 0) {
      EXPECT_EQ(error, Malformed(c.named));
    }
    EXPECT_EQ(error.compare(0, 39, Malformed(0), 0, 39), 0) << error;
    EXPECT_TRUE(ztest::ReadFile(path) == bytes);
  }
}

// An overflow chain redirected into an interior page that no walk reached
// yet: the check follows the chain through that page's own first bytes, as
// they are in the file, and refuses the change naming it.
TEST(StorageDamage, OverflowChainIntoATreePageRefusesChanges) {
  TempDir dir;
  std::string path = dir.File("chain.db");
  Sqlite(path, "PRAGMA page_size=512;\nCREATE TABLE b(x);\nINSERT INTO b VALUES (zeroblob(5000));\n" +
                   std::string(kTree));
  std::string pristine = ztest::ReadFile(path);
  uint32_t broot = std::stoul(Sqlite(path, "SELECT rootpage FROM sqlite_master WHERE name = 'b';\n"));
  uint32_t troot = std::stoul(Sqlite(path, "SELECT rootpage FROM sqlite_master WHERE name = 't';\n"));
  ASSERT_EQ(pristine[(troot - 1) * 512], 5);  // an interior table page
  size_t leaf = (size_t)(broot - 1) * 512;
  uint32_t cell = ((uint8_t)pristine[leaf + 8] << 8) | (uint8_t)pristine[leaf + 9];
  int64_t U = 512, P = 5000 + 3, M = (U * 32 - 384) / 255 - 23, K = M + (P - M) % (U - 4);
  int64_t local = K <= U - 35 ? K : M;
  uint32_t first = Get32(pristine, leaf + cell + 3 + local);
  ASSERT_GT(first, 1u);
  std::string bytes = pristine;
  Put32(bytes, (size_t)(first - 1) * 512, troot);
  ztest::WriteFile(path, bytes);
  ZSQLite db;
  ASSERT_TRUE(db.Open(path.c_str()));
  ZSqlValue v[2] = {ZSqlValue(), ZSqlValue::Text("new")};
  EXPECT_FALSE(db.Insert("t", 0, v, 2));
  EXPECT_EQ(std::string(db.LastError().Data()), Malformed(troot));
  ASSERT_TRUE(db.SaveTo(path.c_str()));
  EXPECT_TRUE(ztest::ReadFile(path) == bytes);
}

// The page-use verdict belongs to the contents it was reached on: a handle
// that passed the checks and changed the file, then finds the file changed
// by another program (damaged on the way), checks again before its next
// change and refuses it.
TEST(StorageDamage, ChecksRunAgainOnceAnotherProgramChangedTheFile) {
  TempDir dir;
  std::string path = dir.File("again.db");
  Sqlite(path, kDamageFixture);
  ZSQLite db;
  ASSERT_TRUE(db.Open(path.c_str()));
  ZSqlValue v[2] = {ZSqlValue(), ZSqlValue::Text("first")};
  ASSERT_TRUE(db.BeginWrite());
  ASSERT_TRUE(db.Insert("t", 0, v, 2)) << db.LastError().Data();
  ASSERT_TRUE(db.SaveTo(path.c_str())) << db.LastError().Data();
  ASSERT_TRUE(db.PagesChecked());
  // The other program's write: the freelist trunk points at itself, and
  // the change counter moves on as any writer's does.
  std::string bytes = ztest::ReadFile(path);
  uint32_t trunk = Get32(bytes, 32);
  ASSERT_NE(trunk, 0u);
  Put32(bytes, (trunk - 1) * 512, trunk);
  Put32(bytes, 24, Get32(bytes, 24) + 1);
  ztest::WriteFile(path, bytes);
  v[1] = ZSqlValue::Text("second");
  ASSERT_TRUE(db.BeginWrite()) << db.LastError().Data();
  EXPECT_FALSE(db.Insert("t", 0, v, 2));
  EXPECT_EQ(std::string(db.LastError().Data()), Malformed(trunk));
  ASSERT_TRUE(db.SaveTo(path.c_str()));
  EXPECT_TRUE(ztest::ReadFile(path) == bytes);
}

// A row change edits pages in place: damage its own descent meets, which no
// earlier read saw, fails the change naming the page, and the file stays as
// it was. Handed to the rebuild instead, a damaged index would be silently
// rebuilt from rows and the file saved.
TEST(StorageDamage, PageEditsMeetingDamageFailNamingThePage) {
  TempDir dir;
  std::string path = dir.File("edit.db");
  Sqlite(path, kDamageFixture);
  std::vector<Leaf> rows = Leaves(path, "t"), entries = Leaves(path, "ts");
  ASSERT_GE(rows.size(), 2u);
  ASSERT_GE(rows.back().cells, 2);
  std::string pristine = ztest::ReadFile(path);
  enum Damage { kSwapCells, kPointerIntoHeader, kSwapPages };
  struct Case {
    const char* what;
    uint32_t page;  // the page damaged, and named
    Damage damage;
    std::string text;  // the new row's text, which its index entry follows
    uint32_t other;    // kSwapPages: the page swapped with `page`
  };
  // The new row goes at the end of the table; its entry ("new") first in
  // the index, or (a key inside the second index leaf's range) where that
  // leaf should be.
  char inside[16];
  snprintf(inside, sizeof inside, "s%05da", 1 + entries[0].cells);
  for (Case c : {Case{"table keys out of order on the last leaf", rows.back().page, kSwapCells, "new", 0},
                 Case{"an index cell pointer inside the page header", entries[0].page, kPointerIntoHeader, "new", 0},
                 Case{"index entries out of order on a leaf", entries[0].page, kSwapCells, "new", 0},
                 Case{"an index leaf outside its parent's separators", entries[1].page, kSwapPages, inside,
                      entries[3].page}}) {
    SCOPED_TRACE(c.what);
    std::string bytes = pristine;
    size_t cellPointers = (c.page - 1) * 512 + 8;
    if (c.damage == kSwapCells) {
      std::swap(bytes[cellPointers], bytes[cellPointers + 2]);
      std::swap(bytes[cellPointers + 1], bytes[cellPointers + 3]);
    } else if (c.damage == kPointerIntoHeader) {
      bytes[cellPointers] = 0;
      bytes[cellPointers + 1] = 8;
    } else {
      std::string tmp = bytes.substr((c.page - 1) * 512, 512);
      bytes.replace((c.page - 1) * 512, 512, bytes, (c.other - 1) * 512, 512);
      bytes.replace((c.other - 1) * 512, 512, tmp);
    }
    ztest::WriteFile(path, bytes);
    ZSQLite db;
    ASSERT_TRUE(db.Open(path.c_str()));
    ZSqlValue v[2] = {ZSqlValue(), ZSqlValue::Text(c.text.c_str())};
    EXPECT_FALSE(db.InsertRows("t", nullptr, v, 1, 2, nullptr));
    EXPECT_EQ(std::string(db.LastError().Data()), Malformed(c.page));
    EXPECT_EQ(db.DamagedPage(), (int32_t)c.page);
    ASSERT_TRUE(db.SaveTo(path.c_str()));
    EXPECT_TRUE(ztest::ReadFile(path) == bytes);
  }
}

// Reading a file cut short changes nothing on disk: the save after a failed
// statement used to write a fresh page count into the header.
TEST(StorageDamage, ReadingATruncatedFileWritesNothing) {
  TempDir dir;
  std::string path = dir.File("cut.db");
  Sqlite(path, kDamageFixture);
  std::string bytes = ztest::ReadFile(path);
  bytes.resize(bytes.size() - 3 * 512);
  ztest::WriteFile(path, bytes);
  ZSQLite db;
  ASSERT_TRUE(db.Open(path.c_str()));
  db.CountRows("t");
  ZSqlValue v[2] = {ZSqlValue(), ZSqlValue::Text("new")};
  EXPECT_FALSE(db.Insert("t", 0, v, 2));
  ASSERT_TRUE(db.SaveTo(path.c_str()));
  EXPECT_TRUE(ztest::ReadFile(path) == bytes);
}

// The page-use verdict a state leaves for the next one on the same file
// (a state per request, as the application opens them) holds only while
// nobody writes the file: a later state takes it without reading the file
// again, but a write that keeps the size, the change counter and even the
// modification time still sends the next change through the full check.
TEST(StorageDamage, PageUseVerdictLastsOnlyUntilTheFileIsWritten) {
  TempDir dir;
  std::string path = dir.File("verdict.db");
  Sqlite(path, kDamageFixture);
  ZSqlValue v[2] = {ZSqlValue(), ZSqlValue::Text("new")};
  int64_t checks = ZSQLite::PageUseChecksRun();
  for (int round = 0; round < 3; round++) {
    ZSQLite db;
    ASSERT_TRUE(db.Open(path.c_str()));
    ASSERT_TRUE(db.Insert("t", 0, v, 2)) << db.LastError().Data();
    ASSERT_TRUE(db.SaveTo(path.c_str())) << db.LastError().Data();
  }
  EXPECT_EQ(ZSQLite::PageUseChecksRun(), checks + 1);  // the first state's only
  EXPECT_EQ(IntegrityCheck(path), "ok\n");

  // Another program's commit: checked again, then remembered again.
  Sqlite(path, "INSERT INTO t(s) VALUES ('theirs');\n");
  for (int round = 0; round < 2; round++) {
    ZSQLite db;
    ASSERT_TRUE(db.Open(path.c_str()));
    ASSERT_TRUE(db.Insert("t", 0, v, 2)) << db.LastError().Data();
    ASSERT_TRUE(db.SaveTo(path.c_str()));
  }
  EXPECT_EQ(ZSQLite::PageUseChecksRun(), checks + 2);

  // A root swapped with one of its leaves, written in place with the
  // modification time put back.
  std::string bytes = ztest::ReadFile(path);
  uint32_t root = std::stoul(Sqlite(path, "SELECT rootpage FROM sqlite_master WHERE name = 't';\n"));
  uint32_t leaf = Leaves(path, "t")[1].page;
  std::string tmp = bytes.substr((root - 1) * 512, 512);
  bytes.replace((root - 1) * 512, 512, bytes, (leaf - 1) * 512, 512);
  bytes.replace((leaf - 1) * 512, 512, tmp);
  auto modified = std::filesystem::last_write_time(path);
  {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(f.good());
  }
  std::filesystem::last_write_time(path, modified);
  ZSQLite db;
  ASSERT_TRUE(db.Open(path.c_str()));
  EXPECT_FALSE(db.Insert("t", 0, v, 2));
  EXPECT_EQ(std::string(db.LastError().Data()).compare(0, 39, Malformed(0), 0, 39), 0) << db.LastError().Data();
  EXPECT_EQ(ZSQLite::PageUseChecksRun(), checks + 3);
  ASSERT_TRUE(db.SaveTo(path.c_str()));
  EXPECT_TRUE(ztest::ReadFile(path) == bytes);
}
