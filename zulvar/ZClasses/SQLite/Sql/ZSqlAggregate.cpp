// Aggregates (COUNT, SUM, TOTAL, AVG, MIN, MAX) over streams, groups and windows,
// the ranking functions, and the window path of a SELECT run.
#include <new>

#include "ZClasses/Core/ZAlloc.h"
#include "ZClasses/SQLite/Sql/ZSQLiteSQL.h"
#include "ZClasses/SQLite/Sql/ZSqlCompare.h"
#include "ZClasses/SQLite/Sql/ZSqlSelectRun.h"
#include "ZClasses/SQLite/Storage/ZSqlTextUtil.h"

namespace zulvar {

void ZSqlAccumulator::Reset(int32_t k, bool star, int32_t pos) {
  kind = k;
  countStar = star ? 1 : 0;
  distinct = 0;
  position = pos;
  count = 0;
  doubleSum = 0;
  integerSum = 0;
  allIntegers = 1;
  overflow = 0;
  best.Clear();
  hasBest = 0;
  collation = 0;
  bestChanged = 0;
}

namespace {

// What sqlite3 adds for a TEXT or BLOB: text that spells a number is that
// number (an INTEGER stays exact); any other text its longest leading
// number as a REAL ('3abc' adds 3.0, 'abc' 0.0).
ZSqlValue NumberOfText(const ZSqlValue& v) {
  const char* p = reinterpret_cast<const char*>(v.bytes.Data());
  const int32_t n = v.bytes.Size();
  ZSqlValue number;
  if (SqlTextAsNumber(p, n, &number)) return number;
  int32_t i = 0;
  while (i < n && (p[i] == ' ' || p[i] == '\t' || p[i] == '\n' || p[i] == '\r')) ++i;
  const int32_t start = i;
  if (i < n && (p[i] == '+' || p[i] == '-')) ++i;
  int32_t end = start;  // the longest prefix that is a number so far
  while (i < n && p[i] >= '0' && p[i] <= '9') end = ++i;
  if (i < n && p[i] == '.') {
    ++i;
    if (end > start) end = i;
    while (i < n && p[i] >= '0' && p[i] <= '9') end = ++i;
  }
  if (end > start && i == end && i < n && (p[i] == 'e' || p[i] == 'E')) {
    ++i;
    if (i < n && (p[i] == '+' || p[i] == '-')) ++i;
    while (i < n && p[i] >= '0' && p[i] <= '9') end = ++i;
  }
  double d = 0;
  if (end > start && SqlTextAsNumber(p + start, end - start, &number)) {
    d = number.type == kSqlInteger ? static_cast<double>(number.integer) : number.real;
  }
  return ZSqlValue::Real(d);
}

}  // namespace

void ZSqlAccumulator::AddNumber(const ZSqlValue& v) {
  if (v.type == kSqlInteger) {
    // While every value so far was an INTEGER the sum is exact, and leaving
    // the 64-bit range is an error of SUM (as in sqlite3); once a REAL
    // joined, the sum is approximate and never overflows.
    int64_t next = 0;
    if (__builtin_add_overflow(integerSum, v.integer, &next)) {
      if (allIntegers) overflow = 1;
    } else {
      integerSum = next;
    }
    doubleSum += static_cast<double>(v.integer);
  } else {
    allIntegers = 0;
    doubleSum += v.real;
  }
}

void ZSqlAccumulator::Add(const ZSqlValue& given) {
  bestChanged = 0;
  if (given.type == kSqlNull) return;
  ++count;
  switch (kind) {
    case kSqlAggSum:
    case kSqlAggAvg:
    case kSqlAggTotal:
      if (given.type == kSqlText) {
        AddNumber(NumberOfText(given));
      } else if (given.type == kSqlBlob) {
        // A BLOB is no number to sqlite3's sum: it adds the REAL its bytes
        // read as, and the sum is a REAL from then on.
        const ZSqlValue n = NumberOfText(given);
        AddNumber(ZSqlValue::Real(n.type == kSqlInteger ? static_cast<double>(n.integer) : n.real));
      } else {
        AddNumber(given);
      }
      break;
    case kSqlAggMin:
    case kSqlAggMax:
      if (!hasBest) {
        best = given;
        hasBest = bestChanged = 1;
      } else {
        int32_t c = CompareValuesCollated(given, best, collation);
        if ((kind == kSqlAggMin && c < 0) || (kind == kSqlAggMax && c > 0)) {
          best = given;
          bestChanged = 1;
        }
      }
      break;
    default:
      break;
  }
}

int32_t SqlBareMinMaxColumn(const ZSqlSelectRun* run) {
  const ZSqlQuery& q = *run->query;
  auto kindOf = [&](int32_t c) { return c < q.resultCount ? q.results[c].aggregate : q.havingKind; };
  int32_t last = -1;
  for (int32_t c = 0; c < run->outCount; ++c) {
    const int32_t kind = kindOf(c);
    if (kind != kSqlAggMin && kind != kSqlAggMax) continue;
    // The same call named again (HAVING repeating a select item) is the
    // same aggregate to sqlite3, at the place it was first named.
    bool again = false;
    for (int32_t e = 0; e < c && !again; ++e) {
      again = kindOf(e) == kind && run->outPosition[e] == run->outPosition[c] &&
              run->outCollation[e] == run->outCollation[c];
    }
    if (!again) last = c;
  }
  return last;
}

bool ZSqlAccumulator::Result(ZSqlValue* out) const {
  // +inf and -inf added make NaN, which sqlite3 never lets out of an
  // expression: it is NULL, in a comparison as much as in a result row.
  if ((kind == kSqlAggSum || kind == kSqlAggAvg || kind == kSqlAggTotal) && doubleSum != doubleSum &&
      !(kind == kSqlAggSum && (overflow || allIntegers))) {
    out->Clear();
    return true;
  }
  switch (kind) {
    case kSqlAggCount:
      *out = ZSqlValue::Integer(static_cast<int64_t>(count));
      return true;
    case kSqlAggSum:
      if (overflow) {
        out->Clear();
        return false;
      }
      if (count == 0) out->Clear();
      else if (allIntegers) *out = ZSqlValue::Integer(integerSum);
      else *out = ZSqlValue::Real(doubleSum);
      return true;
    case kSqlAggAvg:
      if (count == 0) out->Clear();
      else *out = ZSqlValue::Real(doubleSum / static_cast<double>(count));
      return true;
    case kSqlAggTotal:
      // REAL even over integers and over no rows; the running double sum
      // cannot overflow.
      *out = ZSqlValue::Real(doubleSum);
      return true;
    case kSqlAggMin:
    case kSqlAggMax:
      if (hasBest) *out = best;
      else out->Clear();
      return true;
    default:
      out->Clear();
      return true;
  }
}

bool ZSQLiteSQL::AggregateRange(ZSqlValue* out, const ZSqlValue* matrix, const int64_t* perm, int64_t start,
                                int64_t end, int32_t width, int32_t column, int32_t kind, bool countStar,
                                bool distinct, int8_t collation) {
  if (kind == 0) {
    if (start < end) *out = matrix[perm[start] * width + column];
    else out->Clear();
    return true;
  }
  if (countStar) {
    *out = ZSqlValue::Integer(end - start);
    return true;
  }
  ZSqlAccumulator acc;
  acc.Reset(kind, false, column);
  acc.collation = collation;
  const int64_t n = end - start;
  uint8_t* first = nullptr;
  if (distinct && n > 1) {
    // Mark the first of each set of equal values (INTEGER 3 and REAL 3.0 are
    // equal) by a stable sort of the range's positions, then add the marked
    // values in range order.
    int64_t* order = static_cast<int64_t*>(ZAlloc(static_cast<size_t>(n) * sizeof(int64_t)));
    int64_t* scratch = static_cast<int64_t*>(ZAlloc(static_cast<size_t>(n) * sizeof(int64_t)));
    first = static_cast<uint8_t*>(ZAlloc(static_cast<size_t>(n)));
    if (order && scratch && first) {
      for (int64_t i = 0; i < n; ++i) order[i] = i;
      auto cmp = [&](int64_t a, int64_t b) {
        return CompareKeyNullsFirst(matrix[perm[start + a] * width + column], matrix[perm[start + b] * width + column],
                                    collation);
      };
      SqlMergeSort(order, scratch, n, cmp);
      for (int64_t i = 0; i < n; ++i) first[order[i]] = (i == 0 || cmp(order[i - 1], order[i]) != 0) ? 1 : 0;
    } else if (first) {
      ZFree(first);
      first = nullptr;
    }
    if (order) ZFree(order);
    if (scratch) ZFree(scratch);
    if (!first) {
      // No memory for the fast way: compare with the earlier rows instead.
      for (int64_t i = 0; i < n; ++i) {
        const ZSqlValue& v = matrix[perm[start + i] * width + column];
        bool seen = false;
        for (int64_t j = 0; j < i && !seen; ++j) {
          const ZSqlValue& w = matrix[perm[start + j] * width + column];
          seen = w.type != kSqlNull && v.type != kSqlNull && CompareValuesCollated(v, w, collation) == 0;
        }
        if (!seen) acc.Add(v);
      }
      return acc.Result(out);
    }
  }
  for (int64_t i = 0; i < n; ++i) {
    if (first && !first[i]) continue;
    acc.Add(matrix[perm[start + i] * width + column]);
  }
  if (first) ZFree(first);
  return acc.Result(out);
}

bool SqlDistinctAggregatePath(ZSqlSelectRun* run) {
  const ZSqlQuery& q = *run->query;
  if (run->limit == 0 || run->offset >= 1) return true;
  run->keyCount = 0;
  run->outWidth = run->outCount;
  run->mode = 2;
  if (!ZSQLiteSQL::ScanSources(run) || run->overflow) return false;
  const int64_t n = run->bufCount;
  ZSqlValue row[kSqlMaxAggregates];
  int64_t* perm = n > 0 ? static_cast<int64_t*>(ZAlloc(static_cast<size_t>(n) * sizeof(int64_t))) : nullptr;
  if (n > 0 && !perm) return false;
  for (int64_t i = 0; i < n; ++i) perm[i] = i;
  for (int32_t a = 0; a < q.aggregateCount; ++a) {
    const ZSqlAggregateItem& agg = q.aggregates[a];
    if (n == 0) {
      if (agg.kind == kSqlAggCount) row[a] = ZSqlValue::Integer(0);
      else if (agg.kind == kSqlAggTotal) row[a] = ZSqlValue::Real(0);
      else row[a].Clear();
      continue;
    }
    if (!ZSQLiteSQL::AggregateRange(&row[a], run->bufOutput, perm, 0, n, run->outWidth, a, agg.kind,
                                    agg.countStar != 0, agg.distinct != 0, run->outCollation[a])) {
      run->sumOverflow = 1;
    }
  }
  if (perm) ZFree(perm);
  if (run->sumOverflow) return false;
  run->callback(0, row, q.aggregateCount, run->context);
  return true;
}

namespace {

struct WindowKeys {
  int32_t argument = -1;
  int32_t partition[kSqlMaxWindowKeys];
  int32_t order[kSqlMaxWindowKeys];
};

// Every combined-row position is a key of the window path, so a key's
// column collation is that position's.
bool SameOn(const ZSqlSelectRun* run, const int32_t* positions, int32_t count, int64_t a, int64_t b) {
  for (int32_t k = 0; k < count; ++k) {
    if (CompareKeyNullsFirst(run->bufKeys[a * run->keyCount + positions[k]], run->bufKeys[b * run->keyCount + positions[k]],
                             run->collation[positions[k]]) != 0) {
      return false;
    }
  }
  return true;
}

void ComputeWindow(ZSqlSelectRun* run, const ZSqlWindowSpec& w, const WindowKeys& keys, int64_t* perm,
                   int64_t* scratch, int64_t n) {
  int32_t sortKeys[2 * kSqlMaxWindowKeys];
  uint8_t desc[2 * kSqlMaxWindowKeys] = {};
  int32_t sortCount = 0;
  for (int32_t k = 0; k < w.partitionCount; ++k) sortKeys[sortCount++] = keys.partition[k];
  for (int32_t k = 0; k < w.orderCount; ++k) {
    desc[sortCount] = w.orderDesc[k];
    sortKeys[sortCount++] = keys.order[k];
  }
  for (int64_t i = 0; i < n; ++i) perm[i] = i;
  if (sortCount > 0 && n > 1) {
    SqlMergeSort(perm, scratch, n, [&](int64_t a, int64_t b) {
      for (int32_t k = 0; k < sortCount; ++k) {
        int32_t c = CompareKeyNullsFirst(run->bufKeys[a * run->keyCount + sortKeys[k]],
                                         run->bufKeys[b * run->keyCount + sortKeys[k]], run->collation[sortKeys[k]]);
        if (c) return desc[k] ? -c : c;
      }
      return 0;
    });
  }
  const int32_t width = run->outWidth;
  int64_t i = 0;
  while (i < n) {
    int64_t j = i + 1;
    while (j < n && SameOn(run, keys.partition, w.partitionCount, perm[i], perm[j])) ++j;
    if (w.kind <= kSqlWinDenseRank) {
      int64_t rank = 1;
      for (int64_t x = i; x < j; ++x) {
        int64_t value;
        if (w.kind == kSqlWinRowNumber) {
          value = x - i + 1;
        } else {
          if (x > i && !SameOn(run, keys.order, w.orderCount, perm[x - 1], perm[x])) {
            rank = w.kind == kSqlWinRank ? x - i + 1 : rank + 1;
          }
          value = rank;
        }
        run->bufOutput[perm[x] * width + w.item] = ZSqlValue::Integer(value);
      }
    } else {
      // The frame runs from the partition's first row to the end of the
      // current row's peers, so one running accumulator serves the partition.
      ZSqlAccumulator acc;
      acc.Reset(w.kind - 3, w.countStar != 0, keys.argument);
      if (keys.argument >= 0) acc.collation = run->collation[keys.argument];
      int64_t p = i;
      while (p < j) {
        int64_t e = p + 1;
        if (w.orderCount == 0) e = j;
        else while (e < j && SameOn(run, keys.order, w.orderCount, perm[p], perm[e])) ++e;
        for (int64_t x = p; x < e; ++x) {
          if (acc.countStar) acc.AddRow();
          else if (keys.argument >= 0) acc.Add(run->bufKeys[perm[x] * run->keyCount + keys.argument]);
        }
        ZSqlValue result;
        if (!acc.Result(&result)) run->sumOverflow = 1;
        for (int64_t x = p; x < e; ++x) run->bufOutput[perm[x] * width + w.item] = result;
        p = e;
      }
    }
    i = j;
  }
}

}  // namespace

bool SqlWindowPath(ZSqlSelectRun* run) {
  const ZSqlQuery& q = *run->query;
  int32_t keyList[kSqlMaxOrderBy];
  uint8_t desc[kSqlMaxOrderBy] = {};
  for (int32_t k = 0; k < q.orderByCount && q.hasOrderBy; ++k) {
    keyList[k] = SqlMapOrderTerm(run, k);
    if (keyList[k] == kSqlNoKey) return false;
    desc[k] = q.orderDesc[k];
  }
  WindowKeys keys[kSqlMaxWindows];
  for (int32_t f = 0; f < q.windowCount; ++f) {
    const ZSqlWindowSpec& w = q.windows[f];
    if (!w.countStar && !w.column.IsEmpty()) {
      keys[f].argument = ZSQLiteSQL::ResolveColumn(run, w.column);
      if (keys[f].argument < 0) return SqlNoSuchColumn(run, w.column);
    }
    for (int32_t k = 0; k < w.partitionCount; ++k) {
      keys[f].partition[k] = ZSQLiteSQL::ResolveColumn(run, w.partition[k]);
      if (keys[f].partition[k] < 0) return SqlNoSuchColumn(run, w.partition[k]);
    }
    for (int32_t k = 0; k < w.orderCount; ++k) {
      keys[f].order[k] = ZSQLiteSQL::ResolveColumn(run, w.order[k]);
      if (keys[f].order[k] < 0) return SqlNoSuchColumn(run, w.order[k]);
    }
  }
  if (run->limit == 0) return true;
  // Every combined-row position is a key, so arguments, partitions and
  // orders all read from the key matrix.
  run->keyCount = run->totalColumns;
  for (int32_t p = 0; p < run->totalColumns; ++p) run->keyPosition[p] = p;
  run->outWidth = run->outCount;
  run->mode = 2;
  if (!ZSQLiteSQL::ScanSources(run) || run->overflow) return false;
  int64_t n = run->bufCount;
  if (n == 0) return true;
  int64_t* perm = static_cast<int64_t*>(ZAlloc(static_cast<size_t>(n) * sizeof(int64_t)));
  int64_t* scratch = static_cast<int64_t*>(ZAlloc(static_cast<size_t>(n) * sizeof(int64_t)));
  bool ok = perm && scratch;
  if (ok) {
    for (int32_t f = q.windowCount - 1; f >= 0; --f) ComputeWindow(run, q.windows[f], keys[f], perm, scratch, n);
    if (run->sumOverflow) ok = false;
    if (ok && q.distinct) ok = SqlDistinctRows(run, perm, &n);
  }
  if (ok && q.hasOrderBy && n > 1) {
    SqlMergeSort(perm, scratch, n, [&](int64_t a, int64_t b) {
      return SqlCompareMixed(run, keyList, desc, q.orderByCount, a, b);
    });
  }
  if (ok) {
    int64_t start, end;
    SqlDeliverRange(n, run->offset, run->limit, &start, &end);
    for (int64_t i = start; i < end; ++i) {
      int64_t r = perm[i];
      if (!run->callback(run->bufRowids[r], run->bufOutput + r * run->outWidth, run->outCount, run->context)) break;
    }
  }
  if (perm) ZFree(perm);
  if (scratch) ZFree(scratch);
  return ok;
}

}  // namespace zulvar
