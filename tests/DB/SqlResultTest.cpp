// ZSqlRow / ZSqlResult ownership and bounds, and the MySQL/TDS text rows.
#include <gtest/gtest.h>

#include "ZClasses/DB/Sql/ZMySQLResult.h"
#include "ZClasses/DB/Sql/ZSqlResult.h"

using namespace zulvar;

TEST(SqlResultTest, RowResizeBoundsAndSetCellConsumes) {
  ZSqlRow row;
  row.Resize(0);
  EXPECT_EQ(row.CellCount(), 0u);
  row.Resize(ZSqlRow::kMaxCells + 1);
  EXPECT_EQ(row.CellCount(), 0u);
  row.Resize(ZSqlRow::kMaxCells);
  EXPECT_EQ(row.CellCount(), ZSqlRow::kMaxCells);
  row.Resize(2);
  ZValue v(ZString("x"));
  row.SetCell(5, static_cast<ZValue&&>(v));
  EXPECT_EQ(v.tag, ZValue::kNil);
  ZValue w(ZString("y"));
  row.SetCell(1, static_cast<ZValue&&>(w));
  ZValue out;
  row.CellAt(&out, 1);
  EXPECT_EQ(out.tag, ZValue::kText);
  row.CellAt(&out, 0);
  EXPECT_EQ(out.tag, ZValue::kNil);
  row.CellAt(&out, 9);
  EXPECT_EQ(out.tag, ZValue::kNil);
}

TEST(SqlResultTest, SetColumnsDropsRowsAndTagEvenWhenCountIsInvalid) {
  ZSqlResult result;
  ZString names[2] = {"a", "b"};
  uint32_t oids[2] = {23, 25};
  result.SetColumns(names, oids, 2);
  ASSERT_EQ(result.ColumnCount(), 2u);
  ZSqlRow* row = new ZSqlRow();
  row->Resize(2);
  result.AppendRow(row);
  result.SetCommandTag("SELECT 1");
  EXPECT_EQ(result.RowCount(), 1u);
  EXPECT_EQ(result.RowAt(0), row);
  EXPECT_EQ(result.RowAt(1), nullptr);
  ZString name;
  result.ColumnName(&name, 2);
  EXPECT_TRUE(name.IsEmpty());
  result.SetColumns(names, oids, 4097);
  EXPECT_EQ(result.ColumnCount(), 0u);
  EXPECT_EQ(result.RowCount(), 0u);
  EXPECT_TRUE(result.CommandTag().IsEmpty());
}

TEST(SqlResultTest, NoRowListMeansNullRowsAndDeletedAppends) {
  ZSqlResult result;
  result.DropRowListForTest();
  ZSqlRow* row = new ZSqlRow();  // deleted by AppendRow (ASan checks the leak)
  result.AppendRow(row);
  EXPECT_EQ(result.RowCount(), 0u);
  EXPECT_EQ(result.RowAt(0), nullptr);
}

TEST(SqlResultTest, MySqlRowAccessorsAndCopies) {
  ZMySQLResult result;
  ZString names[3] = {"a", "b", "c"};
  uint8_t types[3] = {3, 253, 253};
  ASSERT_TRUE(result.SetColumns(names, types, 3));
  ZMySQLRow row;
  ASSERT_TRUE(row.Resize(3));
  row.SetCell(0, "1", 1);
  row.SetCell(2, "", 0);
  ASSERT_TRUE(result.AppendRow(static_cast<ZMySQLRow&&>(row)));
  ZMySQLRow copy = result.RowAt(0);
  EXPECT_FALSE(copy.IsNull(0));
  EXPECT_TRUE(copy.IsNull(1));
  EXPECT_FALSE(copy.IsNull(2));
  EXPECT_TRUE(copy.Cell(2).IsEmpty());
  EXPECT_TRUE(copy.IsNull(99));
  EXPECT_EQ(result.RowAt(-1).CellCount(), 0);
  EXPECT_TRUE(result.ColumnName(3).IsEmpty());
  // Growth past the first capacity keeps every row.
  for (int i = 0; i < 100; ++i) {
    ZMySQLRow r;
    r.Resize(1);
    r.SetCell(0, "x", 1);
    ASSERT_TRUE(result.AppendRow(static_cast<ZMySQLRow&&>(r)));
  }
  EXPECT_EQ(result.rowCount, 101);
  EXPECT_EQ(result.RowAt(100).Cell(0).Compare("x"), 0);
}
