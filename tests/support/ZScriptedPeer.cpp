/*
 * Plays the server side of a TCP conversation from a list of steps, and offers ports that refuse
 * or ignore connections. The test thread fills the list, then Start opens the listener and
 * launches the thread that walks it. Bytes from the socket go both to a buffer that the expect
 * steps consume and to a full record the test can read. The first failing step stores its message
 * and ends the script; Finish joins the thread and gives the result. The mutex guards the record,
 * the error and the result, while the step list has no lock and must be complete before Start.
 */
#include "support/ZScriptedPeer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace ztest {

namespace {

// The zeroed address leaves the port at 0, so the kernel picks a free one at bind, and getsockname
// reads it back. *port is written only on success.
int ListenLoopback6(int backlog, int* port) {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in6 a;
  std::memset(&a, 0, sizeof(a));
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  socklen_t len = sizeof(a);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return -1;
  }
  *port = ntohs(a.sin6_port);
  return fd;
}

// The IPv4 twin of ListenLoopback6, also used by BlackHoleListener with a backlog of 0.
int ListenLoopback(int backlog, int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a;
  std::memset(&a, 0, sizeof(a));
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  socklen_t len = sizeof(a);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return fd;
}

// Waits for readability; false on time-out.
bool WaitReadable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    int r = ::poll(&p, 1, ms);
    // A signal restarts the wait with the full time.
    if (r < 0 && errno == EINTR) continue;
    return r > 0;
  }
}

}  // namespace

ScriptedPeer::ScriptedPeer()
    : listenFd_(-1), fd_(-1), port_(0), released_(false), accepted_(0), ok_(false) {}

ScriptedPeer::~ScriptedPeer() {
  // The release must come before the join, or a script held in a WaitRelease step would keep the
  // destructor waiting until that step times out. The sockets are closed after the join because
  // the thread still uses them.
  Release();
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) ::close(fd_);
  if (listenFd_ >= 0) ::close(listenFd_);
}

// n is a byte count for kExpectBytes and milliseconds for kSleep; the other kinds ignore it.
// Returning *this lets the steps be chained.
ScriptedPeer& ScriptedPeer::Add(Step::Kind kind, const std::string& data, size_t n) {
  steps_.push_back(Step{kind, data, n});
  return *this;
}

ScriptedPeer& ScriptedPeer::Expect(const std::string& b) { return Add(Step::kExpect, b, 0); }
ScriptedPeer& ScriptedPeer::ExpectUntil(const std::string& m) { return Add(Step::kExpectUntil, m, 0); }
ScriptedPeer& ScriptedPeer::ExpectBytes(size_t n) { return Add(Step::kExpectBytes, "", n); }
ScriptedPeer& ScriptedPeer::ExpectInOneRead(const std::string& b) { return Add(Step::kExpectInOneRead, b, 0); }
ScriptedPeer& ScriptedPeer::ExpectClose() { return Add(Step::kExpectClose, "", 0); }
ScriptedPeer& ScriptedPeer::Send(const std::string& b) { return Add(Step::kSend, b, 0); }
ScriptedPeer& ScriptedPeer::Sleep(int ms) { return Add(Step::kSleep, "", static_cast<size_t>(ms)); }
ScriptedPeer& ScriptedPeer::HalfClose() { return Add(Step::kHalfClose, "", 0); }
ScriptedPeer& ScriptedPeer::Close() { return Add(Step::kClose, "", 0); }
ScriptedPeer& ScriptedPeer::Reset() { return Add(Step::kReset, "", 0); }
ScriptedPeer& ScriptedPeer::Accept() { return Add(Step::kAccept, "", 0); }
ScriptedPeer& ScriptedPeer::WaitRelease() { return Add(Step::kWaitRelease, "", 0); }

bool ScriptedPeer::Start(bool ipv6) {
  // The backlog lets the kernel hold further clients until an Accept step takes them. Port() is
  // valid once this returns, before the thread has accepted anything.
  listenFd_ = ipv6 ? ListenLoopback6(16, &port_) : ListenLoopback(16, &port_);
  if (listenFd_ < 0) return false;
  thread_ = std::thread([this] { Run(); });
  return true;
}

void ScriptedPeer::Release() { released_.store(true); }

bool ScriptedPeer::Finish() {
  // joinable() is false after the first join, so Finish can be called again and the destructor can
  // follow it.
  if (thread_.joinable()) thread_.join();
  std::lock_guard<std::mutex> lock(mu_);
  return ok_;
}

std::string ScriptedPeer::Error() const {
  std::lock_guard<std::mutex> lock(mu_);
  return error_;
}

std::string ScriptedPeer::Received() const {
  std::lock_guard<std::mutex> lock(mu_);
  return received_;
}

void ScriptedPeer::SetError(const std::string& e) {
  std::lock_guard<std::mutex> lock(mu_);
  // The first error is kept.
  if (error_.empty()) error_ = e;
}

bool ScriptedPeer::AcceptOne() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (!WaitReadable(listenFd_, kStepTimeoutMs)) return false;
  fd_ = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd_ < 0) return false;
  accepted_.fetch_add(1);
  // Unread bytes of the previous connection must not satisfy a step on the new one. received_ is
  // left alone, as it spans all connections.
  pending_.clear();
  return true;
}

bool ScriptedPeer::ReadMore(std::string* why) {
  if (!WaitReadable(fd_, kStepTimeoutMs)) {
    *why = "timed out waiting for bytes";
    return false;
  }
  char buf[65536];
  ssize_t r;
  do {
    r = ::recv(fd_, buf, sizeof(buf), 0);
  } while (r < 0 && errno == EINTR);
  // The text "client closed" is also what the kExpectClose step compares with, so the two must
  // change together.
  if (r <= 0) {
    *why = r == 0 ? "client closed" : std::string("recv: ") + std::strerror(errno);
    return false;
  }
  pending_.append(buf, static_cast<size_t>(r));
  // pending_ belongs to the script thread alone and needs no lock; received_ can be read by the
  // test meanwhile.
  std::lock_guard<std::mutex> lock(mu_);
  received_.append(buf, static_cast<size_t>(r));
  return true;
}

// ok_ turns true only after the last step, so every early return leaves the script failed. Such a
// return does not close the connection: the client sees it open until the destructor runs.
void ScriptedPeer::Run() {
  if (!AcceptOne()) {
    SetError("no connection accepted");
    return;
  }
  for (size_t i = 0; i < steps_.size(); ++i) {
    const Step& s = steps_[i];
    std::string why;
    std::string where = "step " + std::to_string(i) + ": ";
    switch (s.kind) {
      case Step::kExpect:
        // One read may bring more than this step wants. With "ABCD" pending, Expect("AB") takes
        // "AB" and leaves "CD" for the next step.
        while (pending_.size() < s.data.size()) {
          if (!ReadMore(&why)) return SetError(where + "expect: " + why);
        }
        if (pending_.compare(0, s.data.size(), s.data) != 0) {
          return SetError(where + "expected [" + s.data + "] got [" +
                          pending_.substr(0, s.data.size()) + "]");
        }
        pending_.erase(0, s.data.size());
        break;
      case Step::kExpectInOneRead:
        // At most one read happens here, and none when an earlier step left bytes over; those
        // leftovers then count as the read.
        if (pending_.empty() && !ReadMore(&why)) return SetError(where + "expect in one read: " + why);
        if (pending_.size() < s.data.size()) {
          return SetError(where + "expected " + std::to_string(s.data.size()) + " bytes in one read, the first brought " +
                          std::to_string(pending_.size()));
        }
        if (pending_.compare(0, s.data.size(), s.data) != 0) {
          return SetError(where + "expected [" + s.data + "] got [" + pending_.substr(0, s.data.size()) + "]");
        }
        pending_.erase(0, s.data.size());
        break;
      case Step::kExpectUntil: {
        size_t at;
        while ((at = pending_.find(s.data)) == std::string::npos) {
          if (!ReadMore(&why)) return SetError(where + "expect until: " + why);
        }
        // Drops everything up to and including the marker: for the marker "END" in "abENDxy", at
        // is 2, 5 bytes go and "xy" stays.
        pending_.erase(0, at + s.data.size());
        break;
      }
      case Step::kExpectBytes:
        while (pending_.size() < s.n) {
          if (!ReadMore(&why)) return SetError(where + "expect bytes: " + why);
        }
        pending_.erase(0, s.n);
        break;
      case Step::kExpectClose:
        // Data that arrives before the close is accepted, and each read gets its own time limit. A
        // connection reset gives a "recv: " message instead and fails the step.
        while (ReadMore(&why)) {
        }
        if (why != "client closed") return SetError(where + "expect close: " + why);
        break;
      case Step::kSend: {
        size_t off = 0;
        while (off < s.data.size()) {
          // send may take only part of the data, hence the offset. MSG_NOSIGNAL turns a write to a
          // closed connection into an error instead of a SIGPIPE that would end the test process.
          ssize_t r = ::send(fd_, s.data.data() + off, s.data.size() - off, MSG_NOSIGNAL);
          if (r < 0 && errno == EINTR) continue;
          if (r <= 0) return SetError(where + "send: " + std::strerror(errno));
          off += static_cast<size_t>(r);
        }
        break;
      }
      case Step::kSleep:
        std::this_thread::sleep_for(std::chrono::milliseconds(s.n));
        break;
      case Step::kHalfClose:
        ::shutdown(fd_, SHUT_WR);
        break;
      case Step::kClose:
        ::close(fd_);
        // Marks the descriptor as gone, so that AcceptOne and the destructor do not close a number
        // the process may have reused.
        fd_ = -1;
        break;
      case Step::kReset: {
        // Linger on with zero seconds makes close drop unsent data and send the RST.
        linger l{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
        ::close(fd_);
        fd_ = -1;
        break;
      }
      case Step::kAccept:
        if (!AcceptOne()) return SetError(where + "no further connection accepted");
        break;
      case Step::kWaitRelease: {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStepTimeoutMs);
        // released_ is never set back, so one Release, even an early one, lets every WaitRelease
        // step through.
        while (!released_.load()) {
          if (std::chrono::steady_clock::now() > until) return SetError(where + "never released");
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        break;
      }
    }
  }
  std::lock_guard<std::mutex> lock(mu_);
  ok_ = true;
}

RefusingPort::RefusingPort() : fd_(-1), port_(0) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  sockaddr_in a;
  std::memset(&a, 0, sizeof(a));
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  // Without listen the kernel answers a connect with a refusal, while the open socket keeps the
  // port taken. Any failure leaves port_ at 0.
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port_ = ntohs(a.sin_port);
  }
}

RefusingPort::~RefusingPort() {
  if (fd_ >= 0) ::close(fd_);
}

BlackHoleListener::BlackHoleListener() : listenFd_(-1), port_(0) {}

BlackHoleListener::~BlackHoleListener() {
  for (int fd : fillers_) ::close(fd);
  if (listenFd_ >= 0) ::close(listenFd_);
}

bool BlackHoleListener::Start() {
  listenFd_ = ListenLoopback(0, &port_);
  if (listenFd_ < 0) return false;
  sockaddr_in a;
  std::memset(&a, 0, sizeof(a));
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port_));
  // Connections that are never accepted fill the queue; once one stays
  // pending, every later SYN is dropped too.
  for (int i = 0; i < 64; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    // Stored before the connect, so the destructor closes it whichever way this loop ends.
    fillers_.push_back(fd);
    int r = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    if (r == 0) continue;
    if (errno != EINPROGRESS) return false;
    pollfd p{fd, POLLOUT, 0};
    // A connect that completes makes the socket writable and the loop goes on; 200 ms without an
    // event means the handshake got no answer.
    if (::poll(&p, 1, 200) == 0) return true;  // this one hangs: the queue is full
  }
  return false;
}

}  // namespace ztest
