// Constant data of the Brotli format, generated once from the format's
// published tables (tools/compress/gen_brotli_data.py writes ZBrotliData.cpp).
#pragma once

#include <cstdint>

namespace zulvar {

constexpr int kBrotliDictionarySize = 122784;
constexpr int kBrotliTransformCount = 121;
constexpr int kBrotliAffixCount = 50;

// Word length 4..24: number of index bits (0 = no words of that length) and
// the offset of the first word of that length.
extern const uint8_t kBrotliDictionaryWordBits[25];
extern const uint32_t kBrotliDictionaryOffsets[25];
extern const uint8_t kBrotliDictionary[kBrotliDictionarySize + 1];
// Prefix and suffix strings: a length byte then the bytes, at the offsets.
extern const uint8_t kBrotliAffixes[];
extern const uint16_t kBrotliAffixOffsets[kBrotliAffixCount];
// Per transform: prefix index, type (0 identity, 1-9 omit last n, 10 upper-case
// first, 11 upper-case all, 12-20 omit first n - 11), suffix index.
extern const uint8_t kBrotliTransforms[kBrotliTransformCount * 3];
// Per context mode: 256 entries by the last byte, 256 by the byte before.
extern const uint8_t kBrotliContextLookup[2048];

}  // namespace zulvar
