// ZNATS: blocking NATS client (text lines ending in CR LF) over plain TCP:
// publish, subscribe (optionally in a queue group), unsubscribe, and Pump,
// which handles one protocol line per call (a MSG goes to its
// subscription's callback, a PING is answered with PONG).
//
// The CONNECT says "verbose" false, so the server speaks only to refuse: a
// login it requires, a payload past its maximum, a subject the user may not
// use. Connect, Publish and Subscribe therefore end with a round trip (a
// PING, then the server's PONG), and an -ERR before the PONG is their
// failure, with the server's text as the last error. Lines that come before
// the PONG are handled as Pump handles them.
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

  // Reads the server's INFO, sends CONNECT and PING and waits for the PONG:
  // true once the server has taken the connection.
  bool Connect(const ZString& host, int port, int timeoutMs);
  // True once the server has taken the message (its PONG came after the PUB
  // with no -ERR before it). A payload longer than the INFO's max_payload is
  // refused before anything is sent.
  bool Publish(const ZString& subject, const ZString& payload);
  // The sid once the server has taken the SUB; 0 on failure.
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
  // The latest failure is the server's refusal (its -ERR text, or a payload
  // past the max_payload it announced), not a broken connection.
  bool Refused() const { return refused_; }
  // The latest PUB went out whole and the request's deadline came before
  // the server's PONG: the server may still deliver the message.
  bool AnswerOverdue() const { return answerOverdue_; }
  // The latest PUB went out whole and the connection ended before the
  // server's PONG with no -ERR (closed, reset, or broken off): the server
  // may have delivered the message all the same.
  bool AnswerLost() const { return answerLost_; }
  // From the server's INFO: it requires a login (this client sends none),
  // and the largest payload it takes (0 when it did not say).
  bool AuthRequired() const { return authRequired_; }
  uint32_t MaxPayload() const { return maxPayload_; }

  // One protocol line at *cursor; see the result codes. Never consumes.
  static int ParseLine(const uint8_t* buffer, uint32_t length, uint32_t* cursor, ZString* text,
                       ZNATSMessage* message);
  static bool IsValidToken(const ZString& text, bool allowEmpty);
  // The INFO line's JSON object: auth_required (true only when it is the
  // literal true) and max_payload (a whole number in 1..kNatsMaxPayload, a
  // larger one read as kNatsMaxPayload; 0 when absent or anything else).
  // False when the text is not a JSON object, both outputs then false and 0.
  static bool ParseInfo(const ZString& json, bool* authRequired, uint32_t* maxPayload);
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
  // What Pump does with one parsed line other than -ERR: a MSG to its
  // callback, a PING answered. False when the PONG could not be sent.
  bool HandleLine(int code, const ZNATSMessage& message);
  // Sends bytes followed by a PING and waits for the PONG; see the header
  // comment. *sentWhole tells whether the bytes left whole.
  bool RoundTrip(const uint8_t* bytes, uint32_t length, bool* sentWhole);
  bool AwaitPong();
  bool SendRaw(const uint8_t* bytes, uint32_t length);
  void FreeSubscriptions();
  // Frees the first record with this sid and takes it off the list.
  void Forget(uint64_t sid);
  Subscription* SubscriptionAt(uint32_t i) const;

  ZWireConnection conn_;
  int32_t timeout_;
  bool refused_ = false;
  bool answerOverdue_ = false;
  bool answerLost_ = false;
  bool authRequired_ = false;
  uint32_t maxPayload_ = 0;
  uint64_t nextSid_;
  ZVariantList* subscriptions_;
};

}  // namespace zulvar
