// PostgreSQL frontend/backend protocol 3.0 as pure builders and readers; the
// ZPostgres client puts them on a socket. A backend message is a type byte, a
// 32-bit big-endian length that counts itself (4..kPgMaxMessage) and the
// payload. Every count and length inside a payload is checked against the
// bytes present before use.
#pragma once

#include <cstdint>

#include "ZClasses/Core/ZByteArray.h"
#include "ZClasses/Core/ZString.h"
#include "ZClasses/DB/SqlServers/ZPgTextEncoding.h"
#include "ZClasses/DB/SqlServers/ZSqlResult.h"
#include "ZClasses/DB/ZResultCaps.h"

namespace zulvar {

constexpr uint32_t kPgMaxMessage = 0x4000000;  // 64 MiB, payload and length field
constexpr uint32_t kPgMaxQuery = 0x3FFFFFF;
constexpr uint32_t kPgProtocol30 = 0x00030000;
constexpr uint32_t kPgMaxFields = 4096;
constexpr int kPgMaxStartupMessages = 512;

// Authentication request codes of an 'R' message.
constexpr uint32_t kPgAuthOk = 0;
constexpr uint32_t kPgAuthCleartext = 3;
constexpr uint32_t kPgAuthMd5 = 5;
constexpr uint32_t kPgAuthSasl = 10;
constexpr uint32_t kPgAuthSaslContinue = 11;
constexpr uint32_t kPgAuthSaslFinal = 12;

uint32_t PgReadU32(const uint8_t* p);
uint16_t PgReadU16(const uint8_t* p);

// type + length (payload + 4) + payload; false above kPgMaxMessage.
bool PgBuildMessage(uint8_t type, const uint8_t* payload, int length, ZByteArray* out);
// StartupMessage: length, protocol 3.0, key NUL value NUL ..., final NUL.
// False unless 1..65535 pairs with non-empty NUL-free keys and NUL-free
// values ("user" and "database" non-empty), totalling at most kPgMaxMessage.
bool PgBuildStartupMessage(const ZString* keys, const ZString* values, int count, ZByteArray* out);
// PasswordMessage payload "md5" + hex(MD5(hex(MD5(password || user)) || salt))
// + NUL. False when password and user exceed kPgMaxMessage. Wipes its temps.
bool PgBuildMd5Password(const ZString& password, const ZString& user, const uint8_t* salt, ZByteArray* out);
// The texts of every 'M' field of an ErrorResponse or NoticeResponse, joined.
ZString PgErrorMessageText(const uint8_t* p, int n);
// The text of the first field with this code ('C': the SQLSTATE), or "";
// with a cap, at most its first cap bytes.
ZString PgErrorField(const uint8_t* p, int n, uint8_t code, int cap = 0);
// The most bytes of a server's field kept before it is converted and
// bounded as a server text (a few times the shown cap, so that a text whose
// blanks collapse still fills it).
constexpr int kPgServerFieldCap = 4096;
// The SQLSTATE of a statement stopped by a cancel request (query_canceled).
constexpr char kPgSqlStateQueryCanceled[] = "57014";

// CancelRequest, sent alone on a new connection: length 16, the code
// 80877102 (1234 << 16 | 5678), the backend's process id and its secret key
// from BackendKeyData. False for a key outside 4..kPgMaxCancelKey bytes.
constexpr uint32_t kPgCancelRequestCode = 80877102;
constexpr int kPgMaxCancelKey = 256;
bool PgBuildCancelRequest(uint32_t processId, const uint8_t* key, int keyLength, ZByteArray* out);
// ParameterStatus: the parameter's name NUL its value NUL. False when either
// text is not NUL-terminated inside the payload.
bool PgParameterStatus(const uint8_t* p, int n, ZString* name, ZString* value);
// The channel in double quotes, inner double quotes doubled.
ZString PgQuoteIdentifier(const ZString& name);
// "NOTIFY <quoted channel>" and, for a non-empty payload, ", E'...'" with
// backslashes and single quotes doubled, so the payload arrives verbatim
// whatever standard_conforming_strings says.
ZString PgNotifyStatement(const ZString& channel, const ZString& payload);
// The statements the server tags SAVEPOINT, RELEASE and ROLLBACK: no tag
// names a savepoint, and ROLLBACK, ABORT and ROLLBACK TO SAVEPOINT all end
// with the tag "ROLLBACK", so only the text tells them apart. From *from,
// finds the text's next statement that begins SAVEPOINT, RELEASE, ROLLBACK
// or ABORT (those tags, in order), as the server splits the text: at ';'
// outside quotes ('...', E'...', "...", $tag$...$tag$) and comments (--,
// nested /* */), and moves *from past it; kNone (and *from at the text's
// end) when none is left. kRollbackTo is ROLLBACK [WORK | TRANSACTION] TO,
// which keeps the transaction open; kRollback every other ROLLBACK or ABORT.
// *name: the savepoint the statement names as the server folds it (an
// unquoted name in lower case, a quoted one as written, "" as one quote);
// empty for ROLLBACK, and where the name is not one read here (U&"...",
// longer than kPgMaxSavepointName bytes, which the server would shorten).
enum class PgSavepointStep { kNone, kRollback, kRollbackTo, kSavepoint, kRelease };
constexpr int kPgMaxSavepointName = 63;  // NAMEDATALEN - 1
PgSavepointStep PgNextSavepointStep(const char* text, int length, int* from, ZString* name);

// Whether a command tag counts rows its statement changed: "INSERT <oid>
// <rows>", "UPDATE <rows>", "DELETE <rows>" or "MERGE <rows>" with a row
// count above 0, each number plain decimal digits. Any other tag (COPY
// counts rows it read as well as those it wrote), or one not of that shape,
// says nothing either way.
bool PgTagCountsChange(const char* tag, int length);

// The server's warnings (NoticeResponse of severity WARNING) during one
// text, as psql prints them: "WARNING: " and the message, converted to
// UTF-8 and bounded as every server text is (ServerText: one line, at most
// 1,024 bytes). The first kResultMaxWarnings are kept; all are counted.
// Notices of lower severity (NOTICE, INFO, ...) say nothing went otherwise
// than asked and are not kept.
struct PgWarnings {
  ZString texts[kResultMaxWarnings];
  uint32_t held = 0;
  uint64_t total = 0;
  void Clear() {
    for (uint32_t i = 0; i < held; ++i) texts[i] = ZString();
    held = 0;
    total = 0;
  }
};

// The transaction state a ReadyForQuery reports: idle, in a block, in a
// failed block. kPgTransactionUnknown: no ReadyForQuery ended the text.
constexpr char kPgTransactionIdle = 'I';
constexpr char kPgTransactionOpen = 'T';
constexpr char kPgTransactionFailed = 'E';
constexpr char kPgTransactionUnknown = 0;

// Whether the transaction a text left open wrote, asked of the server in
// that transaction (one more query, only then). The transaction id alone
// would not do: a SELECT ... FOR UPDATE, LOCK TABLE and nextval() take one
// without writing a row. So a transaction with an id is asked for the rows
// it inserted, updated or deleted (pg_stat_xact_all_tables, the system
// catalogs included, so a CREATE, a temporary table or a TRUNCATE count),
// which only counts while track_counts is on. The answer: "t" or "f" (an id
// was given), the count (0 without an id), track_counts. Every name is
// schema-qualified, the operator too: a schema ahead of pg_catalog on the
// search path could otherwise give the question its own + (or sum).
// The counts are the session's since it last went idle outside a
// transaction, so they hold those of a part of the text already finished.
constexpr char kPgOpenTransactionSql[] =
    "SELECT x IS NOT NULL, CASE WHEN x IS NULL THEN 0 ELSE (SELECT COALESCE(pg_catalog.sum(n_tup_ins "
    "OPERATOR(pg_catalog.+) n_tup_upd OPERATOR(pg_catalog.+) n_tup_del), 0) FROM pg_catalog.pg_stat_xact_all_tables) "
    "END, pg_catalog.current_setting('track_counts') FROM pg_catalog.txid_current_if_assigned() x";
// kNone: no id, or an id and no row written with the counts on; kWrote: rows
// were written (the session's end undoes them); kUnknown: anything else
// (the counts off, a server without the function, an answer not of that
// shape).
enum class PgOpenWrites { kNone, kWrote, kUnknown };
PgOpenWrites PgReadOpenTransactionAnswer(const ZSqlResult& answer);

// Reads the reply of one simple query, message by message.
class PgQueryReader {
 public:
  enum Step { kContinue, kDone, kMalformed, kSendCopyFail };

  // clientEncoding: the session's client_encoding as the server last
  // announced it before this query (the startup asks for UTF8).
  // serverEncoding and warnings (null: not kept) serve the warnings.
  explicit PgQueryReader(ZSqlResult* result, const ZString& clientEncoding = ZString("UTF8"),
                         const ZString& serverEncoding = ZString(""), PgWarnings* warnings = nullptr)
      : result_(result),
        clientEncoding_(clientEncoding),
        setEncoding_(clientEncoding),
        serverEncoding_(serverEncoding),
        warnings_(warnings) {}
  // One backend message. kSendCopyFail asks the caller to answer a
  // CopyInResponse with CopyFail and read on.
  Step Handle(uint8_t type, const uint8_t* payload, int length);
  bool HadError() const { return hadError_; }
  // "query: " + the server's message after an ErrorResponse.
  const ZString& ErrorText() const { return errorText_; }
  // The server's own words and SQLSTATE of the last ErrorResponse.
  const ZString& ServerMessage() const { return serverMessage_; }
  const ZString& SqlState() const { return sqlState_; }
  // The error's DETAIL and HINT fields as sent (each at most
  // kPgServerFieldCap bytes), "" when absent.
  const ZString& ErrorDetail() const { return detail_; }
  const ZString& ErrorHint() const { return hint_; }
  // The state the text's ReadyForQuery reported (kPgTransaction...).
  char TransactionStatus() const { return transactionStatus_; }
  // client_encoding as the server last announced it (ParameterStatus).
  const ZString& ClientEncoding() const { return clientEncoding_; }
  // The client_encoding the row set held was sent in: false when that
  // cannot be told. A server reports a change at once or (PostgreSQL 14 on)
  // only before ReadyForQuery, so a change announced after the set's
  // RowDescription was made before the set's rows when no statement
  // completed after the set's own, and is of unknown order otherwise.
  bool RowSetEncoding(ZString* name) const;

 private:
  Step RowDescription(const uint8_t* p, int n);
  Step DataRow(const uint8_t* p, int n);
  void Notice(const uint8_t* p, int n);

  ZSqlResult* result_;
  bool described_ = false;
  bool hadError_ = false;
  ZString errorText_;
  ZString serverMessage_;
  ZString sqlState_;
  ZString detail_;
  ZString hint_;
  char transactionStatus_ = kPgTransactionUnknown;
  ZString clientEncoding_;
  ZString setEncoding_;             // client_encoding when the set held began
  bool changedSinceSet_ = false;    // another one announced after that
  bool setCompleted_ = false;       // the set's CommandComplete came
  bool completedAfterSet_ = false;  // and a further statement's after it
  ZString serverEncoding_;
  PgWarnings* warnings_;
};

}  // namespace zulvar
