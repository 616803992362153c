// The write-ahead log as sqlite3 leaves it: a log of 60+ MB indexed again
// at open and checkpointed by one-row statements (after the commit that finds
// it long, and by the last connection at close) through a bounded window, and a log naming more pages
// than the overlay map holds (merged into the image) read as sqlite3 reads it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ZClasses/SQLite/Sql/ZSQLiteSQL.h"
#include "ZClasses/SQLite/Storage/ZSQLite.h"
#include "ZClasses/SQLite/Storage/ZSqlWalIndex.h"
#include "sql_test_util.h"
#include "storage_test_util.h"

using namespace zulvar;
using namespace storage_test;
using sql_test::QueryText;

namespace {

// A checkpoint holds at most this many bytes of log at once.
constexpr int64_t kWindowBound = 256 * 1024;
constexpr int64_t kCacheBound = 1 << 20;

}  // namespace

TEST(StorageWalLog, LongLogIsCheckpointedInBoundedMemory) {
  ZTEST_REQUIRE_PROGRAM("sqlite3");
  ZTEST_REQUIRE_PROGRAM("sqldiff");
  TempDir dir;
  std::string ours = dir.File("ours.db"), theirs = dir.File("theirs.db");
  // About 16,000 rows of 4 KB, every page of them still in the log.
  for (const std::string& path : {ours, theirs}) {
    Sqlite(path, "PRAGMA page_size=4096;\nPRAGMA journal_mode=WAL;\nCREATE TABLE t(id INTEGER PRIMARY KEY, s TEXT);\n");
    Sqlite(path,
           ".dbconfig no_ckpt_on_close on\nPRAGMA wal_autocheckpoint=0;\n"
           "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c WHERE x<16000)\n"
           "INSERT INTO t SELECT x, printf('%04000d', x) FROM c;\n");
  }
  ASSERT_GT(ztest::ReadFile(ours + "-wal").size(), 60u << 20);

  // A one-row change commits a few frames after 15,000; the commit finds
  // the log long and copies it into the file. Then a one-row read, and the
  // close, the last connection's checkpoint, which removes the log.
  const char* change = "INSERT INTO t VALUES (20000, 'one row')";
  {
    ZSQLite db;
    db.SetCacheBound(kCacheBound);
    // The first connection sets the index up again from the log.
    ZSqlWal::ResetLogWindowHighest();
    ASSERT_TRUE(db.Open(ours.c_str())) << db.LastError().Data();
    EXPECT_GT(ZSqlWal::LogWindowHighestBytes(), 0) << "the open did not recover the index";
    EXPECT_LE(ZSqlWal::LogWindowHighestBytes(), kWindowBound);
    ZSqlWal::ResetLogWindowHighest();
    ASSERT_TRUE(ZSQLiteSQL::Execute(&db, change, nullptr)) << db.LastError().Data();
    ASSERT_TRUE(db.SaveTo(ours.c_str())) << db.LastError().Data();
    EXPECT_GT(ZSqlWal::LogWindowHighestBytes(), 0) << "the commit did not checkpoint";
    EXPECT_LE(ZSqlWal::LogWindowHighestBytes(), kWindowBound);
    // The database file now holds the log's pages: sqlite3 reads them
    // there while our connection is still open.
    EXPECT_EQ(Sqlite(ours, "SELECT length(s) FROM t WHERE id = 15999;"), "4000\n");
    EXPECT_EQ(QueryText(db, "SELECT s FROM t WHERE id = 20000"), "one row\n");
    EXPECT_LE(db.CachePeakBytes(), kCacheBound + 64 * 4096);
    ZSqlWal::ResetLogWindowHighest();
  }
  EXPECT_GT(ZSqlWal::LogWindowHighestBytes(), 0) << "the close did not checkpoint";
  EXPECT_LE(ZSqlWal::LogWindowHighestBytes(), kWindowBound);
  EXPECT_FALSE(Exists(ours + "-wal"));
  Sqlite(theirs, std::string(change) + ";\n");
  EXPECT_TRUE(SameAsSqlite3(ours, theirs));
  EXPECT_EQ(Sqlite(ours, "SELECT count(*), sum(length(s)) FROM t;"), "16001|64000007\n");
}

// A log of a page size so small that a file under 1 MiB with its log is read
// whole: more than 1,024 distinct pages in the log merge into the image,
// which must be byte for byte what sqlite3's checkpoint makes of the pair.
TEST(StorageWalLog, LogOfMoreDistinctPagesThanTheOverlayMapMergesAsSqlite3) {
  ZTEST_REQUIRE_PROGRAM("sqlite3");
  TempDir dir;
  std::string ours = dir.File("ours.db"), theirs = dir.File("theirs.db");
  Sqlite(ours, "PRAGMA page_size=512;\nPRAGMA journal_mode=WAL;\nCREATE TABLE t(id INTEGER PRIMARY KEY, s TEXT);\n");
  Sqlite(ours,
         ".dbconfig no_ckpt_on_close on\nPRAGMA wal_autocheckpoint=0;\n"
         "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c WHERE x<1500)\n"
         "INSERT INTO t SELECT x, printf('%0300d', x) FROM c;\n"
         "UPDATE t SET s = 'changed in the log' WHERE id % 97 = 0;\n");
  std::string wal = ztest::ReadFile(ours + "-wal");
  ASSERT_GT(wal.size(), 1100u * (512 + 24));
  ASSERT_LT(ztest::ReadFile(ours).size() + wal.size(), 1u << 20);
  // sqlite3 checkpoints a copy of the pair; the engine reads the original.
  for (const char* suffix : {"", "-wal"}) CopyFile(ours + suffix, theirs + suffix);

  ZSQLite db;
  ASSERT_TRUE(db.Open(ours.c_str())) << db.LastError().Data();
  ASSERT_FALSE(ZSQLiteTestAccess::ReadsLazily(db));
  EXPECT_EQ(QueryText(db, "SELECT count(*) FROM t"), "1500\n");
  EXPECT_EQ(QueryText(db, "SELECT s FROM t WHERE id = 1499"), Sqlite(theirs, "SELECT s FROM t WHERE id = 1499;"));
  EXPECT_EQ(QueryText(db, "SELECT id FROM t WHERE s = 'changed in the log' ORDER BY id LIMIT 3"), "97\n194\n291\n");
  Sqlite(theirs, "PRAGMA wal_checkpoint(TRUNCATE);");
  std::string bytes = ztest::ReadFile(theirs);
  const ZByteArray& image = ZSQLiteTestAccess::Image(db);
  ASSERT_EQ(static_cast<size_t>(image.Size()), bytes.size());
  EXPECT_EQ(memcmp(image.Data(), bytes.data(), bytes.size()), 0);
}
