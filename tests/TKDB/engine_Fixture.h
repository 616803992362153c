// Engine tests: a fresh application folder per test (StoreTest), files made
// by the real sqlite3 and read back by it, and a short way to run one action.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "StoreFixture.h"
#include "TKDB/Engine/Engines.h"
#include "support/ZSqliteOracle.h"
#include "support/ZTestSupport.h"

class EngineTest : public StoreTest {
 protected:
  static std::string S(const zulvar::ZString& s) { return std::string(s.Data(), s.Length()); }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  // Runs SQL with the sqlite3 shell; returns its output (list mode).
  static std::string Sqlite3(const std::string& file, const std::string& sql) {
    int rc = 0;
    std::string out = ztest::Sqlite3(file, sql + "\n", &rc);
    EXPECT_EQ(rc, 0) << out;
    return out;
  }

  static ConnectionRecord Conn(const char* type, const std::string& target) {
    ConnectionRecord c;
    c.id = "c1";
    c.name = "test";
    c.typeKey = type;
    c.host = "local";
    c.target = target.c_str();
    return c;
  }

  static bool Exec(const ConnectionRecord& c, const char* action, const std::string& statement,
                   ExecutionResult* r, const std::string& payload = "", const std::string& subTarget = "") {
    zulvar::ZString st(statement.data(), static_cast<int>(statement.size()));
    zulvar::ZString pl(payload.data(), static_cast<int>(payload.size()));
    return ExecuteConnection(c, zulvar::ZString(""), zulvar::ZString(action), zulvar::ZString(subTarget.c_str()), st,
                             pl, r);
  }
};
