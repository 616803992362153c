// The buffered paths of a SELECT run: DISTINCT and ORDER BY (sorting path)
// and GROUP BY (grouped path), with OFFSET and LIMIT over the result.
#include <new>

#include "ZClasses/Core/ZAlloc.h"
#include "ZClasses/SQLite/Sql/ZSQLiteSQL.h"
#include "ZClasses/SQLite/Sql/ZSqlCompare.h"
#include "ZClasses/SQLite/Sql/ZSqlGroupHash.h"
#include "ZClasses/SQLite/Sql/ZSqlSortedRows.h"
#include "ZClasses/SQLite/Storage/ZSQLite.h"
#include "ZClasses/SQLite/Storage/ZSqlSorter.h"
#include "ZClasses/SQLite/Storage/ZSqlSchemaText.h"
#include "ZClasses/SQLite/Sql/ZSqlSelectRun.h"
#include "ZClasses/SQLite/Storage/ZSqlTextUtil.h"

namespace zulvar {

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
  auto cmp = [&](int64_t a, int64_t b) {
    const ZSqlValue* ra = out + list[a] * w;
    const ZSqlValue* rb = out + list[b] * w;
    for (int32_t k = 0; k < w; ++k) {
      int32_t c = CompareKeyNullsFirst(ra[k], rb[k], run->outCollation[k]);
      if (c) return c;
    }
    return 0;
  };
  SqlMergeSort(order, scratch, count, cmp);
  for (int64_t i = 0; i < count; ++i) keep[order[i]] = (i == 0 || cmp(order[i - 1], order[i]) != 0) ? 1 : 0;
  int64_t m = 0;
  for (int64_t i = 0; i < count; ++i) {
    if (keep[i]) list[m++] = list[i];
  }
  *n = m;
  ZFree(order);
  ZFree(scratch);
  ZFree(keep);
  return true;
}

int32_t SqlCompareMixed(const ZSqlSelectRun* run, const int32_t* keyList, const uint8_t* desc, int32_t keyCount,
                        int64_t a, int64_t b) {
  for (int32_t k = 0; k < keyCount; ++k) {
    int32_t ref = keyList[k];
    const ZSqlValue& va = ref >= 0 ? run->bufKeys[a * run->keyCount + ref] : run->bufOutput[a * run->outWidth + (-ref - 1)];
    const ZSqlValue& vb = ref >= 0 ? run->bufKeys[b * run->keyCount + ref] : run->bufOutput[b * run->outWidth + (-ref - 1)];
    int32_t c = CompareKeyNullsFirst(va, vb, run->orderCollation[k]);
    if (c) return desc[k] ? -c : c;
  }
  return 0;
}

// An ORDER BY key: an alias stands for its expression; an alias of a computed
// item (a subquery, COALESCE, a window function) stands for the item's value.
// Returns a combined-row position (>= 0), -(item + 1) for an item's value,
// or kSqlNoKey.
int32_t SqlMapOrderKey(const ZSqlSelectRun* run, const ZSqlColumnRef& key) {
  const ZSqlQuery& q = *run->query;
  // (A qualified name is a table's column, never an alias.)
  for (int32_t a = 0; !key.Qualified() && a < q.aliasCount; ++a) {
    if (!SqlEquals(q.aliases[a].name.Data(), key.name.Data())) continue;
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

int32_t SqlMapOrderTerm(const ZSqlSelectRun* run, int32_t k) {
  const ZSqlQuery& q = *run->query;
  const int32_t c = q.orderColumn[k];
  if (c < 0) return SqlMapOrderKey(run, q.orderBy[k]);
  if (c >= run->outCount) return kSqlNoKey;
  if (q.selectStar) return c;  // output column c is combined-row position c
  // A plain column is ordered by its position in the row, so ORDER BY 2 and
  // ORDER BY name take the same (key-matrix) way; anything computed by its
  // value.
  if (c < q.itemCount && !q.items[c].hasFallback && !q.items[c].column.IsEmpty()) {
    bool window = false;
    for (int32_t w = 0; w < q.windowCount; ++w) window = window || q.windows[w].item == c;
    if (!window) {
      int32_t pos = ZSQLiteSQL::ResolveColumn(run, q.items[c].column);
      return pos >= 0 ? pos : kSqlNoKey;
    }
  }
  return -(c + 1);
}

namespace {

bool Deliver(ZSqlSelectRun* run, const int64_t* list, int64_t n) {
  int64_t start, end;
  SqlDeliverRange(n, run->offset, run->limit, &start, &end);
  for (int64_t i = start; i < end; ++i) {
    int64_t r = list[i];
    if (!run->callback(run->bufRowids[r], run->bufOutput + r * run->outWidth, run->outCount, run->context)) break;
  }
  return true;
}

// The values a payload of the sorter (a row's keys, then its output row)
// holds.
constexpr int32_t kPayloadCapacity = kSqlMaxColumns + kSqlMaxItems;

// Hands every row that passes the WHERE clause to `rows` (mode 4) with the
// sort values `refs` names, then ends adding.
bool SortAllRows(ZSqlSelectRun* run, ZSqlSortedRows* rows, const int32_t* refs, int32_t refCount, bool rowLimit) {
  run->sorted = rows;
  run->sortCount = refCount;
  for (int32_t k = 0; k < refCount; ++k) run->sortRef[k] = refs[k];
  run->sortRowLimit = rowLimit ? 1 : 0;
  run->mode = 4;
  run->sortScratch = NewValues(kSqlSortScratch);
  bool ok = run->sortScratch && ZSQLiteSQL::ScanSources(run) && !run->overflow;
  FreeValues(run->sortScratch, kSqlSortScratch);
  run->sortScratch = nullptr;
  run->sorted = nullptr;
  if (ok && !rows->Finish()) ok = false;
  if (!ok && rows->Failed() && run->db->LastError().IsEmpty()) {
    run->db->SetLastError("the sort's temporary file could not be written or read");
  }
  return ok;
}

// Delivers the rows of `rows` in order, OFFSET and LIMIT applied; a row's
// output starts at payload value `skip`.
bool DeliverSorted(ZSqlSelectRun* run, ZSqlSortedRows* rows, int32_t skip) {
  ZSqlValue payload[kPayloadCapacity];
  int64_t rowid = 0;
  int32_t n = 0;
  int64_t skipped = 0, delivered = 0;
  while ((run->limit < 0 || delivered < run->limit) && rows->Next(&rowid, payload, kPayloadCapacity, &n)) {
    if (skipped < run->offset) {
      ++skipped;
      continue;
    }
    ++delivered;
    if (!run->callback(rowid, payload + skip, n - skip, run->context)) return true;
  }
  return !rows->Failed();
}

// ORDER BY and DISTINCT through the bounded sorter. Without DISTINCT the
// rows are sorted once by their ORDER BY values (ties in scan order). With
// it they are sorted by their output rows first, the first of each run of
// equal ones kept (ties are in scan order, so the first read survives), and
// the kept ones sorted again by ORDER BY and then their scan order.
bool SortedRowsPath(ZSqlSelectRun* run, const int32_t* keyList, const uint8_t* desc, int32_t orderCount) {
  const ZSqlQuery& q = *run->query;
  ZSqlRowOrder byOrder;
  int32_t orderRefs[kSqlMaxOrderBy + 1];
  for (int32_t k = 0; k < orderCount; ++k) {
    byOrder.collation[k] = run->orderCollation[k];
    byOrder.desc[k] = desc[k];
    orderRefs[k] = keyList[k];
  }
  byOrder.count = orderCount;
  if (!q.distinct) {
    ZSqlSortedRows* rows = new (std::nothrow) ZSqlSortedRows(byOrder);
    if (!rows) return false;
    bool ok = SortAllRows(run, rows, orderRefs, orderCount, true) && DeliverSorted(run, rows, run->keyCount);
    delete rows;
    return ok;
  }
  ZSqlRowOrder byOutput;
  int32_t outputRefs[kSqlMaxItems];
  byOutput.count = run->outCount;
  for (int32_t c = 0; c < run->outCount; ++c) {
    byOutput.collation[c] = run->outCollation[c];
    outputRefs[c] = -(c + 1);
  }
  // The kept rows sort by ORDER BY and then by their number in scan order.
  byOrder.count = orderCount + 1;
  byOrder.collation[orderCount] = kCollateBinary;
  byOrder.desc[orderCount] = 0;
  ZSqlSortedRows* all = new (std::nothrow) ZSqlSortedRows(byOutput);
  ZSqlSortedRows* kept = new (std::nothrow) ZSqlSortedRows(byOrder);
  bool ok = all && kept && SortAllRows(run, all, outputRefs, byOutput.count, true);
  if (ok) {
    ZSqlValue payload[kPayloadCapacity];
    ZSqlValue sortValues[kSqlMaxOrderBy + 1];
    int64_t rowid = 0;
    int32_t n = 0;
    while (ok && all->Next(&rowid, payload, kPayloadCapacity, &n)) {
      if (all->SameAsPrevious()) continue;
      for (int32_t k = 0; k < orderCount; ++k) {
        const int32_t ref = keyList[k];
        sortValues[k] = ref >= 0 ? payload[ref] : payload[run->keyCount + (-ref - 1)];
      }
      sortValues[orderCount] = ZSqlValue::Integer(all->LastNumber());
      ok = kept->Add(sortValues, rowid, payload, n);
    }
    ok = ok && !all->Failed() && kept->Finish();
  }
  delete all;
  all = nullptr;
  if (ok) ok = DeliverSorted(run, kept, run->keyCount);
  if (!ok && kept && kept->Failed() && run->db->LastError().IsEmpty()) {
    run->db->SetLastError("the sort's temporary file could not be written or read");
  }
  delete kept;
  return ok;
}

bool SortingPath(ZSqlSelectRun* run) {
  const ZSqlQuery& q = *run->query;
  if (run->limit == 0) return true;
  int32_t keyList[kSqlMaxOrderBy];
  uint8_t desc[kSqlMaxOrderBy] = {};
  int32_t orderCount = 0;
  run->keyCount = 0;
  if (q.hasOrderBy) {
    for (int32_t k = 0; k < q.orderByCount; ++k) {
      int32_t ref = SqlMapOrderTerm(run, k);
      if (ref == kSqlNoKey) return false;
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
  // Without a running top list every row is kept: through the sorter.
  if (run->topK == 0) return SortedRowsPath(run, keyList, desc, orderCount);
  bool scanned = ZSQLiteSQL::ScanSources(run) && !run->overflow;
  // What a hand-over to the sorter set up (see HandTopListToSorter).
  ZSqlSortedRows* rows = run->sorted;
  run->sorted = nullptr;
  FreeValues(run->sortScratch, kSqlSortScratch);
  run->sortScratch = nullptr;
  FreeValues(run->sortThreshold, run->keyCount);
  run->sortThreshold = nullptr;
  if (rows != nullptr) {
    // The top list passed the sort bound during the walk: the sorter
    // holds every row kept since.
    bool ok = scanned && rows->Finish() && DeliverSorted(run, rows, run->keyCount);
    if (!ok && rows->Failed() && run->db->LastError().IsEmpty()) {
      run->db->SetLastError("the sort's temporary file could not be written or read");
    }
    delete rows;
    return ok;
  }
  if (!scanned) return false;
  int64_t n = run->bufCount;
  if (n == 0) return true;
  int64_t* list = static_cast<int64_t*>(ZAlloc(static_cast<size_t>(n) * sizeof(int64_t)));
  int64_t* scratch = static_cast<int64_t*>(ZAlloc(static_cast<size_t>(n) * sizeof(int64_t)));
  bool ok = list && scratch;
  if (ok) {
    for (int64_t i = 0; i < n; ++i) list[i] = i;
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

// An aggregate's value and a constant have no affinity: they compare as
// they are, by sqlite3's order of storage classes (a number is below every
// text, so max(a) < 1 never holds for a text).
bool HavingHolds(const ZSqlQuery& q, const ZSqlValue& v) { return CompareValuesOp(v, q.havingOp, q.havingValue); }

// The ORDER BY of a grouped query: each term is a GROUP BY key (its place
// among the keys) or a result column computed per group (an aggregate named
// by its alias, its position or the aggregate itself).
struct GroupOrder {
  int32_t count = 0;
  int32_t keyPlace[kSqlMaxOrderBy] = {};  // -1: the term is result column `column`
  int32_t column[kSqlMaxOrderBy] = {};
  uint8_t desc[kSqlMaxOrderBy] = {};
  // Groups that tie on a single descending aggregate term come out in
  // descending key order, as sqlite3 gives them; every other tie keeps the
  // ascending key order.
  bool reverseTies = false;
  bool keysOnly = true;
};

bool MapGroupOrder(const ZSqlSelectRun* run, const int32_t* groupPos, GroupOrder* o) {
  const ZSqlQuery& q = *run->query;
  o->count = q.hasOrderBy ? q.orderByCount : 0;
  for (int32_t k = 0; k < o->count; ++k) {
    o->desc[k] = q.orderDesc[k];
    int32_t col = q.orderColumn[k];
    if (col < 0) {
      // An alias names its result column before any table column.
      for (int32_t c = 0; c < q.resultCount && col < 0; ++c) {
        const ZSqlResultColumn& r = q.results[c];
        if (r.aggregate && !r.name.IsEmpty() && !q.orderBy[k].Qualified() &&
            SqlEquals(r.name.Data(), q.orderBy[k].name.Data()))
          col = c;
      }
    }
    if (col >= q.resultCount) return false;
    if (col >= 0 && q.results[col].aggregate) {
      o->keyPlace[k] = -1;
      o->column[k] = col;
      o->keysOnly = false;
      continue;
    }
    int32_t pos = col >= 0 ? run->outPosition[col] : SqlMapOrderKey(run, q.orderBy[k]);
    o->keyPlace[k] = -1;
    for (int32_t g = 0; g < q.groupByCount && pos >= 0; ++g) {
      if (groupPos[g] == pos) {
        o->keyPlace[k] = g;
        break;
      }
    }
    if (o->keyPlace[k] < 0) return false;
  }
  o->reverseTies = o->count == 1 && o->desc[0] && o->keyPlace[0] < 0;
  return true;
}

// Orders the n groups of list (given in ascending key order) by the terms of
// o. valueOf(group, term, out) gives one term's value for one group; the
// values are taken once per group, not once per comparison.
template <typename ValueOf>
bool SortGroups(const ZSqlSelectRun* run, const GroupOrder& o, int64_t* list, int64_t* scratch, int64_t n,
                ValueOf valueOf) {
  if (o.count == 0 || n < 2) return true;
  const int32_t w = o.count;
  if (n > kSqlMaxMatrixValues / w) return false;
  ZSqlValue* values = NewValues(n * w);
  int64_t* order = static_cast<int64_t*>(ZAlloc(static_cast<size_t>(n) * sizeof(int64_t)));
  bool ok = values && order;
  if (ok) {
    for (int64_t i = 0; i < n; ++i) {
      order[i] = i;
      for (int32_t k = 0; k < w; ++k) valueOf(list[i], k, &values[i * w + k]);
    }
    SqlMergeSort(order, scratch, n, [&](int64_t a, int64_t b) {
      for (int32_t k = 0; k < w; ++k) {
        int32_t c = CompareKeyNullsFirst(values[a * w + k], values[b * w + k], run->orderCollation[k]);
        if (c) return o.desc[k] ? -c : c;
      }
      if (o.reverseTies) return a < b ? 1 : (a > b ? -1 : 0);
      return 0;
    });
    // Apply the order to the list through scratch.
    for (int64_t i = 0; i < n; ++i) scratch[i] = list[order[i]];
    for (int64_t i = 0; i < n; ++i) list[i] = scratch[i];
  }
  FreeValues(values, n * w);
  if (order) ZFree(order);
  return ok;
}

// The aggregate kind and count(*) flag of each output column of a grouped
// query (the hidden HAVING column last).
void GroupColumnKinds(const ZSqlSelectRun* run, int32_t* kinds, uint8_t* countStar) {
  const ZSqlQuery& q = *run->query;
  for (int32_t c = 0; c < run->outCount; ++c) {
    const bool hidden = c >= q.resultCount;
    kinds[c] = hidden ? q.havingKind : q.results[c].aggregate;
    countStar[c] = hidden ? q.havingCountStar : q.results[c].countStar;
  }
}

// GROUP BY without DISTINCT aggregates, when the groups pass the hash
// table's byte bound: the rows go through the bounded sorter in key order
// (ties in scan order) and each run of equal keys is one group, accumulated
// as the hash table accumulates it. Groups come out in ascending key order;
// with ORDER BY they go through a second sorter.
bool SortedGroups(ZSqlSelectRun* run, const GroupOrder& order) {
  const ZSqlQuery& q = *run->query;
  const int32_t width = run->outCount;
  const int32_t keys = run->keyCount;
  int32_t kinds[kSqlMaxItems] = {};
  uint8_t countStar[kSqlMaxItems] = {};
  GroupColumnKinds(run, kinds, countStar);
  const int32_t bare = SqlBareMinMaxColumn(run);
  ZSqlRowOrder byKeys;
  int32_t keyRefs[kSqlMaxGroupBy];
  byKeys.count = keys;
  for (int32_t k = 0; k < keys; ++k) {
    byKeys.collation[k] = run->groupCollation[k];
    keyRefs[k] = k;
  }
  ZSqlRowOrder byTerms;
  byTerms.count = order.count;
  byTerms.laterFirst = order.reverseTies;
  for (int32_t k = 0; k < order.count; ++k) {
    byTerms.collation[k] = run->orderCollation[k];
    byTerms.desc[k] = order.desc[k];
  }
  ZSqlSortedRows* rows = new (std::nothrow) ZSqlSortedRows(byKeys);
  ZSqlSortedRows* groups = order.count > 0 ? new (std::nothrow) ZSqlSortedRows(byTerms) : nullptr;
  bool ok = rows && (order.count == 0 || groups) && SortAllRows(run, rows, keyRefs, keys, false);
  const int32_t visible = q.hasHaving ? width - 1 : width;
  ZSqlValue payload[kPayloadCapacity];
  ZSqlValue first[kSqlMaxItems + kSqlMaxGroupBy];  // the group's keys, then its plain columns' row
  ZSqlAccumulator acc[kSqlMaxItems];
  ZSqlValue result[kSqlMaxItems];
  int64_t groupCount = 0, skipped = 0, delivered = 0;
  bool open = false, stop = false;
  // Finishes the open group: HAVING, then delivery or the second sorter.
  auto close = [&]() -> bool {
    for (int32_t c = 0; c < width; ++c) {
      if (!kinds[c]) {
        result[c] = first[keys + c];
      } else if (!acc[c].Result(&result[c])) {
        run->sumOverflow = 1;
      }
    }
    if (run->sumOverflow) return false;
    if (q.hasHaving && !HavingHolds(q, result[width - 1])) return true;
    if (groups) {
      ZSqlValue terms[kSqlMaxOrderBy];
      for (int32_t k = 0; k < order.count; ++k) {
        terms[k] = order.keyPlace[k] >= 0 ? first[order.keyPlace[k]] : result[order.column[k]];
      }
      return groups->Add(terms, 0, result, visible);
    }
    if (skipped < run->offset) {
      ++skipped;
      return true;
    }
    if (run->limit >= 0 && delivered >= run->limit) {
      stop = true;
      return true;
    }
    ++delivered;
    if (!run->callback(0, result, visible, run->context)) stop = true;
    return true;
  };
  int64_t rowid = 0;
  int32_t n = 0;
  while (ok && !stop && rows->Next(&rowid, payload, kPayloadCapacity, &n)) {
    const ZSqlValue* out = payload + keys;
    if (!open || !rows->SameAsPrevious()) {
      if (open && !close()) {
        ok = false;
        break;
      }
      if (stop) break;
      if (++groupCount > kSqlMaxBufferedRows) {
        run->overflow = 1;
        ok = false;
        break;
      }
      open = true;
      for (int32_t k = 0; k < keys; ++k) first[k] = payload[k];
      for (int32_t c = 0; c < width; ++c) {
        first[keys + c] = out[c];
        acc[c].Reset(kinds[c], countStar[c] != 0, run->outPosition[c]);
        acc[c].collation = run->outCollation[c];
      }
    }
    for (int32_t c = 0; c < width; ++c) {
      if (!kinds[c]) continue;
      if (acc[c].countStar) {
        acc[c].AddRow();
      } else {
        acc[c].Add(out[c]);
      }
    }
    if (bare >= 0 && acc[bare].TookRow()) {
      for (int32_t c = 0; c < width; ++c) {
        if (!kinds[c]) first[keys + c] = out[c];
      }
    }
  }
  if (ok && rows->Failed()) ok = false;
  if (ok && open && !stop && !close()) ok = false;
  delete rows;
  if (ok && groups) ok = groups->Finish() && DeliverSorted(run, groups, 0);
  if (!ok && groups && groups->Failed() && run->db->LastError().IsEmpty()) {
    run->db->SetLastError("the sort's temporary file could not be written or read");
  }
  delete groups;
  return ok;
}

// GROUP BY without DISTINCT aggregates: groups are accumulated while the rows
// stream, then ordered by their keys as the buffered way orders them. Groups
// that pass the sort bound in bytes are grouped through the sorter instead.
bool HashedGroups(ZSqlSelectRun* run, const GroupOrder& order) {
  const ZSqlQuery& q = *run->query;
  ZSqlGroupTable* t = new (std::nothrow) ZSqlGroupTable();
  if (!t) return false;
  t->keyCount = run->keyCount;
  t->width = run->outCount;
  for (int32_t c = 0; c < run->outCount; ++c) {
    bool hidden = c >= q.resultCount;
    t->kinds[c] = hidden ? q.havingKind : q.results[c].aggregate;
    t->countStar[c] = hidden ? q.havingCountStar : q.results[c].countStar;
  }
  t->bareFromMinMax = SqlBareMinMaxColumn(run);
  t->byteBound = ZSqlSorter::DefaultBound();
  run->groups = t;
  run->mode = 3;
  bool ok = ZSQLiteSQL::ScanSources(run) && !run->overflow;
  if (t->tooBig) {
    run->groups = nullptr;
    delete t;
    return ok && SortedGroups(run, order);
  }
  const int64_t n = t->count;
  int64_t* perm = n > 0 ? static_cast<int64_t*>(ZAlloc(static_cast<size_t>(n) * sizeof(int64_t))) : nullptr;
  int64_t* scratch = n > 0 ? static_cast<int64_t*>(ZAlloc(static_cast<size_t>(n) * sizeof(int64_t))) : nullptr;
  if (n > 0 && (!perm || !scratch)) ok = false;
  if (ok && n > 0) {
    for (int64_t i = 0; i < n; ++i) perm[i] = i;
    MergeSortRows(perm, scratch, n, t->keys, t->keyCount, nullptr, run->groupCollation);
    int64_t kept = 0;
    for (int64_t i = 0; i < n; ++i) {
      if (q.hasHaving) {
        // sqlite3 finishes every aggregate of a group before HAVING looks
        // at it: a SUM that overflowed fails the query even in a group
        // HAVING drops.
        ZSqlValue v;
        for (int32_t c = 0; c < run->outCount; ++c) {
          if (!SqlGroupResult(t, perm[i], c, &v)) run->sumOverflow = 1;
        }
        if (!SqlGroupResult(t, perm[i], run->outCount - 1, &v)) run->sumOverflow = 1;
        if (!HavingHolds(q, v)) continue;
      }
      perm[kept++] = perm[i];
    }
    ok = SortGroups(run, order, perm, scratch, kept, [&](int64_t g, int32_t k, ZSqlValue* out) {
      if (order.keyPlace[k] >= 0) {
        *out = t->keys[g * t->keyCount + order.keyPlace[k]];
      } else {
        if (!SqlGroupResult(t, g, order.column[k], out)) run->sumOverflow = 1;
      }
    });
    int64_t start, end;
    SqlDeliverRange(kept, run->offset, run->limit, &start, &end);
    const int32_t visible = q.hasHaving ? run->outCount - 1 : run->outCount;
    ZSqlValue row[kSqlMaxItems];
    for (int64_t i = start; i < end && ok && !run->sumOverflow; ++i) {
      for (int32_t c = 0; c < visible; ++c) {
        if (!SqlGroupResult(t, perm[i], c, &row[c])) run->sumOverflow = 1;
      }
      if (run->sumOverflow) break;
      if (!run->callback(0, row, visible, run->context)) break;
    }
  }
  if (perm) ZFree(perm);
  if (scratch) ZFree(scratch);
  run->groups = nullptr;
  delete t;
  return ok;
}

// The row of a group (an index into perm, from <= index < to) whose values
// its plain columns show: the first, or with a min() or max() in the query
// (HAVING's included) the last row SqlBareMinMaxColumn's aggregate took, as
// sqlite3 takes them (and as the hashed way does).
//
// A min(DISTINCT) or max(DISTINCT) is not stepped for a row whose value the
// group had already (NULL repeating NULL included), and sqlite3 keeps one
// verdict for the whole query, which each stepped min() or max() writes:
// such a row takes the verdict the row before it left. BareRowDistinct
// follows that.
int64_t BareRowDistinct(const ZSqlSelectRun* run, const int64_t* perm, int64_t from, int64_t to) {
  const ZSqlQuery& q = *run->query;
  auto kindOf = [&](int32_t c) { return c < q.resultCount ? q.results[c].aggregate : q.havingKind; };
  auto distinctOf = [&](int32_t c) { return c < q.resultCount && q.results[c].distinct != 0; };
  int32_t steps[kSqlMaxItems];
  int32_t stepCount = 0;
  for (int32_t c = 0; c < run->outCount; ++c) {
    const int32_t kind = kindOf(c);
    if (kind != kSqlAggMin && kind != kSqlAggMax) continue;
    bool again = false;
    for (int32_t e = 0; e < c && !again; ++e) {
      again = kindOf(e) == kind && distinctOf(e) == distinctOf(c) && run->outPosition[e] == run->outPosition[c] &&
              run->outCollation[e] == run->outCollation[c];
    }
    if (!again) steps[stepCount++] = c;
  }
  const int64_t n = to - from;
  // repeat[k * n + i]: row i's value of step k appeared earlier in the group.
  uint8_t* repeat = static_cast<uint8_t*>(ZAlloc(static_cast<size_t>(n) * static_cast<size_t>(stepCount)));
  int64_t* order = static_cast<int64_t*>(ZAlloc(static_cast<size_t>(n) * sizeof(int64_t)));
  int64_t* scratch = static_cast<int64_t*>(ZAlloc(static_cast<size_t>(n) * sizeof(int64_t)));
  int64_t bare = from;
  if (repeat && order && scratch) {
    for (int32_t k = 0; k < stepCount; ++k) {
      const int32_t c = steps[k];
      uint8_t* r = repeat + static_cast<int64_t>(k) * n;
      for (int64_t i = 0; i < n; ++i) r[i] = 0;
      if (!distinctOf(c)) continue;
      auto value = [&](int64_t i) -> const ZSqlValue& { return run->bufOutput[perm[from + i] * run->outWidth + c]; };
      auto cmp = [&](int64_t a, int64_t b) { return CompareKeyNullsFirst(value(a), value(b), run->outCollation[c]); };
      for (int64_t i = 0; i < n; ++i) order[i] = i;
      SqlMergeSort(order, scratch, n, cmp);  // stable: the first of equal values comes first
      for (int64_t i = 1; i < n; ++i) r[order[i]] = cmp(order[i - 1], order[i]) == 0 ? 1 : 0;
    }
    ZSqlAccumulator acc[kSqlMaxItems];
    for (int32_t k = 0; k < stepCount; ++k) {
      acc[k].Reset(kindOf(steps[k]), false, steps[k]);
      acc[k].collation = run->outCollation[steps[k]];
    }
    bool took = true;  // the first row of a group is always stepped
    for (int64_t i = 0; i < n; ++i) {
      for (int32_t k = 0; k < stepCount; ++k) {
        if (repeat[static_cast<int64_t>(k) * n + i]) continue;
        acc[k].Add(run->bufOutput[perm[from + i] * run->outWidth + steps[k]]);
        took = acc[k].TookRow();
      }
      if (took) bare = from + i;
    }
  }
  if (repeat) ZFree(repeat);
  if (order) ZFree(order);
  if (scratch) ZFree(scratch);
  return bare;
}

int64_t BareRow(const ZSqlSelectRun* run, const int64_t* perm, int64_t from, int64_t to) {
  const int32_t column = SqlBareMinMaxColumn(run);
  if (column < 0) return from;
  const ZSqlQuery& q = *run->query;
  for (int32_t c = 0; c < q.resultCount; ++c) {
    if (q.results[c].distinct && (q.results[c].aggregate == kSqlAggMin || q.results[c].aggregate == kSqlAggMax))
      return BareRowDistinct(run, perm, from, to);
  }
  ZSqlAccumulator acc;
  acc.Reset(column < q.resultCount ? q.results[column].aggregate : q.havingKind, false, column);
  acc.collation = run->outCollation[column];
  int64_t bare = from;
  for (int64_t i = from; i < to; ++i) {
    acc.Add(run->bufOutput[perm[i] * run->outWidth + column]);
    if (acc.TookRow()) bare = i;
  }
  return bare;
}

bool GroupedPath(ZSqlSelectRun* run, const int32_t* groupPos) {
  const ZSqlQuery& q = *run->query;
  GroupOrder order;
  if (!MapGroupOrder(run, groupPos, &order)) return false;
  // A key term sorts under its column's collation (or its own COLLATE); an
  // aggregate's value has none.
  for (int32_t k = 0; k < order.count; ++k) {
    const int32_t pos = order.keyPlace[k] >= 0 ? groupPos[order.keyPlace[k]] : -1;
    run->orderCollation[k] = q.orderCollateGiven[k] ? q.orderCollate[k]
                             : pos >= 0 && pos < kSqlMaxColumns ? run->collation[pos]
                                                                : kCollateBinary;
  }
  if (run->limit == 0) return true;
  run->keyCount = q.groupByCount;
  for (int32_t g = 0; g < q.groupByCount; ++g) run->keyPosition[g] = groupPos[g];
  if (!q.hasDistinctAggregate) return HashedGroups(run, order);
  run->outWidth = run->outCount;
  run->mode = 2;
  if (!ZSQLiteSQL::ScanSources(run) || run->overflow) return false;
  const int64_t n = run->bufCount;
  if (n == 0) return true;
  int64_t* perm = static_cast<int64_t*>(ZAlloc(static_cast<size_t>(n) * sizeof(int64_t)));
  int64_t* scratch = static_cast<int64_t*>(ZAlloc(static_cast<size_t>(n) * sizeof(int64_t)));
  int64_t* groupStart = static_cast<int64_t*>(ZAlloc(static_cast<size_t>(n + 1) * sizeof(int64_t)));
  int64_t* groups = static_cast<int64_t*>(ZAlloc(static_cast<size_t>(n) * sizeof(int64_t)));
  bool ok = perm && scratch && groupStart && groups;
  int64_t groupCount = 0;
  if (ok) {
    for (int64_t i = 0; i < n; ++i) perm[i] = i;
    MergeSortRows(perm, scratch, n, run->bufKeys, run->keyCount, nullptr, run->groupCollation);
    for (int64_t i = 0; i < n; ++i) {
      if (i == 0 ||
          CompareRowKeys(run->bufKeys, run->keyCount, nullptr, perm[i - 1], perm[i], run->groupCollation) != 0) {
        groupStart[groupCount++] = i;
      }
    }
    groupStart[groupCount] = n;
    int64_t kept = 0;
    for (int64_t g = 0; g < groupCount; ++g) {
      if (q.hasHaving) {
        // Every aggregate of the group is finished first, as sqlite3 does
        // (an overflowed SUM fails the query even in a dropped group).
        ZSqlValue v;
        for (int32_t c = 0; c < q.resultCount; ++c) {
          const ZSqlResultColumn& r = q.results[c];
          if (r.aggregate == kSqlAggSum &&
              !ZSQLiteSQL::AggregateRange(&v, run->bufOutput, perm, groupStart[g], groupStart[g + 1], run->outWidth, c,
                                          r.aggregate, r.countStar != 0, r.distinct != 0, run->outCollation[c])) {
            run->sumOverflow = 1;
          }
        }
        if (!ZSQLiteSQL::AggregateRange(&v, run->bufOutput, perm, groupStart[g], groupStart[g + 1], run->outWidth,
                                        run->outCount - 1, q.havingKind, q.havingCountStar != 0, false,
                                        run->outCollation[run->outCount - 1])) {
          run->sumOverflow = 1;
        }
        if (!HavingHolds(q, v)) continue;
      }
      groups[kept++] = g;
    }
    auto result = [&](int64_t g, int32_t c, ZSqlValue* out) {
      const ZSqlResultColumn& r = q.results[c];
      if (!r.aggregate) {
        *out = run->bufOutput[perm[BareRow(run, perm, groupStart[g], groupStart[g + 1])] * run->outWidth + c];
        return;
      }
      if (!ZSQLiteSQL::AggregateRange(out, run->bufOutput, perm, groupStart[g], groupStart[g + 1], run->outWidth, c,
                                      r.aggregate, r.countStar != 0, r.distinct != 0, run->outCollation[c])) {
        run->sumOverflow = 1;
      }
    };
    ok = SortGroups(run, order, groups, scratch, kept, [&](int64_t g, int32_t k, ZSqlValue* out) {
      if (order.keyPlace[k] >= 0) {
        *out = run->bufKeys[perm[groupStart[g]] * run->keyCount + order.keyPlace[k]];
      } else {
        result(g, order.column[k], out);
      }
    });
    int64_t start, end;
    SqlDeliverRange(kept, run->offset, run->limit, &start, &end);
    const int32_t visible = q.hasHaving ? run->outCount - 1 : run->outCount;
    ZSqlValue row[kSqlMaxItems];
    for (int64_t i = start; i < end && ok && !run->sumOverflow; ++i) {
      for (int32_t c = 0; c < visible; ++c) result(groups[i], c, &row[c]);
      if (run->sumOverflow) break;
      if (!run->callback(0, row, visible, run->context)) break;
    }
  }
  if (perm) ZFree(perm);
  if (scratch) ZFree(scratch);
  if (groupStart) ZFree(groupStart);
  if (groups) ZFree(groups);
  return ok;
}

}  // namespace

bool SqlSortingPath(ZSqlSelectRun* run) { return SortingPath(run); }

bool SqlGroupedPath(ZSqlSelectRun* run, const int32_t* groupPos) { return GroupedPath(run, groupPos); }

}  // namespace zulvar
