// The SQL servers reached over their wire protocols: the MySQL family
// (mysql, mariadb, dolt), the PostgreSQL family (postgres, cockroachdb,
// yugabytedb, greenplum, timescaledb) and SQL Server (mssql). Each execute
// runs exactly one SQL text and turns the answer into a table; explore lists
// tables through execute; test proves the login with the cheapest exchange.
#include "TKDB/Engine/SqlServerExecute.h"

#include <cstdarg>

#include "TKDB/Engine/EngineBranches.h"
#include "TKDB/Engine/ExploreItem.h"
#include "TKDB/Engine/SqlOutcomeNotes.h"
#include "ZClasses/DB/SqlServers/ZMssql.h"
#include "ZClasses/DB/SqlServers/ZMySQL.h"
#include "ZClasses/DB/SqlServers/ZPostgres.h"
#include "ZClasses/Json/JsonEscaped.h"
#include "ZClasses/Json/ZJson.h"
#include "ZClasses/Text/ZStdLib.h"

using zulvar::ZMssqlResult;
using zulvar::ZMSSQL;
using zulvar::ZMySQL;
using zulvar::ZMySQLResult;
using zulvar::ZPostgres;
using zulvar::ZSqlResult;
using zulvar::ZSqlRow;
using zulvar::ZStatementStop;
using zulvar::ZString;
using zulvar::ZValue;

namespace {

constexpr int kConnectTimeoutMs = 5000;
constexpr uint32_t kColumnNameCap = 1024;
constexpr uint32_t kCommandTagCap = 256;
constexpr int kExploreItemLimit = 500;

struct ActionSql {
  const char* action;
  const char* sql;
};

const ActionSql kMySqlActions[] = {
    {"tables", "SHOW FULL TABLES;"},
    {"databases", "SHOW DATABASES;"},
    {"status", "SHOW GLOBAL STATUS LIKE 'Uptime%';"},
    {"branches", "SELECT * FROM dolt_branches;"},
    {"log", "SELECT commit_hash, committer, message FROM dolt_log LIMIT 20;"},
};

const ActionSql kPostgresActions[] = {
    {"tables",
     "SELECT table_schema, table_name, table_type FROM information_schema.tables WHERE table_schema NOT IN "
     "('pg_catalog','information_schema') ORDER BY table_name LIMIT 100;"},
    {"databases", "SELECT datname FROM pg_database WHERE datistemplate = false;"},
    {"segments", "SELECT * FROM gp_segment_configuration;"},
    {"hypertables", "SELECT * FROM timescaledb_information.hypertables;"},
};

const ActionSql kMssqlActions[] = {
    {"tables", "SELECT TABLE_SCHEMA, TABLE_NAME, TABLE_TYPE FROM INFORMATION_SCHEMA.TABLES;"},
    {"databases", "SELECT name, database_id, create_date FROM sys.databases;"},
};

// Explore shows at most kExploreItemLimit tables; a listing that caps its
// rows asks for one more, so that a database past the limit is known to be
// cut rather than read as holding exactly that many.
const char kMySqlListing[] = "SHOW FULL TABLES;";
const char kMySqlDatabaseListing[] = "SHOW DATABASES;";
const char kPostgresListing[] =
    "SELECT table_name, table_type FROM information_schema.tables WHERE table_schema NOT IN "
    "('pg_catalog','information_schema') ORDER BY table_name LIMIT 501;";
const char kMssqlListing[] = "SELECT TOP 501 TABLE_NAME, TABLE_TYPE FROM INFORMATION_SCHEMA.TABLES ORDER BY TABLE_NAME;";

// The SQL an action sends: its fixed statement, or the statement itself for
// any action the family does not list ("query" included).
template <size_t N>
ZString SqlForAction(const EngineRequest& r, const ActionSql (&table)[N]) {
  for (const ActionSql& row : table) {
    if (StringEquals(r.action, ZString(row.action))) return ZString(row.sql);
  }
  return r.statement;
}

// Every client of the three families logs in the same way: the saved user
// and the secret, the target as the database.
template <class Client>
bool ConnectClient(Client* client, const EngineRequest& r) {
  return client->Connect(r.host, static_cast<uint16_t>(r.port), r.connection.username, r.secret, r.target,
                         kConnectTimeoutMs);
}

void AppendColumnName(ZString* columns, bool first, const ZString& name) {
  ZString shown;
  JsonDisplayText(&shown, name, kColumnNameCap, nullptr);
  if (!first) columns->AppendChar(',');
  columns->AppendChar('"');
  columns->Append(shown);
  columns->AppendChar('"');
}

void AppendCell(ZString* rows, const char* bytes, uint32_t length, ExecutionResult* result) {
  ZString shown;
  bool cut = false;
  CellDisplayText(&shown, bytes, length, &cut);
  if (cut) result->truncated = true;
  rows->AppendChar('"');
  rows->Append(zulvar::JsonEscaped(shown));
  rows->AppendChar('"');
}

void BeginTable(ExecutionResult* result) {
  result->ok = true;
  result->status = "OK";
  result->rowCount = 0;
  result->rawOutput = "";
}

// The text of a 0x-prefixed or plain display, bounded in bytes without
// splitting a character.
ZString CutOnCharacter(const ZString& text, uint32_t capBytes) {
  ZString shown;
  SafeDisplayText(&shown, text.Data(), static_cast<uint32_t>(text.Length()), capBytes, nullptr);
  return shown;
}

// A text whose first statement only reads: SELECT, VALUES, TABLE or SHOW
// after any blanks, comments and opening parentheses. A row set of such a
// statement stopped at the deadline leaves nothing undone on the server.
bool StartsWithRead(const ZString& sql) {
  const char* p = sql.Data();
  int n = sql.Length();
  int i = 0;
  while (i < n) {
    char c = p[i];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '(') {
      ++i;
    } else if (c == '-' && i + 1 < n && p[i + 1] == '-') {
      while (i < n && p[i] != '\n') ++i;
    } else if (c == '/' && i + 1 < n && p[i + 1] == '*') {
      i += 2;
      while (i + 1 < n && !(p[i] == '*' && p[i + 1] == '/')) ++i;
      i += 2;
    } else {
      break;
    }
  }
  static const char* const kReads[] = {"SELECT", "VALUES", "TABLE", "SHOW"};
  for (const char* word : kReads) {
    int k = 0;
    while (word[k] && i + k < n && (p[i + k] == word[k] || p[i + k] == word[k] + ('a' - 'A'))) ++k;
    if (word[k] != 0) continue;
    char next = i + k < n ? p[i + k] : ' ';
    bool identifier = (next >= 'a' && next <= 'z') || (next >= 'A' && next <= 'Z') || (next >= '0' && next <= '9') ||
                      next == '_' || next == '$' || static_cast<unsigned char>(next) >= 0x80;
    if (!identifier) return true;
  }
  return false;
}

bool IdentifierByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
         static_cast<unsigned char>(c) >= 0x80;
}

// The rows of a read the deadline stopped, those that trickled in before it
// as those counted past the caps: they stand as the server sent them, with a
// lower-bound total. A text with more statements after the read is not such
// a read: the cancel kept them from running.
bool StoppedRead(const ZSqlResult& answer, const ZString& sql, uint32_t uncommitted, bool oneStatement) {
  return answer.Truncated() && !answer.RowTotalExact() && uncommitted == 0 && oneStatement && StartsWithRead(sql);
}

// What the page says of a statement the deadline stopped, without the
// server's words: cancelled as the server confirmed; asked to stop with no
// word back; or not asked, as the client could not see the statement was
// this request's. In the last two the server may still complete it.
ZString StopText(ZStatementStop stop) {
  if (stop == ZStatementStop::kCancelled) {
    return BoundedSummary(1024, "已在截止时间 (%d ms) 取消语句, 服务器已确认", kConnectTimeoutMs);
  }
  if (stop == ZStatementStop::kNotAsked) {
    return BoundedSummary(1024, "已超过截止时间 (%d ms), 无法确认服务器上运行的是该语句, 未请求取消: 服务器可能仍会完成该语句",
                          kConnectTimeoutMs);
  }
  return BoundedSummary(1024, "已超过截止时间 (%d ms), 服务器未确认取消: 服务器可能仍会完成该语句", kConnectTimeoutMs);
}

const char kRolledBackNote[] = "; 服务器已回滚同一事务中已完成的语句: ";

// A list of command tags as a note: prefix, the tags (cut on a character
// boundary) and, past those named, how many there were; "" for none.
ZString TagNote(const char* prefix, const ZString& tags, uint32_t count, uint32_t namedTags) {
  if (count == 0) return ZString("");
  ZString shown = CutOnCharacter(tags, 512);
  ZString more = count > namedTags ? BoundedSummary(64, " 等 %u 条", count) : ZString("");
  return BoundedSummary(1024, "%s%s%s", prefix, shown.Data(), more.Data());
}

// The error result of a statement the deadline stopped: the stop as
// StopText says it, with the server's words when it confirmed; and, for a
// PostgreSQL text, the statements the server rolled back with it.
void SetStopResult(ZStatementStop stop, const ZString& serverText, const ZString& uncommittedTags,
                   uint32_t uncommittedCount, uint32_t namedTags, ExecutionResult* result) {
  ZString text = StopText(stop);
  ZString said = CutOnCharacter(serverText, 512);
  if (stop == ZStatementStop::kCancelled && !said.IsEmpty()) {
    text = BoundedSummary(1024, "已在截止时间 (%d ms) 取消语句, 服务器已确认: %s", kConnectTimeoutMs, said.Data());
  }
  text.Append(TagNote(stop == ZStatementStop::kCancelled ? kRolledBackNote : "; 同一事务中已完成但未提交的语句: ",
                      uncommittedTags, uncommittedCount, namedTags));
  SetErrorResult(result, text);
}

// The stream ended while the rows past the caps were counted, with the
// deadline still ahead and no word from the server (a killed session, a
// broken connection): the set is incomplete and its total unknown.
void SetCountLostResult(ExecutionResult* result) {
  SetErrorResult(result, ZString("统计超出上限的行时连接已断开, 服务器未说明原因: 总行数未知"));
}

// Whether a server of the PostgreSQL family keeps its rows as PostgreSQL
// does, so that its transaction id and row counts say whether an open
// transaction wrote. CockroachDB, YugabyteDB and Greenplum store rows their
// own way (a distributed write need take no local id): there the answer
// could read "nothing written" for a transaction that wrote, so it is not
// asked, and the page says what it knows.
bool PostgresStorage(const EngineRequest& r) {
  return r.type && (StringEquals(ZString(r.type->key), ZString("postgres")) ||
                    StringEquals(ZString(r.type->key), ZString("timescaledb")));
}

OpenTransactionHeld HeldOf(zulvar::PgOpenWrites writes) {
  if (writes == zulvar::PgOpenWrites::kNone) return OpenTransactionHeld::kNothingWritten;
  if (writes == zulvar::PgOpenWrites::kWrote) return OpenTransactionHeld::kRolledBack;
  return OpenTransactionHeld::kUnknown;
}

// How a PostgreSQL text that did not end plainly done reads, after the
// branch wrote its answer or its error: what a COMMIT in it kept, what the
// server rolled back (its error aborted the transaction, or the session's
// end rolls back one left open), that the transaction was left open, and
// the server's warnings. A text that ended idle and ran gets only the
// warnings. A text left in an open transaction whose tags show no write is
// asked whether it wrote (one more query, only then): one that wrote
// nothing stands, rows and all, with a note.
void NotePostgresOutcome(ZPostgres* client, bool askable, ExecutionResult* result) {
  char state = client->TransactionStatus();
  bool open = state == zulvar::kPgTransactionOpen || state == zulvar::kPgTransactionFailed;
  const bool committed = client->CommittedCount() > 0;
  if (!result->ok || open) {
    ZString notes = TagNote(result->ok ? "; 已提交的语句: " : "; 出错前已提交的语句: ", client->CommittedTags(),
                            client->CommittedCount(), ZPostgres::kMaxNamedTags);
    OpenTransactionHeld held = OpenTransactionHeld::kRolledBack;
    // A statement whose tag counts rows it changed is a write the session's
    // end undoes, whatever the question could see (a foreign table's rows,
    // a server that keeps rows its own way) or whether it could be asked.
    // Only where the tags show none is the question asked.
    if (state == zulvar::kPgTransactionOpen && result->ok && !client->UncommittedWrite()) {
      held = askable ? HeldOf(client->AskOpenTransactionWrites()) : OpenTransactionHeld::kUnknown;
    }
    if (held == OpenTransactionHeld::kNothingWritten) {
      // Nothing was lost: the answer stands, and says the transaction was
      // left open and rolled back after what the COMMITs kept.
      result->summary.Append(notes);
      AppendTransactionNote(result, kEmptyTransactionText);
    } else if (held == OpenTransactionHeld::kUnknown && result->ok && HoldsRowSet(*result)) {
      // Rows the server sent are its answer whatever the rollback undid:
      // they stand, with what is known of the rest.
      notes.Append(
          TagNote(kRolledBackNote, client->UncommittedTags(), client->UncommittedCount(), ZPostgres::kMaxNamedTags));
      result->summary.Append(notes);
      AppendTransactionNote(result, kOpenTransactionUnknownText);
    } else {
      if (open || client->ServerRefused()) {
        notes.Append(
            TagNote(kRolledBackNote, client->UncommittedTags(), client->UncommittedCount(), ZPostgres::kMaxNamedTags));
      }
      ZString sentence = OpenTransactionSentence(held, committed);
      if (state == zulvar::kPgTransactionOpen && result->ok) {
        ZString text = sentence;
        text.Append(notes);
        SetErrorResult(result, text);
        result->affectedRows = 0;
      } else {
        // The server's error first, cut to leave the notes their room.
        if (!notes.IsEmpty()) {
          ZString text = CutOnCharacter(result->summary, 2048);
          text.Append(notes);
          SetErrorResult(result, text);
        }
        if (open) SetOpenTransactionResult(result, sentence);
      }
    }
  }
  const zulvar::PgWarnings& warnings = client->Warnings();
  AppendServerWarnings(result, warnings.texts, warnings.held, warnings.total);
}

bool StoppedAtDeadline(ZStatementStop stop) {
  return stop == ZStatementStop::kCancelled || stop == ZStatementStop::kUnknown ||
         stop == ZStatementStop::kNotAsked;
}

// The rows of a read the deadline stopped stand as a table; its summary says
// how the stop went (the bridge shows 256 bytes of it, which both parts fit).
void NoteStopInSummary(ZStatementStop stop, ExecutionResult* result) {
  result->summary = BoundedSummary(256, "%s; %s", result->summary.Data(), StopText(stop).Data());
}

}  // namespace

ZString BoundedSummary(uint32_t capBytes, const char* format, ...) {
  char buffer[1024];
  va_list args;
  va_start(args, format);
  int n = zulvar::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  if (n < 0) return ZString("");
  uint32_t length = static_cast<uint32_t>(n) < sizeof buffer ? static_cast<uint32_t>(n) : sizeof buffer - 1;
  ZString text(buffer, static_cast<int>(length));
  return capBytes > 1 ? CutOnCharacter(text, capBytes - 1) : ZString("");
}

bool HoldsOnePostgresStatement(const ZString& sql) {
  const char* p = sql.Data();
  int n = sql.Length();
  bool ended = false;  // a top-level semicolon came
  int i = 0;
  while (i < n) {
    char c = p[i];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f') {
      ++i;
    } else if (c == '-' && i + 1 < n && p[i + 1] == '-') {
      while (i < n && p[i] != '\n') ++i;
    } else if (c == '/' && i + 1 < n && p[i + 1] == '*') {
      // Block comments nest.
      int depth = 1;
      i += 2;
      while (i < n && depth > 0) {
        if (p[i] == '/' && i + 1 < n && p[i + 1] == '*') {
          ++depth;
          i += 2;
        } else if (p[i] == '*' && i + 1 < n && p[i + 1] == '/') {
          --depth;
          i += 2;
        } else {
          ++i;
        }
      }
    } else if (c == ';') {
      ended = true;
      ++i;
    } else if (ended) {
      return false;
    } else if (c == '\'' || c == '"') {
      // A doubled quote stays inside; in an E'' string a backslash escapes
      // the byte after it.
      bool escapes = c == '\'' && i > 0 && (p[i - 1] == 'E' || p[i - 1] == 'e') &&
                     (i < 2 || !IdentifierByte(p[i - 2]));
      ++i;
      while (i < n) {
        if (escapes && p[i] == '\\') {
          i += 2;
        } else if (p[i] == c && i + 1 < n && p[i + 1] == c) {
          i += 2;
        } else if (p[i] == c) {
          break;
        } else {
          ++i;
        }
      }
      ++i;
    } else if (c == '$' && (i == 0 || !IdentifierByte(p[i - 1]))) {
      // $tag$ ... $tag$, the tag empty or an identifier without '$'.
      int t = i + 1;
      while (t < n && IdentifierByte(p[t]) && p[t] != '$' && !(t == i + 1 && p[t] >= '0' && p[t] <= '9')) ++t;
      if (t >= n || p[t] != '$') {
        i = t;
        continue;
      }
      int tagLength = t - i + 1;
      int k = t + 1;
      for (; k + tagLength <= n; ++k) {
        int m = 0;
        while (m < tagLength && p[k + m] == p[i + m]) ++m;
        if (m == tagLength) break;
      }
      i = k + tagLength;
    } else {
      ++i;
    }
  }
  return true;
}

ZString RowTotalText(const ZSqlResult& answer) {
  return BoundedSummary(64, answer.RowTotalExact() ? "共 %llu 行" : "至少 %llu 行",
                        static_cast<unsigned long long>(answer.RowTotal()));
}

void WriteTableResult(const ZSqlResult& answer, ExecutionResult* result) {
  BeginTable(result);
  // A client that stopped at its row caps hands over the first rows only.
  if (answer.Truncated()) result->truncated = true;
  uint32_t columnCount = answer.ColumnCount();
  ZString columns("[");
  for (uint32_t c = 0; c < columnCount; ++c) AppendColumnName(&columns, c == 0, answer.ColumnName(c));
  columns.AppendChar(']');
  result->columns = columns;
  result->rows = "[";
  uint32_t total = answer.RowCount();
  for (uint32_t i = 0; i < total && ResultHasRowRoom(result); ++i) {
    const ZSqlRow* row = answer.RowAt(i);
    if (result->rowCount > 0) result->rows.AppendChar(',');
    result->rows.AppendChar('[');
    for (uint32_t c = 0; c < columnCount; ++c) {
      if (c > 0) result->rows.AppendChar(',');
      ZValue cell;
      if (row) row->CellAt(&cell, c);
      if (cell.tag == ZValue::kNil) {
        result->rows.AppendCStr("null");
      } else if (cell.tag == ZValue::kBytes) {
        AppendCell(&result->rows, reinterpret_cast<const char*>(cell.bytes.Data()),
                   static_cast<uint32_t>(cell.bytes.Size()), result);
      } else {
        ZString text = cell.ToString();
        AppendCell(&result->rows, text.Data(), static_cast<uint32_t>(text.Length()), result);
      }
    }
    result->rows.AppendChar(']');
    ++result->rowCount;
  }
  result->rows.AppendChar(']');
}

void WriteMySqlResult(const ZSqlResult& answer, ExecutionResult* result) {
  if (answer.IsError()) {
    SetErrorResult(result, answer.Message());
    return;
  }
  WriteTableResult(answer, result);
  result->affectedRows = static_cast<int64_t>(answer.AffectedRows());
  int32_t written = result->rowCount;
  int32_t columnCount = static_cast<int32_t>(answer.ColumnCount());
  if (columnCount == 0) {
    // Both are unsigned 64-bit on the wire (a BIGINT UNSIGNED key may pass 2^63).
    result->summary = BoundedSummary(160, "执行成功: 影响 %llu 行 (lastInsertId=%llu)",
                                     static_cast<unsigned long long>(answer.AffectedRows()),
                                     static_cast<unsigned long long>(answer.LastInsertId()));
  } else if (result->truncated) {
    result->summary = BoundedSummary(160, "查询成功: 显示前 %d / %s, %d 列 (已截断)", written,
                                     RowTotalText(answer).Data(), columnCount);
  } else {
    result->summary = BoundedSummary(160, "查询成功: %d 行, %d 列", written, columnCount);
  }
}

void WritePostgresResult(const ZSqlResult& answer, ExecutionResult* result) {
  WriteTableResult(answer, result);
  ZString tag = CutOnCharacter(answer.CommandTag(), kCommandTagCap);
  if (tag.IsEmpty()) tag = "OK";
  if (result->truncated) {
    result->summary = BoundedSummary(192, "%s (显示前 %d / %s, %u 列, 已截断)", tag.Data(), result->rowCount,
                                     RowTotalText(answer).Data(), answer.ColumnCount());
  } else {
    result->summary = BoundedSummary(192, "%s (%d 行, %u 列)", tag.Data(), result->rowCount, answer.ColumnCount());
  }
}

void WriteMssqlResult(const ZSqlResult& answer, ExecutionResult* result) {
  WriteTableResult(answer, result);
  result->affectedRows = answer.DoneRowCount();
  int32_t columnCount = static_cast<int32_t>(answer.ColumnCount());
  if (result->truncated) {
    result->summary = BoundedSummary(160, "T-SQL 返回前 %d / %s, %d 列 (已截断)", result->rowCount,
                                     RowTotalText(answer).Data(), columnCount);
  } else {
    result->summary = BoundedSummary(160, "T-SQL 返回 %d 行, %d 列", result->rowCount, columnCount);
  }
}

// ---- execute

bool ExecuteMySqlBranch(const EngineRequest& r, ExecutionResult* result) {
  ZMySQL client;
  if (!ConnectClient(&client, r)) {
    SetErrorResult(result, client.LastError());
    return false;
  }
  ZMySQLResult answer;
  ZString sql = SqlForAction(r, kMySqlActions);
  bool answered = client.Query(sql, &answer);
  if (StoppedAtDeadline(client.DeadlineStop())) {
    if (answered && StoppedRead(answer, sql, 0, true)) {
      WriteMySqlResult(answer, result);
      NoteStopInSummary(client.DeadlineStop(), result);
      return true;
    }
    // A stop the process list confirmed has no server message of its own.
    ZString said = client.StopSeenRollingBack() ? ZString("服务器正在回滚该语句 (进程列表状态 Rollback)")
                                                : client.StopServerText();
    SetStopResult(client.DeadlineStop(), said, ZString(""), 0, 0, result);
    return false;
  }
  if (!answered && client.CountLost()) {
    SetCountLostResult(result);
    return false;
  }
  if (!answered) {
    SetErrorResult(result, answer.IsError() ? answer.Message() : client.LastError());
    return false;
  }
  WriteMySqlResult(answer, result);
  // The session ends with the request: a transaction its text left open is
  // rolled back by that. What the server tracked of it says what that
  // undid: nothing (a read, a procedure whose work a COMMIT kept), changes
  // of tables that keep them (MyISAM, Aria), or changes the rollback undid.
  OpenTransactionHeld held = OpenTransactionHeld::kUnknown;
  if (client.TransactionStateKnown()) {
    bool undone = client.TransactionalWrite();
    bool kept = client.NonTransactionalWrite();
    held = undone ? (kept ? OpenTransactionHeld::kRolledBackSome : OpenTransactionHeld::kRolledBack)
                  : (kept ? OpenTransactionHeld::kKeptOnly : OpenTransactionHeld::kNothingWritten);
  }
  NoteSqlServerOutcome(result, client.Warnings(), client.HeldWarnings(), client.WarningCount(),
                       client.TransactionOpen(), held, client.ImplicitTransaction());
  return result->ok;
}

bool ExecutePostgresBranch(const EngineRequest& r, ExecutionResult* result) {
  ZPostgres client;
  if (!ConnectClient(&client, r)) {
    SetErrorResult(result, client.LastError());
    return false;
  }
  if (StringEquals(r.action, ZString("notify"))) {
    if (!client.Notify(r.statement, r.payload)) {
      SetErrorResult(result, client.LastError());
      return false;
    }
    ZString title;
    ConcatTextString(&title, "NOTIFY 已发送至频道: ", r.statement);
    SetRawOutputResult(result, title, r.payload);
    return true;
  }
  ZString sql = SqlForAction(r, kPostgresActions);
  ZSqlResult* answer = client.Query(sql);
  if (StoppedAtDeadline(client.DeadlineStop())) {
    if (answer && StoppedRead(*answer, sql, client.UncommittedCount(), HoldsOnePostgresStatement(sql))) {
      WritePostgresResult(*answer, result);
      NoteStopInSummary(client.DeadlineStop(), result);
      delete answer;
      return true;
    }
    SetStopResult(client.DeadlineStop(), client.StopServerText(), client.UncommittedTags(),
                  client.UncommittedCount(), ZPostgres::kMaxNamedTags, result);
    // What a COMMIT before the stop kept stays kept whatever the stop did.
    ZString kept = TagNote("; 截止前已提交的语句: ", client.CommittedTags(), client.CommittedCount(),
                           ZPostgres::kMaxNamedTags);
    if (!kept.IsEmpty()) {
      ZString text = result->summary;
      text.Append(kept);
      SetErrorResult(result, text);
    }
    const zulvar::PgWarnings& warnings = client.Warnings();
    AppendServerWarnings(result, warnings.texts, warnings.held, warnings.total);
    delete answer;
    return false;
  }
  if (!answer && client.CountLost()) {
    SetCountLostResult(result);
    return false;
  }
  if (answer) {
    WritePostgresResult(*answer, result);
    delete answer;
  } else {
    SetErrorResult(result, client.LastError());
  }
  NotePostgresOutcome(&client, PostgresStorage(r), result);
  return result->ok;
}

bool ExecuteMssqlBranch(const EngineRequest& r, ExecutionResult* result) {
  ZMSSQL client;
  if (!ConnectClient(&client, r)) {
    SetErrorResult(result, client.LastError());
    return false;
  }
  ZMssqlResult answer;
  bool answered = client.Query(SqlForAction(r, kMssqlActions), &answer);
  if (StoppedAtDeadline(client.DeadlineStop())) {
    SetStopResult(client.DeadlineStop(), ZString(""), ZString(""), 0, 0, result);
    return false;
  }
  if (!answered || answer.IsError()) {
    SetErrorResult(result, answer.IsError() ? answer.Message() : client.LastError());
    return false;
  }
  WriteMssqlResult(answer, result);
  return true;
}

// ---- explore: a listing statement through execute, rows turned into items

namespace {

bool TableOrViewItem(const ZString& name, const ZString& second, const EngineRequest& probe, ZString* items,
                     bool* first) {
  bool isView = false;
  for (int k = 0; k + 4 <= second.Length(); ++k) {
    const char* p = second.Data() + k;
    if ((p[0] == 'V' && p[1] == 'I' && p[2] == 'E' && p[3] == 'W') ||
        (p[0] == 'v' && p[1] == 'i' && p[2] == 'e' && p[3] == 'w')) {
      isView = true;
    }
  }
  AppendExploreItem(items, first, name, ZString(isView ? "view" : "table"), second.IsEmpty() ? probe.target : second);
  return true;
}

bool DatabaseItem(const ZString& name, const ZString&, const EngineRequest&, ZString* items, bool* first) {
  AppendExploreItem(items, first, name, ZString("database"), ZString(""));
  return true;
}

bool ListThroughExecute(const EngineRequest& r, const char* statement, ZString* items, ZString* summary,
                        ZString* error) {
  return ListRowsThroughExecute(r, "query", statement, kExploreItemLimit, TableOrViewItem, items, summary, error);
}

}  // namespace

bool ExploreMySqlBranch(const EngineRequest& r, ZString* items, ZString* summary, ZString* error) {
  // A session with no database has no tables to list (the server answers
  // "No database selected"): the databases the login sees are listed
  // instead, each one a sub-target to explore.
  if (r.target.IsEmpty()) {
    return ListRowsThroughExecute(r, "query", kMySqlDatabaseListing, kExploreItemLimit, DatabaseItem, items, summary,
                                  error);
  }
  return ListThroughExecute(r, kMySqlListing, items, summary, error);
}

bool ExplorePostgresBranch(const EngineRequest& r, ZString* items, ZString* summary, ZString* error) {
  return ListThroughExecute(r, kPostgresListing, items, summary, error);
}

bool ExploreMssqlBranch(const EngineRequest& r, ZString* items, ZString* summary, ZString* error) {
  return ListThroughExecute(r, kMssqlListing, items, summary, error);
}

// ---- test connection

bool TestMySqlBranch(const EngineRequest& r, ZString* summary, ZString* error) {
  ZMySQL client;
  if (!ConnectClient(&client, r) ||
      !client.Ping()) {
    *error = client.LastError();
    return false;
  }
  // The version text comes from the server: shown safely and cut on a
  // character boundary.
  ZString version = CutOnCharacter(client.ServerVersion(), 256);
  *summary = BoundedSummary(512, "%s 已连接 (Server: %s)", r.type->name, version.Data());
  return true;
}

bool TestPostgresBranch(const EngineRequest& r, ZString* summary, ZString* error) {
  ZPostgres client;
  if (!ConnectClient(&client, r)) {
    *error = client.LastError();
    return false;
  }
  ZSqlResult* answer = client.Query(ZString("SELECT version();"));
  if (!answer) {
    *error = client.LastError();
    return false;
  }
  ZString said = answer->CommandTag();
  const ZSqlRow* row = answer->RowAt(0);
  if (row) {
    ZValue cell;
    row->CellAt(&cell, 0);
    said = cell.ToString();
  }
  delete answer;
  ZString shown = CutOnCharacter(said, 512);
  *summary = BoundedSummary(1024, "%s 已连接: %s", r.type->name, shown.Data());
  return true;
}

bool TestMssqlBranch(const EngineRequest& r, ZString* summary, ZString* error) {
  ZMSSQL client;
  if (!ConnectClient(&client, r)) {
    *error = client.LastError();
    return false;
  }
  *summary = "SQL Server (TDS 7.4) 握手与认证成功";
  return true;
}
