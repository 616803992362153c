// Small text helpers of the SQL layer: keyword comparison, number text in
// both directions, and the text form of a value.
#pragma once

#include <cstdint>

#include "ZClasses/Core/ZString.h"
#include "ZClasses/SQLite/Storage/ZSqlValue.h"

namespace zulvar {

// A-Z and a-z alike, other bytes exact; null counts as "".
bool SqlEqualsNoCase(const char* a, const char* b);
// Exact byte equality of two NUL-terminated texts; null counts as "".
bool SqlEquals(const char* a, const char* b);
// Appends "%lld".
void SqlAppendInt64(ZString* out, int64_t v);
// A real as SQL literal text that the tokenizer reads back as the same real:
// plain decimal digits with a point ("3.0", "0.0000001"), never an exponent.
// Infinities and NaN, which no literal can spell, come out as NULL (a very
// long digit run can round to infinity).
void SqlAppendRealLiteral(ZString* out, double v);
// Correctly rounded conversion of a decimal span (digits, ".", digits).
double SqlTextToDouble(const char* text, int length);
// True when a declared column type gives numeric affinity by sqlite3's
// rules (INTEGER, REAL or NUMERIC: not TEXT, and not BLOB or none).
bool SqlTypeIsNumeric(const char* declaredType);
// Column affinity by sqlite3's rules on the declared type.
enum ZSqlAffinity : uint8_t { kSqlAffNone = 0, kSqlAffText, kSqlAffNumeric, kSqlAffInteger, kSqlAffReal };
ZSqlAffinity SqlTypeAffinity(const char* declaredType);
// Converts a value being stored as sqlite3 does for a column of that
// affinity: numbers into TEXT columns become text ("%!.15g" for reals,
// "Inf" and "-Inf" for the infinities),
// text that spells a number into numeric columns becomes the number (an
// INTEGER when it is whole and fits), whole REALs into INTEGER and NUMERIC
// columns become INTEGERs, INTEGERs into REAL columns REALs.
void SqlApplyAffinity(ZSqlAffinity affinity, ZSqlValue* v);
// The affinity a row written before ADD COLUMN reads the column's DEFAULT
// with: the column's own, except that a number under no affinity is read as
// NUMERIC (sqlite3 reads DEFAULT 2.0 there as the integer 2).
ZSqlAffinity DefaultAffinity(const char* declaredType, const ZSqlValue& value);
// Text that spells a number (blanks around it allowed) as that number: an
// INTEGER when it is an integer that fits, else a REAL. False for any other
// text, which stays as it is.
bool SqlTextAsNumber(const char* text, int length, ZSqlValue* out);
// The text reading of a value (ZSqlValue::ToText): TEXT and BLOB bytes,
// INTEGER decimal, REAL shortest round-trip, NULL empty.
void SqlValueText(const ZSqlValue& v, ZString* out);

}  // namespace zulvar
