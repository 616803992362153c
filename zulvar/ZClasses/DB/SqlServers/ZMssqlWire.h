// TDS 7.4 (the SQL Server protocol) as pure builders and readers: PRELOGIN
// and LOGIN7 payloads, SQL batch payloads, packet framing, and the token
// stream of a reply turned into a ZMssqlResult with every value as text. The
// ZMSSQL client puts them on a socket.
//
// Packet header, both directions (8 bytes): type, status (bit 0 = end of
// message), big-endian length including the header, SPID, packet id, window.
// Integers inside payloads and tokens are little-endian.
#pragma once

#include <cstdint>

#include "ZClasses/Core/ZByteArray.h"
#include "ZClasses/Core/ZString.h"
#include "ZClasses/DB/SqlServers/ZSqlResult.h"

namespace zulvar {

constexpr uint8_t kTdsPacketBatch = 0x01;
constexpr uint8_t kTdsPacketLogin7 = 0x10;
constexpr uint8_t kTdsPacketPrelogin = 0x12;
// Attention: a header alone (status end of message), which asks the server
// to stop the running request; it answers with a DONE token carrying
// kTdsDoneAttn, after which the session is idle again.
constexpr uint8_t kTdsPacketAttention = 0x06;
constexpr uint16_t kTdsDoneMore = 0x0001;  // more results of the request follow
constexpr uint16_t kTdsDoneAttn = 0x0020;  // acknowledges an attention
constexpr int kTdsHeaderBytes = 8;
constexpr int kTdsMaxPacket = 4096;
constexpr int kTdsMaxPacketPayload = kTdsMaxPacket - kTdsHeaderBytes;  // 4088
constexpr uint32_t kTdsMaxMessage = 0x4000000;   // 64 MiB of reply payload
constexpr uint32_t kTdsMaxBuffer = 0x10000000;   // 256 MiB request buffer
constexpr uint32_t kTdsMaxPlp = 0x4000000;       // 64 MiB per PLP value
constexpr int kTdsMaxLoginField = 4096;           // bytes of UTF-8
constexpr int32_t kTdsMaxColumns = 4096;
constexpr int kTdsLogin7FixedBytes = 94;

// Growable byte buffer: doubles from 64 bytes up to its cap, wipes the old
// block on every move and on release; a clear ok flag stops every later
// append.
class TdsBuffer {
 public:
  explicit TdsBuffer(uint32_t cap = kTdsMaxBuffer) : cap_(cap) {}
  ~TdsBuffer();
  TdsBuffer(const TdsBuffer&) = delete;
  TdsBuffer& operator=(const TdsBuffer&) = delete;

  void Append(const void* bytes, uint32_t n);
  void AppendByte(uint8_t b) { Append(&b, 1); }
  void AppendU16(uint16_t v);
  void AppendU32(uint32_t v);
  // Overwrites bytes already appended (nothing out of range).
  void PutU16At(uint32_t at, uint16_t v);
  void PutU32At(uint32_t at, uint32_t v);
  const uint8_t* Data() const { return data_; }
  uint32_t Length() const { return length_; }
  bool Ok() const { return ok_; }
  // Wipes and frees; empty again with the flag set.
  void Clear();

 private:
  uint8_t* data_ = nullptr;
  uint32_t capacity_ = 0;
  uint32_t length_ = 0;
  uint32_t cap_;
  bool ok_ = true;
};

// UTF-8 to UTF-16LE bytes. Overlong forms, surrogates and values above
// U+10FFFF become U+FFFD for their whole sequence; a byte that starts no
// valid sequence becomes U+FFFD for that one byte. Empty input, more than
// 0x1FFFFFFF bytes or lack of memory give the empty result. Temporaries are
// wiped (passwords pass through here).
ZByteArray Utf8ToUtf16LeBytes(const char* text, int length);
// UTF-16LE code units to UTF-8; paired surrogates become one 4-byte form,
// every other unit (unpaired surrogates too) its own 1-3 byte form.
ZString Utf16LeToUtf8(const uint8_t* bytes, int units);


struct TdsTypeInfo {
  uint8_t type = 0;
  uint8_t precision = 0;
  uint8_t scale = 0;
  uint16_t maxLength = 0;  // 0xFFFF marks a PLP type
  bool hasLength = false;
  bool isUnicode = false;
};

// TYPE_INFO after the type byte at *pos (which it reads and advances past).
bool TdsParseTypeInfo(const uint8_t* data, uint32_t length, uint32_t* pos, TdsTypeInfo* info);
// One value at *pos as text; *isNull set for NULL.
bool TdsValueToText(const uint8_t* data, uint32_t length, uint32_t* pos, const TdsTypeInfo& info, ZString* text,
                    bool* isNull);
// Walks the tokens of one reply message into *result (cleared first). False
// on a truncated token, an unsupported token or type, or lack of memory; a
// server ERROR is no failure but lands in the result.
// Rows past kResultMaxRows are not kept: the result is marked truncated.
// With countPastCap they are walked over and counted, and the row total is
// exact when the walk reaches the end of the message, a lower bound when it
// stops early (which is then no failure); without it the walk ends at the
// cap, successfully.
bool TdsParseTokenStream(const uint8_t* data, uint32_t length, ZMssqlResult* result, bool countPastCap = true);

// Whether a reply message ends with a DONE token (0xFD, status, current
// command, 64-bit row count: 13 bytes), and its status.
bool TdsFinalDone(const uint8_t* data, uint32_t length, uint16_t* status);

// The 23-byte PRELOGIN payload (version 9.0.0.0, encryption not supported).
ZByteArray TdsBuildPrelogin();
// True when a PRELOGIN reply's ENCRYPTION option says ON (1) or REQ (3).
bool TdsPreloginRequiresTls(const uint8_t* reply, uint32_t length);
// The LOGIN7 message. Returns 1 on success, 0 when a field exceeds
// kTdsMaxLoginField bytes, -1 when memory ran out. The password's UTF-16
// bytes are obfuscated (nibbles swapped, XOR 0xA5); temporaries are wiped.
int TdsBuildLogin7(const ZString& user, const ZString& password, const ZString& database, ZByteArray* out);
// ALL_HEADERS (transaction descriptor 0, one outstanding request) + the SQL
// as UTF-16LE. False for a non-empty SQL that converts to nothing or a
// buffer past 256 MiB.
bool TdsBuildBatch(const ZString& sql, TdsBuffer* out);
// Cuts a payload into packets of at most 4096 bytes into *out; *packetId is
// the id of the first and is advanced per packet.
bool TdsFrameMessage(uint8_t type, const uint8_t* payload, uint32_t length, uint8_t* packetId, TdsBuffer* out);

}  // namespace zulvar
