/*
 * Carries out one request on a SQLite file and writes the outcome into an ExecutionResult, with
 * rows as JSON text. ExecuteSqliteBranch acquires a handle for the path, lets RunAction work on
 * it, then releases it with a save flag that says whether there is something to write to disk.
 * RunAction matches the action name against the named operations and passes an unmatched one to
 * RunBatch as SQL text. Row-producing calls feed a SqliteRowJsonContext through the
 * SqliteRowToJson callback, and that context is turned into the result afterwards. Failure texts
 * depend on the handle's last error, so it is cleared before the action and read right after the
 * failing call. A result filled as a success can still become an error when the release fails.
 */
#include "TKDB/Engine/SqliteExecute.h"

#include <cstring>

#include "TKDB/Engine/EngineBranches.h"
#include "TKDB/Engine/SqliteHandleCache.h"
#include "ZClasses/Json/ZJson.h"
#include "ZClasses/SQLite/Sql/ZSQLiteSQL.h"
#include "ZClasses/SQLite/Sql/ZSqlCheckSet.h"
#include "ZClasses/SQLite/Sql/ZSqlViewCheck.h"
#include "ZClasses/Text/ZStdLib.h"

using zulvar::ZJson;
using zulvar::ZSQLite;
using zulvar::ZSQLiteSQL;
using zulvar::ZSqlValue;
using zulvar::ZString;

namespace {

// Counts bytes including the terminator, not characters: a Chinese character takes three bytes in
// UTF-8.
constexpr int kSummaryBuffer = 128;
constexpr char kDefaultTable[] = "people";

// A NUL byte is not a blank here, so it stays inside its statement, where HoldsNulByte finds it.
bool IsBlank(char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }


// " (why)" after a failure text, when the engine said why.
void AppendReason(ZString* text, const ZString& why) {
  // Without a reason the text stays as it is, so no empty "()" is shown.
  if (why.IsEmpty()) return;
  text->AppendCStr(" (");
  text->AppendCStr(why.Data());
  text->AppendCStr(")");
}

// A statement that failed because another program held the file's lock
// past the busy wait: it was neither wrong nor refused, and the summary
// says so rather than blame its syntax.
constexpr char kLockedSummary[] = "SQLite 数据库正被其他程序锁定, 等待超时: ";

// sqlite3's busy answer, alone or with the engine's detail after it.
bool IsLockedText(const ZString& text) {
  // The comparison leaves out the terminator, so it is a prefix test: "database is locked" matches
  // alone and with detail behind it. The null check is needed because strncmp must not be given a
  // null pointer.
  static const char kLocked[] = "database is locked";
  return text.Data() != nullptr && std::strncmp(text.Data(), kLocked, sizeof kLocked - 1) == 0;
}
// Judges only the handle's latest error, so call it straight after the call that failed.
bool FailedOnLock(const ZSQLite* h) { return IsLockedText(h->LastError()); }

// Finishes a table result from a row context (scans and queries share it).
void TableFromContext(SqliteRowJsonContext& ctx, ExecutionResult* result) {
  // Closes the array that the row callback was filling, so this may run only once per context and
  // after the last row. The columns and the summary are left to the caller.
  ctx.rows.AppendChar(']');
  result->ok = true;
  result->status = "OK";
  result->truncated = ctx.truncated;
  result->rows = ctx.rows;
  result->rowCount = ctx.rowCount;
  result->rawOutput = "";
}

// Builds generic headings for a scan whose rows start with the rowid. maxColumns counts that
// rowid, so 3 gives ["rowid","col_1","col_2"]. With no rows the width is unknown and the list
// stays empty.
void ScanColumns(const SqliteRowJsonContext& ctx, ZString* columns) {
  if (ctx.rowCount == 0) {
    *columns = "[]";
    return;
  }
  *columns = "[\"rowid\"";
  char name[32];
  for (int i = 1; i < ctx.maxColumns; i++) {
    zulvar::snprintf(name, sizeof name, ",\"col_%d\"", i);
    columns->AppendCStr(name);
  }
  columns->AppendChar(']');
}

// Lists the handle's schema entries as rows of five JSON strings; rootpage is quoted as well, like
// the text cells. A cell that had to be shortened marks the whole result as truncated.
void SchemaResult(ZSQLite* h, ExecutionResult* result) {
  result->ok = true;
  result->status = "OK";
  result->columns = "[\"type\",\"name\",\"tbl_name\",\"rootpage\",\"sql\"]";
  result->rows = "[";
  result->rowCount = 0;
  ZString shown;
  char number[16];
  for (int32_t i = 0; i < h->SchemaCount(); i++) {
    const zulvar::ZSqlSchemaEntry* e = h->GetSchemaEntry(i);
    if (!e) continue;
    // Asked before anything of the row is written, so a full budget ends the list between rows and
    // the JSON stays well formed.
    if (!ResultHasRowRoom(result)) break;
    // The comma depends on rows written, not on i: if entry 0 is null and skipped, entry 1 is
    // still the first row and must have no comma before it.
    if (result->rowCount > 0) result->rows.AppendChar(',');
    bool cut = false;
    result->rows.AppendCStr("[\"");
    JsonDisplayText(&shown, e->type, 256, &cut);
    result->truncated |= cut;
    result->rows.Append(shown);
    result->rows.AppendCStr("\",\"");
    JsonDisplayText(&shown, e->name, 1024, &cut);
    result->truncated |= cut;
    result->rows.Append(shown);
    result->rows.AppendCStr("\",\"");
    JsonDisplayText(&shown, e->tbl_name, 1024, &cut);
    result->truncated |= cut;
    result->rows.Append(shown);
    zulvar::snprintf(number, sizeof number, "%d", e->rootpage);
    result->rows.AppendCStr("\",\"");
    result->rows.AppendCStr(number);
    result->rows.AppendCStr("\",\"");
    JsonDisplayText(&shown, e->sql, kCellByteCap, &cut);
    result->truncated |= cut;
    result->rows.Append(shown);
    result->rows.AppendCStr("\"]");
    result->rowCount++;
  }
  result->rows.AppendChar(']');
  result->summary = "sqlite_master Schema 对象列表";
  result->rawOutput = "";
}

// Bounds of an index range scan from the payload object {"min","max",
// "minInclusive","maxInclusive"}.
struct IndexBounds {
  // An end takes part in the scan only when its has flag is set. Until the payload says otherwise,
  // both ends are open and would count as inclusive.
  ZSqlValue low, high;
  bool hasLow = false, hasHigh = false;
  bool lowInclusive = true, highInclusive = true;
};

// Takes a number as an integer bound and a string as a text bound. A missing member or one of
// another type leaves the has flag false, so that end stays open.
void BoundFrom(const ZJson* member, ZSqlValue* value, bool* has) {
  if (!member) return;
  if (member->type == ZJson::kNumber || member->type == ZJson::kNumberAlt) {
    double d = ZJson::Number(member);
    int64_t n;
    // NaN is the only value unequal to itself. It would fail both range tests below and reach the
    // cast, which is undefined for it.
    if (d != d) {
      n = 0;
    } else if (d >= 9223372036854775807.0) {
      // The literal rounds up to 2^63 as a double, one more than INT64_MAX, so >= is needed: 2^63
      // itself must be clamped here, because casting it would overflow.
      n = INT64_MAX;
    } else if (d <= -9223372036854775808.0) {
      n = INT64_MIN;
    } else {
      n = static_cast<int64_t>(d);
    }
    *value = ZSqlValue::Integer(n);
    *has = true;
  } else if (member->type == ZJson::kString) {
    MakeTextSqlValue(value, ZJson::String(member), static_cast<int32_t>(ZJson::StringLength(member)));
    *has = true;
  }
}

// Only a real JSON true or false changes the flag; a missing member or another type, such as 1 or
// "false", keeps the default.
void FlagFrom(const ZJson* member, bool* flag) {
  if (member && member->type == ZJson::kTrue) *flag = true;
  if (member && member->type == ZJson::kFalse) *flag = false;
}

// An empty payload, one that does not parse or one that is not an object leaves both ends open,
// and the scan then runs without bounds.
void ParseBounds(const ZString& payload, IndexBounds* b) {
  if (payload.IsEmpty()) return;
  ZJson tree;
  if (ZJson::Parse(&tree, payload.Data()) != 0) return;
  if (tree.type == ZJson::kObject) {
    BoundFrom(ZJson::Find(&tree, "min"), &b->low, &b->hasLow);
    BoundFrom(ZJson::Find(&tree, "max"), &b->high, &b->hasHigh);
    FlagFrom(ZJson::Find(&tree, "minInclusive"), &b->lowInclusive);
    FlagFrom(ZJson::Find(&tree, "maxInclusive"), &b->highInclusive);
  }
  ZJson::Free(&tree);
}

// Runs the statements of a batch: queries through the SQL layer's Query,
// everything else through Execute. Only the last query's rows are kept.
// Returns false with an error result on the first failing statement;
// *save tells whether a write succeeded before.
bool RunBatch(ZSQLite* h, const ZString& text, ExecutionResult* result, bool* save) {
  *save = false;
  const char* s = text.Data();
  int n = text.Length();
  int64_t total = 0;
  bool sawQuery = false, sawWrite = false;
  // Lives outside the loop so that the last query's rows survive later writes: "SELECT a FROM t;
  // DELETE FROM t" still returns the rows read before the delete.
  SqliteRowJsonContext ctx;
  ZString lastQuery;
  int pos = 0;
  while (pos < n) {
    while (pos < n && (IsBlank(s[pos]) || s[pos] == ';')) pos++;
    if (pos >= n) break;
    int start = pos;
    // Holds the quote character that is open, or 0. A semicolon splits only at 0, so "INSERT INTO
    // t VALUES('a;b'); SELECT 1" gives two statements, and a " inside '...' is plain text.
    char quote = 0;
    while (pos < n) {
      char c = s[pos];
      if (quote) {
        if (c == quote) quote = 0;  // a doubled quote reopens at once
      } else if (c == '\'' || c == '"') {
        quote = c;
      } else if (c == ';') {
        break;
      }
      pos++;
    }
    int end = pos;
    while (end > start && IsBlank(s[end - 1])) end--;
    if (end == start) continue;
    ZString stmt(s + start, end - start);
    if (IsQueryStatement(stmt.Data())) {
      // Starts each query with a fresh context; otherwise its rows would be added to the previous
      // query's array, which is already closed.
      ctx = SqliteRowJsonContext();
      // The statement is passed on as a C string, which would end at a NUL byte and run only its
      // first part, so such a statement is refused whole.
      if (HoldsNulByte(stmt) || !ZSQLiteSQL::Query(h, stmt.Data(), SqliteRowToJson, &ctx)) {
        ZString text = ConcatText(FailedOnLock(h) ? kLockedSummary : "SQLite SELECT/CTE/窗口函数语法错误或表/列名不存在: ", stmt);
        AppendReason(&text, h->LastError());
        SetErrorResult(result, text);
        return false;
      }
      ctx.rows.AppendChar(']');
      lastQuery = stmt;
      sawQuery = true;
    } else {
      uint64_t affected = 0;
      if (HoldsNulByte(stmt) || !ZSQLiteSQL::Execute(h, stmt.Data(), &affected)) {
        ZString text = ConcatText(FailedOnLock(h) ? kLockedSummary : "SQLite 语句执行失败: ", stmt);
        AppendReason(&text, h->LastError());
        SetErrorResult(result, text);
        return false;
      }
      // Adds up over the batch: writes touching 3 rows and 1 row report 4.
      total += static_cast<int64_t>(affected);
      sawWrite = true;
      *save = true;
    }
  }
  // Reached with neither flag set when the text held nothing but blanks and semicolons.
  if (!sawQuery && !sawWrite) {
    SetErrorResult(result, ZString("空 SQL 语句"));
    return false;
  }
  char line[kSummaryBuffer];
  // One query anywhere in the batch makes the answer a table. The writes beside it then show only
  // in affectedRows.
  if (sawQuery) {
    result->ok = true;
    result->status = "OK";
    result->truncated = ctx.truncated;
    result->affectedRows = total;
    // The headings come from the last query's own text, together with the column count its rows
    // had.
    ColumnsFromSelectList(lastQuery.Data(), ctx.maxColumns, &result->columns);
    result->rows = ctx.rows;
    result->rowCount = ctx.rowCount;
    zulvar::snprintf(line, sizeof line,
                     ctx.truncated ? "SQLite 查询返回前 %d 行 (已截断)" : "SQLite 查询返回 %d 行", ctx.rowCount);
    result->summary = line;
    result->rawOutput = "";
    return true;
  }
  result->affectedRows = total;
  zulvar::snprintf(line, sizeof line, "SQLite 执行成功 (影响 %lld 行)", static_cast<long long>(total));
  SetRawOutputResult(result, ZString(line), Int64ToString(total));
  return true;
}

// One action on an acquired handle. Returns whether it succeeded; *save is
// the action's save flag.
bool RunAction(ZSQLite* h, const EngineRequest& r, ExecutionResult* result, bool* save) {
  const ZString& a = r.action;
  *save = false;
  // A failure's reason is this action's own, never one left by an earlier
  // request on a cached handle.
  h->SetLastError(ZString());
  auto is = [&a](const char* name) { return a.Compare(name) == 0; };
  if (is("schema")) {
    SchemaResult(h, result);
    return true;
  }
  if (is("count")) {
    // The table name arrives in rawStatement; an empty one falls back to the default table.
    ZString table = r.rawStatement.IsEmpty() ? ZString(kDefaultTable) : r.rawStatement;
    // A NUL byte in the name is mapped to -1 to share the failure path below. A count of 0 is a
    // valid answer for an empty table.
    int64_t count = HoldsNulByte(table) ? -1 : h->CountRows(table.Data());
    if (count < 0) {
      SetErrorResult(result, ConcatText(FailedOnLock(h) ? kLockedSummary : "表不存在或无法统计: ", table));
      return false;
    }
    ZString title("表 ");
    title.Append(table);
    title.AppendCStr(" 行数统计");
    SetRawOutputResult(result, title, Int64ToString(count));
    return true;
  }
  if (is("scan") || is("scan_table")) {
    // rawStatement wins over subTarget here, while the index scan and the ALTER actions look at
    // subTarget first.
    ZString table = !r.rawStatement.IsEmpty() ? r.rawStatement
                    : !r.subTarget.IsEmpty() ? r.subTarget
                                             : ZString(kDefaultTable);
    SqliteRowJsonContext ctx;
    // Must be set before the scan, since ScanColumns names the first cell of each row "rowid".
    ctx.includeRowid = true;
    if (HoldsNulByte(table) || !h->ScanTable(table.Data(), SqliteRowToJson, &ctx)) {
      SetErrorResult(result, ConcatText(FailedOnLock(h) ? kLockedSummary : "无法扫描表: ", table));
      return false;
    }
    TableFromContext(ctx, result);
    ScanColumns(ctx, &result->columns);
    char line[kSummaryBuffer];
    zulvar::snprintf(line, sizeof line,
                     ctx.truncated ? "B-Tree 全表扫描完成: 前 %d 行 (已截断)" : "B-Tree 全表扫描完成: %d 行",
                     ctx.rowCount);
    result->summary = line;
    return true;
  }
  if (is("scan_index") || is("scan_index_range")) {
    ZString index = !r.subTarget.IsEmpty() ? r.subTarget : r.statement;
    IndexBounds b;
    ParseBounds(r.payload, &b);
    // A null pointer stands for an open end, so the has flags are turned into pointers here and
    // the inclusive flag of an open end has no bound to apply to.
    return ScanIndexRangeToResult(h, index, b.hasLow ? &b.low : nullptr, b.lowInclusive,
                                  b.hasHigh ? &b.high : nullptr, b.highInclusive, result);
  }
  // One row per transaction action: the request's name for it, the handle method to call, the
  // texts for both outcomes and the save flag passed on after success. A new action of this shape
  // needs only a new row.
  struct TxAction {
    const char* name;
    bool (ZSQLite::*call)();
    const char* title;
    const char* failure;
    bool save;
  };
  // begin does not ask for a save, because opening a transaction changes no data yet; commit and
  // rollback do.
  static const TxAction kTx[] = {
      {"begin", &ZSQLite::BeginTransaction, "SQLite 事务已开启 (BEGIN)", "SQLite BeginTransaction 失败", false},
      {"commit", &ZSQLite::CommitTransaction, "SQLite 事务已提交 (COMMIT)", "SQLite CommitTransaction 失败", true},
      {"rollback", &ZSQLite::RollbackTransaction, "SQLite 事务已回滚 (ROLLBACK)", "SQLite RollbackTransaction 失败",
       true},
  };
  for (const TxAction& t : kTx) {
    if (!is(t.name)) continue;
    if (!(h->*t.call)()) {
      // A COMMIT refused for a lock leaves the transaction open: the reason
      // says so.
      ZString text = FailedOnLock(h) ? ConcatText(kLockedSummary, a) : ZString(t.failure);
      AppendReason(&text, h->LastError());
      SetErrorResult(result, text);
      return false;
    }
    *save = t.save;
    SetRawOutputResult(result, ZString(t.title), ZString("OK"));
    return true;
  }
  // Like TxAction, but the method takes a savepoint name and the action answers to two names.
  // Where there is no second name the first is repeated, so both comparisons stay valid.
  struct SavepointAction {
    const char* name1;
    const char* name2;
    bool (ZSQLite::*call)(const char*);
    const char* title;
    const char* failure;
    bool save;
  };
  static const SavepointAction kSp[] = {
      {"savepoint", "savepoint", &ZSQLite::Savepoint, "SQLite 保存点已创建 (SAVEPOINT)", "SQLite Savepoint 创建失败: ",
       false},
      {"rollback_to", "rollback_to_savepoint", &ZSQLite::RollbackToSavepoint, "SQLite 已回滚至保存点 (ROLLBACK TO)",
       "SQLite RollbackToSavepoint 失败: ", true},
      {"release", "release_savepoint", &ZSQLite::ReleaseSavepoint, "SQLite 保存点已释放 (RELEASE SAVEPOINT)",
       "SQLite ReleaseSavepoint 失败: ", true},
  };
  for (const SavepointAction& t : kSp) {
    if (!is(t.name1) && !is(t.name2)) continue;
    const ZString& name = r.rawStatement;
    // The tests run left to right, so an empty name or one with a NUL byte never reaches the
    // handle. The last error is then still the cleared one and no reason is appended.
    if (name.IsEmpty() || HoldsNulByte(name) || !(h->*t.call)(name.Data())) {
      // (Releasing the outermost savepoint commits, and may meet a lock.)
      ZString text = ConcatText(FailedOnLock(h) ? kLockedSummary : t.failure, name);
      AppendReason(&text, h->LastError());
      SetErrorResult(result, text);
      return false;
    }
    *save = t.save;
    SetRawOutputResult(result, ZString(t.title), name);
    return true;
  }
  if (is("alter_add_column") || is("alter_rename_table")) {
    bool add = is("alter_add_column");
    // The payload carries the column definition or the new table name. Empty values and NUL bytes
    // are ruled out before BeginWrite, so a malformed request does not ask for the file's write
    // lock.
    ZString table = !r.subTarget.IsEmpty() ? r.subTarget : r.rawStatement;
    // A CHECK the new column brings is judged on every row by the SQL
    // layer, as an ALTER TABLE statement would be.
    zulvar::ZSqlCheckSet checks;
    // The file's write lock first, as for an ALTER TABLE statement.
    bool done = !table.IsEmpty() && !r.payload.IsEmpty() && !HoldsNulByte(table) && !HoldsNulByte(r.payload) &&
                h->BeginWrite() &&
                (add ? h->AlterAddColumn(table.Data(), r.payload.Data(), &checks)
                     : h->AlterRenameTable(table.Data(), r.payload.Data()));
    if (!done) {
      SetErrorResult(result, ConcatText(add ? "SQLite ALTER TABLE ADD COLUMN 失败: " : "SQLite ALTER TABLE RENAME TO 失败: ",
                                    table));
      return false;
    }
    *save = true;
    SetRawOutputResult(result, ConcatText(add ? "ALTER TABLE ADD COLUMN 成功: " : "ALTER TABLE RENAME TO 成功: ", table),
                       r.payload);
    return true;
  }
  if (is("alter_rename_column")) {
    // The three names come from different request fields: table in subTarget, old column in
    // rawStatement, new column in payload.
    const ZString& table = r.subTarget;
    const ZString& from = r.rawStatement;
    const ZString& to = r.payload;
    // The order matters: names are checked first, then the write lock is taken, then views and
    // triggers are checked under that lock. A false from any step stops the chain before
    // AlterRenameColumn is called.
    if (table.IsEmpty() || from.IsEmpty() || to.IsEmpty() || HoldsNulByte(table) || HoldsNulByte(from) || HoldsNulByte(to) ||
        !h->BeginWrite() || !zulvar::SqlViewsResolve(h) || !zulvar::SqlTriggersResolve(h) ||
        !h->AlterRenameColumn(table.Data(), from.Data(), to.Data())) {
      ZString text = ConcatText("SQLite ALTER TABLE RENAME COLUMN 失败: ", table);
      AppendReason(&text, h->LastError());
      SetErrorResult(result, text);
      return false;
    }
    *save = true;
    ZString shown(from);
    shown.AppendCStr(" -> ");
    shown.Append(to);
    SetRawOutputResult(result, ConcatText("ALTER TABLE RENAME COLUMN 成功: ", table), shown);
    return true;
  }
  if (r.statement.IsEmpty()) {
    SetErrorResult(result, ZString("空 SQL 语句"));
    return false;
  }
  // Any action name not matched above ends here, with its statement run as a batch.
  return RunBatch(h, r.statement, result, save);
}

}  // namespace

// Shared with RunAction's index scan. The handle is only borrowed: it is neither acquired nor
// released here, and a null low or high leaves that end open.
bool ScanIndexRangeToResult(ZSQLite* handle, const ZString& index, const ZSqlValue* low, bool lowInclusive,
                            const ZSqlValue* high, bool highInclusive, ExecutionResult* result) {
  SqliteRowJsonContext ctx;
  ctx.includeRowid = true;
  if (HoldsNulByte(index) || !handle->ScanIndexRange(index.Data(), low, lowInclusive, high, highInclusive, SqliteRowToJson, &ctx)) {
    ZString text = ConcatText(FailedOnLock(handle) ? kLockedSummary : "索引范围扫描失败: ", index);
    AppendReason(&text, handle->LastError());
    SetErrorResult(result, text);
    return false;
  }
  TableFromContext(ctx, result);
  ScanColumns(ctx, &result->columns);
  char line[kSummaryBuffer];
  zulvar::snprintf(line, sizeof line, "索引范围扫描完成 (%s): %d 行", index.Data(), ctx.rowCount);
  result->summary = line;
  return true;
}

// Returns true only when the action succeeded and the release reported neither a failed save nor a
// full cache.
bool ExecuteSqliteBranch(const EngineRequest& r, ExecutionResult* result) {
  const ZString& path = r.connection.target;
  bool fromCache = false;
  ZString openError;
  // A path with a NUL byte is not opened at all; openError then stays empty and the failure is
  // reported without a reason.
  ZSQLite* h = HoldsNulByte(path) ? nullptr : AcquireSqliteHandle(path, false, &fromCache, &openError);
  if (!h) {
    // Without a handle there is no last error to ask for, so the lock test reads the text from the
    // open attempt.
    bool locked = IsLockedText(openError);
    ZString text = ConcatText(locked ? kLockedSummary : "无法加载本地 SQLite 文件: ", path);
    AppendReason(&text, openError);
    SetErrorResult(result, text);
    return false;
  }
  bool save = false;
  bool ok = RunAction(h, r, result, &save);
  ZString saveError;
  // Runs after a failed action too, since the handle must be given back on every path past the
  // acquire. save can be true even then: in a batch whose second statement fails, the first may
  // already have written.
  SqliteReleaseOutcome released = ReleaseSqliteHandle(path, h, fromCache, save, &saveError);
  // The action has already filled in its own error, which a release outcome must not overwrite.
  if (!ok) return false;
  if (released == kSqliteSaveFailed) {
    // The change is not on disk, so it must not read as a success.
    ZString text = ConcatText("SQLite 文件保存失败: ", path);
    AppendReason(&text, saveError);
    SetErrorResult(result, text);
    return false;
  }
  // RunAction has already filled in a success by now, so it is replaced with an error: the
  // transaction was not kept, and the caller must not go on as if it were open.
  if (released == kSqliteCacheFull) {
    SetErrorResult(result, ConcatText("SQLite 未结束的事务已达上限 (8 个), 本次事务已拒绝: ", path));
    return false;
  }
  return true;
}
