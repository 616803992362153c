// "column % n" in WHERE, against the sqlite3 program on the same file: how
// text, blobs, REALs, NULL, a zero or negative n and the 64-bit edges come
// out, and that neither the rowid nor an index is sought with a remainder.
#include <gtest/gtest.h>

#include <string>

#include "ZClasses/SQLite/Storage/ZSQLite.h"
#include "ZClasses/SQLite/Sql/ZSQLiteSQL.h"
#include "storage_test_util.h"

using namespace zulvar;
using namespace storage_test;

namespace {

bool CollectId(int64_t, const ZSqlValue* values, int32_t count, void* context) {
  std::string* out = static_cast<std::string*>(context);
  if (count < 1 || values[0].type != kSqlInteger) return false;
  *out += std::to_string(values[0].integer) + "\n";
  return true;
}

TEST(SqlRemainder, WhereMatchesSqlite3) {
  TempDir dir;
  std::string ours = dir.File("ours.db"), theirs = dir.File("theirs.db");
  ASSERT_TRUE(MakeWithSqlite3(
      theirs,
      "CREATE TABLE t(id INTEGER PRIMARY KEY, a INT, b TEXT, c);\nCREATE INDEX t_a ON t(a);\n"
      "INSERT INTO t VALUES (1, 7, '7', 7.5), (2, -7, '12abc', -7.5), (3, NULL, 'abc', NULL), (4, 8, ' 9 ', 'x'),"
      "(5, 9223372036854775807, '1e3', 1e30), (6, 0, '', 2), (7, 1, '0x10', x'37'), (8, 7, '-8.5e1x', 3),"
      "(9, -9223372036854775808, '99999999999999999999', ' 12.0 '), (10, 3, '-9223372036854775809x', '.5'),"
      "(11, 4, '+7', '5.'), (12, 5, '-', '5e');\n",
      {ours}));
  ZSQLite db;
  ASSERT_TRUE(db.Open(ours.c_str())) << db.lastError.Data();
  const char* wheres[] = {
      // INTEGERs and NULL; a zero n gives NULL, -1 gives 0; no affinity
      // on the remainder, so '1' is text and never equal.
      "a % 2 = 1", "a % 2 = -1", "a % 0 IS NULL", "a % -1 = 0", "a % 2 = '1'", "a % 2 != 0",
      "a % 4 BETWEEN 1 AND 3", "a % 3 IN (0, 1)", "a % 7 = 0 AND a > 0", "t.a % 5 > 1",
      // Text: its integer start, a REAL when it goes on as one, saturated.
      "b % 2 = 1", "b % 1000 = 807", "b % 1000 = -808", "b % 10 = -8", "b % 3 = 0",
      // REALs cut to integers, a blob read as text.
      "c % 2 = 1.0", "c % 7 = 0", "c % 5 = 0",
      // The rowid column, and an OR of remainders.
      "id % 3 = 1", "id % 2 = 0 OR b % 2 = 1",
  };
  for (const char* w : wheres) {
    const std::string sql = std::string("SELECT id FROM t WHERE ") + w + " ORDER BY id";
    std::string got;
    EXPECT_TRUE(ZSQLiteSQL::Query(&db, sql.c_str(), CollectId, &got)) << w << ": " << db.lastError.Data();
    EXPECT_EQ(got, Sqlite(theirs, sql + ";")) << w;
  }
  // Changes pick the same rows: by the rowid column and an indexed column.
  const char* changes[] = {"DELETE FROM t WHERE id % 4 = 1", "UPDATE t SET b = 'odd' WHERE a % 2 = 1"};
  uint64_t n = 0;
  for (const char* stmt : changes) {
    EXPECT_TRUE(ZSQLiteSQL::Execute(&db, stmt, &n)) << stmt << ": " << db.lastError.Data();
    Sqlite(theirs, std::string(stmt) + ";\n");
  }
  ASSERT_TRUE(db.SaveTo(ours.c_str())) << db.lastError.Data();
  EXPECT_EQ(SqlDiff(ours, theirs), "");
}

}  // namespace
