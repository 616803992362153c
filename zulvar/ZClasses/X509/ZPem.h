// PEM armour: one "-----BEGIN label-----" block of standard base64 turned
// into its DER bytes.
#pragma once

#include <cstdint>

namespace zulvar {

constexpr int32_t kPemLabelMaxLength = 64;

// 1 to 64 bytes of printable ASCII without '-'.
bool PemLabelValid(const uint8_t* label, int32_t length);
// Decodes the first PEM block of text into out. expectedLabel (may be null)
// must then equal the block's label. Whitespace (space, tab, CR, LF) is
// skipped anywhere in the body; padding must be canonical (discarded bits
// zero) and end the data; the END label must equal the BEGIN label. Returns
// the bytes written or -1; on -1 nothing decoded is left in out.
int32_t PemDecode(const uint8_t* text, int32_t length, const char* expectedLabel, uint8_t* out, int32_t capacity);

}  // namespace zulvar
