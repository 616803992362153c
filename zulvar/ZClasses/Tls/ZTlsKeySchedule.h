// HKDF (RFC 5869) and the TLS 1.3 key schedule (RFC 8446 section 7) as
// twins over SHA-256 (suites 0x1301, 0x1303) and SHA-384 (suite 0x1302).
// The twins differ only in the hash and its length L (32 or 48 bytes).
//
// Every secret argument is read as exactly L bytes. Nothing is allocated;
// every intermediate secret (derived salts, finished keys, HMAC states,
// expand blocks) is wiped before a function returns, on every path. A bool
// result is true only when the full output was produced; on false, and on
// a 0 from the Expand functions, the output holds zeros (never a partial
// secret).
#pragma once

#include <cstdint>

namespace zulvar {

constexpr int kTlsSha256Length = 32;
constexpr int kTlsSha384Length = 48;
// Expand may produce at most 255 blocks of the hash.
constexpr int kHkdfSha256MaxOutput = 255 * kTlsSha256Length;  // 8160
constexpr int kHkdfSha384MaxOutput = 255 * kTlsSha384Length;  // 12240
// HkdfLabel bounds: its label byte holds 6 + label length, so 249 at most.
constexpr int kHkdfMaxLabelLength = 249;
constexpr int kHkdfMaxContextLength = 255;
constexpr int kHkdfMaxInfoLength = 0x1000000;  // 16 MiB
constexpr int kTls13IvLength = 12;

// SHA-384 of the empty message (the binder key's context).
void Sha384EmptyDigest(uint8_t* out48);

// out[L] = HMAC(salt, IKM). A null salt or a salt length of 0 or less means
// L zero bytes; a null IKM or a negative IKM length means the empty IKM.
// Nothing happens for a null out.
void HkdfExtractSha256(const uint8_t* salt, int saltLength, const uint8_t* ikm, int ikmLength,
                       uint8_t* out);
void HkdfExtractSha384(const uint8_t* salt, int saltLength, const uint8_t* ikm, int ikmLength,
                       uint8_t* out);

// T(1) || T(2) || ... cut to outLength, T(i) = HMAC(PRK, T(i-1) || info || i).
// Returns outLength, or 0: for an outLength outside 1..255 L (nothing
// written), or with out zeroed for a null PRK or an info longer than 16 MiB.
// A null info or a negative info length means empty info.
int32_t HkdfExpandSha256(const uint8_t* prk, const uint8_t* info, int infoLength, uint8_t* out,
                         int outLength);
int32_t HkdfExpandSha384(const uint8_t* prk, const uint8_t* info, int infoLength, uint8_t* out,
                         int outLength);

// Expand with the HkdfLabel: 2-byte outLength, one byte 6 + label length,
// "tls13 ", the label (NUL-terminated text, 1..249 bytes), one byte context
// length, the context (0..255 bytes). Returns as Expand does; a bad label
// or context zeroes out and returns 0.
int32_t HkdfExpandLabelSha256(const uint8_t* secret, const char* label, const uint8_t* context,
                              int contextLength, uint8_t* out, int outLength);
int32_t HkdfExpandLabelSha384(const uint8_t* secret, const char* label, const uint8_t* context,
                              int contextLength, uint8_t* out, int outLength);

// Expand-Label(secret, label, context, L) into out[L]; false for a null
// secret, label or out, a negative context length or a null context with a
// positive length.
bool DeriveSecretSha256(const uint8_t* secret, const char* label, const uint8_t* context,
                        int contextLength, uint8_t* out);
bool DeriveSecretSha384(const uint8_t* secret, const char* label, const uint8_t* context,
                        int contextLength, uint8_t* out);

// The schedule. Functions without a result do nothing for a null out or a
// null required input.
// Extract(L zeros, PSK); a null PSK (or a length of 0 or less) means L zeros.
void Tls13EarlySecretSha256(const uint8_t* psk, int pskLength, uint8_t* out);
void Tls13EarlySecretSha384(const uint8_t* psk, int pskLength, uint8_t* out);
// Expand-Label(early secret, "res binder", H(empty), L).
bool Tls13BinderKeySha256(const uint8_t* earlySecret, uint8_t* out);
bool Tls13BinderKeySha384(const uint8_t* earlySecret, uint8_t* out);
// HMAC(finished key of the binder key, hash of the partial ClientHello).
bool Tls13BinderSha256(const uint8_t* binderKey, const uint8_t* transcriptHash, uint8_t* out);
bool Tls13BinderSha384(const uint8_t* binderKey, const uint8_t* transcriptHash, uint8_t* out);
// Extract(Expand-Label(early secret, "derived", H(empty), L), shared secret).
void Tls13HandshakeSecretSha256(const uint8_t* earlySecret, const uint8_t* shared,
                                int sharedLength, uint8_t* out);
void Tls13HandshakeSecretSha384(const uint8_t* earlySecret, const uint8_t* shared,
                                int sharedLength, uint8_t* out);
// Extract(Expand-Label(handshake secret, "derived", H(empty), L), L zeros).
void Tls13MasterSecretSha256(const uint8_t* handshakeSecret, uint8_t* out);
void Tls13MasterSecretSha384(const uint8_t* handshakeSecret, uint8_t* out);
// Key (keyLength bytes: 16 for 0x1301, 32 for 0x1302 and 0x1303) and the
// 12-byte IV of a traffic secret.
bool Tls13TrafficKeyIvSha256(const uint8_t* trafficSecret, int keyLength, uint8_t* key,
                             uint8_t* iv12);
bool Tls13TrafficKeyIvSha384(const uint8_t* trafficSecret, int keyLength, uint8_t* key,
                             uint8_t* iv12);
// KeyUpdate: Expand-Label(secret, "traffic upd", empty, L).
bool Tls13NextTrafficSecretSha256(const uint8_t* trafficSecret, uint8_t* out);
bool Tls13NextTrafficSecretSha384(const uint8_t* trafficSecret, uint8_t* out);
// Expand-Label(base secret, "finished", empty, L).
bool Tls13FinishedKeySha256(const uint8_t* baseSecret, uint8_t* out);
bool Tls13FinishedKeySha384(const uint8_t* baseSecret, uint8_t* out);
// verify_data = HMAC(finished key, transcript hash).
bool Tls13ComputeFinishedSha256(const uint8_t* baseSecret, const uint8_t* transcriptHash,
                                uint8_t* out);
bool Tls13ComputeFinishedSha384(const uint8_t* baseSecret, const uint8_t* transcriptHash,
                                uint8_t* out);
// True when the received verify_data is exactly L bytes and equal (constant
// time) to the expected one.
bool Tls13VerifyFinishedSha256(const uint8_t* baseSecret, const uint8_t* transcriptHash,
                               const uint8_t* received, int receivedLength);
bool Tls13VerifyFinishedSha384(const uint8_t* baseSecret, const uint8_t* transcriptHash,
                               const uint8_t* received, int receivedLength);
// Derive-Secret(master secret, "res master", hash of ClientHello..client Finished).
bool Tls13ResumptionMasterSha256(const uint8_t* masterSecret, const uint8_t* transcriptHash,
                                 uint8_t* out);
bool Tls13ResumptionMasterSha384(const uint8_t* masterSecret, const uint8_t* transcriptHash,
                                 uint8_t* out);
// Expand-Label(resumption master secret, "resumption", ticket nonce, L);
// an empty nonce (null allowed then) is valid.
bool Tls13TicketPskSha256(const uint8_t* resumptionMaster, const uint8_t* nonce, int nonceLength,
                          uint8_t* out);
bool Tls13TicketPskSha384(const uint8_t* resumptionMaster, const uint8_t* nonce, int nonceLength,
                          uint8_t* out);

// The hash of a TLS 1.3 suite as a value: its length and its twin of each
// schedule step above, so callers hold one descriptor instead of choosing
// between the SHA-256 and SHA-384 forms at every call.
struct ZTlsDigest {
  int length;  // 32 or 48
  // The digest of parts[0..count) taken in order; null or empty parts add nothing.
  void (*hashParts)(const uint8_t* const* parts, const int* lengths, int count, uint8_t* out);
  void (*earlySecret)(const uint8_t* psk, int pskLength, uint8_t* out);
  void (*handshakeSecret)(const uint8_t* earlySecret, const uint8_t* shared, int sharedLength,
                          uint8_t* out);
  void (*masterSecret)(const uint8_t* handshakeSecret, uint8_t* out);
  bool (*deriveSecret)(const uint8_t* secret, const char* label, const uint8_t* context,
                       int contextLength, uint8_t* out);
  bool (*trafficKeyIv)(const uint8_t* trafficSecret, int keyLength, uint8_t* key, uint8_t* iv12);
  bool (*nextTrafficSecret)(const uint8_t* trafficSecret, uint8_t* out);
  bool (*computeFinished)(const uint8_t* baseSecret, const uint8_t* transcriptHash, uint8_t* out);
  bool (*verifyFinished)(const uint8_t* baseSecret, const uint8_t* transcriptHash,
                         const uint8_t* received, int receivedLength);
  bool (*resumptionMaster)(const uint8_t* masterSecret, const uint8_t* transcriptHash,
                           uint8_t* out);
  bool (*ticketPsk)(const uint8_t* resumptionMaster, const uint8_t* nonce, int nonceLength,
                    uint8_t* out);
  bool (*binderKey)(const uint8_t* earlySecret, uint8_t* out);
  bool (*binder)(const uint8_t* binderKey, const uint8_t* transcriptHash, uint8_t* out);
};

extern const ZTlsDigest kTlsDigestSha256;
extern const ZTlsDigest kTlsDigestSha384;
// SHA-384 for 48, else SHA-256.
inline const ZTlsDigest& TlsDigestOfLength(int hashLength) {
  return hashLength == kTlsSha384Length ? kTlsDigestSha384 : kTlsDigestSha256;
}

}  // namespace zulvar
