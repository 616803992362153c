// Non-cryptographic checksums with one calling shape: CRC-16/XMODEM, CRC-32
// (zlib, gzip, PNG), CRC-32C (Castagnoli; the key-value store's log records and
// table blocks, Kafka record batches) and Adler-32 (zlib trailer).
//
// Every function reads caller-owned memory, allocates nothing and keeps no
// state between calls, except the CRC-32C processor mode decided once.
// Null data or a length of 0 or less returns the running value unchanged
// (for Crc16 the initial value).
#pragma once

#include <cstdint>

namespace zulvar {

// CRC-16 MSB first, no reflection, no final XOR; the result is the low 16 bits.
uint16_t Crc16(uint16_t initial, uint16_t polynomial, const void* data, int length);
// CRC-16/XMODEM: Crc16 with initial value 0 and polynomial 0x1021.
uint16_t Crc16Xmodem(const void* data, int length);

// CRC-32 (reflected 0xEDB88320). The register is inverted before and after
// each call, so a running value of 0 starts a new checksum and the result of
// one call is the running value of the next: Crc32(B, Crc32(A, 0)) equals
// Crc32(A || B, 0).
uint32_t Crc32(const void* data, int length, uint32_t running);
uint32_t Crc32Update(const void* data, int length, uint32_t running);

// CRC-32C (reflected 0x82F63B78), same chaining convention as Crc32. Uses the
// processor's CRC32 instruction when SSE4.2 is present (checked once).
uint32_t Crc32c(const void* data, int length, uint32_t running);
uint32_t Crc32cUpdate(const void* data, int length, uint32_t running);

// Adler-32 (RFC 1950): s2 << 16 | s1 modulo 65521; a new checksum starts at 1.
uint32_t Adler32(const void* data, int length, uint32_t running);

// CRC-32C processor mode: 0 = not yet decided, 1 = tables, 2 = CRC32
// instruction. Tests set it to compare both paths; product code never does.
enum : uint32_t { kCrc32cModeUndecided = 0, kCrc32cModeTables = 1, kCrc32cModeInstruction = 2 };
uint32_t Crc32cMode();
void Crc32cSetModeForTest(uint32_t mode);

}  // namespace zulvar
