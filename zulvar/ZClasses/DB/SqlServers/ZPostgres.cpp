#include "ZClasses/DB/SqlServers/ZPostgres.h"

#include "ZClasses/Crypto/ZConstantTime.h"
#include "ZClasses/Crypto/ZCryptoRandom.h"
#include "ZClasses/DB/Auth/ZSaslPrep.h"
#include "ZClasses/DB/Auth/ZScram.h"
#include "ZClasses/DB/Http/ZRestReply.h"
#include "ZClasses/DB/SqlServers/ZPgTextEncoding.h"
#include "ZClasses/DB/SqlServers/ZPostgresWire.h"
#include "ZClasses/DB/ZResultCaps.h"
#include "ZClasses/Platform/ZPlatformHeap.h"

namespace zulvar {

namespace {

constexpr int kScramNonceBytes = 24;
const char kScramMechanism[] = "SCRAM-SHA-256";
// The cancel request's own connection: on the same server, so a connect or
// a close that takes longer than this means it did not get through.
constexpr int kCancelConnectMs = 1000;

bool HoldsNul(const ZString& s) {
  for (int i = 0; i < s.Length(); ++i) {
    if (s.Data()[i] == 0) return true;
  }
  return false;
}

void WipeText(ZString* text) {
  if (!text->IsNull()) text->Wipe();
  *text = ZString();
}

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

// Whether the text holds the word client_encoding in any case (SET
// client_encoding, set_config('client_encoding', ...)).
bool NamesClientEncoding(const ZString& sql) {
  static const char kName[] = "client_encoding";
  const int n = static_cast<int>(sizeof kName) - 1;
  for (int i = 0; i + n <= sql.Length(); ++i) {
    int k = 0;
    while (k < n && Lower(sql.Data()[i + k]) == kName[k]) ++k;
    if (k == n) return true;
  }
  return false;
}

bool SameEncodingName(const ZString& name, const char* canonical) {
  int i = 0;
  for (; i < name.Length() && canonical[i]; ++i) {
    if (Lower(name.Data()[i]) != Lower(canonical[i])) return false;
  }
  return i == name.Length() && canonical[i] == 0;
}

}  // namespace

ZPostgres::ZPostgres() { conn_.SetReaderLimits(kPgMaxMessage, kPgMaxMessage); }

ZPostgres::~ZPostgres() { Close(); }

void ZPostgres::ForgetCancelKey() {
  SecureZero(cancelKey_, sizeof cancelKey_);
  cancelKeyLength_ = 0;
  backendPid_ = 0;
}

void ZPostgres::DropConnection() {
  copyInProgress_ = 0;
  ForgetCancelKey();
  conn_.Drop();
}

bool ZPostgres::CancelAtDeadline(void* self) { return static_cast<ZPostgres*>(self)->SendCancelRequest(); }

bool ZPostgres::SendCancelRequest() {
  ZByteArray message;
  if (!PgBuildCancelRequest(backendPid_, cancelKey_, cancelKeyLength_, &message)) return false;
  ZWireConnection side;
  bool sent = side.Open(host_, port_, kCancelConnectMs) && side.SendAndWipe(&message, "cancel request not sent");
  message.Wipe();
  // The server answers a cancel request with nothing but its close, once it
  // has signalled the backend: waiting for it keeps the order of the two.
  if (sent) side.Ensure(1);
  side.Drop();
  return sent;
}

void ZPostgres::Close() {
  if (conn_.IsConnected()) {
    conn_.SetConnected(false);
    ZString kept = conn_.LastError();
    SendMessage('X', nullptr, 0);  // Terminate
    conn_.Fail(kept);
  }
  DropConnection();
}

bool ZPostgres::SendRaw(const uint8_t* bytes, int length) {
  if (!bytes || length <= 0) return Fail("OOM");
  if (!conn_.Send(bytes, static_cast<uint32_t>(length), "tcp send failed")) {
    DropConnection();
    return false;
  }
  return true;
}

bool ZPostgres::SendMessage(uint8_t type, const uint8_t* payload, int length) {
  ZByteArray message;
  if (length < 0 || static_cast<uint32_t>(length) > kPgMaxMessage) return Fail("message payload too large");
  if (!PgBuildMessage(type, payload, length, &message)) return Fail("OOM");
  bool sent = SendRaw(message.Data(), message.Size());
  message.Wipe();
  return sent;
}

bool ZPostgres::ReadMessage(uint8_t* type, const uint8_t** payload, int* length) {
  if (!conn_.Ensure(5)) return false;
  const uint8_t* h = conn_.Data();
  uint32_t declared = PgReadU32(h + 1);
  if (declared < 4 || declared > kPgMaxMessage) return Fail("bad message length");
  if (!conn_.Ensure(declared + 1)) return false;
  h = conn_.Data();
  *type = h[0];
  *payload = h + 5;
  *length = static_cast<int>(declared - 4);
  return true;
}

bool ZPostgres::AuthenticateScram(const ZString& password) {
  uint8_t raw[kScramNonceBytes];
  if (!CryptoRandomBytes(raw, kScramNonceBytes)) return Fail("CSPRNG failed");
  ZString nonce;
  Base64EncodeBytes(&nonce, raw, kScramNonceBytes);
  SecureZero(raw, sizeof raw);
  // The user name stays empty: the server takes the one of the startup.
  ZString bare = ScramClientFirstBare("", nonce);
  ZString first("n,,");
  first.Append(bare);

  // SASLInitialResponse: mechanism, NUL, length of the message, message.
  int mechanism = static_cast<int>(sizeof kScramMechanism);
  ZByteArray initial(mechanism + 4 + first.Length(), false);
  if (initial.Size() != mechanism + 4 + first.Length()) return Fail("OOM");
  uint8_t* w = initial.MutableData();
  for (int i = 0; i < mechanism; ++i) w[i] = static_cast<uint8_t>(kScramMechanism[i]);
  uint32_t n = static_cast<uint32_t>(first.Length());
  w[mechanism] = static_cast<uint8_t>(n >> 24);
  w[mechanism + 1] = static_cast<uint8_t>(n >> 16);
  w[mechanism + 2] = static_cast<uint8_t>(n >> 8);
  w[mechanism + 3] = static_cast<uint8_t>(n);
  for (int i = 0; i < first.Length(); ++i) w[mechanism + 4 + i] = static_cast<uint8_t>(first.Data()[i]);
  if (!SendMessage('p', initial.Data(), initial.Size())) return false;

  uint8_t type = 0;
  const uint8_t* p = nullptr;
  int length = 0;
  if (!ReadMessage(&type, &p, &length)) return false;
  if (type != 'R' || length < 4) {
    ConsumeMessage(length);
    return Fail("expected R after SASLInit");
  }
  if (PgReadU32(p) != kPgAuthSaslContinue) {
    ConsumeMessage(length);
    return Fail("expected SASLContinue code 11");
  }
  ZString serverFirst(reinterpret_cast<const char*>(p + 4), length - 4);
  ConsumeMessage(length);
  ZString serverNonce;
  ZByteArray salt;
  uint32_t iterations = 0;
  if (!ScramParseServerFirst(serverFirst, &serverNonce, &salt, &iterations)) return Fail("bad server-first");
  if (serverNonce.Length() < nonce.Length() ||
      ZString(serverNonce.Data(), nonce.Length()).Compare(nonce.Data()) != 0) {
    return Fail("server nonce mismatch");
  }

  // The form the server hashed when it stored the secret (ZSaslPrep.h).
  ZString passwordCopy;
  SaslPrepPassword(password, &passwordCopy);
  ZString expected;
  ZString final = ScramClientFinal(&passwordCopy, bare, serverFirst, serverNonce, salt, iterations, "n,,", &expected);
  if (final.IsEmpty()) {
    WipeText(&expected);
    return Fail("SCRAM client final failed");
  }
  bool sent = SendMessage('p', reinterpret_cast<const uint8_t*>(final.Data()), final.Length());
  WipeText(&final);
  if (!sent) {
    WipeText(&expected);
    return false;
  }

  bool ok = ReadMessage(&type, &p, &length);
  ZString serverFinal;
  if (ok) {
    if (type == 'E') {
      // The server's own sentence, as for the other methods ("password
      // authentication failed for user ..."); its own words say more than
      // ours.
      ZString said = PgErrorMessageText(p, length);
      ZString text("server: ");
      text.Append(said.IsEmpty() ? ZString("SCRAM auth rejected") : said);
      ok = Fail(text);
    } else if (type != 'R' || length < 4) {
      ok = Fail("expected R after SCRAM final");
    } else if (PgReadU32(p) != kPgAuthSaslFinal) {
      ok = Fail("expected SASLFinal code 12");
    } else {
      serverFinal = ZString(reinterpret_cast<const char*>(p + 4), length - 4);
    }
    ConsumeMessage(length);
  }
  if (ok) {
    // The server proves it knows the password too; a server that does not
    // is not trusted with the session.
    ZString verifier;
    ok = ScramServerFinalVerifier(serverFinal, &verifier) && verifier.Length() == expected.Length() &&
         ConstantTimeEqual(verifier.Data(), expected.Data(), expected.Length());
    WipeText(&verifier);
    if (!ok) Fail("SCRAM server signature mismatch");
  }
  WipeText(&expected);
  WipeText(&serverFinal);
  if (!ok) return false;

  if (!ReadMessage(&type, &p, &length)) return false;
  bool authOk = type == 'R' && length >= 4 && PgReadU32(p) == kPgAuthOk;
  bool isR = type == 'R' && length >= 4;
  ConsumeMessage(length);
  if (authOk) return true;
  return Fail(isR ? "expected AuthOk code 0" : "expected R AuthOk");
}

bool ZPostgres::Startup(const ZString& user, const ZString& password, const ZString& database) {
  // client_encoding UTF8: the server converts text both ways between the
  // database's encoding and UTF-8, so a LATIN1 or EUC_CN database's values
  // arrive as the characters they are, and a character the database cannot
  // hold is the server's refusal instead of stored bytes of another meaning.
  ZString keys[4] = {"user", "database", "application_name", "client_encoding"};
  ZString values[4] = {user, database, "ZZulvar", "UTF8"};
  ZByteArray startup;
  bool built;
  if (database.IsEmpty()) {
    ZString k[3] = {keys[0], keys[2], keys[3]};
    ZString v[3] = {values[0], values[2], values[3]};
    built = PgBuildStartupMessage(k, v, 3, &startup);
  } else {
    built = PgBuildStartupMessage(keys, values, 4, &startup);
  }
  if (!built) return Fail("OOM");
  if (!SendRaw(startup.Data(), startup.Size())) return false;

  bool authenticated = false;
  for (int count = 0; count < kPgMaxStartupMessages; ++count) {
    uint8_t type = 0;
    const uint8_t* p = nullptr;
    int length = 0;
    if (!ReadMessage(&type, &p, &length)) return false;
    if (type == 'R') {
      if (length < 4) {
        ConsumeMessage(length);
        return Fail("short R message");
      }
      uint32_t code = PgReadU32(p);
      if (code == kPgAuthOk) {
        authenticated = true;
        ConsumeMessage(length);
      } else if (code == kPgAuthCleartext) {
        ConsumeMessage(length);
        if (static_cast<uint32_t>(password.Length()) >= kPgMaxMessage) return Fail("encode failed");
        ZByteArray message(password.Length() + 1);
        if (message.Size() != password.Length() + 1) return Fail("OOM");
        message.WriteAt(0, password.Data(), password.Length());
        bool sent = SendMessage('p', message.Data(), message.Size());
        message.Wipe();
        if (!sent) return false;
      } else if (code == kPgAuthMd5) {
        if (length < 8) {
          ConsumeMessage(length);
          return Fail("bad MD5 salt");
        }
        uint8_t salt[4] = {p[4], p[5], p[6], p[7]};
        ConsumeMessage(length);
        ZByteArray message;
        if (!PgBuildMd5Password(password, user, salt, &message)) return Fail("encode failed");
        bool sent = SendMessage('p', message.Data(), message.Size());
        message.Wipe();
        if (!sent) return false;
      } else if (code == kPgAuthSasl) {
        // The mechanism list is not read: SCRAM-SHA-256 is the only one
        // offered without TLS.
        ConsumeMessage(length);
        if (!AuthenticateScram(password)) return false;
        authenticated = true;
      } else {
        ConsumeMessage(length);
        ZString text;
        text.Format("unsupported auth code %u", code);
        return Fail(text);
      }
    } else if (type == 'E') {
      ZString text("server: ");
      text.Append(PgErrorMessageText(p, length));
      ConsumeMessage(length);
      return Fail(text);
    } else if (type == 'Z') {
      ConsumeMessage(length);
      if (!authenticated) return Fail("ReadyForQuery before AuthOk");
      return true;
    } else if (type == 'K') {
      // BackendKeyData: process id, then the secret key (4 bytes in
      // protocol 3.0). A key of another size only means no cancel.
      if (length >= 8 && length - 4 <= kPgMaxCancelKey) {
        backendPid_ = PgReadU32(p);
        cancelKeyLength_ = length - 4;
        for (int i = 0; i < cancelKeyLength_; ++i) cancelKey_[i] = p[4 + i];
      }
      ConsumeMessage(length);
    } else {
      // ParameterStatus names the encodings text travels in; the rest of
      // it, and NoticeResponse, are not needed.
      ZString name, value;
      if (type == 'S' && PgParameterStatus(p, length, &name, &value)) {
        if (name.Compare("client_encoding") == 0) clientEncoding_ = value;
        if (name.Compare("server_encoding") == 0) serverEncoding_ = value;
      }
      ConsumeMessage(length);
    }
  }
  return Fail("too many startup messages");
}

bool ZPostgres::Connect(const ZString& host, uint16_t port, const ZString& user, const ZString& password,
                        const ZString& database, int timeoutMs) {
  Close();
  host_ = host;
  port_ = port;
  clientEncoding_ = "UTF8";
  serverEncoding_ = ZString("");
  if (user.IsEmpty() || HoldsNul(user)) return Fail("invalid user");
  if (HoldsNul(database)) return Fail("invalid dbname");
  if (!conn_.Open(host, port, timeoutMs)) {
    DropConnection();
    return Fail("tcp connect failed");
  }
  if (!Startup(user, password, database)) {
    DropConnection();
    return false;
  }
  conn_.SetConnected(true);
  return true;
}

ZSqlResult* ZPostgres::Query(const ZString& sql) {
  if (!conn_.IsConnected()) {
    Fail("not connected");
    return nullptr;
  }
  if (copyInProgress_) {
    Fail("COPY already in progress");
    return nullptr;
  }
  if (static_cast<uint32_t>(sql.Length()) > kPgMaxQuery) {
    Fail("query too large");
    return nullptr;
  }
  if (HoldsNul(sql)) {
    Fail("query contains embedded NUL");
    return nullptr;
  }
  // The text goes out as UTF-8. A session an earlier text moved to another
  // client_encoding would read its characters beyond ASCII as others (and
  // store them so); ASCII reads the same in all of them.
  if (PgTextEncodingOf(clientEncoding_, serverEncoding_) != PgTextEncoding::kUtf8 &&
      !PgIsAsciiText(sql.Data(), sql.Length())) {
    ZString text("client_encoding is ");
    text.Append(clientEncoding_);
    text.AppendCStr(" on this session: a statement with characters beyond ASCII would reach the server as other "
                    "characters");
    Fail(text);
    return nullptr;
  }
  ZByteArray text(sql.Length() + 1);
  if (text.Size() != sql.Length() + 1) {
    Fail("OOM");
    return nullptr;
  }
  text.WriteAt(0, sql.Data(), sql.Length());
  bool sent = SendMessage('Q', text.Data(), text.Size());
  text.Wipe();
  stop_ = ZStatementStop::kNone;
  stopText_ = ZString("");
  countLost_ = false;
  tags_.Start(sql);
  transactionStatus_ = kPgTransactionUnknown;
  serverRefused_ = false;
  warnings_.Clear();
  textNamesEncoding_ = NamesClientEncoding(sql);
  if (!sent) return nullptr;
  ZWireConnection::StatementWatch watch(&conn_, this, &ZPostgres::CancelAtDeadline, kStatementStopGraceMs);
  ZSqlResult* result = new ZSqlResult();
  PgQueryReader reader(result, clientEncoding_, serverEncoding_, &warnings_);
  ZRowBudget budget;
  // Past the caps the rest of the row set is read on and its rows counted,
  // not kept, so the result can say how many there were; the request's
  // deadline bounds that reading.
  bool counting = false;
  bool countedSetOpen = false;  // the counted set has not ended yet
  bool rowSetOpen = false;      // a row set began and has not ended yet
  uint64_t dropped = 0;
  for (;;) {
    if (counting) {
      int skipped = SkipDataRow();
      if (skipped > 0) {
        ++dropped;
        continue;
      }
      if (skipped < 0) return CountEnded(result, reader, dropped);
    }
    uint8_t type = 0;
    const uint8_t* p = nullptr;
    int length = 0;
    if (!ReadMessage(&type, &p, &length)) {
      if (counting && countedSetOpen) return CountEnded(result, reader, dropped);
      if (rowSetOpen && result->RowCount() > 0 && conn_.StopRequested() && conn_.DeadlinePassed()) {
        // Rows that trickled in before the deadline stand, as counted ones do.
        result->SetTruncated(true);
        return CountEnded(result, reader, 0);
      }
      if (conn_.StopRequested()) stop_ = ZStatementStop::kUnknown;
      // A session the server ended says why before it closes (FATAL).
      if (reader.HadError() && !conn_.StopRequested() && !conn_.DeadlinePassed()) {
        Fail(ErrorTextInUtf8(reader));
        serverRefused_ = true;
      }
      break;
    }
    PgQueryReader::Step step = reader.Handle(type, p, length);
    ConsumeMessage(length);
    if (type == 'T') {
      // A further statement's rows replace the set held, and its own caps
      // start again.
      rowSetOpen = step != PgQueryReader::kMalformed;
      budget.Reset();
      counting = false;
      countedSetOpen = false;
      dropped = 0;
    }
    if (type == 'D' && step != PgQueryReader::kMalformed && !budget.Take(static_cast<uint64_t>(length) + 5)) {
      result->SetTruncated(true);
      counting = true;
      countedSetOpen = true;
    }
    if (type == 'C') {
      rowSetOpen = false;
      tags_.Note(result->CommandTag());
      if (counting) {
        result->SetRowTotal(result->RowCount() + dropped, true);
        countedSetOpen = false;
      }
    }
    if (step == PgQueryReader::kMalformed) {
      Fail("malformed message");
      break;
    }
    if (step == PgQueryReader::kSendCopyFail) {
      // CopyFail with its reason; the server answers with an ErrorResponse
      // and ReadyForQuery, which end this query as a refused one.
      static const char kReason[] = "COPY FROM STDIN is not supported by this client";
      copyInProgress_ = 1;
      bool refused = SendMessage('f', reinterpret_cast<const uint8_t*>(kReason), sizeof kReason);
      copyInProgress_ = 0;
      if (!refused) {
        delete result;
        return nullptr;
      }
      continue;
    }
    if (step == PgQueryReader::kDone) {
      clientEncoding_ = reader.ClientEncoding();
      transactionStatus_ = reader.TransactionStatus();
      if (conn_.StopRequested()) {
        // The server answered within the moment after the cancel: either it
        // confirms the cancel, or this is the text's own outcome.
        bool cancelled = reader.HadError() && reader.SqlState().Compare(kPgSqlStateQueryCanceled) == 0 &&
                         reader.SqlState().Length() == 5;
        stop_ = cancelled ? ZStatementStop::kCancelled : ZStatementStop::kFinished;
        if (cancelled) {
          // In the session's encoding, as every text the server sends.
          PgTextEncoding encoding = PgTextEncodingOf(reader.ClientEncoding(), serverEncoding_);
          const ZString& said = reader.ServerMessage();
          if (!PgTextToUtf8(encoding, said.Data(), said.Length(), &stopText_)) stopText_ = said;
          ZString text = conn_.DeadlineText();
          text.AppendCStr(": cancelled, the server confirmed: ");
          text.Append(stopText_);
          *conn_.MutableLastError() = text;
        }
        // The request's time is over: nothing further goes on this session.
        DropConnection();
        if (cancelled && ((rowSetOpen && result->RowCount() > 0) || (counting && countedSetOpen))) {
          // The rows that came before the cancel ended their set stand.
          result->SetTruncated(true);
          result->SetRowTotal(result->RowCount() + dropped, false);
          return InUtf8(result, reader, true);
        }
        if (reader.HadError()) {
          if (!cancelled) {
            // The text's own error, which came before the cancel did.
            *conn_.MutableLastError() = ErrorTextInUtf8(reader);
            serverRefused_ = true;
          }
          delete result;
          return nullptr;
        }
        return InUtf8(result, reader);
      }
      if (reader.HadError()) {
        Fail(ErrorTextInUtf8(reader));
        serverRefused_ = true;
        delete result;
        return nullptr;
      }
      return InUtf8(result, reader);
    }
  }
  if (stop_ == ZStatementStop::kUnknown) {
    ZString text = conn_.DeadlineText();
    text.AppendCStr(": the server did not confirm the cancel and may still complete the statement");
    *conn_.MutableLastError() = text;
  }
  delete result;
  DropConnection();
  return nullptr;
}

ZSqlResult* ZPostgres::CountEnded(ZSqlResult* result, const PgQueryReader& reader, uint64_t dropped) {
  // Only the request's own time may end the count early: the rows held
  // stand, and what was counted is a lower bound.
  if (conn_.StopRequested() || conn_.DeadlinePassed()) {
    if (conn_.StopRequested()) stop_ = ZStatementStop::kUnknown;
    result->SetRowTotal(result->RowCount() + dropped, false);
    DropConnection();
    return InUtf8(result, reader, true);
  }
  // Otherwise the server ended the session (its FATAL says why) or the
  // connection broke: the set is incomplete and its total unknown.
  if (reader.HadError()) {
    Fail(ErrorTextInUtf8(reader));
  } else {
    countLost_ = true;
    ZString text("connection lost while the rows past the caps were counted (");
    text.Append(conn_.LastError());
    text.AppendCStr("): the row total is unknown");
    Fail(text);
  }
  delete result;
  DropConnection();
  return nullptr;
}

ZString ZPostgres::ErrorTextInUtf8(const PgQueryReader& reader) {
  ZString text;
  PgTextEncoding encoding = PgTextEncodingOf(reader.ClientEncoding(), serverEncoding_);
  if (!PgTextToUtf8(encoding, reader.ErrorText().Data(), reader.ErrorText().Length(), &text)) text = reader.ErrorText();
  // The server's DETAIL and HINT, as psql prints them after the message,
  // each one bounded line.
  const struct {
    const char* label;
    const ZString& field;
  } extras[] = {{"; DETAIL: ", reader.ErrorDetail()}, {"; HINT: ", reader.ErrorHint()}};
  for (const auto& extra : extras) {
    if (extra.field.IsEmpty()) continue;
    ZString converted;
    const ZString& utf8 =
        PgTextToUtf8(encoding, extra.field.Data(), extra.field.Length(), &converted) ? converted : extra.field;
    ZString shown = ServerText(utf8.Data(), static_cast<size_t>(utf8.Length()));
    if (shown.IsEmpty()) continue;
    text.AppendCStr(extra.label);
    text.Append(shown);
  }
  return text;
}

ZSqlResult* ZPostgres::InUtf8(ZSqlResult* result, const PgQueryReader& reader, bool undone) {
  ZString name;
  bool known = reader.RowSetEncoding(&name);
  PgTextEncoding encoding = known ? PgTextEncodingOf(name, serverEncoding_) : PgTextEncoding::kOther;
  if (encoding == PgTextEncoding::kUtf8 && undone) return UndoneRowsInUtf8(result);
  if (encoding == PgTextEncoding::kUtf8) return result;
  // Names and text cells as UTF-8; bytes cells (none in the text format)
  // and NULLs as they are. ASCII passes unchanged whatever the encoding.
  bool ok = true;
  for (uint32_t c = 0; c < result->ColumnCount() && ok; ++c) {
    ZString column = result->ColumnName(c);
    ZString converted;
    ok = PgTextToUtf8(encoding, column.Data(), column.Length(), &converted);
    if (ok) result->SetColumnName(c, converted);
  }
  for (uint32_t i = 0; i < result->RowCount() && ok; ++i) {
    ZSqlRow* row = result->RowAt(i);
    for (uint32_t c = 0; row && c < row->CellCount() && ok; ++c) {
      ZValue cell;
      row->CellAt(&cell, c);
      if (cell.tag != ZValue::kText) continue;
      ZString converted;
      ok = PgTextToUtf8(encoding, cell.text.Data(), cell.text.Length(), &converted);
      if (ok && converted.Length() != cell.text.Length()) row->SetCell(c, ZValue(static_cast<ZString&&>(converted)));
    }
  }
  if (ok) return result;
  // The statements ran; only what they sent back cannot be shown as the
  // characters it holds.
  ZString text("the text ran, but its rows ");
  if (!known) {
    text.AppendCStr("may be in client_encoding ");
    text.Append(reader.ClientEncoding());
    text.AppendCStr(" or in the one before it (a statement after them changed it): they are not shown");
  } else if (encoding == PgTextEncoding::kOther) {
    text.AppendCStr("are in client_encoding ");
    text.Append(name);
    text.AppendCStr(", which this client does not read (it reads UTF8, LATIN1 and WIN1252): they are not shown");
  } else {
    text.AppendCStr("hold a byte with no character in client_encoding ");
    text.Append(name);
    text.AppendCStr(": they are not shown");
  }
  Fail(text);
  delete result;
  return nullptr;
}

ZSqlResult* ZPostgres::UndoneRowsInUtf8(ZSqlResult* result) {
  // The server announces a client_encoding a text changed only when the
  // text ends; one it undid (the deadline's cancel) is never announced,
  // though the rows before the stop went out in it. A text that names
  // client_encoding may have changed it: its rows are shown only when ASCII,
  // the same in every encoding. Any other text's rows are UTF-8 unless the
  // database is SQL_ASCII (its bytes pass unconverted): bytes that are not
  // can only be another encoding.
  bool asciiOnly = textNamesEncoding_;
  bool checked = asciiOnly || !SameEncodingName(serverEncoding_, "SQL_ASCII");
  bool ok = true;
  for (uint32_t c = 0; checked && c < result->ColumnCount() && ok; ++c) {
    ZString column = result->ColumnName(c);
    ok = asciiOnly ? PgIsAsciiText(column.Data(), column.Length()) : PgIsUtf8Text(column.Data(), column.Length());
  }
  for (uint32_t i = 0; checked && i < result->RowCount() && ok; ++i) {
    ZSqlRow* row = result->RowAt(i);
    for (uint32_t c = 0; row && c < row->CellCount() && ok; ++c) {
      ZValue cell;
      row->CellAt(&cell, c);
      if (cell.tag != ZValue::kText) continue;
      ok = asciiOnly ? PgIsAsciiText(cell.text.Data(), cell.text.Length())
                     : PgIsUtf8Text(cell.text.Data(), cell.text.Length());
    }
  }
  if (ok) return result;
  Fail(asciiOnly ? "the rows held when the deadline stopped the text may be in a client_encoding it set, which "
                   "the server undid without announcing it: they are not shown"
                 : "the rows held when the deadline stopped the text are not UTF-8 (a client_encoding the text "
                   "set and the server undid without announcing it): they are not shown");
  delete result;
  return nullptr;
}

PgOpenWrites ZPostgres::AskOpenTransactionWrites() {
  if (transactionStatus_ != kPgTransactionOpen || !conn_.IsConnected() || conn_.DeadlinePassed()) {
    return PgOpenWrites::kUnknown;
  }
  // The question runs in the transaction the text left, and changes nothing
  // in it; what the text's answer said is put back after it.
  const PgTransactionTags tags = tags_;
  const char status = transactionStatus_;
  const bool refused = serverRefused_;
  PgWarnings* warnings = new PgWarnings(warnings_);
  const ZStatementStop stop = stop_;
  const ZString stopText = stopText_;
  const bool countLost = countLost_;
  const bool namesEncoding = textNamesEncoding_;
  const ZString lastError = conn_.LastError();
  ZSqlResult* answer = Query(ZString(kPgOpenTransactionSql));
  PgOpenWrites writes = answer ? PgReadOpenTransactionAnswer(*answer) : PgOpenWrites::kUnknown;
  delete answer;
  tags_ = tags;
  // Rows an earlier part of the text wrote, or undid, are counted too.
  if (writes == PgOpenWrites::kWrote && tags_.CountsShared()) writes = PgOpenWrites::kUnknown;
  transactionStatus_ = status;
  serverRefused_ = refused;
  warnings_ = *warnings;
  delete warnings;
  stop_ = stop;
  stopText_ = stopText;
  countLost_ = countLost;
  textNamesEncoding_ = namesEncoding;
  *conn_.MutableLastError() = lastError;
  return writes;
}

int ZPostgres::SkipDataRow() {
  if (!conn_.Ensure(5)) return -1;
  const uint8_t* h = conn_.Data();
  if (h[0] != 'D') return 0;
  uint32_t declared = PgReadU32(h + 1);
  if (declared < 4 || declared > kPgMaxMessage) {
    Fail("bad message length");
    return -1;
  }
  conn_.Consume(5);
  return conn_.Skip(declared - 4) ? 1 : -1;
}

bool ZPostgres::Notify(const ZString& channel, const ZString& payload) {
  if (channel.IsEmpty() || HoldsNul(channel) || HoldsNul(payload)) return Fail("invalid channel or payload");
  ZSqlResult* result = Query(PgNotifyStatement(channel, payload));
  delete result;
  return result != nullptr;
}

}  // namespace zulvar
