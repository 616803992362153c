// ZThreadPool: a fixed number of worker threads running submitted jobs in
// submission order.
//
// Invariants: the queue, the flags, the started count and the pending count
// change only under the pool lock; the pending count is 0 exactly when no job
// is queued or running. Jobs run without the lock.
#pragma once

#include <atomic>
#include <cstdint>

#include "ZClasses/System/ZCondVar.h"
#include "ZClasses/System/ZMutex.h"

namespace zulvar {

// A job: takes one pointer; its result is discarded.
typedef int64_t (*ZThreadPoolJobFn)(void* arg);

class ZThreadPool {
 public:
  // threads 0 means 1; a negative count gives a pool that can never start.
  explicit ZThreadPool(int threads);
  // Stops the pool (dropping queued jobs, waiting for running ones).
  ~ZThreadPool();
  ZThreadPool(const ZThreadPool&) = delete;
  ZThreadPool& operator=(const ZThreadPool&) = delete;

  // True at once when running; otherwise starts the workers and is true when
  // at least one started (the pool then runs with fewer workers).
  bool Start();
  // Appends a job and wakes a worker. False for a null function, when the job
  // cannot be allocated, or when the pool is not running or is stopping
  // (nothing runs then; the caller decides what to do instead).
  bool Submit(ZThreadPoolJobFn fn, void* arg);
  // When running: drops every queued job without running it, lets running
  // jobs finish, and returns once every worker has ended. Must not be called
  // from a job (it joins the workers).
  void Stop();
  // Waits up to timeoutMs (0 = no limit) for the pool to become idle, then
  // stops it in every case. True when the pool was idle at the end of the
  // wait. A job still running after the time-out is not interrupted: Stop
  // waits for it, so a false result comes only once that job has ended.
  bool WaitIdleAndStop(int timeoutMs);

  // For tests and diagnostics.
  int WorkerCount() const { return m_requested; }
  int PendingCount();

 private:
  struct Job {
    ZThreadPoolJobFn fn;
    void* arg;
    Job* next;
  };
  // Waits are cut into slices so that a lost wake-up costs at most this long.
  static constexpr int kWaitSliceMs = 5000;

  static int64_t WorkerMain(void* self);
  // Under the lock: frees every queued job and lowers the pending count.
  void DropQueuedLocked();

  std::atomic<int32_t> m_live;  // workers that have not ended
  uint32_t m_started;           // workers whose thread id is recorded
  uint32_t* m_ids;              // one per requested worker; 0 = none
  int32_t m_requested;
  bool m_running;
  bool m_stopping;
  Job* m_head;
  Job* m_tail;
  int32_t m_pending;  // queued + running
  ZMutex m_lock;
  ZCondVar m_workAvailable;
  ZCondVar m_idle;
};

}  // namespace zulvar
