// Fake servers for the wire clients' caps and deadline tests: each speaks just
// enough of its protocol (greeting, login, a one-column result head) to bring
// a client to its read loop, then holds it there: rows without end, a reply
// dripped a byte at a time, a cursor that never finishes. Run one inside a
// HostilePeer:
//
//   ztest::HostilePeer peer(ztest::PostgresEndlessRows);
//   ztest::HostilePeer drip([](ztest::HostileConn& c) {
//     ztest::DripReply(c, ztest::WireProtocol::kPostgres, 100);
//   });
//
// Every server ends when the client closes its connection.
#pragma once

#include <string>

#include "support/ZHostilePeer.h"

namespace ztest {

// Rows of 40 bytes without end after a one-column result head.
void MySqlEndlessRows(HostileConn& c);
// One row that never ends: full 16 MiB pieces, each saying another follows.
void MySqlEndlessRow(HostileConn& c);
void PostgresEndlessRows(HostileConn& c);
// Rows in packets that never end the message.
void TdsEndlessRows(HostileConn& c);
// Pages of 500 rows, each saying more pages follow.
void CqlEndlessPages(HostileConn& c);
// Answers the find with `first` documents and every later request (getMore,
// killCursors) with `per` more, the cursor id never 0.
void MongoEndlessCursor(HostileConn& c, int first, int per, const std::string& doc);
// Answers the find with one batch of `documents` empty documents, cursor 0.
void MongoOneBatch(HostileConn& c, int documents);
// A BSON document {"v": bytes of text}.
std::string MongoTextDocument(int bytes);
// A session, then a child list filling the largest frame with empty names.
void ZooKeeperHugeChildList(HostileConn& c);

// The login alone, for a test that holds the client at its next request:
// MySQL's greeting and OK (and a refusal of the client's question which
// server this is), PostgreSQL's startup answered with
// AuthenticationOk and ReadyForQuery. False when the client went away.
bool MySqlLogin(HostileConn& c);
bool PostgresLogin(HostileConn& c);

enum class WireProtocol {
  kMySql, kPostgres, kTds, kCql, kMongo, kZooKeeper,
  kRedis, kMemcached, kBolt, kKafka, kAmqp, kNats, kNsq,
};
// The first reply of the protocol dripped one byte every intervalMs: a header
// announcing more bytes than will ever come. Where the client speaks first,
// its first bytes are read before.
void DripReply(HostileConn& c, WireProtocol protocol, int intervalMs);

}  // namespace ztest
