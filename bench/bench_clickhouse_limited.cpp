// What a read costs a login whose profile caps a query's memory, against
// the lab's ClickHouse (tools/peers/lab.sh start clickhouse; source the env
// file): a 4 MB TSV result the server makes in about 3.6 s (a sleep on every
// row), through the execute engine as the page's "query" action sends it,
// under the 10,000,000-byte login and the default one. Each read must end
// ok within the engine's one deadline of 5000 ms.
// bench_clickhouse_limited_compare.sh reads the same with curl.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "TKDB/Engine/Engines.h"

using namespace zulvar;

namespace {

std::string SlowRead() {
  return "SELECT number, '" + std::string(60, 'y') +
         "' FROM numbers(60000) WHERE sleepEachRow(0.00006) = 0 SETTINGS max_block_size = 30000 FORMAT TSV";
}

void SlowReadAs(benchmark::State& state, const char* user) {
  const char* v = std::getenv("ZULVAR_LAB_CLICKHOUSE_PORT");
  const int port = v ? std::atoi(v) : 0;
  if (!port) return state.SkipWithError("ZULVAR_LAB_CLICKHOUSE_PORT not set");
  ConnectionRecord c;
  c.id = "bench";
  c.name = "bench";
  c.typeKey = "clickhouse";
  c.host = "127.0.0.1";
  c.port = port;
  c.username = user;
  const std::string sql = SlowRead();
  for (auto _ : state) {
    ExecutionResult result;
    ExecuteConnection(c, ZString(""), ZString("query"), ZString("default"),
                      ZString(sql.data(), static_cast<int>(sql.size())), ZString(""), &result);
    if (!result.ok) return state.SkipWithError(result.summary.Data());
  }
}

void ClickHouseSlowReadMemoryLimited(benchmark::State& state) { SlowReadAs(state, "zt_mem10"); }
BENCHMARK(ClickHouseSlowReadMemoryLimited)->Unit(benchmark::kMillisecond)->Iterations(3);

void ClickHouseSlowReadDefaultLogin(benchmark::State& state) { SlowReadAs(state, ""); }
BENCHMARK(ClickHouseSlowReadDefaultLogin)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
