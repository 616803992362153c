#include "ZClasses/Async/ZEventLoop.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "ZClasses/Platform/ZPlatformPoller.h"
#include "ZClasses/Platform/ZPlatformTime.h"
#include "support/ZAsyncHarness.h"

using zulvar::ZEventLoop;
using zulvar::ZPollEvent;
using zulvar::ZPoller;
using zulvar::ZPostedCallback;
using ztest::Pipe;

namespace {

// Every case runs once per backend; the loop must behave the same on both.
class EventLoopTest : public ztest::BackendLoopTest {};

struct Recorder {
  ZEventLoop* loop = nullptr;
  std::vector<int> order;
  uint64_t victim = 0;
  bool cancelResult = false;
  int stopAfter = -1;
};

struct Tagged {
  Recorder* rec;
  int tag;
};

void RecordTag(void* user) {
  auto* t = static_cast<Tagged*>(user);
  t->rec->order.push_back(t->tag);
  if (t->rec->stopAfter >= 0 && static_cast<int>(t->rec->order.size()) >= t->rec->stopAfter) {
    t->rec->loop->Stop();
  }
}

TEST_P(EventLoopTest, TimersFireByDeadlineAndEqualDeadlinesInOneStep) {
  Recorder rec;
  rec.loop = loop_;
  std::vector<Tagged> tags = {{&rec, 30}, {&rec, 10}, {&rec, 20}, {&rec, 11}, {&rec, 12}};
  uint32_t delays[] = {60, 20, 40, 20, 20};
  // The delays count from each AddTimer: a thread descheduled for 20 ms
  // between two of them would shift one deadline past another. The five are
  // added again until they went in within one millisecond.
  bool together = false;
  for (int attempt = 0; attempt < 20 && !together; ++attempt) {
    uint64_t ids[5];
    uint64_t start = zulvar::MonotonicMs();
    for (size_t i = 0; i < tags.size(); ++i) {
      ids[i] = loop_->AddTimer(delays[i], RecordTag, &tags[i]);
      ASSERT_NE(ids[i], 0u);
    }
    together = zulvar::MonotonicMs() - start <= 1;
    if (!together) {
      for (uint64_t id : ids) loop_->CancelTimer(id);
    }
  }
  ASSERT_TRUE(together);
  rec.stopAfter = 5;
  EXPECT_EQ(loop_->Run(), 1);
  ASSERT_EQ(rec.order.size(), 5u);
  // The three of 20 ms come first, in whatever order the heap keeps them.
  std::vector<int> first(rec.order.begin(), rec.order.begin() + 3);
  std::sort(first.begin(), first.end());
  EXPECT_EQ(first, (std::vector<int>{10, 11, 12}));
  EXPECT_EQ(rec.order[3], 20);
  EXPECT_EQ(rec.order[4], 30);
}

void CancelVictim(void* user) {
  auto* rec = static_cast<Recorder*>(user);
  rec->order.push_back(1);
  rec->cancelResult = rec->loop->CancelTimer(rec->victim);
}

TEST_P(EventLoopTest, TimerCancelledFromAnotherCallbackNeverFires) {
  Recorder rec;
  rec.loop = loop_;
  Tagged victim{&rec, 2};
  ASSERT_NE(loop_->AddTimer(0, CancelVictim, &rec), 0u);
  rec.victim = loop_->AddTimer(5, RecordTag, &victim);
  ASSERT_NE(rec.victim, 0u);
  Tagged stopper{&rec, 3};
  rec.stopAfter = 2;
  loop_->AddTimer(30, RecordTag, &stopper);
  loop_->Run();
  EXPECT_TRUE(rec.cancelResult);
  EXPECT_EQ(rec.order, (std::vector<int>{1, 3}));
  // The id is stale now, and so is it after its slot is reused.
  EXPECT_FALSE(loop_->CancelTimer(rec.victim));
  uint64_t again = loop_->AddTimer(1000, RecordTag, &victim);
  EXPECT_NE(again, rec.victim);
  EXPECT_FALSE(loop_->CancelTimer(rec.victim));
  EXPECT_TRUE(loop_->CancelTimer(again));
  EXPECT_FALSE(loop_->CancelTimer(0));
}

void StopLoop(void* user) { static_cast<ZEventLoop*>(user)->Stop(); }

struct SelfCancel {
  ZEventLoop* loop;
  uint64_t id = 0;
  int fired = 0;
  bool result = false;
};

void CancelSelf(void* user) {
  auto* s = static_cast<SelfCancel*>(user);
  ++s->fired;
  s->result = s->loop->CancelTimer(s->id);
}

TEST_P(EventLoopTest, CancelInsideOwnCallback) {
  SelfCancel once{loop_}, periodic{loop_};
  once.id = loop_->AddTimer(0, CancelSelf, &once);
  periodic.id = loop_->AddPeriodicTimer(0, 1, CancelSelf, &periodic);
  loop_->AddTimer(30, StopLoop, loop_);
  loop_->Run();
  EXPECT_EQ(once.fired, 1);
  EXPECT_FALSE(once.result);  // a one-shot is no longer pending in its callback
  EXPECT_EQ(periodic.fired, 1);
  EXPECT_TRUE(periodic.result);
}

struct WatchPair {
  ZEventLoop* loop;
  int fdA, fdB;
  int callsA = 0, callsB = 0, callsNew = 0;
  Pipe* replacement = nullptr;  // when set, B's number is reused for it
};

void OnNew(int, int, void* user) { ++static_cast<WatchPair*>(user)->callsNew; }

void OnEither(int socket, int ready, void* user) {
  auto* w = static_cast<WatchPair*>(user);
  EXPECT_TRUE(ready & zulvar::kPollReadable);
  int other = socket == w->fdA ? w->fdB : w->fdA;
  (socket == w->fdA ? w->callsA : w->callsB)++;
  EXPECT_TRUE(w->loop->Unwatch(other));
  if (w->replacement) {
    // The other's number now names a fresh, readable pipe with another
    // callback: the batch's stale event must not reach it.
    ASSERT_EQ(dup2(w->replacement->fds[0], other), other);
    EXPECT_TRUE(w->loop->Watch(other, zulvar::kPollReadable, OnNew, w));
  }
}

TEST_P(EventLoopTest, WatchRemovedDuringItsBatchIsSkipped) {
  Pipe a, b;
  a.MakeReadable();
  b.MakeReadable();
  WatchPair w{loop_, a.fds[0], b.fds[0]};
  ASSERT_TRUE(loop_->Watch(w.fdA, zulvar::kPollReadable, OnEither, &w));
  ASSERT_TRUE(loop_->Watch(w.fdB, zulvar::kPollReadable, OnEither, &w));
  EXPECT_FALSE(loop_->Watch(w.fdA, zulvar::kPollReadable, OnEither, &w));  // already watched
  EXPECT_TRUE(loop_->RunOnce());
  EXPECT_EQ(w.callsA + w.callsB, 1);
}

TEST_P(EventLoopTest, DescriptorNumberReusedWithinOneBatch) {
  Pipe a, b, fresh;
  a.MakeReadable();
  b.MakeReadable();
  fresh.MakeReadable();
  WatchPair w{loop_, a.fds[0], b.fds[0]};
  w.replacement = &fresh;
  ASSERT_TRUE(loop_->Watch(w.fdA, zulvar::kPollReadable, OnEither, &w));
  ASSERT_TRUE(loop_->Watch(w.fdB, zulvar::kPollReadable, OnEither, &w));
  EXPECT_TRUE(loop_->RunOnce());
  EXPECT_EQ(w.callsA + w.callsB, 1);
  EXPECT_EQ(w.callsNew, 0);
  // From the next turn on the new watch is served.
  int survivor = w.callsA ? w.fdA : w.fdB;
  int reused = w.callsA ? w.fdB : w.fdA;
  EXPECT_TRUE(loop_->Unwatch(survivor));
  EXPECT_TRUE(loop_->RunOnce());
  EXPECT_EQ(w.callsNew, 1);
  EXPECT_TRUE(loop_->Unwatch(reused));
}

TEST_P(EventLoopTest, StopFromCallbackAndBeforeRun) {
  loop_->AddTimer(5, StopLoop, loop_);
  EXPECT_EQ(loop_->Run(), 1);
  // A Stop before Run ends Run without a turn; the loop runs again afterwards.
  int ran = 0;
  loop_->Stop();
  loop_->Post([](void* u) { ++*static_cast<int*>(u); }, &ran);
  EXPECT_EQ(loop_->Run(), 1);
  EXPECT_EQ(ran, 0);
  loop_->Post(StopLoop, loop_);
  EXPECT_EQ(loop_->Run(), 1);
  EXPECT_EQ(ran, 1);
}

struct Chain {
  ZEventLoop* loop;
  int turnOfSecond = 0;
  int firstRan = 0;
};

TEST_P(EventLoopTest, PostFromPostRunsNextTurnAndManyWakesDrainQuietly) {
  Chain c{loop_};
  loop_->Post(
      [](void* u) {
        auto* c = static_cast<Chain*>(u);
        c->firstRan = 1;
        c->loop->Post([](void* u2) { static_cast<Chain*>(u2)->turnOfSecond = 2; }, c);
      },
      &c);
  EXPECT_TRUE(loop_->RunOnce());
  EXPECT_EQ(c.firstRan, 1);
  EXPECT_EQ(c.turnOfSecond, 0);
  // The first turn already drained the wake-up; a short timer bounds this
  // turn's wait. It is cancelled afterwards: left pending, it would fall due
  // in whichever later turn its millisecond ends, and a turn that runs it
  // reports work.
  uint64_t bound = loop_->AddTimer(1, [](void*) {}, nullptr);
  EXPECT_TRUE(loop_->RunOnce());
  EXPECT_EQ(c.turnOfSecond, 2);
  loop_->CancelTimer(bound);
  // A hundred stops-worth of wakes give no callback: only the drain.
  for (int i = 0; i < 100; ++i) {
    ZPostedCallback* rec = zulvar::NewPostedCallback([](void*) {}, nullptr);
    ZEventLoop::PostPrepared(loop_, rec);
  }
  EXPECT_TRUE(loop_->RunOnce());  // the hundred records, and one drain
  // The drained wake-ups leave nothing behind: this turn waits for the timer
  // and runs nothing.
  loop_->AddTimer(20, [](void*) {}, nullptr);
  EXPECT_FALSE(loop_->RunOnce());
}

INSTANTIATE_TEST_SUITE_P(Backends, EventLoopTest, ::testing::Values("iocp", "select"));

TEST(EventLoopConcurrencyTest, PostsFromOtherThreadsAllRunOnTheLoopThread) {
  for (const char* backend : {"iocp", "select"}) {
    ztest::BackendScope scope(backend);
    ZEventLoop loop;
    constexpr int kThreads = 4, kPosts = 2000;
    struct Count {
      ZEventLoop* loop;
      int n = 0;  // touched only on the loop thread
      std::thread::id loopThread;
      bool foreign = false;
    } count{&loop, 0, {}, false};
    count.loopThread = std::this_thread::get_id();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&loop, &count] {
        for (int i = 0; i < kPosts; ++i) {
          loop.Post(
              [](void* u) {
                auto* c = static_cast<Count*>(u);
                if (std::this_thread::get_id() != c->loopThread) c->foreign = true;
                if (++c->n == kThreads * kPosts) c->loop->Stop();
              },
              &count);
        }
      });
    }
    EXPECT_EQ(loop.Run(), 1);
    for (auto& th : threads) th.join();
    EXPECT_EQ(count.n, kThreads * kPosts) << backend;
    EXPECT_FALSE(count.foreign);
  }
}

TEST(EventLoopConcurrencyTest, StopFromAnotherThreadEndsAnIdleWait) {
  ZEventLoop loop;
  std::thread t([&loop] { loop.Stop(); });
  EXPECT_EQ(loop.Run(), 1);
  t.join();
}

TEST(EventLoopTest, PostIfAliveRefusesADestroyedLoop) {
  auto* loop = new ZEventLoop();
  ZPostedCallback* rec = zulvar::NewPostedCallback([](void*) {}, nullptr);
  EXPECT_TRUE(ZEventLoop::PostIfAlive(loop, rec));
  delete loop;  // frees the record without running it
  rec = zulvar::NewPostedCallback([](void*) {}, nullptr);
  EXPECT_FALSE(ZEventLoop::PostIfAlive(loop, rec));
  delete rec;
  EXPECT_EQ(zulvar::NewPostedCallback(nullptr, nullptr), nullptr);
}

// A record that never runs hands its user to its dropped hook instead, so
// that whatever the callback would have released is released.
TEST(EventLoopTest, RecordsFreedWithoutRunningCallTheirDroppedHook) {
  std::vector<int> ran, dropped;
  struct Tag {
    std::vector<int>* ran;
    std::vector<int>* dropped;
    int n;
  } tags[] = {{&ran, &dropped, 1}, {&ran, &dropped, 2}, {&ran, &dropped, 3}};
  auto make = [](Tag* t) {
    ZPostedCallback* rec = zulvar::NewPostedCallback(
        [](void* u) { static_cast<Tag*>(u)->ran->push_back(static_cast<Tag*>(u)->n); }, t);
    rec->dropped = [](void* u) {
      static_cast<Tag*>(u)->dropped->push_back(static_cast<Tag*>(u)->n);
    };
    return rec;
  };
  auto* loop = new ZEventLoop();
  ZEventLoop::PostPrepared(loop, make(&tags[0]));
  ZEventLoop::PostPrepared(loop, make(&tags[1]));
  delete loop;
  ZEventLoop::PostPrepared(nullptr, make(&tags[2]));
  EXPECT_TRUE(ran.empty());
  EXPECT_EQ(dropped, (std::vector<int>{1, 2, 3}));
}

TEST(PollerTest, BackendChoice) {
  struct Case {
    const char* value;
    bool epoll;
  } cases[] = {{"select", false}, {"iocp", true},          {"SELECT", true},
               {"select ", true},  {"selectselectselect", true}, {nullptr, true}};
  for (const Case& c : cases) {
    ztest::BackendScope scope(c.value);
    ZPoller* p = ZPoller::Create();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(ZPoller::UsesEpoll(p), c.epoll) << (c.value ? c.value : "(unset)");
    ZPoller::Destroy(p);
  }
}

TEST(PollerTest, ListWithNothingRegisteredNeverBlocksForEver) {
  ztest::BackendScope scope("select");
  ZPoller* p = ZPoller::Create();
  ZPollEvent ev[4];
  EXPECT_EQ(ZPoller::Wait(p, ev, 4, -1), -1);
  EXPECT_EQ(ZPoller::Wait(p, ev, 4, 0), 0);
  EXPECT_EQ(ZPoller::Wait(p, ev, 0, 0), -1);
  ZPoller::Destroy(p);
  EXPECT_EQ(ZPoller::Wait(nullptr, ev, 4, 0), -1);
}

TEST(PollerTest, RegularFileFirstFallsBackToTheList) {
  // epoll refuses regular files; as the first registration that hands the
  // poller to the list for good, strict "iocp" refuses it instead.
  char path[] = "/tmp/zpollXXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  unlink(path);
  {
    ztest::BackendScope scope(nullptr);
    ZPoller* p = ZPoller::Create();
    EXPECT_TRUE(ZPoller::Register(p, fd, zulvar::kPollReadable, &fd));
    EXPECT_FALSE(ZPoller::UsesEpoll(p));
    ZPollEvent ev[4];
    ASSERT_EQ(ZPoller::Wait(p, ev, 4, 0), 1);
    EXPECT_EQ(ev[0].user, &fd);
    ZPoller::Destroy(p);
  }
  {
    ztest::BackendScope scope("iocp");
    ZPoller* p = ZPoller::Create();
    EXPECT_FALSE(ZPoller::Register(p, fd, zulvar::kPollReadable, &fd));
    EXPECT_TRUE(ZPoller::UsesEpoll(p));
    ZPoller::Destroy(p);
  }
  close(fd);
}

TEST(PollerTest, ErrorOfABrokenPipeIsTheSameOnBothBackends) {
  for (const char* backend : {"iocp", "select"}) {
    ztest::BackendScope scope(backend);
    ZPoller* p = ZPoller::Create();
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[0]);  // the write end now reports an error
    ASSERT_TRUE(ZPoller::Register(p, fds[1], zulvar::kPollReadable, &fds));
    ZPollEvent ev[4];
    ASSERT_EQ(ZPoller::Wait(p, ev, 4, 1000), 1) << backend;
    // An error wakes a reader too, so it can read the error and give up.
    EXPECT_EQ(ev[0].ready, zulvar::kPollReadable | zulvar::kPollError) << backend;
    ZPoller::Destroy(p);
    close(fds[1]);
  }
}

}  // namespace
