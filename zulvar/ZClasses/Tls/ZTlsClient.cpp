// The connection record: construction, configuration, the record I/O shared
// by the handshake and the data path, Write, Close, trust anchors and the
// reset after a failed handshake.
#include "ZClasses/Tls/ZTlsClient.h"

#include <cstring>
#include <new>

#include "ZClasses/Async/ZAsyncSocket.h"
#include "ZClasses/Crypto/PublicKey/ZMlKem.h"
#include "ZClasses/Platform/ZPlatformHeap.h"
#include "ZClasses/Tls/ZTlsBytes.h"
#include "ZClasses/Tls/ZTlsRecord.h"
#include "ZClasses/X509/ZCertAnchor.h"
#include "ZClasses/X509/ZCertParse.h"

namespace zulvar {

// Moves a client connection's bytes to and from its transport and decides how the connection
// fails, closes and is wiped. Write splits data for WriteRecord, which seals each piece under
// writeState into sendScratch and passes it to TransportSend; incoming bytes gather in
// receiveBuffer through RecvAtLeast until ConsumeReceived drops them. Failures meet in errorText,
// where an earlier lasting reason is kept, and alertSent limits Fail to one alert. Close needs the
// write key for its last alert, so the secrets are wiped after it. ResetHandshake clears an
// attempt's state but leaves its error text and the transport alone.
ZTlsClient::ZTlsClient(ZEventLoop* eventLoop, const ZTlsConfig& tlsConfig)
    : config(tlsConfig), loop(eventLoop) {}

ZTlsHandshakeState::~ZTlsHandshakeState() {
  SecureZero(x25519Private, sizeof x25519Private);
  SecureZero(p256Private, sizeof p256Private);
  // This key is a raw heap array that exists only once the hybrid share was made, so it has to be
  // wiped here before delete[] gives the memory back.
  if (mlkemDecapsKey) {
    SecureZero(mlkemDecapsKey, kMlKemDkSize);
    delete[] mlkemDecapsKey;
  }
  SecureZero(offeredPsk, sizeof offeredPsk);
  SecureZero(handshakeSecret, sizeof handshakeSecret);
  SecureZero(clientHandshakeSecret, sizeof clientHandshakeSecret);
  SecureZero(serverHandshakeSecret, sizeof serverHandshakeSecret);
  SecureZero(masterSecret, sizeof masterSecret);
  // The buffers wipe themselves as they are freed.
}

ZTlsClient::~ZTlsClient() {
  // Close comes first because its close_notify is sealed with the write key that WipeSecrets
  // clears. After an earlier Close, the closing flag keeps a second alert from being sent.
  Close();
  WipeSecrets();
}

bool ZTlsClient::BeginHandshakeState() {
  // Ending the previous state first keeps one attempt's key shares and transcript out of the next,
  // and avoids leaking the old object. If the allocation then fails, hs stays null.
  EndHandshakeState();
  hs = new (std::nothrow) ZTlsHandshakeState();
  return hs != nullptr;
}

void ZTlsClient::EndHandshakeState() {
  // The destructor of the state does the wiping. Deleting null does nothing, so this may run when
  // no handshake is active, as it does from WipeSecrets after a finished one.
  delete hs;
  hs = nullptr;
}

int ZTlsClient::TransportRecv(uint8_t* buffer, int length, uint32_t timeoutMs) {
  if (ioDouble.recv) return ioDouble.recv(ioDouble.user, buffer, length, timeoutMs);
  // With neither a double nor a socket the answer is a negative code, which RecvAtLeast handles
  // like any failed receive.
  if (!socket) return -10;
  return socket->Recv(buffer, length, timeoutMs);
}

int ZTlsClient::TransportSend(const uint8_t* data, int length) {
  if (ioDouble.send) return ioDouble.send(ioDouble.user, data, length);
  if (!socket) return -10;
  return socket->Send(data, length);
}

// The time-out applies to each receive, not to the whole wait, so a slow peer can stretch it.
// *result is written only when a receive returns 0 or below; a failed Reserve or an oversized
// answer leaves it as the caller set it.
bool ZTlsClient::RecvAtLeast(size_t needed, uint32_t timeoutMs, int* result) {
  ZTlsBuffer& b = receiveBuffer;
  while (b.fill < needed) {
    // Room is made for the larger of the need and one more piece. With fill 0 and needed 5, want
    // is 2048 and up to 2048 bytes are read; with fill 5 and needed 16401, want is 16401 and the
    // read asks for the missing 16396.
    size_t want = needed > b.fill + kTlsRecvPiece ? needed : b.fill + kTlsRecvPiece;
    if (!b.Reserve(want)) return false;
    // One read takes the rest of the record (or a 2048-byte piece, which may
    // already hold the next header), never more than the room left. Here
    // needed > fill and capacity >= want > fill.
    size_t room = b.capacity - b.fill;
    size_t piece = needed - b.fill > kTlsRecvPiece ? needed - b.fill : kTlsRecvPiece;
    if (piece > room) piece = room;
    int got = TransportRecv(b.data + b.fill, static_cast<int>(piece), timeoutMs);
    if (got <= 0) {
      if (result) *result = got;
      return false;
    }
    // A transport never returns more than it was asked for; one that does
    // is a failed receive, not a buffer overrun.
    if (static_cast<size_t>(got) > piece) return false;
    b.fill += static_cast<size_t>(got);
  }
  return true;
}

void ZTlsClient::ConsumeReceived(size_t n) { receiveBuffer.Consume(n); }

int ZTlsClient::WriteRecord(const uint8_t* data, size_t length) {
  if (!connected || !HasTransport() || closing) return -1;
  if (!data || length < 1 || length > kTlsMaxPlaintext) return -1;
  // The two overheads are added together, so the room suffices for a record of either protocol
  // version.
  if (!sendScratch.Reserve(length + kTls13RecordOverhead + kTls12GcmOverhead)) {
    Fail(kTlsAlertNone, "out of memory");
    return -1;
  }
  size_t recordLength = 0;
  if (!writeState.Seal(kTlsContentApplicationData, data, length, sendScratch.data, &recordLength)) {
    // A failed Seal leaves the sequence where it was, so looking at it afterwards still tells
    // exhaustion from other causes.
    Fail(kTlsAlertNone, TlsSequenceUsable(writeState.Sequence()) ? "a record could not be sealed"
                                                                 : "the write sequence numbers are exhausted");
    return -1;
  }
  int sent = TransportSend(sendScratch.data, static_cast<int>(recordLength));
  // Success reports the plaintext length, not the larger record length, because Write compares it
  // with the piece it passed in.
  if (sent >= 0 && static_cast<size_t>(sent) == recordLength) return static_cast<int>(length);
  // A short send counts as a failure too and is noted as -1: part of a record is of no use to the
  // peer, and sealing has already moved the sequence on.
  NoteTransportEnd(sent < 0 ? sent : -1, true);
  return -1;
}

int ZTlsClient::Write(const uint8_t* data, int length) {
  if (!data || length < 1 || !connected || !HasTransport() || closing) return -1;
  int sent = 0;
  // Each piece becomes its own record. With a 16384-byte limit, 40000 bytes go out as 16384, 16384
  // and 7232; if the third fails, the caller gets 32768 and must not resend those bytes.
  while (sent < length) {
    int piece = length - sent < kTlsMaxPlaintext ? length - sent : kTlsMaxPlaintext;
    if (WriteRecord(data + sent, piece) != piece) break;
    sent += piece;
  }
  if (sent == length) return length;
  return sent > 0 ? sent : -1;
}

void ZTlsClient::DropSocket() {
  if (socket) {
    // The client owns the socket, so it is closed and then deleted. Clearing the pointer makes
    // HasTransport and later calls see that it is gone.
    socket->Close();
    delete socket;
    socket = nullptr;
  }
}

void ZTlsClient::WipeSecrets() {
  writeState.Wipe();
  readState.Wipe();
  SecureZero(resumptionSecret, sizeof resumptionSecret);
  EndHandshakeState();
}

void ZTlsClient::Close() {
  bool wasClosing = closing;
  // Set before anything is sent, so that Write and WriteRecord refuse new data from here on; the
  // old value tells whether this is the first call.
  closing = true;
  if (socket || ioDouble.send) {
    if (connected && !wasClosing && writeState.IsSet()) {
      // Level 1 is a warning, the level close_notify carries; Fail uses 2 for fatal alerts.
      static const uint8_t kCloseNotify[2] = {1, kTlsAlertCloseNotify};
      uint8_t record[2 + kTls13RecordOverhead + kTls12GcmOverhead];
      size_t recordLength = 0;
      if (writeState.Seal(kTlsContentAlert, kCloseNotify, 2, record, &recordLength)) {
        if (socket) {
          socket->SendOrQueue(record, static_cast<int>(recordLength));
        } else {
          ioDouble.send(ioDouble.user, record, static_cast<int>(recordLength));
        }
      }
    }
    DropSocket();
    // Clearing the double as well leaves the connection without any transport, so later reads and
    // writes are refused.
    ioDouble = ZTlsIoDouble();
  }
  WipeSecrets();
  pendingHandshake.Wipe();
  plaintext.Wipe();
  receiveBuffer.Wipe();
  plaintextPos = 0;
  plaintextLength = 0;
}

// Deliberately narrow: errorText, peerAlert and versionRefused survive, so the reason for the
// failure and the choice of a TLS 1.2 fallback can still be read afterwards.
void ZTlsClient::ResetHandshake() {
  alertSent = false;
  ocspStatus = -1;
  resumptionReady = false;
  pskOffered = false;
  pskAccepted = false;
  certificateRequested = false;
  serverCertificatePresented = false;
  WipeSecrets();
  receiveBuffer.Wipe();
  pendingHandshake.Wipe();
  plaintext.Wipe();
  plaintextPos = 0;
  plaintextLength = 0;
  tls12 = false;
}

// Returns string literals, which callers need not free. The bare numbers are alerts for which the
// header defines no constant; -1, used for a malformed alert, gives "unknown".
const char* TlsAlertName(int description) {
  switch (description) {
    case kTlsAlertCloseNotify: return "close_notify";
    case kTlsAlertUnexpectedMessage: return "unexpected_message";
    case kTlsAlertBadRecordMac: return "bad_record_mac";
    case kTlsAlertRecordOverflow: return "record_overflow";
    case kTlsAlertHandshakeFailure: return "handshake_failure";
    case kTlsAlertBadCertificate: return "bad_certificate";
    case kTlsAlertUnsupportedCertificate: return "unsupported_certificate";
    case kTlsAlertCertificateRevoked: return "certificate_revoked";
    case kTlsAlertCertificateExpired: return "certificate_expired";
    case kTlsAlertCertificateUnknown: return "certificate_unknown";
    case kTlsAlertIllegalParameter: return "illegal_parameter";
    case kTlsAlertUnknownCa: return "unknown_ca";
    case 49: return "access_denied";
    case kTlsAlertDecodeError: return "decode_error";
    case kTlsAlertDecryptError: return "decrypt_error";
    case kTlsAlertProtocolVersion: return "protocol_version";
    case kTlsAlertInsufficientSecurity: return "insufficient_security";
    case kTlsAlertInternalError: return "internal_error";
    case kTlsAlertInappropriateFallback: return "inappropriate_fallback";
    case kTlsAlertUserCanceled: return "user_canceled";
    case kTlsAlertMissingExtension: return "missing_extension";
    case kTlsAlertUnsupportedExtension: return "unsupported_extension";
    case 112: return "unrecognized_name";
    case kTlsAlertBadCertificateStatusResponse: return "bad_certificate_status_response";
    case 115: return "unknown_psk_identity";
    case 116: return "certificate_required";
    case kTlsAlertNoApplicationProtocol: return "no_application_protocol";
    default: return "unknown";
  }
}

bool TlsRandomHasDowngradeMarker(const uint8_t* random32) {
  if (!random32) return false;
  const uint8_t* tail = random32 + 24;
  // The marker fills bytes 24 to 31 of the random. Its first seven bytes are fixed and the eighth
  // names the version, 1 for TLS 1.2 and 0 for TLS 1.1 or below, so it is tested apart.
  return memcmp(tail, kTlsDowngradeMarker, 7) == 0 && (tail[7] == 0x01 || tail[7] == 0x00);
}

bool ZTlsClient::Fail(int alert, const char* check) {
  // The first reason is the most telling, so later ones do not overwrite it; only a time-out's
  // text gives way.
  if (errorText.IsEmpty() || errorTextTransient) {
    errorTextTransient = false;
    ZString text;
    if (alert >= 0) {
      text = "TLS alert ";
      text.AppendCStr(TlsAlertName(alert));
      text.AppendCStr(" sent: ");
    }
    text.AppendCStr(check);
    errorText = text;
  }
  if (alert < 0 || alertSent || !HasTransport()) return false;
  // Set before sealing and sending, so an alert that cannot be sent is not tried again by a later
  // failure.
  alertSent = true;
  const uint8_t body[2] = {2, static_cast<uint8_t>(alert)};
  uint8_t record[2 + kTls13RecordOverhead + kTls12GcmOverhead];
  size_t recordLength = 0;
  if (writeState.IsSet()) {
    if (!writeState.Seal(kTlsContentAlert, body, 2, record, &recordLength)) return false;
  } else {
    // Without a write key the alert goes out in plain: type, version 3.3, a length of 2, then
    // level and description. For decode_error the body is 2, 50.
    record[0] = kTlsContentAlert;
    record[1] = 0x03;
    record[2] = 0x03;
    tlsbytes::Put16(record + 3, 2);
    memcpy(record + kTlsRecordHeaderLength, body, 2);
    recordLength = kTlsRecordHeaderLength + 2;
  }
  // The result is ignored, since the connection is failing anyway and errorText already holds the
  // cause.
  TransportSend(record, static_cast<int>(recordLength));
  SecureZero(record, sizeof record);
  return false;
}

bool ZTlsClient::PeerAlert(const uint8_t* content, int length, bool beforeServerHello) {
  // An alert is exactly two bytes, level then description. Any other length gives -1, which
  // matches no alert and so cannot set versionRefused.
  int description = length == 2 ? content[1] : -1;
  peerAlert = description;
  // Nothing is sent back: the server has already ended the connection.
  alertSent = true;
  // Before a ServerHello, handshake_failure may be how a server turns down an unknown version;
  // later it concerns other parameters and does not open the way to the fallback.
  if (description == kTlsAlertProtocolVersion ||
      (beforeServerHello && description == kTlsAlertHandshakeFailure))
    versionRefused = true;
  if (errorText.IsEmpty()) {
    if (description < 0) {
      errorText = "the server sent a malformed alert";
    } else {
      // The description comes from one byte, so three digits are enough, and AppendN takes the
      // count, so no ending zero is needed. 112 gives 1, 11 % 10 = 1 and 2; 40 skips the hundreds.
      char number[4];
      int n = 0;
      if (description >= 100) number[n++] = static_cast<char>('0' + description / 100);
      if (description >= 10) number[n++] = static_cast<char>('0' + description / 10 % 10);
      number[n++] = static_cast<char>('0' + description % 10);
      ZString text("the server sent TLS alert ");
      text.AppendCStr(TlsAlertName(description));
      text.AppendCStr(" (");
      text.AppendN(number, n);
      text.AppendCStr(")");
      errorText = text;
    }
  }
  return false;
}

// The default covers failed authentication and malformed records alike, so the peer cannot tell
// from the alert which of them occurred.
uint8_t TlsAlertForOpenRefusal(ZTlsOpenRefusal why) {
  switch (why) {
    case ZTlsOpenRefusal::kOverflow: return kTlsAlertRecordOverflow;
    case ZTlsOpenRefusal::kNoContentType:
    case ZTlsOpenRefusal::kContentType: return kTlsAlertUnexpectedMessage;
    case ZTlsOpenRefusal::kResources: return kTlsAlertInternalError;
    default: return kTlsAlertBadRecordMac;
  }
}

const char* TlsOpenRefusalText(ZTlsOpenRefusal why) {
  switch (why) {
    case ZTlsOpenRefusal::kOverflow: return "a record whose plaintext exceeds 16384 bytes";
    case ZTlsOpenRefusal::kNoContentType: return "a record whose plaintext has no content type";
    case ZTlsOpenRefusal::kContentType: return "a record of an unknown inner content type";
    case ZTlsOpenRefusal::kResources: return "out of memory while opening a record";
    default: return "a record does not decrypt";
  }
}

bool ZTlsClient::FailOpen(ZTlsOpenRefusal why, const char* where) {
  ZString check(TlsOpenRefusalText(why));
  // The suffix is joined on as it stands, so where must bring its own leading space.
  if (where) check.AppendCStr(where);
  return Fail(TlsAlertForOpenRefusal(why), check.Data());
}

void ZTlsClient::NoteTransportEnd(int result, bool sending) {
  if (!errorText.IsEmpty() && !errorTextTransient) return;
  errorTextTransient = false;
  // Sending is tested first, so a -2 from a send is reported as a lasting failure and not as a
  // time-out.
  if (sending) {
    errorText = "sending to the server failed";
  } else if (result == 0) {
    errorText = "the server ended the connection without close_notify";
  } else if (result == -2) {
    errorText = "no data from the server before the time-out";
    // Marks the text as replaceable, because a read may be tried again after a time-out. Returning
    // here also leaves the code off the text.
    errorTextTransient = true;
    return;
  } else {
    errorText = "reading from the server failed";
  }
  if (result < 0) {
    errorText.AppendCStr(" (");
    // The temporary string lives until the end of this statement, long enough for its characters
    // to be appended.
    errorText.AppendCStr(ZString::FromInt32(result).Data());
    errorText.AppendCStr(")");
  }
}

void ZTlsClient::Progress(int32_t step, int64_t value) {
  if (progressCallback) progressCallback(step, value, progressUserData);
}

// Knows the TLS 1.3 suites only, so a TLS 1.2 suite also yields the empty string; the result is
// not null and can be appended directly.
const char* TlsSuiteName(uint16_t s) {
  switch (s) {
    case kTlsSuiteAes128GcmSha256: return "TLS_AES_128_GCM_SHA256";
    case kTlsSuiteAes256GcmSha384: return "TLS_AES_256_GCM_SHA384";
    case kTlsSuiteChaCha20Poly1305Sha256: return "TLS_CHACHA20_POLY1305_SHA256";
    default: return "";
  }
}

}  // namespace zulvar
