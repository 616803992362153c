// One-shot DEFLATE decoding (RFC 1951) with raw, zlib (RFC 1950) and single
// gzip member (RFC 1952) framing.
//
// Every entry point decodes a whole in-memory input into one ZByteArray and
// returns the empty array on any error: a bad header, an invalid code, a
// truncated stream, a distance before the first byte, a failed trailer check,
// an allocation failure or output beyond the cap. There is never a partial
// result. The cap counts output bytes: 0 means none, a negative cap is an
// error, and a stream that would pass the cap is an error, not a truncation.
//
// Each takes an optional status that tells an empty success from a failure
// and a damaged stream from one whose output would pass the cap.
//
// No state is kept between calls and nothing global is written, so any number
// of threads may decode at once.
#pragma once

#include <cstdint>

#include "ZClasses/Compress/ZDecodeBuffer.h"
#include "ZClasses/Core/ZByteArray.h"

namespace zulvar {

// Raw DEFLATE. Bytes after the final block are ignored.
ZByteArray InflateRaw(const ZByteArray& compressed, int64_t cap, ZDecodeStatus* status = nullptr);
// As InflateRaw over caller memory; null data with a positive length, or a
// negative length, gives the empty array.
ZByteArray InflateRawData(const uint8_t* data, int length, int64_t cap, ZDecodeStatus* status = nullptr);

// zlib framing: 2-byte header (method 8, window at most 32 KiB, no preset
// dictionary), DEFLATE data, big-endian Adler-32 of the output as the last 4
// bytes of the input.
ZByteArray ZlibInflate(const ZByteArray& compressed, int64_t cap, ZDecodeStatus* status = nullptr);
ZByteArray ZlibInflateData(const uint8_t* data, int length, int64_t cap, ZDecodeStatus* status = nullptr);

// One gzip member. The trailer (CRC-32, size) is taken from the last 8 bytes of
// the input, so a second member that follows is not decoded: its bytes are
// skipped and its trailer compared with the first member's output.
ZByteArray Gunzip(const ZByteArray& compressed, int64_t cap, ZDecodeStatus* status = nullptr);

// The decoder under the framings. limit: -1 = unlimited, else the most output
// bytes (dictionary included). A dictionary of n bytes is placed in front of
// the output so that distances may reach into it; it is not part of the result.
// With stopAtInputEnd a stream may end at a block boundary once the input is
// used up (only zero padding bits left). *ok becomes true only on success (an
// empty result may be a success); *status (when given) says why it was not.
// Returns out, which holds the result.
ZByteArray* InflateCore(ZByteArray* out, const uint8_t* data, int length, int64_t limit,
                        const uint8_t* dictionary, int dictionaryLength, bool stopAtInputEnd,
                        bool* ok, ZDecodeStatus* status = nullptr);

}  // namespace zulvar
