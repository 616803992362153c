// Files the real sqlite3 writes, read by our engine: every scan must equal
// what sqlite3 itself returns.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ZClasses/SQLite/Storage/ZSQLite.h"
#include "storage_test_util.h"

using namespace storage_test;
using zulvar::ZSQLite;
using zulvar::ZSqlValue;

namespace {

// A table with every storage class, short and overflowing values.
const char* kFill =
    "CREATE TABLE t(id INTEGER PRIMARY KEY, i INT, r REAL, s TEXT, b BLOB);\n"
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c WHERE x<%N%)\n"
    "INSERT INTO t(i, r, s, b) SELECT\n"
    "  CASE x%5 WHEN 0 THEN NULL WHEN 1 THEN x WHEN 2 THEN -x*1000003 WHEN 3 THEN x*9007199254740993 ELSE 0 END,\n"
    "  x/7.0, printf('row %d %s', x, substr(hex(randomblob(600)),1,(x*37)%1100)),\n"
    "  CASE WHEN x%3=0 THEN randomblob((x*13)%3000) ELSE NULL END FROM c;\n";

std::string Fill(int rows) {
  std::string s = kFill;
  s.replace(s.find("%N%"), 3, std::to_string(rows));
  return s;
}

// Row by row, so that a difference shows the first row that differs.
void ExpectSameRows(const std::string& ours, const std::string& theirs, const std::string& what) {
  size_t a = 0, b = 0;
  int line = 0;
  while (a < ours.size() || b < theirs.size()) {
    size_t ea = ours.find('\n', a), eb = theirs.find('\n', b);
    std::string la = ours.substr(a, ea == std::string::npos ? std::string::npos : ea - a);
    std::string lb = theirs.substr(b, eb == std::string::npos ? std::string::npos : eb - b);
    if (la != lb) {
      ADD_FAILURE() << what << ": row " << line << " differs:\n ours:   " << la.substr(0, 300)
                    << "\n sqlite: " << lb.substr(0, 300);
      return;
    }
    line++;
    a = ea == std::string::npos ? ours.size() : ea + 1;
    b = eb == std::string::npos ? theirs.size() : eb + 1;
  }
}

// Appends each row's rowid and a line feed to the std::string context.
bool CollectRowids(int64_t rowid, const ZSqlValue*, int32_t, void* c) {
  *(std::string*)c += std::to_string(rowid) + "\n";
  return true;
}

void ExpectSameAsSqlite(const std::string& path, const char* table) {
  ZSQLite db;
  ASSERT_TRUE(db.Open(path.c_str())) << path;
  std::string ours = EngineDump(db, table);
  std::string theirs = OracleDump(path, table);
  ASSERT_FALSE(theirs.empty());
  ExpectSameRows(ours, theirs, path);
  int64_t lines = 0;
  for (char c : theirs) lines += c == '\n';
  EXPECT_EQ(db.CountRows(table), lines);
}

}  // namespace

TEST(StorageRead, PageSizesAndReservedBytes) {
  TempDir dir;
  struct Case { int pageSize; int reserved; int rows; };
  const Case cases[] = {{512, 0, 400}, {512, 32, 300}, {1024, 0, 300}, {2048, 8, 300},
                        {4096, 0, 500}, {8192, 40, 300}, {16384, 0, 300}, {32768, 0, 300},
                        {65536, 0, 300}, {65536, 200, 200}};
  for (const Case& c : cases) {
    std::string path = dir.File("p" + std::to_string(c.pageSize) + "_" + std::to_string(c.reserved) + ".db");
    std::string sql = "PRAGMA page_size=" + std::to_string(c.pageSize) + ";\n";
    if (c.reserved) sql += ".filectrl reserve_bytes " + std::to_string(c.reserved) + "\n";
    sql += "VACUUM;\n" + Fill(c.rows);
    Sqlite(path, sql);
    ASSERT_EQ(Sqlite(path, "PRAGMA page_size;"), std::to_string(c.pageSize) + "\n");
    ExpectSameAsSqlite(path, "t");
    ZSQLite db;
    ASSERT_TRUE(db.Open(path.c_str()));
    EXPECT_EQ(db.PageSize(), c.pageSize);
    EXPECT_EQ(db.UsableSize(), c.pageSize - c.reserved);
  }
}

TEST(StorageRead, ThreeLevelTreesAndIndexes) {
  TempDir dir;
  std::string path = dir.File("deep.db");
  Sqlite(path, "PRAGMA page_size=512;\n" + Fill(6000) + "CREATE INDEX ti ON t(i);\nCREATE INDEX ts ON t(s);\n");
  ExpectSameAsSqlite(path, "t");
  ZSQLite db;
  ASSERT_TRUE(db.Open(path.c_str()));
  // Index equality and ranges against sqlite3's answers.
  struct Ctx { std::string out; };
  auto collect = [](int64_t rowid, const ZSqlValue* v, int32_t n, void* c) {
    ((Ctx*)c)->out += std::to_string(rowid) + "\n";
    return true;
  };
  Ctx eq;
  ZSqlValue key = ZSqlValue::Integer(0);
  ASSERT_TRUE(db.LookupIndex("ti", &key, collect, &eq));
  EXPECT_EQ(eq.out, Sqlite(path, "SELECT rowid FROM t INDEXED BY ti WHERE i=0 ORDER BY i, rowid;"));
  Ctx range;
  ZSqlValue lo = ZSqlValue::Integer(-50000000), hi = ZSqlValue::Integer(100);
  ASSERT_TRUE(db.ScanIndexRange("ti", &lo, false, &hi, true, collect, &range));
  EXPECT_EQ(range.out,
            Sqlite(path, "SELECT rowid FROM t INDEXED BY ti WHERE i>-50000000 AND i<=100 ORDER BY i, rowid;"));
  Ctx texts;
  ZSqlValue tlo = ZSqlValue::Text("row 2"), thi = ZSqlValue::Text("row 3");
  ASSERT_TRUE(db.ScanIndexRange("ts", &tlo, true, &thi, false, collect, &texts));
  EXPECT_EQ(texts.out,
            Sqlite(path, "SELECT rowid FROM t INDEXED BY ts WHERE s>='row 2' AND s<'row 3' ORDER BY s, rowid;"));
  EXPECT_FALSE(texts.out.empty());
  // The callback's false return ends the walk after one row, successfully.
  int seen = 0;
  auto one = [](int64_t, const ZSqlValue*, int32_t, void* c) {
    ++*(int*)c;
    return false;
  };
  EXPECT_TRUE(db.ScanTable("t", one, &seen));
  EXPECT_EQ(seen, 1);
  EXPECT_EQ(db.CountRows("ti"), -1);  // an index is not a table
}

// The bounds an index walk keeps to: either side absent, inclusive or
// exclusive, equality as the one-value range, and the ranges no value can
// lie in (which the reads answer with no rows, without a walk).
TEST(StorageRead, IndexBoundsKeepTheirEnds) {
  using zulvar::ZSqlIndexBounds;
  ZSqlValue one = ZSqlValue::Integer(1), two = ZSqlValue::Integer(2), three = ZSqlValue::Integer(3);
  ZSqlValue half = ZSqlValue::Real(1.5), text = ZSqlValue::Text("1"), null;
  struct Case {
    ZSqlIndexBounds bounds;
    const char* holds;  // which of NULL, 1, 1.5, 2, 3, '1' lie within
    bool empty;
  } cases[] = {
      {ZSqlIndexBounds(), "NULL 1 1.5 2 3 '1'", false},
      {ZSqlIndexBounds(&two), "2", false},
      {ZSqlIndexBounds(&one, true, &two, true), "1 1.5 2", false},
      {ZSqlIndexBounds(&one, false, &two, false), "1.5", false},
      {ZSqlIndexBounds(&two, true, nullptr, false), "2 3 '1'", false},
      {ZSqlIndexBounds(nullptr, false, &one, false), "NULL", false},
      {ZSqlIndexBounds(&two, true, &two, false), "", true},
      {ZSqlIndexBounds(&two, false, &two, true), "", true},
      {ZSqlIndexBounds(&three, true, &one, true), "", true},
  };
  const ZSqlValue* values[] = {&null, &one, &half, &two, &three, &text};
  const char* names[] = {"NULL", "1", "1.5", "2", "3", "'1'"};
  for (const Case& c : cases) {
    std::string holds;
    for (int i = 0; i < 6; i++)
      if (c.bounds.Contains(*values[i])) holds += std::string(holds.empty() ? "" : " ") + names[i];
    EXPECT_EQ(holds, c.holds);
    EXPECT_EQ(c.bounds.Empty(), c.empty) << c.holds;
  }
}

// Keeps the first row's rowid and text column, and stops the walk.
static bool FirstRowOnly(int64_t rowid, const ZSqlValue* v, int32_t n, void* c) {
  std::string* got = static_cast<std::string*>(c);
  *got = std::to_string(rowid);
  if (n > 3 && v[3].type == zulvar::kSqlText)
    got->append(":").append(reinterpret_cast<const char*>(v[3].bytes.Data()), static_cast<size_t>(v[3].bytes.Size()));
  return false;
}

// A read started from inside another's row callback (a row of another
// table, the row an index entry names) walks with a cursor of its own: an
// inner walk that stops early, or reads other columns, leaves the outer
// walk's stop, budget and columns as they were. The outer scan must still
// see every row of its multi-level tree, narrowed to its own columns.
TEST(StorageRead, ANestedReadLeavesTheOuterWalkWhole) {
  TempDir dir;
  std::string path = dir.File("nested.db");
  Sqlite(path, "PRAGMA page_size=512;\n" + Fill(3000) + "CREATE INDEX ti ON t(i);\n");
  ZSQLite db;
  ASSERT_TRUE(db.Open(path.c_str()));
  struct Inner {
    const char* what;
    bool (*read)(ZSQLite& db, int64_t rowid, std::string* got);
  };
  const Inner inners[] = {
      {"a scan stopped at its first row",
       [](ZSQLite& d, int64_t, std::string* got) { return d.ScanTable("t", FirstRowOnly, got); }},
      {"a lookup of another row, every column",
       [](ZSQLite& d, int64_t rowid, std::string* got) {
         return d.LookupRowid("t", rowid % 2999 + 1, FirstRowOnly, got);
       }},
      {"an index lookup stopped at its first row",
       [](ZSQLite& d, int64_t, std::string* got) {
         ZSqlValue zero = ZSqlValue::Integer(0);
         return d.LookupIndex("ti", &zero, FirstRowOnly, got);
       }},
  };
  const std::string expected = Sqlite(path, "SELECT count(*), sum(rowid), sum(length(s)) FROM t;");
  const uint8_t flags[5] = {0, 0, 0, 1, 0};  // the outer scan reads s only
  const zulvar::ZSqlReadColumns onlyS{flags, 5};
  for (const Inner& inner : inners) {
    struct Outer {
      ZSQLite* db = nullptr;
      const Inner* inner = nullptr;
      int64_t rows = 0, rowids = 0, textBytes = 0, unreadBytes = 0;
      bool innerFailed = false;
      std::string innerGot;
    } outer;
    outer.db = &db;
    outer.inner = &inner;
    auto row = [](int64_t rowid, const ZSqlValue* v, int32_t n, void* c) {
      Outer& o = *static_cast<Outer*>(c);
      o.rows++;
      o.rowids += rowid;
      if (n > 3 && v[3].type == zulvar::kSqlText) o.textBytes += v[3].bytes.Size();
      if (n > 4) o.unreadBytes += v[4].bytes.Size();
      o.innerGot.clear();
      if (!o.inner->read(*o.db, rowid, &o.innerGot) || o.innerGot.empty()) o.innerFailed = true;
      return true;
    };
    ASSERT_TRUE(db.ScanTable("t", row, &outer, &onlyS)) << inner.what << ": " << db.LastError().Data();
    EXPECT_FALSE(outer.innerFailed) << inner.what;
    EXPECT_EQ(std::to_string(outer.rows) + "|" + std::to_string(outer.rowids) + "|" +
                  std::to_string(outer.textBytes) + "\n",
              expected)
        << inner.what;
    EXPECT_EQ(outer.unreadBytes, 0) << inner.what << ": the blob column was not asked for";
  }
}

TEST(StorageRead, LargeOverflowPayloads) {
  TempDir dir;
  std::string path = dir.File("big.db");
  Sqlite(path,
         "PRAGMA page_size=1024;\nCREATE TABLE big(a, b);\n"
         "INSERT INTO big VALUES (randomblob(1048576), 'x');\n"
         "INSERT INTO big VALUES (hex(randomblob(50000)), randomblob(1020));\n"
         "INSERT INTO big VALUES (zeroblob(1000), randomblob(989));\n");
  ExpectSameAsSqlite(path, "big");
}

TEST(StorageRead, FreelistAndAutoVacuum) {
  TempDir dir;
  for (const char* mode : {"NONE", "FULL", "INCREMENTAL"}) {
    std::string path = dir.File(std::string("fl_") + mode + ".db");
    Sqlite(path, std::string("PRAGMA auto_vacuum=") + mode + ";\nPRAGMA page_size=1024;\n" + Fill(2000) +
                     "DELETE FROM t WHERE id % 3 <> 0;\n");
    if (std::string(mode) == "NONE") {
      EXPECT_NE(Sqlite(path, "PRAGMA freelist_count;"), "0\n");
    }
    ExpectSameAsSqlite(path, "t");
  }
}

TEST(StorageRead, WalKeptOnClose) {
  TempDir dir;
  std::string path = dir.File("wal.db");
  Sqlite(path, "PRAGMA journal_mode=WAL;\n" + Fill(200));
  Sqlite(path,
         ".dbconfig no_ckpt_on_close on\n"
         "INSERT INTO t(i, s) VALUES (42, 'from the log');\n"
         "UPDATE t SET s='changed' WHERE id=5;\nDELETE FROM t WHERE id=7;\n"
         "CREATE TABLE later(x);\nINSERT INTO later VALUES (1),(2);\n");
  ASSERT_TRUE(Exists(path + "-wal"));
  // Kept open while the others read: closing as the last connection, a
  // state checkpoints the log into the file, as sqlite3 does.
  ZSQLite db;
  ASSERT_TRUE(db.Open(path.c_str()));
  EXPECT_GT(db.WalPageCount(), 0);
  ExpectSameAsSqlite(path, "t");
  ExpectSameAsSqlite(path, "later");
}

TEST(StorageRead, RestartedWalWithStaleFrames) {
  TempDir dir;
  std::string path = dir.File("restart.db");
  Sqlite(path, "PRAGMA journal_mode=WAL;\nCREATE TABLE t(id INTEGER PRIMARY KEY, s TEXT);\n");
  // A long first generation of the log, checkpointed, then a short second
  // generation written over its start: the frames after it are stale.
  Sqlite(path,
         ".dbconfig no_ckpt_on_close on\n"
         "PRAGMA wal_autocheckpoint=0;\n"
         "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c WHERE x<3000)\n"
         "INSERT INTO t(s) SELECT hex(randomblob(40)) FROM c;\n"
         "UPDATE t SET s='gen1' WHERE id<100;\n"
         "PRAGMA wal_checkpoint(PASSIVE);\n"
         "INSERT INTO t(s) VALUES ('second generation');\n"
         "UPDATE t SET s='gen2' WHERE id=1;\n");
  std::string wal = ztest::ReadFile(path + "-wal");
  ASSERT_GT(wal.size(), 32u * 1024);  // the old frames are still in the file
  ExpectSameAsSqlite(path, "t");
}

TEST(StorageRead, WalLargerThanTheOverlayMap) {
  // One transaction of more than 1024 distinct pages, left in the log.
  TempDir dir;
  std::string path = dir.File("bigwal.db");
  Sqlite(path, "PRAGMA page_size=512;\nPRAGMA journal_mode=WAL;\n");
  Sqlite(path, ".dbconfig no_ckpt_on_close on\nPRAGMA wal_autocheckpoint=0;\n" + Fill(3000));
  ASSERT_GT(ztest::ReadFile(path + "-wal").size(), 1100u * 536);
  ExpectSameAsSqlite(path, "t");
  ZSQLite db;
  ASSERT_TRUE(db.Open(path.c_str()));
  EXPECT_GT(db.PageCount(), 1100);
  EXPECT_EQ(db.WalPageCount(), 0);  // merged into the image
}

TEST(StorageRead, SchemaAndEntries) {
  TempDir dir;
  std::string path = dir.File("schema.db");
  Sqlite(path,
         "CREATE TABLE a(x);\nCREATE INDEX ax ON a(x);\nCREATE VIEW v AS SELECT * FROM a;\n"
         "CREATE TABLE \"odd name\"([my col] TEXT, \"q\"\"uote\" INT);\n");
  ZSQLite db;
  ASSERT_TRUE(db.Open(path.c_str()));
  ASSERT_EQ(db.SchemaCount(), 4);
  EXPECT_STREQ(db.GetSchemaEntry(1)->type.Data(), "index");
  EXPECT_STREQ(db.GetSchemaEntry(1)->tbl_name.Data(), "a");
  EXPECT_STREQ(db.GetSchemaEntry(2)->type.Data(), "view");
  EXPECT_EQ(db.GetSchemaEntry(2)->rootpage, 0);
  EXPECT_EQ(db.GetSchemaEntry(4), nullptr);
  EXPECT_NE(db.FindSchemaEntry("odd name"), nullptr);
  EXPECT_EQ(db.FindSchemaEntry("A"), nullptr);  // byte-for-byte lookups
  EXPECT_EQ(db.CountRows("odd name"), 0);
}

TEST(StorageRead, RecordsLongerThanTheSlots) {
  TempDir dir;
  std::string path = dir.File("wide.db");
  std::string cols, vals;
  for (int i = 0; i < 300; i++) {
    cols += (i ? ", c" : "c") + std::to_string(i);
    vals += (i ? ", " : "") + std::to_string(i);
  }
  Sqlite(path, "CREATE TABLE w(" + cols + ");\nINSERT INTO w VALUES (" + vals + ");\n");
  ZSQLite db;
  ASSERT_TRUE(db.Open(path.c_str()));
  int32_t got = -1;
  auto cb = [](int64_t, const ZSqlValue* v, int32_t n, void* c) {
    *(int32_t*)c = n;
    return true;
  };
  ASSERT_TRUE(db.ScanTable("w", cb, &got));
  EXPECT_EQ(got, 256);
  // A change would drop the values beyond 256: refused.
  ZSqlValue one = ZSqlValue::Integer(1);
  EXPECT_FALSE(db.Insert("w", 0, &one, 1));
}

TEST(StorageRead, IndexesNotSortedAsTheEngineComparesFallBackToTheTable) {
  TempDir dir;
  std::string path = dir.File("idx.db");
  Sqlite(path,
         "CREATE TABLE t(id INTEGER PRIMARY KEY, a INT, b TEXT COLLATE NOCASE, c INT);\n"
         "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM n WHERE x<500)\n"
         "INSERT INTO t SELECT x, x % 37, CASE x % 3 WHEN 0 THEN 'abc' WHEN 1 THEN 'ABC' ELSE 'Abd' END, x FROM n;\n"
         "CREATE INDEX t_desc ON t(a DESC);\nCREATE INDEX t_b ON t(b);\n"
         "CREATE INDEX t_part ON t(c) WHERE c > 400;\nCREATE INDEX t_expr ON t(a + 1);\n");
  ZSQLite db;
  ASSERT_TRUE(db.Open(path.c_str()));
  auto collect = CollectRowids;
  std::string got;
  ZSqlValue five = ZSqlValue::Integer(5);
  ASSERT_TRUE(db.LookupIndex("t_desc", &five, collect, &got));
  EXPECT_EQ(got, Sqlite(path, "SELECT id FROM t WHERE a = 5 ORDER BY id;"));
  got.clear();
  ZSqlValue abc = ZSqlValue::Text("abc");
  ASSERT_TRUE(db.LookupIndex("t_b", &abc, collect, &got));  // byte-for-byte, as the engine compares
  EXPECT_EQ(got, Sqlite(path, "SELECT id FROM t WHERE b = 'abc' COLLATE BINARY ORDER BY id;"));
  EXPECT_FALSE(db.LookupIndex("t_expr", &five, collect, &got));
}

// A range scan answers the index's own entries: those a partial index
// holds, in the index's order, compared under its collation, as sqlite3
// answers the same bounds read INDEXED BY that index.
TEST(StorageRead, IndexRangeScansAnswerTheIndexsOwnEntries) {
  TempDir dir;
  std::string path = dir.File("ranges.db");
  Sqlite(path,
         "CREATE TABLE t(id INTEGER PRIMARY KEY, score INT, name TEXT, code TEXT, tag TEXT COLLATE NOCASE);\n"
         "INSERT INTO t VALUES (1, 9, 'alpha', 'a', 'X'), (2, 5, 'ALPHA', 'a ', 'x'), (3, 1, 'Beta', 'a', 'y'),\n"
         "  (4, 7, 'alphabet', 'b', NULL), (5, 3, 'beta', 'a  ', 'Y'), (6, NULL, NULL, NULL, 'x '),\n"
         "  (7, 5, 'Gamma', 'A', 'z'), (8, 2, 'b', 'ab', 'X');\n"
         "CREATE INDEX i_part ON t(score) WHERE score > 4;\n"
         "CREATE INDEX i_nocase ON t(name COLLATE NOCASE);\n"
         "CREATE INDEX i_rtrim ON t(code COLLATE RTRIM);\n"
         "CREATE INDEX i_desc ON t(score DESC, name);\n"
         "CREATE INDEX i_tag ON t(tag);\n"
         "CREATE INDEX i_plain ON t(score);\n"
         "CREATE INDEX i_expr ON t(score + 1);\n"
         "CREATE TABLE w(k INT PRIMARY KEY, v INT) WITHOUT ROWID;\nCREATE INDEX w_v ON w(v);\n"
         "INSERT INTO w VALUES (1, 2), (3, 4);\n");
  ZSQLite db;
  ASSERT_TRUE(db.Open(path.c_str()));
  auto collect = CollectRowids;
  auto I = [](int64_t v) { return ZSqlValue::Integer(v); };
  auto T = [](const char* v) { return ZSqlValue::Text(v); };
  struct Case {
    const char* index;
    ZSqlValue low, high;  // NULL: no bound
    bool lowInclusive, highInclusive;
    const char* oracle;   // sqlite3's rows for the same bounds
  } cases[] = {
      {"i_part", I(0), I(100), true, true, "SELECT id FROM t INDEXED BY i_part WHERE score > 4 AND score BETWEEN 0 AND 100"},
      {"i_part", I(5), I(9), false, true, "SELECT id FROM t INDEXED BY i_part WHERE score > 4 AND score > 5 AND score <= 9"},
      {"i_nocase", T("alpha"), T("beta"), true, true,
       "SELECT id FROM t INDEXED BY i_nocase WHERE name COLLATE NOCASE BETWEEN 'alpha' AND 'beta'"},
      {"i_nocase", T("a"), T("B"), true, false,
       "SELECT id FROM t INDEXED BY i_nocase WHERE name COLLATE NOCASE >= 'a' AND name COLLATE NOCASE < 'B'"},
      {"i_rtrim", T("a"), T("a"), true, true,
       "SELECT id FROM t INDEXED BY i_rtrim WHERE code COLLATE RTRIM >= 'a' AND code COLLATE RTRIM <= 'a'"},
      {"i_desc", I(2), I(7), true, true, "SELECT id FROM t INDEXED BY i_desc WHERE score BETWEEN 2 AND 7"},
      {"i_desc", ZSqlValue(), I(3), true, true, "SELECT id FROM t INDEXED BY i_desc WHERE score <= 3"},
      {"i_desc", ZSqlValue(), ZSqlValue(), true, true, "SELECT id FROM t INDEXED BY i_desc ORDER BY score DESC, name, id"},
      {"i_tag", T("x"), T("x"), true, true, "SELECT id FROM t INDEXED BY i_tag WHERE tag = 'x'"},
      {"i_plain", ZSqlValue(), I(3), true, true, "SELECT id FROM t INDEXED BY i_plain WHERE score <= 3"},
  };
  for (const Case& c : cases) {
    std::string got;
    const ZSqlValue* low = c.low.type == zulvar::kSqlNull ? nullptr : &c.low;
    const ZSqlValue* high = c.high.type == zulvar::kSqlNull ? nullptr : &c.high;
    ASSERT_TRUE(db.ScanIndexRange(c.index, low, c.lowInclusive, high, c.highInclusive, collect, &got)) << c.oracle;
    EXPECT_EQ(got, Sqlite(path, std::string(c.oracle) + ";")) << c.oracle;
  }
  // Entries compared by an expression's value, or ending with a WITHOUT
  // ROWID table's key instead of a rowid, cannot be answered: refused, the
  // file not taken for damaged (a lookup reads that table instead).
  std::string got;
  ZSqlValue one = I(1), nine = I(9);
  EXPECT_FALSE(db.ScanIndexRange("i_expr", &one, true, &nine, true, collect, &got));
  EXPECT_FALSE(db.ScanIndexRange("w_v", &one, true, &nine, true, collect, &got));
  EXPECT_STREQ(db.LastError().Data(),
               "index w_v belongs to a WITHOUT ROWID table, whose index entries this engine does not scan");
  ZSqlValue two = I(2);
  auto keys = [](int64_t, const ZSqlValue* v, int32_t n, void* c) {
    *(std::string*)c += (n > 0 ? std::to_string(v[0].integer) : std::string("-")) + "\n";
    return true;
  };
  got.clear();
  ASSERT_TRUE(db.LookupIndex("w_v", &two, keys, &got));
  EXPECT_EQ(got, "1\n");
  EXPECT_EQ(db.DamagedPage(), 0);
}

TEST(StorageRead, WalCommitThatShrinksTheFile) {
  TempDir dir;
  std::string path = dir.File("shrink.db");
  Sqlite(path, "PRAGMA page_size=512;\nPRAGMA journal_mode=WAL;\n" + Fill(800) + "CREATE TABLE keep(x);\nINSERT INTO keep VALUES (1), (2);\n");
  Sqlite(path, "PRAGMA wal_checkpoint(TRUNCATE);\n");
  Sqlite(path, ".dbconfig no_ckpt_on_close on\nDROP TABLE t;\nVACUUM;\nINSERT INTO keep VALUES (3);\n");
  ZSQLite db;
  ASSERT_TRUE(db.Open(path.c_str()));
  EXPECT_LT((int64_t)db.PageCount() * 512, (int64_t)ztest::ReadFile(path).size());
  EXPECT_EQ(db.FindSchemaEntry("t"), nullptr);
  ExpectSameAsSqlite(path, "keep");
}

TEST(StorageRead, WithoutRowidTablesAreRead) {
  TempDir dir;
  std::string path = dir.File("wr.db");
  Sqlite(path,
         "PRAGMA page_size=512;\n"
         "CREATE TABLE w(a INT, b TEXT, c INT, PRIMARY KEY(c, a)) WITHOUT ROWID;\n"
         "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM n WHERE x<700)\n"
         "INSERT INTO w SELECT x, printf('text %d %.*c', x, x % 90, 'z'), x % 7 FROM n;\n");
  ZSQLite db;
  ASSERT_TRUE(db.Open(path.c_str()));
  std::string ours;
  auto collect = [](int64_t rowid, const ZSqlValue* v, int32_t n, void* c) {
    std::string& s = *(std::string*)c;
    for (int i = 0; i < n; i++) {
      zulvar::ZString t;
      v[i].ToText(t);
      s += (i ? "|" : "") + std::string(t.Data(), t.Length());
    }
    s += "\n";
    return rowid == 0;
  };
  ASSERT_TRUE(db.ScanTable("w", collect, &ours));
  EXPECT_EQ(ours, Sqlite(path, "SELECT a, b, c FROM w ORDER BY c, a;"));
  EXPECT_EQ(db.CountRows("w"), 700);
  ZSqlValue v[3] = {ZSqlValue::Integer(1), ZSqlValue::Text("x"), ZSqlValue::Integer(1)};
  EXPECT_FALSE(db.Insert("w", 0, v, 3));  // read, but not rebuilt
}

// A file large enough to be read in parallel parts when a rebuild needs it
// whole: the image holds every byte where the file has it (part boundaries
// included), and it reads.
TEST(StorageRead, LargeFileReadInParts) {
  TempDir dir;
  std::string path = dir.File("large.db");
  Sqlite(path,
         "PRAGMA page_size=4096;\nPRAGMA journal_mode=WAL;\nCREATE TABLE t(a, b);\nBEGIN;\n"
         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 4500) "
         "INSERT INTO t SELECT i, randomblob(4000 + i % 300) FROM n;\nCOMMIT;\n");
  std::string bytes = ztest::ReadFile(path);
  ASSERT_GT(bytes.size(), 17u << 20);
  ASSERT_EQ(bytes[18], 2);
  ZSQLite db;
  ASSERT_TRUE(db.Open(path.c_str()));
  ASSERT_TRUE(zulvar::ZSQLiteTestAccess::ReadWhole(db)) << db.LastError().Data();
  ASSERT_EQ(static_cast<size_t>(zulvar::ZSQLiteTestAccess::Image(db).Size()), bytes.size());
  EXPECT_EQ(memcmp(zulvar::ZSQLiteTestAccess::Image(db).Data(), bytes.data(), bytes.size()), 0);
  EXPECT_EQ(db.CountRows("t"), 4500);
}

// A large rollback-journal file is read as its pages are needed: a lookup
// reads a few spans, the rest comes when asked for; and once another program
// has committed to the file, the next read reads it anew rather than mix
// its pages with the old ones.
TEST(StorageRead, LargeFileIsReadAsPagesAreNeeded) {
  TempDir dir;
  std::string path = dir.File("lazy.db");
  Sqlite(path,
         "PRAGMA page_size=4096;\nCREATE TABLE t(a INTEGER PRIMARY KEY, b);\nCREATE TABLE u(x);\nBEGIN;\n"
         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
         "INSERT INTO t SELECT i, randomblob(1000 + i % 300) FROM n;\nINSERT INTO u VALUES(1);\nCOMMIT;\n");
  std::string bytes = ztest::ReadFile(path);
  ASSERT_GT(bytes.size(), 2u << 20);
  {
    ZSQLite db;
    ASSERT_TRUE(db.Open(path.c_str())) << db.LastError().Data();
    int64_t seen = 0;
    ASSERT_TRUE(db.LookupRowid("t", 2999, [](int64_t, const ZSqlValue*, int32_t, void* c) {
      ++*static_cast<int64_t*>(c);
      return true;
    }, &seen));
    EXPECT_EQ(seen, 1);
    EXPECT_EQ(db.CountRows("t"), 3000);
    ASSERT_TRUE(db.CompleteLazy());
    ASSERT_EQ(static_cast<size_t>(zulvar::ZSQLiteTestAccess::Image(db).Size()), bytes.size());
    EXPECT_EQ(memcmp(zulvar::ZSQLiteTestAccess::Image(db).Data(), bytes.data(), bytes.size()), 0);
  }
  ZSQLite db;
  ASSERT_TRUE(db.Open(path.c_str()));
  EXPECT_EQ(db.CountRows("u"), 1);
  // Another program's commit between statements: the next one reads it.
  Sqlite(path, "DELETE FROM t WHERE a = 1500;");
  EXPECT_EQ(db.CountRows("t"), 2999) << db.LastError().Data();
  // Nothing was changed here: the save writes nothing, and the other
  // program's change stays.
  Sqlite(path, "UPDATE t SET b = 'changed' WHERE a = 1501;");
  std::string theirs = ztest::ReadFile(path);
  EXPECT_TRUE(db.SaveTo(path.c_str())) << db.LastError().Data();
  EXPECT_TRUE(ztest::ReadFile(path) == theirs);
  // A change made without reading the file first (no statement, no write
  // lock) is refused at the save: it was made to the stale image.
  ZSqlValue row[2] = {ZSqlValue::Integer(1), ZSqlValue::Integer(2)};
  EXPECT_FALSE(db.InsertRows("u", nullptr, row, 1, 1, nullptr) && db.SaveTo(path.c_str()));
  EXPECT_TRUE(ztest::ReadFile(path) == theirs);
}
