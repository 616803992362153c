// The files of a client certificate: the private key and the certificate
// chain as PEM text (or DER), turned into what ZHttpClient::
// SetClientCertificate takes.
#pragma once

#include <cstdint>

#include "ZClasses/Core/ZByteArray.h"

namespace zulvar {

struct ZTlsClientKey;

// A private key from PEM text: "PRIVATE KEY" (PKCS #8 of an RSA, P-256,
// P-384 or Ed25519 key), "RSA PRIVATE KEY" (PKCS #1) or "EC PRIVATE KEY"
// (SEC 1 with the curve named). Encrypted keys, other curves and algorithms
// are refused (false, *out wiped). The decoded bytes are wiped after use.
bool ReadClientKeyPem(const uint8_t* text, int length, ZTlsClientKey* out);

// Certificates as DER bytes concatenated: every "CERTIFICATE" block of PEM
// text in order (at most 16), or the input itself when it starts with a DER
// SEQUENCE. False when there is none or a block does not decode.
bool ReadCertificateChain(const uint8_t* text, int length, ZByteArray* out);

}  // namespace zulvar
