/*
 * Turns a refusal code into a fixed English sentence for error reports. The function keeps no
 * state and checks nothing itself; it only maps the code that a check stored through Refuse. The
 * results are string literals, so they live as long as the program and the caller must not free
 * them.
 */
#include "ZClasses/X509/ZCertFailure.h"

namespace zulvar {

const char* CertFailureText(ZCertFailure failure) {
  // There is no default label, so a compiler that warns about unhandled enumerators can point out
  // a new code that has no text here.
  switch (failure) {
    case kCertOk: return "certificate accepted";
    case kCertFailArguments: return "no certificate chain, or a chain too long";
    case kCertFailValidity: return "certificate expired or not yet valid";
    case kCertFailMalformed: return "malformed certificate";
    case kCertFailCriticalExtension: return "unknown critical certificate extension";
    case kCertFailLeafIsCa: return "server certificate is a CA certificate";
    case kCertFailLeafKeyUsage: return "server certificate keyUsage allows no TLS server key use";
    case kCertFailLeafExtKeyUsage: return "server certificate extendedKeyUsage lacks serverAuth";
    case kCertFailHost: return "certificate does not match the host name";
    case kCertFailIssuerName: return "certificate chain out of order (issuer name mismatch)";
    case kCertFailIssuerNotCa: return "issuer certificate is not a CA";
    case kCertFailIssuerKeyUsage: return "issuer certificate keyUsage lacks keyCertSign";
    case kCertFailIssuerExtKeyUsage: return "issuer certificate extendedKeyUsage excludes serverAuth";
    case kCertFailPathLength: return "issuer path length constraint exceeded";
    case kCertFailSignature: return "certificate signature invalid or of an unsupported algorithm";
    case kCertFailRsaKeySize: return "RSA key shorter than 2048 bits";
    case kCertFailNameNotPermitted: return "name not permitted by the issuer's name constraints";
    case kCertFailNameExcluded: return "name excluded by the issuer's name constraints";
    case kCertFailNameConstraintForm: return "critical name constraint of a form that is not checked";
    case kCertFailNameConstraintsMalformed: return "malformed name constraints";
    case kCertFailNameConstraintsTooLarge: return "name constraints too large to check";
    case kCertFailUnknownIssuer: return "certificate chain does not lead to a trust anchor";
    case kCertFailAnchorValidity: return "trust anchor expired or not yet valid";
    case kCertFailAnchorNotCa: return "trust anchor may not issue certificates";
    case kCertFailAnchorPathLength: return "trust anchor path length constraint exceeded";
    case kCertFailAnchorExtKeyUsage: return "trust anchor extendedKeyUsage excludes serverAuth";
    // Narrower than kCertFailLeafKeyUsage: a leaf whose keyUsage holds only keyEncipherment meets
    // the general leaf rule but still lacks the digitalSignature bit that this code reports.
    case kCertFailHandshakeKeyUsage: return "server certificate keyUsage lacks digitalSignature";
    case kCertFailDuplicateExtension: return "certificate with two instances of one extension";
    case kCertFailCriticalSubjectKeyId: return "certificate with a critical Subject Key Identifier";
    case kCertFailEmptyIssuerName: return "certificate with an empty issuer name";
  }
  // Reached only by a value that is no enumerator, for example 200 cast to ZCertFailure, which the
  // uint8_t base type can hold. It keeps the promise that the result is never null.
  return "certificate refused";
}

}  // namespace zulvar
