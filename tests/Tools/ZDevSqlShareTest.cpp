// The SQLite engine beside other programs, end to end through `zdev sql`
// and `zdev bridge`: Python's sqlite3 module and the sqlite3 shell are the
// other side, in WAL and rollback-journal mode.
#include <gtest/gtest.h>

#include <string>

#include "support/ZTestSupport.h"

namespace {

std::string Zdev() { return ztest::BinaryDir() + "/bin/zdev"; }

// A writer committing in a loop (one connection kept, or one sqlite3 shell
// per commit, whose close checkpoints a WAL) while the engine writes through
// zdev sql and the bridge, an idle reader holding the file open: every
// commit any side reported is in the file, and the engine's writes all go
// through (sqlite_share.py checks and counts).
TEST(ZDevSqlShare, NoCommitLostBesideAnotherWriter) {
  ZTEST_REQUIRE_PROGRAM("sqlite3");
  const char* modes[] = {"wal", "rollback"};
  const char* writers[] = {"keep", "shell"};
  for (const char* mode : modes) {
    for (const char* writer : writers) {
      SCOPED_TRACE(std::string(mode) + " " + writer);
      ztest::TempDir dir("share");
      std::string out;
      int rc = ztest::RunPython(ztest::TestScript("Tools/sqlite_share.py"), {Zdev(), dir.path(), mode, writer}, &out);
      EXPECT_EQ(rc, 0) << out;
      EXPECT_EQ(out.rfind("ok ", 0), 0u) << out;
    }
  }
}

// Another program's BEGIN IMMEDIATE: held 0.3 s, the engine waits for it
// and then writes; held past the engine's busy wait, the engine answers
// "database is locked" and leaves the files as they were.
TEST(ZDevSqlShare, BusyWaitOnAnotherProgramsWriteLock) {
  ZTEST_REQUIRE_PROGRAM("sqlite3");
  struct Case {
    const char* mode;
    const char* hold;
    const char* busyMs;
    const char* want;
  } cases[] = {
      {"wal", "short", "5000",
       R"({"answer": "{\"changes\":1}", "untouched": null, "rows": [1, 777, 2], "integrity": "ok"})"},
      {"rollback", "short", "5000",
       R"({"answer": "{\"changes\":1}", "untouched": null, "rows": [1, 777, 2], "integrity": "ok"})"},
      {"wal", "long", "200",
       R"({"answer": "{\"error\":\"statement failed: database is locked\"}", "untouched": true, "rows": [1, 777], "integrity": "ok"})"},
      {"rollback", "long", "200",
       R"({"answer": "{\"error\":\"statement failed: database is locked\"}", "untouched": true, "rows": [1, 777], "integrity": "ok"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + c.hold);
    ztest::TempDir dir("hold");
    std::string out;
    int rc = ztest::RunPython(ztest::TestScript("Tools/sqlite_hold.py"), {Zdev(), dir.path(), c.mode, c.hold, c.busyMs},
                              &out);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_EQ(out, std::string(c.want) + "\n");
  }
}

// Another program holding a read transaction through a whole `zdev sql`
// run: the COMMIT is refused, the transaction stays open (its row read back,
// its ROLLBACK accepted), and the file is left as it was.
TEST(ZDevSqlShare, CommitRefusedForAReaderKeepsTheTransaction) {
  ZTEST_REQUIRE_PROGRAM("sqlite3");
  ztest::TempDir dir("commit");
  const std::string db = dir.path() + "/c.db";
  std::string out;
  int rc = ztest::RunPythonCode(
      "import sqlite3, subprocess\n"
      "db = " + std::string("'") + db + "'\n"
      "sqlite3.connect(db, isolation_level=None).executescript('CREATE TABLE t(a); INSERT INTO t VALUES (1);')\n"
      "reader = sqlite3.connect(db, isolation_level=None)\n"
      "reader.execute('BEGIN')\n"
      "reader.execute('SELECT count(*) FROM t').fetchall()\n"
      "r = subprocess.run(['" + Zdev() + "', 'sql', db, 'BEGIN', 'INSERT INTO t VALUES (2)', 'COMMIT',\n"
      "                    'SELECT a FROM t', 'ROLLBACK'], capture_output=True, text=True, timeout=60)\n"
      "print(r.stdout, end='')\n"
      "reader.execute('COMMIT')\n"
      "print(reader.execute('SELECT group_concat(a) FROM t').fetchone()[0])\n",
      &out);
  EXPECT_EQ(rc, 0) << out;
  EXPECT_EQ(out,
            "{\"changes\":0}\n{\"changes\":1}\n"
            "{\"error\":\"statement failed: database is locked; the transaction is still open: COMMIT again, or "
            "ROLLBACK\"}\n"
            "[{\"a\":1},{\"a\":2}]\n{\"changes\":0}\n1\n");
}

}  // namespace
