// UTF-8 / UTF-16 conversion. Text is UTF-8 inside the system and UTF-16 only
// at the operating-system boundary. No conversion fails on bad input: each
// lone surrogate and each maximal ill-formed UTF-8 stretch becomes U+FFFD (as
// browsers do); only a size above the string limits or an allocation failure
// gives the null string. Each conversion allocates once.
#pragma once

#include <cstdint>

namespace zulvar {

class ZString;
class ZWString;

constexpr uint32_t kReplacementChar = 0xFFFD;

// Constructs *out (which holds no string yet) from at most byteLength / 2
// units, stopping early at a zero unit.
ZString* Utf16ToUtf8(ZString* out, const char16_t* text, unsigned byteLength);
// Constructs *out (which holds no string yet) from at most len bytes,
// stopping early at a zero byte.
ZWString* Utf8ToUtf16(ZWString* out, const uint8_t* p, unsigned len);

// Length (1 to 4) of the well-formed sequence at p that fits in len bytes;
// 0 when none does (and for len 0).
int Utf8SequenceLength(const uint8_t* p, unsigned len);
// One sequence or one maximal ill-formed stretch (then *cp = U+FFFD); the
// bytes consumed, at least 1. len must be at least 1.
int DecodeUtf8Lenient(const uint8_t* p, unsigned len, uint32_t* cp);
// Strict single decode: bytes used (1 to 4; 1 with U+FFFD for anything
// rejected), or 0 for null p or len <= 0 (cp then 0). cp may be null.
int DecodeUtf8(const uint8_t* p, int len, uint32_t* cp);
// Writes the UTF-8 form of cp (up to 6 bytes for values above U+10FFFF) and
// returns its byte count; 0 and values with bit 31 set write one zero byte
// and return 0. out must have room for 6 bytes.
int EncodeUtf8(uint32_t cp, char* out);

}  // namespace zulvar
