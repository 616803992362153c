// A program of the SQLite file engine alone: linked with every object of
// zulvar_sqlite_storage and without the SQL layer, it builds only while no
// storage file calls up into that layer. Running it shows the file engine
// keeps its own promise without the layer above: rows of a table with a
// CHECK constraint are refused when no row check is handed down.
#include <cstdio>

#include "ZClasses/SQLite/Storage/ZSQLite.h"

namespace {

int Fail(const char* what, const zulvar::ZSQLite& db) {
  std::fprintf(stderr, "storage alone: %s (%s)\n", what, db.LastError().Data());
  return 1;
}

}  // namespace

int main() {
  zulvar::ZSQLite db;
  if (!db.CreateEmpty(4096)) return Fail("CreateEmpty", db);
  if (!db.CreateTable("plain", "CREATE TABLE plain(a INT)")) return Fail("CreateTable plain", db);
  if (!db.CreateTable("checked", "CREATE TABLE checked(a INT CHECK (a > 0))")) return Fail("CreateTable checked", db);
  zulvar::ZSqlValue v = zulvar::ZSqlValue::Integer(1);
  if (!db.Insert("plain", 0, &v, 1)) return Fail("Insert into plain", db);
  if (!db.InsertRows("plain", nullptr, &v, 1, 1, nullptr)) return Fail("InsertRows into plain", db);
  if (db.CountRows("plain") != 2) return Fail("CountRows plain", db);
  if (db.Insert("checked", 0, &v, 1) || db.InsertRows("checked", nullptr, &v, 1, 1, nullptr)) {
    return Fail("a row of a CHECK table was written with no check to judge it", db);
  }
  if (db.CountRows("checked") != 0) return Fail("CountRows checked", db);
  return 0;
}
