/*
 * Waits for descriptors to become ready, through epoll or poll(), and lets other threads end such
 * a wait through an eventfd. Registrations sit in one linked list whichever mechanism serves, and
 * epfd selects the wait function: -1 means poll(). With epoll the kernel also holds each record's
 * address, so a record has to leave the epoll set before it is freed. Both waits translate raw
 * events through ReadyBits. To be wakeable, a loop registers the eventfd for reading and drains it
 * once it reports ready, because it stays readable until its counter is back at zero.
 */
#include "ZClasses/Platform/ZPlatformPoller.h"

#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <new>

namespace zulvar {

namespace {

// Up to this many registrations the list backend polls from the stack.
constexpr int kStackPollRecords = 32;
constexpr int kFirstCachedRecords = 128;

// Allocated singly and never moved, because epoll keeps the record's address from Register until
// the entry is removed.
struct ZPollRegistration {
  int socket;
  int interest;
  void* user;
  ZPollRegistration* next;
};

enum class Choice { kUnset, kList, kEpollOnly };

// Only an exact, case-sensitive value of 1 to 15 characters counts.
Choice ReadChoice() {
  const char* v = ::getenv("ZULVAR_IO_BACKEND");
  if (!v) return Choice::kUnset;
  // Counting stops at 16, so a longer value yields 16 and is rejected without being read to its
  // end.
  size_t n = strnlen(v, 16);
  if (n == 0 || n > 15) return Choice::kUnset;
  if (strcmp(v, "select") == 0) return Choice::kList;
  if (strcmp(v, "iocp") == 0) return Choice::kEpollOnly;
  return Choice::kUnset;
}

// poll() and epoll share these bit values on Linux (EPOLLIN == POLLIN and so
// on), so both backends report through one conversion and agree exactly.
int ReadyBits(int interest, unsigned revents) {
  // Errors and hang-ups also count as readable or writable when the caller asked for that, so its
  // next read or write meets the condition. A lone POLLHUP with read interest gives 1 | 8 = 9;
  // with no interest it gives 8.
  int bits = 0;
  if ((interest & kPollReadable) && (revents & (POLLIN | POLLPRI | POLLERR | POLLHUP))) {
    bits |= kPollReadable;
  }
  if ((interest & kPollWritable) && (revents & (POLLOUT | POLLERR | POLLHUP))) {
    bits |= kPollWritable;
  }
  if (revents & (POLLERR | POLLNVAL)) bits |= kPollError;
  if (revents & POLLHUP) bits |= kPollHangUp;
  return bits;
}

// EPOLLERR and EPOLLHUP are not requested since the kernel reports them regardless. Without
// EPOLLET the entry stays level-triggered.
uint32_t EpollEvents(int interest) {
  uint32_t ev = 0;
  if (interest & kPollReadable) ev |= EPOLLIN | EPOLLPRI;
  if (interest & kPollWritable) ev |= EPOLLOUT;
  return ev;
}

// Adds (EPOLL_CTL_ADD) or changes (EPOLL_CTL_MOD) the socket's entry in the
// epoll set: the interest, and the registration the wait hands back.
int EpollControl(int epfd, int op, int socket, int interest, ZPollRegistration* reg) {
  struct epoll_event ev;
  memset(&ev, 0, sizeof ev);
  ev.events = EpollEvents(interest);
  ev.data.ptr = reg;
  return epoll_ctl(epfd, op, socket, &ev);
}

short PollEvents(int interest) {
  short ev = 0;
  if (interest & kPollReadable) ev |= POLLIN | POLLPRI;
  if (interest & kPollWritable) ev |= POLLOUT;
  return ev;
}

}  // namespace

struct ZPollerImpl {
  int epfd = -1;  // -1: the list backend serves
  // Entries in the epoll set. Zero makes EpollWait refuse an endless wait and lets Register still
  // fall back to the list.
  int epollCount = 0;
  bool strict = false;  // "iocp": never fall back to the list
  // epoll hands back one pointer per event; the interest must travel with it
  // to mask the ready bits, so each registration keeps a small record.
  ZPollRegistration* list = nullptr;
  int count = 0;
  // Parallel arrays for ListWait, kept between waits: entry i of both belongs to the same
  // registration. They grow but do not shrink, and Destroy frees them.
  struct pollfd* cachedFds = nullptr;
  ZPollRegistration** cachedRegs = nullptr;
  int cachedCapacity = 0;
};

namespace {

// On success link receives the address of the pointer that leads to the record, either the list
// head or the previous record's next, so Unregister needs no special case for the head. When
// nothing is found, link is left untouched.
ZPollRegistration* FindRegistration(ZPollerImpl* im, int socket, ZPollRegistration*** link) {
  ZPollRegistration** at = &im->list;
  while (*at) {
    if ((*at)->socket == socket) {
      if (link) *link = at;
      return *at;
    }
    at = &(*at)->next;
  }
  return nullptr;
}

int EpollWait(ZPollerImpl* im, ZPollEvent* out, int capacity, int timeoutMs) {
  if (im->epollCount == 0 && timeoutMs < 0) return -1;
  struct epoll_event evs[64];
  // One call takes at most 64 events even if out has room for 200. Descriptors left over are still
  // ready, so a later wait reports them.
  int max = capacity < 64 ? capacity : 64;
  int n = epoll_wait(im->epfd, evs, max, timeoutMs < 0 ? -1 : timeoutMs);
  if (n < 0) return errno == EINTR ? 0 : -1;
  int written = 0;
  for (int i = 0; i < n; ++i) {
    auto* reg = static_cast<ZPollRegistration*>(evs[i].data.ptr);
    int bits = ReadyBits(reg->interest, evs[i].events);
    if (bits == 0) continue;
    out[written].ready = bits;
    out[written].user = reg->user;
    ++written;
  }
  return written;
}

int ListWait(ZPollerImpl* im, ZPollEvent* out, int capacity, int timeoutMs) {
  if (im->count == 0) {
    if (timeoutMs == 0) return 0;
    if (timeoutMs < 0) return -1;
    poll(nullptr, 0, timeoutMs);  // a sleep; an interruption ends it early
    return 0;
  }
  struct pollfd stackFds[kStackPollRecords];
  ZPollRegistration* stackRegs[kStackPollRecords];
  struct pollfd* fds = stackFds;
  ZPollRegistration** regs = stackRegs;
  if (im->count > kStackPollRecords) {
    if (im->cachedCapacity < im->count) {
      // Doubles from 128 until the count fits: 300 registrations go 128, 256, 512. Register stops
      // at kPollerMaxRegistrations, so the clamp below cannot make the arrays too small.
      int cap = im->cachedCapacity ? im->cachedCapacity : kFirstCachedRecords;
      while (cap < im->count) cap *= 2;
      if (cap > kPollerMaxRegistrations) cap = kPollerMaxRegistrations;
      auto* nf = new (std::nothrow) struct pollfd[cap];
      auto* nr = new (std::nothrow) ZPollRegistration*[cap];
      // The old arrays are released only once both new ones exist, so a failed wait leaves the
      // poller usable. Either pointer may be null here, which delete[] accepts.
      if (!nf || !nr) {
        delete[] nf;
        delete[] nr;
        return -1;
      }
      delete[] im->cachedFds;
      delete[] im->cachedRegs;
      im->cachedFds = nf;
      im->cachedRegs = nr;
      im->cachedCapacity = cap;
    }
    fds = im->cachedFds;
    regs = im->cachedRegs;
  }
  int n = 0;
  for (ZPollRegistration* r = im->list; r; r = r->next, ++n) {
    fds[n].fd = r->socket;
    fds[n].events = PollEvents(r->interest);
    fds[n].revents = 0;
    regs[n] = r;
  }
  int rc = poll(fds, static_cast<nfds_t>(n), timeoutMs < 0 ? -1 : timeoutMs);
  if (rc == 0) return 0;
  if (rc < 0) return errno == EINTR ? 0 : -1;
  int written = 0;
  // Register links at the head, so when out is too small the newest registrations are reported
  // first. The others show up in a later wait if they are still ready.
  for (int i = 0; i < n && written < capacity; ++i) {
    if (fds[i].revents == 0) continue;
    // revents is a signed short; going through unsigned short avoids sign extension into the upper
    // bits.
    int bits = ReadyBits(regs[i]->interest, static_cast<unsigned short>(fds[i].revents));
    if (bits == 0) continue;
    out[written].ready = bits;
    out[written].user = regs[i]->user;
    ++written;
  }
  return written;
}

// Resetting epfd to -1 switches every later operation to the list and makes a second call
// harmless.
void DropEpoll(ZPollerImpl* im) {
  if (im->epfd >= 0) close(im->epfd);
  im->epfd = -1;
}

}  // namespace

ZPoller* ZPoller::Create() {
  Choice choice = ReadChoice();
  auto* p = new (std::nothrow) ZPoller();
  if (!p) return nullptr;
  p->m_impl = new (std::nothrow) ZPollerImpl();
  if (!p->m_impl) {
    delete p;
    return nullptr;
  }
  p->m_impl->strict = choice == Choice::kEpollOnly;
  if (choice != Choice::kList) {
    // A failure returns -1, the very value that selects the list, so the default choice needs no
    // further step.
    p->m_impl->epfd = epoll_create1(EPOLL_CLOEXEC);
    if (p->m_impl->epfd < 0 && choice == Choice::kEpollOnly) {
      Destroy(p);
      return nullptr;
    }
  }
  return p;
}

bool ZPoller::Register(ZPoller* p, int socket, int interest, void* user) {
  if (!p || socket < 0) return false;
  ZPollerImpl* im = p->m_impl;
  if (FindRegistration(im, socket, nullptr)) return false;
  if (im->count >= kPollerMaxRegistrations) return false;
  auto* reg = new (std::nothrow) ZPollRegistration{socket, interest, user, nullptr};
  if (!reg) return false;
  if (im->epfd >= 0) {
    // The kernel is asked before the record is linked, so a refusal leaves the list as it was.
    if (EpollControl(im->epfd, EPOLL_CTL_ADD, socket, interest, reg) != 0) {
      // Only a refusal of the very first descriptor hands the poller to the
      // list for good; later ones are the caller's problem.
      if (im->epollCount > 0 || im->strict) {
        delete reg;
        return false;
      }
      // epollCount is 0, so the set holds nothing that could be lost. This is also the case after
      // all earlier registrations were removed.
      DropEpoll(im);
    } else {
      ++im->epollCount;
    }
  }
  reg->next = im->list;
  im->list = reg;
  ++im->count;
  return true;
}

// Events already copied into a caller's array are not withdrawn. They still carry the user
// pointer, so its target must outlive the handling of that batch.
bool ZPoller::Unregister(ZPoller* p, int socket) {
  if (!p || socket < 0) return false;
  ZPollerImpl* im = p->m_impl;
  ZPollRegistration** link = nullptr;
  ZPollRegistration* reg = FindRegistration(im, socket, &link);
  if (!reg) return false;
  if (im->epfd >= 0) {
    // The descriptor may already be closed (the kernel then dropped it by
    // itself); the record goes either way.
    epoll_ctl(im->epfd, EPOLL_CTL_DEL, socket, nullptr);
    --im->epollCount;
  }
  *link = reg->next;
  --im->count;
  delete reg;
  return true;
}

bool ZPoller::Modify(ZPoller* p, int socket, int interest, void* user) {
  if (!p || socket < 0) return false;
  ZPollerImpl* im = p->m_impl;
  ZPollRegistration* reg = FindRegistration(im, socket, nullptr);
  if (!reg) return false;
  if (im->epfd >= 0) {
    // The record changes only after the kernel agreed, so on failure both keep the old interest
    // and user pointer.
    if (EpollControl(im->epfd, EPOLL_CTL_MOD, socket, interest, reg) != 0) return false;
  }
  reg->interest = interest;
  reg->user = user;
  return true;
}

int ZPoller::Wait(ZPoller* p, ZPollEvent* out, int capacity, int timeoutMs) {
  if (!p || !out || capacity <= 0) return -1;
  ZPollerImpl* im = p->m_impl;
  return im->epfd >= 0 ? EpollWait(im, out, capacity, timeoutMs)
                       : ListWait(im, out, capacity, timeoutMs);
}

void ZPoller::Destroy(ZPoller* p) {
  if (!p) return;
  ZPollerImpl* im = p->m_impl;
  if (im) {
    // Closed before the records are freed, as the set holds their addresses. The registered
    // sockets and user pointers remain the caller's.
    DropEpoll(im);
    while (im->list) {
      ZPollRegistration* next = im->list->next;
      delete im->list;
      im->list = next;
    }
    delete[] im->cachedFds;
    delete[] im->cachedRegs;
    delete im;
  }
  delete p;
}

bool ZPoller::UsesEpoll(const ZPoller* p) { return p && p->m_impl->epfd >= 0; }

ZWakeupPair* ZWakeupPair::Create() {
  // Non-blocking mode is what ends the loop in Drain: a read at counter zero fails instead of
  // waiting.
  int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) return nullptr;
  auto* pair = new (std::nothrow) ZWakeupPair();
  if (!pair) {
    close(fd);
    return nullptr;
  }
  pair->m_fd = fd;
  return pair;
}

void ZWakeupPair::Wake(ZWakeupPair* pair) {
  if (!pair || pair->m_fd < 0) return;
  // An eventfd takes 8-byte writes and adds the value to its counter, so three wakes leave 3 for
  // one read to collect.
  uint64_t one = 1;
  ssize_t r;
  do {
    r = write(pair->m_fd, &one, sizeof one);
  } while (r < 0 && errno == EINTR);
}

void ZWakeupPair::Drain(ZWakeupPair* pair) {
  if (!pair || pair->m_fd < 0) return;
  uint64_t value;
  // One read empties the counter however many wakes it summed.
  while (true) {
    // A wake that arrives during the loop is consumed as well, so drain first and look for queued
    // work afterwards.
    ssize_t r = read(pair->m_fd, &value, sizeof value);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
  }
}

int ZWakeupPair::ReadSocket(const ZWakeupPair* pair) { return pair ? pair->m_fd : -1; }

void ZWakeupPair::Destroy(ZWakeupPair* pair) {
  if (!pair) return;
  if (pair->m_fd >= 0) close(pair->m_fd);
  delete pair;
}

}  // namespace zulvar
