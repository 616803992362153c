// The broker branches of the execute engine against the lab's servers:
// NATS "sub_once" receiving a message published while it waits.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "TKDB/Engine/Engines.h"
#include "support/ZLab.h"

using zulvar::ZString;

namespace {

std::string S(const ZString& s) { return std::string(s.Data(), s.Length()); }

// A plain NATS client of the test's own that publishes one message to a
// subject as soon as the server has a subscriber for it, and not before:
// each try is a request whose reply subject is its own inbox, followed by a
// PING. With nobody subscribed the server answers the request at once with
// a no-responders status (an HMSG carrying 503) ahead of the PONG; a PONG
// with no such answer before it means the message went to a subscriber.
class NatsPublisher {
 public:
  ~NatsPublisher() {
    if (fd_ >= 0) close(fd_);
  }

  bool Open(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    timeval wait{5, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return false;
    std::string info;
    if (!Line(&info) || info.rfind("INFO ", 0) != 0) return false;
    bool unused = false;
    return Send("CONNECT {\"verbose\":false,\"headers\":true,\"no_responders\":true}\r\n"
                "SUB _INBOX.zt 1\r\nPING\r\n") &&
           UntilPong(&unused);
  }

  // The number of tries until the message was delivered; -1 on a failure
  // or when nobody subscribed within 10 s.
  int PublishWhenHeard(const std::string& subject, const std::string& payload) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (int tries = 1; std::chrono::steady_clock::now() < deadline; tries++) {
      bool nobody = false;
      if (!Send("PUB " + subject + " _INBOX.zt " + std::to_string(payload.size()) + "\r\n" + payload +
                "\r\nPING\r\n") ||
          !UntilPong(&nobody)) {
        return -1;
      }
      if (!nobody) return tries;
      std::this_thread::yield();
    }
    return -1;
  }

 private:
  bool Send(const std::string& bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  bool Fill() {
    char chunk[4096];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    in_.append(chunk, static_cast<size_t>(n));
    return true;
  }
  bool Line(std::string* line) {
    size_t end;
    while ((end = in_.find("\r\n")) == std::string::npos) {
      if (!Fill()) return false;
    }
    *line = in_.substr(0, end);
    in_.erase(0, end + 2);
    return true;
  }
  bool UntilPong(bool* noResponders) {
    for (;;) {
      std::string line;
      if (!Line(&line)) return false;
      if (line == "PONG") return true;
      if (line == "PING") {
        if (!Send("PONG\r\n")) return false;
      } else if (line.rfind("HMSG ", 0) == 0) {
        // HMSG <subject> <sid> <header bytes> <total bytes>, then the bytes.
        size_t total = std::stoul(line.substr(line.rfind(' ') + 1));
        while (in_.size() < total + 2) {
          if (!Fill()) return false;
        }
        *noResponders = in_.compare(0, 12, "NATS/1.0 503") == 0;
        in_.erase(0, total + 2);
      } else if (line.rfind("-ERR", 0) == 0) {
        ADD_FAILURE() << line;
        return false;
      }
    }
  }

  int fd_ = -1;
  std::string in_;
};

}  // namespace

// What arrives is shown as every text result is: the subject in the
// summary, the payload as the raw output (hex when it is not UTF-8), both
// in the one-row table; an empty message is a message, not the time-out.
TEST(BrokerBranches, NatsSubOnceShowsAMessagePublishedWhileItWaits) {
  int port = 0;
  ZTEST_LAB_PORT("ZULVAR_LAB_NATS_PORT", port);
  const struct {
    const char* name;
    std::string payload;
    std::string shown;
  } cases[] = {
      {"text", "hello \xE4\xB8\x96\xE7\x95\x8C", "hello \xE4\xB8\x96\xE7\x95\x8C"},
      {"bytes that are not UTF-8", std::string("\xFF\x00\xFE", 3), "0xff00fe"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string subject = "zt.sub_once." + std::to_string(getpid()) + "." + std::to_string(&c - cases);
    NatsPublisher publisher;
    ASSERT_TRUE(publisher.Open(port));
    ConnectionRecord conn;
    conn.id = "n1";
    conn.name = "nats";
    conn.typeKey = "nats";
    conn.host = "127.0.0.1";
    conn.port = port;
    ExecutionResult r;
    bool ok = false;
    std::thread waiting([&] {
      ok = ExecuteConnection(conn, ZString(""), ZString("sub_once"), ZString(""), ZString(subject.c_str()),
                             ZString(""), &r);
    });
    int tries = publisher.PublishWhenHeard(subject, c.payload);
    waiting.join();
    ASSERT_GT(tries, 0) << "no subscriber appeared for " << subject;
    ASSERT_TRUE(ok) << S(r.summary);
    const std::string title = "NATS 收到消息: " + subject;
    EXPECT_EQ(S(r.summary), title);
    EXPECT_EQ(S(r.rawOutput), c.shown);
    EXPECT_FALSE(r.truncated);
    EXPECT_EQ(S(r.columns), R"(["status","response"])");
    EXPECT_EQ(S(r.rows), "[[\"" + title + "\",\"" + c.shown + "\"]]");
  }
}
