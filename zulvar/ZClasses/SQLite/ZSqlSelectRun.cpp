// Running a parsed SELECT: sources and names, joins, the access path, the
// per-row work and the streaming, sorting and grouped paths. Aggregates and
// the window path are in ZSqlAggregate.cpp.
#include "ZClasses/SQLite/ZSqlSelectRun.h"

#include <cstring>
#include <new>

#include "ZClasses/Core/ZAlloc.h"
#include "ZClasses/SQLite/ZSQLite.h"
#include "ZClasses/SQLite/ZSQLiteSQL.h"
#include "ZClasses/SQLite/ZSqlCollectors.h"
#include "ZClasses/SQLite/ZSqlCompare.h"
#include "ZClasses/SQLite/ZSqlCteScope.h"
#include "ZClasses/SQLite/ZSqlGroupHash.h"
#include "ZClasses/SQLite/ZSqlTextUtil.h"

namespace zulvar {

// Limits of what a run holds in memory.
constexpr int64_t kSqlMaxJoinSourceRows = 100000;   // rows of one joined table
// The limit counts values, not rows, so the rows allowed depend on the width of the combined row:
// with 10 columns AppendJoined stops at 16777215 / 10 = 1677721 rows.
constexpr int64_t kSqlMaxJoinedValues = 16777215;   // values of the joined set
constexpr int64_t kSqlMaxBufferedRows = 5000000;    // rows of a buffered query
// GrowBuffer holds the key matrix and the output matrix to this limit separately. NewValues itself
// accepts up to twice as many, so a caller that needs the tighter bound has to test it first.
constexpr int64_t kSqlMaxMatrixValues = 33554431;   // values of one matrix
constexpr int64_t kSqlMaxTopK = 100000;             // ORDER BY ... LIMIT kept as a running top list

// Returns raw memory with each element constructed in place, to be released by FreeValues with the
// same count. Null stands both for a failed or oversized request and for a count of zero, so
// callers whose matrix may have no columns test the width first; otherwise an empty matrix would
// look like lack of memory.
ZSqlValue* NewValues(int64_t count) {
  if (count <= 0 || count > kSqlMaxMatrixValues * 2) return nullptr;
  void* block = ZAlloc(static_cast<size_t>(count) * sizeof(ZSqlValue));
  if (!block) return nullptr;
  ZSqlValue* v = static_cast<ZSqlValue*>(block);
  for (int64_t i = 0; i < count; ++i) new (&v[i]) ZSqlValue();
  return v;
}

// The count is the number of constructed elements, that is the capacity of a block and not the
// rows in use. A smaller count would skip destructors, and a larger one would destroy memory past
// the block.
void FreeValues(ZSqlValue* values, int64_t count) {
  if (!values) return;
  for (int64_t i = 0; i < count; ++i) values[i].~ZSqlValue();
  ZFree(values);
}

void ZSqlSelectRun::Create(ZSqlSelectRun** out) {
  if (!out) return;
  void* block = ZAlloc(sizeof(ZSqlSelectRun));
  *out = block ? new (block) ZSqlSelectRun() : nullptr;
}

// The joined set is freed by its row count because BuildJoins trims it to exactly that many rows,
// while the row buffer is freed by its capacity. Both sizes are read from fields of the run, so
// this has to happen before its destructor.
void ZSqlSelectRun::Destroy(ZSqlSelectRun* run) {
  if (!run) return;
  SqlRunFreeBuffer(run);
  FreeValues(run->joined, run->joinedCount * run->totalColumns);
  run->~ZSqlSelectRun();
  ZFree(run);
}

// The sizes to destroy are computed from keyCount and outWidth, so neither may change while a
// buffer is held; the sorting and grouped paths set them before the scan starts. The row count is
// reset too, so a caller that swaps in a new buffer must set it again afterwards.
void SqlRunFreeBuffer(ZSqlSelectRun* run) {
  FreeValues(run->bufKeys, run->bufCapacity * run->keyCount);
  FreeValues(run->bufOutput, run->bufCapacity * run->outWidth);
  if (run->bufRowids) ZFree(run->bufRowids);
  run->bufKeys = run->bufOutput = nullptr;
  run->bufRowids = nullptr;
  run->bufCapacity = run->bufCount = 0;
}

// ---- names

int32_t ZSQLiteSQL::ResolveColumn(const ZSqlSelectRun* run, const ZString& name) {
  // The result is a position in the combined row, where the columns of the sources lie one after
  // another. If the first source has 3 columns, the second column of the second source is at 3 + 1
  // = 4. A qualifier may be an alias or a table name, and the first source that fits is the only
  // one searched. A name without qualifier goes to the first source, in FROM order, that has such
  // a column. -1 means not found.
  const char* text = name.Data();
  const char* dot = std::strchr(text, '.');
  if (dot) {
    ZString qualifier(text, static_cast<int>(dot - text));
    const char* column = dot + 1;
    int32_t source = -1;
    for (int32_t s = 0; s < run->sourceCount && source < 0; ++s) {
      const ZSqlSource& src = run->query->sources[s];
      if ((!src.alias.IsEmpty() && SqlEquals(src.alias.Data(), qualifier.Data())) ||
          SqlEquals(src.table.Data(), qualifier.Data())) {
        source = s;
      }
    }
    if (source < 0) return -1;
    for (int32_t k = 0; k < run->columnCount[source]; ++k) {
      if (SqlEquals(run->columnNames[source][k].Data(), column)) return run->base[source] + k;
    }
    return -1;
  }
  for (int32_t s = 0; s < run->sourceCount; ++s) {
    for (int32_t k = 0; k < run->columnCount[s]; ++k) {
      if (SqlEquals(run->columnNames[s][k].Data(), text)) return run->base[s] + k;
    }
  }
  return -1;
}

void ZSQLiteSQL::ColumnValue(const ZSqlSelectRun* run, int64_t rowid, const ZSqlValue* values, int32_t count,
                             int32_t position, ZSqlValue* out) {
  // The test for position >= 0 matters: without a rowid column rowidColumn is -1, and -1 is also
  // the position of an item that has no column, such as COUNT(*). Without the test such an item
  // would get the rowid instead of NULL.
  if (position >= 0 && position == run->rowidColumn) {
    *out = ZSqlValue::Integer(rowid);
  } else if (position < 0 || position >= count) {
    // Besides items without a column, this covers a stored row that has fewer values than the
    // table has columns: its missing tail reads as NULL.
    out->Clear();
  } else {
    *out = values[position];
  }
}

namespace {

// The out array must have room for outCount values. A fallback replaces a value only when that
// value is NULL, and comes from a column if fallbackPosition is set, else from the constant. An
// item with no column of its own has position -1, so it starts as NULL and takes its fallback at
// once.
void BuildOutputRow(const ZSqlSelectRun* run, int64_t rowid, const ZSqlValue* values, int32_t count,
                    ZSqlValue* out) {
  for (int32_t i = 0; i < run->outCount; ++i) {
    ZSQLiteSQL::ColumnValue(run, rowid, values, count, run->outPosition[i], &out[i]);
    if (out[i].type == kSqlNull && run->fallback[i]) {
      if (run->fallbackPosition[i] >= 0) {
        ZSQLiteSQL::ColumnValue(run, rowid, values, count, run->fallbackPosition[i], &out[i]);
      } else {
        out[i] = run->fallbackValue[i];
      }
    }
  }
}

// Grows the row buffer to hold at least need rows.
bool GrowBuffer(ZSqlSelectRun* run, int64_t need) {
  // Capacity starts at 256 rows and doubles, cut to the row limit and to what both matrices may
  // hold. With 10 output columns and no keys, growing from 2097152 rows asks for 4194304, which is
  // too many values, so the capacity becomes 33554431 / 10 = 3355443 rows. It fails only when even
  // the cut capacity is below need.
  if (need <= run->bufCapacity) return true;
  if (need > kSqlMaxBufferedRows) return false;
  int64_t cap = run->bufCapacity ? run->bufCapacity * 2 : 256;
  if (cap < need) cap = need;
  if (cap > kSqlMaxBufferedRows) cap = kSqlMaxBufferedRows;
  if (cap * run->keyCount > kSqlMaxMatrixValues || cap * run->outWidth > kSqlMaxMatrixValues) {
    // Grow only as far as the matrices may go.
    int64_t byKeys = run->keyCount ? kSqlMaxMatrixValues / run->keyCount : cap;
    int64_t byOut = run->outWidth ? kSqlMaxMatrixValues / run->outWidth : cap;
    cap = byKeys < byOut ? byKeys : byOut;
    if (cap < need) return false;
  }
  int64_t* rowids = static_cast<int64_t*>(ZAlloc(static_cast<size_t>(cap) * sizeof(int64_t)));
  ZSqlValue* keys = run->keyCount ? NewValues(cap * run->keyCount) : nullptr;
  ZSqlValue* out = run->outWidth ? NewValues(cap * run->outWidth) : nullptr;
  // Nothing in the run has been touched yet, so a failure here leaves the old buffer and its rows
  // intact. FreeValues ignores a null block, which lets one branch handle whichever of the three
  // allocations failed.
  if (!rowids || (run->keyCount && !keys) || (run->outWidth && !out)) {
    if (rowids) ZFree(rowids);
    FreeValues(keys, cap * run->keyCount);
    FreeValues(out, cap * run->outWidth);
    return false;
  }
  for (int64_t r = 0; r < run->bufCount; ++r) {
    rowids[r] = run->bufRowids[r];
    for (int32_t k = 0; k < run->keyCount; ++k) keys[r * run->keyCount + k].MoveAssign(run->bufKeys[r * run->keyCount + k]);
    for (int32_t k = 0; k < run->outWidth; ++k) out[r * run->outWidth + k].MoveAssign(run->bufOutput[r * run->outWidth + k]);
  }
  // Freeing the old buffer sets bufCount to 0, so the count is kept aside and put back with the
  // new pointers.
  int64_t count = run->bufCount;
  SqlRunFreeBuffer(run);
  run->bufRowids = rowids;
  run->bufKeys = keys;
  run->bufOutput = out;
  run->bufCapacity = cap;
  run->bufCount = count;
  return true;
}

// Cuts the buffer back to its best topK rows in ORDER BY order. The rows kept
// were read before every later row, so a final stable sort still puts equal
// rows in scan order.
bool CutToTopK(ZSqlSelectRun* run) {
  // Row numbers are sorted first, then the best rows are moved into a new buffer in sorted order.
  // The new buffer has the same capacity as the old one, so the scan can refill it without growing
  // again. On failure the run keeps its old buffer, since values are moved only after every
  // allocation has succeeded.
  const int64_t n = run->bufCount;
  const int64_t keep = run->topK < n ? run->topK : n;
  const int64_t cap = run->bufCapacity;
  int64_t* perm = static_cast<int64_t*>(ZAlloc(static_cast<size_t>(n) * sizeof(int64_t)));
  int64_t* scratch = static_cast<int64_t*>(ZAlloc(static_cast<size_t>(n) * sizeof(int64_t)));
  int64_t* rowids = static_cast<int64_t*>(ZAlloc(static_cast<size_t>(cap) * sizeof(int64_t)));
  ZSqlValue* keys = run->keyCount ? NewValues(cap * run->keyCount) : nullptr;
  ZSqlValue* out = run->outWidth ? NewValues(cap * run->outWidth) : nullptr;
  bool ok = perm && scratch && rowids && (!run->keyCount || keys) && (!run->outWidth || out);
  if (ok) {
    for (int64_t i = 0; i < n; ++i) perm[i] = i;
    SqlMergeSort(perm, scratch, n, [&](int64_t a, int64_t b) {
      return SqlCompareMixed(run, run->topKeys, run->topDesc, run->topKeyCount, a, b);
    });
    for (int64_t i = 0; i < keep; ++i) {
      int64_t r = perm[i];
      rowids[i] = run->bufRowids[r];
      for (int32_t k = 0; k < run->keyCount; ++k) keys[i * run->keyCount + k].MoveAssign(run->bufKeys[r * run->keyCount + k]);
      for (int32_t k = 0; k < run->outWidth; ++k) out[i * run->outWidth + k].MoveAssign(run->bufOutput[r * run->outWidth + k]);
    }
    SqlRunFreeBuffer(run);
    run->bufRowids = rowids;
    run->bufKeys = keys;
    run->bufOutput = out;
    run->bufCapacity = cap;
    run->bufCount = keep;
    // The kept rows now lie in ORDER BY order, so the last of them is the worst one still wanted.
    // OnRow compares each new row with it and drops those that do not rank before it. With fewer
    // than topK rows there is no such bound, hence -1.
    run->topThreshold = keep == run->topK ? keep - 1 : -1;
  } else {
    if (rowids) ZFree(rowids);
    FreeValues(keys, cap * run->keyCount);
    FreeValues(out, cap * run->outWidth);
  }
  if (perm) ZFree(perm);
  if (scratch) ZFree(scratch);
  return ok;
}

// The ON conditions attached to source s, on a candidate combined row.
bool MatchOn(const ZSqlSelectRun* run, int32_t s, const ZSqlValue* row) {
  // The row must already hold the columns of source s and of the sources before it. The conditions
  // are joined by AND, and a source without any matches each row, which gives a cross product.
  // Against a constant, a NULL on the left fails whatever the operator is.
  const ZSqlSource& src = run->query->sources[s];
  for (int32_t i = src.firstOn; i < src.firstOn + src.onCount; ++i) {
    const ZSqlResolvedCondition& c = run->on[i];
    const ZSqlValue& left = row[c.position];
    if (c.kind == kSqlValColumn) {
      if (!CompareValuesOp(left, c.op, row[c.rightPosition])) return false;
    } else {
      if (left.type == kSqlNull) return false;
      if (!SqlOpHolds(c.op, CompareValues(left, c.constant))) return false;
    }
  }
  return true;
}

// Appends one combined row to a growable joined set.
bool AppendJoined(ZSqlValue** set, int64_t* count, int64_t* capacity, int32_t width, const ZSqlValue* prefix,
                  int32_t prefixWidth, const ZSqlValue* tail, int32_t tailWidth) {
  // Capacity runs 64, 128, 256 and so on until the value limit cuts it; when the cut leaves no
  // room for one more row the append fails. The old block is freed before the new row is copied,
  // so prefix and tail must not point into the set that grows. Their widths together have to fill
  // the row, as leftover columns are not written.
  if (*count == *capacity) {
    int64_t cap = *capacity ? *capacity * 2 : 64;
    if (cap * width > kSqlMaxJoinedValues) cap = kSqlMaxJoinedValues / width;
    if (cap <= *count) return false;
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
struct JoinSource {
  const ZSqlSelectRun* run = nullptr;
  int32_t base = 0;
  int32_t columnCount = 0;
  int32_t rowidColumn = -1;
  // Indexes into the conditions of the run, not copies. Their positions refer to the combined row,
  // and base is passed along when they are tested so that they can be applied to the row of this
  // one source.
  int32_t conditions[kSqlMaxConditions] = {};
  int32_t conditionCount = 0;
  ZSqlValue* values = nullptr;  // rowCount x columnCount
  int32_t rowCount = 0;
  // Rows constructed in values, which may be more than rowCount; the destructor and the growth
  // step both free by this number.
  int32_t capacity = 0;
  // Tells a scan that ran out of room from one that simply ended, since the false returned by the
  // callback only stops the scan. BuildJoins tests it along with the result of the scan.
  bool failed = false;

  ~JoinSource() { FreeValues(values, static_cast<int64_t>(capacity) * columnCount); }
};

bool CollectJoinSource(int64_t rowid, const ZSqlValue* values, int32_t count, void* context) {
  JoinSource* js = static_cast<JoinSource*>(context);
  // Returning true here skips the row but lets the scan go on; false would end it.
  for (int32_t i = 0; i < js->conditionCount; ++i) {
    if (!SqlEvalConditionShifted(js->run, js->conditions[i], rowid, values, count, js->base, js->rowidColumn)) {
      return true;
    }
  }
  if (js->rowCount == js->capacity) {
    // Growth goes 256, 512 and so on to 65536, and the next doubling, 131072, is cut to 100000.
    // When row 100001 arrives the cut capacity equals rowCount, so the query fails instead of
    // joining a shortened source.
    int64_t cap = js->capacity ? static_cast<int64_t>(js->capacity) * 2 : 256;
    if (cap > kSqlMaxJoinSourceRows) cap = kSqlMaxJoinSourceRows;
    if (cap <= js->rowCount || cap * js->columnCount > kSqlMaxMatrixValues) {
      js->failed = true;  // more rows than a joined source may hold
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
  ZSqlValue* row = js->values + static_cast<int64_t>(js->rowCount) * js->columnCount;
  for (int32_t j = 0; j < js->columnCount; ++j) {
    // The rowid is written into its column here because a joined row carries no rowid of its
    // source later on. Columns past the stored values keep the NULL that NewValues gave them.
    if (j == js->rowidColumn) row[j] = ZSqlValue::Integer(rowid);
    else if (j < count) row[j] = values[j];
  }
  ++js->rowCount;
  return true;
}

// Materialises the joined rows of all sources into run->joined.
bool BuildJoins(ZSqlSelectRun* run) {
  // Reads every source into memory, then joins from left to right. Each step takes the set built
  // so far, pairs its rows with those of the next source and replaces the set with the result.
  // Rows keep the full combined width throughout, with NULLs for sources not reached yet, so
  // resolved positions hold at each step.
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
    // With several OR groups a row that fails one group may still pass another, so nothing can be
    // dropped early. For the right side of a LEFT JOIN, dropping a partner early would make the
    // left row look unmatched and bring it back with NULLs, which a condition that accepts NULL
    // would then let through. OnRow tests the whole WHERE clause again on the joined rows.
    if (run->groupCount == 1 && q.sources[s].joinKind != kSqlJoinLeft) {
      for (int32_t i = 0; i < run->conditionCount; ++i) {
        const ZSqlResolvedCondition& c = run->conditions[i];
        auto inside = [&](int32_t p) { return p >= g.base && p < g.base + g.columnCount; };
        if (inside(c.position) && (c.kind != kSqlValColumn || inside(c.rightPosition))) {
          g.conditions[g.conditionCount++] = i;
        }
      }
    }
    ok = (run->cte[s] ? SqlScanCte(run->cte[s], CollectJoinSource, &g)
                      : run->db->ScanTable(q.sources[s].table.Data(), CollectJoinSource, &g)) &&
         !g.failed;
  }
  ZSqlValue* set = nullptr;
  int64_t count = 0, capacity = 0;
  if (ok) {
    // The first source's rows, widened with NULLs for the others.
    ZSqlValue* nulls = NewValues(width);
    ok = nulls != nullptr;
    for (int32_t r = 0; ok && r < grids[0].rowCount; ++r) {
      ok = AppendJoined(&set, &count, &capacity, width, grids[0].values + static_cast<int64_t>(r) * grids[0].columnCount,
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
    const int32_t after = width - b - cols;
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
    const ZSqlSource& src = q.sources[s];
    // eqInner is a column index within source s, eqOuter a position in the combined row, and the
    // equality may be written either way round. If s starts at 3 and has 2 columns, a condition
    // with left position 0 and right position 4 gives eqInner = 4 - 3 = 1 and eqOuter = 0. Only
    // the first usable equality is taken; the others are left to MatchOn.
    for (int32_t i = src.firstOn; i < src.firstOn + src.onCount && eqInner < 0; ++i) {
      const ZSqlResolvedCondition& c = run->on[i];
      if (c.kind != kSqlValColumn || c.op != kSqlOpEq) continue;
      bool leftIn = c.position >= b && c.position < b + cols;
      bool rightIn = c.rightPosition >= b && c.rightPosition < b + cols;
      if (leftIn && c.rightPosition < b) {
        eqInner = c.position - b;
        eqOuter = c.rightPosition;
      } else if (rightIn && c.position < b) {
        eqInner = c.rightPosition - b;
        eqOuter = c.position;
      }
    }
    int64_t sortedCount = 0;
    if (eqInner >= 0 && g.rowCount > 0) {
      perm = static_cast<int64_t*>(ZAlloc(static_cast<size_t>(g.rowCount) * sizeof(int64_t)));
      scratch = static_cast<int64_t*>(ZAlloc(static_cast<size_t>(g.rowCount) * sizeof(int64_t)));
      if (!perm || !scratch) ok = false;
      for (int64_t r = 0; ok && r < g.rowCount; ++r) {
        // NULL never equals anything: leave those rows out.
        if (g.values[r * cols + eqInner].type != kSqlNull) perm[sortedCount++] = r;
      }
      if (ok) {
        SqlMergeSort(perm, scratch, sortedCount, [&](int64_t x, int64_t y) {
          return CompareValues(g.values[x * cols + eqInner], g.values[y * cols + eqInner]);
        });
      }
    }
    for (int64_t p = 0; ok && p < count; ++p) {
      const ZSqlValue* prev = set + p * width;
      for (int32_t k = 0; k < b; ++k) candidate[k] = prev[k];
      for (int32_t k = b + cols; k < width; ++k) candidate[k].Clear();
      bool matched = false;
      // Without a usable equality the range covers every row of s. With one it starts empty and
      // stays so when the outer key is NULL, so that row gets no partner and can survive only
      // through a LEFT JOIN.
      int64_t from = 0, to = g.rowCount;
      if (eqInner >= 0) {
        from = to = 0;
        const ZSqlValue& key = prev[eqOuter];
        if (key.type != kSqlNull) {
          // Finds the first sorted row whose key is not below the outer key, then walks over the
          // equal ones. For sorted keys 2, 5, 5, 9 and outer key 5 the search ends at lo = 1 and
          // the walk stops at 3, so rows 1 and 2 of the sorted list are the partners.
          int64_t lo = 0, hi = sortedCount;
          while (lo < hi) {
            int64_t mid = lo + (hi - lo) / 2;
            if (CompareValues(g.values[perm[mid] * cols + eqInner], key) < 0) lo = mid + 1;
            else hi = mid;
          }
          from = to = lo;
          while (to < sortedCount && CompareValues(g.values[perm[to] * cols + eqInner], key) == 0) ++to;
        }
      }
      for (int64_t i = from; ok && i < to; ++i) {
        int64_t r = eqInner >= 0 ? perm[i] : i;
        const ZSqlValue* row = g.values + r * cols;
        for (int32_t k = 0; k < cols; ++k) candidate[b + k] = row[k];
        // The complete ON list is tested even after the binary search, because the search used
        // just one of its equalities. The matched flag may be set only after this test, or a LEFT
        // JOIN would lose rows whose candidates all failed.
        if (!MatchOn(run, s, candidate)) continue;
        matched = true;
        ok = AppendJoined(&next, &nextCount, &nextCap, width, candidate, width, nullptr, 0);
      }
      // The candidate still holds the last row of s that was tried, so its columns must be cleared
      // before the unmatched left row is kept. The ON conditions are not tested on this row.
      if (ok && !matched && q.sources[s].joinKind == kSqlJoinLeft) {
        for (int32_t k = b; k < width; ++k) candidate[k].Clear();
        ok = AppendJoined(&next, &nextCount, &nextCap, width, candidate, width, nullptr, 0);
      }
    }
    (void)after;
    FreeValues(candidate, width);
    // Both arrays belong to the current source and are dropped before the next one, which may need
    // another size. Resetting them to null also keeps a later step without an equality from
    // freeing them twice.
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
    // An empty result leaves no block at all, so joined is null and joinedCount is 0. That is a
    // valid outcome and must not be taken for a failed allocation, for which reason the count is
    // tested first.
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

}  // namespace

// The scans feed this callback, and run->mode says what becomes of a row: 0 sends it on, 1 adds it
// to the accumulators, 2 buffers it and 3 adds it to the group table. Returning false ends the
// scan. When that happens for lack of room, overflow is set as well, so the caller can tell an
// error from a LIMIT that was reached.
bool ZSQLiteSQL::OnRow(int64_t rowid, const ZSqlValue* values, int32_t count, void* context) {
  ZSqlSelectRun* run = static_cast<ZSqlSelectRun*>(context);
  if (run->mode == 0) {
    if (run->limit >= 0 && run->delivered >= run->limit) return false;
    if (!MatchWhere(run, rowid, values, count)) return true;
    // OFFSET counts rows that passed WHERE, so this must follow MatchWhere. With LIMIT 2 OFFSET 1
    // the first matching row is skipped, the next two are delivered, and the test after the second
    // delivery stops the scan at once without reading on to another match.
    if (run->skipped < run->offset) {
      ++run->skipped;
      return true;
    }
    ZSqlValue out[kSqlMaxItems];
    BuildOutputRow(run, rowid, values, count, out);
    ++run->delivered;
    bool more = run->callback(rowid, out, run->outCount, run->context);
    if (run->limit >= 0 && run->delivered >= run->limit) return false;
    return more;
  }
  if (!MatchWhere(run, rowid, values, count)) return true;
  if (run->mode == 3) {
    if (!SqlGroupAddRow(run, rowid, values, count)) {
      run->overflow = 1;
      return false;
    }
    return true;
  }
  if (run->mode == 1) {
    ZSqlValue v;
    for (int32_t i = 0; i < run->accumulatorCount; ++i) {
      ZSqlAccumulator& a = run->accumulators[i];
      // COUNT(*) has no column to read and counts the row whatever it holds, so it takes no value.
      if (a.countStar) {
        a.AddRow();
        continue;
      }
      ColumnValue(run, rowid, values, count, a.position, &v);
      a.Add(v);
    }
    return true;
  }
  if (!GrowBuffer(run, run->bufCount + 1)) {
    run->overflow = 1;
    return false;
  }
  // The row is written into the slot after the last one, but counts only once bufCount is raised.
  // A row rejected against the threshold therefore needs no cleanup, as the next row overwrites
  // its slot. The early rejection requires topKeysOnly because the output values are not built
  // until after it.
  int64_t r = run->bufCount;
  run->bufRowids[r] = rowid;
  for (int32_t k = 0; k < run->keyCount; ++k) {
    ColumnValue(run, rowid, values, count, run->keyPosition[k], &run->bufKeys[r * run->keyCount + k]);
  }
  if (run->topThreshold >= 0 && run->topKeysOnly &&
      SqlCompareMixed(run, run->topKeys, run->topDesc, run->topKeyCount, r, run->topThreshold) >= 0) {
    return true;  // ranks after K kept rows (or ties with the last, read earlier): never delivered
  }
  if (run->outWidth) BuildOutputRow(run, rowid, values, count, &run->bufOutput[r * run->outWidth]);
  ++run->bufCount;
  // Cutting only when the buffer is well over topK spreads the cost of sorting over many rows. For
  // topK = 10 the first cut comes at 84 rows and leaves 10, so 74 more rows must be buffered
  // before the next one.
  if (run->topK > 0 && run->bufCount >= 2 * run->topK + 64 && !CutToTopK(run)) {
    run->overflow = 1;
    return false;
  }
  return true;
}

// Chooses the way to the rows: the joined set, a CTE, a rowid lookup, an index lookup or a full
// scan. The lookups only reduce the rows that reach OnRow, which still tests the whole WHERE
// clause, so each choice has to supply at least the rows that can match.
bool ZSQLiteSQL::ScanSources(ZSqlSelectRun* run) {
  if (run->sourceCount > 1) {
    // Joined rows have no rowid of their own, so they are numbered from 1 in join order.
    for (int64_t r = 0; r < run->joinedCount; ++r) {
      if (!OnRow(r + 1, run->joined + r * run->totalColumns, run->totalColumns, run)) break;
    }
    return true;
  }
  const char* table = run->query->sources[0].table.Data();
  if (run->cte[0]) return SqlScanCte(run->cte[0], OnRow, run);
  // Only a single AND group allows this shortcut: with an OR, rows with another rowid could
  // satisfy a different group and would be missed.
  if (run->groupCount == 1) {
    for (int32_t i = 0; i < run->conditionCount; ++i) {
      const ZSqlResolvedCondition& c = run->conditions[i];
      if (c.op == kSqlOpEq && c.kind == kSqlValInteger && c.position >= 0 && c.position == run->rowidColumn) {
        return run->db->LookupRowid(table, c.constant.integer, OnRow, run);
      }
    }
  }
  // An equality on a column with an index of its own narrows the candidates
  // (only with a single AND-group; every condition is still tested).
  for (int32_t i = 0; i < run->conditionCount && run->groupCount == 1; ++i) {
    const ZSqlResolvedCondition& c = run->conditions[i];
    if (c.op != kSqlOpEq) continue;
    // A comparison with another column has no fixed value to look up, so only integer, real and
    // text constants qualify.
    if (c.kind != kSqlValInteger && c.kind != kSqlValReal && c.kind != kSqlValText) continue;
    if (c.position < 0 || c.position >= run->columnCount[0]) continue;
    const char* column = run->columnNames[0][c.position].Data();
    for (int32_t e = 0; e < run->db->schemaCount; ++e) {
      const ZSqlSchemaEntry* entry = run->db->GetSchemaEntry(e);
      if (!entry || !SqlEquals(entry->type.Data(), "index") || !SqlEquals(entry->tbl_name.Data(), table)) continue;
      ZString names[4];
      // Asking for up to four names reveals whether the key has more than one column. An index on
      // (a, b) returns 2 and is passed over even if its first column is the one wanted.
      if (ParseIndexKeyColumns(entry->sql.Data(), names, 4) != 1) continue;
      if (!SqlEquals(names[0].Data(), column)) continue;
      return run->db->LookupIndex(entry->name.Data(), &c.constant, OnRow, run);
    }
    break;  // only the first equality is tried
  }
  return run->db->ScanTable(table, OnRow, run);
}

// Turns OFFSET and LIMIT into the half-open range from start to end. For n = 10, offset 2 and
// limit 5 it gives 2 to 7; with offset 8 it gives 8 to 10, as only two rows are left. A negative
// limit means no limit. Comparing limit with n - start, instead of adding it to start first,
// avoids overflow for a very large limit.
void SqlDeliverRange(int64_t n, int64_t offset, int64_t limit, int64_t* start, int64_t* end) {
  *start = offset > 0 ? offset : 0;
  if (*start >= n) {
    *start = *end = n;
    return;
  }
  *end = n;
  if (limit >= 0 && limit < n - *start) *end = *start + limit;
}

// Keeps, in list order, the first of each set of rows whose output rows are
// equal (NULL equals NULL). Sorting a copy of the list makes this n log n.
bool SqlDistinctRows(ZSqlSelectRun* run, int64_t* list, int64_t* n) {
  int64_t count = *n;
  if (count < 2) return true;
  const int32_t w = run->outWidth;
  const ZSqlValue* out = run->bufOutput;
  int64_t* order = static_cast<int64_t*>(ZAlloc(static_cast<size_t>(count) * sizeof(int64_t)));
  int64_t* scratch = static_cast<int64_t*>(ZAlloc(static_cast<size_t>(count) * sizeof(int64_t)));
  uint8_t* keep = static_cast<uint8_t*>(ZAlloc(static_cast<size_t>(count)));
  if (!order || !scratch || !keep) {
    if (order) ZFree(order);
    if (scratch) ZFree(scratch);
    if (keep) ZFree(keep);
    return false;
  }
  // Sort list positions (not rows) so that ties keep list order.
  for (int64_t i = 0; i < count; ++i) order[i] = i;
  // Equality is judged on the output values alone, so rows that differ only in a sort key still
  // count as duplicates.
  auto cmp = [&](int64_t a, int64_t b) {
    const ZSqlValue* ra = out + list[a] * w;
    const ZSqlValue* rb = out + list[b] * w;
    for (int32_t k = 0; k < w; ++k) {
      int32_t c = CompareKeyNullsFirst(ra[k], rb[k]);
      if (c) return c;
    }
    return 0;
  };
  SqlMergeSort(order, scratch, count, cmp);
  // Marks the first list position in each run of equal rows. For output rows A, B, A the sorted
  // positions are 0, 2, 1, which marks 0 and 1 and clears 2, leaving A, B. As order holds each
  // position once, keep is filled completely and needs no clearing beforehand.
  for (int64_t i = 0; i < count; ++i) keep[order[i]] = (i == 0 || cmp(order[i - 1], order[i]) != 0) ? 1 : 0;
  int64_t m = 0;
  for (int64_t i = 0; i < count; ++i) {
    // Compacting in place works because m never passes i, so no entry is overwritten before it has
    // been read.
    if (keep[i]) list[m++] = list[i];
  }
  *n = m;
  ZFree(order);
  ZFree(scratch);
  ZFree(keep);
  return true;
}

// Compares two buffered rows by a list that mixes sort columns and computed items. A reference >=
// 0 is an index into the keys of the row; a negative one is an output column, so -3 means column 3
// - 1 = 2. DESC flips the sign of the whole comparison, which moves NULLs from first to last.
int32_t SqlCompareMixed(const ZSqlSelectRun* run, const int32_t* keyList, const uint8_t* desc, int32_t keyCount,
                        int64_t a, int64_t b) {
  for (int32_t k = 0; k < keyCount; ++k) {
    int32_t ref = keyList[k];
    const ZSqlValue& va = ref >= 0 ? run->bufKeys[a * run->keyCount + ref] : run->bufOutput[a * run->outWidth + (-ref - 1)];
    const ZSqlValue& vb = ref >= 0 ? run->bufKeys[b * run->keyCount + ref] : run->bufOutput[b * run->outWidth + (-ref - 1)];
    int32_t c = CompareKeyNullsFirst(va, vb);
    if (c) return desc[k] ? -c : c;
  }
  return 0;
}

// An ORDER BY key: an alias stands for its expression; an alias of a computed
// item (a subquery, COALESCE, a window function) stands for the item's value.
// Returns a combined-row position (>= 0), -(item + 1) for an item's value,
// or kSqlNoKey.
int32_t SqlMapOrderKey(const ZSqlSelectRun* run, const ZString& key) {
  // Aliases are searched before columns, so an alias hides a column of the same name. The shift by
  // one in -(item + 1) keeps item 0 apart from position 0: item 0 becomes -1 and item 2 becomes
  // -3, the form SqlCompareMixed decodes.
  const ZSqlQuery& q = *run->query;
  for (int32_t a = 0; a < q.aliasCount; ++a) {
    if (!SqlEquals(q.aliases[a].name.Data(), key.Data())) continue;
    int32_t item = q.aliases[a].item;
    bool computed = q.aliases[a].expression.IsEmpty();
    if (item >= 0 && item < q.itemCount && q.items[item].hasFallback) computed = true;
    for (int32_t w = 0; w < q.windowCount; ++w) {
      if (q.windows[w].item == item) computed = true;
    }
    if (computed) return item >= 0 && item < run->outCount ? -(item + 1) : kSqlNoKey;
    int32_t pos = ZSQLiteSQL::ResolveColumn(run, q.aliases[a].expression);
    return pos >= 0 ? pos : kSqlNoKey;
  }
  int32_t pos = ZSQLiteSQL::ResolveColumn(run, key);
  return pos >= 0 ? pos : kSqlNoKey;
}

namespace {

// A callback that returns false ends delivery early, but the query still counts as successful.
bool Deliver(ZSqlSelectRun* run, const int64_t* list, int64_t n) {
  int64_t start, end;
  SqlDeliverRange(n, run->offset, run->limit, &start, &end);
  for (int64_t i = start; i < end; ++i) {
    int64_t r = list[i];
    if (!run->callback(run->bufRowids[r], run->bufOutput + r * run->outWidth, run->outCount, run->context)) break;
  }
  return true;
}

// Buffers the rows that pass WHERE with their sort keys and output values, removes duplicates,
// sorts row numbers instead of rows, and delivers the wanted range. It returns false if an ORDER
// BY name cannot be resolved or the buffer runs out of room.
bool SortingPath(ZSqlSelectRun* run) {
  const ZSqlQuery& q = *run->query;
  if (run->limit == 0) return true;
  int32_t keyList[kSqlMaxOrderBy];
  uint8_t desc[kSqlMaxOrderBy] = {};
  int32_t orderCount = 0;
  run->keyCount = 0;
  if (q.hasOrderBy) {
    for (int32_t k = 0; k < q.orderByCount; ++k) {
      int32_t ref = SqlMapOrderKey(run, q.orderBy[k]);
      if (ref == kSqlNoKey) return false;
      // Only real columns need a place in the key matrix; a computed item is sorted by the output
      // value that is buffered anyway. Ordering by a column and then by computed item 1 gives
      // keyList 0, -2 and a keyCount of 1.
      if (ref >= 0) {
        run->keyPosition[run->keyCount] = ref;
        keyList[k] = run->keyCount++;
      } else {
        keyList[k] = ref;
      }
      desc[k] = q.orderDesc[k];
    }
    orderCount = q.orderByCount;
  }
  run->outWidth = run->outCount;
  run->mode = 2;
  // ORDER BY with LIMIT needs only the first OFFSET + LIMIT rows in order.
  const int64_t wanted = (run->offset > 0 ? run->offset : 0) + run->limit;
  // DISTINCT rules this out because duplicates are removed only after the scan: copies of one row
  // could fill the top list and push out other rows that belong in the result. A negative limit
  // means unlimited, hence the test for > 0.
  if (!q.distinct && orderCount > 0 && run->limit > 0 && wanted <= kSqlMaxTopK) {
    run->topK = wanted;
    run->topKeyCount = orderCount;
    run->topKeysOnly = 1;
    for (int32_t k = 0; k < orderCount; ++k) {
      run->topKeys[k] = keyList[k];
      run->topDesc[k] = desc[k];
      if (keyList[k] < 0) run->topKeysOnly = 0;
    }
  }
  if (!ZSQLiteSQL::ScanSources(run) || run->overflow) return false;
  int64_t n = run->bufCount;
  if (n == 0) return true;
  int64_t* list = static_cast<int64_t*>(ZAlloc(static_cast<size_t>(n) * sizeof(int64_t)));
  int64_t* scratch = static_cast<int64_t*>(ZAlloc(static_cast<size_t>(n) * sizeof(int64_t)));
  bool ok = list && scratch;
  if (ok) {
    for (int64_t i = 0; i < n; ++i) list[i] = i;
    // Duplicates go before the sort, while the list is still in scan order, so the first row read
    // of each set is kept and its sort keys decide where it lands. This also lowers n for the sort
    // and the delivery.
    if (q.distinct) ok = SqlDistinctRows(run, list, &n);
  }
  if (ok && orderCount > 0) {
    SqlMergeSort(list, scratch, n, [&](int64_t a, int64_t b) {
      return SqlCompareMixed(run, keyList, desc, orderCount, a, b);
    });
  }
  if (ok) Deliver(run, list, n);
  if (list) ZFree(list);
  if (scratch) ZFree(scratch);
  return ok;
}

// A NULL aggregate fails whatever the operator is, as a comparison with NULL is not true in SQL.
// Two integers are compared as integers, because a double cannot hold every integer beyond 2^53
// and neighbouring values could look equal.
bool HavingHolds(const ZSqlQuery& q, const ZSqlValue& v) {
  if (v.type == kSqlNull) return false;
  ZSqlOp op = SqlOpFromText(q.havingOp);
  if (q.havingValueKind == kSqlValText) {
    ZString text;
    v.ToText(text);
    return CompareTextOp(text.Data(), op, q.havingText.Data());
  }
  if (q.havingValueKind == kSqlValInteger && v.type == kSqlInteger) return CompareInt64Op(v.integer, op, q.havingInteger);
  double d = v.type == kSqlReal ? v.real : (v.type == kSqlInteger ? static_cast<double>(v.integer) : 0);
  double constant = q.havingValueKind == kSqlValInteger ? static_cast<double>(q.havingInteger) : q.havingReal;
  return CompareDoubleOp(d, op, constant);
}

// GROUP BY without DISTINCT aggregates: groups are accumulated while the rows
// stream, then ordered by their keys as the buffered way orders them.
bool HashedGroups(ZSqlSelectRun* run, const int32_t* orderPlace, const uint8_t* desc) {
  const ZSqlQuery& q = *run->query;
  ZSqlGroupTable* t = new (std::nothrow) ZSqlGroupTable();
  if (!t) return false;
  t->keyCount = run->keyCount;
  t->width = run->outCount;
  for (int32_t c = 0; c < run->outCount; ++c) {
    // The HAVING aggregate is computed as an extra last column that SetUp appended after the
    // visible results. It takes its kind from the HAVING clause, and the columns before it from
    // the select list.
    bool hidden = c >= q.resultCount;
    t->kinds[c] = hidden ? q.havingKind : q.results[c].aggregate;
    t->countStar[c] = hidden ? q.havingCountStar : q.results[c].countStar;
  }
  run->groups = t;
  run->mode = 3;
  bool ok = ZSQLiteSQL::ScanSources(run) && !run->overflow;
  const int64_t n = t->count;
  int64_t* perm = n > 0 ? static_cast<int64_t*>(ZAlloc(static_cast<size_t>(n) * sizeof(int64_t))) : nullptr;
  int64_t* scratch = n > 0 ? static_cast<int64_t*>(ZAlloc(static_cast<size_t>(n) * sizeof(int64_t))) : nullptr;
  if (n > 0 && (!perm || !scratch)) ok = false;
  if (ok && n > 0) {
    for (int64_t i = 0; i < n; ++i) perm[i] = i;
    // Sorting by the group keys first gives the output a fixed order when there is no ORDER BY,
    // and settles the order of groups that tie in the later sort.
    MergeSortRows(perm, scratch, n, t->keys, t->keyCount, nullptr);
    int64_t kept = 0;
    for (int64_t i = 0; i < n; ++i) {
      if (q.hasHaving) {
        ZSqlValue v;
        SqlGroupResult(t, perm[i], run->outCount - 1, &v);
        if (!HavingHolds(q, v)) continue;
      }
      perm[kept++] = perm[i];
    }
    if (q.hasOrderBy && kept > 1) {
      SqlMergeSort(perm, scratch, kept, [&](int64_t a, int64_t b) {
        // Each ORDER BY column was matched to a group key by GroupedPath, and orderPlace holds its
        // index among them. With GROUP BY a, b ORDER BY b the array is just 1.
        const ZSqlValue* ka = t->keys + a * t->keyCount;
        const ZSqlValue* kb = t->keys + b * t->keyCount;
        for (int32_t k = 0; k < q.orderByCount; ++k) {
          int32_t c = CompareKeyNullsFirst(ka[orderPlace[k]], kb[orderPlace[k]]);
          if (c) return desc[k] ? -c : c;
        }
        return 0;
      });
    }
    int64_t start, end;
    SqlDeliverRange(kept, run->offset, run->limit, &start, &end);
    const int32_t visible = q.hasHaving ? run->outCount - 1 : run->outCount;
    ZSqlValue row[kSqlMaxItems];
    for (int64_t i = start; i < end; ++i) {
      for (int32_t c = 0; c < visible; ++c) SqlGroupResult(t, perm[i], c, &row[c]);
      if (!run->callback(0, row, visible, run->context)) break;
    }
  }
  if (perm) ZFree(perm);
  if (scratch) ZFree(scratch);
  // The table belongs to this function and the run only borrows it during the scan, so the pointer
  // is cleared before the table is deleted.
  run->groups = nullptr;
  delete t;
  return ok;
}

// Groups may be ordered only by columns that are also group keys; a computed alias or another
// column makes the query fail before a row is read. Queries without DISTINCT aggregates go on to
// HashedGroups. The rest of this function buffers the rows, because a DISTINCT aggregate has to
// see the single values of its group.
bool GroupedPath(ZSqlSelectRun* run, const int32_t* groupPos) {
  const ZSqlQuery& q = *run->query;
  int32_t orderPlace[kSqlMaxOrderBy];
  uint8_t desc[kSqlMaxOrderBy] = {};
  for (int32_t k = 0; k < q.orderByCount && q.hasOrderBy; ++k) {
    int32_t pos = SqlMapOrderKey(run, q.orderBy[k]);
    orderPlace[k] = -1;
    for (int32_t g = 0; g < q.groupByCount && pos >= 0; ++g) {
      if (groupPos[g] == pos) {
        orderPlace[k] = g;
        break;
      }
    }
    if (orderPlace[k] < 0) return false;
    desc[k] = q.orderDesc[k];
  }
  if (run->limit == 0) return true;
  run->keyCount = q.groupByCount;
  for (int32_t g = 0; g < q.groupByCount; ++g) run->keyPosition[g] = groupPos[g];
  if (!q.hasDistinctAggregate) return HashedGroups(run, orderPlace, desc);
  // The buffered output columns hold the arguments of the aggregates, not results; AggregateRange
  // works those out for each group after the sort.
  run->outWidth = run->outCount;
  run->mode = 2;
  if (!ZSQLiteSQL::ScanSources(run) || run->overflow) return false;
  const int64_t n = run->bufCount;
  if (n == 0) return true;
  int64_t* perm = static_cast<int64_t*>(ZAlloc(static_cast<size_t>(n) * sizeof(int64_t)));
  int64_t* scratch = static_cast<int64_t*>(ZAlloc(static_cast<size_t>(n) * sizeof(int64_t)));
  // One entry more than there are rows, since n rows can form n groups and the end of the last
  // group is stored too.
  int64_t* groupStart = static_cast<int64_t*>(ZAlloc(static_cast<size_t>(n + 1) * sizeof(int64_t)));
  int64_t* groups = static_cast<int64_t*>(ZAlloc(static_cast<size_t>(n) * sizeof(int64_t)));
  bool ok = perm && scratch && groupStart && groups;
  int64_t groupCount = 0;
  if (ok) {
    for (int64_t i = 0; i < n; ++i) perm[i] = i;
    MergeSortRows(perm, scratch, n, run->bufKeys, run->keyCount, nullptr);
    // After sorting, equal keys are neighbours, so a group starts wherever the key differs from
    // the row before. Keys A, A, B give groupStart 0, 2, 3 and two groups, and group g covers the
    // sorted rows from groupStart[g] up to but not including groupStart[g + 1].
    for (int64_t i = 0; i < n; ++i) {
      if (i == 0 || CompareRowKeys(run->bufKeys, run->keyCount, nullptr, perm[i - 1], perm[i]) != 0) {
        groupStart[groupCount++] = i;
      }
    }
    groupStart[groupCount] = n;
    int64_t kept = 0;
    for (int64_t g = 0; g < groupCount; ++g) {
      if (q.hasHaving) {
        ZSqlValue v;
        ZSQLiteSQL::AggregateRange(&v, run->bufOutput, perm, groupStart[g], groupStart[g + 1], run->outWidth,
                                   run->outCount - 1, q.havingKind, q.havingCountStar != 0, false);
        if (!HavingHolds(q, v)) continue;
      }
      groups[kept++] = g;
    }
    if (q.hasOrderBy && kept > 1) {
      SqlMergeSort(groups, scratch, kept, [&](int64_t a, int64_t b) {
        // The first row of a group can stand for the whole group, as its rows have equal keys.
        const ZSqlValue* ka = run->bufKeys + perm[groupStart[a]] * run->keyCount;
        const ZSqlValue* kb = run->bufKeys + perm[groupStart[b]] * run->keyCount;
        for (int32_t k = 0; k < q.orderByCount; ++k) {
          int32_t c = CompareKeyNullsFirst(ka[orderPlace[k]], kb[orderPlace[k]]);
          if (c) return desc[k] ? -c : c;
        }
        return 0;
      });
    }
    int64_t start, end;
    SqlDeliverRange(kept, run->offset, run->limit, &start, &end);
    // The hidden HAVING column was needed only for the filter and is left out of the delivered
    // row.
    const int32_t visible = q.hasHaving ? run->outCount - 1 : run->outCount;
    ZSqlValue row[kSqlMaxItems];
    for (int64_t i = start; i < end; ++i) {
      int64_t g = groups[i];
      for (int32_t c = 0; c < visible; ++c) {
        const ZSqlResultColumn& r = q.results[c];
        ZSQLiteSQL::AggregateRange(&row[c], run->bufOutput, perm, groupStart[g], groupStart[g + 1], run->outWidth, c,
                                   r.aggregate, r.countStar != 0, r.distinct != 0);
      }
      if (!run->callback(0, row, visible, run->context)) break;
    }
  }
  if (perm) ZFree(perm);
  if (scratch) ZFree(scratch);
  if (groupStart) ZFree(groupStart);
  if (groups) ZFree(groups);
  return ok;
}

// Resolves every name of the query to a position before rows are read. Sources come first, because
// ResolveColumn depends on the column names and bases filled in by that loop. For a grouped query
// groupPos receives the positions of the keys. It returns false on an unknown name or when a fixed
// array would overflow.
bool SetUp(ZSqlSelectRun* run, int32_t* groupPos) {
  const ZSqlQuery& q = *run->query;
  ZSQLite* db = run->db;
  run->sourceCount = q.sourceCount;
  int32_t total = 0;
  for (int32_t s = 0; s < q.sourceCount; ++s) {
    int32_t rowidColumn = -1;
    int32_t n = 0;
    // A CTE is looked up before the schema, so it hides a table of the same name. It has no rowid
    // column, and rowidColumn stays -1 for it.
    if (const ZSqlCteTable* cte = SqlFindCte(db, q.sources[s].table.Data())) {
      run->cte[s] = cte;
      n = cte->columnCount;
      for (int32_t k = 0; k < n && k < kSqlMaxColumns; ++k) run->columnNames[s][k] = cte->columns[k];
    } else {
      ZSqlSchemaEntry* entry = db->FindSchemaEntry(q.sources[s].table.Data());
      if (!entry || !SqlEquals(entry->type.Data(), "table")) return false;
      n = ZSQLiteSQL::ParseTableColumns(entry->sql.Data(), run->columnNames[s], kSqlMaxColumns, &rowidColumn);
    }
    if (n < 1 || total + n > kSqlMaxColumns) return false;
    run->columnCount[s] = n;
    run->rowidColumnOf[s] = rowidColumn;
    // The base is the number of columns in the sources before this one: sources with 2, 3 and 4
    // columns get bases 0, 2 and 5, and a total of 9.
    run->base[s] = total;
    total += n;
  }
  run->totalColumns = total;
  // With a single source the rowid comes with each scanned row, so ColumnValue has to know its
  // column. In a join CollectJoinSource has already stored it as an ordinary value, and -1 turns
  // the special case off.
  run->rowidColumn = q.sourceCount == 1 ? run->rowidColumnOf[0] : -1;

  for (int32_t i = 0; i < kSqlMaxItems; ++i) {
    run->fallback[i] = 0;
    run->fallbackPosition[i] = -1;
  }
  if (q.hasGroupBy) {
    for (int32_t g = 0; g < q.groupByCount; ++g) {
      groupPos[g] = ZSQLiteSQL::ResolveColumn(run, q.groupBy[g]);
      if (groupPos[g] < 0) return false;
    }
    for (int32_t c = 0; c < q.resultCount; ++c) {
      const ZSqlResultColumn& r = q.results[c];
      if (r.aggregate && r.countStar) {
        run->outPosition[c] = -1;
        continue;
      }
      int32_t pos = ZSQLiteSQL::ResolveColumn(run, r.expression);
      if (pos < 0) return false;
      // A plain column in a grouped select must be one of the group keys; any other column could
      // differ within the group, so the query is refused.
      if (!r.aggregate) {
        bool isKey = false;
        for (int32_t g = 0; g < q.groupByCount; ++g) isKey = isKey || groupPos[g] == pos;
        if (!isKey) return false;
      }
      run->outPosition[c] = pos;
    }
    run->outCount = q.resultCount;
    if (q.hasHaving) {
      // The HAVING aggregate takes one more output slot, which must still fit in the arrays of the
      // run. Its position stays -1 for COUNT(*), which reads no column.
      if (run->outCount >= kSqlMaxItems) return false;
      int32_t pos = -1;
      if (!q.havingCountStar) {
        pos = ZSQLiteSQL::ResolveColumn(run, q.havingColumn);
        if (pos < 0) return false;
      }
      run->outPosition[run->outCount++] = pos;
    }
  } else if (q.hasAggregate) {
    for (int32_t a = 0; a < q.aggregateCount; ++a) {
      const ZSqlAggregateSpec& spec = q.aggregates[a];
      int32_t pos = -1;
      if (!spec.countStar) {
        pos = ZSQLiteSQL::ResolveColumn(run, spec.column);
        if (pos < 0) return false;
      }
      run->outPosition[a] = pos;
    }
    run->outCount = q.aggregateCount;
  } else if (q.selectStar) {
    if (total > kSqlMaxItems) return false;
    for (int32_t p = 0; p < total; ++p) run->outPosition[p] = p;
    run->outCount = total;
  } else {
    for (int32_t i = 0; i < q.itemCount; ++i) {
      const ZSqlSelectItem& item = q.items[i];
      // An item without a column keeps -1, reads as NULL and then gets its fallback, if it has
      // one. A column name that cannot be resolved is an error instead.
      int32_t pos = -1;
      if (!item.column.IsEmpty()) {
        pos = ZSQLiteSQL::ResolveColumn(run, item.column);
        if (pos < 0) return false;
      }
      run->outPosition[i] = pos;
      run->fallback[i] = item.hasFallback;
      run->fallbackValue[i] = item.fallbackValue;
      if (item.hasFallback && !item.fallbackColumn.IsEmpty()) {
        run->fallbackPosition[i] = ZSQLiteSQL::ResolveColumn(run, item.fallbackColumn);
        if (run->fallbackPosition[i] < 0) return false;
      }
    }
    run->outCount = q.itemCount;
  }
  if (!ZSQLiteSQL::ResolveWhere(run, q, ZSQLiteSQL::ResolveColumn)) return false;
  if (q.sourceCount > 1) {
    for (int32_t i = 0; i < q.onTotal; ++i) {
      const ZSqlOnCondition& s = q.on[i];
      ZSqlResolvedCondition& d = run->on[i];
      // ON names are looked up among all sources, as all of them are known by now. Each condition
      // keeps the index it has in the query, because MatchOn finds the conditions of a source
      // through firstOn and onCount.
      d.position = ZSQLiteSQL::ResolveColumn(run, s.left);
      if (d.position < 0) return false;
      d.kind = s.kind;
      d.op = SqlOpFromText(s.op);
      if (s.kind == kSqlValColumn) {
        d.rightPosition = ZSQLiteSQL::ResolveColumn(run, s.right);
        if (d.rightPosition < 0) return false;
      } else if (s.kind == kSqlValInteger) {
        d.constant = ZSqlValue::Integer(s.integer);
      } else if (s.kind == kSqlValReal) {
        d.constant = ZSqlValue::Real(s.real);
      } else {
        d.constant = ZSqlValue::Text(s.text.Data(), s.text.Length());
      }
    }
  }
  run->limit = q.limit;
  run->offset = q.offset;
  return true;
}

}  // namespace

// Returns true also when no row matched or the callback ended the delivery; false means that the
// query could not be resolved or ran out of room. The run borrows the query and frees its memory
// at the end, so the row passed to the callback must be copied if it is needed after the callback
// returns.
bool ZSQLiteSQL::RunSelect(const ZSqlQuery& q, ZSQLite* db, ZSqlRowCallback callback, void* context) {
  if (!db || !callback) return false;
  ZSqlSelectRun* run = nullptr;
  ZSqlSelectRun::Create(&run);
  if (!run) return false;
  run->db = db;
  run->query = &q;
  run->callback = callback;
  run->context = context;
  int32_t groupPos[kSqlMaxGroupBy] = {};
  bool ok = SetUp(run, groupPos);
  if (ok && q.sourceCount > 1) ok = BuildJoins(run);
  if (ok) {
    // The order of these tests matters. A grouped query may contain aggregates as well and has to
    // be caught first, and a DISTINCT aggregate must not reach the plain accumulators further
    // down.
    if (q.hasGroupBy) {
      ok = GroupedPath(run, groupPos);
    } else if (q.hasAggregate && q.hasDistinctAggregate) {
      ok = SqlDistinctAggregatePath(run);
    } else if (q.hasWindow) {
      ok = SqlWindowPath(run);
    } else if (q.hasAggregate || (!q.hasOrderBy && !q.distinct)) {
      if (q.hasAggregate) {
        run->mode = 1;
        run->accumulatorCount = q.aggregateCount;
        for (int32_t a = 0; a < q.aggregateCount; ++a) {
          run->accumulators[a].Reset(q.aggregates[a].kind, q.aggregates[a].countStar != 0, run->outPosition[a]);
        }
        ok = ScanSources(run);
        // A query with plain aggregates has a single result row, delivered even when nothing
        // matched. An OFFSET of 1 or more skips that row, and LIMIT 0 suppresses it.
        if (ok && run->limit != 0 && run->offset <= 0) {
          ZSqlValue row[kSqlMaxAggregates];
          for (int32_t a = 0; a < q.aggregateCount; ++a) run->accumulators[a].Result(&row[a]);
          callback(0, row, q.aggregateCount, context);
        }
      } else if (run->limit != 0) {
        run->mode = 0;
        ok = ScanSources(run);
      }
    } else {
      ok = SortingPath(run);
    }
  }
  ZSqlSelectRun::Destroy(run);
  return ok;
}

}  // namespace zulvar
