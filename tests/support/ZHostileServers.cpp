/*
 * Plays the server side of several database wire protocols just far enough to get a client
 * reading, then sends endless rows, oversized replies or a slow trickle. Small helpers build and
 * read each protocol's messages, and the scenario functions chain them over one connection; a read
 * or send that fails is what stops the endless ones. Requests are taken off the socket by their
 * length and, apart from ZooKeeper's request number, their content is not used.
 */
#include "support/ZHostileServers.h"

#include <cstdint>
#include <string>

namespace ztest {

namespace {

// ---- byte helpers

std::string Le16(uint32_t v) { return std::string{static_cast<char>(v), static_cast<char>(v >> 8)}; }
// The low half goes first, and Le16 keeps just the low 16 bits of what it gets: 0x74000004 becomes
// 04 00 00 74.
std::string Le32(uint32_t v) { return Le16(v) + Le16(v >> 16); }
std::string Le64(uint64_t v) { return Le32(static_cast<uint32_t>(v)) + Le32(static_cast<uint32_t>(v >> 32)); }
std::string Be16(uint32_t v) { return std::string{static_cast<char>(v >> 8), static_cast<char>(v)}; }
std::string Be32(uint32_t v) { return Be16(v >> 16) + Be16(v); }
// Each byte passes through uint8_t because a signed char would spread its sign bit over the higher
// bytes. The caller must make sure that four bytes follow `at`.
uint32_t ReadLe32(const std::string& s, size_t at) {
  return static_cast<uint8_t>(s[at]) | static_cast<uint8_t>(s[at + 1]) << 8 | static_cast<uint8_t>(s[at + 2]) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(s[at + 3])) << 24;
}
uint32_t ReadBe32(const std::string& s, size_t at) {
  return static_cast<uint32_t>(static_cast<uint8_t>(s[at])) << 24 | static_cast<uint8_t>(s[at + 1]) << 16 |
         static_cast<uint8_t>(s[at + 2]) << 8 | static_cast<uint8_t>(s[at + 3]);
}

// ---- MySQL

std::string MyPacket(uint8_t seq, const std::string& payload) {
  // The header holds a 24-bit little-endian length and the sequence number, so a payload may have
  // at most 0xFFFFFF bytes. A 41-byte payload with number 4 starts 29 00 00 04.
  uint32_t n = static_cast<uint32_t>(payload.size());
  return std::string{static_cast<char>(n), static_cast<char>(n >> 8), static_cast<char>(n >> 16),
                     static_cast<char>(seq)} +
         payload;
}
// The one-byte length form holds just for texts shorter than 251 bytes; larger first bytes have
// other meanings in MySQL.
std::string MyLenenc(const std::string& s) { return std::string(1, static_cast<char>(s.size())) + s; }
// Reads one client packet; false when the client went away.
bool MyRead(HostileConn& c) {
  std::string h = c.ReadExact(4);
  if (h.size() != 4) return false;
  uint32_t n = static_cast<uint8_t>(h[0]) | static_cast<uint8_t>(h[1]) << 8 | static_cast<uint8_t>(h[2]) << 16;
  return n == 0 || c.ReadExact(n).size() == n;
}
// A one-column result head after the login and the query; false when the
// client went away.
bool MySqlResultHead(HostileConn& c) {
  // The login has already answered the client's first query, so the packet read here is the next
  // statement.
  if (!MySqlLogin(c) || !MyRead(c)) return false;
  // The 0x0c is the length of the fixed fields after it: 2 + 4 + 1 + 2 + 1 + 2 = 12 bytes.
  std::string column = MyLenenc("def") + MyLenenc("") + MyLenenc("") + MyLenenc("") + MyLenenc("c") + MyLenenc("") +
                       "\x0c" + Le16(33) + Le32(255) + "\xfd" + Le16(0) + std::string(1, '\0') + Le16(0);
  // The numbers go on from the client's query, which is packet 0. Rows therefore start at 4 in the
  // callers.
  std::string head = MyPacket(1, "\x01") + MyPacket(2, column) + MyPacket(3, std::string("\xfe\x00\x00\x02\x00", 5));
  return c.Send(head);
}

// ---- PostgreSQL

std::string PgMessage(char type, const std::string& body) {
  // The length counts its own four bytes but not the type byte: the one-byte body of 'Z' gives 5.
  return std::string(1, type) + Be32(static_cast<uint32_t>(body.size()) + 4) + body;
}

// ---- TDS

std::string TdsPacket(const std::string& payload, bool last) {
  // The length includes the 8-byte header and has 16 bits, so a payload must stay below 65528
  // bytes.
  uint32_t n = static_cast<uint32_t>(payload.size()) + 8;
  return std::string{4, static_cast<char>(last ? 1 : 0), static_cast<char>(n >> 8), static_cast<char>(n), 0, 0, 1, 0} +
         payload;
}
// Reads one client message (packets up to the end-of-message bit).
bool TdsRead(HostileConn& c) {
  for (;;) {
    std::string h = c.ReadExact(8);
    if (h.size() != 8) return false;
    uint32_t n = static_cast<uint8_t>(h[2]) << 8 | static_cast<uint8_t>(h[3]);
    // A length below 8 would wrap in the subtraction. Exactly 8 means no body and must skip the
    // read, since ReadExact(0) returns an empty string that would pass for a lost client.
    if (n < 8 || (n > 8 && c.ReadExact(n - 8).empty())) return false;
    if (h[1] & 1) return true;
  }
}
std::string Ucs2(const std::string& ascii) {
  std::string b;
  for (char ch : ascii) b += {ch, 0};
  return b;
}

// ---- CQL

std::string CqlFrame(uint8_t opcode, const std::string& body) {
  // The nine header bytes are version, flags, a two-byte stream id, opcode and length. The stream
  // id is fixed at 1, so a client has to send its requests under that id.
  return std::string{static_cast<char>(0x84), 0, 0, 1, static_cast<char>(opcode)} +
         Be32(static_cast<uint32_t>(body.size())) + body;
}
bool CqlRead(HostileConn& c) {
  std::string h = c.ReadExact(9);
  if (h.size() != 9) return false;
  uint32_t n = ReadBe32(h, 5);
  return n == 0 || c.ReadExact(n).size() == n;
}
std::string CqlString(const std::string& s) { return Be16(static_cast<uint32_t>(s.size())) + s; }

// ---- MongoDB

std::string BsonDoc(const std::string& elements) {
  // The length covers its own four bytes and the closing zero, so an empty document is 05 00 00 00
  // 00.
  return Le32(static_cast<uint32_t>(elements.size()) + 5) + elements + std::string(1, '\0');
}
std::string BsonName(char type, const std::string& name) { return std::string(1, type) + name + std::string(1, '\0'); }
std::string BsonInt64(const std::string& name, uint64_t v) { return BsonName('\x12', name) + Le64(v); }
std::string BsonDouble1(const std::string& name) {
  return BsonName('\x01', name) + std::string("\x00\x00\x00\x00\x00\x00\xf0\x3f", 8);
}
std::string BsonString(const std::string& name, const std::string& v) {
  // The stored length includes the closing zero: "db.c" is announced as 5.
  return BsonName('\x02', name) + Le32(static_cast<uint32_t>(v.size()) + 1) + v + std::string(1, '\0');
}
// An array of n copies of the document.
std::string BsonArrayOf(const std::string& name, const std::string& doc, int n) {
  std::string elements;
  // BSON arrays are documents whose keys are the decimal indexes "0", "1" and so on.
  for (int i = 0; i < n; ++i) elements += BsonName('\x03', std::to_string(i)) + doc;
  return BsonName('\x04', name) + BsonDoc(elements);
}
std::string MongoReply(const std::string& body) {
  // 21 is the 16-byte message header, 4 bytes of flags and the section kind byte. The reply names
  // request 1 whatever the client sent.
  return Le32(static_cast<uint32_t>(body.size()) + 21) + Le32(1) + Le32(1) + Le32(2013) + Le32(0) +
         std::string(1, '\0') + body;
}
bool MongoRead(HostileConn& c) {
  std::string h = c.ReadExact(4);
  // The announced length includes the four bytes just read, hence the subtraction.
  return h.size() == 4 && c.ReadExact(ReadLe32(h, 0) - 4).size() == ReadLe32(h, 0) - 4;
}

// ---- ZooKeeper

bool ZkRead(HostileConn& c, uint32_t* xid) {
  std::string h = c.ReadExact(4);
  if (h.size() != 4) return false;
  std::string body = c.ReadExact(ReadBe32(h, 0));
  if (body.size() < 4) return false;
  *xid = ReadBe32(body, 0);
  return true;
}
std::string ZkConnected() {
  // 4 + 4 + 8 + 4 + 16 + 1 = 37 bytes: protocol version, session time-out, session id 1, password
  // length, password and the read-only flag.
  std::string body = Be32(0) + Be32(4000) + Be32(0) + Be32(1) + Be32(16) + std::string(16, 'p') + std::string(1, '\0');
  return Be32(static_cast<uint32_t>(body.size())) + body;
}

}  // namespace

bool MySqlLogin(HostileConn& c) {
  // The literal is split after \x0a because the 5 that follows is itself a hex digit and would
  // join the escape. The 0x15 that ends the eight-byte block is 21, the length of the
  // authentication data: 8 bytes before it, 12 after, and a zero.
  std::string hello = "\x0a" "5.7.0" + std::string(1, '\0') + Le32(7) + "abcdefgh" + std::string(1, '\0') +
                      std::string("\xff\xf7\x21\x02\x00\x7f\x81\x15", 8) + std::string(10, '\0') + "ABCDEFGHIJKL" +
                      std::string(1, '\0') + "mysql_native_password" + std::string(1, '\0');
  std::string ok("\x00\x00\x00\x02\x00\x00\x00", 7);
  // The client asks who the server is before its first statement; this one
  // will not say.
  std::string noIdentity = std::string("\xff\xa9\x04#HY000", 9) + "Unknown system variable 'hostname'";
  // Sequence numbers run on within an exchange: greeting 0, client 1, OK 2. The client's query
  // starts again at 0, so the refusal is 1.
  return c.Send(MyPacket(0, hello)) && MyRead(c) && c.Send(MyPacket(2, ok)) && MyRead(c) &&
         c.Send(MyPacket(1, noIdentity));
}

bool PostgresLogin(HostileConn& c) {
  // The startup message has no type byte, just a length that counts itself. The answer accepts the
  // login without asking for a password.
  std::string length = c.ReadExact(4);
  if (length.size() != 4 || c.ReadExact(ReadBe32(length, 0) - 4).empty()) return false;
  return c.Send(PgMessage('R', Be32(0)) + PgMessage('Z', "I"));
}

void MySqlEndlessRows(HostileConn& c) {
  if (!MySqlResultHead(c)) return;
  uint8_t seq = 4;
  for (;;) {
    std::string chunk;
    // 256 packets take the one-byte number once round, so the next chunk starts at 4 again and the
    // sequence has no gap.
    for (int i = 0; i < 256; ++i) chunk += MyPacket(seq++, MyLenenc(std::string(40, 'r')));
    if (!c.Send(chunk)) return;
  }
}

void MySqlEndlessRow(HostileConn& c) {
  if (!MySqlResultHead(c)) return;
  // In MySQL a payload of exactly 0xFFFFFF bytes means that the same row goes on in the next
  // packet. No shorter packet ever follows, so the row has no end.
  std::string piece = MyPacket(0, std::string(0xFFFFFF, 'h'));
  for (uint8_t seq = 4;; ++seq) {
    // Only the sequence byte changes, which saves building the 16 MB packet anew each time.
    piece[3] = static_cast<char>(seq);
    if (!c.Send(piece)) return;
  }
}

void PostgresEndlessRows(HostileConn& c) {
  if (!PostgresLogin(c)) return;
  std::string head = c.ReadExact(5);
  if (head.size() != 5 || c.ReadExact(ReadBe32(head, 1) - 4).empty()) return;
  // The length 2 takes in the literal's own terminating zero, which ends the column name.
  std::string field = std::string("c", 2) + Be32(0) + Be16(0) + Be32(25) + Be16(0xFFFF) + Be32(0xFFFFFFFF) + Be16(0);
  if (!c.Send(PgMessage('T', Be16(1) + field))) return;
  std::string row = PgMessage('D', Be16(1) + Be32(40) + std::string(40, 'r'));
  std::string chunk;
  for (int i = 0; i < 256; ++i) chunk += row;
  while (c.Send(chunk)) {
  }
}

void TdsEndlessRows(HostileConn& c) {
  // Option offsets count from the payload's start: two 5-byte entries and the 0xFF end mark make
  // 11 (0x0B), where the 6-byte version lies, and the encryption byte follows at 17 (0x11). Its
  // value 2 tells the client that encryption is not supported.
  std::string prelogin("\x00\x00\x0B\x00\x06\x01\x00\x11\x00\x01\xFF\x0F\x00\x07\xD0\x00\x00\x02", 18);
  // The name length counts characters, not bytes: 4 for "fake", which takes 8 bytes.
  std::string ackBody = std::string(1, '\x01') + Le32(0x74000004) + std::string(1, 4) + Ucs2("fake") +
                        std::string("\x10\x00\x00\x00", 4);
  std::string login = "\xAD" + Le16(static_cast<uint32_t>(ackBody.size())) + ackBody + "\xFD" + Le16(0) + Le16(0xC1) +
                      Le64(0);
  if (!TdsRead(c) || !c.Send(TdsPacket(prelogin, true)) || !TdsRead(c) || !c.Send(TdsPacket(login, true)) ||
      !TdsRead(c)) {
    return;
  }
  // One INT column, then rows in packets that never end the message.
  std::string stream = "\x81" + Le16(1) + Le32(0) + Le16(0) + "\x38" + std::string(1, 1) + Ucs2("c");
  std::string rows;
  for (int i = 0; i < 800; ++i) rows += "\xD1" + Le32(static_cast<uint32_t>(i));
  // Only the first packet carries the column description; later ones hold just the rows, 800 of 5
  // bytes each, or 4008 bytes with the header.
  stream += rows;
  while (c.Send(TdsPacket(stream, false))) stream = rows;
}

void CqlEndlessPages(HostileConn& c) {
  if (!CqlRead(c) || !c.Send(CqlFrame(0x02, ""))) return;
  // Every page says more pages follow.
  std::string page = Be32(2) + Be32(0x0003) + Be32(1) + Be32(4) + "more" + CqlString("ks") + CqlString("t") +
                     CqlString("c") + Be16(0x000D) + Be32(500);
  for (int i = 0; i < 500; ++i) page += Be32(40) + std::string(40, 'r');
  std::string frame = CqlFrame(0x08, page);
  // One page goes out per request, so the flood lasts only as long as the client keeps asking for
  // more.
  while (CqlRead(c) && c.Send(frame)) {
  }
}

void MongoEndlessCursor(HostileConn& c, int first, int per, const std::string& doc) {
  // A non-zero cursor id tells the client to fetch more, and it stays 42 in the later batches too,
  // so the cursor never finishes.
  std::string head = BsonInt64("id", 42) + BsonString("ns", "db.c");
  std::string firstReply = MongoReply(BsonDoc(BsonName('\x03', "cursor") + BsonDoc(head + BsonArrayOf("firstBatch", doc, first)) +
                                              BsonDouble1("ok")));
  std::string nextReply = MongoReply(BsonDoc(BsonName('\x03', "cursor") + BsonDoc(head + BsonArrayOf("nextBatch", doc, per)) +
                                             BsonDouble1("ok")));
  if (!MongoRead(c) || !c.Send(firstReply)) return;
  while (MongoRead(c) && c.Send(nextReply)) {
  }
}

void ZooKeeperHugeChildList(HostileConn& c) {
  uint32_t xid = 0;
  if (!ZkRead(c, &xid) || !c.Send(ZkConnected()) || !ZkRead(c, &xid)) return;
  // Each child is an empty name, just a 4-byte zero length, so the count is as large as the bytes
  // allow. (16777216 - 24) / 4 = 4194298 names; with the 20 bytes before them and the length
  // prefix, the reply is exactly 0x1000000 bytes.
  uint32_t count = (0x1000000 - 24) / 4;
  std::string body = Be32(xid) + Be32(0) + Be32(1) + Be32(0) + Be32(count) + std::string(count * 4ull, '\0');
  c.Send(Be32(static_cast<uint32_t>(body.size())) + body);
  // Returning would let the peer close the socket, so the handler stays until the client has
  // closed its end.
  c.AwaitClose();
}

void MongoOneBatch(HostileConn& c, int documents) {
  // Cursor id 0 marks the result as complete, so the client has no further batch to request.
  std::string head = BsonInt64("id", 0) + BsonString("ns", "db.c");
  std::string reply = MongoReply(BsonDoc(BsonName('\x03', "cursor") +
                                         BsonDoc(head + BsonArrayOf("firstBatch", BsonDoc(""), documents)) +
                                         BsonDouble1("ok")));
  if (MongoRead(c)) c.Send(reply);
  c.AwaitClose();
}

// `bytes` is the length of the text alone; the document is 13 bytes longer, so 100 gives 113.
std::string MongoTextDocument(int bytes) { return BsonDoc(BsonString("v", std::string(static_cast<size_t>(bytes), 'd'))); }

void DripReply(HostileConn& c, WireProtocol protocol, int intervalMs) {
  // A header announcing more than will ever come, then filler.
  std::string header;
  // Where the server speaks first, waiting for the client would leave both sides waiting for each
  // other.
  bool clientFirst = true;
  switch (protocol) {
    case WireProtocol::kMySql:
      header = std::string("\xC8\x00\x00\x00", 4);
      clientFirst = false;  // the greeting is the server's
      break;
    case WireProtocol::kPostgres:
      header = std::string("R\x00\x00\x01\x00", 5);
      break;
    case WireProtocol::kTds:
      header = std::string("\x04\x00\x01\x00\x00\x00\x01\x00", 8);
      break;
    case WireProtocol::kCql:
      header = std::string("\x84\x00\x00\x01\x02\x00\x00\x01\x00", 9);
      break;
    case WireProtocol::kMongo:
      header = Le32(300);
      break;
    case WireProtocol::kZooKeeper:
    case WireProtocol::kKafka:
      header = Be32(300);
      break;
    case WireProtocol::kRedis:
      header = "$1000\r\n";
      break;
    case WireProtocol::kMemcached:
      header = "VALUE k 0 1000\r\n";
      break;
    case WireProtocol::kBolt:
      // The filler then reads as a chunk length: "xx" is 0x7878, or 30840 bytes.
      header = std::string("\x00\x00\x04\x04", 4);  // then chunks longer than what comes
      break;
    case WireProtocol::kAmqp:
      header = std::string("\x01\x00\x00\x00\x00\x01\x00", 7);
      break;
    case WireProtocol::kNats:
      header = "INFO {";  // a line whose end never comes
      clientFirst = false;
      break;
    case WireProtocol::kNsq:
      header = Be32(300) + Be32(0);
      break;
  }
  // Whatever the client sends first is taken in one read.
  if (clientFirst && c.ReadExact(1).empty()) return;
  // Drip takes in the rest of the client's request between its own bytes. With one byte per
  // interval, a 200-byte body needs 200 intervals, yet a time-out that restarts with each byte
  // does not fire if it is longer than the interval.
  c.Drip(header + std::string(400, 'x'), intervalMs);
}

}  // namespace ztest
