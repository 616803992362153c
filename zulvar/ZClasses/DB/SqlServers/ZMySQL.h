// ZMySQL: one plain-TCP connection speaking the MySQL client/server protocol
// (protocol 10, text queries only). The application makes one client per
// request: Connect, one Query or Ping, read the ZMySQLResult, destroy.
//
// Authentication: mysql_native_password and the fast path of
// caching_sha2_password, with auth switches between them. No TLS, so the
// full caching_sha2 path (which needs TLS or RSA) is refused; no LOCAL
// INFILE: a server asking for a client file is refused and the connection
// dropped without sending any file data.
//
// Failures return false with LastError() set; transport and framing
// failures close the connection, a server's ERR leaves it open.
#pragma once

#include <cstdint>

#include "ZClasses/Net/ZFrameReader.h"
#include "ZClasses/Core/ZByteArray.h"
#include "ZClasses/Core/ZString.h"
#include "ZClasses/DB/SqlServers/ZMySQLWire.h"
#include "ZClasses/DB/SqlServers/ZSqlResult.h"
#include "ZClasses/DB/SqlServers/ZStatementStop.h"
#include "ZClasses/DB/ZResultCaps.h"
#include "ZClasses/DB/ZWireConnection.h"

namespace zulvar {

class ZMySQL {
 public:
  static constexpr int kMaxAuthRounds = 8;

  ZMySQL();
  virtual ~ZMySQL();
  ZMySQL(const ZMySQL&) = delete;
  ZMySQL& operator=(const ZMySQL&) = delete;

  // An empty database means none. The password is read in place and every
  // scramble made from it is wiped; the caller wipes its own text.
  bool Connect(const ZString& host, uint16_t port, const ZString& user, const ZString& password,
               const ZString& database, int timeoutMs);
  // COM_QUERY. True for an OK packet or a complete result set; a given result
  // is cleared first and filled; without one the reply is read and dropped.
  // Past the row caps (ZResultCaps.h) the rows so far are kept, marked
  // truncated, and the rest are counted, not kept (RowTotal()): exact at the
  // set's end, a lower bound when the deadline ends the reading first (the
  // connection is then closed). A server error during the count is the
  // result's error; a stream that ends first without one is false with the
  // lost connection as the last error.
  //
  // Ahead of a session's first statement, in the same write, the server is
  // asked to track the transaction's state (kTrackTransactionSql, when it
  // offers session tracking) and who it is (kServerIdentitySql), and their
  // answers are read before the statement's: the request waits for no turn
  // more than the statement's own. A server that refuses leaves it unknown, and the deadline then
  // stops nothing.
  //
  // At the deadline, once per statement, a second session with the same
  // login makes sure it sees this session running a statement: the same
  // server identity, and in the process list this session's id and client
  // port (as the server showed it to this session, so behind a relay or a
  // balancer the port of the connection the server sees) with a command
  // under way that started no earlier than this statement was sent. The
  // login is not compared: while a procedure, function or trigger made by
  // another login runs with its maker's rights, the server shows that
  // login, and the statement is still this session's. A server that showed
  // no port compares the login instead. As the identity's answer came
  // first, that command is this statement, however its text was typed and
  // whoever made the code it runs. Only then does it send KILL
  // QUERY <id>; behind a balancer it may have reached another server,
  // where the same id is another session. The answer is
  // read for kStatementStopGraceMs more, and the request then ends whatever
  // the server still sends. DeadlineStop() says what became of the
  // statement. Cancelled: the server ended it with ER_QUERY_INTERRUPTED, or
  // the second session sees it rolled back. Finished: the statement's own
  // outcome. Unknown: the stop was asked (or no second session could log
  // in) and the server did not answer. NotAsked: the second session could
  // not see the statement (or the deadline came before the identity's
  // answer). Unless finished, the answer is false with the
  // deadline text, or, when a row set was being read, true with the rows
  // that arrived, marked truncated with a lower-bound total. The
  // connection is closed after any of them.
  bool Query(const ZString& sql, ZMySQLResult* result);
  // The server's name, port and id, and the client address it shows for
  // this session ("host:port"; the host part is the current login's while
  // another login's code runs, the port stays the connection's).
  static constexpr const char* kServerIdentitySql =
      "SELECT @@hostname, @@port, @@server_id, "
      "(SELECT HOST FROM information_schema.PROCESSLIST WHERE ID = CONNECTION_ID())";
  // The process list's state of a statement the server is undoing.
  static constexpr const char* kRollbackState = "Rollback";
  ZStatementStop DeadlineStop() const { return stop_; }
  // The last Query failed because the stream ended, with no word from the
  // server and the deadline still ahead, while the rows past the caps were
  // counted: the row total is unknown.
  bool CountLost() const { return countLost_; }
  // The server's message that confirmed the stop.
  const ZString& StopServerText() const { return stopText_; }
  // The stop was confirmed by the second session seeing the statement in
  // kRollbackState, not by the server's answer; StopServerText() then says
  // so in the client's words.
  bool StopSeenRollingBack() const { return rolledBack_; }
  uint32_t ConnectionId() const { return connectionId_; }

  // What the last answer's final packet (the OK, or the EOF after the rows)
  // said of the session: a transaction still open, which the session's end
  // rolls back (the client never commits on the user's behalf), and the
  // statement's warning count. When that count is above zero, Query reads
  // the server's own list on the same session once the statement's answer
  // is complete (kWarningsSql: one more turn only then, never past the
  // deadline, and asked of no second session; a statement that answered
  // after the deadline's stop was asked has its list read in what is left
  // of the moment the stop gives its answer, then the session ends). A list that cannot be had
  // leaves the count alone; the statement's outcome, last error and server
  // code stay as its answer left them either way.
  static constexpr const char* kWarningsSql = "SHOW WARNINGS LIMIT 100";
  static_assert(kResultMaxWarnings == 100, "kWarningsSql asks for kResultMaxWarnings rows");
  // Of the last Query that answered: the session ended its answer inside a
  // transaction.
  bool TransactionOpen() const { return end_.TransactionOpen(); }
  // Of the same answer: the session does not commit each statement on its
  // own (a server whose autocommit is off), so a read opens a transaction.
  bool AutocommitOff() const { return end_.AutocommitOff(); }
  // What the transaction an answer left open did, as the server tracks it
  // (MySqlReadTransactionState): the in-transaction flag says only that one
  // is open, not whether the session's end undoes anything. A server whose
  // greeting offers CLIENT_SESSION_TRACK is asked to track it
  // (kTrackTransactionSql), in the same write as the identity question, so
  // no turn is added. Its OK packets then carry the state whenever it
  // changed; an answer that ends with rows (an EOF, which cannot carry it),
  // or an OK without it, while a transaction is open, costs one more turn:
  // kTrackTransactionSql again, whose OK carries the state as it stands
  // (after the warnings' list, when there is one, as that statement would
  // clear the list). Measured on MariaDB 10.11: a locking read (SELECT ...
  // FOR UPDATE) reads as a transactional write.
  static constexpr const char* kTrackTransactionSql = "SET session_track_transaction_info = STATE";
  bool TransactionStateKnown() const { return stateKnown_; }
  // Written to transactional tables (the rollback undoes it) / to others
  // (MyISAM, Aria: kept); false when not known.
  bool TransactionalWrite() const { return stateKnown_ && txState_[4] == 'W'; }
  bool NonTransactionalWrite() const { return stateKnown_ && txState_[3] == 'w'; }
  // The server began the transaction itself for a statement (autocommit
  // off), not a START TRANSACTION or BEGIN.
  bool ImplicitTransaction() const { return stateKnown_ && txState_[0] == 'I'; }
  // The server's count of the last statement's warnings (0 unless it
  // answered), which may exceed the lines held (the server keeps at most
  // max_error_count of them).
  uint32_t WarningCount() const { return end_.known ? end_.warnings : 0; }
  // The server's list, at most kResultMaxWarnings lines in its order, each
  // MySqlWarningLine's "<Level> <Code>: <Message>".
  uint32_t HeldWarnings() const { return heldWarnings_; }
  const ZString* Warnings() const { return warnings_; }
  bool Ping();
  // COM_QUIT when connected (its outcome ignored, the last error kept), then
  // the socket is closed and the reader reset.
  void Close();

  bool IsConnected() const { return conn_.IsConnected(); }
  const ZString& LastError() const { return conn_.LastError(); }
  const ZString& ServerVersion() const { return serverVersion_; }
  int32_t ServerVersionNumber() const { return serverVersionNumber_; }
  int32_t LastServerErrorCode() const { return lastServerErrorCode_; }

  // Reads through another transport (tests); the limits stay.
  void AttachSourceForTest(void* source, ZFrameReader::ReceiveFn fn) { conn_.AttachSource(source, fn); }

  // Internal steps, public for tests.
  // ahead, when given, goes out first in the same send (a packet of its own).
  bool WritePacket(const uint8_t* payload, uint32_t length, uint8_t firstSequence,
                   const ZByteArray* ahead = nullptr);
  bool ReadPacket(ZByteArray* payload, uint8_t* sequence);
  // The payload in place (the reader's buffer, or the joined pieces of a
  // long one), valid until the next read.
  bool ReadPacketView(const uint8_t** data, uint32_t* size, uint8_t* sequence);
  bool Handshake(const ZString& user, const ZString& password, const ZString& database);
  // Reads the rest of a result set stopped at the caps, counting its rows
  // into the answer's total; midRow when the next packet continues a row.
  // False for an ERR packet at the end (in the answer), and for a stream
  // that ends before the set does with the deadline still ahead (the
  // total is unknown).
  bool CountRowsToEnd(ZMySQLResult* answer, bool midRow);
  // Reads the identity's answer ahead of the statement's; false when the
  // connection is lost or the answer is not one (then closed).
  bool ReadServerIdentity();

 private:
  class ReplyPackets;
  // Closes the socket and re-arms the reader; sends nothing.
  void DropConnection();
  // The deadline handler: KILL QUERY from a second session that sees this
  // session's statement; false when nothing was asked, or the ask failed.
  static bool KillAtDeadline(void* self);
  bool KillQuery();
  // The identity and process-list look of the second session, and the
  // process list's state of the statement after the grace.
  ZString StatementSeenSql(bool stateOnly) const;
  void NoteServerIdentity(const ZMySQLResult& answer);
  // After the grace, with no answer: whether the second session sees the
  // statement rolled back (the server took the stop and undoes it).
  bool KillerSeesRollback(ZString* state);
  void ReleaseKiller();
  // After a reply read once the server was asked to stop: what it says.
  void NoteStopOutcome(bool answered);
  // One statement: COM_QUERY and its reply, stopped at the deadline when
  // stoppable; with askIdentity the identity's question goes out ahead of
  // it and its answer is read first.
  bool RunStatement(const ZString& sql, ZMySQLResult* result, bool stoppable, bool askIdentity = false);
  // A row set the deadline's stop ended: its rows stand, marked truncated
  // with a lower-bound total.
  bool KeepStoppedRows(ZMySQLResult* answer, bool answered);
  // After a statement that answered with warnings: the server's list of
  // them, on this session.
  void ReadWarnings();
  // The transaction state's turn described at kTrackTransactionSql.
  void AskTransactionState();
  // The answer to kTrackTransactionSql ahead of the identity's: an OK, or
  // an ERR from a server that will not track (tracking is then off); false
  // for anything else (the connection is closed).
  bool ReadTrackingAnswer();

  ZWireConnection conn_;
  // The login again, for the second session of a KILL QUERY; the password
  // is wiped when the connection ends.
  ZString host_;
  uint16_t port_ = 0;
  ZString user_;
  ZString password_;
  uint32_t connectionId_ = 0;
  // The server this session runs on, from kServerIdentitySql; empty when
  // unknown.
  ZString serverIdentity_;
  // This session's client port as the server shows it; 0 when it showed
  // none (the login is then compared instead).
  uint32_t serverSeenPort_ = 0;
  bool identityRead_ = false;
  // The server offered session tracking and has not refused to track the
  // transaction state; its last report, when the last answer had one.
  bool tracking_ = false;
  bool stateKnown_ = false;
  char txState_[kMySqlTransactionStateLength] = {};
  // A second session, which only looks and kills: it asks no identity and
  // stops nothing at its own deadline.
  bool sideSession_ = false;
  // When the running statement was sent (MonotonicMs); 0 between
  // statements.
  uint64_t statementSentMs_ = 0;
  bool stopNotAsked_ = false;
  // The session that sent KILL QUERY, kept through the grace for one look.
  ZMySQL* killer_ = nullptr;
  ZStatementStop stop_ = ZStatementStop::kNone;
  ZString stopText_;
  bool rolledBack_ = false;
  bool countLost_ = false;
  // The end of the last statement's answer, and its warnings as read.
  MySqlEndStatus end_;
  ZString warnings_[kResultMaxWarnings];
  uint32_t heldWarnings_ = 0;
  // Set while that list, or the transaction's state, is read: a question of
  // the client's own, whose answer says nothing of the statement's stop.
  bool listingWarnings_ = false;
  ZString serverVersion_;
  int32_t serverVersionNumber_ = 0;
  int32_t lastServerErrorCode_ = 0;
  uint32_t pendingConsume_ = 0;  // bytes of the packet last read in place
  ZByteArray joined_;            // a payload of several packets
  // While a result set is read: the bytes its packets may still take, and
  // whether a packet was refused for it.
  bool rowCapActive_ = false;
  uint64_t rowBytesLeft_ = 0;
  bool rowCapReached_ = false;
  bool rowCapMidRow_ = false;  // the refused packet continues a row
};

}  // namespace zulvar
