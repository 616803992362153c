#include "ZClasses/DB/SqlServers/ZMySQL.h"

#include <new>

#include "ZClasses/DB/SqlServers/ZMySQLWire.h"
#include "ZClasses/DB/ZResultCaps.h"
#include "ZClasses/Platform/ZPlatformHeap.h"
#include "ZClasses/Text/ZStdLib.h"

namespace zulvar {

namespace {

constexpr uint32_t kMultiPacketFirstAllocation = 0x1FFFFFE;
// The KILL QUERY session's own time: a login on the same server.
constexpr int kKillSessionMs = 1000;
const char kFullAuthText[] =
    "caching_sha2_password full-auth required (TLS/RSA not impl); use TLS sidecar to prime cache, or ALTER USER ... "
    "mysql_native_password";

bool SamePlugin(const ZString& name, const char* plugin) {
  return name.Compare(plugin) == 0 && name.Length() == ZStrLen(plugin);
}

}  // namespace

// The packets after the first of one reply, read from the connection.
class ZMySQL::ReplyPackets : public MySqlPacketSource {
 public:
  explicit ReplyPackets(ZMySQL* client) : client_(client) {}
  bool NextPacket(const uint8_t** data, int* size) override {
    uint8_t sequence = 0;
    uint32_t n = 0;
    if (!client_->ReadPacketView(data, &n, &sequence)) return false;
    *size = static_cast<int>(n);
    return true;
  }

 private:
  ZMySQL* client_;
};

ZMySQL::ZMySQL() { conn_.SetReaderLimits(kMySqlMaxMessage, kMySqlMaxMessage); }

ZMySQL::~ZMySQL() {
  ReleaseKiller();
  Close();
}

void ZMySQL::DropConnection() {
  pendingConsume_ = 0;
  joined_ = ZByteArray();
  if (!password_.IsNull()) password_.Wipe();
  password_ = ZString();
  conn_.Drop();
}

bool ZMySQL::KillAtDeadline(void* self) { return static_cast<ZMySQL*>(self)->KillQuery(); }

namespace {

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

}  // namespace

ZString ZMySQL::StatementSeenSql(bool stateOnly) const {
  // Compared as bytes (a binary literal), so no collation or character set
  // conversion makes another text look the same; a long statement by its
  // first bytes, as a process list may show only those.
  ZString sql(stateOnly ? "SELECT STATE" : "SELECT @@hostname, @@port, @@server_id, COUNT(*)");
  char id[64];
  zulvar::snprintf(id, static_cast<int>(sizeof id), " FROM information_schema.PROCESSLIST WHERE ID = %u AND USER = ",
                   connectionId_);
  sql.AppendCStr(id);
  AppendHex(&sql, user_.Data(), user_.Length());
  if (statementLength_ > kStatementMatchBytes) {
    char cut[48];
    zulvar::snprintf(cut, static_cast<int>(sizeof cut), " AND LEFT(CAST(INFO AS BINARY), %d) = ",
                     kStatementMatchBytes);
    sql.AppendCStr(cut);
  } else {
    sql.AppendCStr(" AND CAST(INFO AS BINARY) = ");
  }
  AppendHex(&sql, statement_.Data(), statement_.Length());
  return sql;
}

bool ZMySQL::ReadServerIdentity() {
  identityRead_ = true;
  ZMySQLResult answer;
  bool read = RunStatement(ZString(kServerIdentitySql), &answer, false);
  // A transport failure or the deadline ends the request here; a server
  // that refuses the question (an engine without these variables) leaves
  // the identity unknown.
  if (!conn_.IsConnected()) return false;
  if (read) serverIdentity_ = IdentityText(answer, 3);
  lastServerErrorCode_ = 0;
  return true;
}

bool ZMySQL::KillQuery() {
  // Without the server's name for this session, or for the server, no
  // second session could tell its statement from another's.
  if (connectionId_ == 0 || statementLength_ == 0 || serverIdentity_.IsEmpty()) {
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
  return SameBytes(*state, ZString("Rollback"));
}

void ZMySQL::ReleaseKiller() {
  if (!killer_) return;
  delete killer_;
  killer_ = nullptr;
}

void ZMySQL::NoteStopOutcome(bool answered) {
  if (!conn_.StopRequested()) return;
  ZString text = conn_.DeadlineText();
  ZString state;
  if (!answered && stopNotAsked_) {
    stop_ = ZStatementStop::kNotAsked;
    text.AppendCStr(": no stop was asked, as a second session could not see this statement running on the same "
                    "server; the server may still complete the statement");
    *conn_.MutableLastError() = text;
  } else if (!answered && KillerSeesRollback(&state)) {
    stop_ = ZStatementStop::kCancelled;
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
  // The request's time is over: nothing further goes on this session.
  conn_.SetConnected(false);
  DropConnection();
}

void ZMySQL::Close() {
  if (conn_.IsConnected()) {
    conn_.SetConnected(false);
    ZString kept = conn_.LastError();
    uint8_t quit = kMySqlComQuit;
    WritePacket(&quit, 1, 0);
    conn_.Fail(kept);
  }
  DropConnection();
}

bool ZMySQL::WritePacket(const uint8_t* payload, uint32_t length, uint8_t firstSequence) {
  if (length > kMySqlMaxMessage) return conn_.Fail("packet too large");
  uint32_t pos = 0;
  uint8_t sequence = firstSequence;
  bool single = length <= kMySqlMaxPacketPayload - 1;
  // A payload of 0xFFFFFF bytes or more goes out in full 0xFFFFFF pieces and
  // a shorter last piece, which may be empty.
  for (;;) {
    uint32_t piece = length - pos >= kMySqlMaxPacketPayload ? kMySqlMaxPacketPayload : length - pos;
    ZByteArray packet(static_cast<int>(piece) + 4, false);
    if (packet.Size() != static_cast<int>(piece) + 4) return conn_.Fail(single ? "packet too large or OOM" : "OOM");
    uint8_t* w = packet.MutableData();
    w[0] = static_cast<uint8_t>(piece);
    w[1] = static_cast<uint8_t>(piece >> 8);
    w[2] = static_cast<uint8_t>(piece >> 16);
    w[3] = sequence++;
    for (uint32_t i = 0; i < piece; ++i) w[4 + i] = payload[pos + i];
    if (!conn_.SendAndWipe(&packet, "send() failed")) return false;
    pos += piece;
    if (piece < kMySqlMaxPacketPayload) return true;
  }
}

bool ZMySQL::ReadPacket(ZByteArray* payload, uint8_t* sequence) {
  const uint8_t* data = nullptr;
  uint32_t size = 0;
  if (!ReadPacketView(&data, &size, sequence)) return false;
  *payload = ZByteArray(data, static_cast<int>(size));
  return true;
}

bool ZMySQL::ReadPacketView(const uint8_t** data, uint32_t* size, uint8_t* sequence) {
  // The packet handed out last time stays in the buffer until now.
  if (pendingConsume_) {
    conn_.Consume(pendingConsume_);
    pendingConsume_ = 0;
  }
  joined_ = ZByteArray();
  uint32_t total = 0;
  bool first = true;
  uint8_t previous = 0;
  for (;;) {
    if (!conn_.Ensure(4)) {
      DropConnection();
      return false;
    }
    const uint8_t* h = conn_.Data();
    uint32_t length = h[0] | (h[1] << 8) | (h[2] << 16);
    uint8_t seq = h[3];
    if (!first && seq != static_cast<uint8_t>(previous + 1)) {
      conn_.Fail("multi-packet sequence mismatch");
      DropConnection();
      return false;
    }
    // While rows are read, one row may not outgrow what is left of the
    // result's byte cap: it is not read at all, and the reply ends there.
    // Its header stays in the buffer for CountRowsToEnd.
    if (rowCapActive_ && static_cast<uint64_t>(total) + length + 4 > rowBytesLeft_) {
      rowCapReached_ = true;
      rowCapMidRow_ = !first;
      joined_ = ZByteArray();
      return false;
    }
    if (!conn_.Ensure(length + 4)) {
      DropConnection();
      return false;
    }
    const uint8_t* body = conn_.Data() + 4;
    if (first && length < kMySqlMaxPacketPayload) {
      // The common case: one packet, read in place.
      *data = body;
      *size = length;
      *sequence = seq;
      pendingConsume_ = length + 4;
      if (rowCapActive_) rowBytesLeft_ -= length + 4;
      return true;
    }
    // A piece of 0xFFFFFF bytes: the payload continues in the next packet.
    if (length > kMySqlMaxMessage - total) {
      conn_.Fail("packet exceeds 256MB limit");
      DropConnection();
      return false;
    }
    if (static_cast<uint32_t>(joined_.Size()) < total + length) {
      uint32_t grown = joined_.Size() ? static_cast<uint32_t>(joined_.Size()) : kMultiPacketFirstAllocation;
      while (grown < total + length) grown = grown > kMySqlMaxMessage / 2 ? kMySqlMaxMessage : grown * 2;
      if (!joined_.Resize(static_cast<int>(grown))) {
        conn_.Fail("OOM");
        DropConnection();
        return false;
      }
    }
    joined_.WriteAt(static_cast<int>(total), body, static_cast<int>(length));
    total += length;
    conn_.Consume(length + 4);
    first = false;
    previous = seq;
    if (length < kMySqlMaxPacketPayload) {
      joined_.Truncate(total);
      *data = joined_.Data();
      *size = total;
      *sequence = seq;
      if (rowCapActive_) rowBytesLeft_ -= static_cast<uint64_t>(total) + 4;
      return true;
    }
  }
}

bool ZMySQL::Handshake(const ZString& user, const ZString& password, const ZString& database) {
  ZByteArray packet;
  uint8_t sequence = 0;
  if (!ReadPacket(&packet, &sequence)) return false;
  MySqlHandshake hello;
  conn_.Fail("");
  if (!MySqlParseInitialHandshake(packet.Data(), packet.Size(), &hello, conn_.MutableLastError(), &lastServerErrorCode_)) {
    // Some short greetings fail without a text of their own.
    if (conn_.LastError().IsEmpty()) conn_.Fail("bad initial handshake packet");
    return false;
  }
  serverVersion_ = hello.serverVersion;
  serverVersionNumber_ = hello.versionNumber;
  connectionId_ = hello.connectionId;
  const char* plugin = MySqlChoosePlugin(hello.plugin);
  ZByteArray auth = MySqlAuthResponse(plugin, password, hello.scramble);
  ZByteArray response;
  bool built = MySqlBuildHandshakeResponse(user, database, plugin, auth, MySqlClientCharset(hello), &response);
  auth.Wipe();
  if (!built) return conn_.Fail("invalid handshake parameters or OOM");
  bool sent = WritePacket(response.Data(), static_cast<uint32_t>(response.Size()), static_cast<uint8_t>(sequence + 1));
  response.Wipe();
  if (!sent) return false;

  int rounds = 0;
  for (;;) {
    if (!ReadPacket(&packet, &sequence)) return false;
    const uint8_t* p = packet.Data();
    int n = packet.Size();
    if (n == 0) return conn_.Fail("empty auth reply");
    if (p[0] == 0x00) return true;
    if (p[0] == 0xFF) {
      MySqlParseOkErr(p, n, nullptr, conn_.MutableLastError(), &lastServerErrorCode_);
      return false;
    }
    if (p[0] == 0x01 && plugin == kMySqlCachingSha2Plugin) {
      if (n < 2) return conn_.Fail("unexpected caching_sha2 reply");
      if (p[1] == 4) return conn_.Fail(kFullAuthText);
      if (p[1] != 3) return conn_.Fail("unexpected caching_sha2 reply");
      // Fast authentication succeeded; the OK packet follows.
      if (++rounds >= kMaxAuthRounds) return conn_.Fail("auth flow exceeded max rounds");
      continue;
    }
    if (p[0] == 0xFE) {
      int end = 1;
      while (end < n && p[end] != 0) ++end;
      if (end >= n) return conn_.Fail("bad auth-switch");
      ZString name(reinterpret_cast<const char*>(p + 1), end - 1);
      if (SamePlugin(name, kMySqlNativePlugin)) {
        plugin = kMySqlNativePlugin;
      } else if (SamePlugin(name, kMySqlCachingSha2Plugin)) {
        plugin = kMySqlCachingSha2Plugin;
      } else {
        ZString text("unsupported auth plugin: ");
        text.Append(name);
        return conn_.Fail(text);
      }
      if (n - end - 1 < kMySqlScrambleBytes) return conn_.Fail("auth-switch salt too short");
      if (++rounds >= kMaxAuthRounds) return conn_.Fail("auth flow exceeded max rounds");
      ZByteArray answer = MySqlAuthResponse(plugin, password, p + end + 1);
      bool ok = WritePacket(answer.Data(), static_cast<uint32_t>(answer.Size()), static_cast<uint8_t>(sequence + 1));
      answer.Wipe();
      if (!ok) return false;
      continue;
    }
    return conn_.Fail("unexpected handshake reply");
  }
}

bool ZMySQL::Connect(const ZString& host, uint16_t port, const ZString& user, const ZString& password,
                     const ZString& database, int timeoutMs) {
  Close();
  host_ = host;
  port_ = port;
  user_ = user;
  connectionId_ = 0;
  // A new connection may reach another server (a balancer's next turn).
  serverIdentity_ = ZString();
  identityRead_ = false;
  if (!conn_.Open(host, port, timeoutMs)) {
    DropConnection();
    return conn_.Fail("connect failed (DNS/timeout/connect)");
  }
  password_ = ZString(password.Data(), password.Length());
  if (!Handshake(user, password, database)) {
    DropConnection();
    return false;
  }
  conn_.SetConnected(true);
  return true;
}

bool ZMySQL::Query(const ZString& sql, ZMySQLResult* result) {
  if (!conn_.IsConnected()) return conn_.Fail("not connected");
  if (result) result->Clear();
  if (sql.Length() < 1 || static_cast<uint32_t>(sql.Length()) > kMySqlMaxQuery) {
    return conn_.Fail("invalid or oversized query");
  }
  stop_ = ZStatementStop::kNone;
  stopText_ = ZString("");
  countLost_ = false;
  stopNotAsked_ = false;
  ReleaseKiller();
  // A second session has nothing to stop, and a test source no deadline.
  const bool stoppable = !sideSession_ && !conn_.HasTestSource();
  if (stoppable && !identityRead_ && !ReadServerIdentity()) return false;
  if (!stoppable) return RunStatement(sql, result, false);
  statement_ = ZString(sql.Data(), sql.Length() < kStatementMatchBytes ? sql.Length() : kStatementMatchBytes);
  statementLength_ = sql.Length();
  bool answered = RunStatement(sql, result, true);
  statement_.Wipe();
  statement_ = ZString();
  statementLength_ = 0;
  ReleaseKiller();
  return answered;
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

bool ZMySQL::RunStatement(const ZString& sql, ZMySQLResult* result, bool stoppable) {
  ZByteArray command(sql.Length() + 1, false);
  if (command.Size() != sql.Length() + 1) return conn_.Fail("OOM");
  command.MutableData()[0] = kMySqlComQuery;
  command.WriteAt(1, sql.Data(), sql.Length());
  lastServerErrorCode_ = 0;
  bool sent = WritePacket(command.Data(), static_cast<uint32_t>(command.Size()), 0);
  command.Wipe();
  if (!sent) {
    DropConnection();
    return false;
  }
  ZWireConnection::StatementWatch watch(&conn_, this, stoppable ? &ZMySQL::KillAtDeadline : nullptr,
                                        kStatementStopGraceMs);
  ZByteArray packet;
  uint8_t sequence = 0;
  if (!ReadPacket(&packet, &sequence)) {
    NoteStopOutcome(false);
    return false;
  }
  if (packet.Size() == 0) return conn_.Fail("empty query reply");
  uint8_t lead = packet.Data()[0];
  if (lead == 0xFB) {
    // The server asks for a client file. Sending one would let whoever
    // answers on this port read local files, so the request is refused and
    // the connection (now mid-protocol) is dropped.
    DropConnection();
    return conn_.Fail("unexpected LOCAL INFILE request");
  }
  if (lead == 0x00 || lead == 0xFE || lead == 0xFF) {
    MySqlOkErr kind = MySqlParseOkErr(packet.Data(), packet.Size(), result, conn_.MutableLastError(),
                                      &lastServerErrorCode_);
    if (kind == MySqlOkErr::kOther) conn_.Fail("unexpected reply packet");
    NoteStopOutcome(true);
    return kind == MySqlOkErr::kOk;
  }
  ReplyPackets rest(this);
  ZMySQLResult scratch;
  ZMySQLResult* answer = result ? result : &scratch;
  rowCapActive_ = true;
  rowBytesLeft_ = kResultMaxRowBytes;
  rowCapReached_ = false;
  rowCapMidRow_ = false;
  int outcome = MySqlReadTextResultSet(packet, &rest, answer, conn_.MutableLastError(), &lastServerErrorCode_);
  rowCapActive_ = false;
  if (outcome < 0 && rowCapReached_) {
    // A row bigger than what is left of the byte cap: the rows before it.
    answer->SetTruncated(true);
    return CountRowsToEnd(answer, rowCapMidRow_);
  }
  // Rows that trickled in before the stop ended the set stand, as those of
  // a set counted past the caps do.
  if (outcome <= 0 && conn_.StopRequested()) {
    bool kept = KeepStoppedRows(answer, outcome == 0);
    DropConnection();
    return kept;
  }
  if (outcome < 0) {
    DropConnection();
    return false;
  }
  if (outcome == 2) return CountRowsToEnd(answer, false);
  NoteStopOutcome(true);
  return outcome == 1;
}

bool ZMySQL::CountRowsToEnd(ZMySQLResult* answer, bool midRow) {
  if (pendingConsume_) {
    conn_.Consume(pendingConsume_);
    pendingConsume_ = 0;
  }
  joined_ = ZByteArray();
  // A row counts from its first piece on, so one that never ends is still
  // one row more than those held.
  uint64_t dropped = midRow ? 1 : 0;
  bool inRow = midRow;  // the next packet continues a row of 0xFFFFFF-byte pieces
  for (;;) {
    bool read = conn_.Ensure(4);
    uint32_t length = read ? conn_.Data()[0] | (conn_.Data()[1] << 8) | (conn_.Data()[2] << 16) : 0;
    if (read && !inRow) {
      // The end of the rows is an EOF packet, or an ERR when the server
      // gave up on the statement; a row never starts with either.
      read = length > 0 && conn_.Ensure(5);
      uint8_t lead = read ? conn_.Data()[4] : 0;
      if (read && ((lead == 0xFE && length < 9) || lead == 0xFF)) {
        if (!conn_.Ensure(length + 4)) break;
        if (lead == 0xFF && conn_.StopRequested()) {
          // The end the KILL QUERY made: the rows held stand, and the count
          // is a lower bound. Another error is the statement's own.
          ZMySQLResult said;
          MySqlParseOkErr(conn_.Data() + 4, static_cast<int>(length), &said, conn_.MutableLastError(),
                          &lastServerErrorCode_);
          conn_.Consume(length + 4);
          bool interrupted = lastServerErrorCode_ == kMySqlErrQueryInterrupted;
          if (interrupted) answer->SetRowTotal(answer->RowCount() + dropped, false);
          NoteStopOutcome(true);
          if (interrupted) return true;
          answer->SetError(said.ErrorCode(), said.Message());
          return false;
        }
        if (lead == 0xFF) {
          MySqlParseOkErr(conn_.Data() + 4, static_cast<int>(length), answer, conn_.MutableLastError(),
                          &lastServerErrorCode_);
        } else {
          answer->SetRowTotal(answer->RowCount() + dropped, true);
        }
        conn_.Consume(length + 4);
        NoteStopOutcome(true);
        return lead != 0xFF;
      }
      if (read) ++dropped;
    }
    if (!read) break;
    conn_.Consume(4);
    if (!conn_.Skip(length)) break;
    inRow = length == kMySqlMaxPacketPayload;
  }
  if (conn_.StopRequested() || conn_.DeadlinePassed()) {
    // The request's own time ended the count: the rows held stand, and what
    // was counted is a lower bound.
    answer->SetRowTotal(answer->RowCount() + dropped, false);
    NoteStopOutcome(false);
    DropConnection();
    return true;
  }
  // The stream ended with no word from the server (a killed session, a
  // broken connection): the set is incomplete and its total unknown.
  countLost_ = true;
  ZString text("connection lost while the rows past the caps were counted (");
  text.Append(conn_.LastError());
  text.AppendCStr("): the row total is unknown");
  conn_.Fail(text);
  DropConnection();
  return false;
}

bool ZMySQL::Ping() {
  if (!conn_.IsConnected()) return conn_.Fail("not connected");
  uint8_t ping = kMySqlComPing;
  if (!WritePacket(&ping, 1, 0)) {
    DropConnection();
    return false;
  }
  ZByteArray packet;
  uint8_t sequence = 0;
  if (!ReadPacket(&packet, &sequence)) return false;
  return MySqlParseOkErr(packet.Data(), packet.Size(), nullptr, conn_.MutableLastError(), &lastServerErrorCode_) ==
         MySqlOkErr::kOk;
}

}  // namespace zulvar
