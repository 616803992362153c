// The store against std::map under random puts, deletes, flushes,
// compactions, reopenings and iterators; and durability across SIGKILL.
#include <csignal>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "LsmTestUtil.h"

using namespace zulvar;
using namespace lsmtest;

using LsmModel = StoreTest;

TEST_F(LsmModel, RandomOperationsMatchAnOrderedMap) {
  for (int compression : {0, 1, 2}) {
    std::string d = dir_ + std::to_string(compression);
    std::mt19937 rng(1234 + compression);
    ZLevelDBOptions o;
    o.compression = compression;
    o.writeBufferSize = 16 * 1024;  // background flushes happen too
    o.blockCacheSize = compression == 1 ? 32 * 1024 : 0;
    ZLevelDB db;
    ASSERT_TRUE(db.Open(d.c_str(), &o));
    std::map<std::string, std::string> model;
    auto randomKey = [&]() {
      int n = (int)(rng() % 400);
      // Keys share prefixes and vary in length so prefix order matters.
      return std::string("k") + std::to_string(n) + std::string(rng() % 3, 'x');
    };
    for (int step = 0; step < 3000; step++) {
      uint32_t op = rng() % 1000;
      if (op < 550) {
        std::string k = randomKey();
        std::string v = std::to_string(step) + std::string(rng() % 200, (char)('a' + rng() % 26));
        ASSERT_TRUE(Put(db, k, v));
        model[k] = v;
      } else if (op < 800) {
        std::string k = randomKey();
        ASSERT_TRUE(Del(db, k));
        model.erase(k);
      } else if (op < 950) {
        std::string k = randomKey();
        auto it = model.find(k);
        ASSERT_EQ(Get(db, k), it == model.end() ? "<none>" : it->second) << "step " << step << " key " << k;
      } else if (op < 965) {
        ASSERT_TRUE(db.Flush());
      } else if (op < 975) {
        std::string a = randomKey(), b = randomKey();
        if (a > b) std::swap(a, b);
        ASSERT_TRUE(db.CompactRange(a.data(), (int)a.size(), b.data(), (int)b.size()));
      } else if (op < 985) {
        ASSERT_EQ(Scan(db), model) << "step " << step;
        std::string from = randomKey();
        ZLevelDBIterator* it = db.NewIterator();
        it->Seek(B(from));
        auto m = model.lower_bound(from);
        for (int i = 0; i < 20 && m != model.end(); i++, ++m) {
          ASSERT_TRUE(it->Valid());
          ASSERT_EQ(S(it->Key()), m->first);
          ASSERT_EQ(S(it->Value()), m->second);
          it->Next();
        }
        delete it;
      } else {
        db.Close();
        ASSERT_TRUE(db.Open(d.c_str(), &o));
      }
    }
    EXPECT_EQ(Scan(db), model);
    db.Close();
    ASSERT_TRUE(db.Open(d.c_str(), &o));
    EXPECT_EQ(Scan(db), model);
    EXPECT_GT(std::stoi(Prop(db, "leveldb.num-sstables")) + std::stoi(Prop(db, "leveldb.num-memtable-entries")), 0);
  }
}

// Runs as a separate process: writes with sync on and prints each key once
// the store has acknowledged it, until it is killed.
TEST(LsmModelChild, DISABLED_SyncWriter) {
  const char* dir = std::getenv("ZLSM_CHILD_DIR");
  ASSERT_NE(dir, nullptr);
  ZLevelDBOptions o;
  o.sync = 1;
  o.writeBufferSize = 8 * 1024;  // flushes and compactions run while it writes
  ZLevelDB db;
  ASSERT_TRUE(db.Open(dir, &o));
  for (int i = 0;; i++) {
    std::string k = "key" + std::to_string(i);
    if (!Put(db, k, "value" + std::to_string(i) + std::string(i % 50, '.'))) break;
    if (i % 7 == 3 && !Del(db, "key" + std::to_string(i - 3))) break;
    std::printf("ACK %d\n", i);
    std::fflush(stdout);
  }
}

TEST_F(LsmModel, AcknowledgedWritesSurviveSigkill) {
  // The writer is killed once it has acknowledged kAcks writes (several
  // flushes and compactions in), wherever it is then: an event of the writer
  // rather than a fixed time, which a slow disk or a loaded machine could
  // spend before the first few acknowledgements.
  constexpr int kAcks = 600;
  int out = -1;
  pid_t pid = StartChildTest("LsmModelChild.DISABLED_SyncWriter", {"ZLSM_CHILD_DIR=" + dir_}, &out);
  ASSERT_GE(pid, 0);
  int last = -1;
  int status = ReadChildLines(pid, out, 120, [&](const std::string& line) {
    if (line.rfind("ACK ", 0) == 0) last = std::stoi(line.substr(4));
    return last >= kAcks;
  });
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);  // killed, not finished
  ASSERT_GE(last, kAcks) << "the writer stopped or stalled before it was killed";
  // Reaped, the writer holds no descriptor any more, and so no lock.
  ZLevelDB db;
  ASSERT_TRUE(db.Open(dir_.c_str(), nullptr)) << db.LastError().Data();
  for (int i = 0; i <= last; i++) {
    std::string k = "key" + std::to_string(i);
    std::string value = "value" + std::to_string(i) + std::string(i % 50, '.');
    bool deleted = i % 7 == 0 && i + 3 <= last;
    // The delete of the writer's unfinished last step may or may not be in.
    bool maybe = i % 7 == 0 && i + 3 == last + 1;
    std::string got = Get(db, k);
    if (maybe) {
      EXPECT_TRUE(got == value || got == "<none>") << k;
    } else {
      ASSERT_EQ(got, deleted ? "<none>" : value) << k << " of " << last;
    }
  }
  db.Close();
}
