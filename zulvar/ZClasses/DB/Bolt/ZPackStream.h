// PackStream, the value format of Bolt: the encoders the Bolt client needs
// (integers, strings, map headers), a string reader, a skipper that finds
// where any encoded value ends, and the typed reads a result row offers over
// one stored value. Received values are never turned into a tree: they stay
// as their encoded bytes. All sizes and counts are big-endian.
#pragma once

#include <cstdint>

#include "ZClasses/Core/ZByteArray.h"
#include "ZClasses/Core/ZString.h"

namespace zulvar {

// Markers written directly.
constexpr uint8_t kPackNull = 0xC0;
constexpr uint8_t kPackFloat = 0xC1;
constexpr uint8_t kPackFalse = 0xC2;
constexpr uint8_t kPackTrue = 0xC3;
constexpr uint8_t kPackTinyMap = 0xA0;
constexpr uint8_t kPackTinyStruct = 0xB0;
// An encoded string's text at most this long; a read string at most the
// second.
constexpr uint32_t kPackMaxEncodedString = 0x4000000;  // 64 MiB
constexpr uint32_t kPackMaxReadString = 0x1000000;     // 16 MiB
// PackStreamSkip visits values at most this many levels below its start.
constexpr int kPackMaxDepth = 64;
constexpr uint32_t kPackSkipFailed = 0xFFFFFFFFu;

// The shortest form; empty on allocation failure.
ZByteArray PackStreamEncodeInt(int64_t value);
ZByteArray PackStreamEncodeMapHeader(uint32_t count);
// Empty above 64 MiB. The assembly buffer is wiped (strings carry
// credentials).
ZByteArray PackStreamEncodeString(const ZString& text);

// The string at *pos; on success *pos moves past it. False (position
// unchanged) when it is not a string or does not fit.
bool PackStreamReadString(const uint8_t* data, uint32_t length, uint32_t* pos, ZString* out);
// The position just past the value at pos, or kPackSkipFailed.
uint32_t PackStreamSkip(const uint8_t* data, uint32_t length, uint32_t pos, int depth);

// Typed reads of one stored value: an integer (0 for anything else), a
// string (empty for anything else), the null test.
int64_t PackStreamValueInt(const uint8_t* value, uint32_t size);
ZString PackStreamValueString(const uint8_t* value, uint32_t size);
bool PackStreamValueIsNull(const uint8_t* value, uint32_t size);

}  // namespace zulvar
