// ZWireConnection: the connection every wire-protocol database client holds.
// It owns the socket, the frame reader attached to it, the last-error text
// and the connected flag, and it keeps the request deadline: from Open to the
// last byte, every receive and send waits at most until the deadline (a
// send only what is left of it after each partial send), so a
// server that drips one byte at a time cannot hold a request longer than the
// connection's time-out. A client keeps only its protocol on top of it.
//
// Typical use inside a client:
//   if (!conn_.Open(host, port, timeoutMs)) return conn_.Fail("tcp connect");
//   if (!conn_.SendAndWipe(&request, "tcp send")) ...
//   if (!conn_.Ensure(4)) return false;   // error set, connection dropped
//   ... parse conn_.Data(), conn_.Consume(n) ...
//
// Deadline: armed by Open (timeoutMs, or kDefaultDeadlineMs when 0 or less),
// or by BeginRequest for a further request with a wait of its own. A read or
// send that reaches it fails, and from then on every failure text is
// DeadlineText(): "deadline of N ms passed" (the deadline is the reason,
// whichever step noticed it). A connection reading from a test source has no
// deadline.
#pragma once

#include <cstdint>

#include "ZClasses/Net/ZFrameReader.h"
#include "ZClasses/Net/ZRequestDeadline.h"
#include "ZClasses/Net/ZTcpClient.h"
#include "ZClasses/Core/ZByteArray.h"
#include "ZClasses/Core/ZString.h"

namespace zulvar {

class ZWireConnection {
 public:
  // The deadline of a request whose connection has no time-out setting.
  static constexpr int kDefaultDeadlineMs = ZRequestDeadline::kDefaultMs;

  ZWireConnection();
  ~ZWireConnection();
  ZWireConnection(const ZWireConnection&) = delete;
  ZWireConnection& operator=(const ZWireConnection&) = delete;

  // The frame reader's limits (0: none), kept across every drop and reopen.
  void SetReaderLimits(uint32_t maxMessage, uint32_t budget);

  // Drops any connection, arms the deadline and connects a fresh socket to
  // host:port. Each receive and send then waits at most timeoutMs (and never
  // past the deadline). False, the socket closed and nothing else changed,
  // for a port outside 1..65535 or when no connection is made: the caller
  // words the failure.
  bool Open(const ZString& host, int port, int timeoutMs);
  // A further request on an open connection with a wait of its own (a
  // broker's receive): a new deadline of timeoutMs, and each receive and send
  // waits at most that long.
  void BeginRequest(int timeoutMs);
  bool DeadlinePassed() const { return deadline_.Passed(); }
  // A statement still running when the deadline comes is not left to the
  // server: once per request, while a handler is set, the first receive
  // that meets the deadline
  // calls fn(user), which asks the server to stop the statement (a cancel
  // request, KILL QUERY, an attention). When it returns true, the deadline
  // moves graceMs on and the receive waits for the server's answer, the
  // bytes read so far kept; after that the deadline fails as usual. Open and
  // BeginRequest re-arm it for the new request.
  using DeadlineFn = bool (*)(void* user);
  void SetDeadlineHandler(void* user, DeadlineFn fn, int graceMs);
  // Arms the handler for as long as it lives: a statement is running (a
  // login, a goodbye or a deadline outside a statement stops nothing).
  class StatementWatch {
   public:
    StatementWatch(ZWireConnection* conn, void* user, DeadlineFn fn, int graceMs) : conn_(conn) {
      conn_->SetDeadlineHandler(user, fn, graceMs);
    }
    ~StatementWatch() { conn_->SetDeadlineHandler(nullptr, nullptr, 0); }
    StatementWatch(const StatementWatch&) = delete;
    StatementWatch& operator=(const StatementWatch&) = delete;

   private:
    ZWireConnection* conn_;
  };
  // The handler ran in this request (the server was asked to stop).
  bool StopRequested() const { return stopRequested_; }
  // "deadline of N ms passed".
  ZString DeadlineText() const { return deadline_.Text(); }

  // Closes the socket, clears the connected flag and the reader's bytes; the
  // reader stays attached with its limits; the last error stays.
  void Drop();
  // Reads from source from now on (tests, fuzzing), without a socket; the
  // connected flag is the caller's.
  void AttachSource(void* source, ZFrameReader::ReceiveFn fn);
  bool HasTestSource() const { return testFn_ != nullptr; }

  // At least n bytes buffered. On failure: the last error is the deadline
  // text when the deadline passed, else the reader's text, and the
  // connection is dropped.
  bool Ensure(uint32_t n);
  // One receive past the frame reader, for a client that frames its own
  // reads: the byte count, 0 at end of stream, negative on an error, an
  // expired wait or a passed deadline (DeadlinePassed then says so).
  int Receive(void* buf, int size) { return ReceiveThunk(this, static_cast<uint8_t*>(buf), size); }
  // Drops the next n bytes of the stream, holding at most kSkipChunk of them
  // at a time (rows a client counts without keeping). Fails as Ensure does.
  bool Skip(uint64_t n);
  static constexpr uint32_t kSkipChunk = 256 * 1024;
  const uint8_t* Data() const { return reader_.Data(); }
  uint32_t Length() const { return reader_.Length(); }
  void Consume(uint32_t n) { reader_.Consume(n); }
  ZFrameReader& Reader() { return reader_; }

  // Sends every byte. False when the send fails: the last error is the
  // deadline text when the deadline passed, else failText; the connection is
  // left as it is (the caller decides whether to drop).
  bool Send(const uint8_t* data, uint32_t length, const char* failText);
  // The same, then wipes *data whatever happened (requests may hold
  // credentials or user data).
  bool SendAndWipe(ZByteArray* data, const char* failText);
  // A raw send with no text: for goodbye messages whose outcome is ignored.
  bool SendQuietly(const uint8_t* data, uint32_t length);

  // Receive and send time-outs of the socket, through the TCP client.
  bool SetSocketTimeouts(int ms);

  // Sets the last error (the deadline text instead, once the deadline has
  // passed); false, so a client can `return conn_.Fail(...)`.
  bool Fail(const char* text);
  bool Fail(const ZString& text);
  // Fail and Drop.
  bool FailAndDrop(const char* text);

  const ZString& LastError() const { return lastError_; }
  ZString* MutableLastError() { return &lastError_; }
  bool IsConnected() const { return connected_; }
  void SetConnected(bool on) { connected_ = on; }
  bool IsOpen() const { return socket_.IsOpen() || testFn_ != nullptr; }
  ZTcpClient& Socket() { return socket_; }

 private:
  static int ReceiveThunk(void* self, uint8_t* buf, int size);
  // Lowers the socket's time-outs to what is left of the deadline; false
  // (and the passed flag set) when nothing is left.
  bool BeforeWait();
  void AttachReader();

  ZTcpClient socket_;
  ZFrameReader reader_;
  ZString lastError_;
  bool connected_ = false;
  uint32_t maxMessage_ = 0;
  uint32_t budget_ = 0;
  void* testSource_ = nullptr;
  ZFrameReader::ReceiveFn testFn_ = nullptr;
  ZRequestDeadline deadline_;  // not armed while reading from a test source
  int opTimeoutMs_ = 0;
  // The socket time-out last set (0: none set by us).
  int appliedTimeoutMs_ = 0;
  void* deadlineUser_ = nullptr;
  DeadlineFn deadlineFn_ = nullptr;
  int graceMs_ = 0;
  bool stopRequested_ = false;
  // True when the handler gave the request more time.
  bool RunDeadlineHandler();
};

// Wipes a credential text when the scope ends, on every path.
class ZCredentialGuard {
 public:
  explicit ZCredentialGuard(ZString* text) : text_(text) {}
  ~ZCredentialGuard() {
    if (text_) text_->Wipe();
  }
  ZCredentialGuard(const ZCredentialGuard&) = delete;
  ZCredentialGuard& operator=(const ZCredentialGuard&) = delete;

 private:
  ZString* text_;
};

}  // namespace zulvar
