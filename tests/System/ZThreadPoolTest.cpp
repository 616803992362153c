// The worker pool. Timings are short and only bound from one side, so a slow
// machine (or ThreadSanitizer) makes the tests slower, never wrong.
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ZClasses/System/ZThread.h"
#include "ZClasses/System/ZThreadPool.h"

using namespace zulvar;

namespace {

struct Log {
  std::mutex m;
  std::vector<int> order;
};

struct Step {
  Log* log;
  int id;
  int sleepMs;
  std::atomic<int>* started;
};

int64_t RunStep(void* p) {
  Step* s = static_cast<Step*>(p);
  if (s->started) s->started->fetch_add(1);
  if (s->sleepMs > 0) SleepMs(s->sleepMs);
  std::lock_guard<std::mutex> hold(s->log->m);
  s->log->order.push_back(s->id);
  return 0;
}

int64_t Count(void* p) {
  static_cast<std::atomic<int>*>(p)->fetch_add(1);
  return 0;
}

int64_t Nop(void*) { return 0; }

// A job that runs until its pool is stopping (Submit refuses then), once the
// test has armed it; 10 s at most. Its end is an event of the pool, so a slow
// machine cannot let it end before the test has done what it checks.
struct Held {
  Log* log;
  int id;
  ZThreadPool* pool;
  std::atomic<int>* started;
  std::atomic<bool> armed{false};
};

int64_t RunUntilStopping(void* p) {
  Held* h = static_cast<Held*>(p);
  if (h->started) h->started->fetch_add(1);
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!h->armed.load() && std::chrono::steady_clock::now() < until) SleepMs(1);
  while (h->pool->Submit(Nop, nullptr) && std::chrono::steady_clock::now() < until) SleepMs(1);
  std::lock_guard<std::mutex> hold(h->log->m);
  h->log->order.push_back(h->id);
  return 0;
}

long ElapsedMs(std::chrono::steady_clock::time_point t0) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count());
}

}  // namespace

TEST(ZThreadPoolConcurrency, SubmitNeedsARunningPool) {
  std::atomic<int> n{0};
  ZThreadPool pool(0);
  EXPECT_EQ(pool.WorkerCount(), 1);  // 0 means one worker
  EXPECT_FALSE(pool.Submit(Count, &n));
  ASSERT_TRUE(pool.Start());
  EXPECT_TRUE(pool.Start());  // already running
  EXPECT_FALSE(pool.Submit(nullptr, &n));
  EXPECT_TRUE(pool.Submit(Count, &n));
  EXPECT_TRUE(pool.WaitIdleAndStop(10000));
  EXPECT_EQ(n.load(), 1);
  EXPECT_FALSE(pool.Submit(Count, &n));
  // Restartable.
  ASSERT_TRUE(pool.Start());
  EXPECT_TRUE(pool.Submit(Count, &n));
  EXPECT_TRUE(pool.WaitIdleAndStop(0));
  EXPECT_EQ(n.load(), 2);
}

TEST(ZThreadPool, NegativeCountNeverStarts) {
  ZThreadPool pool(-3);
  EXPECT_FALSE(pool.Start());
  EXPECT_FALSE(pool.Submit(Count, nullptr));
  EXPECT_TRUE(pool.WaitIdleAndStop(10));
}

TEST(ZThreadPoolConcurrency, OneWorkerRunsJobsInSubmissionOrder) {
  Log log;
  Step steps[5] = {{&log, 1, 5, nullptr}, {&log, 2, 0, nullptr}, {&log, 3, 3, nullptr},
                   {&log, 4, 0, nullptr}, {&log, 5, 0, nullptr}};
  ZThreadPool pool(1);
  ASSERT_TRUE(pool.Start());
  for (Step& s : steps) ASSERT_TRUE(pool.Submit(RunStep, &s));
  EXPECT_TRUE(pool.WaitIdleAndStop(10000));
  EXPECT_EQ(log.order, (std::vector<int>{1, 2, 3, 4, 5}));
}

TEST(ZThreadPoolConcurrency, StopDropsQueuedJobsAndWaitsForTheRunningOne) {
  Log log;
  std::atomic<int> started{0};
  ZThreadPool pool(1);
  // The running job lasts until Stop has begun: a fixed time could run out
  // before the two jobs behind it are queued.
  Held running{&log, 1, &pool, &started};
  Step queued1{&log, 2, 0, &started};
  Step queued2{&log, 3, 0, &started};
  ASSERT_TRUE(pool.Start());
  ASSERT_TRUE(pool.Submit(RunUntilStopping, &running));
  while (started.load() == 0) SleepMs(1);
  ASSERT_TRUE(pool.Submit(RunStep, &queued1));
  ASSERT_TRUE(pool.Submit(RunStep, &queued2));
  EXPECT_EQ(pool.PendingCount(), 3);
  running.armed = true;
  pool.Stop();
  // Stop returned only after the running job completed and the worker ended.
  EXPECT_EQ(log.order, (std::vector<int>{1}));
  EXPECT_EQ(started.load(), 1);
  EXPECT_EQ(pool.PendingCount(), 0);
}

TEST(ZThreadPoolConcurrency, TimedWaitOnABusyPoolReturnsFalseOnceTheJobEnds) {
  Log log;
  ZThreadPool pool(2);
  // Busy until the pool is stopping, so the timed wait can only time out.
  Held slow{&log, 1, &pool, nullptr};
  slow.armed = true;
  ASSERT_TRUE(pool.Start());
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(pool.Submit(RunUntilStopping, &slow));
  EXPECT_FALSE(pool.WaitIdleAndStop(30));
  // The time-out ends the wait, but stopping waits for the job: it has
  // logged by the time the call returns.
  EXPECT_GE(ElapsedMs(t0), 29);
  EXPECT_EQ(log.order, (std::vector<int>{1}));
}

TEST(ZThreadPoolConcurrency, IdlePoolStopsAtOnce) {
  ZThreadPool pool(2);
  ASSERT_TRUE(pool.Start());
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(pool.WaitIdleAndStop(10000));
  EXPECT_LT(ElapsedMs(t0), 2000);
}

TEST(ZThreadPoolConcurrency, ManySubmittersManyJobs) {
  std::atomic<int> n{0};
  ZThreadPool pool(3);
  ASSERT_TRUE(pool.Start());
  std::vector<std::thread> submitters;
  for (int t = 0; t < 4; ++t) {
    submitters.emplace_back([&] {
      for (int i = 0; i < 500; ++i) ASSERT_TRUE(pool.Submit(Count, &n));
    });
  }
  for (auto& t : submitters) t.join();
  EXPECT_TRUE(pool.WaitIdleAndStop(0));
  EXPECT_EQ(n.load(), 2000);
}

TEST(ZThreadPoolConcurrency, DestructorStopsARunningPool) {
  std::atomic<int> n{0};
  {
    ZThreadPool pool(2);
    ASSERT_TRUE(pool.Start());
    for (int i = 0; i < 10; ++i) pool.Submit(Count, &n);
  }
  EXPECT_LE(n.load(), 10);
}
