#include "ZClasses/Async/ZDnsResolver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "ZClasses/Async/ZEventLoop.h"
#include "ZClasses/Async/ZScheduler.h"
#include "support/ZAsyncHarness.h"
#include "support/ZTestSupport.h"

using zulvar::ZCancelToken;
using zulvar::ZCoroutine;
using zulvar::ZDnsRequest;
using zulvar::ZDnsResolver;
using zulvar::ZEventLoop;
using zulvar::ZScheduler;
using zulvar::ZSockAddr;

namespace {

// A resolver in place of the system's: names of the form "<a>.<b>.<c>.<d>.v4"
// and "v6.<anything>" answer fixed addresses, "dual.<anything>" one of each,
// "hang.<anything>" blocks until released and fails, "gate.<anything>"
// blocks until released and answers as "v6."; everything else does not
// resolve.
struct FakeDns {
  std::atomic<int> calls{0};
  std::atomic<int> hanging{0};
  std::atomic<int> inside{0};  // the worker is in Lookup
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;

  static int Lookup(const char* host, ZSockAddr* out, int max, void* user) {
    auto* self = static_cast<FakeDns*>(user);
    self->inside.fetch_add(1);
    self->calls.fetch_add(1);
    std::string h(host);
    if (h.rfind("hang.", 0) == 0) {
      self->hanging.fetch_add(1);
      {
        std::unique_lock<std::mutex> lock(self->mu);
        self->cv.wait(lock, [self] { return self->release; });
      }
      self->inside.fetch_sub(1);  // the last touch of self
      return 0;
    }
    bool gate = h.rfind("gate.", 0) == 0;
    if (gate) {
      std::unique_lock<std::mutex> lock(self->mu);
      self->cv.wait(lock, [self] { return self->release; });
    }
    int n = 0;
    if (gate || h.rfind("v6.", 0) == 0 || h.rfind("dual.", 0) == 0) {
      out[n++] = ZSockAddr::Parse("2001:db8::1", 0);
    }
    if (h.rfind("dual.", 0) == 0 && n < max) out[n++] = ZSockAddr::Parse("192.0.2.7", 0);
    // "repeats.<k>.<m>": 192.0.2.1 k times, then m other addresses, as a
    // hosts file may list them.
    if (h.rfind("repeats.", 0) == 0) {
      const int k = std::atoi(h.c_str() + 8), m = std::atoi(h.c_str() + h.rfind('.') + 1);
      for (int i = 0; i < k && n < max; i++) out[n++] = ZSockAddr::Parse("192.0.2.1", 0);
      for (int i = 0; i < m && n < max; i++) out[n++] = ZSockAddr::Parse(("192.0.2." + std::to_string(2 + i)).c_str(), 0);
    }
    if (h.size() > 3 && h.compare(h.size() - 3, 3, ".v4") == 0) {
      out[n++] = ZSockAddr::Parse(h.substr(0, h.size() - 3).c_str(), 0);
      // A repeat, as some resolvers give one per socket type: dropped.
      if (n < max) out[n] = out[n - 1], ++n;
    }
    self->inside.fetch_sub(1);
    return n;
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mu);
    release = true;
    cv.notify_all();
  }
};

class DnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ZDnsResolver::ClearCache();
    ZDnsResolver::SetLookupFunction(&FakeDns::Lookup, &fake_);
  }
  void TearDown() override {
    fake_.Release();
    ZDnsResolver::SetLookupFunction(nullptr, nullptr);
    // A released hang may still be on its way out of the fake.
    while (fake_.inside.load() != 0) std::this_thread::yield();
    ZDnsResolver::ClearCache();
  }

  // Runs body in a coroutine of a fresh loop until it returns.
  void RunInCoroutine(const std::function<void(ZEventLoop*)>& body) {
    ZEventLoop loop;
    ZScheduler sched(&loop);
    struct Ctx {
      const std::function<void(ZEventLoop*)>* body;
      ZEventLoop* loop;
    } ctx{&body, &loop};
    ASSERT_TRUE(sched.Spawn(
        [](void* p) -> uint64_t {
          auto* c = static_cast<Ctx*>(p);
          (*c->body)(c->loop);
          c->loop->Stop();
          return 0;
        },
        &ctx, 262144));
    loop.Run();
    ASSERT_EQ(sched.GetAliveCount(), 0);
  }

  FakeDns fake_;
};

TEST_F(DnsTest, LiteralsAreAnsweredAtOnceWithoutALookup) {
  RunInCoroutine([this](ZEventLoop* loop) {
    ZDnsRequest req(loop);
    ZSockAddr out[4];
    EXPECT_EQ(req.Resolve("127.0.0.1", out, 4, 6, 0), 0);  // wrong family
    ASSERT_EQ(req.Resolve("127.0.0.1", out, 4, 4, 0), 1);
    EXPECT_EQ(out[0].kind, ZSockAddr::kIPv4);
    ASSERT_EQ(req.Resolve("[::1]", out, 4, 0, 0), 1);
    EXPECT_EQ(out[0].kind, ZSockAddr::kIPv6);
    EXPECT_EQ(out[0].address[15], 1);
    EXPECT_EQ(out[0].port, 0);
    EXPECT_EQ(req.Resolve(nullptr, out, 4, 0, 0), 0);
    EXPECT_EQ(req.Resolve("[::1]", out, 0, 0, 0), 0);
  });
  EXPECT_EQ(fake_.calls.load(), 0);
  bool literal = false;
  ZSockAddr out[1];
  EXPECT_EQ(ZDnsResolver::LookupCached("10.1.2.3", 0, out, 1, &literal), 1);
  EXPECT_TRUE(literal);
  ZDnsRequest req(nullptr);
  EXPECT_EQ(req.Resolve("10.1.2.3", out, 1, 0, 0), 0);  // outside a coroutine
}

TEST_F(DnsTest, AnswersAreCachedPerExactNameAndFilteredByFamily) {
  RunInCoroutine([this](ZEventLoop* loop) {
    ZDnsRequest req(loop);
    ZSockAddr out[16];
    ASSERT_EQ(req.Resolve("10.0.0.9.v4", out, 16, 0, 0), 1);  // the repeat dropped
    EXPECT_EQ(out[0].address[3], 9);
    EXPECT_EQ(req.Resolve("10.0.0.9.v4", out, 16, 4, 0), 1);
    EXPECT_EQ(fake_.calls.load(), 1);  // from the cache
    // Cached with IPv4 only, asked for IPv6: looked up again, and the fresh
    // answer is still IPv4 only.
    EXPECT_EQ(req.Resolve("10.0.0.9.v4", out, 16, 6, 0), 0);
    EXPECT_EQ(fake_.calls.load(), 2);
    EXPECT_EQ(req.Resolve("10.0.0.9.V4", out, 16, 0, 0), 0);  // another name for the cache
    EXPECT_EQ(fake_.calls.load(), 3);
    // Both families cached together; each request takes its own.
    ASSERT_EQ(req.Resolve("dual.example", out, 16, 6, 0), 1);
    EXPECT_EQ(out[0].kind, ZSockAddr::kIPv6);
    ASSERT_EQ(req.Resolve("dual.example", out, 16, 4, 0), 1);
    EXPECT_EQ(out[0].kind, ZSockAddr::kIPv4);
    ASSERT_EQ(req.Resolve("dual.example", out, 1, 0, 0), 1);  // at most max
    EXPECT_EQ(fake_.calls.load(), 4);
  });
  ZSockAddr out[4];
  bool literal = true;
  EXPECT_EQ(ZDnsResolver::LookupCached("dual.example", 0, out, 4, &literal), 2);
  EXPECT_FALSE(literal);
}

// Repeats are removed before the first 16 addresses are taken.
TEST_F(DnsTest, RepeatsAreRemovedBeforeTheCap) {
  struct Case {
    const char* host;
    int count;
    int last;  // the last byte of the last address
  } cases[] = {
      {"repeats.17.4", 5, 5},
      {"repeats.40.20", 16, 16},
      {"repeats.1.15", 16, 16},
  };
  RunInCoroutine([&cases](ZEventLoop* loop) {
    ZDnsRequest req(loop);
    for (const auto& c : cases) {
      ZSockAddr out[16];
      ASSERT_EQ(req.Resolve(c.host, out, 16, 0, 0), c.count) << c.host;
      EXPECT_EQ(out[0].address[3], 1) << c.host;
      EXPECT_EQ(out[c.count - 1].address[3], c.last) << c.host;
    }
  });
}

TEST_F(DnsTest, TheSixtyFifthHostReplacesTheOldestEntry) {
  RunInCoroutine([](ZEventLoop* loop) {
    ZDnsRequest req(loop);
    ZSockAddr out[1];
    char name[32];
    for (int i = 0; i <= ZDnsResolver::kCacheEntries; ++i) {
      snprintf(name, sizeof name, "10.0.%d.%d.v4", i / 256, i % 256);
      ASSERT_EQ(req.Resolve(name, out, 1, 0, 0), 1) << name;
    }
  });
  ZSockAddr out[1];
  EXPECT_EQ(ZDnsResolver::LookupCached("10.0.0.0.v4", 0, out, 1, nullptr), 0);
  EXPECT_EQ(ZDnsResolver::LookupCached("10.0.0.1.v4", 0, out, 1, nullptr), 1);
  EXPECT_EQ(ZDnsResolver::LookupCached("10.0.0.64.v4", 0, out, 1, nullptr), 1);
}

TEST_F(DnsTest, TwoWaitersForOneHostEachQueueTheirOwnJob) {
  ZEventLoop loop;
  ZScheduler sched(&loop);
  struct W {
    ZEventLoop* loop;
    int count = -1;
    std::atomic<int>* finished;
  };
  std::atomic<int> finished{0};
  W a{&loop, -1, &finished}, b{&loop, -1, &finished};
  auto body = [](void* p) -> uint64_t {
    auto* w = static_cast<W*>(p);
    ZDnsRequest req(w->loop);
    ZSockAddr out[4];
    w->count = req.Resolve("gate.same", out, 4, 0, 0);
    if (w->finished->fetch_add(1) == 1) w->loop->Stop();
    return 0;
  };
  ASSERT_TRUE(sched.Spawn(body, &a, 0));
  ASSERT_TRUE(sched.Spawn(body, &b, 0));
  // Runs after both have queued their job (posted callbacks run in order).
  loop.Post([](void* f) { static_cast<FakeDns*>(f)->Release(); }, &fake_);
  loop.Run();
  EXPECT_EQ(a.count, 1);
  EXPECT_EQ(b.count, 1);
  EXPECT_EQ(fake_.calls.load(), 2);
}

TEST_F(DnsTest, AHangingLookupTimesOutAndItsLateAnswerIsDropped) {
  RunInCoroutine([this](ZEventLoop* loop) {
    ZDnsRequest req(loop);
    ZSockAddr out[4];
    EXPECT_EQ(req.Resolve("hang.timeout", out, 4, 0, 30), 0);
  });
  // The worker still holds the job; its answer goes to a loop that is gone.
  fake_.Release();
  RunInCoroutine([](ZEventLoop* loop) {
    ZDnsRequest req(loop);
    ZSockAddr out[4];
    EXPECT_EQ(req.Resolve("10.9.9.9.v4", out, 4, 0, 5000), 1);  // the worker goes on
  });
}

// Runs as a separate process, see the next test. The waiter gives up before
// the answer comes; the worker then posts the answer to the loop, which is
// destroyed before it runs: the posted answer held the job's last reference.
TEST_F(DnsTest, DISABLED_ChildLoopGoneBeforeThePostedAnswerRan) {
  auto* loop = new ZEventLoop();
  auto* sched = new ZScheduler(loop);
  struct Ctx {
    ZEventLoop* loop;
    int count = -1;
  } ctx{loop};
  ASSERT_TRUE(sched->Spawn(
      [](void* p) -> uint64_t {
        auto* c = static_cast<Ctx*>(p);
        ZDnsRequest req(c->loop);
        ZSockAddr out[4];
        c->count = req.Resolve("gate.posted", out, 4, 0, 20);
        c->loop->Stop();
        return 0;
      },
      &ctx, 262144));
  loop->Run();
  ASSERT_EQ(ctx.count, 0);
  fake_.Release();
  // The worker answers in order: once this later lookup is answered, the
  // first answer has been posted to the loop that is not running.
  RunInCoroutine([](ZEventLoop* other) {
    ZDnsRequest req(other);
    ZSockAddr out[4];
    EXPECT_EQ(req.Resolve("10.4.4.4.v4", out, 4, 0, 5000), 1);
  });
  delete sched;
  delete loop;
  std::printf("CHILD-DONE\n");
}

// The leak checker (on in the child whatever the parent's options) fails the
// child when the job is left behind; the address sanitizer, when a freed
// record is touched.
TEST_F(DnsTest, ALoopDestroyedBeforeThePostedAnswerRanFreesTheJob) {
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const char* asan = std::getenv("ASAN_OPTIONS");
  std::string options = std::string(asan ? asan : "") + (asan && *asan ? ":" : "") + "detect_leaks=1";
  std::string cmd = "ASAN_OPTIONS=" + ztest::ShellQuote(options) + " " + ztest::ShellQuote(self) +
                    " --gtest_also_run_disabled_tests"
                    " --gtest_filter=DnsTest.DISABLED_ChildLoopGoneBeforeThePostedAnswerRan 2>&1";
  std::string out;
  EXPECT_EQ(ztest::RunCommand(cmd, &out), 0) << out;
  EXPECT_NE(out.find("CHILD-DONE"), std::string::npos) << out;
}

TEST(DnsSystemTest, NamesThatDoNotResolveAndLocalhost) {
  ZDnsResolver::SetLookupFunction(nullptr, nullptr);
  ZEventLoop loop;
  ZScheduler sched(&loop);
  struct R {
    ZEventLoop* loop;
    int invalid = -1;
    int local = -1;
  } r{&loop};
  ASSERT_TRUE(sched.Spawn(
      [](void* p) -> uint64_t {
        auto* r = static_cast<R*>(p);
        ZDnsRequest req(r->loop);
        ZSockAddr out[16];
        r->invalid = req.Resolve("no-such-host.invalid", out, 16, 0, 20000);
        r->local = req.Resolve("localhost", out, 16, 0, 20000);
        for (int i = 0; i < r->local; ++i) EXPECT_NE(out[i].kind, ZSockAddr::kNone);
        r->loop->Stop();
        return 0;
      },
      &r, 262144));
  loop.Run();
  EXPECT_EQ(r.invalid, 0);
  EXPECT_GE(r.local, 1);
}

// The thread-sanitizer stage runs the suites named "...Concurrency...".
class DnsConcurrencyTest : public DnsTest {};

// A lookup under a token, in a coroutine of its own that stops the loop.
struct TokenLookup {
  ZEventLoop* loop;
  ZCancelToken* token;
  const char* host;
  std::atomic<int> armed{0};
  int count = -1;
  int resumes = 0;

  static uint64_t Body(void* p) {
    auto* r = static_cast<TokenLookup*>(p);
    ZCoroutine::Current()->SetToken(r->token, &ZCancelToken::IsCancelled);
    ZDnsRequest req(r->loop);
    ZSockAddr out[4];
    r->armed.store(1);
    r->count = req.Resolve(r->host, out, 4, 0, 0);
    ++r->resumes;
    r->loop->Stop();
    return 0;
  }
};

TEST_F(DnsConcurrencyTest, CancelAHangingLookup) {
  ZEventLoop loop;
  ZScheduler sched(&loop);
  ZCancelToken token;
  TokenLookup r{&loop, &token, "hang.cancel"};
  ASSERT_TRUE(sched.Spawn(TokenLookup::Body, &r, 0));
  std::thread canceller = ztest::WhenArmed(fake_.hanging, [&token] { token.Cancel(); });
  loop.Run();
  canceller.join();
  EXPECT_EQ(r.count, 0);
  EXPECT_EQ(r.resumes, 1);
  EXPECT_EQ(sched.GetAliveCount(), 0);
}

TEST_F(DnsConcurrencyTest, CancelRacingTheAnswerResumesExactlyOnce) {
  int answered = 0, cancelled = 0;
  for (int i = 0; i < 100; ++i) {
    ZDnsResolver::ClearCache();
    ZEventLoop loop;
    ZScheduler sched(&loop);
    ZCancelToken token;
    TokenLookup r{&loop, &token, "10.7.7.7.v4"};
    ASSERT_TRUE(sched.Spawn(TokenLookup::Body, &r, 0));
    std::thread canceller = ztest::WhenArmed(r.armed, [&token] { token.Cancel(); });
    loop.Run();
    canceller.join();
    ztest::SpareTurns(&loop);
    ASSERT_EQ(r.resumes, 1);
    ASSERT_TRUE(r.count == 0 || r.count == 1);
    (r.count == 1 ? answered : cancelled)++;
  }
  EXPECT_EQ(answered + cancelled, 100);
}

}  // namespace
