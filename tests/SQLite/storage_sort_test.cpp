// CREATE INDEX over more rows than the sort's bound holds: the entries go
// through runs on a temporary file and a merge, and the file comes out as
// sqlite3 makes it (sqldiff empty, integrity_check ok) and byte for byte as
// a sort held whole in memory makes it, while the sort holds no more than
// its bound. A UNIQUE index over duplicate keys lying in different runs is
// refused as before.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "ZClasses/SQLite/Sql/ZSQLiteSQL.h"
#include "ZClasses/SQLite/Storage/ZSQLite.h"
#include "ZClasses/SQLite/Storage/ZSqlSorter.h"
#include "storage_test_util.h"

using namespace zulvar;
using namespace storage_test;

namespace {

constexpr int64_t kTinyBound = 64 * 1024;  // the smallest bound a sort takes
constexpr int kRows = 30000;

std::string BaseScript() {
  return "CREATE TABLE t(id INTEGER PRIMARY KEY, k INT, s TEXT, u TEXT, r, w);\n"
         "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c WHERE x<" +
         std::to_string(kRows) +
         ")\n"
         "INSERT INTO t SELECT x, (x * 7919) % 1000, CASE x % 3 WHEN 0 THEN upper(hex(x % 97)) "
         "WHEN 1 THEN lower(hex(x % 89)) || '  ' ELSE x % 50 END, 'u' || x, "
         // Integers of every width and sign beside reals of the same values.
         "CASE WHEN x % 5 = 0 THEN (x % 600) * 0.5 WHEN x % 7 = 0 THEN -x * 1000000007 ELSE x % 300 - 150 END, "
         // Every integer serial type (1..6, 8, 9) of both signs, reals
         // between and equal to them, and a real beside integers a double
         // cannot tell apart.
         "CASE x % 11 WHEN 0 THEN x % 13 - 6 WHEN 1 THEN (x % 3) WHEN 2 THEN -x * 100 WHEN 3 THEN x * 70000 "
         "WHEN 4 THEN -x * x * 10 WHEN 5 THEN x * x * x * x WHEN 6 THEN -x * x * x * x "
         "WHEN 7 THEN x * 70000 + 0.5 WHEN 8 THEN 9007199254740992.0 "
         "WHEN 9 THEN 9007199254740992 + x % 3 - 1 ELSE -x * 100.0 END "
         "FROM c;\n"
         "UPDATE t SET s = NULL WHERE id % 11 = 0;\n"
         "UPDATE t SET s = zeroblob(id % 900) WHERE id % 101 = 0;\n"
         // Texts past 57 bytes (two-byte serial types), in both cases and
         // with trailing blanks, for NOCASE and RTRIM.
         "UPDATE t SET s = CASE id % 2 WHEN 0 THEN upper(hex(zeroblob(30 + id % 20)) || 'ab' || (id % 23)) "
         "ELSE lower(hex(zeroblob(30 + id % 20)) || 'AB' || (id % 23)) || substr('   ', 1, id % 4) END "
         "WHERE id % 13 = 0;\n";
}

// Restores the process-wide sort bound.
struct SortBound {
  explicit SortBound(int64_t bytes) : old_(ZSqlSorter::DefaultBound()) { ZSqlSorter::SetDefaultBound(bytes); }
  ~SortBound() { ZSqlSorter::SetDefaultBound(old_); }
  int64_t old_;
};

int32_t Bytes(const uint8_t* a, int32_t na, const uint8_t* b, int32_t nb, const void*) {
  return std::lexicographical_compare(b, b + nb, a, a + na) ? 1 : (std::equal(a, a + na, b, b + nb) ? 0 : -1);
}

}  // namespace

TEST(StorageSort, SorterSpillsRunsAndMergesThemInOrder) {
  // Entries of random lengths (some larger than a run's window) sorted by
  // their bytes, and a sequence without order that keeps its order.
  std::mt19937 rng(43);
  std::vector<std::string> entries;
  for (int i = 0; i < 20000; i++) {
    std::string e(rng() % 40, 'a');
    if (i % 4999 == 0) e.assign(40000 + rng() % 30000, 'x');
    for (char& c : e) c = static_cast<char>('a' + rng() % 26);
    entries.push_back(e);
  }
  for (bool ordered : {true, false}) {
    ZSqlSorter sorter(kTinyBound, ordered ? Bytes : nullptr, nullptr);
    for (const std::string& e : entries)
      ASSERT_TRUE(sorter.Add(reinterpret_cast<const uint8_t*>(e.data()), static_cast<int32_t>(e.size())));
    ASSERT_TRUE(sorter.Finish());
    EXPECT_GT(sorter.Runs(), 4);
    std::vector<std::string> want = entries;
    if (ordered) std::sort(want.begin(), want.end());
    std::vector<std::string> got;
    const uint8_t* p = nullptr;
    int32_t n = 0;
    while (sorter.Next(&p, &n)) got.emplace_back(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
    EXPECT_FALSE(sorter.Failed());
    EXPECT_TRUE(got == want) << "ordered " << ordered;
    // The bound, a small window per run, and the oversized entries.
    EXPECT_LE(sorter.PeakBytes(), 3 * kTinyBound + 4096 * sorter.Runs() + 4 * 70000);
  }
}

TEST(StorageSort, CreateIndexThroughSpilledRunsMatchesSqlite3AndTheInMemorySort) {
  ZTEST_REQUIRE_PROGRAM("sqlite3");
  ZTEST_REQUIRE_PROGRAM("sqldiff");
  TempDir dir;
  std::string base = dir.File("base.db"), small = dir.File("small.db"), whole = dir.File("whole.db"),
              theirs = dir.File("theirs.db");
  ASSERT_TRUE(MakeWithSqlite3(base, BaseScript(), {small, whole, theirs}));
  const char* indexes[] = {
      "CREATE INDEX tk ON t(k)",
      "CREATE INDEX ts ON t(s COLLATE NOCASE DESC, k)",
      "CREATE INDEX tr ON t(s COLLATE RTRIM, id DESC)",
      "CREATE UNIQUE INDEX tu ON t(u)",
      "CREATE UNIQUE INDEX tku ON t(k, id)",
      "CREATE INDEX trs ON t(r DESC, s)",
      "CREATE INDEX tw ON t(w, r DESC)",
  };
  // Each index read back in its own order: a misplaced entry changes it.
  const char* orders[] = {
      "INDEXED BY tk ORDER BY k",
      "INDEXED BY ts ORDER BY s COLLATE NOCASE DESC, k",
      "INDEXED BY tr ORDER BY s COLLATE RTRIM, id DESC",
      "INDEXED BY tu ORDER BY u",
      "INDEXED BY tku ORDER BY k, id",
      "INDEXED BY trs ORDER BY r DESC, s",
      "INDEXED BY tw ORDER BY w, r DESC",
  };
  auto readBack = [](const std::string& path, const char* order) {
    return Sqlite(path, std::string("SELECT group_concat(id) FROM (SELECT id FROM t ") + order + ");\n");
  };
  std::string sql;
  for (const char* s : indexes) sql += std::string(s) + ";\n";
  Sqlite(theirs, sql);
  for (int64_t bound : {kTinyBound, int64_t{256} << 20}) {
    SortBound b(bound);
    const std::string& path = bound == kTinyBound ? small : whole;
    ZSQLite db;
    ASSERT_TRUE(db.Open(path.c_str())) << db.LastError().Data();
    ZSqlSorter::ResetHighestPeak();
    for (const char* s : indexes) ASSERT_TRUE(ZSQLiteSQL::Execute(&db, s, nullptr)) << s << ": " << db.LastError().Data();
    ASSERT_TRUE(db.SaveTo(path.c_str())) << db.LastError().Data();
    if (bound == kTinyBound) {
      EXPECT_LE(ZSqlSorter::HighestPeak(), 4 * kTinyBound);
    }
    EXPECT_TRUE(SameAsSqlite3(path, theirs)) << bound;
    for (const char* o : orders) EXPECT_TRUE(readBack(path, o) == readBack(theirs, o)) << bound << " " << o;
  }
  EXPECT_TRUE(ztest::ReadFile(small) == ztest::ReadFile(whole));
}

TEST(StorageSort, UniqueIndexOverDuplicatesInDifferentRunsIsRefused) {
  ZTEST_REQUIRE_PROGRAM("sqlite3");
  TempDir dir;
  std::string path = dir.File("dup.db");
  // The first and the last row share a key; every other key is distinct
  // or NULL (which never clash), so the two meet only in the merge.
  ASSERT_TRUE(MakeWithSqlite3(path,
                              BaseScript() +
                                  "UPDATE t SET u = NULL WHERE id % 7 = 0;\n"
                                  "UPDATE t SET u = 'dup' WHERE id IN (1, " + std::to_string(kRows - 1) + ");\n",
                              {}));
  const std::string before = ztest::ReadFile(path);
  SortBound b(kTinyBound);
  ZSQLite db;
  ASSERT_TRUE(db.Open(path.c_str())) << db.LastError().Data();
  EXPECT_FALSE(ZSQLiteSQL::Execute(&db, "CREATE UNIQUE INDEX tu ON t(u)", nullptr));
  EXPECT_EQ(db.FindSchemaEntry("tu"), nullptr);
  ASSERT_TRUE(db.SaveTo(path.c_str())) << db.LastError().Data();
  EXPECT_EQ(ztest::ReadFile(path), before);
  ASSERT_TRUE(ZSQLiteSQL::Execute(&db, "UPDATE t SET u = 'other' WHERE id = 1", nullptr)) << db.LastError().Data();
  ASSERT_TRUE(ZSQLiteSQL::Execute(&db, "CREATE UNIQUE INDEX tu ON t(u)", nullptr)) << db.LastError().Data();
  ASSERT_TRUE(db.SaveTo(path.c_str())) << db.LastError().Data();
  EXPECT_EQ(IntegrityCheck(path), "ok\n");
}
