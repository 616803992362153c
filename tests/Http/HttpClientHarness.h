// Helpers of the HTTP client tests: a private loop and scheduler that run one
// body in a coroutine until it returns, and text conversions.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "ZClasses/Async/ZEventLoop.h"
#include "ZClasses/Async/ZScheduler.h"
#include "ZClasses/Http/ZHttpClient.h"

namespace httptest {

// Runs body(loop) inside a coroutine (256 KiB stack) of a fresh loop; a 30 s
// guard stops a hung case.
inline void RunInCoroutine(const std::function<void(zulvar::ZEventLoop*)>& body) {
  zulvar::ZEventLoop loop;
  zulvar::ZScheduler sched(&loop);
  struct Ctx {
    const std::function<void(zulvar::ZEventLoop*)>* body;
    zulvar::ZEventLoop* loop;
    bool done;
  } ctx{&body, &loop, false};
  ASSERT_TRUE(sched.Spawn(
      [](void* p) -> uint64_t {
        auto* c = static_cast<Ctx*>(p);
        (*c->body)(c->loop);
        c->done = true;
        c->loop->Stop();
        return 0;
      },
      &ctx, 262144));
  uint64_t guard = loop.AddTimer(30000, [](void* l) { static_cast<zulvar::ZEventLoop*>(l)->Stop(); }, &loop);
  loop.Run();
  loop.CancelTimer(guard);
  ASSERT_TRUE(ctx.done) << "the request coroutine never finished";
}

inline std::string Body(const zulvar::ZHttpResponse& r) {
  return std::string(reinterpret_cast<const char*>(r.body.Data()), static_cast<size_t>(r.body.Size()));
}

inline std::string Str(const zulvar::ZString& s) { return std::string(s.Data(), static_cast<size_t>(s.Length())); }

inline std::string LocalUrl(int port, const std::string& path) {
  return "http://127.0.0.1:" + std::to_string(port) + path;
}

}  // namespace httptest
