// The server's proof of key possession: the TLS 1.3 CertificateVerify
// signature (ECDSA and RSA-PSS schemes) and the TLS 1.2 ServerKeyExchange
// signature. Pure checks answering bool.
#pragma once

#include <cstdint>

#include "ZClasses/X509/ZCertFailure.h"

namespace zulvar {

// TLS SignatureScheme codes.
constexpr uint16_t kSchemeEcdsaP256Sha256 = 0x0403;
constexpr uint16_t kSchemeEcdsaP384Sha384 = 0x0503;
constexpr uint16_t kSchemeEcdsaP521Sha512 = 0x0603;
constexpr uint16_t kSchemeRsaPssRsaeSha256 = 0x0804;
constexpr uint16_t kSchemeRsaPssRsaeSha384 = 0x0805;
constexpr uint16_t kSchemeRsaPssRsaeSha512 = 0x0806;
constexpr uint16_t kSchemeRsaPkcs1Sha256 = 0x0401;
constexpr uint16_t kSchemeRsaPkcs1Sha384 = 0x0501;
constexpr uint16_t kSchemeRsaPkcs1Sha512 = 0x0601;
constexpr uint16_t kSchemeEd25519 = 0x0807;

// 64 spaces, "TLS 1.3, server CertificateVerify", one zero byte, then the
// transcript hash: hashLength + 98 bytes written, or -1 (null argument, hash
// length outside 1..64, capacity too small).
int32_t BuildServerCertVerifyContent(const uint8_t* transcriptHash, int32_t hashLength, uint8_t* out,
                                     int32_t capacity);

// CertificateVerify with ecdsa_secp256r1_sha256 / secp384r1_sha384 /
// secp521r1_sha512; keys X || Y without the 0x04 prefix, the signature DER.
bool VerifyServerCvEcdsaP256(const uint8_t* key64, const uint8_t* transcriptHash, const uint8_t* signature,
                             int32_t signatureLength, int32_t hashLength);
bool VerifyServerCvEcdsaP384(const uint8_t* key96, const uint8_t* transcriptHash, const uint8_t* signature,
                             int32_t signatureLength, int32_t hashLength);
bool VerifyServerCvEcdsaP521(const uint8_t* key132, const uint8_t* transcriptHash, const uint8_t* signature,
                             int32_t signatureLength, int32_t hashLength);
// CertificateVerify with rsa_pss_rsae_sha256/384/512: MGF1 with the same
// hash, salt length equal to the hash length.
bool VerifyServerCvRsaPssSha256(const uint8_t* modulus, int32_t modulusLength, const uint8_t* exponent,
                                int32_t exponentLength, const uint8_t* transcriptHash, const uint8_t* signature,
                                int32_t signatureLength, int32_t hashLength);
bool VerifyServerCvRsaPssSha384(const uint8_t* modulus, int32_t modulusLength, const uint8_t* exponent,
                                int32_t exponentLength, const uint8_t* transcriptHash, const uint8_t* signature,
                                int32_t signatureLength, int32_t hashLength);
bool VerifyServerCvRsaPssSha512(const uint8_t* modulus, int32_t modulusLength, const uint8_t* exponent,
                                int32_t exponentLength, const uint8_t* transcriptHash, const uint8_t* signature,
                                int32_t signatureLength, int32_t hashLength);

// TLS 1.2 ServerKeyExchange: the signature over signedData (client random,
// server random, ECDH parameters) by the leaf certificate's key, under the
// scheme: ECDSA (digest fitted to the leaf's curve), RSA-PSS or RSA PKCS#1
// v1.5 with SHA-256/384/512. Ed25519 and every other scheme fail.
bool VerifyServerKeyExchangeSignature(uint16_t scheme, const uint8_t* leaf, int32_t leafLength,
                                      const uint8_t* signedData, int32_t signedLength, const uint8_t* signature,
                                      int32_t signatureLength);

// May the leaf's key make the server's handshake signature under scheme
// (the CertificateVerify of TLS 1.3, the ServerKeyExchange of TLS 1.2)?
// Every scheme the client accepts is a signature (ECDSA, EdDSA, RSA-PSS, and
// RSA PKCS#1 v1.5 over the TLS 1.2 ECDHE parameters), so a keyUsage
// extension, when present, must hold digitalSignature (keyEncipherment is
// RSA key transport, which the client never does); and an RSA key must have
// at least 2048 bits. Checked whether or not the chain is verified. why (may
// be null) names the failure.
bool CertAllowsHandshakeSignature(const uint8_t* leaf, int32_t leafLength, uint16_t scheme,
                                  ZCertFailure* why = nullptr);

}  // namespace zulvar
