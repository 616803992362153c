// Signatures made by certificate keys: over a certificate's TBSCertificate
// or over any signed data, the algorithm taken from the signature-algorithm
// OID. Supported: ECDSA with SHA-256/384/512 (P-256, P-384, P-521 keys),
// RSA PKCS#1 v1.5 with SHA-256/384/512, and Ed25519. SHA-1, RSASSA-PSS and
// every other algorithm fail. Pure functions; the only heap use is the two
// numbers of an RSA check.
#pragma once

#include <cstdint>

#include "ZClasses/X509/ZCertParse.h"

namespace zulvar {

bool VerifyCertSignature(const uint8_t* cert, int32_t length, const ZCertPublicKey* issuerKey);
// The certificate is Ed25519-signed and verifies with the key.
bool VerifyCertSignatureEd25519(const uint8_t* cert, int32_t length, const uint8_t* key32);
bool VerifySignatureByOid(const ZCertPublicKey* key, const uint8_t* oid, int32_t oidLength, const uint8_t* data,
                          int32_t dataLength, const uint8_t* signature, int32_t signatureLength);
// ECDSA over a digest fitted to the curve width (P-256 32, P-384 48, P-521
// 66 bytes): a shorter digest is zero-extended on the left, a longer one cut
// to its leftmost bytes. The signature is DER (SEQUENCE of r and s).
bool EcdsaVerifyDigest(const ZCertPublicKey* key, const uint8_t* digest, int32_t digestLength,
                       const uint8_t* derSignature, int32_t signatureLength);

// One-shot digests in standard byte order, without wiping (public inputs).
void Sha384Once(const void* data, int32_t length, uint8_t* out48);
void Sha512Once(const void* data, int32_t length, uint8_t* out64);

}  // namespace zulvar
