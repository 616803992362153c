// ZPostgres against scripted servers: the startup and query paths a real
// server takes only when misbehaving or when asked for COPY.
#include <gtest/gtest.h>

#include <string>

#include "support/ZScriptedPeer.h"
#include "ZClasses/DB/SqlServers/ZPostgres.h"

using namespace zulvar;

namespace {

std::string U32(uint32_t v) {
  return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                     static_cast<char>(v)};
}
std::string U16(uint16_t v) { return std::string{static_cast<char>(v >> 8), static_cast<char>(v)}; }
std::string Msg(char type, const std::string& payload) {
  return std::string(1, type) + U32(static_cast<uint32_t>(payload.size() + 4)) + payload;
}
std::string Auth(uint32_t code, const std::string& rest = "") { return Msg('R', U32(code) + rest); }
std::string Ready() { return Msg('Z', "I"); }
std::string Error(const std::string& text) { return Msg('E', "SERROR" + std::string(1, '\0') + "M" + text + std::string(2, '\0')); }
std::string Text(const ZString& s) { return std::string(s.Data(), s.Length()); }

// The startup message's pairs after the user: the application's name, and
// UTF-8 asked for as the client's encoding.
const std::string kStartupEnd = std::string("application_name\0ZZulvar\0client_encoding\0UTF8\0\0", 47);

bool ConnectTo(ZPostgres* client, int port, const char* password = "pw") {
  return client->Connect("127.0.0.1", static_cast<uint16_t>(port), "bob", password, "", 5000);
}

}  // namespace

TEST(PgClientTest, StartupFailures) {
  struct Case {
    const char* name;
    std::string script;
    const char* error;
  } cases[] = {
      {"ready before auth", Ready(), "ReadyForQuery before AuthOk"},
      {"server error", Error("no pg_hba.conf entry"), "server: no pg_hba.conf entry"},
      {"unknown auth", Auth(7), "unsupported auth code 7"},
      {"short R", Msg('R', "ab"), "short R message"},
      {"bad length", std::string("R") + U32(2), "bad message length"},
  };
  for (Case& c : cases) {
    ztest::ScriptedPeer peer;
    peer.ExpectUntil(kStartupEnd).Send(c.script).ExpectClose();
    ASSERT_TRUE(peer.Start());
    ZPostgres client;
    EXPECT_FALSE(ConnectTo(&client, peer.Port())) << c.name;
    EXPECT_EQ(Text(client.LastError()), c.error) << c.name;
    EXPECT_TRUE(peer.Finish()) << c.name << ": " << peer.Error();
  }
  std::string many;
  for (int i = 0; i < 600; ++i) many += Msg('S', std::string("a\0b\0", 4));
  ztest::ScriptedPeer peer;
  peer.ExpectUntil(kStartupEnd).Send(Auth(0) + many).ExpectClose();
  ASSERT_TRUE(peer.Start());
  ZPostgres client;
  EXPECT_FALSE(ConnectTo(&client, peer.Port()));
  EXPECT_EQ(Text(client.LastError()), "too many startup messages");
  EXPECT_TRUE(peer.Finish()) << peer.Error();

  ZPostgres refused;
  EXPECT_FALSE(refused.Connect("127.0.0.1", 1, ZString("b\0b", 3), "", "", 5000));
  EXPECT_EQ(Text(refused.LastError()), "invalid user");
}

TEST(PgClientTest, ServerNonceMustExtendTheClientNonce) {
  ztest::ScriptedPeer peer;
  peer.ExpectUntil(kStartupEnd)
      .Send(Auth(10, std::string("SCRAM-SHA-256\0\0", 15)))
      .ExpectUntil("n,,n=,r=")
      .ExpectBytes(32)
      .Send(Auth(11, "r=someoneelse,s=QUJD,i=4096"))
      .ExpectClose();
  ASSERT_TRUE(peer.Start());
  ZPostgres client;
  EXPECT_FALSE(ConnectTo(&client, peer.Port()));
  EXPECT_EQ(Text(client.LastError()), "server nonce mismatch");
  EXPECT_TRUE(peer.Finish()) << peer.Error();
}

TEST(PgClientTest, Md5AnswerAndQueryPaths) {
  std::string row = Msg('T', U16(1) + "a" + std::string(1, '\0') + U32(0) + U16(0) + U32(23) + U16(4) + U32(0) + U16(0));
  ztest::ScriptedPeer peer;
  peer.ExpectUntil(kStartupEnd)
      .Send(Auth(5, "\x01\x02\x03\x04"))
      .ExpectBytes(5 + 36)
      .Send(Auth(0) + Msg('S', std::string("a\0b\0", 4)) + Ready())
      // COPY FROM STDIN: the client refuses with CopyFail and reads on.
      .ExpectUntil(std::string("COPY t FROM STDIN\0", 18))
      .Send(Msg('G', std::string(3, '\0')))
      .ExpectUntil(std::string("supported by this client\0", 25))
      .Send(Error("COPY from stdin failed") + Ready())
      // The same connection runs the next query.
      .ExpectUntil(std::string("SELECT 1\0", 9))
      .Send(row + Msg('D', U16(1) + U32(1) + "1") + Msg('C', std::string("SELECT 1\0", 9)) + Ready())
      // A server that ends the connection in the middle of a row.
      .ExpectUntil(std::string("SELECT 2\0", 9))
      .Send(row + std::string("D") + U32(100) + U16(1))
      .Close();
  ASSERT_TRUE(peer.Start());
  ZPostgres client;
  ASSERT_TRUE(ConnectTo(&client, peer.Port())) << Text(client.LastError());
  EXPECT_EQ(client.Query("COPY t FROM STDIN"), nullptr);
  EXPECT_EQ(Text(client.LastError()), "query: COPY from stdin failed");
  ZSqlResult* result = client.Query("SELECT 1");
  ASSERT_NE(result, nullptr) << Text(client.LastError());
  EXPECT_EQ(result->RowCount(), 1u);
  delete result;
  EXPECT_EQ(client.Query("SELECT 2"), nullptr);
  EXPECT_EQ(Text(client.LastError()), "connection closed");
  EXPECT_FALSE(client.IsConnected());
  EXPECT_TRUE(peer.Finish()) << peer.Error();
  std::string sent = peer.Received();
  size_t p = sent.find(kStartupEnd) + kStartupEnd.size();
  ASSERT_NE(p, std::string::npos);
  EXPECT_EQ(sent.substr(8, p - 8), std::string("user\0bob\0", 9) + kStartupEnd);
  EXPECT_EQ(sent.substr(p, 1), "p");
  EXPECT_EQ(sent.substr(p + 5, 3), "md5");
}

// A connection the server closes while the rows past the caps are counted,
// with no word said (as MariaDB does to a killed session): the set is incomplete and its total unknown, so the
// query fails rather than hand back the rows with a lower bound.
TEST(PgClientTest, AConnectionLostWhileRowsAreCountedFailsTheQuery) {
  std::string rows = Msg('T', U16(1) + "a" + std::string(1, '\0') + U32(0) + U16(0) + U32(23) + U16(4) + U32(0) + U16(0));
  for (int i = 0; i < 12000; ++i) rows += Msg('D', U16(1) + U32(1) + "1");
  ztest::ScriptedPeer peer;
  peer.ExpectUntil(kStartupEnd)
      .Send(Auth(0) + Ready())
      .ExpectUntil(std::string("SELECT a\0", 9))
      .Send(rows)
      .Close();
  ASSERT_TRUE(peer.Start());
  ZPostgres client;
  ASSERT_TRUE(ConnectTo(&client, peer.Port())) << Text(client.LastError());
  EXPECT_EQ(client.Query("SELECT a"), nullptr);
  EXPECT_EQ(Text(client.LastError()),
            "connection lost while the rows past the caps were counted (connection closed): the row total is unknown");
  EXPECT_TRUE(client.CountLost());
  EXPECT_FALSE(client.IsConnected());
  EXPECT_TRUE(peer.Finish()) << peer.Error();
}
