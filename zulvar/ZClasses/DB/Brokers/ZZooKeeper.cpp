/*
 * Speaks ZooKeeper's client protocol over one blocking connection. Each request method builds its
 * record in a ZWireBuffer and hands it to Transact, which adds length, xid and op, sends the frame
 * and leaves ReadReply to find the answer by xid. Connect must succeed first; it uses SendBytes
 * and ReadFrame directly, because the handshake reply has no xid header. A transport or framing
 * failure ends the connection, while a server error code or a record that does not decode leaves
 * it open for the next request.
 */
#include "ZClasses/DB/Brokers/ZZooKeeper.h"

#include "ZClasses/DB/Brokers/ZWireBuffer.h"
#include "ZClasses/DB/ZResultCaps.h"
#include "ZClasses/Platform/ZPlatformHeap.h"
#include "ZClasses/Text/ZStdLib.h"

namespace zulvar {

namespace {

// The 32-bit length goes first, then the raw bytes without a terminator: "world" takes 4 + 5 = 9
// bytes. Empty input is written as length 0, not as jute's null length of -1.
void PutJuteString(ZWireBuffer* b, const uint8_t* p, uint32_t n) {
  b->PutUInt32(n);
  b->PutBytes(p, n);
}

void PutJuteString(ZWireBuffer* b, const ZString& s) {
  PutJuteString(b, reinterpret_cast<const uint8_t*>(s.Data()), static_cast<uint32_t>(s.Length()));
}

// The err field of a reply header: the server's error codes and their
// meanings, named as the server's own clients name them. A code not listed
// is shown as its number alone.
struct ZkError {
  int32_t code;
  const char* name;
};

const ZkError kZkErrors[] = {
    {-1, "system error"},
    {-2, "runtime inconsistency"},
    {-3, "data inconsistency"},
    {-4, "connection loss"},
    {-5, "marshalling error"},
    {-6, "unimplemented"},
    {-7, "operation timeout"},
    {-8, "bad arguments"},
    {-12, "unknown session"},
    {-13, "new config no quorum"},
    {-14, "reconfig in progress"},
    {-100, "API error"},
    {-101, "no node"},
    {-102, "not authorised"},
    {-103, "bad version"},
    {-108, "no children for ephemerals"},
    {-110, "node exists"},
    {-111, "not empty"},
    {-112, "session expired"},
    {-113, "invalid callback"},
    {-114, "invalid ACL"},
    {-115, "auth failed"},
    {-118, "session moved"},
    {-119, "not read-only"},
    {-120, "ephemeral on local session"},
    {-121, "no watcher"},
    {-122, "request timeout"},
    {-123, "reconfig disabled"},
    {-124, "session closed, SASL auth required"},
    {-125, "quota exceeded"},
    {-127, "throttled"},
};

const char* ZkErrorName(int32_t code) {
  for (const ZkError& e : kZkErrors) {
    if (e.code == code) return e.name;
  }
  return nullptr;
}

}  // namespace

// The reader limits are set once here and serve every later Connect on this object.
ZZooKeeper::ZZooKeeper()
    : nextXid_(1),
      sessionId_(0),
      negotiatedTimeout_(0),
      timeout_(0),
      readOnly_(false),
      lastErr_(0) {
  SecureZero(sessionPassword_, sizeof sessionPassword_);
  conn_.SetReaderLimits(kZooKeeperMaxFrame, kZooKeeperReaderBudget);
}

ZZooKeeper::~ZZooKeeper() {
  CloseSession();
  SecureZero(sessionPassword_, sizeof sessionPassword_);
}

// Skips the handshake: the connected flag alone lets Require pass, and the nonzero id stands for
// an open session. On a fresh object the first request carries xid 1, so the source must answer
// with that.
void ZZooKeeper::AttachSourceForTest(void* source, ZFrameReader::ReceiveFn fn) {
  conn_.AttachSource(source, fn);
  conn_.SetConnected(true);
  sessionId_ = 1;
}

// Forgets the session along with the socket, so a later Connect starts from nothing. The
// negotiated timeout, the read-only flag and the last server error keep their old values.
void ZZooKeeper::DropConnection() {
  conn_.Drop();
  sessionId_ = 0;
  SecureZero(sessionPassword_, sizeof sessionPassword_);
}

// The close request goes out only for a session that finished its handshake, and its reply is not
// awaited. The flag is cleared before sending, so a second call, such as the destructor's after an
// explicit close, just drops the connection.
void ZZooKeeper::CloseSession() {
  if (conn_.IsConnected()) {
    conn_.SetConnected(false);
    static const uint8_t kClose[12] = {0, 0, 0, 8, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xF5};
    conn_.SendQuietly(kClose, sizeof kClose);
  }
  DropConnection();
}

bool ZZooKeeper::Require() {
  if (!conn_.IsConnected()) {
    Fail("not connected");
    return false;
  }
  return true;
}

// Sends a private copy because SendAndWipe takes a mutable array, while the input may be constant,
// such as Ping's static frame.
bool ZZooKeeper::SendBytes(const uint8_t* data, uint32_t length) {
  if (!data || length == 0) {
    Fail("encode request failed");
    return false;
  }
  ZByteArray copy(data, static_cast<int>(length));
  // A failed allocation shows only as a wrong size, so the size is compared before anything is
  // sent.
  if (copy.Size() != static_cast<int>(length)) {
    Fail("OOM");
    return false;
  }
  // Part of the frame may already be out, and another request after it would be read as its
  // remainder. The socket is therefore closed instead of reused.
  if (!conn_.SendAndWipe(&copy, "tcp send")) {
    conn_.SetConnected(false);
    conn_.Socket().Close();
    return false;
  }
  return true;
}

// Looks at the 4-byte length first, then waits for the whole frame, and consumes it only once the
// body is copied: a size of 20 needs 24 buffered bytes. Every false return has already dropped the
// connection, so callers need not do it.
bool ZZooKeeper::ReadFrame(ZByteArray* body) {
  if (!conn_.Ensure(4)) {
    DropConnection();
    return false;
  }
  uint32_t size = WireU32(conn_.Data());
  // The length is read as unsigned, so a negative one lands far above the limit and is refused
  // too. Checking here also keeps size + 4 from wrapping and the later casts to int in range.
  if (size > kZooKeeperMaxFrame) {
    Fail("bad frame size");
    DropConnection();
    return false;
  }
  if (!conn_.Ensure(size + 4)) {
    DropConnection();
    return false;
  }
  *body = ZByteArray();
  if (size > 0) {
    *body = ZByteArray(conn_.Data() + 4, static_cast<int>(size));
    if (body->Size() != static_cast<int>(size)) {
      Fail("OOM");
      DropConnection();
      return false;
    }
  }
  conn_.Consume(size + 4);
  return true;
}

// Ends any earlier session first. sessionTimeoutMs is what the server is asked to grant, and its
// answer lands in negotiatedTimeout_; timeoutMs goes to the socket side. The xid counter is not
// restarted, so numbering runs on across reconnects.
bool ZZooKeeper::Connect(const ZString& host, uint16_t port, int32_t sessionTimeoutMs, int32_t timeoutMs) {
  CloseSession();
  if (!conn_.Open(host, port, timeoutMs)) {
    Fail("tcp connect");
    return false;
  }
  ZWireBuffer request;
  // Length of what follows, without these 4 bytes: 4 + 8 + 4 + 8 for the fixed fields, then 4 + 16
  // for the password, makes 44. It must change with any field below.
  request.PutUInt32(44);
  request.PutUInt32(0);                 // protocolVersion
  request.PutUInt64(0);                 // lastZxidSeen
  request.PutUInt32(static_cast<uint32_t>(sessionTimeoutMs));
  request.PutUInt64(0);                 // sessionId
  uint8_t zeros[16] = {};
  PutJuteString(&request, zeros, 16);   // passwd
  if (!request.Ok()) {
    Fail("OOM");
    DropConnection();
    return false;
  }
  if (!SendBytes(request.Data(), request.Length())) {
    DropConnection();
    return false;
  }
  ZByteArray reply;
  if (!ReadFrame(&reply)) return false;
  // The fixed part is the version at 0, the timeout at 4, the session id at 8 and the password
  // length at 16, which ends at 20.
  if (reply.Size() < 20) {
    reply.Wipe();
    Fail("bad ConnectResponse");
    DropConnection();
    return false;
  }
  const uint8_t* p = reply.Data();
  uint32_t n = static_cast<uint32_t>(reply.Size());
  negotiatedTimeout_ = static_cast<int32_t>(WireU32(p + 4));
  int64_t session = static_cast<int64_t>(WireU64(p + 8));
  int32_t passwordLength = static_cast<int32_t>(WireU32(p + 16));
  // n is at least 20 here, so n - 20 cannot wrap, and the sign is tested before the cast that
  // would hide it. With n = 37 and a password of 16, 16 fits in 17 and one byte is left for the
  // read-only flag.
  if (passwordLength < 0 || static_cast<uint32_t>(passwordLength) > n - 20) {
    reply.Wipe();
    Fail("bad connect reply");
    DropConnection();
    return false;
  }
  SecureZero(sessionPassword_, sizeof sessionPassword_);
  // A longer password is cut to the 16 bytes of the field; a shorter one leaves zeros behind it.
  for (int32_t i = 0; i < passwordLength && i < 16; i++) sessionPassword_[i] = p[20 + i];
  // The flag byte is optional: a reply that ends right after the password counts as not read-only.
  readOnly_ = n > 20 + static_cast<uint32_t>(passwordLength) && p[20 + passwordLength] != 0;
  // The reply holds the session password. p points into it, so every read through p has to come
  // before this line.
  reply.Wipe();
  // A zero session id is the server's refusal, although the reply itself is well formed.
  if (session == 0) {
    SecureZero(sessionPassword_, sizeof sessionPassword_);
    Fail("session expired");
    DropConnection();
    return false;
  }
  sessionId_ = session;
  timeout_ = timeoutMs;
  conn_.SetConnected(true);
  return true;
}

// A server error returns false but leaves the connection open: its frame has been consumed, so the
// stream is still in step. The other failures end the connection. lastErr_ is set by every
// matching reply, to 0 on success, and *reply is written only on success.
bool ZZooKeeper::ReadReply(int32_t xid, ZByteArray* reply) {
  // A server could push notifications forever; bound the skipping.
  for (int skipped = 0; skipped < 100000; skipped++) {
    ZByteArray frame;
    if (!ReadFrame(&frame)) return false;
    // The reply header is the xid (4 bytes), the zxid (8) and err (4), so err sits at offset 12
    // and the record starts at 16.
    if (frame.Size() < 16) {
      Fail("response too short");
      CloseSession();
      return false;
    }
    int32_t got = static_cast<int32_t>(WireU32(frame.Data()));
    // Tested before the skip below, so that Ping, which waits for -2, gets its reply instead of
    // skipping it.
    if (got == xid) {
      int32_t err = static_cast<int32_t>(WireU32(frame.Data() + 12));
      lastErr_ = err;
      // A ping reply's err is not examined.
      if (err != 0 && xid != -2) {
        char text[96];
        const char* name = ZkErrorName(err);
        if (name) {
          snprintf(text, sizeof text, "ZK error %d (%s)", err, name);
        } else {
          snprintf(text, sizeof text, "ZK error %d", err);
        }
        Fail(text);
        return false;
      }
      *reply = ZByteArray();
      // A frame of exactly 16 bytes has no record, as after a delete, and *reply stays empty.
      if (frame.Size() > 16) frame.Slice(reply, 16, frame.Size());
      return true;
    }
    if (got == -1 || got == -2) continue;  // a watch event, a late ping reply
    // An unknown xid means that requests and answers are out of step. Reading on could hand a
    // later request the wrong answer.
    Fail("xid mismatch");
    CloseSession();
    return false;
  }
  Fail("xid mismatch");
  CloseSession();
  return false;
}

// Every numbered request passes through here. The overdue flag is cleared at the start, so an
// earlier timeout is not reported for this request.
bool ZZooKeeper::Transact(int32_t op, const ZWireBuffer& record, ZByteArray* reply) {
  answerOverdue_ = false;
  int32_t xid = nextXid_++;
  // A failed append leaves the record short, and sending it would give the server a malformed
  // request.
  if (!record.Ok()) {
    Fail("OOM");
    return false;
  }
  ZWireBuffer frame;
  // The 8 covers xid and op; the length field does not count itself. Exists on "/a" has a record
  // of 4 + 2 + 1 = 7 bytes, so the length is 15 and 19 bytes go out.
  frame.PutUInt32(8 + record.Length());
  frame.PutUInt32(static_cast<uint32_t>(xid));
  frame.PutUInt32(static_cast<uint32_t>(op));
  frame.PutBytes(record.Data(), record.Length());
  if (!frame.Ok()) {
    Fail("OOM");
    return false;
  }
  if (!SendBytes(frame.Data(), frame.Length())) return false;
  if (ReadReply(xid, reply)) return true;
  // Reached only after the whole request was sent, which is what lets AnswerOverdue say that the
  // server may still act on it.
  answerOverdue_ = conn_.DeadlinePassed();
  return false;
}

// Exactly 16 MiB passes, and so does a null pointer with length 0. Callers run this before
// Require, so bad data is reported even without a connection.
bool ZZooKeeper::CheckData(const uint8_t* data, uint32_t length) {
  if (length > kZooKeeperMaxData || (!data && length > 0)) {
    Fail("data exceeds limit");
    return false;
  }
  return true;
}

// A watch set here is registered at the server, but ReadReply skips the events it causes, so they
// do not reach the caller.
bool ZZooKeeper::PathRequest(int32_t op, const ZString& path, bool watch, ZByteArray* reply) {
  ZWireBuffer record;
  PutJuteString(&record, path);
  record.PutUInt8(watch ? 1 : 0);
  return Transact(op, record, reply);
}

// A stat is six 64-bit and five 32-bit fields without padding, 48 + 20 = 68 bytes. Testing
// position first keeps the subtraction from wrapping: length 80 with position 12 just fits,
// position 13 does not. A null out only checks the bounds.
bool ZZooKeeper::ParseStat(const uint8_t* response, uint32_t length, uint32_t position, Stat* out) {
  if (!response || position > length || length - position < 68) return false;
  if (!out) return true;
  const uint8_t* p = response + position;
  out->czxid = static_cast<int64_t>(WireU64(p));
  out->mzxid = static_cast<int64_t>(WireU64(p + 8));
  out->ctime = static_cast<int64_t>(WireU64(p + 16));
  out->mtime = static_cast<int64_t>(WireU64(p + 24));
  out->version = static_cast<int32_t>(WireU32(p + 32));
  out->cversion = static_cast<int32_t>(WireU32(p + 36));
  out->aversion = static_cast<int32_t>(WireU32(p + 40));
  out->ephemeralOwner = static_cast<int64_t>(WireU64(p + 44));
  out->dataLength = static_cast<int32_t>(WireU32(p + 52));
  out->numChildren = static_cast<int32_t>(WireU32(p + 56));
  out->pzxid = static_cast<int64_t>(WireU64(p + 60));
  return true;
}

bool ZZooKeeper::Create(const ZString& path, const ZString& data, int32_t flags, ZString* createdPath) {
  return CreateBytes(path, reinterpret_cast<const uint8_t*>(data.Data()), static_cast<uint32_t>(data.Length()),
                     flags, createdPath);
}

// The path in the reply can differ from the one asked for, because the server appends a counter to
// sequential nodes; createdPath may be null. "bad create reply" comes after the server reported
// success, so the node may exist even though this returns false.
bool ZZooKeeper::CreateBytes(const ZString& path, const uint8_t* data, uint32_t length, int32_t flags,
                             ZString* createdPath) {
  if (!CheckData(data, length) || !Require()) return false;
  ZWireBuffer record;
  PutJuteString(&record, path);
  PutJuteString(&record, data, length);
  record.PutUInt32(1);  // one ACL: world:anyone with every permission
  record.PutUInt32(31);
  PutJuteString(&record, ZString("world"));
  PutJuteString(&record, ZString("anyone"));
  record.PutUInt32(static_cast<uint32_t>(flags));
  ZByteArray reply;
  if (!Transact(kOpCreate, record, &reply)) return false;
  if (reply.Size() < 4) {
    Fail("bad create reply");
    return false;
  }
  int32_t n = static_cast<int32_t>(WireU32(reply.Data()));
  if (n < 0 || n > reply.Size() - 4) {
    Fail("bad create reply");
    return false;
  }
  if (createdPath) *createdPath = ZString(reinterpret_cast<const char*>(reply.Data()) + 4, n);
  return true;
}

// Version -1 matches any version; another value must equal the node's current one, or the server
// answers "bad version". The reply has nothing to decode.
bool ZZooKeeper::Delete(const ZString& path, int32_t version) {
  if (!Require()) return false;
  ZWireBuffer record;
  PutJuteString(&record, path);
  record.PutUInt32(static_cast<uint32_t>(version));
  ZByteArray reply;
  return Transact(kOpDelete, record, &reply);
}

// A missing node also returns false, with -101 in LastServerError, so callers must look there to
// tell it from a failed connection. Without a stat the reply record is not checked.
bool ZZooKeeper::Exists(const ZString& path, Stat* stat, bool watch) {
  if (!Require()) return false;
  ZByteArray reply;
  if (!PathRequest(kOpExists, path, watch, &reply)) return false;
  if (stat && !ParseStat(reply.Data(), static_cast<uint32_t>(reply.Size()), 0, stat)) {
    Fail("bad stat");
    return false;
  }
  return true;
}

// The record is a 4-byte length, the data and a 68-byte stat. The stat must be there even if the
// caller passes none: a 77-byte reply with 5 data bytes leaves exactly 68.
bool ZZooKeeper::DecodeGetData(const ZByteArray& reply, ZByteArray* data, Stat* stat) {
  uint32_t n = static_cast<uint32_t>(reply.Size());
  if (n < 4) {
    Fail("truncated GetData response");
    return false;
  }
  int32_t length = static_cast<int32_t>(WireU32(reply.Data()));
  // -1 is jute's null buffer: a node without data.
  if (length == -1) length = 0;
  if (length < 0 || static_cast<uint32_t>(length) > n - 4) {
    Fail("corrupt GetData length");
    return false;
  }
  if (n - 4 - static_cast<uint32_t>(length) < 68) {
    Fail("truncated GetData Stat");
    return false;
  }
  if (data) {
    *data = ZByteArray();
    if (length > 0) {
      *data = ZByteArray(reply.Data() + 4, length);
      if (data->Size() != length) {
        Fail("OOM");
        return false;
      }
    }
  }
  // The result can be ignored, since the check above already left room for the stat; a null stat
  // is accepted.
  ParseStat(reply.Data(), n, 4 + static_cast<uint32_t>(length), stat);
  return true;
}

bool ZZooKeeper::GetData(const ZString& path, ZByteArray* data, Stat* stat, bool watch) {
  if (!Require()) return false;
  ZByteArray reply;
  if (!PathRequest(kOpGetData, path, watch, &reply)) return false;
  return DecodeGetData(reply, data, stat);
}

// The version condition works as in Delete. "bad stat" is reported after the server has accepted
// the write, so it does not mean the data is unchanged.
bool ZZooKeeper::SetData(const ZString& path, const uint8_t* data, uint32_t length, int32_t version, Stat* stat) {
  if (!CheckData(data, length) || !Require()) return false;
  ZWireBuffer record;
  PutJuteString(&record, path);
  PutJuteString(&record, data, length);
  record.PutUInt32(static_cast<uint32_t>(version));
  ZByteArray reply;
  if (!Transact(kOpSetData, record, &reply)) return false;
  if (stat && !ParseStat(reply.Data(), static_cast<uint32_t>(reply.Size()), 0, stat)) {
    Fail("bad stat");
    return false;
  }
  return true;
}

ZVariantList* ZZooKeeper::DecodeGetChildren(const ZByteArray& reply) {
  uint32_t n = static_cast<uint32_t>(reply.Size());
  listTruncated_ = false;
  listTotal_ = 0;
  if (n < 4) {
    Fail("truncated GetChildren response");
    return nullptr;
  }
  const uint8_t* p = reply.Data();
  int32_t count = static_cast<int32_t>(WireU32(p));
  if (count == -1) count = 0;
  // Each name takes at least its 4-byte length, which bounds a believable count. The product is
  // 64-bit because a count of 0x40000000 times 4 would wrap to 0 in 32 bits and pass.
  if (count < 0 || static_cast<uint64_t>(count) * 4 + 4 > n) {
    Fail("corrupt GetChildren count");
    return nullptr;
  }
  ZVariantList* list = ZVariantList::Create(20);
  if (!list) {
    Fail("OOM");
    return nullptr;
  }
  uint32_t pos = 4;
  // Set before the loop, so the full count is kept when the list is cut at the cap.
  listTotal_ = static_cast<uint32_t>(count);
  for (int32_t i = 0; i < count; i++) {
    if (list->Count() >= kResultMaxRows) {
      // Millions of empty names fit in one frame: past the caps the rest is
      // not built.
      listTruncated_ = true;
      break;
    }
    // pos never passes n, because each length is checked against the rest before pos moves; the
    // subtraction cannot wrap.
    if (n - pos < 4) {
      Fail("truncated GetChildren response");
      list->Release();
      return nullptr;
    }
    int32_t length = static_cast<int32_t>(WireU32(p + pos));
    pos += 4;
    if (length < 0 || static_cast<uint32_t>(length) > n - pos) {
      Fail("corrupt GetChildren string");
      list->Release();
      return nullptr;
    }
    ZString name(reinterpret_cast<const char*>(p + pos), length);
    pos += static_cast<uint32_t>(length);
    // A failed append is noticed only by the count not growing, so the count is taken beforehand.
    uint32_t before = list->Count();
    if (name.Length() != length) {
      Fail("OOM");
      list->Release();
      return nullptr;
    }
    list->AppendString(name);
    if (list->Count() == before) {
      Fail("OOM");
      list->Release();
      return nullptr;
    }
  }
  return list;
}

// Read LastListTruncated and LastListTotal only after a list came back: a failure before decoding
// leaves the values of the previous one.
ZVariantList* ZZooKeeper::GetChildren(const ZString& path, bool watch) {
  if (!Require()) return nullptr;
  ZByteArray reply;
  if (!PathRequest(kOpGetChildren, path, watch, &reply)) return nullptr;
  return DecodeGetChildren(reply);
}

// Uses the reserved xid -2 instead of nextXid_, and bypasses Transact, so the overdue flag is
// untouched. Without a connection it returns false and sets no error text.
bool ZZooKeeper::Ping() {
  if (!conn_.IsConnected()) return false;
  static const uint8_t kPing[12] = {0, 0, 0, 8, 0xFF, 0xFF, 0xFF, 0xFE, 0, 0, 0, 11};
  if (!SendBytes(kPing, sizeof kPing)) return false;
  ZByteArray reply;
  return ReadReply(-2, &reply);
}

}  // namespace zulvar
