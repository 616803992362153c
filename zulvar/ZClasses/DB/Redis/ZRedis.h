// ZRedis: blocking RESP2 client over one TCP connection. Made per request:
// connect, optionally AUTH and SELECT, one operation, destroy.
//
// Every failing call leaves a text in LastError(); LastCallFailed() says
// whether the latest call failed, so callers can tell a failure from an
// answer that happens to be 0 or nil.
#pragma once

#include <cstdint>

#include "ZClasses/Core/ZString.h"
#include "ZClasses/Core/ZValue.h"
#include "ZClasses/DB/Redis/ZRedisReply.h"
#include "ZClasses/DB/ZWireConnection.h"

namespace zulvar {

// A reply may fill the receive buffer up to this many bytes.
constexpr uint32_t kRedisMaxReplyBytes = 0x4000000;  // 64 MiB
// Encoded requests above this estimate are refused.
constexpr int64_t kRedisMaxRequestBytes = 536870912;  // 512 MiB

class ZRedis {
 public:
  ZRedis();
  ~ZRedis();
  ZRedis(const ZRedis&) = delete;
  ZRedis& operator=(const ZRedis&) = delete;

  bool Connect(const ZString& host, int port, int timeoutMs);
  void Disconnect();
  bool IsConnected() const { return conn_.IsConnected(); }
  // The deadline armed by Connect covers one request. A caller that keeps the
  // connection for later requests (the cluster's node connections) starts
  // each with a deadline of its own.
  void BeginRequest(int timeoutMs) { conn_.BeginRequest(timeoutMs); }

  // One command and its reply tree (an error reply too, its text then in
  // LastError); null on failure. The caller deletes the tree.
  ZRedisReply* Command(const char* name, const ZString* args, int argCount);

  // The password's buffer is zero-filled on every path.
  bool Auth(ZString& password);
  bool Select(int database);
  bool Ping();
  ZValue Get(const ZString& key);
  bool Set(const ZString& key, const ZString& value);
  int64_t Del(const ZString& key);
  int64_t Incr(const ZString& key);
  int64_t Ttl(const ZString& key);
  int64_t Publish(const ZString& channel, const ZString& message);

  static ZString FormatReply(const ZRedisReply* node, bool* cut = nullptr) { return ZRedisFormatReply(node, cut); }
  // The request bytes of a command; empty when it cannot be encoded.
  static ZByteArray EncodeCommand(const char* name, const ZString* args, int argCount);

  const ZString& LastError() const { return conn_.LastError(); }
  bool LastCallFailed() const { return lastCallFailed_; }
  // The latest command went out whole and the request's deadline came before
  // its reply: the server has it and may still run it (or be running it).
  bool AnswerOverdue() const { return answerOverdue_; }

 private:
  ZRedisReply* ReadReply();
  // Runs a command whose reply is read as a scalar; false on failure or an
  // error reply (the tree is gone either way).
  bool Simple(const char* name, const ZString* args, int argCount, ZValue* value, bool* isError);
  bool ExpectText(const char* name, const ZString* args, int argCount, const char* text);
  int64_t IntegerCall(const char* name, const ZString* args, int argCount, int64_t failValue);
  void Fail(const char* text);

  ZWireConnection conn_;
  bool lastCallFailed_ = false;
  bool answerOverdue_ = false;
};

}  // namespace zulvar
