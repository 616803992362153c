// ZHttpClient over HTTP/2 against nghttpd: 16 coroutines of one client issue
// 10,000 small GETs in all on one connection, and one 100 MB download handed
// to onData and dropped. Needs ZULVAR_H2_PORT (nghttpd with TLS serving
// small.txt and big100.bin) and ZULVAR_H2_ROOT (the PEM trust anchor of its
// certificate). Not a test: run by hand through
// bench/bench_http2_client_compare.sh, which starts nghttpd and puts h2load's
// and curl's figures beside ours.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "ZClasses/Async/ZEventLoop.h"
#include "ZClasses/Async/ZScheduler.h"
#include "ZClasses/Http/ZHttpClient.h"
#include "bench_client_util.h"

using namespace zulvar;

namespace {

// The total for one iteration, not for each coroutine: 10,000 over 16 coroutines is 625 each on
// average, but the split is left to whoever is free.
constexpr int kRequests = 10000;
constexpr int kCoroutines = 16;

std::string Url(const char* path) {
  const char* port = std::getenv("ZULVAR_H2_PORT");
  return port ? std::string("https://localhost:") + port + path : std::string();
}

std::unique_ptr<ZHttpClient> NewClient(ZEventLoop* loop) {
  auto c = std::make_unique<ZHttpClient>(loop);
  const char* rootFile = std::getenv("ZULVAR_H2_ROOT");
  std::string root = bench_client::ReadFile(rootFile ? rootFile : "");
  c->options.trustAnchors[0] = ZByteArray(reinterpret_cast<const uint8_t*>(root.data()), static_cast<int>(root.size()));
  c->options.trustAnchorCount = 1;
  c->options.addressFamily = 4;
  c->options.http2Mode = 1;
  return c;
}

struct Run {
  ZEventLoop* loop = nullptr;
  std::unique_ptr<ZHttpClient> client;
  std::string url;
  // Counts requests claimed, not finished. It needs no lock, since a coroutine tests and raises it
  // with no call in between at which another could run.
  int next = 0;
  int running = 0;
  int failures = 0;
};

void BM_Http2SixteenCoroutinesOneConnection(benchmark::State& state) {
  std::string url = Url("/small.txt");
  if (url.empty()) {
    state.SkipWithError("ZULVAR_H2_PORT is not set: run bench/bench_http2_client_compare.sh");
    return;
  }
  for (auto _ : state) {
    // Loop, scheduler and client are built anew in each iteration, so connection setup is part of
    // the measured time, spread over 10,000 requests.
    ZEventLoop loop;
    ZScheduler sched(&loop);
    Run run;
    run.loop = &loop;
    run.url = url;
    run.client = NewClient(&loop);
    run.running = kCoroutines;
    for (int i = 0; i < kCoroutines; i++) {
      // The lambda captures nothing and reaches the shared state through the void pointer. That
      // Run is a local of this iteration, so it has to outlive loop.Run() below.
      sched.Spawn(
          [](void* p) -> uint64_t {
            auto* r = static_cast<Run*>(p);
            ZHttpResponse response;
            while (r->next < kRequests) {
              r->next++;
              // A failed request is counted and the coroutine goes on, so that running still
              // reaches zero and the loop is stopped.
              if (!r->client->Get(r->url.c_str(), &response, 10000) || response.status != 200) r->failures++;
            }
            // The last coroutine to finish drops the client while the loop still exists, then
            // stops the loop so that loop.Run() can return.
            if (--r->running == 0) {
              r->client.reset();
              r->loop->Stop();
            }
            return 0;
          },
          &run, 262144);
    }
    loop.Run();
    if (run.failures > 0) {
      state.SkipWithError("requests failed");
      return;
    }
  }
  // kIsRate divides the total by the elapsed time, which UseRealTime makes wall time: 5 iterations
  // in 2 s give 25,000 per second.
  state.counters["req_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kRequests, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Http2SixteenCoroutinesOneConnection)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Http2Download(benchmark::State& state) {
  std::string url = Url("/big100.bin");
  if (url.empty()) {
    state.SkipWithError("ZULVAR_H2_PORT is not set: run bench/bench_http2_client_compare.sh");
    return;
  }
  // Kept outside the loop because the rate below is taken over the time of all iterations.
  int64_t bytes = 0;
  for (auto _ : state) {
    bool ok = bench_client::InCoroutineOk([&](ZEventLoop* loop) {
      auto client = NewClient(loop);
      return bench_client::CountedGet(client.get(), url, &bytes, 60000);
    });
    if (!ok) {
      state.SkipWithError("download failed");
      return;
    }
  }
  state.counters["MB_per_s"] = benchmark::Counter(static_cast<double>(bytes) / 1e6, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Http2Download)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
