// Certificate chain validation: does the chain a server sent (leaf first,
// each next certificate the issuer of the one before, never reordered or
// completed) lead to a trust anchor? Pure functions over the caller's DER
// bytes; every failure is false.
#pragma once

#include <cstdint>

#include "ZClasses/X509/ZCertParse.h"

namespace zulvar {

// Longer chains are refused before any work: the peer sets the count.
constexpr int32_t kMaxChainCertificates = 16;

// Validity of every certificate at time14, the leaf rules, the host, then
// for every link the name match, the issuer rules (serverAuth) and the
// signature; the last certificate's issuer must hash to the anchor's
// subject (when both are known) and its signature verify with the anchor.
bool VerifyChainWithAnchor(const uint8_t* const* certs, const int32_t* lengths, int32_t count,
                           const ZCertPublicKey* anchor, const uint8_t* host, int32_t hostLength,
                           const uint8_t* time14);
// The same checks for an all-Ed25519 chain whose last certificate is signed
// by a configured Ed25519 key; no subject-hash check.
bool VerifyChainWithEd25519Key(const uint8_t* const* certs, const int32_t* lengths, int32_t count,
                               const uint8_t* key32, const uint8_t* host, int32_t hostLength, const uint8_t* time14);

}  // namespace zulvar
