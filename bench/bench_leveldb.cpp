// ZLevelDB against LevelDB on the same machine in the same run: sequential
// and random fills, random and sequential reads, and restarts (close, open,
// one get past the last key) of 16-byte keys with 100-byte values (half
// compressible, as the usual store benchmarks make them).
// Each store works in a folder of its own under the temporary folder; LevelDB
// never sees our folders and ours never sees its. Both sides run the same
// policy: the same block compression, and a Bloom filter of about 10 bits a
// key (ours always writes one at a 1% false-positive rate, 9.6 bits a key;
// LevelDB gets its 10-bit filter policy).
//   ZBENCH_LSM_ENTRIES       entries per run (default 1000000)
//   ZBENCH_LSM_COMPRESSION   both sides' block compression: 1 Snappy (the
//                            default), 0 none
// bench/bench_leveldb_compare.sh runs both pairs and prints ours/LevelDB.
//
// Past 2 GiB (BM_*Past2GiB, run them alone with --benchmark_filter=Past2GiB):
// values of just under 16 MiB written as the application writes them (each one a
// session: open, put, flush, close) until the store holds
// ZBENCH_LSM_BIG_MIB MiB (default 2400), then a one-byte put session and a
// full compaction. Counters: the seconds and the peak resident memory (MiB)
// of each phase, and the tables left at levels 0 and 1.
#include <benchmark/benchmark.h>
#include <leveldb/cache.h>
#include <leveldb/db.h>
#include <leveldb/filter_policy.h>
#include <leveldb/options.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "ZClasses/LevelDB/ZLevelDB.h"
#include "ZClasses/LevelDB/ZLevelDBIterator.h"

using namespace zulvar;

namespace {

constexpr size_t kKeySize = 16;
constexpr size_t kValueSize = 100;
constexpr uint32_t kCacheBytes = 8 << 20;

int Entries() {
  const char* e = std::getenv("ZBENCH_LSM_ENTRIES");
  int n = e ? std::atoi(e) : 0;
  return n > 0 ? n : 1000000;
}

// ZBENCH_LSM_COMPRESSION: 1 Snappy (the default) or 0 none, on both sides.
int Compression() {
  const char* e = std::getenv("ZBENCH_LSM_COMPRESSION");
  return e && std::atoi(e) == 0 ? 0 : 1;
}

std::string BaseDir() {
  static std::string base = [] {
    std::string b = (std::filesystem::temp_directory_path() / ("zbench_lsm_" + std::to_string(getpid()))).string();
    std::filesystem::create_directories(b);
    return b;
  }();
  return base;
}

void Key(int i, char* out) { std::snprintf(out, kKeySize + 1, "%016d", i); }

// Values: 50 random bytes, then 50 repeated, so blocks compress to about half.
const std::string& ValueSource() {
  static std::string src = [] {
    std::mt19937 rng(301);
    std::string s;
    while (s.size() < (1 << 20)) {
      std::string piece(kValueSize / 2, ' ');
      for (char& c : piece) c = (char)(' ' + rng() % 95);
      s += piece + std::string(kValueSize / 2, piece[0]);
    }
    return s;
  }();
  return src;
}

std::vector<int> Order(bool random) {
  std::vector<int> o(Entries());
  for (int i = 0; i < (int)o.size(); i++) o[i] = i;
  if (random) std::shuffle(o.begin(), o.end(), std::mt19937(17));
  return o;
}

// ---- the two stores behind one face -------------------------------------

struct Ours {
  ZLevelDB db;
  bool Open(const std::string& dir) {
    ZLevelDBOptions o;  // the store's defaults (4 MiB memtable), the pair's compression
    o.compression = Compression();
    o.blockCacheSize = kCacheBytes;
    return db.Open(dir.c_str(), &o);
  }
  bool Put(const char* k, const char* v) {
    return db.Put(ZByteArray(k, (int)kKeySize), ZByteArray(v, (int)kValueSize));
  }
  bool Get(const char* k) {
    ZByteArray v;
    return db.Get(ZByteArray(k, (int)kKeySize), &v, nullptr);
  }
  int64_t ScanAll() {
    int64_t n = 0;
    ZLevelDBIterator* it = db.NewIterator();
    for (it->SeekToFirst(); it->Valid(); it->Next()) n++;
    delete it;
    return n;
  }
  void Close() { db.Close(); }
};

struct Theirs {
  std::unique_ptr<leveldb::DB> db;
  std::unique_ptr<leveldb::Cache> cache;
  std::unique_ptr<const leveldb::FilterPolicy> filter;
  bool Open(const std::string& dir) {
    leveldb::Options o;
    o.create_if_missing = true;
    cache.reset(leveldb::NewLRUCache(kCacheBytes));
    o.block_cache = cache.get();
    filter.reset(leveldb::NewBloomFilterPolicy(10));
    o.filter_policy = filter.get();
    o.compression = Compression() ? leveldb::kSnappyCompression : leveldb::kNoCompression;
    leveldb::DB* p = nullptr;
    if (!leveldb::DB::Open(o, dir, &p).ok()) return false;
    db.reset(p);
    return true;
  }
  bool Put(const char* k, const char* v) {
    return db->Put(leveldb::WriteOptions(), leveldb::Slice(k, kKeySize), leveldb::Slice(v, kValueSize)).ok();
  }
  bool Get(const char* k) {
    std::string v;
    return db->Get(leveldb::ReadOptions(), leveldb::Slice(k, kKeySize), &v).ok();
  }
  int64_t ScanAll() {
    int64_t n = 0;
    std::unique_ptr<leveldb::Iterator> it(db->NewIterator(leveldb::ReadOptions()));
    for (it->SeekToFirst(); it->Valid(); it->Next()) n++;
    return n;
  }
  void Close() {
    db.reset();  // before the filter and the cache it uses
    filter.reset();
  }
};

template <class Store>
void Fill(Store& s, const std::vector<int>& order, benchmark::State& state) {
  const std::string& src = ValueSource();
  char key[kKeySize + 1];
  size_t pos = 0;
  for (int i : order) {
    Key(i, key);
    if (pos + kValueSize > src.size()) pos = 0;
    if (!s.Put(key, src.data() + pos)) state.SkipWithError("put failed");
    pos += 7;
  }
}

template <class Store>
void BM_Fill(benchmark::State& state, const char* tag, bool random) {
  std::vector<int> order = Order(random);
  int run = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::string dir = BaseDir() + "/" + tag + (random ? "_fillrandom_" : "_fillseq_") + std::to_string(run++);
    std::filesystem::remove_all(dir);
    Store s;
    if (!s.Open(dir)) state.SkipWithError("open failed");
    state.ResumeTiming();
    Fill(s, order, state);
    s.Close();  // includes the final flush, as a real run ends
    state.PauseTiming();
    std::filesystem::remove_all(dir);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * (int64_t)order.size());
}

// A store filled once per kind and kept for the read benchmarks.
template <class Store>
Store& Filled(const char* tag) {
  static Store* s = [&] {
    Store* p = new Store();
    std::string dir = BaseDir() + "/" + tag + "_read";
    std::filesystem::remove_all(dir);
    p->Open(dir);
    const std::string& src = ValueSource();
    char key[kKeySize + 1];
    std::vector<int> order = Order(true);
    size_t pos = 0;
    for (int i : order) {
      Key(i, key);
      if (pos + kValueSize > src.size()) pos = 0;
      p->Put(key, src.data() + pos);
      pos += 7;
    }
    // Settle: reopen so that everything is in tables, as after a restart.
    p->Close();
    p->Open(dir);
    return p;
  }();
  return *s;
}

template <class Store>
void BM_ReadRandom(benchmark::State& state, const char* tag) {
  Store& s = Filled<Store>(tag);
  std::vector<int> order = Order(true);
  std::shuffle(order.begin(), order.end(), std::mt19937(99));
  char key[kKeySize + 1];
  int64_t found = 0;
  for (auto _ : state) {
    for (int i : order) {
      Key(i, key);
      found += s.Get(key);
    }
  }
  if (found != state.iterations() * (int64_t)order.size()) state.SkipWithError("keys missing");
  state.SetItemsProcessed(state.iterations() * (int64_t)order.size());
}

template <class Store>
void BM_ReadSeq(benchmark::State& state, const char* tag) {
  Store& s = Filled<Store>(tag);
  int64_t n = 0;
  for (auto _ : state) n += s.ScanAll();
  if (n != state.iterations() * (int64_t)Entries()) state.SkipWithError("scan count differs");
  state.SetItemsProcessed(n);
}

// A restart of the filled store: closed, opened again, then one get of a
// key past every key it holds, which reads in every table it has to consult
// (ours opens and checks each table on its first use).
template <class Store>
void BM_Reopen(benchmark::State& state, const char* tag) {
  Store& s = Filled<Store>(tag);
  const std::string dir = BaseDir() + "/" + tag + "_read";
  char key[kKeySize + 1];
  Key(Entries() + 1, key);
  for (auto _ : state) {
    s.Close();
    if (!s.Open(dir)) state.SkipWithError("reopen failed");
    if (s.Get(key)) state.SkipWithError("a key past the last was found");
  }
}

// ---- past 2 GiB --------------------------------------------------------

// Just under 16 MiB: a log record (and so one value) holds at most 16 MiB.
constexpr int kBigValue = (16 << 20) - 1024;

int BigMiB() {
  const char* e = std::getenv("ZBENCH_LSM_BIG_MIB");
  int n = e ? std::atoi(e) : 0;
  return n > 0 ? n : 2400;
}

// Resets the peak resident size to the current one (Linux: clear_refs 5).
void ResetPeak() {
  if (FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", f);
    std::fclose(f);
  }
}

// The peak resident size since the last reset, in MiB.
double PeakMiB() {
  double kb = 0;
  if (FILE* f = std::fopen("/proc/self/status", "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, f)) {
      if (std::strncmp(line, "VmHWM:", 6) == 0) kb = std::atof(line + 6);
    }
    std::fclose(f);
  }
  return kb / 1024;
}

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// One application-like session on the store in dir.
struct OursSession {
  static bool Put(const std::string& dir, const std::string& key, const std::string& value) {
    ZLevelDB db;
    ZLevelDBOptions o;  // the application's: 4 MiB memtable, trigger 4, 8 MiB cache, no compression
    o.blockCacheSize = kCacheBytes;
    if (!db.Open(dir.c_str(), &o)) return false;
    bool ok = db.Put(ZByteArray(key.data(), (int)key.size()), ZByteArray(value.data(), (int)value.size())) &&
              db.Flush();
    db.Close();
    return ok;
  }
  static bool Compact(const std::string& dir, int* level0, int* level1) {
    ZLevelDB db;
    ZLevelDBOptions o;
    o.blockCacheSize = kCacheBytes;
    if (!db.Open(dir.c_str(), &o)) return false;
    bool ok = db.CompactRange(nullptr, 0, nullptr, 0);
    *level0 = db.NumFilesAtLevel(0);
    *level1 = db.NumFilesAtLevel(1);
    db.Close();
    return ok;
  }
};

struct TheirsSession {
  static bool Put(const std::string& dir, const std::string& key, const std::string& value) {
    Theirs t;
    if (!t.Open(dir)) return false;
    bool ok = t.db->Put(leveldb::WriteOptions(), key, value).ok();
    t.Close();
    return ok;
  }
  static bool Compact(const std::string& dir, int* level0, int* level1) {
    Theirs t;
    if (!t.Open(dir)) return false;
    t.db->CompactRange(nullptr, nullptr);
    std::string v;
    *level0 = t.db->GetProperty("leveldb.num-files-at-level0", &v) ? std::atoi(v.c_str()) : -1;
    *level1 = t.db->GetProperty("leveldb.num-files-at-level1", &v) ? std::atoi(v.c_str()) : -1;
    t.Close();
    return true;
  }
};

template <class Session>
void BM_Past2GiB(benchmark::State& state, const char* tag) {
  std::mt19937 rng(5);
  std::string value(kBigValue, ' ');
  for (char& ch : value) ch = (char)rng();  // incompressible
  const int puts = (int)(((int64_t)BigMiB() << 20) / kBigValue);
  for (auto _ : state) {
    std::string dir = BaseDir() + "/" + tag + "_big";
    std::filesystem::remove_all(dir);
    ResetPeak();
    auto t0 = std::chrono::steady_clock::now();
    char key[32];
    for (int i = 0; i < puts; i++) {
      std::snprintf(key, sizeof key, "big:%05d", i);
      value[0] = (char)i;
      if (!Session::Put(dir, key, value)) state.SkipWithError("put session failed");
    }
    state.counters["fill_s"] = Seconds(t0);
    state.counters["fill_peak_MiB"] = PeakMiB();
    ResetPeak();
    t0 = std::chrono::steady_clock::now();
    if (!Session::Put(dir, "one", "1")) state.SkipWithError("one-byte put failed");
    state.counters["one_put_s"] = Seconds(t0);
    state.counters["one_put_peak_MiB"] = PeakMiB();
    ResetPeak();
    t0 = std::chrono::steady_clock::now();
    int level0 = -1, level1 = -1;
    if (!Session::Compact(dir, &level0, &level1)) state.SkipWithError("compaction failed");
    state.counters["compact_s"] = Seconds(t0);
    state.counters["compact_peak_MiB"] = PeakMiB();
    state.counters["L0"] = level0;
    state.counters["L1"] = level1;
    std::filesystem::remove_all(dir);
  }
}

}  // namespace

void BM_OursPast2GiB(benchmark::State& st) { BM_Past2GiB<OursSession>(st, "zulvar"); }
void BM_TheirsPast2GiB(benchmark::State& st) { BM_Past2GiB<TheirsSession>(st, "leveldb"); }
BENCHMARK(BM_OursPast2GiB)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_TheirsPast2GiB)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

void BM_OursFill(benchmark::State& st, bool random) { BM_Fill<Ours>(st, "zulvar", random); }
void BM_TheirsFill(benchmark::State& st, bool random) { BM_Fill<Theirs>(st, "leveldb", random); }
void BM_OursReadRandom(benchmark::State& st) { BM_ReadRandom<Ours>(st, "zulvar"); }
void BM_TheirsReadRandom(benchmark::State& st) { BM_ReadRandom<Theirs>(st, "leveldb"); }
void BM_OursReadSeq(benchmark::State& st) { BM_ReadSeq<Ours>(st, "zulvar"); }
void BM_TheirsReadSeq(benchmark::State& st) { BM_ReadSeq<Theirs>(st, "leveldb"); }
void BM_OursReopen(benchmark::State& st) { BM_Reopen<Ours>(st, "zulvar"); }
void BM_TheirsReopen(benchmark::State& st) { BM_Reopen<Theirs>(st, "leveldb"); }

BENCHMARK_CAPTURE(BM_OursFill, zulvar_fillseq, false)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_TheirsFill, leveldb_fillseq, false)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_OursFill, zulvar_fillrandom, true)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_TheirsFill, leveldb_fillrandom, true)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OursReadRandom)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TheirsReadRandom)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OursReadSeq)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TheirsReadSeq)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OursReopen)->Iterations(50)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TheirsReopen)->Iterations(50)->UseRealTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove_all(BaseDir());
  return 0;
}
