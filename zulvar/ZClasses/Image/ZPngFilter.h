// PNG row filters: undoing None, Sub, Up, Average and Paeth.
//
// Each stored row is one filter-type byte followed by rowBytes filtered
// bytes. With Raw(x) the filtered byte, a the result byte `unit` bytes to the
// left (0 for the first unit bytes), b the byte above and c the byte above
// and to the left (b and c are 0 in the first row), all sums modulo 256:
// None Raw(x); Sub Raw(x) + a; Up Raw(x) + b; Average Raw(x) + (a + b) / 2;
// Paeth Raw(x) + PaethPredictor(a, b, c).
//
// The vector forms (Up 16 and 64 bytes at a time; Sub, Average and Paeth on
// whole 3- and 4-byte pixels) give exactly the bytes of the scalar rules.
#pragma once

#include <cstdint>

namespace zulvar {

enum PngFilterType : uint8_t {
  kPngFilterNone = 0,
  kPngFilterSub = 1,
  kPngFilterUp = 2,
  kPngFilterAverage = 3,
  kPngFilterPaeth = 4,
};

// The predictor of the nearest of a, b and c to a + b - c; ties favour a, then b.
uint8_t PaethPredictor(uint8_t left, uint8_t up, uint8_t upperLeft);

// Undoes the filters of `rows` rows from `filtered` (length bytes, exactly
// rows x (rowBytes + 1)) into out (rows x rowBytes). False for null
// pointers, a count, unit or length of 0 or below, sizes above 2^30, a length
// mismatch, or a filter type above 4 (out is then partly written).
bool PngUnfilterRows(const uint8_t* filtered, int length, int rowBytes, int rows, int unit,
                     uint8_t* out);

// One row, for tests that compare the two forms: prev is the previous result
// row or null for the first row. False for a filter type above 4.
bool PngUnfilterRowScalar(uint8_t type, const uint8_t* raw, const uint8_t* prev, uint8_t* out,
                          int rowBytes, int unit);
bool PngUnfilterRowVector(uint8_t type, const uint8_t* raw, const uint8_t* prev, uint8_t* out,
                          int rowBytes, int unit);

// Paeth on whole 3- or 4-byte pixels (rowBytes a multiple of unit).
void PngPaethRow(const uint8_t* raw, const uint8_t* prev, uint8_t* out, int rowBytes, int unit);

}  // namespace zulvar
