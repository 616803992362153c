// ZPostgres: one plain-TCP connection speaking the PostgreSQL protocol 3.0:
// startup, authentication (cleartext, MD5, SCRAM-SHA-256), the simple query
// protocol and NOTIFY. One client per request: Connect, one Query or
// Notify, read the ZSqlResult, destroy.
//
// A refused login reads as the server's sentence ("server: " + its
// message), whichever method asked for the password. SCRAM hashes the
// password's SASLprep form, as the server does (ZSaslPrep.h); cleartext
// and MD5 send it as typed, as the server compares it.
//
// No TLS, no extended query protocol. A COPY FROM STDIN started by a query
// is refused at once with CopyFail (the client has no data to send); the
// server then reports the error and the query returns null.
#pragma once

#include <cstdint>

#include "ZClasses/Core/ZString.h"
#include "ZClasses/DB/SqlServers/ZPgTransactionTags.h"
#include "ZClasses/DB/SqlServers/ZPostgresWire.h"
#include "ZClasses/DB/SqlServers/ZSqlResult.h"
#include "ZClasses/DB/SqlServers/ZStatementStop.h"
#include "ZClasses/DB/ZWireConnection.h"

namespace zulvar {

class ZPostgres {
 public:
  ZPostgres();
  virtual ~ZPostgres();
  ZPostgres(const ZPostgres&) = delete;
  ZPostgres& operator=(const ZPostgres&) = delete;

  // An empty database means the server's default (the user's name). The
  // password is read in place; every buffer made from it is wiped.
  bool Connect(const ZString& host, uint16_t port, const ZString& user, const ZString& password,
               const ZString& database, int timeoutMs);
  // A new result the caller deletes, or null with LastError() set. A server
  // error ("query: " + its message, then "; DETAIL: " and "; HINT: " with
  // those fields when it sends them, each one bounded line) leaves the
  // connection usable. Beside the answer the text's end state is kept:
  // TransactionStatus(), Warnings(), the tags a COMMIT kept and those left
  // uncommitted. Past the
  // row caps (ZResultCaps.h) the rows so far come back marked truncated; the
  // rest of the set is read on and counted without being kept (RowTotal()).
  // When the deadline ends that early the count is a lower bound and the
  // connection is closed; when the server ends the session (its error is
  // the last error) or the connection breaks, the result is null.
  //
  // Text is asked for in UTF-8. When a text moves client_encoding (the
  // server announces it), the rows are read in that encoding where
  // ZPgTextEncoding.h reads it; otherwise, or when the rows' encoding cannot
  // be told, the result is null with the reason, unless the rows are ASCII.
  // A session left in another encoding refuses a later text beyond ASCII.
  //
  // At the deadline the server is sent a cancel request (on a new
  // connection, with the key of BackendKeyData) and its answer is read for
  // kStatementStopGraceMs more; DeadlineStop() then says what became of the
  // text. Cancelled: null with the server's words, or, while a row set was
  // being read (rows had come, or past the caps were being counted), the
  // rows so far, marked truncated with a lower-bound total. Finished: the
  // server's own outcome. Unknown: null, or those rows, and the server may
  // still complete the text. The connection is closed after any of them.
  ZSqlResult* Query(const ZString& sql);
  ZStatementStop DeadlineStop() const { return stop_; }
  // The last Query failed because the stream ended, with no word from the
  // server and the deadline still ahead, while the rows past the caps were
  // counted: the row total is unknown.
  bool CountLost() const { return countLost_; }
  // The server's message that confirmed the cancel.
  const ZString& StopServerText() const { return stopText_; }
  // The command tags of the statements of the last text that completed
  // after its last COMMIT or ROLLBACK (a ROLLBACK TO SAVEPOINT ends no
  // transaction: it is one of them), joined by ", " (at most
  // kMaxNamedTags of them; UncommittedCount() counts all). A text that then
  // fails or is cancelled aborts its transaction: the server undid them.
  ZString UncommittedTags() const { return tags_.UncommittedTags(); }
  uint32_t UncommittedCount() const { return tags_.UncommittedCount(); }
  static constexpr uint32_t kMaxNamedTags = PgTransactionTags::kMaxNamedTags;
  // The command tags of the statements of the last text that a COMMIT
  // settled, that COMMIT's own tag among them, joined as above: what the
  // server kept whatever became of the rest of the text.
  ZString CommittedTags() const { return tags_.CommittedTags(); }
  uint32_t CommittedCount() const { return tags_.CommittedCount(); }
  // One of those uncommitted statements is an INSERT, UPDATE, DELETE or
  // MERGE whose tag counts rows it changed, and the text did not undo it
  // (ROLLBACK TO SAVEPOINT): the server's own word that the transaction
  // wrote (PgTransactionTags::UncommittedWrite).
  bool UncommittedWrite() const { return tags_.UncommittedWrite(); }
  // The transaction state the last text ended in (kPgTransactionIdle, Open,
  // Failed; Unknown when no ReadyForQuery ended it). Every request is a
  // session of its own: Open and Failed mean the session's end rolls it
  // back.
  char TransactionStatus() const { return transactionStatus_; }
  // The last text ended with the server's error (not the client's, not at
  // the deadline): the server undid what it had not committed.
  bool ServerRefused() const { return serverRefused_; }
  // The server's warnings during the last text (PgWarnings).
  const PgWarnings& Warnings() const { return warnings_; }
  // Of a last text that ended in an open transaction (not a failed one):
  // whether that transaction wrote, asked in it (kPgOpenTransactionSql, one
  // more query). Everything the text's answer left (its state, tags,
  // warnings, last error) stays as it was. kUnknown, without asking, in any
  // other state or past the deadline; also when the server refuses or its
  // answer is not one (the connection may then be closed), and when rows
  // were counted but the text had finished or undone another part before
  // (PgTransactionTags::CountsShared): the count is the session's, not
  // only the open transaction's.
  PgOpenWrites AskOpenTransactionWrites();
  bool Notify(const ZString& channel, const ZString& payload);
  void Close();

  bool IsConnected() const { return conn_.IsConnected(); }
  const ZString& LastError() const { return conn_.LastError(); }

  // Internal steps, public for tests.
  bool SendRaw(const uint8_t* bytes, int length);
  bool SendMessage(uint8_t type, const uint8_t* payload, int length);
  // Reads one message; *payload points into the reader until Consume.
  bool ReadMessage(uint8_t* type, const uint8_t** payload, int* length);
  void ConsumeMessage(int length) { conn_.Consume(static_cast<uint32_t>(length) + 5); }
  bool AuthenticateScram(const ZString& password);
  // When the next message is a DataRow: drops it without holding more than
  // a chunk of it (1); 0 when the next message is another; -1 when it cannot
  // be read (error set, as ReadMessage).
  int SkipDataRow();

 private:
  bool Fail(const char* text) { return conn_.Fail(text); }
  bool Fail(const ZString& text) { return conn_.Fail(text); }
  void DropConnection();
  void ForgetCancelKey();
  // The deadline handler: a CancelRequest on a new connection to the same
  // server; false when none could be sent.
  static bool CancelAtDeadline(void* self);
  bool SendCancelRequest();
  // The stream ended while the rows past the caps were counted: the rows
  // with a lower-bound total when the deadline ended it, else null with the
  // server's error or the lost connection as the last error.
  ZSqlResult* CountEnded(ZSqlResult* result, const PgQueryReader& reader, uint64_t dropped);
  // The result with its names and text cells in UTF-8, from the encoding
  // the server sent them in; null with the reason as the last error when
  // that encoding is not one this client reads or cannot be told. undone:
  // the rows stand although the server undid the text (the deadline stopped
  // it), so a client_encoding it changed on the way was never announced.
  ZSqlResult* InUtf8(ZSqlResult* result, const PgQueryReader& reader, bool undone = false);
  ZSqlResult* UndoneRowsInUtf8(ZSqlResult* result);
  // The server's error text as UTF-8 where its encoding is one read here.
  ZString ErrorTextInUtf8(const PgQueryReader& reader);
  bool Startup(const ZString& user, const ZString& password, const ZString& database);

  ZWireConnection conn_;
  uint32_t copyInProgress_ = 0;
  ZString host_;
  uint16_t port_ = 0;
  // BackendKeyData: the key that lets a cancel request name this session.
  uint32_t backendPid_ = 0;
  uint8_t cancelKey_[kPgMaxCancelKey] = {};
  int cancelKeyLength_ = 0;
  ZStatementStop stop_ = ZStatementStop::kNone;
  ZString stopText_;
  PgTransactionTags tags_;
  char transactionStatus_ = kPgTransactionUnknown;
  bool serverRefused_ = false;
  PgWarnings warnings_;
  bool countLost_ = false;
  bool textNamesEncoding_ = false;  // the running text names client_encoding
  // client_encoding and server_encoding as the server last announced them.
  ZString clientEncoding_{"UTF8"};
  ZString serverEncoding_;
};

}  // namespace zulvar
