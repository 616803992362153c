// Does the server certificate name the host the client asked for? Only the
// subjectAltName entries count (dNSName and iPAddress); the subject's common
// name is never consulted. Hosts are compared as bytes (international names
// arrive in their ASCII form); only A..Z fold to a..z.
#pragma once

#include <cstdint>

namespace zulvar {

// Entries examined per walk over a GeneralNames list.
constexpr int32_t kSubjectAltNameEntryLimit = 4096;
constexpr int32_t kDnsNameMaxLength = 255;

// A host that is an IPv4 literal (or an IPv6 literal, with or without
// brackets) matches iPAddress entries only; any other host matches dNSName
// entries, a leading "*." standing for exactly one whole leftmost label.
bool CertMatchesHost(const uint8_t* cert, int32_t length, const uint8_t* host, int32_t hostLength);
// The contents of the GeneralNames SEQUENCE of the first subjectAltName
// extension.
bool CertGetSubjectAltNames(const uint8_t* cert, int32_t length, const uint8_t** out, int32_t* outLength);
// Dotted quad of four decimal parts of 1..3 digits, each at most 255. A part
// with a leading zero ("010") is refused: the resolver reads such text as
// octal, so it would not be the address the certificate names.
bool ParseIPv4Octets(const uint8_t* text, int32_t length, uint8_t* out4);
// Colon-separated hex groups with at most one "::" and an optional dotted
// IPv4 tail; no zone suffix.
bool ParseIPv6Octets(const uint8_t* text, int32_t length, uint8_t* out16);

}  // namespace zulvar
