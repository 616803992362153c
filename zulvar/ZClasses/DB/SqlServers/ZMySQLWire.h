// The MySQL client/server protocol (version 10, 4.1 packet formats, text
// protocol only) as pure builders and readers over byte spans; ZMySQL puts
// them on a socket. Every length and count taken from a server is checked
// against the bytes actually present before it is used.
//
// A packet on the wire: 3-byte little-endian payload length, 1-byte sequence,
// payload. A payload of 0xFFFFFF bytes continues in the next packet.
#pragma once

#include <cstdint>

#include "ZClasses/Core/ZByteArray.h"
#include "ZClasses/Core/ZString.h"
#include "ZClasses/DB/SqlServers/ZSqlResult.h"

namespace zulvar {

constexpr uint32_t kMySqlMaxPacketPayload = 0xFFFFFF;
constexpr uint32_t kMySqlMaxMessage = 0x10000000;       // 256 MiB
constexpr uint32_t kMySqlMaxQuery = 0x3FFFFFF;          // bytes of SQL
constexpr uint32_t kMySqlHandshakeLimit = 0x1000000;    // response below 16 MiB
constexpr int kMySqlScrambleBytes = 20;
constexpr uint8_t kMySqlComQuit = 0x01;
constexpr uint8_t kMySqlComQuery = 0x03;
constexpr uint8_t kMySqlComPing = 0x0E;
// ER_QUERY_INTERRUPTED: the server stopped the statement (KILL QUERY).
constexpr int32_t kMySqlErrQueryInterrupted = 1317;
// SERVER_STATUS_IN_TRANS: a transaction is open on the session.
constexpr uint16_t kMySqlStatusInTransaction = 0x0001;
// SERVER_STATUS_AUTOCOMMIT: each statement commits on its own.
constexpr uint16_t kMySqlStatusAutocommit = 0x0002;
// CLIENT_SESSION_TRACK: OK packets carry what changed on the session,
// offered only to a server whose greeting offers it.
constexpr uint32_t kMySqlCapSessionTrack = 0x00800000;
// SERVER_SESSION_STATE_CHANGED: an OK packet holds such changes.
constexpr uint16_t kMySqlStatusStateChanged = 0x4000;
// SESSION_TRACK_TRANSACTION_STATE: the entry that holds the transaction's
// state, eight characters.
constexpr uint8_t kMySqlTrackTransactionState = 5;
constexpr int kMySqlTransactionStateLength = 8;
constexpr uint32_t kMySqlCapsWithDb = 0x0008A20D;
constexpr uint32_t kMySqlCapsWithoutDb = 0x0008A205;
// The connection's character set, announced in the handshake response: the
// server then sends and reads text as this, converting from and to each
// column's own. utf8mb4 (4-byte UTF-8) keeps characters outside the BMP;
// utf8_general_ci (utf8mb3) would turn them into '?'.
constexpr uint8_t kMySqlCharsetUtf8mb4 = 45;         // utf8mb4_general_ci (MySQL 5.5.3+, MariaDB 5.5+)
constexpr uint8_t kMySqlCharsetUtf8mb4Uca900 = 255;  // utf8mb4_0900_ai_ci (MySQL 8)

extern const char kMySqlNativePlugin[];       // "mysql_native_password"
extern const char kMySqlCachingSha2Plugin[];  // "caching_sha2_password"

// What the server's initial handshake told us.
struct MySqlHandshake {
  ZString serverVersion;
  int32_t versionNumber = 0;
  uint8_t scramble[kMySqlScrambleBytes] = {};
  ZString plugin;  // empty when the packet named none
  uint8_t charset = 0;  // the server's default collation id; 0 when the packet has none
  uint32_t connectionId = 0;  // the session's id, which KILL QUERY names
  uint32_t capabilities = 0;  // the server's capability words (the high one 0 when the packet has none)
};

// major * 10000 + minor * 100 + patch from the leading digits ("8.0.34-log"
// gives 80034; "5.5.5-10.11.2-MariaDB" gives 50505).
int32_t MySqlVersionNumber(const char* text, int length);

// Parses the handshake payload. False with *error set (and *serverCode for an
// ERR packet), or with *error left empty when the packet is too short for the
// fields it announces.
bool MySqlParseInitialHandshake(const uint8_t* p, int n, MySqlHandshake* out, ZString* error, int32_t* serverCode);

// The plugin the client answers with: the server's when supported, else
// mysql_native_password.
const char* MySqlChoosePlugin(const ZString& serverPlugin);

// 20 bytes: SHA1(pw) XOR SHA1(scramble || SHA1(SHA1(pw))).
void MySqlNativePasswordScramble(const uint8_t* password, int length, const uint8_t* scramble, uint8_t* out);
// 32 bytes: SHA256(pw) XOR SHA256(SHA256(SHA256(pw)) || scramble).
void MySqlCachingSha2Scramble(const uint8_t* password, int length, const uint8_t* scramble, uint8_t* out);
// The auth response of a plugin for a password: empty for an empty password
// or an unknown plugin. Intermediate digests are wiped.
ZByteArray MySqlAuthResponse(const char* plugin, const ZString& password, const uint8_t* scramble);

// The collation the client announces: MySQL 8's utf8mb4_0900_ai_ci when
// the greeting names it as the server's own (so the server knows it), else
// utf8mb4_general_ci, which every server with utf8mb4 knows.
uint8_t MySqlClientCharset(const MySqlHandshake& hello);

// HandshakeResponse41 with the given character set byte. False for a NUL
// inside user, database or plugin, a total of 16 MiB or more, or lack of
// memory.
// extraCaps: flags offered beside the fixed ones (kMySqlCapSessionTrack).
bool MySqlBuildHandshakeResponse(const ZString& user, const ZString& database, const char* plugin,
                                 const ZByteArray& authResponse, uint8_t charset, ZByteArray* out,
                                 uint32_t extraCaps = 0);

// The texts that are not null, each as a COM_QUERY packet with its header
// (sequence 0), one after another: the questions the client sends ahead of
// a statement in the same write. Empty when none is given or out of memory;
// each text is a constant of the client's own, far below a packet's limit.
ZByteArray MySqlQueryPackets(const char* const* texts, int count);

// Length-encoded integer at *pos: 0xFC + 2 bytes, 0xFD + 3, 0xFE + 8,
// otherwise the byte itself. False (pos unchanged) when truncated or 0xFB/0xFF.
bool MySqlReadLenEnc(const uint8_t* p, int n, int* pos, uint64_t* value);
// A length-encoded string at *pos, its bytes as [*start, *start + *length).
bool MySqlReadLenEncString(const uint8_t* p, int n, int* pos, int* start, int* length);

// What the packet that ends an answer (OK, or the EOF after the rows) says
// of the session: its status flags and the statement's warning count;
// known is false when the packet is too short to hold them.
struct MySqlEndStatus {
  bool known = false;
  uint16_t status = 0;
  uint16_t warnings = 0;
  bool TransactionOpen() const { return known && (status & kMySqlStatusInTransaction) != 0; }
  bool AutocommitOff() const { return known && (status & kMySqlStatusAutocommit) == 0; }
};

// An EOF packet: 0xFE in fewer than 9 bytes, then the warning count and the
// status flags (2 bytes each, present from 5 bytes on).
bool MySqlParseEof(const uint8_t* p, int n, MySqlEndStatus* end);

// Outcome of an OK/ERR parse.
enum class MySqlOkErr { kOk, kErr, kEmpty, kOther };
// 0x00 (or 0xFE in at most 8 bytes) is OK: affected rows and last insert id
// fill the result, and the status flags and warning count after them (for
// 0xFE those of the EOF layout) *end when given. 0xFF is ERR: code and
// message (SQL state skipped) go to *serverCode, *error and the result.
// Empty gives "Empty packet".
MySqlOkErr MySqlParseOkErr(const uint8_t* p, int n, ZMySQLResult* result, ZString* error, int32_t* serverCode,
                           MySqlEndStatus* end = nullptr);

// The transaction state an OK packet carries on a session that tracks it
// (CLIENT_SESSION_TRACK offered, session_track_transaction_info=STATE):
// after the counts, status and warnings, the info text (length-encoded),
// then, with kMySqlStatusStateChanged, the changes: entries of a type byte
// and length-encoded data. The state is the last
// kMySqlTrackTransactionState entry whose data is one length-encoded text of
// kMySqlTransactionStateLength characters: position 0 'T' or 'I' (a
// transaction explicit or implicit), 1 'r' and 2 'R' (reads of
// non-transactional and transactional tables), 3 'w' and 4 'W' (writes of
// them), 5 's' (unsafe statements), 6 'S' (a result set), 7 'L' (LOCK
// TABLES), '_' where not. False when the packet holds none.
bool MySqlReadTransactionState(const uint8_t* p, int n, char state[kMySqlTransactionStateLength]);

// The kept parts of a column definition: name and type byte.
bool MySqlParseColumnDefinition(const uint8_t* p, int n, ZString* name, uint8_t* type);
// One text row of exactly columns cells (0xFB = NULL); bytes after the last
// cell are ignored.
bool MySqlDecodeRow(const uint8_t* p, int n, int32_t columns, ZSqlRow* row);

// The packets of one reply after its first, as the client reads them.
class MySqlPacketSource {
 public:
  virtual ~MySqlPacketSource() = default;
  // The next payload, valid until the next call; false when it could
  // not be read (the source has set the error text).
  virtual bool NextPacket(const uint8_t** data, int* size) = 0;
};

// Reads a text result set whose header packet is first. Returns 1 when the
// set ended with EOF, 0 when it ended with an ERR packet (code and message
// in the result and *error; the connection stays usable), -1 on a framing or
// decoding failure (*error set unless the source failed; the caller closes),
// 2 when the rows reached the caps of ZResultCaps.h (the result is marked
// truncated; the rest is unread: the caller reads it on or closes). The
// EOF that ends the rows fills *end when given.
int MySqlReadTextResultSet(const ZByteArray& first, MySqlPacketSource* source, ZSqlResult* result,
                           ZString* error, int32_t* serverCode, MySqlEndStatus* end = nullptr);

// One row of SHOW WARNINGS (Level, Code, Message) as "<Level> <Code>:
// <Message>", one line of valid UTF-8 of at most kServerTextCap bytes
// (ServerText); missing cells read as empty.
ZString MySqlWarningLine(const ZSqlRow& row);

}  // namespace zulvar
