// A trust anchor's own limits. An anchor is a certificate the user or the
// system trusts; trusting its key does not lift the limits written in it:
// its validity period, basicConstraints (cA FALSE cannot issue) and
// pathLenConstraint, keyUsage (keyCertSign), extendedKeyUsage (serverAuth or
// anyExtendedKeyUsage when present) and nameConstraints all hold for the
// chains it anchors, as in the references' path validation.
#pragma once

#include <cstdint>

#include "ZClasses/X509/ZCertFailure.h"
#include "ZClasses/X509/ZCertParse.h"

namespace zulvar {

// ZCertPublicKey::anchorFlags.
constexpr uint8_t kAnchorPolicyRead = 0x01;         // the anchor fields are set
constexpr uint8_t kAnchorCannotIssue = 0x02;        // no cA TRUE, or keyUsage without keyCertSign
constexpr uint8_t kAnchorNotForServers = 0x04;      // extendedKeyUsage without serverAuth or any
constexpr uint8_t kAnchorConstraintsCritical = 0x08;

// Reads the anchor fields of record from cert (ParseCertPublicKey calls it).
// What makes the certificate unusable as an anchor whatever the chain goes
// to anchorRefusal: an unreadable validity or extension list, an unknown
// critical extension, malformed or oversized nameConstraints, an RSA key
// below kCertMinRsaBits.
void ReadAnchorPolicy(const uint8_t* cert, int32_t length, ZCertPublicKey* record);

// May the anchor sign the last certificate of a chain of count certificates
// at time14? kCertOk or why not. selfAnchored: the chain is the anchor's own
// certificate alone (a trusted self-signed server certificate), which the
// anchor does not issue, so only its refusal and dates apply. A bare-key
// record (no kAnchorPolicyRead) has no limits. Name constraints are the
// chain's to apply (they need the certificates).
ZCertFailure CheckAnchorUse(const ZCertPublicKey* anchor, int32_t count, bool selfAnchored, const uint8_t* time14);

// Usable at all, and valid at time14 (null: dates not checked): what the
// stores check when an anchor is loaded.
bool AnchorLoadable(const ZCertPublicKey* anchor, const uint8_t* time14);

// The current UTC time as the 14 digits YYYYMMDDHHMMSS of the chain checks.
void CertTimeNow(uint8_t* out14);

}  // namespace zulvar
