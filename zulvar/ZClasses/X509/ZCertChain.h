// Certificate chain validation: does the chain a server sent (leaf first,
// each next certificate the issuer of the one before, never reordered or
// completed) lead to a trust anchor? Pure functions over the caller's DER
// bytes; every failure is false.
#pragma once

#include <cstdint>

#include "ZClasses/X509/ZCertFailure.h"
#include "ZClasses/X509/ZCertParse.h"

namespace zulvar {

// Longer chains are refused before any work: the peer sets the count.
constexpr int32_t kMaxChainCertificates = 16;

// Validity of every certificate at time14, the extension list of every
// certificate (no extension twice, no critical Subject Key Identifier), the
// leaf rules, the host, the leaf's key size, then for every link the name
// match (an empty issuer name matches nothing), the issuer rules
// (serverAuth), the issuer's key size and the signature; then the name
// constraints of every issuer over the certificates below it; the last
// certificate's issuer must be non-empty and hash to the subject of an
// anchor read from a certificate (a bare-key anchor has no name), the anchor's own limits must allow the chain (ZCertAnchor.h: dates,
// CA, path length, extendedKeyUsage, key size), its name constraints hold
// for every certificate, and the last signature verify with the anchor.
// Name constraints are not applied to a self-issued certificate other than
// the leaf. why (may be null) receives the first rule broken.
bool VerifyChainWithAnchor(const uint8_t* const* certs, const int32_t* lengths, int32_t count,
                           const ZCertPublicKey* anchor, const uint8_t* host, int32_t hostLength,
                           const uint8_t* time14, ZCertFailure* why = nullptr);
// The same checks for an all-Ed25519 chain whose last certificate is signed
// by a configured Ed25519 key; no subject-hash check and no anchor limits
// (the key is all there is).
bool VerifyChainWithEd25519Key(const uint8_t* const* certs, const int32_t* lengths, int32_t count,
                               const uint8_t* key32, const uint8_t* host, int32_t hostLength, const uint8_t* time14,
                               ZCertFailure* why = nullptr);

}  // namespace zulvar
