// Tokens of one SQL statement and the work area that holds them.
//
// The SQL layer never parses text directly: a statement is cut into an array
// of tokens once, and every parser walks that array by index. The array ends
// with eight end tokens so that parsers may look several tokens ahead without
// a bounds test.
#pragma once

#include <cstdint>

#include "ZClasses/Core/ZString.h"
#include "ZClasses/SQLite/Storage/ZSqlSchemaText.h"
#include "ZClasses/SQLite/Storage/ZSqlValue.h"

namespace zulvar {

// Token kinds.
constexpr int32_t kSqlTokEnd = 0;      // end of the statement
constexpr int32_t kSqlTokIdent = 1;    // bare word or quoted name
constexpr int32_t kSqlTokInteger = 2;  // integer literal
constexpr int32_t kSqlTokReal = 3;     // real literal
constexpr int32_t kSqlTokString = 4;   // string literal
constexpr int32_t kSqlTokOp = 5;       // operator or punctuation

// Every caller tokenizes with this capacity, so a statement has at most 511
// tokens; the array holds seven more for the trailing end tokens.
constexpr int kSqlTokenCapacity = 512;
constexpr int kSqlTokenSlots = kSqlTokenCapacity + 8;
// Columns of a table, names of a column list and values of one row are
// bounded by kSqlMaxColumns (256, ZSqlSchemaText.h).

struct ZSqlToken {
  int32_t kind = kSqlTokEnd;
  // Identifier name without quotes, string value with quotes undone, or the
  // operator's characters; empty for numbers and the end token.
  ZString text;
  // Value of an integer token; for a real token INT64_MIN when it spells
  // exactly 9223372036854775808 (after "-" the smallest INTEGER), else 0.
  int64_t integer = 0;
  double real = 0;      // value of a real token, or the integer converted
  // Where the token stands in the statement text, [start, end) in bytes
  // (quotes included): result columns are named after the text as written.
  int32_t start = 0;
  int32_t end = 0;

  // True when this is an operator token spelling exactly op.
  bool IsOp(const char* op) const;
};

// Operators of conditions, decided when the condition is parsed; nothing
// after the parser reads an operator's text. IS NULL is kSqlOpEq and IS NOT
// NULL kSqlOpNe on a NULL operand.
enum ZSqlOp : int32_t {
  kSqlOpNone = 0, kSqlOpEq, kSqlOpNe, kSqlOpLt, kSqlOpLe, kSqlOpGt, kSqlOpGe,
  kSqlOpLike, kSqlOpNotLike, kSqlOpIn, kSqlOpNotIn, kSqlOpBetween, kSqlOpNotBetween
};

// The comparison a token spells (= == != <> < <= > >=); kSqlOpNone for any
// other token. Every parser of comparisons asks this.
ZSqlOp SqlComparisonOp(const ZSqlToken& t);

// A constant at *c: [-] integer, [-] real or, with allowText, a string.
// out becomes an INTEGER, REAL or TEXT value and *c moves past it; false
// (nothing moved) for anything else.
bool SqlParseConstant(const ZSqlToken* tokens, int32_t* c, bool allowText, ZSqlValue* out);

// The work area of one statement, allocated in one block.
struct ZSqlScratch {
  ZSqlToken tokens[kSqlTokenSlots];
  ZString names[kSqlMaxColumns];      // target table's or CTE's column names
  ZSqlValue values[kSqlMaxColumns];   // the row being inserted or updated
  int32_t columnMap[kSqlMaxColumns];  // INSERT column list -> table column

  // Allocates the work area with every string and value empty; *out is null
  // on allocation failure.
  static void Create(ZSqlScratch** out);
  // Releases the texts and values and frees the block; null is ignored.
  static void Destroy(ZSqlScratch** p);
};

}  // namespace zulvar
