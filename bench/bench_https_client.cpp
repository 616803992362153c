// ZHttpClient over HTTPS (HTTP/1.1): 10,000 keep-alive GETs of a small file
// per iteration from nginx with TLS (one kept connection), and one download
// of big200.bin (200 MB) from nginx and from openssl s_server -WWW, handed
// to onData and dropped, as curl -o /dev/null does. The servers, the
// file and the test PKI come from bench/bench_https_client_compare.sh, which
// exports ZULVAR_BENCH_HTTPS_NGINX_PORT, ZULVAR_BENCH_HTTPS_SSERVER_PORT and
// ZULVAR_BENCH_HTTPS_ROOT (the root certificate) and puts curl's figures
// beside ours. Not a test.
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

std::string Url(const char* portVar, const char* path) {
  const char* port = std::getenv(portVar);
  return port ? std::string("https://127.0.0.1:") + port + path : std::string();
}

std::unique_ptr<ZHttpClient> Client(ZEventLoop* loop) {
  auto c = std::make_unique<ZHttpClient>(loop);
  const char* root = std::getenv("ZULVAR_BENCH_HTTPS_ROOT");
  if (root) {
    std::string pem = bench_client::ReadFile(root);
    c->options.trustAnchors[0] = ZByteArray(pem.data(), static_cast<int>(pem.size()));
    c->options.trustAnchorCount = 1;
  }
  return c;
}

void BM_HttpsKeepAliveGets(benchmark::State& state) {
  std::string url = Url("ZULVAR_BENCH_HTTPS_NGINX_PORT", "/small.txt");
  if (url.empty()) {
    state.SkipWithError("run bench/bench_https_client_compare.sh");
    return;
  }
  for (auto _ : state) {
    bool ok = InCoroutineOk([&](ZEventLoop* loop) {
      auto client = Client(loop);
      client->options.keepAlive = 1;
      ZHttpResponse r;
      int fresh = 0;
      for (int i = 0; i < kRequests; ++i) {
        if (!client->Get(url.c_str(), &r, 5000) || r.status != 200) return false;
        fresh += r.newConnection;
      }
      return fresh == 1;
    });
    if (!ok) {
      state.SkipWithError("request failed or the connection was not kept");
      return;
    }
  }
  state.counters["req_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kRequests, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_HttpsKeepAliveGets)->Unit(benchmark::kMillisecond)->UseRealTime();

void Download(benchmark::State& state, const char* portVar) {
  std::string url = Url(portVar, "/big200.bin");
  if (url.empty()) {
    state.SkipWithError("run bench/bench_https_client_compare.sh");
    return;
  }
  int64_t bytes = 0;
  for (auto _ : state) {
    bool ok = InCoroutineOk([&](ZEventLoop* loop) {
      auto client = Client(loop);
      return CountedGet(client.get(), url, &bytes, 120000);
    });
    if (!ok) {
      state.SkipWithError("download failed");
      return;
    }
  }
  state.counters["MB_per_s"] = benchmark::Counter(static_cast<double>(bytes) / 1e6, benchmark::Counter::kIsRate);
}

void BM_HttpsDownloadNginx(benchmark::State& state) { Download(state, "ZULVAR_BENCH_HTTPS_NGINX_PORT"); }
void BM_HttpsDownloadSServer(benchmark::State& state) { Download(state, "ZULVAR_BENCH_HTTPS_SSERVER_PORT"); }
BENCHMARK(BM_HttpsDownloadNginx)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HttpsDownloadSServer)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
