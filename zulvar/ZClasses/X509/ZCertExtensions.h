// The extension list of a certificate, walked one entry at a time with the
// strict header rule, and the object identifiers the checks know.
#pragma once

#include <cstdint>

#include "ZClasses/X509/ZDer.h"

namespace zulvar {

// OID contents (after tag and length).
inline constexpr uint8_t kOidSubjectKeyIdentifier[] = {0x55, 0x1D, 0x0E};
inline constexpr uint8_t kOidKeyUsage[] = {0x55, 0x1D, 0x0F};
inline constexpr uint8_t kOidSubjectAltName[] = {0x55, 0x1D, 0x11};
inline constexpr uint8_t kOidBasicConstraints[] = {0x55, 0x1D, 0x13};
inline constexpr uint8_t kOidNameConstraints[] = {0x55, 0x1D, 0x1E};
inline constexpr uint8_t kOidCrlDistributionPoints[] = {0x55, 0x1D, 0x1F};
inline constexpr uint8_t kOidCertificatePolicies[] = {0x55, 0x1D, 0x20};
inline constexpr uint8_t kOidAuthorityKeyIdentifier[] = {0x55, 0x1D, 0x23};
inline constexpr uint8_t kOidExtKeyUsage[] = {0x55, 0x1D, 0x25};
inline constexpr uint8_t kOidOcspNoCheck[] = {0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x30, 0x01, 0x05};
inline constexpr uint8_t kOidAnyExtendedKeyUsage[] = {0x55, 0x1D, 0x25, 0x00};
// id-kp purposes are this prefix and one byte: 1 serverAuth, 2 clientAuth,
// 9 OCSPSigning.
inline constexpr uint8_t kOidKeyPurposePrefix[] = {0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x03};
constexpr uint8_t kKeyPurposeServerAuth = 0x01;
constexpr uint8_t kKeyPurposeOcspSigning = 0x09;

struct ZCertExtension {
  ZDerElement oid;
  ZDerElement value;  // the OCTET STRING
  bool critical = false;
};

// Walks the extensions of one certificate. Begin places the walk after the
// subjectPublicKeyInfo and the optional unique identifiers; the extensions
// element must be 0xA3, end exactly at the TBSCertificate's end and hold one
// SEQUENCE filling it.
class ZCertExtensionWalk {
 public:
  // 1: an extension list follows (it may be empty); 0: the certificate has
  // no extensions; -1: malformed.
  int Begin(const uint8_t* cert, int32_t length);
  // 1: one extension read; 0: end of the list; -1: malformed entry (an entry
  // not 0x30, not starting with an OID, a critical flag other than one byte
  // 00 or FF, or no OCTET STRING ending the entry).
  int Next(ZCertExtension* out);

 private:
  ZDerCursor m_list;
};

// Extension OID equality.
bool OidIs(const ZDerElement& oid, const uint8_t* bytes, int32_t length);
template <int32_t N>
bool OidIs(const ZDerElement& oid, const uint8_t (&bytes)[N]) {
  return OidIs(oid, bytes, N);
}

}  // namespace zulvar
