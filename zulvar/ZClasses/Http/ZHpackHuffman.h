// The HPACK Huffman code (RFC 7541 appendix B): 256 byte symbols plus EOS.
// The code is canonical (codes of one length are consecutive, in symbol
// order, and each length continues where the shorter ones stopped), so the
// table of code lengths alone defines it; kHpackHuffmanCodes is derived from
// it at compile time.
#pragma once

#include <cstdint>

#include "ZClasses/Core/ZByteArray.h"

namespace zulvar {

constexpr int kHpackHuffmanSymbols = 257;  // 0..255 and EOS
constexpr int kHpackHuffmanEos = 256;
constexpr int kHpackHuffmanMinBits = 5;
constexpr int kHpackHuffmanMaxBits = 30;

struct ZHpackHuffmanCode {
  uint32_t code;  // right-aligned, most significant bit sent first
  uint8_t bits;
};

extern const ZHpackHuffmanCode kHpackHuffmanCodes[kHpackHuffmanSymbols];

// The code of text[0..length), the last byte filled with 1-bits (the EOS
// prefix). Empty for an empty text, a negative length or out of memory.
ZByteArray HuffmanEncode(const uint8_t* text, int length);
// Number of bytes HuffmanEncode would produce.
uint64_t HuffmanEncodedLength(const uint8_t* text, int length);

// Decodes code[0..length) into out[0..capacity); *outLength receives the
// count. False for a code sequence that matches no symbol within 30 bits
// (EOS included), padding of more than 7 bits or not all ones, or output
// beyond capacity.
bool HuffmanDecode(const uint8_t* code, uint32_t length, uint8_t* out, uint32_t capacity, uint32_t* outLength);

}  // namespace zulvar
