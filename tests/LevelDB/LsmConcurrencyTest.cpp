// Threads around one store: a writer whose memtable the background thread
// flushes and compacts, readers doing point lookups and scans with iterators
// that step without the store lock. Run under ThreadSanitizer as well.
#include <atomic>
#include <thread>

#include "LsmTestUtil.h"
#include "ZClasses/LevelDB/ZLsmBytes.h"
#include "ZClasses/LevelDB/ZTableHandles.h"

using namespace zulvar;
using namespace lsmtest;

using LsmConcurrency = StoreTest;

namespace {

// A handle set of its own size for one test; the limit's again after it.
struct HandleCapacity {
  explicit HandleCapacity(uint32_t n) { ZTableHandles::SetCapacityForTest(n); }
  ~HandleCapacity() { ZTableHandles::SetCapacityForTest(0); }
};

}  // namespace

// Run twice: with the table handles the limit allows, and with a set of two
// handles, which the lookups, the scans and the merges keep closing and
// reopening under one another.
class LsmConcurrencyHandles : public StoreTest, public ::testing::WithParamInterface<uint32_t> {};

INSTANTIATE_TEST_SUITE_P(Sets, LsmConcurrencyHandles, ::testing::Values(0u, 2u));

TEST_P(LsmConcurrencyHandles, WriterReadersAndBackgroundFlushes) {
  HandleCapacity capacity(GetParam());
  ZLevelDBOptions o;
  o.writeBufferSize = 8 * 1024;
  o.level0FileTrigger = 3;
  o.blockCacheSize = 64 * 1024;
  ZLevelDB db;
  ASSERT_TRUE(Open(db, o));
  constexpr int kKeys = 3000;
  std::atomic<int> written{0};
  std::atomic<bool> failed{false};
  std::thread writer([&] {
    for (int i = 0; i < kKeys; i++) {
      if (!Put(db, "key" + std::to_string(100000 + i), "value" + std::to_string(i))) failed = true;
      written.store(i + 1);
    }
  });
  std::thread reader([&] {
    while (written.load() < kKeys) {
      int n = written.load();
      if (n == 0) continue;
      int i = n - 1;
      if (Get(db, "key" + std::to_string(100000 + i)) != "value" + std::to_string(i)) failed = true;
    }
  });
  std::thread scanner([&] {
    int rounds = 0;
    while (written.load() < kKeys || rounds < 3) {
      int before = written.load();
      ZLevelDBIterator* it = db.NewIterator();
      int count = 0;
      std::string last;
      for (it->SeekToFirst(); it->Valid(); it->Next()) {
        std::string k = S(it->Key());
        if (!last.empty() && k <= last) failed = true;
        last = k;
        count++;
      }
      delete it;
      if (count < before) failed = true;  // everything written before the iterator is in it
      rounds++;
    }
  });
  writer.join();
  reader.join();
  scanner.join();
  EXPECT_FALSE(failed.load());
  EXPECT_GT(std::stoi(Prop(db, "leveldb.flushes")), 0);
  EXPECT_EQ(Scan(db).size(), (size_t)kKeys);
  db.Close();
  ASSERT_TRUE(Open(db, o));
  EXPECT_EQ(Scan(db).size(), (size_t)kKeys);
}

// Several writers while tables are written out and merged behind them: every
// acknowledged write is visible at once to point lookups and to iterators
// created after it, level 0 never grows past the back-pressure bound, and
// nothing is lost across a reopen.
TEST_F(LsmConcurrency, WritersSeeEveryAcknowledgedWriteWhileTablesAreWrittenOut) {
  ZLevelDBOptions o;
  o.writeBufferSize = 16 * 1024;
  o.level0FileTrigger = 2;
  ZLevelDB db;
  ASSERT_TRUE(Open(db, o));
  constexpr int kWriters = 4;
  constexpr int kPerWriter = 1000;
  auto key = [](int w, int i) { return "w" + std::to_string(w) + "-" + std::to_string(100000 + i); };
  std::atomic<int> acked[kWriters];
  for (auto& a : acked) a.store(0);
  std::atomic<int> done{0};
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; w++) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kPerWriter; i++) {
        // Each key is written twice: the second value must win everywhere.
        if (!Put(db, key(w, i), "first") || !Put(db, key(w, i), "v" + std::to_string(i))) failed = true;
        acked[w].store(i + 1);
      }
      done++;
    });
  }
  std::atomic<int> maxLevel0{0};
  threads.emplace_back([&] {
    for (unsigned n = 0; done.load() < kWriters; n++) {
      int w = (int)(n % kWriters);
      int upTo = acked[w].load();
      if (upTo == 0) continue;
      int i = (int)((n * 7919u) % (unsigned)upTo);
      if (Get(db, key(w, i)) != "v" + std::to_string(i)) failed = true;
      maxLevel0.store(std::max(maxLevel0.load(), db.NumFilesAtLevel(0)));
    }
  });
  threads.emplace_back([&] {
    while (done.load() < kWriters) {
      int before[kWriters];
      for (int w = 0; w < kWriters; w++) before[w] = acked[w].load();
      std::map<std::string, std::string> all = Scan(db);
      for (int w = 0; w < kWriters; w++) {
        for (int i = 0; i < before[w]; i++) {
          auto it = all.find(key(w, i));
          if (it == all.end() || it->second != "v" + std::to_string(i)) failed = true;
        }
      }
    }
  });
  for (std::thread& t : threads) t.join();
  EXPECT_FALSE(failed.load());
  EXPECT_LE(maxLevel0.load(), 3 * o.level0FileTrigger);
  EXPECT_GT(std::stoi(Prop(db, "leveldb.compactions")), 0);
  db.Close();
  ASSERT_TRUE(Open(db, o));
  std::map<std::string, std::string> all = Scan(db);
  EXPECT_EQ(all.size(), (size_t)(kWriters * kPerWriter));
  for (int w = 0; w < kWriters; w++) EXPECT_EQ(all[key(w, kPerWriter - 1)], "v" + std::to_string(kPerWriter - 1));
}

// Closing right after memtables were set aside: the close finishes the table
// being written (or abandons the merge under way), writes out the rest, and
// leaves every write, one log, and exactly the tables its manifest names.
TEST_F(LsmConcurrency, CloseWhileATableIsBeingWrittenKeepsEverything) {
  std::string value(300, 'x');
  int total = 0;
  for (int round = 0; round < 4; round++) {
    ZLevelDBOptions o;
    o.writeBufferSize = 64 * 1024 << round;
    ZLevelDB db;
    ASSERT_TRUE(Open(db, o));
    // Enough for a few switches; the last one happens a few writes before Close.
    int n = (int)(o.writeBufferSize / 400) * 3 + 5;
    for (int i = 0; i < n; i++) ASSERT_TRUE(Put(db, "r" + std::to_string(round) + "-" + std::to_string(i), value));
    total += n;
    db.Close();
    std::string manifest = ztest::ReadFile(dir_ + "/MANIFEST");
    ASSERT_GE(manifest.size(), 36u);
    EXPECT_EQ(FilesWithExt(dir_, ".sst").size(), LsmLoad32((const uint8_t*)manifest.data() + 32)) << round;
    EXPECT_EQ(FilesWithExt(dir_, ".log").size(), 1u) << round;
    ASSERT_TRUE(Open(db, o));
    EXPECT_EQ(Scan(db).size(), (size_t)total) << round;
    db.Close();
  }
}
