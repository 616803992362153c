// Snappy raw block format (no framing, no checksums): a varint of the
// uncompressed length, then literal and copy elements. The compressor is a
// greedy single-pass matcher over the whole input as one block; the
// decompressor validates every element and accepts only an exact decode.
#pragma once

#include <cstdint>

#include "ZClasses/Core/ZByteArray.h"
#include "ZClasses/Compress/ZCompressScratch.h"

namespace zulvar {

// Compressed form of bytes[0..length); empty for a null pointer with a
// non-zero length, a length above 0x7FFFFFFF, or lack of memory.
ZByteArray SnappyCompress(const void* bytes, uint32_t length);

// Decodes a whole block. *ok (may be null) is cleared on entry and set only on
// success, so an empty result with ok set is a decoded empty block.
// maxOutput: 0 = no limit, negative = refuse everything.
ZByteArray SnappyDecompress(const void* bytes, uint32_t length, uint8_t* ok, int64_t maxOutput);

// The engine's own form: compress into a fresh ZAlloc buffer (*outLen bytes),
// null on failure. The caller frees it with ZFree. scratch may be null.
uint8_t* SnappyCompressRaw(const uint8_t* in, uint32_t n, uint32_t* outLen, ZCompressScratch* scratch = nullptr);

// Reads the length prefix: *rawLen and *prefixLen. False when it is missing,
// longer than 5 bytes or above 0x7FFFFFFE (no buffer of ours can hold more).
bool SnappyReadLength(const uint8_t* in, uint32_t length, uint32_t* rawLen, uint32_t* prefixLen);

// Decodes the elements behind the prefix into out[0..outLen); true only when
// the input ends exactly at an element boundary with the output full.
bool SnappyDecodeElements(const uint8_t* in, uint32_t length, uint8_t* out, uint32_t outLen);

}  // namespace zulvar
