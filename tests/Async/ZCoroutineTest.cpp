/*
 * Drives coroutines by hand with Init, Resume, Yield and Destroy, with no event loop. The bodies
 * share state with their test through the pointer given to Init, and the test checks it between or
 * after resumes. The cases cover values kept across many switches, nesting, stack sizes, an
 * exception leaving a body, and a stack overflow, which runs in a child process because it ends in
 * a fault.
 */
#include "ZClasses/Async/ZCoroutine.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <stdexcept>
#include <vector>

using zulvar::ZCoroutine;
using zulvar::ZFiberContext;

namespace {

// A producer hands values through a one-slot channel to its consumer; the
// driver resumes them in turn, so every value crosses two switches.
struct Channel {
  int64_t slot = 0;
  bool full = false;
  int rounds = 0;
  int64_t received = 0;
};

// Sets full only after slot is written, and waits while full is still set, so an unread value is
// not overwritten.
uint64_t Produce(void* arg) {
  auto* ch = static_cast<Channel*>(arg);
  for (int i = 1; i <= ch->rounds; ++i) {
    while (ch->full) ZCoroutine::Yield();
    ch->slot = i;
    ch->full = true;
    ZCoroutine::Yield();
  }
  return 0;
}

uint64_t Consume(void* arg) {
  auto* ch = static_cast<Channel*>(arg);
  for (int i = 1; i <= ch->rounds; ++i) {
    while (!ch->full) ZCoroutine::Yield();
    // A local that must survive the switch: a register or stack slot mixed
    // up between fibers shows here.
    int64_t expect = i;
    double scaled = ch->slot * 0.5;
    // full stays set across this switch, so the producer, resumed meanwhile, cannot change slot.
    // For i = 3, scaled is 1.5 before the yield and must still give 3 after it.
    ZCoroutine::Yield();
    // A single mismatch puts the total below zero or far off, so later values cannot make up for
    // it.
    ch->received += (static_cast<int64_t>(scaled * 2) == expect) ? expect : -1000000;
    ch->full = false;
  }
  return 0;
}

TEST(CoroutineTest, ThousandsPingPongValues) {
  constexpr int kPairs = 1500, kRounds = 100;
  std::vector<Channel> chans(kPairs);
  std::vector<ZCoroutine> cos(2 * kPairs);
  for (int i = 0; i < kPairs; ++i) {
    chans[i].rounds = kRounds;
    ZCoroutine::Init(&cos[2 * i], Produce, &chans[i], 0);
    ZCoroutine::Init(&cos[2 * i + 1], Consume, &chans[i], 32768);
  }
  bool live = true;
  // Coroutines finish in different passes; resuming one that has finished does nothing, so each
  // pass can go over the whole vector.
  while (live) {
    live = false;
    for (auto& co : cos) {
      ZCoroutine::Resume(&co);
      if (!co.IsFinished()) live = true;
    }
  }
  // For 100 rounds this is 100 * 101 / 2 = 5050.
  const int64_t sum = static_cast<int64_t>(kRounds) * (kRounds + 1) / 2;
  for (int i = 0; i < kPairs; ++i) ASSERT_EQ(chans[i].received, sum) << i;
  for (auto& co : cos) {
    EXPECT_FALSE(co.IsAborted());
    ZCoroutine::Destroy(&co);
  }
}

struct Nest {
  ZCoroutine inner;
  ZCoroutine* seenAfterInner = nullptr;
  int innerSteps = 0;
  int doneCalls = 0;
};

uint64_t InnerBody(void* arg) {
  auto* n = static_cast<Nest*>(arg);
  ++n->innerSteps;
  ZCoroutine::Yield();
  ++n->innerSteps;
  return 0;
}

uint64_t OuterBody(void* arg) {
  auto* n = static_cast<Nest*>(arg);
  ZCoroutine::Init(&n->inner, InnerBody, n, 0);
  ZCoroutine::Resume(&n->inner);  // the inner yields back here
  // After the inner yields, the current coroutine must be the outer again, not null or the inner.
  n->seenAfterInner = ZCoroutine::Current();
  ZCoroutine::Yield();
  ZCoroutine::Resume(&n->inner);
  return 0;
}

TEST(CoroutineTest, ResumeInsideACoroutineAndTheEdges) {
  ZCoroutine::Yield();  // a plain thread: returns at once
  EXPECT_EQ(ZCoroutine::Current(), nullptr);
  Nest n;
  ZCoroutine outer;
  ZCoroutine::Init(&outer, OuterBody, &n, 0);
  outer.SetCompletion([](ZCoroutine*, void* u) { ++static_cast<Nest*>(u)->doneCalls; }, &n);
  ZCoroutine::Resume(&outer);
  EXPECT_EQ(n.seenAfterInner, &outer);
  EXPECT_EQ(n.innerSteps, 1);
  EXPECT_EQ(ZCoroutine::Current(), nullptr);
  ZCoroutine::Resume(&outer);
  EXPECT_TRUE(outer.IsFinished());
  EXPECT_TRUE(n.inner.IsFinished());
  EXPECT_EQ(n.innerSteps, 2);
  ZCoroutine::Resume(&outer);  // finished: nothing, no second completion
  EXPECT_EQ(n.doneCalls, 1);
  ZCoroutine::Destroy(&n.inner);
  ZCoroutine::Destroy(&outer);
}

uint64_t NoteStack(void* arg) {
  *static_cast<uint32_t*>(arg) = ZFiberContext::StackSize(ZCoroutine::Current()->OwnContext());
  return 0;
}

// A request of 4096 is raised to at least 32768, and 0 selects a default of at least 65536. The
// upper bound leaves room for rounding up to a page: 100000 may become 102400, but not 104096.
TEST(CoroutineTest, StackSizes) {
  struct Case {
    uint32_t asked, atLeast;
  } cases[] = {{4096, 32768}, {0, 65536}, {100000, 100000}};
  for (const Case& c : cases) {
    uint32_t got = 0;
    ZCoroutine co;
    ZCoroutine::Init(&co, NoteStack, &got, c.asked);
    ZCoroutine::Resume(&co);
    EXPECT_GE(got, c.atLeast) << c.asked;
    EXPECT_LT(got, c.atLeast + 4096) << c.asked;
    ZCoroutine::Destroy(&co);
  }
}

uint64_t Throws(void*) { throw std::runtime_error("out of a fiber"); }

TEST(CoroutineTest, ExceptionEndsTheCoroutineAsAborted) {
  ZCoroutine co;
  ZCoroutine::Init(&co, Throws, nullptr, 0);
  // The exception must not come out of Resume; it shows only in the coroutine's state.
  ZCoroutine::Resume(&co);
  EXPECT_TRUE(co.IsFinished());
  EXPECT_TRUE(co.IsAborted());
  ZCoroutine::Destroy(&co);
}

// The fiber's guard page, for the child's fault handler.
const char* g_guardLow = nullptr;
const char* g_guardHigh = nullptr;
// The handler needs its own stack, since the fiber's is used up when the fault comes.
char g_altStack[65536];

// Exits with 42 for an address inside the guard page and 43 for any other, so an unrelated crash
// does not pass.
void OnFault(int, siginfo_t* info, void*) {
  const char* at = static_cast<const char*>(info->si_addr);
  _exit(at >= g_guardLow && at < g_guardHigh ? 42 : 43);
}

// The volatile pad and the addition after the call keep a real frame of over 512 bytes per level,
// so 32768 bytes run out in fewer than 64 calls.
__attribute__((noinline)) int Deep(int depth) {
  volatile char pad[512];
  pad[0] = static_cast<char>(depth);
  if (depth > 1000000) return pad[0];
  return Deep(depth + 1) + pad[0];
}

uint64_t Overflow(void*) {
  const char* bottom = static_cast<const char*>(
      ZFiberContext::StackBottom(ZCoroutine::Current()->OwnContext()));
  // The guard page lies directly below the lowest usable stack address. Both bounds must be set
  // before Deep runs, as the handler reads them.
  g_guardLow = bottom - sysconf(_SC_PAGESIZE);
  g_guardHigh = bottom;
  return static_cast<uint64_t>(Deep(0));
}

void OverflowInChild() {
  stack_t ss{};
  ss.ss_sp = g_altStack;
  ss.ss_size = sizeof g_altStack;
  sigaltstack(&ss, nullptr);
  struct sigaction sa {};
  sa.sa_sigaction = OnFault;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigaction(SIGSEGV, &sa, nullptr);
  ZCoroutine co;
  ZCoroutine::Init(&co, Overflow, nullptr, 32768);
  ZCoroutine::Resume(&co);
  // Reached only if nothing faulted; 0 then fails the expected 42.
  _exit(0);
}

TEST(CoroutineDeathTest, StackOverflowFaultsOnTheGuardPage) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(OverflowInChild(), ::testing::ExitedWithCode(42), "");
}

}  // namespace
