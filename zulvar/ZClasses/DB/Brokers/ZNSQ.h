// ZNSQ: blocking NSQ TCP protocol V2 client over plain TCP (no IDENTIFY,
// AUTH, TLS or compression): publish, subscribe, ready, consume one message,
// finish and NOP. Frames are read straight from the socket, header first,
// then the exact body.
//
// Topics and channels may not hold NUL, CR, LF or space: a name can never
// add a second command to a line.
#pragma once

#include <cstdint>

#include "ZClasses/Core/ZByteArray.h"
#include "ZClasses/Core/ZString.h"
#include "ZClasses/DB/ZWireConnection.h"

namespace zulvar {

constexpr uint32_t kNsqMaxFrame = 67108864;      // 64 MiB
constexpr uint32_t kNsqMaxCommand = 268435456;   // 256 MiB
constexpr int kNsqMaxOtherFrames = 64;

struct ZNSQMessage {
  int64_t timestamp = 0;
  uint16_t attempts = 0;
  uint8_t id[16] = {};
  ZByteArray body;
};

class ZNSQ {
 public:
  enum { kFrameResponse = 0, kFrameError = 1, kFrameMessage = 2 };

  ZNSQ();
  ~ZNSQ();
  ZNSQ(const ZNSQ&) = delete;
  ZNSQ& operator=(const ZNSQ&) = delete;

  // TCP connect and the magic "  V2"; nothing is read.
  bool Connect(const ZString& host, int port, int timeoutMs);
  bool Publish(const ZString& topic, const uint8_t* data, int length);
  bool Subscribe(const ZString& topic, const ZString& channel);
  bool Ready(uint32_t count);
  bool ConsumeOnce(ZNSQMessage* message, int timeoutMs);
  bool Finish(const uint8_t* id);
  bool Nop();

  bool IsConnected() const { return conn_.IsConnected(); }
  const ZString& LastError() const { return conn_.LastError(); }
  // The latest command that awaits an answer (a PUB among them) went out whole and the
  // request's deadline came before its answer: the server may still act on it.
  bool AnswerOverdue() const { return answerOverdue_; }

  static bool IsValidName(const ZString& text);
  static ZByteArray EncodePub(const ZString& topic, const uint8_t* data, int length);
  static ZByteArray EncodeSub(const ZString& topic, const ZString& channel);

 private:
  bool SendCommand(const ZByteArray& bytes);
  bool SendText(const char* text);
  // Sends a command and reads its answer: false for an error frame, whose
  // data becomes the last error.
  bool SendAndCheck(const ZByteArray& command);
  // One frame; *headerFailed tells a failure before the whole header arrived.
  // *gotNothing: no header byte at all arrived.
  bool ReadFrame(uint32_t* type, ZByteArray* data, bool* gotNothing, int* headerResult);
  bool ReadResponse(uint32_t* type, ZByteArray* data);
  bool ReceiveExact(uint8_t* buffer, uint32_t n, int* lastResult, uint32_t* got);
  void ClosePolitely();
  void HardClose();

  ZWireConnection conn_;
  bool answerOverdue_ = false;
  int32_t timeout_;
};

}  // namespace zulvar
