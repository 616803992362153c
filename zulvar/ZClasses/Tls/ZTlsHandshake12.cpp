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

constexpr int kMaxFinalAlerts = 4;
constexpr int kServerFinishedRecord = 40;
constexpr int kFinalRecordMax = 2048;
constexpr int kEncryptedAlertMax = 88;

static_assert(kTls12MaxCertificates <= kTlsCertListMax, "a TLS 1.2 chain fits a cert list");

// The certificates of a TLS 1.2 Certificate body: a 3-byte list length equal
// to the body length minus 3, each entry non-empty, 1..16 filling the list.
bool SplitTls12Chain(const uint8_t* body, int length, ZTlsCertList* chain) {
  if (length < 3 || static_cast<int>(Get24(body)) != length - 3) return false;
  chain->limit = kTls12MaxCertificates;
  int pos = 3;
  while (pos < length) {
    if (length - pos < 3) return false;
    int n = static_cast<int>(Get24(body + pos));
    pos += 3;
    if (n == 0 || n > length - pos || !chain->Add(body + pos, n)) return false;
    pos += n;
  }
  return chain->count > 0;
}

void TranscriptDigest(bool sha384, const ZTlsBuffer& t, uint8_t* out) {
  const ZTlsBuffer* parts[1] = {&t};
  TranscriptHash(sha384 ? 48 : 32, parts, 1, out);
}

// Secrets of one run, wiped on every exit.
struct Tls12Secrets {
  uint8_t master[kTls12MasterSecretLength] = {};
  uint8_t preMaster[48] = {};
  uint8_t privateScalar[48] = {};
  uint8_t verifyData[kTls12VerifyDataLength] = {};
  ~Tls12Secrets() {
    SecureZero(master, sizeof master);
    SecureZero(preMaster, sizeof preMaster);
    SecureZero(privateScalar, sizeof privateScalar);
    SecureZero(verifyData, sizeof verifyData);
  }
};

}  // namespace

bool ZTlsClient::SendPlainRecord(uint8_t type, const uint8_t* data, int length) {
  if (!data || length < 0 || length > kTls12MaxRecord) return false;
  uint8_t header[kTlsRecordHeaderLength] = {type, 0x03, 0x03, 0, 0};
  tlsbytes::Put16(header + 3, static_cast<uint32_t>(length));
  if (TransportSend(header, kTlsRecordHeaderLength) != kTlsRecordHeaderLength) return false;
  return length == 0 || TransportSend(data, length) == length;
}

bool ZTlsClient::VerifyTls12Chain(const char* name, const uint8_t* body, int bodyLength,
                                  const uint8_t* leaf, int leafLen) {
  const uint8_t* host = reinterpret_cast<const uint8_t*>(name ? name : "");
  int hostLength = name ? static_cast<int>(strlen(name)) : 0;
  uint8_t now[15];
  UtcTimeText(now);
  if (hostLength == 0 || !CertMatchesHost(leaf, leafLen, host, hostLength))
    return RefuseCertificate(kCertFailHost);
  if (!CertCheckValidity(leaf, leafLen, now)) return RefuseCertificate(kCertFailValidity);
  if (pinnedEd25519KeyCount > 0) {
    uint8_t edKey[32];
    bool matched = false;
    if (CertGetEd25519Key(leaf, leafLen, edKey)) {
      for (int k = 0; k < pinnedEd25519KeyCount; k++)
        matched = ConstantTimeEqual(pinnedEd25519Keys.data + k * 32, edKey, 32) || matched;
    }
    if (!matched) {
      errorCode = kTlsErrorPin;
      return false;
    }
  }
  ZTlsCertList chain;
  bool chainOk = SplitTls12Chain(body, bodyLength, &chain);
  ZCertFailure why = chainOk ? kCertFailUnknownIssuer : kCertFailArguments;
  if (trustedEd25519KeyCount > 0) {
    bool accepted = false;
    for (int k = 0; chainOk && k < trustedEd25519KeyCount && !accepted; k++)
      accepted = VerifyChainWithEd25519Key(chain.certs, chain.lengths, chain.count,
                                           trustedEd25519Keys.data + k * 32, host, hostLength,
                                           now, &why);
    if (!accepted) return RefuseCertificate(why);
  }
  bool ownAnchors = anchorStore.count > 0;
  if (ownAnchors && (!chainOk || !anchorStore.VerifyChain(chain.certs, chain.lengths, chain.count,
                                                          host, hostLength, now, &why)))
    return RefuseCertificate(why);
  bool nothingElse = trustedEd25519KeyCount == 0 && pinnedEd25519KeyCount == 0 &&
                     pinString.IsEmpty() && !ownAnchors;
  if (nothingElse) {
    bool ok = false;
    if (useSystemStore && chainOk) {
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

bool ZTlsClient::Handshake12(const char* name, uint32_t timeoutMs) {
  Tls12Secrets secrets;
  uint8_t serverRandom[32] = {};
  if (!RandomBytes(clientRandom, 32)) return false;

  // The transcript: every handshake message in order, hashed at the end
  // with the suite's PRF hash (SHA-384 restarts over the ClientHello).
  ZTlsBuffer transcript;
  {
    uint8_t hello[600];
    int nameLength = name ? static_cast<int>(strlen(name)) : 0;
    if (nameLength > kTlsMaxServerNameLength) nameLength = kTlsMaxServerNameLength;
    int n = BuildTls12ClientHello(clientRandom, nameLength > 0 ? name : nullptr, nameLength,
                                  hello, sizeof hello);
    if (n < 0 || !transcript.Append(hello, n)) return false;
    if (!SendPlainRecord(kTlsContentHandshake, hello, n)) return false;
  }

  // The server flight.
  ZTlsBuffer messages;
  int taken = 0;
  bool haveHello = false, haveCertificate = false, haveKeyExchange = false, haveRequest = false;
  uint16_t clientScheme = 0;
  bool done = false;
  uint16_t chosen = 0;
  bool sha384 = false, ecdsaSuite = false;
  int keyLength = 0;
  ZTlsBuffer certificateBody;
  const uint8_t* leaf = nullptr;
  int leafLength = 0;
  uint16_t group = 0, skeScheme = 0;
  uint8_t point[97];
  int pointLength = 0;
  uint8_t signature[kTls12MaxSignature];
  int signatureLength = 0;
  uint8_t signedData[64 + kTls12MaxParams];
  int paramsLength = 0;
  while (!done) {
    if (!RecvAtLeast(kTlsRecordHeaderLength, timeoutMs, nullptr)) return false;
    uint8_t type = receiveBuffer.data[0];
    int length = static_cast<int>(Get16(receiveBuffer.data + 3));
    if (length > kTls12MaxRecord) return false;
    if (!RecvAtLeast(kTlsRecordHeaderLength + length, timeoutMs, nullptr)) return false;
    const uint8_t* content = receiveBuffer.data + kTlsRecordHeaderLength;
    if (type == kTlsContentAlert) {
      if (length != 2 || content[0] != 1 || content[1] == 0) return false;
      ConsumeReceived(kTlsRecordHeaderLength + length);
      continue;
    }
    if (type != kTlsContentHandshake) return false;
    if (messages.fill + length > kTls12MaxMessages || !messages.Append(content, length))
      return false;
    ConsumeReceived(kTlsRecordHeaderLength + length);
    while (!done && messages.fill - taken >= kTlsHandshakeHeaderLength) {
      const uint8_t* m = messages.data + taken;
      uint8_t mtype = m[0];
      int mlength = static_cast<int>(Get24(m + 1));
      if (mlength > kTls12MaxMessages - taken - kTlsHandshakeHeaderLength) return false;
      if (messages.fill - taken < mlength + kTlsHandshakeHeaderLength) break;
      const uint8_t* body = m + kTlsHandshakeHeaderLength;
      switch (mtype) {
        case 2: {
          if (haveHello || !ParseTls12ServerHello(body, mlength, serverRandom, &chosen) ||
              !Tls12SuiteParams(chosen, &keyLength, &sha384, &ecdsaSuite))
            return false;
          haveHello = true;
          break;
        }
        case 11: {
          ZTlsSpan leafSpan;
          if (!haveHello || haveCertificate || haveKeyExchange ||
              !certificateBody.Assign(body, mlength) ||
              !ParseTls12Certificate(certificateBody.data, mlength, &leafSpan))
            return false;
          leaf = leafSpan.data;
          leafLength = leafSpan.length;
          haveCertificate = true;
          break;
        }
        case 12: {
          ZTlsSpan p, sig, params;
          if (!haveCertificate || haveKeyExchange ||
              !ParseTls12ServerKeyExchange(body, mlength, &group, &p, &skeScheme, &sig, &params))
            return false;
          int want = group == 23 ? 65 : group == 24 ? 97 : 0;
          if (want == 0 || p.length != want || p.data[0] != 0x04 || sig.length < 1 ||
              sig.length > kTls12MaxSignature || params.length > kTls12MaxParams)
            return false;
          memcpy(point, p.data, static_cast<size_t>(want));
          pointLength = want;
          memcpy(signature, sig.data, static_cast<size_t>(sig.length));
          signatureLength = sig.length;
          memcpy(signedData + 64, params.data, static_cast<size_t>(params.length));
          paramsLength = params.length;
          haveKeyExchange = true;
          break;
        }
        case 13: {
          ZTlsSpan types, schemes;
          int schemeCount = 0;
          if (!haveKeyExchange || haveRequest ||
              !ParseTls12CertificateRequest(body, mlength, &types, &schemes, &schemeCount))
            return false;
          haveRequest = true;
          if (hasClientCertificate) {
            int wanted = clientKey.keyType == kTlsClientKeyRsa ? 1 : 64;
            bool usable = false;
            for (int i = 0; i < types.length; i++) usable = usable || types.data[i] == wanted;
            if (usable) {
              clientScheme = clientKey.ChooseScheme(schemes.data, schemeCount);
              // An RSA key may answer with PKCS#1 v1.5 in TLS 1.2 when the
              // server lists no RSA-PSS scheme.
              for (int i = 0; clientScheme == 0 && clientKey.keyType == kTlsClientKeyRsa &&
                              i < schemeCount;
                   i++) {
                uint8_t hash = schemes.data[2 * i], sig = schemes.data[2 * i + 1];
                if (sig == 1 && hash >= 4 && hash <= 6)
                  clientScheme = static_cast<uint16_t>(hash << 8 | 1);
              }
            }
          }
          break;
        }
        case 14:
          if (!haveKeyExchange || mlength != 0) return false;
          done = true;
          break;
        default:
          return false;
      }
      if (!transcript.Append(m, mlength + kTlsHandshakeHeaderLength)) return false;
      taken += mlength + kTlsHandshakeHeaderLength;
    }
  }
  // Nothing may follow the ServerHelloDone in its flight.
  if (taken != messages.fill) return false;

  // Checks, in order: what was received, the pin, the signature, the chain.
  int coordinate = group == 23 ? 32 : 48;
  if (!haveHello || pointLength != 2 * coordinate + 1 || !leaf) return false;
  if (!MatchPinString(leaf, leafLength)) {
    errorCode = kTlsErrorPin;
    return false;
  }
  memcpy(signedData, clientRandom, 32);
  memcpy(signedData + 32, serverRandom, 32);
  if (((skeScheme & 0xFF) == 3) != ecdsaSuite ||
      !VerifyServerKeyExchangeSignature(skeScheme, leaf, leafLength, signedData, 64 + paramsLength,
                                        signature, signatureLength))
    return false;
  if (!CheckServerKeyUse(leaf, leafLength, skeScheme)) return false;
  if (!skipVerify && !VerifyTls12Chain(name, certificateBody.data, certificateBody.fill, leaf,
                                       leafLength))
    return false;
  if (requireCertificateStatus) {
    // TLS 1.2 here receives no stapled status.
    errorCode = kTlsErrorStatus;
    return false;
  }

  // Key exchange.
  uint8_t ourPoint[97];
  ourPoint[0] = 0x04;
  bool made = false;
  for (int attempt = 0; attempt < 8 && !made; attempt++) {
    if (!RandomBytes(secrets.privateScalar, coordinate)) return false;
    made = coordinate == 32 ? P256PublicKey(secrets.privateScalar, ourPoint + 1)
                            : P384PublicKey(secrets.privateScalar, ourPoint + 1);
  }
  if (!made) return false;
  bool shared = coordinate == 32
                    ? P256Ecdh(secrets.privateScalar, point + 1, secrets.preMaster)
                    : P384Ecdh(secrets.privateScalar, point + 1, secrets.preMaster);
  SecureZero(secrets.privateScalar, sizeof secrets.privateScalar);
  if (!shared) return false;
  int prf = sha384 ? kTls12PrfSha384 : kTls12PrfSha256;
  Tls12MasterSecret(prf, secrets.preMaster, coordinate, clientRandom, serverRandom,
                    secrets.master);
  SecureZero(secrets.preMaster, sizeof secrets.preMaster);
  if (KeyLogEnabled()) KeyLogWrite("CLIENT_RANDOM", clientRandom, secrets.master, 48);
  tls12KeyLength = keyLength;
  Tls12KeyExpansion(prf, keyLength, secrets.master, clientRandom, serverRandom, tls12ClientKey,
                    tls12ServerKey, tls12ClientIv, tls12ServerIv);

  // The client flight.
  if (haveRequest) {
    ZTlsBuffer message;
    const uint8_t* certs[kTlsClientChainMaxCertificates];
    int lengths[kTlsClientChainMaxCertificates];
    int count = 0;
    if (clientScheme != 0) {
      count = SplitDerCertificates(clientChain.data, clientChain.fill, certs, lengths,
                                   kTlsClientChainMaxCertificates);
      if (count < 1) return false;
    }
    int listLength = 0;
    for (int i = 0; i < count; i++) listLength += 3 + lengths[i];
    uint8_t head[7];
    WriteHandshakeHeader(kTlsHandshakeCertificate, listLength + 3, head);
    head[4] = static_cast<uint8_t>(listLength >> 16);
    head[5] = static_cast<uint8_t>(listLength >> 8);
    head[6] = static_cast<uint8_t>(listLength);
    if (!message.Append(head, 7)) return false;
    for (int i = 0; i < count; i++) {
      uint8_t l[3] = {static_cast<uint8_t>(lengths[i] >> 16), static_cast<uint8_t>(lengths[i] >> 8),
                      static_cast<uint8_t>(lengths[i])};
      if (!message.Append(l, 3) || !message.Append(certs[i], lengths[i])) return false;
    }
    if (!transcript.Append(message.data, message.fill)) return false;
    for (int pos = 0; pos < message.fill; pos += 0x4000) {
      int piece = message.fill - pos < 0x4000 ? message.fill - pos : 0x4000;
      if (!SendPlainRecord(kTlsContentHandshake, message.data + pos, piece)) return false;
    }
  }
  {
    uint8_t cke[112];
    int n = BuildTls12ClientKeyExchange(ourPoint, 2 * coordinate + 1, cke, sizeof cke);
    if (n < 0 || !transcript.Append(cke, n) || !SendPlainRecord(kTlsContentHandshake, cke, n))
      return false;
  }
  if (haveRequest && clientScheme != 0) {
    uint8_t verify[4 + 4 + 512];
    int signatureLength = 0;
    bool ok;
    if ((clientScheme & 0xFF) == 1) {
      ok = clientKey.keyType == kTlsClientKeyRsa && clientKey.modulusLength <= 512;
      ZRsaKey rsa;
      ok = ok && BigIntFromBytes(&rsa.n, clientKey.modulus, clientKey.modulusLength) &&
           BigIntFromBytes(&rsa.exponent, clientKey.privateExponent,
                           clientKey.privateExponentLength);
      if (ok) {
        if (clientScheme == 0x0401)
          ok = RsaPkcs1Sign256(&rsa, transcript.data, transcript.fill, verify + 8);
        else if (clientScheme == 0x0501)
          ok = RsaPkcs1Sign384(&rsa, transcript.data, transcript.fill, verify + 8);
        else if (clientScheme == 0x0601)
          ok = RsaPkcs1Sign512(&rsa, transcript.data, transcript.fill, verify + 8);
        else
          ok = false;
      }
      RsaKeyFree(&rsa);
      signatureLength = clientKey.modulusLength;
    } else {
      ok = clientKey.Sign(clientScheme, transcript.data, transcript.fill, verify + 8, 512,
                          &signatureLength);
    }
    if (ok) {
      WriteHandshakeHeader(kTlsHandshakeCertificateVerify, signatureLength + 4, verify);
      tlsbytes::Put16(verify + 4, clientScheme);
      tlsbytes::Put16(verify + 6, static_cast<uint32_t>(signatureLength));
      ok = transcript.Append(verify, signatureLength + 8) &&
           SendPlainRecord(kTlsContentHandshake, verify, signatureLength + 8);
    }
    SecureZero(verify, sizeof verify);
    if (!ok) return false;
  }
  static const uint8_t kChangeCipherSpec[1] = {1};
  if (!SendPlainRecord(20, kChangeCipherSpec, 1)) return false;
  uint8_t hash[48];
  TranscriptDigest(sha384, transcript, hash);
  Tls12FinishedVerifyData(prf, secrets.master, "client finished", hash, sha384 ? 48 : 32,
                          secrets.verifyData);
  {
    uint8_t finished[16];
    uint8_t sealed[16 + kTls12GcmOverhead];
    if (BuildTls12Finished(secrets.verifyData, finished, sizeof finished) != 16) return false;
    int n = Tls12SealRecordGcm(tls12ClientKey, keyLength, tls12ClientIv, 0, kTlsContentHandshake,
                               0x0303, finished, 16, sealed);
    bool ok = n > 0 && transcript.Append(finished, 16) &&
              SendPlainRecord(kTlsContentHandshake, sealed, n);
    SecureZero(finished, sizeof finished);
    if (!ok) return false;
  }
  TranscriptDigest(sha384, transcript, hash);
  Tls12FinishedVerifyData(prf, secrets.master, "server finished", hash, sha384 ? 48 : 32,
                          secrets.verifyData);

  // The server's ChangeCipherSpec and Finished.
  bool protectedReading = false;
  uint64_t sequence = 0;
  int alerts = 0;
  for (;;) {
    if (!RecvAtLeast(kTlsRecordHeaderLength, timeoutMs, nullptr)) return false;
    uint8_t type = receiveBuffer.data[0];
    int length = static_cast<int>(Get16(receiveBuffer.data + 3));
    if (length > kFinalRecordMax) return false;
    if (!RecvAtLeast(kTlsRecordHeaderLength + length, timeoutMs, nullptr)) return false;
    const uint8_t* content = receiveBuffer.data + kTlsRecordHeaderLength;
    if (!protectedReading) {
      if (type == kTlsContentAlert && length == 2 && content[0] == 1 && content[1] != 0) {
        if (++alerts > kMaxFinalAlerts) return false;
      } else if (type == 20 && length == 1 && content[0] == 1) {
        protectedReading = true;
      } else {
        return false;
      }
      ConsumeReceived(kTlsRecordHeaderLength + length);
      continue;
    }
    uint8_t opened[kEncryptedAlertMax];
    if (type == kTlsContentAlert && length <= kEncryptedAlertMax) {
      int n = Tls12OpenRecordGcm(tls12ServerKey, keyLength, tls12ServerIv, sequence, type, 0x0303,
                                 content, length, opened, sizeof opened);
      if (n != 2 || opened[0] != 1 || opened[1] == 0) return false;
      if (++alerts > kMaxFinalAlerts) return false;
      sequence++;
      ConsumeReceived(kTlsRecordHeaderLength + length);
      continue;
    }
    if (type != kTlsContentHandshake || length != kServerFinishedRecord) return false;
    int n = Tls12OpenRecordGcm(tls12ServerKey, keyLength, tls12ServerIv, sequence, type, 0x0303,
                               content, length, opened, sizeof opened);
    bool ok = n == 16 && opened[0] == 20 && Get24(opened + 1) == kTls12VerifyDataLength &&
              ConstantTimeEqual(opened + 4, secrets.verifyData, kTls12VerifyDataLength);
    SecureZero(opened, sizeof opened);
    ConsumeReceived(kTlsRecordHeaderLength + length);
    if (!ok) return false;
    tls12WriteSeq = 1;
    tls12ReadSeq = sequence + 1;
    return true;
  }
}

}  // namespace zulvar
