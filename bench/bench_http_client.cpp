// ZHttpClient throughput against the lab's nginx: 10,000 keep-alive GETs of
// a small file per iteration (one kept-alive connection), and one download
// of big200.bin (200 MB, put into nginx's folder by
// bench/bench_http_client_compare.sh) handed to onData and dropped, as
// curl -o /dev/null does. Needs ZULVAR_LAB_NGINX_PORT. Not a test: run by
// hand through the compare script, which puts curl's figures beside ours.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "ZClasses/Http/ZHttpClient.h"
#include "bench_client_util.h"

using namespace zulvar;
using bench_client::CountedGet;
using bench_client::InCoroutineOk;

namespace {

constexpr int kRequests = 10000;

std::string NginxUrl(const char* path) {
  const char* port = std::getenv("ZULVAR_LAB_NGINX_PORT");
  return port ? std::string("http://127.0.0.1:") + port + path : std::string();
}

void BM_ZHttpClientKeepAliveGets(benchmark::State& state) {
  std::string url = NginxUrl("/small.txt");
  if (url.empty()) {
    state.SkipWithError("ZULVAR_LAB_NGINX_PORT is not set: start tools/peers/lab.sh");
    return;
  }
  for (auto _ : state) {
    bool ok = InCoroutineOk([&](ZEventLoop* loop) {
      auto client = std::make_unique<ZHttpClient>(loop);
      client->options.keepAlive = 1;
      ZHttpResponse r;
      for (int i = 0; i < kRequests; ++i) {
        if (!client->Get(url.c_str(), &r, 5000) || r.status != 200) return false;
      }
      return client->ReusedConnection();
    });
    if (!ok) {
      state.SkipWithError("request failed");
      return;
    }
  }
  state.counters["req_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kRequests, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ZHttpClientKeepAliveGets)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ZHttpClientDownload(benchmark::State& state) {
  std::string url = NginxUrl("/big200.bin");
  if (url.empty()) {
    state.SkipWithError("ZULVAR_LAB_NGINX_PORT is not set: start tools/peers/lab.sh");
    return;
  }
  int64_t bytes = 0;
  for (auto _ : state) {
    bool ok = InCoroutineOk([&](ZEventLoop* loop) {
      auto client = std::make_unique<ZHttpClient>(loop);
      return CountedGet(client.get(), url, &bytes, 60000);
    });
    if (!ok) {
      state.SkipWithError("download failed (is big200.bin in nginx's folder?)");
      return;
    }
  }
  state.counters["MB_per_s"] =
      benchmark::Counter(static_cast<double>(bytes) / 1e6, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ZHttpClientDownload)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
