// The broker branches of the execute and test engines against the lab's
// servers: NATS "sub_once" receiving a message published while it waits,
// what a NATS or RabbitMQ server refuses read as a failure, and AMQP
// "consume_one" taking exactly one message off RabbitMQ queues that pika
// fills and counts.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "TKDB/Engine/Engines.h"
#include "support/ZLab.h"
#include "support/ZTestSupport.h"

using zulvar::ZString;

namespace {

std::string S(const ZString& s) { return std::string(s.Data(), s.Length()); }

// A plain NATS client of the test's own. It publishes one message to a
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

  // Subscribes to a subject (once the PONG came, the server has it).
  bool Subscribe(const std::string& subject) {
    bool unused = false;
    return Send("SUB " + subject + " 2\r\nPING\r\n") && UntilPong(&unused);
  }

  // The payload sizes of the messages delivered to the subscription so far:
  // the server sends them ahead of the PONG of a PING sent after another
  // client's publish was answered.
  std::vector<size_t> Delivered(const std::string& subject) {
    bool unused = false;
    if (!Send("PING\r\n") || !UntilPong(&unused)) ADD_FAILURE() << "no PONG";
    std::vector<size_t> sizes;
    for (const auto& m : messages_) {
      if (m.first == subject) sizes.push_back(m.second);
    }
    return sizes;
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
      } else if (line.rfind("MSG ", 0) == 0) {
        // MSG <subject> <sid> <bytes>, then the bytes.
        size_t total = std::stoul(line.substr(line.rfind(' ') + 1));
        while (in_.size() < total + 2) {
          if (!Fill()) return false;
        }
        messages_.emplace_back(line.substr(4, line.find(' ', 4) - 4), total);
        in_.erase(0, total + 2);
      } else if (line.rfind("-ERR", 0) == 0) {
        ADD_FAILURE() << line;
        return false;
      }
    }
  }

  int fd_ = -1;
  std::string in_;
  std::vector<std::pair<std::string, size_t>> messages_;
};

ConnectionRecord NatsServer(int port) {
  ConnectionRecord conn;
  conn.id = "n1";
  conn.name = "nats";
  conn.typeKey = "nats";
  conn.host = "127.0.0.1";
  conn.port = port;
  return conn;
}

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
    ConnectionRecord conn = NatsServer(port);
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

// What the server refuses is a failure with its words: the listener that
// requires a login (the type sends none) refuses every action and the
// connection test, and a payload past max_payload is refused, while one at
// the maximum reaches a subscriber.
TEST(BrokerBranches, NatsRefusalsAreFailuresInTheServersWords) {
  int port = 0, authPort = 0;
  ZTEST_LAB_PORT("ZULVAR_LAB_NATS_PORT", port);
  ZTEST_LAB_PORT("ZULVAR_LAB_NATS_AUTH_PORT", authPort);
  const char* maxText = std::getenv("ZULVAR_LAB_NATS_MAX_PAYLOAD");
  const size_t max = maxText ? std::strtoul(maxText, nullptr, 10) : 65536;
  const std::string login = "NATS 服务器要求登录 (auth_required), 此连接类型不发送凭据: Authorization Violation";
  const std::string subject = "zt.refused." + std::to_string(getpid());
  const struct {
    int port;
    const char* action;
    std::string payload;
    bool ok;
    std::string summary;
  } cases[] = {
      {authPort, "publish", "lost", false, login},
      {authPort, "sub_once", "", false, login},
      {port, "publish", std::string(max + 1, 'o'), false,
       "NATS PUB 失败: payload of " + std::to_string(max + 1) + " bytes exceeds the server's max_payload of " +
           std::to_string(max) + " bytes"},
      {port, "publish", std::string(max, 'm'), true, "NATS PUB 成功: " + subject},
  };
  NatsPublisher watcher;  // subscribed below, so it sees what was delivered
  ASSERT_TRUE(watcher.Open(port));
  ASSERT_TRUE(watcher.Subscribe(subject));
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.action) + " " + std::to_string(c.payload.size()) + " B to port " +
                 std::to_string(c.port));
    ExecutionResult r;
    EXPECT_EQ(ExecuteConnection(NatsServer(c.port), ZString(""), ZString(c.action), ZString(""),
                                ZString(subject.c_str()),
                                ZString(c.payload.data(), static_cast<int>(c.payload.size())), &r),
              c.ok);
    EXPECT_EQ(r.ok, c.ok);
    EXPECT_EQ(S(r.summary), c.summary);
  }
  EXPECT_EQ(watcher.Delivered(subject), std::vector<size_t>{max}) << "only the message at the maximum arrived";

  ZString summary, error;
  EXPECT_FALSE(TestConnection(NatsServer(authPort), ZString(""), &summary, &error));
  EXPECT_EQ(S(error), login);
  EXPECT_TRUE(TestConnection(NatsServer(port), ZString(""), &summary, &error)) << S(error);
  EXPECT_EQ(S(summary), "NATS Broker 连接就绪");
}

namespace {

// pika against the lab's RabbitMQ, the oracle of what a queue holds.
// "fill Q N SIZE": Q made anew with N messages "m00000", "m00001", ...
// (each padded with '.' to SIZE bytes, every publish confirmed); prints the
// count. "drain Q K": the count, then the start of each of the next K
// messages (an 'R' after one the broker redelivered), "none" once the queue
// is empty; then deletes Q. "publish_as Q USER PASSWORD": one message
// published to Q as that user in confirm mode; "OK", or the broker's reply
// code and text.
std::string Pika(int port, const std::string& args) {
  static const char kScript[] =
      "import pika,sys\n"
      "port,mode,q=int(sys.argv[1]),sys.argv[2],sys.argv[3]\n"
      "user,pw=(sys.argv[4],sys.argv[5]) if mode=='publish_as' else ('guest','guest')\n"
      "c=pika.BlockingConnection(pika.ConnectionParameters('127.0.0.1',port,'/',"
      "pika.PlainCredentials(user,pw)))\n"
      "ch=c.channel()\n"
      "if mode=='publish_as':\n"
      "  ch.confirm_delivery()\n"
      "  try:\n"
      "    ch.basic_publish('',q,b'pika');print('OK')\n"
      "  except pika.exceptions.ChannelClosedByBroker as e:\n"
      "    print(e.reply_code,e.reply_text)\n"
      "elif mode=='fill':\n"
      "  n,size=int(sys.argv[4]),int(sys.argv[5])\n"
      "  ch.queue_delete(q);ch.queue_declare(q);ch.confirm_delivery()\n"
      "  for i in range(n): ch.basic_publish('',q,(b'm%05d'%i).ljust(size,b'.'))\n"
      "  print(ch.queue_declare(q,passive=True).method.message_count)\n"
      "else:\n"
      "  out=[str(ch.queue_declare(q,passive=True).method.message_count)]\n"
      "  for i in range(int(sys.argv[4])):\n"
      "    m,p,b=ch.basic_get(q,auto_ack=True)\n"
      "    if m is None:\n"
      "      out.append('none');break\n"
      "    out.append(b[:6].decode()+('R' if m.redelivered else ''))\n"
      "  print(' '.join(out));ch.queue_delete(q)\n"
      "c.close()\n";
  std::string out;
  ztest::RunCommand(ztest::Python() + " -c " + ztest::ShellQuote(kScript) + " " + std::to_string(port) + " " + args,
                    &out);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

ConnectionRecord AmqpServer(int port, const std::string& vhost, const char* user) {
  ConnectionRecord conn;
  conn.extra = vhost.c_str();
  conn.id = "a1";
  conn.name = "amqp";
  conn.typeKey = "amqp";
  conn.host = "127.0.0.1";
  conn.port = port;
  conn.username = user;
  return conn;
}

ExecutionResult ConsumeOne(int port, const std::string& queue, const std::string& vhost = "") {
  ExecutionResult r;
  ExecuteConnection(AmqpServer(port, vhost, "guest"), ZString("guest"), ZString("consume_one"), ZString(""),
                    ZString(queue.c_str()), ZString(""), &r);
  return r;
}

}  // namespace

// One consume_one, one message fewer: the first, shown; the next one is the
// next in order and was never delivered before. A consumer without
// acknowledgements lost the queue's next hundreds here.
TEST(BrokerBranches, AmqpConsumeOneTakesExactlyTheMessageItShows) {
  int port = 0;
  ZTEST_LAB_PORT("ZULVAR_LAB_RABBITMQ_PORT", port);
  const struct {
    int count;
    int size;
    int drain;
    const char* after;
  } cases[] = {
      {10, 10, 10, "9 m00001 m00002 m00003 m00004 m00005 m00006 m00007 m00008 m00009 none"},
      {1000, 10, 2, "999 m00001 m00002"},
      {1000, 1000, 2, "999 m00001 m00002"},
      {100, 100000, 2, "99 m00001 m00002"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.count) + " x " + std::to_string(c.size) + " B");
    const std::string queue = "zt-consume-one-" + std::to_string(getpid());
    ASSERT_EQ(Pika(port, "fill " + queue + " " + std::to_string(c.count) + " " + std::to_string(c.size)),
              std::to_string(c.count));
    ExecutionResult r = ConsumeOne(port, queue);
    EXPECT_TRUE(r.ok) << S(r.summary);
    EXPECT_EQ(S(r.summary), "AMQP 收到消息 (routingKey=" + queue + ")");
    EXPECT_EQ(S(r.rawOutput), std::string("m00000") + std::string(static_cast<size_t>(c.size - 6), '.'));
    EXPECT_FALSE(r.truncated);
    EXPECT_EQ(Pika(port, "drain " + queue + " " + std::to_string(c.drain)), c.after);
  }
}

// An empty queue answers at once with a text that says so, and a body past
// the display cap is shown cut and marked, while the queue loses just it.
TEST(BrokerBranches, AmqpConsumeOneOnAnEmptyQueueAndABodyPastTheCap) {
  int port = 0;
  ZTEST_LAB_PORT("ZULVAR_LAB_RABBITMQ_PORT", port);
  const std::string queue = "zt-consume-edge-" + std::to_string(getpid());
  ASSERT_EQ(Pika(port, "fill " + queue + " 0 0"), "0");
  ExecutionResult empty = ConsumeOne(port, queue);
  EXPECT_FALSE(empty.ok);
  EXPECT_EQ(S(empty.summary), "AMQP 队列中没有消息 (Basic.Get-Empty)");

  const int big = 3 * 1024 * 1024 + 200000;
  ASSERT_EQ(Pika(port, "fill " + queue + " 2 " + std::to_string(big)), "2");
  ExecutionResult cut = ConsumeOne(port, queue);
  EXPECT_TRUE(cut.ok) << S(cut.summary);
  EXPECT_TRUE(cut.truncated);
  EXPECT_EQ(cut.rawOutput.Length(), 2 * 1024 * 1024);
  EXPECT_EQ(S(cut.rawOutput).substr(0, 8), "m00000..");
  EXPECT_EQ(Pika(port, "drain " + queue + " 2"), "1 m00001 none");
}

// A refusal is the broker's own words, not a method number: a queue that
// does not exist, a virtual host that does not exist. The queue beside them
// keeps its messages.
TEST(BrokerBranches, AmqpConsumeOneRefusalsSayWhatTheBrokerSaid) {
  int port = 0;
  ZTEST_LAB_PORT("ZULVAR_LAB_RABBITMQ_PORT", port);
  const std::string queue = "zt-consume-refused-" + std::to_string(getpid());
  ASSERT_EQ(Pika(port, "fill " + queue + " 2 10"), "2");
  const std::string missing = queue + "-none";
  const struct {
    std::string queue;
    std::string vhost;
    std::string error;
  } cases[] = {
      {missing, "", "server closed the channel: 404 NOT_FOUND - no queue '" + missing + "' in vhost '/'"},
      {queue, "zt-no-such-vhost", "server closed the connection: 530 NOT_ALLOWED - vhost zt-no-such-vhost not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    ExecutionResult r = ConsumeOne(port, c.queue, c.vhost);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(S(r.summary), c.error);
  }
  EXPECT_EQ(Pika(port, "drain " + queue + " 1"), "2 m00000");
}

// A login without write rights: the broker refuses the publish after the
// fact (pika in confirm mode hears the same refusal), and the page says so
// in the broker's words; the queue holds nothing. A wrong password is named
// as the broker names it.
TEST(BrokerBranches, AmqpPublishesTheBrokerRefusesAreFailures) {
  int port = 0;
  ZTEST_LAB_PORT("ZULVAR_LAB_RABBITMQ_PORT", port);
  const char* user = std::getenv("ZULVAR_LAB_RABBITMQ_RO_USER");
  const char* password = std::getenv("ZULVAR_LAB_RABBITMQ_RO_PASSWORD");
  ASSERT_TRUE(user && password) << "the lab's RabbitMQ has no read-only user";
  const std::string queue = "zt-publish-refused-" + std::to_string(getpid());
  ASSERT_EQ(Pika(port, "fill " + queue + " 0 0"), "0");
  const std::string pika = Pika(port, "publish_as " + queue + " " + user + " " + password);
  ASSERT_EQ(pika.rfind("403 ACCESS_REFUSED", 0), 0u) << pika;
  const struct {
    const char* user;
    const char* secret;
    bool ok;
    std::string summary;
  } cases[] = {
      {user, password, false, "server closed the channel: " + pika},
      {"guest", "guest", true, "AMQP Basic.Publish 成功 (routingKey=" + queue + ")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user);
    ExecutionResult r;
    EXPECT_EQ(ExecuteConnection(AmqpServer(port, "", c.user), ZString(c.secret), ZString("publish"), ZString(""),
                                ZString(queue.c_str()), ZString("m00000"), &r),
              c.ok);
    EXPECT_EQ(S(r.summary), c.summary);
  }
  EXPECT_EQ(Pika(port, "drain " + queue + " 2"), "1 m00000 none") << "the one message guest published";

  ZString summary, error;
  EXPECT_FALSE(TestConnection(AmqpServer(port, "", "guest"), ZString("not-the-password"), &summary, &error));
  EXPECT_EQ(S(error),
            "server closed the connection: 403 ACCESS_REFUSED - Login was refused using authentication mechanism "
            "PLAIN. For details see the broker logfile.");
}
