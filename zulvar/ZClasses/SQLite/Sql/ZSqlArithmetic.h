// Arithmetic on SQL values as sqlite3 does it: the numeric reading of text
// and blobs, integer results while they fit, REAL past that, NULL in, NULL
// out; and the lower()/upper() folding that generated columns and index
// expressions share.
#pragma once

#include "ZClasses/SQLite/Storage/ZSqlValue.h"

namespace zulvar {

// The number an operand stands for in arithmetic: INTEGER and REAL as they
// are; TEXT and BLOB by the longest prefix that reads as a number (blanks
// before it skipped): an INTEGER when that prefix is an integer that fits in
// 64 bits, else a REAL ('12' -> 12, '1.5x' -> 1.5, '1e3' -> 1000.0,
// 'abc' -> 0, '0x10' -> 0); NULL stays NULL.
void SqlNumericOperand(const ZSqlValue& v, ZSqlValue* out);

// a op b for op '+', '-', '*' or '/' (integers divide truncating, by zero
// is NULL): NULL when either operand is NULL; the
// integer result when both operands read as integers and it fits in 64 bits;
// otherwise the REAL result (NULL for NaN, as inf - inf).
void SqlArithmetic(char op, const ZSqlValue& a, const ZSqlValue& b, ZSqlValue* out);

// lower() (upper false) or upper() of sqlite3 without ICU: the value read as
// text (numbers as their text, a BLOB's bytes), ASCII letters folded, other
// bytes kept; NULL stays NULL.
void SqlFoldCase(const ZSqlValue& in, bool upper, ZSqlValue* out);

}  // namespace zulvar
