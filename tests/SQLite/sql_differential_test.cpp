// Runs the differential tests of the SQL layer: `zdev sql` against
// `sqlite3 -json` on the same files, and change scripts compared with sqldiff
// and PRAGMA integrity_check (sql_differential.py).
#include <gtest/gtest.h>

#include <string>

#include "support/ZTestSupport.h"

namespace {

TEST(SqlDifferentialTest, ZdevAgreesWithSqlite3) {
  const std::string zdev = ztest::BinaryDir() + "/bin/zdev";
  ASSERT_FALSE(ztest::ReadFile(zdev).empty()) << "zdev is not built at " << zdev;
  ZTEST_REQUIRE_PROGRAM("sqlite3");
  ZTEST_REQUIRE_PROGRAM("sqldiff");
  ztest::TempDir work("sql-differential");
  std::string out;
  int status = ztest::RunPython(ztest::TestScript("SQLite/sql_differential.py"), {zdev, work.path()}, &out);
  EXPECT_EQ(status, 0) << out;
}

// Row changes done as page edits on a file of 10000 rows (splits, emptied
// leaves, overflow records, the freelist): sqldiff, integrity_check and the
// untouched table's pages (edit_differential.py; bench/ runs it larger).
TEST(SqlDifferentialTest, RowEditsAgreeWithSqlite3AndKeepOtherTablesPages) {
  const std::string zdev = ztest::BinaryDir() + "/bin/zdev";
  ASSERT_FALSE(ztest::ReadFile(zdev).empty()) << "zdev is not built at " << zdev;
  ZTEST_REQUIRE_PROGRAM("sqlite3");
  ZTEST_REQUIRE_PROGRAM("sqldiff");
  ztest::TempDir work("edit-differential");
  std::string out;
  int status = ztest::RunPython(ztest::TestScript("SQLite/edit_differential.py"), {zdev, work.path(), std::to_string(ztest::Rounds(10000))}, &out);
  EXPECT_EQ(status, 0) << out;
}

// BETWEEN with COLLATE on the operand, either bound or both, under every
// column affinity, in SELECT, UPDATE and DELETE (between_differential.py).
TEST(SqlDifferentialTest, BetweenCollationsAgreeWithSqlite3) {
  const std::string zdev = ztest::BinaryDir() + "/bin/zdev";
  ASSERT_FALSE(ztest::ReadFile(zdev).empty()) << "zdev is not built at " << zdev;
  ztest::TempDir work("between-differential");
  std::string out;
  int status = ztest::RunPython(ztest::TestScript("SQLite/between_differential.py"), {zdev, work.path()}, &out);
  EXPECT_EQ(status, 0) << out;
}

// Random schemas, rows and statements on fixed seeds, each statement run by
// zdev and by sqlite3 on two copies (random_differential.py). Bounded in
// time: the seeds after the bound are left for a longer run by hand (a quarter
// of the seeds and the time under the sanitizers).
TEST(SqlDifferentialTest, RandomStatementsAgreeWithSqlite3) {
  const std::string zdev = ztest::BinaryDir() + "/bin/zdev";
  ASSERT_FALSE(ztest::ReadFile(zdev).empty()) << "zdev is not built at " << zdev;
  ZTEST_REQUIRE_PROGRAM("sqldiff");
  ztest::TempDir work("random-differential");
  std::string out;
  int status = ztest::RunPython(ztest::TestScript("SQLite/random_differential.py"),
                                {zdev, work.path(), "--first", "1", "--count", std::to_string(ztest::Rounds(60)), "--seconds",
                                 std::to_string(ztest::Rounds(30))}, &out);
  EXPECT_EQ(status, 0) << out;
}

// The wider style of cases (generated columns, infinities and NaN, renames
// with foreign keys, views and triggers, DISTINCT min/max with ties,
// savepoint scripts) on fixed seeds of their own, bounded the same way.
TEST(SqlDifferentialTest, WideRandomStatementsAgreeWithSqlite3) {
  const std::string zdev = ztest::BinaryDir() + "/bin/zdev";
  ASSERT_FALSE(ztest::ReadFile(zdev).empty()) << "zdev is not built at " << zdev;
  ZTEST_REQUIRE_PROGRAM("sqldiff");
  ztest::TempDir work("wide-differential");
  std::string out;
  int status = ztest::RunPython(ztest::TestScript("SQLite/random_differential.py"),
                                {zdev, work.path(), "--wide", "--first", "1", "--count", std::to_string(ztest::Rounds(40)),
                                 "--seconds", std::to_string(ztest::Rounds(30))}, &out);
  EXPECT_EQ(status, 0) << out;
}

// The reproducers of faults once found: each statement runs (and agrees
// with sqlite3) or is refused with the file untouched, as its row says.
TEST(SqlDifferentialTest, KnownFaultsStayMended) {
  const std::string zdev = ztest::BinaryDir() + "/bin/zdev";
  ASSERT_FALSE(ztest::ReadFile(zdev).empty()) << "zdev is not built at " << zdev;
  ZTEST_REQUIRE_PROGRAM("sqldiff");
  ztest::TempDir work("reproducers");
  std::string out;
  int status = ztest::RunPython(ztest::TestScript("SQLite/random_differential.py"),
                                {zdev, work.path(), "--reproducers"}, &out);
  EXPECT_EQ(status, 0) << out;
}

}  // namespace
