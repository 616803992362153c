// The server-certificate verification policy: pins, the server's
// CertificateVerify, host name and validity, pinned and trusted Ed25519
// keys, the connection's own anchors, the platform or CA-bundle decision,
// and the stapled OCSP status.
#include <cstring>

#include "ZClasses/Core/ZBase64.h"
#include "ZClasses/Core/ZByteArray.h"
#include "ZClasses/Crypto/PublicKey/ZEd25519.h"
#include "ZClasses/Crypto/ZSha256.h"
#include "ZClasses/Crypto/ZSha512.h"
#include "ZClasses/Platform/ZPlatformCert.h"
#include "ZClasses/Platform/ZPlatformHeap.h"
#include "ZClasses/Platform/ZPlatformTime.h"
#include "ZClasses/Tls/ZTlsBytes.h"
#include "ZClasses/Tls/ZTlsClient.h"
#include "ZClasses/Tls/ZTlsCodec.h"
#include "ZClasses/Tls/ZTlsKeySchedule.h"
#include "ZClasses/X509/ZCertChain.h"
#include "ZClasses/X509/ZCertChecks.h"
#include "ZClasses/X509/ZCertFailure.h"
#include "ZClasses/X509/ZCertHostMatch.h"
#include "ZClasses/X509/ZCertParse.h"
#include "ZClasses/X509/ZHandshakeSignature.h"
#include "ZClasses/X509/ZOcsp.h"

namespace zulvar {

namespace {

using tlsbytes::Get16;
using tlsbytes::Get24;

// Capacities in bytes of the buffers handed to CertGetRsaKey; 512 bytes hold a 4096-bit modulus.
constexpr int kRsaModulusLimit = 512;
constexpr int kRsaExponentLimit = 16;
constexpr int kEd25519Signature = 64;
constexpr int kTrustedKeyChainLimit = 8;

// Adapts ZTlsCertList::Add to the callback of ForEachCertificateEntry; context must point to a
// ZTlsCertList. A false from Add ends the walk, and the callers below then refuse the certificate.
bool CollectChainEntry(const uint8_t* cert, int length, void* context) {
  return static_cast<ZTlsCertList*>(context)->Add(cert, length);
}

}  // namespace

// Calls back with each CertificateEntry's certificate of a Certificate body.
bool ForEachCertificateEntry(const uint8_t* body, int length,
                             bool (*callback)(const uint8_t*, int, void*), void* context) {
  // The body is a length-prefixed request context, then a 3-byte list length and the list. An
  // empty list returns true without a single callback, which is why callers also test their count
  // for 0.
  tlsbytes::Cursor c(body, length);
  uint32_t contextLength = 0, listLength = 0;
  if (!c.U8(&contextLength) || !c.Skip(contextLength)) return false;
  const uint8_t* list = nullptr;
  if (!c.U24(&listLength) || !c.Take(static_cast<int>(listLength), &list)) return false;
  tlsbytes::Cursor e(list, static_cast<int>(listLength));
  while (e.left > 0) {
    uint32_t certLength = 0, extLength = 0;
    const uint8_t* cert = nullptr;
    if (!e.U24(&certLength) || certLength == 0 || !e.Take(static_cast<int>(certLength), &cert))
      return false;
    // The callback runs before this entry's extensions are checked, so after a false return the
    // context may already hold some certificates. The pointer refers into body and is valid only
    // as long as body is.
    if (!callback(cert, static_cast<int>(certLength), context)) return false;
    if (!e.U16(&extLength) || !e.Skip(extLength)) return false;
  }
  return true;
}

// The stapled OCSP response of the first entry and, when there is one, the
// second entry's certificate (the issuer).
bool FindStapledOcsp(const uint8_t* body, int length, const uint8_t** response,
                     int* responseLength, const uint8_t** issuer, int* issuerLength) {
  *response = nullptr;
  *responseLength = 0;
  *issuer = nullptr;
  *issuerLength = 0;
  // The outputs are null and 0 from here until something is found, and they point into body
  // without a copy. The result is true only when a response was found; issuer can still be null
  // then, so the caller has to test it.
  tlsbytes::Cursor c(body, length);
  uint32_t contextLength = 0, listLength = 0;
  if (!c.U8(&contextLength) || !c.Skip(contextLength)) return false;
  const uint8_t* list = nullptr;
  if (!c.U24(&listLength) || !c.Take(static_cast<int>(listLength), &list)) return false;
  tlsbytes::Cursor e(list, static_cast<int>(listLength));
  uint32_t certLength = 0, extLength = 0;
  const uint8_t* cert = nullptr;
  const uint8_t* exts = nullptr;
  if (!e.U24(&certLength) || certLength == 0 || !e.Take(static_cast<int>(certLength), &cert))
    return false;
  if (!e.U16(&extLength) || !e.Take(static_cast<int>(extLength), &exts)) return false;
  // Taking the first entry's extensions as one block leaves cursor e at the start of the second
  // entry, whatever happens inside x.
  tlsbytes::Cursor x(exts, static_cast<int>(extLength));
  while (x.left > 0) {
    uint32_t type = 0, len = 0;
    const uint8_t* data = nullptr;
    // A truncated extension ends the search but not the function: the issuer is still looked up
    // below.
    if (!x.U16(&type) || !x.U16(&len) || !x.Take(static_cast<int>(len), &data)) break;
    if (type == kTlsExtStatusRequest) {
      ZTlsSpan staple;
      if (ParseCertificateStatus(data, static_cast<int>(len), &staple) && staple.length > 0) {
        *response = staple.data;
        *responseLength = staple.length;
      }
      break;
    }
  }
  // A chain with only the leaf ends here without an issuer, which is not an error at this point.
  uint32_t issuerCertLength = 0;
  const uint8_t* issuerCert = nullptr;
  if (e.U24(&issuerCertLength) && issuerCertLength > 0 &&
      e.Take(static_cast<int>(issuerCertLength), &issuerCert)) {
    *issuer = issuerCert;
    *issuerLength = static_cast<int>(issuerCertLength);
  }
  return *response != nullptr;
}

// Writes the current UTC time as 14 digits, YYYYMMDDHHMMSS, plus a terminating zero, so out needs
// 15 bytes. The validity, chain and OCSP checks in this code take their time in this form.
void UtcTimeText(uint8_t* out) {
  memset(out, 0, 15);
  int64_t seconds = SystemUnixSeconds();
  // UnixToCivil takes an unsigned value, so a negative clock would otherwise turn into a huge
  // time.
  if (seconds < 0) seconds = 0;
  ZCivilTime t;
  UnixToCivil(static_cast<uint64_t>(seconds), &t);
  int values[6] = {t.year, t.month, t.day, t.hour, t.minute, t.second};
  int pos = 0;
  for (int i = 0; i < 6; i++) {
    // The year takes 4 digits and the other fields 2, filled from the right so that short values
    // get leading zeros: month 3 is written as "03" at offset 4.
    int digits = i == 0 ? 4 : 2;
    int v = values[i];
    for (int d = digits - 1; d >= 0; d--) {
      out[pos + d] = static_cast<uint8_t>('0' + v % 10);
      v /= 10;
    }
    pos += digits;
  }
}

// True when no pin is set or when one of the pins separated by ";" equals the Base64 of the
// SHA-256 of the leaf's SubjectPublicKeyInfo. A pin therefore survives a renewed certificate that
// keeps its key. The comparison is exact, so a space around a pin prevents a match.
bool ZTlsClient::MatchPinString(const uint8_t* leaf, int length) const {
  if (config.pinString.IsEmpty()) return true;
  const uint8_t* spki = nullptr;
  int32_t spkiLength = 0;
  if (!CertGetSpki(leaf, length, &spki, &spkiLength)) return false;
  uint8_t digest[32];
  Sha256(spki, spkiLength, digest);
  ZString pin = Base64EncodeBytes(digest, 32);
  const char* pins = config.pinString.Data();
  int total = config.pinString.Length();
  int start = 0;
  // The loop runs one step past the last character so that the final pin, which has no ";" after
  // it, is compared too. A 32-byte digest encodes to 44 characters, so empty pieces, as in "a;;b",
  // fail on length.
  for (int i = 0; i <= total; i++) {
    if (i == total || pins[i] == ';') {
      int pieceLength = i - start;
      if (pieceLength == pin.Length() &&
          memcmp(pins + start, pin.Data(), static_cast<size_t>(pieceLength)) == 0)
        return true;
      start = i + 1;
    }
  }
  return false;
}

// Chooses the TLS alert for a certificate failure. Causes not listed, such as kCertFailHost, fall
// to bad_certificate, so a new failure code needs a case here only if it should be answered
// differently.
uint8_t TlsAlertForCertFailure(ZCertFailure failure) {
  switch (failure) {
    case kCertFailValidity:
    case kCertFailAnchorValidity:
      return kTlsAlertCertificateExpired;
    case kCertFailUnknownIssuer:
    case kCertFailIssuerName:
    case kCertFailEmptyIssuerName:
      return kTlsAlertUnknownCa;
    case kCertFailCriticalExtension:
    case kCertFailCriticalSubjectKeyId:
    case kCertFailLeafIsCa:
    case kCertFailLeafKeyUsage:
    case kCertFailLeafExtKeyUsage:
    case kCertFailIssuerExtKeyUsage:
    case kCertFailAnchorExtKeyUsage:
    case kCertFailHandshakeKeyUsage:
    case kCertFailRsaKeySize:
    case kCertFailNameConstraintForm:
      return kTlsAlertUnsupportedCertificate;
    default:
      return kTlsAlertBadCertificate;
  }
}

// Common exit for certificate refusals: it records the error class and hands back the result of
// Fail, so that callers can refuse in a single return statement.
bool ZTlsClient::RefuseServer(int alert, const char* check) {
  errorCode = kTlsErrorCertificate;
  return Fail(alert, check);
}

bool ZTlsClient::RefuseCertificate(ZCertFailure why) {
  return RefuseServer(TlsAlertForCertFailure(why), CertFailureText(why));
}

// The right-hand side runs only when the check fails, and by then why holds the cause to report.
bool ZTlsClient::CheckServerKeyUse(const uint8_t* leaf, int leafLength, uint16_t scheme) {
  ZCertFailure why = kCertOk;
  return CertAllowsHandshakeSignature(leaf, leafLength, scheme, &why) || RefuseCertificate(why);
}

// Order of the checks: pin string, proof of possession, permitted key use, then chain and name,
// then stapled status. The later steps rely on the leaf's key having been proven by
// VerifyCertificateVerify.
bool ZTlsClient::VerifyServer(const char* name) {
  // A resumed handshake carries no Certificate message, so a pin or a required status cannot be
  // checked against anything; if one of these is configured, the answer is false.
  if (pskAccepted) {
    return config.pinString.IsEmpty() && config.pinnedEd25519KeyCount == 0 && !config.requireCertificateStatus;
  }
  // With either message missing there is nothing to prove the server's identity. The pin string is
  // tested first so that the error code names the pin.
  if (hs->serverCertificate.Empty() || hs->serverCertificateVerify.Empty()) {
    if (!config.pinString.IsEmpty()) {
      errorCode = kTlsErrorPin;
      return false;
    }
    // Without a certificate there is no stapled status either: a required
    // good status is missing.
    if (config.skipVerify && config.pinnedEd25519KeyCount == 0 && config.requireCertificateStatus) {
      errorCode = kTlsErrorStatus;
      return false;
    }
    // Only skipVerify without a pinned key accepts a server that sent no certificate.
    return config.skipVerify && config.pinnedEd25519KeyCount == 0;
  }

  // Both messages hold at least their header (the flight's walk made them).
  if (hs->serverCertificate.fill < kTlsHandshakeHeaderLength ||
      hs->serverCertificateVerify.fill < kTlsHandshakeHeaderLength)
    return false;
  // The leaf: the first certificate of the Certificate message.
  const uint8_t* body = hs->serverCertificate.data + kTlsHandshakeHeaderLength;
  // The size test above keeps this subtraction from wrapping below zero.
  int bodyLength = static_cast<int>(hs->serverCertificate.fill - kTlsHandshakeHeaderLength);
  tlsbytes::Cursor c(body, bodyLength);
  uint32_t contextLength = 0, listLength = 0, leafLength = 0;
  const uint8_t* list = nullptr;
  if (!c.U8(&contextLength) || !c.Skip(contextLength)) return false;
  // An entry starts with a 3-byte certificate length, so a list of 2 bytes or less cannot hold
  // one.
  if (!c.U24(&listLength) || listLength <= 2 || !c.Take(static_cast<int>(listLength), &list))
    return false;
  tlsbytes::Cursor l(list, static_cast<int>(listLength));
  const uint8_t* leaf = nullptr;
  if (!l.U24(&leafLength) || leafLength == 0 || !l.Take(static_cast<int>(leafLength), &leaf))
    return false;
  int leafLen = static_cast<int>(leafLength);

  // The pin string is compared even under skipVerify.
  if (!MatchPinString(leaf, leafLen)) {
    errorCode = kTlsErrorPin;
    return false;
  }

  uint16_t scheme = 0;
  bool ed25519Leaf = false;
  uint8_t edKey[32];
  // A certificate is public, so the signature has to show that the peer holds its private key.
  // This and the key use check also run under skipVerify, which leaves out only VerifyServerChain.
  if (!VerifyCertificateVerify(leaf, leafLen, &scheme, &ed25519Leaf, edKey)) return false;
  if (!CheckServerKeyUse(leaf, leafLen, scheme)) return false;
  if (!config.skipVerify && !VerifyServerChain(name, body, bodyLength, leaf, leafLen, ed25519Leaf, edKey))
    return false;
  // The stapled status, also under skipVerify.
  return CheckStapledStatus(body, bodyLength, leaf, leafLen);
}

// Checks the signature over the handshake so far against the leaf's public key. edKey is filled
// only on the Ed25519 path, and ed25519Leaf becomes true only once that signature verifies, so the
// caller must start it as false and read edKey only when it is set.
bool ZTlsClient::VerifyCertificateVerify(const uint8_t* leaf, int leafLen, uint16_t* schemeOut,
                                         bool* ed25519Leaf, uint8_t* edKey) {
  // The server's proof of possession of the leaf's key.
  const uint8_t* cv = hs->serverCertificateVerify.data + kTlsHandshakeHeaderLength;
  int cvLength = static_cast<int>(hs->serverCertificateVerify.fill - kTlsHandshakeHeaderLength);
  // The body starts with 2 bytes of scheme and 2 bytes of signature length. With a body of 68
  // bytes, the longest signature accepted is 64.
  if (cvLength < 4) return false;
  uint16_t scheme = static_cast<uint16_t>(Get16(cv));
  int sigLength = static_cast<int>(Get16(cv + 2));
  if (sigLength > cvLength - 4) return false;
  const uint8_t* sig = cv + 4;
  *schemeOut = scheme;
  uint8_t hash[kTlsMaxSecret];
  // The hash covers the messages in handshake order and ends with Certificate, since the
  // CertificateVerify being checked cannot cover itself. Changing the order or the set makes every
  // genuine signature fail.
  const ZTlsBuffer* parts[] = {&hs->clientHello, &hs->serverHello, &hs->encryptedExtensions,
                               &hs->certificateRequest, &hs->serverCertificate};
  TranscriptHash(hashLength, parts, 5, hash);
  bool signatureOk = false;
  // The scheme decides which kind of key is read from the leaf. If that key cannot be read,
  // signatureOk stays false. hashLength goes along separately because the transcript hash follows
  // the cipher suite, not the scheme: a SHA-256 signature may cover a 48-byte transcript hash.
  switch (scheme) {
    case kSchemeEcdsaP256Sha256: {
      // Two coordinates of 32 bytes; the P-384 case needs 2 x 48 = 96.
      uint8_t key[64];
      signatureOk = CertGetP256Key(leaf, leafLen, key) &&
                    VerifyServerCvEcdsaP256(key, hash, sig, sigLength, hashLength);
      break;
    }
    case kSchemeEcdsaP384Sha384: {
      uint8_t key[96];
      signatureOk = CertGetP384Key(leaf, leafLen, key) &&
                    VerifyServerCvEcdsaP384(key, hash, sig, sigLength, hashLength);
      break;
    }
    case kSchemeEcdsaP521Sha512: {
      // A 521-bit coordinate takes 66 bytes, so two of them need 132.
      uint8_t key[132];
      signatureOk = CertGetP521Key(leaf, leafLen, key) &&
                    VerifyServerCvEcdsaP521(key, hash, sig, sigLength, hashLength);
      break;
    }
    case kSchemeRsaPssRsaeSha256:
    case kSchemeRsaPssRsaeSha384:
    case kSchemeRsaPssRsaeSha512: {
      uint8_t modulus[kRsaModulusLimit];
      uint8_t exponent[kRsaExponentLimit];
      int32_t modulusLength = 0, exponentLength = 0;
      // Leaving the switch here keeps signatureOk false, so an unreadable RSA key ends in the same
      // refusal as a bad signature.
      if (!CertGetRsaKey(leaf, leafLen, modulus, kRsaModulusLimit, &modulusLength, exponent,
                         kRsaExponentLimit, &exponentLength))
        break;
      if (scheme == kSchemeRsaPssRsaeSha256)
        signatureOk = VerifyServerCvRsaPssSha256(modulus, modulusLength, exponent, exponentLength,
                                                 hash, sig, sigLength, hashLength);
      else if (scheme == kSchemeRsaPssRsaeSha384)
        signatureOk = VerifyServerCvRsaPssSha384(modulus, modulusLength, exponent, exponentLength,
                                                 hash, sig, sigLength, hashLength);
      else
        signatureOk = VerifyServerCvRsaPssSha512(modulus, modulusLength, exponent, exponentLength,
                                                 hash, sig, sigLength, hashLength);
      break;
    }
    case kSchemeEd25519: {
      // Only the key the certificate certifies (its SubjectPublicKeyInfo):
      // a key found elsewhere in the certificate proves nothing.
      if (sigLength != kEd25519Signature || !CertGetEd25519Key(leaf, leafLen, edKey)) break;
      // Ed25519 signs the message itself rather than a digest, so the signed content is built
      // here. TLS 1.3 puts 98 bytes before the hash: 64 spaces, a 33-byte context string and a
      // zero byte. A 32-byte hash thus gives 130 bytes.
      uint8_t content[kTlsMaxSecret + 98];
      int contentLength = BuildServerCertVerifyContent(hash, hashLength, content, sizeof content);
      signatureOk = contentLength > 0 && Ed25519Verify(edKey, content, contentLength, sig);
      *ed25519Leaf = signatureOk;
      break;
    }
    default:
      break;
  }
  // Unknown schemes, unreadable keys and wrong signatures all arrive here and get the same alert.
  if (!signatureOk)
    return RefuseServer(kTlsAlertDecryptError, "the CertificateVerify signature does not verify");
  return true;
}

// Host name and validity are checked first. Each configured source of trust must then accept:
// pinned keys, trusted keys and own anchors add up rather than replace one another. The platform
// or CA bundle decides only when none of them, nor a pin string, is set.
bool ZTlsClient::VerifyServerChain(const char* name, const uint8_t* body, int bodyLength,
                                   const uint8_t* leaf, int leafLen, bool ed25519Leaf,
                                   const uint8_t* edKey) {
  bool ownAnchors = config.anchorStore.count > 0;
  {
    const uint8_t* host = reinterpret_cast<const uint8_t*>(name ? name : "");
    int hostLength = name ? static_cast<int>(strlen(name)) : 0;
    uint8_t now[15];
    // A null name was turned into an empty one above, and an empty name is refused rather than
    // treated as matching.
    if (hostLength == 0 || !CertMatchesHost(leaf, leafLen, host, hostLength))
      return RefuseCertificate(kCertFailHost);
    UtcTimeText(now);
    if (!CertCheckValidity(leaf, leafLen, now)) return RefuseCertificate(kCertFailValidity);
    if (config.pinnedEd25519KeyCount > 0) {
      bool matched = false;
      // For a leaf that is not Ed25519 the loop does not run, which keeps edKey from being read
      // unset and leaves matched false, so the server is refused.
      for (int k = 0; k < config.pinnedEd25519KeyCount && ed25519Leaf; k++) {
        // Every comparison reads all 32 bytes.
        uint8_t diff = 0;
        // Keys lie back to back, so key 2 starts at byte 64. diff collects every differing bit and
        // is 0 only for equal keys.
        for (int b = 0; b < 32; b++) diff |= config.pinnedEd25519Keys.data[k * 32 + b] ^ edKey[b];
        matched = matched || diff == 0;
      }
      if (!matched) return RefuseServer(kTlsAlertBadCertificate, "the server's key is not the pinned Ed25519 key");
    }
    if (config.trustedEd25519KeyCount > 0) {
      ZTlsCertList chain;
      chain.limit = kTrustedKeyChainLimit;
      if (!ForEachCertificateEntry(body, bodyLength, CollectChainEntry, &chain) ||
          chain.count == 0)
        return RefuseCertificate(kCertFailArguments);
      bool accepted = false;
      // Holds the cause for the refusal below; with several keys, the one reported comes from the
      // last attempt.
      ZCertFailure why = kCertFailUnknownIssuer;
      // One accepting key is enough, and the loop stops at it.
      for (int k = 0; k < config.trustedEd25519KeyCount && !accepted; k++) {
        UtcTimeText(now);
        accepted = VerifyChainWithEd25519Key(chain.certs, chain.lengths, chain.count,
                                             config.trustedEd25519Keys.data + k * 32, host, hostLength,
                                             now, &why);
      }
      if (!accepted) return RefuseCertificate(why);
    }
    if (ownAnchors) {
      ZTlsCertList chain;
      UtcTimeText(now);
      // If the list cannot be read or is empty, the short-circuit skips VerifyChain and this
      // initial value is what gets reported.
      ZCertFailure why = kCertFailArguments;
      if (!ForEachCertificateEntry(body, bodyLength, CollectChainEntry, &chain) ||
          chain.count == 0 ||
          !config.anchorStore.VerifyChain(chain.certs, chain.lengths, chain.count, host, hostLength,
                                   now, &why))
        return RefuseCertificate(why);
    }
    // A matching pin string or key counts as a trust decision of its own, so setting one keeps the
    // platform's verifier and the CA bundle out of it.
    bool nothingElse = config.trustedEd25519KeyCount == 0 && config.pinnedEd25519KeyCount == 0 &&
                       config.pinString.IsEmpty() && !ownAnchors;
    if (config.useSystemStore && nothingElse) {
      ZTlsCertList chain;
      if (!ForEachCertificateEntry(body, bodyLength, CollectChainEntry, &chain) ||
          chain.count == 0)
        return RefuseCertificate(kCertFailArguments);
      // The result has three outcomes: 0 is a final refusal, a negative value hands the decision
      // to the CA bundle, and a positive one accepts. The bundle therefore cannot overrule a
      // refusal by the platform.
      int platform = VerifyServerCertChain(chain.certs, chain.lengthsInt, chain.count, name);
      if (platform == 0)
        return RefuseServer(kTlsAlertUnknownCa, "the platform's verifier refused the certificate chain");
      if (platform < 0) {
        ZCertStore* store = SystemCaBundleStore();
        UtcTimeText(now);
        ZCertFailure why = kCertFailUnknownIssuer;
        // A missing or empty bundle refuses with the unknown issuer cause set above, so a system
        // without roots does not accept the server.
        if (!store || store->count == 0 ||
            !store->VerifyChain(chain.certs, chain.lengths, chain.count, host, hostLength, now,
                                &why))
          return RefuseCertificate(why);
      }
    } else if (!config.useSystemStore && nothingElse) {
      // Nothing to verify against.
      return RefuseServer(kTlsAlertUnknownCa, "no trust anchor to verify the certificate against");
    }
  }
  return true;
}

bool ZTlsClient::CheckStapledStatus(const uint8_t* body, int bodyLength, const uint8_t* leaf,
                                    int leafLen) {
  // -1 stays when no staple was found. 3 stands for a staple that could not be verified, and any
  // other value is the status from a verified response.
  ocspStatus = -1;
  const uint8_t* response = nullptr;
  const uint8_t* issuer = nullptr;
  int responseLength = 0, issuerLength = 0;
  if (FindStapledOcsp(body, bodyLength, &response, &responseLength, &issuer, &issuerLength)) {
    // The response is verified against the issuer's certificate, taken from the second entry;
    // without that entry the staple cannot be judged.
    if (issuer) {
      uint8_t now[15];
      UtcTimeText(now);
      int32_t status = -1;
      ocspStatus = OcspVerifyResponse(response, responseLength, leaf, leafLen, issuer,
                                      issuerLength, now, &status)
                       ? status
                       : 3;
    } else {
      ocspStatus = 3;
    }
  }
  // Revocation refuses the server even when no status is required.
  if (ocspStatus == kOcspStatusRevoked)
    return RefuseServer(kTlsAlertCertificateRevoked, "the stapled status says the certificate is revoked");
  // When a status is required, an absent or unverifiable staple fails like any other status that
  // is not good. Without the requirement both of them pass, and ocspStatus keeps the outcome.
  if (config.requireCertificateStatus && ocspStatus != kOcspStatusGood) {
    errorCode = kTlsErrorStatus;
    return false;
  }
  return true;
}

}  // namespace zulvar
