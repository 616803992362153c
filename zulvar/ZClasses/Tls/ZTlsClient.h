// ZTlsClient: one client-side TLS 1.3 connection over one ZAsyncSocket.
//
// The owner constructs it on an event loop with its configuration, connects
// (Connect / ConnectTo, inside a coroutine of that loop's scheduler), then
// Write / Read, Close and destroys it.
// Every operation that does I/O must run in a coroutine: the socket waits by
// yielding it.
//
// Its options come from a ZTlsConfig given at construction. Its state is
// private; tests reach it through ZTlsClientTestAccess
// (ZTlsClientTestAccess.h). Secret buffers are wiped by Close,
// ResetHandshake and the destructor.
//
// Transfer error numbers (errorCode): 0 none, 6 host not resolved, 7 connect
// or I/O failure, 28 time-out, 35 handshake failed, 45 local bind failed,
// 60 certificate or CertificateVerify refused (or a revoked staple),
// 90 public-key pin mismatch, 91 good certificate status required.
#pragma once

#include <cstdint>

#include "ZClasses/Core/ZString.h"
#include "ZClasses/Tls/ZTlsBuffer.h"
#include "ZClasses/Tls/ZTlsCipherState.h"
#include "ZClasses/Tls/ZTlsClientCertificate.h"
#include "ZClasses/Tls/ZTlsConfig.h"
#include "ZClasses/X509/ZCertStore.h"

namespace zulvar {

class ZEventLoop;
class ZAsyncSocket;
class ZTlsSessionCache;
struct ZTls12Run;
struct ZTls13Run;
struct ZTlsSpan;

constexpr int kTlsErrorNone = 0;
constexpr int kTlsErrorHandshake = 35;
constexpr int kTlsErrorCertificate = 60;
constexpr int kTlsErrorPin = 90;
constexpr int kTlsErrorStatus = 91;

// Alert descriptions (RFC 8446 6, RFC 7507).
constexpr uint8_t kTlsAlertCloseNotify = 0;
constexpr uint8_t kTlsAlertUnexpectedMessage = 10;
constexpr uint8_t kTlsAlertBadRecordMac = 20;
constexpr uint8_t kTlsAlertRecordOverflow = 22;
constexpr uint8_t kTlsAlertHandshakeFailure = 40;
constexpr uint8_t kTlsAlertBadCertificate = 42;
constexpr uint8_t kTlsAlertUnsupportedCertificate = 43;
constexpr uint8_t kTlsAlertCertificateRevoked = 44;
constexpr uint8_t kTlsAlertCertificateExpired = 45;
constexpr uint8_t kTlsAlertCertificateUnknown = 46;
constexpr uint8_t kTlsAlertIllegalParameter = 47;
constexpr uint8_t kTlsAlertUnknownCa = 48;
constexpr uint8_t kTlsAlertDecodeError = 50;
constexpr uint8_t kTlsAlertDecryptError = 51;
constexpr uint8_t kTlsAlertProtocolVersion = 70;
constexpr uint8_t kTlsAlertInsufficientSecurity = 71;
constexpr uint8_t kTlsAlertInternalError = 80;
constexpr uint8_t kTlsAlertInappropriateFallback = 86;
constexpr uint8_t kTlsAlertUserCanceled = 90;
constexpr uint8_t kTlsAlertMissingExtension = 109;
constexpr uint8_t kTlsAlertUnsupportedExtension = 110;
constexpr uint8_t kTlsAlertBadCertificateStatusResponse = 113;
constexpr uint8_t kTlsAlertNoApplicationProtocol = 120;
// "no alert": the failure is the transport's, nothing can be told to the peer.
constexpr int kTlsAlertNone = -1;

// The alert's RFC name ("decode_error"), or "unknown" for another value.
const char* TlsAlertName(int description);

// The alert a refused certificate chain sends (RFC 8446 6.2):
// certificate_expired for dates, unknown_ca when no anchor was reached,
// unsupported_certificate for a key or use the client does not take,
// bad_certificate for the rest.
uint8_t TlsAlertForCertFailure(ZCertFailure failure);

// The alert a record the reader refused sends (RFC 8446 5.2, 5.4; RFC 5246
// 7.2.2): record_overflow for a content over 2^14 bytes, unexpected_message
// for an inner plaintext without a type or with an unknown one,
// bad_record_mac for the rest; and the text naming the check.
uint8_t TlsAlertForOpenRefusal(ZTlsOpenRefusal why);
const char* TlsOpenRefusalText(ZTlsOpenRefusal why);

// The last 8 bytes of a TLS 1.3 server's random when it negotiates TLS 1.2
// (RFC 8446 4.1.3); the last byte is 0 for TLS 1.1 and below.
constexpr uint8_t kTlsDowngradeMarker[8] = {0x44, 0x4F, 0x57, 0x4E, 0x47, 0x52, 0x44, 0x01};
bool TlsRandomHasDowngradeMarker(const uint8_t* random32);

// Read results besides byte counts.
constexpr int kTlsReadFatal = -51;

constexpr uint16_t kTlsGroupX25519MlKem768 = 0x11EC;
constexpr uint16_t kTlsGroupX25519 = 0x001D;
constexpr uint16_t kTlsGroupSecp256r1 = 0x0017;

constexpr int kTlsMaxSecret = 48;

// Caps on what a server may make the client buffer.
constexpr int kTlsServerHelloMaxBytes = 0x10000;
constexpr int kTlsServerHelloMaxRecords = 512;
constexpr int kTlsFlightMaxBytes = 0x100000;
constexpr int kTlsFlightMaxRecords = 4096;
constexpr int kTlsPendingMaxBytes = 0x100000;
constexpr int kTlsPostHandshakeMaxMessage = 0xFFFFC;
// The socket is read in pieces of at most this many bytes.
constexpr int kTlsRecvPiece = 2048;
// TLS 1.2: records, the server's handshake messages, signatures and signed
// parameters, certificates.
constexpr int kTls12MaxRecord = 0x4800;
// An HTTP proxy's reply head, and the CONNECT request.
constexpr int kProxyReplyMax = 1024;
constexpr int kTls12MaxMessages = 0x100000;
constexpr int kTls12MaxSignature = 600;
constexpr int kTls12MaxParams = 256;
constexpr int kTls12MaxCertificates = 16;

// A transport in place of the socket (tests and fuzzing): recv returns bytes,
// 0 at end of stream or a negative code; send returns the length or a
// negative code.
struct ZTlsIoDouble {
  int (*recv)(void* user, uint8_t* buffer, int length, uint32_t timeoutMs) = nullptr;
  int (*send)(void* user, const uint8_t* data, int length) = nullptr;
  void* user = nullptr;
};

// The steps of the TLS 1.3 handshake, in order; the flight's messages that
// are absent (CertificateRequest, Certificate, CertificateVerify) are
// skipped.
enum class ZTls13State : uint8_t {
  kSendClientHello,
  kReceiveServerHello,
  kReceiveServerFlight,
  kEncryptedExtensions,
  kCertificateRequest,
  kServerCertificate,
  kCertificateVerify,
  kServerFinished,
  kVerifyServer,
  kSendClientFlight,
  kDone,
};

// Handshake progress, as codes: the step reached and a number that goes
// with it (the owner words them). kTlsStepFailed carries the step that
// failed (ClientHelloSent to Verified).
enum ZTlsStep : int32_t {
  kTlsStepClientHelloSent = 1,  // value 0
  kTlsStepServerHello = 2,      // value: the suite
  kTlsStepServerFlight = 3,     // value: 1 when a protocol was negotiated (ALPN)
  kTlsStepCertificate = 4,      // value: the Certificate message's length, 0 for none
  kTlsStepVerified = 5,         // value 0
  kTlsStepDone = 6,             // value 0
  kTlsStepFailed = 8,           // value: the step that failed
};
using ZTlsProgressFn = void (*)(int32_t step, int64_t value, uint64_t userData);

// What only the handshake needs: the transcript's messages, the private
// halves of the key shares, the offered PSK and the handshake secrets.
// Created when a handshake starts; wiped and freed once it has finished or
// failed, so that a connection then holds only its traffic keys (in its
// cipher states) and the resumption secret.
struct ZTlsHandshakeState {
  ZTlsBuffer clientHello;
  ZTlsBuffer serverHello;
  ZTlsBuffer encryptedExtensions;
  ZTlsBuffer certificateRequest;  // header included, empty when none
  ZTlsBuffer serverCertificate;
  ZTlsBuffer serverCertificateVerify;
  ZTlsBuffer serverFinished;
  ZTlsBuffer clientCertificateMessage;
  ZTlsBuffer clientCertificateVerify;
  uint8_t x25519Private[32] = {};
  uint8_t p256Private[32] = {};
  uint8_t* mlkemDecapsKey = nullptr;  // 2400 bytes, allocated when the hybrid share is made
  bool hybridShareReady = false;
  uint8_t offeredPsk[kTlsMaxSecret] = {};
  int32_t offeredPskLength = 0;
  uint8_t handshakeSecret[kTlsMaxSecret] = {};
  uint8_t clientHandshakeSecret[kTlsMaxSecret] = {};
  uint8_t serverHandshakeSecret[kTlsMaxSecret] = {};
  uint8_t masterSecret[kTlsMaxSecret] = {};

  ZTlsHandshakeState() = default;
  ~ZTlsHandshakeState();
  ZTlsHandshakeState(const ZTlsHandshakeState&) = delete;
  ZTlsHandshakeState& operator=(const ZTlsHandshakeState&) = delete;
};

class ZTlsClient {
 public:
  // The configuration is kept by reference: it must outlive the client (see
  // ZTlsConfig).
  explicit ZTlsClient(ZEventLoop* loop, const ZTlsConfig& config = ZTlsConfig::Defaults());
  ~ZTlsClient();
  ZTlsClient(const ZTlsClient&) = delete;
  ZTlsClient& operator=(const ZTlsClient&) = delete;

  // The negotiated ALPN protocol, empty when none.
  const ZString& GetAlpn() const { return negotiatedAlpn; }

  // Connecting (coroutine). True when the handshake completed; else
  // errorCode says why, no socket is left and the handshake state is reset.
  bool Connect(const char* host, uint16_t port, uint32_t timeoutMs);
  bool ConnectTo(const char* connectHost, uint16_t port, const char* serverName,
                 uint32_t timeoutMs);
  // Through an HTTP CONNECT proxy (authorization: the Proxy-Authorization
  // value or null) or a SOCKS proxy; TLS 1.3 only (no fallback). A target
  // host with a byte below 0x21 or 0x7F, or an authorization value with a
  // control byte other than TAB, is refused before any connection.
  bool ConnectViaHttpProxy(const char* targetHost, uint16_t targetPort, const char* proxyHost,
                           uint16_t proxyPort, const char* authorization, uint32_t timeoutMs);
  bool ConnectViaSocks4(const char* targetHost, uint16_t targetPort, const char* proxyHost,
                        uint16_t proxyPort, const char* userId, bool remoteResolution,
                        uint32_t timeoutMs);
  bool ConnectViaSocks5(const char* targetHost, uint16_t targetPort, const char* proxyHost,
                        uint16_t proxyPort, const char* user, const char* password,
                        uint32_t timeoutMs);

  // Data (coroutine). Read: bytes (at most one record's plaintext), 0 after
  // close_notify, -51 after a fatal alert or protocol violation, the socket's
  // negative code, else -1. Write: the length, the bytes sent before a
  // failure when positive, else -1.
  int Read(uint8_t* buffer, int length, uint32_t timeoutMs);
  int Write(const uint8_t* data, int length);
  // Sends close_notify once (never waits) and drops the transport; wipes
  // every secret. Safe to call again.
  void Close();

  // After a failed connect: the transfer error number (see above), and the
  // reason - the alert sent or received and the check. After a connect that
  // succeeded the text is empty until Read or Write fails; it then names the
  // alert sent or received and the check, or the transport's end (the
  // stream ended without close_notify, a time-out, an I/O error).
  int32_t ErrorCode() const { return errorCode; }
  const ZString& ErrorText() const { return errorText; }
  // After a connect whose TCP step failed: the socket's I/O code (ZIoCode,
  // kIoRefused for a refused connection), else 0.
  int32_t ConnectIoError() const { return connectIoError; }
  // The times of the last connect: name resolution, TCP connect.
  uint32_t DnsMs() const { return dnsMs; }
  int32_t ConnectMs() const { return connectMs; }
  // The socket under the connection (null without one), for an owner's
  // watchdog that closes it to end a request past its deadline.
  ZAsyncSocket* TransportSocket() const { return socket; }
  // Handshake progress reports (see ZTlsStep); null for none.
  void SetProgressCallback(ZTlsProgressFn callback, uint64_t userData) {
    progressCallback = callback;
    progressUserData = userData;
  }

 private:
  // Tests and fuzz targets reach the internals through this one friend.
  friend struct ZTlsClientTestAccess;

  bool HandshakeThroughTunnel(const char* targetHost, uint32_t timeoutMs);
  // The TLS 1.3 handshake on an open transport (coroutine).
  bool Handshake13(const char* serverName, uint32_t timeoutMs);
  // The TLS 1.2 handshake on an open transport (coroutine): the fallback
  // after a TLS 1.3 attempt the server refused for its version. fallback
  // adds TLS_FALLBACK_SCSV (RFC 7507) to the ClientHello.
  bool Handshake12(const char* serverName, uint32_t timeoutMs, bool fallback = true);
  // The steps of Handshake12, in order, over the state of one run.
  bool Tls12SendClientHello(ZTls12Run& r, const char* serverName, bool fallback);
  // ServerHello, Certificate, ServerKeyExchange, CertificateRequest (may be
  // absent), ServerHelloDone, in this order and nothing after.
  bool Tls12ReceiveServerFlight(ZTls12Run& r, uint32_t timeoutMs);
  // One message of that flight, to its step if it is the one expected.
  bool Tls12TakeServerMessage(ZTls12Run& r, uint8_t type, const uint8_t* body, int length);
  bool Tls12ReadServerHello(ZTls12Run& r, const uint8_t* body, int length);
  bool Tls12ReadCertificate(ZTls12Run& r, const uint8_t* body, int length);
  bool Tls12ReadServerKeyExchange(ZTls12Run& r, const uint8_t* body, int length);
  bool Tls12ReadCertificateRequest(ZTls12Run& r, const uint8_t* body, int length);
  // The pin, the key-exchange signature, the chain and the status rule.
  bool Tls12CheckServer(ZTls12Run& r, const char* serverName);
  // ECDHE, the master secret and the record keys.
  bool Tls12KeyExchange(ZTls12Run& r);
  // Certificate (when asked), ClientKeyExchange, CertificateVerify (with a
  // certificate), ChangeCipherSpec, Finished.
  bool Tls12SendClientFlight(ZTls12Run& r);
  bool Tls12ReceiveServerFinished(ZTls12Run& r, uint32_t timeoutMs);
  bool SendPlainRecord(uint8_t type, const uint8_t* data, size_t length);
  int ReadTls12(uint8_t* buffer, int length, uint32_t timeoutMs);
  // The TLS 1.2 checks of the server's certificate list (after the pin and
  // the ServerKeyExchange signature): host, validity, keys, anchors, platform.
  bool VerifyTls12Chain(const char* serverName, const uint8_t* certificateBody, int length,
                        const uint8_t* leaf, int leafLength);
  // The verification policy, after the server flight.
  bool VerifyServer(const char* serverName);
  // Its parts: the CertificateVerify signature by the leaf's key (the
  // scheme, and the Ed25519 key when that signed); the chain, host, dates
  // and anchors (not under skipVerify); the stapled OCSP status.
  bool VerifyCertificateVerify(const uint8_t* leaf, int leafLength, uint16_t* scheme,
                               bool* ed25519Leaf, uint8_t* edKey32);
  bool VerifyServerChain(const char* serverName, const uint8_t* certificateBody, int length,
                         const uint8_t* leaf, int leafLength, bool ed25519Leaf,
                         const uint8_t* edKey32);
  bool CheckStapledStatus(const uint8_t* certificateBody, int length, const uint8_t* leaf,
                          int leafLength);
  // May the leaf's key make the server's handshake signature under scheme
  // (keyUsage, RSA size)? Else refused as RefuseCertificate does.
  bool CheckServerKeyUse(const uint8_t* leaf, int leafLength, uint16_t scheme);
  // Refuses the server's certificate: errorCode 60, the alert sent (Fail)
  // and the check named in the error text; false.
  bool RefuseServer(int alert, const char* check);
  // RefuseServer with the chain check's alert and text.
  bool RefuseCertificate(ZCertFailure why);
  bool MatchPinString(const uint8_t* leaf, int length) const;

  // Internals shared by the handshake and the data path.
  bool SendClientHello(const char* serverName);
  bool ReceiveServerHello(uint32_t timeoutMs);
  // The ServerHello body's shape and choices (version, suite, group), each
  // refusal with its alert; a TLS 1.2 answer sets versionRefused unless its
  // random carries the downgrade marker.
  bool CheckServerHello(const uint8_t* body, int length);
  // One step of the TLS 1.3 handshake (its state in r), moving r to the
  // next; false when the handshake failed.
  bool Tls13Step(ZTls13Run& r);
  // The steps of the server's flight: its records, read and decrypted up to
  // the Finished and split into messages, then one step per message.
  bool Tls13FlightStep(ZTls13Run& r);
  bool ReceiveServerFlight(ZTls13Run& r);
  bool ReadCertificateRequest(const ZTlsSpan& message);
  bool ReadServerCertificate(const ZTlsSpan& message);
  bool ReadCertificateVerify(const ZTlsSpan& message);
  // The Finished against the transcript; what follows it is kept for Read.
  bool ReadServerFinished(ZTls13Run& r);
  // EncryptedExtensions' body: exact, no type twice, an ALPN reply only to
  // an offer and naming an offered protocol.
  bool ReadEncryptedExtensions(const uint8_t* body, int length);
  // The client's Certificate and CertificateVerify when the server asked
  // for one (an empty Certificate when no configured key fits), into hs.
  bool MakeClientCertificateMessages();
  bool SendClientFlight();
  // A NewSessionTicket: false (decode_error sent) when malformed; kept in
  // the session cache when there is one and the server was verified.
  bool HandleNewSessionTicket(const uint8_t* message, int length);
  // Takes every complete post-handshake message from pendingHandshake: 0,
  // or -51 for one too long, of a type not handled, or a failed KeyUpdate.
  int ProcessPendingHandshake();
  bool HandleKeyUpdate(const uint8_t* body, int length);
  int WriteRecord(const uint8_t* data, size_t length);
  void ResetHandshake();
  // Buffers at least needed bytes in receiveBuffer; *result gets the
  // receive's result when it ends the wait (0 or below).
  bool RecvAtLeast(size_t needed, uint32_t timeoutMs, int* result);
  // Drops n bytes from the front of receiveBuffer.
  void ConsumeReceived(size_t n);
  bool HasTransport() const { return socket != nullptr || ioDouble.recv != nullptr; }
  int TransportRecv(uint8_t* buffer, int length, uint32_t timeoutMs);
  int TransportSend(const uint8_t* data, int length);
  void DropSocket();
  // A fresh socket on loop, bound as configured, as socket.
  ZAsyncSocket* NewSocket();
  // After its connect: on success the socket is set to no-delay; on failure
  // errorCode takes the socket's error and the socket is dropped.
  bool SocketConnected(bool ok);
  // Copies what fits of the n plaintext bytes into buffer and keeps the rest
  // for the next Read (else wipes them); the bytes copied.
  int DeliverPlaintext(uint8_t* buffer, int length, size_t n);
  void Progress(int32_t step, int64_t value);
  void WipeSecrets();
  // A fresh handshake state (the previous one freed); false when it cannot
  // be allocated.
  bool BeginHandshakeState();
  // Wipes and frees the handshake state.
  void EndHandshakeState();
  // A fatal failure of the handshake or the record layer: sends the alert
  // (once per connection, under writeState when it is set, else in plain;
  // nothing for kTlsAlertNone), keeps the first reason as the error text
  // ("TLS alert decode_error sent: <check>") and returns false.
  bool Fail(int alert, const char* check);
  // A fatal alert received from the server: noted (versionRefused for
  // protocol_version and, before any ServerHello, handshake_failure), the
  // error text names it; returns false.
  bool PeerAlert(const uint8_t* content, int length, bool beforeServerHello);
  // A record Open refused: the alert its cause calls for (Fail); false.
  bool FailOpen(ZTlsOpenRefusal why, const char* where);
  // After the handshake, a receive that ended the wait without a record
  // (result 0 or below) or a failed send: the error text says so. A
  // time-out leaves the connection usable, so its text gives way to the
  // next failure's.
  void NoteTransportEnd(int result, bool sending);
  // Read's answer to such a receive: its negative code, or -1 for 0.
  int TransportEnded(int result);
  // After the handshake: receives one whole record of at most maxLength
  // bytes into the receive buffer, its type in *type and length in *length.
  // 0 when it is there; otherwise what Read returns (a record over the limit
  // or a ChangeCipherSpec is fatal, with the alert RFC 8446 names).
  int ReceiveRecord(size_t maxLength, uint32_t timeoutMs, uint8_t* type, size_t* length);
  // The handshake is over: connected, and the error text of any earlier
  // attempt dropped. True.
  bool MarkConnected();

  // The record.
  const ZTlsConfig& config;
  ZTlsProgressFn progressCallback = nullptr;
  uint64_t progressUserData = 0;
  ZEventLoop* loop;
  ZAsyncSocket* socket = nullptr;
  ZTlsIoDouble ioDouble;
  bool connected = false;
  bool tls13SuiteAgreed = false;
  int32_t errorCode = 0;
  int32_t connectIoError = 0;
  ZString errorText;
  // errorText holds a time-out, which a later failure's reason replaces.
  bool errorTextTransient = false;
  bool alertSent = false;
  // The fatal alert the server sent, or -1.
  int32_t peerAlert = -1;
  // The TLS 1.3 attempt ended with the server refusing the version: the
  // only case in which the TLS 1.2 fallback is tried.
  bool versionRefused = false;
  uint8_t resumptionSecret[kTlsMaxSecret] = {};
  bool resumptionReady = false;
  ZString serverName;
  uint16_t port = 0;
  bool pskOffered = false;
  bool pskAccepted = false;
  int32_t ocspStatus = -1;
  bool closing = false;
  bool tls12 = false;
  // Alive from the start of a handshake to its end (see ZTlsHandshakeState).
  ZTlsHandshakeState* hs = nullptr;
  // What the finished handshake saw: a CertificateRequest, a server
  // Certificate.
  bool certificateRequested = false;
  bool serverCertificatePresented = false;
  // The record protection of each direction: TLS 1.3 handshake keys, then
  // the application keys (KeyUpdate rotates them), or TLS 1.2's keys.
  ZTlsCipherState writeState;
  ZTlsCipherState readState;
  uint32_t dnsMs = 0;
  int32_t connectMs = 0;
  uint8_t clientRandom[32] = {};
  uint16_t suite = 0;
  int32_t hashLength = 32;
  int32_t keyLength = 16;
  ZTlsBuffer receiveBuffer;  // fill = receiveFill
  ZTlsBuffer pendingHandshake;
  ZTlsBuffer plaintext;
  ZTlsBuffer sendScratch;  // sealed outgoing records (ciphertext only)
  size_t plaintextPos = 0;     // below plaintextLength while bytes are kept
  size_t plaintextLength = 0;
  ZString negotiatedAlpn;
};

// What the server chose in its TLS 1.3 ServerHello.
struct ZTlsServerHelloChoice {
  uint16_t suite = 0;
  int32_t hashLength = 0;
};

// Reads the TLS 1.3 ServerHello against the ClientHello, the private key
// shares and (when resumes) the offered PSK of hs, and derives hs's
// handshake secrets (see the .cpp for the checks). The suite must be one of
// offeredSuites.
bool ProcessServerHello(ZTlsHandshakeState& hs, const uint8_t* serverHello, int serverHelloLength,
                        const uint16_t* offeredSuites, int offeredSuiteCount, bool resumes,
                        ZTlsServerHelloChoice* choice);

// Master secret and application traffic secrets from the handshake secret
// and H(ClientHello..server Finished).
bool DeriveApplicationSecrets(uint16_t suite, const uint8_t* handshakeSecret,
                              const uint8_t* transcriptHash, uint8_t* outMaster,
                              uint8_t* outClientSecret, uint8_t* outServerSecret);

// The transcript hash (SHA-384 when hashLength is 48, else SHA-256) over
// the stored messages parts[0..count), in order; null or empty parts add
// nothing.
void TranscriptHash(int hashLength, const ZTlsBuffer* const* parts, int count, uint8_t* out);

// A sequence number with every bit set is exhausted: nothing more is sealed
// or opened under that key.
inline bool TlsSequenceUsable(uint64_t sequence) { return sequence != ~uint64_t(0); }

// An HTTP proxy's CONNECT reply: the offset just past the first blank line
// (CR LF CR LF), or -1 while there is none; and whether the status line (up
// to the first CR LF, or all of it without one) is longer than 11 bytes,
// begins "HTTP/1.0 " or "HTTP/1.1 " and, after any further spaces, carries
// "200" ended by the line's end, a space or a TAB.
int ProxyReplyHeaderEnd(const char* reply, int length);
bool ProxyStatusLineIs200(const char* reply, int length);

// The suite's name, or "" for another value.
const char* TlsSuiteName(uint16_t suite);

// The current UTC time as 14 ASCII digits (YYYYMMDDHHMMSS) and a zero byte.
void UtcTimeText(uint8_t* out15);

}  // namespace zulvar
