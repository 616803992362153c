// Files real applications made, edited by the engine: afterwards the
// application's own checks still pass, or the change was refused and the
// file is untouched. fossil and spatialite come from Debian's fossil and
// spatialite-bin packages; without them the test skips on a developer's
// machine and fails in CI.
#include <gtest/gtest.h>

#include <string>

#include "ZClasses/SQLite/Storage/ZSQLite.h"
#include "ZClasses/SQLite/Sql/ZSQLiteSQL.h"
#include "storage_test_util.h"

using namespace storage_test;
using zulvar::ZSQLite;
using zulvar::ZSQLiteSQL;

namespace {

bool Exec(ZSQLite& db, const char* sql) {
  uint64_t affected = 0;
  return ZSQLiteSQL::Execute(&db, sql, &affected);
}

// Runs one statement through the engine and saves. A refusal must leave
// the file exactly as it was.
void EditOrRefuse(const std::string& path, const char* sql, bool* changed) {
  std::string before = ztest::ReadFile(path);
  ZSQLite db;
  ASSERT_TRUE(db.Open(path.c_str())) << db.lastError.Data();
  *changed = Exec(db, sql);
  ASSERT_TRUE(db.SaveTo(path.c_str())) << db.lastError.Data();
  if (!*changed) {
    EXPECT_TRUE(ztest::ReadFile(path) == before) << sql;
  }
}

}  // namespace

TEST(StorageApps, FossilRepositoryStaysSound) {
  ZTEST_REQUIRE_PROGRAM("fossil");
  TempDir dir;
  std::string repo = dir.File("r.fossil");
  std::string out;
  ASSERT_EQ(ztest::RunCommand("cd " + ztest::ShellQuote(dir.path()) +
                              " && HOME=. USER=tester fossil init --admin-user tester r.fossil >/dev/null 2>&1"),
            0);
  bool inserted = false, changed = false, empty = true;
  // config's CHECK (typeof(name)='text' AND length(name)>=1) is evaluated,
  // so these edits go through, and a row that breaks it is refused.
  EditOrRefuse(repo, "INSERT INTO config(name, value, mtime) VALUES ('zulvar-note', 'edited', 0)", &inserted);
  EditOrRefuse(repo, "UPDATE config SET value = 'Edited project' WHERE name = 'zulvar-note'", &changed);
  EditOrRefuse(repo, "INSERT INTO config(name, value, mtime) VALUES ('', 'empty name', 0)", &empty);
  EXPECT_TRUE(inserted);
  EXPECT_TRUE(changed);
  EXPECT_FALSE(empty);
  ztest::RunCommand("fossil test-integrity -R " + ztest::ShellQuote(repo) + " 2>&1", &out);
  EXPECT_NE(out.find("0 errors"), std::string::npos) << out;
  EXPECT_EQ(IntegrityCheck(repo), "ok\n");
  EXPECT_EQ(Sqlite(repo, "SELECT value FROM config WHERE name = 'zulvar-note';"), "Edited project\n");
}

TEST(StorageApps, SpatialiteIndexNeverGoesStale) {
  ZTEST_REQUIRE_PROGRAM("spatialite");
  TempDir dir;
  std::string path = dir.File("s.sqlite");
  std::string out;
  std::string script = dir.File("init.sql");
  ztest::WriteFile(script,
                   "SELECT InitSpatialMetadata(1);\n"
                   "CREATE TABLE pts(id INTEGER PRIMARY KEY, name TEXT);\n"
                   "SELECT AddGeometryColumn('pts', 'geom', 4326, 'POINT', 'XY');\n"
                   "SELECT CreateSpatialIndex('pts', 'geom');\n"
                   "INSERT INTO pts VALUES (1, 'a', MakePoint(1, 2, 4326));\n"
                   "INSERT INTO pts VALUES (2, 'b', MakePoint(3, 4, 4326));\n"
                   "CREATE TABLE notes(id INTEGER PRIMARY KEY, body TEXT);\n");
  ASSERT_EQ(ztest::RunCommand("spatialite " + ztest::ShellQuote(path) + " < " + ztest::ShellQuote(script) +
                                  " >/dev/null 2>&1"),
            0);
  bool changed = true;
  // The geometry table carries spatialite's triggers: refused.
  EditOrRefuse(path, "DELETE FROM pts WHERE id = 1", &changed);
  EXPECT_FALSE(changed);
  EditOrRefuse(path, "UPDATE pts SET name = 'c' WHERE id = 2", &changed);
  EXPECT_FALSE(changed);
  // A plain table of the same file changes, and the index stays sound.
  EditOrRefuse(path, "INSERT INTO notes VALUES (1, 'hello')", &changed);
  ztest::RunCommand("spatialite " + ztest::ShellQuote(path) +
                        " \"SELECT CheckSpatialIndex('pts', 'geom'); SELECT count(*) FROM notes;\" 2>&1",
                    &out);
  EXPECT_NE(out.find("1\n"), std::string::npos) << out;
  if (changed) {
    EXPECT_NE(out.rfind("1\n"), out.find("1\n")) << out;
  }
}
