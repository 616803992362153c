// ZEventLoop: the reactor of the asynchronous network stack. One loop belongs
// to the thread that runs it and multiplexes descriptor readiness (through a
// ZPoller), timers and callbacks posted from other threads. It knows nothing
// of coroutines: sockets, the resolver and the scheduler reach it only through
// watches, timers and posted callbacks.
//
// Every callback the loop runs executes on the loop thread inside Run, must
// not block, and may call any loop operation (Unwatch of any descriptor,
// CancelTimer of any id, its own included, AddTimer, Post, Stop) or resume a
// coroutine. A callback posted by a posted callback runs in the next turn.
//
// Unless marked "any thread", operations belong to the loop's thread.
#pragma once

#include <atomic>
#include <cstdint>

#include "ZClasses/System/ZMutex.h"

namespace zulvar {

class ZPoller;
class ZWakeupPair;

using ZWatchCallback = void (*)(int socket, int ready, void* user);
using ZLoopCallback = void (*)(void* user);
using ZAsyncExitHook = void (*)();

struct ZPostedCallback {
  ZLoopCallback callback;
  void* user;
  ZPostedCallback* next;
  // Called with user instead of callback when the record is freed without
  // running (its loop destroyed first, or posted to no loop), so that what
  // the callback would have released is released all the same. Null: the
  // record owns nothing.
  ZLoopCallback dropped = nullptr;
};

// Any thread. Null for a null callback or when memory runs out: a completion
// that must not fail later allocates its record in advance.
ZPostedCallback* NewPostedCallback(ZLoopCallback callback, void* user);
// Any thread; null ignored. At most 4 hooks, each once; they run at process
// exit in registration order, before the allocators shut down (the first
// registration adds RunAsyncExitHooks to the process's exit hooks).
void RegisterAsyncExitHook(ZAsyncExitHook hook);
void RunAsyncExitHooks();

class ZEventLoop {
 public:
  // One turn waits for at most this many ready descriptors.
  static constexpr int kMaxEventsPerTurn = 64;

  // Never fails as a whole: without a poller the loop runs posted callbacks
  // and timers without waiting; without a wake-up pair a wait in progress is
  // not cut short by Post or Stop.
  ZEventLoop();
  // On the loop's thread after Run has returned. Pending posted callbacks are
  // freed without running (each one's dropped hook is called); watched
  // descriptors are left open for their owners.
  ~ZEventLoop();
  ZEventLoop(const ZEventLoop&) = delete;
  ZEventLoop& operator=(const ZEventLoop&) = delete;

  // interest: kPollReadable, kPollWritable or both. False without a poller,
  // for socket < 0, a null callback, a descriptor already watched, exhausted
  // memory or a refusal by the poller (nothing is left registered then).
  bool Watch(int socket, int interest, ZWatchCallback callback, void* user);
  // The record stays alive (callback cleared) until the end of the batch in
  // progress, so a later event for it in the same batch is skipped even if
  // the descriptor number has been reused meanwhile.
  bool Unwatch(int socket);
  bool ModifyWatch(int socket, int interest);

  // Ids are generation << 32 | (slot + 1); 0 is never an id. 0 for a null
  // callback or exhausted memory.
  uint64_t AddTimer(uint32_t delayMs, ZLoopCallback callback, void* user);
  uint64_t AddPeriodicTimer(uint32_t delayMs, uint32_t periodMs, ZLoopCallback callback,
                            void* user);
  // True when the timer was pending and is now removed; false for a stale id
  // (fired, cancelled, or a reused slot).
  bool CancelTimer(uint64_t id);

  // Any thread. A null callback is ignored; dropped when memory runs out.
  void Post(ZLoopCallback callback, void* user);
  // Any thread while the loop exists. Null record ignored; null loop frees it
  // (calling its dropped hook).
  static void PostPrepared(ZEventLoop* loop, ZPostedCallback* rec);
  // Any thread, also after the loop may have been destroyed: posts only to a
  // live loop. False (record not taken) for a null loop or record or a loop
  // that is gone.
  static bool PostIfAlive(ZEventLoop* loop, ZPostedCallback* rec);

  // Turns until Stop; returns the stop value (1). Returns 1 at once when
  // already running. A Stop before Run makes Run return without a turn.
  int Run();
  // Any thread.
  void Stop();
  // One turn: posted callbacks, due timers, then a wait for readiness (none
  // when a posted callback or timer already ran this turn; otherwise until the
  // next timer or a post). True when any callback ran.
  bool RunOnce();

  bool HasPoller() const { return m_poller != nullptr; }
  const ZPoller* Poller() const { return m_poller; }

 private:
  struct WatchRecord;
  struct TimerRecord;

  uint32_t FindSlot(int socket, bool* found) const;
  bool GrowWatches();
  void EraseWatchAt(uint32_t index);
  bool HeapGrow(uint32_t need);
  void HeapSwap(uint32_t a, uint32_t b);
  void SiftUp(uint32_t i);
  void SiftDown(uint32_t i);
  void HeapRemoveAt(uint32_t i);
  void FreeTimer(TimerRecord* t);
  bool RunPosted();
  bool RunDueTimers();
  void Enqueue(ZPostedCallback* rec);

  ZPoller* m_poller = nullptr;
  ZWakeupPair* m_wakeup = nullptr;
  std::atomic<int32_t> m_running{0};
  std::atomic<int32_t> m_stop{0};

  WatchRecord** m_watches = nullptr;
  uint32_t m_watchCapacity = 0;
  uint32_t m_watchCount = 0;
  WatchRecord* m_retired = nullptr;

  ZMutex m_lock;  // guards only the posted FIFO
  ZPostedCallback* m_postHead = nullptr;
  ZPostedCallback* m_postTail = nullptr;

  TimerRecord** m_heap = nullptr;
  uint32_t m_heapCount = 0;
  uint32_t m_heapCapacity = 0;
  TimerRecord** m_slots = nullptr;
  uint32_t m_slotCount = 0;
  uint32_t m_slotCapacity = 0;
  TimerRecord* m_freeTimers = nullptr;

  ZEventLoop* m_nextLive = nullptr;
};

}  // namespace zulvar
