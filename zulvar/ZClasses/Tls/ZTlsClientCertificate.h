// The client's Certificate message when no certificate can be sent.
#pragma once

#include <cstdint>

namespace zulvar {

// The TLS 1.3 Certificate message answering a CertificateRequest with an
// empty certificate_list: 0B, 3-byte length (context + 4), the context
// length byte, the context, 00 00 00. Its length, or -1 for a null out, a
// context over 255 bytes (or null with a positive length) or a capacity
// below context length + 8.
int BuildClientCertificateMessage(const uint8_t* context, int contextLength, uint8_t* out,
                                  int capacity);

}  // namespace zulvar

namespace zulvar {

struct ZTlsBuffer;

constexpr int kTlsClientKeyNone = 0;
constexpr int kTlsClientKeyRsa = 1;
constexpr int kTlsClientKeyP256 = 2;
constexpr int kTlsClientKeyP384 = 3;
constexpr int kTlsClientKeyEd25519 = 4;
constexpr int kTlsClientChainMaxBytes = 65536;
constexpr int kTlsClientChainMaxCertificates = 16;

// The client-authentication key: a plain record, copied and wiped whole.
struct ZTlsClientKey {
  int32_t keyType;  // 0 none, 1 RSA, 2 P-256, 3 P-384, 4 Ed25519
  uint8_t modulus[512];
  int32_t modulusLength;
  uint8_t publicExponent[8];
  int32_t publicExponentLength;
  uint8_t privateExponent[512];
  int32_t privateExponentLength;
  uint8_t ecPrivateKey[48];
  uint8_t ecPublicKey[96];
  uint8_t ed25519SigningKey[64];
  uint8_t ed25519PublicKey[32];

  void Init();
  void Wipe();
  void CopyFrom(const ZTlsClientKey& source);
  // The first scheme of the server's list (in its order) this key can make:
  // RSA only RSA-PSS (0x0804..0x0806), P-256 0x0403, P-384 0x0503, Ed25519
  // 0x0807; 0 when none.
  uint16_t ChooseScheme(const uint8_t* schemes, int count) const;
  // The wire signature of data under the scheme.
  bool Sign(uint16_t scheme, const uint8_t* data, int length, uint8_t* out, int capacity,
            int* outLength) const;
};

// DER certificates concatenated: each a 0x30 element with a definite length
// of at most three length bytes (the 0x84 form is refused), filling the
// input exactly; 1..65536 bytes, at most 16 (and capacity) certificates.
int SplitDerCertificates(const uint8_t* chain, int length, const uint8_t** certs, int* lengths,
                         int capacity);
// The chain reordered leaf first (the certificate of the key, else the one
// issuing no other), then each issuer in turn, then the rest.
bool OrderClientCertificateChain(const uint8_t* chain, int length, const ZTlsClientKey& key,
                                 ZTlsBuffer* out);
// 64 spaces, "TLS 1.3, client CertificateVerify", 0, the hash.
int BuildClientCertVerifyContent(const uint8_t* hash, int hashLength, uint8_t* out, int capacity);
// The Certificate message and the CertificateVerify message over hash.
bool BuildClientCertificateAndVerify(const uint8_t* context, int contextLength,
                                     const uint8_t* const* certs, const int* lengths, int count,
                                     const ZTlsClientKey& key, uint16_t scheme,
                                     const uint8_t* hash, int hashLength, uint8_t* certificateOut,
                                     int certificateCapacity, int* certificateLength,
                                     uint8_t* verifyOut, int verifyCapacity, int* verifyLength);

}  // namespace zulvar
