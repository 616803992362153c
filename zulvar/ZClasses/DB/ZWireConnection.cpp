#include "ZClasses/DB/ZWireConnection.h"

#include "ZClasses/DB/ZDbSocket.h"
#include "ZClasses/Platform/ZPlatformTime.h"
#include "ZClasses/Text/ZStdLib.h"

namespace zulvar {

ZWireConnection::ZWireConnection() { AttachReader(); }

ZWireConnection::~ZWireConnection() { socket_.Close(); }

void ZWireConnection::AttachReader() {
  reader_.AttachSource(this, &ZWireConnection::ReceiveThunk);
  reader_.SetLimits(maxMessage_, budget_);
}

void ZWireConnection::SetReaderLimits(uint32_t maxMessage, uint32_t budget) {
  maxMessage_ = maxMessage;
  budget_ = budget;
  reader_.SetLimits(maxMessage, budget);
}

void ZWireConnection::ArmDeadline(int ms) {
  deadlineSpanMs_ = ms > 0 ? ms : kDefaultDeadlineMs;
  deadlineMs_ = MonotonicMs() + static_cast<uint64_t>(deadlineSpanMs_);
  deadlinePassed_ = false;
}

void ZWireConnection::BeginRequest(int timeoutMs) {
  ArmDeadline(timeoutMs);
  opTimeoutMs_ = timeoutMs > 0 ? timeoutMs : deadlineSpanMs_;
  SetSocketTimeouts(opTimeoutMs_);
}

ZString ZWireConnection::DeadlineText() const {
  char text[64];
  zulvar::snprintf(text, sizeof text, "deadline of %d ms passed", deadlineSpanMs_);
  return ZString(text);
}

bool ZWireConnection::Open(const ZString& host, int port, int timeoutMs) {
  Drop();
  testSource_ = nullptr;
  testFn_ = nullptr;
  ArmDeadline(timeoutMs);
  opTimeoutMs_ = timeoutMs > 0 ? timeoutMs : deadlineSpanMs_;
  appliedTimeoutMs_ = opTimeoutMs_;
  // The connect itself is one of the request's waits.
  return ZDbOpenSocket(&socket_, host, port, opTimeoutMs_);
}

void ZWireConnection::Drop() {
  connected_ = false;
  socket_.Close();
  reader_.Reset();
  AttachReader();
}

void ZWireConnection::AttachSource(void* source, ZFrameReader::ReceiveFn fn) {
  socket_.Close();
  reader_.Reset();
  testSource_ = source;
  testFn_ = fn;
  deadlineMs_ = 0;
  deadlinePassed_ = false;
  AttachReader();
}

bool ZWireConnection::BeforeWait() {
  if (deadlineMs_ == 0) return true;
  uint64_t now = MonotonicMs();
  if (now >= deadlineMs_) {
    deadlinePassed_ = true;
    return false;
  }
  uint64_t left = deadlineMs_ - now;
  int want = left < static_cast<uint64_t>(opTimeoutMs_) ? static_cast<int>(left) : opTimeoutMs_;
  if (want < 1) want = 1;
  // Only ever lowered: each wait may take what is left and no more.
  if (socket_.IsOpen() && (appliedTimeoutMs_ == 0 || want < appliedTimeoutMs_)) {
    socket_.SetTimeouts(want);
    appliedTimeoutMs_ = want;
  }
  return true;
}

int ZWireConnection::ReceiveThunk(void* self, uint8_t* buf, int size) {
  ZWireConnection* c = static_cast<ZWireConnection*>(self);
  if (!c->BeforeWait()) return -1;
  int r = c->testFn_ ? c->testFn_(c->testSource_, buf, size) : c->socket_.Receive(buf, size);
  if (r < 0 && c->deadlineMs_ != 0 && MonotonicMs() >= c->deadlineMs_) c->deadlinePassed_ = true;
  return r;
}

bool ZWireConnection::Ensure(uint32_t n) {
  if (reader_.Ensure(n)) return true;
  lastError_ = deadlinePassed_ ? DeadlineText() : reader_.LastError();
  Drop();
  return false;
}

bool ZWireConnection::Send(const uint8_t* data, uint32_t length, const char* failText) {
  bool sent = BeforeWait() && socket_.SendAllBytes(data, static_cast<int>(length));
  if (!sent) {
    if (deadlineMs_ != 0 && MonotonicMs() >= deadlineMs_) deadlinePassed_ = true;
    lastError_ = deadlinePassed_ ? DeadlineText() : ZString(failText);
  }
  return sent;
}

bool ZWireConnection::SendAndWipe(ZByteArray* data, const char* failText) {
  bool sent = Send(data->Data(), static_cast<uint32_t>(data->Size()), failText);
  data->Wipe();
  return sent;
}

bool ZWireConnection::SendQuietly(const uint8_t* data, uint32_t length) {
  return BeforeWait() && socket_.SendAllBytes(data, static_cast<int>(length));
}

bool ZWireConnection::SetSocketTimeouts(int ms) {
  appliedTimeoutMs_ = ms;
  return socket_.SetTimeouts(ms);
}

// Once the deadline has passed it is the reason of whatever fails after it,
// so a client's own wording of the failed step does not replace it.
bool ZWireConnection::Fail(const char* text) {
  lastError_ = deadlinePassed_ ? DeadlineText() : ZString(text);
  return false;
}

bool ZWireConnection::Fail(const ZString& text) {
  lastError_ = deadlinePassed_ ? DeadlineText() : text;
  return false;
}

bool ZWireConnection::FailAndDrop(const char* text) {
  Fail(text);
  Drop();
  return false;
}

}  // namespace zulvar
