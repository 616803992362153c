// One-shot Zstandard decoding (RFC 8878).
//
// Decodes every frame of an in-memory input and returns their joined output,
// skipping skippable frames and checking content checksums. Dictionaries are
// not supported: a frame naming one is refused. The result is the empty array
// on any error, including output beyond the cap; there is never a partial
// result. A cap of 0 means none, a negative cap is an error. The optional
// status tells an empty success (frames that hold no bytes) from a failure,
// and a damaged input from output past the cap.
#pragma once

#include <cstdint>

#include "ZClasses/Compress/ZDecodeBuffer.h"
#include "ZClasses/Core/ZByteArray.h"

namespace zulvar {

ZByteArray ZstdDecompress(const ZByteArray& compressed, int64_t cap, ZDecodeStatus* status = nullptr);
// Null data, fewer than 4 bytes or a negative cap give the empty array.
ZByteArray ZstdDecodeFrames(const uint8_t* data, int64_t length, int64_t cap, ZDecodeStatus* status = nullptr);

}  // namespace zulvar
