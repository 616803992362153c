// Readiness of descriptors for the event loop, and the wake-up pair through
// which other threads interrupt a wait in progress.
//
// Two mechanisms sit behind ZPoller. The default is epoll, level-triggered:
// each registration hands the kernel the caller's user pointer, so an event
// leads straight back to the caller's record and never to a descriptor
// number that may have been closed and reused since. The other is a list of
// registrations polled with poll(); select() is never used, since an fd_set
// cannot hold a descriptor of 1024 or above. "ZULVAR_IO_BACKEND" picks one:
// "select" the list, "iocp" epoll strictly (no epoll: no poller at all),
// anything else epoll with two fall-backs to the list: epoll cannot be
// created, or the kernel refuses the first registration (a regular file, for
// example, which epoll rejects and poll() reports as always ready).
//
// A poller and its pair belong to one thread; only ZWakeupPair::Wake may be
// called from others.
#pragma once

#include <cstdint>

namespace zulvar {

// Interest and ready bits.
constexpr int kPollReadable = 1;
constexpr int kPollWritable = 2;
constexpr int kPollError = 4;
constexpr int kPollHangUp = 8;

// At most this many registrations in the list backend.
constexpr int kPollerMaxRegistrations = 65536;

struct ZPollEvent {
  int32_t ready;  // kPoll* bits
  void* user;     // the registration's user pointer
};

struct ZPollerImpl;

// Every operation on a null poller fails (false, or -1 for Wait).
class ZPoller {
 public:
  // Null when "iocp" is asked for and epoll cannot be had, or out of memory.
  static ZPoller* Create();
  // False for socket < 0, a socket already registered, a full list, or a
  // refusal by the kernel (after the first-registration fall-back).
  static bool Register(ZPoller* p, int socket, int interest, void* user);
  static bool Unregister(ZPoller* p, int socket);
  // New interest and user pointer for a registered socket.
  static bool Modify(ZPoller* p, int socket, int interest, void* user);
  // Ready registrations into out (at most capacity): their count, 0 when the
  // time ran out or a signal interrupted the wait, -1 on an error, a null
  // array or capacity <= 0. With nothing registered, an infinite wait
  // (timeoutMs < 0) returns -1 at once instead of blocking for ever.
  static int Wait(ZPoller* p, ZPollEvent* out, int capacity, int timeoutMs);
  static void Destroy(ZPoller* p);
  // Which backend serves the poller now (the list after a fall-back).
  static bool UsesEpoll(const ZPoller* p);

 private:
  ZPoller() = default;
  ZPollerImpl* m_impl = nullptr;
};

// An eventfd: the read and the write side are one descriptor. Any number of
// wakes between two drains costs one readable event.
class ZWakeupPair {
 public:
  static ZWakeupPair* Create();
  // Any thread. A failure is ignored: the counter is already non-zero then.
  static void Wake(ZWakeupPair* pair);
  static void Drain(ZWakeupPair* pair);
  // -1 for a null pair.
  static int ReadSocket(const ZWakeupPair* pair);
  static void Destroy(ZWakeupPair* pair);

 private:
  ZWakeupPair() = default;
  int m_fd = -1;
};

}  // namespace zulvar
