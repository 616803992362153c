#include "ZClasses/Async/ZScheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "ZClasses/Async/ZEventLoop.h"

using zulvar::ZCancelToken;
using zulvar::ZCoroutine;
using zulvar::ZEventLoop;
using zulvar::ZScheduler;

namespace {

struct Work {
  ZEventLoop* loop;
  ZScheduler* sched;
  ZCancelToken* token = nullptr;
  uint32_t sleepMs = 0;
  std::atomic<int> sleeping{0};
  int results[8] = {};
  int finished = 0;
  int total = 1;
};

uint64_t Sleeper(void* arg) {
  auto* w = static_cast<Work*>(arg);
  if (w->token) ZCoroutine::Current()->SetToken(w->token, &ZCancelToken::IsCancelled);
  w->sleeping.fetch_add(1);
  int r = ZScheduler::Sleep(w->sleepMs);
  w->results[w->finished] = r + 10;  // 10 elapsed, 9 cancelled
  if (++w->finished == w->total) w->loop->Stop();
  return 0;
}

TEST(SchedulerTest, SpawnedCoroutinesRunOnTheLoopAndAreReaped) {
  ZEventLoop loop;
  ZScheduler sched(&loop);
  Work w{&loop, &sched};
  w.sleepMs = 5;
  w.total = 3;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(sched.Spawn(Sleeper, &w, 0));
  EXPECT_EQ(w.sleeping.load(), 0);  // Spawn runs nothing itself
  EXPECT_EQ(sched.GetAliveCount(), 3);
  loop.Run();
  EXPECT_EQ(sched.GetAliveCount(), 0);
  EXPECT_EQ(w.results[0], 10);
  EXPECT_EQ(w.results[2], 10);
  EXPECT_FALSE(sched.Spawn(nullptr, &w, 0));
  EXPECT_EQ(ZScheduler::Sleep(1), -1);  // no coroutine here
}

TEST(SchedulerConcurrencyTest, CancelWhileWaitingOnATimer) {
  ZEventLoop loop;
  ZScheduler sched(&loop);
  ZCancelToken token;
  Work w{&loop, &sched, &token};
  w.sleepMs = 60000;
  ASSERT_TRUE(sched.Spawn(Sleeper, &w, 0));
  std::thread canceller([&w, &token] {
    while (w.sleeping.load() == 0) std::this_thread::yield();
    token.Cancel();
  });
  loop.Run();
  canceller.join();
  EXPECT_EQ(w.results[0], 9);
  EXPECT_EQ(sched.GetAliveCount(), 0);
  // Already cancelled: the wait ends before it begins.
  w.finished = 0;
  ASSERT_TRUE(sched.Spawn(Sleeper, &w, 0));
  loop.Run();
  EXPECT_EQ(w.results[0], 9);
}

struct Race {
  ZEventLoop* loop;
  ZCancelToken* token;
  std::atomic<int> armed{0};
  int resumes = 0;
  int result = 0;
};

uint64_t RaceBody(void* arg) {
  auto* r = static_cast<Race*>(arg);
  ZCoroutine::Current()->SetToken(r->token, &ZCancelToken::IsCancelled);
  r->armed.store(1);
  r->result = ZScheduler::Sleep(1);
  ++r->resumes;
  r->loop->Stop();
  return 0;
}

TEST(SchedulerConcurrencyTest, CancelRacingTheTimerResumesExactlyOnce) {
  int elapsed = 0, cancelled = 0;
  for (int i = 0; i < 200; ++i) {
    ZEventLoop loop;
    ZScheduler sched(&loop);
    ZCancelToken token;
    Race r{&loop, &token};
    ASSERT_TRUE(sched.Spawn(RaceBody, &r, 0));
    std::thread canceller([&r, &token] {
      while (r.armed.load() == 0) std::this_thread::yield();
      token.Cancel();
    });
    loop.Run();
    canceller.join();
    // A second resume would come from a stray posted callback: give it a turn.
    loop.AddTimer(2, [](void* l) { static_cast<ZEventLoop*>(l)->Stop(); }, &loop);
    loop.Run();
    ASSERT_EQ(r.resumes, 1);
    ASSERT_EQ(sched.GetAliveCount(), 0);
    (r.result == 0 ? elapsed : cancelled)++;
  }
  EXPECT_EQ(elapsed + cancelled, 200);
}

}  // namespace
