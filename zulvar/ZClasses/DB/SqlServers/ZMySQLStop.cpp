// The deadline's stop of a MySQL-family statement (ZMySQL::Query): the
// server's identity, asked ahead of a session's first statement, the second
// session that makes sure this session is running a statement on the same
// server before it sends KILL QUERY, its look at the process list once the
// moment for the answer is over, and what the client then says of the
// statement.
#include <new>

#include "ZClasses/DB/SqlServers/ZMySQL.h"
#include "ZClasses/DB/SqlServers/ZMySQLWire.h"
#include "ZClasses/Platform/ZPlatformTime.h"
#include "ZClasses/Text/ZStdLib.h"

namespace zulvar {

namespace {

// The second session's own time for each of its turns: a login and its
// looks on the same server.
constexpr int kKillSessionMs = 1000;
// The process list's TIME of a statement counts whole seconds on the
// server's clock: one that started after this one was sent may show a
// second more than the time since, rounded down.
constexpr unsigned kStatementTimeSlackSeconds = 2;

void AppendHex(ZString* out, const char* bytes, int length) {
  static const char kDigits[] = "0123456789ABCDEF";
  out->AppendCStr("X'");
  for (int i = 0; i < length; ++i) {
    uint8_t b = static_cast<uint8_t>(bytes[i]);
    out->AppendChar(kDigits[b >> 4]);
    out->AppendChar(kDigits[b & 15]);
  }
  out->AppendChar('\'');
}

// The cells of the identity row, each with its NULL flag, so that no two
// rows read alike.
ZString IdentityText(const ZMySQLResult& answer, uint32_t columns) {
  ZString text;
  const ZSqlRow* row = answer.RowCount() == 1 ? answer.RowAt(0) : nullptr;
  if (!row || answer.ColumnCount() < columns) return text;
  for (uint32_t c = 0; c < columns; ++c) {
    ZValue cell;
    row->CellAt(&cell, c);
    if (cell.tag == ZValue::kNil) {
      text.AppendCStr("N;");
      continue;
    }
    ZString value = cell.ToString();
    char length[16];
    zulvar::snprintf(length, static_cast<int>(sizeof length), "%d:", value.Length());
    text.AppendCStr(length);
    text.Append(value);
  }
  return text;
}

bool SameBytes(const ZString& a, const ZString& b) {
  if (a.Length() != b.Length()) return false;
  for (int i = 0; i < a.Length(); ++i) {
    if (a.Data()[i] != b.Data()[i]) return false;
  }
  return true;
}

ZString CellText(const ZMySQLResult& answer, uint32_t column) {
  const ZSqlRow* row = answer.RowCount() == 1 ? answer.RowAt(0) : nullptr;
  ZValue cell;
  if (row) row->CellAt(&cell, column);
  return cell.tag == ZValue::kNil ? ZString() : cell.ToString();
}

// The port of a process list's HOST ("address:port", the address an IP
// literal of either family or a name); 0 when the text ends in no port
// (a local socket's "localhost", an empty or missing cell).
uint32_t PortOfHost(const ZString& host) {
  int colon = host.Length() - 1;
  while (colon >= 0 && host.Data()[colon] != ':') --colon;
  const int digits = host.Length() - colon - 1;
  if (colon < 1 || digits < 1 || digits > 5) return 0;
  uint32_t port = 0;
  for (int i = colon + 1; i < host.Length(); ++i) {
    const char c = host.Data()[i];
    if (c < '0' || c > '9') return 0;
    port = port * 10 + static_cast<uint32_t>(c - '0');
  }
  return port <= 65535 ? port : 0;
}

}  // namespace

bool ZMySQL::KillAtDeadline(void* self) { return static_cast<ZMySQL*>(self)->KillQuery(); }

ZString ZMySQL::StatementSeenSql(bool stateOnly) const {
  // The row of this session's thread while it runs a statement: the id and
  // the client port the server showed this session, a command under way,
  // started no earlier than this statement was sent (TIME is whole seconds
  // on the server's clock, hence the slack). Neither the login nor the
  // address is compared when the port is known: while code made by another
  // login runs with its maker's rights, the server shows that login, and
  // its host in place of the address; the port stays the connection's.
  // The text is not compared
  // either: the server keeps it without its leading blanks and trailing
  // ';', shows characters beyond its character set as '?', and a CALL or a
  // trigger shows the statement inside it. Nothing else runs on the
  // thread: the identity's answer came first.
  ZString sql(stateOnly ? "SELECT STATE" : "SELECT @@hostname, @@port, @@server_id, COUNT(*)");
  char id[96];
  zulvar::snprintf(id, static_cast<int>(sizeof id), " FROM information_schema.PROCESSLIST WHERE ID = %u AND ",
                   connectionId_);
  sql.AppendCStr(id);
  if (serverSeenPort_ != 0) {
    char port[48];
    zulvar::snprintf(port, static_cast<int>(sizeof port), "HOST LIKE '%%:%u'", serverSeenPort_);
    sql.AppendCStr(port);
  } else {
    // No port to go by: the login, compared as bytes (a binary literal, so
    // no collation makes another name look the same). Another login's code
    // then hides the statement, and nothing is asked.
    sql.AppendCStr("USER = ");
    AppendHex(&sql, user_.Data(), user_.Length());
  }
  uint64_t now = MonotonicMs();
  uint64_t running = now > statementSentMs_ ? (now - statementSentMs_) / 1000 : 0;
  char started[64];
  zulvar::snprintf(started, static_cast<int>(sizeof started), " AND COMMAND = 'Query' AND TIME <= %llu",
                   static_cast<unsigned long long>(running + kStatementTimeSlackSeconds));
  sql.AppendCStr(started);
  return sql;
}

void ZMySQL::NoteServerIdentity(const ZMySQLResult& answer) {
  serverIdentity_ = IdentityText(answer, 3);
  // A server that answers only the first three keeps the login look.
  serverSeenPort_ = serverIdentity_.IsEmpty() || answer.ColumnCount() < 4 ? 0 : PortOfHost(CellText(answer, 3));
}

bool ZMySQL::KillQuery() {
  // Without the server's name for this session, or for the server, no
  // second session could tell its statement from another's.
  if (connectionId_ == 0 || statementSentMs_ == 0 || serverIdentity_.IsEmpty()) {
    stopNotAsked_ = true;
    return false;
  }
  ZMySQL* side = new (std::nothrow) ZMySQL();
  if (!side) return false;
  side->sideSession_ = true;
  ZString password(password_.Data(), password_.Length());
  ZCredentialGuard wipe(&password);
  if (!side->Connect(host_, port_, user_, password, ZString(""), kKillSessionMs)) {
    delete side;
    return false;
  }
  // Behind a balancer the second login may land on another server, where
  // the same id is another session: the kill waits for proof that this one
  // is the statement's.
  ZMySQLResult seen;
  ZString look = StatementSeenSql(false);
  bool looked = side->Query(look, &seen);
  look.Wipe();
  ZString count = CellText(seen, 3);
  if (!looked || !SameBytes(IdentityText(seen, 3), serverIdentity_) || !SameBytes(count, ZString("1"))) {
    stopNotAsked_ = true;
    delete side;
    return false;
  }
  char statement[32];
  zulvar::snprintf(statement, static_cast<int>(sizeof statement), "KILL QUERY %u", connectionId_);
  if (!side->Query(ZString(statement), nullptr)) {
    delete side;
    return false;
  }
  killer_ = side;
  return true;
}

bool ZMySQL::KillerSeesRollback(ZString* state) {
  if (!killer_ || !killer_->IsConnected()) return false;
  killer_->conn_.BeginRequest(kKillSessionMs);
  ZMySQLResult seen;
  ZString look = StatementSeenSql(true);
  bool looked = killer_->Query(look, &seen);
  look.Wipe();
  if (!looked || seen.RowCount() != 1) return false;
  *state = CellText(seen, 0);
  // MariaDB's thread state while the storage engine undoes the statement's
  // changes; the statement can no longer commit.
  return SameBytes(*state, ZString(kRollbackState));
}

void ZMySQL::ReleaseKiller() {
  if (!killer_) return;
  delete killer_;
  killer_ = nullptr;
}

void ZMySQL::NoteStopOutcome(bool answered) {
  // The list of a stopped statement's warnings has no stop of its own.
  if (!conn_.StopRequested() || listingWarnings_) return;
  ZString text = conn_.DeadlineText();
  ZString state;
  if (!answered && stopNotAsked_) {
    stop_ = ZStatementStop::kNotAsked;
    text.AppendCStr(": no stop was asked, as a second session could not see this statement running on the same "
                    "server; the server may still complete the statement");
    *conn_.MutableLastError() = text;
  } else if (!answered && KillerSeesRollback(&state)) {
    stop_ = ZStatementStop::kCancelled;
    rolledBack_ = true;
    stopText_ = ZString("the statement is being rolled back (process list state ");
    stopText_.Append(state);
    stopText_.AppendChar(')');
    text.AppendCStr(": cancelled, the server confirmed: ");
    text.Append(stopText_);
    *conn_.MutableLastError() = text;
  } else if (!answered) {
    stop_ = ZStatementStop::kUnknown;
    text.AppendCStr(": the server did not confirm the stop and may still complete the statement");
    *conn_.MutableLastError() = text;
  } else if (lastServerErrorCode_ == kMySqlErrQueryInterrupted) {
    stop_ = ZStatementStop::kCancelled;
    stopText_ = conn_.LastError();
    text.AppendCStr(": cancelled, the server confirmed: ");
    text.Append(stopText_);
    *conn_.MutableLastError() = text;
  } else {
    stop_ = ZStatementStop::kFinished;
  }
  ReleaseKiller();
  // The request's time is over: nothing further goes on this session, but
  // for the warnings of a statement that answered anyway, which Query reads
  // in what is left of the moment and then drops the session. They are the
  // server's word on what the stop did: a SLEEP() it cut short, in a DO or
  // inside a procedure, ends the statement with an OK and the interruption
  // in its list.
  if (stop_ == ZStatementStop::kFinished && WarningCount() > 0) return;
  conn_.SetConnected(false);
  DropConnection();
}

bool ZMySQL::KeepStoppedRows(ZMySQLResult* answer, bool answered) {
  bool keep = answer->RowCount() > 0 && (answered ? lastServerErrorCode_ == kMySqlErrQueryInterrupted
                                                     : conn_.DeadlinePassed());
  NoteStopOutcome(answered);
  if (!keep || stop_ == ZStatementStop::kFinished) return false;
  answer->ClearError();
  answer->SetTruncated(true);
  answer->SetRowTotal(answer->RowCount(), false);
  return true;
}

}  // namespace zulvar
