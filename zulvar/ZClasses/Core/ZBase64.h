// Standard base64 (RFC 4648 alphabet, "=" padding, no line breaks). The
// encoder takes an SSSE3 path for inputs over 15 bytes when the processor has
// it; decoding accepts whitespace (space, tab, LF, CR) anywhere.
#pragma once

#include <cstdint>

namespace zulvar {

class ZByteArray;
class ZString;

// The null string for an empty input or more than kBase64MaxInput bytes (the
// longest input whose text fits a ZString).
constexpr int kBase64MaxInput = 0x5FFFFFFB;
ZString Base64Encode(const ZByteArray& bytes);
// Same, over a raw span (the array form calls it).
ZString Base64EncodeBytes(const uint8_t* p, int n);

// The decoded size of a valid text; 0 for null, empty or invalid text.
int Base64DecodedLength(const char* text);
// Decodes a valid text into *out; false (out untouched when the text is
// invalid) otherwise.
bool Base64Decode(ZByteArray* out, const ZString& text);
bool Base64DecodeCStr(ZByteArray* out, const char* text);

// The two encoder loops, exposed so tests can compare them directly.
// Ssse3: encodes whole 12-byte groups into 16 characters while more than 15
// input bytes remain (it reads 16 bytes per group) and returns the bytes
// consumed, 12 * ((n - 4) / 12) for n > 15, else 0. Requires SSSE3.
int Base64EncodeSsse3(const uint8_t* in, int n, char* out);
// Scalar: encodes n bytes with padding; returns the characters written.
int Base64EncodeScalar(const uint8_t* in, int n, char* out);

}  // namespace zulvar
