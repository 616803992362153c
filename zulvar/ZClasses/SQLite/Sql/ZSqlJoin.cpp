// Joins of a SELECT run: every source's rows are read into memory (with the
// WHERE conditions that read only that source tested on the way), then the
// joined rows are built source by source, left rows in order and, for each,
// the matching rows of the next source in their order.
#include <new>

#include "ZClasses/Core/ZAlloc.h"
#include "ZClasses/SQLite/Storage/ZSQLite.h"
#include "ZClasses/SQLite/Sql/ZSQLiteSQL.h"
#include "ZClasses/SQLite/Sql/ZSqlGenerated.h"
#include "ZClasses/SQLite/Sql/ZSqlCollectors.h"
#include "ZClasses/SQLite/Sql/ZSqlCompare.h"
#include "ZClasses/SQLite/Sql/ZSqlCteScope.h"
#include "ZClasses/SQLite/Sql/ZSqlSelectRun.h"
#include "ZClasses/SQLite/Storage/ZSqlTextUtil.h"

namespace zulvar {

namespace {

// The ON conditions attached to source s, on a candidate combined row.
bool MatchOn(const ZSqlSelectRun* run, int32_t s, const ZSqlValue* row) {
  const ZSqlSource& src = run->query->sources[s];
  for (int32_t i = src.firstOn; i < src.firstOn + src.onCount; ++i) {
    const ZSqlResolvedCondition& c = run->on[i];
    ZSqlValue convertedLeft, convertedRight;
    const ZSqlValue& left = *SqlOperandWithAffinity(c.operandAffinity, &row[c.position], &convertedLeft);
    // The left column's collation decides, as in WHERE and in sqlite3.
    const int8_t collation = c.position < kSqlMaxColumns ? run->collation[c.position] : 0;
    const ZSqlValue& right = c.kind == kSqlValColumn
                                 ? *SqlOperandWithAffinity(c.operandAffinity, &row[c.rightPosition], &convertedRight)
                                 : c.constant;
    if (left.type == kSqlNull || right.type == kSqlNull) return false;
    if (!SqlOpHolds(c.op, CompareValuesCollated(left, right, collation))) return false;
  }
  return true;
}

// Appends one combined row to a growable joined set.
bool AppendJoined(ZSQLite* db, ZSqlValue** set, int64_t* count, int64_t* capacity, int32_t width,
                  const ZSqlValue* prefix, int32_t prefixWidth, const ZSqlValue* tail, int32_t tailWidth) {
  if (*count == *capacity) {
    int64_t cap = *capacity ? *capacity * 2 : 64;
    if (cap * width > kSqlMaxJoinedValues) cap = kSqlMaxJoinedValues / width;
    if (cap <= *count) {
      // Joined rows are held whole until the join is done: past the bound
      // the query is refused, and says why, rather than take memory without
      // end.
      ZString why("the join would hold more than ");
      SqlAppendInt64(&why, kSqlMaxJoinedBytes / (1024 * 1024));
      why.AppendCStr(" MiB of joined rows in memory (");
      SqlAppendInt64(&why, *count);
      why.AppendCStr(" rows of ");
      SqlAppendInt64(&why, width);
      why.AppendCStr(" columns so far); this engine refuses it");
      db->SetLastError(why);
      return false;
    }
    ZSqlValue* grown = NewValues(cap * width);
    if (!grown) return false;
    for (int64_t i = 0; i < *count * width; ++i) grown[i].MoveAssign((*set)[i]);
    FreeValues(*set, *capacity * width);
    *set = grown;
    *capacity = cap;
  }
  ZSqlValue* row = *set + *count * width;
  for (int32_t k = 0; k < prefixWidth; ++k) row[k] = prefix[k];
  for (int32_t k = 0; k < tailWidth; ++k) row[prefixWidth + k] = tail[k];
  ++*count;
  return true;
}

// The rows of one joined source, held in memory. WHERE conditions that read
// only this source are tested while the rows are read (when the clause is a
// single AND-group and the source is not the right side of a LEFT JOIN), so
// rows that cannot reach the result are never held or joined.
// Its rows are a bounded grid (rowCount x columnCount values, the rowid in
// the rowid column) that grows until the join's bounds.
struct JoinSource : ZSqlBoundedGrid {
  const ZSqlSelectRun* run = nullptr;
  int32_t base = 0;
  int32_t conditions[kSqlMaxConditions] = {};
  int32_t conditionCount = 0;
  bool failed = false;

  ~JoinSource() { FreeValues(values, static_cast<int64_t>(capacity) * columnCount); }
};

bool CollectJoinSource(int64_t rowid, const ZSqlValue* values, int32_t count, void* context) {
  JoinSource* js = static_cast<JoinSource*>(context);
  for (int32_t i = 0; i < js->conditionCount; ++i) {
    if (!SqlEvalConditionShifted(js->run, js->conditions[i], rowid, values, count, js->base, js->rowidColumn)) {
      return true;
    }
  }
  if (js->rowCount == js->capacity) {
    int64_t cap = js->capacity ? static_cast<int64_t>(js->capacity) * 2 : 256;
    if (cap > kSqlMaxJoinSourceRows) cap = kSqlMaxJoinSourceRows;
    if (cap * js->columnCount > kSqlMaxJoinedValues) cap = kSqlMaxJoinedValues / js->columnCount;
    if (cap <= js->rowCount) {
      js->failed = true;  // more rows than a joined source may hold
      if (static_cast<int64_t>(js->rowCount) < kSqlMaxJoinSourceRows) {
        ZString why("a table of the join would hold more than ");
        SqlAppendInt64(&why, kSqlMaxJoinedBytes / (1024 * 1024));
        why.AppendCStr(" MiB of rows in memory (");
        SqlAppendInt64(&why, js->rowCount);
        why.AppendCStr(" rows of ");
        SqlAppendInt64(&why, js->columnCount);
        why.AppendCStr(" columns so far); this engine refuses it");
        js->run->db->SetLastError(why);
      }
      return false;
    }
    ZSqlValue* grown = NewValues(cap * js->columnCount);
    if (!grown) {
      js->failed = true;
      return false;
    }
    for (int64_t i = 0; i < static_cast<int64_t>(js->rowCount) * js->columnCount; ++i) grown[i].MoveAssign(js->values[i]);
    FreeValues(js->values, static_cast<int64_t>(js->capacity) * js->columnCount);
    js->values = grown;
    js->capacity = static_cast<int32_t>(cap);
  }
  return CollectRowsBoundedCallback(rowid, values, count, static_cast<ZSqlBoundedGrid*>(js));
}

// Flags the columns of source s that a step after the join reads (WHERE
// and ON operands, output and fallback columns, GROUP BY keys, ORDER BY
// terms); the text of the others is not copied out of the records. False
// for a query with window functions, whose columns are resolved later: it
// reads every column.
bool JoinColumnsRead(const ZSqlSelectRun* run, int32_t s, uint8_t* used) {
  const ZSqlQuery& q = *run->query;
  if (q.hasWindow) return false;
  const int32_t base = run->base[s], count = run->columnCount[s];
  for (int32_t i = 0; i < count; ++i) used[i] = 0;
  auto mark = [&](int32_t p) {
    if (p >= base && p < base + count) used[p - base] = 1;
  };
  for (int32_t i = 0; i < run->conditionCount; ++i) {
    mark(run->conditions[i].position);
    mark(run->conditions[i].rightPosition);
  }
  for (int32_t i = 0; i < q.onTotal; ++i) {
    mark(run->on[i].position);
    mark(run->on[i].rightPosition);
  }
  for (int32_t i = 0; i < run->outCount; ++i) {
    mark(run->outPosition[i]);
    if (run->fallback[i]) mark(run->fallbackPosition[i]);
  }
  for (int32_t g = 0; q.hasGroupBy && g < q.groupByCount; ++g) mark(ZSQLiteSQL::ResolveColumn(run, q.groupBy[g]));
  for (int32_t k = 0; q.hasOrderBy && k < q.orderByCount; ++k) {
    mark(SqlMapOrderTerm(run, k));
    mark(SqlMapOrderKey(run, q.orderBy[k]));
  }
  return true;
}

}  // namespace

bool SqlBuildJoins(ZSqlSelectRun* run) {
  const ZSqlQuery& q = *run->query;
  const int32_t width = run->totalColumns;
  JoinSource grids[kSqlMaxSources];
  bool ok = true;
  for (int32_t s = 0; s < run->sourceCount && ok; ++s) {
    JoinSource& g = grids[s];
    g.run = run;
    g.base = run->base[s];
    g.columnCount = run->columnCount[s];
    g.rowidColumn = run->rowidColumnOf[s];
    if (run->groupCount == 1 && q.sources[s].joinKind != kSqlJoinLeft) {
      for (int32_t i = 0; i < run->conditionCount; ++i) {
        const ZSqlResolvedCondition& c = run->conditions[i];
        auto inside = [&](int32_t p) { return p >= g.base && p < g.base + g.columnCount; };
        if (inside(c.position) && (c.kind != kSqlValColumn || inside(c.rightPosition))) {
          g.conditions[g.conditionCount++] = i;
        }
      }
    }
    if (run->cte[s]) {
      ok = SqlScanCte(run->cte[s], CollectJoinSource, &g) && !g.failed;
      continue;
    }
    // VIRTUAL generated columns are computed from each row as it is read.
    ZSqlGeneratedColumns generated;
    if (generated.Prepare(run->db, q.sources[s].table.Data())) {
      if (!generated.ReadsComputable(run->db, nullptr, g.columnCount)) return false;
      if (q.hasOrderBy) {
        int32_t outputs[2 * kSqlMaxItems];
        int32_t n = 0;
        auto take = [&](int32_t p) {
          if (p >= g.base && p < g.base + g.columnCount) outputs[n++] = p - g.base;
        };
        for (int32_t i = 0; i < run->outCount; ++i) {
          take(run->outPosition[i]);
          if (run->fallback[i]) take(run->fallbackPosition[i]);
        }
        if (!generated.OrderedOutputAllowed(run->db, outputs, n)) return false;
      }
      generated.next = CollectJoinSource;
      generated.nextContext = &g;
      ok = run->db->ScanTable(q.sources[s].table.Data(), ZSqlGeneratedColumns::Relay, &generated) && !g.failed;
      continue;
    }
    // Only the columns the query uses are decoded.
    uint8_t used[kSqlMaxColumns];
    ZSqlReadColumns wanted;
    wanted.flags = used;
    wanted.count = g.columnCount;
    const ZSqlReadColumns* readColumns = JoinColumnsRead(run, s, used) ? &wanted : nullptr;
    ok = run->db->ScanTable(q.sources[s].table.Data(), CollectJoinSource, &g, readColumns) && !g.failed;
  }
  ZSqlValue* set = nullptr;
  int64_t count = 0, capacity = 0;
  if (ok) {
    // The first source's rows, widened with NULLs for the others.
    ZSqlValue* nulls = NewValues(width);
    ok = nulls != nullptr;
    for (int32_t r = 0; ok && r < grids[0].rowCount; ++r) {
      ok = AppendJoined(run->db, &set, &count, &capacity, width, grids[0].values + static_cast<int64_t>(r) * grids[0].columnCount,
                        grids[0].columnCount, nulls, width - grids[0].columnCount);
    }
    FreeValues(nulls, width);
  }
  int64_t* perm = nullptr;
  int64_t* scratch = nullptr;
  for (int32_t s = 1; ok && s < run->sourceCount; ++s) {
    const JoinSource& g = grids[s];
    const int32_t b = run->base[s];
    const int32_t cols = g.columnCount;
    ZSqlValue* next = nullptr;
    int64_t nextCount = 0, nextCap = 0;
    ZSqlValue* candidate = NewValues(width);
    if (!candidate) {
      ok = false;
      break;
    }
    // An equality between a column of s and a column of an earlier source
    // lets each earlier row find its partners by binary search instead of
    // trying every row of s. The partners come in the order of s.
    int32_t eqInner = -1, eqOuter = -1;
    ZSqlAffinity eqAffinity = kSqlAffNone;
    const ZSqlSource& src = q.sources[s];
    for (int32_t i = src.firstOn; i < src.firstOn + src.onCount && eqInner < 0; ++i) {
      const ZSqlResolvedCondition& c = run->on[i];
      if (c.kind != kSqlValColumn || c.op != kSqlOpEq || c.hasModulo) continue;
      // The partners are found in byte order; under NOCASE or RTRIM every
      // row is tried instead.
      if (c.position < kSqlMaxColumns && run->collation[c.position] != 0) continue;
      bool leftIn = c.position >= b && c.position < b + cols;
      bool rightIn = c.rightPosition >= b && c.rightPosition < b + cols;
      if (leftIn && c.rightPosition < b) {
        eqInner = c.position - b;
        eqOuter = c.rightPosition;
        eqAffinity = c.operandAffinity;
      } else if (rightIn && c.position < b) {
        eqInner = c.rightPosition - b;
        eqOuter = c.position;
        eqAffinity = c.operandAffinity;
      }
    }
    int64_t sortedCount = 0;
    // The inner keys as the comparison sees them: under the condition's
    // affinity.
    ZSqlValue* keys = nullptr;
    if (eqInner >= 0 && g.rowCount > 0) {
      perm = static_cast<int64_t*>(ZAlloc(static_cast<size_t>(g.rowCount) * sizeof(int64_t)));
      scratch = static_cast<int64_t*>(ZAlloc(static_cast<size_t>(g.rowCount) * sizeof(int64_t)));
      keys = NewValues(g.rowCount);
      if (!perm || !scratch || !keys) ok = false;
      for (int64_t r = 0; ok && r < g.rowCount; ++r) {
        ZSqlValue converted;
        keys[r] = *SqlOperandWithAffinity(eqAffinity, &g.values[r * cols + eqInner], &converted);
        // NULL never equals anything: leave those rows out.
        if (keys[r].type != kSqlNull) perm[sortedCount++] = r;
      }
      if (ok) {
        SqlMergeSort(perm, scratch, sortedCount, [&](int64_t x, int64_t y) { return CompareValues(keys[x], keys[y]); });
      }
    }
    for (int64_t p = 0; ok && p < count; ++p) {
      const ZSqlValue* prev = set + p * width;
      for (int32_t k = 0; k < b; ++k) candidate[k] = prev[k];
      for (int32_t k = b + cols; k < width; ++k) candidate[k].Clear();
      bool matched = false;
      int64_t from = 0, to = g.rowCount;
      if (eqInner >= 0) {
        from = to = 0;
        ZSqlValue convertedKey;
        const ZSqlValue& key = *SqlOperandWithAffinity(eqAffinity, &prev[eqOuter], &convertedKey);
        if (key.type != kSqlNull) {
          int64_t lo = 0, hi = sortedCount;
          while (lo < hi) {
            int64_t mid = lo + (hi - lo) / 2;
            if (CompareValues(keys[perm[mid]], key) < 0) lo = mid + 1;
            else hi = mid;
          }
          from = to = lo;
          while (to < sortedCount && CompareValues(keys[perm[to]], key) == 0) ++to;
        }
      }
      for (int64_t i = from; ok && i < to; ++i) {
        int64_t r = eqInner >= 0 ? perm[i] : i;
        const ZSqlValue* row = g.values + r * cols;
        for (int32_t k = 0; k < cols; ++k) candidate[b + k] = row[k];
        if (!MatchOn(run, s, candidate)) continue;
        matched = true;
        ok = AppendJoined(run->db, &next, &nextCount, &nextCap, width, candidate, width, nullptr, 0);
      }
      if (ok && !matched && q.sources[s].joinKind == kSqlJoinLeft) {
        for (int32_t k = b; k < width; ++k) candidate[k].Clear();
        ok = AppendJoined(run->db, &next, &nextCount, &nextCap, width, candidate, width, nullptr, 0);
      }
    }
    FreeValues(candidate, width);
    FreeValues(keys, g.rowCount);
    if (perm) ZFree(perm);
    if (scratch) ZFree(scratch);
    perm = scratch = nullptr;
    FreeValues(set, capacity * width);
    set = next;
    count = nextCount;
    capacity = nextCap;
  }
  if (!ok) {
    FreeValues(set, capacity * width);
    return false;
  }
  // Keep exactly count rows so the set frees with its count.
  if (capacity > count) {
    ZSqlValue* exact = count > 0 ? NewValues(count * width) : nullptr;
    if (count > 0 && !exact) {
      FreeValues(set, capacity * width);
      return false;
    }
    for (int64_t i = 0; i < count * width; ++i) exact[i].MoveAssign(set[i]);
    FreeValues(set, capacity * width);
    set = exact;
  }
  run->joined = set;
  run->joinedCount = count;
  return true;
}


}  // namespace zulvar
