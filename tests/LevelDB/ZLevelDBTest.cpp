// The store's face: opening, the directory's files, writes and reads,
// snapshots, deletions across tables, properties and the statistics report.
#include <algorithm>

#include "LsmTestUtil.h"
#include "ZClasses/Core/ZChecksum.h"
#include "ZClasses/LevelDB/ZLsmBytes.h"

using namespace zulvar;
using namespace lsmtest;

using LsmStore = StoreTest;

// Drives ZLevelDB through its public calls and checks both its answers and the files it leaves.
// The usual path is that a write goes to the log and to memory, a flush or close turns memory into
// a numbered table, and a later open must give the same data back. Copies of the folder taken
// while the store is open stand in for a killed process. Some tests meet the store from a second
// process, by running this program again or the zdev tool, and that process gets in only when the
// folder's lock is free.
TEST_F(LsmStore, FreshDirectoryGetsLockManifestAndFirstLog) {
  ZLevelDB db;
  ASSERT_TRUE(Open(db));
  // The manifest from the first open on: a crash at any later point leaves
  // a folder that opens as this store.
  EXPECT_EQ(Files(dir_), (std::vector<std::string>{"000001.log", "LOCK", "MANIFEST"}));
  // 36 fixed bytes and a four-byte checksum, with no tables listed yet.
  EXPECT_EQ(ztest::ReadFile(dir_ + "/MANIFEST").size(), 40u);
  EXPECT_TRUE(Put(db, "k", "v"));
  db.Close();
  // Close moved the record into table 2 and started log 3; log 1 could go because the table now
  // holds its content.
  EXPECT_EQ(Files(dir_), (std::vector<std::string>{"000002.sst", "000003.log", "LOCK", "MANIFEST"}));
  EXPECT_STREQ(db.LastError().Data(), "");
}

TEST_F(LsmStore, OpenRefusals) {
  ZLevelDB db;
  EXPECT_FALSE(db.Open("", nullptr));
  EXPECT_STREQ(db.LastError().Data(), "empty dir");
  ZLevelDBOptions o;
  // SetUp makes only the parent folder, so dir_ does not exist yet and this open must not create
  // it.
  o.createIfMissing = 0;
  EXPECT_FALSE(db.Open(dir_.c_str(), &o));
  EXPECT_STREQ(db.LastError().Data(), "dir not found (createIfMissing=false)");
  ASSERT_TRUE(Open(db));
  db.Close();
  o.createIfMissing = 1;
  o.errorIfExists = 1;
  EXPECT_FALSE(db.Open(dir_.c_str(), &o));
  EXPECT_STREQ(db.LastError().Data(), "dir already exists (errorIfExists)");
  std::string file = dir_ + "/LOCK";
  EXPECT_FALSE(db.Open(file.c_str(), nullptr));
  EXPECT_STREQ(db.LastError().Data(), "path is not a directory");
}

TEST_F(LsmStore, SamePathTwiceInOneProcess) {
  ZLevelDB a;
  ZLevelDB b;
  ASSERT_TRUE(Open(a));
  EXPECT_FALSE(Open(b));
  EXPECT_STREQ(b.LastError().Data(), "DB already open in this process");
  // Spelled differently, the registry misses it and the lock on LOCK refuses.
  std::string other = dir_ + "/";
  // Both handles live in one process, so the lock must conflict between two opens of LOCK even
  // there. Process-owned fcntl locks (F_SETLK) do not, and would let this open through.
  EXPECT_FALSE(b.Open(other.c_str(), nullptr));
  EXPECT_STREQ(b.LastError().Data(), "DB already open by another process");
  a.Close();
  EXPECT_TRUE(Open(b));
}

// Runs as a separate process: tries to open the store named by the
// environment and prints the outcome.
TEST(LsmStoreChild, DISABLED_TryOpen) {
  const char* dir = std::getenv("ZLSM_CHILD_DIR");
  ASSERT_NE(dir, nullptr);
  ZLevelDB db;
  bool ok = db.Open(dir, nullptr);
  // The parent test searches the output for this text. The child passes whichever way Open goes,
  // so its exit status would tell nothing.
  std::printf("CHILD-OPEN:%s\n", ok ? "ok" : db.LastError().Data());
}

TEST_F(LsmStore, LockRefusesAnotherProcess) {
  ZLevelDB db;
  ASSERT_TRUE(Open(db));
  std::string cmd = "ZLSM_CHILD_DIR=" + ztest::ShellQuote(dir_) + " " + ztest::ShellQuote(SelfExe()) +
                    " --gtest_also_run_disabled_tests --gtest_filter=LsmStoreChild.DISABLED_TryOpen";
  std::string out;
  ztest::RunCommand(cmd, &out);
  EXPECT_NE(out.find("CHILD-OPEN:DB already open by another process"), std::string::npos) << out;
  db.Close();
  // The same command again with only Close in between, so the new outcome comes from the released
  // lock.
  ztest::RunCommand(cmd, &out);
  EXPECT_NE(out.find("CHILD-OPEN:ok"), std::string::npos) << out;
}

TEST_F(LsmStore, ForeignStoreDirectoryIsRefusedAndUntouched) {
  for (const char* name : {"CURRENT", "MANIFEST-000002", "000005.ldb"}) {
    std::string d = dir_ + "_" + name;
    std::filesystem::create_directories(d);
    // A log of the other layout that our replay would read as a torn frame.
    ASSERT_TRUE(ztest::WriteFile(d + "/000001.log", std::string("\x12\x34\x56\x78garbage-of-another-store", 29)));
    ASSERT_TRUE(ztest::WriteFile(d + "/" + name, "x"));
    ZLevelDB db;
    EXPECT_FALSE(db.Open(d.c_str(), nullptr)) << name;
    EXPECT_STREQ(db.LastError().Data(), "dir holds another store's files");
    // The 29 bytes are four escapes, 24 characters and the literal's closing zero. An unchanged
    // length shows that no replay cut the log as a torn tail.
    EXPECT_EQ(ztest::ReadFile(d + "/000001.log").size(), 29u) << name;
    // The folder has to be judged before the lock file is created, or a refused open would leave
    // LOCK behind.
    EXPECT_FALSE(std::filesystem::exists(d + "/LOCK")) << name;
    ztest::RemoveTree(d);
  }
}

TEST_F(LsmStore, CrashBeforeFirstManifestStillReplaysTheLog) {
  ZLevelDB db;
  ASSERT_TRUE(Open(db));
  ASSERT_TRUE(Put(db, "a", "1"));
  ASSERT_TRUE(Put(db, "b", "2"));
  ASSERT_TRUE(Del(db, "a"));
  // A copy taken while the store is open, less its manifest, is a store
  // killed before its first manifest (as earlier versions left them): only
  // LOCK and the first log.
  std::string copy = dir_ + "_copy";
  // This relies on each Put and Delete having reached the log file by the time it returns; records
  // still held in a buffer would be missing from the copy.
  std::filesystem::copy(dir_, copy);
  db.Close();
  ASSERT_TRUE(std::filesystem::remove(copy + "/MANIFEST"));
  ZLevelDB again;
  ASSERT_TRUE(again.Open(copy.c_str(), nullptr));
  EXPECT_EQ(Get(again, "a"), "<none>");
  EXPECT_EQ(Get(again, "b"), "2");
  EXPECT_EQ(Prop(again, "leveldb.last-seq"), "3");
  EXPECT_TRUE(Put(again, "c", "3"));
  // Replay brought back sequence 3 from three records, the deletion included. The next write must
  // go on at 4 and not reuse a number.
  EXPECT_EQ(Prop(again, "leveldb.last-seq"), "4");
  EXPECT_TRUE(std::filesystem::exists(copy + "/MANIFEST"));
  again.Close();
  ztest::RemoveTree(copy);
}

TEST_F(LsmStore, TornLogTailIsCutAndKeptAside) {
  ZLevelDB db;
  ASSERT_TRUE(Open(db));
  ASSERT_TRUE(Put(db, "a", "1"));
  ASSERT_TRUE(Put(db, "b", "2"));
  std::string copy = dir_ + "_copy";
  std::filesystem::copy(dir_, copy);
  db.Close();
  std::string log = ztest::ReadFile(copy + "/000001.log");
  // Each frame is 8 + 17 + 1 + 1 = 27 bytes, so the log has 54. Losing the last byte breaks the
  // second frame and leaves 26 bytes after offset 27.
  std::string damaged = log.substr(0, log.size() - 1);
  ASSERT_TRUE(ztest::WriteFile(copy + "/000001.log", damaged));
  ZLevelDB again;
  ASSERT_TRUE(again.Open(copy.c_str(), nullptr));
  EXPECT_EQ(Get(again, "a"), "1");
  EXPECT_EQ(Get(again, "b"), "<none>");
  // The suffix carries the offset at which the log was cut, which is the end of the last whole
  // frame.
  std::vector<std::string> side = FilesWithExt(copy, ".torn-27");
  ASSERT_EQ(side.size(), 1u);
  EXPECT_EQ(ztest::ReadFile(copy + "/" + side[0]), damaged.substr(27));
  ASSERT_TRUE(Put(again, "c", "3"));
  again.Close();
  ZLevelDB third;
  ASSERT_TRUE(third.Open(copy.c_str(), nullptr));
  EXPECT_EQ(Get(third, "c"), "3");
  third.Close();
  ztest::RemoveTree(copy);
}

TEST_F(LsmStore, DestructorWithoutCloseFlushes) {
  {
    ZLevelDB db;
    ASSERT_TRUE(Open(db));
    ASSERT_TRUE(Put(db, "k", "v"));
  }
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/MANIFEST"));
  ZLevelDB db;
  ASSERT_TRUE(Open(db));
  EXPECT_EQ(Get(db, "k"), "v");
  // Reading the value back would also work by replaying the log; one table and an empty memtable
  // show that the destructor flushed.
  EXPECT_EQ(Prop(db, "leveldb.num-sstables"), "1");
  EXPECT_EQ(Prop(db, "leveldb.num-memtable-entries"), "0");
}

TEST_F(LsmStore, WritesReadsAndSnapshots) {
  ZLevelDB db;
  EXPECT_FALSE(Put(db, "k", "v"));
  EXPECT_STREQ(db.LastError().Data(), "not open");
  ASSERT_TRUE(Open(db));
  ASSERT_TRUE(Put(db, "k", "one"));   // seq 1
  ASSERT_TRUE(Put(db, "k", "two"));   // seq 2
  ASSERT_TRUE(Put(db, "e", ""));      // seq 3: an empty value is a value
  // A snapshot is a sequence number, and a read at it sees the newest entry not above it: "one" at
  // 1, "two" at 2, nothing at 0.
  uint64_t s0 = 0, s1 = 1, s2 = 2;
  EXPECT_EQ(Get(db, "k"), "two");
  EXPECT_EQ(Get(db, "k", &s1), "one");
  EXPECT_EQ(Get(db, "k", &s0), "<none>");
  EXPECT_EQ(Get(db, "e"), "");
  // The flush must write both versions of k, or the read at sequence 1 would no longer find "one".
  ASSERT_TRUE(db.Flush());
  EXPECT_EQ(Get(db, "k", &s2), "two");
  EXPECT_EQ(Get(db, "k", &s1), "one");
  EXPECT_EQ(Get(db, "k", &s0), "<none>");
  EXPECT_EQ(Get(db, "e"), "");
  // Prefix order: "ab" before "abc".
  ASSERT_TRUE(Put(db, "abc", "x"));
  ASSERT_TRUE(Put(db, "ab", "y"));
  std::map<std::string, std::string> all = Scan(db);
  EXPECT_EQ(std::vector<std::string>({all.begin()->first, std::next(all.begin())->first}),
            (std::vector<std::string>{"ab", "abc"}));

  ZByteArray out;
  EXPECT_FALSE(db.Get(ZByteArray(), &out, nullptr));
  EXPECT_FALSE(db.Put(ZByteArray(), B("v")));
  EXPECT_STREQ(db.LastError().Data(), "empty key");
  ZLevelDB closed;
  EXPECT_FALSE(Put(closed, "k", "v"));
  EXPECT_FALSE(closed.Delete(ZByteArray()));
  EXPECT_STREQ(closed.LastError().Data(), "not open");
  EXPECT_FALSE(db.Delete(ZByteArray()));  // answers false, text untouched
  EXPECT_STREQ(db.LastError().Data(), "empty key");
  EXPECT_TRUE(db.PutString(ZString("s"), ZString("t")));
  EXPECT_EQ(Get(db, "s"), "t");
  EXPECT_TRUE(db.DeleteString(ZString("s")));
  EXPECT_EQ(Get(db, "s"), "<none>");
}

TEST_F(LsmStore, DeleteHidesTableValueFromGetAndScan) {
  ZLevelDB db;
  ASSERT_TRUE(Open(db));
  ASSERT_TRUE(Put(db, "a", "1"));
  ASSERT_TRUE(Put(db, "b", "2"));
  ASSERT_TRUE(db.Flush());
  ASSERT_TRUE(Del(db, "a"));
  EXPECT_EQ(Get(db, "a"), "<none>");
  EXPECT_EQ(Scan(db), (std::map<std::string, std::string>{{"b", "2"}}));
  ASSERT_TRUE(db.Flush());  // a table of one deletion marker
  EXPECT_EQ(db.NumFilesAtLevel(0), 2);
  // Two tables now hold the key, the older its value and the newer its marker. The marker must end
  // the search, not let it fall through to the older table.
  EXPECT_EQ(Get(db, "a"), "<none>");
  EXPECT_EQ(Scan(db), (std::map<std::string, std::string>{{"b", "2"}}));
}

TEST_F(LsmStore, PropertiesAndStatsText) {
  ZLevelDB db;
  EXPECT_EQ(Prop(db, "leveldb.num-sstables"), "0");  // no store needed
  ZLevelDBOptions o;
  o.blockCacheSize = 1 << 20;
  ASSERT_TRUE(Open(db, o));
  ASSERT_TRUE(Put(db, "a", "1"));
  ASSERT_TRUE(Put(db, "b", "22"));
  ASSERT_TRUE(Del(db, "a"));
  ASSERT_TRUE(db.Flush());
  // Written after the flush, so it stays in memory: the report shows one memtable entry, though
  // the last sequence is 4 and three puts were made.
  ASSERT_TRUE(Put(db, "c", "333"));
  EXPECT_EQ(Get(db, "b"), "22");  // miss, then the block is cached
  EXPECT_EQ(Get(db, "b"), "22");  // hit
  delete db.NewIterator();
  ZString missing;
  EXPECT_FALSE(db.GetProperty(ZString("leveldb.nope"), &missing));
  EXPECT_FALSE(db.GetProperty(ZString("leveldb.stats"), nullptr));
  std::string block = "";
  EXPECT_EQ(Prop(db, "leveldb.blockcache.misses"), "1");
  EXPECT_EQ(Prop(db, "leveldb.blockcache.hits"), "1");
  // The size is asked for, not fixed here, so the report is checked for agreement with the single
  // property.
  std::string cached = Prop(db, "leveldb.blockcache.bytes");
  EXPECT_EQ(Prop(db, "leveldb.stats"),
            "memtable.entries=1\n"
            "memtable.bytes=100\n"
            "sstable.count=1\n"
            "sstable.L0_files=1\n"
            "last_seq=4\n"
            "flushes=1\n"
            "compactions=0\n"
            "bytes_flushed=" + Prop(db, "leveldb.bytes-flushed") + "\n"
            "bytes_compacted=0\n"
            "snapshots_held=0\n"
            "gets=2\n"
            "puts=3\n"
            "deletes=1\n"
            "write_batches=0\n"
            "iterators_created=1\n"
            "blockcache.hits=1\n"
            "blockcache.misses=1\n"
            "blockcache.evictions=0\n"
            "blockcache.bytes=" + cached + "\n"
            "blockcache.capacity=1048576\n");
  // A level name takes digits, also with leading zeros or far beyond the levels in use, which
  // answer 0. Missing digits or text after the suffix make the name unknown.
  struct Case {
    const char* name;
    const char* value;
  } cases[] = {
      {"leveldb.num-memtable-entries", "1"}, {"leveldb.memtable-bytes", "100"}, {"leveldb.last-seq", "4"},
      {"leveldb.blockcache.evictions", "0"}, {"leveldb.blockcache.capacity", "1048576"},
      {"leveldb.flushes", "1"}, {"leveldb.compactions", "0"}, {"leveldb.bytes-compacted", "0"},
      {"leveldb.snapshots-held", "0"}, {"leveldb.gets", "2"}, {"leveldb.puts", "3"}, {"leveldb.deletes", "1"},
      {"leveldb.write-batches", "0"}, {"leveldb.iterators-created", "1"}, {"leveldb.level-0-files", "1"},
      {"leveldb.level-00-files", "1"}, {"leveldb.level-1-files", "0"}, {"leveldb.level-01-files", "0"},
      {"leveldb.level-99999999999-files", "0"}, {"leveldb.level--files", "<unknown>"},
      {"leveldb.level-0", "<unknown>"}, {"leveldb.level-0-filesx", "<unknown>"}, {"leveldb.level-", "<unknown>"},
  };
  for (const Case& c : cases) EXPECT_EQ(Prop(db, c.name), c.value) << c.name;
  EXPECT_EQ(Prop(db, "leveldb.sstable-bytes"), std::to_string(std::filesystem::file_size(dir_ + "/000002.sst")));
  db.Close();

  ZLevelDB plain;
  ASSERT_TRUE(Open(plain));
  std::string stats = Prop(plain, "leveldb.stats");
  EXPECT_EQ(stats.substr(stats.size() - 20), "blockcache=disabled\n");
  ZLevelDB empty;
  std::string none = Prop(empty, "leveldb.stats");
  EXPECT_EQ(none.find("sstable.L"), std::string::npos);
}

TEST_F(LsmStore, CompactRangeArguments) {
  ZLevelDB db;
  ASSERT_TRUE(Open(db));
  ASSERT_TRUE(Put(db, "m", "1"));
  // A reversed range must be turned down before the compaction flushes, which is why the entry has
  // to be in memory still.
  EXPECT_FALSE(db.CompactRange("z", 1, "a", 1));
  EXPECT_EQ(Prop(db, "leveldb.num-memtable-entries"), "1");  // no flush happened
  EXPECT_FALSE(db.CompactRange(nullptr, 1, nullptr, 0));
  EXPECT_FALSE(db.CompactRange("a", -1, nullptr, 0));
  // A range that touches no table changes nothing.
  ASSERT_TRUE(db.Flush());
  EXPECT_TRUE(db.CompactRange("x", 1, "y", 1));
  EXPECT_EQ(db.NumFilesAtLevel(0), 1);
  EXPECT_EQ(db.NumFilesAtLevel(1), 0);
  // Over the one table: rewritten at level 1 under a new number.
  EXPECT_TRUE(db.CompactRange("a", 1, "z", 1));
  EXPECT_EQ(db.NumFilesAtLevel(0), 0);
  EXPECT_EQ(db.NumFilesAtLevel(1), 1);
  // The flush used 2 for its table and 3 for the new log, so the compacted table gets 4.
  EXPECT_EQ(FilesWithExt(dir_, ".sst"), std::vector<std::string>{"000004.sst"});
  EXPECT_EQ(Get(db, "m"), "1");
}

// The developer tool's kv subcommand, when it was built (not in test-only builds).
TEST_F(LsmStore, ZdevKvCommands) {
  std::string zdev = ztest::BinaryDir() + "/bin/zdev";
  if (!std::filesystem::exists(zdev)) GTEST_SKIP() << "zdev not built";
  std::string base = ztest::ShellQuote(zdev) + " kv " + ztest::ShellQuote(dir_) + " ";
  std::string out;
  // One run carries the whole chain and prints in command order. A missing key prints NOT_FOUND
  // and still leaves exit code 0.
  EXPECT_EQ(ztest::RunCommand(base + "put b 2 put a 1 put c 3 get a del a get a scan get b", &out), 0);
  EXPECT_EQ(out, "OK\nOK\nOK\n1\nOK\nNOT_FOUND\nb\t2\nc\t3\n2\n");
  // The end key is excluded, so scan b c prints only b. The one table counted next was left by the
  // first run when it ended.
  EXPECT_EQ(ztest::RunCommand(base + "scan b c prop leveldb.num-sstables compact prop leveldb.level-1-files", &out), 0);
  EXPECT_EQ(out, "b\t2\n1\nOK\n1\n");
  EXPECT_EQ(ztest::RunCommand(base + "stats", &out), 0);
  EXPECT_EQ(out.substr(0, 19), "memtable.entries=0\n");
  // A failure: exit code 1 and the store's text on standard error.
  EXPECT_EQ(ztest::RunCommand(base + "put '' x 2>&1", &out), 1);
  EXPECT_EQ(out, "zdev kv: empty key\n");
  EXPECT_EQ(ztest::RunCommand(base + "prop leveldb.nothing", &out), 1);
  ZLevelDB db;
  // Holding the store open here makes the tool, a separate process, fail on the lock.
  ASSERT_TRUE(Open(db));
  EXPECT_EQ(ztest::RunCommand(base + "get b 2>&1", &out), 1);
  EXPECT_EQ(out, "zdev kv: DB already open by another process\n");
}

// A scan that meets a damaged block fails with the reason instead of ending
// early as if the store held no more keys.
TEST_F(LsmStore, ZdevKvScanFailsAtADamagedBlock) {
  std::string zdev = ztest::BinaryDir() + "/bin/zdev";
  if (!std::filesystem::exists(zdev)) GTEST_SKIP() << "zdev not built";
  {
    ZLevelDB db;
    ASSERT_TRUE(Open(db));
    ASSERT_TRUE(db.PutString(ZString("k"), ZString("v")));
    ASSERT_TRUE(db.Flush());
    db.Close();
  }
  std::vector<std::string> tables = FilesWithExt(dir_, ".sst");
  ASSERT_EQ(tables.size(), 1u);
  std::string path = dir_ + "/" + tables[0];
  std::string t = ztest::ReadFile(path);
  // Twelve table header bytes and 17 entry bytes come before the key, so byte 29 turns k (0x6B)
  // into K (0x4B). Without the CRC check the scan would print a wrong key.
  t[12 + 17] ^= 0x20;  // a key byte of the only entry: the block's CRC fails
  ASSERT_TRUE(ztest::WriteFile(path, t));
  std::string out;
  EXPECT_EQ(ztest::RunCommand(ztest::ShellQuote(zdev) + " kv " + ztest::ShellQuote(dir_) + " scan 2>&1", &out), 1);
  EXPECT_EQ(out, "zdev kv: scan stopped at a damaged block\n");
}

// The log holds one frame per write, its payload in the single form.
TEST_F(LsmStore, LogFramesHoldSingleFormPayloads) {
  ZLevelDB db;
  ASSERT_TRUE(Open(db));
  ASSERT_TRUE(Put(db, "key", "value"));
  ASSERT_TRUE(Del(db, "key"));
  std::string log = ztest::ReadFile(dir_ + "/000001.log");
  std::string want;
  struct W {
    const char* key;
    const char* value;
    uint8_t type;
    uint64_t seq;
  } writes[] = {{"key", "value", 1, 1}, {"key", "", 2, 2}};
  for (const W& w : writes) {
    // For the put the payload is 17 + 3 + 5 = 25 bytes and the whole frame 33. The CRC covers the
    // payload, not the length before it.
    ZByteArray p = EncodeWalPayload(w.key, 3, w.value, (uint32_t)strlen(w.value), w.type, w.seq);
    uint8_t head[8];
    LsmStore32(head, (uint32_t)p.Size());
    LsmStore32(head + 4, Crc32c(p.Data(), p.Size(), 0));
    want += std::string((const char*)head, 8) + std::string((const char*)p.Data(), p.Size());
  }
  EXPECT_EQ(log, want);
  // The comparison above leans on EncodeWalPayload, so a format change made there could go
  // unnoticed. These literal bytes pin it: type 1, sequence 1 in eight bytes, key length 3, value
  // length 5. The explicit 17 is needed because the literal contains zero bytes.
  EXPECT_EQ(want.substr(8, 17), std::string("\x01\x01\0\0\0\0\0\0\0\x03\0\0\0\x05\0\0\0", 17));
}
