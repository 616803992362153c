// One-shot Brotli decoding (RFC 7932).
//
// The whole stream is in memory and the whole output is built in one growing
// buffer. The result is the empty array on any error, including output beyond
// the cap and the large-window extension (not supported); there is never a
// partial result. A cap of 0 means none, a negative cap is an error. The
// optional status tells an empty success (a stream of no bytes) from a
// failure, and a damaged input from output past the cap.
#pragma once

#include <cstdint>

#include "ZClasses/Compress/ZDecodeBuffer.h"
#include "ZClasses/Core/ZByteArray.h"

namespace zulvar {

ZByteArray BrotliDecode(const ZByteArray& compressed, int64_t cap, ZDecodeStatus* status = nullptr);
// Null data, a length below 1 or a negative cap give the empty array.
ZByteArray BrotliDecodeStream(const uint8_t* data, int length, int64_t cap, ZDecodeStatus* status = nullptr);

// Builds dictionary word `word` (length bytes) under transform index
// `transform` (0..120) into dst, which must hold length + 38 bytes (the
// longest prefix and suffix); returns the bytes written.
int BrotliTransformWord(uint8_t* dst, const uint8_t* word, int length, int transform);

}  // namespace zulvar
