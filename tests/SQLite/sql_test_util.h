// Test helpers that go through the statement layer (storage_test_util.h
// holds the storage layer's own).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "ZClasses/SQLite/Sql/ZSQLiteSQL.h"
#include "ZClasses/SQLite/Storage/ZSQLite.h"

namespace sql_test {

// The first value of a query's last row as an integer; -1 (and a test
// failure naming the statement) when the query fails.
inline int64_t QueryInt(zulvar::ZSQLite& db, const char* sql) {
  int64_t n = -1;
  bool ok = zulvar::ZSQLiteSQL::Query(&db, sql, [](int64_t, const zulvar::ZSqlValue* v, int32_t c, void* ctx) {
    if (c > 0) *static_cast<int64_t*>(ctx) = v[0].ToInt64();
    return true;
  }, &n);
  if (!ok) ADD_FAILURE() << sql << ": " << db.LastError().Data();
  return ok ? n : -1;
}

// The first value of each row as text, a line each (as sqlite3 prints a
// one-column result); "FAILED: reason" when the query fails.
inline std::string QueryText(zulvar::ZSQLite& db, const char* sql) {
  std::string out;
  bool ok = zulvar::ZSQLiteSQL::Query(&db, sql, [](int64_t, const zulvar::ZSqlValue* v, int32_t c, void* ctx) {
    std::string& s = *static_cast<std::string*>(ctx);
    if (c > 0) {
      zulvar::ZString t;
      v[0].ToText(t);
      s.append(t.Data(), static_cast<size_t>(t.Length()));
    }
    s += "\n";
    return true;
  }, &out);
  return ok ? out : "FAILED: " + std::string(db.LastError().Data());
}

}  // namespace sql_test
