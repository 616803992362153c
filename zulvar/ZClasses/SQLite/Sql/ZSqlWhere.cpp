// WHERE clause parsing: a flat OR of AND-groups of single-column conditions.
#include <cstring>
#include <new>

#include "ZClasses/SQLite/Sql/ZSQLiteSQL.h"
#include "ZClasses/SQLite/Sql/ZSqlCollectors.h"
#include "ZClasses/SQLite/Storage/ZSqlTextUtil.h"

namespace zulvar {

double SqlValueToDouble(const ZSqlValue* v) {
  if (!v) return 0;
  if (v->type == 2) return v->real;
  if (v->type == 1) return static_cast<double>(v->integer);
  return static_cast<double>(v->ToInt64());
}

namespace {

bool IsComparison(const ZSqlToken& t) {
  static const char* const kOps[] = {"=", "==", "!=", "<>", "<", "<=", ">", ">="};
  if (t.kind != kSqlTokOp) return false;
  for (const char* op : kOps) {
    if (std::strcmp(t.text.Data(), op) == 0) return true;
  }
  return false;
}

// [-] integer or [-] real.
bool ParseNumber(const ZSqlToken* tokens, int32_t* c, int32_t* kind, int64_t* integer, double* real) {
  bool negative = tokens[*c].IsOp("-");
  int32_t k = *c + (negative ? 1 : 0);
  if (tokens[k].kind == kSqlTokInteger) {
    *kind = kSqlValInteger;
    *integer = negative ? -tokens[k].integer : tokens[k].integer;
    *real = static_cast<double>(*integer);
  } else if (tokens[k].kind == kSqlTokReal) {
    *kind = kSqlValReal;
    *real = negative ? -tokens[k].real : tokens[k].real;
  } else {
    return false;
  }
  *c = k + 1;
  return true;
}

bool AddInValue(ZSqlQuery* q, int32_t kind, int64_t integer, double real, const ZString* text) {
  if (q->inTotal >= kSqlMaxInValues) return false;
  ZSqlInValue& v = q->inValues[q->inTotal++];
  v.kind = kind;
  v.integer = integer;
  v.real = real;
  if (text) v.text = *text;
  else v.text.Release();
  return true;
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
    for (int32_t i = 0; ok && i < values->count; ++i) {
      const ZSqlValue& v = values->values[i];
      if (v.type == 0) {  // NULLs never match, but NOT IN can then never hold
        cond->inHadNull = 1;
        continue;
      }
      if (v.type == 1) {
        ok = AddInValue(q, kSqlValInteger, v.integer, static_cast<double>(v.integer), nullptr);
      } else if (v.type == 2) {
        ok = AddInValue(q, kSqlValReal, 0, v.real, nullptr);
      } else {
        ZString text;
        SqlValueText(v, &text);
        ok = AddInValue(q, kSqlValText, 0, 0, &text);
      }
      if (ok) cond->inCount++;
    }
    delete values;
    if (!ok) return false;
    c = close + 1;
    return true;
  }
  ++c;
  for (;;) {
    int32_t kind = 0;
    int64_t integer = 0;
    double real = 0;
    if (tokens[c].kind == kSqlTokString) {
      if (!AddInValue(q, kSqlValText, 0, 0, &tokens[c].text)) return false;
      ++c;
    } else if (ParseNumber(tokens, &c, &kind, &integer, &real)) {
      if (!AddInValue(q, kind, integer, real, nullptr)) return false;
    } else {
      return false;
    }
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
    if (!ParseCollate(q, tokens, &cond->collate)) return false;
    const ZSqlToken& t = tokens[c];
    bool negated = TokenIs(&t, "not");
    int32_t k = c + (negated ? 1 : 0);
    if (TokenIs(&t, "is")) {
      if (TokenIs(&tokens[c + 1], "null")) {
        cond->op = "=";
        c += 2;
      } else if (TokenIs(&tokens[c + 1], "not") && TokenIs(&tokens[c + 2], "null")) {
        cond->op = "!=";
        c += 3;
      } else {
        return false;
      }
      cond->kind = kSqlValNull;
    } else if (TokenIs(&tokens[k], "like")) {
      if (tokens[k + 1].kind != kSqlTokString) return false;
      cond->op = negated ? "notlike" : "like";
      cond->kind = kSqlValText;
      cond->text = tokens[k + 1].text;
      c = k + 2;
      cond->escape = 0;
      if (TokenIs(&tokens[c], "escape")) {
        if (tokens[c + 1].kind != kSqlTokString || tokens[c + 1].text.Length() != 1) return false;
        cond->escape = static_cast<uint8_t>(tokens[c + 1].text.Data()[0]);
        c += 2;
      }
    } else if (TokenIs(&tokens[k], "in")) {
      cond->op = negated ? "nin" : "in";
      c = k + 1;
      if (!ParseInList(q, tokens, db, cond)) return false;
    } else if (TokenIs(&tokens[k], "between")) {
      cond->op = negated ? "nbtw" : "btw";
      c = k + 1;
      if (tokens[c].kind == kSqlTokString) {
        cond->kind = kSqlValText;
        cond->text = tokens[c].text;
        ++c;
        if (!TokenIs(&tokens[c], "and") || tokens[c + 1].kind != kSqlTokString) return false;
        cond->upperText = tokens[c + 1].text;
        c += 2;
      } else {
        if (!ParseNumber(tokens, &c, &cond->kind, &cond->integer, &cond->real)) return false;
        if (!TokenIs(&tokens[c], "and")) return false;
        ++c;
        int32_t upperKind = 0;
        if (!ParseNumber(tokens, &c, &upperKind, &cond->upperInteger, &cond->upperReal)) return false;
        if (upperKind == kSqlValReal) cond->kind = kSqlValReal;
      }
    } else if (!negated && IsComparison(t)) {
      cond->op = t.text;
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
        }
        if (ok) {
          const ZSqlValue* v = values->count > 0 ? &values->values[0] : nullptr;
          if (!v || v->type == 0) {
            cond->kind = kSqlValNone;
          } else if (v->type == 1) {
            cond->kind = kSqlValInteger;
            cond->integer = v->integer;
            cond->real = static_cast<double>(v->integer);
          } else if (v->type == 2) {
            cond->kind = kSqlValReal;
            cond->real = v->real;
          } else {
            cond->kind = kSqlValText;
            SqlValueText(*v, &cond->text);
          }
          c = close + 1;
        }
        delete values;
        if (!ok) return false;
      } else if (tokens[c].kind == kSqlTokString) {
        cond->kind = kSqlValText;
        cond->text = tokens[c].text;
        ++c;
      } else if (TokenIs(&tokens[c], "null")) {
        cond->kind = kSqlValNull;
        ++c;
      } else if (tokens[c].kind == kSqlTokIdent) {
        cond->kind = kSqlValColumn;
        if (!ParseColumnRef(tokens, q, &cond->rightColumn)) return false;
      } else if (!ParseNumber(tokens, &c, &cond->kind, &cond->integer, &cond->real)) {
        return false;
      }
    } else {
      return false;
    }
    if (!ParseCollate(q, tokens, &cond->collate)) return false;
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
