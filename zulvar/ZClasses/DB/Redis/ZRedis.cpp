#include "ZClasses/DB/Redis/ZRedis.h"

#include "ZClasses/Text/ZStdLib.h"

namespace zulvar {

ZRedis::ZRedis() { conn_.SetReaderLimits(kRedisMaxReplyBytes, kRedisMaxReplyBytes); }

ZRedis::~ZRedis() { conn_.Drop(); }

void ZRedis::Fail(const char* text) {
  conn_.Fail(text);
  lastCallFailed_ = true;
}

bool ZRedis::Connect(const ZString& host, int port, int timeoutMs) {
  if (conn_.IsConnected()) Disconnect();
  if (!conn_.Open(host, port, timeoutMs)) {
    Fail("connect failed (DNS/SO_RCVTIMEO/connect)");
    return false;
  }
  conn_.SetConnected(true);
  conn_.Fail("");
  lastCallFailed_ = false;
  return true;
}

void ZRedis::Disconnect() { conn_.Drop(); }

ZByteArray ZRedis::EncodeCommand(const char* name, const ZString* args, int argCount) {
  if (!name || argCount < 0 || (argCount > 0 && !args)) return ZByteArray();
  int nameLength = ZStrLen(name);
  int64_t estimate = nameLength + 48;
  for (int i = 0; i < argCount; i++) {
    estimate += args[i].Length() + 16;
    if (estimate > kRedisMaxRequestBytes) return ZByteArray();
  }
  // Exact size: "*N\r\n", then "$len\r\n" + bytes + "\r\n" per part.
  char head[32];
  int64_t size = snprintf(head, sizeof head, "*%u\r\n", static_cast<unsigned>(argCount + 1));
  size += snprintf(head, sizeof head, "$%u\r\n", static_cast<unsigned>(nameLength)) + nameLength + 2;
  for (int i = 0; i < argCount; i++) {
    size += snprintf(head, sizeof head, "$%u\r\n", static_cast<unsigned>(args[i].Length())) + args[i].Length() + 2;
  }
  ZByteArray out(static_cast<int>(size));
  if (out.Size() != size) return ZByteArray();
  uint8_t* p = out.MutableData();
  auto put = [&p](const void* bytes, int n) {
    for (int k = 0; k < n; k++) p[k] = static_cast<const uint8_t*>(bytes)[k];
    p += n;
  };
  put(head, snprintf(head, sizeof head, "*%u\r\n", static_cast<unsigned>(argCount + 1)));
  put(head, snprintf(head, sizeof head, "$%u\r\n", static_cast<unsigned>(nameLength)));
  put(name, nameLength);
  put("\r\n", 2);
  for (int i = 0; i < argCount; i++) {
    put(head, snprintf(head, sizeof head, "$%u\r\n", static_cast<unsigned>(args[i].Length())));
    put(args[i].Data(), args[i].Length());
    put("\r\n", 2);
  }
  return out;
}

ZRedisReply* ZRedis::Command(const char* name, const ZString* args, int argCount) {
  answerOverdue_ = false;
  if (!conn_.IsConnected()) {
    Fail("not connected");
    return nullptr;
  }
  ZByteArray request = EncodeCommand(name, args, argCount);
  if (request.Size() == 0) {
    Fail("encode failed");
    return nullptr;
  }
  // The request may carry a password (AUTH).
  if (!conn_.SendAndWipe(&request, "send failed")) {
    lastCallFailed_ = true;
    Disconnect();
    return nullptr;
  }
  ZRedisReply* reply = ReadReply();
  if (!reply) {
    lastCallFailed_ = true;
    answerOverdue_ = conn_.DeadlinePassed();
    Disconnect();
    return nullptr;
  }
  lastCallFailed_ = reply->isError;
  if (reply->isError) conn_.Fail(reply->Text());
  return reply;
}

ZRedisReply* ZRedis::ReadReply() {
  ZRespScanner scanner;
  for (;;) {
    size_t replyLength = 0;
    const uint8_t* data = conn_.Data();
    size_t length = conn_.Length();
    switch (scanner.Scan(data, length, &replyLength)) {
      case ZRespScanner::kComplete: {
        ZRedisReply* reply = ZRedisReplyParse(data, replyLength);
        if (!reply) {
          conn_.Fail("protocol error");
          return nullptr;
        }
        conn_.Consume(static_cast<uint32_t>(replyLength));
        return reply;
      }
      case ZRespScanner::kBadPrefix:
        conn_.Fail("invalid RESP prefix");
        return nullptr;
      case ZRespScanner::kProtocolError:
        conn_.Fail("protocol error");
        return nullptr;
      case ZRespScanner::kIncomplete:
        if (!conn_.Ensure(static_cast<uint32_t>(length + 1))) return nullptr;
        break;
    }
  }
}

bool ZRedis::Simple(const char* name, const ZString* args, int argCount, ZValue* value, bool* isError) {
  ZRedisReply* reply = Command(name, args, argCount);
  if (!reply) return false;
  *isError = reply->isError;
  if (!reply->isError && !reply->isArray) *value = reply->value;
  ZRedisReply::Delete(reply);
  return !*isError;
}

bool ZRedis::ExpectText(const char* name, const ZString* args, int argCount, const char* text) {
  ZValue value;
  bool isError = false;
  if (!Simple(name, args, argCount, &value, &isError)) return false;
  if (value.tag == ZValue::kText && value.text.Compare(text) == 0) return true;
  Fail("unexpected reply");
  return false;
}

int64_t ZRedis::IntegerCall(const char* name, const ZString* args, int argCount, int64_t failValue) {
  ZValue value;
  bool isError = false;
  if (!Simple(name, args, argCount, &value, &isError)) return failValue;
  if (value.tag != ZValue::kInteger && value.tag != ZValue::kText && value.tag != ZValue::kBytes) {
    Fail("unexpected reply");
    return failValue;
  }
  return value.ToInt64();
}

bool ZRedis::Auth(ZString& password) {
  bool ok = ExpectText("AUTH", &password, 1, "OK");
  password.Wipe();
  return ok;
}

bool ZRedis::Select(int database) {
  char number[16];
  snprintf(number, sizeof number, "%d", database);
  ZString arg(number);
  return ExpectText("SELECT", &arg, 1, "OK");
}

bool ZRedis::Ping() { return ExpectText("PING", nullptr, 0, "PONG"); }

ZValue ZRedis::Get(const ZString& key) {
  ZValue value;
  bool isError = false;
  if (!Simple("GET", &key, 1, &value, &isError)) return ZValue();
  if (value.tag == ZValue::kBytes) return ZValue(value.bytes.ToString());
  return value;
}

bool ZRedis::Set(const ZString& key, const ZString& value) {
  ZString args[2] = {key, value};
  return ExpectText("SET", args, 2, "OK");
}

int64_t ZRedis::Del(const ZString& key) { return IntegerCall("DEL", &key, 1, 0); }
int64_t ZRedis::Incr(const ZString& key) { return IntegerCall("INCR", &key, 1, 0); }
int64_t ZRedis::Ttl(const ZString& key) { return IntegerCall("TTL", &key, 1, -2); }

int64_t ZRedis::Publish(const ZString& channel, const ZString& message) {
  ZString args[2] = {channel, message};
  return IntegerCall("PUBLISH", args, 2, 0);
}

}  // namespace zulvar
