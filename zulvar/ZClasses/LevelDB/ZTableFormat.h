// Table file layout (all integers little-endian), front to back:
//   header      12   "ZSST", u32 entry count, u32 block count (patched last)
//   blocks           stored bytes of each data block, each followed by a trailer
//   bloom filter     optional serialised ZBloomFilter
//   index            per block: u32 block offset, u32 stored length (with the
//                    trailer), u32 first-key length, first key
//   index offsets    u32 per block: offset of its index entry from the index start
//   footer      16   u32 bloom offset, u32 bloom length (0, 0 without a filter),
//                    u32 index offset, "TST4" or "TST5"
// Raw block: entries back to back, each u32 key length k, u32 value length v,
// u64 sequence, type byte, key, value (17 + k + v bytes), keys ascending and
// versions of one key newest first.
// Trailer under "TST4": u32 CRC-32C of the stored bytes. Under "TST5": a type
// byte (0 raw, 1 Snappy, 2 LZ4 with a u32 raw-length prefix) then the CRC.
#pragma once

#include <cstdint>

namespace zulvar {

constexpr uint8_t kTableMagic[4] = {'Z', 'S', 'S', 'T'};
constexpr uint8_t kFooterMagicPlain[4] = {'T', 'S', 'T', '4'};
constexpr uint8_t kFooterMagicTyped[4] = {'T', 'S', 'T', '5'};
constexpr uint8_t kFormatPlain = 4;  // 4-byte trailers, raw blocks only
constexpr uint8_t kFormatTyped = 5;  // 5-byte trailers with a block type

constexpr uint32_t kTableHeaderSize = 12;
constexpr uint32_t kTableFooterSize = 16;
constexpr uint32_t kTableMinSize = kTableHeaderSize + kTableFooterSize;  // 28
constexpr uint32_t kEntryHeadSize = 17;
constexpr uint32_t kIndexEntryHead = 12;
constexpr uint32_t kBlockTarget = 4096;  // a block is written once it reaches this

enum : uint8_t { kBlockRaw = 0, kBlockSnappy = 1, kBlockLz4 = 2 };

// Readers refuse anything beyond these, so writers must never produce more.
constexpr uint32_t kMaxStoredBlock = 0x4000000;   // one stored block, 64 MiB
constexpr uint32_t kMaxIndexRegion = 0x4000000;   // index + offsets, 64 MiB
constexpr uint32_t kMaxBloomLength = 0x1000000;   // larger filters are not loaded
constexpr uint32_t kMaxTableOffset = 0x7FFFFFFF;  // bloom, index and footer offsets
constexpr uint32_t kBloomMinEntries = 16;
// A table without a filter whose blocks take at most this many bytes has its
// entries counted when it is opened (the filter checks the count otherwise).
constexpr uint32_t kCountAtOpenBytes = 0x10000;
constexpr double kBloomFalsePositive = 0.01;

}  // namespace zulvar
