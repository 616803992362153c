// A scripted HTTP/1.1 server for client tests: listens on 127.0.0.1 on a free
// port, serves any number of kept-alive connections in its own thread, and
// answers each request from a table of routes (first match wins), recording
// every request for assertions.
//
//   ztest::HttpPeer peer;
//   peer.On("GET", "/v2/keys/a", 200, R"({"node":{}})");
//   peer.On("PUT", "/v2/keys/", 201, "{}", ztest::HttpPeer::kPrefix);
//   ASSERT_TRUE(peer.Start());
//   ... client talks to 127.0.0.1:peer.Port() ...
//   EXPECT_EQ(peer.Requests()[0].target, "/v2/keys/a");
//
// Requests are read with Content-Length or chunked bodies; a request no route
// matches gets 599 so that a test sees it at once. The peer uses the system's
// sockets directly, independent of the code under test.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace ztest {

struct HttpPeerRequest {
  std::string method;
  std::string target;  // as sent: path and query
  std::vector<std::pair<std::string, std::string>> headers;  // names as sent
  std::string body;    // de-chunked
  std::string raw;     // every byte of the request as received

  // The first header of that name (ASCII case ignored); "" when absent.
  std::string Header(const std::string& name) const;
  bool HasHeader(const std::string& name) const;
};

struct HttpPeerResponse {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // added to Content-Length
  // When set, these exact bytes are sent instead of a built response.
  std::string raw;
  // Close the connection once the response is sent.
  bool closeAfter = false;
};

class HttpPeer {
 public:
  enum Match { kExact, kPrefix };
  using Handler = std::function<HttpPeerResponse(const HttpPeerRequest&)>;

  HttpPeer();
  ~HttpPeer();
  HttpPeer(const HttpPeer&) = delete;
  HttpPeer& operator=(const HttpPeer&) = delete;

  // A route answering a fixed response; target matched on the whole request
  // target (query included) or as a prefix. Method "*" matches any method.
  HttpPeer& On(const std::string& method, const std::string& target, int status, const std::string& body,
               Match match = kExact, std::vector<std::pair<std::string, std::string>> headers = {});
  // A route answered by a function of the request.
  HttpPeer& OnCall(const std::string& method, const std::string& target, Match match, Handler handler);

  // A request carrying "Expect: 100-continue" gets these bytes as soon as
  // its head is read. final: they are the whole answer; the body is not
  // read, the request is recorded without it and the connection closed.
  HttpPeer& OnExpect(const std::string& bytes, bool final);

  bool Start();
  int Port() const { return port_; }
  // Stops the thread and closes every connection (also done by the destructor).
  void Stop();

  std::vector<HttpPeerRequest> Requests() const;
  size_t RequestCount() const;
  void ClearRequests();
  // Connections accepted so far, and those the peer has closed.
  int AcceptedCount() const { return accepted_.load(); }
  int ClosedCount() const { return closed_.load(); }

 private:
  struct Route {
    std::string method;
    std::string target;
    Match match;
    Handler handler;
  };
  void Run();
  // Serves one connection until it closes or the peer stops.
  void Serve(int fd);
  HttpPeerResponse Answer(const HttpPeerRequest& request);

  std::vector<Route> routes_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<HttpPeerRequest> requests_;
  std::string expectBytes_;
  bool expectFinal_ = false;
  std::atomic<int> accepted_{0};
  std::atomic<int> closed_{0};
};

}  // namespace ztest
