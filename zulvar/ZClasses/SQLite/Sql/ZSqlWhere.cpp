// WHERE clause parsing: a flat OR of AND-groups of single-column conditions.
#include <new>

#include "ZClasses/SQLite/Sql/ZSQLiteSQL.h"
#include "ZClasses/SQLite/Storage/ZSQLite.h"
#include "ZClasses/SQLite/Sql/ZSqlCollectors.h"
#include "ZClasses/SQLite/Storage/ZSqlTextUtil.h"

namespace zulvar {

namespace {

// The kind of condition a constant makes.
int32_t ConstantKind(const ZSqlValue& v) {
  return v.type == kSqlInteger ? kSqlValInteger : (v.type == kSqlReal ? kSqlValReal : kSqlValText);
}

bool AddInValue(ZSqlQuery* q, const ZSqlValue& v) {
  if (q->inTotal >= kSqlMaxInValues) return false;
  q->inValues[q->inTotal++] = v;
  return true;
}

// The value a subquery gave, as a constant of its own type (a BLOB stays
// a BLOB: it equals only the same bytes as a BLOB).
ZSqlValue SubqueryConstant(const ZSqlValue& v) { return v; }

// What the subquery between tokens open and close gives its column.
void NoteSubqueryColumn(ZSQLite* db, const ZSqlToken* tokens, int32_t open, int32_t close, ZSqlCondition* cond) {
  ZSqlAffinity affinity = kSqlAffNone;
  int8_t collation = kCollateBinary;
  uint8_t isColumn = 0;
  SqlSelectListAffinity(db, tokens, open + 1, close, &affinity, &collation, &isColumn, 1);
  cond->subqueryColumn = isColumn;
  cond->subqueryAffinity = affinity;
}

bool ParseInList(ZSqlQuery* q, const ZSqlToken* tokens, ZSQLite* db, ZSqlCondition* cond) {
  int32_t& c = q->cursor;
  if (!tokens[c].IsOp("(")) return false;
  cond->kind = kSqlValInteger;
  cond->inStart = q->inTotal;
  cond->inCount = 0;
  if (ZSQLiteSQL::TokenIs(&tokens[c + 1], "select") || ZSQLiteSQL::TokenIs(&tokens[c + 1], "with")) {
    if (q->shapeOnly) {
      int32_t close = FindMatchingParen(tokens, c);
      if (close < 0) return false;
      c = close + 1;
      return true;
    }
    if (!db) return false;
    ZSqlSingleValues* values = new (std::nothrow) ZSqlSingleValues();
    if (!values) return false;
    int32_t close = -1;
    bool ok = RunSubquery(db, tokens, c, &close, values);
    if (!ok && values->overflow) {
      // The list is held whole in the condition; past its room the query is
      // refused, and says so rather than blame the syntax.
      ZString why("IN (SELECT ...) holds at most ");
      SqlAppendInt64(&why, kSqlMaxSubqueryRows);
      why.AppendCStr(" rows here");
      db->SetLastError(why);
    }
    if (ok) NoteSubqueryColumn(db, tokens, c, close, cond);
    for (int32_t i = 0; ok && i < values->count; ++i) {
      const ZSqlValue& v = values->values[i];
      if (v.type == 0) {  // NULLs never match, but NOT IN can then never hold
        cond->inHadNull = 1;
        continue;
      }
      ok = AddInValue(q, SubqueryConstant(v));
      if (ok) cond->inCount++;
      else db->SetLastError("the IN lists of one WHERE clause hold at most 64 values in all here");
    }
    delete values;
    if (!ok) return false;
    c = close + 1;
    return true;
  }
  ++c;
  for (;;) {
    ZSqlValue v;
    if (!SqlParseConstant(tokens, &c, true, &v) || !AddInValue(q, v)) return false;
    cond->inCount++;
    if (tokens[c].IsOp(",")) {
      ++c;
      continue;
    }
    if (!tokens[c].IsOp(")")) return false;
    ++c;
    return true;
  }
}

}  // namespace

bool ZSQLiteSQL::ParseCollate(ZSqlQuery* q, const ZSqlToken* tokens, int8_t* collate) {
  int32_t& c = q->cursor;
  if (!ZSQLiteSQL::TokenIs(&tokens[c], "collate")) return true;
  if (tokens[c + 1].kind != kSqlTokIdent) return false;
  int8_t k = CollationByName(tokens[c + 1].text.Data());
  if (k == kCollateUnknown) {
    q->error = "no such collation sequence: ";
    q->error.Append(tokens[c + 1].text);
    return false;
  }
  *collate = k;
  c += 2;
  return true;
}

bool ZSQLiteSQL::ParseWhere(ZSqlQuery* q, const ZSqlToken* tokens, ZSQLite* db) {
  if (!q || !tokens) return false;
  for (int i = 0; i < kSqlMaxConditions; ++i) {
    q->conditions[i].inStart = 0;
    q->conditions[i].inCount = 0;
  }
  int32_t& c = q->cursor;
  if (!TokenIs(&tokens[c], "where")) return true;
  ++c;
  q->currentGroup = 0;
  for (;;) {
    if (q->conditionCount >= kSqlMaxConditions) return false;
    ZSqlCondition* cond = &q->conditions[q->conditionCount];
    cond->group = q->currentGroup;
    cond->function = kSqlFuncNone;
    cond->subqueryColumn = 0;
    cond->subqueryAffinity = kSqlAffNone;
    const uint8_t function = TokenIs(&tokens[c], "typeof")   ? kSqlFuncTypeof
                             : TokenIs(&tokens[c], "length") ? kSqlFuncLength
                                                             : kSqlFuncNone;
    if (function != kSqlFuncNone && tokens[c + 1].IsOp("(")) {
      c += 2;
      if (!ParseColumnRef(tokens, q, &cond->column) || !tokens[c].IsOp(")")) return false;
      ++c;
      cond->function = function;
    } else if (!ParseColumnRef(tokens, q, &cond->column)) {
      return false;
    }
    cond->hasModulo = 0;
    cond->modulo = 0;
    if (tokens[c].IsOp("%")) {
      // column % integer, the form a filter on every n-th row takes.
      const bool negative = tokens[c + 1].IsOp("-");
      const ZSqlToken& m = tokens[c + 1 + (negative ? 1 : 0)];
      if (m.kind != kSqlTokInteger) return false;
      cond->hasModulo = 1;
      cond->modulo = negative ? static_cast<int64_t>(0 - static_cast<uint64_t>(m.integer)) : m.integer;
      c += 2 + (negative ? 1 : 0);
    }
    cond->collate = -2;
    cond->lowerCollate = -2;
    cond->upperCollate = -2;
    if (!ParseCollate(q, tokens, &cond->collate)) return false;
    const ZSqlToken& t = tokens[c];
    bool negated = TokenIs(&t, "not");
    int32_t k = c + (negated ? 1 : 0);
    cond->constant.Clear();
    cond->upper.Clear();
    if (TokenIs(&t, "is")) {
      if (TokenIs(&tokens[c + 1], "null")) {
        cond->op = kSqlOpEq;
        c += 2;
      } else if (TokenIs(&tokens[c + 1], "not") && TokenIs(&tokens[c + 2], "null")) {
        cond->op = kSqlOpNe;
        c += 3;
      } else {
        return false;
      }
      cond->kind = kSqlValNull;
    } else if (TokenIs(&tokens[k], "like")) {
      if (tokens[k + 1].kind != kSqlTokString) return false;
      cond->op = negated ? kSqlOpNotLike : kSqlOpLike;
      cond->kind = kSqlValText;
      cond->constant = ZSqlValue::Text(tokens[k + 1].text.Data(), tokens[k + 1].text.Length());
      c = k + 2;
      cond->escape = 0;
      if (TokenIs(&tokens[c], "escape")) {
        if (tokens[c + 1].kind != kSqlTokString || tokens[c + 1].text.Length() != 1) return false;
        cond->escape = static_cast<uint8_t>(tokens[c + 1].text.Data()[0]);
        c += 2;
      }
    } else if (TokenIs(&tokens[k], "in")) {
      cond->op = negated ? kSqlOpNotIn : kSqlOpIn;
      c = k + 1;
      if (!ParseInList(q, tokens, db, cond)) return false;
    } else if (TokenIs(&tokens[k], "between")) {
      cond->op = negated ? kSqlOpNotBetween : kSqlOpBetween;
      c = k + 1;
      // Both bounds strings, or both numbers.
      // A COLLATE binds to the bound it follows: x BETWEEN a AND b COLLATE
      // NOCASE is x >= a AND x <= (b COLLATE NOCASE).
      const bool text = tokens[c].kind == kSqlTokString;
      if (!SqlParseConstant(tokens, &c, text, &cond->constant) || !ParseCollate(q, tokens, &cond->lowerCollate) ||
          !TokenIs(&tokens[c], "and")) {
        return false;
      }
      ++c;
      if ((tokens[c].kind == kSqlTokString) != text || !SqlParseConstant(tokens, &c, text, &cond->upper) ||
          !ParseCollate(q, tokens, &cond->upperCollate)) {
        return false;
      }
      // Each bound stays as written: it takes the column's affinity when
      // the condition is resolved, as each side of sqlite3's x >= lo AND
      // x <= hi does (under TEXT affinity 1 is '1', never '1.0'). An INTEGER
      // and a REAL compare exactly as they are.
      cond->kind = ConstantKind(cond->constant);
      if (cond->upper.type == kSqlReal) cond->kind = kSqlValReal;
    } else if (!negated && SqlComparisonOp(t) != kSqlOpNone) {
      cond->op = SqlComparisonOp(t);
      ++c;
      if (tokens[c].IsOp("(") && (TokenIs(&tokens[c + 1], "select") || TokenIs(&tokens[c + 1], "with"))) {
        if (!db && !q->shapeOnly) return false;
        ZSqlSingleValues* values = new (std::nothrow) ZSqlSingleValues();
        if (!values) return false;
        int32_t close = -1;
        bool ok;
        if (q->shapeOnly) {
          close = FindMatchingParen(tokens, c);  // not run: the value stays unknown
          ok = close >= 0;
        } else {
          ok = RunSubquery(db, tokens, c, &close, values);
          if (ok) NoteSubqueryColumn(db, tokens, c, close, cond);
        }
        if (ok) {
          const ZSqlValue* v = values->count > 0 ? &values->values[0] : nullptr;
          if (!v || v->type == kSqlNull) {
            cond->kind = kSqlValNone;
          } else {
            cond->constant = SubqueryConstant(*v);
            cond->kind = ConstantKind(cond->constant);
          }
          c = close + 1;
        }
        delete values;
        if (!ok) return false;
      } else if (TokenIs(&tokens[c], "null")) {
        // A comparison with NULL is NULL whatever the row holds (IS NULL is
        // the test for it), so it never holds.
        cond->kind = kSqlValNone;
        ++c;
      } else if (tokens[c].kind == kSqlTokIdent) {
        cond->kind = kSqlValColumn;
        if (!ParseColumnRef(tokens, q, &cond->rightColumn)) return false;
      } else if (SqlParseConstant(tokens, &c, true, &cond->constant)) {
        cond->kind = ConstantKind(cond->constant);
      } else {
        return false;
      }
    } else {
      return false;
    }
    // A COLLATE after the right side: the column's own COLLATE goes first.
    // A second one after BETWEEN's upper bound wraps the first and wins.
    // After an IN list or IS NULL it would apply to the test's result, and
    // LIKE takes none: it changes no comparison there.
    int8_t right = -2;
    if (!ParseCollate(q, tokens, &right)) return false;
    const bool between = cond->op == kSqlOpBetween || cond->op == kSqlOpNotBetween;
    const bool compares = !between && cond->op != kSqlOpIn && cond->op != kSqlOpNotIn && cond->kind != kSqlValNull &&
                          cond->op != kSqlOpLike && cond->op != kSqlOpNotLike;
    if (between && right != -2) cond->upperCollate = right;
    if (compares && cond->collate == -2) cond->collate = right;
    q->conditionCount++;
    if (TokenIs(&tokens[c], "and")) {
      ++c;
    } else if (TokenIs(&tokens[c], "or")) {
      ++c;
      q->currentGroup++;
    } else {
      q->groupCount = q->conditionCount > 0 ? q->currentGroup + 1 : 0;
      return true;
    }
  }
}

}  // namespace zulvar
