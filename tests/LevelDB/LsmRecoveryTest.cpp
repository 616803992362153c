// What the store does with a folder it cannot fully trust: a lost, damaged or
// mismatched manifest, a full disk, a table a merge cannot read. Whatever it
// finds, it never deletes what may hold data, and no count of logs or tables
// shuts it out of its own writes.
#include <functional>

#include "LsmTestUtil.h"
#include "ZClasses/LevelDB/ZLsmBytes.h"
#include "ZClasses/LevelDB/ZMemEntry.h"
#include "ZClasses/LevelDB/ZRecordLog.h"
#include "ZClasses/Platform/ZPlatformFile.h"

using namespace zulvar;
using namespace lsmtest;
namespace fs = std::filesystem;

namespace {

using LsmRecovery = StoreTest;

// The room of the injected full disk, given back however the test ends.
struct WriteRoom {
  explicit WriteRoom(int64_t room) { SetFileWriteRoomForTest(room); }
  ~WriteRoom() { SetFileWriteRoomForTest(-1); }
  void Set(int64_t room) { SetFileWriteRoomForTest(room); }
};

std::string Copy(const std::string& from, const std::string& to) {
  fs::remove_all(to);
  fs::copy(from, to);
  return to;
}

// The manifest in version 1 (no checksum), so that damage reaches the checks
// of its numbers.
std::string Unchecked(std::string m) {
  m.resize(m.size() - 4);
  LsmStore32((uint8_t*)&m[4], 1);
  return m;
}

// The manifest in the headerless form of older stores (every table at level
// 0), from version 1.
std::string Headerless(const std::string& v1) {
  std::string m = v1.substr(8, 28);
  for (size_t at = 36; at + 12 <= v1.size(); at += 12) m += v1.substr(at, 8);
  return m;
}

std::map<std::string, std::string> Model() {
  std::map<std::string, std::string> m;
  for (int i = 0; i < 10; i++) m["a" + std::to_string(i)] = "first-" + std::to_string(i);
  for (int i = 0; i < 10; i++) m["b" + std::to_string(i)] = "second-" + std::to_string(i);
  for (int i = 0; i < 3; i++) m["c" + std::to_string(i)] = "log-only-" + std::to_string(i);
  return m;
}

}  // namespace

// Copies and damage of one store: two tables, three writes only in the log.
// Each is refused with the folder left byte for byte as it was; put back
// whole, each opens with every write.
TEST_F(LsmRecovery, DamagedAndHalfCopiedFoldersAreRefusedWithEveryFileKept) {
  const std::map<std::string, std::string> model = Model();
  const std::string live = dir_ + "_live";
  {
    ZLevelDB db;
    ASSERT_TRUE(Open(db));
    for (const auto& kv : model) {
      if (kv.first[0] == 'c') continue;
      ASSERT_TRUE(Put(db, kv.first, kv.second));
      if (kv.first == "a9" || kv.first == "b9") ASSERT_TRUE(db.Flush());  // 000002.sst, 000004.sst
    }
    for (int i = 0; i < 3; i++) ASSERT_TRUE(Put(db, "c" + std::to_string(i), model.at("c" + std::to_string(i))));
    Copy(dir_, live);  // taken while open: the c writes are only in 000005.log
    ASSERT_TRUE(db.CompactRange(nullptr, 0, nullptr, 0));  // 2 and 4 merged away
  }
  ASSERT_EQ(Files(live), (std::vector<std::string>{"000002.sst", "000004.sst", "000005.log", "LOCK", "MANIFEST"}));
  const std::string manifest = ztest::ReadFile(live + "/MANIFEST");
  ASSERT_EQ(manifest.size(), 40u + 2 * 12);
  const std::string v1 = Unchecked(manifest);
  const std::string headerless = Headerless(v1);
  auto withManifest = [](const std::string& m) {
    return [m](const std::string& d) { ASSERT_TRUE(ztest::WriteFile(d + "/MANIFEST", m)); };
  };
  auto flipped = [&](const std::string& m, size_t offset, uint8_t mask) {
    std::string f = m;
    f[offset] ^= (char)mask;
    return withManifest(f);
  };
  const char* mismatch = "manifest load failed: MANIFEST damaged (checksum mismatch)";
  const char* pastCounter = "manifest load failed: MANIFEST damaged (file numbers past its counter)";
  struct Case {
    const char* what;
    std::function<void(const std::string&)> damage;
    std::string from;  // the folder the copy starts from
    std::string error;
  } cases[] = {
      {"no MANIFEST beside the tables", [](const std::string& d) { fs::remove(d + "/MANIFEST"); }, live,
       "manifest missing beside its tables, nothing was changed (000002.sst, 000004.sst)"},
      {"a named table missing", [](const std::string& d) { fs::remove(d + "/000004.sst"); }, live,
       "manifest names missing tables, nothing was changed (000004.sst)"},
      {"a renamed table", [](const std::string& d) { fs::rename(d + "/000002.sst", d + "/000099.sst"); }, live,
       "manifest names missing tables, nothing was changed (000002.sst)"},
      // A copy taken while a merge committed: its tables, the manifest before it.
      {"the manifest from before a merge", withManifest(manifest), dir_,
       "manifest names missing tables, nothing was changed (000004.sst, 000002.sst)"},
      {"next file number flipped", flipped(manifest, 8, 0x02), live, mismatch},
      {"log number flipped", flipped(manifest, 16, 0x04), live, mismatch},
      {"a table number flipped", flipped(manifest, 36, 0x01), live, mismatch},
      {"a level flipped", flipped(manifest, 44, 0x01), live, mismatch},
      {"last sequence flipped", flipped(manifest, 24, 0x10), live, mismatch},
      {"the checksum flipped", flipped(manifest, 61, 0x80), live, mismatch},
      // Without a checksum (version 1), the numbers are checked instead.
      {"v1: next file number below a table", flipped(v1, 8, 0x02), live, pastCounter},  // 6 -> 4
      {"v1: log number past the counter", flipped(v1, 16, 0x02), live, pastCounter},  // 5 -> 7
      {"v1: log number of a table", flipped(v1, 16, 0x01), live, "manifest load failed"},  // 5 -> 4
      {"v1: log number past the logs", withManifest([&] {
         std::string m = v1;
         m[8] = 9;  // counter 9, log number 7: no such log, and 000005.log older
         m[16] = 7;
         return m;
       }()),
       live, "manifest log number names no log, nothing was changed"},
      {"v1: a table number flipped", flipped(v1, 48, 0x01), live,  // 2 -> 3
       "manifest names missing tables, nothing was changed (000003.sst)"},
      {"v1: a level past the last", flipped(v1, 44, 0x80), live, "manifest load failed"},
      // The headerless form may be longer than its entries: a count that
      // names fewer tables leaves the others listed after it.
      {"headerless: the count flipped down", flipped(headerless, 24, 0x02), live,  // 2 -> 0
       "manifest load failed: MANIFEST damaged (tables listed past its count)"},
      {"headerless: a table number flipped", flipped(headerless, 28, 0x08), live,  // 4 -> 12
       "manifest names missing tables, nothing was changed (000012.sst)"},
  };
  const std::string d = dir_ + "_case";
  for (const Case& c : cases) {
    Copy(c.from, d);
    c.damage(d);
    const std::map<std::string, std::string> before = Contents(d);
    ZLevelDB db;
    EXPECT_FALSE(db.Open(d.c_str(), nullptr)) << c.what;
    EXPECT_EQ(db.LastError().Data(), c.error) << c.what;
    EXPECT_EQ(Contents(d), before) << c.what;
  }

  // Every bit of the manifest, each flip on a fresh copy: refused untouched,
  // or (version 1, where no check sees it) opened with nothing lost; put
  // back, every copy is the whole store again.
  for (const std::string* m : {&manifest, &v1, &headerless}) {
    for (size_t bit = 0; bit < m->size() * 8; bit++) {
      std::string where = (m == &headerless ? "headerless" : "version " + std::to_string((*m)[4])) + " bit " +
                          std::to_string(bit);
      Copy(live, d);
      std::string f = *m;
      f[bit / 8] ^= (char)(1 << (bit % 8));
      ASSERT_TRUE(ztest::WriteFile(d + "/MANIFEST", f));
      const std::map<std::string, std::string> before = Contents(d);
      ZLevelDB db;
      if (db.Open(d.c_str(), nullptr)) {
        // Damage no check sees (a counter raised, a level changed): nothing
        // is lost now, nor after the store rewrote its manifest.
        EXPECT_NE(m, &manifest) << where << ": a damaged checked manifest opened";
        for (const auto& kv : model) ASSERT_EQ(Get(db, kv.first), kv.second) << where;
        db.Close();
      } else {
        ASSERT_EQ(Contents(d), before) << where;
        ASSERT_TRUE(ztest::WriteFile(d + "/MANIFEST", *m));
      }
      ASSERT_TRUE(db.Open(d.c_str(), nullptr)) << where << ": " << db.LastError().Data();
      for (const auto& kv : model) ASSERT_EQ(Get(db, kv.first), kv.second) << where;
    }
  }

  // Whole, the copy opens; and, with version 1 read, its next write is checked.
  Copy(live, d);
  ASSERT_TRUE(ztest::WriteFile(d + "/MANIFEST", v1));
  {
    ZLevelDB db;
    ASSERT_TRUE(db.Open(d.c_str(), nullptr)) << db.LastError().Data();
    EXPECT_EQ(Scan(db), model);
  }
  EXPECT_EQ(ztest::ReadFile(d + "/MANIFEST").size() % 12, 4u);
  ztest::RemoveTree(d);
  ztest::RemoveTree(live);
}

// A copy whose manifest is newer than one of its tables (cut short while the
// merge wrote it, or by a sync tool that stopped): the open keeps the tables
// and the log the merge replaced, and reads of the cut table say so. Put back
// whole, the store opens with every write and only then drops them.
TEST_F(LsmRecovery, ACutShortTableKeepsWhatItReplaced) {
  const std::map<std::string, std::string> model = Model();
  const std::string before = dir_ + "_before";
  {
    ZLevelDB db;
    ASSERT_TRUE(Open(db));
    for (const auto& kv : model) {
      ASSERT_TRUE(Put(db, kv.first, kv.second));
      if (kv.first == "a9" || kv.first == "b9" || kv.first == "c2") {
        ASSERT_TRUE(db.Flush());
      }
    }
    Copy(dir_, before);  // three tables
    ASSERT_TRUE(db.CompactRange(nullptr, 0, nullptr, 0));
  }
  const std::vector<std::string> merged = FilesWithExt(dir_, ".sst");
  ASSERT_EQ(merged.size(), 1u);
  const std::string whole = ztest::ReadFile(dir_ + "/" + merged[0]);
  const std::string d = Copy(before, dir_ + "_case");
  ASSERT_TRUE(ztest::WriteFile(d + "/MANIFEST", ztest::ReadFile(dir_ + "/MANIFEST")));
  ASSERT_TRUE(ztest::WriteFile(d + "/" + merged[0], whole.substr(0, whole.size() / 2)));
  const std::vector<std::string> kept = Files(d);
  {
    ZLevelDB db;
    ASSERT_TRUE(db.Open(d.c_str(), nullptr)) << db.LastError().Data();
    EXPECT_EQ(Get(db, "a1"), "<none>");
    EXPECT_TRUE(db.LastReadFailed());
    EXPECT_EQ(db.LastError().Data(), "table unreadable: " + merged[0]);
  }
  std::vector<std::string> after = Files(d);
  for (const std::string& f : kept) {
    if (f != "MANIFEST") {
      EXPECT_NE(std::find(after.begin(), after.end(), f), after.end()) << f;
    }
  }
  ASSERT_TRUE(ztest::WriteFile(d + "/" + merged[0], whole));
  {
    ZLevelDB db;
    ASSERT_TRUE(db.Open(d.c_str(), nullptr)) << db.LastError().Data();
    EXPECT_EQ(Scan(db), model);
  }
  EXPECT_EQ(FilesWithExt(d, ".sst"), merged);
  ztest::RemoveTree(d);
  ztest::RemoveTree(before);
}

// A folder that merely looks like a store's is no store: nothing is written
// into it, not even LOCK.
TEST_F(LsmRecovery, FoldersThatOnlyLookLikeAStoreAreLeftAlone) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> files;
    std::string error;
  } cases[] = {
      {"a program's dated log", {{"20261225.log", "09:00 started\n"}},
       "dir holds files that are not a store's (20261225.log)"},
      {"a young log beside a user's file", {{"000001.log", ""}, {"notes.txt", "mine"}},
       "dir holds files that are not a store's (notes.txt)"},
      {"a table of seven digits", {{"1234567.sst", "ZSST"}}, "dir holds files that are not a store's (1234567.sst)"},
      {"a table and its log, no manifest", {{"000002.sst", "ZSST"}, {"000001.log", ""}, {"MANIFEST.tmp", "ZMAN"}},
       "manifest missing beside its tables, nothing was changed (000002.sst)"},
  };
  for (const Case& c : cases) {
    ztest::RemoveTree(dir_);
    fs::create_directories(dir_);
    for (const auto& f : c.files) ASSERT_TRUE(ztest::WriteFile(dir_ + "/" + f.first, f.second));
    const std::map<std::string, std::string> before = Contents(dir_);
    EXPECT_EQ(ZLevelDB::IsStoreFolder(dir_.c_str()), c.error.rfind("manifest missing", 0) == 0) << c.what;
    ZLevelDB db;
    EXPECT_FALSE(Open(db)) << c.what;
    EXPECT_EQ(db.LastError().Data(), c.error) << c.what;
    EXPECT_EQ(Contents(dir_), before) << c.what;
  }
}

// A full disk: writes and flushes are refused while it lasts, no session
// leaves a log behind, and once there is room every write that was
// acknowledged is there.
TEST_F(LsmRecovery, AFullDiskLeavesNoLogsAndLosesNoAcknowledgedWrite) {
  const std::string value(300 * 1024, 'v');
  std::map<std::string, std::string> acked;
  std::vector<std::string> refused;
  ZLevelDBOptions o;
  o.writeBufferSize = 1 << 20;
  WriteRoom room(-1);
  for (int s = 0; s < 60; s++) {
    // A few sessions with room, then a disk where a write's log record fits
    // and its table does not, or where nothing fits at all.
    if (s >= 4) room.Set(s % 3 == 0 ? 0 : (int64_t)value.size() + 1024);
    const std::string key = "k" + std::to_string(100 + s);
    const std::string v = std::to_string(s) + value;
    const size_t logsBefore = fs::exists(dir_) ? FilesWithExt(dir_, ".log").size() : 0;
    ZLevelDB db;
    ASSERT_TRUE(Open(db, o)) << s << ": " << db.LastError().Data();
    bool put = Put(db, key, v);
    if (put) {
      acked[key] = v;  // in a log: the next open replays it
      if (s >= 4) EXPECT_FALSE(db.Flush()) << s;
    } else {
      EXPECT_FALSE(db.LastError().IsEmpty());
      refused.push_back(key);
    }
    db.Close();
    room.Set(-1);
    // A refused write leaves no log; an acknowledged one may need its own
    // while the older logs wait for room to be folded.
    if (!put) ASSERT_LE(FilesWithExt(dir_, ".log").size(), logsBefore) << s;
  }
  ASSERT_FALSE(refused.empty());
  ZLevelDB db;
  ASSERT_TRUE(Open(db, o)) << db.LastError().Data();
  for (const auto& kv : acked) ASSERT_EQ(Get(db, kv.first), kv.second) << kv.first;
  for (const std::string& k : refused) EXPECT_EQ(Get(db, k), "<none>") << k;
  EXPECT_GE(db.NumTables(), 1u);  // the replayed writes were folded into tables
  db.Close();
  EXPECT_EQ(FilesWithExt(dir_, ".log").size(), 1u);
}

// Logs beyond any number a crash leaves (as a store of an earlier version
// left after many refused flushes): every one is replayed, folded into a
// table when there is room, and kept as they are when there is none.
TEST_F(LsmRecovery, AnyNumberOfLogsIsReplayedAndFolded) {
  {
    ZLevelDB db;
    ASSERT_TRUE(Open(db));  // MANIFEST naming 000001.log
  }
  constexpr int kLogs = 150;
  for (int i = 0; i < kLogs; i++) {
    char name[32];
    std::snprintf(name, sizeof name, "/%06d.log", 1 + 2 * i);
    ZRecordLog log;
    ASSERT_TRUE(log.Open((dir_ + name).c_str(), true));
    std::string key = "key" + std::to_string(i);
    std::string value = "value" + std::to_string(i);
    uint8_t head[kWalSingleHeader];
    EncodeWalHead(head, (uint32_t)key.size(), (uint32_t)value.size(), kLsmTypeValue, 1 + (uint64_t)i);
    const uint8_t* parts[3] = {head, (const uint8_t*)key.data(), (const uint8_t*)value.data()};
    uint32_t lengths[3] = {kWalSingleHeader, (uint32_t)key.size(), (uint32_t)value.size()};
    ASSERT_TRUE(log.AppendParts(parts, lengths, 3));
    log.Close();
  }
  auto expectAll = [&](ZLevelDB& db) {
    for (int i = 0; i < kLogs; i++) ASSERT_EQ(Get(db, "key" + std::to_string(i)), "value" + std::to_string(i)) << i;
  };
  {
    WriteRoom none(0);
    ZLevelDB db;
    ASSERT_TRUE(Open(db)) << db.LastError().Data();
    expectAll(db);
    EXPECT_FALSE(Put(db, "more", "x"));
    db.Close();
    EXPECT_EQ(FilesWithExt(dir_, ".log").size(), (size_t)kLogs);
  }
  ZLevelDB db;
  ASSERT_TRUE(Open(db)) << db.LastError().Data();
  EXPECT_EQ(FilesWithExt(dir_, ".log").size(), 1u);
  EXPECT_EQ(db.NumTables(), 1u);
  expectAll(db);
  ASSERT_TRUE(Put(db, "more", "x"));
  db.Close();
  ASSERT_TRUE(Open(db));
  expectAll(db);
  EXPECT_EQ(Get(db, "more"), "x");
}

// A table with a data block that fails its check, then many one-write
// sessions whose keys fall in its range: every flush is acknowledged, the
// merges go around the table (and say which), the table count stays small,
// and every key outside the damaged block stays readable.
TEST_F(LsmRecovery, ADamagedTableThenManySessions) {
  const std::string value(100, 'd');
  {
    ZLevelDB db;
    ASSERT_TRUE(Open(db));
    for (int i = 0; i < 200; i++) {
      char key[16];
      std::snprintf(key, sizeof key, "d%03d", i);
      ASSERT_TRUE(Put(db, key, value));
    }
  }  // 000002.sst, several blocks
  std::string table = ztest::ReadFile(dir_ + "/000002.sst");
  table[40] ^= 0x20;  // inside the first data block
  ASSERT_TRUE(ztest::WriteFile(dir_ + "/000002.sst", table));
  int told = 0;
  for (int s = 0; s < 150; s++) {
    char key[16];
    std::snprintf(key, sizeof key, "d%03dn", s);
    ZLevelDB db;
    ASSERT_TRUE(Open(db)) << s << ": " << db.LastError().Data();
    ASSERT_TRUE(Put(db, key, "new" + std::to_string(s)));
    ASSERT_TRUE(db.Flush()) << s << ": " << db.LastError().Data();
    ZString problem = db.LastMergeError();
    if (!problem.IsEmpty()) {
      told++;
      EXPECT_STREQ(problem.Data(), "table unreadable: 000002.sst");
    }
    ASSERT_LE(db.NumTables(), 8u) << s;
    db.Close();
    ASSERT_LE(FilesWithExt(dir_, ".log").size(), 1u) << s;
  }
  EXPECT_GT(told, 0);
  ZLevelDB db;
  ASSERT_TRUE(Open(db));
  for (int s = 0; s < 150; s++) {
    char key[16];
    std::snprintf(key, sizeof key, "d%03dn", s);
    ASSERT_EQ(Get(db, key), "new" + std::to_string(s)) << key;
  }
  EXPECT_EQ(Get(db, "d199"), value);  // in an undamaged block of the damaged table
  EXPECT_FALSE(db.LastReadFailed());
  EXPECT_EQ(Get(db, "d000"), "<none>");  // in the damaged block: said so, never "not found"
  EXPECT_TRUE(db.LastReadFailed());
  EXPECT_FALSE(db.CompactRange(nullptr, 0, nullptr, 0));
  EXPECT_STREQ(db.LastError().Data(), "table unreadable: 000002.sst");
  EXPECT_TRUE(fs::exists(dir_ + "/000002.sst"));
}

// Sessions that each close before a merge ran fill the table list to its
// limit; the close-time flush then merges to make room instead of being
// refused (which left a log per session until opens were refused).
TEST_F(LsmRecovery, SessionsClosingBeforeTheirMergeNeverFillTheStore) {
  ZLevelDBOptions o;
  o.level0FileTrigger = 100000;  // no merge but the one the limit needs
  {
    ZLevelDB db;
    ASSERT_TRUE(Open(db, o));
    ASSERT_TRUE(Put(db, "t", "x"));
  }
  // 1023 level-0 tables of the one write, as 1023 sessions leave them.
  const std::string table = ztest::ReadFile(dir_ + "/000002.sst");
  std::string m(40 + 12 * 1023, '\0');
  uint8_t* p = (uint8_t*)m.data();
  std::memcpy(p, "ZMAN", 4);
  LsmStore32(p + 4, 2);
  LsmStore64(p + 8, 5000);
  LsmStore64(p + 16, 3);
  LsmStore64(p + 24, 1);
  LsmStore32(p + 32, 1023);
  for (uint32_t i = 0; i < 1023; i++) {
    ASSERT_TRUE(ztest::WriteFile(dir_ + "/00" + std::to_string(3000 + i) + ".sst", table));
    LsmStore64(p + 36 + 12 * i, 3000 + i);
  }
  ResealManifest(&m);
  ASSERT_TRUE(ztest::WriteFile(dir_ + "/MANIFEST", m));
  for (int s = 0; s < 3; s++) {
    ZLevelDB db;
    ASSERT_TRUE(Open(db, o)) << s << ": " << db.LastError().Data();
    ASSERT_TRUE(Put(db, "s" + std::to_string(s), "v" + std::to_string(s)));
    db.Close();
    EXPECT_EQ(FilesWithExt(dir_, ".log").size(), 1u) << s;
  }
  ZLevelDB db;
  ASSERT_TRUE(Open(db, o));
  EXPECT_LT(db.NumTables(), 8u);
  EXPECT_EQ(Get(db, "t"), "x");
  for (int s = 0; s < 3; s++) EXPECT_EQ(Get(db, "s" + std::to_string(s)), "v" + std::to_string(s));
}

// A table whose header counts read low or high (a copy taken while a merge
// wrote it, before its counts were patched, or damage to those bytes): each
// get answers its value or that the table is unreadable, never "not found";
// a whole scan shows every key or fails naming the table; a merge refuses
// it; nothing in the folder changes. The compacted table has a filter and
// the small one few blocks, so their opens see every edit; the large one
// has neither, so a lowered or raised entry count there is seen once a scan
// or a merge has read it all, and from then on every read of it is refused.
TEST_F(LsmRecovery, HeaderCountEditsNeverReadATableShort) {
  std::map<std::string, std::string> model;
  {
    ZLevelDB db;
    ASSERT_TRUE(Open(db));
    for (int i = 0; i < 400; i++) {
      char key[16];
      std::snprintf(key, sizeof key, "user:%03d", i);
      model[key] = std::string(40, (char)('a' + i % 26)) + std::to_string(i);
      ASSERT_TRUE(Put(db, key, model[key]));
    }
    ASSERT_TRUE(db.CompactRange(nullptr, 0, nullptr, 0));
    for (int i = 0; i < 5; i++) model["zz" + std::to_string(i)] = "small-" + std::to_string(i);
    model["user:007"] = "newer";  // its older version stays in the compacted table
    for (const char* k : {"zz0", "zz1", "zz2", "zz3", "zz4", "user:007"}) ASSERT_TRUE(Put(db, k, model[k]));
    ASSERT_TRUE(db.Flush());
    for (int i = 0; i < 8; i++) {
      model["zy" + std::to_string(i)] = std::string(10000, (char)('A' + i));
      ASSERT_TRUE(Put(db, "zy" + std::to_string(i), model["zy" + std::to_string(i)]));
    }
    ASSERT_TRUE(db.Flush());
  }
  const std::vector<std::string> tables = FilesWithExt(dir_, ".sst");
  ASSERT_EQ(tables.size(), 3u);
  const char* probe[] = {"user:100", "zz0", "zy0"};  // a key whose only version is in each
  const std::string pristine = dir_ + "_pristine";
  Copy(dir_, pristine);

  struct Edit {
    std::string what;
    size_t at;  // 4 entry count, 8 block count
    uint32_t mask;  // bits flipped; 0 sets the count to 0
  };
  std::vector<Edit> edits = {{"entry count zeroed", 4, 0}, {"block count zeroed", 8, 0}};
  for (size_t at : {4, 8}) {
    for (int bit = 0; bit < 32; bit++) {
      edits.push_back({(at == 4 ? "entry count bit " : "block count bit ") + std::to_string(bit), at, 1u << bit});
    }
  }
  const std::string d = dir_ + "_case";
  int seenOnlyByScan = 0;
  for (size_t which = 0; which < tables.size(); which++) {
    const std::string& table = tables[which];
    const std::string unreadable = "table unreadable: " + table;
    for (const Edit& e : edits) {
      const std::string where = table + ", " + e.what;
      Copy(pristine, d);
      std::string bytes = ztest::ReadFile(d + "/" + table);
      uint32_t count = LsmLoad32((const uint8_t*)&bytes[e.at]);
      LsmStore32((uint8_t*)&bytes[e.at], e.mask == 0 ? 0 : count ^ e.mask);
      ASSERT_TRUE(ztest::WriteFile(d + "/" + table, bytes));
      const std::map<std::string, std::string> before = Contents(d);
      {
        ZLevelDB db;
        ASSERT_TRUE(db.Open(d.c_str(), nullptr)) << where << ": " << db.LastError().Data();
        const bool seenAtOpen = !db.UnreadableTable().IsEmpty();
        if (which < 2 || e.at == 8) EXPECT_TRUE(seenAtOpen) << where;
        if (seenAtOpen) EXPECT_EQ(db.UnreadableTable().Data(), unreadable) << where;
        else seenOnlyByScan++;
        for (const auto& kv : model) {
          std::string v = Get(db, kv.first);
          if (v == "<none>") {
            ASSERT_TRUE(db.LastReadFailed()) << where << ": " << kv.first << " read as missing";
            ASSERT_EQ(db.LastError().Data(), unreadable) << where;
          } else {
            ASSERT_EQ(v, kv.second) << where << ": " << kv.first;
          }
        }
        ZLevelDBIterator* it = db.NewIterator();
        ASSERT_NE(it, nullptr);
        std::map<std::string, std::string> seen;
        for (it->SeekToFirst(); it->Valid(); it->Next()) seen[S(it->Key())] = S(it->Value());
        // Every edit changes the count, so a whole scan sees it; after that
        // the table is refused for every read, as the merge will refuse it.
        EXPECT_TRUE(it->Failed()) << where;
        EXPECT_EQ(it->FailedTable(), std::stoull(table)) << where;
        delete it;
        EXPECT_EQ(Get(db, probe[which]), "<none>") << where;
        EXPECT_EQ(db.LastError().Data(), unreadable) << where;
        EXPECT_EQ(db.UnreadableTable().Data(), unreadable) << where;
      }
      ASSERT_EQ(Contents(d), before) << where;
      {
        ZLevelDB db;
        ASSERT_TRUE(db.Open(d.c_str(), nullptr)) << where;
        EXPECT_FALSE(db.CompactRange(nullptr, 0, nullptr, 0)) << where;
        EXPECT_EQ(db.LastError().Data(), unreadable) << where;
        EXPECT_EQ(db.LastMergeError().Data(), unreadable) << where;
        EXPECT_EQ(Get(db, probe[which]), "<none>") << where;
        EXPECT_EQ(db.LastError().Data(), unreadable) << where;
      }
      // A merge that read the whole table before it saw the count spent a
      // file number on the output it then dropped: the manifest's next
      // number may have moved on, nothing else of it.
      std::map<std::string, std::string> after = Contents(d);
      for (const auto& f : before) {
        if (f.first != "MANIFEST") EXPECT_EQ(after[f.first], f.second) << where << ": " << f.first;
      }
      const std::string& m0 = before.at("MANIFEST");
      const std::string& m1 = after["MANIFEST"];
      ASSERT_EQ(m1.size(), m0.size()) << where;
      EXPECT_EQ(m1.substr(16, m1.size() - 20), m0.substr(16, m0.size() - 20)) << where;
      EXPECT_EQ(after.size(), before.size()) << where;
    }
  }
  EXPECT_GT(seenOnlyByScan, 0);
  // The edits undone, the store reads whole again.
  Copy(pristine, d);
  ZLevelDB db;
  ASSERT_TRUE(db.Open(d.c_str(), nullptr));
  EXPECT_TRUE(db.UnreadableTable().IsEmpty());
  EXPECT_EQ(Scan(db), model);
  db.Close();
  ztest::RemoveTree(d);
  ztest::RemoveTree(pristine);
}
