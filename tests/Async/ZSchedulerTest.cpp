/*
 * Checks that coroutines spawned on a scheduler suspend in Sleep or WaitIo, come back once through
 * the event loop and are then reaped. A test hands a coroutine body a pointer to a record on its
 * own stack and calls Run, which goes on until the body or a timer calls Stop. The cancel tests
 * add a second thread that waits for an atomic in that record before it cancels the token. The
 * plain fields of a record are written on the loop's side and read by the test after Run has
 * returned.
 */
#include "ZClasses/Async/ZScheduler.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <thread>

#include "ZClasses/Async/ZEventLoop.h"
#include "ZClasses/Platform/ZIoError.h"
#include "ZClasses/Platform/ZPlatformPoller.h"
#include "support/ZAsyncHarness.h"

using zulvar::ZCancelToken;
using zulvar::ZCoroutine;
using zulvar::ZEventLoop;
using zulvar::ZScheduler;

namespace {

// Only sleeping is atomic, because the cancelling thread polls it. finished doubles as the next
// free index into results, so one record serves at most 8 sleepers.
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
  // Raised after the token is set but before the sleep starts, so a cancel may still arrive ahead
  // of the timer.
  w->sleeping.fetch_add(1);
  int r = ZScheduler::Sleep(w->sleepMs);
  // The offset keeps both outcomes apart from the zero of an unused slot.
  w->results[w->finished] = r + 10;  // 10 elapsed, 9 cancelled
  // Only the last sleeper stops the loop: with total 3, the third one raises finished to 3.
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
  // A minute is far beyond the test's normal run, so the cancel has to end the wait.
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
  // With finished back at 0 the body reaches total (1) again and stops the loop; left at 1 it
  // would count to 2 and Stop would not be called.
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
  // One millisecond puts the timer close to the cancel, so either may win.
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
    std::thread canceller = ztest::WhenArmed(r.armed, [&token] { token.Cancel(); });
    loop.Run();
    canceller.join();
    // Gives a second, stray wake-up the chance to run before resumes is checked.
    ztest::SpareTurns(&loop);
    ASSERT_EQ(r.resumes, 1);
    ASSERT_EQ(sched.GetAliveCount(), 0);
    (r.result == 0 ? elapsed : cancelled)++;
  }
  EXPECT_EQ(elapsed + cancelled, 200);
}

}  // namespace

namespace {

using zulvar::kIoCancelled;
using zulvar::kIoInvalidArgument;
using zulvar::kIoTimedOut;
using zulvar::kPollReadable;

// A coroutine that waits for the read end of a pipe, optionally under a
// token; the result and the number of times it came back are recorded.
struct IoWaiter {
  ZEventLoop* loop;
  int fd;
  uint32_t timeoutMs = 0;
  ZCancelToken* token = nullptr;
  std::atomic<int> armed{0};
  int result = 0;
  int resumes = 0;
};

uint64_t IoWaiterBody(void* arg) {
  auto* w = static_cast<IoWaiter*>(arg);
  if (w->token) ZCoroutine::Current()->SetToken(w->token, &ZCancelToken::IsCancelled);
  // Set before the wait begins, so a write or cancel can land before the descriptor is watched.
  w->armed.store(1);
  w->result = ZScheduler::WaitIo(w->fd, kPollReadable, w->timeoutMs);
  ++w->resumes;
  w->loop->Stop();
  return 0;
}

TEST(SchedulerTest, IoWaitReportsReadinessTimesOutAndRefusesBadArguments) {
  ZEventLoop loop;
  ZScheduler sched(&loop);
  ztest::Pipe p;
  IoWaiter w{&loop, p.fds[0]};
  w.timeoutMs = 20;
  ASSERT_TRUE(sched.Spawn(IoWaiterBody, &w, 0));
  loop.Run();
  EXPECT_EQ(w.result, kIoTimedOut);
  // The watch is gone with the wait: the descriptor can be waited on again.
  ASSERT_EQ(write(p.fds[1], "x", 1), 1);
  // Zero is no instant timeout: CancelWhileWaitingOnIo also waits with 0 and expects kIoCancelled.
  w.timeoutMs = 0;
  ASSERT_TRUE(sched.Spawn(IoWaiterBody, &w, 0));
  loop.Run();
  EXPECT_EQ(w.result & kPollReadable, kPollReadable);
  EXPECT_EQ(ZScheduler::WaitIo(p.fds[0], kPollReadable, 0), kIoInvalidArgument);  // no coroutine
  struct Bad {
    static uint64_t Body(void* arg) {
      auto* r = static_cast<int*>(arg);
      // Each call spoils one argument: a negative descriptor, an empty event mask, then a mask of
      // 16.
      r[0] = ZScheduler::WaitIo(-1, kPollReadable, 0);
      r[1] = ZScheduler::WaitIo(0, 0, 0);
      r[2] = ZScheduler::WaitIo(0, 16, 0);
      return 0;
    }
  };
  int bad[3] = {};
  ASSERT_TRUE(sched.Spawn(Bad::Body, bad, 0));
  // Bad::Body does not call Stop, so this timer ends the run.
  loop.AddTimer(5, [](void* l) { static_cast<ZEventLoop*>(l)->Stop(); }, &loop);
  loop.Run();
  for (int r : bad) EXPECT_EQ(r, kIoInvalidArgument);
}

TEST(SchedulerConcurrencyTest, CancelWhileWaitingOnIo) {
  ZEventLoop loop;
  ZScheduler sched(&loop);
  ZCancelToken token;
  ztest::Pipe p;
  IoWaiter w{&loop, p.fds[0]};
  w.token = &token;
  ASSERT_TRUE(sched.Spawn(IoWaiterBody, &w, 0));
  std::thread canceller = ztest::WhenArmed(w.armed, [&token] { token.Cancel(); });
  loop.Run();
  canceller.join();
  EXPECT_EQ(w.result, kIoCancelled);
  EXPECT_EQ(w.resumes, 1);
  EXPECT_EQ(sched.GetAliveCount(), 0);
}

TEST(SchedulerConcurrencyTest, CancelRacingReadinessResumesExactlyOnce) {
  int ready = 0, cancelled = 0;
  for (int i = 0; i < 200; ++i) {
    ZEventLoop loop;
    ZScheduler sched(&loop);
    ZCancelToken token;
    ztest::Pipe p;
    IoWaiter w{&loop, p.fds[0]};
    w.token = &token;
    ASSERT_TRUE(sched.Spawn(IoWaiterBody, &w, 0));
    int writeFd = p.fds[1];
    std::thread writer = ztest::WhenArmed(w.armed, [writeFd] {
      ASSERT_EQ(write(writeFd, "x", 1), 1);
    });
    std::thread canceller = ztest::WhenArmed(w.armed, [&token] { token.Cancel(); });
    loop.Run();
    // Both threads use locals of this round (the pipe, the token, armed), so they must end before
    // the round does.
    writer.join();
    canceller.join();
    ztest::SpareTurns(&loop);  // a watch left behind would resume it again
    ASSERT_EQ(w.resumes, 1);
    ASSERT_EQ(sched.GetAliveCount(), 0);
    ASSERT_TRUE(w.result == kIoCancelled || (w.result & kPollReadable)) << w.result;
    (w.result == kIoCancelled ? cancelled : ready)++;
  }
  EXPECT_EQ(ready + cancelled, 200);
}

}  // namespace
