// The client side of the TLS 1.3 full handshake (RFC 8446): ClientHello with
// up to three key shares, ServerHello, the encrypted server flight, the
// verification policy, the client flight; and the two post-handshake
// messages handled (NewSessionTicket, KeyUpdate).
//
// The transcript is kept as the stored messages and hashed again whenever a
// hash is needed.
#include <cstring>
#include <new>

#include "ZClasses/Crypto/PublicKey/ZMlKem.h"
#include "ZClasses/Crypto/PublicKey/ZNistCurves.h"
#include "ZClasses/Crypto/PublicKey/ZX25519.h"
#include "ZClasses/Crypto/ZSha256.h"
#include "ZClasses/Crypto/ZSha512.h"
#include "ZClasses/Platform/ZPlatformHeap.h"
#include "ZClasses/Platform/ZPlatformRandom.h"
#include "ZClasses/Platform/ZPlatformTime.h"
#include "ZClasses/Tls/ZTlsBytes.h"
#include "ZClasses/Tls/ZTlsClient.h"
#include "ZClasses/Tls/ZTlsClientCertificate.h"
#include "ZClasses/Tls/ZTlsCodec.h"
#include "ZClasses/Tls/ZTlsKeyLog.h"
#include "ZClasses/Tls/ZTlsKeySchedule.h"
#include "ZClasses/Tls/ZTlsRecord.h"
#include "ZClasses/Tls/ZTlsSessionCache.h"

namespace zulvar {

namespace {

using tlsbytes::Get16;
using tlsbytes::Get24;

// Signature schemes offered, in order of preference.
constexpr uint16_t kOfferedSchemes[] = {0x0403, 0x0804, 0x0807, 0x0503, 0x0805, 0x0603, 0x0806};
// Has to equal the number of entries in kOfferedSchemes: the ClientHello builders are given this
// count, while SchemeOffered walks the array itself. With a smaller count the client would accept
// a CertificateVerify scheme it never sent.
constexpr int kOfferedSchemeCount = 7;
// An uncompressed point: the format byte 0x04, then 32 bytes of X and 32 of Y, 1 + 32 + 32 = 65.
constexpr int kP256ShareLength = 65;
constexpr int kAlertLevelWarning = 1;
// A P-256 private key must lie between 1 and the group order minus 1, so 32 random bytes can, very
// rarely, be unusable. Handshake13 draws again up to this many times before it gives up.
constexpr int kMaxP256Attempts = 8;
constexpr int kAlpnExtensionCapacity = 64;
// ALPN, status_request and, with a ticket, psk_key_exchange_modes and
// pre_shared_key.
constexpr int kClientHelloExtrasCapacity = 4416;
// The size of the flight's scratch buffer. The same constant is used to reserve it and to zero it,
// so the two must stay in step.
constexpr int kDecryptBufferLength = kTls13MaxCiphertext;

// The pre_shared_key extension is the last of the ClientHello: its binder
// is the HMAC over the message up to the binders list length.
bool WriteBinder(uint8_t* message, int messageLength, int extensionLength, int bindersOffset,
                 const uint8_t* psk, int pskLength) {
  // The extension ends the message, so its start is found from the end. The position is that of
  // the 2-byte binders list length, where the hashed part stops; the binder follows 3 bytes later,
  // after that length and its own length byte. Example: a message of 500 bytes, an extension of
  // 100 and a bindersOffset of 67 give 465, and a 32-byte binder fills 468 to 499.
  int position = messageLength - extensionLength + bindersOffset - 2;
  // Keeps the write of the binder inside the message: the list length, the length byte and
  // pskLength bytes must fit behind the position.
  if (position <= 0 || position + 3 + pskLength > messageLength) return false;
  uint8_t early[kTlsMaxSecret], binderKey[kTlsMaxSecret], hash[kTlsMaxSecret];
  // The server has not chosen a suite yet, so the hash is picked by the PSK's own length: 32 bytes
  // or 48, the two lengths SendClientHello lets through.
  const ZTlsDigest& digest = TlsDigestOfLength(pskLength);
  digest.earlySecret(psk, pskLength, early);
  const uint8_t* partial[1] = {message};
  const int partialLength[1] = {position};
  digest.hashParts(partial, partialLength, 1, hash);
  // The binder is written straight into the message, over the place the extension builder left for
  // it. A failure at either step returns false, and SendClientHello then sends nothing.
  bool ok = digest.binderKey(early, binderKey) &&
            digest.binder(binderKey, hash, message + position + 3);
  SecureZero(early, sizeof early);
  SecureZero(binderKey, sizeof binderKey);
  SecureZero(hash, sizeof hash);
  return ok;
}

// Tells the plaintext alerts that are passed over from those that end the handshake. A
// close_notify is excepted because it ends the connection whatever its level. Example: the bytes
// 1, 112 are skipped; 1, 0 (close_notify), 2, 40 and an alert that is not exactly 2 bytes long go
// to PeerAlert.
bool IsSkippableWarning(const uint8_t* alert, int length) {
  return length == 2 && alert[0] == kAlertLevelWarning && alert[1] != kTlsAlertCloseNotify;
}

// A HelloRetryRequest has the message type and layout of a ServerHello and is told apart by this
// fixed random alone. CheckServerHello compares it once the version is known to be TLS 1.3.
constexpr uint8_t kHelloRetryRandom[32] = {
    0xCF, 0x21, 0xAD, 0x74, 0xE5, 0x9A, 0x61, 0x11, 0xBE, 0x1D, 0x8C, 0x02, 0x1E, 0x65, 0xB8, 0x91,
    0xC2, 0xA2, 0x11, 0x16, 0x7A, 0xBB, 0x8C, 0x5E, 0x07, 0x9E, 0x09, 0xE2, 0xC8, 0xA8, 0x33, 0x9C};

// The TLS 1.3 Certificate body the server sends: an empty request context
// and a list of entries (certificate, extensions) that fills the body
// exactly. 0, or the alert that refuses it.
int CheckServerCertificateShape(const uint8_t* body, int length) {
  tlsbytes::Cursor c(body, length);
  uint32_t contextLength = 0, listLength = 0;
  const uint8_t* list = nullptr;
  if (!c.U8(&contextLength)) return kTlsAlertDecodeError;
  // A length that can't be read is a decode error, but a context that is readable and not empty is
  // an illegal value: in the handshake itself the server has no request to echo.
  if (contextLength != 0) return kTlsAlertIllegalParameter;
  // The list must end where the body ends; a trailing byte is refused like a missing one.
  if (!c.U24(&listLength) || !c.Take(static_cast<int>(listLength), &list) || c.left != 0)
    return kTlsAlertDecodeError;
  tlsbytes::Cursor e(list, static_cast<int>(listLength));
  // An entry takes 3 + certificate + 2 + extensions bytes. Example: a list with one certificate of
  // 1000 bytes and no extensions must announce 3 + 1000 + 2 + 0 = 1005. The certificate's own
  // contents are not looked at here.
  while (e.left > 0) {
    uint32_t certLength = 0, extLength = 0;
    if (!e.U24(&certLength) || certLength == 0 || !e.Skip(certLength) ||
        !e.U16(&extLength) || !e.Skip(extLength))
      return kTlsAlertDecodeError;
  }
  return 0;
}

// An extension block (2-byte length, then type, length, data entries) that
// fills its bytes exactly with no type twice. 0, or the alert.
int CheckExtensionBlock(const uint8_t* bytes, int length) {
  tlsbytes::Cursor c(bytes, length);
  uint32_t total = 0;
  // The total is compared with what is left after it has been read, so a block of 8 bytes must
  // announce 6. The two bytes 0, 0 are a valid empty block, and fewer than 2 bytes fail.
  if (!c.U16(&total) || total != c.left) return kTlsAlertDecodeError;
  uint16_t seen[64];
  int seenCount = 0;
  while (c.left > 0) {
    uint32_t type = 0, size = 0;
    // Since the total matched, an entry that claims more than is left is a framing error.
    // ReadEncryptedExtensions relies on this walk when it reads the same entries without checking
    // again.
    if (!c.U16(&type) || !c.U16(&size) || !c.Skip(size))
      return kTlsAlertDecodeError;
    for (int i = 0; i < seenCount; i++)
      if (seen[i] == type) return kTlsAlertIllegalParameter;
    if (seenCount < 64) seen[seenCount++] = static_cast<uint16_t>(type);
  }
  return 0;
}

// A HelloRetryRequest is always refused: the client sends a share of every
// group it offers, so a server that supports one of them never needs one.
// The alert and the reason say what the request asked for (RFC 8446 4.1.4,
// 4.2.8): a group already offered as a share, a group never offered (the
// supported groups are the share groups), a cookie round trip alone, or
// nothing at all.
int HelloRetryRefusal(const uint8_t* body, int length, bool hybridOffered, const char** reason) {
  ZTlsSpan share;
  // The key_share is looked for first, so a request with both a key_share and a cookie is judged
  // by its group. The cookie decides when there is no key_share.
  if (!FindServerHelloExtension(body, length, kTlsExtKeyShare, &share)) {
    ZTlsSpan cookie;
    if (FindServerHelloExtension(body, length, kTlsExtCookie, &cookie)) {
      *reason = "a HelloRetryRequest for a cookie round trip, which this client does not make";
      return kTlsAlertHandshakeFailure;
    }
    *reason = "a HelloRetryRequest that asks for no change";
    return kTlsAlertIllegalParameter;
  }
  // In a HelloRetryRequest the key_share is the 2-byte group alone, without the length and share
  // bytes that a ServerHello carries.
  if (share.length != 2) {
    *reason = "a HelloRetryRequest with a malformed key_share";
    return kTlsAlertDecodeError;
  }
  // Both outcomes give the same alert; the group changes only the reason. The hybrid group counts
  // as offered when its share really went out, which the caller passes as hybridOffered.
  const uint16_t group = static_cast<uint16_t>(Get16(share.data));
  const bool offered = group == kTlsGroupX25519 || group == kTlsGroupSecp256r1 ||
                       (hybridOffered && group == kTlsGroupX25519MlKem768);
  *reason = offered ? "a HelloRetryRequest for a share already offered"
                    : "a HelloRetryRequest for a group that was not offered";
  return kTlsAlertIllegalParameter;
}

}  // namespace

// The state of one TLS 1.3 handshake beside the handshake state: the step
// it is at, and the server's flight as read (the messages' spans point into
// flight).
struct ZTls13Run {
  // Tls13Step and Tls13FlightStep move this on after a step succeeds, so on a failure it still
  // names the step that failed.
  ZTls13State state = ZTls13State::kSendClientHello;
  // Borrowed from the caller of Handshake13, not copied. Null is allowed and gives a ClientHello
  // without a server name.
  const char* serverName = nullptr;
  uint32_t timeoutMs = 0;
  ZTlsBuffer flight;
  // Each span covers a whole message with its 4-byte header. A null data pointer means the server
  // did not send that message; WalkFlight uses this to check the order and NextFlightState to skip
  // steps. The flight must not grow or be freed while they are in use.
  ZTlsSpan ee, cr, cert, cv, fin;
  // Offset in the flight of the first byte after the server Finished. What lies beyond it is
  // handed on to pendingHandshake.
  size_t endOfFinished = 0;
};

// Hashes the stored messages in the order of the array, which must be the order on the wire. Null
// and empty parts are skipped, so callers can list optional messages without asking whether they
// were sent: a resumed handshake passes the same array as a full one. At most 16 parts are taken,
// and the longest list in use has 10. The out buffer needs hashLength bytes.
void TranscriptHash(int hashLength, const ZTlsBuffer* const* parts, int count, uint8_t* out) {
  constexpr int kMaxParts = 16;
  const uint8_t* data[kMaxParts];
  int lengths[kMaxParts];
  int n = 0;
  for (int i = 0; i < count && n < kMaxParts; i++) {
    if (!parts[i] || parts[i]->fill <= 0) continue;
    data[n] = parts[i]->data;
    lengths[n++] = parts[i]->fill;
  }
  TlsDigestOfLength(hashLength).hashParts(data, lengths, n, out);
}

// Turns an already checked ServerHello into the handshake secrets: parse, settle the suite,
// compute the shared secret for the chosen group, then run the key schedule over both hellos. The
// secrets go into hs and the choice is filled on success alone. It returns a bare false on
// failure, so CheckServerHello runs first to give the server a precise alert.
bool ProcessServerHello(ZTlsHandshakeState& hs, const uint8_t* serverHello, int serverHelloLength,
                        const uint16_t* offeredSuites, int offeredSuiteCount, bool resumes,
                        ZTlsServerHelloChoice* choice) {
  if (!serverHello || !offeredSuites || !choice) return false;
  const uint8_t* clientHello = hs.clientHello.data;
  int clientHelloLength = hs.clientHello.fill;
  const uint8_t* x25519Private = hs.x25519Private;
  const uint8_t* p256Private = hs.p256Private;
  // A PSK that was offered but not selected must stay out of the key schedule: the server computes
  // without it, and the two sides would get different secrets.
  const uint8_t* psk = resumes ? hs.offeredPsk : nullptr;
  int pskLength = resumes ? hs.offeredPskLength : 0;
  // Null when no hybrid share went out, which makes the hybrid branch below fail instead of using
  // a key that was never completed.
  const uint8_t* decapsKey = hs.hybridShareReady ? hs.mlkemDecapsKey : nullptr;
  uint8_t* outHandshakeSecret = hs.handshakeSecret;
  uint8_t* outClientSecret = hs.clientHandshakeSecret;
  uint8_t* outServerSecret = hs.serverHandshakeSecret;
  if (!clientHello || clientHelloLength <= 3 || serverHelloLength <= 3 || pskLength < 0) return false;
  if (pskLength > 0 && !psk) return false;
  uint8_t type = 0;
  int bodyLength = 0;
  if (!ParseHandshakeHeader(serverHello, serverHelloLength, &type, &bodyLength)) return false;
  if (type != kTlsHandshakeServerHello || bodyLength > serverHelloLength - 4) return false;

  uint8_t random[32];
  uint8_t share[kHybridServerShareSize];
  uint16_t selectedSuite = 0, group = 0, version = 0;
  int shareLength = 0;
  if (!ParseServerHello(serverHello + 4, bodyLength, random, share, sizeof share, &selectedSuite,
                        &group, &shareLength, &version))
    return false;
  if (version != kTlsVersion13) return false;
  // Only a suite this client offered: RFC 8446 requires the abort, and
  // taking another would defeat the owner's suite list.
  bool offered = false;
  for (int i = 0; i < offeredSuiteCount; i++) offered = offered || offeredSuites[i] == selectedSuite;
  if (!offered) return false;
  int hashLength;
  // The suite fixes the hash, and its length selects the digest and sizes the secrets from here
  // on.
  switch (selectedSuite) {
    case kTlsSuiteAes128GcmSha256: hashLength = 32; break;
    case kTlsSuiteAes256GcmSha384: hashLength = 48; break;
    case kTlsSuiteChaCha20Poly1305Sha256: hashLength = 32; break;
    default: return false;
  }
  // A PSK belongs to the hash it was derived with. Example: a 48-byte PSK with a SHA-256 suite
  // (length 32) is refused here.
  if (pskLength > 0 && pskLength != hashLength) return false;

  // Sized for the hybrid group, whose secret is two 32-byte secrets together; the other two groups
  // fill the first 32 bytes.
  uint8_t shared[64];
  int sharedLength = 0;
  bool ok = false;
  // Each branch checks the exact share length before it uses the share. A group outside these
  // three leaves ok false and ends in the failure below.
  if (group == kTlsGroupX25519MlKem768) {
    ok = decapsKey && shareLength == kHybridServerShareSize &&
         HybridSharedSecret(share, x25519Private, decapsKey, shared);
    sharedLength = 64;
  } else if (group == kTlsGroupX25519) {
    ok = shareLength == 32 && X25519SharedSecret(x25519Private, share, shared);
    sharedLength = 32;
  } else if (group == kTlsGroupSecp256r1) {
    // The format byte is checked here and then stepped over, because P256Ecdh is given the 64
    // bytes of X and Y.
    ok = shareLength == kP256ShareLength && share[0] == 0x04 &&
         P256Ecdh(p256Private, share + 1, shared);
    sharedLength = 32;
  }
  SecureZero(share, sizeof share);
  if (!ok) {
    SecureZero(shared, sizeof shared);
    return false;
  }

  uint8_t early[kTlsMaxSecret];
  uint8_t hash[kTlsMaxSecret];
  const ZTlsDigest& digest = TlsDigestOfLength(hashLength);
  digest.earlySecret(pskLength > 0 ? psk : nullptr, pskLength, early);
  digest.handshakeSecret(early, shared, sharedLength, outHandshakeSecret);
  // The hellos are hashed whole, with their 4-byte handshake headers but without record headers.
  // The stored ClientHello must therefore be exactly the message that was sent, binder included.
  const uint8_t* hellos[2] = {clientHello, serverHello};
  const int helloLengths[2] = {clientHelloLength, serverHelloLength};
  digest.hashParts(hellos, helloLengths, 2, hash);
  SecureZero(shared, sizeof shared);
  SecureZero(early, sizeof early);
  ok = digest.deriveSecret(outHandshakeSecret, "c hs traffic", hash, hashLength, outClientSecret) &&
       digest.deriveSecret(outHandshakeSecret, "s hs traffic", hash, hashLength, outServerSecret);
  // The first secret may already be written when the second fails, so all three outputs are
  // cleared and no half-made state stays in hs.
  if (!ok) {
    SecureZero(outHandshakeSecret, hashLength);
    SecureZero(outClientSecret, hashLength);
    SecureZero(outServerSecret, hashLength);
    return false;
  }
  choice->suite = selectedSuite;
  choice->hashLength = hashLength;
  return true;
}

// Runs the key schedule from the handshake secret to the master secret and the first application
// traffic secrets. The transcript hash must cover ClientHello up to the server Finished and
// nothing later. An unknown suite returns false before the outputs are touched; a failed
// derivation clears them. The caller still needs the master secret afterwards, for resumption.
bool DeriveApplicationSecrets(uint16_t suite, const uint8_t* handshakeSecret,
                              const uint8_t* transcriptHash, uint8_t* outMaster,
                              uint8_t* outClientSecret, uint8_t* outServerSecret) {
  if (suite != kTlsSuiteAes128GcmSha256 && suite != kTlsSuiteAes256GcmSha384 &&
      suite != kTlsSuiteChaCha20Poly1305Sha256)
    return false;
  const ZTlsDigest& digest =
      suite == kTlsSuiteAes256GcmSha384 ? kTlsDigestSha384 : kTlsDigestSha256;
  int hashLength = digest.length;
  digest.masterSecret(handshakeSecret, outMaster);
  bool ok =
      digest.deriveSecret(outMaster, "c ap traffic", transcriptHash, hashLength, outClientSecret) &&
      digest.deriveSecret(outMaster, "s ap traffic", transcriptHash, hashLength, outServerSecret);
  if (!ok) {
    SecureZero(outMaster, hashLength);
    SecureZero(outClientSecret, hashLength);
    SecureZero(outServerSecret, hashLength);
  }
  return ok;
}

// Runs one handshake from start to end: resets what an earlier one left on the client, makes the
// private keys and the client random, then repeats Tls13Step until kDone or the first failure. The
// same timeoutMs goes to each receive, so it does not bound the handshake as a whole.
bool ZTlsClient::Handshake13(const char* name, uint32_t timeoutMs) {
  // Keys of an earlier connection must be gone before the new ClientHello, which goes out in
  // plaintext.
  writeState.Wipe();
  readState.Wipe();
  alertSent = false;
  versionRefused = false;
  peerAlert = -1;
  errorText = ZString();
  certificateRequested = false;
  serverCertificatePresented = false;
  if (!BeginHandshakeState()) return Fail(kTlsAlertNone, "out of memory");
  if (!RandomBytes(hs->x25519Private, 32)) return Fail(kTlsAlertNone, "no random bytes");
  uint8_t p256Public[64];
  bool haveP256 = false;
  // P256PublicKey serves as the test of the drawn key. The public key made here is not kept;
  // SendClientHello computes it again from the private key.
  for (int i = 0; i < kMaxP256Attempts && !haveP256; i++) {
    if (!RandomBytes(hs->p256Private, 32)) return Fail(kTlsAlertNone, "no random bytes");
    haveP256 = P256PublicKey(hs->p256Private, p256Public);
  }
  if (!haveP256) return Fail(kTlsAlertNone, "no P-256 key share");
  if (!RandomBytes(clientRandom, 32)) return Fail(kTlsAlertNone, "no random bytes");
  tls13SuiteAgreed = false;
  ZTls13Run r;
  r.serverName = name;
  r.timeoutMs = timeoutMs;
  while (r.state != ZTls13State::kDone) {
    if (!Tls13Step(r)) return false;
  }
  return true;
}

// Runs the step for the current state and sets the next one. On failure it reports kTlsStepFailed
// with the step concerned and returns false, which ends the loop in Handshake13. Since Fail keeps
// the first alert, the general messages given here stand only where the step itself named no
// reason.
bool ZTlsClient::Tls13Step(ZTls13Run& r) {
  switch (r.state) {
    case ZTls13State::kSendClientHello:
      if (!SendClientHello(r.serverName)) {
        Progress(kTlsStepFailed, kTlsStepClientHelloSent);
        return Fail(kTlsAlertNone, "the ClientHello could not be sent");
      }
      Progress(kTlsStepClientHelloSent, 0);
      r.state = ZTls13State::kReceiveServerHello;
      return true;
    case ZTls13State::kReceiveServerHello:
      if (!ReceiveServerHello(r.timeoutMs)) {
        Progress(kTlsStepFailed, kTlsStepServerHello);
        return false;
      }
      tls13SuiteAgreed = true;
      Progress(kTlsStepServerHello, suite);
      r.state = ZTls13State::kReceiveServerFlight;
      return true;
    // These six states share one handler, which picks the work by state and advances it. A failure
    // in any of them is reported as a failure of the server's flight.
    case ZTls13State::kReceiveServerFlight:
    case ZTls13State::kEncryptedExtensions:
    case ZTls13State::kCertificateRequest:
    case ZTls13State::kServerCertificate:
    case ZTls13State::kCertificateVerify:
    case ZTls13State::kServerFinished:
      if (!Tls13FlightStep(r)) {
        Progress(kTlsStepFailed, kTlsStepServerFlight);
        return false;
      }
      // The state has already been advanced, so this holds just once, after the server Finished
      // has verified. The certificate size reported is 0 when the server sent none.
      if (r.state == ZTls13State::kVerifyServer) {
        Progress(kTlsStepServerFlight, negotiatedAlpn.IsEmpty() ? 0 : 1);
        Progress(kTlsStepCertificate, hs->serverCertificate.fill);
      }
      return true;
    case ZTls13State::kVerifyServer:
      if (!VerifyServer(r.serverName)) {
        Progress(kTlsStepFailed, kTlsStepCertificate);
        // Pin and status failures keep their own codes because the alert and the text below depend
        // on them; any other cause is folded into kTlsErrorCertificate.
        if (errorCode != kTlsErrorPin && errorCode != kTlsErrorStatus) errorCode = kTlsErrorCertificate;
        // The chain and signature checks have sent their alert and named
        // their check already (Fail keeps the first); these are the rest.
        int alert = errorCode == kTlsErrorStatus ? kTlsAlertBadCertificateStatusResponse
                                                 : kTlsAlertBadCertificate;
        const char* check = errorCode == kTlsErrorPin      ? "the server's key matches no pin"
                            : errorCode == kTlsErrorStatus ? "no good certificate status"
                                                           : "the server sent no usable certificate";
        return Fail(alert, check);
      }
      Progress(kTlsStepVerified, 0);
      r.state = ZTls13State::kSendClientFlight;
      return true;
    case ZTls13State::kSendClientFlight:
      if (!SendClientFlight()) {
        Progress(kTlsStepFailed, kTlsStepVerified);
        return Fail(kTlsAlertInternalError, "the client flight could not be made");
      }
      // Both flags are read from the handshake state, so they must be taken before
      // EndHandshakeState discards it.
      certificateRequested = !hs->certificateRequest.Empty();
      serverCertificatePresented = !hs->serverCertificate.Empty();
      // The handshake's secrets and messages go: the connection keeps its
      // traffic keys and the resumption secret.
      EndHandshakeState();
      Progress(kTlsStepDone, 0);
      r.state = ZTls13State::kDone;
      return true;
    case ZTls13State::kDone:
      return true;
  }
  // Reached only with a value outside the enumeration, since each listed case returns.
  return Fail(kTlsAlertInternalError, "an unknown handshake state");
}

// Builds and sends the ClientHello in a fixed order: the extra extensions with pre_shared_key
// last, the key shares, the body, the handshake header, the binder, the record header. The binder
// covers what was written before it, so nothing in the message may change afterwards. False means
// nothing usable was sent; the caller supplies the reason.
bool ZTlsClient::SendClientHello(const char* name) {
  // Extensions of our own choosing: ALPN (when asked for) and status_request.
  uint8_t extras[kClientHelloExtrasCapacity];
  int extrasLength = 0;
  // The pointers refer to the strings in config, which must stay unchanged until the extension is
  // built. The arrays hold kTlsMaxAlpn entries, so alpnCount must not exceed that.
  if (config.alpnCount > 0) {
    const uint8_t* names[kTlsMaxAlpn];
    int lengths[kTlsMaxAlpn];
    for (int i = 0; i < config.alpnCount; i++) {
      names[i] = reinterpret_cast<const uint8_t*>(config.alpnProtocols[i].Data());
      lengths[i] = config.alpnProtocols[i].Length();
    }
    int n = BuildAlpnExtension(names, lengths, config.alpnCount, extras, kAlpnExtensionCapacity);
    if (n > 0) extrasLength = n;
  }
  int n = BuildStatusRequestExtension(extras + extrasLength, kTlsStatusRequestLength);
  if (n < 0) return false;
  extrasLength += n;

  // Cleared first, so that if no ticket is taken ReceiveServerHello refuses a PSK selection as
  // never offered.
  pskOffered = false;
  hs->offeredPskLength = 0;
  // A resumed handshake carries no server certificate, so nothing could be
  // pinned or checked for status: no ticket is offered then.
  int pskExtensionLength = 0;
  int bindersOffset = 0;
  if (config.pinString.IsEmpty() && config.pinnedEd25519KeyCount == 0 && !config.requireCertificateStatus &&
      config.sessionCache) {
    ZTlsSession session;
    // HandleNewSessionTicket stores tickets with the same clock, so the difference from issueTime
    // is the ticket's age in milliseconds. Example of the wrap: an age of 3000 plus an ageAdd of
    // 4294967295 is sent as 2999.
    uint64_t now = MonotonicMs();
    // A ticket is looked up by server name, port and session scope. A PSK of another length than
    // 32 or 48 fits neither hash and is ignored, which leaves a full handshake.
    if (config.sessionCache->Take(serverName.Data(), port, now, &session, config.sessionScope.Data()) &&
        (session.pskLength == 32 || session.pskLength == 48) && !session.ticket.Empty()) {
      static const uint8_t kModes[1] = {1};  // psk_dhe_ke
      // The modes extension goes in front because pre_shared_key has to end the ClientHello. Both
      // are written behind extrasLength, which is not moved until both have succeeded.
      int m = BuildPskModesExtension(kModes, 1, extras + extrasLength,
                                     kClientHelloExtrasCapacity - extrasLength);
      const uint8_t* tickets[1] = {session.ticket.data};
      const int ticketLengths[1] = {static_cast<int>(session.ticket.fill)};
      // The obfuscated age wraps modulo 2^32 by design.
      const uint32_t ages[1] = {static_cast<uint32_t>(now - session.issueTime) + session.ageAdd};
      int k = m < 0 ? -1
                    : BuildPreSharedKeyExtension(tickets, ticketLengths, ages, 1,
                                                 session.pskLength, extras + extrasLength + m,
                                                 kClientHelloExtrasCapacity - extrasLength - m,
                                                 &bindersOffset);
      // Both extensions or neither. If one could not be built, the bytes already written lie
      // beyond extrasLength and are not sent.
      if (m > 0 && k > 0) {
        extrasLength += m + k;
        // WriteBinder needs this length to find the start of the extension from the end of the
        // message.
        pskExtensionLength = k;
        pskOffered = true;
        // The session is local to this block, while the PSK is needed later for the binder and for
        // the key schedule in ProcessServerHello.
        memcpy(hs->offeredPsk, session.psk, static_cast<size_t>(session.pskLength));
        hs->offeredPskLength = session.pskLength;
      }
    }
  }

  uint8_t hybridShare[kHybridClientShareSize];
  // Set only after the share has been created in full. The ClientHello, CheckServerHello and
  // ProcessServerHello all go by this flag, so a failure here is not fatal: the hello goes out
  // with the X25519 and P-256 shares.
  hs->hybridShareReady = false;
  if (config.offerHybridKeyShare) {
    if (!hs->mlkemDecapsKey) hs->mlkemDecapsKey = new (std::nothrow) uint8_t[kMlKemDkSize];
    uint8_t dz[64];
    // The 64 random bytes are two independent 32-byte seeds for the ML-KEM key pair. The X25519
    // half uses the same private key as the separate X25519 share, so ProcessServerHello needs
    // just one for either group.
    if (hs->mlkemDecapsKey && RandomBytes(dz, 64) &&
        HybridKeyShareCreate(hs->x25519Private, dz, dz + 32, hybridShare, hs->mlkemDecapsKey))
      hs->hybridShareReady = true;
    SecureZero(dz, sizeof dz);
  }
  uint8_t x25519Public[32];
  X25519PublicKey(hs->x25519Private, x25519Public);
  uint8_t p256Share[kP256ShareLength];
  p256Share[0] = 0x04;
  if (!P256PublicKey(hs->p256Private, p256Share + 1)) return false;

  int nameLength = name ? static_cast<int>(strlen(name)) : 0;
  if (nameLength > kTlsMaxServerNameLength) nameLength = kTlsMaxServerNameLength;
  int capacity = extrasLength + 3077;
  ZTlsBuffer record;
  if (!record.Reserve(capacity)) return false;
  // The record is built in place in one buffer: the record header at 0, the message at 5, the body
  // at 9. Example: a body of 300 bytes gives a message of 304 and a record of 309.
  uint8_t* message = record.data + kTlsRecordHeaderLength;
  uint8_t* body = message + kTlsHandshakeHeaderLength;
  int bodyCapacity = capacity - kTlsRecordHeaderLength - kTlsHandshakeHeaderLength;
  int bodyLength;
  if (hs->hybridShareReady) {
    // The three arrays run in parallel: entry i of each describes the same share. The hybrid group
    // comes first, as the preferred one.
    const uint16_t groups[3] = {kTlsGroupX25519MlKem768, kTlsGroupX25519, kTlsGroupSecp256r1};
    const uint8_t* shares[3] = {hybridShare, x25519Public, p256Share};
    const int shareLengths[3] = {kHybridClientShareSize, 32, kP256ShareLength};
    bodyLength = BuildClientHelloBody(clientRandom, config.cipherSuites, config.cipherSuiteCount, groups, shares,
                                      shareLengths, 3, kOfferedSchemes, kOfferedSchemeCount, body,
                                      bodyCapacity, nameLength > 0 ? name : nullptr, nameLength,
                                      extras, extrasLength);
  } else {
    bodyLength = BuildClientHelloBodyTwoShares(
        clientRandom, config.cipherSuites, config.cipherSuiteCount, kTlsGroupX25519, x25519Public, 32,
        kTlsGroupSecp256r1, p256Share, kP256ShareLength, kOfferedSchemes, kOfferedSchemeCount,
        body, bodyCapacity, nameLength > 0 ? name : nullptr, nameLength, extras, extrasLength);
  }
  SecureZero(hybridShare, sizeof hybridShare);
  if (bodyLength < 0) return false;
  // The header is part of what the binder hashes, so it must be in place, with the final length,
  // before WriteBinder runs.
  WriteHandshakeHeader(kTlsHandshakeClientHello, bodyLength, message);
  int messageLength = bodyLength + kTlsHandshakeHeaderLength;
  if (pskOffered && !WriteBinder(message, messageLength, pskExtensionLength, bindersOffset,
                                 hs->offeredPsk, hs->offeredPskLength))
    return false;
  record.data[0] = kTlsContentHandshake;
  record.data[1] = 0x03;
  record.data[2] = 0x03;
  tlsbytes::Put16(record.data + 3, static_cast<uint32_t>(messageLength));
  int recordLength = messageLength + kTlsRecordHeaderLength;
  // Kept without the record header, which is not part of the transcript. The copy is made after
  // the binder is in, because later hashes must cover the bytes exactly as sent.
  if (!hs->clientHello.Assign(message, messageLength)) return false;
  return TransportSend(record.data, recordLength) == recordLength;
}

// Collects plaintext records until one whole ServerHello is there, checks it, settles whether the
// PSK was accepted, derives the handshake secrets and installs the handshake keys in both
// directions. The ServerHello may be split over several records. The steps after this one rely on
// suite, hashLength and hs->serverHello, which are set here.
bool ZTlsClient::ReceiveServerHello(uint32_t timeoutMs) {
  ZTlsBuffer hello;
  bool complete = false;
  // Skipped warnings count too, so a peer can't hold the client here with an endless run of small
  // records.
  for (int records = 0; records < kTlsServerHelloMaxRecords && !complete; records++) {
    // A record is received in two steps, the header and then the length it announces. Type and
    // length are copied out before the second call, and content is taken after it, so nothing
    // depends on the buffer staying where it was.
    if (!RecvAtLeast(kTlsRecordHeaderLength, timeoutMs, nullptr))
      return Fail(kTlsAlertNone, "the connection ended before the ServerHello");
    const uint8_t* h = receiveBuffer.data;
    uint8_t type = h[0];
    int length = static_cast<int>(Get16(h + 3));
    if (length > kTlsMaxPlaintext) return Fail(kTlsAlertRecordOverflow, "a record over 16384 bytes");
    if (length < 1) return Fail(kTlsAlertUnexpectedMessage, "an empty record before the ServerHello");
    if (!RecvAtLeast(kTlsRecordHeaderLength + length, timeoutMs, nullptr))
      return Fail(kTlsAlertNone, "the connection ended before the ServerHello");
    const uint8_t* content = receiveBuffer.data + kTlsRecordHeaderLength;
    if (type == kTlsContentAlert) {
      if (!IsSkippableWarning(content, length)) return PeerAlert(content, length, hello.fill == 0);
    } else if (type == kTlsContentHandshake) {
      if (hello.fill + length > kTlsServerHelloMaxBytes)
        return Fail(kTlsAlertDecodeError, "the ServerHello passes 64 KiB");
      if (!hello.Append(content, length)) return Fail(kTlsAlertInternalError, "out of memory");
    } else {
      return Fail(kTlsAlertUnexpectedMessage, "a record other than a handshake before the ServerHello");
    }
    // Comes after the Append because content points into the receive buffer.
    ConsumeReceived(kTlsRecordHeaderLength + length);
    // Four bytes are enough to judge the type and the length, so a wrong message is refused before
    // the rest of it has arrived.
    if (hello.fill >= kTlsHandshakeHeaderLength) {
      uint8_t mtype = 0;
      int mlength = 0;
      ParseHandshakeHeader(hello.data, hello.fill, &mtype, &mlength);
      if (mtype != kTlsHandshakeServerHello)
        return Fail(kTlsAlertUnexpectedMessage, "the first handshake message is not a ServerHello");
      // The upper limit is the 64 KiB cap less the header: 0xFFFC + 4 = 65536.
      if (mlength < 1 || mlength > 0xFFFC) return Fail(kTlsAlertDecodeError, "ServerHello length");
      // Example: a header announcing 118 bytes needs 122 in all. With 100 buffered the loop reads
      // another record, with 122 the message is complete, and with 130 the handshake fails.
      size_t messageLength = static_cast<size_t>(mlength) + kTlsHandshakeHeaderLength;
      if (hello.fill >= messageLength) {
        // Nothing may follow the ServerHello under the plaintext keys.
        if (hello.fill != messageLength)
          return Fail(kTlsAlertUnexpectedMessage, "handshake bytes after the ServerHello in its record");
        complete = true;
      }
    }
  }
  if (!complete) return Fail(kTlsAlertUnexpectedMessage, "no ServerHello in 512 records");
  if (!CheckServerHello(hello.data + kTlsHandshakeHeaderLength,
                        hello.fill - kTlsHandshakeHeaderLength))
    return false;
  ZTlsSpan pskExtension;
  bool pskSelected = FindServerHelloExtension(hello.data + 4, hello.fill - 4, kTlsExtPreSharedKey,
                                              &pskExtension);
  // With a ticket offered, a ServerHello without the extension is no error: the server declined
  // and a full handshake follows.
  if (pskOffered) {
    if (pskSelected && pskExtension.length != 2)
      return Fail(kTlsAlertDecodeError, "pre_shared_key of the ServerHello is not 2 bytes");
    // The value is an index into the offered identities. One ticket is sent at most, so 0 is the
    // only valid index.
    if (pskSelected && (pskExtension.data[0] != 0 || pskExtension.data[1] != 0))
      return Fail(kTlsAlertIllegalParameter, "the server selected a PSK identity not offered");
    pskAccepted = pskSelected;
  } else if (pskSelected) {
    return Fail(kTlsAlertIllegalParameter, "the server selected a PSK that was never offered");
  }
  ZTlsServerHelloChoice choice;
  if (!ProcessServerHello(*hs, hello.data, hello.fill, config.cipherSuites, config.cipherSuiteCount,
                          pskAccepted, &choice))
    return Fail(kTlsAlertIllegalParameter, "the server's key share gives no shared secret");
  int hashLen = choice.hashLength;
  uint16_t selected = choice.suite;
  if (KeyLogEnabled()) {
    KeyLogWrite("CLIENT_HANDSHAKE_TRAFFIC_SECRET", clientRandom, hs->clientHandshakeSecret, hashLen);
    KeyLogWrite("SERVER_HANDSHAKE_TRAFFIC_SECRET", clientRandom, hs->serverHandshakeSecret, hashLen);
  }
  if (hashLen != 32 && hashLen != 48) return Fail(kTlsAlertInternalError, "hash length");
  if (pskAccepted && hashLen != hs->offeredPskLength)
    return Fail(kTlsAlertIllegalParameter, "the suite's hash does not fit the offered PSK");
  // The client reads with the server's secret and writes with its own. From here on both
  // directions use the handshake keys.
  if (!readState.Set13(selected, hs->serverHandshakeSecret) ||
      !writeState.Set13(selected, hs->clientHandshakeSecret))
    return Fail(kTlsAlertInternalError, "the handshake keys could not be derived");
  suite = selected;
  hashLength = hashLen;
  keyLength = writeState.KeyLength();
  if (!hs->serverHello.Assign(hello.data, hello.fill)) return Fail(kTlsAlertInternalError, "out of memory");
  return true;
}

// Finds the exact reason to refuse a ServerHello, so that each defect gets its own alert. The
// order matters: the framing must hold before an extension is searched for, the version must be
// known before TLS 1.3 rules are applied, and a HelloRetryRequest must be recognised before the
// key share is read.
bool ZTlsClient::CheckServerHello(const uint8_t* body, int length) {
  // Legacy fields: version, random, the session id echo, suite, compression,
  // then the extensions, which end the body exactly.
  tlsbytes::Cursor c(body, length);
  uint32_t legacyVersion = 0, sidLength = 0, selectedSuite = 0, compression = 0;
  const uint8_t* random = nullptr;
  if (!c.U16(&legacyVersion) || !c.Take(kTlsRandomLength, &random) || !c.U8(&sidLength) ||
      sidLength > 32 || !c.Skip(sidLength) || !c.U16(&selectedSuite) ||
      !c.U8(&compression))
    return Fail(kTlsAlertDecodeError, "malformed ServerHello");
  // A server below TLS 1.3 may leave the extensions out altogether. That is treated as an older
  // version further down, not as a malformed message.
  bool hasExtensions = c.left > 0;
  if (hasExtensions) {
    int alert = CheckExtensionBlock(c.p, c.left);
    if (alert != 0)
      return Fail(alert, alert == kTlsAlertDecodeError
                             ? "the ServerHello's extensions do not fill it exactly"
                             : "an extension twice in the ServerHello");
  }
  ZTlsSpan versions;
  bool tls13 = hasExtensions &&
               FindServerHelloExtension(body, length, kTlsExtSupportedVersions, &versions);
  if (!tls13) {
    // A TLS 1.2 (or older) answer. From a TLS 1.3 server its random carries
    // the downgrade marker: an attacker on the path removed the offer.
    if (TlsRandomHasDowngradeMarker(random))
      return Fail(kTlsAlertIllegalParameter, "downgrade marker in the ServerHello random");
    // Tells a plain refusal of TLS 1.3 from other failures. It is not set when the downgrade
    // marker is present, because that answer does not show what the server supports.
    versionRefused = true;
    return Fail(kTlsAlertProtocolVersion, "the server chose a version below TLS 1.3");
  }
  // In the ServerHello this extension is the one selected version, not a list.
  if (versions.length != 2) return Fail(kTlsAlertDecodeError, "supported_versions is not 2 bytes");
  if (Get16(versions.data) != kTlsVersion13)
    return Fail(kTlsAlertIllegalParameter, "the server selected a version that was not offered");
  if (legacyVersion != kTlsVersion12)
    return Fail(kTlsAlertIllegalParameter, "ServerHello legacy_version is not 0x0303");
  // Must come before the key_share check: a HelloRetryRequest carries a 2-byte key_share, which
  // would otherwise be reported as malformed.
  if (memcmp(random, kHelloRetryRandom, sizeof kHelloRetryRandom) == 0) {
    const char* reason = nullptr;
    const int alert = HelloRetryRefusal(body, length, hs->hybridShareReady, &reason);
    return Fail(alert, reason);
  }
  // The ClientHello's session id is empty: the echo must be too.
  if (sidLength != 0) return Fail(kTlsAlertIllegalParameter, "session id echo differs");
  if (compression != 0) return Fail(kTlsAlertIllegalParameter, "compression method not 0");
  bool offered = false;
  for (int i = 0; i < config.cipherSuiteCount; i++) offered = offered || config.cipherSuites[i] == selectedSuite;
  if (!offered) return Fail(kTlsAlertIllegalParameter, "the server selected a suite not offered");
  ZTlsSpan share;
  if (!FindServerHelloExtension(body, length, kTlsExtKeyShare, &share))
    return Fail(kTlsAlertMissingExtension, "no key_share in the ServerHello");
  // The layout is group (2 bytes), length (2), share. Example: an X25519 share makes an extension
  // of 36 bytes with a length field of 32; a P-256 share makes 69 with 65.
  if (share.length < 4 || Get16(share.data + 2) != share.length - 4)
    return Fail(kTlsAlertDecodeError, "malformed key_share");
  uint16_t group = static_cast<uint16_t>(Get16(share.data));
  size_t shareLength = share.length - 4;
  // Each group has one valid share size, and the hybrid group is accepted only if its share was
  // really sent.
  bool groupOk = (group == kTlsGroupX25519MlKem768 && hs->hybridShareReady &&
                  shareLength == kHybridServerShareSize) ||
                 (group == kTlsGroupX25519 && shareLength == 32) ||
                 (group == kTlsGroupSecp256r1 && shareLength == kP256ShareLength);
  if (!groupOk)
    return Fail(kTlsAlertIllegalParameter, "the key share is not of an offered group and size");
  return true;
}

namespace {

// Walks the buffered flight up to its first Finished and checks the order of
// the messages; fills the spans of the messages found. 0, or the alert.
int WalkFlight(const uint8_t* bytes, size_t length, ZTls13Run* m, size_t* endOfFinished) {
  // The caller's spans must be empty at the start, since a set data pointer means that the message
  // has been seen. This one test catches both a repeated message and one that comes too late.
  size_t pos = 0;
  while (pos + kTlsHandshakeHeaderLength <= length) {
    uint8_t type = bytes[pos];
    size_t body = Get24(bytes + pos + 1);
    // pos + 4 <= length: the right side does not wrap.
    if (body > length - pos - kTlsHandshakeHeaderLength) return kTlsAlertDecodeError;
    ZTlsSpan span{bytes + pos, body + kTlsHandshakeHeaderLength};
    switch (type) {
      case kTlsHandshakeEncryptedExtensions:
        if (m->ee.data || m->cr.data || m->cert.data || m->cv.data) return kTlsAlertUnexpectedMessage;
        m->ee = span;
        break;
      case kTlsHandshakeCertificateRequest:
        if (!m->ee.data || m->cr.data || m->cert.data || m->cv.data) return kTlsAlertUnexpectedMessage;
        m->cr = span;
        break;
      case kTlsHandshakeCertificate:
        if (!m->ee.data || m->cert.data || m->cv.data) return kTlsAlertUnexpectedMessage;
        m->cert = span;
        break;
      case kTlsHandshakeCertificateVerify:
        if (!m->cert.data || m->cv.data) return kTlsAlertUnexpectedMessage;
        m->cv = span;
        break;
      case kTlsHandshakeFinished:
        // Certificate and CertificateVerify come as a pair or not at all. Example:
        // EncryptedExtensions followed by Finished passes, as in a resumed handshake; with a
        // Certificate but no CertificateVerify in between it is refused.
        if (!m->ee.data || (m->cert.data != nullptr) != (m->cv.data != nullptr))
          return kTlsAlertUnexpectedMessage;
        m->fin = span;
        *endOfFinished = pos + span.length;
        return 0;
      default:
        // Nothing else belongs before the server Finished.
        return kTlsAlertUnexpectedMessage;
    }
    pos += span.length;
  }
  return kTlsAlertDecodeError;
}

// True when the buffered bytes hold a complete Finished message.
bool HasCompleteFinished(const uint8_t* bytes, size_t length) {
  // Run again from the first byte after each record, because a message may be split anywhere, even
  // inside its header. An incomplete message means more records are needed here, while WalkFlight
  // treats it as an error. The order of the messages is not judged yet.
  size_t pos = 0;
  while (pos + kTlsHandshakeHeaderLength <= length) {
    size_t body = Get24(bytes + pos + 1);
    if (body > length - pos - kTlsHandshakeHeaderLength) return false;
    if (bytes[pos] == kTlsHandshakeFinished) return true;
    pos += body + kTlsHandshakeHeaderLength;
  }
  return false;
}

// Holds the server's CertificateVerify to the list that was sent in the ClientHello.
bool SchemeOffered(uint16_t scheme) {
  for (uint16_t s : kOfferedSchemes)
    if (s == scheme) return true;
  return false;
}

// The flight's step after the one that has just run: the next message the
// flight holds, then the verification.
ZTls13State NextFlightState(const ZTls13Run& r) {
  // The fall-throughs skip messages that the server did not send. Example: in a resumed handshake
  // with neither request nor certificate, kEncryptedExtensions falls through to kServerFinished.
  // The default takes kServerFinished on to kVerifyServer.
  switch (r.state) {
    case ZTls13State::kReceiveServerFlight: return ZTls13State::kEncryptedExtensions;
    case ZTls13State::kEncryptedExtensions:
      if (r.cr.data) return ZTls13State::kCertificateRequest;
      [[fallthrough]];
    case ZTls13State::kCertificateRequest:
      if (r.cert.data) return ZTls13State::kServerCertificate;
      [[fallthrough]];
    case ZTls13State::kServerCertificate:
      if (r.cv.data) return ZTls13State::kCertificateVerify;
      [[fallthrough]];
    case ZTls13State::kCertificateVerify: return ZTls13State::kServerFinished;
    default: return ZTls13State::kVerifyServer;
  }
}

}  // namespace

// Decrypts records into r.flight until it holds a complete Finished, then lets WalkFlight check
// the order and set the spans. The messages are not interpreted here; the following flight steps
// do that one by one.
bool ZTlsClient::ReceiveServerFlight(ZTls13Run& r) {
  // Messages the server leaves out must be empty, not left from before: TranscriptHash skips empty
  // buffers, and later steps ask Empty() to learn what was sent.
  hs->certificateRequest.Wipe();
  hs->serverCertificate.Wipe();
  hs->serverCertificateVerify.Wipe();
  ZTlsBuffer& flight = r.flight;
  // Each record is opened into scratch, because its real content type is known only after
  // decryption. The buffer is zeroed as soon as the record has been dealt with.
  ZTlsBuffer scratch;
  if (!flight.Reserve(kDecryptBufferLength) || !scratch.Reserve(kDecryptBufferLength))
    return Fail(kTlsAlertInternalError, "out of memory");
  bool done = false;
  int encryptedRecords = 0;
  while (!done) {
    if (!RecvAtLeast(kTlsRecordHeaderLength, r.timeoutMs, nullptr))
      return Fail(kTlsAlertNone, "the connection ended during the server's flight");
    uint8_t type = receiveBuffer.data[0];
    int length = static_cast<int>(Get16(receiveBuffer.data + 3));
    // An encrypted record may be longer than a plaintext one, since it also carries the inner
    // content type, any padding and the authentication tag.
    int maxLength = type == kTlsContentApplicationData ? kTls13MaxCiphertext : kTlsMaxPlaintext;
    if (length > maxLength) return Fail(kTlsAlertRecordOverflow, "a record over its size limit");
    if (length < 1) return Fail(kTlsAlertUnexpectedMessage, "an empty record in the server's flight");
    if (!RecvAtLeast(kTlsRecordHeaderLength + length, r.timeoutMs, nullptr))
      return Fail(kTlsAlertNone, "the connection ended during the server's flight");
    const uint8_t* content = receiveBuffer.data + kTlsRecordHeaderLength;
    if (type == kTlsContentChangeCipherSpec) {
      // Middlebox compatibility (RFC 8446 5): the single byte 1, skipped.
      if (length != 1 || content[0] != 1)
        return Fail(kTlsAlertUnexpectedMessage, "a ChangeCipherSpec other than the byte 1");
    } else if (type == kTlsContentAlert) {
      // A server that fails before it has handshake keys can only send its alert in plaintext, so
      // one is still accepted at this point.
      if (!IsSkippableWarning(content, length)) return PeerAlert(content, length, false);
    } else if (type == kTlsContentApplicationData) {
      if (++encryptedRecords > kTlsFlightMaxRecords)
        return Fail(kTlsAlertUnexpectedMessage, "more than 4096 records in the server's flight");
      // The nonce is made from the sequence number, so the number must never wrap and repeat under
      // the same key.
      if (!TlsSequenceUsable(readState.Sequence()))
        return Fail(kTlsAlertInternalError, "sequence numbers exhausted");
      size_t plainLength = 0;
      uint8_t inner = 0;
      ZTlsOpenRefusal why = ZTlsOpenRefusal::kNone;
      // The record is passed with its 5-byte header, which TLS 1.3 authenticates as additional
      // data. On success inner holds the real type, which the outer header hides.
      bool opened = readState.Open(receiveBuffer.data, kTlsRecordHeaderLength + length,
                                   scratch.data, scratch.capacity, &plainLength, &inner, &why);
      if (!opened) return FailOpen(why, " in the server's flight");
      if (inner == kTlsContentAlert) {
        // A user_canceled alert is passed over, as a close_notify is expected to follow it. Any
        // other encrypted alert ends the handshake, whatever its level byte says.
        bool canceled = plainLength == 2 && scratch.data[1] == kTlsAlertUserCanceled;
        if (!canceled) {
          // The two bytes are copied out before scratch is zeroed. An alert that is not exactly 2
          // bytes long is passed on with length 0, so its contents are not taken for a real alert.
          uint8_t alert[2] = {plainLength > 0 ? scratch.data[0] : uint8_t(0),
                              plainLength > 1 ? scratch.data[1] : uint8_t(0)};
          SecureZero(scratch.data, kDecryptBufferLength);
          return PeerAlert(alert, plainLength == 2 ? 2 : 0, false);
        }
        SecureZero(scratch.data, kDecryptBufferLength);
      } else if (inner == kTlsContentHandshake) {
        if (plainLength == 0) {
          SecureZero(scratch.data, kDecryptBufferLength);
          return Fail(kTlsAlertUnexpectedMessage, "an empty encrypted handshake record");
        }
        bool fits = flight.fill + plainLength <= kTlsFlightMaxBytes &&
                    flight.Append(scratch.data, plainLength);
        SecureZero(scratch.data, kDecryptBufferLength);
        if (!fits) return Fail(kTlsAlertIllegalParameter, "the server's flight passes 1 MiB");
        // Bytes that follow the Finished in the same record stay in the flight; ReadServerFinished
        // moves them on.
        done = HasCompleteFinished(flight.data, flight.fill);
      } else {
        SecureZero(scratch.data, kDecryptBufferLength);
        return Fail(kTlsAlertUnexpectedMessage, "a record other than a handshake in the flight");
      }
    } else {
      return Fail(kTlsAlertUnexpectedMessage, "a plaintext record in the server's flight");
    }
    ConsumeReceived(kTlsRecordHeaderLength + length);
  }

  // The spans are set only now, when the flight is complete: an earlier pointer could be left
  // dangling when Append moves the storage.
  int alert = WalkFlight(flight.data, flight.fill, &r, &r.endOfFinished);
  if (alert != 0) return Fail(alert, "the server's flight is out of order or malformed");
  // The Finished is one hash long: 32 + 4 = 36 bytes, or 48 + 4 = 52. ReadServerFinished depends
  // on this when it compares hashLength bytes without a check of its own.
  if (r.fin.length != static_cast<size_t>(hashLength) + kTlsHandshakeHeaderLength)
    return Fail(kTlsAlertDecodeError, "the server Finished has the wrong length");
  return true;
}

// Runs the step for one message of the buffered flight. The handlers check the message and store a
// copy in hs, where the transcript hashes find it, so they must all have run before
// ReadServerFinished.
bool ZTlsClient::Tls13FlightStep(ZTls13Run& r) {
  bool ok = false;
  switch (r.state) {
    case ZTls13State::kReceiveServerFlight: ok = ReceiveServerFlight(r); break;
    case ZTls13State::kEncryptedExtensions:
      // Fail returns false, so the inner alternative raises the alert and makes the whole
      // expression false in one go. The message is stored only if it was accepted.
      ok = ReadEncryptedExtensions(r.ee.data + kTlsHandshakeHeaderLength,
                                   r.ee.length - kTlsHandshakeHeaderLength) &&
           (hs->encryptedExtensions.Assign(r.ee.data, r.ee.length) ||
            Fail(kTlsAlertInternalError, "out of memory"));
      break;
    case ZTls13State::kCertificateRequest: ok = ReadCertificateRequest(r.cr); break;
    case ZTls13State::kServerCertificate: ok = ReadServerCertificate(r.cert); break;
    case ZTls13State::kCertificateVerify: ok = ReadCertificateVerify(r.cv); break;
    case ZTls13State::kServerFinished: ok = ReadServerFinished(r); break;
    default: return Fail(kTlsAlertInternalError, "an unknown handshake state");
  }
  // The next state depends on which spans WalkFlight has filled, and it is left unchanged after a
  // failure.
  if (ok) r.state = NextFlightState(r);
  return ok;
}

// Parsed here only to refuse a malformed request early; the two spans are dropped.
// MakeClientCertificateMessages parses the stored copy again when it needs them.
bool ZTlsClient::ReadCertificateRequest(const ZTlsSpan& message) {
  ZTlsSpan context, schemes;
  int schemeCount = 0;
  if (!ParseCertificateRequest(message.data + kTlsHandshakeHeaderLength,
                               message.length - kTlsHandshakeHeaderLength, &context, &schemes,
                               &schemeCount))
    return Fail(kTlsAlertDecodeError, "malformed CertificateRequest");
  if (!hs->certificateRequest.Assign(message.data, message.length))
    return Fail(kTlsAlertInternalError, "out of memory");
  return true;
}

// Checks the framing alone. Whether the certificate is acceptable is decided in VerifyServer,
// after the server Finished has been verified.
bool ZTlsClient::ReadServerCertificate(const ZTlsSpan& message) {
  int alert = CheckServerCertificateShape(message.data + kTlsHandshakeHeaderLength,
                                          message.length - kTlsHandshakeHeaderLength);
  if (alert != 0) return Fail(alert, "malformed server Certificate");
  if (!hs->serverCertificate.Assign(message.data, message.length))
    return Fail(kTlsAlertInternalError, "out of memory");
  return true;
}

// The body is scheme (2 bytes), signature length (2), signature. Example: a 71-byte signature
// makes a body of 75. The signature is not verified here: the message is stored for the
// verification step.
bool ZTlsClient::ReadCertificateVerify(const ZTlsSpan& message) {
  const uint8_t* cv = message.data + kTlsHandshakeHeaderLength;
  int cvLength = message.length - kTlsHandshakeHeaderLength;
  if (cvLength < 4 || static_cast<int>(Get16(cv + 2)) != cvLength - 4)
    return Fail(kTlsAlertDecodeError, "malformed CertificateVerify");
  if (!SchemeOffered(static_cast<uint16_t>(Get16(cv))))
    return Fail(kTlsAlertIllegalParameter, "a CertificateVerify scheme not offered");
  if (!hs->serverCertificateVerify.Assign(message.data, message.length))
    return Fail(kTlsAlertInternalError, "out of memory");
  return true;
}

// Proves that the server holds the handshake secret and saw the same messages. The hash covers
// everything before the Finished and not the Finished itself, which is stored only once it has
// verified and is then part of the later hashes.
bool ZTlsClient::ReadServerFinished(ZTls13Run& r) {
  uint8_t hash[kTlsMaxSecret];
  const ZTlsBuffer* parts[] = {&hs->clientHello, &hs->serverHello, &hs->encryptedExtensions,
                               &hs->certificateRequest, &hs->serverCertificate, &hs->serverCertificateVerify};
  TranscriptHash(hashLength, parts, 6, hash);
  const uint8_t* verifyData = r.fin.data + kTlsHandshakeHeaderLength;
  bool finishedOk =
      TlsDigestOfLength(hashLength).verifyFinished(hs->serverHandshakeSecret, hash, verifyData, hashLength);
  if (!finishedOk) return Fail(kTlsAlertDecryptError, "the server Finished does not verify");
  if (!hs->serverFinished.Assign(r.fin.data, r.fin.length))
    return Fail(kTlsAlertInternalError, "out of memory");
  // Bytes after the Finished are the start of post-handshake messages. Example: a flight of 3000
  // bytes with endOfFinished at 2900 leaves 100. They wait here until SendClientFlight has sent
  // the client Finished.
  pendingHandshake.Wipe();
  if (!pendingHandshake.Append(r.flight.data + r.endOfFinished, r.flight.fill - r.endOfFinished))
    return Fail(kTlsAlertInternalError, "out of memory");
  return true;
}

bool ZTlsClient::ReadEncryptedExtensions(const uint8_t* body, int bodyLength) {
  int alert = CheckExtensionBlock(body, bodyLength);
  if (alert != 0) return Fail(alert, "malformed EncryptedExtensions");
  negotiatedAlpn = ZString();
  // CheckExtensionBlock has walked the same bytes, so the reads in this loop can't fail and their
  // results are not tested. The first 2 bytes are the block length it has already compared.
  tlsbytes::Cursor c(body + 2, bodyLength - 2);
  while (c.left > 0) {
    uint32_t extType = 0, extLength = 0;
    const uint8_t* ext = nullptr;
    c.U16(&extType);
    c.U16(&extLength);
    c.Take(static_cast<int>(extLength), &ext);
    // Other extensions are skipped without being judged; ALPN is the one this method acts on.
    if (extType != kTlsExtAlpn) continue;
    if (config.alpnCount == 0)
      return Fail(kTlsAlertUnsupportedExtension, "an ALPN reply to a ClientHello without ALPN");
    ZTlsSpan name;
    // The reply must hold one name: list length (2), name length (1), name. Example: for "h2" the
    // extension is 2 + 3 = 5 bytes, and a second name would make it longer.
    if (!ParseAlpnReply(ext, static_cast<int>(extLength), &name) || extLength != name.length + 3)
      return Fail(kTlsAlertDecodeError, "malformed ALPN reply");
    bool known = false;
    for (int i = 0; i < config.alpnCount && !known; i++) {
      known = static_cast<size_t>(config.alpnProtocols[i].Length()) == name.length &&
              memcmp(config.alpnProtocols[i].Data(), name.data, name.length) == 0;
    }
    if (!known) return Fail(kTlsAlertIllegalParameter, "the server chose a protocol not offered");
    negotiatedAlpn = ZString(reinterpret_cast<const char*>(name.data), static_cast<int>(name.length));
  }
  return true;
}

// Handles the complete messages at the front of pendingHandshake, one after another. Returns 0
// when none is left, even if part of a message remains, and kTlsReadFatal when the connection must
// end.
int ZTlsClient::ProcessPendingHandshake() {
  ZTlsClient* c = this;
  while (c->pendingHandshake.fill >= kTlsHandshakeHeaderLength) {
    const uint8_t* p = c->pendingHandshake.data;
    uint8_t type = p[0];
    size_t length = Get24(p + 1);
    // Judged from the header alone, so an oversized message is refused before its bytes are
    // collected.
    if (length > kTlsPostHandshakeMaxMessage) {
      c->Fail(kTlsAlertDecodeError, "a post-handshake message over its size limit");
      return kTlsReadFatal;
    }
    // The partial message stays in the buffer until more bytes have been appended.
    if (c->pendingHandshake.fill < length + kTlsHandshakeHeaderLength) break;
    if (type == kTlsHandshakeNewSessionTicket) {
      if (!c->HandleNewSessionTicket(p, static_cast<int>(length) + kTlsHandshakeHeaderLength))
        return kTlsReadFatal;
    } else if (type == kTlsHandshakeKeyUpdate) {
      if (!c->HandleKeyUpdate(p + kTlsHandshakeHeaderLength, static_cast<int>(length))) return kTlsReadFatal;
    } else {
      c->Fail(kTlsAlertUnexpectedMessage, "a post-handshake message of a type not handled");
      return kTlsReadFatal;
    }
    // Consumed only after the handler returns: p points into this buffer, and HandleKeyUpdate
    // compares the buffer's fill with the size of its own message.
    c->pendingHandshake.Consume(length + kTlsHandshakeHeaderLength);
  }
  return 0;
}

// Prepares the client's answer to a CertificateRequest in hs without sending it. Without a request
// both buffers stay empty, and the sending and hashing code skips them. With a request there is
// always a Certificate message, and a CertificateVerify is added when there is a certificate to
// sign for.
bool ZTlsClient::MakeClientCertificateMessages() {
  uint8_t hash[kTlsMaxSecret];
  // The array holds pointers, so the last entry is seen with whatever the buffer contains when the
  // hash is taken, after the Certificate has been built.
  const ZTlsBuffer* sf[] = {&hs->clientHello,       &hs->serverHello,         &hs->encryptedExtensions,
                            &hs->certificateRequest, &hs->serverCertificate,   &hs->serverCertificateVerify,
                            &hs->serverFinished,     &hs->clientCertificateMessage};
  hs->clientCertificateMessage.Wipe();
  hs->clientCertificateVerify.Wipe();
  if (hs->certificateRequest.Empty()) return true;
  if (hs->certificateRequest.fill < kTlsHandshakeHeaderLength) return false;
  ZTlsSpan context, schemes;
  int schemeCount = 0;
  if (!ParseCertificateRequest(hs->certificateRequest.data + kTlsHandshakeHeaderLength,
                               hs->certificateRequest.fill - kTlsHandshakeHeaderLength, &context,
                               &schemes, &schemeCount))
    return false;
  // The key picks one of the schemes the server listed. 0 means no client certificate is
  // configured or no scheme fits, and leads to the empty Certificate.
  uint16_t scheme = config.hasClientCertificate ? config.clientKey.ChooseScheme(schemes.data, schemeCount) : 0;
  if (scheme != 0) {
    const uint8_t* certs[kTlsClientChainMaxCertificates];
    int lengths[kTlsClientChainMaxCertificates];
    int count = SplitDerCertificates(config.clientChain.data, config.clientChain.fill, certs, lengths,
                                     kTlsClientChainMaxCertificates);
    if (count < 1) return false;
    // First the Certificate message alone (it is part of the signed
    // transcript), then the CertificateVerify over H(CH..cCert).
    int certificateCapacity = config.clientChain.fill + 512;
    uint8_t verify[1024];
    int certificateLength = 0, verifyLength = 0;
    if (!hs->clientCertificateMessage.Reserve(certificateCapacity)) return false;
    // The body is written behind the space left for the header, whose length is known only
    // afterwards.
    int body = BuildCertificateBody(context.data, context.length, certs, lengths, count,
                                    hs->clientCertificateMessage.data + kTlsHandshakeHeaderLength,
                                    certificateCapacity - kTlsHandshakeHeaderLength);
    if (body < 0) return false;
    WriteHandshakeHeader(kTlsHandshakeCertificate, body, hs->clientCertificateMessage.data);
    // Set by hand because the bytes were written directly into the storage. TranscriptHash reads
    // fill and would skip the message if it stayed 0.
    hs->clientCertificateMessage.fill = body + kTlsHandshakeHeaderLength;
    TranscriptHash(hashLength, sf, 8, hash);
    ZTlsBuffer scratch;
    // The builder produces the Certificate again along with the CertificateVerify. That copy goes
    // to scratch and is dropped; the one already hashed is the one that is sent.
    if (!scratch.Reserve(certificateCapacity) ||
        !BuildClientCertificateAndVerify(context.data, context.length, certs, lengths, count,
                                         config.clientKey, scheme, hash, hashLength, scratch.data,
                                         certificateCapacity, &certificateLength, verify,
                                         sizeof verify, &verifyLength) ||
        !hs->clientCertificateVerify.Assign(verify, verifyLength))
      return false;
  } else {
    // No certificate fits (or none is configured): an empty Certificate.
    uint8_t message[255 + 8];
    // The answer echoes the request's context, which is at most 255 bytes as its length is a
    // single byte; 8 more leave room for the header and the empty list.
    int n = BuildClientCertificateMessage(context.data, context.length, message, sizeof message);
    if (n < 0 || !hs->clientCertificateMessage.Assign(message, n)) return false;
  }
  return true;
}

// Finishes the handshake on the client side. The read side changes to the application keys at
// once, but the write side keeps the handshake keys until the client Finished has been sealed.
// Several transcript hashes are taken on the way, each at a fixed point of the message sequence,
// so the steps can't be reordered.
bool ZTlsClient::SendClientFlight() {
  uint8_t hash[kTlsMaxSecret];
  const ZTlsBuffer* sf[] = {&hs->clientHello,       &hs->serverHello,         &hs->encryptedExtensions,
                            &hs->certificateRequest, &hs->serverCertificate,   &hs->serverCertificateVerify,
                            &hs->serverFinished,     &hs->clientCertificateMessage};
  // The count of 7 leaves out the eighth entry: the application secrets cover the transcript up to
  // the server Finished, without the client's certificate.
  TranscriptHash(hashLength, sf, 7, hash);
  // The application secrets: the server's protect what it sends from now
  // on; the client's take over once its Finished is out.
  uint8_t clientAppSecret[kTlsMaxSecret], serverAppSecret[kTlsMaxSecret];
  // Clears both secrets on every way out of the function, including the early returns below.
  struct Wiper {
    uint8_t* a;
    uint8_t* b;
    ~Wiper() {
      SecureZero(a, kTlsMaxSecret);
      SecureZero(b, kTlsMaxSecret);
    }
  } wiper{clientAppSecret, serverAppSecret};
  if (!DeriveApplicationSecrets(suite, hs->handshakeSecret, hash, hs->masterSecret, clientAppSecret,
                                serverAppSecret) ||
      !readState.Set13(suite, serverAppSecret))
    return false;
  if (KeyLogEnabled()) {
    KeyLogWrite("CLIENT_TRAFFIC_SECRET_0", clientRandom, clientAppSecret, hashLength);
    KeyLogWrite("SERVER_TRAFFIC_SECRET_0", clientRandom, serverAppSecret, hashLength);
  }

  // Must run before the hash for the client Finished, which covers both messages.
  if (!MakeClientCertificateMessages()) return false;

  uint8_t finished[kTlsHandshakeHeaderLength + kTlsMaxSecret];
  const ZTlsBuffer* cv[] = {&hs->clientHello,       &hs->serverHello,       &hs->encryptedExtensions,
                            &hs->certificateRequest, &hs->serverCertificate, &hs->serverCertificateVerify,
                            &hs->serverFinished,     &hs->clientCertificateMessage, &hs->clientCertificateVerify};
  TranscriptHash(hashLength, cv, 9, hash);
  const ZTlsDigest& digest = TlsDigestOfLength(hashLength);
  // Keyed with the client's handshake secret, not the application secret derived above.
  bool ok = digest.computeFinished(hs->clientHandshakeSecret, hash, finished + 4);
  if (!ok) return false;
  WriteHandshakeHeader(kTlsHandshakeFinished, hashLength, finished);
  int finishedLength = hashLength + kTlsHandshakeHeaderLength;

  // H(CH..CF) for the resumption master secret.
  {
    ZTlsBuffer fin;
    // TranscriptHash takes buffers, so the Finished is copied into one for this hash.
    ok = fin.Assign(finished, finishedLength);
    const ZTlsBuffer* cf[] = {&hs->clientHello,       &hs->serverHello,       &hs->encryptedExtensions,
                              &hs->certificateRequest, &hs->serverCertificate, &hs->serverCertificateVerify,
                              &hs->serverFinished,     &hs->clientCertificateMessage,
                              &hs->clientCertificateVerify, &fin};
    TranscriptHash(hashLength, cf, 10, hash);
    // A failure here does not end the handshake: resumptionReady stays false, and
    // HandleNewSessionTicket then keeps no tickets.
    resumptionReady = ok && digest.resumptionMaster(hs->masterSecret, hash, resumptionSecret);
  }
  // The resumption secret was the last value derived from the master secret.
  SecureZero(hs->masterSecret, sizeof hs->masterSecret);
  SecureZero(hash, sizeof hash);

  // The client flight under the handshake keys, one record per message (the
  // Certificate cut into records of at most 16384 bytes).
  uint8_t record[kTlsMaxPlaintext + kTls13RecordOverhead];
  // Seals one piece into the shared record buffer and sends it before the next piece overwrites
  // it. A short send counts as a failure.
  auto sendSealed = [&](const uint8_t* data, size_t length) {
    size_t recordLength = 0;
    return writeState.Seal(kTlsContentHandshake, data, length, record, &recordLength) &&
           TransportSend(record, static_cast<int>(recordLength)) == static_cast<int>(recordLength);
  };
  ok = true;
  // Example: a Certificate of 40000 bytes goes out as records of 16384, 16384 and 7232. Without a
  // CertificateRequest the buffer is empty and the loop does not run.
  for (size_t pos = 0; ok && pos < hs->clientCertificateMessage.fill; pos += kTlsMaxPlaintext) {
    size_t piece = hs->clientCertificateMessage.fill - pos;
    if (piece > kTlsMaxPlaintext) piece = kTlsMaxPlaintext;
    ok = sendSealed(hs->clientCertificateMessage.data + pos, piece);
  }
  if (ok && !hs->clientCertificateVerify.Empty())
    ok = sendSealed(hs->clientCertificateVerify.data, hs->clientCertificateVerify.fill);
  ok = ok && sendSealed(finished, finishedLength);
  SecureZero(finished, sizeof finished);
  // The write keys change only after the Finished has gone out, as the server expects that message
  // under the handshake keys.
  if (!ok || !writeState.Set13(suite, clientAppSecret)) return false;
  // Post-handshake messages that came with the server flight, handled once
  // the client Finished is out, so any reply follows it.
  return ProcessPendingHandshake() == 0;
}

// A malformed ticket ends the connection. A well-formed one returns true whether or not it is
// kept, since resumption is optional and the connection works without it.
bool ZTlsClient::HandleNewSessionTicket(const uint8_t* message, int length) {
  if (!message || length <= kTlsHandshakeHeaderLength ||
      message[0] != kTlsHandshakeNewSessionTicket)
    return Fail(kTlsAlertDecodeError, "malformed NewSessionTicket");
  uint8_t type = 0;
  int bodyLength = 0;
  ParseHandshakeHeader(message, length, &type, &bodyLength);
  // The announced length must match the message exactly; an empty body is refused as well.
  if (bodyLength <= 0 || bodyLength + kTlsHandshakeHeaderLength != length)
    return Fail(kTlsAlertDecodeError, "malformed NewSessionTicket");
  uint32_t lifetime = 0, ageAdd = 0;
  ZTlsSpan nonce, ticket;
  if (!ParseNewSessionTicket(message + kTlsHandshakeHeaderLength, bodyLength, &lifetime, &ageAdd,
                             &nonce, &ticket) ||
      ticket.length <= 0)
    return Fail(kTlsAlertDecodeError, "malformed NewSessionTicket");
  // A ticket from a connection whose server was not verified is not kept:
  // resuming it later would skip the verification a later connection asks
  // for, since a resumed handshake carries no certificate.
  if (!config.sessionCache || config.skipVerify || !resumptionReady) return true;
  // The PSK is derived from the resumption secret and the ticket's nonce, so tickets with
  // different nonces get different PSKs. It is hashLength bytes long, 32 or 48, which is what
  // SendClientHello accepts when it offers the ticket.
  uint8_t psk[kTlsMaxSecret];
  bool ok = TlsDigestOfLength(hashLength).ticketPsk(resumptionSecret, nonce.data, nonce.length, psk);
  if (ok)
    config.sessionCache->Store(serverName.Data(), port, ticket.data, ticket.length, psk, hashLength, suite,
                        lifetime, ageAdd, MonotonicMs(), config.sessionScope.Data());
  SecureZero(psk, sizeof psk);
  return true;
}

// Moves the read keys on and, if the peer asked for it, answers and moves the write keys on too.
// It must be called while the message is still in pendingHandshake, because the check that it ends
// its record goes by the buffer's fill.
bool ZTlsClient::HandleKeyUpdate(const uint8_t* body, int length) {
  uint8_t request = 0;
  if (!ParseKeyUpdate(body, length, &request)) {
    return Fail(length == 1 ? kTlsAlertIllegalParameter : kTlsAlertDecodeError,
                "malformed KeyUpdate");
  }
  // A KeyUpdate must end its record: the next record is under the new key.
  if (length < 0 || pendingHandshake.fill != static_cast<size_t>(length) + kTlsHandshakeHeaderLength)
    return Fail(kTlsAlertUnexpectedMessage, "a KeyUpdate not at the end of its record");
  // Done before any reply, since the peer's next record is already protected with the new key.
  if (!readState.Rotate()) return Fail(kTlsAlertInternalError, "the read keys could not be updated");
  if (request == 1) {
    // The reply carries request 0. If it asked for an update in turn, the two sides would answer
    // each other without end.
    static const uint8_t kKeyUpdateNotRequested[5] = {kTlsHandshakeKeyUpdate, 0, 0, 1, 0};
    uint8_t record[5 + kTls13RecordOverhead];
    size_t recordLength = 0;
    // Sealed before writeState.Rotate: the peer reads this message with the old key and changes
    // its read key only after receiving it.
    if (!writeState.Seal(kTlsContentHandshake, kKeyUpdateNotRequested, 5, record, &recordLength) ||
        TransportSend(record, static_cast<int>(recordLength)) != static_cast<int>(recordLength))
      return false;
    if (!writeState.Rotate())
      return Fail(kTlsAlertInternalError, "the write keys could not be updated");
  }
  return true;
}

}  // namespace zulvar
