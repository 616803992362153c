// ECDSA signatures between the DER form of TLS and X.509 (SEQUENCE of two
// INTEGERs) and the fixed-width r || s of the curve code. The decoder is
// strict DER: minimal lengths and integers, nothing trailing.
#pragma once

#include <cstdint>

namespace zulvar {

// Width 1..124 bytes. False with r and s zeroed on any rejection.
bool EcdsaSigFromDer(const uint8_t* der, int derLength, uint8_t* r, uint8_t* s, int width);
bool EcdsaSigFromDer256(const uint8_t* der, int derLength, uint8_t* rs64);
// Returns the DER length written (at most 2*width + 9), or 0.
int EcdsaSigToDer(const uint8_t* r, const uint8_t* s, int width, uint8_t* out);
int EcdsaSigToDer256(const uint8_t* rs64, uint8_t* out);

}  // namespace zulvar
