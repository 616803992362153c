// Threads, locks, condition variables and events. Suites racing threads are
// named "Concurrency" so the ThreadSanitizer stage runs them.
#include <atomic>
#include <chrono>
#include <functional>
#include <algorithm>
#include <vector>
#include <thread>

#include <gtest/gtest.h>

#include "ZClasses/Core/ZProcess.h"
#include "ZClasses/System/ZCondVar.h"
#include "ZClasses/System/ZEvent.h"
#include "ZClasses/System/ZMutex.h"
#include "ZClasses/System/ZThread.h"

using namespace zulvar;

namespace {

struct Shared {
  ZMutex mutex;
  ZCondVar cond;
  std::atomic<int> stage{0};
  std::atomic<bool> otherGotLock{false};
  bool flag = false;  // guarded by mutex
};

int64_t TakeLockAndSignal(void* p) {
  Shared* s = static_cast<Shared*>(p);
  while (s->stage.load() < 1) YieldThread();
  s->mutex.Lock();
  s->otherGotLock = true;
  s->flag = true;
  s->cond.WakeAll();
  s->mutex.Unlock();
  return 0;
}

int64_t Nothing(void*) { return 0; }

int64_t AddOne(void* p) {
  static_cast<std::atomic<int>*>(p)->fetch_add(1);
  return 0;
}

bool WaitUntil(const std::function<bool()>& pred, int ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    SleepMs(1);
  }
  return true;
}

// Runs until *p (an atomic<bool>) is set, or 10 s pass: a thread whose end
// the test decides, never the scheduler.
int64_t HeldUntilReleased(void* p) {
  WaitUntil([p] { return static_cast<std::atomic<bool>*>(p)->load(); }, 10000);
  return 0;
}

}  // namespace

TEST(ZMutexConcurrency, RecursiveHoldIsReleasedDuringWaitAndRestored) {
  Shared s;
  s.cond.Init(&s.mutex);
  uint32_t tid = 0;
  ASSERT_TRUE(ZThread::Start(TakeLockAndSignal, &s, &tid));
  s.mutex.Lock();
  s.mutex.Lock();
  s.mutex.Lock();
  EXPECT_EQ(s.mutex.Depth(), 3);
  EXPECT_TRUE(s.mutex.IsHeldByCurrentThread());
  s.stage = 1;
  while (!s.flag) s.cond.Wait(5000);
  EXPECT_TRUE(s.otherGotLock.load());
  EXPECT_EQ(s.mutex.Depth(), 3);
  EXPECT_EQ(s.mutex.Owner(), CurrentThreadId());
  s.mutex.Unlock();
  s.mutex.Unlock();
  EXPECT_EQ(s.mutex.Depth(), 1);
  s.mutex.Unlock();
  EXPECT_EQ(s.mutex.Owner(), 0u);
  EXPECT_TRUE(ZThread::Join(static_cast<int>(tid), ZThread::kInfinite));
  // Three unlocks really freed it: another thread can take it.
  std::atomic<bool> took{false};
  std::thread t([&] {
    if (s.mutex.TryLock()) {
      took = true;
      s.mutex.Unlock();
    }
  });
  t.join();
  EXPECT_TRUE(took.load());
}

TEST(ZMutexConcurrency, CountsStayExactUnderContention) {
  static ZMutex mutex;  // a global-style mutex needs no set-up call
  static long counter = 0;
  counter = 0;
  auto body = [](void*) -> int64_t {
    for (int i = 0; i < 20000; ++i) {
      ZMutexLock hold(mutex);
      ++counter;
    }
    return 0;
  };
  uint32_t ids[4];
  for (uint32_t& id : ids) ASSERT_TRUE(ZThread::Start(body, nullptr, &id));
  for (uint32_t id : ids) EXPECT_TRUE(ZThread::Join(static_cast<int>(id), ZThread::kInfinite));
  EXPECT_EQ(counter, 80000);
}

TEST(ZCondVar, WaitTimesOutWithFalse) {
  ZMutex m;
  ZCondVar c;
  c.Init(m);
  m.Lock();
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(c.Wait(20));
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_GE(ms, 19);
  EXPECT_EQ(m.Depth(), 1);
  m.Unlock();
}

TEST(ZEventConcurrency, AutoResetLetsOneWaiterThroughPerSet) {
  ZEvent ev;
  ASSERT_NE(ev.Create(nullptr, true), nullptr);
  EXPECT_EQ(ev.Wait(0), kWaitTimeout);
  ev.Set();
  EXPECT_EQ(ev.Wait(0), kWaitSignalled);
  EXPECT_EQ(ev.Wait(0), kWaitTimeout);  // reset by the first wait

  std::atomic<int> passed{0};
  // The waits end at the Sets; their bound only stops a broken event from
  // hanging the run, so it is far beyond any scheduling delay.
  std::thread a([&] {
    if (ev.Wait(30000) == kWaitSignalled) passed++;
  });
  std::thread b([&] {
    if (ev.Wait(30000) == kWaitSignalled) passed++;
  });
  SleepMs(20);
  // Two Sets with no wait between them release one waiter, as a flag that is
  // already up cannot be raised twice; so set again only after one got through.
  ev.Set();
  while (passed.load() < 1) SleepMs(1);
  SleepMs(20);
  EXPECT_EQ(passed.load(), 1);
  ev.Set();
  a.join();
  b.join();
  EXPECT_EQ(passed.load(), 2);
}

TEST(ZEvent, ManualResetStaysSignalledUntilReset) {
  ZEvent ev;
  EXPECT_EQ(ev.Wait(0), kWaitFailed);  // nothing held
  ASSERT_NE(ev.Create(nullptr, false), nullptr);
  ev.Set();
  EXPECT_EQ(ev.Wait(0), kWaitSignalled);
  EXPECT_EQ(ev.Wait(0), kWaitSignalled);
  ev.Reset();
  EXPECT_EQ(ev.Wait(10), kWaitTimeout);
  ev.Close();
  EXPECT_EQ(ev.Handle(), nullptr);
}

TEST(ZThreadConcurrency, JoinRules) {
  // Own id: false at once.
  EXPECT_FALSE(ZThread::Join(static_cast<int>(CurrentThreadId()), ZThread::kInfinite));
  // Unknown id.
  EXPECT_FALSE(ZThread::Join(0x7FFFFFF0, 10));

  uint32_t tid = 0;
  ASSERT_TRUE(ZThread::Start(Nothing, nullptr, &tid));
  EXPECT_NE(tid, 0u);
  EXPECT_NE(tid, CurrentThreadId());
  SleepMs(20);
  EXPECT_TRUE(ZThread::Join(static_cast<int>(tid), ZThread::kInfinite));  // ended already
  EXPECT_FALSE(ZThread::Join(static_cast<int>(tid), ZThread::kInfinite));  // second join

  // A time-out leaves the thread joinable. The thread runs until the test
  // lets it go (or 10 s pass), so the timed join cannot meet its end however
  // the machine schedules them; a join that waited for the thread instead of
  // its time-out would come back after those 10 s with true.
  std::atomic<bool> release{false};
  ASSERT_TRUE(ZThread::Start(HeldUntilReleased, &release, &tid));
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(ZThread::Join(static_cast<int>(tid), 10));
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_LT(ms, 5000);
  release = true;
  EXPECT_TRUE(ZThread::Join(static_cast<int>(tid), ZThread::kInfinite));
}

TEST(ZThreadConcurrency, IdIsKnownToTheThreadBeforeItsBodyRuns) {
  struct Probe {
    std::atomic<uint32_t> seen{0};
  } probe;
  auto body = [](void* p) -> int64_t {
    static_cast<Probe*>(p)->seen = CurrentThreadId();
    return 0;
  };
  uint32_t tid = 0;
  ASSERT_TRUE(ZThread::Start(body, &probe, &tid));
  ASSERT_TRUE(ZThread::Join(static_cast<int>(tid), ZThread::kInfinite));
  EXPECT_EQ(probe.seen.load(), tid);
}

TEST(ZThreadConcurrency, DetachedFinishedRecordIsReused) {
  std::atomic<int> runs{0};
  uint32_t tid = 0;
  ASSERT_TRUE(ZThread::Start(AddOne, &runs, &tid));
  ASSERT_TRUE(WaitUntil([&] { return runs.load() == 1; }, 5000));
  int reusable = ZThreadRegistry::ReusableCount();
  ZThread::Detach(static_cast<int>(tid));
  // Released at once when it has ended, else when it ends.
  ASSERT_TRUE(WaitUntil([&] { return ZThreadRegistry::ReusableCount() == reusable + 1; }, 5000));
  int before = ZThreadRegistry::RecordCount();
  uint32_t tid2 = 0;
  ASSERT_TRUE(ZThread::Start(AddOne, &runs, &tid2));
  EXPECT_EQ(ZThreadRegistry::RecordCount(), before);  // the released record served
  EXPECT_NE(tid2, tid);
  EXPECT_TRUE(ZThread::Join(static_cast<int>(tid2), ZThread::kInfinite));
  EXPECT_EQ(runs.load(), 2);
  // The old id names nothing joinable any more.
  EXPECT_FALSE(ZThread::Join(static_cast<int>(tid), 10));
}

TEST(ZThreadConcurrency, DetachWhileRunningReleasesAtTheEnd) {
  uint32_t tid = 0;
  // The thread is still running when the counts are taken: it ends only when
  // released below, not after a time the test might need more of.
  std::atomic<bool> release{false};
  ASSERT_TRUE(ZThread::Start(HeldUntilReleased, &release, &tid));
  ZThread::Detach(static_cast<int>(tid));
  EXPECT_FALSE(ZThread::Join(static_cast<int>(tid), 10));
  int before = ZThreadRegistry::RecordCount();
  int reusable = ZThreadRegistry::ReusableCount();
  release = true;
  ASSERT_TRUE(WaitUntil([&] { return ZThreadRegistry::ReusableCount() == reusable + 1; }, 5000));
  uint32_t tid2 = 0;
  ASSERT_TRUE(ZThread::Start(Nothing, nullptr, &tid2));
  EXPECT_EQ(ZThreadRegistry::RecordCount(), before);
  EXPECT_TRUE(ZThread::Join(static_cast<int>(tid2), ZThread::kInfinite));
}

TEST(ZThreadConcurrency, ManyThreadsStartAndJoin) {
  std::atomic<int> runs{0};
  constexpr int kThreads = 16;
  uint32_t ids[kThreads];
  for (int round = 0; round < 3; ++round) {
    for (uint32_t& id : ids) ASSERT_TRUE(ZThread::Start(AddOne, &runs, &id));
    for (uint32_t id : ids) EXPECT_TRUE(ZThread::Join(static_cast<int>(id), ZThread::kInfinite));
  }
  EXPECT_EQ(runs.load(), 3 * kThreads);
}

TEST(ZThreadConcurrency, ConcurrentStartersGetDistinctIds) {
  std::atomic<int> runs{0};
  std::vector<uint32_t> got(8 * 8, 0);
  std::vector<std::thread> starters;
  for (int s = 0; s < 8; ++s) {
    starters.emplace_back([&, s] {
      for (int i = 0; i < 8; ++i) ZThread::Start(AddOne, &runs, &got[s * 8 + i]);
      for (int i = 0; i < 8; ++i) ZThread::Join(static_cast<int>(got[s * 8 + i]), ZThread::kInfinite);
    });
  }
  for (auto& t : starters) t.join();
  EXPECT_EQ(runs.load(), 64);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(std::unique(got.begin(), got.end()), got.end());
  EXPECT_NE(got[0], 0u);
}

TEST(ZThreadRegistry, RegisterMainThreadOnlyIntoAnEmptyRegistry) {
  // Other tests left records behind: a non-empty registry refuses.
  uint32_t tid = 0;
  ASSERT_TRUE(ZThread::Start(Nothing, nullptr, &tid));
  ASSERT_TRUE(ZThread::Join(static_cast<int>(tid), ZThread::kInfinite));
  EXPECT_FALSE(ZThreadRegistry::RegisterMainThread());
  ZThreadRegistry::Clear();
  EXPECT_EQ(ZThreadRegistry::RecordCount(), 0);
  EXPECT_TRUE(ZThreadRegistry::RegisterMainThread());
  EXPECT_FALSE(ZThreadRegistry::RegisterMainThread());
  EXPECT_EQ(ZThreadRegistry::RecordCount(), 1);
  // The main thread's record is never reused by a start.
  ASSERT_TRUE(ZThread::Start(Nothing, nullptr, &tid));
  EXPECT_EQ(ZThreadRegistry::RecordCount(), 2);
  ASSERT_TRUE(ZThread::Join(static_cast<int>(tid), ZThread::kInfinite));
}

// The runtime's start registers the calling thread through the registry's
// hook when the program links the registry (the application does).
TEST(ZThreadRegistry, RuntimeStartRegistersTheMainThreadOnce) {
  ZThreadRegistry::Clear();
  EXPECT_TRUE(ZRuntimeInit());
  EXPECT_EQ(ZThreadRegistry::RecordCount(), 1);
  EXPECT_FALSE(ZRuntimeInit());
  EXPECT_EQ(ZThreadRegistry::RecordCount(), 1);
}
