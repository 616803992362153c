// Unsigned LEB128 varints (seven value bits per byte, least significant group
// first, high bit = another byte follows) and their zigzag form for signed
// values. Used for the Snappy length prefix and by the Kafka record encoder.
// They work on caller buffers and never allocate.
#pragma once

#include <cstdint>

namespace zulvar {

// Reads one varint from bytes[0..length), examining at most min(maxBytes, 10,
// length) bytes. Stores the value and the count of bytes used where the
// pointers are given. False on null input, length or maxBytes <= 0, a number
// still continuing after the examined bytes, or a value that overflows 64 bits.
bool ReadVarint(const uint8_t* bytes, int32_t length, uint64_t* value, int32_t* used, int32_t maxBytes);

// Writes value into buffer; returns the bytes written, or 0 when the buffer is
// null, the capacity <= 0 or the number does not fit (partial bytes stay).
int32_t WriteVarint(uint64_t value, uint8_t* buffer, int32_t capacity);

// Maps 0, -1, 1, -2, ... to 0, 1, 2, 3, ... and writes it as WriteVarint does.
int32_t WriteZigZagVarint(int64_t value, uint8_t* buffer, int32_t capacity);

}  // namespace zulvar
