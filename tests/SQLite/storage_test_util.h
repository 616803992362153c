// Helpers of the SQLite engine's storage tests: the real sqlite3 as oracle.
#pragma once

#include <string>
#include <vector>

#include "ZClasses/SQLite/Storage/ZSQLite.h"
#include "support/ZSqliteOracle.h"
#include "support/ZTestSupport.h"

namespace zulvar {
// The image a state holds, byte for byte, for the tests that compare it
// with a file (ZSQLite keeps it private).
struct ZSQLiteTestAccess {
  static const ZByteArray& Image(const ZSQLite& db) { return db.Pager().Image(); }
  static bool ReadsLazily(const ZSQLite& db) { return db.Pager().ReadsAsNeeded(); }
  // Reads the whole of a file read as needed into the image.
  static bool ReadWhole(ZSQLite& db) {
    if (!db.BeginRead()) return false;
    bool ok = db.CompleteLazy();
    db.EndRead();
    return ok;
  }
};
}  // namespace zulvar

namespace storage_test {

// sqlite3, sqldiff and integrity_check come from the shared test support.
using ztest::CopyFile;
using ztest::IntegrityCheck;
using ztest::MakeWithSqlite3;
using ztest::SameAsSqlite3;
using ztest::SqlDiff;
// Runs SQL through the sqlite3 program on a database; returns its output.
inline std::string Sqlite(const std::string& db, const std::string& sql, int* status = nullptr) {
  return ztest::Sqlite3(db, sql, status);
}
inline bool Exists(const std::string& path) { return ztest::FileExists(path); }
// Python's sqlite3 module reading a table (on a copy of the files, so the
// oracle never touches the database under test).
std::string OracleDump(const std::string& db, const std::string& table);
// Our own scan of a table in the same canonical form; the rowid column
// (INTEGER PRIMARY KEY) shows the rowid as sqlite3 shows it. Empty with
// "FAILED" when the scan fails.
std::string EngineDump(zulvar::ZSQLite& db, const char* table);
// The canonical text of one value.
std::string Canon(const zulvar::ZSqlValue& v);

using ztest::TempDir;

}  // namespace storage_test
