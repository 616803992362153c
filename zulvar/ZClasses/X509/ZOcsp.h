// Stapled OCSP responses (RFC 6960 basic responses): is this response a
// valid, current, properly signed statement about the server's certificate,
// and what does it say? The response is read with a lenient element-header
// rule of its own (long length forms for small values and leading zero
// length bytes accepted, at most three length bytes); the certificates it
// carries are read with the strict certificate rule. Pure functions.
#pragma once

#include <cstdint>

namespace zulvar {

constexpr int32_t kOcspStatusGood = 0;
constexpr int32_t kOcspStatusRevoked = 1;
constexpr int32_t kOcspStatusUnknown = 2;

// True when the response is verified; *status then holds good, revoked or
// unknown for the leaf. False for anything else (status -1): a malformed or
// unsuccessful response, one about another certificate, outside its
// thisUpdate..nextUpdate window at time14, with a critical extension, or
// signed by neither the issuer nor a delegated responder the issuer certified
// for OCSP signing. issuer is the certificate that issued the leaf.
bool OcspVerifyResponse(const uint8_t* response, int32_t length, const uint8_t* leaf, int32_t leafLength,
                        const uint8_t* issuer, int32_t issuerLength, const uint8_t* time14, int32_t* status);
// The CertID digest named by the hash OID (SHA-1, SHA-256, SHA-384,
// SHA-512) of data into out (room for 64 bytes); its length, or 0 for any
// other OID or a bad argument.
int32_t OcspCertIdHash(const uint8_t* oid, int32_t oidLength, const uint8_t* data, int32_t length, uint8_t* out);
// Whether the certificate is the responder a ResponderID names: byName
// (tag 0xA1) the subject Name element, byKey (0xA2) the SHA-1 of the
// subjectPublicKey bits.
bool OcspResponderMatches(uint8_t tag, const uint8_t* contents, int32_t length, const uint8_t* cert,
                          int32_t certLength);

}  // namespace zulvar
