// ZThread: the system's only way of starting threads, through a process-wide
// registry of thread records, so that a thread can later be joined with a
// time-out or detached by its thread id alone; finished records are reused.
//
// Thread ids are assigned by the runtime (the system gives none that fit in
// 32 bits): a counter from 1, given to a started thread before its entry
// function runs, and lazily to any other thread the first time it asks.
#pragma once

#include <cstdint>

#include "ZClasses/Platform/ZPlatformThread.h"

namespace zulvar {

// A thread's entry function; its result is discarded.
typedef int64_t (*ZThreadEntry)(void* arg);

class ZThread {
 public:
  // Wait time meaning "no limit" for Join.
  static constexpr int kInfinite = -1;  // 0xFFFFFFFF

  // StartEx with the default stack, no creation flags, no inheritance.
  static bool Start(ZThreadEntry entry, void* arg, uint32_t* tid);
  // Starts a thread running entry(arg). The thread id is written to *tid
  // (when given) and stored in the registry before entry runs. stackSize 0
  // takes the default. creationFlags and inheritHandle have no meaning here
  // (threads always start running; no handles are inherited by children).
  // False on failure; a record already in the registry is left for reuse.
  static bool StartEx(ZThreadEntry entry, void* arg, uint32_t stackSize, uint32_t creationFlags,
                      bool inheritHandle, uint32_t* tid);
  // Waits up to ms (negative: no limit) for the thread. True when it ended
  // within the time; its record is then released. False at once for the
  // calling thread's own id, an unknown id, or when every record of that id
  // is busy or released; false after a time-out, and the thread stays
  // joinable.
  static bool Join(int tid, int ms);
  // Lets the thread run on unowned; its record is released when it has ended
  // (at once when it already has). Nothing for an unknown id, or while a
  // Join is waiting on the thread.
  static void Detach(int tid);
};

// The calling thread's id (never 0).
uint32_t CurrentThreadId();

class ZThreadRegistry {
 public:
  // One-time set-up; later calls do nothing. Safe from any thread.
  static void Init();
  static void EnsureInit() { Init(); }
  // Adds a record for the calling thread (never reused) only when the
  // registry is empty; false when it is not empty or on out-of-memory.
  static bool RegisterMainThread();
  // Frees every record and closes their start events. Threads still running
  // are not touched; call only when no started thread is left.
  static void Clear();
  // Clear, then releases the registry lock; a later use sets it up again.
  static void Shutdown();
  // Number of records in the registry, and of those free for reuse (for
  // tests and diagnostics).
  static int RecordCount();
  static int ReusableCount();
};

}  // namespace zulvar
