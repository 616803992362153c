// Running a parsed SELECT: sources and names, the access path, the per-row
// work, the row buffer and the choice of path. Joins are in ZSqlJoin.cpp,
// the sorting and grouped paths in ZSqlSelectPaths.cpp, aggregates and the
// window path in ZSqlAggregate.cpp.
#include "ZClasses/SQLite/Sql/ZSqlSelectRun.h"
#include "ZClasses/SQLite/Sql/ZSqlTableRules.h"
#include "ZClasses/SQLite/Sql/ZSqlGenerated.h"

#include <atomic>
#include <cstring>
#include <new>

#include "ZClasses/Core/ZAlloc.h"
#include "ZClasses/SQLite/Storage/ZSQLite.h"
#include "ZClasses/SQLite/Storage/ZSqlSchemaCache.h"
#include "ZClasses/SQLite/Sql/ZSQLiteSQL.h"
#include "ZClasses/SQLite/Sql/ZSqlCollectors.h"
#include "ZClasses/SQLite/Sql/ZSqlCompare.h"
#include "ZClasses/SQLite/Sql/ZSqlCteScope.h"
#include "ZClasses/SQLite/Sql/ZSqlGroupHash.h"
#include "ZClasses/SQLite/Sql/ZSqlSortedRows.h"
#include "ZClasses/SQLite/Storage/ZSqlSchemaText.h"
#include "ZClasses/SQLite/Storage/ZSqlTextUtil.h"

namespace zulvar {

namespace {

// The most bytes of rows a running top list held (process-wide).
std::atomic<int64_t> gTopListHighest{0};

void NoteTopListBytes(int64_t bytes) {
  int64_t seen = gTopListHighest.load(std::memory_order_relaxed);
  while (bytes > seen && !gTopListHighest.compare_exchange_weak(seen, bytes, std::memory_order_relaxed)) {
  }
}

}  // namespace

ZSqlValue* NewValues(int64_t count) {
  if (count <= 0 || count > kSqlMaxMatrixValues * 2) return nullptr;
  void* block = ZAlloc(static_cast<size_t>(count) * sizeof(ZSqlValue));
  if (!block) return nullptr;
  ZSqlValue* v = static_cast<ZSqlValue*>(block);
  for (int64_t i = 0; i < count; ++i) new (&v[i]) ZSqlValue();
  return v;
}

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

int32_t ZSqlSelectRun::RowidEquality(const ZSqlSelectRun* run) {
  for (int32_t i = 0; run->groupCount == 1 && i < run->conditionCount; ++i) {
    const ZSqlResolvedCondition& c = run->conditions[i];
    if (c.op == kSqlOpEq && c.function == kSqlFuncNone && !c.hasModulo && c.kind == kSqlValInteger &&
        c.position >= 0 && c.position == run->rowidColumn) {
      return i;
    }
  }
  return -1;
}

void ZSqlSelectRun::Destroy(ZSqlSelectRun* run) {
  if (!run) return;
  SqlRunFreeBuffer(run);
  FreeValues(run->joined, run->joinedCount * run->totalColumns);
  run->~ZSqlSelectRun();
  ZFree(run);
}

int64_t SqlTopListHighestBytes() { return gTopListHighest.load(); }
void SqlResetTopListHighest() { gTopListHighest.store(0); }

void SqlRunFreeBuffer(ZSqlSelectRun* run) {
  FreeValues(run->bufKeys, run->bufCapacity * run->keyCount);
  FreeValues(run->bufOutput, run->bufCapacity * run->outWidth);
  if (run->bufRowids) ZFree(run->bufRowids);
  run->bufKeys = run->bufOutput = nullptr;
  run->bufRowids = nullptr;
  run->bufCapacity = run->bufCount = 0;
}

bool SqlNoSuchColumn(ZSqlSelectRun* run, const ZSqlColumnRef& name) {
  int32_t sources = 0;
  for (int32_t s = 0; !name.Qualified() && s < run->sourceCount; ++s) {
    for (int32_t k = 0; k < run->columnCount[s]; ++k) {
      if (SqlEquals(run->columnNames[s][k].Data(), name.name.Data())) {
        ++sources;
        break;
      }
    }
  }
  ZString why(sources > 1 ? "ambiguous column name: " : "no such column: ");
  why.Append(name.Text());
  // A table may declare more columns than are read here.
  for (int32_t s = 0; sources == 0 && run->query != nullptr && s < run->sourceCount; ++s) {
    const int32_t declared = run->cte[s] ? 0 : SqlColumnsPastRead(run->db, run->query->sources[s].table.Data());
    if (declared == 0) continue;
    ZString note;
    note.Format(" (table %s has %d columns; this engine reads the first %d)", run->query->sources[s].table.Data(),
                static_cast<int>(declared), static_cast<int>(kSqlMaxColumns));
    why.Append(note);
    break;
  }
  run->db->SetLastError(why);
  return false;
}

void SqlSetAffinity(ZSqlSelectRun* run, int32_t base, const char* createSql) {
  ZSqlTableDef* def = new (std::nothrow) ZSqlTableDef();
  if (def && SchemaTableDef(run->db, createSql, def)) {
    for (int32_t k = 0; k < def->columnCount && base + k < kSqlMaxColumns; ++k) {
      run->numeric[base + k] = SqlTypeIsNumeric(def->columns[k].type.Data()) ? 1 : 0;
      run->textAffinity[base + k] = SqlTypeAffinity(def->columns[k].type.Data()) == kSqlAffText ? 1 : 0;
      run->collation[base + k] = def->columns[k].collation;
    }
  }
  delete def;
}

// ---- names

int32_t ZSQLiteSQL::ResolveColumn(const ZSqlSelectRun* run, const ZSqlColumnRef& name) {
  const char* text = name.name.Data();
  if (name.Qualified()) {
    const ZString& qualifier = name.table;
    const char* column = text;
    int32_t source = -1;
    for (int32_t s = 0; s < run->sourceCount && source < 0; ++s) {
      const ZSqlSource& src = run->query->sources[s];
      // A table with an alias is known by the alias alone: inside
      // "FROM t AS x", t.b names an outer t (which a subquery here cannot
      // see), not x.b.
      if (!src.alias.IsEmpty() ? SqlEquals(src.alias.Data(), qualifier.Data())
                               : SqlEquals(src.table.Data(), qualifier.Data())) {
        source = s;
      }
    }
    if (source < 0) return -1;
    for (int32_t k = 0; k < run->columnCount[source]; ++k) {
      if (SqlEquals(run->columnNames[source][k].Data(), column)) return run->base[source] + k;
    }
    return -1;
  }
  // An unqualified name must name a column of exactly one source.
  int32_t found = -1;
  for (int32_t s = 0; s < run->sourceCount; ++s) {
    for (int32_t k = 0; k < run->columnCount[s]; ++k) {
      if (SqlEquals(run->columnNames[s][k].Data(), text)) {
        if (found >= 0) return -1;
        found = run->base[s] + k;
        break;
      }
    }
  }
  return found;
}

void ZSQLiteSQL::ColumnValue(const ZSqlSelectRun* run, int64_t rowid, const ZSqlValue* values, int32_t count,
                             int32_t position, ZSqlValue* out) {
  if (position >= 0 && position == run->rowidColumn) {
    *out = ZSqlValue::Integer(rowid);
  } else if (position < 0 || position >= count) {
    out->Clear();
  } else {
    *out = values[position];
  }
}

namespace {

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
  int64_t count = run->bufCount;
  SqlRunFreeBuffer(run);
  run->bufRowids = rowids;
  run->bufKeys = keys;
  run->bufOutput = out;
  run->bufCapacity = cap;
  run->bufCount = count;
  return true;
}

// What one buffered row holds: its slots and the bytes of its values.
int64_t BufferedRowBytes(const ZSqlSelectRun* run, int64_t r) {
  int64_t bytes = static_cast<int64_t>(sizeof(int64_t) + sizeof(ZSqlValue) * (run->keyCount + run->outWidth));
  for (int32_t k = 0; k < run->keyCount; ++k) bytes += run->bufKeys[r * run->keyCount + k].bytes.Size();
  for (int32_t k = 0; k < run->outWidth; ++k) bytes += run->bufOutput[r * run->outWidth + k].bytes.Size();
  return bytes;
}

// Cuts the buffer back to its best topK rows in ORDER BY order. The rows kept
// were read before every later row, so a final stable sort still puts equal
// rows in scan order.
bool CutToTopK(ZSqlSelectRun* run) {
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
    run->topThreshold = keep == run->topK ? keep - 1 : -1;
    run->bufBytes = 0;
    for (int64_t i = 0; i < keep; ++i) run->bufBytes += BufferedRowBytes(run, i);
  } else {
    if (rowids) ZFree(rowids);
    FreeValues(keys, cap * run->keyCount);
    FreeValues(out, cap * run->outWidth);
  }
  if (perm) ZFree(perm);
  if (scratch) ZFree(scratch);
  return ok;
}

// CompareKeyNullsFirst, with two REALs (neither a NaN) or two INTEGERs, the
// usual sort keys, compared in place.
inline int32_t CompareSortKeys(const ZSqlValue& a, const ZSqlValue& b, int8_t collation) {
  if (a.type == kSqlReal && b.type == kSqlReal && a.real == a.real && b.real == b.real)
    return a.real < b.real ? -1 : (a.real > b.real ? 1 : 0);
  if (a.type == kSqlInteger && b.type == kSqlInteger) return a.integer < b.integer ? -1 : (a.integer > b.integer ? 1 : 0);
  return CompareKeyNullsFirst(a, b, collation);
}

// ORDER BY with LIMIT, once the running top list is full: whether the row
// ranks before the last kept row, its keys read in place (most rows do not,
// and are dropped without being copied).
// `kept` is that row's keys. Inlined into both callers: the list's test
// runs on every row of the scan.
__attribute__((always_inline)) inline bool RanksBeforeThreshold(const ZSqlSelectRun* run, const ZSqlValue* kept, int64_t rowid, const ZSqlValue* values,
                          int32_t count) {
  for (int32_t k = 0; k < run->topKeyCount; ++k) {
    const int32_t key = run->topKeys[k];
    const int32_t pos = run->keyPosition[key];
    int32_t c;
    if (pos >= 0 && pos < count && pos != run->rowidColumn) {
      c = CompareSortKeys(values[pos], kept[key], run->orderCollation[k]);
    } else {
      ZSqlValue computed;
      ZSQLiteSQL::ColumnValue(run, rowid, values, count, pos, &computed);
      c = CompareKeyNullsFirst(computed, kept[key], run->orderCollation[k]);
    }
    if (c != 0) return (run->topDesc[k] ? -c : c) < 0;
  }
  return false;
}

// Mode 4: the row's keys and output row go to the sorter, led by its sort
// values.
bool SortRow(ZSqlSelectRun* run, int64_t rowid, const ZSqlValue* values, int32_t count) {
  // A top list handed over: a row that does not rank before its last kept
  // row cannot reach the result.
  if (run->sortThreshold && !RanksBeforeThreshold(run, run->sortThreshold, rowid, values, count)) return true;
  if (run->sortRowLimit && run->sorted->Count() >= kSqlMaxBufferedRows) {
    run->overflow = 1;
    return false;
  }
  ZSqlValue* row = run->sortScratch;
  ZSqlValue* out = row + run->keyCount;
  for (int32_t k = 0; k < run->keyCount; ++k) {
    ZSQLiteSQL::ColumnValue(run, rowid, values, count, run->keyPosition[k], &row[k]);
  }
  BuildOutputRow(run, rowid, values, count, out);
  ZSqlValue* sortValues = out + run->outCount;
  for (int32_t k = 0; k < run->sortCount; ++k) {
    const int32_t ref = run->sortRef[k];
    sortValues[k] = ref >= 0 ? row[ref] : out[-ref - 1];
  }
  if (!run->sorted->Add(sortValues, rowid, row, run->keyCount + run->outCount)) {
    run->failed = 1;
    return false;
  }
  return true;
}


// The top list grown past the sort bound: its rows go to a sorter (the
// buffer's order keeps equal rows in scan order: the kept rows were read
// before the later ones, and a cut sorts stably), and the walk goes on in
// mode 4, adding every later row that can still reach the result there.
// SqlSortingPath delivers from it.
bool HandTopListToSorter(ZSqlSelectRun* run) {
  ZSqlRowOrder order;
  order.count = run->topKeyCount;
  for (int32_t k = 0; k < run->topKeyCount; ++k) {
    order.collation[k] = run->orderCollation[k];
    order.desc[k] = run->topDesc[k];
  }
  run->sorted = new (std::nothrow) ZSqlSortedRows(order);
  run->sortScratch = NewValues(kSqlSortScratch);
  if (!run->sorted || !run->sortScratch) return false;
  run->sortCount = run->topKeyCount;
  for (int32_t k = 0; k < run->topKeyCount; ++k) run->sortRef[k] = run->topKeys[k];
  run->sortRowLimit = 1;
  // The last of a full list's kept rows still bounds what can reach the
  // result: the sorter takes only rows that rank before it (without the
  // copy, every row; the answer is the same).
  if (run->topThreshold >= 0 && run->topKeysOnly && run->keyCount > 0) {
    run->sortThreshold = NewValues(run->keyCount);
    for (int32_t k = 0; run->sortThreshold && k < run->keyCount; ++k)
      run->sortThreshold[k] = run->bufKeys[run->topThreshold * run->keyCount + k];
  }
  ZSqlValue* row = run->sortScratch;
  ZSqlValue* out = row + run->keyCount;
  ZSqlValue* sortValues = out + run->outCount;
  for (int64_t r = 0; r < run->bufCount; ++r) {
    for (int32_t k = 0; k < run->keyCount; ++k) row[k].MoveAssign(run->bufKeys[r * run->keyCount + k]);
    for (int32_t k = 0; k < run->outCount; ++k) out[k].MoveAssign(run->bufOutput[r * run->outWidth + k]);
    for (int32_t k = 0; k < run->sortCount; ++k) {
      const int32_t ref = run->sortRef[k];
      sortValues[k] = ref >= 0 ? row[ref] : out[-ref - 1];
    }
    if (!run->sorted->Add(sortValues, run->bufRowids[r], row, run->keyCount + run->outCount)) return false;
  }
  SqlRunFreeBuffer(run);
  run->bufBytes = 0;
  run->topThreshold = -1;
  run->mode = 4;
  return true;
}
}  // namespace

bool ZSQLiteSQL::OnRow(int64_t rowid, const ZSqlValue* values, int32_t count, void* context) {
  ZSqlSelectRun* run = static_cast<ZSqlSelectRun*>(context);
  if (run->mode == 0) {
    if (run->limit >= 0 && run->delivered >= run->limit) return false;
    if (!MatchWhere(run, rowid, values, count)) return true;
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
      // A table past its byte bound stops the walk; the grouped path then
      // groups through the sorter instead.
      if (!run->groups->tooBig) run->overflow = 1;
      return false;
    }
    return true;
  }
  if (run->mode == 4) return SortRow(run, rowid, values, count);
  if (run->mode == 1) {
    ZSqlValue v;
    for (int32_t i = 0; i < run->accumulatorCount; ++i) {
      ZSqlAccumulator& a = run->accumulators[i];
      if (a.countStar) {
        a.AddRow();
        continue;
      }
      ColumnValue(run, rowid, values, count, a.position, &v);
      a.Add(v);
    }
    return true;
  }
  if (run->topThreshold >= 0 && run->topKeysOnly &&
      !RanksBeforeThreshold(run, run->bufKeys + run->topThreshold * run->keyCount, rowid, values, count)) {
    return true;  // ranks after K kept rows (or ties with the last, read earlier): never delivered
  }
  if (!GrowBuffer(run, run->bufCount + 1)) {
    run->overflow = 1;
    return false;
  }
  int64_t r = run->bufCount;
  run->bufRowids[r] = rowid;
  for (int32_t k = 0; k < run->keyCount; ++k) {
    ColumnValue(run, rowid, values, count, run->keyPosition[k], &run->bufKeys[r * run->keyCount + k]);
  }
  if (run->outWidth) BuildOutputRow(run, rowid, values, count, &run->bufOutput[r * run->outWidth]);
  ++run->bufCount;
  run->bufBytes += BufferedRowBytes(run, r);
  if (run->topK == 0) {
    // The paths that buffer every row cannot spill: they are bounded in bytes.
    if (run->bufBytes > kSqlMaxBufferedBytes) {
      run->bufferTooBig = 1;
      run->overflow = 1;
      return false;
    }
    return true;
  }
  // The top list is bounded by rows (cut back to topK whenever it holds
  // twice as many) and by bytes, the sort bound: past it the list is cut
  // back at once, and when the topK rows themselves fill half the bound
  // they and every later row go to the sorter, which spills.
  const int64_t bound = ZSqlSorter::DefaultBound();
  const bool overBound = run->bufBytes > bound;
  NoteTopListBytes(run->bufBytes);
  if ((run->bufCount >= 2 * run->topK + 64 || (overBound && run->bufCount > run->topK)) && !CutToTopK(run)) {
    run->overflow = 1;
    return false;
  }
  if (overBound && run->bufBytes > bound / 2 && !HandTopListToSorter(run)) {
    run->overflow = 1;
    return false;
  }
  return true;
}

namespace {

// Flags the columns of a single-table run that its row steps read: WHERE
// operands, output and fallback columns, sort keys (buffered runs) and
// aggregate arguments (streaming aggregates). False for the other modes,
// whose row steps are not listed here: they read every column.
bool ColumnsRead(const ZSqlSelectRun* run, uint8_t* used, int32_t columns) {
  if (run->mode < 0 || run->mode > 4) return false;
  for (int32_t i = 0; i < columns; ++i) used[i] = 0;
  auto mark = [&](int32_t p) {
    if (p >= 0 && p < columns) used[p] = 1;
  };
  for (int32_t i = 0; i < run->conditionCount; ++i) {
    mark(run->conditions[i].position);
    mark(run->conditions[i].rightPosition);
  }
  for (int32_t i = 0; i < run->outCount; ++i) {
    mark(run->outPosition[i]);
    if (run->fallback[i]) mark(run->fallbackPosition[i]);
  }
  if (run->mode == 2 || run->mode == 3 || run->mode == 4)
    for (int32_t k = 0; k < run->keyCount; ++k) mark(run->keyPosition[k]);
  if (run->mode == 1)
    for (int32_t i = 0; i < run->accumulatorCount; ++i)
      if (!run->accumulators[i].countStar) mark(run->accumulators[i].position);
  return true;
}

// A streaming aggregate of one table whose every item is count(*) and
// which tests no row: the rows need only be counted.
bool OnlyCountsRows(const ZSqlSelectRun* run) {
  if (run->mode != 1 || run->conditionCount != 0 || run->accumulatorCount < 1) return false;
  for (int32_t i = 0; i < run->accumulatorCount; ++i)
    if (!run->accumulators[i].countStar || run->accumulators[i].distinct) return false;
  return true;
}

}  // namespace

bool ZSQLiteSQL::ScanSources(ZSqlSelectRun* run) {
  if (run->sourceCount > 1) {
    for (int64_t r = 0; r < run->joinedCount; ++r) {
      if (!OnRow(r + 1, run->joined + r * run->totalColumns, run->totalColumns, run)) break;
    }
    return true;
  }
  const char* table = run->query->sources[0].table.Data();
  if (run->cte[0]) return SqlScanCte(run->cte[0], OnRow, run);
  // Text the row steps never read is not copied out of the records.
  uint8_t used[kSqlMaxColumns];
  int32_t columns = run->columnCount[0] < kSqlMaxColumns ? run->columnCount[0] : kSqlMaxColumns;
  bool narrow = columns > 0 && ColumnsRead(run, used, columns);
  ZSqlReadColumns wanted;
  wanted.flags = used;
  wanted.count = columns;
  const ZSqlReadColumns* readColumns = narrow ? &wanted : nullptr;
  // VIRTUAL generated columns are computed from each row before it is seen.
  ZSqlGeneratedColumns generated;
  ZSqlRowCallback onRow = OnRow;
  void* onRowContext = run;
  if (generated.Prepare(run->db, table)) {
    if (!generated.ReadsComputable(run->db, narrow ? used : nullptr, columns)) return false;
    if (run->query->hasOrderBy) {
      int32_t outputs[2 * kSqlMaxItems];
      int32_t n = 0;
      for (int32_t i = 0; i < run->outCount; ++i) {
        outputs[n++] = run->outPosition[i];
        if (run->fallback[i]) outputs[n++] = run->fallbackPosition[i];
      }
      if (!generated.OrderedOutputAllowed(run->db, outputs, n)) return false;
    }
    generated.next = OnRow;
    generated.nextContext = run;
    onRow = ZSqlGeneratedColumns::Relay;
    onRowContext = &generated;
  }
  const int32_t byRowid = ZSqlSelectRun::RowidEquality(run);
  if (byRowid >= 0) {
    return run->db->LookupRowid(table, run->conditions[byRowid].constant.integer, onRow, onRowContext, readColumns);
  }
  // An equality on a column with an index of its own narrows the candidates
  // (only with a single AND-group; every condition is still tested).
  for (int32_t i = 0; i < run->conditionCount && run->groupCount == 1; ++i) {
    const ZSqlResolvedCondition& c = run->conditions[i];
    if (c.op != kSqlOpEq || c.function != kSqlFuncNone || c.hasModulo) continue;
    if (c.kind != kSqlValInteger && c.kind != kSqlValReal && c.kind != kSqlValText) continue;
    if (c.position < 0 || c.position >= run->columnCount[0] || generated.IsVirtual(c.position)) continue;
    // An index sorted by bytes cannot answer a comparison under NOCASE or
    // RTRIM; the scan applies the column's collation.
    if (run->collation[c.position] != kCollateBinary || (c.collate != -2 && c.collate != kCollateBinary)) break;
    const char* column = run->columnNames[0][c.position].Data();
    for (int32_t e = 0; e < run->db->SchemaCount(); ++e) {
      const ZSqlSchemaEntry* entry = run->db->GetSchemaEntry(e);
      if (!entry || !SqlEquals(entry->type.Data(), "index") || !SqlEquals(entry->tbl_name.Data(), table)) continue;
      ZString names[4];
      if (ParseIndexKeyColumns(entry->sql.Data(), names, 4) != 1) continue;
      if (!SqlEquals(names[0].Data(), column)) continue;
      return run->db->LookupIndex(entry->name.Data(), &c.constant, onRow, onRowContext, readColumns);
    }
    break;  // only the first equality is tried
  }
  if (OnlyCountsRows(run)) {
    // count(*) of a whole table: the engine counts cells without reading
    // any record (and may count an index's, which has one per row).
    const int64_t n = run->db->CountRows(table);
    if (n < 0) return false;
    for (int32_t i = 0; i < run->accumulatorCount; ++i) run->accumulators[i].count = static_cast<uint64_t>(n);
    return true;
  }
  return run->db->ScanTable(table, onRow, onRowContext, readColumns);
}

void SqlDeliverRange(int64_t n, int64_t offset, int64_t limit, int64_t* start, int64_t* end) {
  *start = offset > 0 ? offset : 0;
  if (*start >= n) {
    *start = *end = n;
    return;
  }
  *end = n;
  if (limit >= 0 && limit < n - *start) *end = *start + limit;
}

namespace {

// The reasons a query cannot be set up, in sqlite3's words where it has
// them. Each returns false.
bool NoSuchTable(ZSqlSelectRun* run, const ZString& name) {
  const ZSqlSchemaEntry* e = run->db->FindSchemaEntry(name.Data());
  // A view exists: it is what this engine does not read.
  const bool view = e != nullptr && SqlEquals(e->type.Data(), "view");
  ZString why(view ? "views are not read by this engine: " : "no such table: ");
  why.Append(name);
  run->db->SetLastError(why);
  return false;
}

bool NoSuchColumn(ZSqlSelectRun* run, const ZSqlColumnRef& name) { return SqlNoSuchColumn(run, name); }

// A column whose declared collation is not built in cannot be sorted,
// grouped or compared for DISTINCT, MIN and MAX: sqlite3 itself refuses it.
bool KnownCollation(ZSqlSelectRun* run, int8_t collation) {
  if (collation != kCollateUnknown) return true;
  run->db->SetLastError("a column's COLLATE names a collation sequence this engine does not have");
  return false;
}

// The collation of every sort and comparison key (see ZSqlSelectRun).
// Grouped queries take their ORDER BY collations in the grouped path.
bool SetCollations(ZSqlSelectRun* run, const int32_t* groupPos) {
  const ZSqlQuery& q = *run->query;
  auto columnCollation = [&](int32_t pos) -> int8_t {
    return pos >= 0 && pos < kSqlMaxColumns ? run->collation[pos] : kCollateBinary;
  };
  for (int32_t i = 0; i < run->outCount; ++i) {
    // A computed item (COALESCE, a subquery, a window function) has no
    // collation of its own.
    bool computed = !q.hasGroupBy && !q.hasAggregate && !q.selectStar && i < q.itemCount && q.items[i].hasFallback;
    for (int32_t w = 0; w < q.windowCount; ++w) computed = computed || q.windows[w].item == i;
    run->outCollation[i] = computed ? kCollateBinary : columnCollation(run->outPosition[i]);
    const int32_t kind = q.hasGroupBy ? (i < q.resultCount ? q.results[i].aggregate : q.havingKind)
                         : q.hasAggregate ? q.aggregates[i].kind
                                          : 0;
    const bool distinctArgument = q.hasGroupBy ? i < q.resultCount && q.results[i].distinct
                                  : q.hasAggregate && q.aggregates[i].distinct;
    const bool compared = q.distinct || kind == kSqlAggMin || kind == kSqlAggMax || distinctArgument;
    if (compared && !KnownCollation(run, run->outCollation[i])) return false;
  }
  for (int32_t g = 0; q.hasGroupBy && g < q.groupByCount; ++g) {
    run->groupCollation[g] = q.groupCollateGiven[g] ? q.groupCollate[g] : columnCollation(groupPos[g]);
    if (!KnownCollation(run, run->groupCollation[g])) return false;
  }
  for (int32_t k = 0; !q.hasGroupBy && q.hasOrderBy && k < q.orderByCount; ++k) {
    if (q.orderCollateGiven[k]) {
      run->orderCollation[k] = q.orderCollate[k];
      continue;
    }
    int32_t ref = SqlMapOrderTerm(run, k);
    // (An aggregate query without GROUP BY gives one row; its ORDER BY is
    // never used.)
    if (ref == kSqlNoKey && !q.hasAggregate) return NoSuchColumn(run, q.orderBy[k]);
    run->orderCollation[k] = ref >= 0 ? columnCollation(ref)
                             : (ref != kSqlNoKey && -ref - 1 < run->outCount) ? run->outCollation[-ref - 1]
                                                                             : kCollateBinary;
    if (!KnownCollation(run, run->orderCollation[k])) return false;
  }
  return true;
}

bool SetUp(ZSqlSelectRun* run, int32_t* groupPos) {
  const ZSqlQuery& q = *run->query;
  ZSQLite* db = run->db;
  run->sourceCount = q.sourceCount;
  int32_t total = 0;
  for (int32_t s = 0; s < q.sourceCount; ++s) {
    int32_t rowidColumn = -1;
    int32_t n = 0;
    if (const ZSqlCteTable* cte = SqlFindCte(db, q.sources[s].table.Data())) {
      run->cte[s] = cte;
      n = cte->columnCount;
      for (int32_t k = 0; k < n && k < kSqlMaxColumns; ++k) run->columnNames[s][k] = cte->columns[k];
      for (int32_t k = 0; k < n && total + k < kSqlMaxColumns; ++k) {
        const ZSqlAffinity a = cte->affinity[k];
        run->numeric[total + k] = a == kSqlAffNumeric || a == kSqlAffInteger || a == kSqlAffReal ? 1 : 0;
        run->textAffinity[total + k] = a == kSqlAffText ? 1 : 0;
        run->collation[total + k] = cte->collation[k];
      }
    } else {
      ZSqlSchemaEntry* entry = db->FindSchemaEntry(q.sources[s].table.Data());
      if (!entry || !SqlEquals(entry->type.Data(), "table")) return NoSuchTable(run, q.sources[s].table);
      n = ZSQLiteSQL::ParseTableColumns(entry->sql.Data(), run->columnNames[s], kSqlMaxColumns, &rowidColumn, db);
      if (n >= 1 && total + n <= kSqlMaxColumns) SqlSetAffinity(run, total, entry->sql.Data());
    }
    if (n < 1 || total + n > kSqlMaxColumns) {
      ZString why(n < 1 ? "the definition of table " : "the query's tables have more than 256 columns together: ");
      why.Append(q.sources[s].table);
      if (n < 1) why.AppendCStr(" cannot be read");
      db->SetLastError(why);
      return false;
    }
    run->columnCount[s] = n;
    run->rowidColumnOf[s] = rowidColumn;
    run->base[s] = total;
    total += n;
  }
  run->totalColumns = total;
  run->rowidColumn = q.sourceCount == 1 ? run->rowidColumnOf[0] : -1;

  for (int32_t i = 0; i < kSqlMaxItems; ++i) {
    run->fallback[i] = 0;
    run->fallbackPosition[i] = -1;
  }
  if (q.hasGroupBy) {
    for (int32_t g = 0; g < q.groupByCount; ++g) {
      groupPos[g] = ZSQLiteSQL::ResolveColumn(run, q.groupBy[g]);
      if (groupPos[g] < 0) return NoSuchColumn(run, q.groupBy[g]);
    }
    for (int32_t c = 0; c < q.resultCount; ++c) {
      const ZSqlResultColumn& r = q.results[c];
      if (r.aggregate && r.countStar) {
        run->outPosition[c] = -1;
        continue;
      }
      int32_t pos = ZSQLiteSQL::ResolveColumn(run, r.expression);
      if (pos < 0) return NoSuchColumn(run, r.expression);
      if (!r.aggregate) {
        bool isKey = false;
        for (int32_t g = 0; g < q.groupByCount; ++g) isKey = isKey || groupPos[g] == pos;
        if (!isKey) {
          ZString why("column ");
          why.Append(r.expression.Text());
          why.AppendCStr(" is neither a GROUP BY key nor inside an aggregate");
          db->SetLastError(why);
          return false;
        }
      }
      run->outPosition[c] = pos;
    }
    run->outCount = q.resultCount;
    if (q.hasHaving) {
      if (run->outCount >= kSqlMaxItems) return false;
      int32_t pos = -1;
      if (!q.havingCountStar) {
        pos = ZSQLiteSQL::ResolveColumn(run, q.havingColumn);
        if (pos < 0) return NoSuchColumn(run, q.havingColumn);
      }
      run->outPosition[run->outCount++] = pos;
    }
  } else if (q.hasAggregate) {
    for (int32_t a = 0; a < q.aggregateCount; ++a) {
      const ZSqlAggregateItem& agg = q.aggregates[a];
      int32_t pos = -1;
      if (!agg.countStar) {
        pos = ZSQLiteSQL::ResolveColumn(run, agg.column);
        if (pos < 0) return NoSuchColumn(run, agg.column);
      }
      run->outPosition[a] = pos;
    }
    run->outCount = q.aggregateCount;
  } else if (q.selectStar) {
    if (total > kSqlMaxItems) {
      db->SetLastError("SELECT * would give more than 64 result columns");
      return false;
    }
    for (int32_t p = 0; p < total; ++p) run->outPosition[p] = p;
    run->outCount = total;
  } else {
    for (int32_t i = 0; i < q.itemCount; ++i) {
      const ZSqlSelectItem& item = q.items[i];
      int32_t pos = -1;
      if (!item.column.IsEmpty()) {
        pos = ZSQLiteSQL::ResolveColumn(run, item.column);
        if (pos < 0) return NoSuchColumn(run, item.column);
      }
      run->outPosition[i] = pos;
      run->fallback[i] = item.hasFallback;
      run->fallbackValue[i] = item.fallbackValue;
      if (item.hasFallback && !item.fallbackColumn.IsEmpty()) {
        run->fallbackPosition[i] = ZSQLiteSQL::ResolveColumn(run, item.fallbackColumn);
        if (run->fallbackPosition[i] < 0) return NoSuchColumn(run, item.fallbackColumn);
      }
    }
    run->outCount = q.itemCount;
  }
  if (!SetCollations(run, groupPos)) return false;
  if (!ZSQLiteSQL::ResolveWhere(run, q, ZSQLiteSQL::ResolveColumn)) {
    // The first condition column that names nothing.
    for (int32_t i = 0; i < q.conditionCount; ++i) {
      if (ZSQLiteSQL::ResolveColumn(run, q.conditions[i].column) < 0) return NoSuchColumn(run, q.conditions[i].column);
      if (q.conditions[i].kind == kSqlValColumn && ZSQLiteSQL::ResolveColumn(run, q.conditions[i].rightColumn) < 0) {
        return NoSuchColumn(run, q.conditions[i].rightColumn);
      }
    }
    return false;
  }
  if (q.sourceCount > 1) {
    for (int32_t i = 0; i < q.onTotal; ++i) {
      const ZSqlOnCondition& s = q.on[i];
      ZSqlResolvedCondition& d = run->on[i];
      d.position = ZSQLiteSQL::ResolveColumn(run, s.left);
      if (d.position < 0) return NoSuchColumn(run, s.left);
      d.kind = s.kind;
      d.op = s.op;
      if (s.kind == kSqlValColumn) {
        d.rightPosition = ZSQLiteSQL::ResolveColumn(run, s.right);
        if (d.rightPosition < 0) return NoSuchColumn(run, s.right);
      } else {
        d.constant = s.constant;
      }
      // Both operands take sqlite3's comparison affinity, as in WHERE.
      d.operandAffinity = SqlComparisonAffinity(true, SqlColumnAffinityAt(run, d.position), s.kind == kSqlValColumn,
                                                s.kind == kSqlValColumn ? SqlColumnAffinityAt(run, d.rightPosition)
                                                                        : kSqlAffNone);
      if (s.kind != kSqlValColumn) SqlApplyAffinity(d.operandAffinity, &d.constant);
    }
  }
  run->limit = q.limit;
  run->offset = q.offset;
  return true;
}

}  // namespace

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
  if (ok && q.sourceCount > 1) ok = SqlBuildJoins(run);
  if (ok) {
    if (q.hasGroupBy) {
      ok = SqlGroupedPath(run, groupPos);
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
          run->accumulators[a].collation = run->outCollation[a];
        }
        ok = ScanSources(run);
        if (ok && run->limit != 0 && run->offset <= 0) {
          ZSqlValue row[kSqlMaxAggregates];
          for (int32_t a = 0; a < q.aggregateCount; ++a) {
            if (!run->accumulators[a].Result(&row[a])) run->sumOverflow = 1;
          }
          if (!run->sumOverflow) callback(0, row, q.aggregateCount, context);
        }
      } else if (run->limit != 0) {
        run->mode = 0;
        ok = ScanSources(run);
      }
    } else {
      ok = SqlSortingPath(run);
    }
  }
  if (run->sumOverflow) {
    // The words sqlite3 uses for the same failure.
    db->SetLastError("integer overflow");
    ok = false;
  } else if (!ok && run->bufferTooBig) {
    db->SetLastError("the query needs more memory for its rows than this engine gives one query (256 MiB)");
  } else if (!ok && run->overflow && db->LastError().IsEmpty()) {
    db->SetLastError("the query needs more rows or groups than this engine holds (5000000)");
  } else if (!ok && q.sourceCount > 1 && db->LastError().IsEmpty()) {
    db->SetLastError("the join needs more rows in memory than this engine holds (100000 per joined table after "
                     "its own conditions)");
  }
  ZSqlSelectRun::Destroy(run);
  return ok;
}

}  // namespace zulvar