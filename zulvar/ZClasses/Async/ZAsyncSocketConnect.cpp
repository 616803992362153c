// Connection establishment: resolve, then connect to the one address or race
// up to 16, a new attempt every 250 ms or at once when one fails; the first
// connection to complete wins and every other attempt is closed.
//
// Every completion of a connect (the socket's event, a timer, a
// cancellation) claims the wait record first, so exactly one of them acts;
// the state lives on the waiting coroutine's stack, and whatever could still
// reach it (watches, timers, the connect callback) is removed before the
// operation returns.
#include <atomic>
#include <cstring>

#include "ZClasses/Async/ZAsyncConnect.h"
#include "ZClasses/Async/ZAsyncSocket.h"
#include "ZClasses/Async/ZDnsResolver.h"
#include "ZClasses/Async/ZEventLoop.h"
#include "ZClasses/Async/ZScheduler.h"
#include "ZClasses/Platform/ZPlatformPoller.h"
#include "ZClasses/Platform/ZPlatformSocket.h"
#include "ZClasses/Platform/ZPlatformTime.h"

namespace zulvar {

namespace {

// Process-wide pair read by StartNextRaceAttempt, which loads the function first and its user
// pointer second.
std::atomic<ZRaceAttemptObserver> g_observer{nullptr};
std::atomic<void*> g_observerUser{nullptr};

// A resolution gets half the budget, at least 1 ms.
uint32_t ResolutionBudget(uint32_t timeoutMs) { return timeoutMs > 1 ? timeoutMs / 2 : 1; }

// Needs deadline > now: with the two swapped the unsigned difference wraps and comes out as the
// maximum. Connect tests for a passed deadline first, so the result is at least 1 and can't turn
// into 0, which the connects take as no limit.
uint32_t TimeLeft(uint64_t deadline, uint64_t now) {
  uint64_t left = deadline - now;
  return left > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(left);
}

// A non-blocking connect that has started and completes later.
bool ConnectPending(int code) { return code == kIoInProgress || code == kIoWouldBlock; }

void ResumeUnlessFinished(ZCoroutine* co) {
  if (co && !co->IsFinished()) ZCoroutine::Resume(co);
}

}  // namespace

void SetRaceAttemptObserver(ZRaceAttemptObserver fn, void* user) {
  // The user pointer goes in before the function, so an attempt that sees a newly set function
  // where there was none also sees its user.
  g_observerUser.store(user);
  g_observer.store(fn);
}

// Reorders in place, the families taking turns until the shorter one runs out. With ipv6First,
// IPv4 a, b and IPv6 x, y, z become x, a, y, b, z. Entries beyond the sixteenth are not touched,
// because the scratch arrays hold no more.
void InterleaveAddressFamilies(ZSockAddr* addrs, int count, bool ipv6First) {
  if (!addrs || count <= 1) return;
  if (count > ZAsyncSocket::kMaxConnectAddresses) count = ZAsyncSocket::kMaxConnectAddresses;
  ZSockAddr v6[ZAsyncSocket::kMaxConnectAddresses], v4[ZAsyncSocket::kMaxConnectAddresses];
  ZSockAddr other[ZAsyncSocket::kMaxConnectAddresses];
  int n6 = 0, n4 = 0, nOther = 0;
  for (int i = 0; i < count; ++i) {
    if (addrs[i].kind == ZSockAddr::kIPv6) {
      v6[n6++] = addrs[i];
    } else if (addrs[i].kind == ZSockAddr::kIPv4) {
      v4[n4++] = addrs[i];
    } else {
      other[nOther++] = addrs[i];
    }
  }
  // With one family missing there is nothing to alternate, and the array keeps the order it came
  // in.
  if (n6 == 0 || n4 == 0) return;
  const ZSockAddr* first = ipv6First ? v6 : v4;
  const ZSockAddr* second = ipv6First ? v4 : v6;
  int nFirst = ipv6First ? n6 : n4, nSecond = ipv6First ? n4 : n6;
  int at = 0, i = 0, j = 0;
  while (i < nFirst || j < nSecond) {
    if (i < nFirst) addrs[at++] = first[i++];
    if (j < nSecond) addrs[at++] = second[j++];
  }
  // Records of no family cannot be connected; they keep their place at the
  // end, where the race skips them.
  for (int k = 0; k < nOther; ++k) addrs[at++] = other[k];
}

// One connect to one address, beside its wait record on the stack.
struct ZAsyncSocketConnector::Single {
  ZWaitRecord wait;
  bool ok = false;
  bool timedOut = false;
  bool inSync = false;  // the operation itself may still complete the wait
};

// One contender of a race. Its address is the user pointer of the watch, so it must stay put while
// watched. It owns its socket until CloseRaceAttempt closes it or WinRace moves it to
// Race::winner, and its inFlight flag must change together with the race's count.
struct ZAsyncSocketConnector::Attempt {
  Race* race = nullptr;
  ZSockAddr addr;
  int socket = -1;
  bool inFlight = false;
  bool watched = false;
  bool failed = false;
};

// State of one ConnectRace call. next is the first address not yet tried; winner is a connected
// handle that belongs to no attempt any more and must be adopted or closed. waiting tells
// FinishRace whether the coroutine is suspended: a race decided during the first
// StartNextRaceAttempt must not resume the coroutine that is running it.
struct ZAsyncSocketConnector::Race {
  ZCoroutine* co = nullptr;
  ZEventLoop* loop = nullptr;
  ZAsyncSocket* socket = nullptr;
  Attempt attempts[ZAsyncSocket::kMaxConnectAddresses];
  int count = 0;
  int next = 0;
  int inFlight = 0;
  int winner = -1;
  bool won = false;
  bool done = false;
  bool waiting = false;
  bool timedOut = false;
  bool bindFailed = false;
  uint64_t staggerId = 0;
  ZWaitRecord wait;  // its timer id is the overall time-out's
};

// The caller must hold the claim. While inSync is set the coroutine is still running inside
// ConnectAddress, which sees done and skips its yield, so no resume may happen here.
void ZAsyncSocketConnector::Complete(Single* st, bool ok) {
  st->ok = ok;
  st->wait.done = true;
  if (!st->inSync) ResumeUnlessFinished(st->wait.coroutine);
}

void ZAsyncSocketConnector::OnConnectComplete(ZAsyncSocket*, bool ok, void* user) {
  auto* st = static_cast<Single*>(user);
  if (st->wait.done || !st->wait.Claim()) return;
  Complete(st, ok);
}

void ZAsyncSocketConnector::OnConnectTimeout(void* user) {
  auto* st = static_cast<Single*>(user);
  // The timer has fired, so its id is dropped even if the claim is lost; ConnectAddress then has
  // nothing to cancel.
  st->wait.timerId = 0;
  if (st->wait.done || !st->wait.Claim()) return;
  st->timedOut = true;
  Complete(st, false);
}

// May be called repeatedly: a socket of -1 means never opened, already closed, or handed over as
// the winner. The watch goes before the handle, since the system may give a closed handle's number
// to a new socket.
void ZAsyncSocketConnector::CloseRaceAttempt(Attempt* a) {
  if (a->socket < 0) return;
  if (a->watched) a->race->loop->Unwatch(a->socket);
  a->watched = false;
  SocketClose(a->socket);
  a->socket = -1;
  if (a->inFlight) {
    a->inFlight = false;
    --a->race->inFlight;
  }
}

void ZAsyncSocketConnector::CancelStagger(Race* r) {
  if (r->staggerId) r->loop->CancelTimer(r->staggerId);
  r->staggerId = 0;
}

// Ends the race once; later calls return at the done test. Closing all attempts spares the winner,
// because WinRace has already emptied its slot.
void ZAsyncSocketConnector::FinishRace(Race* r, bool won) {
  if (r->done) return;
  r->won = won;
  r->done = true;
  CancelStagger(r);
  for (Attempt& a : r->attempts) CloseRaceAttempt(&a);
  if (r->wait.Claim()) {
    // The resumed coroutine may return from ConnectRace and take r with it, so neither this
    // function nor its callers touch the race after this point.
    if (r->waiting) ResumeUnlessFinished(r->co);
  } else if (r->winner >= 0) {
    // The time-out or a cancellation came first: nobody adopts it.
    SocketClose(r->winner);
    r->winner = -1;
  }
}

// The race's watch is removed because Adopt will watch the handle again for the socket itself. The
// handle must move to winner before FinishRace, which closes whatever the attempts still hold.
void ZAsyncSocketConnector::WinRace(Attempt* a) {
  Race* r = a->race;
  if (a->watched) r->loop->Unwatch(a->socket);
  a->watched = false;
  if (a->inFlight) {
    a->inFlight = false;
    --r->inFlight;
  }
  r->winner = a->socket;
  a->socket = -1;
  FinishRace(r, true);
}

void ZAsyncSocketConnector::FailAttempt(Attempt* a) {
  CloseRaceAttempt(a);
  a->failed = true;
}

// Starts attempts until one is pending with the stagger timer armed, one connects, or the list is
// used up. If the first of three addresses fails at once and the second is pending, the third
// starts 250 ms later, or earlier if the second fails.
void ZAsyncSocketConnector::StartNextRaceAttempt(Race* r) {
  if (r->done) return;
  // A failed attempt also leads here while the timer is still running. Left armed, it would start
  // another attempt too early, and its id would be overwritten below.
  CancelStagger(r);
  while (r->next < r->count) {
    int index = r->next++;
    Attempt* a = &r->attempts[index];
    bool ipv6 = a->addr.kind == ZSockAddr::kIPv6;
    int h = SocketOpen(ipv6, false);
    if (h < 0) {
      a->failed = true;
      continue;
    }
    if (!SocketSetNonBlocking(h, true) || !r->socket->BindLocal(h, ipv6)) {
      // The attempt doesn't own h yet, so it is closed directly. bindFailed stays set for the
      // whole race: if no later address connects, the result is error 45 even when others failed
      // for another reason.
      SocketClose(h);
      a->failed = true;
      r->bindFailed = true;
      continue;
    }
    a->socket = h;
    // Counted before the connect, so that WinRace and FailAttempt can both take the count back in
    // the same way.
    a->inFlight = true;
    ++r->inFlight;
    if (ZRaceAttemptObserver fn = g_observer.load()) fn(index, a->addr, g_observerUser.load());
    if (SocketConnect(h, a->addr)) {
      WinRace(a);
      return;
    }
    int code = LastIoError();
    if (ConnectPending(code) &&
        r->loop->Watch(h, kPollReadable | kPollWritable, &OnRaceAttemptEvent, a)) {
      a->watched = true;
      // The last address needs no stagger timer; from here only events, the time-out or a
      // cancellation move the race on.
      if (r->next >= r->count) return;
      r->staggerId = r->loop->AddTimer(ZAsyncSocket::kConnectStaggerMs, &OnRaceStagger, r);
      if (r->staggerId) return;
      continue;  // no timer: the next attempt starts at once instead
    }
    // A pending code here means the watch failed; "in progress" is no error worth recording.
    if (!ConnectPending(code)) r->socket->m_ioError = code;
    FailAttempt(a);
  }
  // The list is used up, but earlier attempts may still be pending. The race is lost only when
  // none is left.
  if (r->inFlight == 0) FinishRace(r, false);
}

void ZAsyncSocketConnector::OnRaceStagger(void* user) {
  auto* r = static_cast<Race*>(user);
  r->staggerId = 0;
  StartNextRaceAttempt(r);
}

void ZAsyncSocketConnector::OnRaceAttemptEvent(int handle, int ready, void* user) {
  auto* a = static_cast<Attempt*>(user);
  Race* r = a->race;
  // Drops an event that arrives after the race was decided or for a handle this attempt no longer
  // holds.
  if (r->done || !a->inFlight || handle != a->socket) return;
  // The pending error is read before the writable flag is trusted, since a refused connect also
  // makes a socket writable. Readable alone decides nothing, and the attempt goes on.
  int err = SocketPendingError(handle);
  bool fail;
  if (err != 0) {
    r->socket->m_ioError = SocketErrorToIo(err);
    fail = true;
  } else if (ready & kPollWritable) {
    WinRace(a);
    return;
  } else {
    fail = (ready & (kPollError | kPollHangUp)) != 0;
  }
  if (!fail) return;
  FailAttempt(a);
  StartNextRaceAttempt(r);
}

// Only marks the race and resumes; ConnectRace closes the attempts once it runs again.
void ZAsyncSocketConnector::OnRaceTimeout(void* user) {
  auto* r = static_cast<Race*>(user);
  r->wait.timerId = 0;
  if (r->done || !r->wait.Claim()) return;
  r->timedOut = true;
  r->done = true;
  ResumeUnlessFinished(r->co);
}

bool ZAsyncSocket::BindLocal(int handle, bool ipv6) {
  if (m_localAddress.IsEmpty()) {
    if (m_localPort == 0) return true;
    return SocketBind(handle, ZSockAddr::Any(ipv6, m_localPort));
  }
  ZSockAddr a = ZSockAddr::Parse(m_localAddress.Data(), m_localPort);
  // A literal of the other family fails the bind. In a race with an IPv4 literal the IPv6 attempts
  // therefore drop out and the IPv4 ones go on.
  if (a.kind != (ipv6 ? ZSockAddr::kIPv6 : ZSockAddr::kIPv4)) return false;
  return SocketBind(handle, a);
}

// One deadline covers lookup and connect. With timeoutMs 10000 the lookup may take up to 5000; if
// it took 1200, the connect gets the remaining 8800.
bool ZAsyncSocket::Connect(const char* host, uint16_t port, uint32_t timeoutMs) {
  ZCoroutine* co = ZCoroutine::Current();
  if (!host || !co || WaitCancelled(co)) return false;
  uint64_t start = MonotonicMs();
  uint64_t deadline = timeoutMs ? start + timeoutMs : 0;
  ZSockAddr addrs[kMaxConnectAddresses];
  int n;
  {
    ZDnsRequest request(m_loop);
    n = request.Resolve(host, addrs, kMaxConnectAddresses, static_cast<int>(m_family),
                        timeoutMs ? ResolutionBudget(timeoutMs) : 0);
    request.Release();
  }
  uint64_t now = MonotonicMs();
  m_lookupMs = static_cast<int32_t>(now - start);
  if (n <= 0) {
    m_transferError = kTransferHostNotResolved;
    return false;
  }
  uint32_t budget = 0;
  if (deadline) {
    if (now >= deadline) {
      m_ioError = kIoTimedOut;
      m_transferError = kTransferTimedOut;
      return false;
    }
    budget = TimeLeft(deadline, now);
  }
  for (int i = 0; i < n; ++i) addrs[i].port = port;
  if (n == 1) return ConnectAddress(addrs[0], budget);
  InterleaveAddressFamilies(addrs, n, HasIPv6Route());
  return ConnectRace(addrs, n, budget);
}

// Starts the connect, then waits only if it is still pending. Once m_handle is set, a time-out or
// cancellation closes the whole socket for good, unlike in ConnectRace.
bool ZAsyncSocket::ConnectAddress(const ZSockAddr& addr, uint32_t timeoutMs) {
  ZCoroutine* co = ZCoroutine::Current();
  if (!co || WaitCancelled(co)) return false;
  m_transferError = 0;
  ZAsyncSocketConnector::Single st;
  ZPostedCallback* prepared = nullptr;
  st.wait.coroutine = co;
  st.wait.scheduler = ZScheduler::Current();
  st.wait.loop = m_loop;
  st.wait.resumeSlot = &prepared;
  // The callback is allocated before anything starts, so a failed allocation ends the operation
  // here while there is still nothing to undo.
  if (WaitCancellable(co)) {
    prepared = m_loop ? NewPostedCallback(ResumeCoroutineCallback, &st.wait) : nullptr;
    if (!prepared) {
      m_transferError = kTransferConnectFailed;
      return false;
    }
  }
  // Every way out below passes through here: nothing may still point at st.
  auto finish = [&](bool ok) {
    if (m_onConnectUser == &st) {
      m_onConnect = nullptr;
      m_onConnectUser = nullptr;
    }
    delete prepared;
    // Fills in the general error only where no more precise one, such as 45, was set.
    if (!ok && m_transferError == 0) m_transferError = kTransferConnectFailed;
    return ok;
  };
  if (!m_loop || m_handle >= 0 || m_closed) return finish(false);
  m_onConnect = &ZAsyncSocketConnector::OnConnectComplete;
  m_onConnectUser = &st;
  if (addr.kind == ZSockAddr::kNone || ((m_family == 4 || m_family == 6) && addr.kind != m_family)) {
    return finish(false);
  }
  bool ipv6 = addr.kind == ZSockAddr::kIPv6;
  int h = SocketOpen(ipv6, false);
  if (h < 0) return finish(false);
  if (!SocketSetNonBlocking(h, true)) {
    SocketClose(h);
    return finish(false);
  }
  if (!BindLocal(h, ipv6)) {
    SocketClose(h);
    m_transferError = kTransferBindFailed;
    return finish(false);
  }
  m_handle = h;
  st.inSync = true;
  if (SocketConnect(h, addr)) {
    m_connecting = false;
    // A failed watch has already closed the handle, so only the result is passed on; the refused
    // connect further down must close it itself.
    bool watched = WatchHandle(kPollReadable);
    if (st.wait.Claim()) ZAsyncSocketConnector::Complete(&st, watched);
  } else {
    int code = LastIoError();
    if (ConnectPending(code)) {
      m_connecting = true;
      if (!WatchHandle(kPollReadable | kPollWritable) && st.wait.Claim()) {
        ZAsyncSocketConnector::Complete(&st, false);
      }
    } else {
      m_ioError = code;
      SocketClose(h);
      m_handle = -1;
      if (st.wait.Claim()) ZAsyncSocketConnector::Complete(&st, false);
    }
  }
  st.inSync = false;
  if (!st.wait.done) {
    if (timeoutMs) {
      st.wait.timerId = m_loop->AddTimer(timeoutMs, &ZAsyncSocketConnector::OnConnectTimeout, &st);
      if (!st.wait.timerId) {
        m_transferError = kTransferConnectFailed;
        // finish runs before Close here and below, so that closing can't reach st through the
        // connect callback.
        finish(false);
        Close();
        return false;
      }
    }
    ZCancelWaiter node;
    bool added = ZCancelToken::AddWaiter(&st.wait, co, &node);
    // Tested again after AddWaiter: once the wait is done nobody would resume a yield. The node
    // lives on this frame and must leave the token before the return.
    if (!st.wait.done) ZCoroutine::Yield();
    if (added) ZCancelToken::RemoveWaiter(co->Token(), &node);
    if (st.timedOut) {
      m_transferError = kTransferTimedOut;
      finish(false);
      Close();
      return false;
    }
    if (st.wait.timerId) m_loop->CancelTimer(st.wait.timerId);
    st.wait.timerId = 0;
    // Cancellation outranks success: a connection completed in the meantime is closed too.
    if (WaitCancelled(co)) {
      m_transferError = kTransferConnectFailed;
      finish(false);
      Close();
      return false;
    }
  }
  return finish(st.ok);
}

// Races on handles of its own and sets m_handle only through Adopt, so a race that is lost, timed
// out or cancelled leaves this socket unclosed.
bool ZAsyncSocket::ConnectRace(const ZSockAddr* addrs, int count, uint32_t timeoutMs) {
  ZCoroutine* co = ZCoroutine::Current();
  if (!co || !addrs || count <= 0 || !m_loop || WaitCancelled(co)) return false;
  m_transferError = 0;
  ZAsyncSocketConnector::Race r;
  for (int i = 0; i < count && r.count < kMaxConnectAddresses; ++i) {
    const ZSockAddr& a = addrs[i];
    // Relies on the address kinds having the values 4 and 6. Unfit addresses are left out before
    // the limit of 16 applies, and attempt indexes count only those taken.
    bool take = (m_family == 4 || m_family == 6) ? a.kind == m_family : a.kind != ZSockAddr::kNone;
    if (!take) continue;
    r.attempts[r.count].race = &r;
    r.attempts[r.count].addr = a;
    ++r.count;
  }
  if (r.count == 0) {
    m_transferError = kTransferConnectFailed;
    return false;
  }
  if (r.count == 1) return ConnectAddress(r.attempts[0].addr, timeoutMs);
  if (m_handle >= 0 || m_closed) {
    m_transferError = kTransferConnectFailed;
    return false;
  }
  r.co = co;
  r.loop = m_loop;
  r.socket = this;
  ZPostedCallback* prepared = nullptr;
  r.wait.coroutine = co;
  r.wait.scheduler = ZScheduler::Current();
  r.wait.loop = m_loop;
  r.wait.resumeSlot = &prepared;
  if (WaitCancellable(co)) {
    prepared = NewPostedCallback(ResumeCoroutineCallback, &r.wait);
    if (!prepared) {
      m_transferError = kTransferConnectFailed;
      return false;
    }
  }
  if (timeoutMs) {
    // Armed before the first attempt, so the time-out covers the whole race.
    r.wait.timerId = m_loop->AddTimer(timeoutMs, &ZAsyncSocketConnector::OnRaceTimeout, &r);
    if (!r.wait.timerId) {
      delete prepared;
      m_transferError = kTransferConnectFailed;
      return false;
    }
  }
  ZAsyncSocketConnector::StartNextRaceAttempt(&r);
  if (!r.done) {
    ZCancelWaiter node;
    bool added = ZCancelToken::AddWaiter(&r.wait, co, &node);
    r.waiting = true;
    if (!r.done) ZCoroutine::Yield();
    r.waiting = false;
    if (added) ZCancelToken::RemoveWaiter(co->Token(), &node);
  }
  if (r.wait.timerId) m_loop->CancelTimer(r.wait.timerId);
  r.wait.timerId = 0;
  // Whichever way the wait ended (a cancellation resumes it with the race
  // still open), nothing of the race may outlive this frame.
  r.done = true;
  ZAsyncSocketConnector::CancelStagger(&r);
  for (auto& a : r.attempts) ZAsyncSocketConnector::CloseRaceAttempt(&a);
  delete prepared;
  bool cancelled = WaitCancelled(co);
  if (r.timedOut || cancelled) {
    // A winner can still be here when the cancellation came after FinishRace had claimed the wait;
    // nobody else would close it.
    if (r.winner >= 0) SocketClose(r.winner);
    m_transferError = r.timedOut ? kTransferTimedOut : kTransferConnectFailed;
    return false;
  }
  if (!r.won || r.winner < 0) {
    m_transferError = r.bindFailed ? kTransferBindFailed : kTransferConnectFailed;
    return false;
  }
  m_connecting = false;
  // Checked again because the socket may have been closed or given a handle while the coroutine
  // was suspended.
  if (m_handle >= 0 || m_closed) {
    if (r.winner != m_handle) SocketClose(r.winner);
    m_transferError = kTransferConnectFailed;
    return false;
  }
  // Adopt owns the handle from here. The cases in which it would leave it open were ruled out
  // above, so a failure needs no close.
  if (!Adopt(r.winner)) {
    if (m_transferError == 0) m_transferError = kTransferConnectFailed;
    return false;
  }
  return true;
}

}  // namespace zulvar
