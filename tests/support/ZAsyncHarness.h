// A test fixture for the asynchronous stack, parameterised by the poller
// backend ("iocp" picks epoll, "select" the poll() list): one ZEventLoop and
// ZScheduler per test, and Run, which runs each body in a coroutine of its
// own until all have returned. Header-only: it needs zulvar_async, which only
// the Async test program links.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>

#include <functional>
#include <string>
#include <vector>

#include "ZClasses/Async/ZEventLoop.h"
#include "ZClasses/Async/ZScheduler.h"

namespace ztest {

class AsyncHarness : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    const char* old = getenv("ZULVAR_IO_BACKEND");
    hadBackend_ = old != nullptr;
    if (old) oldBackend_ = old;
    setenv("ZULVAR_IO_BACKEND", GetParam(), 1);
    loop_ = new zulvar::ZEventLoop();
    ASSERT_TRUE(loop_->HasPoller());
    sched_ = new zulvar::ZScheduler(loop_);
  }
  void TearDown() override {
    delete sched_;
    delete loop_;
    if (hadBackend_) {
      setenv("ZULVAR_IO_BACKEND", oldBackend_.c_str(), 1);
    } else {
      unsetenv("ZULVAR_IO_BACKEND");
    }
  }

  // A guard of 60 s stops a hung case instead of blocking the run.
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

  zulvar::ZEventLoop* loop_ = nullptr;
  zulvar::ZScheduler* sched_ = nullptr;

 private:
  bool hadBackend_ = false;
  std::string oldBackend_;
};

}  // namespace ztest
