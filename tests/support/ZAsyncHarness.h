// Helpers shared by the tests of the asynchronous stack: the poller backend
// for the loops of one test ("iocp" picks epoll, "select" the poll() list), a
// fixture run on both with a loop of that backend, the same fixture with a
// scheduler and Run (each body in a coroutine of its own), a pipe, a thread
// that acts once a coroutine has armed its wait, and a few spare loop turns
// that would show a stray second resume. Header-only: it needs zulvar_async,
// which the support library does not link.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ZClasses/Async/ZEventLoop.h"
#include "ZClasses/Async/ZScheduler.h"
#include "ZClasses/Platform/ZPlatformPoller.h"

namespace ztest {

// Sets ZULVAR_IO_BACKEND for the loops built in one test (null: unset), and
// puts the old value back afterwards.
class BackendScope {
 public:
  explicit BackendScope(const char* value) {
    const char* old = getenv("ZULVAR_IO_BACKEND");
    had_ = old != nullptr;
    if (old) old_ = old;
    if (value) {
      setenv("ZULVAR_IO_BACKEND", value, 1);
    } else {
      unsetenv("ZULVAR_IO_BACKEND");
    }
  }
  ~BackendScope() {
    if (had_) {
      setenv("ZULVAR_IO_BACKEND", old_.c_str(), 1);
    } else {
      unsetenv("ZULVAR_IO_BACKEND");
    }
  }
  BackendScope(const BackendScope&) = delete;
  BackendScope& operator=(const BackendScope&) = delete;

 private:
  bool had_ = false;
  std::string old_;
};

// A fixture whose cases run once per poller backend, each with a loop of that
// backend.
class BackendLoopTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    scope_ = new BackendScope(GetParam());
    loop_ = new zulvar::ZEventLoop();
    ASSERT_TRUE(loop_->HasPoller());
    ASSERT_EQ(zulvar::ZPoller::UsesEpoll(loop_->Poller()), std::string(GetParam()) == "iocp");
  }
  void TearDown() override {
    delete loop_;
    delete scope_;
  }
  BackendScope* scope_ = nullptr;
  zulvar::ZEventLoop* loop_ = nullptr;
};

// BackendLoopTest with a scheduler on the loop.
class AsyncHarness : public BackendLoopTest {
 protected:
  void SetUp() override {
    BackendLoopTest::SetUp();
    sched_ = new zulvar::ZScheduler(loop_);
  }
  void TearDown() override {
    delete sched_;
    BackendLoopTest::TearDown();
  }

  // Runs each body in a coroutine of its own, in order of start, until all
  // have returned. A guard of 60 s stops a hung case instead of blocking the
  // run.
  void Run(std::vector<std::function<void()>> bodies) {
    struct Ctx {
      std::function<void()>* body;
      zulvar::ZEventLoop* loop;
      int* left;
    };
    int left = static_cast<int>(bodies.size());
    std::vector<Ctx> ctx;
    ctx.reserve(bodies.size());
    for (auto& b : bodies) ctx.push_back(Ctx{&b, loop_, &left});
    for (auto& c : ctx) {
      ASSERT_TRUE(sched_->Spawn(
          [](void* p) -> uint64_t {
            auto* c = static_cast<Ctx*>(p);
            (*c->body)();
            if (--*c->left == 0) c->loop->Stop();
            return 0;
          },
          &c, 262144));
    }
    struct Guard {
      zulvar::ZEventLoop* loop;
      bool fired = false;
    } guard{loop_};
    uint64_t timer = loop_->AddTimer(
        60000,
        [](void* p) {
          auto* g = static_cast<Guard*>(p);
          g->fired = true;
          g->loop->Stop();
        },
        &guard);
    loop_->Run();
    loop_->CancelTimer(timer);
    ASSERT_FALSE(guard.fired) << "a coroutine never finished";
    ASSERT_EQ(sched_->GetAliveCount(), 0);
  }

  zulvar::ZScheduler* sched_ = nullptr;
};

struct Pipe {
  int fds[2] = {-1, -1};
  Pipe() { EXPECT_EQ(pipe(fds), 0); }
  ~Pipe() {
    for (int fd : fds) {
      if (fd >= 0) close(fd);
    }
  }
  void MakeReadable() { ASSERT_EQ(write(fds[1], "x", 1), 1); }
};

// A thread that runs fn as soon as armed becomes non-zero.
inline std::thread WhenArmed(const std::atomic<int>& armed, std::function<void()> fn) {
  return std::thread([&armed, fn = std::move(fn)] {
    while (armed.load() == 0) std::this_thread::yield();
    fn();
  });
}

// Runs the loop for 2 ms more: a second resume of a finished wait would come
// from a stray posted callback, timer or watch, and would show here.
inline void SpareTurns(zulvar::ZEventLoop* loop) {
  loop->AddTimer(2, [](void* l) { static_cast<zulvar::ZEventLoop*>(l)->Stop(); }, loop);
  loop->Run();
}

}  // namespace ztest
