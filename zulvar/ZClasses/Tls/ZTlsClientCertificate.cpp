/*
 * Builds the two messages a client sends to authenticate itself in a TLS 1.3 handshake, and
 * prepares the key and certificate chain behind them. A concatenated DER chain is cut into
 * pointers that alias the input, and is then reordered by matching the key and following issuer
 * names. The key record picks a signature scheme from the peer's list, and that same scheme is
 * later passed back to sign the padded, labelled hash. Failures come back as -1, 0 or false, so
 * output buffers count only after a success result.
 */
#include "ZClasses/Tls/ZTlsClientCertificate.h"

#include <cstring>

#include "ZClasses/Crypto/PublicKey/ZEcdsaDer.h"
#include "ZClasses/Crypto/PublicKey/ZEd25519.h"
#include "ZClasses/Crypto/PublicKey/ZNistCurves.h"
#include "ZClasses/Crypto/PublicKey/ZRsa.h"
#include "ZClasses/Crypto/PublicKey/ZShaDigest.h"
#include "ZClasses/Platform/ZPlatformHeap.h"
#include "ZClasses/Tls/ZTlsBuffer.h"
#include "ZClasses/Tls/ZTlsCodec.h"
#include "ZClasses/X509/ZCertParse.h"

namespace zulvar {

int BuildClientCertificateMessage(const uint8_t* context, int contextLength, uint8_t* out,
                                  int capacity) {
  if (!out || contextLength < 0 || contextLength > 255) return -1;
  if (contextLength > 0 && !context) return -1;
  // Four header bytes, one context-length byte, the context and a three-byte zero list length.
  // With no context this gives 8 bytes whose header announces a body of 4.
  int total = contextLength + 8;
  if (capacity < total) return -1;
  WriteHandshakeHeader(kTlsHandshakeCertificate, contextLength + 4, out);
  out[4] = static_cast<uint8_t>(contextLength);
  if (contextLength > 0) memcpy(out + 5, context, static_cast<size_t>(contextLength));
  out[5 + contextLength] = 0;
  out[6 + contextLength] = 0;
  out[7 + contextLength] = 0;
  return total;
}

}  // namespace zulvar

namespace zulvar {

namespace {

bool SameBytes(const uint8_t* a, int al, const uint8_t* b, int bl) {
  // The null tests come first, so a name that could not be read, marked by a null pointer, matches
  // nothing, not even another unread name.
  return a && b && al == bl && memcmp(a, b, static_cast<size_t>(al)) == 0;
}

bool KeyMatches(const uint8_t* cert, int length, const ZTlsClientKey& key) {
  ZCertPublicKey pk;
  memset(&pk, 0, sizeof pk);
  if (!ParseCertPublicKey(cert, length, &pk)) return false;
  // The kind is compared before the bytes, so a P-256 key is never measured against a certificate
  // for another curve. Both curves share ecPublicKey: P-256 uses its first 64 bytes and P-384 all
  // 96.
  switch (key.keyType) {
    case kTlsClientKeyEd25519:
      return pk.kind == ZCertKeyEd25519 && memcmp(pk.ed25519Key, key.ed25519PublicKey, 32) == 0;
    case kTlsClientKeyP256:
      return pk.kind == ZCertKeyP256 && memcmp(pk.p256Key, key.ecPublicKey, 64) == 0;
    case kTlsClientKeyP384:
      return pk.kind == ZCertKeyP384 && memcmp(pk.p384Key, key.ecPublicKey, 96) == 0;
    case kTlsClientKeyRsa:
      // The RSA comparison is byte for byte with equal lengths, so a leading zero on only one side
      // makes the key not match.
      return pk.kind == ZCertKeyRsa &&
             SameBytes(pk.rsaModulus, pk.rsaModulusLength, key.modulus, key.modulusLength) &&
             SameBytes(pk.rsaExponent, pk.rsaExponentLength, key.publicExponent,
                       key.publicExponentLength);
    default:
      return false;
  }
}

}  // namespace

// Zero is also kTlsClientKeyNone, so a fresh record is refused by ChooseScheme and Sign until
// keyType is set.
void ZTlsClientKey::Init() { memset(this, 0, sizeof *this); }
void ZTlsClientKey::Wipe() { SecureZero(this, sizeof *this); }
void ZTlsClientKey::CopyFrom(const ZTlsClientKey& source) {
  // The record holds arrays and no pointers, so a byte copy is complete. Self-copy is skipped
  // because memcpy does not allow overlapping ranges.
  if (&source != this) memcpy(this, &source, sizeof *this);
}

uint16_t ZTlsClientKey::ChooseScheme(const uint8_t* schemes, int count) const {
  if (keyType == kTlsClientKeyNone || !schemes || count <= 0) return 0;
  for (int i = 0; i < count; i++) {
    // Schemes are big-endian byte pairs and count is the number of pairs, so the list must hold 2
    // * count bytes. For an RSA key, 04 03 08 04 skips 0x0403 and returns 0x0804.
    uint16_t s = static_cast<uint16_t>(schemes[2 * i] << 8 | schemes[2 * i + 1]);
    switch (keyType) {
      case kTlsClientKeyRsa:
        if (s == 0x0804 || s == 0x0805 || s == 0x0806) return s;
        break;
      case kTlsClientKeyP256:
        if (s == 0x0403) return s;
        break;
      case kTlsClientKeyP384:
        if (s == 0x0503) return s;
        break;
      case kTlsClientKeyEd25519:
        if (s == 0x0807) return s;
        break;
      default:
        break;
    }
  }
  return 0;
}

bool ZTlsClientKey::Sign(uint16_t scheme, const uint8_t* data, int length, uint8_t* out,
                         int capacity, int* outLength) const {
  // Cleared before any check, so a failed call leaves a length of zero.
  if (outLength) *outLength = 0;
  if (keyType == kTlsClientKeyNone || !data || length <= 0 || !out || !outLength || capacity < 1)
    return false;
  switch (keyType) {
    case kTlsClientKeyRsa: {
      // An RSA signature is as long as the modulus, 256 bytes for a 2048-bit key, so that much
      // room is needed before signing.
      if (capacity < modulusLength || modulusLength < 1 || privateExponentLength < 1) return false;
      ZRsaKey rsa;
      bool ok = BigIntFromBytes(&rsa.n, modulus, modulusLength) &&
                BigIntFromBytes(&rsa.exponent, privateExponent, privateExponentLength);
      if (ok) {
        // The last argument follows the digest size of the scheme: 32, 48 or 64 bytes.
        if (scheme == 0x0804) ok = RsaPssSign256(&rsa, data, length, out, 32);
        else if (scheme == 0x0805) ok = RsaPssSign384(&rsa, data, length, out, 48);
        else if (scheme == 0x0806) ok = RsaPssSign512(&rsa, data, length, out, 64);
        else ok = false;
      }
      RsaKeyFree(&rsa);
      if (ok) *outLength = modulusLength;
      return ok;
    }
    case kTlsClientKeyP256: {
      // 72 bytes is the longest DER form: a 2-byte sequence header plus two integers of 2 + 33
      // bytes, the 33rd being a sign byte. For P-384 the same sum is 2 + 2 * (2 + 49) = 104.
      if (scheme != 0x0403 || capacity < 72) return false;
      uint8_t hash[32], rs[64];
      Sha256Digest(data, length, hash);
      bool ok = P256Sign(ecPrivateKey, hash, rs);
      int n = ok ? EcdsaSigToDer256(rs, out) : -1;
      SecureZero(hash, sizeof hash);
      SecureZero(rs, sizeof rs);
      if (n <= 0) return false;
      *outLength = n;
      return true;
    }
    case kTlsClientKeyP384: {
      if (scheme != 0x0503 || capacity < 104) return false;
      uint8_t hash[48], rs[96];
      Sha384Digest(data, length, hash);
      bool ok = P384Sign(ecPrivateKey, hash, rs);
      int n = ok ? EcdsaSigToDer(rs, rs + 48, 48, out) : -1;
      SecureZero(hash, sizeof hash);
      SecureZero(rs, sizeof rs);
      if (n <= 0) return false;
      *outLength = n;
      return true;
    }
    case kTlsClientKeyEd25519:
      // Ed25519 takes the whole message, not a digest, and its signature has a fixed size.
      if (scheme != 0x0807 || capacity < 64) return false;
      Ed25519Sign(ed25519SigningKey, data, length, out);
      *outLength = 64;
      return true;
    default:
      return false;
  }
}

int SplitDerCertificates(const uint8_t* chain, int length, const uint8_t** certs, int* lengths,
                         int capacity) {
  if (!chain || !certs || !lengths || length < 1 || length > kTlsClientChainMaxBytes ||
      capacity < 1)
    return -1;
  int count = 0;
  int pos = 0;
  while (pos < length) {
    // Tested while input remains, so a chain with too many certificates fails as a whole instead
    // of being cut short. A single leftover byte fails too.
    if (count == kTlsClientChainMaxCertificates || count == capacity || length - pos < 2)
      return -1;
    if (chain[pos] != 0x30) return -1;
    int header = 2;
    int64_t contentLength = 0;
    uint8_t first = chain[pos + 1];
    // Refuses an empty element and the indefinite-length form.
    if (first == 0 || first == 0x80) return -1;
    if (first < 0x80) {
      contentLength = first;
    } else {
      int bytes = first & 0x7F;
      // Long form: the low seven bits count the length bytes. 30 82 01 0A gives 0x010A = 266
      // content bytes and a header of 4, so the certificate spans 270. A leading zero byte is not
      // minimal DER and is refused.
      if (bytes > 3 || length - pos < 2 + bytes || chain[pos + 2] == 0) return -1;
      for (int i = 0; i < bytes; i++) contentLength = contentLength << 8 | chain[pos + 2 + i];
      // Lengths under 128 must use the short form, so 81 7F is refused while 81 80 is accepted.
      if (contentLength < 128) return -1;
      header += bytes;
    }
    if (contentLength > length - pos - header) return -1;
    certs[count] = chain + pos;
    lengths[count] = header + static_cast<int>(contentLength);
    count++;
    pos += header + static_cast<int>(contentLength);
  }
  return count;
}

bool OrderClientCertificateChain(const uint8_t* chain, int length, const ZTlsClientKey& key,
                                 ZTlsBuffer* out) {
  if (!out) return false;
  const uint8_t* certs[kTlsClientChainMaxCertificates];
  int lengths[kTlsClientChainMaxCertificates];
  int count = SplitDerCertificates(chain, length, certs, lengths, kTlsClientChainMaxCertificates);
  if (count < 1) return false;
  // A lone certificate is passed on without being compared with the key.
  if (count == 1) return out->Assign(chain, length);
  const uint8_t* subject[kTlsClientChainMaxCertificates];
  const uint8_t* issuer[kTlsClientChainMaxCertificates];
  int32_t subjectLength[kTlsClientChainMaxCertificates];
  int32_t issuerLength[kTlsClientChainMaxCertificates];
  bool selfIssued[kTlsClientChainMaxCertificates];
  for (int i = 0; i < count; i++) {
    if (!CertGetSubject(certs[i], lengths[i], &subject[i], &subjectLength[i])) subject[i] = nullptr;
    if (!CertGetIssuer(certs[i], lengths[i], &issuer[i], &issuerLength[i])) issuer[i] = nullptr;
    selfIssued[i] = SameBytes(subject[i], subjectLength[i], issuer[i], issuerLength[i]);
  }
  int leaf = -1;
  for (int i = 0; i < count && leaf < 0; i++)
    if (KeyMatches(certs[i], lengths[i], key)) leaf = i;
  // With no key match, the leaf is the first certificate whose subject is nobody else's issuer.
  // Pass 0 skips self-issued ones, so a stray root is chosen only in pass 1. For root,
  // intermediate, leaf, pass 0 drops the root, sees that the intermediate issued the leaf, and
  // settles on index 2.
  for (int pass = 0; pass < 2 && leaf < 0; pass++) {
    for (int i = 0; i < count && leaf < 0; i++) {
      if (pass == 0 && selfIssued[i]) continue;
      bool issuesOther = false;
      for (int j = 0; j < count && !issuesOther; j++)
        issuesOther = j != i && SameBytes(subject[i], subjectLength[i], issuer[j], issuerLength[j]);
      if (!issuesOther) leaf = i;
    }
  }
  // Reached when every certificate issues another, as when two name each other.
  if (leaf < 0) leaf = 0;
  int order[kTlsClientChainMaxCertificates];
  bool used[kTlsClientChainMaxCertificates] = {};
  int placed = 0;
  order[placed++] = leaf;
  used[leaf] = true;
  // Each round marks one unused certificate, so name loops still end. Pass 0 prefers an issuer
  // that is not self-issued; in the example above the order becomes 2, 1, 0.
  for (;;) {
    int last = order[placed - 1];
    if (!issuer[last]) break;
    int next = -1;
    for (int pass = 0; pass < 2 && next < 0; pass++)
      for (int i = 0; i < count && next < 0; i++)
        if (!used[i] && (pass == 1 || !selfIssued[i]) &&
            SameBytes(subject[i], subjectLength[i], issuer[last], issuerLength[last]))
          next = i;
    if (next < 0) break;
    order[placed++] = next;
    used[next] = true;
  }
  for (int i = 0; i < count; i++)
    if (!used[i]) order[placed++] = i;
  // The certs pointers still refer to chain, so chain must not be storage owned by out.
  out->Wipe();
  if (!out->Reserve(length)) return false;
  for (int i = 0; i < count; i++) out->Append(certs[order[i]], lengths[order[i]]);
  // The pieces partition the input exactly, so any other total means an append fell short.
  return out->fill == static_cast<size_t>(length);
}

int BuildClientCertVerifyContent(const uint8_t* hash, int hashLength, uint8_t* out, int capacity) {
  static const char kLabel[] = "TLS 1.3, client CertificateVerify";
  // 98 is 64 spaces, 33 label characters and the zero byte; a 32-byte hash gives 130 bytes in
  // total.
  if (!hash || !out || hashLength < 1 || hashLength > 64 || capacity < hashLength + 98) return -1;
  memset(out, 0x20, 64);
  memcpy(out + 64, kLabel, 33);
  out[97] = 0;
  memcpy(out + 98, hash, static_cast<size_t>(hashLength));
  return hashLength + 98;
}

bool BuildClientCertificateAndVerify(const uint8_t* context, int contextLength,
                                     const uint8_t* const* certs, const int* lengths, int count,
                                     const ZTlsClientKey& key, uint16_t scheme,
                                     const uint8_t* hash, int hashLength, uint8_t* certificateOut,
                                     int certificateCapacity, int* certificateLength,
                                     uint8_t* verifyOut, int verifyCapacity, int* verifyLength) {
  if (!hash || (hashLength != 32 && hashLength != 48) || !certificateOut || !certificateLength ||
      !verifyOut || !verifyLength || verifyCapacity < 8 || key.keyType == kTlsClientKeyNone ||
      count < 1 || !certs || !lengths || contextLength < 0 || contextLength > 255 ||
      certificateCapacity < 4)
    return false;
  // The body goes in behind space left for the header, because its length is known only
  // afterwards.
  int body = BuildCertificateBody(context, contextLength, certs, lengths, count,
                                  certificateOut + kTlsHandshakeHeaderLength,
                                  certificateCapacity - kTlsHandshakeHeaderLength);
  if (body < 0) return false;
  WriteHandshakeHeader(kTlsHandshakeCertificate, body, certificateOut);
  *certificateLength = body + kTlsHandshakeHeaderLength;
  uint8_t content[256];
  // Matches the largest modulus the key record can hold, 512 bytes.
  uint8_t signature[512];
  int signatureLength = 0;
  int n = BuildClientCertVerifyContent(hash, hashLength, content, sizeof content);
  bool ok = n > 0 && key.Sign(scheme, content, n, signature, sizeof signature, &signatureLength);
  SecureZero(content, sizeof content);
  // By now certificateLength is already set, so a false return can leave a finished Certificate
  // with no CertificateVerify; neither should be used then.
  if (ok) {
    int v = BuildCertificateVerifyBody(scheme, signature, signatureLength,
                                       verifyOut + kTlsHandshakeHeaderLength,
                                       verifyCapacity - kTlsHandshakeHeaderLength);
    ok = v > 0;
    if (ok) {
      WriteHandshakeHeader(kTlsHandshakeCertificateVerify, v, verifyOut);
      *verifyLength = v + kTlsHandshakeHeaderLength;
    }
  }
  SecureZero(signature, sizeof signature);
  return ok;
}

}  // namespace zulvar
