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
  const std::string work = ztest::MakeTempDir("sql-differential");
  std::string out;
  int status = ztest::RunCommand(ztest::Python() + " " + ztest::ShellQuote(ztest::SourceDir() + "/tests/SQLite/sql_differential.py") +
                                     " " + ztest::ShellQuote(zdev) + " " + ztest::ShellQuote(work) + " 2>&1",
                                 &out);
  ztest::RemoveTree(work);
  EXPECT_EQ(status, 0) << out;
}

// Row changes done as page edits on a file of 10000 rows (splits, emptied
// leaves, overflow records, the freelist): sqldiff, integrity_check and the
// untouched table's pages (edit_differential.py; bench/ runs it larger).
TEST(SqlDifferentialTest, RowEditsAgreeWithSqlite3AndKeepOtherTablesPages) {
  const std::string zdev = ztest::BinaryDir() + "/bin/zdev";
  ASSERT_FALSE(ztest::ReadFile(zdev).empty()) << "zdev is not built at " << zdev;
  const std::string work = ztest::MakeTempDir("edit-differential");
  std::string out;
  int status = ztest::RunCommand(ztest::Python() + " " + ztest::ShellQuote(ztest::SourceDir() + "/tests/SQLite/edit_differential.py") +
                                     " " + ztest::ShellQuote(zdev) + " " + ztest::ShellQuote(work) + " 10000 2>&1",
                                 &out);
  ztest::RemoveTree(work);
  EXPECT_EQ(status, 0) << out;
}

}  // namespace
