// Row throughput and connect-plus-login rate of the SQL server clients
// against the lab's MariaDB and PostgreSQL (tools/peers/lab.sh start mariadb
// postgres; source the env file). bench_sql_servers_compare.sh runs the
// command-line clients on the same queries for comparison.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "ZClasses/DB/SqlServers/ZMySQL.h"
#include "ZClasses/DB/SqlServers/ZPostgres.h"

using namespace zulvar;

namespace {

// Each benchmark looks up its server's port through Port and skips with an error when that is 0,
// before any client is made. The row benchmarks connect anew in each iteration, so their times
// cover connect, login, the million-row query and the release of the result. The login benchmarks
// keep only the client's construction, Connect and destruction in the loop. A failed connect or
// query ends the run at once through SkipWithError.
int Port(const char* var) {
  const char* v = std::getenv(var);
  // An unset variable and text with no leading number both give 0, which callers take as "no
  // port".
  return v ? std::atoi(v) : 0;
}

void MariaDbMillionRows(benchmark::State& state) {
  int port = Port("ZULVAR_LAB_MARIADB_PORT");
  if (!port) return state.SkipWithError("ZULVAR_LAB_MARIADB_PORT not set");
  for (auto _ : state) {
    ZMySQL client;
    if (!client.Connect("127.0.0.1", static_cast<uint16_t>(port), "zt", "zpw", "ztest", 5000)) {
      return state.SkipWithError("connect failed");
    }
    ZMySQLResult result;
    if (!client.Query("SELECT seq FROM seq_1_to_1000000", &result)) return state.SkipWithError("query failed");
    benchmark::DoNotOptimize(result.RowCount());
    // The counter is read back and added to, so it grows across iterations: three passes of
    // 1,000,000 rows end at 3,000,000.
    state.SetItemsProcessed(state.items_processed() + result.RowCount());
  }
}
// The fixed count stops the library from choosing its own number of million-row passes.
BENCHMARK(MariaDbMillionRows)->Unit(benchmark::kMillisecond)->Iterations(3);

void PostgresMillionRows(benchmark::State& state) {
  int port = Port("ZULVAR_LAB_POSTGRES_PORT");
  if (!port) return state.SkipWithError("ZULVAR_LAB_POSTGRES_PORT not set");
  for (auto _ : state) {
    ZPostgres client;
    if (!client.Connect("127.0.0.1", static_cast<uint16_t>(port), "ztrust", "", "ztest", 5000)) {
      return state.SkipWithError("connect failed");
    }
    // This client returns a heap object that the caller must delete, with null for failure, while
    // the MariaDB client fills a result the caller owns.
    ZSqlResult* result = client.Query("SELECT g FROM generate_series(1, 1000000) g");
    if (!result) return state.SkipWithError("query failed");
    state.SetItemsProcessed(state.items_processed() + result->RowCount());
    delete result;
  }
}
BENCHMARK(PostgresMillionRows)->Unit(benchmark::kMillisecond)->Iterations(3);

void MariaDbConnectLogin(benchmark::State& state) {
  int port = Port("ZULVAR_LAB_MARIADB_PORT");
  if (!port) return state.SkipWithError("ZULVAR_LAB_MARIADB_PORT not set");
  for (auto _ : state) {
    ZMySQL client;
    if (!client.Connect("127.0.0.1", static_cast<uint16_t>(port), "zt", "zpw", "", 5000)) {
      return state.SkipWithError("connect failed");
    }
  }
  // One item per iteration makes the reported items per second the login rate.
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(MariaDbConnectLogin)->Unit(benchmark::kMicrosecond);

// SCRAM costs 4096 PBKDF2 rounds per login: the md5 user shows the
// connection cost without it.
void PostgresConnectLogin(benchmark::State& state) {
  int port = Port("ZULVAR_LAB_POSTGRES_PORT");
  if (!port) return state.SkipWithError("ZULVAR_LAB_POSTGRES_PORT not set");
  // Argument 0 logs in as the md5 user and 1 as the SCRAM user, each with its own password.
  const char* user = state.range(0) ? "zscram" : "zmd5";
  const char* password = state.range(0) ? "spw" : "mpw";
  for (auto _ : state) {
    ZPostgres client;
    if (!client.Connect("127.0.0.1", static_cast<uint16_t>(port), user, password, "ztest", 5000)) {
      return state.SkipWithError("connect failed");
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(PostgresConnectLogin)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
