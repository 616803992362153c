// ZScheduler binds fiber coroutines to one ZEventLoop: it spawns them, starts
// each from a posted callback on the loop's thread, counts the live ones and
// frees the finished ones. Beside it, the wait protocol every suspending
// operation follows (ZWaitRecord: exactly one completion claims a wait) and
// the cancellation token a wait consults.
#pragma once

#include <atomic>
#include <cstdint>

#include "ZClasses/Async/ZCoroutine.h"
#include "ZClasses/System/ZCondVar.h"
#include "ZClasses/System/ZMutex.h"

namespace zulvar {

class ZEventLoop;
struct ZPostedCallback;

// One suspended wait, usually on the waiting coroutine's stack.
struct ZWaitRecord {
  ZCoroutine* coroutine = nullptr;
  ZScheduler* scheduler = nullptr;
  ZEventLoop* loop = nullptr;
  uint64_t timerId = 0;
  std::atomic<int32_t> claim{0};  // 0 open, 1 claimed; only CAS 0 -> 1
  bool done = false;
  int32_t result = 0;
  ZPostedCallback** resumeSlot = nullptr;  // prepared resume, or null

  // The one completion that may act; false for every later one.
  bool Claim() {
    int32_t open = 0;
    return claim.compare_exchange_strong(open, 1);
  }
};

struct ZCancelWaiter {
  void (*callback)(ZWaitRecord*) = nullptr;
  ZWaitRecord* arg = nullptr;
  ZCancelWaiter* next = nullptr;
  ZCancelWaiter* prev = nullptr;
};

// The wait protocol's checks. WaitCancelled: the coroutine's waits end as
// cancelled (before they begin and after they resume): no shield, and the
// aborted flag or its cancel check says so. WaitCancellable: its waits must
// prepare their resume in advance, since a token may cancel them from any
// thread.
bool WaitCancelled(ZCoroutine* co);
bool WaitCancellable(ZCoroutine* co);

// Any thread: claims the wait and posts its resume to the wait's loop.
void CancelWake(ZWaitRecord* wait);
// Posted on the loop thread: cancels the wait's timer and resumes the waiter
// under its scheduler.
void ResumeCoroutineCallback(void* waitRecord);

class ZCancelToken {
 public:
  explicit ZCancelToken(ZCancelToken* parent = nullptr);
  ZCancelToken(const ZCancelToken&) = delete;
  ZCancelToken& operator=(const ZCancelToken&) = delete;

  // False for null; true when this token or an ancestor is cancelled.
  static bool IsCancelled(ZCancelToken* token);
  // Registers node for the wait; false (and the wait claimed and woken at
  // once) when the token is already cancelled, or when the coroutine is not
  // cancellable through a token.
  static bool AddWaiter(ZWaitRecord* wait, ZCoroutine* co, ZCancelWaiter* node);
  // After it returns no other thread touches node or its wait any more.
  static void RemoveWaiter(ZCancelToken* token, ZCancelWaiter* node);
  // Any thread: sets the flag and wakes every registered wait.
  void Cancel();

 private:
  std::atomic<uint32_t> m_cancelled{0};
  ZCancelToken* m_parent;
  ZCancelWaiter* m_waiters = nullptr;
  ZMutex m_mutex;
  ZCancelWaiter* m_running = nullptr;
  uint32_t m_runningThread = 0;
  ZCondVar m_cond;
};

class ZScheduler {
 public:
  explicit ZScheduler(ZEventLoop* loop);
  // On the loop thread, loop not running. Live coroutines are left allocated
  // with a warning: the owner should drive the loop until none is alive.
  ~ZScheduler();
  ZScheduler(const ZScheduler&) = delete;
  ZScheduler& operator=(const ZScheduler&) = delete;

  // Any thread while the loop exists. The coroutine first runs from a posted
  // callback, never inside Spawn. False without a loop, for a null entry or
  // out of memory.
  bool Spawn(ZCoroutine::Entry entry, void* arg, uint32_t stackBytes = 0);
  int GetAliveCount() const { return m_alive.load(); }
  ZEventLoop* Loop() const { return m_loop; }

  static ZScheduler* Current();
  static ZScheduler* SwapCurrent(ZScheduler* s);

  // A wait of ms milliseconds for the current coroutine: 0 when the time
  // passed, -1 when cancelled or when the wait cannot be made (no
  // coroutine, no loop, no memory).
  static int Sleep(uint32_t ms);
  // Waits in the current coroutine until socket is ready for interest
  // (kPollReadable, kPollWritable or both). The ready bits (> 0; error and
  // hang-up bits included), or kIoTimedOut after timeoutMs (0 = no limit),
  // kIoCancelled, kIoInvalidArgument outside a coroutine or for a bad socket
  // or interest, kIoNoMemory when the wait cannot be prepared (no loop, no
  // memory, the loop refuses the watch: the socket must not be watched by
  // anybody else meanwhile).
  static int WaitIo(int socket, int interest, uint32_t timeoutMs);

 private:
  struct Task;
  static void StartTask(void* task);
  static void OnCoroutineFinished(ZCoroutine* co, void* task);
  void ReapFinished();

  ZEventLoop* m_loop;
  std::atomic<int32_t> m_alive{0};
  Task* m_live = nullptr;
  Task* m_finished = nullptr;
};

}  // namespace zulvar
