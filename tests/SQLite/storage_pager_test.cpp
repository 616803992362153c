// A file many times larger than the page cache: reads, one-row changes, a
// tenth of the rows updated and a savepoint rolled back give what sqlite3
// gives on a copy (sqldiff empty, integrity_check ok), while the cache never
// holds more than its bound (plus the pages an edit pins) whatever the
// file's size, and edited pages past the bound spill to a temporary file.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ZClasses/SQLite/Sql/ZSQLiteSQL.h"
#include "ZClasses/SQLite/Storage/ZSQLite.h"
#include "sql_test_util.h"
#include "storage_test_util.h"

using namespace zulvar;
using namespace storage_test;
using sql_test::QueryInt;
using sql_test::QueryText;

namespace {

constexpr int64_t kBound = 2 << 20;  // the cache bound under test
constexpr int kRows = 400000;        // about 64 MiB with the row below

// The file: rows of about 150 bytes with an index on k.
std::string BaseScript() {
  return "PRAGMA page_size=4096;\n"
         "CREATE TABLE t(id INTEGER PRIMARY KEY, k INT, s TEXT);\n"
         "BEGIN;\n"
         "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c WHERE x<" +
         std::to_string(kRows) +
         ")\n"
         "INSERT INTO t SELECT x, (x * 7919) % 100000, printf('row-%08d-', x) || hex(zeroblob(60)) FROM c;\n"
         "COMMIT;\n"
         "CREATE INDEX tk ON t(k);\n";
}

void PutBig32(std::string& s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; i++) s[at + i] = static_cast<char>(v >> (24 - 8 * i));
}

}  // namespace

TEST(StoragePager, FileLargerThanTheCacheAgreesWithSqlite3InBoundedCache) {
  ZTEST_REQUIRE_PROGRAM("sqlite3");
  ZTEST_REQUIRE_PROGRAM("sqldiff");
  TempDir dir;
  std::string base = dir.File("base.db"), ours = dir.File("ours.db"), theirs = dir.File("theirs.db");
  ASSERT_TRUE(MakeWithSqlite3(base, BaseScript(), {ours, theirs}));
  ASSERT_GT(ztest::ReadFile(ours).size(), 48u << 20);

  ZSQLite db;
  db.SetCacheBound(kBound);
  ASSERT_TRUE(db.Open(ours.c_str())) << db.LastError().Data();
  ASSERT_TRUE(ZSQLiteTestAccess::ReadsLazily(db));
  // A scan, a scan through the index, lookups by rowid and by key.
  EXPECT_EQ(QueryInt(db, "SELECT count(*) FROM t"), kRows);
  EXPECT_EQ(QueryInt(db, "SELECT count(*) FROM t WHERE s LIKE 'row-0012%'"), 10000);
  EXPECT_EQ(QueryInt(db, "SELECT k FROM t WHERE id = 123457"), (123457LL * 7919) % 100000);
  EXPECT_EQ(QueryInt(db, "SELECT count(*) FROM t WHERE k = 4242"), 4);
  // Reads keep to the bound: the walk's own path is all it adds.
  EXPECT_LE(db.CachePeakBytes(), kBound + 64 * 4096);

  // Changes, saved after each statement outside the savepoint, as zdev does.
  std::vector<std::string> statements = {
      "INSERT INTO t VALUES (" + std::to_string(kRows + 10) + ", 5, 'new row')",
      "UPDATE t SET s = 'changed' WHERE id = 200001",
      "DELETE FROM t WHERE id = 3",
      "UPDATE t SET k = k + 1 WHERE id > " + std::to_string(kRows - kRows / 10),
      "SAVEPOINT sp",
      "DELETE FROM t WHERE id BETWEEN 1000 AND 60000",
      "UPDATE t SET s = 'gone' WHERE k < 5000",
      "ROLLBACK TO sp",
      "INSERT INTO t VALUES (" + std::to_string(kRows + 20) + ", 1, 'inside the savepoint')",
      "RELEASE sp",
      "UPDATE t SET s = 'after' WHERE id = 399999",
  };
  std::string sql;
  for (const std::string& s : statements) {
    sql += s + ";\n";
    ASSERT_TRUE(ZSQLiteSQL::Execute(&db, s.c_str(), nullptr)) << s << ": " << db.LastError().Data();
    // Edited pages past the bound went to the spill file.
    EXPECT_LE(db.EditedBytesInMemory(), kBound + 64 * 4096) << s;
    if (!db.InTransaction() && db.SavepointCount() == 0) {
      ASSERT_TRUE(db.SaveTo(ours.c_str())) << s << ": " << db.LastError().Data();
    }
  }
  EXPECT_GT(db.SpilledPages(), 0);
  Sqlite(theirs, sql);
  EXPECT_TRUE(SameAsSqlite3(ours, theirs));
  // What is cached once the changes are done is back within the bound.
  EXPECT_LE(db.CachedBytes(), kBound + 64 * 4096);
}

// A WAL file several times the cache's bound, with committed frames still in
// its log (sqlite3 keeps them: no checkpoint at close): pages the log holds
// are read from it, the rest from the database file, and a one-row change
// is committed as a few frames, the cache within its bound throughout.
TEST(StoragePager, WalFileLargerThanTheCacheIsReadAndChangedInBound) {
  ZTEST_REQUIRE_PROGRAM("sqlite3");
  ZTEST_REQUIRE_PROGRAM("sqldiff");
  TempDir dir;
  std::string ours = dir.File("ours.db"), theirs = dir.File("theirs.db");
  const std::string make =
      "PRAGMA page_size=4096;\nPRAGMA journal_mode=WAL;\n"
      "CREATE TABLE t(id INTEGER PRIMARY KEY, k INT, s TEXT);\n"
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c WHERE x<40000)\n"
      "INSERT INTO t SELECT x, (x * 7919) % 100000, printf('row-%08d-', x) || hex(zeroblob(60)) FROM c;\n"
      "CREATE INDEX tk ON t(k);\n";
  // Left in the log: rows changed all over the file, and rows past its end.
  const std::string logged =
      ".dbconfig no_ckpt_on_close on\nPRAGMA wal_autocheckpoint=0;\n"
      "UPDATE t SET s = 'in the log' WHERE id % 997 = 0;\n"
      "INSERT INTO t SELECT 40000 + id, k, s FROM t WHERE id <= 300;\n";
  for (const std::string& path : {ours, theirs}) {
    Sqlite(path, make);
    Sqlite(path, logged);
  }
  ASSERT_GT(ztest::ReadFile(ours).size(), 6u << 20);
  size_t walBefore = ztest::ReadFile(ours + "-wal").size();
  ASSERT_GT(walBefore, 40u * 4096);

  // A rewrite reads the whole snapshot at once: the file's pages with the
  // log's frames in place, byte for byte what sqlite3's checkpoint makes of
  // them (on copies, which sqlite3 then checkpoints).
  {
    std::string copy = dir.File("copy.db"), checkpointed = dir.File("checkpointed.db");
    for (const std::string& to : {copy, checkpointed}) {
      CopyFile(ours, to);
      CopyFile(ours + "-wal", to + "-wal");
    }
    ZSQLite whole;
    whole.SetCacheBound(256 * 1024);
    ASSERT_TRUE(whole.Open(copy.c_str())) << whole.LastError().Data();
    ASSERT_TRUE(ZSQLiteTestAccess::ReadWhole(whole)) << whole.LastError().Data();
    Sqlite(checkpointed, "PRAGMA wal_checkpoint(TRUNCATE);");
    std::string bytes = ztest::ReadFile(checkpointed);
    ASSERT_EQ(static_cast<size_t>(ZSQLiteTestAccess::Image(whole).Size()), bytes.size());
    EXPECT_EQ(memcmp(ZSQLiteTestAccess::Image(whole).Data(), bytes.data(), bytes.size()), 0);
  }

  constexpr int64_t kWalBound = 256 * 1024;
  ZSQLite db;
  db.SetCacheBound(kWalBound);
  ASSERT_TRUE(db.Open(ours.c_str())) << db.LastError().Data();
  ASSERT_TRUE(ZSQLiteTestAccess::ReadsLazily(db));
  // A row from the log, a row past the database file's end, one from the
  // file, a lookup through the index (its pages partly in the log), a scan.
  struct Read {
    const char* sql;
  } reads[] = {
      {"SELECT s FROM t WHERE id = 16949"},
      {"SELECT s FROM t WHERE id = 40123"},
      {"SELECT s FROM t WHERE id = 20001"},
      {"SELECT id FROM t WHERE k = 91900"},
      {"SELECT count(*) FROM t WHERE s = 'in the log'"},
  };
  for (const Read& r : reads) {
    EXPECT_EQ(QueryText(db, r.sql), Sqlite(theirs, std::string(r.sql) + ";")) << r.sql;
  }
  EXPECT_LE(db.CachePeakBytes(), kWalBound + 64 * 4096);

  // One-row changes, each saved as zdev saves it (outside a transaction or
  // savepoint); a savepoint rolled back; a transaction of two rows.
  const char* changes[] = {
      "UPDATE t SET s = 'changed' WHERE id = 12345",
      "INSERT INTO t VALUES (50001, 5, 'new row')",
      "DELETE FROM t WHERE id = 2991",
      "SAVEPOINT sp",
      "UPDATE t SET s = 'rolled back' WHERE id = 16949",
      "ROLLBACK TO sp",
      "RELEASE sp",
      "BEGIN",
      "UPDATE t SET k = 1 WHERE id = 40123",
      "INSERT INTO t VALUES (50002, 6, 'in a transaction')",
      "COMMIT",
      "ALTER TABLE t RENAME COLUMN s TO note",
  };
  std::string sql;
  for (const char* c : changes) {
    sql += std::string(c) + ";\n";
    ASSERT_TRUE(ZSQLiteSQL::Execute(&db, c, nullptr)) << c << ": " << db.LastError().Data();
    if (!db.InTransaction() && db.SavepointCount() == 0) {
      ASSERT_TRUE(db.SaveTo(ours.c_str())) << c << ": " << db.LastError().Data();
    }
  }
  EXPECT_LE(db.CachePeakBytes(), kWalBound + 64 * 4096);
  // Only the pages the rows are on (and their parents and page 1) went
  // into the log.
  EXPECT_LT(ztest::ReadFile(ours + "-wal").size(), walBefore + 40u * 4120);
  // Our own frames are read back by the next statement.
  EXPECT_EQ(QueryText(db, "SELECT note FROM t WHERE id = 12345"), "changed\n");
  Sqlite(theirs, sql);
  EXPECT_TRUE(SameAsSqlite3(ours, theirs));
}

// A page dropped from the cache is read again from the file. Another
// program's commit between two statements drops the cache: the next
// statement reads the file as it is then, never its new pages beside old
// ones.
TEST(StoragePager, AnotherProgramsCommitBetweenStatementsIsRead) {
  ZTEST_REQUIRE_PROGRAM("sqlite3");
  TempDir dir;
  std::string path = dir.File("db.db");
  ASSERT_TRUE(MakeWithSqlite3(path,
                              "PRAGMA page_size=4096;\nCREATE TABLE t(a INTEGER PRIMARY KEY, b);\n"
                              "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c WHERE x<4000)\n"
                              "INSERT INTO t SELECT x, randomblob(900) FROM c;\n"));
  ZSQLite db;
  db.SetCacheBound(64 * 1024);
  ASSERT_TRUE(db.Open(path.c_str()));
  ASSERT_TRUE(ZSQLiteTestAccess::ReadsLazily(db));
  // Every page passes through the cache; the first ones are gone again.
  EXPECT_EQ(db.CountRows("t"), 4000);
  EXPECT_LE(db.CachePeakBytes(), 64 * 1024 + 32 * 4096);
  Sqlite(path, "UPDATE t SET b = 'changed' WHERE a = 2; DELETE FROM t WHERE a > 3990;");
  EXPECT_EQ(db.CountRows("t"), 3990) << db.LastError().Data();
  std::string b;
  ASSERT_TRUE(db.LookupRowid("t", 2, [](int64_t, const ZSqlValue* v, int32_t n, void* c) {
    if (n == 2) *static_cast<std::string*>(c) = std::string(reinterpret_cast<const char*>(v[1].bytes.Data()), v[1].bytes.Size());
    return true;
  }, &b));
  EXPECT_EQ(b, "changed");
  EXPECT_LE(db.CachePeakBytes(), 64 * 1024 + 32 * 4096);
}

// A database of more than 2 GiB, sparse on disk: sqlite3 makes the schema
// and a table of two rows on 64 KiB pages; every later page but sqlite3's
// lock page is on the freelist (the trunks written, the leaves left as
// holes). The engine opens it, reads it and changes a row as sqlite3 would.
TEST(StoragePager, FileOfMoreThan2GiBOpensReadsAndChanges) {
  ZTEST_REQUIRE_PROGRAM("sqlite3");
  TempDir dir;
  std::string path = dir.File("huge.db");
  ASSERT_TRUE(MakeWithSqlite3(path, "PRAGMA page_size=65536;\nCREATE TABLE t(a);\nINSERT INTO t VALUES (1), (2);\n"));
  constexpr uint32_t kPage = 65536, kPages = 34000, kLockPage = (1u << 30) / kPage + 1;
  constexpr uint32_t kPerTrunk = kPage / 4 - 2;
  std::filesystem::resize_file(path, static_cast<uintmax_t>(kPages) * kPage);
  {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    ASSERT_TRUE(f.good());
    std::string trunk;
    uint32_t trunkPage = 0, leaves = 0, freePages = 0;
    auto flush = [&](uint32_t next) {
      if (trunkPage == 0) return;
      PutBig32(trunk, 0, next);
      PutBig32(trunk, 4, leaves);
      f.seekp(static_cast<std::streamoff>(trunkPage - 1) * kPage);
      f.write(trunk.data(), static_cast<std::streamsize>(trunk.size()));
    };
    for (uint32_t p = 3; p <= kPages; p++) {
      if (p == kLockPage) continue;
      freePages++;
      if (trunkPage == 0 || leaves == kPerTrunk) {
        flush(p);
        trunkPage = p;
        leaves = 0;
        trunk.assign(kPage, '\0');
        continue;
      }
      PutBig32(trunk, 8 + 4 * leaves++, p);
    }
    flush(0);
    std::string head(12, '\0');
    PutBig32(head, 0, kPages);
    PutBig32(head, 4, 3);
    PutBig32(head, 8, freePages);
    f.seekp(28);
    f.write(head.data(), 12);
    ASSERT_TRUE(f.good());
  }
  ASSERT_GT(std::filesystem::file_size(path), 2200000000u);
  ASSERT_EQ(IntegrityCheck(path), "ok\n");

  ZSQLite db;
  ASSERT_TRUE(db.Open(path.c_str())) << db.LastError().Data();
  ASSERT_TRUE(ZSQLiteTestAccess::ReadsLazily(db));
  EXPECT_EQ(db.PageCount(), static_cast<int32_t>(kPages));
  EXPECT_EQ(QueryInt(db, "SELECT count(*) FROM t"), 2);
  ASSERT_TRUE(ZSQLiteSQL::Execute(&db, "INSERT INTO t VALUES (3)", nullptr)) << db.LastError().Data();
  ASSERT_TRUE(db.SaveTo(path.c_str())) << db.LastError().Data();
  EXPECT_LE(db.CachePeakBytes(), 8 << 20);
  EXPECT_EQ(Sqlite(path, "SELECT a FROM t;"), "1\n2\n3\n");
  EXPECT_EQ(IntegrityCheck(path), "ok\n");
  EXPECT_EQ(std::filesystem::file_size(path), static_cast<uintmax_t>(kPages) * kPage);
}

// A file just short of sqlite3's lock page (at 1 GiB) grows past it: the
// new pages skip that page, which stays zero, and sqlite3 reads the result
// as sound. The engine refused such changes before (no page past 1 GiB).
TEST(StoragePager, GrowingFileSkipsTheLockPage) {
  ZTEST_REQUIRE_PROGRAM("sqlite3");
  TempDir dir;
  std::string path = dir.File("lockpage.db");
  ASSERT_TRUE(MakeWithSqlite3(path,
                              "PRAGMA page_size=65536;\nCREATE TABLE t(a);\nINSERT INTO t VALUES ('first');\n"
                              "CREATE TABLE big(b);\nINSERT INTO big VALUES (zeroblob(536000000));\n"
                              "INSERT INTO big VALUES (zeroblob(536000000));\n"));
  constexpr int64_t kPage = 65536, kLockPage = (int64_t{1} << 30) / kPage + 1;
  ZSQLite db;
  ASSERT_TRUE(db.Open(path.c_str())) << db.LastError().Data();
  int32_t before = db.PageCount();
  ASSERT_LT(before, kLockPage - 2);
  ASSERT_GT(before, kLockPage - 40);
  // Rows of more than half a page: a new leaf for each.
  std::string row(40000, 'r');
  for (int i = 0; i < 40; i++) {
    std::string sql = "INSERT INTO t VALUES ('" + std::to_string(i) + row + "')";
    ASSERT_TRUE(ZSQLiteSQL::Execute(&db, sql.c_str(), nullptr)) << i << ": " << db.LastError().Data();
  }
  ASSERT_TRUE(db.SaveTo(path.c_str())) << db.LastError().Data();
  EXPECT_GT(db.PageCount(), kLockPage + 2);
  EXPECT_EQ(IntegrityCheck(path), "ok\n");
  EXPECT_EQ(Sqlite(path, "SELECT count(*), sum(length(a)) FROM t;"), "41|1600075\n");
  std::string lockPage(kPage, 'x');
  std::ifstream f(path, std::ios::binary);
  f.seekg((kLockPage - 1) * kPage);
  f.read(lockPage.data(), kPage);
  ASSERT_TRUE(f.good());
  EXPECT_EQ(lockPage, std::string(kPage, '\0'));
}

// `zdev sql` reading in a loop while a Python program commits a row every
// few milliseconds (busy_writer.py): each statement holds its read lock
// from its first page to its last row and reads the file anew after
// another program's commit, so no read fails and each count is one the
// writer had at some moment, in rollback-journal and WAL mode alike.
TEST(StoragePager, ReadsBesideAWriterNeverFail) {
  ZTEST_REQUIRE_PROGRAM("sqlite3");
  const std::string zdev = ztest::BinaryDir() + "/bin/zdev";
  ASSERT_FALSE(ztest::ReadFile(zdev).empty()) << "zdev is not built at " << zdev;
  for (const char* mode : {"rollback", "wal"}) {
    TempDir dir;
    std::string out;
    int status = ztest::RunPython(ztest::TestScript("SQLite/busy_writer.py"),
                                  {"zdev", mode, dir.File("db.db"), zdev, "40"}, &out);
    EXPECT_EQ(status, 0) << mode << ": " << out;
  }
}
