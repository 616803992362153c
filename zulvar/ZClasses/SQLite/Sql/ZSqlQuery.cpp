// The SELECT parser: tokens of one SELECT into a ZSqlQuery.
#include "ZClasses/SQLite/Sql/ZSqlQuery.h"

#include <cstring>
#include <new>

#include "ZClasses/Core/ZAlloc.h"
#include "ZClasses/SQLite/Sql/ZSQLiteSQL.h"
#include "ZClasses/SQLite/Sql/ZSqlCollectors.h"
#include "ZClasses/SQLite/Storage/ZSqlSchemaText.h"
#include "ZClasses/SQLite/Storage/ZSqlTextUtil.h"

namespace zulvar {

// Constructs the query in storage the caller supplies, so that storage must not already hold a
// live query: its members would be overwritten without their destructors running. Null is ignored,
// which New relies on when its allocation fails.
void ZSqlQuery::Init(ZSqlQuery* query) {
  if (!query) return;
  new (query) ZSqlQuery();
}

// Runs the destructor only and leaves the storage to its owner. It is the counterpart of Init; a
// query made by New goes to Free instead, which also returns the memory.
void ZSqlQuery::Destroy(ZSqlQuery* query) {
  if (!query) return;
  query->~ZSqlQuery();
}

// Returns null when ZAlloc gives no memory. The raw block has no constructed members until Init
// has run, so nothing may touch the query between the two steps.
ZSqlQuery* ZSqlQuery::New() {
  ZSqlQuery* query = static_cast<ZSqlQuery*>(ZAlloc(sizeof(ZSqlQuery)));
  Init(query);
  return query;
}

void ZSqlQuery::Free(ZSqlQuery* query) {
  Destroy(query);
  if (query) ZFree(query);
}

namespace {

// Returns 0 for a name that is no aggregate, and callers use that 0 as "not an aggregate". Only
// the name is tested here: each caller checks for the "(" itself, so a column called count can
// still be read as a column.
int32_t AggregateKind(const ZSqlToken* t) {
  if (ZSQLiteSQL::TokenIs(t, "count")) return kSqlAggCount;
  if (ZSQLiteSQL::TokenIs(t, "sum")) return kSqlAggSum;
  if (ZSQLiteSQL::TokenIs(t, "avg")) return kSqlAggAvg;
  if (ZSQLiteSQL::TokenIs(t, "min")) return kSqlAggMin;
  if (ZSQLiteSQL::TokenIs(t, "max")) return kSqlAggMax;
  if (ZSQLiteSQL::TokenIs(t, "total")) return kSqlAggTotal;
  return 0;
}

// [COLLATE name] after a GROUP BY or ORDER BY term.
bool ParseTermCollate(ZSqlQuery* q, const ZSqlToken* tokens, uint8_t* given, int8_t* collation) {
  // -2 is the mark for "no COLLATE was written". While k keeps it, given and collation stay as
  // they were, so a later step can tell an explicit collation from none at all.
  int8_t k = -2;
  if (!ZSQLiteSQL::ParseCollate(q, tokens, &k)) return false;
  if (k != -2) {
    *given = 1;
    *collation = k;
  }
  return true;
}

// Reads the table reference of FROM or JOIN: name [[AS] alias].
bool ParseTableRef(const ZSqlToken* tokens, int32_t* c, ZSqlSource* source) {
  // The cursor comes as a separate pointer, but ParseSelect passes the query's own cursor, so what
  // is consumed here is consumed for the whole parse. Only a plain name is taken: a subquery in
  // FROM starts with "(" and is refused.
  if (tokens[*c].kind != kSqlTokIdent) return false;
  source->table = tokens[*c].text;
  ++*c;
  if (ZSQLiteSQL::TokenIs(&tokens[*c], "as")) {
    if (tokens[*c + 1].kind != kSqlTokIdent) return false;
    source->alias = tokens[*c + 1].text;
    *c += 2;
  } else if (tokens[*c].kind == kSqlTokIdent && !ZSQLiteSQL::IsReservedWord(&tokens[*c])) {
    // An alias without AS is taken only when it is not a reserved word. Otherwise the keyword that
    // opens the next clause would be swallowed as the table's alias. After AS, any identifier is
    // accepted.
    source->alias = tokens[*c].text;
    ++*c;
  }
  return true;
}

// Appends the entry that keeps the written order of the select list. Aggregates and other items
// are stored in separate arrays, so this list alone tells which output column comes where.
// ParseSelect fills in tokenEnd and the alias name afterwards.
bool AddResult(ZSqlQuery* q, int32_t aggregate, bool countStar, bool distinct, const ZSqlColumnRef& expression,
               int32_t tokenStart) {
  if (q->resultCount >= kSqlMaxItems) return false;
  ZSqlResultColumn& r = q->results[q->resultCount++];
  r.aggregate = aggregate;
  r.countStar = countStar ? 1 : 0;
  r.distinct = distinct ? 1 : 0;
  r.expression = expression;
  r.tokenStart = tokenStart;
  return true;
}

// One item of the select list at the cursor.
// The argument of an aggregate call, from after "name(": DISTINCT col, *
// (COUNT only) or col, then ")". The cursor ends after the ")".
bool ParseAggregateArgs(ZSqlQuery* q, const ZSqlToken* tokens, int32_t aggregate, bool* distinct,
                        bool* countStar, ZSqlColumnRef* column) {
  // A reference, so each step moves the query's cursor directly. On failure the cursor stays where
  // reading stopped; callers give up the whole statement rather than try another reading.
  int32_t& c = q->cursor;
  if (ZSQLiteSQL::TokenIs(&tokens[c], "distinct")) {
    *distinct = true;
    ++c;
    if (!ZSQLiteSQL::ParseColumnRef(tokens, q, column)) return false;
  } else if (tokens[c].IsOp("*")) {
    // "*" has a meaning only for COUNT, so SUM(*) and the like are refused. COUNT(DISTINCT *)
    // fails earlier, because a column must follow DISTINCT.
    if (aggregate != kSqlAggCount) return false;
    *countStar = true;
    ++c;
  } else if (!ZSQLiteSQL::ParseColumnRef(tokens, q, column)) {
    return false;
  }
  // Exactly one argument is allowed: min(a, b) stops here at the comma.
  if (!tokens[c].IsOp(")")) return false;
  ++c;
  return true;
}

// Tries the forms in turn: ranking function, aggregate (windowed or not), COALESCE/IFNULL, scalar
// subquery, plain column. Each accepted form adds one result. A plain aggregate takes a slot in
// aggregates; every other form takes one in items and sets hasPlainColumn, which ParseSelect uses
// to refuse mixing the two without GROUP BY.
bool ParseItem(ZSqlQuery* q, const ZSqlToken* tokens, ZSQLite* db) {
  int32_t& c = q->cursor;
  const int32_t start = c;
  const ZSqlToken* t = &tokens[c];
  if (t->kind == kSqlTokIdent && tokens[c + 1].IsOp("(")) {
    int32_t ranking = ZSQLiteSQL::TokenIs(t, "row_number") ? kSqlWinRowNumber
                      : ZSQLiteSQL::TokenIs(t, "rank")     ? kSqlWinRank
                      : ZSQLiteSQL::TokenIs(t, "dense_rank") ? kSqlWinDenseRank
                                                              : 0;
    int32_t aggregate = AggregateKind(t);
    if (ranking) {
      // Ranking functions take no argument, so the ")" must follow at once. The three tokens
      // skipped next are the name, "(" and ")".
      if (!tokens[c + 2].IsOp(")")) return false;
      c += 3;
      if (q->windowCount >= kSqlMaxWindows || q->itemCount >= kSqlMaxItems) return false;
      ZSqlWindowSpec* w = &q->windows[q->windowCount];
      // The window remembers the index of the item slot that is filled a few lines below.
      // itemCount must not change between the two, or the window would point at another output
      // item.
      w->item = q->itemCount;
      w->kind = ranking;
      if (!ZSQLiteSQL::ParseWindowSpec(q, tokens, w)) return false;
      // Counted only after the specification has been read in full, so a failed parse leaves the
      // half-filled window outside windowCount.
      q->windowCount++;
      q->items[q->itemCount++].column.Release();
      if (!AddResult(q, 0, false, false, ZSqlColumnRef(), start)) return false;
      q->hasWindow = q->hasPlainColumn = 1;
      return true;
    }
    if (aggregate) {
      c += 2;
      bool distinct = false, countStar = false;
      ZSqlColumnRef column;
      if (!ParseAggregateArgs(q, tokens, aggregate, &distinct, &countStar, &column)) return false;
      // OVER turns the aggregate into a window function: it yields a value per row, so it is
      // stored as an item with aggregate 0 in its result and does not set hasAggregate. DISTINCT
      // is not accepted in this form.
      if (ZSQLiteSQL::TokenIs(&tokens[c], "over")) {
        if (distinct) return false;
        if (q->windowCount >= kSqlMaxWindows || q->itemCount >= kSqlMaxItems) return false;
        ZSqlWindowSpec* w = &q->windows[q->windowCount];
        w->item = q->itemCount;
        w->kind = aggregate + 3;  // COUNT..MAX follow the three ranking kinds
        w->countStar = countStar ? 1 : 0;
        w->column = column;
        if (!ZSQLiteSQL::ParseWindowSpec(q, tokens, w)) return false;
        q->windowCount++;
        q->items[q->itemCount++].column = column;
        if (!AddResult(q, 0, false, false, column, start)) return false;
        q->hasWindow = q->hasPlainColumn = 1;
        return true;
      }
      // From here on it is an ordinary aggregate. It takes no item slot, so itemCount and
      // resultCount drift apart: in "a, count(*), b" under GROUP BY, b is result 2 but item 1.
      if (q->aggregateCount >= kSqlMaxAggregates) return false;
      ZSqlAggregateItem& a = q->aggregates[q->aggregateCount++];
      a.kind = aggregate;
      a.countStar = countStar ? 1 : 0;
      a.distinct = distinct ? 1 : 0;
      a.column = column;
      if (!AddResult(q, aggregate, countStar, distinct, column, start)) return false;
      q->hasAggregate = 1;
      if (distinct) q->hasDistinctAggregate = 1;
      return true;
    }
    // Both names take exactly two arguments here. The first must be a column and the second is a
    // column or a literal; a third argument fails at the check for ")".
    if (ZSQLiteSQL::TokenIs(t, "coalesce") || ZSQLiteSQL::TokenIs(t, "ifnull")) {
      c += 2;
      if (q->itemCount >= kSqlMaxItems) return false;
      ZSqlSelectItem& item = q->items[q->itemCount];
      if (!ZSQLiteSQL::ParseColumnRef(tokens, q, &item.column)) return false;
      if (!tokens[c].IsOp(",")) return false;
      ++c;
      // NULL arrives as an identifier token, so it is singled out before the column branch.
      // Otherwise ifnull(a, NULL) would look for a column named null instead of reading a literal.
      if (tokens[c].kind == kSqlTokIdent && !ZSQLiteSQL::TokenIs(&tokens[c], "null")) {
        if (!ZSQLiteSQL::ParseColumnRef(tokens, q, &item.fallbackColumn)) return false;
      } else if (!ZSQLiteSQL::ParseLiteral(tokens, &c, &item.fallbackValue)) {
        return false;
      }
      if (!tokens[c].IsOp(")")) return false;
      ++c;
      item.hasFallback = 1;
      q->itemCount++;
      if (!AddResult(q, 0, false, false, item.column, start)) return false;
      q->hasPlainColumn = 1;
      return true;
    }
    return false;  // any other function
  }
  if (t->IsOp("(") && (ZSQLiteSQL::TokenIs(&tokens[c + 1], "select") || ZSQLiteSQL::TokenIs(&tokens[c + 1], "with"))) {
    // A scalar subquery runs once, now; it cannot see the outer tables.
    if (q->itemCount >= kSqlMaxItems || q->resultCount >= kSqlMaxItems) return false;
    // When only the shape is wanted, the subquery is skipped by its parentheses and never run. The
    // item and result are still counted exactly as in the path that runs it, so the column count
    // and token ranges agree, but the fallback value is left unset.
    if (q->shapeOnly) {
      int32_t close = FindMatchingParen(tokens, c);
      if (close < 0) return false;
      c = close + 1;
      q->items[q->itemCount++].hasFallback = 1;
      if (!AddResult(q, 0, false, false, ZSqlColumnRef(), start)) return false;
      q->hasPlainColumn = 1;
      return true;
    }
    if (!db) return false;
    ZSqlSingleValues* values = new (std::nothrow) ZSqlSingleValues();
    if (!values) return false;
    int32_t close = -1;
    bool ok = RunSubquery(db, tokens, c, &close, values);
    if (ok) {
      // The subquery's value is stored as the fallback of an item that has no column, so the item
      // yields that constant for every row. No separate kind of item is needed.
      ZSqlSelectItem& item = q->items[q->itemCount++];
      item.column.Release();
      item.hasFallback = 1;
      // With no rows the value is NULL. With values present, the first one is used.
      if (values->count > 0) item.fallbackValue = values->values[0];
      else item.fallbackValue.Clear();
      c = close + 1;
    }
    delete values;
    if (!ok) return false;
    if (!AddResult(q, 0, false, false, ZSqlColumnRef(), start)) return false;
    q->hasPlainColumn = 1;
    return true;
  }
  if (q->itemCount >= kSqlMaxItems) return false;
  ZSqlColumnRef column;
  if (!ZSQLiteSQL::ParseColumnRef(tokens, q, &column)) return false;
  q->items[q->itemCount++].column = column;
  if (!AddResult(q, 0, false, false, column, start)) return false;
  q->hasPlainColumn = 1;
  return true;
}

// One ORDER BY term at the cursor: a column or alias name, the position of
// a result column, or an aggregate written as in the select list. A position
// out of range and an aggregate the select list does not hold are refused.
bool ParseOrderTerm(ZSqlQuery* q, const ZSqlToken* tokens, int32_t k) {
  int32_t& c = q->cursor;
  // -1 means the term is given by name in orderBy. A position or a matched aggregate replaces it
  // with a result index.
  q->orderColumn[k] = -1;
  if (tokens[c].kind == kSqlTokInteger) {
    const int64_t n = tokens[c].integer;
    // Without a select list (SELECT *) the width is known only at run time.
    if (n < 1 || n > kSqlMaxItems || (!q->selectStar && n > q->resultCount)) return false;
    // Positions count from 1 in SQL and from 0 here: ORDER BY 2 gives orderColumn 1. The column
    // reference is released so that no name is left beside the position.
    q->orderColumn[k] = static_cast<int32_t>(n - 1);
    q->orderBy[k].Release();
    ++c;
    return true;
  }
  int32_t aggregate = tokens[c].kind == kSqlTokIdent && tokens[c + 1].IsOp("(") ? AggregateKind(&tokens[c]) : 0;
  if (!aggregate) return ZSQLiteSQL::ParseColumnRef(tokens, q, &q->orderBy[k]);
  c += 2;
  bool distinct = false, countStar = false;
  ZSqlColumnRef column;
  if (!ParseAggregateArgs(q, tokens, aggregate, &distinct, &countStar, &column)) return false;
  // The term is matched by kind, by "*", by DISTINCT and by argument. For "SELECT name, sum(x) ...
  // ORDER BY sum(x)" the loop stops at i = 1 and the sort uses that output column. A windowed
  // sum(x) never matches, because its result is recorded with aggregate 0.
  for (int32_t i = 0; i < q->resultCount; ++i) {
    const ZSqlResultColumn& r = q->results[i];
    if (r.aggregate != aggregate || (r.countStar != 0) != countStar || (r.distinct != 0) != distinct) continue;
    if (!countStar && !r.expression.Same(column)) continue;
    q->orderColumn[k] = i;
    q->orderBy[k] = column;
    return true;
  }
  return false;
}

}  // namespace

ZString ZSqlColumnRef::Text() const {
  if (!Qualified()) return name;
  ZString s(table);
  s.AppendChar('.');
  s.Append(name);
  return s;
}

// Compares the reference as written, not the column it resolves to: t.x and x differ even when
// both name the same column, since qualified must agree too.
bool ZSqlColumnRef::Same(const ZSqlColumnRef& other) const {
  return qualified == other.qualified && SqlEquals(table.Data(), other.table.Data()) &&
         SqlEquals(name.Data(), other.name.Data());
}

// Reads "name" (one token) or "table.name" (three tokens) and moves the cursor past it. Keywords
// are not rejected here, so a caller that allows a keyword in the same place, such as DISTINCT or
// NULL, has to test for it first. The cursor and out are untouched on failure.
bool ZSQLiteSQL::ParseColumnRef(const ZSqlToken* tokens, ZSqlQuery* query, ZSqlColumnRef* out) {
  int32_t& c = query->cursor;
  if (tokens[c].kind != kSqlTokIdent) return false;
  // Only the "." token qualifies: a "." inside a quoted name is the name's.
  const bool qualified = tokens[c + 1].IsOp(".") && tokens[c + 2].kind == kSqlTokIdent;
  const ZString& name = tokens[qualified ? c + 2 : c].text;
  // An empty name ("") stands for no column here: refused, never read as
  // "no column" or as the bare name after it.
  if (name.IsEmpty() || (qualified && tokens[c].text.IsEmpty())) return false;
  out->table = qualified ? tokens[c].text : ZString();
  out->name = name;
  out->qualified = qualified;
  c += qualified ? 3 : 1;
  return true;
}

// Expects the cursor on OVER and leaves it after the closing ")". Both parts are optional, so OVER
// () is accepted with zero keys. Keys are plain columns; a frame clause or a COLLATE stops at the
// check for ")" and refuses the query.
bool ZSQLiteSQL::ParseWindowSpec(ZSqlQuery* query, const ZSqlToken* tokens, ZSqlWindowSpec* window) {
  int32_t& c = query->cursor;
  window->partitionCount = 0;
  window->orderCount = 0;
  if (!TokenIs(&tokens[c], "over") || !tokens[c + 1].IsOp("(")) return false;
  c += 2;
  if (TokenIs(&tokens[c], "partition") && TokenIs(&tokens[c + 1], "by")) {
    c += 2;
    for (;;) {
      if (window->partitionCount >= kSqlMaxWindowKeys) return false;
      if (!ParseColumnRef(tokens, query, &window->partition[window->partitionCount])) return false;
      window->partitionCount++;
      if (!tokens[c].IsOp(",")) break;
      ++c;
    }
  }
  if (TokenIs(&tokens[c], "order") && TokenIs(&tokens[c + 1], "by")) {
    c += 2;
    for (;;) {
      if (window->orderCount >= kSqlMaxWindowKeys) return false;
      int k = window->orderCount;
      if (!ParseColumnRef(tokens, query, &window->order[k])) return false;
      window->orderDesc[k] = 0;
      if (TokenIs(&tokens[c], "asc")) {
        ++c;
      } else if (TokenIs(&tokens[c], "desc")) {
        window->orderDesc[k] = 1;
        ++c;
      }
      window->orderCount++;
      if (!tokens[c].IsOp(",")) break;
      ++c;
    }
  }
  if (!tokens[c].IsOp(")")) return false;
  ++c;
  return true;
}

// Clauses are read strictly in SQL order with a single forward cursor, starting at q->cursor. The
// query must be freshly initialised, because most counters are only added to. False can leave it
// partly filled, so its contents are meaningful only after true. Looking ahead relies on the end
// token: a later token is examined only once the earlier one has matched.
bool ZSQLiteSQL::ParseSelect(ZSqlQuery* q, const ZSqlToken* tokens, int tokenCount, ZSQLite* db) {
  if (!q || !tokens || tokenCount < 1) return false;
  int32_t& c = q->cursor;
  if (c < 0 || c >= tokenCount) return false;
  if (!TokenIs(&tokens[c], "select")) return false;
  ++c;
  if (TokenIs(&tokens[c], "distinct")) {
    q->distinct = 1;
    ++c;
  } else if (TokenIs(&tokens[c], "all")) {
    ++c;
  }
  if (tokens[c].IsOp("*")) {
    q->selectStar = 1;
    ++c;
  } else {
    for (;;) {
      int32_t resultsBefore = q->resultCount;
      if (!ParseItem(q, tokens, db)) return false;
      ZSqlResultColumn* last = q->resultCount > resultsBefore ? &q->results[q->resultCount - 1] : nullptr;
      // Taken before the alias is read, so tokenStart up to but not including tokenEnd covers the
      // expression alone. In "a AS b" that range is just a.
      if (last) last->tokenEnd = c;
      ZString alias;
      if (TokenIs(&tokens[c], "as")) {
        if (tokens[c + 1].kind != kSqlTokIdent) return false;
        alias = tokens[c + 1].text;
        c += 2;
      } else if (tokens[c].kind == kSqlTokIdent && !TokenIs(&tokens[c], "from")) {
        alias = tokens[c].text;
        ++c;
      }
      if (!alias.IsNull() && last) {
        last->name = alias;
        // Aggregates keep their name in the result but get no alias entry. They have no item slot,
        // so itemCount - 1 would point at whatever item came before them.
        if (last->aggregate == 0 && q->aliasCount < kSqlMaxItems) {
          ZSqlAlias& a = q->aliases[q->aliasCount++];
          a.name = alias;
          a.expression = last->expression;
          a.item = q->itemCount - 1;
        }
      }
      if (!tokens[c].IsOp(",")) break;
      ++c;
    }
  }
  // These combinations are refused as soon as the select list is known, before any table is read
  // from the text.
  if (q->distinct && q->hasAggregate) return false;
  if (q->hasWindow && q->hasAggregate) return false;
  if (!TokenIs(&tokens[c], "from")) return false;
  ++c;
  ZSqlSource* first = &q->sources[0];
  if (!ParseTableRef(tokens, &c, first)) return false;
  first->joinKind = kSqlJoinFrom;
  // The alias of the FROM table is kept too, so "FROM t x" can be named x.
  q->mainTable = first->table;
  q->sourceCount = 1;

  // Each pass reads one join and leaves the loop at the first token that starts none. Multi-word
  // forms are matched whole before the cursor moves, so LEFT without JOIN or OUTER JOIN after it
  // consumes nothing.
  for (;;) {
    int32_t kind = 0;
    if (TokenIs(&tokens[c], "join")) {
      kind = kSqlJoinInner;
      c += 1;
    } else if (TokenIs(&tokens[c], "inner") && TokenIs(&tokens[c + 1], "join")) {
      kind = kSqlJoinInner;
      c += 2;
    } else if (TokenIs(&tokens[c], "left") && TokenIs(&tokens[c + 1], "join")) {
      kind = kSqlJoinLeft;
      c += 2;
    } else if (TokenIs(&tokens[c], "left") && TokenIs(&tokens[c + 1], "outer") && TokenIs(&tokens[c + 2], "join")) {
      kind = kSqlJoinLeft;
      c += 3;
    } else if (TokenIs(&tokens[c], "cross") && TokenIs(&tokens[c + 1], "join")) {
      kind = kSqlJoinCross;
      c += 2;
    } else {
      break;
    }
    if (q->sourceCount >= kSqlMaxSources) return false;
    ZSqlSource* s = &q->sources[q->sourceCount];
    if (!ParseTableRef(tokens, &c, s)) return false;
    s->joinKind = kind;
    // The conditions of all joins share one array and each source owns a consecutive slice. With
    // two conditions on the first join and one on the second, the slices start at 0 and 2. MatchOn
    // walks the slice by these same indices, so the order of q->on must be preserved.
    s->firstOn = q->onTotal;
    s->onCount = 0;
    q->sourceCount++;
    if (TokenIs(&tokens[c], "on")) {
      ++c;
      for (;;) {
        if (q->onTotal >= kSqlMaxOnConditions) return false;
        ZSqlOnCondition& on = q->on[q->onTotal];
        if (!ParseColumnRef(tokens, q, &on.left)) return false;
        on.op = SqlComparisonOp(tokens[c]);
        if (on.op == kSqlOpNone) return false;
        ++c;
        // An identifier on the right is always a column, anything else must be a constant. MatchOn
        // only asks whether the kind is kSqlValColumn; other kinds compare with the stored
        // constant.
        if (tokens[c].kind == kSqlTokIdent) {
          on.kind = kSqlValColumn;
          if (!ParseColumnRef(tokens, q, &on.right)) return false;
        } else if (SqlParseConstant(tokens, &c, true, &on.constant)) {
          on.kind = on.constant.type == kSqlInteger ? kSqlValInteger
                    : on.constant.type == kSqlReal  ? kSqlValReal
                                                    : kSqlValText;
        } else {
          return false;
        }
        q->onTotal++;
        s->onCount++;
        if (!TokenIs(&tokens[c], "and")) break;
        ++c;
      }
    } else if (kind != kSqlJoinCross) {
      return false;
    }
  }

  // Called whether or not a WHERE is written, so its absence has to count as success there.
  if (!ParseWhere(q, tokens, db)) return false;

  if (TokenIs(&tokens[c], "group") && TokenIs(&tokens[c + 1], "by")) {
    c += 2;
    q->hasGroupBy = 1;
    for (;;) {
      if (q->groupByCount >= kSqlMaxGroupBy) return false;
      const int32_t g = q->groupByCount;
      if (!ParseColumnRef(tokens, q, &q->groupBy[g])) return false;
      if (!ParseTermCollate(q, tokens, &q->groupCollateGiven[g], &q->groupCollate[g])) return false;
      q->groupByCount++;
      if (!tokens[c].IsOp(",")) break;
      ++c;
    }
    // Every output that is not an aggregate must name a grouping key, which cannot be checked for
    // "*" as its columns are unknown while parsing. A scalar subquery has no column name to match,
    // so it is refused beside GROUP BY.
    if (q->selectStar || q->resultCount == 0) return false;
    for (int32_t i = 0; i < q->resultCount; ++i) {
      const ZSqlResultColumn& r = q->results[i];
      if (r.aggregate != 0) continue;
      bool found = false;
      for (int32_t g = 0; g < q->groupByCount && !found; ++g) {
        // (Which table each name belongs to is decided when the query runs.)
        found = SqlEquals(r.expression.name.Data(), q->groupBy[g].name.Data());
      }
      if (!found) return false;
    }
  } else if (q->hasAggregate && q->hasPlainColumn) {
    return false;
  }

  // The form is one aggregate compared with one constant: HAVING count(*) > 5 stores the kind, the
  // star flag, the operator and 5. The aggregate need not appear in the select list. DISTINCT is
  // not supported: it would be read as the column name, and the check for ")" then fails on the
  // next token.
  if (TokenIs(&tokens[c], "having")) {
    if (!q->hasGroupBy) return false;
    ++c;
    q->havingKind = AggregateKind(&tokens[c]);
    if (!q->havingKind || !tokens[c + 1].IsOp("(")) return false;
    c += 2;
    if (tokens[c].IsOp("*")) {
      if (q->havingKind != kSqlAggCount) return false;
      q->havingCountStar = 1;
      ++c;
    } else if (!ParseColumnRef(tokens, q, &q->havingColumn)) {
      return false;
    }
    if (!tokens[c].IsOp(")")) return false;
    ++c;
    q->havingOp = SqlComparisonOp(tokens[c]);
    if (q->havingOp == kSqlOpNone) return false;
    ++c;
    if (!SqlParseConstant(tokens, &c, true, &q->havingValue)) return false;
    q->hasHaving = 1;
  }

  if (TokenIs(&tokens[c], "order") && TokenIs(&tokens[c + 1], "by")) {
    c += 2;
    q->hasOrderBy = 1;
    for (;;) {
      if (q->orderByCount >= kSqlMaxOrderBy) return false;
      int k = q->orderByCount;
      if (!ParseOrderTerm(q, tokens, k)) return false;
      // COLLATE is read before ASC or DESC, the order SQL requires; "a DESC COLLATE NOCASE" leaves
      // COLLATE unread and the statement is refused at the end.
      if (!ParseTermCollate(q, tokens, &q->orderCollateGiven[k], &q->orderCollate[k])) return false;
      q->orderDesc[k] = 0;
      if (TokenIs(&tokens[c], "asc")) {
        ++c;
      } else if (TokenIs(&tokens[c], "desc")) {
        q->orderDesc[k] = 1;
        ++c;
      }
      q->orderByCount++;
      if (!tokens[c].IsOp(",")) break;
      ++c;
    }
  }

  // Each count must be a single integer token. LIMIT 10 OFFSET 20 sets limit 10 and offset 20.
  // "LIMIT 20, 10" leaves the comma unread, and OFFSET without LIMIT is not read at all, so both
  // fail the final check.
  if (TokenIs(&tokens[c], "limit")) {
    if (tokens[c + 1].kind != kSqlTokInteger) return false;
    q->limit = tokens[c + 1].integer;
    c += 2;
    if (TokenIs(&tokens[c], "offset")) {
      if (tokens[c + 1].kind != kSqlTokInteger) return false;
      q->offset = tokens[c + 1].integer;
      c += 2;
    }
  }
  if (tokens[c].IsOp(";")) ++c;
  // This check refuses whatever no clause above consumed, such as UNION or a second statement.
  // Without it, the unread rest would be dropped silently and a different query would run.
  return tokens[c].kind == kSqlTokEnd;
}

// Returns the number of names as the stored-text reader reports it, and 0 for unusable arguments.
// names must have room for max entries.
int32_t ZSQLiteSQL::ParseIndexKeyColumns(const char* createIndex, ZString* names, int32_t max) {
  if (!createIndex || !names || max < 1) return 0;
  // The stored-text reader's names (quotes and comments read as sqlite3
  // reads them), lower-cased.
  const int32_t n = ParseIndexColumns(createIndex, names, max);
  for (int32_t i = 0; i < n; ++i) {
    ZString lower("");
    // Only ASCII letters are folded: "UserId" becomes "userid", while bytes outside A to Z,
    // including those of UTF-8 sequences, are copied unchanged. Callers comparing against these
    // names need lower-case text on their side.
    for (const char* p = names[i].Data(); *p; ++p)
      lower.AppendChar(*p >= 'A' && *p <= 'Z' ? static_cast<char>(*p - 'A' + 'a') : *p);
    names[i] = lower;
  }
  return n;
}

}  // namespace zulvar
