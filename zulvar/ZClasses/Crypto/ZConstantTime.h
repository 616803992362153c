// Comparisons and selection whose running time and memory accesses depend
// only on the length, never on the bytes (MAC and tag checks, signature
// checks, range checks on secret values).
#pragma once

#include <cstdint>

namespace zulvar {

// True when the two byte strings are equal. Length 0 is true (null pointers
// allowed then); a negative length, or a null pointer with length > 0, false.
bool ConstantTimeEqual(const void* a, const void* b, int length);

// True when every byte is 0. Same argument rules as ConstantTimeEqual.
bool ConstantTimeIsZero(const void* data, int length);

// 1 when a < b as unsigned big-endian numbers of length bytes, else 0; 0 for
// a length below 1 or a null pointer. Every byte is visited.
int ConstantTimeLess(const void* a, const void* b, int length);

// out = a when flag is non-zero, else b, without a branch on flag. A null out
// or length <= 0 does nothing; a null a or b zero-fills out. out may be a or b.
void ConstantTimeSelect(uint8_t flag, const void* a, const void* b, void* out, int length);

}  // namespace zulvar
