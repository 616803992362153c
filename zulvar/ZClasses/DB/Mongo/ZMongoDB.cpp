#include "ZClasses/DB/Mongo/ZMongoDB.h"

#include <cstring>

#include "ZClasses/Crypto/ZConstantTime.h"
#include "ZClasses/Crypto/ZCryptoRandom.h"
#include "ZClasses/DB/Auth/ZScram.h"
#include "ZClasses/DB/Mongo/ZBson.h"
#include "ZClasses/DB/ZResultCaps.h"
#include "ZClasses/DB/Http/ZRestReply.h"
#include "ZClasses/Platform/ZPlatformHeap.h"
#include "ZClasses/Text/ZStdLib.h"

namespace zulvar {

namespace {

constexpr int kNonceRandomBytes = 18;
// Documents appended to a list are held as byte arrays.
constexpr uint32_t kListCapacity = 16;
const char kListCollectionsCursor[] = "$cmd.listCollections";

uint32_t ReadU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

void PutU32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

bool IsFramed(const ZByteArray& doc) { return doc.Size() > 4 && doc.Data()[doc.Size() - 1] == 0; }

// Appends the embedded documents of a batch array ("0", "1", ...) to the
// list in one walk over its elements, stopping at the first element that is
// not the next index or not a document, at kMongoMaxCursorDocuments, or once
// *heldBytes reaches kResultMaxRowBytes. False when it stopped at a cap.
bool AppendBatch(const ZByteArray& batch, ZVariantList* list, uint64_t* heldBytes) {
  ZBsonReader reader(batch);
  if (!reader.IsValid()) return true;
  uint32_t pos = 0;
  ZBsonElement e;
  for (uint32_t i = 0;; i++) {
    if (!reader.NextElement(&pos, &e) || e.type != kBsonDocument) return true;
    char name[16];
    int n = snprintf(name, sizeof name, "%u", i);
    if (n < 1 || e.nameLength != static_cast<uint32_t>(n) || memcmp(e.name, name, e.nameLength) != 0) return true;
    if (list->Count() >= kMongoMaxCursorDocuments || *heldBytes >= kResultMaxRowBytes) return false;
    ZByteArray doc(e.value, static_cast<int>(e.size));
    if (doc.Size() != static_cast<int>(e.size)) return true;
    list->AppendBytes(doc);
    *heldBytes += e.size;
  }
}

int64_t CursorId(const ZBsonReader& cursor) {
  int64_t id = 0;
  if (!cursor.GetInt64("id", &id)) id = 0;
  return id;
}

ZByteArray EmptyDocument() {
  ZBsonWriter w;
  return w.Finish();
}

// {"0": <document>} as array bytes.
ZByteArray SingleArray(const ZByteArray& document) {
  ZBsonWriter w;
  w.AppendDocument("0", document);
  return w.Finish();
}

}  // namespace

ZMongoDB::ZMongoDB() : nextRequestId_(1) { conn_.SetReaderLimits(kMongoMaxMessageBytes, kMongoMaxMessageBytes); }

ZMongoDB::~ZMongoDB() { conn_.Drop(); }

bool ZMongoDB::Connect(const ZString& host, int port, int timeoutMs) {
  if (conn_.IsConnected()) Disconnect();
  if (!conn_.Open(host, port, timeoutMs)) {
    Fail("connect failed (DNS/timeout/connect)");
    return false;
  }
  conn_.SetConnected(true);
  conn_.Fail("");
  return true;
}

void ZMongoDB::Disconnect() { conn_.Drop(); }

ZByteArray ZMongoDB::WrapMessage(const ZByteArray& document, int32_t requestId) {
  uint32_t n = static_cast<uint32_t>(document.Size());
  if (n < 1 || n > kMongoMaxMessageBytes) return ZByteArray();
  uint32_t total = kMongoMsgPrefixBytes + n;
  ZByteArray out(static_cast<int>(total));
  if (out.Size() != static_cast<int>(total)) return ZByteArray();
  uint8_t* p = out.MutableData();
  PutU32(p, total);
  PutU32(p + 4, static_cast<uint32_t>(requestId));
  PutU32(p + 8, 0);
  PutU32(p + 12, static_cast<uint32_t>(kMongoOpMsg));
  PutU32(p + 16, 0);
  p[20] = 0;
  memcpy(p + kMongoMsgPrefixBytes, document.Data(), n);
  return out;
}

bool ZMongoDB::UnwrapMessage(const uint8_t* m, uint32_t length, ZByteArray* body) {
  if (!m || length < kMongoMinReplyBytes) return false;
  uint32_t total = ReadU32(m);
  if (total < kMongoMsgPrefixBytes || total > kMongoMaxMessageBytes || total > length) return false;
  if (total < kMongoMinReplyBytes) return false;
  if (static_cast<int32_t>(ReadU32(m + 12)) != kMongoOpMsg) return false;
  uint32_t flags = ReadU32(m + 16);
  if (flags & ~(kMongoFlagChecksum | kMongoFlagMoreToCome | kMongoFlagExhaustAllowed)) return false;
  uint32_t limit = total;
  if (flags & kMongoFlagChecksum) {
    // flagBits, the section kind and the checksum at the least.
    if (total - kMongoHeaderBytes < 9) return false;
    limit -= 4;
  }
  if (m[20] != 0) return false;
  if (limit < kMongoMsgPrefixBytes + 4) return false;
  uint32_t docLength = ReadU32(m + kMongoMsgPrefixBytes);
  if (docLength <= 4 || docLength > limit - kMongoMsgPrefixBytes) return false;
  if (m[kMongoMsgPrefixBytes + docLength - 1] != 0) return false;
  if (body) {
    *body = ZByteArray(m + kMongoMsgPrefixBytes, static_cast<int>(docLength));
    if (body->Size() != static_cast<int>(docLength)) return false;
  }
  return true;
}

bool ZMongoDB::RunCommand(const ZString& database, const ZByteArray& command, ZByteArray* reply) {
  requestSent_ = false;
  if (!conn_.IsConnected() || !reply) {
    Fail("not connected");
    return false;
  }
  ZByteArray document = command;
  if (!database.IsEmpty() && IsFramed(command) && !ZBsonReader(command).GetString("$db", nullptr)) {
    // Splices "$db" in before the final 0 and rewrites the length.
    uint64_t extra = 1 + 4 + 4 + static_cast<uint64_t>(database.Length()) + 1;
    uint64_t total = static_cast<uint64_t>(command.Size()) + extra;
    if (total > kMongoMaxMessageBytes) {
      Fail("command too large");
      return false;
    }
    ZByteArray spliced(static_cast<int>(total));
    if (spliced.Size() != static_cast<int>(total)) {
      Fail("out of memory");
      return false;
    }
    uint8_t* p = spliced.MutableData();
    uint32_t head = static_cast<uint32_t>(command.Size()) - 1;
    memcpy(p, command.Data(), head);
    uint8_t* q = p + head;
    *q++ = kBsonString;
    memcpy(q, "$db", 4);
    q += 4;
    PutU32(q, static_cast<uint32_t>(database.Length()) + 1);
    q += 4;
    memcpy(q, database.Data(), static_cast<size_t>(database.Length()));
    q += database.Length();
    *q++ = 0;
    *q = 0;
    PutU32(p, static_cast<uint32_t>(total));
    document = spliced;
  }
  int32_t requestId = nextRequestId_++;
  ZByteArray message = WrapMessage(document, requestId);
  // Commands may carry SCRAM payloads.
  if (document.Data() != command.Data()) document.Wipe();
  if (message.Size() == 0) {
    Fail("wrap failed");
    return false;
  }
  if (!conn_.SendAndWipe(&message, "send failed")) {
    Disconnect();
    return false;
  }
  requestSent_ = true;
  if (!conn_.Ensure(kMongoHeaderBytes)) return false;
  uint32_t total = ReadU32(conn_.Data());
  if (total < kMongoMsgPrefixBytes || total > kMongoMaxMessageBytes) {
    Fail("bad msgLen");
    Disconnect();
    return false;
  }
  if (!conn_.Ensure(total)) return false;
  // The body is taken straight from the reader: one copy of a reply that may
  // be 64 MiB, not two.
  ZByteArray body;
  bool unwrapped = UnwrapMessage(conn_.Data(), total, &body);
  conn_.Consume(total);
  if (!unwrapped) {
    Fail("unwrap");
    Disconnect();
    return false;
  }
  *reply = body;
  return true;
}

bool ZMongoDB::ReplyOk(const ZByteArray& reply) {
  ZBsonReader r(reply);
  double d = 0;
  if (r.GetDouble("ok", &d)) return d == 1.0;
  int64_t n = 0;
  return r.GetInt64("ok", &n) && n == 1;
}

ZString ZMongoDB::ServerFailure(const ZByteArray& document, const char* command, const char* lead,
                                const char* fallback) {
  ZString text(command);
  text.AppendCStr(": ");
  text.AppendCStr(lead);
  ZString errmsg;
  if (ZBsonReader(document).GetString("errmsg", &errmsg)) {
    errmsg = ServerText(errmsg.Data(), static_cast<size_t>(errmsg.Length()));
  }
  if (errmsg.IsEmpty()) {
    text.AppendCStr(fallback);
  } else {
    text.Append(errmsg);
  }
  return text;
}

ZString ZMongoDB::WriteFailure(const ZByteArray& reply, const char* command) {
  // The server's words say what went wrong (a duplicate key, a missing
  // privilege); without them the caller could only say that something did.
  if (!ReplyOk(reply)) return ServerFailure(reply, command, "", "server returned ok=0");
  ZBsonReader r(reply);
  ZByteArray part;
  if (r.GetArray("writeErrors", &part) && part.Size() > static_cast<int>(kBsonEmptyDocumentBytes)) {
    // An array is a document whose names are "0", "1", ...: the first
    // element is the first write error.
    ZBsonReader errors(part);
    uint32_t pos = 0;
    ZBsonElement first;
    ZByteArray error;
    if (errors.NextElement(&pos, &first) && first.type == kBsonDocument) {
      error = ZByteArray(first.value, static_cast<int>(first.size));
    }
    return ServerFailure(error, command, "", "write error");
  }
  if (r.GetDocument("writeConcernError", &part) && part.Size() > static_cast<int>(kBsonEmptyDocumentBytes)) {
    return ServerFailure(part, command, "writeConcernError: ", "not satisfied");
  }
  return ZString();
}

bool ZMongoDB::CheckWriteResult(const ZByteArray& reply, const char* command) {
  ZString failure = WriteFailure(reply, command);
  if (failure.IsEmpty()) return true;
  conn_.Fail(failure);
  return false;
}

bool ZMongoDB::Ping() {
  ZBsonWriter w;
  w.AppendInt32("ping", 1);
  w.AppendCString("$db", "admin");
  ZByteArray reply;
  if (!RunCommand(ZString("admin"), w.Finish(), &reply)) return false;
  if (!ReplyOk(reply)) {
    ZString errmsg;
    Fail("ping: server returned ok=0");
    if (ZBsonReader(reply).GetString("errmsg", &errmsg)) conn_.Fail(errmsg);
    return false;
  }
  return true;
}

int64_t ZMongoDB::Count(const ZString& database, const ZString& collection) {
  ZBsonWriter w;
  w.AppendString("count", collection);
  w.AppendString("$db", database);
  ZByteArray reply;
  if (!RunCommand(database, w.Finish(), &reply) || !CheckWriteResult(reply, "count")) return -1;
  int64_t n = 0;
  return ZBsonReader(reply).GetInt64("n", &n) ? n : -1;
}

int32_t ZMongoDB::InsertOne(const ZString& database, const ZString& collection, const ZByteArray& document) {
  ZBsonWriter w;
  w.AppendString("insert", collection);
  w.AppendArray("documents", SingleArray(document));
  w.AppendString("$db", database);
  ZByteArray reply;
  if (!RunCommand(database, w.Finish(), &reply) || !CheckWriteResult(reply, "insert")) return -1;
  int32_t n = 0;
  return ZBsonReader(reply).GetInt32("n", &n) ? n : 0;
}

int32_t ZMongoDB::Delete(const ZString& database, const ZString& collection, const ZByteArray& filter, bool many) {
  // Only a zero-byte filter means "none given": the 5-byte {} is a filter.
  if (filter.Size() == 0) return -1;
  ZBsonWriter statement;
  statement.AppendDocument("q", filter);
  statement.AppendInt32("limit", many ? 0 : 1);
  ZBsonWriter w;
  w.AppendString("delete", collection);
  w.AppendArray("deletes", SingleArray(statement.Finish()));
  w.AppendString("$db", database);
  ZByteArray reply;
  if (!RunCommand(database, w.Finish(), &reply) || !CheckWriteResult(reply, "delete")) return -1;
  int32_t n = 0;
  return ZBsonReader(reply).GetInt32("n", &n) ? n : 0;
}

ZVariantList* ZMongoDB::RunCursor(const ZString& database, const ZString& collection, const ZByteArray& command,
                                  bool isFind, int64_t limit, int32_t batchSize) {
  ZByteArray reply;
  if (!RunCommand(database, command, &reply)) return nullptr;
  // Both cursor commands fail in the server's words.
  const char* name = isFind ? "find" : "listCollections";
  if (!ReplyOk(reply)) {
    conn_.Fail(ServerFailure(reply, name, "server returned ok=0: ", "server returned ok=0"));
    return nullptr;
  }
  ZByteArray cursorBytes;
  if (!ZBsonReader(reply).GetDocument("cursor", &cursorBytes)) {
    ZString text(name);
    text.AppendCStr(": no cursor in response");
    conn_.Fail(text);
    return nullptr;
  }
  ZBsonReader cursor(cursorBytes);
  int64_t id = CursorId(cursor);
  ZVariantList* list = ZVariantList::Create(kListCapacity);
  if (!list) {
    if (isFind) Fail("OOM");
    return nullptr;
  }
  cursorTruncated_ = false;
  uint64_t heldBytes = 0;
  bool capped = false;
  ZByteArray batch;
  if (cursor.GetArray("firstBatch", &batch)) capped = !AppendBatch(batch, list, &heldBytes);
  const ZString cursorCollection = isFind ? collection : ZString(kListCollectionsCursor);
  uint32_t rounds = 0;
  while (id != 0 && !capped && list->Count() < kMongoMaxCursorDocuments && (!isFind || limit <= 0 || static_cast<int64_t>(list->Count()) < limit)) {
    // A server may answer every getMore with an empty batch and a live
    // cursor: the rounds are counted whatever they bring.
    if (rounds++ >= kMongoMaxGetMoreRounds) {
      capped = true;
      break;
    }
    ZBsonWriter more;
    more.AppendInt64("getMore", id);
    more.AppendString("collection", cursorCollection);
    if (isFind && batchSize > 0) more.AppendInt32("batchSize", batchSize);
    more.AppendString("$db", database);
    if (!RunCommand(database, more.Finish(), &reply)) {
      list->Release();
      return nullptr;
    }
    if (!ReplyOk(reply)) {
      ZString errmsg;
      if (ZBsonReader(reply).GetString("errmsg", &errmsg)) {
        conn_.Fail(errmsg);
      } else {
        Fail("getMore failed");
      }
      list->Release();
      return nullptr;
    }
    if (!ZBsonReader(reply).GetDocument("cursor", &cursorBytes)) {
      Fail("getMore: no cursor field");
      list->Release();
      return nullptr;
    }
    ZBsonReader next(cursorBytes);
    if (next.GetArray("nextBatch", &batch)) capped = !AppendBatch(batch, list, &heldBytes);
    id = CursorId(next);
  }
  if (id != 0) {
    // Stopped early (limit or cap): the server would keep the cursor open.
    ZBsonWriter ids;
    ids.AppendInt64("0", id);
    ZBsonWriter kill;
    kill.AppendString("killCursors", cursorCollection);
    kill.AppendArray("cursors", ids.Finish());
    kill.AppendString("$db", database);
    ZByteArray ignored;
    RunCommand(database, kill.Finish(), &ignored);
  }
  if (list->Count() >= kMongoMaxCursorDocuments && id != 0) capped = true;
  // The documents cap keeps the connection as it always did; the rounds and
  // bytes caps end it. Either way the list says it is cut.
  if (capped) cursorTruncated_ = true;
  if (capped && (rounds > kMongoMaxGetMoreRounds || heldBytes >= kResultMaxRowBytes)) Disconnect();
  if (isFind && limit > 0) {
    while (static_cast<int64_t>(list->Count()) > limit) list->RemoveAt(list->Count() - 1);
  }
  return list;
}

ZVariantList* ZMongoDB::Find(const ZString& database, const ZString& collection, const ZByteArray& filter,
                             const ZByteArray& projection, int64_t limit, int32_t batchSize) {
  ZBsonWriter w;
  w.AppendString("find", collection);
  w.AppendDocument("filter", filter.Size() == 0 ? EmptyDocument() : filter);
  if (projection.Size() > 0) w.AppendDocument("projection", projection);
  if (limit > 0) w.AppendInt64("limit", limit);
  if (batchSize > 0) w.AppendInt32("batchSize", batchSize);
  w.AppendString("$db", database);
  return RunCursor(database, collection, w.Finish(), true, limit, batchSize);
}

ZVariantList* ZMongoDB::ListCollections(const ZString& database) {
  ZBsonWriter w;
  w.AppendInt32("listCollections", 1);
  w.AppendString("$db", database);
  ZVariantList* documents = RunCursor(database, ZString(), w.Finish(), false, 0, 0);
  if (!documents) return nullptr;
  ZVariantList* names = ZVariantList::Create(documents->Count() ? documents->Count() : 1);
  if (names) {
    for (uint32_t i = 0; i < documents->Count(); i++) {
      ZString name;
      if (ZBsonReader(documents->BytesAt(i)).GetString("name", &name)) names->AppendString(name);
    }
  }
  documents->Release();
  return names;
}

bool ZMongoDB::AuthScramSha256(const ZString& authDatabase, const ZString& user, ZString& password) {
  ZCredentialGuard wipePassword(&password);
  if (!conn_.IsConnected()) {
    Fail("not connected");
    return false;
  }
  uint8_t random[kNonceRandomBytes];
  if (!CryptoRandomBytes(random, kNonceRandomBytes)) {
    SecureZero(random, sizeof random);
    Fail("CSPRNG failed");
    return false;
  }
  ZString nonce;
  Base64EncodeBytes(&nonce, random, kNonceRandomBytes);
  SecureZero(random, sizeof random);
  ZString bare = ScramClientFirstBare(user, nonce);
  ZString first("n,,");
  first.Append(bare);
  ZByteArray firstBytes(first.Data(), first.Length());
  if (firstBytes.Size() != first.Length()) {
    Fail("OOM");
    return false;
  }
  ZBsonWriter start;
  start.AppendInt32("saslStart", 1);
  start.AppendCString("mechanism", "SCRAM-SHA-256");
  start.AppendBinary("payload", firstBytes, 0);
  start.AppendInt32("autoAuthorize", 1);
  start.AppendString("$db", authDatabase);
  ZByteArray reply;
  if (!RunCommand(authDatabase, start.Finish(), &reply)) return false;
  ZBsonReader startReply(reply);
  if (!ReplyOk(reply)) {
    Fail("saslStart rejected");
    return false;
  }
  int32_t conversationId = 0;
  if (!startReply.GetInt32("conversationId", &conversationId)) {
    Fail("no conversationId");
    return false;
  }
  ZByteArray serverFirstBytes;
  if (!startReply.GetBinary("payload", &serverFirstBytes, nullptr)) {
    Fail("no server first payload");
    return false;
  }
  ZString serverFirst = serverFirstBytes.ToString();
  ZString serverNonce;
  ZByteArray salt;
  uint32_t iterations = 0;
  if (!ScramParseServerFirst(serverFirst, &serverNonce, &salt, &iterations)) {
    Fail("parse server first failed");
    return false;
  }
  if (serverNonce.Length() < nonce.Length() ||
      memcmp(serverNonce.Data(), nonce.Data(), static_cast<size_t>(nonce.Length())) != 0) {
    Fail("server nonce mismatch");
    return false;
  }
  // One key derivation per login: the final message and the signature the
  // server must prove come from the same salted password.
  ZString expected;
  ZString final = ScramClientFinal(&password, bare, serverFirst, serverNonce, salt, iterations, ZString(""),
                                   &expected);
  if (final.IsEmpty()) {
    expected.Wipe();
    Fail("scram client final failed");
    return false;
  }
  ZByteArray finalBytes(final.Data(), final.Length());
  final.Wipe();
  if (finalBytes.Size() == 0) {
    expected.Wipe();
    Fail("OOM");
    return false;
  }
  bool exchanged;
  {
    ZBsonWriter next;
    next.AppendInt32("saslContinue", 1);
    next.AppendInt32("conversationId", conversationId);
    next.AppendBinary("payload", finalBytes, 0);
    next.AppendString("$db", authDatabase);
    ZByteArray sent = next.Finish();
    finalBytes.Wipe();
    exchanged = RunCommand(authDatabase, sent, &reply);
    sent.Wipe();
  }
  if (!exchanged) {
    expected.Wipe();
    return false;
  }
  ZBsonReader continueReply(reply);
  if (!ReplyOk(reply)) {
    expected.Wipe();
    Fail("saslContinue rejected");
    return false;
  }
  ZByteArray serverFinalBytes;
  if (!continueReply.GetBinary("payload", &serverFinalBytes, nullptr) || serverFinalBytes.Size() == 0) {
    expected.Wipe();
    Fail("no server final payload");
    return false;
  }
  ZString verifier;
  bool verified = ScramServerFinalVerifier(serverFinalBytes.ToString(), &verifier) &&
                  verifier.Length() == expected.Length() &&
                  ConstantTimeEqual(verifier.Data(), expected.Data(), expected.Length());
  expected.Wipe();
  if (!verified) {
    Fail("server signature mismatch");
    return false;
  }
  bool done = false;
  if (continueReply.GetBool("done", &done) && done) return true;
  ZBsonWriter last;
  last.AppendInt32("saslContinue", 1);
  last.AppendInt32("conversationId", conversationId);
  last.AppendBinary("payload", ZByteArray(), 0);
  last.AppendString("$db", authDatabase);
  if (!RunCommand(authDatabase, last.Finish(), &reply)) return false;
  if (!ReplyOk(reply)) {
    Fail("final saslContinue rejected");
    return false;
  }
  return true;
}

}  // namespace zulvar
