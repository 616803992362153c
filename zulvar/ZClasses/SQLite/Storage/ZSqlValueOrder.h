// The order of values: how index trees are sorted and searched, and how the
// SQL layer above compares, sorts and groups.
//
// It lives with the file engine because an index is only sound when it is
// written in the order sqlite3 reads it in; the SQL layer (../Sql) builds
// its comparisons on these so a scan and an index lookup always agree. The
// bare index order of two values, CompareKeyValues, is ZSqlValue.h's.
#pragma once

#include <cstdint>

#include "ZClasses/SQLite/Storage/ZSqlValue.h"

namespace zulvar {

// The collations sqlite3 has built in; any other cannot be sorted here.
constexpr int8_t kCollateBinary = 0;
constexpr int8_t kCollateNoCase = 1;  // ASCII letters folded
constexpr int8_t kCollateRtrim = 2;   // trailing spaces ignored
constexpr int8_t kCollateUnknown = -1;

// Numbers (INTEGER and REAL, compared exactly) < TEXT < BLOB and NULL; texts
// and blobs by unsigned bytes, shorter first on a tie. -1, 0 or 1.
int32_t CompareValues(const ZSqlValue& a, const ZSqlValue& b);
// The same, with two TEXT values compared under a built-in collation
// (kCollateNoCase folds ASCII letters, kCollateRtrim ignores trailing spaces).
int32_t CompareValuesCollated(const ZSqlValue& a, const ZSqlValue& b, int8_t collation);
// Two texts' bytes under a built-in collation (binary for any other
// value): unsigned bytes, shorter first on a tie. -1, 0 or 1.
int32_t CompareTextBytes(const uint8_t* pa, int32_t la, const uint8_t* pb, int32_t lb, int8_t collation);
// Two values of an index key in the index's order, DESC not applied: two
// NULLs equal, NULL below any value, texts under a built-in collation, every
// other pair as CompareKeyValues.
int32_t CompareKeyNullsFirst(const ZSqlValue& a, const ZSqlValue& b, int8_t collation = kCollateBinary);

}  // namespace zulvar
