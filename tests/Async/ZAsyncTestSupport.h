// Helpers shared by the asynchronous-stack tests: the poller backend for the
// loops of one test (and a fixture run on both), a pipe, a thread that acts
// once a coroutine has armed its wait, and a few spare loop turns that would
// show a stray second resume.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <utility>

#include "ZClasses/Async/ZEventLoop.h"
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

// A fixture whose cases run once per poller backend ("iocp": epoll, "select":
// the poll() list), each with a loop of that backend.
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
