// Threads around one store: a writer whose memtable the background thread
// flushes and compacts, readers doing point lookups and scans with iterators
// that step without the store lock. Run under ThreadSanitizer as well.
#include <atomic>
#include <thread>

#include "LsmTestUtil.h"

using namespace zulvar;
using namespace lsmtest;

using LsmConcurrency = StoreTest;

TEST_F(LsmConcurrency, WriterReadersAndBackgroundFlushes) {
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
