/*
 * Accepts loopback connections on one thread and gives each connection a thread of its own, which
 * parses requests out of a growing buffer, records them and writes back the answer of the first
 * matching route. The request log is shared under mu_, but routes and the Expect answer are read
 * without a lock, so they must be set before Start. Waits for input are cut into short polls, so
 * Stop can set one flag and join the accept thread, which first joins the connection threads.
 */
#include "support/ZHttpPeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace ztest {

namespace {

constexpr int kSliceMs = 50;
constexpr int kIdleLimitMs = 20000;

const char* Reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

bool SameName(const std::string& a, const std::string& b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Reads more bytes into *buffer; false on close, error, stop or idle limit.
bool ReadSome(int fd, std::string* buffer, const std::atomic<bool>& stop) {
  // The idle limit is counted in slices, 20000 / 50 = 400 polls without data, and starts afresh
  // with each call, so a client that keeps sending is not cut off.
  for (int waited = 0; waited < kIdleLimitMs && !stop.load(); waited += kSliceMs) {
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, kSliceMs);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return false;
    if (r == 0) continue;
    char chunk[65536];
    ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buffer->append(chunk, static_cast<size_t>(n));
    return true;
  }
  return false;
}

void SendAll(int fd, const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it SIGPIPE
    // could kill the test process. send may take only part of the bytes, hence the offset.
    ssize_t n = send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

}  // namespace

std::string HttpPeerRequest::Header(const std::string& name) const {
  for (const auto& h : headers) {
    if (SameName(h.first, name)) return h.second;
  }
  return "";
}

bool HttpPeerRequest::HasHeader(const std::string& name) const {
  for (const auto& h : headers) {
    if (SameName(h.first, name)) return true;
  }
  return false;
}

HttpPeer::HttpPeer() = default;

HttpPeer::~HttpPeer() { Stop(); }

HttpPeer& HttpPeer::On(const std::string& method, const std::string& target, int status, const std::string& body,
                       Match match, std::vector<std::pair<std::string, std::string>> headers) {
  HttpPeerResponse response;
  response.status = status;
  response.body = body;
  response.headers = std::move(headers);
  // The fixed response is captured by value in a handler, so both kinds of route share one table
  // and Answer calls them alike.
  routes_.push_back({method, target, match, [response](const HttpPeerRequest&) { return response; }});
  return *this;
}

HttpPeer& HttpPeer::OnExpect(const std::string& bytes, bool final) {
  expectBytes_ = bytes;
  expectFinal_ = final;
  return *this;
}

// Connection threads call the handler, at the same time when several clients are connected, so
// state it shares needs its own lock.
HttpPeer& HttpPeer::OnCall(const std::string& method, const std::string& target, Match match, Handler handler) {
  routes_.push_back({method, target, match, std::move(handler)});
  return *this;
}

bool HttpPeer::Start() {
  listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) return false;
  int one = 1;
  setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port; getsockname reads it back before the thread starts,
  // so Port() is valid once Start returns true.
  a.sin_port = 0;
  if (bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listenFd_, 64) != 0) return false;
  socklen_t len = sizeof a;
  getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] { Run(); });
  return true;
}

void HttpPeer::Stop() {
  stop_.store(true);
  // Joined before the listening socket is closed, so that Run does not poll a closed descriptor. A
  // second call finds nothing to join and the descriptor at -1, so the destructor may follow an
  // explicit Stop.
  if (thread_.joinable()) thread_.join();
  if (listenFd_ >= 0) close(listenFd_);
  listenFd_ = -1;
}

void HttpPeer::Run() {
  std::vector<std::thread> connections;
  while (!stop_.load()) {
    pollfd p{listenFd_, POLLIN, 0};
    int r = poll(&p, 1, kSliceMs);
    if (r <= 0) continue;
    int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    accepted_++;
    connections.emplace_back([this, fd] {
      Serve(fd);
      close(fd);
      closed_++;
    });
  }
  for (std::thread& t : connections) t.join();
}

void HttpPeer::Serve(int fd) {
  // Outlives the single request: bytes read past the end of one stay here as the start of the
  // next.
  std::string buffer;
  for (;;) {
    size_t headEnd;
    while ((headEnd = buffer.find("\r\n\r\n")) == std::string::npos) {
      if (!ReadSome(fd, &buffer, stop_)) return;
    }
    HttpPeerRequest request;
    std::string head = buffer.substr(0, headEnd);
    size_t lineEnd = head.find("\r\n");
    std::string line = head.substr(0, lineEnd);
    size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
    // The target lies between the first and the last space: in "GET /a HTTP/1.1" these are at 3
    // and 6, which gives the two characters "/a". With fewer than two spaces the connection closes
    // with no answer and no record.
    if (sp1 == std::string::npos || sp2 == sp1) return;
    request.method = line.substr(0, sp1);
    request.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
    while (pos < head.size()) {
      size_t e = head.find("\r\n", pos);
      if (e == std::string::npos) e = head.size();
      std::string h = head.substr(pos, e - pos);
      size_t colon = h.find(':');
      if (colon != std::string::npos) {
        size_t v = colon + 1;
        while (v < h.size() && (h[v] == ' ' || h[v] == '\t')) v++;
        request.headers.emplace_back(h.substr(0, colon), h.substr(v));
      }
      pos = e + 2;
    }
    size_t consumed = headEnd + 4;
    if (!expectBytes_.empty() && SameName(request.Header("Expect"), "100-continue")) {
      if (expectFinal_) {
        // Recorded before the answer goes out, so a client that has its
        // answer finds the request recorded.
        request.raw = buffer.substr(0, consumed);
        {
          std::lock_guard<std::mutex> hold(mu_);
          requests_.push_back(request);
        }
        SendAll(fd, expectBytes_);
        return;
      }
      SendAll(fd, expectBytes_);
    }
    if (SameName(request.Header("Transfer-Encoding"), "chunked")) {
      for (;;) {
        size_t e;
        while ((e = buffer.find("\r\n", consumed)) == std::string::npos) {
          if (!ReadSome(fd, &buffer, stop_)) return;
        }
        // Parsing stops at the first character that is no hex digit, so a size line of "1a" gives
        // 26 and an extension after ";" is ignored.
        size_t size = strtoul(buffer.c_str() + consumed, nullptr, 16);
        size_t dataStart = e + 2;
        // The extra 2 bytes are the line end after the data; for the last chunk, of size 0, they
        // are the blank line that closes the body.
        while (buffer.size() < dataStart + size + 2) {
          if (!ReadSome(fd, &buffer, stop_)) return;
        }
        request.body.append(buffer, dataStart, size);
        consumed = dataStart + size + 2;
        if (size == 0) break;
      }
    } else {
      // Without the header the text is "" and the length 0, so the request has no body.
      size_t length = strtoul(request.Header("Content-Length").c_str(), nullptr, 10);
      while (buffer.size() < consumed + length) {
        if (!ReadSome(fd, &buffer, stop_)) return;
      }
      request.body = buffer.substr(consumed, length);
      consumed += length;
    }
    request.raw = buffer.substr(0, consumed);
    buffer.erase(0, consumed);
    {
      // The lock is released before Answer runs, so a handler may call Requests() without a
      // deadlock.
      std::lock_guard<std::mutex> hold(mu_);
      requests_.push_back(request);
    }
    HttpPeerResponse response = Answer(request);
    if (!response.raw.empty()) {
      SendAll(fd, response.raw);
    } else {
      std::string out = "HTTP/1.1 " + std::to_string(response.status) + " " + Reason(response.status) + "\r\n";
      for (const auto& h : response.headers) out += h.first + ": " + h.second + "\r\n";
      out += "Content-Length: " + std::to_string(response.body.size()) + "\r\n\r\n";
      // A HEAD answer still announces the length of the body it leaves out.
      if (request.method != "HEAD") out += response.body;
      SendAll(fd, out);
    }
    if (response.closeAfter) return;
    if (SameName(request.Header("Connection"), "close")) return;
  }
}

HttpPeerResponse HttpPeer::Answer(const HttpPeerRequest& request) {
  for (const Route& r : routes_) {
    if (r.method != "*" && r.method != request.method) continue;
    // The prefix "/v2/keys/" matches "/v2/keys/a" but not the shorter "/v2/keys"; an empty prefix
    // matches every target.
    bool hit = r.match == kExact ? request.target == r.target : request.target.compare(0, r.target.size(), r.target) == 0;
    if (hit) return r.handler(request);
  }
  HttpPeerResponse none;
  none.status = 599;
  none.body = "no route for " + request.method + " " + request.target;
  return none;
}

std::vector<HttpPeerRequest> HttpPeer::Requests() const {
  std::lock_guard<std::mutex> hold(mu_);
  return requests_;
}

size_t HttpPeer::RequestCount() const {
  std::lock_guard<std::mutex> hold(mu_);
  return requests_.size();
}

void HttpPeer::ClearRequests() {
  std::lock_guard<std::mutex> hold(mu_);
  requests_.clear();
}

}  // namespace ztest
