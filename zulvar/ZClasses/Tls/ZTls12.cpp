/*
 * Writes and reads TLS 1.2 handshake messages and derives their secrets, keeping no state between
 * calls. Writers check the capacity first and then fill the caller's buffer, while readers walk
 * the body with a Cursor and hand back spans that point into it, so the body must outlive them.
 * The master secret, key expansion and Finished functions all go through PrfKind, which picks the
 * hash for the Prf template. In a handshake the master secret comes first, since both the key
 * expansion and the Finished data use it as their secret.
 */
#include "ZClasses/Tls/ZTls12.h"

#include <cstring>

#include "ZClasses/Platform/ZPlatformHeap.h"
#include "ZClasses/Tls/ZTlsBytes.h"
#include "ZClasses/Tls/ZTlsHmac.h"

namespace zulvar {

using namespace tlsbytes;

namespace {

// Sent in this order, two bytes each, so the list takes 8 bytes in the ClientHello.
// Tls12SuiteParams must know every suite listed here, or the server could pick one that has no key
// length or hash.
constexpr uint16_t kOfferedSuites[] = {kTlsEcdheEcdsaAes128GcmSha256, kTlsEcdheRsaAes128GcmSha256,
                                       kTlsEcdheEcdsaAes256GcmSha384, kTlsEcdheRsaAes256GcmSha384};
// supported_groups secp256r1 (23) and secp384r1 (24).
constexpr uint8_t kSupportedGroups[] = {0x00, 0x0A, 0x00, 0x06, 0x00, 0x04, 0x00, 0x17, 0x00, 0x18};
// ec_point_formats: uncompressed only.
constexpr uint8_t kPointFormats[] = {0x00, 0x0B, 0x00, 0x02, 0x01, 0x00};
// signature_algorithms: ecdsa_secp256r1_sha256, rsa_pkcs1_sha256,
// ecdsa_secp384r1_sha384, rsa_pkcs1_sha384, rsa_pss_rsae_sha256,
// rsa_pss_rsae_sha384, ecdsa_secp521r1_sha512, rsa_pkcs1_sha512,
// rsa_pss_rsae_sha512.
constexpr uint8_t kSignatureAlgorithms[] = {0x00, 0x0D, 0x00, 0x14, 0x00, 0x12, 0x04, 0x03,
                                            0x04, 0x01, 0x05, 0x03, 0x05, 0x01, 0x08, 0x04,
                                            0x08, 0x05, 0x06, 0x03, 0x06, 0x01, 0x08, 0x06};
// The one curve type the ServerKeyExchange reader accepts; explicit curve parameters are refused.
constexpr uint8_t kCurveTypeNamed = 3;
// Version 2, random 32, session id length 1, suite 2 and compression 1 make 38 bytes with an empty
// session id and no extensions.
constexpr int kTls12ServerHelloMin = 38;

// Label length up to the terminator, or -1 above 512 bytes (reads at most 513).
int PrfLabelLength(const char* label) {
  int n = 0;
  while (n <= kTls12MaxPrfLabelSeed && label[n] != '\0') n++;
  // A 512-byte label stops at its terminator with n = 512 and passes; with no terminator in the
  // first 513 bytes n reaches 513 and the result is -1.
  return n <= kTls12MaxPrfLabelSeed ? n : -1;
}

// Block i is HMAC(secret, A(i) || label || seed), and A(i+1) is HMAC(secret, A(i)). The secret is
// absorbed once into keyed, and each HMAC starts from a copy of that context, so keyed itself must
// stay unchanged until the end.
template <class M>
void Prf(const uint8_t* secret, int secretLength, const char* label, const uint8_t* seed,
         int seedLength, uint8_t* out, int outLength) {
  // There is no return value, so a refused call shows only in that out stays untouched. An empty
  // secret or seed may be null.
  if (!out || outLength <= 0 || !label || secretLength < 0 || seedLength < 0 ||
      (secretLength > 0 && !secret) || (seedLength > 0 && !seed))
    return;
  int labelLength = PrfLabelLength(label);
  if (labelLength < 0 || labelLength + seedLength > kTls12MaxPrfLabelSeed) return;
  uint8_t labelSeed[kTls12MaxPrfLabelSeed];
  std::memcpy(labelSeed, label, size_t(labelLength));
  if (seedLength > 0) std::memcpy(labelSeed + labelLength, seed, size_t(seedLength));
  const int ls = labelLength + seedLength;
  constexpr int L = M::kLength;
  typename M::Context keyed, c;
  M::Init(&keyed, secret, secretLength);
  uint8_t a[L], block[L];
  // A(1) = HMAC(secret, label || seed).
  c = keyed;
  M::Update(&c, labelSeed, ls);
  M::Final(&c, a);
  // Each round yields L bytes and the last one is cut. For 48 bytes with SHA-256 (L = 32) the
  // first round copies 32 and the second 16.
  for (int done = 0; done < outLength;) {
    c = keyed;
    M::Update(&c, a, L);
    M::Update(&c, labelSeed, ls);
    M::Final(&c, block);
    int take = outLength - done < L ? outLength - done : L;
    std::memcpy(out + done, block, size_t(take));
    done += take;
    // A advances only when another block is needed; after the last one it would go unused.
    if (done < outLength) {
      c = keyed;
      M::Update(&c, a, L);
      M::Final(&c, a);
    }
  }
  // The contexts, A and the blocks all derive from the secret, so they are cleared before the
  // stack frame is released. The early returns above happen before any secret is copied.
  M::Clear(&c);
  M::Clear(&keyed);
  SecureZero(a, sizeof a);
  SecureZero(block, sizeof block);
  SecureZero(labelSeed, sizeof labelSeed);
}

void PrfKind(int kind, const uint8_t* secret, int secretLength, const char* label,
             const uint8_t* seed, int seedLength, uint8_t* out, int outLength) {
  if (kind == kTls12PrfSha384)
    Prf<tlshmac::Sha384Mac>(secret, secretLength, label, seed, seedLength, out, outLength);
  else
    Prf<tlshmac::Sha256Mac>(secret, secretLength, label, seed, seedLength, out, outLength);
}

// The order of the arguments is the order in the seed: the master secret puts the client random
// first, the key expansion the server random. Swapping them gives keys the peer does not share.
void JoinRandoms(const uint8_t* first, const uint8_t* second, uint8_t* out64) {
  std::memcpy(out64, first, kTlsRandomLength);
  std::memcpy(out64 + kTlsRandomLength, second, kTlsRandomLength);
}

}  // namespace

int BuildTls12ClientHello(const uint8_t* random, const char* serverName, int nameLength,
                          uint8_t* out, int capacity, bool fallbackScsv) {
  if (!random || !out) return -1;
  bool withName = serverName != nullptr;
  // Without a name the caller's nameLength is ignored, so it cannot affect the range and capacity
  // checks below.
  if (!withName) nameLength = 0;
  if (nameLength < 0 || nameLength > kTlsMaxServerNameLength) return -1;
  // The fixed parts take 93 bytes and a server_name extension adds 9 plus the name, hence 102. An
  // 11-byte name needs 113 bytes, or 115 with the fallback suite. Since this is checked up front,
  // the writes below need no checks of their own.
  if (capacity < nameLength + kTls12ClientHelloCapacity + (fallbackScsv ? 2 : 0)) return -1;
  uint8_t* p = out + kTlsHandshakeHeaderLength;
  Put16(p, kTlsVersion12);
  p += 2;
  std::memcpy(p, random, kTlsRandomLength);
  p += kTlsRandomLength;
  *p++ = 0;  // no session id
  Put16(p, uint32_t(sizeof kOfferedSuites + (fallbackScsv ? 2 : 0)));
  p += 2;
  for (uint16_t s : kOfferedSuites) Put16(p, s), p += 2;
  if (fallbackScsv) Put16(p, kTlsFallbackScsv), p += 2;
  *p++ = 1;  // compression: null only
  *p++ = 0;
  // The length of the extension block is known only after the extensions are written, so its two
  // bytes are skipped here and filled in below. Without a name it comes to 10 + 6 + 24 = 40.
  uint8_t* extLength = p;
  p += 2;
  uint8_t* extStart = p;
  if (withName) {
    p += WriteServerNameExtension(serverName, nameLength, p);
  }
  std::memcpy(p, kSupportedGroups, sizeof kSupportedGroups);
  p += sizeof kSupportedGroups;
  std::memcpy(p, kPointFormats, sizeof kPointFormats);
  p += sizeof kPointFormats;
  std::memcpy(p, kSignatureAlgorithms, sizeof kSignatureAlgorithms);
  p += sizeof kSignatureAlgorithms;
  Put16(extLength, uint32_t(p - extStart));
  int total = int(p - out);
  // The header's length leaves out the header itself: a 93-byte message carries 89.
  WriteHandshakeHeader(kTlsHandshakeClientHello, total - kTlsHandshakeHeaderLength, out);
  return total;
}

int BuildTls12ClientKeyExchange(const uint8_t* point, int length, uint8_t* out, int capacity) {
  // The point's length goes into a single byte, hence the limit of 255. An uncompressed secp256r1
  // point of 65 bytes gives a body of 66 and a message of 70.
  if (!point || !out || length < 1 || length > 255 || capacity < length + 5) return -1;
  WriteHandshakeHeader(kTlsHandshakeClientKeyExchange, length + 1, out);
  out[4] = uint8_t(length);
  std::memcpy(out + 5, point, size_t(length));
  return length + 5;
}

int BuildTls12Finished(const uint8_t* verifyData, uint8_t* out, int capacity) {
  constexpr int kLength = kTlsHandshakeHeaderLength + kTls12VerifyDataLength;
  if (!verifyData || !out || capacity < kLength) return -1;
  WriteHandshakeHeader(kTlsHandshakeFinished, kTls12VerifyDataLength, out);
  std::memcpy(out + kTlsHandshakeHeaderLength, verifyData, kTls12VerifyDataLength);
  return kLength;
}

// The outputs are written only for a known suite; on false they keep their old values.
bool Tls12SuiteParams(uint16_t suite, int* keyLength, bool* usesSha384, bool* isEcdsa) {
  int key;
  bool sha384, ecdsa;
  switch (suite) {
    case kTlsEcdheEcdsaAes128GcmSha256: key = 16, sha384 = false, ecdsa = true; break;
    case kTlsEcdheRsaAes128GcmSha256: key = 16, sha384 = false, ecdsa = false; break;
    case kTlsEcdheEcdsaAes256GcmSha384: key = 32, sha384 = true, ecdsa = true; break;
    case kTlsEcdheRsaAes256GcmSha384: key = 32, sha384 = true, ecdsa = false; break;
    default: return false;
  }
  if (keyLength) *keyLength = key;
  if (usesSha384) *usesSha384 = sha384;
  if (isEcdsa) *isEcdsa = ecdsa;
  return true;
}

void Tls12PrfSha256(const uint8_t* secret, int secretLength, const char* label,
                    const uint8_t* seed, int seedLength, uint8_t* out, int outLength) {
  Prf<tlshmac::Sha256Mac>(secret, secretLength, label, seed, seedLength, out, outLength);
}

void Tls12PrfSha384(const uint8_t* secret, int secretLength, const char* label,
                    const uint8_t* seed, int seedLength, uint8_t* out, int outLength) {
  Prf<tlshmac::Sha384Mac>(secret, secretLength, label, seed, seedLength, out, outLength);
}

// A null pre-master with a positive length is refused inside Prf, which leaves out unwritten.
void Tls12MasterSecret(int prfKind, const uint8_t* preMaster, int preMasterLength,
                       const uint8_t* clientRandom, const uint8_t* serverRandom, uint8_t* out) {
  if (!clientRandom || !serverRandom || !out) return;
  uint8_t seed[2 * kTlsRandomLength];
  JoinRandoms(clientRandom, serverRandom, seed);
  PrfKind(prfKind, preMaster, preMasterLength, "master secret", seed, sizeof seed, out,
          kTls12MasterSecretLength);
  SecureZero(seed, sizeof seed);
}

void Tls12KeyExpansion(int prfKind, int keyLength, const uint8_t* master,
                       const uint8_t* clientRandom, const uint8_t* serverRandom,
                       uint8_t* clientKey, uint8_t* serverKey, uint8_t* clientIv,
                       uint8_t* serverIv) {
  if ((keyLength != 16 && keyLength != 32) || !master || !clientRandom || !serverRandom ||
      !clientKey || !serverKey || !clientIv || !serverIv)
    return;
  uint8_t seed[2 * kTlsRandomLength];
  // The key expansion's seed puts the server random first.
  JoinRandoms(serverRandom, clientRandom, seed);
  // Sized for 32-byte keys, 72 bytes in all. With 16-byte keys only 40 are used: client key at 0,
  // server key at 16, client IV at 32, server IV at 36. GCM suites need no MAC keys, so the block
  // starts with the cipher keys.
  uint8_t block[2 * 32 + 2 * kTls12ImplicitIvLength];
  const int blockLength = 2 * keyLength + 2 * kTls12ImplicitIvLength;
  // Prf cannot report a refusal, so zeroing the block keeps stray stack bytes from being copied
  // out as keys.
  std::memset(block, 0, sizeof block);
  PrfKind(prfKind, master, kTls12MasterSecretLength, "key expansion", seed, sizeof seed, block,
          blockLength);
  std::memcpy(clientKey, block, size_t(keyLength));
  std::memcpy(serverKey, block + keyLength, size_t(keyLength));
  std::memcpy(clientIv, block + 2 * keyLength, kTls12ImplicitIvLength);
  std::memcpy(serverIv, block + 2 * keyLength + kTls12ImplicitIvLength, kTls12ImplicitIvLength);
  SecureZero(block, sizeof block);
  SecureZero(seed, sizeof seed);
}

void Tls12FinishedVerifyData(int prfKind, const uint8_t* master, const char* label,
                             const uint8_t* handshakeHash, int hashLength, uint8_t* out12) {
  if (!master) return;
  PrfKind(prfKind, master, kTls12MasterSecretLength, label, handshakeHash, hashLength, out12,
          kTls12VerifyDataLength);
}

// random32 and suite are written only after the whole body has passed, so a refusal leaves both
// unchanged. The suite is returned as the server sent it, without a comparison with the offered
// list.
bool ParseTls12ServerHello(const uint8_t* body, int length, uint8_t* random32, uint16_t* suite) {
  if (!body || !random32 || !suite || length < kTls12ServerHelloMin) return false;
  Cursor c(body, length);
  uint32_t version, sidLength, s, compression;
  const uint8_t* random;
  if (!c.U16(&version) || version != kTlsVersion12 || !c.Take(kTlsRandomLength, &random) ||
      !c.U8(&sidLength) || sidLength > 32 || !c.Skip(sidLength) || !c.U16(&s) ||
      !c.U8(&compression) || compression != 0)
    return false;
  // A body may end right after the compression byte. Otherwise the block length must equal what
  // remains: with 10 bytes left, the two length bytes must say 8.
  if (c.left > 0) {
    uint32_t extLength;
    if (!c.U16(&extLength) || extLength != c.left) return false;
    while (c.left > 0) {
      uint32_t type, size;
      if (!c.U16(&type) || !c.U16(&size) || !c.Skip(size)) return false;
    }
  }
  std::memcpy(random32, random, kTlsRandomLength);
  *suite = uint16_t(s);
  return true;
}

bool ParseTls12Certificate(const uint8_t* body, int length, ZTlsSpan* leaf) {
  if (!leaf) return false;
  *leaf = ZTlsSpan();
  // The list length and the first certificate's length take three bytes each, so anything under
  // six cannot hold both.
  if (length <= 5) return false;
  Cursor c(body, length);
  uint32_t list, first;
  const uint8_t *entries, *cert;
  if (!c.U24(&list) || !c.Take(list, &entries)) return false;
  // The leaf must lie inside the list, which lies inside the body.
  Cursor e(entries, int(list));
  if (!e.U24(&first) || !e.Take(first, &cert)) return false;
  leaf->data = cert;
  leaf->length = size_t(first);
  return true;
}

bool ParseTls12ServerKeyExchange(const uint8_t* body, int length, uint16_t* group,
                                 ZTlsSpan* point, uint16_t* scheme, ZTlsSpan* signature,
                                 ZTlsSpan* signedParams) {
  if (!group || !point || !scheme || !signature || !signedParams) return false;
  Cursor c(body, length);
  uint32_t curveType, g, pointLength, s, sigLength;
  const uint8_t *pt, *sig;
  // The checks run in wire order and stop at the first failure, before any output is set. Group
  // and scheme are passed on as read, for the caller to judge.
  if (!c.U8(&curveType) || curveType != kCurveTypeNamed || !c.U16(&g) || !c.U8(&pointLength) ||
      !c.Take(pointLength, &pt) || !c.U16(&s) || !c.U16(&sigLength) ||
      !c.Take(sigLength, &sig))
    return false;
  *group = uint16_t(g);
  *point = ZTlsSpan{pt, size_t(pointLength)};
  *scheme = uint16_t(s);
  *signature = ZTlsSpan{sig, size_t(sigLength)};
  *signedParams = ZTlsSpan{body, size_t(pointLength + 4)};
  return true;
}

bool ParseTls12CertificateRequest(const uint8_t* body, int length, ZTlsSpan* types,
                                  ZTlsSpan* schemes, int* schemeCount) {
  if (!schemes || !schemeCount) return false;
  Cursor c(body, length);
  uint32_t typesLength, schemesLength, authoritiesLength;
  const uint8_t *t, *s, *a;
  // A scheme takes two bytes, so an odd or empty list is refused. The authorities must fill the
  // rest of the body exactly, which rules out trailing bytes.
  if (!c.U8(&typesLength) || typesLength < 1 || !c.Take(typesLength, &t) ||
      !c.U16(&schemesLength) || schemesLength == 0 || schemesLength % 2 != 0 ||
      !c.Take(schemesLength, &s) || !c.U16(&authoritiesLength) ||
      authoritiesLength != c.left || !c.Take(authoritiesLength, &a))
    return false;
  // Walks the names only to check their framing: each needs a nonzero length that fits in what is
  // left. An empty authority list passes.
  Cursor names(a, int(authoritiesLength));
  while (names.left > 0) {
    uint32_t nameLength;
    if (!names.U16(&nameLength) || nameLength == 0 || !names.Skip(nameLength)) return false;
  }
  if (types) *types = ZTlsSpan{t, size_t(typesLength)};
  *schemes = ZTlsSpan{s, size_t(schemesLength)};
  *schemeCount = int(schemesLength / 2);
  return true;
}

}  // namespace zulvar
