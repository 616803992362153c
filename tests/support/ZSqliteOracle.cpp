/*
 * Runs the sqlite3 and sqldiff command-line programs and turns their printed text into test
 * results. SQL travels through a script file into sqlite3, and both comparison and creation build
 * on that one path.
 */
#include "support/ZSqliteOracle.h"

#include <cstdio>

#include "support/ZTestSupport.h"

namespace ztest {

std::string Sqlite3(const std::string& db, const std::string& sql, int* status) {
  // The script goes through a file beside the database: dot-commands and
  // quotes reach sqlite3 as written, whatever the shell would make of them.
  static int seq = 0;
  // The counter gives each call in this process its own script name, so a leftover file is not
  // mistaken for the current one.
  std::string script = db + ".sql." + std::to_string(++seq);
  WriteFile(script, sql);
  std::string out;
  int rc = RunCommand("sqlite3 -batch " + ShellQuote(db) + " < " + ShellQuote(script) + " 2>&1", &out);
  std::remove(script.c_str());
  if (status) *status = rc;
  return out;
}

std::string IntegrityCheck(const std::string& db) { return Sqlite3(db, "PRAGMA integrity_check;\n"); }

std::string SqlDiff(const std::string& a, const std::string& b) {
  std::string out;
  // The exit status is not needed: error text lands in out too, so a failed sqldiff also counts as
  // a difference.
  RunCommand("sqldiff " + ShellQuote(a) + " " + ShellQuote(b) + " 2>&1", &out);
  return out;
}

::testing::AssertionResult SameAsSqlite3(const std::string& ours, const std::string& theirs) {
  // Checked first, so that damage in the file is reported as such and not as a content difference.
  std::string check = IntegrityCheck(ours);
  if (check != "ok\n") return ::testing::AssertionFailure() << "integrity_check of " << ours << ": " << check;
  std::string diff = SqlDiff(ours, theirs);
  if (!diff.empty()) return ::testing::AssertionFailure() << "sqldiff " << ours << " " << theirs << ":\n" << diff;
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult MakeWithSqlite3(const std::string& db, const std::string& sql,
                                           const std::vector<std::string>& copies) {
  int status = 0;
  std::string out = Sqlite3(db, sql, &status);
  if (status != 0) return ::testing::AssertionFailure() << "sqlite3 could not make " << db << ": " << out;
  // sqlite3 has exited by now, so a plain byte copy of the file is enough.
  for (const std::string& copy : copies) CopyFile(db, copy);
  return ::testing::AssertionSuccess();
}

}  // namespace ztest
