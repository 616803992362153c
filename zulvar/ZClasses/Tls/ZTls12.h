// The TLS 1.2 fallback's messages and key derivation (RFC 5246 with ECDHE,
// RFC 4492, AES-GCM suites of RFC 5289): ClientHello, ClientKeyExchange and
// Finished writers; ServerHello, Certificate, ServerKeyExchange and
// CertificateRequest readers; the PRF over SHA-256 and SHA-384, the master
// secret and the key expansion. Stateless: writers return the bytes written
// or -1 (nothing written), readers bool with spans into the caller's bytes.
// The PRF users write nothing when their arguments are refused; every
// intermediate secret is wiped.
#pragma once

#include <cstdint>

#include "ZClasses/Tls/ZTlsCodec.h"

namespace zulvar {

// The suites offered, in this order.
constexpr uint16_t kTlsEcdheEcdsaAes128GcmSha256 = 0xC02B;
constexpr uint16_t kTlsEcdheRsaAes128GcmSha256 = 0xC02F;
constexpr uint16_t kTlsEcdheEcdsaAes256GcmSha384 = 0xC02C;
constexpr uint16_t kTlsEcdheRsaAes256GcmSha384 = 0xC030;

// PRF kind: 1 selects SHA-384, anything else SHA-256.
constexpr int kTls12PrfSha256 = 0;
constexpr int kTls12PrfSha384 = 1;

constexpr int kTls12MasterSecretLength = 48;
constexpr int kTls12VerifyDataLength = 12;
constexpr int kTls12ImplicitIvLength = 4;
// label and label + seed of the PRF are at most this many bytes.
constexpr int kTls12MaxPrfLabelSeed = 512;
// The ClientHello without a name is 93 bytes; the capacity rule asks for
// name length + 102.
constexpr int kTls12ClientHelloCapacity = 102;

// The whole ClientHello message (header included): the four suites above,
// server_name (only with a name), supported_groups secp256r1 and secp384r1,
// ec_point_formats uncompressed, nine signature schemes. -1 for a null
// random or out, a name over 255 bytes, or a capacity below name + 102.
// fallbackScsv appends TLS_FALLBACK_SCSV (0x5600, RFC 7507) to the suites:
// two bytes more, and the capacity rule asks for two more.
int BuildTls12ClientHello(const uint8_t* random32, const char* serverName, int nameLength,
                          uint8_t* out, int capacity, bool fallbackScsv = false);
constexpr uint16_t kTlsFallbackScsv = 0x5600;
// ClientKeyExchange message: 16, length, point length byte, point (1..255
// bytes); -1 for a bad length or a capacity below length + 5.
int BuildTls12ClientKeyExchange(const uint8_t* point, int length, uint8_t* out, int capacity);
// Finished message: 20, 00 00 0C, verify_data; 16, or -1 for a capacity below 16.
int BuildTls12Finished(const uint8_t* verifyData12, uint8_t* out, int capacity);

// Key length, PRF hash and server key kind of one of the four suites; false
// for any other. Each output may be null.
bool Tls12SuiteParams(uint16_t suite, int* keyLength, bool* usesSha384, bool* isEcdsa);

// P_hash(secret, label || seed) cut to outLength. The label is text; label
// and label + seed at most 512 bytes. Nothing is written for a null out, an
// out length of 0 or less, a null label, a negative length or a null
// buffer with a positive length.
void Tls12PrfSha256(const uint8_t* secret, int secretLength, const char* label,
                    const uint8_t* seed, int seedLength, uint8_t* out, int outLength);
void Tls12PrfSha384(const uint8_t* secret, int secretLength, const char* label,
                    const uint8_t* seed, int seedLength, uint8_t* out, int outLength);
// PRF(pre-master, "master secret", client random || server random) to 48
// bytes; a null pre-master with length 0 is the empty secret.
void Tls12MasterSecret(int prfKind, const uint8_t* preMaster, int preMasterLength,
                       const uint8_t* clientRandom32, const uint8_t* serverRandom32,
                       uint8_t* out48);
// PRF(master, "key expansion", server random || client random) split into
// client key, server key (keyLength 16 or 32 each), client IV, server IV (4 each).
void Tls12KeyExpansion(int prfKind, int keyLength, const uint8_t* master48,
                       const uint8_t* clientRandom32, const uint8_t* serverRandom32,
                       uint8_t* clientKey, uint8_t* serverKey, uint8_t* clientIv4,
                       uint8_t* serverIv4);
// PRF(master, label, handshake hash) to 12 bytes; labels "client finished"
// and "server finished".
void Tls12FinishedVerifyData(int prfKind, const uint8_t* master48, const char* label,
                             const uint8_t* handshakeHash, int hashLength, uint8_t* out12);

// ServerHello body: version 03 03, random (copied), session id, suite,
// compression 0, then nothing or an extension block that fills the rest
// exactly (each extension within it; their contents are not read).
bool ParseTls12ServerHello(const uint8_t* body, int length, uint8_t* random32, uint16_t* suite);
// Certificate body: the first (leaf) certificate.
bool ParseTls12Certificate(const uint8_t* body, int length, ZTlsSpan* leaf);
// ServerKeyExchange body for a named curve: group, point, signature scheme
// and signature, and the signed ServerECDHParams (curve type to point).
bool ParseTls12ServerKeyExchange(const uint8_t* body, int length, uint16_t* group,
                                 ZTlsSpan* point, uint16_t* scheme, ZTlsSpan* signature,
                                 ZTlsSpan* signedParams);
// CertificateRequest body: certificate types, the signature scheme list and
// its count; the authority names are checked, not returned. types may be null.
bool ParseTls12CertificateRequest(const uint8_t* body, int length, ZTlsSpan* types,
                                  ZTlsSpan* schemes, int* schemeCount);

}  // namespace zulvar
