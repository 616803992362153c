/*
 * Runs a non-blocking stream socket on an event loop and offers both callbacks and coroutine calls
 * that wait. The loop calls OnEvent, which completes a connect, drains the send queue and then
 * reads. Received bytes go to the data callback, or into a buffer that Recv empties first. Recv
 * lends the socket its own callbacks while it is parked, and Send parks until FlushSendQueue has
 * emptied the queue. Data, close, time-out and cancellation compete for a wait through Claim, and
 * the winner resumes the coroutine. Callbacks and resumed coroutines may destroy the socket, so
 * code that calls out brackets the call with EnterDispatch and LeaveDispatch.
 */
#include "ZClasses/Async/ZAsyncSocket.h"

#include <cstring>
#include <new>

#include "ZClasses/Async/ZEventLoop.h"
#include "ZClasses/Async/ZScheduler.h"
#include "ZClasses/Platform/ZPlatformPoller.h"
#include "ZClasses/Platform/ZPlatformSocket.h"

namespace zulvar {

namespace {

// Copied into m_family when a socket is constructed, so a later change does not affect sockets
// that already exist.
thread_local int t_preferredFamily = 0;

// The buffer counts are int32_t; sums are formed in 64 bits and compared with this limit before
// they are narrowed.
constexpr int32_t kMaxBuffered = 0x7FFFFFFF;
constexpr int32_t kFirstBuffer = 4096;

// After a call-out: true when the socket was destroyed meanwhile; every
// enclosing dispatcher is told too.
bool Gone(const uint8_t& mine, uint8_t* saved) {
  // The destructor marks just the innermost dispatcher's byte, because m_destroyed points there.
  // Passing the mark on through saved lets each outer frame find out in its turn.
  if (!mine) return false;
  if (saved) *saved = 1;
  return true;
}

// Capacity for need bytes: from 4096 (or the old capacity) doubling, exactly
// need once doubling would pass 0x3FFFFFFF.
int32_t GrownCapacity(int32_t capacity, int32_t need) {
  // With capacity 0 and need 5000 this gives 4096, then 8192. With need 0x50000000 the doubling
  // reaches 0x40000000, where another step would overflow int32_t, so need itself is returned.
  int32_t c = capacity > 0 ? capacity : kFirstBuffer;
  while (c < need) {
    if (c > 0x3FFFFFFF) return need;
    c *= 2;
  }
  return c;
}

void ResumeUnlessFinished(ZCoroutine* co) {
  if (co && !co->IsFinished()) ZCoroutine::Resume(co);
}

}  // namespace

// Returns the previous value so that a caller can put it back after creating its sockets.
int SetPreferredAddressFamily(int family) {
  int prev = t_preferredFamily;
  t_preferredFamily = family;
  return prev;
}

// The state of one parked Recv. It lives in that call's stack frame and is the user pointer of the
// data, close and time-out callbacks, so it must be detached from all of them before Recv returns.
struct ZAsyncSocket::RecvWait {
  ZWaitRecord wait;
  ZAsyncSocket* socket;
  uint8_t* buffer;
  int length;
  bool closed;  // Close ran: the socket may be gone, touch nothing of it
  bool timedOut;
};

ZAsyncSocket::ZAsyncSocket(ZEventLoop* loop)
    : m_loop(loop), m_family(static_cast<uint32_t>(t_preferredFamily)) {}

ZAsyncSocket::~ZAsyncSocket() {
  // Set before Close, so the dispatcher that was running is marked whatever Close's call-outs do
  // with the field.
  if (m_destroyed) *m_destroyed = 1;
  Close();
  // Freed here and not in Close: bytes that arrived before a close can still be taken by Recv
  // afterwards.
  delete[] m_recvBuf;
  m_recvBuf = nullptr;
}

// The sentinel points at a byte of the dispatcher's frame on purpose: every
// dispatcher puts the outer one back before its frame goes (LeaveDispatch),
// or the socket is gone by then and nobody reads the field again.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdangling-pointer"
#endif
// Makes *mine the byte the destructor sets and keeps the enclosing dispatcher's byte in *saved.
// The same frame must end with LeaveDispatch, or with Gone once the socket is destroyed.
bool ZAsyncSocket::EnterDispatch(uint8_t* mine, uint8_t** saved) {
  *saved = m_destroyed;
  *mine = 0;
  m_destroyed = mine;
  return true;
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// Static because s may already be freed: the byte in the caller's frame is read before s is
// touched. False means the socket is gone and the caller must return without using any member.
bool ZAsyncSocket::LeaveDispatch(ZAsyncSocket* s, uint8_t* mine, uint8_t* saved) {
  if (Gone(*mine, saved)) return false;
  s->m_destroyed = saved;
  return true;
}

bool ZAsyncSocket::SetNoDelay(bool on) { return m_handle >= 0 && SocketSetNoDelay(m_handle, on); }

// On failure this closes the handle itself and drops the connect callback without calling it, so
// the caller has to report the failure from the return value.
bool ZAsyncSocket::WatchHandle(int interest) {
  if (m_loop && m_handle >= 0 && m_loop->Watch(m_handle, interest, &ZAsyncSocket::OnEvent, this)) {
    return true;
  }
  if (m_handle >= 0) SocketClose(m_handle);
  m_handle = -1;
  m_onConnect = nullptr;
  m_onConnectUser = nullptr;
  m_connecting = false;
  m_transferError = kTransferConnectFailed;
  return false;
}

// Ownership of handle passes once the first check succeeds: a refusal there leaves it open with
// the caller, while a later failure closes it. A socket that has been closed cannot adopt another
// handle.
bool ZAsyncSocket::Adopt(int handle) {
  if (handle < 0 || m_handle >= 0 || m_closed || !m_loop) return false;
  m_handle = handle;
  m_connecting = false;
  m_readEnded = false;
  m_ioError = 0;
  if (!SocketSetNonBlocking(handle, true)) {
    SocketClose(handle);
    m_handle = -1;
    return false;
  }
  return WatchHandle(kPollReadable);
}

// Handles one readiness report in a fixed order: connect result, error or hang-up, writing,
// reading. After each call-out the destroyed byte is looked at before s is used again.
void ZAsyncSocket::OnEvent(int, int ready, void* user) {
  auto* s = static_cast<ZAsyncSocket*>(user);
  uint8_t mine;
  uint8_t* saved;
  s->EnterDispatch(&mine, &saved);

  if (s->m_connecting) {
    // Readiness during a connect only says that the attempt has ended; the pending socket error
    // tells whether it succeeded.
    int err = SocketPendingError(s->m_handle);
    if (err != 0) s->m_ioError = SocketErrorToIo(err);
    s->m_connecting = false;
    // With nothing queued, write interest is dropped, since a connected idle socket would be
    // reported writable again and again. Bytes queued during the connect keep it, and the write
    // step below can send them in this same event.
    if (s->QueuedSendBytes() == 0) {
      s->m_loop->ModifyWatch(s->m_handle, kPollReadable);
      s->m_writeArmed = false;
    } else {
      s->m_writeArmed = true;
    }
    // Called before the Close below, which would clear the callback; m_ioError is already set, so
    // the callback can read the reason for a failure.
    if (s->m_onConnect) s->m_onConnect(s, err == 0, s->m_onConnectUser);
    if (Gone(mine, saved)) return;
    if (s->m_closed || s->m_handle < 0) {
      LeaveDispatch(s, &mine, saved);
      return;
    }
    if (err != 0) {
      s->Close();
      LeaveDispatch(s, &mine, saved);
      return;
    }
  }

  // Taken only when nothing is readable. If data is reported along with the hang-up, the read step
  // below runs first so that those bytes are not lost.
  if ((ready & (kPollError | kPollHangUp)) && !(ready & kPollReadable)) {
    // With bytes waiting, the send attempt meets the socket's error itself, and FlushSendQueue
    // records it and closes.
    if ((ready & kPollWritable) && s->m_writeArmed) {
      s->FlushSendQueue();
    } else {
      int err = SocketPendingError(s->m_handle);
      if (err != 0) {
        s->m_ioError = SocketErrorToIo(err);
      } else {
        // A hang-up without a pending error counts as end of stream, so a waiting Recv gets 0,
        // provided no earlier error was recorded.
        s->m_readEnded = true;
      }
      s->Close();
    }
    LeaveDispatch(s, &mine, saved);
    return;
  }

  if ((ready & kPollWritable) && s->m_writeArmed) {
    s->FlushSendQueue();
    if (Gone(mine, saved)) return;
    if (s->m_closed) {
      LeaveDispatch(s, &mine, saved);
      return;
    }
  }

  if (ready & kPollReadable) {
    uint8_t* tmp = nullptr;
    uint8_t* direct = nullptr;
    int directCount = 0;
    int tmpCount = 0;
    bool eof = false;
    bool failed = false;
    bool drained = false;
    // A receive whose wait was already claimed (a cancellation on its way)
    // gets no bytes straight into its buffer.
    bool pendingOpen = s->m_pendingRecv && s->m_pendingRecvLength > 0 &&
                       !(s->m_onData == &ZAsyncSocket::OnRecvData &&
                         static_cast<RecvWait*>(s->m_onDataUser)->wait.claim.load() != 0);
    // A parked Recv gets its bytes straight into its own buffer, without a copy. The pending
    // fields are cleared once the read has an outcome, so a later event cannot write into that
    // buffer again.
    if (pendingOpen) {
      direct = s->m_pendingRecv;
      int asked = s->m_pendingRecvLength;
      int r = SocketRecv(s->m_handle, direct, asked);
      if (r > 0) {
        directCount = r;
        // Short: the kernel had no more just now. Asking again would cost a
        // call that only says so; anything newer is reported again.
        drained = r < asked;
        s->m_pendingRecv = nullptr;
        s->m_pendingRecvLength = 0;
      } else if (r == 0) {
        s->m_pendingRecv = nullptr;
        s->m_pendingRecvLength = 0;
        s->m_readEnded = true;
        eof = true;
      } else {
        int code = LastIoError();
        if (code != kIoWouldBlock && code != kIoInterrupted) {
          s->m_ioError = code;
          s->m_pendingRecv = nullptr;
          s->m_pendingRecvLength = 0;
          failed = true;
        }
      }
    }
    // If Recv asked for 100 bytes and 60 came, the kernel is drained and this is skipped. If all
    // 100 came, more may be waiting and is read into tmp.
    if (!eof && !failed && !drained) {
      tmp = new (std::nothrow) uint8_t[kReadChunk];
      if (!tmp && directCount == 0) {
        // Still readable: the loop reports it again.
        LeaveDispatch(s, &mine, saved);
        return;
      }
    }
    // At most kReadChunk bytes are gathered here per event; what remains in the kernel is reported
    // by the loop again.
    while (tmp && !eof && !failed && tmpCount < kReadChunk) {
      int ask = kReadChunk - tmpCount;
      int r = SocketRecv(s->m_handle, tmp + tmpCount, ask);
      if (r > 0) {
        tmpCount += r;
        if (r < ask) break;
        continue;
      }
      if (r == 0) {
        s->m_readEnded = true;
        eof = true;
        break;
      }
      int code = LastIoError();
      if (code == kIoWouldBlock || code == kIoInterrupted) break;
      s->m_ioError = code;
      failed = true;
    }
    // Bytes read before an error or end of stream are still delivered; the Close comes after them.
    if (!failed || directCount > 0 || tmpCount > 0) {
      if (directCount > 0) {
        // The surplus is stored before the callback, because the callback resumes the waiter at
        // once: it may call Recv again and must find the following bytes, or it may destroy the
        // socket.
        if (tmpCount > 0 && !s->AppendReceived(tmp, tmpCount)) failed = true;
        if (s->m_onData) s->m_onData(s, direct, directCount, s->m_onDataUser);
      } else if (tmpCount > 0) {
        if (s->m_onData) {
          s->m_onData(s, tmp, tmpCount, s->m_onDataUser);
          // OnRecvData cannot return a failure, so running out of memory for its surplus is read
          // from m_ioError. The destroyed byte is tested first because s may be gone.
          if (!mine && s->m_ioError == kIoNoMemory) failed = true;
        } else if (!s->AppendReceived(tmp, tmpCount)) {
          failed = true;
        }
      }
    }
    delete[] tmp;
    if (Gone(mine, saved)) return;
    // Runs while this frame's byte is still installed, so a close callback that destroys the
    // socket is noticed by LeaveDispatch.
    if (failed || eof) s->Close();
  }
  LeaveDispatch(s, &mine, saved);
}

// Returns the number of bytes, 0 at end of stream or a negative code. It must run in a coroutine,
// and a timeoutMs of 0 sets no time limit. Buffered bytes are served before the end-of-stream and
// closed checks, so they remain readable after a close.
int ZAsyncSocket::Recv(void* buffer, int length, uint32_t timeoutMs) {
  ZCoroutine* co = ZCoroutine::Current();
  if (!co || !buffer || length <= 0) return kIoInvalidArgument;
  if (WaitCancelled(co)) return kIoCancelled;
  int unread = m_recvLength - m_recvStart;
  if (unread > 0) {
    int n = length < unread ? length : unread;
    memcpy(buffer, m_recvBuf + m_recvStart, static_cast<size_t>(n));
    // With 10 bytes unread and length 4, the first 4 are returned and the start moves on by 4,
    // leaving 6 for the next call without moving memory.
    m_recvStart += n;
    if (m_recvStart == m_recvLength) m_recvStart = m_recvLength = 0;
    return n;
  }
  if (m_readEnded) return m_ioError < 0 ? m_ioError : 0;
  if (m_handle < 0 || m_closed) return m_ioError < 0 ? m_ioError : kIoOther;

  RecvWait w;
  ZPostedCallback* prepared = nullptr;
  w.wait.coroutine = co;
  w.wait.scheduler = ZScheduler::Current();
  w.wait.loop = m_loop;
  w.wait.resumeSlot = &prepared;
  w.wait.result = kIoOther;
  w.socket = this;
  w.buffer = static_cast<uint8_t*>(buffer);
  w.length = length;
  w.closed = false;
  w.timedOut = false;
  if (WaitCancellable(co)) {
    // Allocated before the wait begins, so that a lack of memory is an error the caller gets now
    // and not a trouble met while it is parked.
    prepared = m_loop ? NewPostedCallback(ResumeCoroutineCallback, &w.wait) : nullptr;
    if (!prepared) {
      m_ioError = kIoNoMemory;
      return kIoNoMemory;
    }
  }
  if (timeoutMs) {
    w.wait.timerId = m_loop ? m_loop->AddTimer(timeoutMs, &ZAsyncSocket::OnRecvTimeout, &w) : 0;
    if (!w.wait.timerId) {
      delete prepared;
      m_ioError = kIoNoMemory;
      return kIoNoMemory;
    }
  }
  // The socket's own callbacks are set aside for the length of the wait and put back afterwards,
  // unless the socket was closed meanwhile.
  DataCallback savedData = m_onData;
  void* savedDataUser = m_onDataUser;
  CloseCallback savedClose = m_onClose;
  void* savedCloseUser = m_onCloseUser;
  m_onData = &ZAsyncSocket::OnRecvData;
  m_onDataUser = &w;
  m_onClose = &ZAsyncSocket::OnRecvClosed;
  m_onCloseUser = &w;
  ZCancelWaiter node;
  bool added = ZCancelToken::AddWaiter(&w.wait, co, &node);
  m_pendingRecv = w.buffer;
  m_pendingRecvLength = length;
  // A wait that is already done must not yield, since nobody would be left to resume it.
  if (!w.wait.done) ZCoroutine::Yield();
  // The token and the timer hold pointers into this stack frame, so both are detached before the
  // function can return.
  if (added) ZCancelToken::RemoveWaiter(co->Token(), &node);
  if (w.wait.timerId) w.wait.loop->CancelTimer(w.wait.timerId);
  if (!w.closed) {
    m_onData = savedData;
    m_onDataUser = savedDataUser;
    m_onClose = savedClose;
    m_onCloseUser = savedCloseUser;
    m_pendingRecv = nullptr;
    m_pendingRecvLength = 0;
  }
  delete prepared;
  if (WaitCancelled(co)) {
    // Cancelled after bytes were handed over: they go back in front of the
    // buffered ones for the next Recv instead of being lost with this one.
    if (w.wait.result > 0 && !w.closed && !AppendReceived(w.buffer, w.wait.result, true)) {
      // There was no memory to put the bytes back, so they are returned as a normal result:
      // reporting the cancellation would leave a gap in the stream.
      return w.wait.result;
    }
    return kIoCancelled;
  }
  return w.wait.result;
}

// Comparing bytes with the waiter's buffer tells a direct read from one through OnEvent's
// temporary buffer. For a wait that has already ended, direct bytes go to the front of the receive
// buffer, because OnEvent stored any surplus, which follows them in the stream, before calling
// here.
void ZAsyncSocket::OnRecvData(ZAsyncSocket* s, uint8_t* bytes, int length, void* user) {
  auto* w = static_cast<RecvWait*>(user);
  if (w->wait.done || !w->wait.Claim()) {
    // The wait ended first (time-out or cancellation): the bytes are kept for
    // the next Recv, in stream order.
    s->AppendReceived(bytes, length, bytes == w->buffer);
    return;
  }
  if (bytes == w->buffer) {
    w->wait.result = length;
  } else {
    // If Recv asked for 100 bytes and 250 arrive, 100 are copied and 150 are kept for the next
    // call.
    int n = length < w->length ? length : w->length;
    memcpy(w->buffer, bytes, static_cast<size_t>(n));
    w->wait.result = n;
    if (length > n && !s->AppendReceived(bytes + n, length - n)) w->wait.result = kIoNoMemory;
  }
  w->wait.done = true;
  // This runs the waiter at once, and w lies in its frame, so nothing of w may be used afterwards.
  ResumeUnlessFinished(w->wait.coroutine);
}

void ZAsyncSocket::OnRecvClosed(ZAsyncSocket* s, void* user) {
  auto* w = static_cast<RecvWait*>(user);
  // Marked whoever wins the claim: the socket may be destroyed before a
  // posted resume lets the waiter look at it again.
  w->closed = true;
  if (w->wait.done || !w->wait.Claim()) return;
  w->wait.result = s->m_ioError < 0 ? s->m_ioError : 0;
  w->wait.done = true;
  ResumeUnlessFinished(w->wait.coroutine);
}

void ZAsyncSocket::OnRecvTimeout(void* user) {
  auto* w = static_cast<RecvWait*>(user);
  // The timer has fired; clearing its id keeps Recv from cancelling it.
  w->wait.timerId = 0;
  if (w->wait.done || !w->wait.Claim()) return;
  w->wait.result = kIoTimedOut;
  w->wait.done = true;
  w->timedOut = true;
  ResumeUnlessFinished(w->wait.coroutine);
}

// Returns length once all the bytes are sent or queued, a smaller count if part was sent and the
// rest could not be queued, or a negative code. The call may close the socket, and a close
// callback may destroy it, so callers guard it with a dispatch frame.
int ZAsyncSocket::SendOrQueue(const void* data, int length) {
  if (m_handle < 0 || m_closed || length < 0) return kIoOther;
  if (length == 0) return 0;
  if (!data) return kIoOther;
  const auto* bytes = static_cast<const uint8_t*>(data);
  // Older bytes must leave first to keep the stream in order. They are tried now, and if any
  // remain the new bytes join the queue behind them.
  if (!m_connecting && QueuedSendBytes() > 0) {
    uint8_t mine;
    uint8_t* saved;
    EnterDispatch(&mine, &saved);
    FlushSendQueue();
    if (!LeaveDispatch(this, &mine, saved)) return kIoOther;
    if (m_closed || m_handle < 0) return kIoOther;
  }
  if (m_connecting || QueuedSendBytes() > 0) {
    if (!QueueSend(bytes, length)) {
      m_ioError = kIoNoMemory;
      return kIoNoMemory;
    }
    return length;
  }
  int sent = 0;
  int code = 0;
  while (sent < length) {
    int r = SocketSend(m_handle, bytes + sent, length - sent);
    if (r > 0) {
      sent += r;
      continue;
    }
    if (r < 0) {
      code = LastIoError();
      if (code == kIoInterrupted) continue;
      if (code == kIoWouldBlock) {
        if (!QueueSend(bytes + sent, length - sent)) {
          m_ioError = kIoNoMemory;
          return sent > 0 ? sent : kIoNoMemory;
        }
        return length;
      }
    } else {
      code = kIoOther;
    }
    break;
  }
  if (sent == length) return length;
  // The first recorded error is kept, so a later failure does not hide the original cause.
  if (m_ioError >= 0) m_ioError = code;
  Close();
  return kIoOther;
}

// Takes all the bytes or none, copying them so that the caller's buffer is free on return, and
// makes sure the loop will report when the socket is writable.
bool ZAsyncSocket::QueueSend(const uint8_t* data, int length) {
  if (length <= 0) return true;
  if (!data) return false;
  int32_t queued = m_sendEnd - m_sendStart;
  if (static_cast<int64_t>(queued) + length > kMaxBuffered) return false;
  int32_t need = queued + length;
  // With capacity 4096, start 3000 and end 4000, adding 500 needs 1500 in total, which fits, but
  // only 96 bytes are free at the end. The 1000 queued bytes are moved to the front and the end
  // becomes 1500. A larger buffer is allocated only when the total does not fit.
  if (m_sendCapacity < need) {
    int32_t cap = GrownCapacity(m_sendCapacity, need);
    auto* grown = new (std::nothrow) uint8_t[static_cast<size_t>(cap)];
    if (!grown) return false;
    if (queued > 0) memcpy(grown, m_sendBuf + m_sendStart, static_cast<size_t>(queued));
    delete[] m_sendBuf;
    m_sendBuf = grown;
    m_sendCapacity = cap;
    m_sendStart = 0;
    m_sendEnd = queued;
  } else if (m_sendCapacity - m_sendEnd < length) {
    memmove(m_sendBuf, m_sendBuf + m_sendStart, static_cast<size_t>(queued));
    m_sendStart = 0;
    m_sendEnd = queued;
  }
  memcpy(m_sendBuf + m_sendEnd, data, static_cast<size_t>(length));
  m_sendEnd += length;
  if (!m_writeArmed) {
    // After end of stream, read interest is left out, since the handle would be reported readable
    // over and over. Watch is the fallback for a handle that FlushSendQueue has unwatched.
    int interest = m_readEnded ? kPollWritable : (kPollReadable | kPollWritable);
    bool armed = m_loop && (m_loop->ModifyWatch(m_handle, interest) ||
                            m_loop->Watch(m_handle, interest, &ZAsyncSocket::OnEvent, this));
    if (!armed) {
      // Nothing would ever send these bytes: refuse them.
      m_sendEnd -= length;
      return false;
    }
    m_writeArmed = true;
  }
  return true;
}

// Sends until the queue is empty or the kernel takes no more. It may close the socket or resume a
// sender, and either can destroy the socket, so the caller needs a dispatch frame around it.
void ZAsyncSocket::FlushSendQueue() {
  if (m_handle < 0 || !m_sendBuf) return;
  while (m_sendStart < m_sendEnd) {
    int r = SocketSend(m_handle, m_sendBuf + m_sendStart, m_sendEnd - m_sendStart);
    if (r > 0) {
      m_sendStart += r;
      continue;
    }
    int code = kIoOther;
    if (r < 0) {
      code = LastIoError();
      if (code == kIoInterrupted) continue;
      if (code == kIoWouldBlock) return;  // the next writable event goes on
    }
    if (m_ioError >= 0) m_ioError = code;
    Close();
    return;
  }
  m_sendStart = m_sendEnd = 0;
  if (m_writeArmed) {
    if (m_readEnded) {
      m_loop->Unwatch(m_handle);
    } else {
      m_loop->ModifyWatch(m_handle, kPollReadable);
    }
    m_writeArmed = false;
  }
  // A wait that a cancellation claimed first stays published: its Send
  // unpublishes it, or Close marks it done should the socket go first.
  if (m_sendWait && m_sendWait->Claim()) {
    ZWaitRecord* w = m_sendWait;
    // Cleared before the resume so that the coroutine can start another Send. The record's done
    // stays false, which Send reads as a drained queue and not as a close.
    m_sendWait = nullptr;
    // Last: the resumed coroutine may destroy the socket.
    ResumeUnlessFinished(w->coroutine);
  }
}

// Hands the bytes to SendOrQueue and parks while any are still queued. It must run in a coroutine,
// and since m_sendWait holds one record, one coroutine at a time may be parked here.
int ZAsyncSocket::Send(const void* data, int length) {
  ZCoroutine* co = ZCoroutine::Current();
  if (!co || !data || length < 1) return kIoInvalidArgument;
  if (WaitCancelled(co)) return kIoCancelled;
  if (m_handle < 0 || m_closed) return m_ioError < 0 ? m_ioError : kIoNotConnected;
  ZWaitRecord wait;
  ZPostedCallback* prepared = nullptr;
  wait.coroutine = co;
  wait.scheduler = ZScheduler::Current();
  wait.loop = m_loop;
  wait.resumeSlot = &prepared;
  if (WaitCancellable(co)) {
    prepared = m_loop ? NewPostedCallback(ResumeCoroutineCallback, &wait) : nullptr;
    if (!prepared) return kIoNoMemory;
  }
  uint8_t mine;
  uint8_t* saved;
  EnterDispatch(&mine, &saved);
  int r = SendOrQueue(data, length);
  if (!LeaveDispatch(this, &mine, saved)) {
    // A close callback run by the failed send destroyed the socket.
    delete prepared;
    return kIoNotConnected;
  }
  if (r < 0) {
    delete prepared;
    return m_ioError < 0 ? m_ioError : LastIoError();
  }
  if (QueuedSendBytes() > 0 && !m_closed) {
    m_sendWait = &wait;
    ZCancelWaiter node;
    bool added = ZCancelToken::AddWaiter(&wait, co, &node);
    if (!wait.done) ZCoroutine::Yield();
    if (added) ZCancelToken::RemoveWaiter(co->Token(), &node);
    // Not done: Close did not end the wait, so the socket is still there.
    if (!wait.done && m_sendWait == &wait) m_sendWait = nullptr;
    delete prepared;
    // Cancelling ends the wait and does not take bytes back: those already queued still go out
    // while the socket stays open.
    if (WaitCancelled(co)) return kIoCancelled;
    // Tested before m_closed because done means that Close ended the wait, and the socket may have
    // been destroyed since.
    if (wait.done) return wait.result;
    if (m_closed) return m_ioError < 0 ? m_ioError : kIoNotConnected;
    return length;
  }
  delete prepared;
  if (m_closed) return m_ioError < 0 ? m_ioError : kIoNotConnected;
  return length;
}

// Adds bytes behind the unread ones, or before them when front is set. Unread bytes are first
// moved to offset 0, so the rest can work from there. On failure they stay intact and m_ioError is
// kIoNoMemory.
bool ZAsyncSocket::AppendReceived(const uint8_t* bytes, int length, bool front) {
  if (length <= 0) return true;
  int32_t unread = m_recvLength - m_recvStart;
  if (m_recvStart > 0) {
    if (unread > 0) memmove(m_recvBuf, m_recvBuf + m_recvStart, static_cast<size_t>(unread));
    m_recvStart = 0;
    m_recvLength = unread;
  }
  if (static_cast<int64_t>(unread) + length > kMaxBuffered) {
    m_ioError = kIoNoMemory;
    return false;
  }
  int32_t need = unread + length;
  if (m_recvCapacity < need) {
    int32_t cap = GrownCapacity(m_recvCapacity, need);
    auto* grown = new (std::nothrow) uint8_t[static_cast<size_t>(cap)];
    if (!grown) {
      m_ioError = kIoNoMemory;
      return false;
    }
    if (unread > 0) memcpy(grown, m_recvBuf, static_cast<size_t>(unread));
    delete[] m_recvBuf;
    m_recvBuf = grown;
    m_recvCapacity = cap;
  }
  if (front) {
    // With 20 bytes unread and 100 to put in front, the 20 move to offset 100 and the new ones
    // fill 0 to 99.
    if (unread > 0) memmove(m_recvBuf + length, m_recvBuf, static_cast<size_t>(unread));
    memcpy(m_recvBuf, bytes, static_cast<size_t>(length));
  } else {
    memcpy(m_recvBuf + unread, bytes, static_cast<size_t>(length));
  }
  m_recvLength = need;
  return true;
}

// Ends the socket for good; a repeated or nested call returns at once because m_closed is set
// first. Callers record m_ioError beforehand, since waiters get their result from it. The parked
// sender is woken before the close callback runs.
void ZAsyncSocket::Close() {
  if (m_closed) return;
  m_closed = true;
  m_connecting = false;
  m_onConnect = nullptr;
  m_onConnectUser = nullptr;
  m_onData = nullptr;
  m_onDataUser = nullptr;
  m_pendingRecv = nullptr;
  m_pendingRecvLength = 0;
  if (m_handle >= 0) {
    // Unwatched before it is closed, because the system may give the same number to a new handle
    // straight away.
    if (m_loop) m_loop->Unwatch(m_handle);
    SocketClose(m_handle);
    m_handle = -1;
  }
  delete[] m_sendBuf;
  m_sendBuf = nullptr;
  m_sendCapacity = m_sendStart = m_sendEnd = 0;
  m_writeArmed = false;
  // Taken out and cleared before anything is resumed, so the callback runs at most once even if
  // the resumed code closes the socket again.
  CloseCallback onClose = m_onClose;
  void* onCloseUser = m_onCloseUser;
  m_onClose = nullptr;
  m_onCloseUser = nullptr;
  if (m_sendWait) {
    ZWaitRecord* w = m_sendWait;
    m_sendWait = nullptr;
    w->result = m_ioError < 0 ? m_ioError : kIoNotConnected;
    // Set even when a cancellation has claimed the wait: it tells the Send that resumes later not
    // to touch the socket.
    w->done = true;
    if (w->Claim()) {
      uint8_t mine;
      uint8_t* saved;
      EnterDispatch(&mine, &saved);
      ResumeUnlessFinished(w->coroutine);
      // If the resumed sender destroyed the socket, the close callback is not called, as there is
      // no object left to pass to it.
      if (!LeaveDispatch(this, &mine, saved)) return;
    }
  }
  if (onClose) onClose(this, onCloseUser);
}

}  // namespace zulvar
