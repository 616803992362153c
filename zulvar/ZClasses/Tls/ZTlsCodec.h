// Writers and readers of the TLS 1.3 handshake messages and extensions the
// client sends and receives (RFC 8446; ALPN RFC 7301; status_request and
// server_name RFC 6066). Multi-byte integers are big-endian.
//
// Writers work into a caller buffer of a stated capacity and return the
// bytes written, or -1 before writing anything for a bad argument or too
// small a buffer. Readers take peer bytes: every length and count is checked
// against the body before use, nothing is read past it, nothing is
// allocated; they return bool and hand back spans into the caller's bytes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zulvar {

// A run of bytes inside a caller's buffer (never owned).
struct ZTlsSpan {
  const uint8_t* data = nullptr;
  size_t length = 0;
};

// The certificates of one chain, as spans into the handshake bytes in the
// order received, for the chain checks (lengths for the stores and key
// checks, lengthsInt for the platform's). Add refuses an entry past limit.
constexpr int kTlsCertListMax = 16;
struct ZTlsCertList {
  const uint8_t* certs[kTlsCertListMax];
  int32_t lengths[kTlsCertListMax];
  int lengthsInt[kTlsCertListMax];
  int count = 0;
  int limit = kTlsCertListMax;

  bool Add(const uint8_t* cert, int length) {
    if (count >= limit) return false;
    certs[count] = cert;
    lengths[count] = length;
    lengthsInt[count] = length;
    count++;
    return true;
  }
};

// Handshake message types.
constexpr uint8_t kTlsHandshakeClientHello = 1;
constexpr uint8_t kTlsHandshakeServerHello = 2;
constexpr uint8_t kTlsHandshakeNewSessionTicket = 4;
constexpr uint8_t kTlsHandshakeEncryptedExtensions = 8;
constexpr uint8_t kTlsHandshakeCertificate = 11;
constexpr uint8_t kTlsHandshakeServerKeyExchange = 12;
constexpr uint8_t kTlsHandshakeCertificateRequest = 13;
constexpr uint8_t kTlsHandshakeServerHelloDone = 14;
constexpr uint8_t kTlsHandshakeCertificateVerify = 15;
constexpr uint8_t kTlsHandshakeClientKeyExchange = 16;
constexpr uint8_t kTlsHandshakeFinished = 20;
constexpr uint8_t kTlsHandshakeCertificateStatus = 22;
constexpr uint8_t kTlsHandshakeKeyUpdate = 24;
constexpr int kTlsHandshakeHeaderLength = 4;
constexpr int kTlsMaxHandshakeLength = 0xFFFFFF;

// Extension types.
constexpr uint16_t kTlsExtServerName = 0;
constexpr uint16_t kTlsExtStatusRequest = 5;
constexpr uint16_t kTlsExtSupportedGroups = 10;
constexpr uint16_t kTlsExtEcPointFormats = 11;
constexpr uint16_t kTlsExtSignatureAlgorithms = 13;
constexpr uint16_t kTlsExtAlpn = 16;
constexpr uint16_t kTlsExtPreSharedKey = 41;
constexpr uint16_t kTlsExtSupportedVersions = 43;
constexpr uint16_t kTlsExtCookie = 44;
constexpr uint16_t kTlsExtPskKeyExchangeModes = 45;
constexpr uint16_t kTlsExtKeyShare = 51;

constexpr uint16_t kTlsVersion12 = 0x0303;
constexpr uint16_t kTlsVersion13 = 0x0304;
constexpr int kTlsRandomLength = 32;

// Writer limits.
constexpr int kTlsMaxSuites = 256;
constexpr int kTlsMaxKeyShares = 8;
constexpr int kTlsMaxKeyShareLength = 8192;
constexpr int kTlsMaxSchemes = 256;
constexpr int kTlsMaxServerNameLength = 255;
constexpr int kTlsMaxExtensionBlock = 65535;
constexpr int kTlsMaxAlpnNames = 256;
constexpr int kTlsMaxAlpnList = 0xFFFC;
constexpr int kTlsMaxPskIdentities = 256;
constexpr int kTlsMaxPskIdentityBytes = 0xFFF9;
constexpr int kTlsMinBinderLength = 32;
constexpr int kTlsMaxBinderLength = 64;
constexpr int kTlsMaxCertificateBytes = 0xFFFFFA;
constexpr int kTlsStatusRequestLength = 9;

// type byte and 3-byte length into out[4]; 4, or -1 for a null out or a
// length outside 0..0xFFFFFF.
int WriteHandshakeHeader(uint8_t type, int length, uint8_t* out);

// The ClientHello body (after the handshake header): legacy_version 0x0303,
// the random, an empty session id, the suites, compression 01 00, then the
// extensions supported_versions (TLS 1.3 only), supported_groups (exactly
// the key-share groups, in order), signature_algorithms, key_share,
// server_name (only with a name) and the caller's extras as they are.
// Limits: suites 1..256; shares 1..8, each 1..8192 bytes and non-null;
// schemes 1..256; name at most 255 bytes; extras at most 65535 bytes and
// non-null when non-empty; the extension block at most 65535 bytes;
// capacity at least 68 (77 + name length with a name) + 6 per share +
// 2 per scheme + 2 per suite + the share bytes + the extras.
int BuildClientHelloBody(const uint8_t* random32, const uint16_t* suites, int suiteCount,
                         const uint16_t* groups, const uint8_t* const* shares,
                         const int* shareLengths, int shareCount, const uint16_t* schemes,
                         int schemeCount, uint8_t* out, int capacity, const char* serverName,
                         int nameLength, const uint8_t* extras, int extrasLength);
int BuildClientHelloBodyTwoShares(const uint8_t* random32, const uint16_t* suites, int suiteCount,
                                  uint16_t group1, const uint8_t* share1, int share1Length,
                                  uint16_t group2, const uint8_t* share2, int share2Length,
                                  const uint16_t* schemes, int schemeCount, uint8_t* out,
                                  int capacity, const char* serverName, int nameLength,
                                  const uint8_t* extras, int extrasLength);

// server_name (RFC 6066) with one host_name of nameLength bytes (0..255)
// at out, which needs kTlsServerNameOverhead + nameLength bytes; returns
// that size. The callers check the name and the room.
constexpr int kTlsServerNameOverhead = 9;
int WriteServerNameExtension(const char* name, int nameLength, uint8_t* out);

// application_layer_protocol_negotiation: names 1..256, each 1..255 bytes,
// list at most 0xFFFC bytes; capacity at least list + 6.
int BuildAlpnExtension(const uint8_t* const* names, const int* lengths, int count, uint8_t* out,
                       int capacity);
// status_request for OCSP with empty lists: 9 bytes.
int BuildStatusRequestExtension(uint8_t* out, int capacity);
// psk_key_exchange_modes: count 1..255; capacity at least count + 5.
int BuildPskModesExtension(const uint8_t* modes, int count, uint8_t* out, int capacity);
// pre_shared_key with one identity per ticket (ticket, obfuscated age) and
// one zeroed binder of binderLength (32..64) bytes each. *outBindersOffset
// receives the offset of the first binder entry, just after the 2-byte
// binders length; the partial ClientHello hashed for the binders ends two
// bytes before it. Count 1..256; tickets 1..0xFFF9 bytes with a running
// identities total at most 0xFFF9; extension length at most 0xFFFF;
// capacity at least identities + binders + 8.
int BuildPreSharedKeyExtension(const uint8_t* const* tickets, const int* ticketLengths,
                               const uint32_t* obfuscatedAges, int count, int binderLength,
                               uint8_t* out, int capacity, int* outBindersOffset);
// TLS 1.3 Certificate body: context (at most 255 bytes), the certificates
// (count at least 1, each 1..0xFFFFFA bytes, running total at most
// 0xFFFFFA) each with empty extensions; capacity at least context + entries + 4.
int BuildCertificateBody(const uint8_t* context, int contextLength, const uint8_t* const* certs,
                         const int* lengths, int count, uint8_t* out, int capacity);
// CertificateVerify body: scheme, 2-byte signature length (1..0xFFFF), signature.
int BuildCertificateVerifyBody(uint16_t scheme, const uint8_t* signature, int length, uint8_t* out,
                               int capacity);

// Readers.
// Type and 24-bit length of a handshake header (the length is not checked
// against what is available); false below 4 bytes.
bool ParseHandshakeHeader(const uint8_t* bytes, int available, uint8_t* type, int* length);

// ServerHello body: copies the random and the key_share's key_exchange
// (which must fit keyShareCapacity); true only for a selected version of
// 0x0304 and a key share of at least one byte. A HelloRetryRequest (its
// key_share holds only a group) is refused. Outputs start at 0.
bool ParseServerHello(const uint8_t* body, int length, uint8_t* random32, uint8_t* keyShare,
                      int keyShareCapacity, uint16_t* cipherSuite, uint16_t* keyShareGroup,
                      int* keyShareLength, uint16_t* selectedVersion);
// The data of the first extension of the given type in a ServerHello body.
bool FindServerHelloExtension(const uint8_t* body, int length, uint16_t type, ZTlsSpan* out);
// The first protocol name of an ALPN reply's extension data.
bool ParseAlpnReply(const uint8_t* data, int length, ZTlsSpan* name);
// CertificateRequest body: its context and the signature_algorithms list
// (schemes as 2-byte big-endian values) with their count (at least 1).
bool ParseCertificateRequest(const uint8_t* body, int length, ZTlsSpan* context,
                             ZTlsSpan* schemes, int* schemeCount);
// CertificateStatus: type 1 (ocsp) and a 3-byte length filling the rest
// exactly (0 allowed).
bool ParseCertificateStatus(const uint8_t* bytes, int length, ZTlsSpan* ocspResponse);
// KeyUpdate: exactly one byte, 0 or 1.
bool ParseKeyUpdate(const uint8_t* body, int length, uint8_t* requestUpdate);
// NewSessionTicket: lifetime, age_add, nonce (0..255 bytes), ticket (at
// least 1 byte) and an extensions length that covers exactly the rest.
bool ParseNewSessionTicket(const uint8_t* body, int length, uint32_t* lifetime, uint32_t* ageAdd,
                           ZTlsSpan* nonce, ZTlsSpan* ticket);

}  // namespace zulvar
