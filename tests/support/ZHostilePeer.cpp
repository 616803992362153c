/*
 * Accepts one loopback connection and gives a test's handler simple calls on it; separately, it
 * samples the process's resident memory. Start binds and listens before it launches the thread,
 * which accepts, runs the handler and closes the socket. ReadExact and Send wait in short slices
 * and watch a stop flag shared with the peer, so the destructor can set it and join. Both report a
 * time-out, a closed connection and a stop alike, as an empty string or false.
 */
#include "support/ZHostilePeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace ztest {

namespace {

constexpr int kWaitMs = 10000;
constexpr int kSliceMs = 50;

// Waits for the events in slices so a stop is seen; false on time-out, stop
// or error.
bool Wait(int fd, short events, const std::atomic<bool>* stop, int ms) {
  // 10000 ms makes 200 slices of 50 ms, so a stop is noticed within about one slice. An
  // interrupted poll counts as a whole slice.
  for (int waited = 0; waited < ms; waited += kSliceMs) {
    if (stop->load()) return false;
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, kSliceMs);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return false;
    // A hang-up or socket error also counts as ready; the recv or send that follows reports it.
    if (r > 0) return true;
  }
  return false;
}

}  // namespace

std::string HostileConn::ReadExact(size_t n) {
  std::string out;
  char buf[65536];
  while (out.size() < n) {
    if (!Wait(fd_, POLLIN, stop_, kWaitMs)) return std::string();
    size_t want = n - out.size() < sizeof buf ? n - out.size() : sizeof buf;
    ssize_t r = ::recv(fd_, buf, want, 0);
    if (r < 0 && errno == EINTR) continue;
    // Bytes already gathered are dropped, so a caller never sees a partial message. Asking for 0
    // bytes also gives an empty string, so callers must tell that case apart themselves.
    if (r <= 0) return std::string();
    out.append(buf, static_cast<size_t>(r));
  }
  return out;
}

bool HostileConn::Send(const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    if (!Wait(fd_, POLLOUT, stop_, kWaitMs)) return false;
    // MSG_NOSIGNAL keeps a closed client from killing the test process with SIGPIPE. MSG_DONTWAIT
    // is needed because a writable socket may have room for only part of the bytes, and a blocking
    // send could then miss the stop flag.
    ssize_t r = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (r <= 0) return false;
    off += static_cast<size_t>(r);
  }
  return true;
}

void HostileConn::Drip(const std::string& bytes, int intervalMs) {
  for (size_t i = 0; !bytes.empty(); i++) {
    if (!Send(bytes.substr(i % bytes.size(), 1))) return;
    // Waits out the interval, taking in whatever the client writes meanwhile
    // and ending when it closes.
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(intervalMs);
    for (;;) {
      if (stop_->load()) return;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) > 0) {
        char buf[4096];
        if (::recv(fd_, buf, sizeof buf, 0) <= 0) return;
      }
    }
  }
}

void HostileConn::DrainSlowly(size_t bytes, int intervalMs, std::atomic<int64_t>* firstByteMs) {
  // A fixed small buffer: the system would otherwise grow the window and
  // take in megabytes the handler never read.
  int window = 16384;
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
  std::string buf(bytes, '\0');
  while (!stop_->load()) {
    // Taken before the wait, so time spent waiting for data counts towards the interval.
    auto next = std::chrono::steady_clock::now() + std::chrono::milliseconds(intervalMs);
    if (!Wait(fd_, POLLIN, stop_, kWaitMs)) return;
    ssize_t r = ::recv(fd_, buf.data(), buf.size(), 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return;
    // Zero stands for "nothing received yet", so the caller hands in a zeroed counter and later
    // reads leave the first time in place.
    if (firstByteMs && firstByteMs->load() == 0) {
      firstByteMs->store(std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now().time_since_epoch())
                             .count());
    }
    std::this_thread::sleep_until(next);
  }
}

void HostileConn::AwaitClose() {
  char buf[4096];
  // The 10 s start afresh with each arrival; what arrives is thrown away.
  while (Wait(fd_, POLLIN, stop_, kWaitMs)) {
    if (::recv(fd_, buf, sizeof buf, 0) <= 0) return;
  }
}

void HostileConn::HoldUnread() {
  // POLLRDHUP alone: bytes waiting to be read do not end the wait.
  while (!stop_->load() && !Wait(fd_, POLLRDHUP, stop_, kWaitMs)) {
  }
}

HostilePeer::HostilePeer(Handler handler) : handler_(std::move(handler)) {}

HostilePeer::~HostilePeer() {
  // The order matters: the thread uses the listening socket and the stop flag, so it must have
  // ended before the socket is closed.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (listenFd_ >= 0) ::close(listenFd_);
}

bool HostilePeer::Start() {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) return false;
  sockaddr_in a;
  std::memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The port in the address is 0, so the system picks a free one and getsockname reads it back.
  // Listening starts before Start returns, so a client may connect before the thread reaches
  // accept.
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listenFd_, 4) != 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    return false;
  }
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] {
    if (!Wait(listenFd_, POLLIN, &stop_, kWaitMs)) return;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    HostileConn conn(fd, &stop_);
    handler_(conn);
    ::close(fd);
  });
  return true;
}

// peak_ copies base_, which works because base_ is declared first in the class.
RssWatch::RssWatch() : base_(Resident()), peak_(base_) {
  thread_ = std::thread([this] {
    while (!stop_.load()) {
      uint64_t now = Resident();
      uint64_t seen = peak_.load();
      if (now > seen) peak_.store(now);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
}

RssWatch::~RssWatch() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

uint64_t RssWatch::PeakGrowth() {
  // Takes a sample of its own, so growth since the thread's last one still counts.
  uint64_t now = Resident();
  if (now > peak_.load()) peak_.store(now);
  uint64_t peak = peak_.load();
  return peak > base_ ? peak - base_ : 0;
}

uint64_t RssWatch::Resident() {
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return 0;
  unsigned long long size = 0, resident = 0;
  int got = std::fscanf(f, "%llu %llu", &size, &resident);
  std::fclose(f);
  // The second statm field counts pages: 2500 pages of 4096 bytes are 10240000 bytes. A failed
  // read gives 0, which never raises the peak.
  return got == 2 ? resident * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE)) : 0;
}

}  // namespace ztest
