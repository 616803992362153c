/*
 * Turns broker and event-store operations into paths, query strings, JSON bodies and header lines,
 * then passes them to the request calls inherited from ZRestClient. Names that become path parts
 * must pass IsSafePathSegment before they are encoded, while RocketMQ names travel as query values
 * or JSON strings and are only encoded or escaped. A refused argument leaves its reason in
 * lastError_ and returns "" or false before a request is made. Extra header lines sit on the
 * shared transport_, so an operation that needs one has to take it off again.
 */
#include "ZClasses/DB/Http/ZStreamServices.h"

#include <initializer_list>

#include "ZClasses/DB/Http/ZErrorList.h"
#include "ZClasses/DB/Http/ZRestReply.h"
#include "ZClasses/Text/ZStdLib.h"

namespace zulvar {

namespace {

// prefix + the encoded segments joined by "/"; the caller has checked them.
ZString Segments(const char* prefix, const ZString& a, const ZString* b = nullptr, const ZString* c = nullptr) {
  ZString path(prefix);
  path.Append(EncodePathSegment(a));
  // A null pointer is skipped, so the same helper builds paths of one, two or three names: prefix
  // "/streams/" with "a" alone gives "/streams/a", and with b "0" and c "forward" it gives
  // "/streams/a/0/forward".
  for (const ZString* s : {b, c}) {
    if (!s) continue;
    path.AppendChar('/');
    path.Append(EncodePathSegment(*s));
  }
  return path;
}

}  // namespace

// ---- Pulsar

ZString ZPulsar::TopicPath(const ZString& tenant, const ZString& ns, const ZString& topic, bool persistent) {
  // A good path starts with the prefix and so is never empty, which lets "" stand for a refused
  // name. This static method has no client to write to, so the caller must test for "" and set
  // lastError_ itself.
  if (!IsSafePathSegment(tenant) || !IsSafePathSegment(ns) || !IsSafePathSegment(topic)) return ZString();
  return Segments(persistent ? "/admin/v2/persistent/" : "/admin/v2/non-persistent/", tenant, &ns, &topic);
}

ZString ZPulsar::Namespaces(const ZString& tenant) {
  if (!IsSafePathSegment(tenant)) {
    lastError_ = "invalid tenant";
    return ZString();
  }
  return GetChecked(Segments("/admin/v2/namespaces/", tenant));
}

ZString ZPulsar::Topics(const ZString& tenant, const ZString& ns, bool persistent) {
  if (!IsSafePathSegment(tenant) || !IsSafePathSegment(ns)) {
    lastError_ = "invalid tenant or namespace";
    return ZString();
  }
  // The prefix is the one TopicPath uses, but the path stops at the namespace, which asks for the
  // list of topics rather than one of them.
  return GetChecked(Segments(persistent ? "/admin/v2/persistent/" : "/admin/v2/non-persistent/", tenant, &ns));
}

ZString ZPulsar::TopicGet(const ZString& tenant, const ZString& ns, const ZString& topic, const char* tail) {
  // The persistent flag is fixed to true, so statistics and subscriptions are asked for persistent
  // topics only.
  ZString path = TopicPath(tenant, ns, topic, true);
  if (path.IsEmpty()) {
    lastError_ = "invalid tenant, namespace, or topic";
    return ZString();
  }
  // The tail is added after encoding and goes out as written, so it must be literal path text, not
  // caller input.
  path.AppendCStr(tail);
  return GetChecked(path);
}

ZString ZPulsar::TopicStats(const ZString& tenant, const ZString& ns, const ZString& topic) {
  return TopicGet(tenant, ns, topic, "/stats");
}

ZString ZPulsar::Subscriptions(const ZString& tenant, const ZString& ns, const ZString& topic) {
  return TopicGet(tenant, ns, topic, "/subscriptions");
}

bool ZPulsar::CreateTopic(const ZString& tenant, const ZString& ns, const ZString& topic, int partitions) {
  if (partitions < 1 || partitions > kMaxPartitions) {
    lastError_ = "invalid numPartitions";
    return false;
  }
  ZString path = TopicPath(tenant, ns, topic, true);
  if (path.IsEmpty()) {
    lastError_ = "invalid tenant, namespace, or topic";
    return false;
  }
  path.AppendCStr("/partitions");
  bool ok;
  // The body is the bare decimal number, "4" for four partitions, which is valid JSON by itself.
  // Success is taken from ok and the reply text is dropped.
  Checked("PUT", path, ZString::FromInt32(partitions), "application/json", kPlain, &ok);
  return ok;
}

bool ZPulsar::DeleteTopic(const ZString& tenant, const ZString& ns, const ZString& topic, bool force) {
  ZString path = TopicPath(tenant, ns, topic, true);
  if (path.IsEmpty()) {
    lastError_ = "invalid tenant, namespace, or topic";
    return false;
  }
  // This must follow the encoded topic: added earlier, the question mark would become part of the
  // name instead of starting the query string.
  if (force) path.AppendCStr("?force=true");
  return DeleteChecked(path);
}

// ---- RocketMQ

ZString ZRocketMQ::TopicStats(const ZString& topic) {
  ZString path("/topic/stats.query?topic=");
  path.Append(EncodeQueryValue(topic));
  return GetChecked(path);
}

ZString ZRocketMQ::GroupInfo(const ZString& group) {
  ZString path("/consumer/group/groupInfo.query?group=");
  path.Append(EncodeQueryValue(group));
  return GetChecked(path);
}

ZString ZRocketMQ::CreateTopic(const ZString& topic, const ZString& cluster, int readQueueNums,
                               int writeQueueNums) {
  // The cast folds two tests into one: -1 becomes 4294967295, which is above kMaxQueueNums, so
  // negative counts are refused together with those that are too large.
  if (static_cast<uint32_t>(readQueueNums) > kMaxQueueNums || static_cast<uint32_t>(writeQueueNums) > kMaxQueueNums) {
    lastError_ = "invalid queue numbers";
    return ZString();
  }
  // For topic "orders", cluster "c1" and 8 queues each way the body is
  // {"topic":"orders","clusterName":"c1","readQueueNums":8,"writeQueueNums":8}. Both names are
  // escaped so that a quote in one cannot end its JSON string early.
  ZString json("{\"topic\":\"");
  json.Append(EscapeJsonString(topic));
  json.AppendCStr("\",\"clusterName\":\"");
  json.Append(EscapeJsonString(cluster));
  json.AppendCStr("\",\"readQueueNums\":");
  json.Append(ZString::FromInt32(readQueueNums));
  json.AppendCStr(",\"writeQueueNums\":");
  json.Append(ZString::FromInt32(writeQueueNums));
  json.AppendChar('}');
  return PostJsonChecked(ZString("/topic/createOrUpdate.do"), json);
}

bool ZRocketMQ::ReplyFailed(const ZString& body, ZString* why) {
  // A plain text search comes first, so a body without the key is never parsed.
  if (!BodyContains(body, "\"status\"")) return false;
  ZReplyJson json(body);
  const ZJson* status = ZJson::Find(json.Root(), "status");
  // A missing or non-numeric status counts as no failure; only a number other than 0 reports one.
  if (ZJson::Type(status) != ZJson::kNumber || ZJson::Number(status) == 0) return false;
  *why = JsonCellText(ZJson::Find(json.Root(), "errMsg"));
  if (why->IsEmpty()) *why = CodeText("status", status);
  return true;
}

ZString ZRocketMQ::DeleteTopic(const ZString& topic, const ZString& cluster) {
  ZString path("/topic/deleteTopic.do?topic=");
  path.Append(EncodeQueryValue(topic));
  path.AppendCStr("&clusterName=");
  path.Append(EncodeQueryValue(cluster));
  return GetChecked(path);
}

// ---- EventStoreDB

ZString ZEventStoreDB::Get(const ZString& path) {
  bool ok;
  return Checked("GET", path, ZString(), nullptr, kClearError, &ok);
}

ZString ZEventStoreDB::WithHeader(const char* method, const ZString& path, const ZString& body,
                                  const char* contentType, const char* header, const ZString& value, bool* ok) {
  ZString name(header);
  // Removing the name first keeps an older value from going out beside this one. After the call no
  // line of that name is left, so a value set earlier is not restored.
  transport_.RemoveHeader(name);
  transport_.SetHeader(name, value);
  ZString reply = Checked(method, path, body, contentType, kClearError, ok);
  transport_.RemoveHeader(name);
  return reply;
}

ZString ZEventStoreDB::Append(const ZString& stream, const ZString& eventsJson, int64_t expectedVersion) {
  if (!IsSafePathSegment(stream)) {
    lastError_ = "invalid stream";
    return ZString();
  }
  char version[24];
  // The longest 64-bit value, the negative minimum, takes 20 characters and a terminator, so 24
  // bytes are enough.
  snprintf(version, sizeof version, "%lld", static_cast<long long>(expectedVersion));
  bool ok;
  return WithHeader("POST", Segments("/streams/", stream), eventsJson, "application/vnd.eventstore.events+json",
                    "ES-ExpectedVersion", ZString(version), &ok);
}

ZString ZEventStoreDB::Read(const ZString& stream, const ZString& start, const ZString& direction, int count) {
  if (count < 1 || count > kMaxReadCount) {
    lastError_ = "invalid count";
    return ZString();
  }
  if (!IsSafePathSegment(stream) || !IsSafePathSegment(start) || !IsSafePathSegment(direction)) {
    lastError_ = "invalid stream, start, or direction";
    return ZString();
  }
  // With stream "orders", start "0", direction "forward" and count 20 the finished path is
  // /streams/orders/0/forward/20?embed=body.
  ZString path = Segments("/streams/", stream, &start, &direction);
  path.AppendChar('/');
  path.Append(ZString::FromInt32(count));
  path.AppendCStr("?embed=body");
  bool ok;
  return WithHeader("GET", path, ZString(), nullptr, "Accept", ZString("application/vnd.eventstore.atom+json"), &ok);
}

bool ZEventStoreDB::DeleteStream(const ZString& stream, bool hard) {
  if (!IsSafePathSegment(stream)) {
    lastError_ = "invalid stream";
    return false;
  }
  bool ok;
  // The header is sent for a soft delete too, with the value "false", so the request states the
  // choice either way.
  WithHeader("DELETE", Segments("/streams/", stream), ZString(), nullptr, "ES-HardDelete",
             ZString(hard ? "true" : "false"), &ok);
  return ok;
}

}  // namespace zulvar
