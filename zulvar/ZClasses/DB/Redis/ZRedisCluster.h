// ZRedisCluster: routes commands of a Redis Cluster to the node serving each
// key's hash slot, through one ZRedis per node, following MOVED and ASK.
// Node connections are opened on first use and authenticated each time one
// is (re)opened; the slot table comes from CLUSTER SLOTS at Connect.
#pragma once

#include <cstdint>

#include "ZClasses/Core/ZString.h"
#include "ZClasses/Core/ZValue.h"
#include "ZClasses/DB/Redis/ZRedis.h"

namespace zulvar {

constexpr int kRedisClusterSlots = 16384;
// A command is sent at most this many times (four redirections followed).
constexpr int kRedisClusterMaxSends = 5;

struct ZRedisClusterNode {
  ZString host;  // without brackets
  uint16_t port = 0;
  ZRedis* client = nullptr;
};

class ZRedisCluster {
 public:
  ZRedisCluster();
  ~ZRedisCluster();
  ZRedisCluster(const ZRedisCluster&) = delete;
  ZRedisCluster& operator=(const ZRedisCluster&) = delete;

  void AddSeed(const ZString& host, int port);
  void SetPassword(const ZString& password);
  bool Connect();

  // The command goes to the node of the routing key's slot; the caller
  // deletes the reply. Null on failure (LastError says why).
  ZRedisReply* Command(const ZString& routingKey, const char* name, const ZString* args, int argCount);

  ZValue Get(const ZString& key);
  bool Set(const ZString& key, const ZString& value);
  int64_t Del(const ZString& key);
  bool Exists(const ZString& key);

  static uint16_t KeySlot(const ZString& key);
  int NodeCount() const { return nodeCount_; }
  void CloseNodes();

  const ZString& LastError() const { return lastError_; }
  bool LastCallFailed() const { return lastCallFailed_; }
  // The latest command went out whole to its node and the request's deadline
  // came before the reply (ZRedis::AnswerOverdue); a step before it (ASKING,
  // a connect) that failed leaves this false.
  bool AnswerOverdue() const { return answerOverdue_; }

 private:
  int NodeIndex(const ZString& host, int port);
  ZRedis* NodeClient(int index);
  bool LoadSlots(ZRedis* client);
  // Appends a record to a list; false when memory runs out.
  static bool Append(ZRedisClusterNode*** list, int* count, int* capacity, ZRedisClusterNode* node);
  // Runs a one-key command; the reply or null (failure or error reply).
  ZRedisReply* KeyCommand(const char* name, const ZString* args, int argCount);

  ZRedisClusterNode** seeds_ = nullptr;
  int seedCount_ = 0;
  int seedCapacity_ = 0;
  ZRedisClusterNode** nodes_ = nullptr;
  int nodeCount_ = 0;
  int nodeCapacity_ = 0;
  int32_t slots_[kRedisClusterSlots];
  ZString password_;
  ZString lastError_;
  bool lastCallFailed_ = false;
  bool answerOverdue_ = false;
};

// Reads "slot host:port" after MOVED/ASK; host without brackets. False for a
// malformed redirection.
bool ParseRedisRedirect(const ZString& rest, ZString* host, int* port);

}  // namespace zulvar
