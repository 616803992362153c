// kafka, amqp, nats, nsq and zookeeper end to end through `zdev bridge`:
// RabbitMQ, NATS and ZooKeeper from the lab, Kafka and NSQ from the Python
// peers; what the bridge shows is compared with what the servers (or peers,
// or pika and kazoo) saw.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "support/ZBridgeSession.h"
#include "support/ZLab.h"
#include "support/ZPeerPipe.h"
#include "support/ZTestSupport.h"

using ztest::BridgeSession;
using ztest::Has;

namespace {

// The process id keeps runs that share a lab server from colliding: in process 4321 "zt-e2e-q-"
// becomes "zt-e2e-q-4321". Within one process the same stem gives the same name again.
std::string Unique(const char* stem) { return std::string(stem) + std::to_string(getpid()); }

// Each test has its own session, so saved connection ids such as "a1" need to be distinct within a
// test only.
class BrokerBridge : public ::testing::Test {
 protected:
  // The answer to request id n is at index n - 1; the checks below rely on that.
  std::vector<std::string> Run(const std::vector<std::string>& requests) { return session_.Run(requests); }
  ztest::BridgeSession session_;
};

// Each line gets its newline back, which lets a check match several consecutive lines, and so
// their order, with one search.
std::string Joined(const std::vector<std::string>& lines) {
  std::string all;
  for (const std::string& l : lines) all += l + "\n";
  return all;
}

// The exit status is dropped: a script that fails prints less than expected, and the caller's
// comparison catches it. Trailing newlines are trimmed because print adds one.
std::string PythonOut(const std::string& script) {
  std::string out;
  ztest::RunCommand(ztest::Python() + " -c " + ztest::ShellQuote(script), &out);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace

// The requests build on one another: the queue has to exist before the bind and the publish, and
// the order of publishes and consumes decides which message is left for pika.
TEST_F(BrokerBridge, Amqp) {
  int port = 0;
  ZTEST_LAB_PORT("ZULVAR_LAB_RABBITMQ_PORT", port);
  std::string queue = Unique("zt-e2e-q-"), exchange = Unique("zt-e2e-x-");
  // One past the limit: AMQP stores a short string's length in a single byte, so 255 is the
  // longest name that fits.
  std::string longName(256, 'n');
  // No user and no password: the default credential (a lab user) logs in.
  std::vector<std::string> a = Run({
      BridgeSession::Save(1, "a1", "amqp", port, "", queue),
      BridgeSession::Call(2, "db.testConn", "a1"),
      BridgeSession::Call(3, "db.explore", "a1"),
      BridgeSession::Execute(4, "a1", "declare_queue", queue),
      BridgeSession::Execute(5, "a1", "declare_exchange", exchange),
      BridgeSession::Execute(6, "a1", "bind", exchange, "rk"),
      BridgeSession::Execute(7, "a1", "publish", queue, "hello bridge"),
      BridgeSession::Execute(8, "a1", "consume_one", queue),
      BridgeSession::Execute(9, "a1", "consume_one", queue),
      BridgeSession::Execute(10, "a1", "publish", longName, "x"),
      BridgeSession::Save(11, "a2", "amqp", port, "wrong", "", "guest"),
      BridgeSession::Call(12, "db.testConn", "a2"),
      BridgeSession::Execute(13, "a1", "publish", queue, "for pika"),
      R"({"t":"req","id":14,"m":"db.history"})",
  });
  EXPECT_TRUE(Has(a[1], "AMQP 0.9.1 连接与 Channel 打开成功")) << a[1];
  // Explore shows the target the connection was saved with, here the queue, and repeats the
  // connection test's message as its detail.
  EXPECT_TRUE(Has(a[2], R"("items":[{"name":")" + queue + R"(","kind":"MQ","detail":"AMQP 0.9.1 连接与 Channel 打开成功"}])"))
      << a[2];
  EXPECT_TRUE(Has(a[3], "AMQP DeclareQueue 成功")) << a[3];
  EXPECT_TRUE(Has(a[4], "AMQP DeclareExchange 成功")) << a[4];
  EXPECT_TRUE(Has(a[5], "AMQP BindQueue 成功")) << a[5];
  // The bind request names just the exchange and the key. The queue in this answer comes from the
  // target saved with connection a1.
  EXPECT_TRUE(Has(a[5], queue + " <- " + exchange)) << a[5];
  // Publishing to a queue uses its name as the routing key, which is how AMQP's default exchange
  // finds it.
  EXPECT_TRUE(Has(a[6], "AMQP Basic.Publish 成功 (routingKey=" + queue + ")")) << a[6];
  EXPECT_TRUE(Has(a[7], "AMQP 收到消息 (routingKey=" + queue + ")")) << a[7];
  EXPECT_TRUE(Has(a[7], "hello bridge")) << a[7];
  // One message was published and request 8 took it, so this second consume must find the queue
  // empty. A message left behind by explore would turn up here instead.
  EXPECT_TRUE(Has(a[8], R"("ok":false)")) << "the explore published nothing: " << a[8];
  EXPECT_TRUE(Has(a[9], R"("ok":false)")) << a[9];
  EXPECT_TRUE(Has(a[9], "name longer than 255 bytes")) << a[9];
  // Connection a2 names a user with a wrong password, so it must fail and not fall back to the
  // default login a1 used.
  EXPECT_TRUE(Has(a[11], R"("ok":false)")) << a[11];
  EXPECT_FALSE(Has(a[11], "mirth")) << a[11];
  EXPECT_FALSE(Has(a[13], "mirth")) << "the default credential is never shown: " << a[13];
  EXPECT_TRUE(Has(a[13], queue)) << a[13];
  // An independent client fetches the message of request 13, the one message still queued, then
  // deletes the queue and the exchange so the lab server doesn't collect them. With an empty queue
  // the body is None, decode raises, and the comparison fails.
  std::string got = PythonOut(
      "import pika\nc=pika.BlockingConnection(pika.ConnectionParameters('127.0.0.1'," + std::to_string(port) +
      ",'/',pika.PlainCredentials('guest','guest')))\nch=c.channel()\nm,p,b=ch.basic_get('" + queue +
      "',auto_ack=True)\nprint(b.decode())\nch.queue_delete('" + queue + "')\nch.exchange_delete('" + exchange +
      "')\nc.close()\n");
  EXPECT_EQ(got, "for pika");
}

// The connection is saved without a target, so each request carries its own subject.
TEST_F(BrokerBridge, Nats) {
  int port = 0;
  ZTEST_LAB_PORT("ZULVAR_LAB_NATS_PORT", port);
  std::vector<std::string> a = Run({
      BridgeSession::Save(1, "n1", "nats", port, "", ""),
      BridgeSession::Call(2, "db.testConn", "n1"),
      BridgeSession::Call(3, "db.explore", "n1"),
      BridgeSession::Execute(4, "n1", "publish", "zt.e2e", "{\\\"a\\\":1}"),
      BridgeSession::Execute(5, "n1", "sub_once", "zt.e2e.silent"),
      BridgeSession::Execute(6, "n1", "publish", "zt e2e", "x"),
      BridgeSession::Execute(7, "n1", "publish", "zt.e2e\\r\\nPUB x 1", "x"),
  });
  EXPECT_TRUE(Has(a[1], "NATS Broker 连接就绪")) << a[1];
  EXPECT_TRUE(Has(a[2], R"("kind":"MQ","detail":"NATS Broker 连接就绪")")) << a[2];
  EXPECT_TRUE(Has(a[3], "NATS PUB 成功: zt.e2e")) << a[3];
  // Nothing is published on this subject, so the wait has to end by itself and say so rather than
  // hang the session.
  EXPECT_TRUE(Has(a[4], "NATS 订阅等待超时 (无消息)")) << a[4];
  EXPECT_TRUE(Has(a[5], R"("ok":false)")) << a[5];
  // NATS separates the fields of a command by spaces and ends it at a line break. A subject with a
  // space would be read as extra fields, and one carrying a line of its own as another command, so
  // both are refused.
  EXPECT_TRUE(Has(a[5], "NATS Subject 无效")) << a[5];
  EXPECT_TRUE(Has(a[6], "NATS Subject 无效")) << a[6];
}

TEST_F(BrokerBridge, ZooKeeper) {
  int port = 0;
  ZTEST_LAB_PORT("ZULVAR_LAB_ZOOKEEPER_PORT", port);
  // ZooKeeper paths are absolute, hence the leading slash.
  std::string node = "/" + Unique("zt-e2e-");
  // The child is created early on purpose: the children and explore requests need something to
  // list, and the final delete needs a reason to be refused.
  std::vector<std::string> a = Run({
      BridgeSession::Save(1, "z1", "zookeeper", port, "", ""),
      BridgeSession::Call(2, "db.testConn", "z1"),
      BridgeSession::Execute(3, "z1", "create", node, "first"),
      BridgeSession::Execute(4, "z1", "create", node + "/child", ""),
      BridgeSession::Execute(5, "z1", "set", node, "second"),
      BridgeSession::Execute(6, "z1", "get", node),
      BridgeSession::Execute(7, "z1", "children", node),
      BridgeSession::Call(8, "db.explore", "z1", node),
      BridgeSession::Execute(9, "z1", "exists", node + "/missing"),
      BridgeSession::Execute(10, "z1", "ping", ""),
      BridgeSession::Execute(11, "z1", "del", node),
  });
  EXPECT_TRUE(Has(a[1], "ZooKeeper 会话建立且 Ping 正常")) << a[1];
  EXPECT_TRUE(Has(a[2], "ZNode Create 成功")) << a[2];
  EXPECT_TRUE(Has(a[2], node)) << a[2];
  EXPECT_TRUE(Has(a[4], "ZNode SetData 成功")) << a[4];
  // A new znode starts at version 0 and each set adds one, so after the single set the version is
  // 1. Creating the child leaves its parent's data version alone.
  EXPECT_TRUE(Has(a[5], "ZNode 数据 (version=1)")) << a[5];
  EXPECT_TRUE(Has(a[5], "second")) << a[5];
  // The list is JSON text carried inside a JSON string, which is why its quotes appear escaped.
  EXPECT_TRUE(Has(a[6], R"([\"child\"])")) << a[6];
  // Explore takes the path to list as its extra argument and gives it back as each child's detail.
  EXPECT_TRUE(Has(a[7], R"({"name":"child","kind":"znode","detail":")" + node + "\"}")) << a[7];
  EXPECT_TRUE(Has(a[7], "ZooKeeper 子节点已加载")) << a[7];
  // A missing node is a normal answer to exists: the request succeeds and its result is false.
  EXPECT_TRUE(Has(a[8], R"("ok":true)")) << a[8];
  EXPECT_TRUE(Has(a[8], "false")) << a[8];
  EXPECT_TRUE(Has(a[9], "PONG")) << a[9];
  EXPECT_TRUE(Has(a[10], "ZK error -111")) << "a node with children is not deleted: " << a[10];
  // The refused delete leaves the node in place for kazoo to read. The recursive delete then
  // removes it together with the child, which the plain one could not do.
  std::string kazoo = PythonOut(
      "from kazoo.client import KazooClient\nzk=KazooClient(hosts='127.0.0.1:" + std::to_string(port) +
      "')\nzk.start(timeout=10)\nprint(zk.get('" + node + "')[0].decode())\nzk.delete('" + node +
      "',recursive=True)\nzk.stop()\n");
  EXPECT_EQ(kazoo, "second");
}

TEST_F(BrokerBridge, KafkaPeer) {
  ztest::PeerPipe peer("kafka_peer.py", "0 6");
  // Without a port there is no peer to talk to, so the test ends here.
  ASSERT_GT(peer.Port(), 0);
  std::vector<std::string> a = Run({
      BridgeSession::Save(1, "k1", "kafka", peer.Port(), "", ""),
      BridgeSession::Call(2, "db.testConn", "k1"),
      BridgeSession::Execute(3, "k1", "produce", "events", "hello kafka"),
      BridgeSession::Execute(4, "k1", "offsets", "events"),
      BridgeSession::Execute(5, "k1", "fetch", "events"),
      BridgeSession::Execute(6, "k1", "describe", "events"),
      BridgeSession::Call(7, "db.explore", "k1"),
  });
  EXPECT_TRUE(Has(a[1], "Kafka ApiVersions 协商成功")) << a[1];
  EXPECT_TRUE(Has(a[2], "Kafka Produce 成功 (events)")) << a[2];
  EXPECT_TRUE(Has(a[3], "Kafka Partition 0 Latest Offset")) << a[3];
  // The peer's log held nothing before the produce. That record took offset 0, so the latest
  // offset, the next one to be written, is 1; the high watermark in the fetch answer is 1 for the
  // same reason.
  EXPECT_TRUE(Has(a[3], R"("rawOutput":"1")")) << a[3];
  EXPECT_TRUE(Has(a[4], "拉取 ")) << a[4];
  EXPECT_TRUE(Has(a[4], "HighWatermark=1")) << a[4];
  EXPECT_TRUE(Has(a[5], "Kafka Metadata (events)")) << a[5];
  EXPECT_TRUE(Has(a[6], R"("kind":"MQ")")) << a[6];
  std::vector<std::string> seen = peer.Lines();
  std::string all = Joined(seen);
  EXPECT_TRUE(Has(all, "client=TKDB")) << all;
  // The peer checks the record's checksum with a library and with a second computation of its own,
  // and both must agree.
  EXPECT_TRUE(Has(all, "crc_lib=1 crc_independent=1")) << all;
  // The hex form of the 11 bytes of "hello kafka", so the value arrived unchanged.
  EXPECT_TRUE(Has(all, "value=68656c6c6f206b61666b61")) << all;
}

// The peer sends a subscriber messages as nsqd does (while its ready count
// is above its messages in flight), so a consume_once that finished its
// message with RDY 1 still set would be sent the next one, left in flight
// with the closed connection.
TEST_F(BrokerBridge, NsqPeer) {
  ztest::PeerPipe peer("nsq_peer.py", "8");
  ASSERT_GT(peer.Port(), 0);
  // Topic "deny" is accepted by the client and refused by the peer, while "bad topic" is refused
  // for its space. The two failures must stay distinguishable.
  std::vector<std::string> a = Run({
      BridgeSession::Save(1, "q1", "nsq", peer.Port(), "", ""),
      BridgeSession::Call(2, "db.testConn", "q1"),
      BridgeSession::Call(3, "db.explore", "q1"),
      BridgeSession::Execute(4, "q1", "publish", "orders", "nsq body"),
      BridgeSession::Execute(5, "q1", "consume_once", "orders"),
      BridgeSession::Execute(6, "q1", "publish", "deny", "x"),
      BridgeSession::Execute(7, "q1", "publish", "bad topic", "x"),
      // Two waiting: the one shown is finished, the other is not sent at all.
      BridgeSession::Execute(8, "q1", "publish", "orders", "next body"),
      BridgeSession::Execute(9, "q1", "publish", "orders", "third body"),
      BridgeSession::Execute(10, "q1", "consume_once", "orders"),
  });
  EXPECT_TRUE(Has(a[1], "NSQ V2 握手与 NOP 心跳成功")) << a[1];
  EXPECT_TRUE(Has(a[2], R"("kind":"MQ","detail":"NSQ V2 握手与 NOP 心跳成功")")) << a[2];
  EXPECT_TRUE(Has(a[3], "NSQ PUB 成功: orders")) << a[3];
  EXPECT_TRUE(Has(a[4], "NSQ 消费并 FIN 1 条消息")) << a[4];
  EXPECT_TRUE(Has(a[4], "nsq body")) << a[4];
  // The server's own error code is passed on to the page.
  EXPECT_TRUE(Has(a[5], "E_PUB_FAILED")) << a[5];
  EXPECT_TRUE(Has(a[6], "NSQ Topic/Channel 无效")) << a[6];
  std::vector<std::string> seen = peer.Lines();
  std::string all = Joined(seen);
  EXPECT_TRUE(Has(all, "SUB topic=orders channel=worker words=3")) << all;
  // The order matters: the ready count drops to 0 before FIN, so finishing the message can't
  // invite another one.
  EXPECT_TRUE(Has(all, "RDY 0\nFIN 0123456789abcdef\n")) << all;
  // After the first consume nothing is left, neither unfinished nor waiting.
  EXPECT_TRUE(Has(all, "in flight at close: 0, queued: 0")) << all;
  EXPECT_TRUE(Has(a[9], "NSQ 消费并 FIN 1 条消息")) << a[9];
  EXPECT_TRUE(Has(a[9], "next body")) << a[9];
  // With two messages waiting, the older is delivered and finished; the next check makes sure the
  // second was not sent.
  EXPECT_TRUE(Has(all, "MSG 0000000000000001\nRDY 0\nFIN 0000000000000001\n")) << all;
  EXPECT_FALSE(Has(all, "MSG 0000000000000002")) << all;
  // "third body" stays queued for a later consumer instead of being lost with the connection.
  EXPECT_TRUE(Has(all, "in flight at close: 0, queued: 1")) << all;
  int pubs = 0;
  // Each comparison adds 0 or 1. Four publishes reach the peer: three to "orders" and the one to
  // "deny". "bad topic" never gets there, so a fifth PUB would have to come from explore.
  for (const std::string& l : seen) pubs += l.rfind("PUB ", 0) == 0;
  EXPECT_EQ(pubs, 4) << "explore published nothing\n" << all;
}
