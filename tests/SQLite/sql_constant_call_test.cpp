// hex() and zeroblob() over constants in INSERT ... VALUES and UPDATE ... SET,
// run on our engine and on the sqlite3 program from the same file: the two
// files must then hold the same rows.
#include <gtest/gtest.h>

#include <string>

#include "ZClasses/SQLite/Storage/ZSQLite.h"
#include "ZClasses/SQLite/Sql/ZSQLiteSQL.h"
#include "storage_test_util.h"

using namespace zulvar;
using namespace storage_test;

namespace {

TEST(SqlConstantCall, HexAndZeroblobMatchSqlite3) {
  TempDir dir;
  std::string ours = dir.File("ours.db"), theirs = dir.File("theirs.db");
  ASSERT_TRUE(MakeWithSqlite3(theirs, "CREATE TABLE t(a INT, b TEXT, c BLOB);\n", {ours}));
  ZSQLite db;
  ASSERT_TRUE(db.Open(ours.c_str())) << db.lastError.Data();
  const char* statements[] = {
      "INSERT INTO t VALUES (1, hex(zeroblob(4)), zeroblob(3))",
      // NULL, a negative size and a REAL size; hex of NULL is ''.
      "INSERT INTO t VALUES (2, hex(NULL), zeroblob(-2))",
      "INSERT INTO t VALUES (3, hex(1.5), zeroblob(2.9))",
      // Text is hexed as its UTF-8 bytes; numbers as their text.
      "INSERT INTO t VALUES (4, hex('a\xC3\xB1'), hex(zeroblob(0)))",
      "INSERT INTO t VALUES (5, hex(-12), zeroblob(NULL)), (6, HEX(hex(zeroblob(1))), NULL)",
      "UPDATE t SET c = zeroblob(5), b = hex(12.25) WHERE a = 2",
  };
  uint64_t n = 0;
  for (const char* stmt : statements) {
    EXPECT_TRUE(ZSQLiteSQL::Execute(&db, stmt, &n)) << stmt << ": " << db.lastError.Data();
    Sqlite(theirs, std::string(stmt) + ";\n");
  }
  // Past sqlite3's length limit, and a call nested without end, fail cleanly.
  EXPECT_FALSE(ZSQLiteSQL::Execute(&db, "INSERT INTO t VALUES (7, NULL, zeroblob(1000000001))", &n));
  std::string deep = "INSERT INTO t VALUES (8, NULL, ";
  for (int i = 0; i < 200; ++i) deep += "hex(";
  deep += "1";
  for (int i = 0; i < 200; ++i) deep += ")";
  EXPECT_FALSE(ZSQLiteSQL::Execute(&db, (deep + ")").c_str(), &n));
  ASSERT_TRUE(db.SaveTo(ours.c_str())) << db.lastError.Data();
  EXPECT_EQ(SqlDiff(ours, theirs), "");
  EXPECT_EQ(Sqlite(ours, "SELECT a, b, quote(c) FROM t WHERE a = 2;"), "2|31322E3235|X'0000000000'\n");
}

}  // namespace
