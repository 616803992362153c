// Parse and serialise a generated 10 MB document with ZJson and with RapidJSON
// (the peer, linked here only). Parses are measured cold (each one in fresh
// memory: ZJson::Parse, a RapidJSON document whose pool is cleared) and warm
// (a program parsing again and again: one ZJsonParser, a RapidJSON pool over
// one kept buffer); the freeing is left out of every figure. The document mixes what settings files and
// service replies hold: short keys, texts with escapes and non-ASCII bytes,
// integers, decimals and nested objects and arrays.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "ZClasses/Core/ZAlloc.h"
#include "ZClasses/Json/ZJson.h"

namespace {

const std::string& Document() {
  static const std::string doc = [] {
    std::mt19937_64 rng(42);
    const char* words[] = {"alpha", "beta", "connection", "host", "\xe6\x95\xb0\xe6\x8d\xae\xe5\xba\x93",
                           "snippet", "history", "value", "line\\n\\\"quoted\\\"\\ttab"};
    std::string s = "[";
    char buf[1024];
    for (int i = 0; s.size() < 10u * 1024 * 1024; i++) {
      if (i > 0) s += ',';
      double ratio = static_cast<double>(rng() % 100000000) / 1000.0;
      double x = (static_cast<double>(rng() % 1000000007) / 1000000007.0) * 360.0 - 180.0;
      std::snprintf(buf, sizeof buf,
                    "{\"id\":\"db%d\",\"name\":\"%s %d\",\"port\":%d,\"ratio\":%.3f,\"ok\":%s,\"none\":null,"
                    "\"tags\":[\"%s\",\"%s\",\"%s\"],\"vals\":[%lld,%lld,%lld],\"pt\":{\"x\":%.17g,\"y\":%d}}",
                    i, words[rng() % 9], i, static_cast<int>(rng() % 65536), ratio, rng() % 2 ? "true" : "false",
                    words[rng() % 9], words[rng() % 9], words[rng() % 9],
                    static_cast<long long>(rng() % 2000000000) - 1000000000, static_cast<long long>(rng() % 1000),
                    static_cast<long long>(rng()) >> 20, x, static_cast<int>(rng() % 180) - 90);
      s += buf;
    }
    s += "]";
    return s;
  }();
  return doc;
}

void BM_ZJsonParse(benchmark::State& state) {
  const std::string& doc = Document();
  for (auto _ : state) {
    zulvar::ZJson tree;
    int rc = zulvar::ZJson::Parse(&tree, doc.c_str());
    if (rc != 0) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(tree.count);
    state.PauseTiming();
    zulvar::ZJson::Free(&tree);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}

void BM_ZJsonParseWarm(benchmark::State& state) {
  const std::string& doc = Document();
  zulvar::ZJsonParser parser;
  for (auto _ : state) {
    zulvar::ZJson tree;
    int rc = parser.Parse(&tree, doc.c_str());
    if (rc != 0) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(tree.count);
    state.PauseTiming();
    zulvar::ZJson::Free(&tree);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}

void BM_RapidJsonParseWarm(benchmark::State& state) {
  const std::string& doc = Document();
  // One buffer kept for the pool (Clear keeps a user buffer), as large as a
  // parse of the document needs, so no chunk is allocated after the first.
  static std::vector<char> buffer(doc.size() * 4);
  rapidjson::MemoryPoolAllocator<> pool(buffer.data(), buffer.size());
  rapidjson::CrtAllocator stackAllocator;
  for (auto _ : state) {
    rapidjson::Document d(&pool, 1024, &stackAllocator);
    d.Parse(doc.c_str());
    if (d.HasParseError()) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(d.Size());
    state.PauseTiming();
    d.SetNull();
    pool.Clear();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}

void BM_RapidJsonParse(benchmark::State& state) {
  const std::string& doc = Document();
  for (auto _ : state) {
    rapidjson::Document d;
    d.Parse(doc.c_str());
    if (d.HasParseError()) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(d.Size());
    state.PauseTiming();
    d.SetNull();
    d.GetAllocator().Clear();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}

void BM_ZJsonSerialize(benchmark::State& state) {
  zulvar::ZJson tree;
  zulvar::ZJson::Parse(&tree, Document().c_str());
  size_t n = 0;
  for (auto _ : state) {
    char* text = zulvar::ZJson::Serialize(&tree, &n);
    benchmark::DoNotOptimize(text);
    zulvar::ZFree(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
  zulvar::ZJson::Free(&tree);
}

void BM_RapidJsonSerialize(benchmark::State& state) {
  rapidjson::Document d;
  d.Parse(Document().c_str());
  size_t n = 0;
  for (auto _ : state) {
    rapidjson::StringBuffer sb;
    rapidjson::Writer<rapidjson::StringBuffer> w(sb);
    d.Accept(w);
    n = sb.GetSize();
    benchmark::DoNotOptimize(sb.GetString());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

BENCHMARK(BM_ZJsonParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RapidJsonParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZJsonParseWarm)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RapidJsonParseWarm)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZJsonSerialize)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RapidJsonSerialize)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
