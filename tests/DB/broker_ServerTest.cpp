// ZAMQP, ZNATS and ZZooKeeper against the real servers of the peer lab
// (rabbitmq-server, nats-server, ZooKeeper), cross-checked with Debian's
// python3-pika and python3-kazoo.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "ZClasses/DB/Brokers/ZAMQP.h"
#include "ZClasses/DB/Brokers/ZNATS.h"
#include "ZClasses/DB/Brokers/ZZooKeeper.h"
#include "support/ZLab.h"
#include "support/ZTestSupport.h"

using namespace zulvar;

namespace {

const char kHost[] = "127.0.0.1";

// Adds the process id, so that runs sharing one server do not meet each other's queues, subjects
// or nodes. Within one process the same stem gives the same name again, hence a different stem in
// each test.
std::string Unique(const char* stem) { return std::string(stem) + std::to_string(getpid()); }

std::string Str(const ZString& s) { return std::string(s.Data(), s.Length()); }
std::string Str(const ZByteArray& b) { return std::string(reinterpret_cast<const char*>(b.Data()), b.Size()); }

// Runs a Python oracle script; its standard output, trailing newline dropped.
std::string PythonOut(const std::string& script, int* status = nullptr) {
  // The script is passed as a single quoted argument, so its own quotes and newlines reach Python
  // unchanged. The exit status is stored only if the caller asks for it.
  std::string out;
  int rc = ztest::RunCommand(ztest::Python() + " -c " + ztest::ShellQuote(script), &out);
  if (status) *status = rc;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// The password is a local variable because Connect overwrites it with zeros, as the login test
// checks. Each call therefore starts from a fresh copy.
bool OpenAmqp(ZAMQP* client, int port, const char* user = "guest", const char* password = "guest") {
  ZString pw(password);
  return client->Connect(ZString(kHost), port, ZString(user), pw, ZString("/"), 5000);
}

}  // namespace

// ---- RabbitMQ

TEST(BrokerAmqpServer, PlainLoginGoodAndBad) {
  int port = 0;
  ZTEST_LAB_PORT("ZULVAR_LAB_RABBITMQ_PORT", port);
  ZAMQP bad;
  ZString wrong("not-the-password");
  // The user exists and only the password is wrong, so the refusal can be traced to the login
  // itself.
  EXPECT_FALSE(bad.Connect(ZString(kHost), port, ZString("guest"), wrong, ZString("/"), 5000));
  EXPECT_FALSE(bad.IsConnected());
  // The broker's reason, given to a client that announces
  // authentication_failure_close (it closes the socket on any other).
  EXPECT_EQ(Str(bad.LastError()).rfind("server closed the connection: 403 ACCESS_REFUSED - Login was refused", 0), 0u)
      << Str(bad.LastError());
  // The password must be wiped after a failed login too, not just after a successful one.
  for (int i = 0; i < wrong.Length(); i++) EXPECT_EQ(wrong.Data()[i], 0) << "password not wiped";

  ZAMQP good;
  ZString pw("guest");
  ASSERT_TRUE(good.Connect(ZString(kHost), port, ZString("guest"), pw, ZString("/"), 5000)) << Str(good.LastError());
  EXPECT_TRUE(good.IsConnected());
  // 131072 bytes, or 128 KiB, is the frame limit agreed with the broker while connecting. The test
  // of the largest body calculates from it.
  EXPECT_EQ(good.FrameMax(), 131072);
  for (int i = 0; i < pw.Length(); i++) EXPECT_EQ(pw.Data()[i], 0) << "password not wiped";

  // The application's default credential is a lab user too.
  ZAMQP fallback;
  EXPECT_TRUE(OpenAmqp(&fallback, port, "mirth", "mirth")) << Str(fallback.LastError());

  // The login is correct here, so the failure has to come from opening the virtual host that does
  // not exist.
  ZAMQP noVhost;
  ZString pw2("guest");
  EXPECT_FALSE(noVhost.Connect(ZString(kHost), port, ZString("guest"), pw2, ZString("/no-such-vhost"), 5000));
}

// Follows a message from its exchange through the binding to the consumer. The binding must exist
// before the first publish, because a direct exchange drops a message that no binding matches.
TEST(BrokerAmqpServer, DeclareBindPublishConsume) {
  int port = 0;
  ZTEST_LAB_PORT("ZULVAR_LAB_RABBITMQ_PORT", port);
  ZAMQP client;
  ASSERT_TRUE(OpenAmqp(&client, port)) << Str(client.LastError());
  EXPECT_TRUE(client.ServerConfirms()) << "every publish below waits for its confirm";
  std::string queue = Unique("zt-bind-q-"), exchange = Unique("zt-bind-x-");
  // The return value is the name of the queue as the server confirmed it, and is empty on failure.
  EXPECT_EQ(Str(client.DeclareQueue(ZString(queue.c_str()), false, true)), queue);
  ASSERT_TRUE(client.DeclareExchange(ZString(exchange.c_str()), ZString("direct"), false)) << Str(client.LastError());
  ASSERT_TRUE(client.BindQueue(ZString(queue.c_str()), ZString(exchange.c_str()), ZString("rk.1")));
  // An empty queue name gets the server's own name.
  ZString serverNamed = client.DeclareQueue(ZString(""), false, true);
  EXPECT_EQ(Str(serverNamed).rfind("amq.gen-", 0), 0u) << Str(serverNamed);

  // The length 11 is passed because the body contains a zero byte; without it the text would end
  // after "hello".
  ASSERT_TRUE(client.Publish(ZString(exchange.c_str()), ZString("rk.1"), ZString("hello\0world", 11),
                             ZString("text/plain")));
  ASSERT_TRUE(client.Publish(ZString(exchange.c_str()), ZString("rk.1"), ZString(""), ZString("")));
  ZString tag;
  // With an empty tag the consumer still gets one. It is written back to the caller and comes with
  // each delivery, where it is compared below.
  ASSERT_TRUE(client.Consume(ZString(queue.c_str()), ZString(""), true, &tag)) << Str(client.LastError());
  EXPECT_FALSE(tag.IsEmpty());
  ZAMQPMessage first, second;
  ASSERT_TRUE(client.ReceiveOne(&first, 5000)) << Str(client.LastError());
  EXPECT_EQ(Str(first.body), std::string("hello\0world", 11));
  EXPECT_EQ(Str(first.routingKey), "rk.1");
  EXPECT_EQ(Str(first.exchange), exchange);
  EXPECT_EQ(Str(first.consumerTag), Str(tag));
  ASSERT_TRUE(client.ReceiveOne(&second, 5000)) << Str(client.LastError());
  EXPECT_EQ(second.body.Size(), 0);
  // Delivery tags count up by one within a channel. The empty message is a delivery of its own and
  // takes the next number.
  EXPECT_EQ(second.deliveryTag, first.deliveryTag + 1);

  // Nothing more: the wait ends, the connection stays.
  ZAMQPMessage none;
  // A wait that runs out gives false and "recv failed", the same text a caller would see for other
  // receive errors. IsConnected tells that the connection can still be used.
  EXPECT_FALSE(client.ReceiveOne(&none, 300));
  EXPECT_EQ(Str(client.LastError()), "recv failed");
  EXPECT_TRUE(client.IsConnected());

  // A refusal (binding to a missing exchange) closes the channel.
  EXPECT_FALSE(client.BindQueue(ZString(queue.c_str()), ZString("zt-no-such-exchange"), ZString("k")));
  EXPECT_EQ(Str(client.LastError()),
            "server closed the channel: 404 NOT_FOUND - no exchange 'zt-no-such-exchange' in vhost '/'");
  // The client counts as disconnected once its channel is gone, so a caller must connect again
  // after such a refusal.
  EXPECT_FALSE(client.IsConnected());
}

// Publishes a body that fills one frame exactly, and one that is a byte too long. The longer one
// must be refused before anything is sent, because the same connection then carries the allowed
// one.
TEST(BrokerAmqpServer, LargestBodyOneFrameCarries) {
  int port = 0;
  ZTEST_LAB_PORT("ZULVAR_LAB_RABBITMQ_PORT", port);
  ZAMQP client;
  ASSERT_TRUE(OpenAmqp(&client, port));
  std::string queue = Unique("zt-big-q-");
  ASSERT_EQ(Str(client.DeclareQueue(ZString(queue.c_str()), false, true)), queue);
  // A frame spends seven bytes on its header and one on its end mark. With a limit of 131072 that
  // leaves 131064 for the body.
  int largest = client.FrameMax() - 8;
  std::string body(static_cast<size_t>(largest), 'b');
  // Different first and last letters reveal a body that was cut or shifted, which a row of equal
  // letters would hide.
  body[0] = 'A';
  body.back() = 'Z';
  EXPECT_FALSE(client.Publish(ZString(""), ZString(queue.c_str()), ZString((body + "!").c_str()), ZString("")));
  EXPECT_EQ(Str(client.LastError()), "payload exceeds frame size — chunked publish 未实装");
  EXPECT_TRUE(client.IsConnected());
  ASSERT_TRUE(client.Publish(ZString(""), ZString(queue.c_str()), ZString(body.c_str()), ZString("")));
  // The caller picks the tag itself here and passes null, as it does not need it back.
  ASSERT_TRUE(client.Consume(ZString(queue.c_str()), ZString("zt-tag"), true, nullptr));
  ZAMQPMessage message;
  ASSERT_TRUE(client.ReceiveOne(&message, 5000)) << Str(client.LastError());
  EXPECT_EQ(Str(message.body), body);
}

// AMQP stores the length of such a name in a single byte, so 255 is the longest. Each kind of name
// is tried with 256: routing key, queue, exchange, binding key and virtual host.
TEST(BrokerAmqpServer, NamesLongerThanAShortStringAreRefused) {
  int port = 0;
  ZTEST_LAB_PORT("ZULVAR_LAB_RABBITMQ_PORT", port);
  ZAMQP client;
  ASSERT_TRUE(OpenAmqp(&client, port));
  std::string name255(255, 'q'), name256(256, 'q');
  // No queue has this name, but publishing still succeeds: the broker confirms a message it cannot
  // route unless the sender asked to have it returned.
  EXPECT_TRUE(client.Publish(ZString(""), ZString(name255.c_str()), ZString("x"), ZString("")));
  EXPECT_FALSE(client.Publish(ZString(""), ZString(name256.c_str()), ZString("x"), ZString("")));
  // DeclareQueue reports failure with an empty name, so its length serves as the condition.
  EXPECT_FALSE(client.DeclareQueue(ZString(name256.c_str()), false, true).Length());
  EXPECT_FALSE(client.BindQueue(ZString("q"), ZString(name256.c_str()), ZString("k")));
  EXPECT_FALSE(client.BindQueue(ZString("q"), ZString("amq.direct"), ZString(name256.c_str())));
  EXPECT_EQ(Str(client.LastError()), "name longer than 255 bytes");
  EXPECT_TRUE(client.IsConnected()) << "a refused name sends nothing";
  ZAMQP other;
  ZString pw("guest");
  EXPECT_FALSE(other.Connect(ZString(kHost), port, ZString("guest"), pw, ZString(name256.c_str()), 5000));
}

// Checks both directions against an independent client: pika decodes our message, then we decode
// its answer from the same queue.
TEST(BrokerAmqpServer, PikaReadsOursAndWeReadPikas) {
  int port = 0;
  ZTEST_LAB_PORT("ZULVAR_LAB_RABBITMQ_PORT", port);
  std::string queue = Unique("zt-pika-q-");
  ZAMQP client;
  ASSERT_TRUE(OpenAmqp(&client, port));
  ASSERT_EQ(Str(client.DeclareQueue(ZString(queue.c_str()), false, false)), queue);
  ASSERT_TRUE(client.Publish(ZString(""), ZString(queue.c_str()), ZString("from-zulvar \xE4\xB8\xAD"),
                             ZString("text/plain")));
  // The script takes one message and cancels its consumer before it publishes. Otherwise the
  // broker could deliver the answer to pika's own consumer, and with automatic acknowledgement it
  // would be gone from the queue.
  std::string pika =
      "import pika,sys\n"
      "c=pika.BlockingConnection(pika.ConnectionParameters('127.0.0.1'," + std::to_string(port) +
      ",'/',pika.PlainCredentials('guest','guest')))\n"
      "ch=c.channel()\n"
      // A publish is not confirmed: the broker may route it a moment after
      // our client sent it, so pika waits for the message to arrive.
      "m,p,b=next(ch.consume('" + queue + "',auto_ack=True,inactivity_timeout=30))\n"
      "ch.cancel()\n"
      "sys.stdout.write(p.content_type+'|'+b.decode()+'|'+m.routing_key+'\\n')\n"
      "ch.basic_publish('', '" + queue + "', b'from-pika', pika.BasicProperties(content_type='application/x'))\n"
      "c.close()\n";
  int status = -1;
  // The output joins content type, body and routing key. The default exchange routes by queue
  // name, so the routing key equals the name of the queue.
  EXPECT_EQ(PythonOut(pika, &status), "text/plain|from-zulvar \xE4\xB8\xAD|" + queue);
  EXPECT_EQ(status, 0);
  // Our consumer starts after pika has finished. Started earlier, it could receive our own message
  // before pika does.
  ASSERT_TRUE(client.Consume(ZString(queue.c_str()), ZString(""), true, nullptr));
  ZAMQPMessage message;
  ASSERT_TRUE(client.ReceiveOne(&message, 5000)) << Str(client.LastError());
  EXPECT_EQ(Str(message.body), "from-pika");
  ZAMQP cleanup;
  ASSERT_TRUE(OpenAmqp(&cleanup, port));
}

// ---- NATS

namespace {

// Three parallel lists: the same index in each belongs to the same message. Several subscriptions,
// even of different clients, may fill one inbox.
struct Inbox {
  std::vector<std::string> subjects, payloads, replies;
};

// The user pointer is the inbox that was given to Subscribe, which must therefore outlive the
// subscription. The texts are copied, so nothing refers to the message after the callback returns.
void Collect(const ZNATSMessage* m, void* user) {
  Inbox* box = static_cast<Inbox*>(user);
  box->subjects.push_back(Str(m->subject));
  box->payloads.push_back(Str(m->payload));
  box->replies.push_back(Str(m->replyTo));
}

// Pumps until the inbox holds n messages or a bounded number of quiet turns.
void PumpUntil(ZNATS* client, Inbox* box, size_t n) {
  // Every turn counts towards the 50, whether it brought a message or not; with nothing arriving,
  // 50 waits of 200 ms take about 10 s. It returns without a verdict, also on a Pump error, so
  // callers check the size of the inbox afterwards.
  for (int turns = 0; box->payloads.size() < n && turns < 50; turns++) {
    if (client->Pump(200) < 0) return;
  }
}

}  // namespace

// Uses separate clients for sending and receiving, so the messages really pass through the server.
TEST(BrokerNatsServer, PublishAndSubscribe) {
  int port = 0;
  ZTEST_LAB_PORT("ZULVAR_LAB_NATS_PORT", port);
  ZNATS sub, pub;
  ASSERT_TRUE(sub.Connect(ZString(kHost), port, 5000)) << Str(sub.LastError());
  ASSERT_TRUE(pub.Connect(ZString(kHost), port, 5000));
  Inbox box;
  std::string subject = Unique("zt.sub.");
  // Subscription ids count up from 1 in each client, and 0 is kept for a refused subscription, as
  // the last check shows.
  uint64_t sid = sub.Subscribe(ZString(subject.c_str()), Collect, &box);
  ASSERT_EQ(sid, 1u);
  EXPECT_EQ(sub.Subscribe(ZString((subject + ".other").c_str()), Collect, &box), 2u);
  // A round trip through the server makes the subscription active before
  // anything is published: publish to ourselves and wait for it.
  ASSERT_TRUE(sub.Publish(ZString(subject.c_str()), ZString("warm")));
  PumpUntil(&sub, &box, 1);
  ASSERT_EQ(box.payloads.size(), 1u);
  // NATS announces the payload's length before the payload, so a line break inside it does not end
  // the message.
  ASSERT_TRUE(pub.Publish(ZString(subject.c_str()), ZString("a\r\nb")));
  ASSERT_TRUE(pub.Publish(ZString(subject.c_str()), ZString("")));
  PumpUntil(&sub, &box, 3);
  ASSERT_EQ(box.payloads.size(), 3u);
  // Index 0 holds the "warm" message from the round trip, so the two real ones are at 1 and 2.
  EXPECT_EQ(box.payloads[1], "a\r\nb");
  EXPECT_EQ(box.payloads[2], "");
  EXPECT_EQ(box.subjects[1], subject);
  EXPECT_EQ(box.replies[1], "");

  // The 0 means that the subscription ends at once and not after a number of further messages. The
  // one for ".other" remains, hence the count of 1.
  EXPECT_TRUE(sub.Unsubscribe(sid, 0));
  EXPECT_EQ(sub.SubscriptionCount(), 1u);
  EXPECT_EQ(sub.Pump(300), 0) << "quiet: nothing arrives once unsubscribed";
  EXPECT_TRUE(sub.IsConnected());

  // Spaces and line breaks separate parts of the NATS protocol. A subject that contains them is
  // refused, since its tail could be read as another argument or command.
  EXPECT_FALSE(pub.Publish(ZString("has space"), ZString("x")));
  EXPECT_EQ(Str(pub.LastError()), "encode failed");
  EXPECT_FALSE(pub.Publish(ZString("a\r\nPUB b 1"), ZString("x")));
  EXPECT_EQ(sub.Subscribe(ZString("tab\there"), Collect, &box), 0u);
}

// Two clients join the queue group "workers" and share 20 messages. Without the group both would
// get a copy of each.
TEST(BrokerNatsServer, QueueGroupDeliversEachMessageOnce) {
  int port = 0;
  ZTEST_LAB_PORT("ZULVAR_LAB_NATS_PORT", port);
  ZNATS a, b, pub;
  ASSERT_TRUE(a.Connect(ZString(kHost), port, 5000));
  ASSERT_TRUE(b.Connect(ZString(kHost), port, 5000));
  ASSERT_TRUE(pub.Connect(ZString(kHost), port, 5000));
  std::string subject = Unique("zt.queue.");
  Inbox boxA, boxB, warm;
  ASSERT_NE(a.SubscribeQueue(ZString(subject.c_str()), ZString("workers"), Collect, &boxA), 0u);
  ASSERT_NE(b.SubscribeQueue(ZString(subject.c_str()), ZString("workers"), Collect, &boxB), 0u);
  // Make both subscriptions known to the server: each client's own round trip.
  for (ZNATS* c : {&a, &b}) {
    // The probe is subscribed after the queue group on the same connection, and the server handles
    // a connection's commands in order. Once the probe message is back, the group subscription is
    // active as well.
    std::string probe = subject + ".probe";
    c->Subscribe(ZString(probe.c_str()), Collect, &warm);
    // Both clients fill the same inbox, so the loop waits for one message more than there were
    // before.
    size_t before = warm.payloads.size();
    c->Publish(ZString(probe.c_str()), ZString("p"));
    PumpUntil(c, &warm, before + 1);
  }
  // The second probe also goes to the first client, which is subscribed to the same subject. That
  // client is not pumped here, so its copy is not counted yet; it arrives in this inbox later and
  // leaves the two group inboxes alone.
  ASSERT_EQ(warm.payloads.size(), 2u);
  for (int i = 0; i < 20; i++) ASSERT_TRUE(pub.Publish(ZString(subject.c_str()), ZString(std::to_string(i).c_str())));
  // Both clients are pumped in turn because the server picks the receiver of each message. How the
  // 20 are divided is not fixed, so only the sum is checked.
  for (int turns = 0; boxA.payloads.size() + boxB.payloads.size() < 20 && turns < 100; turns++) {
    a.Pump(50);
    b.Pump(50);
  }
  EXPECT_EQ(boxA.payloads.size() + boxB.payloads.size(), 20u);
}

// Nothing is published at first, so whatever Pump handles is not a message. If the answers to the
// pings were missing, the server would drop the client before the final round trip.
TEST(BrokerNatsServer, ServerPingsAreAnswered) {
  int port = 0;
  ZTEST_LAB_PORT("ZULVAR_LAB_NATS_PORT", port);
  ZNATS client;
  ASSERT_TRUE(client.Connect(ZString(kHost), port, 5000));
  Inbox box;
  std::string subject = Unique("zt.ping.");
  ASSERT_NE(client.Subscribe(ZString(subject.c_str()), Collect, &box), 0u);
  // The lab server pings every second and drops a client after two
  // unanswered pings: three handled lines without a message are pings.
  int pings = 0;
  for (int turns = 0; pings < 3 && turns < 10; turns++) {
    // The wait of 3000 ms is longer than the interval between pings, so a turn normally ends with
    // one. A turn that handles nothing returns 0 and is not counted as a ping, but uses up one of
    // the ten.
    int r = client.Pump(3000);
    ASSERT_GE(r, 0) << Str(client.LastError());
    if (r == 1 && box.payloads.empty()) pings++;
  }
  EXPECT_EQ(pings, 3);
  ASSERT_TRUE(client.Publish(ZString(subject.c_str()), ZString("still here")));
  PumpUntil(&client, &box, 1);
  ASSERT_EQ(box.payloads.size(), 1u);
  EXPECT_EQ(box.payloads[0], "still here");
}

// The server speaks only to refuse, and the client hears it: the listener
// that requires a login refuses the connection (its INFO said so), and a
// payload past the INFO's max_payload is refused before it is sent, while
// one at the maximum reaches a subscriber.
TEST(BrokerNatsServer, AuthorizationViolationAndPayloadOverMaximum) {
  int port = 0, authPort = 0;
  ZTEST_LAB_PORT("ZULVAR_LAB_NATS_PORT", port);
  ZTEST_LAB_PORT("ZULVAR_LAB_NATS_AUTH_PORT", authPort);
  ZNATS refused;
  EXPECT_FALSE(refused.Connect(ZString(kHost), authPort, 5000));
  // The single quotes are part of the server's error text and are kept.
  EXPECT_EQ(Str(refused.LastError()), "'Authorization Violation'");
  EXPECT_TRUE(refused.Refused());
  EXPECT_TRUE(refused.AuthRequired());
  EXPECT_FALSE(refused.IsConnected());

  // The maximum the lab's server was started with, or 65536 if the variable is not set. It must
  // agree with what the server announces, which the check of MaxPayload below confirms.
  const char* maxText = std::getenv("ZULVAR_LAB_NATS_MAX_PAYLOAD");
  size_t max = maxText ? std::strtoul(maxText, nullptr, 10) : 65536;
  ZNATS client, sub;
  ASSERT_TRUE(client.Connect(ZString(kHost), port, 5000)) << Str(client.LastError());
  ASSERT_TRUE(sub.Connect(ZString(kHost), port, 5000)) << Str(sub.LastError());
  EXPECT_FALSE(client.AuthRequired());
  EXPECT_EQ(client.MaxPayload(), max);
  std::string subject = Unique("zt.max.");
  Inbox box;
  ASSERT_NE(sub.Subscribe(ZString(subject.c_str()), Collect, &box), 0u) << "taken once its PONG came";
  // One byte over the limit, 65537 against 65536 by default. The client knows the limit from
  // connecting and refuses by itself, so the connection stays open.
  EXPECT_FALSE(client.Publish(ZString(subject.c_str()), ZString(std::string(max + 1, 'o').c_str())));
  EXPECT_EQ(Str(client.LastError()), "payload of " + std::to_string(max + 1) +
                                         " bytes exceeds the server's max_payload of " + std::to_string(max) + " bytes");
  EXPECT_TRUE(client.Refused());
  EXPECT_TRUE(client.IsConnected());
  // The limit is inclusive: a payload of exactly the maximum must go through.
  ASSERT_TRUE(client.Publish(ZString(subject.c_str()), ZString(std::string(max, 'm').c_str())))
      << Str(client.LastError());
  PumpUntil(&sub, &box, 1);
  // The refused payload consisted of "o" and this one of "m", so the content shows which of them
  // arrived.
  ASSERT_EQ(box.payloads.size(), 1u);
  EXPECT_EQ(box.payloads[0], std::string(max, 'm')) << "only the message at the maximum went out";
  EXPECT_EQ(sub.Pump(300), 0);
}

// ---- ZooKeeper

namespace {

// deadlineMs bounds everything from the connect on; a test that runs other
// programs between its requests gives a bound no machine's load reaches, and
// asks for the longest session the lab's server grants (40 s).
bool OpenZk(ZZooKeeper* zk, int port, int32_t sessionMs = 10000, int32_t deadlineMs = 5000) {
  // Session time and deadline are both int32 milliseconds, so the compiler would not notice if
  // they were swapped: the session comes first.
  return zk->Connect(ZString(kHost), static_cast<uint16_t>(port), sessionMs, deadlineMs);
}

// Wraps the body in a connected kazoo session. The body has to end with a newline because the call
// to stop follows directly, and it may use sys and zk. The exit status is not returned, so each
// caller compares the printed text.
std::string Kazoo(int port, const std::string& body) {
  return PythonOut(
      "import sys\nfrom kazoo.client import KazooClient\n"
      "zk=KazooClient(hosts='127.0.0.1:" + std::to_string(port) + "')\nzk.start(timeout=10)\n" + body +
      "zk.stop()\n");
}

}  // namespace

// Takes a small tree through creating, reading, writing and deleting. The order matters: a parent
// must exist before its children, and can be deleted only when they are gone.
TEST(BrokerZooKeeperServer, NodeLifecycle) {
  int port = 0;
  ZTEST_LAB_PORT("ZULVAR_LAB_ZOOKEEPER_PORT", port);
  ZZooKeeper zk;
  ASSERT_TRUE(OpenZk(&zk, port)) << Str(zk.LastError());
  EXPECT_NE(zk.SessionId(), 0);
  EXPECT_GT(zk.NegotiatedTimeout(), 0);
  EXPECT_TRUE(zk.Ping());
  std::string root = "/" + Unique("zt-node-");
  ZString created;
  ASSERT_TRUE(zk.Create(ZString(root.c_str()), ZString("v1"), 0, &created)) << Str(zk.LastError());
  // The server returns the path it really created. With flags 0 nothing is appended to it, so it
  // equals the requested one.
  EXPECT_EQ(Str(created), root);
  ASSERT_TRUE(zk.Create(ZString((root + "/a").c_str()), ZString(""), 0, nullptr));
  ASSERT_TRUE(zk.Create(ZString((root + "/b").c_str()), ZString("bee"), 0, nullptr));
  EXPECT_FALSE(zk.Create(ZString((root + "/b").c_str()), ZString("again"), 0, nullptr));
  EXPECT_EQ(Str(zk.LastError()), "ZK error -110 (node exists)");

  ZByteArray data;
  ZZooKeeper::Stat stat;
  ASSERT_TRUE(zk.GetData(ZString(root.c_str()), &data, &stat, false));
  EXPECT_EQ(Str(data), "v1");
  // A new node starts at version 0, and creating children does not change that; they show up in
  // numChildren instead.
  EXPECT_EQ(stat.version, 0);
  EXPECT_EQ(stat.numChildren, 2);
  ASSERT_TRUE(zk.GetData(ZString((root + "/a").c_str()), &data, &stat, false));
  // The buffer still held "v1" from the read before, so reading an empty node must clear it.
  EXPECT_EQ(data.Size(), 0);

  // Version -1 matches any version. The write raises the node's version from 0 to 1, and stat
  // returns the new state.
  ASSERT_TRUE(zk.SetData(ZString(root.c_str()), reinterpret_cast<const uint8_t*>("v2"), 2, -1, &stat));
  EXPECT_EQ(stat.version, 1);
  // Version 7 does not match the current 1, so the server rejects the write. This is how a caller
  // avoids overwriting someone else's change.
  EXPECT_FALSE(zk.SetData(ZString(root.c_str()), reinterpret_cast<const uint8_t*>("v3"), 2, 7, nullptr));
  EXPECT_EQ(Str(zk.LastError()), "ZK error -103 (bad version)");

  EXPECT_TRUE(zk.Exists(ZString(root.c_str()), &stat, false));
  // A missing node and a failed request both give false, so the caller has to look at LastError.
  // The stat pointer may be null.
  EXPECT_FALSE(zk.Exists(ZString((root + "/missing").c_str()), nullptr, false));
  EXPECT_EQ(Str(zk.LastError()), "ZK error -101 (no node)");
  EXPECT_TRUE(zk.IsConnected()) << "a server error leaves the session open";

  ZVariantList* children = zk.GetChildren(ZString(root.c_str()), false);
  ASSERT_NE(children, nullptr);
  std::vector<std::string> names;
  for (uint32_t i = 0; i < children->Count(); i++) names.push_back(Str(children->StringAt(i)));
  // The caller owns one reference to the list and must release it after copying out what it needs.
  children->Release();
  // ZooKeeper promises no order for children, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));
  ZVariantList* leaf = zk.GetChildren(ZString((root + "/a").c_str()), false);
  // A node without children gives an empty list that must be released like any other; null is left
  // for failure.
  ASSERT_NE(leaf, nullptr);
  EXPECT_EQ(leaf->Count(), 0u);
  leaf->Release();

  // The version would match, but the node still has two children, so the server refuses. Nothing
  // is deleted along with it.
  EXPECT_FALSE(zk.Delete(ZString(root.c_str()), -1));
  EXPECT_EQ(Str(zk.LastError()), "ZK error -111 (not empty)");
  EXPECT_TRUE(zk.Delete(ZString((root + "/a").c_str()), -1));
  EXPECT_TRUE(zk.Delete(ZString((root + "/b").c_str()), -1));
  EXPECT_TRUE(zk.Delete(ZString(root.c_str()), -1));
  EXPECT_FALSE(zk.Exists(ZString(root.c_str()), nullptr, false));
}

// A node kazoo made readable by one digest user only: our session, which
// has no such identity, is refused by name.
TEST(BrokerZooKeeperServer, ANodeWeMayNotReadIsRefusedByName) {
  int port = 0;
  ZTEST_LAB_PORT("ZULVAR_LAB_ZOOKEEPER_PORT", port);
  std::string path = "/" + Unique("zt-acl-");
  // Kazoo creates the node because it can attach the access list. The printed "ok" shows that the
  // creation went through; without it, the refusal below would prove nothing.
  ASSERT_EQ(Kazoo(port, "from kazoo.security import make_digest_acl\n"
                        "zk.create('" + path + "', b'secret', acl=[make_digest_acl('zu', 'zp', all=True)])\n"
                        "print('ok')\n"),
            "ok");
  ZZooKeeper zk;
  ASSERT_TRUE(OpenZk(&zk, port)) << Str(zk.LastError());
  ZByteArray data;
  EXPECT_FALSE(zk.GetData(ZString(path.c_str()), &data, nullptr, false));
  EXPECT_EQ(Str(zk.LastError()), "ZK error -102 (not authorised)");
  // Being refused is an answer like any other, and the session goes on.
  EXPECT_TRUE(zk.IsConnected());
  // Deleting needs the parent's rights (world): the node goes.
  EXPECT_TRUE(zk.Delete(ZString(path.c_str()), -1)) << Str(zk.LastError());
}

TEST(BrokerZooKeeperServer, KazooReadsWhatWeWroteAndWatchEventsAreSkipped) {
  int port = 0;
  ZTEST_LAB_PORT("ZULVAR_LAB_ZOOKEEPER_PORT", port);
  ZZooKeeper zk;
  // Two runs of kazoo (a Python start each) come between our requests.
  ASSERT_TRUE(OpenZk(&zk, port, 40000, 600000));
  std::string path = "/" + Unique("zt-kazoo-");
  ASSERT_TRUE(zk.Create(ZString(path.c_str()), ZString("written by zulvar \xE4\xB8\xAD"), 0, nullptr));
  // In the script % binds tighter than +, so the version is formatted into the suffix alone. The
  // node was written once, by its creation, so the version is 0.
  EXPECT_EQ(Kazoo(port, "d,s=zk.get('" + path + "')\nsys.stdout.write(d.decode()+'|%d\\n'%s.version)\n"),
            "written by zulvar \xE4\xB8\xAD|0");

  // A watch set by getData fires when kazoo changes the node; the event
  // reaches us ahead of the reply to our next request and is skipped.
  ZByteArray data;
  // The last argument asks for a watch. It fires once, on the next change of the node, and the
  // later reads pass false so that no new one is set.
  ASSERT_TRUE(zk.GetData(ZString(path.c_str()), &data, nullptr, true));
  EXPECT_EQ(Kazoo(port, "zk.set('" + path + "', b'changed by kazoo')\nprint('ok')\n"), "ok");
  ZZooKeeper::Stat stat;
  ASSERT_TRUE(zk.GetData(ZString(path.c_str()), &data, &stat, false)) << Str(zk.LastError());
  EXPECT_EQ(Str(data), "changed by kazoo");
  // Kazoo's write raised the version from 0 to 1, so the reply is the fresh state and not one from
  // before the change.
  EXPECT_EQ(stat.version, 1);
  // Another exchange after the skipped event shows that replies are still matched to the right
  // requests.
  EXPECT_TRUE(zk.Ping());
  EXPECT_TRUE(zk.Delete(ZString(path.c_str()), -1));
}
