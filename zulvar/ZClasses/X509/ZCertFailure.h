// Why a certificate chain was refused: one code per check of the chain
// validation, and the text that names it. The verification policy puts the
// text beside its numeric error so a refusal says which rule failed.
#pragma once

#include <cstdint>

namespace zulvar {

enum ZCertFailure : uint8_t {
  kCertOk = 0,
  kCertFailArguments,             // no chain, or more certificates than the limit
  kCertFailValidity,              // a certificate outside its validity period
  kCertFailMalformed,             // a certificate or an extension that does not parse
  kCertFailCriticalExtension,     // a critical extension that is not processed
  kCertFailLeafIsCa,              // a CA certificate in the server's place
  kCertFailLeafKeyUsage,          // leaf keyUsage fits no TLS server key
  kCertFailLeafExtKeyUsage,       // leaf extendedKeyUsage without serverAuth
  kCertFailHost,                  // the leaf does not name the host
  kCertFailIssuerName,            // a certificate's issuer is not the next one's subject
  kCertFailIssuerNotCa,           // an issuer without basicConstraints cA TRUE
  kCertFailIssuerKeyUsage,        // an issuer whose keyUsage lacks keyCertSign
  kCertFailIssuerExtKeyUsage,     // an issuer whose extendedKeyUsage excludes serverAuth
  kCertFailPathLength,            // an issuer's pathLenConstraint exceeded
  kCertFailSignature,             // a signature that does not verify (or an unsupported algorithm)
  kCertFailRsaKeySize,            // an RSA key below 2048 bits
  kCertFailNameNotPermitted,      // a name outside the permitted subtrees
  kCertFailNameExcluded,          // a name inside an excluded subtree
  kCertFailNameConstraintForm,    // a critical constraint on a name form that is not evaluated
  kCertFailNameConstraintsMalformed,
  kCertFailNameConstraintsTooLarge,
  kCertFailUnknownIssuer,         // no trust anchor signs the chain
  kCertFailAnchorValidity,        // the trust anchor outside its validity period
  kCertFailAnchorNotCa,           // the trust anchor may not issue certificates
  kCertFailAnchorPathLength,      // the trust anchor's pathLenConstraint exceeded
  kCertFailAnchorExtKeyUsage,     // the trust anchor's extendedKeyUsage excludes serverAuth
  kCertFailHandshakeKeyUsage,     // leaf keyUsage without digitalSignature, which the handshake needs
  kCertFailDuplicateExtension,    // two instances of one extension in a certificate
  kCertFailCriticalSubjectKeyId,  // a Subject Key Identifier marked critical
  kCertFailEmptyIssuerName,       // an empty issuer name, which names no issuer
};

// A short English text naming the check ("certificate outside its validity
// period", ...); never null.
const char* CertFailureText(ZCertFailure failure);

// Stores failure in *why when why is not null; returns false so a refusal
// reads `return Refuse(why, kCertFail...)`.
inline bool Refuse(ZCertFailure* why, ZCertFailure failure) {
  if (why) *why = failure;
  return false;
}

}  // namespace zulvar
