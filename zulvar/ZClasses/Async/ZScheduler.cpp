/*
 * Runs coroutines on one event loop and lets them wait for a timer, for descriptor readiness or
 * for cancellation. A wait keeps its record on the coroutine's own stack, registers its wake-up
 * sources and yields. The source whose Claim succeeds sets the result; a later one fails the claim
 * and leaves. After the resume, the wait removes what is still registered, because its frame is
 * about to go. Timer and watch callbacks resume directly on the loop's thread, while a cancel may
 * come from another thread and therefore posts the resume.
 */
#include "ZClasses/Async/ZScheduler.h"

#include <new>

#include "ZClasses/Async/ZEventLoop.h"
#include "ZClasses/Platform/ZIoError.h"
#include "ZClasses/Platform/ZPlatformPoller.h"
#include "ZClasses/System/ZLog.h"
#include "ZClasses/System/ZThread.h"

namespace zulvar {

namespace {

// Fallback for Current; StartTask and ResumeCoroutineCallback set it around a resume and restore
// the old value.
thread_local ZScheduler* t_scheduler = nullptr;

void OnSleepTimer(void* user) {
  auto* wait = static_cast<ZWaitRecord*>(user);
  wait->timerId = 0;  // fired: the id is stale now
  // A lost claim means a cancel came first. Its posted callback does the resume, and resuming here
  // too would wake the coroutine twice.
  if (!wait->Claim()) return;
  wait->result = 0;
  wait->done = true;
  if (!wait->coroutine->IsFinished()) ZCoroutine::Resume(wait->coroutine);
}

// One readiness wait: the watch fires once, then is dropped.
struct IoWait {
  ZWaitRecord wait;
  int socket;
  bool watched;
};

void OnIoReady(int socket, int ready, void* user) {
  auto* w = static_cast<IoWait*>(user);
  // If the claim is lost, watched stays true and WaitIo removes the watch itself.
  if (!w->wait.Claim()) return;
  w->wait.loop->Unwatch(socket);
  w->watched = false;
  w->wait.result = ready;
  w->wait.done = true;
  if (!w->wait.coroutine->IsFinished()) ZCoroutine::Resume(w->wait.coroutine);
}

// Gets the inner ZWaitRecord, not the IoWait, so the watch is left for WaitIo to remove.
void OnIoTimeout(void* user) {
  auto* wait = static_cast<ZWaitRecord*>(user);
  wait->timerId = 0;
  if (!wait->Claim()) return;
  wait->result = kIoTimedOut;
  wait->done = true;
  if (!wait->coroutine->IsFinished()) ZCoroutine::Resume(wait->coroutine);
}

}  // namespace

// A shield hides both an abort and a cancelled token. The waits ask before registering and again
// after waking.
bool WaitCancelled(ZCoroutine* co) {
  if (co->ShieldDepth() > 0) return false;
  if (co->IsAborted()) return true;
  return co->CancelCheck() && co->CancelCheck()(co->Token());
}

// Decides whether a cancel can wake the wait early through the token's waiter list. With another
// check function, cancellation is noticed only when WaitCancelled is asked.
bool WaitCancellable(ZCoroutine* co) {
  return co->ShieldDepth() <= 0 && co->CancelCheck() == &ZCancelToken::IsCancelled &&
         co->Token() != nullptr;
}

struct ZScheduler::Task {
  ZCoroutine co;
  ZScheduler* scheduler;
  Task* prev;
  Task* next;
};

// Runs on the thread that calls Cancel, or on the waiter's own when AddWaiter finds the token
// already cancelled.
void CancelWake(ZWaitRecord* wait) {
  if (!wait || !wait->Claim()) return;
  wait->result = -1;
  if (!wait->loop) return;
  if (wait->resumeSlot) {
    // Emptying the slot hands the record to the loop, so the waiter's later delete of it sees
    // null.
    ZPostedCallback* rec = *wait->resumeSlot;
    *wait->resumeSlot = nullptr;
    ZEventLoop::PostPrepared(wait->loop, rec);
  } else {
    wait->loop->Post(ResumeCoroutineCallback, wait);
  }
}

void ResumeCoroutineCallback(void* waitRecord) {
  auto* wait = static_cast<ZWaitRecord*>(waitRecord);
  // Removes the timer before the resume, since it points at a record on the coroutine's stack. No
  // claim is made here: CancelWake took it before posting.
  if (wait->timerId && wait->loop) wait->loop->CancelTimer(wait->timerId);
  wait->timerId = 0;
  wait->done = true;
  ZScheduler* prev = ZScheduler::SwapCurrent(wait->scheduler);
  if (!wait->coroutine->IsFinished()) ZCoroutine::Resume(wait->coroutine);
  ZScheduler::SwapCurrent(prev);
}

ZCancelToken::ZCancelToken(ZCancelToken* parent) : m_parent(parent) { m_cond.Init(m_mutex); }

// A token also counts as cancelled when any of its ancestors is.
bool ZCancelToken::IsCancelled(ZCancelToken* token) {
  for (ZCancelToken* t = token; t; t = t->m_parent) {
    if (t->m_cancelled.load()) return true;
  }
  return false;
}

bool ZCancelToken::AddWaiter(ZWaitRecord* wait, ZCoroutine* co, ZCancelWaiter* node) {
  if (!wait || !co || !node || !WaitCancellable(co)) return false;
  ZCancelToken* token = co->Token();
  node->callback = CancelWake;
  node->arg = wait;
  node->next = node->prev = nullptr;
  {
    // Cancel sets this token's flag under the same lock, so either the node is linked before the
    // list is drained or the flag is seen here; no wake-up falls between.
    ZMutexLock hold(token->m_mutex);
    if (!IsCancelled(token)) {
      node->next = token->m_waiters;
      if (token->m_waiters) token->m_waiters->prev = node;
      token->m_waiters = node;
      return true;
    }
  }
  // Already cancelled: the callback runs here, outside the lock. For a wait it posts the resume,
  // so the coroutine still yields and comes back through the loop.
  node->callback(node->arg);
  return false;
}

// After this returns, the node and its wait record may go out of scope. A node that Cancel has
// already unlinked has no prev and is not the head, so the unlinking does nothing. The thread
// running the callback is exempt from the wait, as it would be waiting for itself.
void ZCancelToken::RemoveWaiter(ZCancelToken* token, ZCancelWaiter* node) {
  if (!token || !node) return;
  ZMutexLock hold(token->m_mutex);
  if (node->prev) {
    node->prev->next = node->next;
  } else if (token->m_waiters == node) {
    token->m_waiters = node->next;
  }
  if (node->next) node->next->prev = node->prev;
  node->next = node->prev = nullptr;
  // A canceller on another thread may be inside this node's callback.
  while (token->m_running == node && token->m_runningThread != CurrentThreadId()) {
    token->m_cond.Wait(100);
  }
}

void ZCancelToken::Cancel() {
  ZMutexLock hold(m_mutex);
  // Set before draining: an AddWaiter that gets in while the lock is released sees the flag and
  // does not link, so the list cannot grow again.
  m_cancelled.store(1);
  // Each waiter is unlinked and run with the lock released, published as
  // running so that its RemoveWaiter waits for the callback to return.
  while (m_waiters) {
    ZCancelWaiter* node = m_waiters;
    m_waiters = node->next;
    if (m_waiters) m_waiters->prev = nullptr;
    node->next = node->prev = nullptr;
    m_running = node;
    m_runningThread = CurrentThreadId();
    m_mutex.Unlock();
    node->callback(node->arg);
    m_mutex.Lock();
    m_running = nullptr;
    m_runningThread = 0;
    // Releases a RemoveWaiter that found its node in m_running.
    m_cond.WakeAll();
  }
}

ZScheduler::ZScheduler(ZEventLoop* loop) : m_loop(loop) {}

ZScheduler::~ZScheduler() {
  ReapFinished();
  // Counted from Spawn on, so this includes tasks whose StartTask has not run and which are not
  // yet in m_live.
  int alive = m_alive.load();
  if (alive > 0) {
    ZLOG_W("ZScheduler",
           "析构时还有 %d 个协程没跑完 (alive=%d), 不回收, 各自的栈一起漏掉; "
           "析构前应先取消它们并继续驱动 loop, 直到 GetAliveCount() == 0\n",
           alive, alive);
  }
  // The live coroutines keep their records and stacks: freeing a stack that
  // is suspended in the middle of a wait would pull it from under the wait.
  for (Task* t = m_live; t; t = t->next) t->co.SetCompletion(nullptr, nullptr);
  m_live = nullptr;
}

bool ZScheduler::Spawn(ZCoroutine::Entry entry, void* arg, uint32_t stackBytes) {
  if (!m_loop || !entry) return false;
  auto* task = new (std::nothrow) Task();
  if (!task) return false;
  ZPostedCallback* start = NewPostedCallback(&ZScheduler::StartTask, task);
  if (!start) {
    delete task;
    return false;
  }
  ZCoroutine::Init(&task->co, entry, arg, stackBytes ? stackBytes : ZCoroutine::kDefaultStack);
  task->co.SetScheduler(this);
  task->scheduler = this;
  // Counted before the post, so that OnCoroutineFinished cannot subtract first.
  m_alive.fetch_add(1);
  ZEventLoop::PostPrepared(m_loop, start);
  return true;
}

void ZScheduler::StartTask(void* p) {
  auto* task = static_cast<Task*>(p);
  if (!task || !task->scheduler) return;
  ZScheduler* s = task->scheduler;
  s->ReapFinished();
  task->prev = nullptr;
  task->next = s->m_live;
  if (s->m_live) s->m_live->prev = task;
  s->m_live = task;
  // The task is linked and its completion set before Resume, because the coroutine may finish
  // inside that call and the completion unlinks it.
  task->co.SetCompletion(&ZScheduler::OnCoroutineFinished, task);
  ZScheduler* prev = SwapCurrent(s);
  ZCoroutine::Resume(&task->co);
  SwapCurrent(prev);
}

// Moves the task from the live to the finished list. Its stack stays until ReapFinished, which
// StartTask and the destructor call.
void ZScheduler::OnCoroutineFinished(ZCoroutine*, void* p) {
  auto* task = static_cast<Task*>(p);
  ZScheduler* s = task->scheduler;
  s->m_alive.fetch_sub(1);
  if (task->prev) {
    task->prev->next = task->next;
  } else {
    s->m_live = task->next;
  }
  if (task->next) task->next->prev = task->prev;
  // Freed later, never from inside its own completion.
  task->prev = nullptr;
  task->next = s->m_finished;
  s->m_finished = task;
}

void ZScheduler::ReapFinished() {
  Task* t = m_finished;
  m_finished = nullptr;
  while (t) {
    Task* next = t->next;
    ZCoroutine::Destroy(&t->co);
    delete t;
    t = next;
  }
}

// The coroutine's own scheduler wins. Timer and watch callbacks resume without SwapCurrent, so the
// thread's value may be unset then.
ZScheduler* ZScheduler::Current() {
  ZCoroutine* co = ZCoroutine::Current();
  if (co && co->Scheduler()) return co->Scheduler();
  return t_scheduler;
}

ZScheduler* ZScheduler::SwapCurrent(ZScheduler* s) {
  ZScheduler* prev = t_scheduler;
  t_scheduler = s;
  return prev;
}

// Returns 0 after the full delay, otherwise -1. With Sleep(50) at time 1000 the timer is due at
// 1050; a cancel at 1020 claims the record, and the posted resume removes the timer and Sleep
// returns -1.
int ZScheduler::Sleep(uint32_t ms) {
  ZCoroutine* co = ZCoroutine::Current();
  if (!co) return -1;
  if (WaitCancelled(co)) return -1;
  ZScheduler* s = Current();
  ZWaitRecord wait;
  ZPostedCallback* prepared = nullptr;
  wait.coroutine = co;
  wait.scheduler = s;
  wait.loop = s ? s->m_loop : nullptr;
  wait.resumeSlot = &prepared;
  if (!wait.loop) return -1;
  if (WaitCancellable(co)) {
    // Allocated in advance so that a cancel cannot fail for lack of memory.
    prepared = NewPostedCallback(ResumeCoroutineCallback, &wait);
    if (!prepared) return -1;
  }
  wait.timerId = wait.loop->AddTimer(ms, OnSleepTimer, &wait);
  if (!wait.timerId) {
    delete prepared;
    return -1;
  }
  ZCancelWaiter node;
  bool added = ZCancelToken::AddWaiter(&wait, co, &node);
  if (!wait.done) ZCoroutine::Yield();
  // Must come before prepared is deleted: a canceller on another thread may still be using the
  // slot and the wait record.
  if (added) ZCancelToken::RemoveWaiter(co->Token(), &node);
  if (wait.timerId) wait.loop->CancelTimer(wait.timerId);
  delete prepared;
  if (WaitCancelled(co)) return -1;
  return wait.result;
}

// Returns the ready bits or a kIo code; a timeoutMs of 0 sets no timer.
int ZScheduler::WaitIo(int socket, int interest, uint32_t timeoutMs) {
  ZCoroutine* co = ZCoroutine::Current();
  constexpr int kBoth = kPollReadable | kPollWritable;
  if (!co || socket < 0 || (interest & kBoth) == 0 || (interest & ~kBoth) != 0) {
    return kIoInvalidArgument;
  }
  if (WaitCancelled(co)) return kIoCancelled;
  ZScheduler* s = Current();
  IoWait io;
  ZPostedCallback* prepared = nullptr;
  io.wait.coroutine = co;
  io.wait.scheduler = s;
  io.wait.loop = s ? s->m_loop : nullptr;
  io.wait.resumeSlot = &prepared;
  io.socket = socket;
  io.watched = false;
  if (!io.wait.loop) return kIoNoMemory;
  if (WaitCancellable(co)) {
    prepared = NewPostedCallback(ResumeCoroutineCallback, &io.wait);
    if (!prepared) return kIoNoMemory;
  }
  // Watch refuses a descriptor that is already watched, so a second wait on the same socket ends
  // here too.
  if (!io.wait.loop->Watch(socket, interest, OnIoReady, &io)) {
    delete prepared;
    return kIoNoMemory;
  }
  io.watched = true;
  if (timeoutMs) {
    io.wait.timerId = io.wait.loop->AddTimer(timeoutMs, OnIoTimeout, &io.wait);
    if (!io.wait.timerId) {
      io.wait.loop->Unwatch(socket);
      delete prepared;
      return kIoNoMemory;
    }
  }
  ZCancelWaiter node;
  bool added = ZCancelToken::AddWaiter(&io.wait, co, &node);
  if (!io.wait.done) ZCoroutine::Yield();
  if (added) ZCancelToken::RemoveWaiter(co->Token(), &node);
  // After readiness the timer may still be pending; after a time-out the watch is. Both point into
  // this frame and must go.
  if (io.wait.timerId) io.wait.loop->CancelTimer(io.wait.timerId);
  if (io.watched) io.wait.loop->Unwatch(socket);
  delete prepared;
  // Cancellation outranks a result that arrived first.
  if (WaitCancelled(co)) return kIoCancelled;
  return io.wait.result;
}

}  // namespace zulvar
