/*
 * Runs queued jobs on a fixed set of threads. Submit appends an allocated job to a linked list and
 * wakes one worker; WorkerMain takes the oldest job, runs it without the lock, frees it and lowers
 * the pending count, waking idle waiters at 0. Submit refuses jobs until Start has marked the pool
 * running. Stop drops what is still queued, joins the workers and leaves the pool ready for
 * another Start, while WaitIdleAndStop first gives the queued jobs time to run.
 */
#include "ZClasses/System/ZThreadPool.h"

#include "ZClasses/Core/ZAlloc.h"
#include "ZClasses/Platform/ZPlatformTime.h"
#include "ZClasses/System/ZThread.h"

namespace zulvar {

ZThreadPool::ZThreadPool(int threads)
    : m_live(0), m_started(0), m_ids(nullptr), m_requested(0), m_running(false), m_stopping(false),
      m_head(nullptr), m_tail(nullptr), m_pending(0) {
  m_lock.Init();
  m_workAvailable.Init(&m_lock);
  m_idle.Init(&m_lock);
  if (threads == 0) threads = 1;
  if (threads > 0) {
    m_ids = static_cast<uint32_t*>(ZCalloc(threads, sizeof(uint32_t)));
    // Stays 0 when the allocation fails; the null m_ids then makes Start return false.
    if (m_ids) m_requested = threads;
  }
}

ZThreadPool::~ZThreadPool() {
  Stop();
  ZFree(m_ids);
  m_ids = nullptr;
}

int ZThreadPool::PendingCount() {
  ZMutexLock hold(m_lock);
  return m_pending;
}

void ZThreadPool::DropQueuedLocked() {
  Job* j = m_head;
  m_head = m_tail = nullptr;
  while (j) {
    Job* next = j->next;
    ZFree(j);
    // Only queued jobs leave the count here; a job already taken by a worker stays counted until
    // that worker lowers it.
    --m_pending;
    j = next;
  }
}

bool ZThreadPool::Start() {
  {
    ZMutexLock hold(m_lock);
    if (m_running) return true;
    if (!m_ids) return false;
    m_running = true;
    m_stopping = false;
    m_started = 0;
    for (int32_t i = 0; i < m_requested; ++i) m_ids[i] = 0;
  }
  for (int32_t i = 0; i < m_requested; ++i) {
    // Raised before the thread exists, so a worker that ends early cannot take the count below 0.
    m_live.fetch_add(1);
    uint32_t tid = 0;
    if (!ZThread::Start(WorkerMain, this, &tid)) {
      m_live.fetch_sub(1);
      break;
    }
    ZMutexLock hold(m_lock);
    m_ids[i] = tid;
    m_started = static_cast<uint32_t>(i + 1);
  }
  ZMutexLock hold(m_lock);
  if (m_started > 0) return true;
  // Submit may have accepted jobs since m_running was set; without a worker they would never run.
  DropQueuedLocked();
  m_started = 0;
  m_running = false;
  if (m_pending == 0) m_idle.WakeAll();
  return false;
}

bool ZThreadPool::Submit(ZThreadPoolJobFn fn, void* arg) {
  if (!fn) return false;
  Job* job = static_cast<Job*>(ZAlloc(sizeof(Job)));
  if (!job) return false;
  job->fn = fn;
  job->arg = arg;
  job->next = nullptr;
  ZMutexLock hold(m_lock);
  if (!m_running || m_stopping) {
    ZFree(job);
    return false;
  }
  if (m_tail) m_tail->next = job;
  else m_head = job;
  m_tail = job;
  ++m_pending;
  m_workAvailable.WakeOne();
  return true;
}

int64_t ZThreadPool::WorkerMain(void* self) {
  ZThreadPool* pool = static_cast<ZThreadPool*>(self);
  for (;;) {
    pool->m_lock.Lock();
    while (!pool->m_head) {
      // Looked at only when the queue is empty, and again after each wait, as another worker may
      // have taken the job.
      if (pool->m_stopping) {
        pool->m_lock.Unlock();
        pool->m_live.fetch_sub(1);
        return 0;
      }
      pool->m_workAvailable.Wait(kWaitSliceMs);
    }
    Job* job = pool->m_head;
    pool->m_head = job->next;
    if (!pool->m_head) pool->m_tail = nullptr;
    pool->m_lock.Unlock();

    if (job->fn) job->fn(job->arg);
    ZFree(job);

    pool->m_lock.Lock();
    if (--pool->m_pending == 0) pool->m_idle.WakeAll();
    pool->m_lock.Unlock();
  }
}

void ZThreadPool::Stop() {
  {
    ZMutexLock hold(m_lock);
    if (!m_running) return;
    DropQueuedLocked();
    m_stopping = true;
    m_workAvailable.WakeAll();
    if (m_pending == 0) m_idle.WakeAll();
  }
  // Running jobs finish; then every worker sees the stopping flag and ends.
  for (int32_t i = 0; i < m_requested; ++i) {
    uint32_t tid;
    {
      ZMutexLock hold(m_lock);
      tid = m_ids[i];
      m_ids[i] = 0;
    }
    // Joined without the lock, because a worker needs it to see the flag and end.
    if (tid != 0) ZThread::Join(static_cast<int>(tid), ZThread::kInfinite);
  }
  while (m_live.load() > 0) SleepMs(1);
  ZMutexLock hold(m_lock);
  m_started = 0;
  m_running = false;
}

bool ZThreadPool::WaitIdleAndStop(int timeoutMs) {
  bool idle;
  {
    ZMutexLock hold(m_lock);
    if (timeoutMs > 0) {
      uint64_t start = MonotonicMs();
      // Fixed once, so early wake-ups do not lengthen the wait: with 100 ms and a wake-up after
      // 40, the next wait is 60.
      uint64_t end = start + static_cast<uint64_t>(timeoutMs);
      while (m_pending > 0) {
        uint64_t now = MonotonicMs();
        if (now >= end) break;
        m_idle.Wait(static_cast<int>(end - now));
      }
      idle = m_pending <= 0;
    } else {
      while (m_pending > 0) m_idle.Wait(kWaitSliceMs);
      idle = true;
    }
  }
  Stop();
  return idle;
}

}  // namespace zulvar
