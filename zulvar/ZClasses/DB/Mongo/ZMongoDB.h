// ZMongoDB: blocking client for servers speaking the MongoDB wire protocol
// with OP_MSG (opCode 2013) over plain TCP. Every operation is one command:
// a BSON document in one OP_MSG, answered by one OP_MSG whose body document
// is the reply. Made per request: Connect, optionally AuthScramSha256, one
// operation, destroy.
//
// A server's "ok": 0 is a successful exchange; the operations judge it.
// Transport and framing failures disconnect; the last error says why.
#pragma once

#include <cstdint>

#include "ZClasses/Core/ZByteArray.h"
#include "ZClasses/Core/ZString.h"
#include "ZClasses/Core/ZVariantList.h"
#include "ZClasses/DB/ZWireConnection.h"

namespace zulvar {

// OP_MSG framing.
constexpr int32_t kMongoOpMsg = 2013;
constexpr uint32_t kMongoHeaderBytes = 16;
// Header, flagBits and the section kind byte.
constexpr uint32_t kMongoMsgPrefixBytes = 21;
constexpr uint32_t kMongoMinReplyBytes = 26;
constexpr uint32_t kMongoMaxMessageBytes = 0x4000000;  // 64 MiB
constexpr uint32_t kMongoFlagChecksum = 1u << 0;
constexpr uint32_t kMongoFlagMoreToCome = 1u << 1;
constexpr uint32_t kMongoFlagExhaustAllowed = 1u << 16;
// Cursors are followed up to this many documents.
constexpr uint32_t kMongoMaxCursorDocuments = 1000000;
// and at most this many getMore exchanges (empty batches count).
constexpr uint32_t kMongoMaxGetMoreRounds = 1000;

class ZMongoDB {
 public:
  ZMongoDB();
  // Closes without sending anything.
  ~ZMongoDB();
  ZMongoDB(const ZMongoDB&) = delete;
  ZMongoDB& operator=(const ZMongoDB&) = delete;

  bool Connect(const ZString& host, int port, int timeoutMs);
  void Disconnect();
  bool IsConnected() const { return conn_.IsConnected(); }

  // SCRAM-SHA-256 over saslStart/saslContinue on the authentication
  // database. The password is zero-filled on every path.
  bool AuthScramSha256(const ZString& authDatabase, const ZString& user, ZString& password);

  bool Ping();
  // Collection names; null on failure. The caller releases the list.
  ZVariantList* ListCollections(const ZString& database);
  // The count command's "n"; -1 when absent or on any failure.
  int64_t Count(const ZString& database, const ZString& collection);
  // The reply's "n" (0 when absent) after the write result was checked; -1
  // on failure.
  int32_t InsertOne(const ZString& database, const ZString& collection, const ZByteArray& document);
  // A zero-byte filter is refused (-1) before anything is sent; the 5-byte
  // empty document {} is a real filter that matches everything.
  int32_t Delete(const ZString& database, const ZString& collection, const ZByteArray& filter, bool many);
  // Whole BSON documents, one byte array each; null on failure. An empty
  // filter is sent as {}, an empty projection is left out, limit and batch
  // size only when above 0. The caller releases the list.
  ZVariantList* Find(const ZString& database, const ZString& collection, const ZByteArray& filter,
                     const ZByteArray& projection, int64_t limit, int32_t batchSize);

  // One command and its reply document. "$db" is added when the command
  // lacks it and the database is non-empty.
  bool RunCommand(const ZString& database, const ZByteArray& command, ZByteArray* reply);

  // The body document of a received OP_MSG by the acceptance rules (length,
  // opCode, allowed flag bits, section kind 0, a framed body inside the
  // message); false when there is none.
  static bool UnwrapMessage(const uint8_t* message, uint32_t length, ZByteArray* body);
  // The OP_MSG bytes of one command; empty when the document is empty or
  // too large.
  static ZByteArray WrapMessage(const ZByteArray& document, int32_t requestId);
  // What a write command's reply (insert, delete, count) says went wrong, in
  // the server's words: "" for "ok" 1 without write errors and without a
  // write concern error; otherwise "<command>: <errmsg>" of the reply or of
  // its first write error, or "<command>: writeConcernError: <errmsg>", with
  // a fixed text where the server gave none.
  static ZString WriteFailure(const ZByteArray& reply, const char* command);

  const ZString& LastError() const { return conn_.LastError(); }
  // The latest command (an insert or delete among them) went out whole and the request's
  // deadline has passed since: a failure then may leave the server still
  // running it.
  bool AnswerOverdue() const { return requestSent_ && conn_.DeadlinePassed(); }
  // The last Find or ListCollections stopped at a cap (documents, getMore
  // rounds or 64 MiB of documents): the list holds the first documents only.
  bool LastCursorTruncated() const { return cursorTruncated_; }

 private:
  void Fail(const char* text) { conn_.Fail(text); }
  // The reply's "ok" equals 1 as a double, int32 or int64.
  static bool ReplyOk(const ZByteArray& reply);
  // False with WriteFailure's text as the last error when it has one.
  bool CheckWriteResult(const ZByteArray& reply, const char* command);
  // The errmsg of a document as ServerText (one line, cut to its cap), after
  // "<command>: " and the lead; fallback when it has no errmsg.
  static ZString ServerFailure(const ZByteArray& document, const char* command, const char* lead,
                               const char* fallback);
  // Follows a cursor; listCollections when isFind is false.
  ZVariantList* RunCursor(const ZString& database, const ZString& collection, const ZByteArray& command,
                          bool isFind, int64_t limit, int32_t batchSize);

  ZWireConnection conn_;
  bool requestSent_ = false;  // the latest request left whole
  int32_t nextRequestId_;
  bool cursorTruncated_ = false;
};

}  // namespace zulvar
