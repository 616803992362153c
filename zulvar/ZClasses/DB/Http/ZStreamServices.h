// The broker and event-stream services reached over HTTP: ZPulsar (the admin
// API v2: clusters, tenants, namespaces, persistent topics), ZRocketMQ (the
// console's query endpoints) and ZEventStoreDB (streams over the HTTP/Atom
// interface). Each is the REST head plus the operations of its service;
// input that fails a check sets its validation text and sends nothing.
#pragma once

#include <cstdint>

#include "ZClasses/DB/Http/ZRestClient.h"

namespace zulvar {

class ZPulsar : public ZRestClient {
 public:
  static constexpr int kMaxPartitions = 100000;

  ZString Clusters() { return GetChecked(ZString("/admin/v2/clusters")); }
  ZString Tenants() { return GetChecked(ZString("/admin/v2/tenants")); }
  ZString Health() { return GetChecked(ZString("/admin/v2/brokers/health")); }
  ZString Namespaces(const ZString& tenant);
  ZString Topics(const ZString& tenant, const ZString& ns, bool persistent);
  ZString TopicStats(const ZString& tenant, const ZString& ns, const ZString& topic);
  ZString Subscriptions(const ZString& tenant, const ZString& ns, const ZString& topic);
  // PUT <topic>/partitions with the count as the body; the count must lie in
  // 1..kMaxPartitions (checked before anything else).
  bool CreateTopic(const ZString& tenant, const ZString& ns, const ZString& topic, int partitions);
  bool DeleteTopic(const ZString& tenant, const ZString& ns, const ZString& topic, bool force);

  // "/admin/v2/persistent/" (or "non-persistent/") + tenant/namespace/topic,
  // each encoded; "" when any of them fails the path check.
  static ZString TopicPath(const ZString& tenant, const ZString& ns, const ZString& topic, bool persistent);

 private:
  // GET of the topic path + tail, or "" with the validation text.
  ZString TopicGet(const ZString& tenant, const ZString& ns, const ZString& topic, const char* tail);
};

class ZRocketMQ : public ZRestClient {
 public:
  static constexpr uint32_t kMaxQueueNums = 100000;

  ZString Clusters() { return GetChecked(ZString("/cluster/list.query")); }
  ZString Brokers() { return GetChecked(ZString("/cluster/brokerList.query")); }
  ZString Topics() { return GetChecked(ZString("/topic/list.query")); }
  ZString Groups() { return GetChecked(ZString("/consumer/groupList.query")); }
  ZString TopicStats(const ZString& topic);
  ZString GroupInfo(const ZString& group);
  // Either count, taken as unsigned, above kMaxQueueNums is refused (0 passes).
  ZString CreateTopic(const ZString& topic, const ZString& cluster, int readQueueNums, int writeQueueNums);
  ZString DeleteTopic(const ZString& topic, const ZString& cluster);

  // The console wraps every answer in {"status", "data", "errMsg"} and
  // reports a failed operation with a 2xx and a "status" other than 0 (-1):
  // whether it did, and why (errMsg, or "status <n>" when it has none).
  static bool ReplyFailed(const ZString& body, ZString* why);
};

class ZEventStoreDB : public ZRestClient {
 public:
  static constexpr int kMaxReadCount = 100000;

  // Every operation clears the last error on a 2xx reply.
  // ES-ExpectedVersion carries the version ("%lld"), set for this request only.
  ZString Append(const ZString& stream, const ZString& eventsJson, int64_t expectedVersion);
  // GET /streams/<stream>/<start>/<direction>/<count>?embed=body with the
  // Atom JSON Accept line; count must lie in 1..kMaxReadCount (checked first).
  ZString Read(const ZString& stream, const ZString& start, const ZString& direction, int count);
  // ES-HardDelete "true" or "false", set for this request only.
  bool DeleteStream(const ZString& stream, bool hard);
  ZString ListStreams() { return Get(ZString("/streams")); }
  ZString Stats() { return Get(ZString("/stats")); }
  ZString Subscriptions() { return Get(ZString("/subscriptions")); }

 private:
  ZString Get(const ZString& path);
  // One request with the extra header line set before and removed after it
  // (also when the body could not be copied).
  ZString WithHeader(const char* method, const ZString& path, const ZString& body, const char* contentType,
                     const char* header, const ZString& value, bool* ok);
};

}  // namespace zulvar
