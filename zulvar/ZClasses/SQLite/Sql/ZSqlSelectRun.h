// The working state of one SELECT run (and of the WHERE test of UPDATE and
// DELETE): sources with their columns, the output map, the WHERE conditions
// resolved to row positions, accumulators and the row buffer.
#pragma once

#include <cstdint>

#include "ZClasses/Core/ZString.h"
#include "ZClasses/SQLite/Sql/ZSqlQuery.h"
#include "ZClasses/SQLite/Sql/ZSqlToken.h"
#include "ZClasses/SQLite/Storage/ZSqlTextUtil.h"
#include "ZClasses/SQLite/Storage/ZSqlValue.h"

namespace zulvar {

class ZSQLite;

struct ZSqlResolvedCondition {
  int32_t position = -1;       // combined-row position of the column
  uint8_t function = 0;        // kSqlFunc*: the test sees the function's value
  int8_t collate = -2;         // an explicit COLLATE, -2: the column's own
  int8_t collation = 0;        // the collation comparisons take (kCollate*)
  int8_t upperCollation = 0;   // BETWEEN's: that of x <= upper
  // The affinity both row operands take before a comparison (kSqlAffNone:
  // stored values compare as they are).
  ZSqlAffinity operandAffinity = kSqlAffNone;
  int32_t rightPosition = -1;  // kind column
  ZSqlOp op = kSqlOpNone;
  int32_t kind = 0;
  // Integer, real or text constant, or the lower bound, with the column's
  // affinity applied; a LIKE pattern as written.
  ZSqlValue constant;
  ZSqlValue upper;             // BETWEEN upper bound
  uint8_t escape = 0;
  int32_t inStart = 0;
  int32_t inCount = 0;
  uint8_t inHadNull = 0;
  int32_t group = 0;
  uint8_t hasModulo = 0;  // the column's value % modulo is compared; no index or rowid seek
  int64_t modulo = 0;
  // Set once by SqlResolveCondition: a comparison (= <> < <= > >=) of the
  // stored column itself, no TEXT affinity, with a number constant, which
  // the WHERE test of a row decides in a few comparisons.
  bool numberTest = false;
};

// Accumulator of one aggregate over a stream of rows.
struct ZSqlAccumulator {
  int32_t kind = 0;
  uint8_t countStar = 0;
  uint8_t distinct = 0;
  int32_t position = -1;
  uint64_t count = 0;
  double doubleSum = 0;
  int64_t integerSum = 0;
  uint8_t allIntegers = 1;
  uint8_t overflow = 0;  // an all-INTEGER SUM left the 64-bit range
  ZSqlValue best;
  uint8_t hasBest = 0;
  // MIN and MAX compare texts under the argument column's collation (set by
  // the caller after Reset; BINARY by default).
  int8_t collation = 0;
  uint8_t bestChanged = 0;  // the last Add replaced best (MIN and MAX)
  // MIN and MAX: the last Add's row is the one sqlite3 reads a group's plain
  // columns from: it became the best, or no best is known yet (its value
  // was NULL). A tie or a NULL after a best keeps the earlier row.
  bool TookRow() const { return bestChanged || !hasBest; }

  void Reset(int32_t kind, bool countStar, int32_t position);
  void Add(const ZSqlValue& v);  // one row's argument value (NULL ignored)
  void AddRow() { ++count; }     // count(*)
  bool Result(ZSqlValue* out) const;  // false: SUM overflowed (out NULL)
  // SUM, TOTAL and AVG: adds an INTEGER or REAL.
  void AddNumber(const ZSqlValue& v);
};

struct ZSqlSelectRun {
  ZSQLite* db = nullptr;
  const ZSqlQuery* query = nullptr;

  // Sources, their columns side by side in the combined row.
  int32_t sourceCount = 0;
  int32_t columnCount[kSqlMaxSources] = {};
  int32_t rowidColumnOf[kSqlMaxSources] = {};
  int32_t base[kSqlMaxSources] = {};
  ZString columnNames[kSqlMaxSources][kSqlMaxColumns];
  // A source that names a common table expression reads its rows from memory.
  const struct ZSqlCteTable* cte[kSqlMaxSources] = {};
  int32_t totalColumns = 0;
  // Columns of numeric affinity (declared INTEGER, REAL, NUMERIC...): a text
  // constant compared with one is read as the number it spells, as sqlite3
  // reads it, so "id = '5'" finds 5 by a scan and by an index alike.
  uint8_t numeric[kSqlMaxColumns] = {};
  // Set when an all-INTEGER SUM left the 64-bit range: the run fails.
  uint8_t sumOverflow = 0;
  // Columns of TEXT affinity: a number compared with one is read as its text.
  uint8_t textAffinity[kSqlMaxColumns] = {};
  // Each column's declared collation (kCollate*), used by the WHERE test.
  int8_t collation[kSqlMaxColumns] = {};
  // The collation each sort and comparison key is taken under: ORDER BY
  // terms, output columns (DISTINCT) and GROUP BY keys. An explicit COLLATE
  // wins, else the column's own, else BINARY.
  int8_t orderCollation[kSqlMaxOrderBy] = {};
  int8_t outCollation[kSqlMaxItems] = {};
  int8_t groupCollation[kSqlMaxGroupBy] = {};

  // Output map.
  int32_t outCount = 0;
  int32_t outPosition[kSqlMaxItems] = {};
  uint8_t fallback[kSqlMaxItems] = {};
  int32_t fallbackPosition[kSqlMaxItems] = {};
  ZSqlValue fallbackValue[kSqlMaxItems];

  // The rowid column of a single-source query (-1 for joins or none).
  int32_t rowidColumn = -1;

  // ON conditions of joins, resolved (left column in position).
  ZSqlResolvedCondition on[kSqlMaxOnConditions];

  // WHERE.
  int32_t conditionCount = 0;
  int32_t groupCount = 0;
  ZSqlResolvedCondition conditions[kSqlMaxConditions];
  ZSqlValue inValues[kSqlMaxInValues];
  int32_t inTotal = 0;

  int64_t limit = -1;
  int64_t offset = 0;
  int64_t skipped = 0;
  int64_t delivered = 0;

  // 0 streaming, 1 streaming aggregates, 2 buffering, 3 hashed groups.
  int32_t mode = 0;
  int32_t accumulatorCount = 0;
  ZSqlAccumulator accumulators[kSqlMaxAggregates];

  // Row buffer.
  int64_t* bufRowids = nullptr;
  ZSqlValue* bufKeys = nullptr;
  ZSqlValue* bufOutput = nullptr;
  int32_t keyCount = 0;
  int32_t keyPosition[kSqlMaxColumns] = {};
  int32_t outWidth = 0;  // values per buffered output row
  int64_t bufCapacity = 0;
  int64_t bufCount = 0;
  uint8_t overflow = 0;
  // ORDER BY with LIMIT keeps only the best topK rows (0: keep all); the
  // buffer is cut back to them whenever it holds twice as many, or more
  // bytes than the sort bound (bufBytes counts them). When the topK rows
  // alone fill half the bound they go to a sorter (`sorted`, mode 4).
  int64_t topK = 0;
  int32_t topKeyCount = 0;
  int32_t topKeys[kSqlMaxOrderBy] = {};
  uint8_t topDesc[kSqlMaxOrderBy] = {};
  // After a cut, the buffered row that ranks last among the kept ones: a new
  // row that does not rank before it cannot reach the result (-1: none yet).
  int64_t topThreshold = -1;
  uint8_t topKeysOnly = 0;  // every ORDER BY key reads the key matrix

  // Joined rows (more than one source): joinedCount x totalColumns values.
  ZSqlValue* joined = nullptr;
  int64_t joinedCount = 0;

  // GROUP BY computed while streaming (mode 3).
  struct ZSqlGroupTable* groups = nullptr;

  // Rows handed to the bounded sorter (mode 4): each row's key values and
  // output row are its payload, led by the sort values sortRef names (a key
  // index, or -(column + 1) for an output column).
  class ZSqlSortedRows* sorted = nullptr;
  int32_t sortCount = 0;
  int32_t sortRef[kSqlMaxItems] = {};
  uint8_t sortRowLimit = 0;  // more than kSqlMaxBufferedRows rows overflow
  // Values one row is built in before it is handed over: its keys and
  // output row, then its sort values (kSqlSortScratch values).
  ZSqlValue* sortScratch = nullptr;
  // A top list handed to the sorter: the keys (keyCount values) of its last
  // kept row, which a later row must rank before to be sorted (null: none).
  ZSqlValue* sortThreshold = nullptr;
  // Bytes the row buffer (mode 2) holds, values and their bytes; past
  // kSqlMaxBufferedBytes the run fails with bufferTooBig set.
  int64_t bufBytes = 0;
  uint8_t bufferTooBig = 0;

  ZSqlRowCallback callback = nullptr;
  void* context = nullptr;
  uint8_t failed = 0;  // a lookup or callback inside the walk failed

  static void Create(ZSqlSelectRun** out);
  static void Destroy(ZSqlSelectRun* run);
  // The condition that pins the rowid to one integer in a clause of a single
  // AND-group (the row it names is the only candidate); -1 when none does.
  static int32_t RowidEquality(const ZSqlSelectRun* run);
};

// Limits of what a run holds in memory.
constexpr int64_t kSqlMaxJoinSourceRows = 100000;  // rows of one joined table (after its own conditions)
// The joined set is bounded in bytes: 64 MiB of values.
constexpr int64_t kSqlMaxJoinedBytes = int64_t{64} * 1024 * 1024;
constexpr int64_t kSqlMaxJoinedValues = kSqlMaxJoinedBytes / static_cast<int64_t>(sizeof(ZSqlValue));
constexpr int64_t kSqlMaxBufferedRows = 5000000;   // rows of a buffered query
constexpr int64_t kSqlMaxMatrixValues = 33554431;  // values of one matrix
constexpr int64_t kSqlMaxTopK = 100000;            // ORDER BY ... LIMIT kept as a running top list
// Bytes of the row buffer of a path that cannot spill to the sorter (window
// functions, DISTINCT aggregates): past it the query is refused.
constexpr int64_t kSqlMaxBufferedBytes = 256 * 1024 * 1024;
constexpr int32_t kSqlSortScratch = kSqlMaxColumns + 2 * kSqlMaxItems;

// Arrays of values allocated in one block with every value NULL; null for a
// count of 0 or on failure. FreeValues releases each value and the block.
ZSqlValue* NewValues(int64_t count);
void FreeValues(ZSqlValue* values, int64_t count);

// ---- steps of a run shared by the select and aggregate files

// Releases the row buffer.
void SqlRunFreeBuffer(ZSqlSelectRun* run);
// The most bytes of rows (their slots and values) a running top list of
// ORDER BY ... LIMIT held since the last reset, process-wide. The list
// keeps within about the sort bound (ZSqlSorter::DefaultBound): past it,
// rows go to the sorter.
int64_t SqlTopListHighestBytes();
void SqlResetTopListHighest();
// The slice [start, end) of n listed rows that OFFSET and LIMIT deliver.
void SqlDeliverRange(int64_t n, int64_t offset, int64_t limit, int64_t* start, int64_t* end);
// Keeps the first of each set of listed rows with equal output rows.
bool SqlDistinctRows(ZSqlSelectRun* run, int64_t* list, int64_t* n);
// Compares two buffered rows on keys that name a key-matrix column (>= 0) or
// an output column (-(column + 1)).
int32_t SqlCompareMixed(const ZSqlSelectRun* run, const int32_t* keyList, const uint8_t* desc, int32_t keyCount,
                        int64_t a, int64_t b);
// Maps an ORDER BY text to a combined-row position, -(item + 1) for a select
// item's computed value, or kSqlNoKey.
constexpr int32_t kSqlNoKey = -100000;
int32_t SqlMapOrderKey(const ZSqlSelectRun* run, const ZSqlColumnRef& key);
// The same for ORDER BY term k of an ungrouped query, a term that names a
// result column by position included.
int32_t SqlMapOrderTerm(const ZSqlSelectRun* run, int32_t k);
// Sets sqlite3's "no such column: name" as the run's error; returns false.
bool SqlNoSuchColumn(ZSqlSelectRun* run, const ZSqlColumnRef& name);
// Marks the numeric-affinity columns of one source (its CREATE TABLE text)
// from combined position base on.
void SqlSetAffinity(ZSqlSelectRun* run, int32_t base, const char* createSql);
// Materialises the joined rows of all sources into run->joined.
bool SqlBuildJoins(ZSqlSelectRun* run);
// The sorting path (DISTINCT and ORDER BY) and the grouped path.
bool SqlSortingPath(ZSqlSelectRun* run);
bool SqlGroupedPath(ZSqlSelectRun* run, const int32_t* groupPos);
// The output column of the MIN or MAX aggregate whose rows give a group's
// plain columns, -1 when the query has none. sqlite3 keeps one row's plain
// values per group and replaces them after each row that the last distinct
// MIN or MAX (in the order the select list and then HAVING first name them)
// took: an earlier one's verdict is overwritten by the later one's.
int32_t SqlBareMinMaxColumn(const ZSqlSelectRun* run);
// The two paths of ZSqlAggregate.cpp.
bool SqlDistinctAggregatePath(ZSqlSelectRun* run);
bool SqlWindowPath(ZSqlSelectRun* run);

}  // namespace zulvar
