// Runtime core: ZString append and copy against std::string, base64 encoding
// (SSSE3 and portable), and the size-class pool against malloc with 1 and 8
// threads. Not a test: run by hand, figures go into the issue notes.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "ZClasses/Core/ZAlloc.h"
#include "ZClasses/Core/ZBase64.h"
#include "ZClasses/Core/ZCpuFeatures.h"
#include "ZClasses/Core/ZString.h"

using namespace zulvar;

// Times strings, base64 encoding and block allocation, with the string and allocation loops each
// paired with a standard-library twin that does the same work. Setup sits before the state loop,
// so only the loop is timed, and DoNotOptimize keeps the compiler from dropping results nobody
// reads. The base64 and pool benchmarks change a setting before the loop and put it back to 0
// after it, because the benchmarks that follow run in the same process.
static void BM_ZStringAppend(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    ZString s;
    for (int i = 0; i < n; ++i) s.AppendN("field,", 6);
    benchmark::DoNotOptimize(s.Data());
  }
  state.SetBytesProcessed(state.iterations() * n * 6);
}
BENCHMARK(BM_ZStringAppend)->Arg(16)->Arg(1024);

static void BM_StdStringAppend(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    std::string s;
    for (int i = 0; i < n; ++i) s.append("field,", 6);
    benchmark::DoNotOptimize(s.data());
  }
  state.SetBytesProcessed(state.iterations() * n * 6);
}
BENCHMARK(BM_StdStringAppend)->Arg(16)->Arg(1024);

static void BM_ZStringCopy(benchmark::State& state) {
  // The temporary std::string lives until this declaration ends, so the pointer from c_str() is
  // valid for the whole constructor call.
  ZString src(std::string(static_cast<size_t>(state.range(0)), 'x').c_str());
  for (auto _ : state) {
    ZString copy(src);
    benchmark::DoNotOptimize(copy.Data());
  }
}
BENCHMARK(BM_ZStringCopy)->Arg(8)->Arg(200);

static void BM_StdStringCopy(benchmark::State& state) {
  std::string src(static_cast<size_t>(state.range(0)), 'x');
  for (auto _ : state) {
    std::string copy(src);
    benchmark::DoNotOptimize(copy.data());
  }
}
// In the common standard libraries 8 characters fit inside the string object, so that copy needs
// no heap block; 200 characters do need one.
BENCHMARK(BM_StdStringCopy)->Arg(8)->Arg(200);

static void Base64Bench(benchmark::State& state, bool vector) {
  std::vector<uint8_t> in(static_cast<size_t>(state.range(0)));
  std::mt19937 rng(1);
  // The fixed seed gives the same input on every run; the cast keeps the low 8 bits of each 32-bit
  // random value.
  for (uint8_t& b : in) b = static_cast<uint8_t>(rng());
  // The override names the features to hide: 0 hides none, kCpuAllFeatures leaves only the
  // portable path.
  CpuSetFeatureOverride(vector ? 0 : kCpuAllFeatures);
  for (auto _ : state) {
    ZString s = Base64EncodeBytes(in.data(), static_cast<int>(in.size()));
    benchmark::DoNotOptimize(s.Data());
  }
  CpuSetFeatureOverride(0);
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
static void BM_Base64EncodeSsse3(benchmark::State& state) { Base64Bench(state, true); }
static void BM_Base64EncodeScalar(benchmark::State& state) { Base64Bench(state, false); }
BENCHMARK(BM_Base64EncodeSsse3)->Arg(64)->Arg(64 * 1024);
BENCHMARK(BM_Base64EncodeScalar)->Arg(64)->Arg(64 * 1024);

// Each iteration allocates a batch of small blocks of mixed sizes, then frees
// them: the pattern of a worker building strings and list nodes.
static const size_t kSizes[] = {16, 24, 40, 64, 100, 200, 500, 1000};

static void BM_PoolAllocFree(benchmark::State& state) {
  ZAllocSelectSlot(2);
  void* blocks[64];
  for (auto _ : state) {
    // The mask walks the eight sizes in turn, so kSizes must keep eight entries. One round is
    // 1,944 bytes, and 64 blocks make eight rounds, 15,552 bytes.
    for (int i = 0; i < 64; ++i) blocks[i] = ZAlloc(kSizes[i & 7]);
    for (int i = 0; i < 64; ++i) ZFree(blocks[i]);
  }
  // Each iteration frees what it allocated, so this thread holds no block from the loop when the
  // slot changes.
  ZAllocSelectSlot(0);
  state.SetItemsProcessed(state.iterations() * 64);
}
// With 8 threads each runs the whole function with its own blocks array; UseRealTime bases the
// rate on elapsed time, not CPU time.
BENCHMARK(BM_PoolAllocFree)->Threads(1)->Threads(8)->UseRealTime();

static void BM_MallocFree(benchmark::State& state) {
  void* blocks[64];
  for (auto _ : state) {
    for (int i = 0; i < 64; ++i) blocks[i] = std::malloc(kSizes[i & 7]);
    for (int i = 0; i < 64; ++i) std::free(blocks[i]);
  }
  state.SetItemsProcessed(state.iterations() * 64);
}
BENCHMARK(BM_MallocFree)->Threads(1)->Threads(8)->UseRealTime();

BENCHMARK_MAIN();
