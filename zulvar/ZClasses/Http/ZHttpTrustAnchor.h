// The check of the trust anchors a caller hands an HTTP client
// (ZHttpClientOptions::trustAnchors) before any request goes out: an anchor
// that anchors nothing must fail the request, never leave the own-anchor
// store empty so that verification falls back to the system store.
#pragma once

#include <cstdint>

#include "ZClasses/Core/ZString.h"

namespace zulvar {

// bytes as ZTlsConfig::AddTrustAnchor takes them: PEM text (a "-----BEGIN"
// within the first 256 bytes), one DER certificate, or bytes holding an
// Ed25519 public key. True when at least one certificate in them (or the
// key) can anchor a chain now. False with *reason (when given) naming why:
// no certificate at all, or for the first certificate that cannot serve,
// that it does not parse, is refused as an anchor, is expired or not yet
// valid, or is not a CA (a certificate that cannot issue anchors only
// itself, so it must be self-issued).
bool CheckTrustAnchor(const uint8_t* bytes, int length, ZString* reason);

}  // namespace zulvar
