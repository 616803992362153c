/*
 * Runs one broker or ZooKeeper operation per call, on a client built on the stack and gone when
 * the call returns, so no connection or subscription outlives a request. Execute branches connect,
 * compare the request's action with the names they know, and let an action that matches none fall
 * through to their last operation: metadata for Kafka, a publish for AMQP, NATS and NSQ, the
 * children listing for ZooKeeper. The statement carries the topic, queue, subject or path, and the
 * payload the data. Failed changes pass through one helper that tells a plain failure from an
 * unknown outcome. Most explore branches reuse their connection test.
 */
#include "TKDB/Engine/BrokerExecute.h"

#include "TKDB/Engine/EngineBranches.h"
#include "TKDB/Engine/ExploreItem.h"
#include "ZClasses/DB/Brokers/ZAMQP.h"
#include "ZClasses/DB/Brokers/ZKafka.h"
#include "ZClasses/DB/Brokers/ZNATS.h"
#include "ZClasses/DB/Brokers/ZNSQ.h"
#include "ZClasses/DB/Brokers/ZZooKeeper.h"
#include "ZClasses/Text/ZStdLib.h"

using zulvar::ZAMQP;
using zulvar::ZAMQPMessage;
using zulvar::ZByteArray;
using zulvar::ZKafka;
using zulvar::ZNATS;
using zulvar::ZNATSMessage;
using zulvar::ZNSQ;
using zulvar::ZNSQMessage;
using zulvar::ZString;
using zulvar::ZVariantList;
using zulvar::ZZooKeeper;

namespace {

// Also the figure handed to the page when a change got no answer in time, so the wait shown and
// the deadline passed to Connect stay the same number.
constexpr int kConnectTimeoutMs = 5000;
// Every single-message wait of these branches.
constexpr int kSingleMessageWaitMs = 1500;
// The session time asked of ZooKeeper, separate from the deadline for connecting.
constexpr int32_t kZooKeeperSessionMs = 10000;
// For names placed in titles and listings; message bodies are not cut to this length here.
constexpr uint32_t kNameCap = 1024;
// Bounds the execute listing only; explore stops on a byte limit instead.
constexpr uint32_t kChildrenLimit = 1000;

// The default AMQP credential (user and password alike).
constexpr char kAmqpDefaultCredential[] = "mirth";

// Names are compared one after another in each branch, so a misspelt action is not an error: it
// ends in that branch's last operation, which for three of the brokers publishes.
bool ActionIs(const EngineRequest& r, const char* name) { return r.action.Compare(name) == 0; }

// The null last argument means the caller does not learn whether the text was cut, so this suits
// labels and not message contents.
ZString Shown(const ZString& text, uint32_t cap) {
  ZString out;
  StringDisplayText(&out, text, cap, nullptr);
  return out;
}

// The length comes from the array, so a zero byte inside a message does not end the text early.
// The bytes are not checked for any encoding.
ZString BytesText(const ZByteArray& bytes) {
  return ZString(reinterpret_cast<const char*>(bytes.Data()), bytes.Size());
}

// Returns true, as ErrorResult returns false, so that a branch can fill the result and leave in
// one statement with the two always agreeing.
bool TextResult(ExecutionResult* result, const ZString& title, const ZString& text) {
  SetRawOutputResult(result, title, text);
  return true;
}

bool ErrorResult(ExecutionResult* result, const ZString& message) {
  SetErrorResult(result, message);
  return false;
}

// A change that failed. When it went out whole and the deadline came before
// the broker's answer, the broker may still apply it (a message produced, a
// znode set): the page says so rather than show a time-out that reads as
// safe to send again.
template <typename Client>
bool ChangeFailedResult(ExecutionResult* result, const Client& client, const ZString& message) {
  // For example, a produce refused by the broker shows the client's error text, while one sent
  // whole and unanswered at the deadline shows that it may still complete. Both return false. Only
  // operations that change something belong here; reads go straight to ErrorResult.
  if (!client.AnswerOverdue()) return ErrorResult(result, message);
  SetMayCompleteResult(result, kConnectTimeoutMs, "请求");
  return false;
}

// The one-item listing of a type whose explore runs its connection check:
// exploring a broker must never publish into it.
bool ExploreByTest(const EngineRequest& r, TestBranch test, ZString* items, ZString* summary, ZString* error) {
  // Kept in a local so that items and summary stay untouched when the test fails; only error is
  // written then.
  ZString said;
  if (!test(r, &said, error)) return false;
  ZString list("[");
  bool first = true;
  // The single item is named after the target, or after the type when the target is empty, and
  // carries the test's own success text as its detail.
  AppendExploreItem(&list, &first, r.target.IsEmpty() ? ZString(r.type->name) : r.target,
                    ZString(r.type->categoryKey), said);
  list.AppendChar(']');
  *items = list;
  *summary = said;
  return true;
}

// ---- Kafka

ZString KafkaClientId(const EngineRequest& r) {
  // The connection's user name serves as the Kafka client id here, not as a login; the Kafka
  // branches pass no password.
  return r.connection.username.IsEmpty() ? ZString("TKDB") : r.connection.username;
}

// ---- AMQP

ZString AmqpVirtualHost(const EngineRequest& r) {
  // The extra field holds the virtual host; "/" is the usual default one on AMQP brokers.
  return r.connection.extra.IsEmpty() ? ZString("/") : r.connection.extra;
}

// User and password fall back separately, so a connection with a user but no password logs in with
// that user and the default password.
bool OpenAmqp(const EngineRequest& r, ZAMQP* client) {
  ZString fallback = AmqpDefaultCredential();
  ZString user = r.connection.username.IsEmpty() ? fallback : r.connection.username;
  // Built from pointer and length instead of by plain assignment, so that the Wipe below clears a
  // copy of its own and leaves the request's secret as it was.
  ZString password = r.secret.IsEmpty() ? ZString(fallback.Data(), fallback.Length())
                                        : ZString(r.secret.Data(), r.secret.Length());
  bool ok = client->Connect(r.host, r.port, user, password, AmqpVirtualHost(r), kConnectTimeoutMs);
  // Wiped after Connect whether it succeeded or not, which is why the outcome is held in a
  // variable first.
  password.Wipe();
  fallback.Wipe();
  return ok;
}

// ---- NATS

struct NatsReceipt {
  // Tells an empty message from no message at all, which the payload alone cannot do.
  bool received = false;
  ZString subject;
  ZString payload;
};

// Runs inside the client's calls, while the subscriber waits. The user pointer is the receipt on
// the subscriber's stack, so it must not be called after that function ends. A second message
// would replace the first.
void NatsReceive(const ZNATSMessage* message, void* user) {
  NatsReceipt* receipt = static_cast<NatsReceipt*>(user);
  if (!message || !receipt) return;
  receipt->received = true;
  receipt->subject = Shown(message->subject, kNameCap);
  // Kept whole: the result's own display rule cuts it and says so.
  receipt->payload = BytesText(message->payload);
}

// The server's words, without the quotes it puts around them.
ZString NatsServerText(const ZString& text) {
  // At least two characters are needed, or a lone quote would count as both the opening and the
  // closing one. For 'no' the length is 4, and the 2 characters from index 1 are kept.
  int n = text.Length();
  if (n >= 2 && text.Data()[0] == '\'' && text.Data()[n - 1] == '\'') return ZString(text.Data() + 1, n - 2);
  return text;
}

// A refusal names what was refused; any other failure (a broken connection,
// the deadline) is the client's own text.
ZString NatsFailure(const char* what, const ZNATS& client) {
  if (!client.Refused()) return client.LastError();
  return ConcatText(what, NatsServerText(client.LastError()), "");
}

// This type sends no login: a server that requires one refuses the
// connection, and the text says why.
ZString NatsConnectFailure(const ZNATS& client) {
  if (!client.Refused()) return client.LastError();
  // Asked only after a refusal: a server may announce that it wants a login, but it is the refusal
  // that makes this the reason for the failure.
  if (client.AuthRequired()) {
    return ConcatText("NATS 服务器要求登录 (auth_required), 此连接类型不发送凭据: ",
                      NatsServerText(client.LastError()), "");
  }
  return ConcatText("NATS 服务器拒绝连接: ", NatsServerText(client.LastError()), "");
}

// Fixed texts for outcomes where no client error is used: an empty queue is a normal broker
// answer, and the two name checks fail before any connection is made.
const char kAmqpQueueEmpty[] = "AMQP 队列中没有消息 (Basic.Get-Empty)";
const char kBadSubject[] = "NATS Subject 无效 (不能为空, 不能包含空格、制表符、CR 或 LF)";
const char kBadTopic[] = "NSQ Topic/Channel 无效 (不能为空, 不能包含空格、CR 或 LF)";

}  // namespace

// Each call builds a new string, so a caller can wipe its copy without harming the next login.
ZString AmqpDefaultCredential() { return ZString(kAmqpDefaultCredential); }

// Connects before looking at the action, so an unreachable broker gives the same error for each of
// them. The topic comes from the statement and is not used by api_versions.
bool ExecuteKafkaBranch(const EngineRequest& r, ExecutionResult* result) {
  ZKafka client;
  if (!client.Connect(r.host, r.port, KafkaClientId(r), kConnectTimeoutMs)) {
    return ErrorResult(result, client.LastError());
  }
  const ZString& topic = r.statement;
  if (ActionIs(r, "api_versions")) {
    if (!client.ApiVersions()) return ErrorResult(result, client.LastError());
    return TextResult(result, ZString("Kafka ApiVersions"), ZString("OK"));
  }
  if (ActionIs(r, "produce")) {
    if (!client.Produce(topic, reinterpret_cast<const uint8_t*>(r.payload.Data()),
                        static_cast<uint32_t>(r.payload.Length()), 0)) {
      return ChangeFailedResult(result, client, client.LastError());
    }
    return TextResult(result, ConcatText("Kafka Produce 成功 (", topic, ")"), r.payload);
  }
  if (ActionIs(r, "offsets")) {
    int64_t offset = -1;
    // In Kafka's ListOffsets a timestamp of -1 asks for the latest offset, the one the next record
    // will take. A partition holding offsets 0 to 41 therefore shows 42.
    if (!client.ListOffsets(topic, 0, -1, &offset)) {
      return ErrorResult(result, client.LastError().IsEmpty() ? ZString("Kafka ListOffsets 应答无法解析")
                                                               : client.LastError());
    }
    return TextResult(result, ZString("Kafka Partition 0 Latest Offset"), Int64ToString(offset));
  }
  if (ActionIs(r, "fetch")) {
    ZByteArray records;
    int64_t highWatermark = -1;
    // The wait is bounded so that a topic with nothing to read does not hold the call. The records
    // are only measured: the page gets their size and the high watermark, not their contents.
    if (!client.Fetch(topic, 0, 0, 65536, kSingleMessageWaitMs, 1, &records, &highWatermark)) {
      return ErrorResult(result, client.LastError().IsEmpty() ? ZString("Kafka Fetch 应答无法解析")
                                                               : client.LastError());
    }
    // The longest line, with a 10-digit size and a 20-character watermark, takes about 61 bytes of
    // UTF-8, well within the buffer.
    char text[128];
    zulvar::snprintf(text, sizeof text, "拉取 %u 字节 (HighWatermark=%lld)", static_cast<unsigned>(records.Size()),
                     static_cast<long long>(highWatermark));
    return TextResult(result, ConcatText("Kafka Fetch (", topic, ")"), ZString(text));
  }
  // Reached by any other action. Metadata returns its text directly, so an empty string is the
  // sign of failure.
  ZString dump = client.Metadata(topic);
  if (dump.IsEmpty()) return ErrorResult(result, client.LastError());
  return TextResult(result, ConcatText("Kafka Metadata (", topic, ")"), dump);
}

bool TestKafkaBranch(const EngineRequest& r, ZString* summary, ZString* error) {
  ZKafka client;
  // ApiVersions is tried only once connected, so LastError belongs to whichever step failed. The
  // round trip shows that the peer speaks Kafka, which an open port alone would not.
  if (!client.Connect(r.host, r.port, KafkaClientId(r), kConnectTimeoutMs) || !client.ApiVersions()) {
    *error = client.LastError();
    return false;
  }
  *summary = "Kafka ApiVersions 协商成功";
  return true;
}

bool ExecuteAmqpBranch(const EngineRequest& r, ExecutionResult* result) {
  ZAMQP client;
  if (!OpenAmqp(r, &client)) return ErrorResult(result, client.LastError());
  if (ActionIs(r, "declare_queue")) {
    // The name shown is the one the broker returned, not the statement: AMQP lets a client declare
    // a queue with an empty name and have the broker choose one.
    ZString name = client.DeclareQueue(r.statement, true, false);
    if (name.IsEmpty()) {
      return ChangeFailedResult(result, client,
                                client.LastError().IsEmpty() ? ZString("AMQP Declare-Ok 未返回队列名")
                                                             : client.LastError());
    }
    return TextResult(result, ZString("AMQP DeclareQueue 成功"), name);
  }
  if (ActionIs(r, "declare_exchange")) {
    // The payload names the exchange type here; a direct exchange matches routing keys exactly.
    ZString type = r.payload.IsEmpty() ? ZString("direct") : r.payload;
    if (!client.DeclareExchange(r.statement, type, true)) {
      return ChangeFailedResult(result, client, client.LastError());
    }
    return TextResult(result, ZString("AMQP DeclareExchange 成功"), r.statement);
  }
  if (ActionIs(r, "bind")) {
    // The one AMQP action that reads all three fields: the target is the queue, the statement the
    // exchange and the payload the routing key.
    if (!client.BindQueue(r.target, r.statement, r.payload)) {
      return ChangeFailedResult(result, client, client.LastError());
    }
    ZString text = r.target;
    text.AppendCStr(" <- ");
    text.Append(r.statement);
    return TextResult(result, ZString("AMQP BindQueue 成功"), text);
  }
  if (ActionIs(r, "consume_one")) {
    // Exactly the message shown leaves the queue. A consumer without
    // acknowledgements would have the server push (and delete) as many
    // messages as it can before the client closes; Basic.Get hands over one,
    // and it is acknowledged only once it is read whole.
    ZAMQPMessage message;
    // Set apart from the return value because an empty queue is a successful Get. It is still
    // reported as an error, so the call returns false with no message shown.
    bool empty = false;
    if (!client.Get(r.statement, &message, &empty)) return ErrorResult(result, client.LastError());
    if (empty) return ErrorResult(result, ZString(kAmqpQueueEmpty));
    if (!client.Ack(message.deliveryTag)) return ErrorResult(result, client.LastError());
    return TextResult(result, ConcatText("AMQP 收到消息 (routingKey=", Shown(message.routingKey, kNameCap), ")"),
                      BytesText(message.body));
  }
  // The empty exchange name is AMQP's default exchange, which routes by queue name: a statement of
  // "jobs" delivers to the queue "jobs" without any binding.
  if (!client.Publish(ZString(""), r.statement, r.payload, ZString("text/plain"))) {
    return ChangeFailedResult(result, client, client.LastError());
  }
  return TextResult(result, ConcatText("AMQP Basic.Publish 成功 (routingKey=", r.statement, ")"), r.payload);
}

bool TestAmqpBranch(const EngineRequest& r, ZString* summary, ZString* error) {
  ZAMQP client;
  if (!OpenAmqp(r, &client)) {
    *error = client.LastError();
    return false;
  }
  *summary = "AMQP 0.9.1 连接与 Channel 打开成功";
  return true;
}

bool ExploreAmqpBranch(const EngineRequest& r, ZString* items, ZString* summary, ZString* error) {
  return ExploreByTest(r, TestAmqpBranch, items, summary, error);
}

bool ExecuteNatsBranch(const EngineRequest& r, ExecutionResult* result) {
  // Checked before connecting because the subject is written into a text command line, where a
  // space would start another field and a line break another command.
  if (!ZNATS::IsValidToken(r.statement, false)) return ErrorResult(result, ZString(kBadSubject));
  ZNATS client;
  if (!client.Connect(r.host, r.port, kConnectTimeoutMs)) return ErrorResult(result, NatsConnectFailure(client));
  if (ActionIs(r, "sub_once")) {
    NatsReceipt receipt;
    // The client keeps the address of receipt from here on, so receipt must outlive the
    // subscription. An id of 0 means that there is none.
    uint64_t sid = client.Subscribe(r.statement, NatsReceive, &receipt);
    if (sid == 0) return ErrorResult(result, NatsFailure("NATS SUB 失败: ", client));
    // A message may already have come with the SUB's answer.
    int pumped = receipt.received ? 1 : client.Pump(kSingleMessageWaitMs);
    // Done before the outcome is examined, so the wait that failed, the one that ran out and the
    // one that got a message all drop the subscription while receipt still exists.
    client.Unsubscribe(sid, 0);
    if (pumped < 0) return ErrorResult(result, NatsFailure("NATS SUB 失败: ", client));
    // Hearing nothing on a subject is a valid answer, so a quiet wait returns true with an empty
    // text, unlike the empty AMQP queue.
    if (!receipt.received) return TextResult(result, ZString("NATS 订阅等待超时 (无消息)"), ZString(""));
    return TextResult(result, ConcatText("NATS 收到消息: ", receipt.subject), receipt.payload);
  }
  if (!client.Publish(r.statement, r.payload)) {
    // Tested before the overdue case, because a lost answer has a message of its own and
    // ChangeFailedResult would show it as a plain failure.
    if (client.AnswerLost()) {
      SetAnswerLostResult(result, client.LastError(), "请求");
      return false;
    }
    return ChangeFailedResult(result, client, NatsFailure("NATS PUB 失败: ", client));
  }
  return TextResult(result, ConcatText("NATS PUB 成功: ", r.statement), r.payload);
}

bool TestNatsBranch(const EngineRequest& r, ZString* summary, ZString* error) {
  ZNATS client;
  if (!client.Connect(r.host, r.port, kConnectTimeoutMs)) {
    *error = NatsConnectFailure(client);
    return false;
  }
  *summary = "NATS Broker 连接就绪";
  return true;
}

bool ExploreNatsBranch(const EngineRequest& r, ZString* items, ZString* summary, ZString* error) {
  return ExploreByTest(r, TestNatsBranch, items, summary, error);
}

bool ExecuteNsqBranch(const EngineRequest& r, ExecutionResult* result) {
  // NSQ delivers to a channel of a topic, and the extra field names it. The channel matters only
  // when consuming, so a bad one does not stop a publish.
  ZString channel = r.connection.extra.IsEmpty() ? ZString("worker") : r.connection.extra;
  bool consume = ActionIs(r, "consume_once");
  bool nop = ActionIs(r, "nop");
  // The names go into text command lines, so they are checked before connecting; nop carries no
  // name and skips the check.
  if (!nop && (!ZNSQ::IsValidName(r.statement) || (consume && !ZNSQ::IsValidName(channel)))) {
    return ErrorResult(result, ZString(kBadTopic));
  }
  ZNSQ client;
  if (!client.Connect(r.host, r.port, kConnectTimeoutMs)) return ErrorResult(result, client.LastError());
  if (nop) {
    if (!client.Nop()) return ErrorResult(result, client.LastError());
    return TextResult(result, ZString("NSQ NOP"), ZString("OK"));
  }
  if (consume) {
    // nsqd sends nothing until a ready count is given, and a count of 1 limits it to one message
    // in flight.
    if (!client.Subscribe(r.statement, channel) || !client.Ready(1)) return ErrorResult(result, client.LastError());
    ZNSQMessage message;
    if (!client.ConsumeOnce(&message, kSingleMessageWaitMs)) return ErrorResult(result, client.LastError());
    // Ready 0 before the FIN: with a ready count of 1 left, nsqd would send
    // the next message as soon as this one is finished, and that one would
    // stay in flight with the closed connection until its time-out.
    client.Ready(0);
    client.Finish(message.id);
    return TextResult(result, ZString("NSQ 消费并 FIN 1 条消息"), BytesText(message.body));
  }
  if (!client.Publish(r.statement, reinterpret_cast<const uint8_t*>(r.payload.Data()), r.payload.Length())) {
    return ChangeFailedResult(result, client, client.LastError());
  }
  return TextResult(result, ConcatText("NSQ PUB 成功: ", r.statement), r.payload);
}

bool TestNsqBranch(const EngineRequest& r, ZString* summary, ZString* error) {
  ZNSQ client;
  if (!client.Connect(r.host, r.port, kConnectTimeoutMs) || !client.Nop()) {
    *error = client.LastError();
    return false;
  }
  *summary = "NSQ V2 握手与 NOP 心跳成功";
  return true;
}

bool ExploreNsqBranch(const EngineRequest& r, ZString* items, ZString* summary, ZString* error) {
  return ExploreByTest(r, TestNsqBranch, items, summary, error);
}

namespace {

// Shared by execute, explore and test, so all three ask for the same session time and deadline.
bool OpenZooKeeper(const EngineRequest& r, ZZooKeeper* client) {
  return client->Connect(r.host, static_cast<uint16_t>(r.port), kZooKeeperSessionMs, kConnectTimeoutMs);
}

}  // namespace

bool ExecuteZooKeeperBranch(const EngineRequest& r, ExecutionResult* result) {
  ZZooKeeper client;
  if (!OpenZooKeeper(r, &client)) return ErrorResult(result, client.LastError());
  const ZString& path = r.statement;
  if (ActionIs(r, "ping")) {
    if (!client.Ping()) return ErrorResult(result, client.LastError());
    return TextResult(result, ZString("ZooKeeper Ping"), ZString("PONG"));
  }
  if (ActionIs(r, "get")) {
    ZByteArray data;
    ZZooKeeper::Stat stat;
    if (!client.GetData(path, &data, &stat, false)) return ErrorResult(result, client.LastError());
    return TextResult(result, ConcatText("ZNode 数据 (version=", IntToString(stat.version), ")"), BytesText(data));
  }
  if (ActionIs(r, "set")) {
    // A version of -1 matches any version in ZooKeeper, so the write does not depend on what was
    // read before. Delete below uses it the same way.
    if (!client.SetData(path, reinterpret_cast<const uint8_t*>(r.payload.Data()),
                        static_cast<uint32_t>(r.payload.Length()), -1, nullptr)) {
      return ChangeFailedResult(result, client, client.LastError());
    }
    return TextResult(result, ZString("ZNode SetData 成功"), path);
  }
  if (ActionIs(r, "create")) {
    ZString created;
    // Flags of 0 make a persistent znode. An ephemeral one would vanish with the session, which
    // ends with this call.
    if (!client.Create(path, r.payload, 0, &created)) return ChangeFailedResult(result, client, client.LastError());
    return TextResult(result, ZString("ZNode Create 成功"), created);
  }
  if (ActionIs(r, "del")) {
    if (!client.Delete(path, -1)) return ChangeFailedResult(result, client, client.LastError());
    return TextResult(result, ZString("ZNode Delete 成功"), path);
  }
  if (ActionIs(r, "exists")) {
    bool found = client.Exists(path, nullptr, false);
    return TextResult(result, ZString("ZNode Exists"), ZString(found ? "true" : "false"));
  }
  // Any other action lists children. The list belongs to this function and must be released on
  // each path after the null check.
  ZVariantList* children = client.GetChildren(path, false);
  if (!children) return ErrorResult(result, client.LastError());
  ZString array("[");
  uint32_t count = children->Count();
  // With 1200 children, 1000 are written and the count of 1200 then marks the result as truncated.
  uint32_t written = count < kChildrenLimit ? count : kChildrenLimit;
  for (uint32_t i = 0; i < written; i++) {
    ZString name;
    // The name is placed between bare quotes, so whatever a JSON string needs escaped has to be
    // handled by this call.
    JsonDisplayText(&name, children->StringAt(i), kNameCap, nullptr);
    if (i > 0) array.AppendChar(',');
    array.AppendChar('"');
    array.Append(name);
    array.AppendChar('"');
  }
  array.AppendChar(']');
  children->Release();
  TextResult(result, ConcatText("ZooKeeper GetChildren (", path, ")"), array);
  // Set after TextResult so that filling the result cannot overwrite it. A list the client itself
  // cut counts too, even when it is within the limit.
  if (count > kChildrenLimit || client.LastListTruncated()) result->truncated = true;
  return true;
}

bool ExploreZooKeeperBranch(const EngineRequest& r, ZString* items, ZString* summary, ZString* error) {
  ZZooKeeper client;
  // When opening fails no listing is tried, so both failures meet in one null check and LastError
  // tells which it was.
  ZVariantList* children = OpenZooKeeper(r, &client) ? client.GetChildren(r.target, false) : nullptr;
  if (!children) {
    *error = client.LastError();
    return false;
  }
  // Every child the client holds (its cap is the results' row cap), within
  // the results' byte cap; past either the listing says it was cut, with
  // the number of children the server counted.
  ZString list("[");
  bool first = true;
  uint32_t listed = 0;
  // The length is tested before each append, so the text can pass the limit by one item but no
  // item is ever cut in the middle.
  for (; listed < children->Count() && list.Length() < kResultRowsByteLimit; listed++) {
    AppendExploreItem(&list, &first, children->StringAt(listed), ZString("znode"), r.target);
  }
  // Worked out before the release, since it reads the list's count. Either bound is enough: items
  // left unlisted here, or children the client did not keep.
  const bool cut = listed < children->Count() || client.LastListTruncated();
  children->Release();
  list.AppendChar(']');
  *items = list;
  if (!cut) {
    *summary = "ZooKeeper 子节点已加载";
    return true;
  }
  char line[128];
  // With 5000 items listed out of 12000 the line shows both numbers. The total comes from the
  // client because the list holds only what it kept.
  zulvar::snprintf(line, sizeof line, "ZooKeeper 子节点已加载 (显示前 %u / 共 %u 个, 已截断)", listed,
                   client.LastListTotal());
  *summary = line;
  return true;
}

bool TestZooKeeperBranch(const EngineRequest& r, ZString* summary, ZString* error) {
  ZZooKeeper client;
  // The ping checks that the new session answers requests, beyond the handshake having succeeded.
  if (!OpenZooKeeper(r, &client) || !client.Ping()) {
    *error = client.LastError();
    return false;
  }
  *summary = "ZooKeeper 会话建立且 Ping 正常";
  return true;
}
