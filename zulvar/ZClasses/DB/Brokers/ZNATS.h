// ZNATS: blocking NATS client (text lines ending in CR LF) over plain TCP:
// publish, subscribe (optionally in a queue group), unsubscribe, and Pump,
// which handles one protocol line per call (a MSG goes to its
// subscription's callback, a PING is answered with PONG).
//
// Subjects, queue groups and reply-to subjects are tokens: no NUL, TAB, CR,
// LF or space, so a name can never add a second command to a line.
#pragma once

#include <cstdint>

#include "ZClasses/Net/ZFrameReader.h"
#include "ZClasses/Core/ZByteArray.h"
#include "ZClasses/Core/ZString.h"
#include "ZClasses/Core/ZVariantList.h"
#include "ZClasses/DB/ZWireConnection.h"

namespace zulvar {

constexpr uint32_t kNatsMaxPayload = 67108864;        // 64 MiB
constexpr uint32_t kNatsReaderBudget = 134217728;     // 128 MiB
constexpr int kNatsMaxLine = 2048;                    // control line, CR LF excluded

struct ZNATSMessage {
  ZString subject;
  uint64_t sid = 0;
  ZString replyTo;
  ZByteArray payload;
};

class ZNATS {
 public:
  typedef void (*MessageCallback)(const ZNATSMessage* message, void* user);

  // ParseLine results.
  enum { kNeedMore = 0, kInfo = 1, kOk = 2, kErr = 3, kPing = 4, kPong = 5, kMsg = 6, kBad = -1 };

  ZNATS();
  ~ZNATS();
  ZNATS(const ZNATS&) = delete;
  ZNATS& operator=(const ZNATS&) = delete;

  // Reads the server's INFO and sends CONNECT (no +OK awaited).
  bool Connect(const ZString& host, int port, int timeoutMs);
  bool Publish(const ZString& subject, const ZString& payload);
  uint64_t Subscribe(const ZString& subject, MessageCallback callback, void* user);
  uint64_t SubscribeQueue(const ZString& subject, const ZString& queueGroup, MessageCallback callback, void* user);
  bool Unsubscribe(uint64_t sid, uint32_t max);
  // 1 one line handled, 0 nothing complete in time (still connected), -1
  // failure (an -ERR line leaves the connection up).
  int Pump(int timeoutMs);
  void Disconnect();

  bool IsConnected() const { return conn_.IsConnected(); }
  const ZString& LastError() const { return conn_.LastError(); }
  uint32_t SubscriptionCount() const;

  // One protocol line at *cursor; see the result codes. Never consumes.
  static int ParseLine(const uint8_t* buffer, uint32_t length, uint32_t* cursor, ZString* text,
                       ZNATSMessage* message);
  static bool IsValidToken(const ZString& text, bool allowEmpty);
  // "PUB subject [reply] size\r\npayload\r\n"; empty when refused.
  static ZByteArray EncodePub(const ZString& subject, const ZString& replyTo, const uint8_t* payload,
                              uint32_t length);

 private:
  struct Subscription {
    uint64_t sid;
    ZString subject;
    ZString queueGroup;
    MessageCallback callback;
    void* user;
  };
  bool ReadMore(int timeoutMs);
  int PumpOne(int timeoutMs);
  bool SendRaw(const uint8_t* bytes, uint32_t length);
  void FreeSubscriptions();
  Subscription* SubscriptionAt(uint32_t i) const;

  ZWireConnection conn_;
  int32_t timeout_;
  uint64_t nextSid_;
  ZVariantList* subscriptions_;
};

}  // namespace zulvar
