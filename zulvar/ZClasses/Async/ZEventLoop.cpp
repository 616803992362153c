#include "ZClasses/Async/ZEventLoop.h"

#include <new>

#include "ZClasses/Core/ZExitHooks.h"
#include "ZClasses/Platform/ZPlatformPoller.h"
#include "ZClasses/Platform/ZPlatformTime.h"

namespace zulvar {

namespace {

// Tables stop growing here: beyond it a doubling would overflow u32 counts.
constexpr uint32_t kTableLimit = 0x3FFFFFFF;
constexpr uint32_t kFirstTableCapacity = 16;
constexpr int kMaxAsyncExitHooks = 4;
constexpr uint64_t kMaxWaitMs = 0x7FFFFFFF;

// The live-loop list lets another thread ask whether a loop still exists
// before posting to it. Lock order: this lock, then a loop's own lock.
ZMutex g_liveLock;
ZEventLoop* g_liveLoops = nullptr;
ZAsyncExitHook g_exitHooks[kMaxAsyncExitHooks];
int g_exitHookCount = 0;

bool g_exitHooksRegistered = false;

// Frees a record that will never run, after its dropped hook.
void DropPosted(ZPostedCallback* rec) {
  if (rec->dropped) rec->dropped(rec->user);
  delete rec;
}

uint32_t HomeSlot(int socket, uint32_t capacity) {
  uint32_t h = static_cast<uint32_t>(socket) * 0x9E3779B1u;
  h ^= h >> 16;
  return h & (capacity - 1);
}

}  // namespace

struct ZEventLoop::WatchRecord {
  int socket;
  int interest;
  ZWatchCallback callback;
  void* user;
  WatchRecord* next;  // on the retired list
};

struct ZEventLoop::TimerRecord {
  uint64_t id;
  uint64_t due;
  uint32_t period;
  uint32_t heapIndex;
  int32_t slot;
  int32_t generation;
  ZLoopCallback callback;
  void* user;
  TimerRecord* next;  // on the free list
};

ZPostedCallback* NewPostedCallback(ZLoopCallback callback, void* user) {
  if (!callback) return nullptr;
  return new (std::nothrow) ZPostedCallback{callback, user, nullptr};
}

void RegisterAsyncExitHook(ZAsyncExitHook hook) {
  if (!hook) return;
  ZMutexLock hold(g_liveLock);
  for (int i = 0; i < g_exitHookCount; ++i) {
    if (g_exitHooks[i] == hook) return;
  }
  if (g_exitHookCount < kMaxAsyncExitHooks) g_exitHooks[g_exitHookCount++] = hook;
  // Registered at the first use, never by a static constructor: those run
  // before the process entry sets up the allocators, whose shut-down frees
  // the thread records and must come after every hook that joins a thread
  // (the hooks run last registered, first run).
  if (!g_exitHooksRegistered) {
    g_exitHooksRegistered = true;
    RegisterExitHook(&RunAsyncExitHooks);
  }
}

void RunAsyncExitHooks() {
  // The count is read again after every hook: a hook may register another.
  for (int i = 0;; ++i) {
    ZAsyncExitHook hook;
    {
      ZMutexLock hold(g_liveLock);
      if (i >= g_exitHookCount) return;
      hook = g_exitHooks[i];
    }
    hook();
  }
}

ZEventLoop::ZEventLoop() {
  m_poller = ZPoller::Create();
  m_wakeup = ZWakeupPair::Create();
  if (m_poller && m_wakeup) {
    // A null user pointer marks the wake-up descriptor in the event batch.
    ZPoller::Register(m_poller, ZWakeupPair::ReadSocket(m_wakeup), kPollReadable, nullptr);
  }
  ZMutexLock hold(g_liveLock);
  m_nextLive = g_liveLoops;
  g_liveLoops = this;
}

ZEventLoop::~ZEventLoop() {
  {
    ZMutexLock hold(g_liveLock);
    for (ZEventLoop** at = &g_liveLoops; *at; at = &(*at)->m_nextLive) {
      if (*at == this) {
        *at = m_nextLive;
        break;
      }
    }
  }
  for (uint32_t i = 0; i < m_watchCapacity; ++i) delete m_watches[i];
  delete[] m_watches;
  while (m_retired) {
    WatchRecord* next = m_retired->next;
    delete m_retired;
    m_retired = next;
  }
  for (uint32_t i = 0; i < m_slotCount; ++i) delete m_slots[i];
  delete[] m_slots;
  delete[] m_heap;
  ZPostedCallback* pending;
  {
    ZMutexLock hold(m_lock);
    pending = m_postHead;
    m_postHead = m_postTail = nullptr;
    if (m_wakeup) {
      ZPoller::Unregister(m_poller, ZWakeupPair::ReadSocket(m_wakeup));
      ZWakeupPair::Destroy(m_wakeup);
      m_wakeup = nullptr;
    }
  }
  ZPoller::Destroy(m_poller);
  m_poller = nullptr;
  // Off the live list already, so no thread posts here any more. The hooks
  // run without the lock: one may post to another loop.
  while (pending) {
    ZPostedCallback* next = pending->next;
    DropPosted(pending);
    pending = next;
  }
}

// Open addressing with linear probing; the table is never more than half
// full, so a probe always ends at an empty slot.
uint32_t ZEventLoop::FindSlot(int socket, bool* found) const {
  *found = false;
  if (m_watchCapacity == 0) return 0;
  uint32_t i = HomeSlot(socket, m_watchCapacity);
  while (m_watches[i]) {
    if (m_watches[i]->socket == socket) {
      *found = true;
      return i;
    }
    i = (i + 1) & (m_watchCapacity - 1);
  }
  return i;
}

bool ZEventLoop::GrowWatches() {
  if (m_watchCapacity > kTableLimit) return false;
  uint32_t cap = m_watchCapacity ? m_watchCapacity * 2 : kFirstTableCapacity;
  auto** table = new (std::nothrow) WatchRecord*[cap]();
  if (!table) return false;
  for (uint32_t i = 0; i < m_watchCapacity; ++i) {
    WatchRecord* r = m_watches[i];
    if (!r) continue;
    uint32_t j = HomeSlot(r->socket, cap);
    while (table[j]) j = (j + 1) & (cap - 1);
    table[j] = r;
  }
  delete[] m_watches;
  m_watches = table;
  m_watchCapacity = cap;
  return true;
}

// Backward shift: records after the hole move into it when their home slot
// does not lie cyclically in (hole, j], so every probe path stays unbroken.
void ZEventLoop::EraseWatchAt(uint32_t hole) {
  uint32_t mask = m_watchCapacity - 1;
  m_watches[hole] = nullptr;
  --m_watchCount;
  uint32_t j = (hole + 1) & mask;
  while (m_watches[j]) {
    uint32_t k = HomeSlot(m_watches[j]->socket, m_watchCapacity);
    bool inRange = hole <= j ? (hole < k && k <= j) : (hole < k || k <= j);
    if (!inRange) {
      m_watches[hole] = m_watches[j];
      m_watches[j] = nullptr;
      hole = j;
    }
    j = (j + 1) & mask;
  }
}

bool ZEventLoop::Watch(int socket, int interest, ZWatchCallback callback, void* user) {
  if (!m_poller || socket < 0 || !callback) return false;
  bool found;
  FindSlot(socket, &found);
  if (found) return false;
  if (m_watchCapacity < 2 * m_watchCount + 2 && !GrowWatches()) return false;
  auto* rec = new (std::nothrow) WatchRecord{socket, interest, callback, user, nullptr};
  if (!rec) return false;
  uint32_t slot = FindSlot(socket, &found);
  m_watches[slot] = rec;
  ++m_watchCount;
  if (!ZPoller::Register(m_poller, socket, interest, rec)) {
    EraseWatchAt(slot);
    delete rec;
    return false;
  }
  return true;
}

bool ZEventLoop::Unwatch(int socket) {
  if (!m_poller || socket < 0) return false;
  bool found;
  uint32_t slot = FindSlot(socket, &found);
  if (!found) return false;
  WatchRecord* rec = m_watches[slot];
  EraseWatchAt(slot);
  rec->callback = nullptr;
  rec->next = m_retired;
  m_retired = rec;
  ZPoller::Unregister(m_poller, socket);
  return true;
}

bool ZEventLoop::ModifyWatch(int socket, int interest) {
  if (!m_poller || socket < 0) return false;
  bool found;
  uint32_t slot = FindSlot(socket, &found);
  if (!found) return false;
  m_watches[slot]->interest = interest;
  return ZPoller::Modify(m_poller, socket, interest, m_watches[slot]);
}

// Min-heap on the due time. Equal due times never swap, and between equal
// children the left one wins, so the firing order of equal deadlines is the
// heap's and both pollers see the same order.
void ZEventLoop::HeapSwap(uint32_t a, uint32_t b) {
  TimerRecord* t = m_heap[a];
  m_heap[a] = m_heap[b];
  m_heap[b] = t;
  m_heap[a]->heapIndex = a;
  m_heap[b]->heapIndex = b;
}

void ZEventLoop::SiftUp(uint32_t i) {
  while (i > 0) {
    uint32_t parent = (i - 1) / 2;
    if (!(m_heap[i]->due < m_heap[parent]->due)) break;
    HeapSwap(i, parent);
    i = parent;
  }
}

void ZEventLoop::SiftDown(uint32_t i) {
  while (true) {
    uint32_t best = i;
    uint32_t l = 2 * i + 1, r = 2 * i + 2;
    if (l < m_heapCount && m_heap[l]->due < m_heap[best]->due) best = l;
    if (r < m_heapCount && m_heap[r]->due < m_heap[best]->due) best = r;
    if (best == i) return;
    HeapSwap(i, best);
    i = best;
  }
}

void ZEventLoop::HeapRemoveAt(uint32_t i) {
  --m_heapCount;
  if (i == m_heapCount) return;
  m_heap[i] = m_heap[m_heapCount];
  m_heap[i]->heapIndex = i;
  SiftUp(i);
  SiftDown(i);
}

bool ZEventLoop::HeapGrow(uint32_t need) {
  if (need > kTableLimit) return false;
  if (need <= m_heapCapacity) return true;
  uint32_t cap = m_heapCapacity ? m_heapCapacity * 2 : kFirstTableCapacity;
  while (cap < need) cap *= 2;
  auto** heap = new (std::nothrow) TimerRecord*[cap];
  if (!heap) return false;
  for (uint32_t i = 0; i < m_heapCount; ++i) heap[i] = m_heap[i];
  delete[] m_heap;
  m_heap = heap;
  m_heapCapacity = cap;
  return true;
}

void ZEventLoop::FreeTimer(TimerRecord* t) {
  t->id = 0;
  t->callback = nullptr;
  t->user = nullptr;
  t->next = m_freeTimers;
  m_freeTimers = t;
}

uint64_t ZEventLoop::AddTimer(uint32_t delayMs, ZLoopCallback callback, void* user) {
  return AddPeriodicTimer(delayMs, 0, callback, user);
}

uint64_t ZEventLoop::AddPeriodicTimer(uint32_t delayMs, uint32_t periodMs, ZLoopCallback callback,
                                      void* user) {
  if (!callback) return 0;
  if (!HeapGrow(m_heapCount + 1)) return 0;
  TimerRecord* t = m_freeTimers;
  if (t) {
    m_freeTimers = t->next;
    ++t->generation;
  } else {
    if (m_slotCount == m_slotCapacity) {
      if (m_slotCapacity > kTableLimit) return 0;
      uint32_t cap = m_slotCapacity ? m_slotCapacity * 2 : kFirstTableCapacity;
      auto** slots = new (std::nothrow) TimerRecord*[cap]();
      if (!slots) return 0;
      for (uint32_t i = 0; i < m_slotCount; ++i) slots[i] = m_slots[i];
      delete[] m_slots;
      m_slots = slots;
      m_slotCapacity = cap;
    }
    t = new (std::nothrow) TimerRecord{};
    if (!t) return 0;
    t->slot = static_cast<int32_t>(m_slotCount);
    t->generation = 1;
    m_slots[m_slotCount++] = t;
  }
  t->id = (static_cast<uint64_t>(static_cast<uint32_t>(t->generation)) << 32) |
          (static_cast<uint32_t>(t->slot) + 1);
  t->due = MonotonicMs() + delayMs;
  t->period = periodMs;
  t->callback = callback;
  t->user = user;
  t->next = nullptr;
  t->heapIndex = m_heapCount;
  m_heap[m_heapCount++] = t;
  SiftUp(t->heapIndex);
  return t->id;
}

bool ZEventLoop::CancelTimer(uint64_t id) {
  uint32_t low = static_cast<uint32_t>(id);
  if (low == 0 || low > m_slotCount) return false;
  TimerRecord* t = m_slots[low - 1];
  if (t->id != id) return false;
  HeapRemoveAt(t->heapIndex);
  FreeTimer(t);
  return true;
}

void ZEventLoop::Enqueue(ZPostedCallback* rec) {
  ZMutexLock hold(m_lock);
  rec->next = nullptr;
  if (m_postTail) {
    m_postTail->next = rec;
  } else {
    m_postHead = rec;
  }
  m_postTail = rec;
  ZWakeupPair::Wake(m_wakeup);
}

void ZEventLoop::Post(ZLoopCallback callback, void* user) {
  ZPostedCallback* rec = NewPostedCallback(callback, user);
  if (rec) Enqueue(rec);
}

void ZEventLoop::PostPrepared(ZEventLoop* loop, ZPostedCallback* rec) {
  if (!rec) return;
  if (!loop) {
    DropPosted(rec);
    return;
  }
  loop->Enqueue(rec);
}

bool ZEventLoop::PostIfAlive(ZEventLoop* loop, ZPostedCallback* rec) {
  if (!loop || !rec) return false;
  ZMutexLock hold(g_liveLock);
  for (ZEventLoop* l = g_liveLoops; l; l = l->m_nextLive) {
    if (l == loop) {
      loop->Enqueue(rec);
      return true;
    }
  }
  return false;
}

void ZEventLoop::Stop() {
  m_stop.exchange(1);
  ZMutexLock hold(m_lock);
  ZWakeupPair::Wake(m_wakeup);
}

bool ZEventLoop::RunPosted() {
  ZPostedCallback* rec;
  {
    ZMutexLock hold(m_lock);
    rec = m_postHead;
    m_postHead = m_postTail = nullptr;
  }
  bool ran = false;
  while (rec) {
    ZPostedCallback* next = rec->next;
    rec->callback(rec->user);
    delete rec;
    ran = true;
    rec = next;
  }
  return ran;
}

bool ZEventLoop::RunDueTimers() {
  uint64_t now = MonotonicMs();
  uint32_t budget = m_heapCount;
  bool ran = false;
  for (uint32_t n = 0; n < budget; ++n) {
    if (m_heapCount == 0 || m_heap[0]->due > now) break;
    TimerRecord* t = m_heap[0];
    ZLoopCallback cb = t->callback;
    void* user = t->user;
    if (t->period) {
      // A timer that fell behind fires once and starts again from now, not
      // in a burst of missed periods.
      t->due += t->period;
      if (t->due <= now) t->due = now + t->period;
      SiftDown(0);
    } else {
      HeapRemoveAt(0);
      FreeTimer(t);
    }
    cb(user);
    ran = true;
  }
  return ran;
}

bool ZEventLoop::RunOnce() {
  bool ran = RunPosted();
  if (m_stop.load()) return ran;
  if (RunDueTimers()) ran = true;
  if (m_stop.load()) return ran;
  int waitMs = -1;
  if (m_heapCount > 0) {
    uint64_t now = MonotonicMs();
    uint64_t due = m_heap[0]->due;
    uint64_t left = due > now ? due - now : 0;
    waitMs = static_cast<int>(left > kMaxWaitMs ? kMaxWaitMs : left);
  }
  {
    ZMutexLock hold(m_lock);
    if (m_postHead) waitMs = 0;
  }
  // A turn that already ran work only looks at readiness: the caller asked for
  // one turn and gets it back. Without this, a timer that fell due between its
  // AddTimer and this turn ran above, left the heap empty, and the wait below
  // had no time-out at all.
  if (ran) waitMs = 0;
  if (!m_poller) return ran;
  ZPollEvent events[kMaxEventsPerTurn];
  int n = ZPoller::Wait(m_poller, events, kMaxEventsPerTurn, waitMs);
  for (int i = 0; i < n; ++i) {
    if (!events[i].user) {
      ZWakeupPair::Drain(m_wakeup);
      continue;
    }
    auto* rec = static_cast<WatchRecord*>(events[i].user);
    // Cleared by Unwatch earlier in this batch; the record is still ours.
    if (!rec->callback) continue;
    rec->callback(rec->socket, events[i].ready, rec->user);
    ran = true;
  }
  while (m_retired) {
    WatchRecord* next = m_retired->next;
    delete m_retired;
    m_retired = next;
  }
  return ran;
}

int ZEventLoop::Run() {
  if (m_running.exchange(1) == 1) return 1;
  while (!m_stop.load()) RunOnce();
  int stop = m_stop.exchange(0);
  m_running.exchange(0);
  return stop;
}

}  // namespace zulvar
