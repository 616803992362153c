// Coroutine switch cost: one Resume plus one Yield (two switches) through
// ZCoroutine, against the same round trip with swapcontext.
#include <benchmark/benchmark.h>
#include <ucontext.h>

#include <vector>

#include "ZClasses/Async/ZCoroutine.h"

using zulvar::ZCoroutine;

namespace {

uint64_t YieldForever(void* stop) {
  while (!*static_cast<bool*>(stop)) ZCoroutine::Yield();
  return 0;
}

void BM_CoroutineResumeYield(benchmark::State& state) {
  bool stop = false;
  ZCoroutine co;
  ZCoroutine::Init(&co, YieldForever, &stop, 0);
  for (auto _ : state) ZCoroutine::Resume(&co);
  stop = true;
  ZCoroutine::Resume(&co);
  ZCoroutine::Destroy(&co);
}
BENCHMARK(BM_CoroutineResumeYield);

ucontext_t g_main, g_fiber;
bool g_stop = false;

void SwapForever() {
  while (!g_stop) swapcontext(&g_fiber, &g_main);
}

void BM_SwapcontextRoundTrip(benchmark::State& state) {
  std::vector<char> stack(65536);
  getcontext(&g_fiber);
  g_fiber.uc_stack.ss_sp = stack.data();
  g_fiber.uc_stack.ss_size = stack.size();
  g_fiber.uc_link = &g_main;
  makecontext(&g_fiber, SwapForever, 0);
  g_stop = false;
  for (auto _ : state) swapcontext(&g_main, &g_fiber);
  g_stop = true;
  swapcontext(&g_main, &g_fiber);
}
BENCHMARK(BM_SwapcontextRoundTrip);

}  // namespace

BENCHMARK_MAIN();
