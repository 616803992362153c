#include "ZClasses/Async/ZDnsResolver.h"

#include <cstring>
#include <new>

#include "ZClasses/Async/ZEventLoop.h"
#include "ZClasses/Platform/ZPlatformSocket.h"
#include "ZClasses/Platform/ZPlatformThread.h"
#include "ZClasses/Platform/ZPlatformTime.h"
#include "ZClasses/System/ZThread.h"

namespace zulvar {

struct ZDnsResolver::CacheEntry {
  char host[kMaxHost + 1];
  ZSockAddr addrs[kMaxAddresses];
  int32_t count;
  uint64_t expiry;  // monotonic ms; 0 = never filled
};

namespace {

// Guards the instance pointer and its creation and shut-down; constant
// initialised, so it exists before any static initialiser runs.
ZMutex g_resolverLock;
ZDnsResolver* g_instance = nullptr;
bool g_started = false;
ZDnsResolver::LookupFunction g_lookup = nullptr;
void* g_lookupUser = nullptr;

// Keeps the addresses of the family (4 or 6) in order; any other family
// keeps all. The count left.
int FilterAddressesByFamily(ZSockAddr* addrs, int count, int family) {
  if (family != ZSockAddr::kIPv4 && family != ZSockAddr::kIPv6) return count;
  int kept = 0;
  for (int i = 0; i < count; ++i) {
    if (addrs[i].kind == family) addrs[kept++] = addrs[i];
  }
  return kept;
}

// Copies host cut to kMaxHost bytes.
void CopyHost(char* dst, const char* host) {
  size_t n = strnlen(host, ZDnsResolver::kMaxHost);
  memcpy(dst, host, n);
  dst[n] = 0;
}

// Whether the address (its host, any port) is among the first n.
bool AlreadyKept(const ZSockAddr* kept, int n, const ZSockAddr& a) {
  for (int i = 0; i < n; ++i) {
    if (ZSockAddr::SameHost(kept[i], a)) return true;
  }
  return false;
}

// The system resolver as the worker uses it: the whole list in order, entries
// without an address and repeats skipped, at most max distinct addresses. The
// repeats go before the cap, so a name listed 17 times ahead of four others
// still gives all five.
int SystemLookup(const char* host, ZSockAddr* out, int max) {
  ZSockAddrList* list = ResolveHost(host, 0, 0, nullptr);
  int n = 0;
  for (ZSockAddrList* e = list; e && n < max; e = e->next) {
    if (e->addr.kind == ZSockAddr::kNone || AlreadyKept(out, n, e->addr)) continue;
    out[n++] = e->addr;
  }
  FreeSockAddrList(list);
  return n;
}

// Drops entries without a kind and repeats of an address already kept.
int Deduplicate(ZSockAddr* addrs, int count) {
  int kept = 0;
  for (int i = 0; i < count; ++i) {
    if (addrs[i].kind == ZSockAddr::kNone) continue;
    bool seen = false;
    for (int j = 0; j < kept && !seen; ++j) seen = ZSockAddr::SameHost(addrs[j], addrs[i]);
    if (!seen) addrs[kept++] = addrs[i];
  }
  return kept;
}

// Every completion of a job runs on its loop and claims its wait first.
void OnDnsJobDone(void* p) {
  auto* job = static_cast<ZDnsJob*>(p);
  // The record is consumed by this run; the loop frees it.
  job->completion = nullptr;
  if (job->wait.Claim()) {
    ZDnsResult* result = job->result;
    result->success = job->success;
    if (job->success) {
      int n = job->count < result->capacity ? job->count : result->capacity;
      for (int i = 0; i < n; ++i) result->out[i] = job->addrs[i];
      result->count = n;
    }
    result->done = true;
    job->wait.done = true;
    ZCoroutine* co = job->wait.coroutine;
    // A waiter still inside SubmitAndWait (not yet suspended) sees done and
    // does not yield; the answer can only come from the loop, so it has.
    if (co && !co->IsFinished()) ZCoroutine::Resume(co);
  }
  ReleaseDnsJob(job);
}

// The loop was destroyed with the answer still queued: the record is freed
// by the loop, the reference it carried ends here.
void OnDnsJobDropped(void* p) {
  auto* job = static_cast<ZDnsJob*>(p);
  job->completion = nullptr;
  ReleaseDnsJob(job);
}

void OnDnsJobTimeout(void* p) {
  auto* job = static_cast<ZDnsJob*>(p);
  job->wait.timerId = 0;
  if (!job->wait.Claim()) return;
  job->result->success = false;
  job->result->done = true;
  job->wait.done = true;
  ZCoroutine* co = job->wait.coroutine;
  if (co && !co->IsFinished()) ZCoroutine::Resume(co);
}

}  // namespace

ZDnsJob* NewDnsJob(ZEventLoop* loop) {
  auto* job = new (std::nothrow) ZDnsJob();
  if (!job) return nullptr;
  job->loop = loop;
  job->complete = &OnDnsJobDone;
  return job;
}

void ReleaseDnsJob(ZDnsJob* job) {
  if (!job || job->refs.fetch_sub(1) != 1) return;
  delete job->completion;
  delete job->preparedResume;
  delete job;
}

ZDnsResolver::ZDnsResolver() { m_queueCond.Init(m_queueLock); }

ZDnsResolver::~ZDnsResolver() { delete[] m_cache; }

void ZDnsResolver::SetLookupFunction(LookupFunction fn, void* user) {
  ZMutexLock hold(g_resolverLock);
  g_lookup = fn;
  g_lookupUser = user;
}

void ZDnsResolver::ClearCache() {
  ZDnsResolver* r = Instance();
  if (!r) return;
  ZMutexLock hold(r->m_cacheLock);
  for (int i = 0; i < kCacheEntries; ++i) r->m_cache[i].expiry = 0;
}

ZDnsResolver* ZDnsResolver::Instance() {
  ZMutexLock hold(g_resolverLock);
  if (!g_instance) {
    auto* r = new (std::nothrow) ZDnsResolver();
    if (!r) return nullptr;
    r->m_cache = new (std::nothrow) CacheEntry[kCacheEntries];
    if (!r->m_cache) {
      delete r;
      return nullptr;
    }
    for (int i = 0; i < kCacheEntries; ++i) {
      r->m_cache[i].host[0] = 0;
      r->m_cache[i].count = 0;
      r->m_cache[i].expiry = 0;
    }
    g_instance = r;
    g_started = true;
    RegisterAsyncExitHook(&ZDnsResolver::Shutdown);
  }
  return g_instance;
}

int ZDnsResolver::LookupCached(const char* host, int family, ZSockAddr* out, int max,
                               bool* literal) {
  if (literal) *literal = false;
  if (!host) return 0;
  ZSockAddr lit = ZSockAddr::Parse(host, 0);
  if (lit.kind != ZSockAddr::kNone) {
    if (literal) *literal = true;
    if ((family == 4 || family == 6) && family != lit.kind) return 0;
    if (!out || max <= 0) return 0;
    out[0] = lit;
    return 1;
  }
  ZDnsResolver* r = Instance();
  if (!r || !out || max <= 0) return 0;
  ZSockAddr found[kMaxAddresses];
  int count = 0;
  uint64_t now = MonotonicMs();
  {
    ZMutexLock hold(r->m_cacheLock);
    for (int i = 0; i < kCacheEntries; ++i) {
      const CacheEntry& e = r->m_cache[i];
      if (e.expiry > now && strcmp(e.host, host) == 0) {
        count = e.count;
        for (int k = 0; k < count; ++k) found[k] = e.addrs[k];
        break;
      }
    }
  }
  count = FilterAddressesByFamily(found, count, family);
  int n = count < max ? count : max;
  for (int i = 0; i < n; ++i) out[i] = found[i];
  return n;
}

int ZDnsRequest::Resolve(const char* host, ZSockAddr* out, int max, int family,
                         uint32_t timeoutMs) {
  ZCoroutine* co = ZCoroutine::Current();
  if (!co || !host || !out || max <= 0) return 0;
  if (WaitCancelled(co)) return 0;
  bool literal = false;
  int n = ZDnsResolver::LookupCached(host, family, out, max, &literal);
  if (n > 0 || literal) {
    Release();
    return n;
  }
  ZDnsJob* job = NewDnsJob(m_loop);
  if (!job) return 0;
  CopyHost(job->host, host);
  job->family = family;
  ZDnsResult result;
  result.coroutine = co;
  result.out = out;
  result.capacity = max;
  ZDnsResolver* r = ZDnsResolver::Instance();
  bool ok = r && r->SubmitAndWait(m_loop, job, &result, co, timeoutMs);
  if (!r) ReleaseDnsJob(job);
  Release();
  return ok ? result.count : 0;
}

bool ZDnsResolver::SubmitAndWait(ZEventLoop* loop, ZDnsJob* job, ZDnsResult* result,
                                 ZCoroutine* co, uint32_t timeoutMs) {
  if (!job) return false;
  if (!loop || !co || !result) {
    ReleaseDnsJob(job);
    return false;
  }
  job->loop = loop;
  job->result = result;
  job->completion = NewPostedCallback(job->complete, job);
  if (!job->completion) {
    ReleaseDnsJob(job);
    return false;
  }
  job->completion->dropped = &OnDnsJobDropped;
  ZWaitRecord& wait = job->wait;
  wait.coroutine = co;
  wait.scheduler = ZScheduler::Current();
  wait.loop = loop;
  wait.timerId = 0;
  wait.resumeSlot = &job->preparedResume;
  if (WaitCancellable(co)) {
    job->preparedResume = NewPostedCallback(ResumeCoroutineCallback, &wait);
    if (!job->preparedResume) {
      ReleaseDnsJob(job);
      return false;
    }
  }
  if (timeoutMs) {
    wait.timerId = loop->AddTimer(timeoutMs, OnDnsJobTimeout, job);
    if (!wait.timerId) {
      ReleaseDnsJob(job);
      return false;
    }
  }
  job->refs.store(2);
  if (!Enqueue(job)) {
    if (wait.timerId) loop->CancelTimer(wait.timerId);
    job->refs.store(1);
    ReleaseDnsJob(job);
    return false;
  }
  ZCancelWaiter node;
  bool added = ZCancelToken::AddWaiter(&wait, co, &node);
  if (!result->done) ZCoroutine::Yield();
  if (added) ZCancelToken::RemoveWaiter(co->Token(), &node);
  if (wait.timerId) loop->CancelTimer(wait.timerId);
  wait.timerId = 0;
  bool ok = result->done && result->success;
  if (WaitCancelled(co)) ok = false;
  // A job still queued or resolving keeps the worker's reference: it is
  // freed when the late answer has been posted and dropped.
  ReleaseDnsJob(job);
  return ok;
}

bool ZDnsResolver::Enqueue(ZDnsJob* job) {
  ZMutexLock hold(m_queueLock);
  if (!m_workerStarted) {
    m_running.store(1);
    uint32_t tid = 0;
    if (!ZThread::Start(&ZDnsResolver::WorkerMain, this, &tid)) {
      m_running.store(0);
      return false;
    }
    m_workerId = tid;
    m_workerStarted = true;
    m_stop = false;
  }
  job->next = nullptr;
  if (m_tail) {
    m_tail->next = job;
  } else {
    m_head = job;
  }
  m_tail = job;
  m_queueCond.WakeOne();
  return true;
}

int64_t ZDnsResolver::WorkerMain(void* p) {
  auto* r = static_cast<ZDnsResolver*>(p);
  for (;;) {
    ZDnsJob* job;
    {
      ZMutexLock hold(r->m_queueLock);
      while (!r->m_head) {
        if (r->m_stop) {
          r->m_running.store(0);
          return 0;
        }
        r->m_queueCond.Wait(static_cast<int>(kWorkerSliceMs));
      }
      job = r->m_head;
      r->m_head = job->next;
      if (!r->m_head) r->m_tail = nullptr;
      job->next = nullptr;
    }
    r->ResolveJob(job);
    ZPostedCallback* done = job->completion;
    if (!ZEventLoop::PostIfAlive(job->loop, done)) {
      // The loop is gone: nobody runs the completion, so its reference ends
      // here.
      job->completion = nullptr;
      delete done;
      ReleaseDnsJob(job);
    }
  }
}

void ZDnsResolver::ResolveJob(ZDnsJob* job) {
  job->success = false;
  job->count = 0;
  ZSockAddr lit = ZSockAddr::Parse(job->host, 0);
  if (lit.kind != ZSockAddr::kNone) {
    job->addrs[0] = lit;
    job->count = 1;
  } else {
    LookupFunction fn;
    void* user;
    {
      ZMutexLock hold(g_resolverLock);
      fn = g_lookup;
      user = g_lookupUser;
    }
    // More answers than are kept, so repeats are removed before the first
    // kMaxAddresses distinct ones are taken.
    ZSockAddr raw[kMaxLookupAnswers];
    int n = fn ? fn(job->host, raw, kMaxLookupAnswers, user) : SystemLookup(job->host, raw, kMaxLookupAnswers);
    if (n < 0) n = 0;
    if (n > kMaxLookupAnswers) n = kMaxLookupAnswers;
    for (int i = 0; i < n; ++i) raw[i].port = 0;
    n = Deduplicate(raw, n);
    if (n > kMaxAddresses) n = kMaxAddresses;
    for (int i = 0; i < n; ++i) job->addrs[i] = raw[i];
    job->count = n;
    if (job->count > 0) Store(job->host, job->addrs, job->count);
  }
  job->count = FilterAddressesByFamily(job->addrs, job->count, job->family);
  job->success = job->count > 0;
}

void ZDnsResolver::Store(const char* host, const ZSockAddr* addrs, int count) {
  uint64_t now = MonotonicMs();
  ZMutexLock hold(m_cacheLock);
  int pick = -1;
  for (int i = 0; i < kCacheEntries && pick < 0; ++i) {
    if (m_cache[i].expiry > now && strcmp(m_cache[i].host, host) == 0) pick = i;
  }
  if (pick < 0) {
    pick = 0;
    for (int i = 1; i < kCacheEntries; ++i) {
      if (m_cache[i].expiry < m_cache[pick].expiry) pick = i;
    }
  }
  CacheEntry& e = m_cache[pick];
  CopyHost(e.host, host);
  int n = count < kMaxAddresses ? count : kMaxAddresses;
  for (int i = 0; i < n; ++i) e.addrs[i] = addrs[i];
  e.count = n;
  e.expiry = now + kCacheLifetimeMs;
}

void ZDnsResolver::Shutdown() {
  ZDnsResolver* r;
  {
    ZMutexLock hold(g_resolverLock);
    r = g_instance;
    g_instance = nullptr;
    g_started = false;
  }
  if (!r) return;
  bool started;
  uint32_t tid;
  {
    ZMutexLock hold(r->m_queueLock);
    r->m_stop = true;
    started = r->m_workerStarted;
    tid = r->m_workerId;
    r->m_queueCond.WakeAll();
  }
  if (started) {
    ZThread::Join(static_cast<int>(tid), ZThread::kInfinite);
    while (r->m_running.load() != 0) SleepMs(1);
  }
  // Jobs still queued belong to a worker that never took them.
  ZDnsJob* job = r->m_head;
  r->m_head = r->m_tail = nullptr;
  while (job) {
    ZDnsJob* next = job->next;
    ReleaseDnsJob(job);
    job = next;
  }
  delete r;
}

}  // namespace zulvar
