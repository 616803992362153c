// ZAMQP: blocking AMQP 0-9-1 client over plain TCP. SASL PLAIN, one channel
// (1), queue and exchange declaration, binding, publishing one message that
// fits one body frame, receiving one delivery, and taking exactly one message
// off a queue (Get, then Ack). It answers the server's heartbeats and sends
// none of its own.
//
// Made per request: Connect, one operation, destroy (which closes politely).
// Every failure leaves a text in LastError(); a later success keeps it.
//
// A publish has no reply of its own: a broker that refuses it (a login
// without write rights) closes the channel after the fact. So Publish asks
// before it says yes: with publisher confirms when the broker's
// Connection.Start announces them (Confirm.Select once, then Basic.Ack or
// Basic.Nack per message), else a synchronous round trip on the channel
// (Basic.Qos), whose answer comes only after the publish was handled. The
// Start-Ok announces authentication_failure_close, so a refused login is a
// Connection.Close with the broker's reason rather than a closed socket.
#pragma once

#include <cstdint>

#include "ZClasses/Net/ZFrameReader.h"
#include "ZClasses/Core/ZByteArray.h"
#include "ZClasses/Core/ZString.h"
#include "ZClasses/DB/ZWireConnection.h"

namespace zulvar {

constexpr uint32_t kAmqpMaxFrameBytes = 16777216;    // 16 MiB per frame
constexpr uint32_t kAmqpReaderBudget = 33554432;     // 32 MiB buffered
constexpr uint32_t kAmqpMaxBodyBytes = 67108864;     // 64 MiB per delivery
constexpr int32_t kAmqpDefaultFrameMax = 131072;
constexpr int32_t kAmqpMaxAcceptedFrameMax = 1048576;
constexpr int kAmqpMaxHeartbeats = 64;
// Queue, exchange, routing key and virtual host are short strings: a longer
// name is refused, because sending its first 255 bytes would act on another
// destination than the one asked for.
constexpr int kAmqpMaxNameBytes = 255;

struct ZAMQPMessage {
  ZString consumerTag;
  uint64_t deliveryTag = 0;
  uint8_t redelivered = 0;
  ZString exchange;
  ZString routingKey;
  ZByteArray body;
};

class ZAMQP {
 public:
  ZAMQP();
  ~ZAMQP();
  ZAMQP(const ZAMQP&) = delete;
  ZAMQP& operator=(const ZAMQP&) = delete;

  // Protocol header, Start/Start-Ok (PLAIN), Tune/Tune-Ok, Connection.Open,
  // Channel.Open. The password's buffer is zero-filled on every path.
  bool Connect(const ZString& host, int port, const ZString& user, ZString& password, const ZString& vhost,
               int timeoutMs);
  // The queue name from Declare-Ok (the server's name for an empty queue);
  // empty on failure.
  ZString DeclareQueue(const ZString& queue, bool durable, bool autoDelete);
  bool DeclareExchange(const ZString& exchange, const ZString& type, bool durable);
  bool BindQueue(const ZString& queue, const ZString& exchange, const ZString& routingKey);
  // *serverTag (when given) receives the tag from Consume-Ok.
  bool Consume(const ZString& queue, const ZString& consumerTag, bool noAck, ZString* serverTag);
  // Waits up to timeoutMs (0: no limit) for one delivery and reads it whole.
  // An expired wait with nothing received leaves the connection up.
  bool ReceiveOne(ZAMQPMessage* message, int timeoutMs);
  // Asks for the queue's first message with Basic.Get, acknowledgement
  // required, and answers at once: Get-Empty sets *empty; Get-Ok's delivery is
  // read whole into *message (no consumer tag). The server keeps the message
  // until Ack: a failure before then leaves it in the queue, where it stays
  // first. Nothing else is delivered, so the rest of the queue is untouched.
  bool Get(const ZString& queue, ZAMQPMessage* message, bool* empty);
  // Acknowledges one delivery and waits until the server has taken it:
  // Basic.Ack, then Channel.Close, whose Close-Ok the server sends only after
  // the ack (a tag it does not know closes the channel with an error
  // instead). Closes the connection: the last operation of the client.
  bool Ack(uint64_t deliveryTag);
  // True once the broker has taken the message (see above). Publish after
  // Consume on the same client is not supported: a delivery where the
  // confirm is awaited fails the publish.
  bool Publish(const ZString& exchange, const ZString& routingKey, const ZString& body, const ZString& contentType);
  bool PublishBytes(const ZString& exchange, const ZString& routingKey, const ZByteArray& body,
                    const ZString& contentType);
  // Sends Connection.Close (200, "Goodbye") when connected, without waiting,
  // and drops the connection; the last error stays as it was.
  void Close();

  bool IsConnected() const { return conn_.IsConnected(); }
  int32_t FrameMax() const { return frameMax_; }
  const ZString& LastError() const { return conn_.LastError(); }
  // The latest method that awaits its -Ok (a declare or bind) or its
  // confirm (a publish) went out whole and the request's deadline came
  // before its answer: the server may still act on it.
  bool AnswerOverdue() const { return answerOverdue_; }
  // The broker's Connection.Start announced publisher confirms.
  bool ServerConfirms() const { return serverConfirms_; }

  // Whether the arguments of Connection.Start (version octets, then the
  // server-properties field table) carry the capability `name` set to true
  // in their "capabilities" table. A table cut short, a value of a type
  // whose size is unknown, or anything else not understood reads as false.
  static bool StartAnnounces(const ZByteArray& startArgs, const char* name);
  // The bytes of one method frame: empty when the arguments pass 64 MiB.
  static ZByteArray EncodeMethodFrame(uint16_t channel, uint16_t classId, uint16_t methodId,
                                      const ZByteArray& arguments);
  // Reads frames from any source as if connected (tests and fuzzing).
  void AttachSourceForTest(void* source, ZFrameReader::ReceiveFn fn);
  // Reads the next frame other than a heartbeat, which must be a method
  // frame; its class and method ids out, its payload whole.
  bool ReadMethodFrame(ZByteArray* payload, uint16_t* classId, uint16_t* methodId);
  // One method frame of the given class and method; its arguments to *args.
  bool ExpectMethod(uint16_t classId, uint16_t methodId, ZByteArray* args);
  // The answer to Basic.Get, as Get reads it: Get-Empty, or Get-Ok and the
  // content of its delivery.
  bool ReadGetReply(ZAMQPMessage* message, bool* empty);
  // The confirm of the publish with this delivery tag, as Publish reads it
  // on a confirming channel: Basic.Ack (true), Basic.Nack, or the broker's
  // Channel.Close or Connection.Close instead.
  bool ReadConfirm(uint64_t deliveryTag);

 private:
  bool Handshake(const ZString& user, const ZString& password, const ZString& vhost);
  bool SendFrame(const uint8_t* bytes, uint32_t length);
  bool SendBytes(ZByteArray& bytes);
  bool SendMethod(uint16_t channel, uint16_t classId, uint16_t methodId, const ZByteArray& arguments);
  // Two encoded frames in one write (false for an empty one). Whenever the
  // client sends twice before it reads, the second must leave with the
  // first: sent apart, the socket's small-packet delay holds it until the
  // broker acknowledges the first, which a broker with nothing to answer
  // does only after its delayed-acknowledgement timer (about 40 ms).
  bool SendTogether(const ZByteArray& first, const ZByteArray& second);
  bool ReadFrame(uint8_t* type, uint16_t* channel, ZByteArray* payload);
  // Reads the next frame skipping heartbeats (at most 64 in a row).
  bool ReadNonHeartbeat(uint8_t* type, ZByteArray* payload);
  // Sends a method and awaits its reply.
  bool Call(uint16_t classId, uint16_t methodId, const ZByteArray& arguments, uint16_t replyMethod,
            ZByteArray* replyArgs);
  // The content of a delivery (header frame, then body frames) into
  // message->body.
  bool ReadContent(ZAMQPMessage* message);
  bool CheckName(const ZString& name);
  // The broker's word on the publish just sent: its confirm, or the answer
  // to the round trip on the channel that left with it.
  bool AwaitPublished();
  void FailUnexpected(uint16_t gotClass, uint16_t gotMethod, uint16_t wantClass, uint16_t wantMethod);
  // A method payload that is the server's Channel.Close or Connection.Close
  // where something else was awaited: its reply code and text become the
  // error ("server closed the channel: 404 NOT_FOUND - no queue ..."), the
  // connection is dropped, and true is returned. False for any other method.
  bool FailOnServerClose(const ZByteArray& payload);
  void Drop();
  void Fail(const char* text) { conn_.Fail(text); }

  ZWireConnection conn_;
  bool answerOverdue_ = false;
  bool serverConfirms_ = false;
  // Confirm.Select is done on the channel; publishSeq_ counts its publishes
  // (the delivery tag of each confirm).
  bool confirming_ = false;
  uint64_t publishSeq_ = 0;
  uint16_t channel_;
  int32_t frameMax_;
  int32_t timeout_;
};

}  // namespace zulvar
