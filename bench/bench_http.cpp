// ZHttpLite keep-alive throughput: 10,000 GETs of a small file from the lab's
// nginx over one kept-alive connection per iteration. Needs
// ZULVAR_LAB_NGINX_PORT (bench/bench_http_compare.sh starts the lab and puts
// curl's figure beside ours). Not a test: run by hand.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "ZClasses/Net/ZHttpLite.h"

using namespace zulvar;

static constexpr int kRequests = 10000;

static void BM_ZHttpLiteKeepAliveGets(benchmark::State& state) {
  const char* port = std::getenv("ZULVAR_LAB_NGINX_PORT");
  if (!port) {
    state.SkipWithError("ZULVAR_LAB_NGINX_PORT is not set: start tools/peers/lab.sh");
    return;
  }
  const uint16_t p = static_cast<uint16_t>(std::atoi(port));
  ZString path("/small.txt");
  for (auto _ : state) {
    ZHttpLite http;
    if (!http.Connect(ZString("127.0.0.1"), p, 5000)) {
      state.SkipWithError(http.LastError().Data());
      return;
    }
    ZHttpLiteResponse r;
    for (int i = 0; i < kRequests; ++i) {
      if (!http.Get(path, &r) || r.status != 200) {
        state.SkipWithError("request failed");
        return;
      }
    }
    benchmark::DoNotOptimize(r.body.Data());
  }
  state.counters["req_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kRequests,
                         benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ZHttpLiteKeepAliveGets)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
