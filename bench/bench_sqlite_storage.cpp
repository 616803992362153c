// SQLite engine storage: what a change costs (a full materialise and
// rebuild), what a scan and an index lookup cost, on databases of growing
// size. Built with -DZULVAR_BUILD_BENCH=ON.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "ZClasses/SQLite/Storage/ZSQLite.h"

using namespace zulvar;

namespace {

// Each benchmark fills its own database outside the timed loop, then times single inserts,
// whole-table scans or index lookups on it. Scans and lookups report their rows through the shared
// Count callback, which adds to a counter the caller resets in each pass.
void Fill(ZSQLite& db, int rows) {
  db.CreateEmpty(4096);
  db.CreateTable("t", "CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT, score REAL)");
  // All rows in one batch: one rebuild.
  std::vector<ZSqlValue> values((size_t)rows * 3);
  for (int i = 0; i < rows; i++) {
    // 7919 shares no factor with the row counts used here, so each number below rows appears once,
    // in scattered order: with 1000 rows, i = 1 gives 919 and i = 2 gives 838. The int product
    // would overflow above about 271,000 rows.
    std::string name = "name-" + std::to_string((i * 7919) % rows);
    values[(size_t)i * 3 + 1] = ZSqlValue::Text(name.c_str());
    values[(size_t)i * 3 + 2] = ZSqlValue::Real(i / 3.0);
  }
  db.InsertRows("t", nullptr, values.data(), rows, 3, nullptr);
  db.CreateIndex("t_name", "t", "CREATE INDEX t_name ON t(name)");
}

void BM_InsertOneRow(benchmark::State& state) {
  ZSQLite db;
  Fill(db, (int)state.range(0));
  // Ids start one past the row count, 1001 for 1000 rows, and rise with each pass, so no two
  // passes use the same id.
  int64_t next = state.range(0) + 1;
  for (auto _ : state) {
    ZSqlValue v[3] = {ZSqlValue(), ZSqlValue::Text("x"), ZSqlValue::Real(1.5)};
    benchmark::DoNotOptimize(db.Insert("t", next++, v, 3));
  }
}
BENCHMARK(BM_InsertOneRow)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

bool Count(int64_t, const ZSqlValue*, int32_t, void* c) {
  ++*(int64_t*)c;
  return true;
}

void BM_ScanTable(benchmark::State& state) {
  ZSQLite db;
  Fill(db, (int)state.range(0));
  for (auto _ : state) {
    int64_t n = 0;
    db.ScanTable("t", Count, &n);
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ScanTable)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_LookupIndex(benchmark::State& state) {
  ZSQLite db;
  Fill(db, (int)state.range(0));
  // Fill makes this name exactly once at both registered sizes.
  ZSqlValue key = ZSqlValue::Text("name-42");
  for (auto _ : state) {
    int64_t n = 0;
    db.LookupIndex("t_name", &key, Count, &n);
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_LookupIndex)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

}  // namespace
BENCHMARK_MAIN();
