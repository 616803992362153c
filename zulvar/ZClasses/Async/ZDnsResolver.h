// Host-name lookup for the asynchronous stack. The system resolver blocks,
// so one process-wide worker thread runs it for a FIFO queue of jobs, keeps
// the answers of the last 64 hosts for 60 s, and posts each answer back to
// the loop of the coroutine that asked. A coroutine asking through
// ZDnsRequest::Resolve is answered at once for an IP literal or a cached
// host; otherwise it waits for the worker's answer, its time-out or a
// cancellation, whichever comes first (the scheduler's wait protocol).
#pragma once

#include <atomic>
#include <cstdint>

#include "ZClasses/Async/ZScheduler.h"
#include "ZClasses/Platform/ZSockAddr.h"
#include "ZClasses/System/ZCondVar.h"
#include "ZClasses/System/ZMutex.h"

namespace zulvar {

class ZEventLoop;
struct ZPostedCallback;
struct ZDnsJob;

// The waiter's side of one lookup, on the waiting coroutine's stack.
struct ZDnsResult {
  ZCoroutine* coroutine = nullptr;
  ZSockAddr* out = nullptr;
  int32_t capacity = 0;
  int32_t count = 0;
  char* name = nullptr;  // reverse lookups are not made: always null
  int32_t nameCapacity = 0;
  bool success = false;
  bool done = false;
};

class ZDnsRequest {
 public:
  explicit ZDnsRequest(ZEventLoop* loop) : m_loop(loop) {}
  ~ZDnsRequest() { Release(); }
  ZDnsRequest(const ZDnsRequest&) = delete;
  ZDnsRequest& operator=(const ZDnsRequest&) = delete;

  // Coroutine on the loop's thread. Up to max addresses (port 0) of the host
  // for family 0 (any), 4 or 6 into out; the count, 0 on every failure
  // (unknown host, no address of the family, time-out, cancellation, no
  // memory, no worker). timeoutMs 0 waits without limit.
  int Resolve(const char* host, ZSockAddr* out, int max, int family, uint32_t timeoutMs);
  // Detaches whatever the request holds; called after every lookup.
  void Release() {}

  ZEventLoop* Loop() const { return m_loop; }

 private:
  ZEventLoop* m_loop;
};

class ZDnsResolver {
 public:
  static constexpr uint32_t kCacheLifetimeMs = 60000;
  static constexpr int kCacheEntries = 64;
  static constexpr int kMaxAddresses = 16;
  // Answers a lookup may give before repeats are removed and the first
  // kMaxAddresses distinct ones kept.
  static constexpr int kMaxLookupAnswers = 64;
  static constexpr int kMaxHost = 255;  // longer names are cut
  static constexpr uint32_t kWorkerSliceMs = 5000;

  // Replaces the system resolver on the worker thread (tests): fills out
  // with at most max addresses of host and returns their count, 0 when the
  // host does not resolve. Null restores the system resolver.
  using LookupFunction = int (*)(const char* host, ZSockAddr* out, int max, void* user);
  static void SetLookupFunction(LookupFunction fn, void* user);
  // Forgets every cached answer (tests).
  static void ClearCache();

  // Any thread. A literal is answered (count 1, or 0 when it is of the other
  // family) and *literal set, without creating the resolver; otherwise the
  // count of cached addresses of the family copied to out, 0 when none.
  static int LookupCached(const char* host, int family, ZSockAddr* out, int max, bool* literal);
  // Any thread; created on first use. Null when out of memory.
  static ZDnsResolver* Instance();
  // Process exit (an asynchronous exit hook, registered by the first
  // Instance): stops the worker after the queued jobs, frees the instance.
  // Nothing when there is none.
  static void Shutdown();

  // Queues job (reference count 1 on entry) and waits in co for its answer.
  // The job is released on every way out. The result's success flag.
  bool SubmitAndWait(ZEventLoop* loop, ZDnsJob* job, ZDnsResult* result, ZCoroutine* co,
                     uint32_t timeoutMs);

 private:
  struct CacheEntry;

  ZDnsResolver();
  ~ZDnsResolver();
  bool Enqueue(ZDnsJob* job);
  static int64_t WorkerMain(void* resolver);
  void ResolveJob(ZDnsJob* job);
  void Store(const char* host, const ZSockAddr* addrs, int count);

  ZDnsJob* m_head = nullptr;
  ZDnsJob* m_tail = nullptr;
  ZMutex m_queueLock;
  ZCondVar m_queueCond;
  bool m_workerStarted = false;
  bool m_stop = false;
  uint32_t m_workerId = 0;
  std::atomic<int32_t> m_running{0};
  CacheEntry* m_cache = nullptr;
  ZMutex m_cacheLock;
};

// One lookup: created with one reference (the waiter's); the worker holds a
// second while the job is queued or resolving. Freed when both are gone, so a
// late answer never touches a finished waiter.
struct ZDnsJob {
  int32_t kind = 0;  // 0 forward lookup, the only kind
  char host[ZDnsResolver::kMaxHost + 1] = {};
  ZSockAddr addrs[ZDnsResolver::kMaxAddresses] = {};
  int32_t count = 0;
  int32_t family = 0;
  bool success = false;
  ZEventLoop* loop = nullptr;
  void (*complete)(void* job) = nullptr;
  ZDnsResult* result = nullptr;
  ZDnsJob* next = nullptr;
  std::atomic<int32_t> refs{1};
  ZWaitRecord wait;
  ZPostedCallback* completion = nullptr;
  ZPostedCallback* preparedResume = nullptr;
};

// Null on exhaustion; zeroed, kind 0, one reference.
ZDnsJob* NewDnsJob(ZEventLoop* loop);
// Drops one reference; the last frees the job and its prepared callbacks.
void ReleaseDnsJob(ZDnsJob* job);

}  // namespace zulvar
