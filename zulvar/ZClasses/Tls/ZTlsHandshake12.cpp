// The TLS 1.2 fallback handshake: ECDHE over secp256r1 or secp384r1 with
// AES-GCM, no resumption, ALPN or stapling. Runs on a fresh connection when
// a TLS 1.3 attempt failed before a suite was agreed.
#include <cstring>

#include "ZClasses/Crypto/PublicKey/ZNistCurves.h"
#include "ZClasses/Crypto/PublicKey/ZRsa.h"
#include "ZClasses/Crypto/ZConstantTime.h"
#include "ZClasses/Crypto/ZSha256.h"
#include "ZClasses/Crypto/ZSha512.h"
#include "ZClasses/Platform/ZPlatformCert.h"
#include "ZClasses/Platform/ZPlatformHeap.h"
#include "ZClasses/Platform/ZPlatformRandom.h"
#include "ZClasses/Tls/ZTls12.h"
#include "ZClasses/Tls/ZTlsBytes.h"
#include "ZClasses/Tls/ZTlsClient.h"
#include "ZClasses/Tls/ZTlsCodec.h"
#include "ZClasses/Tls/ZTlsKeyLog.h"
#include "ZClasses/Tls/ZTlsRecord.h"
#include "ZClasses/X509/ZCertChain.h"
#include "ZClasses/X509/ZCertChecks.h"
#include "ZClasses/X509/ZCertHostMatch.h"
#include "ZClasses/X509/ZCertParse.h"
#include "ZClasses/X509/ZHandshakeSignature.h"

namespace zulvar {

namespace {

using tlsbytes::Get16;
using tlsbytes::Get24;

// The count covers warnings before and after the server's ChangeCipherSpec together, so the fifth
// one ends the wait whichever side of it they fall on.
constexpr int kMaxFinalAlerts = 4;
// 16 bytes of Finished (4 of header, 12 of verify data) plus the 24 bytes AES-GCM adds in TLS 1.2:
// an 8-byte explicit nonce and a 16-byte tag.
constexpr int kServerFinishedRecord = 40;
constexpr int kFinalRecordMax = 2048;
// Sizes the buffer that decrypted records are opened into, so it must stay at least as large as
// kServerFinishedRecord. An encrypted alert longer than this is not opened at all.
constexpr int kEncryptedAlertMax = 88;

static_assert(kTls12MaxCertificates <= kTlsCertListMax, "a TLS 1.2 chain fits a cert list");

// The certificates of a TLS 1.2 Certificate body: a 3-byte list length equal
// to the body length minus 3, each entry non-empty, 1..16 filling the list.
bool SplitTls12Chain(const uint8_t* body, int length, ZTlsCertList* chain) {
  // Demanding equality rather than "at most" means no bytes can trail the list. A body of just 00
  // 00 00 passes here and is refused at the end, because no certificate was added.
  if (length < 3 || static_cast<int>(Get24(body)) != length - 3) return false;
  chain->limit = kTls12MaxCertificates;
  int pos = 3;
  while (pos < length) {
    if (length - pos < 3) return false;
    int n = static_cast<int>(Get24(body + pos));
    pos += 3;
    // The length is compared with what remains, not added to pos first. With a 10-byte body whose
    // only entry has n = 4, pos is 6 and 4 > 10 - 6 is false, so the entry is taken and pos lands
    // exactly on 10.
    if (n == 0 || n > length - pos || !chain->Add(body + pos, n)) return false;
    pos += n;
  }
  return chain->count > 0;
}

// Hashes all handshake messages gathered so far; out needs 48 bytes for SHA-384 and 32 for
// SHA-256. The result depends on the moment of the call, so a message must be appended before or
// after it as the protocol demands.
void TranscriptDigest(bool sha384, const ZTlsBuffer& t, uint8_t* out) {
  const ZTlsBuffer* parts[1] = {&t};
  TranscriptHash(sha384 ? 48 : 32, parts, 1, out);
}

// Secrets of one run, wiped on every exit.
struct Tls12Secrets {
  uint8_t master[kTls12MasterSecretLength] = {};
  // Both this and the scalar are sized for a secp384r1 coordinate; with secp256r1 only the first
  // 32 bytes are used.
  uint8_t preMaster[48] = {};
  uint8_t privateScalar[48] = {};
  // Used twice: first for the client's own Finished, then overwritten with the value the server's
  // Finished must carry.
  uint8_t verifyData[kTls12VerifyDataLength] = {};
  ~Tls12Secrets() {
    SecureZero(master, sizeof master);
    SecureZero(preMaster, sizeof preMaster);
    SecureZero(privateScalar, sizeof privateScalar);
    SecureZero(verifyData, sizeof verifyData);
  }
};

}  // namespace

// Sends one unencrypted record whatever writeState holds, header and body as two transport writes.
// A short write counts as failure, since the peer would then be left inside a record. A zero
// length sends the header alone, yet data must still be non-null.
bool ZTlsClient::SendPlainRecord(uint8_t type, const uint8_t* data, size_t length) {
  if (!data || length > kTls12MaxRecord) return false;
  uint8_t header[kTlsRecordHeaderLength] = {type, 0x03, 0x03, 0, 0};
  tlsbytes::Put16(header + 3, static_cast<uint32_t>(length));
  if (TransportSend(header, kTlsRecordHeaderLength) != kTlsRecordHeaderLength) return false;
  return length == 0 || TransportSend(data, static_cast<int>(length)) == static_cast<int>(length);
}

// Decides whether the leaf and its chain are acceptable for this host. Host name and validity come
// first, then every configured source of trust must agree: pinned keys, trusted keys and own
// anchors add to one another and are not alternatives. The system store is asked only when none of
// these, nor a pin string, is configured.
bool ZTlsClient::VerifyTls12Chain(const char* name, const uint8_t* body, int bodyLength,
                                  const uint8_t* leaf, int leafLen) {
  const uint8_t* host = reinterpret_cast<const uint8_t*>(name ? name : "");
  int hostLength = name ? static_cast<int>(strlen(name)) : 0;
  uint8_t now[15];
  UtcTimeText(now);
  // A null or empty name is refused here, so a verified connection cannot be made without a host
  // name.
  if (hostLength == 0 || !CertMatchesHost(leaf, leafLen, host, hostLength))
    return RefuseCertificate(kCertFailHost);
  if (!CertCheckValidity(leaf, leafLen, now)) return RefuseCertificate(kCertFailValidity);
  if (config.pinnedEd25519KeyCount > 0) {
    uint8_t edKey[32];
    bool matched = false;
    // A leaf that does not yield an Ed25519 key leaves matched false, so configuring such pins
    // rules out servers with RSA or ECDSA leaves.
    if (CertGetEd25519Key(leaf, leafLen, edKey)) {
      // The comparison stands left of the || so that it runs for every pin even after a match;
      // swapping the operands would make the time depend on which pin matched.
      for (int k = 0; k < config.pinnedEd25519KeyCount; k++)
        matched = ConstantTimeEqual(config.pinnedEd25519Keys.data + k * 32, edKey, 32) || matched;
    }
    if (!matched) {
      errorCode = kTlsErrorPin;
      return Fail(kTlsAlertBadCertificate, "the server's key is not the pinned Ed25519 key");
    }
  }
  ZTlsCertList chain;
  // A chain that does not split is not refused on the spot: chainOk keeps the later checks from
  // using it, and why already holds the reason they will report.
  bool chainOk = SplitTls12Chain(body, bodyLength, &chain);
  ZCertFailure why = chainOk ? kCertFailUnknownIssuer : kCertFailArguments;
  if (config.trustedEd25519KeyCount > 0) {
    bool accepted = false;
    // One accepting key is enough and ends the loop. With chainOk false the loop never runs, so
    // accepted stays false and the refusal follows.
    for (int k = 0; chainOk && k < config.trustedEd25519KeyCount && !accepted; k++)
      accepted = VerifyChainWithEd25519Key(chain.certs, chain.lengths, chain.count,
                                           config.trustedEd25519Keys.data + k * 32, host, hostLength,
                                           now, &why);
    if (!accepted) return RefuseCertificate(why);
  }
  // Own anchors are checked even when a trusted key has already accepted the chain; both must then
  // succeed.
  bool ownAnchors = config.anchorStore.count > 0;
  if (ownAnchors && (!chainOk || !config.anchorStore.VerifyChain(chain.certs, chain.lengths, chain.count,
                                                          host, hostLength, now, &why)))
    return RefuseCertificate(why);
  // The pin string itself was matched earlier, in Tls12CheckServer. Its presence here means that
  // the pin stands in for the platform's judgement of the chain.
  bool nothingElse = config.trustedEd25519KeyCount == 0 && config.pinnedEd25519KeyCount == 0 &&
                     config.pinString.IsEmpty() && !ownAnchors;
  if (nothingElse) {
    bool ok = false;
    // With the system store switched off and nothing else configured, ok stays false and the
    // certificate is refused: having no source of trust never means acceptance.
    if (config.useSystemStore && chainOk) {
      // The result has three cases: positive accepts, zero is a final refusal, and negative alone
      // moves on to the CA bundle. Treating zero like negative would let the bundle overrule the
      // platform's refusal.
      int platform = VerifyServerCertChain(chain.certs, chain.lengthsInt, chain.count, name);
      if (platform > 0) {
        ok = true;
      } else if (platform < 0) {
        ZCertStore* store = SystemCaBundleStore();
        ok = store && store->count > 0 &&
             store->VerifyChain(chain.certs, chain.lengths, chain.count, host, hostLength, now, &why);
      }
    }
    if (!ok) return RefuseCertificate(why);
  }
  return true;
}

// The state of one TLS 1.2 handshake, shared by its steps; its secrets are
// wiped when it goes.
struct ZTls12Run {
  Tls12Secrets secrets;
  uint8_t serverRandom[32] = {};
  // The transcript: every handshake message in order, hashed at the end
  // with the suite's PRF hash (SHA-384 restarts over the ClientHello).
  ZTlsBuffer transcript;
  // Handshake bytes joined across records, without record headers. One record may hold several
  // messages and one message may span several records, so parsing works on this buffer and not on
  // single records.
  ZTlsBuffer messages;
  size_t taken = 0;  // the bytes of messages consumed, at most messages.fill
  // The server's flight, message by message: what may come next.
  enum class Expect {
    kServerHello,
    kCertificate,
    kServerKeyExchange,
    kRequestOrDone,  // CertificateRequest or ServerHelloDone
    kServerHelloDone,
    kFlightDone,
  };
  // Each reader moves this on only after its message has parsed, so a repeated, skipped or
  // reordered message meets the wrong state and fails.
  Expect expect = Expect::kServerHello;
  bool certificateRequested = false;
  // Zero means that no client signature can be made; the client then answers a request with an
  // empty certificate list and sends no CertificateVerify.
  uint16_t clientScheme = 0;
  uint16_t chosen = 0;
  bool sha384 = false, ecdsaSuite = false;
  int keyLength = 0;
  // Owns the bytes from which leaf is taken, so it must not be reassigned while leaf is in use.
  // The chain check reads it again after the flight has ended.
  ZTlsBuffer certificateBody;
  const uint8_t* leaf = nullptr;
  size_t leafLength = 0;
  uint16_t group = 0, skeScheme = 0;
  // An uncompressed point: the byte 0x04 and two coordinates, at most 1 + 2 * 48 = 97 bytes.
  uint8_t point[97] = {};
  int pointLength = 0;
  uint8_t signature[kTls12MaxSignature] = {};
  int signatureLength = 0;
  // What the server signed: client random, server random, then the key-exchange parameters. The
  // parameters are stored at offset 64 when they arrive, and Tls12CheckServer fills in the randoms
  // before verifying.
  uint8_t signedData[64 + kTls12MaxParams] = {};
  int paramsLength = 0;
  // Bytes in one curve coordinate, 32 or 48. It also gives the length of the private scalar and of
  // the premaster secret.
  int coordinate = 0;
  uint8_t ourPoint[97] = {};
  int prf = 0;
  // The client's write keys, which take over once its ChangeCipherSpec is
  // out (alerts go in plain until then).
  ZTlsCipherState pendingWrite;
};

// Runs the steps in a fixed order, and the first failure skips the rest. Each step relies on
// fields of r set by those before it: the server must be checked before keys are derived, and keys
// must exist before the client's flight is sent. Cipher states, alert state and error text are
// cleared first so that nothing from an earlier attempt carries over, and r wipes its secrets on
// either outcome.
bool ZTlsClient::Handshake12(const char* name, uint32_t timeoutMs, bool fallback) {
  writeState.Wipe();
  readState.Wipe();
  alertSent = false;
  peerAlert = -1;
  errorText = ZString();
  if (!RandomBytes(clientRandom, 32)) return Fail(kTlsAlertNone, "no random bytes");
  ZTls12Run r;
  return Tls12SendClientHello(r, name, fallback) && Tls12ReceiveServerFlight(r, timeoutMs) &&
         Tls12CheckServer(r, name) && Tls12KeyExchange(r) && Tls12SendClientFlight(r) &&
         Tls12ReceiveServerFinished(r, timeoutMs);
}

bool ZTlsClient::Tls12SendClientHello(ZTls12Run& r, const char* name, bool fallback) {
  {
    uint8_t hello[600];
    int nameLength = name ? static_cast<int>(strlen(name)) : 0;
    if (nameLength > kTlsMaxServerNameLength) nameLength = kTlsMaxServerNameLength;
    int n = BuildTls12ClientHello(clientRandom, nameLength > 0 ? name : nullptr, nameLength,
                                  hello, sizeof hello, fallback);
    // The transcript takes the handshake message without its record header, as TLS hashes messages
    // and not records.
    if (n < 0 || !r.transcript.Append(hello, n))
      return Fail(kTlsAlertNone, "the ClientHello could not be made");
    if (!SendPlainRecord(kTlsContentHandshake, hello, n))
      return Fail(kTlsAlertNone, "the ClientHello could not be sent");
  }

  return true;
}

// Reads records until ServerHelloDone has been handled. The outer loop moves handshake bytes from
// receiveBuffer into r.messages; the inner loop takes each complete message, passes it to
// Tls12TakeServerMessage and adds it to the transcript.
bool ZTlsClient::Tls12ReceiveServerFlight(ZTls12Run& r, uint32_t timeoutMs) {
  while (r.expect != ZTls12Run::Expect::kFlightDone) {
    if (!RecvAtLeast(kTlsRecordHeaderLength, timeoutMs, nullptr))
      return Fail(kTlsAlertNone, "the connection ended during the server's flight");
    uint8_t type = receiveBuffer.data[0];
    int length = static_cast<int>(Get16(receiveBuffer.data + 3));
    // The length is judged before the body is awaited, so an oversized claim never makes the
    // client wait for or buffer that much.
    if (length > kTls12MaxRecord) return Fail(kTlsAlertRecordOverflow, "a record over its size limit");
    if (length < 1) return Fail(kTlsAlertUnexpectedMessage, "an empty record in the server's flight");
    if (!RecvAtLeast(kTlsRecordHeaderLength + length, timeoutMs, nullptr))
      return Fail(kTlsAlertNone, "the connection ended during the server's flight");
    const uint8_t* content = receiveBuffer.data + kTlsRecordHeaderLength;
    if (type == kTlsContentAlert) {
      // A warning with a nonzero description is skipped. Description 0 is close_notify, which ends
      // the handshake even at warning level, as do fatal and misshapen alerts.
      if (length != 2 || content[0] != 1 || content[1] == 0)
        return PeerAlert(content, length, r.expect == ZTls12Run::Expect::kServerHello);
      ConsumeReceived(kTlsRecordHeaderLength + length);
      continue;
    }
    if (type != kTlsContentHandshake)
      return Fail(kTlsAlertUnexpectedMessage, "a record other than a handshake in the server's flight");
    if (r.messages.fill + length > kTls12MaxMessages || !r.messages.Append(content, length))
      return Fail(kTlsAlertUnexpectedMessage, "the server's flight passes 1 MiB");
    // Only now may the record go: content points into receiveBuffer and has just been copied.
    ConsumeReceived(kTlsRecordHeaderLength + length);
    while (r.expect != ZTls12Run::Expect::kFlightDone &&
           r.messages.fill - r.taken >= kTlsHandshakeHeaderLength) {
      const uint8_t* m = r.messages.data + r.taken;
      size_t mlength = Get24(m + 1);
      // taken + 4 <= fill <= kTls12MaxMessages here, so neither side wraps.
      if (mlength > kTls12MaxMessages - r.taken - kTlsHandshakeHeaderLength)
        return Fail(kTlsAlertDecodeError, "a handshake message over its size limit");
      // The message is incomplete, so taken stays put and the next record is read. If a header
      // announces 100 bytes and 60 of the 104 in total are here, the same header is parsed again
      // once more have come.
      if (r.messages.fill - r.taken < mlength + kTlsHandshakeHeaderLength) break;
      if (!Tls12TakeServerMessage(r, m[0], m + kTlsHandshakeHeaderLength, static_cast<int>(mlength)))
        return false;
      // Header and body are both kept, since the Finished values at the end cover every message in
      // full.
      if (!r.transcript.Append(m, mlength + kTlsHandshakeHeaderLength))
        return Fail(kTlsAlertInternalError, "out of memory");
      r.taken += mlength + kTlsHandshakeHeaderLength;
    }
  }
  // Nothing may follow the ServerHelloDone in its flight.
  if (r.taken != r.messages.fill)
    return Fail(kTlsAlertUnexpectedMessage, "handshake bytes after the ServerHelloDone");
  return true;
}

// Checks a message's type against the expected state before any parser sees its body. The numbers
// are the TLS handshake types: 2 ServerHello, 11 Certificate, 12 ServerKeyExchange, 13
// CertificateRequest, 14 ServerHelloDone.
bool ZTlsClient::Tls12TakeServerMessage(ZTls12Run& r, uint8_t type, const uint8_t* body, int length) {
  using Expect = ZTls12Run::Expect;
  switch (type) {
    case 2:
      if (r.expect != Expect::kServerHello) return Fail(kTlsAlertUnexpectedMessage, "a second ServerHello");
      return Tls12ReadServerHello(r, body, length);
    case 11:
      if (r.expect != Expect::kCertificate)
        return Fail(kTlsAlertUnexpectedMessage, "a Certificate out of order");
      return Tls12ReadCertificate(r, body, length);
    case 12:
      if (r.expect != Expect::kServerKeyExchange)
        return Fail(kTlsAlertUnexpectedMessage, "a ServerKeyExchange out of order");
      return Tls12ReadServerKeyExchange(r, body, length);
    case 13:
      if (r.expect != Expect::kRequestOrDone)
        return Fail(kTlsAlertUnexpectedMessage, "a CertificateRequest out of order");
      return Tls12ReadCertificateRequest(r, body, length);
    case 14:
      // Two states allow it because the CertificateRequest before it is optional: kRequestOrDone
      // if none came, kServerHelloDone if one did.
      if (r.expect != Expect::kRequestOrDone && r.expect != Expect::kServerHelloDone)
        return Fail(kTlsAlertUnexpectedMessage, "ServerHelloDone out of order");
      if (length != 0) return Fail(kTlsAlertDecodeError, "a ServerHelloDone with a body");
      r.expect = Expect::kFlightDone;
      return true;
    default:
      return Fail(kTlsAlertUnexpectedMessage, "a handshake message not expected in the flight");
  }
}

bool ZTlsClient::Tls12ReadServerHello(ZTls12Run& r, const uint8_t* body, int length) {
  if (!ParseTls12ServerHello(body, length, r.serverRandom, &r.chosen))
    return Fail(kTlsAlertDecodeError, "malformed TLS 1.2 ServerHello");
  // This client speaks TLS 1.3: a TLS 1.3 server that negotiates TLS 1.2
  // with it marks its random (RFC 8446 4.1.3).
  if (TlsRandomHasDowngradeMarker(r.serverRandom))
    return Fail(kTlsAlertIllegalParameter, "downgrade marker in the ServerHello random");
  // The suite settles three things used later: the AES key length, the hash for PRF and
  // transcript, and whether the key exchange must be signed with ECDSA.
  if (!Tls12SuiteParams(r.chosen, &r.keyLength, &r.sha384, &r.ecdsaSuite))
    return Fail(kTlsAlertIllegalParameter, "the server selected a suite not offered");
  r.expect = ZTls12Run::Expect::kCertificate;
  return true;
}

bool ZTlsClient::Tls12ReadCertificate(ZTls12Run& r, const uint8_t* body, int length) {
  ZTlsSpan leafSpan;
  // The body lies in r.messages, which is appended to as further records arrive, while the leaf
  // and chain are needed after the flight; hence a copy of its own, which is the one parsed.
  if (!r.certificateBody.Assign(body, length)) return Fail(kTlsAlertInternalError, "out of memory");
  if (!ParseTls12Certificate(r.certificateBody.data, length, &leafSpan))
    return Fail(kTlsAlertDecodeError, "malformed Certificate");
  // This list is thrown away; splitting here refuses a malformed one at once, also under
  // skipVerify. VerifyTls12Chain splits the body again for its own use.
  ZTlsCertList list;
  if (!SplitTls12Chain(r.certificateBody.data, length, &list))
    return Fail(kTlsAlertDecodeError, "malformed Certificate list");
  r.leaf = leafSpan.data;
  r.leafLength = leafSpan.length;
  r.expect = ZTls12Run::Expect::kServerKeyExchange;
  return true;
}

bool ZTlsClient::Tls12ReadServerKeyExchange(ZTls12Run& r, const uint8_t* body, int length) {
  ZTlsSpan p, sig, params;
  if (!ParseTls12ServerKeyExchange(body, length, &r.group, &p, &r.skeScheme, &sig, &params))
    return Fail(kTlsAlertDecodeError, "malformed ServerKeyExchange");
  // Group 23 is secp256r1, with a point of 1 + 2 * 32 = 65 bytes, and 24 is secp384r1, with 97.
  // Any other group gives 0 and is refused.
  int want = r.group == 23 ? 65 : r.group == 24 ? 97 : 0;
  if (want == 0) return Fail(kTlsAlertIllegalParameter, "a key-exchange group not offered");
  // These bounds protect the copies below into fixed arrays of the run, so they must come first
  // and match the array sizes. Only uncompressed points, with first byte 0x04, are taken.
  if (p.length != static_cast<size_t>(want) || p.data[0] != 0x04 || sig.length < 1 ||
      sig.length > kTls12MaxSignature || params.length > kTls12MaxParams)
    return Fail(kTlsAlertIllegalParameter, "a key-exchange point or signature of a wrong size");
  memcpy(r.point, p.data, static_cast<size_t>(want));
  r.pointLength = want;
  memcpy(r.signature, sig.data, sig.length);
  r.signatureLength = static_cast<int>(sig.length);
  memcpy(r.signedData + 64, params.data, params.length);
  r.paramsLength = static_cast<int>(params.length);
  r.expect = ZTls12Run::Expect::kRequestOrDone;
  return true;
}

// Records that the server wants a certificate and picks the scheme to sign with. Having no usable
// certificate is no error here: clientScheme stays 0, and it is left to the server whether to go
// on without one.
bool ZTlsClient::Tls12ReadCertificateRequest(ZTls12Run& r, const uint8_t* body, int length) {
  ZTlsSpan types, schemes;
  int schemeCount = 0;
  if (!ParseTls12CertificateRequest(body, length, &types, &schemes, &schemeCount))
    return Fail(kTlsAlertDecodeError, "malformed CertificateRequest");
  r.certificateRequested = true;
  r.expect = ZTls12Run::Expect::kServerHelloDone;
  if (!config.hasClientCertificate) return true;
  // The TLS certificate types: 1 is rsa_sign, 64 is ecdsa_sign.
  int wanted = config.clientKey.keyType == kTlsClientKeyRsa ? 1 : 64;
  bool usable = false;
  for (size_t i = 0; i < types.length; i++) usable = usable || types.data[i] == wanted;
  if (!usable) return true;
  r.clientScheme = config.clientKey.ChooseScheme(schemes.data, schemeCount);
  // An RSA key may answer with PKCS#1 v1.5 in TLS 1.2 when the server lists
  // no RSA-PSS scheme.
  for (int i = 0; r.clientScheme == 0 && config.clientKey.keyType == kTlsClientKeyRsa && i < schemeCount; i++) {
    uint8_t hash = schemes.data[2 * i], sig = schemes.data[2 * i + 1];
    // Each scheme is a hash byte and a signature byte; 4 to 6 are SHA-256, SHA-384 and SHA-512,
    // and 1 is RSA. The bytes 04 01 give 4 << 8 | 1 = 0x0401. The first match ends the loop, so
    // the server's order decides.
    if (sig == 1 && hash >= 4 && hash <= 6) r.clientScheme = static_cast<uint16_t>(hash << 8 | 1);
  }
  return true;
}

bool ZTlsClient::Tls12CheckServer(ZTls12Run& r, const char* name) {
  // Checks, in order: what was received, the pin, the signature, the chain.
  r.coordinate = r.group == 23 ? 32 : 48;
  if (r.expect != ZTls12Run::Expect::kFlightDone || r.pointLength != 2 * r.coordinate + 1 || !r.leaf)
    return Fail(kTlsAlertUnexpectedMessage, "the server's flight lacks a message");
  // The pin is matched whether or not skipVerify is set.
  if (!MatchPinString(r.leaf, r.leafLength)) {
    errorCode = kTlsErrorPin;
    return Fail(kTlsAlertBadCertificate, "the server's key matches no pin");
  }
  memcpy(r.signedData, clientRandom, 32);
  memcpy(r.signedData + 32, r.serverRandom, 32);
  // In the low byte of a scheme 3 stands for ECDSA, as in 0x0403, while 0x0401 ends in 1 for RSA.
  // An ECDSA suite therefore needs a scheme ending in 3, and an RSA suite any other.
  if (((r.skeScheme & 0xFF) == 3) != r.ecdsaSuite)
    return Fail(kTlsAlertIllegalParameter, "a key-exchange signature of the other kind than the suite's");
  // Ties this key exchange to the leaf's private key and to both randoms, so a recorded
  // ServerKeyExchange does not fit a new handshake. It runs under skipVerify too, as that setting
  // drops only the chain check.
  if (!VerifyServerKeyExchangeSignature(r.skeScheme, r.leaf, r.leafLength, r.signedData, 64 + r.paramsLength,
                                        r.signature, r.signatureLength))
    return Fail(kTlsAlertDecryptError, "the key-exchange signature does not verify");
  // The leaf's key may make that signature (keyUsage, RSA size), also under
  // skipVerify.
  if (!CheckServerKeyUse(r.leaf, r.leafLength, r.skeScheme)) return false;
  // The chain's refusals send their own alert and name their check.
  if (!config.skipVerify && !VerifyTls12Chain(name, r.certificateBody.data, r.certificateBody.fill, r.leaf,
                                       r.leafLength))
    return Fail(kTlsAlertBadCertificate, "the server's certificate was refused");
  // With this setting a TLS 1.2 handshake cannot succeed, even when the certificate itself was
  // accepted.
  if (config.requireCertificateStatus) {
    // TLS 1.2 here receives no stapled status.
    errorCode = kTlsErrorStatus;
    return Fail(kTlsAlertBadCertificateStatusResponse, "no certificate status over TLS 1.2");
  }

  return true;
}

// Makes the client's key pair, combines it with the server's point and derives the master secret
// and record keys. Each secret is wiped as soon as the next one has been derived from it.
bool ZTlsClient::Tls12KeyExchange(ZTls12Run& r) {
  // Key exchange.
  r.ourPoint[0] = 0x04;
  bool made = false;
  // A random scalar may fall outside the curve's valid range, so a failed one is replaced by fresh
  // random bytes, up to 8 times. Failure of the random source itself ends the handshake at once.
  for (int attempt = 0; attempt < 8 && !made; attempt++) {
    if (!RandomBytes(r.secrets.privateScalar, r.coordinate))
      return Fail(kTlsAlertInternalError, "no random bytes");
    made = r.coordinate == 32 ? P256PublicKey(r.secrets.privateScalar, r.ourPoint + 1)
                            : P384PublicKey(r.secrets.privateScalar, r.ourPoint + 1);
  }
  if (!made) return Fail(kTlsAlertInternalError, "no key share");
  bool shared = r.coordinate == 32
                    ? P256Ecdh(r.secrets.privateScalar, r.point + 1, r.secrets.preMaster)
                    : P384Ecdh(r.secrets.privateScalar, r.point + 1, r.secrets.preMaster);
  // Wiped before the result is looked at, so the failure path does not keep the scalar either.
  SecureZero(r.secrets.privateScalar, sizeof r.secrets.privateScalar);
  if (!shared) return Fail(kTlsAlertIllegalParameter, "the server's key-exchange point is not on its curve");
  r.prf = r.sha384 ? kTls12PrfSha384 : kTls12PrfSha256;
  // The premaster secret is the shared x coordinate at its full length, 32 or 48 bytes; leading
  // zeros are kept, or the two sides would derive different keys.
  Tls12MasterSecret(r.prf, r.secrets.preMaster, r.coordinate, clientRandom, r.serverRandom,
                    r.secrets.master);
  SecureZero(r.secrets.preMaster, sizeof r.secrets.preMaster);
  // Writes the master secret itself, with which a capture of this connection can be decrypted, and
  // so only when key logging is enabled.
  if (KeyLogEnabled()) KeyLogWrite("CLIENT_RANDOM", clientRandom, r.secrets.master, 48);
  {
    // The key arrays are sized for AES-256; a shorter key fills only its first keyLength bytes.
    // The read keys go straight into readState, because nothing is opened with it until the
    // server's ChangeCipherSpec has been seen.
    uint8_t clientKey[32], serverKey[32], clientIv[kTls12ImplicitIvLength],
        serverIv[kTls12ImplicitIvLength];
    Tls12KeyExpansion(r.prf, r.keyLength, r.secrets.master, clientRandom, r.serverRandom, clientKey,
                      serverKey, clientIv, serverIv);
    // The write keys take over once the ChangeCipherSpec is out: alerts
    // until then go in plain.
    bool keyed = r.pendingWrite.Set12(r.keyLength, clientKey, clientIv, 0) &&
                 readState.Set12(r.keyLength, serverKey, serverIv, 0);
    SecureZero(clientKey, sizeof clientKey);
    SecureZero(serverKey, sizeof serverKey);
    SecureZero(clientIv, sizeof clientIv);
    SecureZero(serverIv, sizeof serverIv);
    if (!keyed) return Fail(kTlsAlertInternalError, "the record keys could not be set");
  }

  return true;
}

// Sends Certificate (if requested), ClientKeyExchange, CertificateVerify (if signing),
// ChangeCipherSpec and the encrypted Finished. Each handshake message joins the transcript in that
// same order, because CertificateVerify signs, and Finished hashes, all that went before.
bool ZTlsClient::Tls12SendClientFlight(ZTls12Run& r) {
  // The client flight.
  if (r.certificateRequested) {
    ZTlsBuffer message;
    const uint8_t* certs[kTlsClientChainMaxCertificates];
    int lengths[kTlsClientChainMaxCertificates];
    int count = 0;
    // Without a scheme count stays 0 and the message is an empty list, which is how TLS 1.2
    // declines a request: a 3-byte body of zeros.
    if (r.clientScheme != 0) {
      count = SplitDerCertificates(config.clientChain.data, config.clientChain.fill, certs, lengths,
                                   kTlsClientChainMaxCertificates);
      if (count < 1) return Fail(kTlsAlertInternalError, "the client flight could not be made");
    }
    int listLength = 0;
    // Each certificate carries its own 3-byte length. Two of 900 and 1100 bytes give a list of
    // 2006, a body of 2009 and a message of 2013 bytes.
    for (int i = 0; i < count; i++) listLength += 3 + lengths[i];
    uint8_t head[7];
    WriteHandshakeHeader(kTlsHandshakeCertificate, listLength + 3, head);
    head[4] = static_cast<uint8_t>(listLength >> 16);
    head[5] = static_cast<uint8_t>(listLength >> 8);
    head[6] = static_cast<uint8_t>(listLength);
    if (!message.Append(head, 7)) return Fail(kTlsAlertInternalError, "the client flight could not be made");
    for (int i = 0; i < count; i++) {
      uint8_t l[3] = {static_cast<uint8_t>(lengths[i] >> 16), static_cast<uint8_t>(lengths[i] >> 8),
                      static_cast<uint8_t>(lengths[i])};
      if (!message.Append(l, 3) || !message.Append(certs[i], lengths[i])) return Fail(kTlsAlertInternalError, "the client flight could not be made");
    }
    if (!r.transcript.Append(message.data, message.fill)) return Fail(kTlsAlertInternalError, "the client flight could not be made");
    // A record carries at most 0x4000 bytes of plaintext, so a message of 20000 bytes goes out as
    // 16384 and 3616. The transcript took it whole above, since record boundaries are not hashed.
    for (size_t pos = 0; pos < message.fill; pos += 0x4000) {
      size_t piece = message.fill - pos < 0x4000 ? message.fill - pos : 0x4000;
      if (!SendPlainRecord(kTlsContentHandshake, message.data + pos, piece)) return Fail(kTlsAlertInternalError, "the client flight could not be made");
    }
  }
  {
    // The largest message is 4 bytes of header, 1 of point length and 97 of point, 102 in all.
    uint8_t cke[112];
    int n = BuildTls12ClientKeyExchange(r.ourPoint, 2 * r.coordinate + 1, cke, sizeof cke);
    if (n < 0 || !r.transcript.Append(cke, n) || !SendPlainRecord(kTlsContentHandshake, cke, n))
      return Fail(kTlsAlertInternalError, "the client flight could not be made");
  }
  // Must follow the ClientKeyExchange, which the signature has to cover. It is left out after an
  // empty certificate list, as there is then no key to prove.
  if (r.certificateRequested && r.clientScheme != 0) {
    // Header 4, scheme 2, signature length 2, then up to 512 bytes of signature, enough for a
    // 4096-bit RSA key.
    uint8_t verify[4 + 4 + 512];
    int signatureLength = 0;
    bool ok;
    // A low byte of 1 is PKCS#1 v1.5, signed here directly from the key's numbers; the other
    // schemes go through clientKey.Sign. The modulus limit of 512 bytes keeps the signature inside
    // verify.
    if ((r.clientScheme & 0xFF) == 1) {
      ok = config.clientKey.keyType == kTlsClientKeyRsa && config.clientKey.modulusLength <= 512;
      ZRsaKey rsa;
      ok = ok && BigIntFromBytes(&rsa.n, config.clientKey.modulus, config.clientKey.modulusLength) &&
           BigIntFromBytes(&rsa.exponent, config.clientKey.privateExponent,
                           config.clientKey.privateExponentLength);
      if (ok) {
        if (r.clientScheme == 0x0401)
          ok = RsaPkcs1Sign256(&rsa, r.transcript.data, r.transcript.fill, verify + 8);
        else if (r.clientScheme == 0x0501)
          ok = RsaPkcs1Sign384(&rsa, r.transcript.data, r.transcript.fill, verify + 8);
        else if (r.clientScheme == 0x0601)
          ok = RsaPkcs1Sign512(&rsa, r.transcript.data, r.transcript.fill, verify + 8);
        else
          ok = false;
      }
      RsaKeyFree(&rsa);
      // An RSA signature is as long as the modulus.
      signatureLength = config.clientKey.modulusLength;
    } else {
      ok = config.clientKey.Sign(r.clientScheme, r.transcript.data, r.transcript.fill, verify + 8, 512,
                          &signatureLength);
    }
    if (ok) {
      // The body is the signature plus 4 bytes of scheme and length. A 256-byte signature gives a
      // body of 260 and a message of 264, the signatureLength + 8 sent below.
      WriteHandshakeHeader(kTlsHandshakeCertificateVerify, signatureLength + 4, verify);
      tlsbytes::Put16(verify + 4, r.clientScheme);
      tlsbytes::Put16(verify + 6, static_cast<uint32_t>(signatureLength));
      // Appended only after signing, since the signature covers the messages before this one,
      // while the Finished hash must include it.
      ok = r.transcript.Append(verify, signatureLength + 8) &&
           SendPlainRecord(kTlsContentHandshake, verify, signatureLength + 8);
    }
    SecureZero(verify, sizeof verify);
    if (!ok) return Fail(kTlsAlertInternalError, "the client flight could not be made");
  }
  static const uint8_t kChangeCipherSpec[1] = {1};
  // Record type 20 is ChangeCipherSpec. It is not a handshake message and so stays out of the
  // transcript.
  if (!SendPlainRecord(20, kChangeCipherSpec, 1))
    return Fail(kTlsAlertNone, "the ChangeCipherSpec could not be sent");
  uint8_t hash[48];
  // Taken before the client's Finished is appended, because that message covers everything up to
  // but not including itself.
  TranscriptDigest(r.sha384, r.transcript, hash);
  Tls12FinishedVerifyData(r.prf, r.secrets.master, "client finished", hash, r.sha384 ? 48 : 32,
                          r.secrets.verifyData);
  {
    uint8_t finished[16];
    uint8_t sealed[kTlsRecordHeaderLength + 16 + kTls12GcmOverhead];
    if (BuildTls12Finished(r.secrets.verifyData, finished, sizeof finished) != 16)
      return Fail(kTlsAlertInternalError, "the Finished could not be made");
    // The switch belongs exactly between the ChangeCipherSpec, which goes out in plain, and the
    // Finished, the first record under the new keys.
    writeState.Set12(r.pendingWrite.KeyLength(), r.pendingWrite.Key(), r.pendingWrite.Iv(), 0);
    r.pendingWrite.Wipe();
    // Alerts from here on go under the new keys, after the Finished.
    size_t n = 0;
    bool ok = writeState.Seal(kTlsContentHandshake, finished, 16, sealed, &n) &&
              r.transcript.Append(finished, 16) &&
              TransportSend(sealed, static_cast<int>(n)) == static_cast<int>(n);
    SecureZero(finished, sizeof finished);
    if (!ok) return Fail(kTlsAlertNone, "the Finished could not be sent");
  }
  // Hashed anew because the server's Finished also covers the client's. The expected value
  // replaces the client's in verifyData and waits there for Tls12ReceiveServerFinished.
  TranscriptDigest(r.sha384, r.transcript, hash);
  Tls12FinishedVerifyData(r.prf, r.secrets.master, "server finished", hash, r.sha384 ? 48 : 32,
                          r.secrets.verifyData);

  return true;
}

// Works in two phases. Until the ChangeCipherSpec, records are read in plain and only warnings or
// that record are let through; afterwards each must decrypt under readState and be an alert or the
// Finished. True is returned only after the server's verify data has matched.
bool ZTlsClient::Tls12ReceiveServerFinished(ZTls12Run& r, uint32_t timeoutMs) {
  // The server's ChangeCipherSpec and Finished.
  bool protectedReading = false;
  int alerts = 0;
  for (;;) {
    if (!RecvAtLeast(kTlsRecordHeaderLength, timeoutMs, nullptr))
      return Fail(kTlsAlertNone, "the connection ended before the server Finished");
    uint8_t type = receiveBuffer.data[0];
    int length = static_cast<int>(Get16(receiveBuffer.data + 3));
    if (length > kFinalRecordMax) return Fail(kTlsAlertRecordOverflow, "a record over its size limit");
    if (!RecvAtLeast(kTlsRecordHeaderLength + length, timeoutMs, nullptr))
      return Fail(kTlsAlertNone, "the connection ended before the server Finished");
    const uint8_t* content = receiveBuffer.data + kTlsRecordHeaderLength;
    if (!protectedReading) {
      if (type == kTlsContentAlert && length == 2 && content[0] == 1 && content[1] != 0) {
        if (++alerts > kMaxFinalAlerts)
          return Fail(kTlsAlertUnexpectedMessage, "more than 4 warning alerts");
      } else if (type == 20 && length == 1 && content[0] == 1) {
        // From here on a second ChangeCipherSpec is refused, being neither an alert nor a
        // handshake record.
        protectedReading = true;
      } else if (type == kTlsContentAlert) {
        return PeerAlert(content, length, false);
      } else {
        return Fail(kTlsAlertUnexpectedMessage, type == 20
                                                    ? "a ChangeCipherSpec other than the byte 1"
                                                    : "a record other than ChangeCipherSpec");
      }
      ConsumeReceived(kTlsRecordHeaderLength + length);
      continue;
    }
    uint8_t opened[kEncryptedAlertMax];
    // The outer type stays readable in TLS 1.2, so alerts are told apart before decryption. A
    // longer alert record falls through to the type check below and fails there.
    if (type == kTlsContentAlert && length <= kEncryptedAlertMax) {
      size_t n = 0;
      uint8_t openedType = 0;
      if (!readState.Open(receiveBuffer.data, kTlsRecordHeaderLength + length, opened,
                          sizeof opened, &n, &openedType))
        return Fail(kTlsAlertBadRecordMac, "an alert record does not decrypt");
      if (n != 2 || opened[0] != 1 || opened[1] == 0) return PeerAlert(opened, static_cast<int>(n), false);
      if (++alerts > kMaxFinalAlerts)
        return Fail(kTlsAlertUnexpectedMessage, "more than 4 warning alerts");
      ConsumeReceived(kTlsRecordHeaderLength + length);
      continue;
    }
    if (type != kTlsContentHandshake)
      return Fail(kTlsAlertUnexpectedMessage, "a record other than the server Finished");
    // Checked before decryption, as the one message still due has a fixed size.
    if (length != kServerFinishedRecord)
      return Fail(kTlsAlertDecodeError, "the server Finished record has the wrong length");
    size_t n = 0;
    uint8_t openedType = 0;
    bool decrypted = readState.Open(receiveBuffer.data, kTlsRecordHeaderLength + length, opened,
                                    sizeof opened, &n, &openedType);
    // The opened record must be exactly one Finished: type 20, a length field of 12, and 4 + 12 =
    // 16 bytes in total. The && keeps opened from being read when decryption failed.
    bool shaped = decrypted && n == 16 && opened[0] == 20 && Get24(opened + 1) == kTls12VerifyDataLength;
    bool ok = shaped && ConstantTimeEqual(opened + 4, r.secrets.verifyData, kTls12VerifyDataLength);
    // Wiping and consuming come before the verdicts so that each outcome leaves the same state.
    // Only this record is consumed; whatever the server sent behind it stays in receiveBuffer.
    SecureZero(opened, sizeof opened);
    ConsumeReceived(kTlsRecordHeaderLength + length);
    if (!decrypted) return Fail(kTlsAlertBadRecordMac, "the server Finished does not decrypt");
    if (!shaped) return Fail(kTlsAlertUnexpectedMessage, "the protected record is not a Finished");
    if (!ok) return Fail(kTlsAlertDecryptError, "the server Finished does not verify");
    return true;
  }
}

}  // namespace zulvar
