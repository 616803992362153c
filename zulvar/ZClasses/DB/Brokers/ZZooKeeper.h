// ZZooKeeper: blocking client of ZooKeeper's client protocol (length-prefixed
// frames of jute records) over plain TCP. Opens a new session (never resumes
// one), then one request at a time: create, delete, exists, getData,
// setData, getChildren, ping; closeSession on the way out. Watch
// notifications pushed while a reply is awaited are skipped.
#pragma once

#include <cstdint>

#include "ZClasses/Core/ZByteArray.h"
#include "ZClasses/Core/ZString.h"
#include "ZClasses/Core/ZVariantList.h"
#include "ZClasses/DB/ZWireConnection.h"

namespace zulvar {

class ZWireBuffer;

constexpr uint32_t kZooKeeperMaxFrame = 0x1000000;   // 16 MiB
constexpr uint32_t kZooKeeperReaderBudget = 0x2000000;
constexpr uint32_t kZooKeeperMaxData = 0x1000000;

class ZZooKeeper {
 public:
  struct Stat {
    int64_t czxid = 0;
    int64_t mzxid = 0;
    int64_t ctime = 0;
    int64_t mtime = 0;
    int32_t version = 0;
    int32_t cversion = 0;
    int32_t aversion = 0;
    int64_t ephemeralOwner = 0;
    int32_t dataLength = 0;
    int32_t numChildren = 0;
    int64_t pzxid = 0;
  };

  enum { kOpCreate = 1, kOpDelete = 2, kOpExists = 3, kOpGetData = 4, kOpSetData = 5, kOpGetChildren = 8,
         kOpPing = 11, kOpCloseSession = -11 };

  ZZooKeeper();
  ~ZZooKeeper();
  ZZooKeeper(const ZZooKeeper&) = delete;
  ZZooKeeper& operator=(const ZZooKeeper&) = delete;

  bool Connect(const ZString& host, uint16_t port, int32_t sessionTimeoutMs, int32_t timeoutMs);
  void CloseSession();
  bool Create(const ZString& path, const ZString& data, int32_t flags, ZString* createdPath);
  bool CreateBytes(const ZString& path, const uint8_t* data, uint32_t length, int32_t flags, ZString* createdPath);
  bool Delete(const ZString& path, int32_t version);
  bool Exists(const ZString& path, Stat* stat, bool watch);
  bool GetData(const ZString& path, ZByteArray* data, Stat* stat, bool watch);
  bool SetData(const ZString& path, const uint8_t* data, uint32_t length, int32_t version, Stat* stat);
  // Child names (the caller releases the list); null on failure. At most
  // kResultMaxRows names (ZResultCaps.h); LastListTruncated says when more
  // came, and LastListTotal gives the number of children the reply counted
  // (its count field, checked against the reply's length).
  ZVariantList* GetChildren(const ZString& path, bool watch);
  bool LastListTruncated() const { return listTruncated_; }
  uint32_t LastListTotal() const { return listTotal_; }
  bool Ping();

  bool IsConnected() const { return conn_.IsConnected(); }
  const ZString& LastError() const { return conn_.LastError(); }
  // The latest request (a create, set or delete among them) went out whole and the
  // request's deadline came before its answer: the server may still act on it.
  bool AnswerOverdue() const { return answerOverdue_; }
  int64_t SessionId() const { return sessionId_; }
  int32_t NegotiatedTimeout() const { return negotiatedTimeout_; }
  bool ReadOnly() const { return readOnly_; }
  int32_t LastServerError() const { return lastErr_; }

  static bool ParseStat(const uint8_t* response, uint32_t length, uint32_t position, Stat* out);
  // Reads frames from any source as if a session were open (tests and
  // fuzzing); the next request's reply is then read from it.
  void AttachSourceForTest(void* source, ZFrameReader::ReceiveFn fn);
  // Decoders of the reply records (after the 16-byte reply header).
  bool DecodeGetData(const ZByteArray& reply, ZByteArray* data, Stat* stat);
  ZVariantList* DecodeGetChildren(const ZByteArray& reply);
  // Reads replies until the one with this xid (watch events and ping replies
  // skipped); *reply receives the record after the header.
  bool ReadReply(int32_t xid, ZByteArray* reply);

 private:
  bool Transact(int32_t op, const ZWireBuffer& record, ZByteArray* reply);
  // The requests whose record is a path and a watch flag.
  bool PathRequest(int32_t op, const ZString& path, bool watch, ZByteArray* reply);
  // "data exceeds limit" past 16 MiB or for missing bytes.
  bool CheckData(const uint8_t* data, uint32_t length);
  bool ReadFrame(ZByteArray* body);
  bool SendBytes(const uint8_t* data, uint32_t length);
  void DropConnection();
  bool Require();
  void Fail(const char* text) { conn_.Fail(text); }

  ZWireConnection conn_;
  bool answerOverdue_ = false;
  int32_t nextXid_;
  int64_t sessionId_;
  uint8_t sessionPassword_[16];
  int32_t negotiatedTimeout_;
  int32_t timeout_;
  bool readOnly_;
  int32_t lastErr_;
  bool listTruncated_ = false;
  uint32_t listTotal_ = 0;
};

}  // namespace zulvar
