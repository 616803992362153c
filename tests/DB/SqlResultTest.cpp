// ZSqlRow / ZSqlResult ownership and bounds, and the MySQL/TDS text rows.
#include <gtest/gtest.h>

#include "ZClasses/DB/SqlServers/ZSqlResult.h"

using namespace zulvar;

// Builds rows and results by hand and checks what they give back. A row is sized with Resize
// before its cells are set, and AppendRow then takes it over, so no test here deletes one. Reads
// past the end give nil, an empty string or nullptr instead of failing. SetColumns starts the
// table anew but leaves the error in place, which goes only with Clear.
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
  // Index 5 is outside the two cells, yet the value is consumed all the same: v is nil afterwards,
  // so a caller must not go on using a value after a refused set.
  row.SetCell(5, static_cast<ZValue&&>(v));
  EXPECT_EQ(v.tag, ZValue::kNil);
  ZValue w(ZString("y"));
  row.SetCell(1, static_cast<ZValue&&>(w));
  ZValue out;
  row.CellAt(&out, 1);
  EXPECT_EQ(out.tag, ZValue::kText);
  // out still holds the text of cell 1, so nil here shows that CellAt overwrites its target even
  // for a cell that was never set.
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
  // The arrays hold two entries, so the count has to be checked before either of them is read.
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

TEST(SqlResultTest, TextCellsAndTheServersWordsBesideTheRows) {
  // The MySQL and TDS clients fill the same result: text cells, NULL as nil.
  ZSqlResult result;
  ZString names[3] = {"a", "b", "c"};
  uint32_t types[3] = {3, 253, 253};
  result.SetError(1146, ZString("gone"));
  result.SetColumns(names, types, 3);
  ASSERT_EQ(result.ColumnCount(), 3u);
  // Setting the columns keeps what the server said about the statement.
  EXPECT_TRUE(result.IsError());
  EXPECT_EQ(result.ErrorCode(), 1146);
  ZSqlRow* row = new ZSqlRow();
  ASSERT_TRUE(row->Resize(3));
  row->SetText(0, "1", 1);
  // Cell 1 is never set and reads as NULL, while this empty text must stay distinct from NULL.
  row->SetText(2, "", 0);
  ASSERT_TRUE(result.AppendRow(row));
  const ZSqlRow* held = result.RowAt(0);
  ASSERT_NE(held, nullptr);
  EXPECT_FALSE(held->IsNull(0));
  EXPECT_TRUE(held->IsNull(1));
  EXPECT_FALSE(held->IsNull(2));
  EXPECT_TRUE(held->Cell(2).IsEmpty());
  EXPECT_TRUE(held->IsNull(99));
  EXPECT_EQ(result.ColumnTypeOid(1), 253u);
  EXPECT_TRUE(result.ColumnName(3).IsEmpty());
  EXPECT_EQ(result.ColumnTypeName(0).Compare(""), 0);
  // These rows have one cell under three columns: AppendRow does not ask for a matching width.
  for (int i = 0; i < 100; ++i) {
    ZSqlRow* r = new ZSqlRow();
    r->Resize(1);
    r->SetText(0, "x", 1);
    ASSERT_TRUE(result.AppendRow(r));
  }
  EXPECT_EQ(result.RowCount(), 101u);
  EXPECT_EQ(result.RowAt(100)->Cell(0).Compare("x"), 0);
  // Clear forgets everything, counts back to their "none".
  result.SetAffected(3, 7);
  // A count of 0 would be a real answer, so Clear has to bring this back to -1.
  result.SetDoneRowCount(5);
  result.Clear();
  EXPECT_FALSE(result.IsError());
  EXPECT_EQ(result.AffectedRows(), 0u);
  EXPECT_EQ(result.DoneRowCount(), -1);
  EXPECT_EQ(result.RowCount(), 0u);
}
