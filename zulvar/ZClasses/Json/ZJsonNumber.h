// Number text of the JSON parser and writer.
#pragma once

#include <cstddef>

namespace zulvar {

// Longest text FormatJsonNumber writes, NUL included.
constexpr size_t kJsonNumberBufferSize = 32;

// Reads a JSON number at p (an optional '-', then 0 or a digit 1-9 and more
// digits, then optionally '.' and digits, then optionally e/E, a sign and
// digits) and converts it to the nearest double. Returns the end of the
// number, or null when the text there is not a JSON number. A value beyond
// the double range comes back as plus or minus infinity; NaN means the
// conversion ran out of memory.
const char* ScanJsonNumber(const char* p, double* value);

// Writes the shortest text that reads back as v, in ECMAScript form (what
// JavaScript's String(v) gives: plain decimal from 1e-6 up to but excluding
// 1e21, otherwise d.ddde+NN / e-NN; -0 as 0). Returns the length written; buf
// must hold kJsonNumberBufferSize bytes.
size_t FormatJsonNumber(double v, char* buf);

}  // namespace zulvar
