// What a read costs under the limits of the login that sends it, against
// the lab's ClickHouse (tools/peers/lab.sh start clickhouse; source the env
// file), through the execute engine as the page's "query" action sends it.
// Each read must end as that login's own GET ends, within the engine's one
// deadline of 5000 ms:
// - a 4 MB TSV result the server makes in about 3.6 s (a sleep on every
//   row), under the 10,000,000-byte login and the default one, and in about
//   3.0 s under the read-only 10,000,000-byte login (sent once);
// - a read of 100,000,000 rows, far past the reply's cap: "response too
//   large" as soon as it passes the cap;
// - 20,000,000 rows as Pretty, which writes its first 10,000: ok;
// - a throwIf after 900,000 rows under the 10,000,000-byte login: the
//   server's exception after the rows, a failure;
// - 60,000 rows of a log table whose last rows hold exception texts, under
//   the same login: ok;
// - a 7.8 s read under the login whose profile stops at 2 s and keeps the
//   rows made by then: ok at about 2 s.
// bench_clickhouse_limited_compare.sh reads the same with curl.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "TKDB/Engine/Engines.h"

using namespace zulvar;

namespace {

std::string Wide() { return std::string(60, 'y'); }

std::string SlowRead() {
  return "SELECT number, '" + Wide() +
         "' FROM numbers(60000) WHERE sleepEachRow(0.00006) = 0 SETTINGS max_block_size = 30000 FORMAT TSV";
}

// A login that may change no setting sets no max_block_size either: the
// 60,000 rows are one block, and one block may sleep at most 3 s.
std::string SlowReadOnlyRead() {
  return "SELECT number, '" + Wide() + "' FROM system.numbers WHERE sleepEachRow(0.000045) = 0 LIMIT 60000 FORMAT TSV";
}

std::string PastTheCap() { return "SELECT number, 'a constant text' FROM numbers(100000000)"; }

std::string Pretty() { return "SELECT number, toString(number * 7) FROM numbers(20000000) FORMAT Pretty"; }

std::string LateThrow() { return "SELECT throwIf(number = 899999) FROM system.numbers LIMIT 900000"; }

std::string LogTable() { return "SELECT id, line FROM zt_bench_applog.applog SETTINGS max_threads = 1 FORMAT TSV"; }

std::string SlowPastTheTimeLimit() {
  return "SELECT number FROM system.numbers WHERE sleepEachRow(0.06) = 0 LIMIT 130 SETTINGS max_block_size = 1";
}

ConnectionRecord Connection(const char* user) {
  const char* v = std::getenv("ZULVAR_LAB_CLICKHOUSE_PORT");
  ConnectionRecord c;
  c.id = "bench";
  c.name = "bench";
  c.typeKey = "clickhouse";
  c.host = "127.0.0.1";
  c.port = v ? std::atoi(v) : 0;
  c.username = user;
  return c;
}

bool Run(const ConnectionRecord& c, const char* action, const std::string& sql, ExecutionResult* result) {
  return ExecuteConnection(c, ZString(""), ZString(action), ZString("default"),
                           ZString(sql.data(), static_cast<int>(sql.size())), ZString(""), result);
}

// Each iteration must end ok, or, with `failure` given, fail with a summary
// that begins with it.
void ReadAs(benchmark::State& state, const char* user, const std::string& sql, const char* failure = nullptr) {
  const ConnectionRecord c = Connection(user);
  if (!c.port) return state.SkipWithError("ZULVAR_LAB_CLICKHOUSE_PORT not set");
  for (auto _ : state) {
    ExecutionResult result;
    Run(c, "query", sql, &result);
    if (!failure && !result.ok) return state.SkipWithError(result.summary.Data());
    if (failure && (result.ok || std::strncmp(result.summary.Data(), failure, std::strlen(failure)) != 0)) {
      return state.SkipWithError(result.ok ? "read ok" : result.summary.Data());
    }
  }
}

void ClickHouseSlowReadMemoryLimited(benchmark::State& state) { ReadAs(state, "zt_mem10", SlowRead()); }
BENCHMARK(ClickHouseSlowReadMemoryLimited)->Unit(benchmark::kMillisecond)->Iterations(3);

void ClickHouseSlowReadDefaultLogin(benchmark::State& state) { ReadAs(state, "", SlowRead()); }
BENCHMARK(ClickHouseSlowReadDefaultLogin)->Unit(benchmark::kMillisecond)->Iterations(3);

void ClickHouseSlowReadReadOnlyMemoryLimited(benchmark::State& state) {
  ReadAs(state, "zt_romem10", SlowReadOnlyRead());
}
BENCHMARK(ClickHouseSlowReadReadOnlyMemoryLimited)->Unit(benchmark::kMillisecond)->Iterations(3);

void ClickHouseReadPastTheCap(benchmark::State& state) { ReadAs(state, "", PastTheCap(), "response too large"); }
BENCHMARK(ClickHouseReadPastTheCap)->Unit(benchmark::kMillisecond)->Iterations(3);

void ClickHousePrettyOf20MillionRows(benchmark::State& state) { ReadAs(state, "", Pretty()); }
BENCHMARK(ClickHousePrettyOf20MillionRows)->Unit(benchmark::kMillisecond)->Iterations(3);

void ClickHouseLateThrowMemoryLimited(benchmark::State& state) {
  ReadAs(state, "zt_mem10", LateThrow(), "ClickHouse Query 失败: Code: 395");
}
BENCHMARK(ClickHouseLateThrowMemoryLimited)->Unit(benchmark::kMillisecond)->Iterations(3);

void ClickHouseLogTableMemoryLimited(benchmark::State& state) {
  const ConnectionRecord c = Connection("");
  if (!c.port) return state.SkipWithError("ZULVAR_LAB_CLICKHOUSE_PORT not set");
  const std::string setUp[] = {
      "CREATE DATABASE IF NOT EXISTS zt_bench_applog",
      "DROP TABLE IF EXISTS zt_bench_applog.applog",
      "CREATE TABLE zt_bench_applog.applog (id UInt32, line String) ENGINE = MergeTree ORDER BY id",
      "INSERT INTO zt_bench_applog.applog SELECT number, if(number >= 59990, 'Code: 395, e.displayText() = "
      "DB::Exception: Value passed to \\'throwIf\\' function is non zero, e.what() = DB::Exception', "
      "concat('GET /items/', toString(number), ' 200 served from the cache of the east region')) "
      "FROM numbers(60000)",
  };
  for (const std::string& sql : setUp) {
    ExecutionResult result;
    if (!Run(c, "insert", sql, &result)) return state.SkipWithError(result.summary.Data());
  }
  ReadAs(state, "zt_mem10", LogTable());
  ExecutionResult dropped;
  Run(c, "insert", "DROP DATABASE zt_bench_applog", &dropped);
}
BENCHMARK(ClickHouseLogTableMemoryLimited)->Unit(benchmark::kMillisecond)->Iterations(3);

void ClickHouseTimeLimitThatKeepsTheRows(benchmark::State& state) {
  ReadAs(state, "zt_time2break", SlowPastTheTimeLimit());
}
BENCHMARK(ClickHouseTimeLimitThatKeepsTheRows)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
