// Layout details of the rebuild and the schema-text readers.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "ZClasses/SQLite/Storage/ZSQLite.h"
#include "ZClasses/SQLite/Storage/ZSqlFormat.h"
#include "ZClasses/SQLite/Storage/ZSqlImageBuilder.h"
#include "ZClasses/SQLite/Storage/ZSqlSchemaText.h"
#include "ZClasses/SQLite/Storage/ZSqlTableRows.h"
#include "storage_test_util.h"

using namespace storage_test;
using zulvar::ZSQLite;
using zulvar::ZSqlValue;

TEST(StorageBuild, OverflowPagesComeBeforeTheLeaf) {
  ZSQLite db;
  ASSERT_TRUE(db.CreateEmpty(4096));
  ASSERT_TRUE(db.CreateTable("t", "CREATE TABLE t(b)"));
  std::string payload(4997, 'x');  // record: 3-byte header + 4997 = 5000 bytes
  ZSqlValue v = ZSqlValue::Blob(payload.data(), (int32_t)payload.size());
  ASSERT_TRUE(db.Insert("t", 0, &v, 1));
  // The row went in as a page edit; the file written again whole:
  zulvar::ZSqlTableRows* tables = nullptr;
  int32_t count = 0;
  ASSERT_TRUE(db.LoadTableRows(&tables, &count));
  bool rebuilt = db.RebuildAndInstall(tables, count);
  ZSQLite::FreeTableRows(tables, count);
  ASSERT_TRUE(rebuilt);
  EXPECT_EQ(db.PageCount(), 3);  // page 1, the overflow page, the leaf
  int32_t root = db.FindSchemaEntry("t")->rootpage;
  ASSERT_EQ(root, 3);
  const uint8_t* leaf = db.GetPage(3, nullptr);
  ASSERT_EQ(leaf[0], zulvar::kPageLeafTable);
  uint32_t cell = zulvar::Get16(leaf + 8);
  // payload size (2 bytes), rowid (1 byte), 908 local bytes, overflow page 2.
  EXPECT_EQ(zulvar::Get32(leaf + cell + 3 + 908), 2u);
  const uint8_t* over = db.GetPage(2, nullptr);
  EXPECT_EQ(zulvar::Get32(over), 0u);  // the last (only) overflow page
  // The whole payload reads back.
  std::string got;
  auto cb = [](int64_t, const ZSqlValue* v, int32_t, void* c) {
    *(std::string*)c = std::string((const char*)v[0].bytes.Data(), v[0].bytes.Size());
    return true;
  };
  ASSERT_TRUE(db.LookupRowid("t", 1, cb, &got));
  EXPECT_EQ(got, payload);
}

// One cell built alone, on 1024-byte pages: the local part by the payload
// rule (table cells keep up to U - 35 = 989 bytes, index cells up to 230,
// and a spilling payload keeps M = 103 plus its remainder when that fits),
// the rest on overflow pages allocated in order, each naming the next.
TEST(StorageBuild, WriteCellSplitsThePayloadAsTheFormatSays) {
  const struct {
    int32_t payload;
    bool isIndex;
    bool withRowid;
    int32_t header;  // bytes of the size and rowid varints
    int32_t local;
    int32_t overflowPages;
  } cases[] = {
      {100, false, true, 1 + 2, 100, 0},
      {989, false, true, 2 + 2, 989, 0},
      {990, false, true, 2 + 2, 103, 1},   // 103 + 887 does not fit in 989
      {3000, false, true, 2 + 2, 960, 2},  // 103 + 2897 % 1020: the rest fills two pages exactly
      {230, true, false, 2, 230, 0},
      {600, true, false, 2, 103, 1},  // 103 + 497 does not fit in 230
  };
  for (const auto& c : cases) {
    zulvar::ZPageBuilder b;
    b.pageSize = b.usableSize = 1024;
    ASSERT_EQ(b.AllocPage(), 1);
    std::string payload;
    for (int32_t i = 0; i < c.payload; i++) payload += static_cast<char>('a' + i % 26);
    zulvar::ZByteArray cell;
    ASSERT_TRUE(zulvar::WriteCell(b, c.withRowid, 300, zulvar::ZByteArray(payload.data(), c.payload), c.isIndex, cell))
        << c.payload;
    const int32_t pointer = c.overflowPages ? 4 : 0;
    ASSERT_EQ(cell.Size(), c.header + c.local + pointer) << c.payload;
    EXPECT_EQ(b.pageCount, 1 + c.overflowPages) << c.payload;
    std::string back(reinterpret_cast<const char*>(cell.Data()) + c.header, static_cast<size_t>(c.local));
    uint32_t next = c.overflowPages ? zulvar::Get32(cell.Data() + c.header + c.local) : 0;
    for (int32_t k = 0; k < c.overflowPages; k++) {
      ASSERT_EQ(next, static_cast<uint32_t>(2 + k)) << c.payload;
      const uint8_t* page = b.Page(static_cast<int32_t>(next));
      size_t take = std::min<size_t>(1020, payload.size() - back.size());
      back.append(reinterpret_cast<const char*>(page) + 4, take);
      next = zulvar::Get32(page);
    }
    EXPECT_EQ(next, 0u) << c.payload;
    EXPECT_EQ(back, payload) << c.payload;
  }
}

TEST(StorageBuild, LargeSchemaIsKeptWhole) {
  TempDir dir;
  std::string path = dir.File("wide.db");
  std::string sql = "BEGIN;\n";
  for (int i = 0; i < 1030; i++) sql += "CREATE TABLE t" + std::to_string(i) + "(a);\n";
  Sqlite(path, sql + "COMMIT;\n");
  ZSQLite db;
  ASSERT_TRUE(db.Open(path.c_str()));
  EXPECT_EQ(db.SchemaCount(), 1024);
  // A rebuild from the first 1024 entries would drop the other six tables.
  ZSqlValue v = ZSqlValue::Integer(1);
  EXPECT_FALSE(db.Insert("t0", 0, &v, 1));
  EXPECT_FALSE(db.DropTable("t5"));
}

TEST(StorageBuild, IndexTexts) {
  struct Case { const char* sql; bool plain; bool unique; int columns; };
  const Case cases[] = {
      {"CREATE INDEX i ON t(a)", true, false, 1},
      {"CREATE UNIQUE INDEX IF NOT EXISTS \"i\" ON \"t\" ( [a b] ASC , `c` );", true, true, 2},
      {"CREATE INDEX i ON t(a DESC)", false, false, 1},
      {"CREATE INDEX i ON t(a COLLATE nocase)", false, false, 1},
      {"CREATE INDEX i ON t(lower(a))", false, false, 1},
      {"CREATE INDEX i ON t(a) WHERE a IS NOT NULL", false, false, 1},
      {"CREATE INDEX i ON t", false, false, 0},
  };
  for (const Case& c : cases) {
    bool unique = !c.unique;
    EXPECT_EQ(zulvar::IndexTextIsPlain(c.sql, &unique), c.plain) << c.sql;
    if (c.plain) {
      EXPECT_EQ(unique, c.unique) << c.sql;
    }
    zulvar::ZString names[4];
    EXPECT_EQ(zulvar::ParseIndexColumns(c.sql, names, 4), c.columns) << c.sql;
  }
  zulvar::ZString names[4];
  ASSERT_EQ(zulvar::ParseIndexColumns(cases[1].sql, names, 4), 2);
  EXPECT_STREQ(names[0].Data(), "a b");
  EXPECT_STREQ(names[1].Data(), "c");
}

TEST(StorageBuild, IdentifierQuoting) {
  struct Case { const char* name; const char* written; };
  const Case cases[] = {{"plain_1", "plain_1"}, {"my table", "\"my table\""}, {"select", "\"select\""},
                        {"1st", "\"1st\""}, {"say \"hi\"", "\"say \"\"hi\"\"\""}, {"Group", "\"Group\""}};
  for (const Case& c : cases) {
    zulvar::ZString out("");
    zulvar::AppendIdentifier(out, c.name);
    EXPECT_STREQ(out.Data(), c.written);
  }
}

TEST(StorageBuild, EveryCellSizeAroundTheLeafLimitRoundTrips) {
  // Rows whose total is just under, at and over one page, and payloads at
  // the local-size limit X and X + 1 for tables and indexes.
  TempDir dir;
  for (int pageSize : {512, 1024}) {
    for (int len : {400, 440, 441, 442, 443, 470, 477, 478, 479, 480, 981, 982, 983, 1100}) {
      ZSQLite db;
      ASSERT_TRUE(db.CreateEmpty((uint32_t)pageSize));
      ASSERT_TRUE(db.CreateTable("t", "CREATE TABLE t(id INTEGER PRIMARY KEY, s TEXT)"));
      ASSERT_TRUE(db.CreateIndex("ts", "t", "CREATE INDEX ts ON t(s)"));
      for (int r = 0; r < 12; r++) {
        std::string s(len, (char)('a' + r));
        ZSqlValue v[2] = {ZSqlValue(), ZSqlValue::Text(s.data(), (int32_t)s.size())};
        ASSERT_TRUE(db.Insert("t", 0, v, 2));
      }
      std::string path = dir.File("c" + std::to_string(pageSize) + "_" + std::to_string(len) + ".db");
      ASSERT_TRUE(db.SaveTo(path.c_str()));
      ASSERT_EQ(IntegrityCheck(path), "ok\n") << pageSize << " " << len;
      EXPECT_EQ(Sqlite(path, "SELECT count(*), sum(length(s)) FROM t INDEXED BY ts WHERE s > '';"),
                "12|" + std::to_string(12 * len) + "\n");
    }
  }
}

TEST(StorageBuild, LargestPagesWithoutReservedBytes) {
  TempDir dir;
  std::string path = dir.File("big.db");
  ZSQLite db;
  ASSERT_TRUE(db.CreateEmpty(65536));
  ASSERT_TRUE(db.CreateTable("t", "CREATE TABLE t(a)"));
  ASSERT_TRUE(db.CreateTable("e", "CREATE TABLE e(a)"));  // an empty leaf: content start 65536 is written as 0
  for (int i = 0; i < 3; i++) {
    std::string s(30000, (char)('a' + i));
    ZSqlValue v = ZSqlValue::Text(s.data(), (int32_t)s.size());
    ASSERT_TRUE(db.Insert("t", 0, &v, 1));
  }
  ASSERT_TRUE(db.SaveTo(path.c_str()));
  EXPECT_EQ(IntegrityCheck(path), "ok\n");
  EXPECT_EQ(Sqlite(path, "PRAGMA page_size;\nSELECT sum(length(a)) FROM t;\n"), "65536\n90000\n");
}

TEST(StorageBuild, MalformedTableTextsParseSafely) {
  const char* texts[] = {"CREATE TABLE t(a, UNIQUE", "CREATE TABLE t(a, PRIMARY KEY", "CREATE TABLE t(a, UNIQUE(a",
                         "CREATE TABLE t(a, CONSTRAINT", "CREATE TABLE t(\"a", "CREATE TABLE t(a CHECK(", "(",
                         "CREATE TABLE t(a DEFAULT ('", "CREATE TABLE t(a) WITHOUT"};
  for (const char* text : texts) {
    zulvar::ZSqlTableDef* def = new zulvar::ZSqlTableDef;
    zulvar::ParseTableDef(text, def);
    zulvar::ZString names[4];
    zulvar::ParseColumnDefs(text, names, 4, nullptr);
    ZSqlValue v;
    zulvar::ColumnDefault(text, v);
    delete def;
  }
}
