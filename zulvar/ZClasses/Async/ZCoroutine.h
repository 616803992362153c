// ZCoroutine: straight-line code that waits. A coroutine runs on a fiber of
// its own (ZFiberContext); every wait suspends it with Yield, which switches
// back to whoever resumed it, usually the event loop's thread inside a loop
// callback. A coroutine is resumed, yielded and destroyed on one thread.
//
// States: new -> running (inside Resume) <-> suspended (yielded) -> finished.
// A coroutine whose fiber cannot be made goes straight from new to finished
// with the aborted flag set, and so does one whose entry lets an exception
// out: no exception ever crosses a fiber's start.
#pragma once

#include <cstdint>

namespace zulvar {

struct ZOsFiber;
class ZCancelToken;
class ZScheduler;

using ZFiberEntry = void (*)(void* arg);

// One fiber, or the stack of a thread (or of another fiber) that switches to
// fibers and must never be freed as one.
class ZFiberContext {
 public:
  // Stack of max(stackBytes, 32768) bytes over a guard page. Null on failure.
  static ZFiberContext* Create(ZFiberEntry entry, void* arg, uint32_t stackBytes);
  // Stands for whatever stack is running now. Null when out of memory.
  static ZFiberContext* ForThread();
  // Nothing when either is null. Returns when somebody switches back to from.
  static void SwitchTo(ZFiberContext* from, ZFiberContext* to);
  // The final switch of a fiber whose entry is done.
  [[noreturn]] static void ExitTo(ZFiberContext* from, ZFiberContext* to);
  static void Destroy(ZFiberContext* ctx);
  // Usable stack bytes of a created fiber; 0 for a thread context.
  static uint32_t StackSize(const ZFiberContext* ctx);
  // Lowest usable stack byte of a created fiber (the guard page lies just
  // below); null for a thread context.
  static const void* StackBottom(const ZFiberContext* ctx);

 private:
  ZFiberContext() = default;
  ZOsFiber* m_fiber = nullptr;
  bool m_threadFiber = false;
  ZFiberContext* m_returnTo = nullptr;
};

class ZCoroutine {
 public:
  using Entry = uint64_t (*)(void* arg);  // the result is ignored
  using Done = void (*)(ZCoroutine* co, void* user);

  // Default stack, and what 0 asks for.
  static constexpr uint32_t kDefaultStack = 65536;

  // The caller owns the record's memory. stackBytes 0 gives kDefaultStack.
  static ZCoroutine* Init(ZCoroutine* co, Entry entry, void* arg, uint32_t stackBytes);
  // Frees both fiber contexts (a started, unfinished coroutine's stack goes
  // with whatever it holds); the caller frees the record.
  static void Destroy(ZCoroutine* co);
  // Runs the coroutine until it yields or finishes; nothing for a finished
  // one. When it is found finished afterwards, the completion callback is
  // cleared and called once.
  static void Resume(ZCoroutine* co);
  // Suspends the current coroutine; returns at once on a plain thread.
  static void Yield();
  static ZCoroutine* Current();

  bool IsFinished() const { return m_finished; }
  bool IsStarted() const { return m_started; }
  bool IsAborted() const { return m_aborted; }
  uint32_t StackBytes() const { return m_stackBytes; }
  void SetCompletion(Done done, void* user) {
    m_done = done;
    m_doneUser = user;
  }
  ZScheduler* Scheduler() const { return m_scheduler; }
  void SetScheduler(ZScheduler* s) { m_scheduler = s; }
  // Cancellation: while the shield depth is above 0 waits ignore it.
  int32_t ShieldDepth() const { return m_shieldDepth; }
  void SetShieldDepth(int32_t depth) { m_shieldDepth = depth; }
  ZCancelToken* Token() const { return m_token; }
  bool (*CancelCheck() const)(ZCancelToken*) { return m_cancelCheck; }
  void SetToken(ZCancelToken* token, bool (*check)(ZCancelToken*)) {
    m_token = token;
    m_cancelCheck = check;
  }
  const ZFiberContext* OwnContext() const { return m_own; }

 private:
  static void Start(void* arg);

  Entry m_entry;
  void* m_arg;
  uint32_t m_stackBytes;
  bool m_finished;
  bool m_started;
  bool m_aborted;
  int32_t m_shieldDepth;
  ZCancelToken* m_token;
  bool (*m_cancelCheck)(ZCancelToken*);
  ZScheduler* m_scheduler;
  ZFiberContext* m_resumer;
  ZFiberContext* m_own;
  Done m_done;
  void* m_doneUser;
};

}  // namespace zulvar
