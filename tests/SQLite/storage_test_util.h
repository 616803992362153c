// Helpers of the SQLite engine's storage tests: the real sqlite3 as oracle.
#pragma once

#include <string>
#include <vector>

#include "ZClasses/SQLite/Storage/ZSQLite.h"
#include "support/ZTestSupport.h"

namespace zulvar {
// The image a state holds, byte for byte, for the tests that compare it
// with a file (ZSQLite keeps it private).
struct ZSQLiteTestAccess {
  static const ZByteArray& Image(const ZSQLite& db) { return db.image; }
};
}  // namespace zulvar

namespace storage_test {

// Runs SQL through the sqlite3 program on a database; returns its output.
std::string Sqlite(const std::string& db, const std::string& sql, int* status = nullptr);
// "ok\n" when sqlite3's PRAGMA integrity_check finds nothing.
std::string IntegrityCheck(const std::string& db);
// sqldiff's output between two databases ("" when they hold the same).
std::string SqlDiff(const std::string& a, const std::string& b);
// Python's sqlite3 module reading a table (on a copy of the files, so the
// oracle never touches the database under test).
std::string OracleDump(const std::string& db, const std::string& table);
// Our own scan of a table in the same canonical form; the rowid column
// (INTEGER PRIMARY KEY) shows the rowid as sqlite3 shows it. Empty with
// "FAILED" when the scan fails.
std::string EngineDump(zulvar::ZSQLite& db, const char* table);
// The canonical text of one value.
std::string Canon(const zulvar::ZSqlValue& v);
void CopyFile(const std::string& from, const std::string& to);
bool Exists(const std::string& path);

// A fresh temporary folder for one test, removed at the end.
class TempDir {
 public:
  TempDir() : path_(ztest::MakeTempDir("sqlite-storage")) {}
  ~TempDir() { ztest::RemoveTree(path_); }
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace storage_test
