// LZ4 block format (no frame header): sequences of a token, literals, a
// 2-byte distance and a match length. The block does not record its
// uncompressed size, so the caller passes the expected size (the table file
// keeps it as a u32 prefix in front of the block).
#pragma once

#include <cstdint>

#include "ZClasses/Core/ZByteArray.h"
#include "ZClasses/Compress/ZCompressScratch.h"

namespace zulvar {

// Compressed form of bytes[0..length); empty for a null pointer with a
// non-zero length, a length above 0x7FFFFFFF, or lack of memory.
ZByteArray LZ4Compress(const void* bytes, uint32_t length);

// Decodes a block that must produce exactly expectedSize bytes. *ok (may be
// null) is cleared on entry and set only on success. maxOutput: 0 = no limit.
ZByteArray LZ4Decompress(const void* bytes, uint32_t length, uint32_t expectedSize, uint8_t* ok, int64_t maxOutput);

// The engine's own forms. LZ4CompressRaw writes at most LZ4CompressBound(n)
// bytes into out and returns the count (0 only for a bad argument).
uint64_t LZ4CompressBound(uint32_t n);
uint32_t LZ4CompressRaw(const uint8_t* in, uint32_t n, uint8_t* out, ZCompressScratch* scratch = nullptr);

// Decodes into out[0..outLen); true only for an exact, complete decode.
bool LZ4DecodeInto(const uint8_t* in, uint32_t length, uint8_t* out, uint32_t outLen);

}  // namespace zulvar
