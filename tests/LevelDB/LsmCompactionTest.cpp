// Flush and compaction: level-0 trigger, dropping of overwritten versions and
// deletion markers, deeper levels, iterators that outlive replaced tables, and
// a damaged table that must not let an older value through.
#include <iterator>

#include "LsmTestUtil.h"
#include "ZClasses/LevelDB/ZLevelDBEngine.h"
#include "ZClasses/LevelDB/ZLsmBytes.h"

using namespace zulvar;
using namespace lsmtest;

using LsmCompaction = StoreTest;

namespace {

// Rewrites the MANIFEST so that every table has the given level.
void SetAllLevels(const std::string& dir, uint32_t level) {
  std::string m = ztest::ReadFile(dir + "/MANIFEST");
  uint32_t n = LsmLoad32((const uint8_t*)m.data() + 32);
  for (uint32_t i = 0; i < n; i++) LsmStore32((uint8_t*)&m[36 + 12 * i + 8], level);
  ResealManifest(&m);
  ASSERT_TRUE(ztest::WriteFile(dir + "/MANIFEST", m));
}

}  // namespace

TEST_F(LsmCompaction, FourthFlushCompactsToOneLevel1Table) {
  ZLevelDB db;
  ASSERT_TRUE(Open(db));
  for (int i = 0; i < 4; i++) {
    ASSERT_TRUE(Put(db, "k", "v" + std::to_string(i)));  // two versions in different tables
    ASSERT_TRUE(Put(db, "u" + std::to_string(i), "x"));
    ASSERT_TRUE(db.Flush());
    EXPECT_EQ(db.NumFilesAtLevel(0), i < 3 ? i + 1 : 0);
  }
  EXPECT_EQ(db.NumFilesAtLevel(1), 1);
  EXPECT_EQ(db.NumTables(), 1u);
  EXPECT_EQ(Prop(db, "leveldb.compactions"), "1");
  EXPECT_EQ(Get(db, "k"), "v3");
  uint64_t old = 1;
  EXPECT_EQ(Get(db, "k", &old), "<none>");  // the overwritten version is gone
  EXPECT_EQ(FilesWithExt(dir_, ".sst").size(), 1u);
  EXPECT_EQ(Prop(db, "leveldb.entries"), "<unknown>");
}

TEST_F(LsmCompaction, MarkersDropUnlessDeeperDataExists) {
  for (bool deeper : {false, true}) {
    std::string d = dir_ + (deeper ? "_deep" : "_flat");
    ZLevelDB db;
    ASSERT_TRUE(db.Open(d.c_str(), nullptr));
    if (deeper) {
      ASSERT_TRUE(Put(db, "zz", "deep"));
      db.Close();
      SetAllLevels(d, 2);
      ASSERT_TRUE(db.Open(d.c_str(), nullptr));
    }
    ASSERT_TRUE(Put(db, "a", "1"));
    ASSERT_TRUE(db.Flush());
    ASSERT_TRUE(Del(db, "a"));
    ASSERT_TRUE(db.Flush());
    ASSERT_TRUE(db.CompactRange("a", 1, "b", 1));
    EXPECT_EQ(Get(db, "a"), "<none>");
    if (!deeper) {
      // Everything selected was a marker and the value it hid: no output table.
      EXPECT_EQ(db.NumTables(), 0u);
      EXPECT_TRUE(FilesWithExt(d, ".sst").empty());
    } else {
      EXPECT_EQ(db.NumFilesAtLevel(2), 1);
      EXPECT_EQ(db.NumFilesAtLevel(1), 1);  // the kept marker
      EXPECT_EQ(Get(db, "zz"), "deep");
    }
    db.Close();
  }
}

TEST_F(LsmCompaction, IteratorKeepsReplacedTablesUntilDestroyed) {
  ZLevelDB db;
  ASSERT_TRUE(Open(db));
  ASSERT_TRUE(Put(db, "a", "1"));
  ASSERT_TRUE(db.Flush());
  ASSERT_TRUE(Put(db, "b", "2"));
  ASSERT_TRUE(db.Flush());
  ZLevelDBIterator* it = db.NewIterator();
  ASSERT_NE(it, nullptr);
  ASSERT_TRUE(Put(db, "c", "3"));  // not seen by the iterator
  ASSERT_TRUE(db.CompactRange(nullptr, 0, nullptr, 0));
  EXPECT_EQ(FilesWithExt(dir_, ".sst").size(), 3u);  // two replaced + one new
  std::vector<std::string> keys;
  for (it->SeekToFirst(); it->Valid(); it->Next()) keys.push_back(S(it->Key()));
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "b"}));
  delete it;
  EXPECT_EQ(FilesWithExt(dir_, ".sst").size(), 1u);
  EXPECT_EQ(Scan(db).size(), 3u);
}

TEST_F(LsmCompaction, IteratorSeekAndMerging) {
  ZLevelDB db;
  ASSERT_TRUE(Open(db));
  ZLevelDBIterator* empty = db.NewIterator();
  empty->SeekToFirst();
  EXPECT_FALSE(empty->Valid());
  delete empty;
  ASSERT_TRUE(Put(db, "b", "old"));
  ASSERT_TRUE(Put(db, "d", "4"));
  ASSERT_TRUE(db.Flush());
  ASSERT_TRUE(Put(db, "b", "new"));
  ASSERT_TRUE(Del(db, "d"));
  ASSERT_TRUE(Put(db, "f", "6"));
  ZLevelDBIterator* it = db.NewIterator();
  it->Seek(B("c"));
  ASSERT_TRUE(it->Valid());
  EXPECT_EQ(S(it->Key()), "f");  // d is deleted
  it->Seek(B("a"));
  ASSERT_TRUE(it->Valid());
  EXPECT_EQ(S(it->Key()) + "=" + S(it->Value()), "b=new");
  it->Next();
  EXPECT_EQ(S(it->Key()), "f");
  it->Next();
  EXPECT_FALSE(it->Valid());
  it->Next();
  EXPECT_FALSE(it->Valid());
  it->Seek(B("g"));
  EXPECT_FALSE(it->Valid());
  it->Seek(ZByteArray());
  ASSERT_TRUE(it->Valid());
  EXPECT_EQ(S(it->Key()), "b");
  delete it;
}

TEST_F(LsmCompaction, DamagedNewerTableNeverYieldsAnOlderValue) {
  ZLevelDB db;
  ASSERT_TRUE(Open(db));
  ASSERT_TRUE(Put(db, "k", "old"));
  ASSERT_TRUE(db.Flush());  // 000002.sst
  ASSERT_TRUE(Put(db, "k", "new"));
  ASSERT_TRUE(db.Flush());  // 000004.sst
  db.Close();
  std::string path = dir_ + "/000004.sst";
  std::string t = ztest::ReadFile(path);
  t[12 + 17] ^= 0x20;  // the key byte of the only entry: the block's CRC fails
  ASSERT_TRUE(ztest::WriteFile(path, t));
  ASSERT_TRUE(Open(db));
  ZByteArray v;
  EXPECT_FALSE(db.Get(B("k"), &v, nullptr));
  EXPECT_TRUE(db.LastReadFailed());
  EXPECT_STREQ(db.LastError().Data(), "table unreadable: 000004.sst");
  // A compaction over the damaged table fails and leaves every file in place.
  EXPECT_FALSE(db.CompactRange(nullptr, 0, nullptr, 0));
  EXPECT_EQ(FilesWithExt(dir_, ".sst").size(), 2u);
  EXPECT_EQ(db.NumTables(), 2u);
  // The iterator stops at the damaged table and says so: the older version
  // behind it is never shown as current.
  EXPECT_EQ(Scan(db).count("k"), 0u);
  zulvar::ZLevelDBIterator* it = db.NewIterator();
  ASSERT_NE(it, nullptr);
  it->SeekToFirst();
  EXPECT_FALSE(it->Valid());
  EXPECT_TRUE(it->Failed());
  it->Seek(B("k"));
  EXPECT_FALSE(it->Valid());
  EXPECT_TRUE(it->Failed());
  delete it;
}

TEST_F(LsmCompaction, ManifestTableLimitIsEnforcedByWriters) {
  ZLevelDB db;
  ASSERT_TRUE(Open(db));
  ASSERT_TRUE(Put(db, "t", "x"));
  db.Close();
  // A manifest naming the most tables a store may have, copies of one table
  // at a level merges never take.
  const std::string table = ztest::ReadFile(dir_ + "/000002.sst");
  for (uint32_t i = 0; i < 1024; i++) {
    ASSERT_TRUE(ztest::WriteFile(dir_ + "/00" + std::to_string(1000 + i) + ".sst", table));
  }
  std::string m(36 + 12 * 1024, '\0');
  uint8_t* p = (uint8_t*)m.data();
  memcpy(p, "ZMAN", 4);
  LsmStore32(p + 4, 1);
  LsmStore64(p + 8, 5000);
  LsmStore64(p + 16, 3);  // the log the first session's close opened
  LsmStore64(p + 24, 0);
  LsmStore32(p + 32, 1024);
  for (uint32_t i = 0; i < 1024; i++) {
    LsmStore64(p + 36 + 12 * i, 1000 + i);
    LsmStore32(p + 36 + 12 * i + 8, 3);
  }
  ASSERT_TRUE(ztest::WriteFile(dir_ + "/MANIFEST", m));
  ZLevelDBOptions o;
  o.level0FileTrigger = 100000;
  ASSERT_TRUE(Open(db, o));
  ASSERT_TRUE(Put(db, "k", "v"));
  EXPECT_FALSE(db.Flush());
  EXPECT_STREQ(db.LastError().Data(), "too many tables");
  EXPECT_EQ(Get(db, "k"), "v");  // still in the memtable and the log
  db.Close();
  ASSERT_TRUE(Open(db, o));  // the store stays openable
  EXPECT_EQ(db.NumTables(), 1024u);
  EXPECT_EQ(Get(db, "k"), "v");  // the log kept it
  EXPECT_EQ(Get(db, "other"), "<none>");
  EXPECT_FALSE(db.LastReadFailed());
}

// When the flush cannot open its next log, the flushed data is safe in its
// table and the store refuses every later write until it is closed.
TEST_F(LsmCompaction, NewLogFailureMakesTheStoreSticky) {
  ZLevelDB db;
  ASSERT_TRUE(Open(db));
  ASSERT_TRUE(Put(db, "a", "1"));
  // The flush takes table 2 and log 3: a folder in the log's place.
  std::filesystem::create_directory(dir_ + "/000003.log");
  EXPECT_FALSE(db.Flush());
  EXPECT_STREQ(db.LastError().Data(), "open new wal failed");
  EXPECT_FALSE(Put(db, "b", "2"));
  EXPECT_STREQ(db.LastError().Data(), "sticky WAL/background error");
  EXPECT_FALSE(db.Flush());
  EXPECT_EQ(Get(db, "a"), "1");
  db.Close();
  std::filesystem::remove(dir_ + "/000003.log");
  ASSERT_TRUE(Open(db));
  EXPECT_EQ(Get(db, "a"), "1");
  EXPECT_EQ(Get(db, "b"), "<none>");
  EXPECT_TRUE(Put(db, "b", "2"));
}

// A write whose flush to disk failed is not acknowledged, and nothing after
// it is: the kernel may have dropped the log's pages.
TEST_F(LsmCompaction, FailedLogSyncStopsAcknowledging) {
  ZLevelDBOptions o;
  o.sync = 1;
  ZLevelDB db;
  ASSERT_TRUE(Open(db, o));
  ASSERT_TRUE(Put(db, "a", "1"));
  ZRecordLog::FailSyncsForTest(true);
  EXPECT_FALSE(Put(db, "b", "2"));
  EXPECT_STREQ(db.LastError().Data(), "wal sync");
  ZRecordLog::FailSyncsForTest(false);
  EXPECT_FALSE(Put(db, "c", "3"));
  EXPECT_STREQ(db.LastError().Data(), "sticky WAL/background error");
  EXPECT_FALSE(Del(db, "a"));
  db.Close();
  ASSERT_TRUE(Open(db, o));
  EXPECT_EQ(Get(db, "a"), "1");
  EXPECT_EQ(Get(db, "c"), "<none>");
  EXPECT_TRUE(Put(db, "c", "3"));  // a new session acknowledges again
}

// A table that cannot be written in the background: the set-aside memtable
// stays readable (lookups, snapshots, iterators), the failure is the answer of
// the next write, and its log stays until a table holds its writes. A copy of
// the directory taken then, as a crash would leave it, has two logs and the
// next open replays both.
TEST_F(LsmCompaction, BackgroundFlushFailureSurfacesOnTheNextWrite) {
  ZLevelDBOptions o;
  o.writeBufferSize = 1;  // every write after the first sets the memtable aside
  ZLevelDB db;
  ASSERT_TRUE(Open(db, o));
  std::filesystem::create_directory(dir_ + "/000002.sst");  // the first flush's table
  ASSERT_TRUE(Put(db, "a", "1"));  // seq 1, log 1
  ASSERT_TRUE(Put(db, "a", "2"));  // seq 2, log 3; a=1 is being written out
  EXPECT_FALSE(Put(db, "b", "3"));  // waits for that, which fails
  EXPECT_STREQ(db.LastError().Data(), "sst create failed");
  EXPECT_FALSE(Del(db, "a"));
  EXPECT_STREQ(db.LastError().Data(), "sst create failed");
  EXPECT_FALSE(db.Flush());
  uint64_t first = 1;
  EXPECT_EQ(Get(db, "a"), "2");
  EXPECT_EQ(Get(db, "a", &first), "1");
  EXPECT_EQ(Get(db, "b"), "<none>");
  EXPECT_EQ(Scan(db), (std::map<std::string, std::string>{{"a", "2"}}));
  EXPECT_EQ(Prop(db, "leveldb.num-memtable-entries"), "2");
  EXPECT_EQ(FilesWithExt(dir_, ".log"), (std::vector<std::string>{"000001.log", "000003.log"}));

  std::string copy = dir_ + "_crash";
  std::filesystem::copy(dir_, copy);
  std::filesystem::remove(copy + "/000002.sst");
  db.Close();
  ZLevelDB crashed;
  ASSERT_TRUE(crashed.Open(copy.c_str(), nullptr));
  EXPECT_EQ(Get(crashed, "a"), "2");
  EXPECT_EQ(Get(crashed, "a", &first), "1");
  EXPECT_EQ(Prop(crashed, "leveldb.last-seq"), "2");
  ASSERT_TRUE(Put(crashed, "b", "3"));  // appended to the newer log
  ASSERT_TRUE(crashed.Flush());
  // Both logs' writes are in a table now: only the fresh log is left.
  EXPECT_EQ(FilesWithExt(copy, ".log").size(), 1u);
  crashed.Close();
  ASSERT_TRUE(crashed.Open(copy.c_str(), nullptr));
  EXPECT_EQ(Scan(crashed), (std::map<std::string, std::string>{{"a", "2"}, {"b", "3"}}));
  crashed.Close();
  ztest::RemoveTree(copy);

  // The original, closed after the failure, reopens with both writes too.
  std::filesystem::remove(dir_ + "/000002.sst");
  ASSERT_TRUE(Open(db));
  EXPECT_EQ(Get(db, "a"), "2");
  EXPECT_EQ(Get(db, "a", &first), "1");
  EXPECT_TRUE(Put(db, "b", "3"));
}

// Level 1 holds disjoint tables: level-0 tables that overlap neither each other
// nor level 1 move there unchanged; otherwise only the level-1 tables their
// span touches are merged with them; past 16 level-1 tables everything at
// levels 0 and 1 is merged into one again.
TEST_F(LsmCompaction, Level0TablesMoveOrMergeWithWhatTheyOverlap) {
  ZLevelDBOptions o;
  o.level0FileTrigger = 2;
  ZLevelDB db;
  ASSERT_TRUE(Open(db, o));
  auto flush = [&](std::vector<std::pair<std::string, std::string>> kv) {
    for (auto& p : kv) ASSERT_TRUE(Put(db, p.first, p.second));
    ASSERT_TRUE(db.Flush());
  };
  flush({{"a1", "1"}, {"a3", "3"}});  // 000002.sst
  flush({{"b1", "1"}, {"b3", "3"}});  // 000004.sst
  EXPECT_EQ(db.NumFilesAtLevel(0), 0);
  EXPECT_EQ(db.NumFilesAtLevel(1), 2);
  EXPECT_EQ(FilesWithExt(dir_, ".sst"), (std::vector<std::string>{"000002.sst", "000004.sst"}));

  flush({{"a2", "2"}});
  flush({{"a3", "new"}, {"a4", "4"}});  // overlaps the a-table only
  EXPECT_EQ(db.NumFilesAtLevel(0), 0);
  EXPECT_EQ(db.NumFilesAtLevel(1), 2);
  std::vector<std::string> tables = FilesWithExt(dir_, ".sst");
  EXPECT_EQ(tables.size(), 2u);
  EXPECT_EQ(std::count(tables.begin(), tables.end(), "000004.sst"), 1);  // the b-table untouched
  std::map<std::string, std::string> want{{"a1", "1"}, {"a2", "2"}, {"a3", "new"}, {"a4", "4"}, {"b1", "1"}, {"b3", "3"}};
  EXPECT_EQ(Scan(db), want);

  for (int i = 0; i < 16; i++) {
    std::string k = "z" + std::to_string(10 + i);
    flush({{k, "v"}});
    want[k] = "v";
  }
  // Two moved per merge: 2 + 14 reach the limit, the last pair merges all.
  EXPECT_EQ(db.NumFilesAtLevel(0), 0);
  EXPECT_EQ(db.NumFilesAtLevel(1), 1);
  EXPECT_EQ(FilesWithExt(dir_, ".sst").size(), 1u);
  EXPECT_EQ(Scan(db), want);
  for (auto& p : want) EXPECT_EQ(Get(db, p.first), p.second) << p.first;
  db.Close();
  ASSERT_TRUE(Open(db, o));
  EXPECT_EQ(Scan(db), want);
  EXPECT_EQ(db.NumFilesAtLevel(1), 1);
}


// A merge ends each output table at the first key past the split size (2 GiB
// of data at the default), so the store compacts into many level-1 tables
// holding everything; a later level-0 merge rewrites only those it overlaps,
// never the full-sized rest.
TEST_F(LsmCompaction, MergeOutputIsSplitIntoTablesOfBoundedSize) {
  constexpr uint64_t kSplit = 16 * 1024;
  MergeTableBytes split(kSplit);
  ZLevelDB db;
  ASSERT_TRUE(Open(db));
  std::map<std::string, std::string> model;
  char key[16];
  for (int round = 0; round < 3; round++) {
    for (int i = 0; i < 2000; i++) {
      std::snprintf(key, sizeof key, "k%04d", i);
      std::string value = std::to_string(round) + std::string(200, (char)('a' + i % 26));
      ASSERT_TRUE(Put(db, key, value));
      model[key] = value;
    }
    ASSERT_TRUE(db.Flush());
  }
  ASSERT_TRUE(db.CompactRange(nullptr, 0, nullptr, 0));
  EXPECT_EQ(db.NumFilesAtLevel(0), 0);
  EXPECT_GT(db.NumFilesAtLevel(1), 20);  // more than the level-1 cap of small tables
  std::vector<std::string> before = FilesWithExt(dir_, ".sst");
  EXPECT_EQ(before.size(), db.NumTables());
  for (const std::string& t : before) {
    // Ended past the split size before the next entry: at most one more block.
    EXPECT_LT(std::filesystem::file_size(dir_ + "/" + t), kSplit + 4096 + 2048) << t;
  }
  EXPECT_EQ(Scan(db), model);

  // Four flushes of a narrow range: the level-0 merge takes the level-1
  // tables they overlap and leaves the others as they are.
  for (int round = 0; round < 4; round++) {
    std::string k = "k0100" + std::string(round + 1, 'x');
    ASSERT_TRUE(Put(db, k, "narrow"));
    model[k] = "narrow";
    ASSERT_TRUE(db.Flush());
  }
  EXPECT_EQ(db.NumFilesAtLevel(0), 0);
  std::vector<std::string> after = FilesWithExt(dir_, ".sst");
  std::vector<std::string> kept;
  std::set_intersection(before.begin(), before.end(), after.begin(), after.end(), std::back_inserter(kept));
  EXPECT_GE(kept.size() + 2, before.size());
  EXPECT_EQ(Scan(db), model);

  // Overwrites across the whole range, merged with every level-1 table
  // (read one after another as one source).
  for (int i = 0; i < 2000; i += 7) {
    std::snprintf(key, sizeof key, "k%04d", i);
    ASSERT_TRUE(Put(db, key, "again"));
    model[key] = "again";
  }
  ASSERT_TRUE(db.CompactRange(nullptr, 0, nullptr, 0));
  EXPECT_EQ(db.NumFilesAtLevel(0), 0);
  EXPECT_GT(db.NumFilesAtLevel(1), 20);
  EXPECT_EQ(Scan(db), model);
  db.Close();
  ASSERT_TRUE(Open(db));
  EXPECT_EQ(Scan(db), model);
  EXPECT_EQ(Get(db, "k1999"), model["k1999"]);
}
