// The journaled in-place save: sqlite3's locks are honoured (another
// program's transaction is never overwritten), a crashed save is rolled
// back by sqlite3 and by our own open, the file keeps its inode, links and
// mode, and a save that changes nothing writes nothing.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "ZClasses/SQLite/Storage/ZSQLite.h"
#include "ZClasses/SQLite/Sql/ZSQLiteSQL.h"
#include "sql_test_util.h"
#include "storage_test_util.h"

using namespace storage_test;
using zulvar::ZSQLite;
using zulvar::ZSQLiteSQL;
using zulvar::ZSqlValue;

namespace {

struct FileFacts {
  bool ok = false;
  ino_t inode = 0;
  nlink_t links = 0;
  mode_t mode = 0;
  gid_t group = 0;
  std::string bytes;
};

FileFacts Facts(const std::string& path) {
  FileFacts f;
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return f;
  f.ok = true;
  f.inode = st.st_ino;
  f.links = st.st_nlink;
  f.mode = st.st_mode & 07777;
  f.group = st.st_gid;
  f.bytes = ztest::ReadFile(path);
  return f;
}

bool Exec(ZSQLite& db, const char* sql) {
  uint64_t affected = 0;
  return ZSQLiteSQL::Execute(&db, sql, &affected);
}

// Another program holding sqlite3's locks (lock_holder.py), started and
// waited for through its "ready" line.
class Holder {
 public:
  Holder(const std::string& mode, const std::string& db) : go_(db + ".go") {
    std::string cmd = ztest::Python() + " " + ztest::ShellQuote(ztest::TestScript("SQLite/lock_holder.py")) + " " +
                      mode + " " + ztest::ShellQuote(db) + " " + ztest::ShellQuote(go_) + " 2>&1";
    pipe_ = popen(cmd.c_str(), "r");
    char line[256] = {};
    if (pipe_ && fgets(line, sizeof line, pipe_)) ready_ = std::string(line) == "ready\n";
  }
  ~Holder() { Finish(); }
  bool ready() const { return ready_; }
  // Lets it commit; its last output line.
  std::string Finish() {
    if (!pipe_) return last_;
    ztest::WriteFile(go_, "go");
    char line[256] = {};
    while (fgets(line, sizeof line, pipe_)) last_ = line;
    pclose(pipe_);
    pipe_ = nullptr;
    return last_;
  }

 private:
  std::string go_;
  FILE* pipe_ = nullptr;
  bool ready_ = false;
  std::string last_;
};

}  // namespace

// Another program's locks, taken after our read: a change waits for them
// (here not at all) and is refused with sqlite3's words, the file as it
// was; a WAL writer blocks nobody, and our change lands after its commit.
TEST(StorageJournal, OtherConnectionsLocksRefuseTheChange) {
  struct Case {
    const char* mode;
    bool changed;           // our INSERT went through
    const char* rowsAfter;  // sqlite3's view once the other program is done
  } cases[] = {
      {"immediate", false, "1\n777\n"},
      {"reader", false, "1\n777\n"},
      {"wal", true, "1\n776\n2\n777\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    TempDir dir;
    std::string path = dir.File("l.db");
    Sqlite(path, "CREATE TABLE t(a);\nINSERT INTO t VALUES (1);\n");
    ZSQLite db;
    db.SetBusyWait(0);
    ASSERT_TRUE(db.Open(path.c_str()));
    Holder other(c.mode, path);
    ASSERT_TRUE(other.ready());
    std::string before = ztest::ReadFile(path);
    bool changed = Exec(db, "INSERT INTO t VALUES (2)") && db.SaveTo(path.c_str());
    EXPECT_EQ(changed, c.changed) << db.LastError().Data();
    if (!c.changed) {
      EXPECT_STREQ(db.LastError().Data(), "database is locked");
      EXPECT_EQ(ztest::ReadFile(path), before);
    }
    EXPECT_FALSE(db.HoldsFileLock());
    EXPECT_EQ(other.Finish(), "done\n");
    EXPECT_EQ(Sqlite(path, "SELECT a FROM t ORDER BY rowid;"), c.rowsAfter);
    EXPECT_EQ(IntegrityCheck(path), "ok\n");
  }
}

// A change whose save another program's read lock refuses is dropped, as
// sqlite3 rolls back a statement whose commit fails: the state is the
// file's again, sees the other program's commit next, and the dropped row
// never rides in with a later save.
TEST(StorageJournal, RefusedSaveDropsTheChange) {
  TempDir dir;
  std::string path = dir.File("r.db");
  Sqlite(path, "CREATE TABLE t(a);\nINSERT INTO t VALUES (1);\n");
  ZSQLite db;
  db.SetBusyWait(0);
  ASSERT_TRUE(db.Open(path.c_str()));
  Holder reader("reader", path);
  ASSERT_TRUE(reader.ready());
  ASSERT_TRUE(Exec(db, "INSERT INTO t VALUES (2)"));
  EXPECT_FALSE(db.SaveTo(path.c_str()));
  EXPECT_STREQ(db.LastError().Data(), "database is locked");
  EXPECT_FALSE(db.Unsaved());
  EXPECT_EQ(sql_test::QueryText(db, "SELECT a FROM t"), "1\n");
  EXPECT_EQ(reader.Finish(), "done\n");  // commits 777
  EXPECT_EQ(sql_test::QueryText(db, "SELECT a FROM t"), "1\n777\n");
  ASSERT_TRUE(Exec(db, "INSERT INTO t VALUES (3)")) << db.LastError().Data();
  ASSERT_TRUE(db.SaveTo(path.c_str())) << db.LastError().Data();
  EXPECT_EQ(Sqlite(path, "SELECT a FROM t ORDER BY rowid;"), "1\n777\n3\n");
  EXPECT_EQ(IntegrityCheck(path), "ok\n");
}

TEST(StorageJournal, SaveAfterOtherProgramLetGoGoesThrough) {
  TempDir dir;
  std::string path = dir.File("l.db");
  Sqlite(path, "CREATE TABLE t(a);\nINSERT INTO t VALUES (1);\n");
  {
    Holder reader("reader", path);
    ASSERT_TRUE(reader.ready());
    ZSQLite db;  // reading alongside a reader is fine
    ASSERT_TRUE(db.Open(path.c_str()));
    EXPECT_EQ(db.CountRows("t"), 1);
  }
  ZSQLite db;
  ASSERT_TRUE(db.Open(path.c_str()));
  ASSERT_TRUE(Exec(db, "INSERT INTO t VALUES (2)"));
  ASSERT_TRUE(db.SaveTo(path.c_str()));
  EXPECT_EQ(Sqlite(path, "SELECT a FROM t ORDER BY rowid;"), "1\n777\n2\n");
}

TEST(StorageJournal, TwoStatesOfThisProcessLockEachOtherOut) {
  TempDir dir;
  std::string path = dir.File("p.db");
  Sqlite(path, "CREATE TABLE t(a);\n");
  ZSQLite a, b;
  b.SetBusyWait(50);
  ASSERT_TRUE(a.Open(path.c_str()));
  ASSERT_TRUE(b.Open(path.c_str()));
  ASSERT_TRUE(Exec(a, "INSERT INTO t VALUES (1)"));
  // a holds the write lock until its save: b waits, then gives up.
  EXPECT_FALSE(Exec(b, "INSERT INTO t VALUES (2)"));
  EXPECT_STREQ(b.LastError().Data(), "database is locked");
  ASSERT_TRUE(a.SaveTo(path.c_str()));
  // Now b's change runs on the file as a left it.
  ASSERT_TRUE(Exec(b, "INSERT INTO t VALUES (2)"));
  ASSERT_TRUE(b.SaveTo(path.c_str()));
  EXPECT_EQ(Sqlite(path, "SELECT a FROM t;"), "1\n2\n");
}

TEST(StorageJournal, LinksInodeModeAndGroupStay) {
  TempDir dir;
  std::string real = dir.File("real.db"), sym = dir.File("sym.db"), hard = dir.File("hard.db");
  Sqlite(real, "CREATE TABLE t(a);\nINSERT INTO t VALUES (1);\n");
  ASSERT_EQ(chmod(real.c_str(), 0640), 0);
  ASSERT_EQ(symlink(real.c_str(), sym.c_str()), 0);
  ASSERT_EQ(link(real.c_str(), hard.c_str()), 0);
  FileFacts before = Facts(real);
  for (const std::string& via : {sym, hard}) {
    SCOPED_TRACE(via);
    ZSQLite db;
    ASSERT_TRUE(db.Open(via.c_str()));
    ASSERT_TRUE(Exec(db, "INSERT INTO t VALUES (2)"));
    ASSERT_TRUE(db.SaveTo(via.c_str()));
    FileFacts after = Facts(real);
    EXPECT_EQ(after.inode, before.inode);
    EXPECT_EQ(after.links, 2u);
    EXPECT_EQ(after.mode, 0640u);
    EXPECT_EQ(after.group, before.group);
    EXPECT_EQ(Facts(hard).bytes, after.bytes);
    EXPECT_FALSE(Exists(real + "-journal"));
    EXPECT_FALSE(Exists(sym + "-journal"));
  }
  struct stat st;
  ASSERT_EQ(lstat(sym.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(Sqlite(real, "SELECT a FROM t;"), "1\n2\n2\n");
  EXPECT_EQ(IntegrityCheck(real), "ok\n");
  // Nothing but the database and its links is left in the folder.
  std::string listing;
  ztest::RunCommand("ls " + ztest::ShellQuote(dir.path()), &listing);
  EXPECT_EQ(listing, "hard.db\nreal.db\nsym.db\n");
}

TEST(StorageJournal, NothingWrittenWhenNothingChanged) {
  TempDir dir;
  std::string path = dir.File("n.db");
  Sqlite(path, "CREATE TABLE t(a INTEGER NOT NULL UNIQUE);\nINSERT INTO t VALUES (1);\n");
  ASSERT_EQ(chmod(path.c_str(), 0644), 0);
  FileFacts before = Facts(path);
  struct stat st0;
  ASSERT_EQ(stat(path.c_str(), &st0), 0);
  ZSQLite db;
  ASSERT_TRUE(db.Open(path.c_str()));
  // Statements that fail, and one that changes no row.
  EXPECT_FALSE(Exec(db, "INSERT INTO t VALUES (NULL)"));
  EXPECT_FALSE(Exec(db, "INSERT INTO t VALUES (1)"));
  EXPECT_FALSE(Exec(db, "INSERT INTO nowhere VALUES (1)"));
  // A failing statement takes back the rows it had already placed.
  EXPECT_FALSE(Exec(db, "INSERT INTO t VALUES (5), (6), (1)"));
  EXPECT_EQ(db.CountRows("t"), 1);
  EXPECT_TRUE(Exec(db, "DELETE FROM t WHERE a = 5"));
  ASSERT_TRUE(db.SaveTo(path.c_str()));
  struct stat st1;
  ASSERT_EQ(stat(path.c_str(), &st1), 0);
  EXPECT_EQ(Facts(path).bytes, before.bytes);
  EXPECT_EQ(st1.st_mtim.tv_sec, st0.st_mtim.tv_sec);
  EXPECT_EQ(st1.st_mtim.tv_nsec, st0.st_mtim.tv_nsec);
  EXPECT_EQ(st1.st_ino, st0.st_ino);
}

TEST(StorageJournal, HotJournalOfACrashedSqlite3IsRolledBackAtOpen) {
  TempDir dir;
  std::string path = dir.File("h.db");
  Sqlite(path, "CREATE TABLE t(id INTEGER PRIMARY KEY, v);\n"
               "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 3000)\n"
               "INSERT INTO t SELECT i, printf('%0200d', i) FROM c;\n");
  std::string original = OracleDump(path, "t");
  // A writer dies after it has spilled changed pages into the file: the
  // journal it leaves is hot.
  std::string out;
  int rc = ztest::RunPythonCode("import sqlite3, os\n"
                                "c = sqlite3.connect('" + path + "', isolation_level=None)\n"
                                "c.execute('PRAGMA cache_size=2')\n"
                                "c.execute('BEGIN')\n"
                                "c.execute(\"UPDATE t SET v = 'gone'\")\n"
                                "os._exit(0)\n",
                                &out);
  ASSERT_EQ(rc, 0) << out;
  ASSERT_TRUE(Exists(path + "-journal"));
  ZSQLite db;
  ASSERT_TRUE(db.Open(path.c_str())) << db.LastError().Data();
  EXPECT_FALSE(Exists(path + "-journal"));
  EXPECT_EQ(EngineDump(db, "t"), original);
  EXPECT_EQ(IntegrityCheck(path), "ok\n");
  EXPECT_EQ(OracleDump(path, "t"), original);
}

TEST(StorageJournal, WalDatabaseStaysInWalMode) {
  TempDir dir;
  std::string path = dir.File("w.db");
  // Frames left in the log by a program that ended without a checkpoint.
  std::string out;
  ASSERT_EQ(ztest::RunPythonCode("import sqlite3, os\n"
                                 "c = sqlite3.connect('" + path + "', isolation_level=None)\n"
                                 "c.execute('PRAGMA journal_mode=WAL')\n"
                                 "c.execute('CREATE TABLE t(a)')\n"
                                 "c.execute('INSERT INTO t VALUES (1)')\n"
                                 "os._exit(0)\n",
                                 &out),
            0)
      << out;
  ASSERT_TRUE(Exists(path + "-wal"));
  ZSQLite db;
  ASSERT_TRUE(db.Open(path.c_str()));
  ASSERT_TRUE(Exec(db, "INSERT INTO t VALUES (2)"));
  ASSERT_TRUE(db.SaveTo(path.c_str())) << db.LastError().Data();
  EXPECT_EQ(Sqlite(path, "PRAGMA journal_mode;"), "wal\n");
  EXPECT_EQ(Sqlite(path, "SELECT a FROM t;"), "1\n2\n");
  EXPECT_EQ(IntegrityCheck(path), "ok\n");
  // sqlite3 writes through its log again; we read that and save once more.
  Sqlite(path, "INSERT INTO t VALUES (3);\n");
  ZSQLite again;
  ASSERT_TRUE(again.Open(path.c_str()));
  ASSERT_TRUE(Exec(again, "INSERT INTO t VALUES (4)"));
  ASSERT_TRUE(again.SaveTo(path.c_str())) << again.LastError().Data();
  EXPECT_EQ(Sqlite(path, "SELECT a FROM t; PRAGMA journal_mode;"), "1\n2\n3\n4\nwal\n");
}

// 30 SIGKILLs (a quarter under the sanitizers) at random moments of a large
// save (crash_save.py drives this binary's CrashChild tests): afterwards
// sqlite3 and our engine, whichever opens first, see exactly the old or the
// new rows, and the file is sound.
// In "walckpt" the log is long enough that the commit is followed by a
// checkpoint into the database file, which the kills also reach.
TEST(StorageJournal, KilledSavesLeaveOldOrNewContent) {
  struct Case {
    const char* mode;
    int kills;
  } cases[] = {{"rollback", 30}, {"wal", 30}, {"walckpt", 20}};
  for (const Case& c : cases) {
    const char* mode = c.mode;
    SCOPED_TRACE(mode);
    TempDir dir;
    std::string out;
    int rc = ztest::RunPython(ztest::TestScript("SQLite/crash_save.py"),
                              {ztest::BinaryDir() + "/tests/test_sqlite", dir.path(), mode,
                               std::to_string(ztest::Rounds(c.kills))},
                              &out);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("ok"), std::string::npos) << out;
  }
}

// Child halves of the crash test: they run only when crash_save.py sets
// ZSQL_CRASH_DB.
TEST(StorageJournalCrashChild, Save) {
  const char* path = std::getenv("ZSQL_CRASH_DB");
  if (!path) GTEST_SKIP() << "run by crash_save.py";
  ZSQLite db;
  // A cache far smaller than the file: the save compares and journals pages
  // read again after the cache let them go.
  db.SetCacheBound(256 * 1024);
  ASSERT_TRUE(db.Open(path));
  ASSERT_TRUE(Exec(db, "UPDATE t SET v = v + 1"));
  std::printf("saving\n");
  std::fflush(stdout);
  bool ok = db.SaveTo(path);
  std::printf(ok ? "saved\n" : "failed %s\n", db.LastError().Data());
  std::fflush(stdout);
}

TEST(StorageJournalCrashChild, Read) {
  const char* path = std::getenv("ZSQL_CRASH_DB");
  if (!path) GTEST_SKIP() << "run by crash_save.py";
  ZSQLite db;
  db.SetCacheBound(256 * 1024);
  if (!db.Open(path)) {
    std::printf("open failed %s\n", db.LastError().Data());
    return;
  }
  struct Sum {
    int64_t count = 0, total = 0;
  } sum;
  bool ok = db.ScanTable(
      "t",
      [](int64_t, const ZSqlValue* values, int32_t count, void* ctx) {
        Sum* s = static_cast<Sum*>(ctx);
        s->count++;
        if (count > 1) s->total += values[1].integer;
        return true;
      },
      &sum);
  std::printf(ok ? "state %lld %lld\n" : "scan failed\n", (long long)sum.count, (long long)sum.total);
}

// The engine runs no triggers: a change to a table with one is refused
// (reads go on), so an audit table or an R*Tree index never goes stale.
TEST(StorageJournal, TablesWithTriggersRefuseChanges) {
  TempDir dir;
  std::string path = dir.File("tr.db");
  Sqlite(path, "CREATE TABLE t(a);\nCREATE TABLE audit(x);\n"
               "CREATE TRIGGER t_log AFTER INSERT ON t BEGIN INSERT INTO audit VALUES (new.a); END;\n"
               "INSERT INTO t VALUES (1);\n");
  std::string before = ztest::ReadFile(path);
  ZSQLite db;
  ASSERT_TRUE(db.Open(path.c_str()));
  for (const char* sql : {"INSERT INTO t VALUES (2)", "UPDATE t SET a = 3", "DELETE FROM t"}) {
    SCOPED_TRACE(sql);
    EXPECT_FALSE(Exec(db, sql));
    EXPECT_STREQ(db.LastError().Data(),
                 "table t has triggers (t_log), which this engine does not run: its rows cannot be changed here");
  }
  ZSqlValue v = ZSqlValue::Integer(5);
  EXPECT_FALSE(db.Insert("t", 0, &v, 1));
  EXPECT_EQ(db.CountRows("t"), 1);
  EXPECT_TRUE(Exec(db, "INSERT INTO audit VALUES (9)"));  // no trigger on this one
  ASSERT_TRUE(db.SaveTo(path.c_str()));
  EXPECT_EQ(Sqlite(path, "SELECT a FROM t; SELECT x FROM audit;"), "1\n1\n9\n");
  EXPECT_FALSE(ztest::ReadFile(path) == before);
}

// A rewrite has no pointer-map pages: an auto-vacuum file refuses changes
// rather than silently stop being one.
TEST(StorageJournal, AutoVacuumFilesRefuseChanges) {
  TempDir dir;
  std::string path = dir.File("av.db");
  Sqlite(path, "PRAGMA auto_vacuum=FULL;\nCREATE TABLE t(a);\nINSERT INTO t VALUES (1);\n");
  std::string before = ztest::ReadFile(path);
  ZSQLite db;
  ASSERT_TRUE(db.Open(path.c_str()));
  EXPECT_EQ(db.CountRows("t"), 1);
  EXPECT_FALSE(Exec(db, "INSERT INTO t VALUES (2)"));
  EXPECT_STREQ(db.LastError().Data(),
               "the file uses auto-vacuum, which a rewrite here would switch off: changes are refused");
  ASSERT_TRUE(db.SaveTo(path.c_str()));
  EXPECT_TRUE(ztest::ReadFile(path) == before);
  EXPECT_EQ(Sqlite(path, "PRAGMA auto_vacuum;"), "1\n");
}

// A transaction of the engine holds its locks from its first write (or
// BEGIN IMMEDIATE) to COMMIT: another program's writer is refused until
// then and its readers see the old rows; after the COMMIT's save it writes.
TEST(StorageJournal, TransactionHoldsItsLocksUntilCommit) {
  struct Case {
    const char* mode;
    const char* begin;
  } cases[] = {{"rollback", "BEGIN"}, {"rollback", "BEGIN IMMEDIATE"}, {"wal", "BEGIN"}, {"wal", "BEGIN IMMEDIATE"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + c.begin);
    TempDir dir;
    std::string path = dir.File("x.db");
    Sqlite(path, std::string(strcmp(c.mode, "wal") == 0 ? "PRAGMA journal_mode=WAL;\n" : "") +
                     "CREATE TABLE t(a);\nINSERT INTO t VALUES (1);\n");
    // The other program: one write attempt without waiting, then a read.
    auto other = [&] {
      std::string out;
      ztest::RunPythonCode("import sqlite3\n"
                           "c = sqlite3.connect('" + path + "', timeout=0, isolation_level=None)\n"
                           "try:\n"
                           "    c.execute('INSERT INTO t VALUES (3)')\n"
                           "    print('wrote')\n"
                           "except sqlite3.OperationalError as e:\n"
                           "    print(e)\n"
                           "print(c.execute('SELECT count(*) FROM t').fetchone()[0])\n",
                           &out);
      return out;
    };
    ZSQLite db;
    db.SetBusyWait(100);
    ASSERT_TRUE(db.Open(path.c_str()));
    ASSERT_TRUE(Exec(db, c.begin)) << db.LastError().Data();
    ASSERT_TRUE(Exec(db, "INSERT INTO t VALUES (2)")) << db.LastError().Data();
    EXPECT_EQ(other(), "database is locked\n1\n");
    ASSERT_TRUE(Exec(db, "COMMIT"));
    ASSERT_TRUE(db.SaveTo(path.c_str())) << db.LastError().Data();
    EXPECT_FALSE(db.HoldsFileLock());
    EXPECT_EQ(other(), "wrote\n3\n");
    EXPECT_EQ(Sqlite(path, "SELECT a FROM t ORDER BY rowid;"), "1\n2\n3\n");
    EXPECT_EQ(IntegrityCheck(path), "ok\n");
  }
}

// Another program commits to a WAL file between our read and our change
// and closes (a last connection would checkpoint the log into the file and
// delete it): a statement runs on the file as it now is, a change made
// before the lock was taken is refused; that commit is never written over.
TEST(StorageJournal, WalCommitBetweenReadAndChangeIsKept) {
  struct Case {
    bool statement;  // through the statement layer (takes the lock first)
    bool saved;
    const char* rows;
  } cases[] = {{true, true, "1\n2\n3\n"}, {false, false, "1\n2\n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.statement ? "statement" : "storage call");
    TempDir dir;
    std::string path = dir.File("w.db");
    Sqlite(path, "PRAGMA journal_mode=WAL;\nCREATE TABLE t(a);\nINSERT INTO t VALUES (1);\n");
    ZSQLite db;
    ASSERT_TRUE(db.Open(path.c_str()));
    Sqlite(path, "INSERT INTO t VALUES (2);\n");
    ZSqlValue v;
    v.type = zulvar::kSqlInteger;
    v.integer = 3;
    bool saved = (c.statement ? Exec(db, "INSERT INTO t VALUES (3)") : db.Insert("t", 0, &v, 1)) &&
                 db.SaveTo(path.c_str());
    EXPECT_EQ(saved, c.saved) << db.LastError().Data();
    if (!c.saved) {
      EXPECT_STREQ(db.LastError().Data(), "database is locked: another program changed the database file since it was read");
    }
    EXPECT_EQ(Sqlite(path, "SELECT a FROM t ORDER BY rowid;"), c.rows);
    EXPECT_EQ(IntegrityCheck(path), "ok\n");
  }
}

// Files the engine does not read are refused with the reason, never
// misread: UTF-16 text (names would not match, "no such table"). A WAL file
// of 2 GiB or more (here a sparse one) is read through the page cache.
TEST(StorageOpen, RefusalsNameTheirReason) {
  TempDir dir;
  std::string le = dir.File("le.db"), be = dir.File("be.db"), big = dir.File("big.db");
  Sqlite(le, "PRAGMA encoding='UTF-16le';\nCREATE TABLE t(a);\nINSERT INTO t VALUES ('x');\n");
  Sqlite(be, "PRAGMA encoding='UTF-16be';\nCREATE TABLE t(a);\nINSERT INTO t VALUES ('x');\n");
  Sqlite(big, "PRAGMA journal_mode=WAL;\nCREATE TABLE t(a);\nINSERT INTO t VALUES (7);\n");
  ASSERT_EQ(truncate(big.c_str(), (static_cast<off_t>(1) << 31) + 4096), 0);
  struct Case {
    std::string path;
    const char* reason;
  } cases[] = {
      {le, "the database stores its text as UTF-16le; this engine reads UTF-8 databases only"},
      {be, "the database stores its text as UTF-16be; this engine reads UTF-8 databases only"},
  };
  for (const Case& c : cases) {
    ZSQLite db;
    EXPECT_FALSE(db.Open(c.path.c_str())) << c.path;
    EXPECT_STREQ(db.LastError().Data(), c.reason);
    EXPECT_FALSE(db.HoldsFileLock());
  }
  ZSQLite db;
  ASSERT_TRUE(db.Open(big.c_str())) << db.LastError().Data();
  EXPECT_EQ(db.CountRows("t"), 1);
  EXPECT_FALSE(db.HoldsFileLock());
}

// A log of a WAL format version this engine does not know (its header
// otherwise sound) is neither read nor started over: the open is refused
// and every file stays as it was.
TEST(StorageOpen, WalOfAnUnknownVersionIsRefused) {
  TempDir dir;
  std::string path = dir.File("v.db");
  std::string out;
  ASSERT_EQ(ztest::RunPythonCode("import os, sqlite3, struct\n"
                                 "p = '" + path + "'\n"
                                 "c = sqlite3.connect(p, isolation_level=None)\n"
                                 "c.execute('PRAGMA journal_mode=WAL')\n"
                                 "c.execute('CREATE TABLE t(a)')\n"
                                 "c.execute('INSERT INTO t VALUES (1)')\n"
                                 "w = bytearray(open(p + '-wal', 'rb').read())\n"
                                 "w[4:8] = struct.pack('>I', 3007001)\n"
                                 "s0 = s1 = 0\n"
                                 "for i in range(0, 24, 8):\n"
                                 "    x0, x1 = struct.unpack('<II', bytes(w[i:i + 8]))\n"
                                 "    s0 = (s0 + x0 + s1) & 0xFFFFFFFF\n"
                                 "    s1 = (s1 + x1 + s0) & 0xFFFFFFFF\n"
                                 "w[24:32] = struct.pack('>II', s0, s1)\n"
                                 "open(p + '-wal', 'wb').write(w)\n"
                                 "os.remove(p + '-shm')\n"
                                 "os._exit(0)\n",
                                 &out),
            0)
      << out;
  std::string db = ztest::ReadFile(path), wal = ztest::ReadFile(path + "-wal");
  ZSQLite state;
  EXPECT_FALSE(state.Open(path.c_str()));
  EXPECT_STREQ(state.LastError().Data(),
               "the write-ahead log is of a version this engine does not know; the file was not changed");
  EXPECT_EQ(ztest::ReadFile(path), db);
  EXPECT_EQ(ztest::ReadFile(path + "-wal"), wal);
}

// Programs that grow their file in chunks (sqlite3's SQLITE_FCNTL_CHUNK_SIZE)
// leave it longer than the page count its header records. The engine counts
// the database's pages as sqlite3 does, takes changes to such a file in
// either journal mode (read whole, read as needed, with a log sqlite3 left
// whose commits record the file's size), and leaves the pages past the
// database's end as they are: the file equals sqlite3's after the same
// statements on a copy, down to its length and those pages' bytes.
TEST(StorageJournal, ChunkGrownFilesTakeChangesAsSqlite3Does) {
  ZTEST_REQUIRE_PROGRAM("sqlite3");
  ZTEST_REQUIRE_PROGRAM("sqldiff");
  struct Case {
    const char* mode;
    int chunk;
    bool hotLog;  // sqlite3's last commits still in the "-wal" file
  } cases[] = {{"delete", 65536, false}, {"delete", 1 << 20, false}, {"wal", 65536, false},
               {"wal", 1 << 20, false}, {"wal", 1 << 20, true}};
  const std::string big(3000, 'q');
  const std::string statements[] = {
      "INSERT INTO t VALUES (2, 'y')", "CREATE TABLE u(x, y)", "INSERT INTO u VALUES (1, '" + big + "')",
      "DELETE FROM t WHERE a = 1", "UPDATE t SET b = 'zz' WHERE a = 2", "CREATE INDEX ub ON u(y)",
      "INSERT INTO u VALUES (2, '" + big + "'), (3, '" + big + "'), (4, '" + big + "')"};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " chunk " + std::to_string(c.chunk) + (c.hotLog ? " hot log" : ""));
    TempDir dir;
    std::string made = dir.File("made.db"), ours = dir.File("ours.db"), ref = dir.File("ref.db");
    Sqlite(made, std::string("PRAGMA journal_mode=") + c.mode + ";\n.filectrl chunk_size " + std::to_string(c.chunk) +
                     "\nCREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT);\nCREATE INDEX tb ON t(b);\n"
                     "INSERT INTO t VALUES (1, 'x');\n");
    if (c.hotLog) {
      std::string out;
      ASSERT_EQ(ztest::RunPythonCode("import sqlite3, os\n"
                                     "c = sqlite3.connect('" + made + "', isolation_level=None)\n"
                                     "c.execute('INSERT INTO t VALUES (5, ?)', ('w' * 2000,))\n"
                                     "c.execute('CREATE TABLE v(z)')\n"
                                     "os._exit(0)\n",
                                     &out),
                0)
          << out;
      ASSERT_TRUE(Exists(made + "-wal"));
    }
    // The database's pages as sqlite3 counts them (on a copy: sqlite3 would
    // fold the log into the file it reads), and the file's pages past them,
    // given bytes of their own that must stay.
    std::string probe = dir.File("probe.db");
    storage_test::CopyFile(made, probe);
    if (c.hotLog) storage_test::CopyFile(made + "-wal", probe + "-wal");
    const std::string pages = Sqlite(probe, "PRAGMA page_count;\n");
    std::string bytes = ztest::ReadFile(made);
    const size_t end = std::stoul(pages) * 4096;
    ASSERT_LT(end, bytes.size());
    for (size_t k = end; k < bytes.size(); k++) bytes[k] = static_cast<char>(0xA0 + k % 7);
    ztest::WriteFile(made, bytes);
    for (const std::string& copy : {ours, ref}) {
      storage_test::CopyFile(made, copy);
      if (c.hotLog) storage_test::CopyFile(made + "-wal", copy + "-wal");
    }
    {
      ZSQLite db;
      ASSERT_TRUE(db.Open(ours.c_str())) << db.LastError().Data();
      EXPECT_EQ(std::to_string(db.PageCount()) + "\n", pages);
      for (const std::string& s : statements) {
        ASSERT_TRUE(Exec(db, s.c_str())) << s << ": " << db.LastError().Data();
        ASSERT_TRUE(db.SaveTo(ours.c_str())) << s << ": " << db.LastError().Data();
        ASSERT_EQ(Sqlite(ref, s + ";\n"), "") << s;
      }
    }
    EXPECT_TRUE(SameAsSqlite3(ours, ref));
    EXPECT_EQ(Sqlite(ours, ".dump\n"), Sqlite(ref, ".dump\n"));
    EXPECT_EQ(Sqlite(ours, "PRAGMA journal_mode;\n"), std::string(c.mode) + "\n");
    // Both closed by sqlite3 (a WAL file checkpointed into its database).
    std::string mine = ztest::ReadFile(ours), theirs = ztest::ReadFile(ref);
    EXPECT_EQ(mine.size(), theirs.size());
    const size_t now = std::stoul(Sqlite(ref, "PRAGMA page_count;\n")) * 4096;
    ASSERT_LT(now, mine.size());
    EXPECT_TRUE(mine.compare(now, std::string::npos, bytes, now, std::string::npos) == 0)
        << "the pages past the database's end changed";
  }
}
