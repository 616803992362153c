// Index terms and WHERE clauses evaluated on rows (see ZSqlIndexTerms.h).
#include "ZClasses/SQLite/Sql/ZSqlIndexTerms.h"

#include <cstring>
#include <new>

#include "ZClasses/SQLite/Sql/ZSQLiteSQL.h"
#include "ZClasses/SQLite/Sql/ZSqlArithmetic.h"
#include "ZClasses/SQLite/Sql/ZSqlCheckSet.h"
#include "ZClasses/SQLite/Sql/ZSqlCompare.h"
#include "ZClasses/SQLite/Sql/ZSqlToken.h"
#include "ZClasses/SQLite/Storage/ZSqlSchemaCache.h"
#include "ZClasses/SQLite/Storage/ZSqlSchemaText.h"
#include "ZClasses/SQLite/Storage/ZSqlTextUtil.h"
#include "ZClasses/SQLite/Storage/ZSqlValueOrder.h"

namespace zulvar {

namespace {

// The column a bare name in the index text names; -1 for none.
int32_t ColumnNamed(const ZSqlTableDef& def, const ZSqlToken& t) {
  // Numbers, strings and operators name no column, even if their text matches one.
  if (t.kind != kSqlTokIdent) return -1;
  for (int32_t c = 0; c < def.columnCount; ++c)
    if (SqlNameEqualsNoCase(def.columns[c].name.Data(), t.text.Data())) return c;
  return -1;
}

// A term ends at "," or ")", or at the COLLATE, ASC or DESC that follows it.
bool EndsTerm(const ZSqlToken& t) {
  // Lets Read tell a bare column from the start of an expression: in price DESC the term ends
  // after price, in price * 2 it does not.
  return t.IsOp(",") || t.IsOp(")") || ZSQLiteSQL::TokenIs(&t, "collate") || ZSQLiteSQL::TokenIs(&t, "asc") ||
         ZSQLiteSQL::TokenIs(&t, "desc");
}

}  // namespace

ZSqlIndexTerms::ZSqlIndexTerms(const ZSqlCheckedTable& table, const char* indexSql, const ZSQLite* db) {
  table_.Take(table);
  sql_ = ZString(indexSql != nullptr ? indexSql : "");
  def_ = new (std::nothrow) ZSqlTableDef;
  // A failure here does not stop construction. The reason is recorded, and Entry then refuses each
  // row with it, so an object is usable only as far as error_ is empty.
  if (def_ == nullptr || table.sql == nullptr || !SchemaTableDef(db, table.sql, def_)) {
    Fail("its table's definition could not be read");
  } else if (def_->hasGenerated || def_->columnsFound > def_->columnCount) {
    Fail("its table has columns whose stored place is not known here");
  } else {
    for (int32_t c = 0; c < def_->columnCount && c < kSqlMaxColumns; ++c) {
      // Remembered per column so that Entry can turn integers back into REALs without working out
      // the affinity for each row.
      real_[c] = SqlTypeAffinity(def_->columns[c].type.Data()) == kSqlAffReal;
    }
    // The result is not needed here, because Read records its reason through Fail.
    Read(sql_.Data());
  }
}

ZSqlIndexTerms::~ZSqlIndexTerms() {
  SqlFreeCondition(where_);
  delete def_;
}

bool ZSqlIndexTerms::IsFor(const ZSqlCheckedTable& table, const char* indexSql) const {
  // An object whose text could not be read still matches, and keeps giving the same reason.
  return table_.Matches(table) && sql_.Compare(indexSql != nullptr ? indexSql : "") == 0;
}

bool ZSqlIndexTerms::Fail(const char* reason) {
  // The first reason is kept. The false result lets callers record and return in one statement.
  if (error_.IsEmpty()) error_ = ZString(reason);
  return false;
}

// Walks the CREATE INDEX text once with the cursor i, filling one slot of terms_, collation_ and
// desc_ per term, and then hands any WHERE clause to the condition parser. What it does not
// recognise ends in Fail, since a term read wrongly would give wrong index keys.
bool ZSqlIndexTerms::Read(const char* indexSql) {
  ZSqlToken* tokens = new (std::nothrow) ZSqlToken[kSqlTokenSlots];
  if (tokens == nullptr) return Fail("no memory");
  struct Holder {
    ZSqlToken* t;
    // Frees the tokens on every one of the early returns below.
    ~Holder() { delete[] t; }
  } hold{tokens};
  if (ZSQLiteSQL::Tokenize(indexSql, tokens, kSqlTokenCapacity) < 2) return Fail("its text could not be read");
  int32_t i = 0;
  auto word = [&](const char* w) {
    // The cursor moves on a match alone, so optional words such as UNIQUE, ASC or COLLATE can be
    // tried without being lost.
    if (!ZSQLiteSQL::TokenIs(&tokens[i], w)) return false;
    ++i;
    return true;
  };
  if (!word("create")) return Fail("its text could not be read");
  unique_ = word("unique");
  if (!word("index")) return Fail("its text could not be read");
  if (word("if") && !(word("not") && word("exists"))) return Fail("its text could not be read");
  if (tokens[i].kind != kSqlTokIdent) return Fail("its text could not be read");
  ++i;
  // For schema.name, steps over the dot and the second name.
  if (tokens[i].IsOp(".")) i += 2;
  if (!word("on") || tokens[i].kind != kSqlTokIdent || !tokens[i + 1].IsOp("(")) {
    return Fail("its text could not be read");
  }
  i += 2;
  while (true) {
    // Tested before the next slot of terms_ is taken.
    if (count_ >= kSqlMaxIndexTerms) return Fail("it has more terms than are evaluated here");
    Term& term = terms_[count_];
    const int32_t column = ColumnNamed(*def_, tokens[i]);
    bool expression = true;
    // The token after the name decides: without EndsTerm, price + 1 would be indexed as plain
    // price.
    if (column >= 0 && EndsTerm(tokens[i + 1])) {
      term.kind = kColumn;
      term.column = column;
      expression = false;
      i += 1;
    } else if (column >= 0 && (tokens[i + 1].IsOp("+") || tokens[i + 1].IsOp("-") || tokens[i + 1].IsOp("*"))) {
      term.kind = kArithmetic;
      term.column = column;
      term.op = tokens[i + 1].text.Data()[0];
      int32_t c = i + 2;
      // The one arithmetic form accepted is a column, then +, - or *, then a constant that ends
      // the term. price * 2 gives column price, op * and operand 2; 2 * price and price / 2 are
      // refused.
      if (!SqlParseConstant(tokens, &c, true, &term.operand) || !EndsTerm(tokens[c])) {
        return Fail("it has a term that is not evaluated here");
      }
      i = c;
    } else if ((ZSQLiteSQL::TokenIs(&tokens[i], "lower") || ZSQLiteSQL::TokenIs(&tokens[i], "upper")) &&
               tokens[i + 1].IsOp("(") && ColumnNamed(*def_, tokens[i + 2]) >= 0 && tokens[i + 3].IsOp(")") &&
               EndsTerm(tokens[i + 4])) {
      term.kind = ZSQLiteSQL::TokenIs(&tokens[i], "lower") ? kLower : kUpper;
      term.column = ColumnNamed(*def_, tokens[i + 2]);
      // Steps over the four tokens of lower(name), leaving the cursor on the token that ends the
      // term.
      i += 4;
    } else {
      return Fail("it has a term that is not evaluated here");
    }
    // A column sorts under its declared collation; an expression's value
    // has none of its own (BINARY); COLLATE overrides either.
    collation_[count_] = expression ? kCollateBinary : def_->columns[column].collation;
    if (word("collate")) {
      if (tokens[i].kind != kSqlTokIdent) return Fail("its text could not be read");
      collation_[count_] = CollationByName(tokens[i].text.Data());
      ++i;
    }
    // Catches an unknown name after COLLATE as well as an unknown collation declared on the column
    // itself.
    if (collation_[count_] == kCollateUnknown) return Fail("it sorts under a collation not known here");
    desc_[count_] = false;
    if (word("desc")) desc_[count_] = true;
    else word("asc");
    // Counted once its collation and direction are settled, so count_ covers finished terms.
    ++count_;
    if (tokens[i].IsOp(",")) {
      ++i;
      continue;
    }
    if (!tokens[i].IsOp(")")) return Fail("its text could not be read");
    ++i;
    break;
  }
  if (tokens[i].kind == kSqlTokEnd) return true;
  if (!ZSQLiteSQL::TokenIs(&tokens[i], "where") || tokens[i + 1].kind == kSqlTokEnd) {
    return Fail("its text could not be read");
  }
  // The condition parser works on the index text itself, so it gets the offset of the first token
  // after WHERE and the length of the text, not token numbers.
  const int32_t start = tokens[i + 1].start;
  const int32_t end = static_cast<int32_t>(std::strlen(indexSql));
  ZString table(table_.name);
  where_ = SqlParseCondition(indexSql, start, end, *def_, table);
  if (where_ == nullptr) return Fail("its WHERE clause is not evaluated here");
  return true;
}

bool ZSqlIndexTerms::Entry(const ZSqlValue* values, int32_t count, ZSqlIndexEntry* out, ZString* why) const {
  auto refuse = [&](const char* reason) {
    if (why != nullptr) {
      *why = "table ";
      why->Append(table_.name);
      why->AppendCStr(" has an index that this engine cannot keep up to date (");
      why->AppendCStr(reason);
      why->AppendCStr("): ");
      why->Append(sql_);
    }
    return false;
  };
  if (!error_.IsEmpty()) return refuse(error_.Data());
  // sqlite3 stores a whole REAL of a REAL column as an integer and reads it
  // back as a REAL: expressions see the REAL (upper(0.0) is '0.0').
  ZSqlValue* seen = new (std::nothrow) ZSqlValue[count > 0 ? count : 1];
  if (seen == nullptr) return refuse("no memory");
  struct Holder {
    ZSqlValue* v;
    ~Holder() { delete[] v; }
  } hold{seen};
  for (int32_t c = 0; c < count; ++c) {
    seen[c] = values[c];
    // For a REAL column stored as the integer 3, the copy holds 3.0, which the WHERE clause and
    // the expressions then use. The caller's values stay as they are.
    if (seen[c].type == kSqlInteger && c < def_->columnCount && real_[c]) {
      seen[c] = ZSqlValue::Real(static_cast<double>(seen[c].integer));
    }
  }
  out->unique = unique_;
  out->count = count_;
  out->included = true;
  if (where_ != nullptr) {
    const int32_t truth = SqlConditionTruth(*where_, seen, count);
    // A clause that cannot be decided refuses the row, because guessing either way could leave the
    // index out of step with the table. Any other outcome but true clears included, and the keys
    // are still filled in.
    if (truth == kSqlTruthUnknown) return refuse("its WHERE clause cannot be decided on a row");
    out->included = truth == kSqlTruthTrue;
  }
  static const ZSqlValue kNull;
  for (int32_t k = 0; k < count_; ++k) {
    const Term& t = terms_[k];
    // A row shorter than the table gives NULL for the columns past its end.
    const ZSqlValue& v = t.column < count ? seen[t.column] : kNull;
    switch (t.kind) {
      case kColumn:
        out->keys[k] = t.column < count ? values[t.column] : kNull;  // as stored, as the rebuild writes columns
        break;
      case kArithmetic:
        // With price * 2 and a stored 3 in a REAL column, the key is computed from 3.0 and not
        // from the integer.
        SqlArithmetic(t.op, v, t.operand, &out->keys[k]);
        break;
      case kLower:
      case kUpper:
        SqlFoldCase(v, t.kind == kUpper, &out->keys[k]);
        break;
    }
    out->collation[k] = collation_[k];
    out->desc[k] = desc_[k];
  }
  return true;
}

}  // namespace zulvar
