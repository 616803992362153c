// The real sqlite3 programs (sqlite3, sqldiff) as the tests' judges: files
// made and changed by sqlite3, compared with sqldiff and PRAGMA
// integrity_check.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/ZTestSupport.h"

namespace ztest {

// Runs an SQL script through `sqlite3 -batch` on a database (made when it is
// missing); returns what sqlite3 printed, errors included, and its exit
// status in *status.
std::string Sqlite3(const std::string& db, const std::string& sql, int* status = nullptr);
// "ok\n" when PRAGMA integrity_check finds nothing, else sqlite3's findings.
std::string IntegrityCheck(const std::string& db);
// What sqldiff prints between two databases: "" when they hold the same.
std::string SqlDiff(const std::string& a, const std::string& b);
// Passes when `ours` passes integrity_check and sqldiff finds it the same as
// `theirs`; the failure says which check found what.
::testing::AssertionResult SameAsSqlite3(const std::string& ours, const std::string& theirs);

// Makes `db` from an SQL script with sqlite3, then copies it to each of
// `copies` (the file the engine changes, the one sqlite3 changes); fails with
// sqlite3's text when sqlite3 refused the script.
::testing::AssertionResult MakeWithSqlite3(const std::string& db, const std::string& sql,
                                           const std::vector<std::string>& copies = {});

}  // namespace ztest
