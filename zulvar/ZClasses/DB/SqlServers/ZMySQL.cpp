#include "ZClasses/DB/SqlServers/ZMySQL.h"

#include "ZClasses/DB/SqlServers/ZMySQLWire.h"
#include "ZClasses/DB/ZResultCaps.h"
#include "ZClasses/Platform/ZPlatformHeap.h"
#include "ZClasses/Platform/ZPlatformTime.h"
#include "ZClasses/Text/ZStdLib.h"

namespace zulvar {

namespace {

constexpr uint32_t kMultiPacketFirstAllocation = 0x1FFFFFE;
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

bool ZMySQL::WritePacket(const uint8_t* payload, uint32_t length, uint8_t firstSequence, const ZByteArray* ahead) {
  if (length > kMySqlMaxMessage) return conn_.Fail("packet too large");
  uint32_t pos = 0;
  uint8_t sequence = firstSequence;
  bool single = length <= kMySqlMaxPacketPayload - 1;
  // A payload of 0xFFFFFF bytes or more goes out in full 0xFFFFFF pieces and
  // a shorter last piece, which may be empty.
  for (;;) {
    uint32_t piece = length - pos >= kMySqlMaxPacketPayload ? kMySqlMaxPacketPayload : length - pos;
    int lead = pos == 0 && ahead ? ahead->Size() : 0;
    ZByteArray packet(lead + static_cast<int>(piece) + 4, false);
    if (packet.Size() != lead + static_cast<int>(piece) + 4) {
      return conn_.Fail(single ? "packet too large or OOM" : "OOM");
    }
    if (lead) packet.WriteAt(0, ahead->Data(), lead);
    uint8_t* w = packet.MutableData() + lead;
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
  tracking_ = (hello.capabilities & kMySqlCapSessionTrack) != 0;
  bool built = MySqlBuildHandshakeResponse(user, database, plugin, auth, MySqlClientCharset(hello), &response,
                                           tracking_ ? kMySqlCapSessionTrack : 0);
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
  serverSeenPort_ = 0;
  identityRead_ = false;
  tracking_ = false;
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
  end_ = MySqlEndStatus();
  stateKnown_ = false;
  for (uint32_t i = 0; i < heldWarnings_; ++i) warnings_[i] = ZString();
  heldWarnings_ = 0;
  if (!conn_.IsConnected()) return conn_.Fail("not connected");
  if (result) result->Clear();
  if (sql.Length() < 1 || static_cast<uint32_t>(sql.Length()) > kMySqlMaxQuery) {
    return conn_.Fail("invalid or oversized query");
  }
  stop_ = ZStatementStop::kNone;
  stopText_ = ZString("");
  countLost_ = false;
  stopNotAsked_ = false;
  rolledBack_ = false;
  ReleaseKiller();
  // A second session has nothing to stop, and a test source no deadline.
  const bool stoppable = !sideSession_ && !conn_.HasTestSource();
  if (!stoppable) {
    bool answered = RunStatement(sql, result, false, !sideSession_ && !identityRead_ && tracking_);
    identityRead_ = true;
    if (answered) ReadWarnings();
    if (answered) AskTransactionState();
    return answered;
  }
  // The question goes out ahead of the session's first statement, in the
  // same write: the request waits for no answer more than its own.
  const bool askIdentity = !identityRead_;
  identityRead_ = true;
  bool answered = RunStatement(sql, result, true, askIdentity);
  statementSentMs_ = 0;
  ReleaseKiller();
  if (answered) ReadWarnings();
  if (answered) AskTransactionState();
  if (stop_ != ZStatementStop::kNone && conn_.IsConnected()) {
    conn_.SetConnected(false);
    DropConnection();
  }
  return answered;
}

void ZMySQL::ReadWarnings() {
  // A session the deadline ended, or a stop dropped, has nothing more to
  // say; the second session only looks.
  if (WarningCount() == 0 || sideSession_ || !conn_.IsConnected()) return;
  // The list belongs to the statement's answer, which stands whatever
  // becomes of it.
  const MySqlEndStatus end = end_;
  const ZString kept = conn_.LastError();
  const int32_t keptCode = lastServerErrorCode_;
  ZMySQLResult list;
  listingWarnings_ = true;
  bool read = RunStatement(ZString(kWarningsSql), &list, false);
  listingWarnings_ = false;
  statementSentMs_ = 0;
  for (uint32_t i = 0; read && i < list.RowCount() && heldWarnings_ < kResultMaxWarnings; ++i) {
    const ZSqlRow* row = list.RowAt(i);
    if (row) warnings_[heldWarnings_++] = MySqlWarningLine(*row);
  }
  end_ = end;
  lastServerErrorCode_ = keptCode;
  *conn_.MutableLastError() = kept;
}

void ZMySQL::AskTransactionState() {
  if (!end_.TransactionOpen() || stateKnown_ || !tracking_ || sideSession_ || !conn_.IsConnected() ||
      stop_ != ZStatementStop::kNone || conn_.DeadlinePassed()) {
    return;
  }
  // The statement's answer stands whatever this turn says.
  const MySqlEndStatus end = end_;
  const ZString kept = conn_.LastError();
  const int32_t keptCode = lastServerErrorCode_;
  listingWarnings_ = true;
  RunStatement(ZString(kTrackTransactionSql), nullptr, false);
  listingWarnings_ = false;
  statementSentMs_ = 0;
  end_ = end;
  lastServerErrorCode_ = keptCode;
  *conn_.MutableLastError() = kept;
}

bool ZMySQL::ReadTrackingAnswer() {
  ZString kept = conn_.LastError();
  ZByteArray packet;
  uint8_t sequence = 0;
  if (!ReadPacket(&packet, &sequence)) return false;
  MySqlOkErr kind = MySqlParseOkErr(packet.Data(), packet.Size(), nullptr, conn_.MutableLastError(),
                                    &lastServerErrorCode_);
  if (kind == MySqlOkErr::kOk || kind == MySqlOkErr::kErr) {
    if (kind == MySqlOkErr::kErr) tracking_ = false;
    lastServerErrorCode_ = 0;
    *conn_.MutableLastError() = kept;
    return true;
  }
  conn_.Fail("unexpected answer to the transaction tracking request");
  DropConnection();
  return false;
}

bool ZMySQL::RunStatement(const ZString& sql, ZMySQLResult* result, bool stoppable, bool askIdentity) {
  ZByteArray command(sql.Length() + 1, false);
  if (command.Size() != sql.Length() + 1) return conn_.Fail("OOM");
  command.MutableData()[0] = kMySqlComQuery;
  command.WriteAt(1, sql.Data(), sql.Length());
  lastServerErrorCode_ = 0;
  // Ahead of the session's first statement: the tracking request, then
  // the identity question (none on a source without a deadline).
  const bool askTracking = askIdentity && tracking_;
  const char* ahead[2] = {askTracking ? kTrackTransactionSql : nullptr,
                          askIdentity && stoppable ? kServerIdentitySql : nullptr};
  ZByteArray identity = MySqlQueryPackets(ahead, 2);
  if (askIdentity && identity.Size() == 0) return conn_.Fail("OOM");
  statementSentMs_ = MonotonicMs();
  bool sent = WritePacket(command.Data(), static_cast<uint32_t>(command.Size()), 0, askIdentity ? &identity : nullptr);
  command.Wipe();
  if (!sent) {
    DropConnection();
    return false;
  }
  ZWireConnection::StatementWatch watch(&conn_, this, stoppable ? &ZMySQL::KillAtDeadline : nullptr,
                                        kStatementStopGraceMs);
  if (askTracking && !ReadTrackingAnswer()) {
    NoteStopOutcome(false);
    return false;
  }
  if (askIdentity && stoppable && !ReadServerIdentity()) {
    NoteStopOutcome(false);
    return false;
  }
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
                                      &lastServerErrorCode_, &end_);
    if (kind == MySqlOkErr::kOther) conn_.Fail("unexpected reply packet");
    if (kind == MySqlOkErr::kOk && tracking_ && MySqlReadTransactionState(packet.Data(), packet.Size(), txState_)) {
      stateKnown_ = true;
    }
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
  int outcome =
      MySqlReadTextResultSet(packet, &rest, answer, conn_.MutableLastError(), &lastServerErrorCode_, &end_);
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

bool ZMySQL::ReadServerIdentity() {
  // The answer ahead of the statement's: one row of the three values, or
  // one ERR or OK packet from a server that will not say (the identity
  // stays unknown, and the deadline then stops nothing). Anything else
  // leaves no way to find where the statement's answer starts.
  ZString kept = conn_.LastError();
  ZByteArray packet;
  uint8_t sequence = 0;
  if (!ReadPacket(&packet, &sequence)) return false;
  uint8_t lead = packet.Size() > 0 ? packet.Data()[0] : 0xFB;
  int outcome = 2;
  ZMySQLResult answer;
  if (lead == 0x00 || lead == 0xFE || lead == 0xFF) {
    outcome = MySqlParseOkErr(packet.Data(), packet.Size(), nullptr, conn_.MutableLastError(),
                              &lastServerErrorCode_) == MySqlOkErr::kOther ? 2 : 0;
  } else if (lead != 0xFB) {
    ReplyPackets rest(this);
    rowCapActive_ = true;
    rowBytesLeft_ = kResultMaxRowBytes;
    rowCapReached_ = false;
    outcome = MySqlReadTextResultSet(packet, &rest, &answer, conn_.MutableLastError(), &lastServerErrorCode_);
    rowCapActive_ = false;
    if (rowCapReached_) outcome = 2;
  }
  if (outcome == 1) NoteServerIdentity(answer);
  if (outcome == 0 || outcome == 1) {
    lastServerErrorCode_ = 0;
    *conn_.MutableLastError() = kept;
    return true;
  }
  // 2 here: a reply of no kind the question has, or past the caps.
  if (outcome == 2) conn_.Fail("unexpected answer to the server identity question");
  DropConnection();
  return false;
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
          MySqlParseEof(conn_.Data() + 4, static_cast<int>(length), &end_);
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
