// What a damaged table costs: only the keys it may hold. A get of a key
// outside the range its readable parts show reads the older tables as
// before; a key inside is refused naming the table, never "not found"; a
// scan fails only once it reaches that range. And a store with more tables
// than the process may hold open files reads whole.
#include <sys/resource.h>

#include <functional>

#include "LsmTestUtil.h"
#include "ZClasses/LevelDB/ZLevelDBEngine.h"
#include "ZClasses/LevelDB/ZLsmBytes.h"
#include "ZClasses/LevelDB/ZTableHandles.h"

using namespace zulvar;
using namespace lsmtest;
namespace fs = std::filesystem;

namespace {

using LsmDamage = StoreTest;

std::string Key(int i) {
  char k[16];
  std::snprintf(k, sizeof k, "a%03d", i);
  return k;
}

std::string Value(int i) { return std::string(40, (char)('a' + i % 26)) + std::to_string(i); }

// The keys of a table file written without compression, in order (of one
// block only when block is not -1).
std::vector<std::string> KeysOf(const std::string& t, int64_t block = -1) {
  const uint8_t* p = (const uint8_t*)t.data();
  const uint32_t blocks = LsmLoad32(p + 8);
  const uint32_t indexOffset = LsmLoad32(p + t.size() - 8);
  const size_t offsets = t.size() - 16 - 4 * (size_t)blocks;
  std::vector<std::string> keys;
  for (uint32_t b = 0; b < blocks; b++) {
    if (block != -1 && b != block) continue;
    const uint8_t* e = p + indexOffset + LsmLoad32(p + offsets + 4 * b);
    uint32_t at = LsmLoad32(e);
    const uint32_t end = at + LsmLoad32(e + 4) - 4;
    while (at < end) {
      uint32_t k = LsmLoad32(p + at), v = LsmLoad32(p + at + 4);
      keys.emplace_back((const char*)p + at + 17, k);
      at += 17 + k + v;
    }
  }
  return keys;
}

}  // namespace

// The application's usual store: merged tables (level 1, split in three),
// then a one-entry table of a later session. One table damaged at a time (a
// block byte, a count bit), then reopened, so that every range comes from
// the files.
TEST_F(LsmDamage, ADamagedTableCostsOnlyTheKeysItMayHold) {
  std::vector<std::string> merged;
  {
    MergeTableBytes split(9000);
    ZLevelDB db;
    ASSERT_TRUE(Open(db));
    for (int i = 0; i < 400; i++) ASSERT_TRUE(Put(db, Key(i), Value(i)));
    ASSERT_TRUE(db.CompactRange(nullptr, 0, nullptr, 0));
    merged = FilesWithExt(dir_, ".sst");
    ASSERT_GE(merged.size(), 3u);
    ASSERT_TRUE(Put(db, "zz", "1"));
  }
  std::vector<std::string> all = FilesWithExt(dir_, ".sst");
  ASSERT_EQ(all.size(), merged.size() + 1);
  const std::string small = all.back();
  ASSERT_EQ(fs::file_size(dir_ + "/" + small), 70u);
  const std::string middle = merged[1];
  const std::vector<std::string> middleKeys = KeysOf(ztest::ReadFile(dir_ + "/" + middle));
  ASSERT_GE(middleKeys.size(), 30u);
  const std::string lastBefore = Key(std::stoi(middleKeys.front().substr(1)) - 1);
  const std::string firstAfter = Key(std::stoi(middleKeys.back().substr(1)) + 1);

  struct Case {
    const char* what;
    std::string table;
    std::function<void(std::string*)> damage;
    std::vector<std::string> inside;  // refused naming the table
    std::map<std::string, std::string> outside;  // read as if nothing happened ("<none>": not found)
    bool refusedAtOpen = true;  // else only its damaged block fails
  };
  auto flipAt = [](size_t at, int mask) { return [=](std::string* t) { (*t)[at] ^= (char)mask; }; };
  std::map<std::string, std::string> older = {{Key(5), Value(5)}, {Key(77), Value(77)}, {Key(399), Value(399)}};
  std::map<std::string, std::string> olderAndAbove = older;
  olderAndAbove["zzz"] = "<none>";
  olderAndAbove["0"] = "<none>";
  const std::vector<std::string> firstBlock = KeysOf(ztest::ReadFile(dir_ + "/" + middle), 0);
  ASSERT_LT(firstBlock.size() + 10, middleKeys.size());
  const std::string afterFirstBlock = middleKeys[firstBlock.size() + 3];
  std::vector<Case> cases = {
      // The one block fails its check: the index still gives its first key.
      {"one-entry table, a block byte", small, flipAt(12 + 17, 1), {"zz", "zzz", "zzzz"}, older},
      {"one-entry table, an entry count bit", small, flipAt(4, 2), {"zz"}, olderAndAbove},
      {"one-entry table, a block count bit", small, flipAt(8, 4), {"zz"}, olderAndAbove},
      {"merged table, an entry count bit",
       middle,
       flipAt(4, 1),
       {middleKeys.front(), middleKeys[middleKeys.size() / 2], middleKeys.back()},
       {{lastBefore, Value(std::stoi(lastBefore.substr(1)))},
        {firstAfter, Value(std::stoi(firstAfter.substr(1)))},
        {Key(0), Value(0)},
        {Key(399), Value(399)},
        {"zz", "1"}}},
      {"merged table, a block count bit",
       middle,
       flipAt(8, 1),
       {middleKeys.front(), middleKeys.back()},
       {{lastBefore, Value(std::stoi(lastBefore.substr(1)))}, {firstAfter, Value(std::stoi(firstAfter.substr(1)))}}},
      // A merged table's filter vouches for its counts: it opens, and only
      // the block that fails its check is lost.
      {"merged table, a byte of its first block",
       middle,
       flipAt(12 + 20, 1),
       {firstBlock.front(), firstBlock.back()},
       {{lastBefore, Value(std::stoi(lastBefore.substr(1)))},
        {afterFirstBlock, Value(std::stoi(afterFirstBlock.substr(1)))},
        {firstAfter, Value(std::stoi(firstAfter.substr(1)))},
        {"zz", "1"}},
       false},
  };
  const std::string pristine = dir_ + "_pristine";
  fs::copy(dir_, pristine);
  for (const Case& c : cases) {
    fs::remove_all(dir_);
    fs::copy(pristine, dir_);
    std::string bytes = ztest::ReadFile(dir_ + "/" + c.table);
    c.damage(&bytes);
    ASSERT_TRUE(ztest::WriteFile(dir_ + "/" + c.table, bytes));
    const std::string unreadable = "table unreadable: " + c.table;
    ZLevelDB db;
    ASSERT_TRUE(Open(db)) << c.what;
    EXPECT_EQ(db.UnreadableTable().Data(), c.refusedAtOpen ? unreadable : std::string()) << c.what;
    for (const std::string& k : c.inside) {
      EXPECT_EQ(Get(db, k), "<none>") << c.what << ": " << k;
      EXPECT_TRUE(db.LastReadFailed()) << c.what << ": " << k << " read as missing";
      EXPECT_EQ(db.LastError().Data(), unreadable) << c.what << ": " << k;
    }
    for (const auto& kv : c.outside) {
      EXPECT_EQ(Get(db, kv.first), kv.second) << c.what << ": " << kv.first;
      EXPECT_FALSE(db.LastReadFailed()) << c.what << ": " << kv.first;
    }
    // A whole scan reaches the table's range and fails naming it; a scan
    // of keys below it reads them all.
    ZLevelDBIterator* it = db.NewIterator();
    ASSERT_NE(it, nullptr);
    for (it->SeekToFirst(); it->Valid(); it->Next()) {
    }
    EXPECT_TRUE(it->Failed()) << c.what;
    EXPECT_EQ(it->FailedTable(), std::stoull(c.table)) << c.what;
    delete it;
    const std::string below = c.table == small ? "b" : middleKeys.front();
    it = db.NewIterator();
    ASSERT_NE(it, nullptr);
    it->SetLimit(B(below));
    int seen = 0;
    for (it->SeekToFirst(); it->Valid(); it->Next()) {
      ASSERT_EQ(S(it->Value()), Value(std::stoi(S(it->Key()).substr(1)))) << c.what;
      seen++;
    }
    EXPECT_FALSE(it->Failed()) << c.what;
    EXPECT_EQ(seen, c.table == small ? 400 : std::stoi(middleKeys.front().substr(1))) << c.what;
    delete it;
    // A scan from past a bounded range reads the rest.
    if (c.table == middle && c.outside.count(firstAfter) != 0) {
      it = db.NewIterator();
      ASSERT_NE(it, nullptr);
      it->SetLimit(B("b"));
      seen = 0;
      for (it->Seek(B(firstAfter)); it->Valid(); it->Next()) seen++;
      EXPECT_FALSE(it->Failed()) << c.what;
      EXPECT_EQ(seen, 400 - std::stoi(firstAfter.substr(1))) << c.what;
      delete it;
    }
  }
  fs::remove_all(pristine);
}

// Writes after the damage go on, and every key the damaged table cannot
// hold stays readable after many more sessions and their merges.
TEST_F(LsmDamage, LaterSessionsAroundADamagedSmallTable) {
  {
    ZLevelDB db;
    ASSERT_TRUE(Open(db));
    for (int i = 0; i < 300; i++) ASSERT_TRUE(Put(db, Key(i), Value(i)));
    ASSERT_TRUE(db.CompactRange(nullptr, 0, nullptr, 0));
  }
  for (const char* k : {"m1", "m2", "m3"}) {
    ZLevelDB db;
    ASSERT_TRUE(Open(db));
    ASSERT_TRUE(Put(db, k, "new"));
  }
  std::vector<std::string> tables = FilesWithExt(dir_, ".sst");
  ASSERT_EQ(tables.size(), 4u);
  const std::string damaged = tables[2];  // the one of "m2"
  std::string bytes = ztest::ReadFile(dir_ + "/" + damaged);
  bytes[12 + 17] ^= 0x10;
  ASSERT_TRUE(ztest::WriteFile(dir_ + "/" + damaged, bytes));
  for (int s = 0; s < 40; s++) {
    ZLevelDB db;
    ASSERT_TRUE(Open(db)) << s;
    ASSERT_TRUE(Put(db, "n" + std::to_string(s), "later"));
    ASSERT_TRUE(db.Flush()) << s;
  }
  ZLevelDB db;
  ASSERT_TRUE(Open(db));
  for (int i = 0; i < 300; i += 10) {
    EXPECT_EQ(Get(db, Key(i)), Value(i)) << i;
    EXPECT_FALSE(db.LastReadFailed());
  }
  EXPECT_EQ(Get(db, "m1"), "new");
  EXPECT_EQ(Get(db, "m2"), "<none>");
  EXPECT_STREQ(db.LastError().Data(), ("table unreadable: " + damaged).c_str());
}

// More tables than the process may hold open files: the table handles are
// a bounded set that closes the least recently used, so gets, scans, merges
// and the open's checks all read the store whole. The child lowers its
// soft limit so that nothing else of the test program is starved.
TEST_F(LsmDamage, MoreTablesThanTheOpenFilesLimit) {
  ZLevelDBOptions o;
  o.level0FileTrigger = 100000;  // every session's table stays its own
  {
    ZLevelDB db;
    ASSERT_TRUE(Open(db, o));
    for (int i = 0; i < 150; i++) {
      ASSERT_TRUE(Put(db, Key(i), Value(i)));
      ASSERT_TRUE(db.Flush());
    }
  }
  ASSERT_GE(FilesWithExt(dir_, ".sst").size(), 150u);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    rlimit low{64, 64};
    rlimit now;
    getrlimit(RLIMIT_NOFILE, &now);
    low.rlim_max = now.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &low) != 0) _exit(10);
    ZLevelDB db;
    if (!db.Open(dir_.c_str(), &o)) _exit(11);
    if (!db.UnreadableTable().IsEmpty()) _exit(12);
    for (int i = 0; i < 150; i++) {
      if (Get(db, Key(i)) != Value(i)) _exit(13);
    }
    if (ZTableHandles::OpenCount() > ZTableHandles::Capacity()) _exit(14);
    ZLevelDBIterator* it = db.NewIterator();
    int seen = 0;
    for (it->SeekToFirst(); it->Valid(); it->Next()) seen += S(it->Value()) == Value(seen) ? 1 : 0;
    const bool scanned = !it->Failed() && seen == 150;
    delete it;
    if (!scanned) _exit(15);
    if (!db.CompactRange(nullptr, 0, nullptr, 0) || db.NumTables() > 2) _exit(16);
    if (Get(db, Key(149)) != Value(149)) _exit(17);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}
