#include "ZClasses/DB/ZWireConnection.h"

#include "ZClasses/DB/ZDbSocket.h"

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

void ZWireConnection::SetDeadlineHandler(void* user, DeadlineFn fn, int graceMs) {
  deadlineUser_ = user;
  deadlineFn_ = fn;
  graceMs_ = graceMs;
}

bool ZWireConnection::RunDeadlineHandler() {
  if (!deadlineFn_ || stopRequested_ || testFn_ || !socket_.IsOpen()) return false;
  stopRequested_ = true;
  // One wait may now take the whole moment, even on a connection whose own
  // time-out is shorter. The handler's sends on this socket (an attention)
  // need the time too.
  if (opTimeoutMs_ < graceMs_) opTimeoutMs_ = graceMs_;
  deadline_.Extend(graceMs_);
  SetSocketTimeouts(graceMs_);
  if (deadlineFn_(deadlineUser_)) {
    // The server's answer gets the whole moment, however long the ask took.
    deadline_.Extend(graceMs_);
    SetSocketTimeouts(graceMs_);
    return true;
  }
  deadline_.Expire();
  return false;
}

void ZWireConnection::BeginRequest(int timeoutMs) {
  stopRequested_ = false;
  deadline_.Arm(timeoutMs);
  opTimeoutMs_ = timeoutMs > 0 ? timeoutMs : deadline_.SpanMs();
  SetSocketTimeouts(opTimeoutMs_);
}

bool ZWireConnection::Open(const ZString& host, int port, int timeoutMs) {
  Drop();
  testSource_ = nullptr;
  testFn_ = nullptr;
  stopRequested_ = false;
  deadline_.Arm(timeoutMs);
  opTimeoutMs_ = timeoutMs > 0 ? timeoutMs : deadline_.SpanMs();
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
  deadline_.Disarm();
  AttachReader();
}

bool ZWireConnection::BeforeWait() {
  if (!deadline_.Armed()) return true;
  const uint64_t left = deadline_.Left();
  if (left == 0) return false;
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
  for (;;) {
    if (!c->BeforeWait()) {
      if (c->RunDeadlineHandler()) continue;
      return -1;
    }
    int r = c->testFn_ ? c->testFn_(c->testSource_, buf, size) : c->socket_.Receive(buf, size);
    if (r >= 0) return r;
    // The kernel counts a socket time-out in ticks and may end it up to one
    // tick before the deadline; the rest of the request's time is still its
    // own, so it waits that out rather than failing for no stated reason.
    if (!c->testFn_ && SocketLastWaitTimedOut()) {
      const uint64_t left = c->deadline_.Left();  // UINT64_MAX when none is armed
      if (left > 0 && left <= static_cast<uint64_t>(c->opTimeoutMs_)) continue;
    }
    c->deadline_.NoteFailedWait();
    if (c->deadline_.Passed() && c->RunDeadlineHandler()) continue;
    return r;
  }
}

bool ZWireConnection::Ensure(uint32_t n) {
  if (reader_.Ensure(n)) return true;
  lastError_ = deadline_.Passed() ? deadline_.Text() : reader_.LastError();
  Drop();
  return false;
}

bool ZWireConnection::Skip(uint64_t n) {
  while (n > 0) {
    if (reader_.Length() == 0 && !Ensure(n < kSkipChunk ? static_cast<uint32_t>(n) : kSkipChunk)) return false;
    uint32_t take = reader_.Length() < n ? reader_.Length() : static_cast<uint32_t>(n);
    reader_.Consume(take);
    n -= take;
  }
  return true;
}

bool ZWireConnection::Send(const uint8_t* data, uint32_t length, const char* failText) {
  bool sent = BeforeWait() && socket_.SendAllBefore(data, static_cast<int>(length), &deadline_, opTimeoutMs_);
  if (!sent) {
    deadline_.NoteFailedWait();
    lastError_ = deadline_.Passed() ? deadline_.Text() : ZString(failText);
  }
  return sent;
}

bool ZWireConnection::SendAndWipe(ZByteArray* data, const char* failText) {
  bool sent = Send(data->Data(), static_cast<uint32_t>(data->Size()), failText);
  data->Wipe();
  return sent;
}

bool ZWireConnection::SendQuietly(const uint8_t* data, uint32_t length) {
  return BeforeWait() && socket_.SendAllBefore(data, static_cast<int>(length), &deadline_, opTimeoutMs_);
}

bool ZWireConnection::SetSocketTimeouts(int ms) {
  appliedTimeoutMs_ = ms;
  return socket_.SetTimeouts(ms);
}

// Once the deadline has passed it is the reason of whatever fails after it,
// so a client's own wording of the failed step does not replace it.
bool ZWireConnection::Fail(const char* text) {
  lastError_ = deadline_.Passed() ? deadline_.Text() : ZString(text);
  return false;
}

bool ZWireConnection::Fail(const ZString& text) {
  lastError_ = deadline_.Passed() ? deadline_.Text() : text;
  return false;
}

bool ZWireConnection::FailAndDrop(const char* text) {
  Fail(text);
  Drop();
  return false;
}

}  // namespace zulvar
