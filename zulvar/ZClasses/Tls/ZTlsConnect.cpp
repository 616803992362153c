// Opening a connection (TCP, then the TLS 1.3 handshake) and reading
// application data with the post-handshake messages.
#include <cstdio>
#include <cstring>

#include "ZClasses/Async/ZAsyncSocket.h"
#include "ZClasses/Platform/ZPlatformHeap.h"
#include "ZClasses/Platform/ZPlatformTime.h"
#include "ZClasses/Tls/ZTlsBytes.h"
#include "ZClasses/Tls/ZTlsClient.h"
#include "ZClasses/Tls/ZTlsRecord.h"

namespace zulvar {


namespace {

// Refusals by the verification policy end the attempt as they are: no
// fallback hides them and no other error code replaces them.
bool IsPolicyError(int code) {
  return code == kTlsErrorCertificate || code == kTlsErrorPin || code == kTlsErrorStatus;
}
}  // namespace

// Leaves the new socket in the member as well as returning it, because SocketConnected reads it
// from there. Callers make sure no socket is held beforehand. The local address is set before the
// caller connects, since a bind has no use afterwards.
ZAsyncSocket* ZTlsClient::NewSocket() {
  socket = new ZAsyncSocket(loop);
  socket->SetLocalBind(config.localBindAddress, config.localBindPort);
  return socket;
}

// Takes the outcome of any of the socket's connect calls. On failure both error values must be
// copied out before DropSocket, because they come from the socket itself.
bool ZTlsClient::SocketConnected(bool ok) {
  connectIoError = ok ? 0 : socket->IoError();
  if (!ok) {
    errorCode = socket->TransferError();
    DropSocket();
    return false;
  }
  socket->SetNoDelay(true);
  return true;
}

int ZTlsClient::DeliverPlaintext(uint8_t* buffer, int length, size_t n) {
  // length is at least 1 (Read checks it) and n at most one record.
  size_t copied = static_cast<size_t>(length) < n ? static_cast<size_t>(length) : n;
  memcpy(buffer, plaintext.data, copied);
  // With length 1000 and n 1500, 1000 bytes are copied now and plaintextPos becomes 1000. The next
  // Read hands out the remaining 500 without touching the network.
  if (copied < n) {
    plaintextLength = n;
    plaintextPos = copied;
  } else {
    // Decrypted bytes are erased as soon as the caller has all of them. A plaintextLength of 0 is
    // what sends the next Read to the socket.
    SecureZero(plaintext.data, n);
    plaintextPos = plaintextLength = 0;
  }
  return static_cast<int>(copied);
}

bool ZTlsClient::MarkConnected() {
  connected = true;
  // What a failed first attempt (the TLS 1.3 try before a fallback) wrote is
  // no reason of this connection's.
  errorText = ZString();
  errorTextTransient = false;
  return true;
}

// The one host serves both as the address to dial and as the name for the handshake. ConnectTo
// lets the two differ.
bool ZTlsClient::Connect(const char* host, uint16_t targetPort, uint32_t timeoutMs) {
  serverName = host ? ZString(host) : ZString();
  port = targetPort;
  return ConnectTo(host, targetPort, host, timeoutMs);
}

bool ZTlsClient::ConnectTo(const char* connectHost, uint16_t targetPort, const char* name,
                           uint32_t timeoutMs) {
  serverName = name ? ZString(name) : ZString();
  port = targetPort;
  // An object carries one connection at a time: a held socket or a closing state refuses a new
  // attempt before errorCode is touched.
  if (!connectHost || !name || !loop || connected || socket || closing) return false;
  errorCode = kTlsErrorNone;
  uint64_t start = MonotonicMs();
  dnsMs = 0;
  connectMs = 0;
  // The timeout is passed whole to this connect, to the handshake and to each step of the
  // fallback, so the full call can last several times timeoutMs.
  if (!SocketConnected(NewSocket()->Connect(connectHost, targetPort, timeoutMs))) return false;
  dnsMs = static_cast<uint32_t>(socket->LookupTimeMs());
  // Measures the whole Connect call. The fallback connection below does not update either time.
  connectMs = static_cast<int32_t>(MonotonicMs() - start);
  if (Handshake13(name, timeoutMs)) return MarkConnected();
  bool policy = IsPolicyError(errorCode);
  if (!policy && versionRefused && !tls13SuiteAgreed) {
    // The server refused TLS 1.3 (protocol_version, a handshake_failure
    // before any ServerHello, or a TLS 1.2 ServerHello without the
    // downgrade marker): a fresh connection for TLS 1.2, marked as a
    // fallback so a TLS 1.3 server refuses it (RFC 7507). Any other failure
    // ends the request: falling back on it would let an attacker on the
    // path remove TLS 1.3 by breaking the first attempt.
    DropSocket();
    // The second attempt has to start without the keys, transcript and buffered bytes of the
    // first.
    ResetHandshake();
    if (!SocketConnected(NewSocket()->Connect(connectHost, targetPort, timeoutMs))) return false;
    if (Handshake12(name, timeoutMs, true)) {
      tls12 = true;
      return MarkConnected();
    }
    // Handshake12 may have set a new error, so the policy test is repeated for it.
    policy = IsPolicyError(errorCode);
  }
  // Only policy refusals keep their own code. Any other handshake failure is reported to the
  // caller as kTlsErrorHandshake.
  if (!policy) errorCode = kTlsErrorHandshake;
  DropSocket();
  ResetHandshake();
  return false;
}

namespace {

// Tunnel hosts and authorization values go into the request text as they
// are: a byte that could end a line or the request is refused.
bool TargetHostUsable(const char* host) {
  if (!host || !host[0]) return false;
  for (const char* p = host; *p; p++) {
    // Without the cast, bytes from 0x80 up could be negative where char is signed and would fail
    // the test below. As written they pass, while space and control bytes are refused.
    unsigned char c = static_cast<unsigned char>(*p);
    if (c < 0x21 || c == 0x7F) return false;
  }
  return true;
}

bool AuthorizationUsable(const char* value) {
  // Null means no header will be sent, so there is nothing to check. Unlike in a host, space and
  // tab are allowed, as in "Basic" followed by its value.
  if (!value) return true;
  for (const char* p = value; *p; p++) {
    unsigned char c = static_cast<unsigned char>(*p);
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

}  // namespace

bool ProxyStatusLineIs200(const char* reply, int length) {
  if (!reply || length < 0) return false;
  int end = 0;
  while (end + 1 < length && !(reply[end] == '\r' && reply[end + 1] == '\n')) end++;
  // No CRLF was found, so the whole input is taken as the status line. The loop stops one byte
  // short, and this brings that last byte back in.
  if (end + 1 >= length) end = length;
  // "HTTP/1.1 200" has 12 characters, the shortest line accepted. The length test comes first so
  // that the fixed positions 0 to 8 can be read.
  if (end <= 11 || memcmp(reply, "HTTP/1.", 7) != 0 || (reply[7] != '0' && reply[7] != '1') ||
      reply[8] != ' ')
    return false;
  int p = 9;
  while (p < end && reply[p] == ' ') p++;
  if (end - p < 3 || memcmp(reply + p, "200", 3) != 0) return false;
  p += 3;
  // The code must end here or be followed by a blank, so "2000" is not taken for 200. The reason
  // text is optional and ignored.
  return p == end || reply[p] == ' ' || reply[p] == '\t';
}


// Returns the offset just past the blank line, or -1 while it has not arrived. For "HTTP/1.1 200"
// followed by two CRLFs the match is at 12 and the result 16.
int ProxyReplyHeaderEnd(const char* reply, int length) {
  if (!reply) return -1;
  for (int i = 0; i + 3 < length; i++) {
    if (reply[i] == '\r' && reply[i + 1] == '\n' && reply[i + 2] == '\r' && reply[i + 3] == '\n')
      return i + 4;
  }
  return -1;
}

// Shared end of the proxy routes, entered once the tunnel is open. The handshake gets the target's
// name, not the proxy's, so the certificate is checked for the server behind the proxy.
bool ZTlsClient::HandshakeThroughTunnel(const char* targetHost, uint32_t timeoutMs) {
  // No TLS 1.2 fallback through a proxy.
  if (Handshake13(targetHost, timeoutMs)) return MarkConnected();
  if (!IsPolicyError(errorCode)) errorCode = kTlsErrorHandshake;
  DropSocket();
  ResetHandshake();
  return false;
}

bool ZTlsClient::ConnectViaHttpProxy(const char* targetHost, uint16_t targetPort,
                                     const char* proxyHost, uint16_t proxyPort,
                                     const char* authorization, uint32_t timeoutMs) {
  serverName = targetHost ? ZString(targetHost) : ZString();
  port = targetPort;
  if (!targetHost || !targetHost[0] || !proxyHost || !loop || connected || socket || closing)
    return false;
  // Checked before a socket is made, so a refused value causes no traffic.
  if (!TargetHostUsable(targetHost) || !AuthorizationUsable(authorization)) return false;
  errorCode = kTlsErrorNone;
  if (!SocketConnected(NewSocket()->Connect(proxyHost, proxyPort, timeoutMs))) return false;
  char request[kProxyReplyMax];
  int n;
  if (authorization && authorization[0])
    n = snprintf(request, sizeof request,
                 "CONNECT %s:%u HTTP/1.1\r\nHost: %s:%u\r\nProxy-Authorization: %s\r\n\r\n",
                 targetHost, static_cast<unsigned>(targetPort), targetHost,
                 static_cast<unsigned>(targetPort), authorization);
  else
    n = snprintf(request, sizeof request, "CONNECT %s:%u HTTP/1.1\r\nHost: %s:%u\r\n\r\n",
                 targetHost, static_cast<unsigned>(targetPort), targetHost,
                 static_cast<unsigned>(targetPort));
  // snprintf returns the length the full text would need, so a value of kProxyReplyMax or more
  // means the request was cut and must not be sent. A partial send also counts as failure.
  bool sent = n >= 1 && n <= kProxyReplyMax - 1 && socket->Send(request, n) == n;
  // The request can hold proxy credentials, so it is erased before the result is looked at, on
  // success and failure alike.
  SecureZero(request, sizeof request);
  if (!sent) {
    errorCode = 7;
    DropSocket();
    return false;
  }
  char reply[kProxyReplyMax];
  int got = 0;
  int headerEnd = -1;
  while (headerEnd < 0) {
    int room = kProxyReplyMax - got;
    // A reply that fills the buffer without a blank line is refused, which bounds what a proxy can
    // make this loop read.
    if (room <= 0) {
      errorCode = 7;
      DropSocket();
      return false;
    }
    // The timeout covers each Recv, not the reply as a whole.
    int r = socket->Recv(reply + got, room < 256 ? room : 256, timeoutMs);
    if (r <= 0) {
      errorCode = r == -2 ? 28 : 7;
      DropSocket();
      return false;
    }
    got += r;
    // Searches from the start each time, so a blank line split between two reads is still found.
    headerEnd = ProxyReplyHeaderEnd(reply, got);
  }
  // Passing headerEnd as the length keeps bytes that follow the header out of the check.
  if (!ProxyStatusLineIs200(reply, headerEnd)) {
    errorCode = 7;
    DropSocket();
    return false;
  }
  // Bytes after the blank line are already the server's first TLS bytes.
  receiveBuffer.Wipe();
  // With got at 44 and headerEnd at 39, the 5 bytes left over go into receiveBuffer. They are
  // already gone from the socket, so losing them would make the first record start in the middle.
  if (!receiveBuffer.Reserve(4096) ||
      !receiveBuffer.Append(reinterpret_cast<const uint8_t*>(reply + headerEnd), got - headerEnd)) {
    errorCode = kTlsErrorHandshake;
    DropSocket();
    return false;
  }
  return HandshakeThroughTunnel(targetHost, timeoutMs);
}

bool ZTlsClient::ConnectViaSocks4(const char* targetHost, uint16_t targetPort,
                                  const char* proxyHost, uint16_t proxyPort, const char* userId,
                                  bool remoteResolution, uint32_t timeoutMs) {
  serverName = targetHost ? ZString(targetHost) : ZString();
  port = targetPort;
  if (!targetHost || !proxyHost || !loop || connected || socket || closing) return false;
  errorCode = kTlsErrorNone;
  // The socket runs the SOCKS exchange inside its connect call, so on success the next bytes on it
  // belong to TLS.
  if (!SocketConnected(NewSocket()->ConnectSocks4(targetHost, targetPort, proxyHost, proxyPort,
                                                  userId, remoteResolution, timeoutMs)))
    return false;
  return HandshakeThroughTunnel(targetHost, timeoutMs);
}

bool ZTlsClient::ConnectViaSocks5(const char* targetHost, uint16_t targetPort,
                                  const char* proxyHost, uint16_t proxyPort, const char* user,
                                  const char* password, uint32_t timeoutMs) {
  serverName = targetHost ? ZString(targetHost) : ZString();
  port = targetPort;
  if (!targetHost || !proxyHost || !loop || connected || socket || closing) return false;
  errorCode = kTlsErrorNone;
  if (!SocketConnected(NewSocket()->ConnectSocks5(targetHost, targetPort, proxyHost, proxyPort,
                                                  user, password, timeoutMs)))
    return false;
  // User and password go only to the socket. From here on the route is the same as for the other
  // proxies.
  return HandshakeThroughTunnel(targetHost, timeoutMs);
}

int ZTlsClient::ReadTls12(uint8_t* buffer, int length, uint32_t timeoutMs) {
  for (;;) {
    uint8_t type = 0;
    size_t recordLength = 0;
    // ReceiveRecord gives 0 when a full record is buffered. Any other value is already the result
    // for Read's caller.
    if (int ended = ReceiveRecord(kTls12MaxRecord, timeoutMs, &type, &recordLength)) return ended;
    if (!plaintext.Reserve(recordLength)) {
      Fail(kTlsAlertInternalError, "out of memory");
      return -1;
    }
    // The sequence number enters the protection of each record and must not wrap, so this is
    // tested before Open uses it.
    if (!TlsSequenceUsable(readState.Sequence())) {
      Fail(kTlsAlertNone, "the read sequence numbers are exhausted");
      return -1;
    }
    size_t n = 0;
    ZTlsOpenRefusal why = ZTlsOpenRefusal::kNone;
    bool opened = readState.Open(receiveBuffer.data, kTlsRecordHeaderLength + recordLength,
                                 plaintext.data, plaintext.capacity, &n, &type, &why);
    // Done after Open, which reads the record in place, and before the result is examined, so each
    // path below starts from the next record.
    ConsumeReceived(kTlsRecordHeaderLength + recordLength);
    if (!opened) {
      FailOpen(why, nullptr);
      closing = true;
      return kTlsReadFatal;
    }
    if (type == kTlsContentAlert) {
      bool twoBytes = n == 2;
      uint8_t level = twoBytes ? plaintext.data[0] : 0;
      uint8_t description = twoBytes ? plaintext.data[1] : 0xFF;
      SecureZero(plaintext.data, n);
      // TLS 1.2 warnings other than close_notify do not end the connection. At level 1 only
      // close_notify gets past this line, which is why the test below can return 0 for an orderly
      // end.
      if (twoBytes && level == 1 && description != kTlsAlertCloseNotify) continue;
      closing = true;
      if (twoBytes && level == 1) return 0;
      uint8_t alert[2] = {level, description};
      PeerAlert(alert, twoBytes ? 2 : 0, false);
      return kTlsReadFatal;
    }
    // Handshake records such as a HelloRequest are dropped, so renegotiation never starts here.
    // Empty data records are passed over too, because returning 0 would look like the end of the
    // stream.
    if (type != kTlsContentApplicationData || n == 0) {
      SecureZero(plaintext.data, n);
      continue;
    }
    return DeliverPlaintext(buffer, length, n);
  }
}

int ZTlsClient::TransportEnded(int result) {
  NoteTransportEnd(result, false);
  // A result of 0 becomes -1: ReceiveRecord's callers take 0 as a record received, and Read's
  // caller takes it as a proper close_notify. A connection cut without that alert must look like
  // neither.
  return result < 0 ? result : -1;
}

int ZTlsClient::ReceiveRecord(size_t maxLength, uint32_t timeoutMs, uint8_t* type, size_t* length) {
  int result = 0;
  // The counts are totals in receiveBuffer, not additions. For a record of 100 bytes the first
  // call asks for 5 and the second for 105.
  if (!RecvAtLeast(kTlsRecordHeaderLength, timeoutMs, &result)) return TransportEnded(result);
  *type = receiveBuffer.data[0];
  *length = tlsbytes::Get16(receiveBuffer.data + 3);
  // Tested on the header alone, so an oversized record is refused without waiting for its body.
  // The limit comes from the caller because the two protocol versions allow different sizes.
  if (*length < 1 || *length > maxLength) {
    Fail(kTlsAlertRecordOverflow, "a record over its size limit");
    closing = true;
    return kTlsReadFatal;
  }
  // A ChangeCipherSpec is skipped only during the handshake (RFC 8446 5,
  // RFC 5246 7.1); after the server's Finished it is an unexpected record.
  if (*type == kTlsContentChangeCipherSpec) {
    Fail(kTlsAlertUnexpectedMessage, "a ChangeCipherSpec record after the handshake");
    closing = true;
    return kTlsReadFatal;
  }
  if (!RecvAtLeast(kTlsRecordHeaderLength + *length, timeoutMs, &result)) return TransportEnded(result);
  return 0;
}

// Returns 1 or more bytes, 0 after the peer's close_notify, or a negative value on failure. One
// call delivers bytes from at most one record, so a short result is normal and does not mean the
// stream has ended.
int ZTlsClient::Read(uint8_t* buffer, int length, uint32_t timeoutMs) {
  if (!buffer || length < 1 || !connected || !HasTransport() || closing) return -1;
  if (plaintextLength > 0) {
    // plaintextPos < plaintextLength while bytes are kept (reset below).
    size_t left = plaintextLength - plaintextPos;
    size_t n = static_cast<size_t>(length) < left ? static_cast<size_t>(length) : left;
    memcpy(buffer, plaintext.data + plaintextPos, n);
    plaintextPos += n;
    // Erases the whole record, including the parts handed out by earlier calls, and only then
    // marks the buffer empty.
    if (plaintextPos >= plaintextLength) {
      SecureZero(plaintext.data, plaintextLength);
      plaintextPos = plaintextLength = 0;
    }
    return static_cast<int>(n);
  }
  if (tls12) return ReadTls12(buffer, length, timeoutMs);
  for (;;) {
    uint8_t outerType = 0;
    size_t recordLength = 0;
    if (int ended = ReceiveRecord(kTls13MaxCiphertext, timeoutMs, &outerType, &recordLength)) return ended;
    if (!plaintext.Reserve(kTls13MaxCiphertext)) {
      Fail(kTlsAlertInternalError, "out of memory");
      return -1;
    }
    if (!TlsSequenceUsable(readState.Sequence())) {
      Fail(kTlsAlertNone, "the read sequence numbers are exhausted");
      return -1;
    }
    size_t n = 0;
    uint8_t type = 0;
    ZTlsOpenRefusal why = ZTlsOpenRefusal::kNone;
    // The type used from here on comes from Open, not from the record header. TLS 1.3 carries the
    // real type inside the encrypted part and labels the outside as application data.
    bool opened = readState.Open(receiveBuffer.data, kTlsRecordHeaderLength + recordLength,
                                 plaintext.data, plaintext.capacity, &n, &type, &why);
    if (!opened) {
      FailOpen(why, nullptr);
      closing = true;
      return kTlsReadFatal;
    }
    ConsumeReceived(kTlsRecordHeaderLength + recordLength);
    if (type == kTlsContentAlert) {
      bool twoBytes = n == 2;
      uint8_t description = twoBytes ? plaintext.data[1] : 0xFF;
      SecureZero(plaintext.data, n);
      // A user_canceled alert is only a notice, with close_notify expected after it, so reading
      // goes on. Unlike in ReadTls12, the level byte plays no part, since TLS 1.3 gives meaning to
      // the description alone.
      if (twoBytes && description == kTlsAlertUserCanceled) continue;
      closing = true;
      if (twoBytes && description == kTlsAlertCloseNotify) return 0;
      uint8_t alert[2] = {1, description};
      PeerAlert(alert, twoBytes ? 2 : 0, false);
      return kTlsReadFatal;
    }
    if (type == kTlsContentHandshake) {
      // TLS 1.3 forbids empty handshake fragments, whereas empty application data is allowed and
      // skipped further down.
      if (n == 0) {
        Fail(kTlsAlertUnexpectedMessage, "an empty encrypted handshake record");
        closing = true;
        return kTlsReadFatal;
      }
      // The size test runs first, so nothing is appended past the limit. A message may span
      // several records, and pendingHandshake holds its bytes from one turn of the loop, or one
      // Read call, to the next.
      bool fits = pendingHandshake.fill + n <= kTlsPendingMaxBytes &&
                  pendingHandshake.Append(plaintext.data, n);
      SecureZero(plaintext.data, n);
      if (!fits) Fail(kTlsAlertUnexpectedMessage, "post-handshake messages pass 1 MiB");
      // Handles the messages that are now complete, such as tickets and key updates. A nonzero
      // result ends the connection.
      if (!fits || ProcessPendingHandshake() != 0) {
        closing = true;
        return kTlsReadFatal;
      }
      continue;
    }
    // A protocol violation ends the connection as a fatal alert does: the
    // handshake state behind it can no longer be trusted.
    if (type != kTlsContentApplicationData || !pendingHandshake.Empty()) {
      SecureZero(plaintext.data, n);
      Fail(kTlsAlertUnexpectedMessage, type != kTlsContentApplicationData
                                           ? "a record of an unknown type"
                                           : "application data inside a handshake message");
      closing = true;
      return kTlsReadFatal;
    }
    // An empty record is legal padding traffic. Returning its 0 would tell the caller that the
    // server had closed.
    if (n == 0) continue;
    return DeliverPlaintext(buffer, length, n);
  }
}

}  // namespace zulvar
