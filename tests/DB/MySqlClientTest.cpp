// ZMySQL against scripted servers: the paths a real MariaDB does not take
// (caching_sha2 fast and full authentication, LOCAL INFILE requests, endless
// auth switches, broken multi-packet framing, a statement's outcome after a
// KILL QUERY at the deadline).
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/ZPeerProcess.h"
#include "support/ZMySqlScript.h"
#include "support/ZScriptedPeer.h"
#include "support/ZTestSupport.h"
#include "ZClasses/DB/SqlServers/ZMySQL.h"
#include "ZClasses/DB/ZResultCaps.h"

using namespace zulvar;

namespace {

constexpr auto& Packet = ztest::MySqlPacket;
inline std::string Greeting(const std::string& plugin) { return ztest::MySqlGreeting(plugin); }
const std::string& kOk = ztest::kMySqlOk;
const std::string& kNoIdentity = ztest::kMySqlNoIdentity;
constexpr auto& ResultSet = ztest::MySqlResultSet;

std::string Text(const ZString& s) { return std::string(s.Data(), s.Length()); }

// timeoutMs bounds the whole exchange from the connect on; the scripted peer
// bounds each of its own waits, so a test that must not depend on the
// machine's speed can give a bound no load reaches.
bool ConnectTo(ZMySQL* client, int port, const char* password = "pw", int timeoutMs = 5000) {
  return client->Connect("127.0.0.1", static_cast<uint16_t>(port), "u", password, "", timeoutMs);
}

}  // namespace

TEST(MySqlClientTest, CachingSha2FastPathConnects) {
  ztest::ScriptedPeer peer;
  peer.Send(Greeting("caching_sha2_password"))
      .ExpectUntil(std::string("caching_sha2_password") + '\0')
      .Send(Packet(2, "\x01\x03"))
      .Send(Packet(3, kOk))
      .ExpectUntil(std::string("\x01\x00\x00\x00\x01", 5))  // COM_QUIT
      .Close();
  ASSERT_TRUE(peer.Start());
  {
    ZMySQL client;
    ASSERT_TRUE(ConnectTo(&client, peer.Port())) << Text(client.LastError());
    EXPECT_EQ(client.ServerVersionNumber(), 80034);
  }
  EXPECT_TRUE(peer.Finish()) << peer.Error();
  // The answer: a 32-byte SHA-256 scramble after the user name.
  std::string sent = peer.Received();
  size_t user = sent.find(std::string("u\0", 2), 4 + 32);
  ASSERT_NE(user, std::string::npos);
  EXPECT_EQ(static_cast<uint8_t>(sent[user + 2]), 32);
}

TEST(MySqlClientTest, AuthFailuresGiveTheirTexts) {
  struct Case {
    const char* name;
    std::string greetingPlugin;
    std::string reply;
    const char* error;
  } cases[] = {
      {"full auth", "caching_sha2_password", Packet(2, "\x01\x04"),
       "caching_sha2_password full-auth required (TLS/RSA not impl); use TLS sidecar to prime cache, or ALTER USER "
       "... mysql_native_password"},
      {"ed25519 switch", "mysql_native_password", Packet(2, std::string("\xfe" "client_ed25519\0", 16) + std::string(32, 'x')),
       "unsupported auth plugin: client_ed25519"},
      {"short salt", "mysql_native_password", Packet(2, std::string("\xfe" "mysql_native_password\0", 23) + "short"),
       "auth-switch salt too short"},
      {"switch without NUL", "mysql_native_password", Packet(2, "\xfe" "mysql"), "bad auth-switch"},
      {"err", "mysql_native_password", Packet(2, std::string("\xff\x15\x04#28000Access denied", 22)), "Access denied"},
      {"empty", "mysql_native_password", Packet(2, ""), "empty auth reply"},
      {"odd", "mysql_native_password", Packet(2, "\x07"), "unexpected handshake reply"},
  };
  for (Case& c : cases) {
    ztest::ScriptedPeer peer;
    peer.Send(Greeting(c.greetingPlugin)).ExpectUntil(c.greetingPlugin + '\0').Send(c.reply).ExpectClose();
    ASSERT_TRUE(peer.Start());
    ZMySQL client;
    EXPECT_FALSE(ConnectTo(&client, peer.Port())) << c.name;
    EXPECT_EQ(Text(client.LastError()), c.error) << c.name;
    EXPECT_FALSE(client.IsConnected());
    client.Close();
    EXPECT_TRUE(peer.Finish()) << c.name << ": " << peer.Error();
    // No password text ever reaches the error.
    EXPECT_EQ(Text(client.LastError()).find("pw"), std::string::npos);
  }
}

TEST(MySqlClientTest, EightAuthSwitchesEndTheLoop) {
  ztest::ScriptedPeer peer;
  std::string sw = std::string("\xfe" "mysql_native_password\0", 23) + std::string(20, 's') + std::string(1, '\0');
  peer.Send(Greeting("mysql_native_password")).ExpectUntil(std::string("mysql_native_password") + '\0');
  uint8_t seq = 2;
  for (int i = 0; i < 7; ++i) {
    peer.Send(Packet(seq, sw)).ExpectBytes(4 + 20);
    seq = static_cast<uint8_t>(seq + 2);
  }
  peer.Send(Packet(seq, sw)).ExpectClose();
  ASSERT_TRUE(peer.Start());
  ZMySQL client;
  EXPECT_FALSE(ConnectTo(&client, peer.Port()));
  EXPECT_EQ(Text(client.LastError()), "auth flow exceeded max rounds");
  client.Close();
  EXPECT_TRUE(peer.Finish()) << peer.Error();
}

TEST(MySqlClientTest, EmptyPasswordSendsEmptyAuthAndEmptySwitchAnswer) {
  ztest::ScriptedPeer peer;
  std::string sw = std::string("\xfe" "mysql_native_password\0", 23) + std::string(20, 's');
  peer.Send(Greeting("sha256_password"))
      .ExpectUntil(std::string("mysql_native_password") + '\0')  // unknown plugin: native answer
      .Send(Packet(2, sw))
      .Expect(Packet(3, ""))
      .Send(Packet(4, kOk))
      .ExpectBytes(5)
      .Close();
  ASSERT_TRUE(peer.Start());
  {
    ZMySQL client;
    ASSERT_TRUE(ConnectTo(&client, peer.Port(), "")) << Text(client.LastError());
  }
  EXPECT_TRUE(peer.Finish()) << peer.Error();
  std::string sent = peer.Received();
  EXPECT_EQ(sent.substr(4 + 32, 3), std::string("u\0\0", 3));  // user, zero-length auth
}

TEST(MySqlClientTest, LocalInfileRequestIsRefusedWithoutSendingData) {
  ztest::ScriptedPeer peer;
  peer.Send(Greeting("mysql_native_password"))
      .ExpectUntil(std::string("mysql_native_password") + '\0')
      .Send(Packet(2, kOk))
      .ExpectUntil("CONNECTION_ID())")
      .Send(kNoIdentity)
      .ExpectUntil("LOAD DATA LOCAL INFILE '/etc/hostname' INTO TABLE t")
      .Send(Packet(1, "\xfb/etc/hostname"))
      .ExpectClose();
  ASSERT_TRUE(peer.Start());
  ZMySQL client;
  ASSERT_TRUE(ConnectTo(&client, peer.Port())) << Text(client.LastError());
  ZMySQLResult result;
  EXPECT_FALSE(client.Query("LOAD DATA LOCAL INFILE '/etc/hostname' INTO TABLE t", &result));
  EXPECT_EQ(Text(client.LastError()), "unexpected LOCAL INFILE request");
  EXPECT_FALSE(client.IsConnected());
  EXPECT_TRUE(peer.Finish()) << peer.Error();
  // Nothing followed the query: not the file, not even COM_QUIT.
  std::string sent = peer.Received();
  EXPECT_EQ(sent.substr(sent.size() - 12), "INTO TABLE t");
}

TEST(MySqlClientTest, MultiPacketSequenceMismatchClosesTheConnection) {
  ztest::ScriptedPeer peer;
  std::string full(0xFFFFFF, 'r');
  peer.Send(Greeting("mysql_native_password"))
      .ExpectUntil(std::string("mysql_native_password") + '\0')
      .Send(Packet(2, kOk))
      .ExpectUntil("CONNECTION_ID())")
      .Send(kNoIdentity)
      .ExpectUntil("SELECT 1")
      .Send(Packet(1, full) + Packet(5, "tail"))
      .ExpectClose();
  ASSERT_TRUE(peer.Start());
  ZMySQL client;
  ASSERT_TRUE(ConnectTo(&client, peer.Port()));
  EXPECT_FALSE(client.Query("SELECT 1", nullptr));
  EXPECT_EQ(Text(client.LastError()), "multi-packet sequence mismatch");
  EXPECT_FALSE(client.IsConnected());
  EXPECT_TRUE(peer.Finish()) << peer.Error();
}

TEST(MySqlClientTest, QueryRefusalsAndWritePacketSplits) {
  ZMySQL closed;
  EXPECT_FALSE(closed.Query("SELECT 1", nullptr));
  EXPECT_EQ(Text(closed.LastError()), "not connected");
  EXPECT_FALSE(closed.Ping());

  // A payload of exactly 0xFFFFFF bytes: one full packet and an empty one.
  ztest::ScriptedPeer peer;
  std::string query = "\x03" + std::string(0xFFFFFE, 'x');
  peer.Send(Greeting("mysql_native_password"))
      .ExpectUntil(std::string("mysql_native_password") + '\0')
      .Send(Packet(2, kOk))
      .ExpectUntil("CONNECTION_ID())")
      .Send(kNoIdentity)
      .Expect(Packet(0, query.substr(0, 0xFFFFFF)) + Packet(1, ""))
      .Send(Packet(1, std::string("\xff\x7a\x04#42S02no such table", 21)))
      .ExpectUntil(std::string("\x01\x00\x00\x00\x0e", 5))  // the same connection still pings
      .Send(Packet(1, kOk))
      .ExpectBytes(5)
      .Close();
  ASSERT_TRUE(peer.Start());
  {
    ZMySQL client;
    // 16 MiB through a scripted peer that compares every byte: under the
    // sanitizers on a loaded machine that alone can pass 5 s, so the deadline
    // here is one no machine reaches (the test is of the split, not the clock).
    ASSERT_TRUE(ConnectTo(&client, peer.Port(), "pw", 600000));
    ZMySQLResult result;
    EXPECT_FALSE(client.Query(query.substr(1).c_str(), &result));
    EXPECT_TRUE(result.IsError());
    EXPECT_EQ(result.ErrorCode(), 1146);
    EXPECT_EQ(client.LastServerErrorCode(), 1146);
    EXPECT_TRUE(client.IsConnected());
    EXPECT_TRUE(client.Ping()) << Text(client.LastError());
  }
  EXPECT_TRUE(peer.Finish()) << peer.Error();
}

// Every refusal names its reason: an ERR without a message still gives its
// code, a reply of no known kind and a greeting too short for its fields say
// so, never an empty text.
TEST(MySqlClientTest, RefusalsWithoutServerTextStillSayWhy) {
  struct Case {
    const char* name;
    bool greetingOnly;  // the greeting itself is the reply under test
    std::string reply;
    std::string error;
  } cases[] = {
      {"ERR with state, no message", false, std::string("\xff\x7a\x04#42S02", 9), "server error 1146"},
      {"ERR with code only", false, std::string("\xff\x15\x04", 3), "server error 1045"},
      {"long 0xFE packet", false, "\xfe" + std::string(12, 'z'), "unexpected reply packet"},
      {"short greeting", true, "\x0a" "5.7" + std::string(1, '\0') + "abc", "bad initial handshake packet"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ztest::ScriptedPeer peer;
    if (c.greetingOnly) {
      peer.Send(Packet(0, c.reply)).ExpectClose();
    } else {
      peer.Send(Greeting("mysql_native_password"))
          .ExpectUntil(std::string("mysql_native_password") + '\0')
          .Send(Packet(2, kOk))
          .ExpectUntil("CONNECTION_ID())")
          .Send(kNoIdentity)
          .ExpectUntil("SELECT 1")
          .Send(Packet(1, c.reply))
          .ExpectClose();
    }
    ASSERT_TRUE(peer.Start());
    {
      ZMySQL client;
      bool connected = ConnectTo(&client, peer.Port());
      if (c.greetingOnly) {
        EXPECT_FALSE(connected);
      } else {
        ASSERT_TRUE(connected);
        ZMySQLResult result;
        EXPECT_FALSE(client.Query("SELECT 1", &result));
      }
      EXPECT_EQ(Text(client.LastError()), c.error);
    }
    EXPECT_TRUE(peer.Finish()) << peer.Error();
  }
}

// At the deadline a second login makes sure it sees the session's statement
// on the same server, sends KILL QUERY with the session's id, then the first
// session's answer is read for a bounded moment: the statement's own OK when
// the server finished first, the server's interruption, a rollback the
// second session sees, or nothing. The peer releases each statement only
// once the KILL QUERY naming its session arrives, and checks both logins'
// scrambles.
TEST(MySqlClientTest, AKillQueryAtTheDeadlineReportsWhatTheServerDid) {
  ztest::TempDir dir("mykill");
  const std::string log = dir.File("log");
  ztest::PeerProcess peer;
  ASSERT_TRUE(peer.Start({ztest::Python(), ztest::PeerScript("mysql_kill_peer.py"), "--log", log})) << peer.Error();
  struct Case {
    const char* sql;
    bool answered;
    ZStatementStop stop;
    const char* error;
  } cases[] = {
      {"UPDATE t SET v = v + 1 -- finished", true, ZStatementStop::kFinished, ""},
      {"UPDATE t SET v = v + 1 -- interrupted", false, ZStatementStop::kCancelled,
       "deadline of 500 ms passed: cancelled, the server confirmed: Query execution was interrupted"},
      {"UPDATE t SET v = v + 1 -- rolledback", false, ZStatementStop::kCancelled,
       "deadline of 500 ms passed: cancelled, the server confirmed: the statement is being rolled back (process list "
       "state Rollback)"},
      {"UPDATE t SET v = v + 1 -- silent", false, ZStatementStop::kUnknown,
       "deadline of 500 ms passed: the server did not confirm the stop and may still complete the statement"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    ZMySQL client;
    ASSERT_TRUE(ConnectTo(&client, peer.Port(), "pw", 500)) << Text(client.LastError());
    ZMySQLResult r;
    EXPECT_EQ(client.Query(ZString(c.sql), &r), c.answered) << Text(client.LastError());
    EXPECT_EQ(client.DeadlineStop(), c.stop);
    if (c.answered) {
      EXPECT_EQ(r.AffectedRows(), 1u);
    } else {
      EXPECT_EQ(Text(client.LastError()), c.error);
    }
  }
  EXPECT_EQ(peer.Stop(), 0);
  std::string said = ztest::ReadFile(log);
  for (const char* line : {"kill 41\n", "kill 43\n", "kill 45\n", "kill 47\n"}) {
    EXPECT_NE(said.find(line), std::string::npos) << said;
  }
}

size_t Occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// A server that goes on sending rows after the KILL QUERY is asked to stop
// once; after the moment for its answer the request ends whatever it sends,
// with the rows it holds (bounded by the caps) and a lower-bound total.
TEST(MySqlClientTest, AServerThatStreamsOnPastTheKillIsAskedOnceAndLeft) {
  ztest::TempDir dir("mystream");
  const std::string log = dir.File("log");
  ztest::PeerProcess peer;
  ASSERT_TRUE(peer.Start({ztest::Python(), ztest::PeerScript("mysql_kill_peer.py"), "--log", log})) << peer.Error();
  constexpr int kDeadlineMs = 500;
  auto start = std::chrono::steady_clock::now();
  {
    ZMySQL client;
    ASSERT_TRUE(ConnectTo(&client, peer.Port(), "pw", kDeadlineMs)) << Text(client.LastError());
    ZMySQLResult r;
    EXPECT_TRUE(client.Query("SELECT c FROM endless", &r)) << Text(client.LastError());
    EXPECT_EQ(client.DeadlineStop(), ZStatementStop::kUnknown);
    EXPECT_EQ(Text(client.LastError()),
              "deadline of 500 ms passed: the server did not confirm the stop and may still complete the statement");
    EXPECT_TRUE(r.Truncated());
    EXPECT_FALSE(r.RowTotalExact());
    EXPECT_GT(r.RowCount(), 0u);
    EXPECT_LE(r.RowCount(), kResultMaxRows);
    EXPECT_FALSE(client.IsConnected());
  }
  // The deadline, the second login and its kill, the moment for the answer
  // and one last look are each bounded by their own time (about 4.5 s in
  // all), while the server would send for ever: the request has ended. The
  // bound is loose on purpose, so a busy machine's scheduling cannot fail it.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  EXPECT_LT(ms, 10 * (kDeadlineMs + kStatementStopGraceMs + 2 * 1000));
  EXPECT_EQ(peer.Stop(), 0);
  std::string said = ztest::ReadFile(log);
  EXPECT_EQ(Occurrences(said, "kill "), 1u) << said;
  EXPECT_EQ(Occurrences(said, "kill 41\n"), 1u) << said;
}

// The list of a statement's warnings is asked once its answer is complete,
// on the same session and without the identity question again. A server
// that refuses the list leaves the count; one that sends more than asked, or
// texts of any bytes, gives at most the lines asked for, each one bounded
// line; one that never answers is left at the deadline. The statement's
// answer, its end and its last error stand.
TEST(MySqlClientTest, WarningsAreAskedOnceTheAnswerIsComplete) {
  const std::string quit("\x01\x00\x00\x00\x01", 5);
  std::vector<std::vector<std::string>> many = {{"Warning", "1265", "a\nb" + std::string(3000, 'x')}};
  for (int i = 1; i <= 100; ++i) many.push_back({"Note", std::to_string(i), "n" + std::to_string(i)});
  ztest::ScriptedPeer peer;
  peer.Send(Greeting("mysql_native_password"))
      .ExpectUntil(std::string("mysql_native_password") + '\0')
      .Send(Packet(2, kOk))
      .ExpectUntil("INSERT INTO t VALUES (1)")
      // One row, in a transaction, three warnings.
      .Send(kNoIdentity + Packet(1, std::string("\x00\x01\x00\x03\x00\x03\x00", 7)))
      .Expect(Packet(0, std::string("\x03") + ZMySQL::kWarningsSql))
      .Send(Packet(1, std::string("\xff\x28\x04#42000no such thing", 20)))
      .ExpectUntil(quit)
      .Accept()
      .Send(Greeting("mysql_native_password"))
      .ExpectUntil(std::string("mysql_native_password") + '\0')
      .Send(Packet(2, kOk))
      .ExpectUntil("SELECT 1/0")
      .Send(kNoIdentity + ResultSet({"q"}, {{"x"}}, std::string("\xfe\x02\x00\x02\x00", 5)))
      .Expect(Packet(0, std::string("\x03") + ZMySQL::kWarningsSql))
      .Send(ResultSet({"Level", "Code", "Message"}, many, std::string("\xfe\x00\x00\x02\x00", 5)))
      .ExpectUntil(quit)
      .Accept()
      .Send(Greeting("mysql_native_password"))
      .ExpectUntil(std::string("mysql_native_password") + '\0')
      .Send(Packet(2, kOk))
      .ExpectUntil("UPDATE t SET v = 1")
      .Send(kNoIdentity + Packet(1, std::string("\x00\x01\x00\x02\x00\x01\x00", 7)))
      .Expect(Packet(0, std::string("\x03") + ZMySQL::kWarningsSql))
      // No answer: the request's deadline ends the wait.
      .ExpectClose();
  ASSERT_TRUE(peer.Start());
  {
    ZMySQL client;
    ASSERT_TRUE(ConnectTo(&client, peer.Port())) << Text(client.LastError());
    ZMySQLResult r;
    ASSERT_TRUE(client.Query("INSERT INTO t VALUES (1)", &r)) << Text(client.LastError());
    EXPECT_EQ(r.AffectedRows(), 1u);
    EXPECT_EQ(client.WarningCount(), 3u);
    EXPECT_EQ(client.HeldWarnings(), 0u);
    EXPECT_TRUE(client.TransactionOpen());
    EXPECT_EQ(client.LastServerErrorCode(), 0);
    EXPECT_EQ(Text(client.LastError()), "");
    EXPECT_TRUE(client.IsConnected());
  }
  {
    ZMySQL client;
    ASSERT_TRUE(ConnectTo(&client, peer.Port())) << Text(client.LastError());
    ZMySQLResult r;
    ASSERT_TRUE(client.Query("SELECT 1/0", &r)) << Text(client.LastError());
    EXPECT_EQ(Text(r.RowAt(0)->Cell(0)), "x");
    EXPECT_EQ(client.WarningCount(), 2u);
    EXPECT_FALSE(client.TransactionOpen());
    ASSERT_EQ(client.HeldWarnings(), 100u);
    EXPECT_EQ(Text(client.Warnings()[0]), "Warning 1265: a b" + std::string(1024 - 17, 'x'));
    EXPECT_EQ(Text(client.Warnings()[99]), "Note 99: n99");
  }
  {
    // The list is never what the deadline stops: the statement's answer
    // stands, and no second session is asked to kill anything.
    ZMySQL client;
    ASSERT_TRUE(ConnectTo(&client, peer.Port(), "pw", 1500)) << Text(client.LastError());
    ZMySQLResult r;
    ASSERT_TRUE(client.Query("UPDATE t SET v = 1", &r)) << Text(client.LastError());
    EXPECT_EQ(r.AffectedRows(), 1u);
    EXPECT_EQ(client.WarningCount(), 1u);
    EXPECT_EQ(client.HeldWarnings(), 0u);
    EXPECT_EQ(client.DeadlineStop(), ZStatementStop::kNone);
    EXPECT_FALSE(client.IsConnected());
  }
  EXPECT_TRUE(peer.Finish()) << peer.Error();
  EXPECT_EQ(Occurrences(peer.Received(), "@@server_id"), 3u);
}

// Behind a balancer the second login may reach another server, where the
// same id is another session: the client asks nothing and says the server
// may still complete the statement.
TEST(MySqlClientTest, NoKillWhenTheSecondSessionSeesAnotherServer) {
  ztest::TempDir dir("myother");
  const std::string log = dir.File("log");
  ztest::PeerProcess peer;
  ASSERT_TRUE(peer.Start({ztest::Python(), ztest::PeerScript("mysql_kill_peer.py"), "--log", log, "--other-server"}))
      << peer.Error();
  {
    ZMySQL client;
    ASSERT_TRUE(ConnectTo(&client, peer.Port(), "pw", 500)) << Text(client.LastError());
    ZMySQLResult r;
    EXPECT_FALSE(client.Query("UPDATE t SET v = v + 1 -- interrupted", &r));
    EXPECT_EQ(client.DeadlineStop(), ZStatementStop::kNotAsked);
    EXPECT_EQ(Text(client.LastError()),
              "deadline of 500 ms passed: no stop was asked, as a second session could not see this statement running "
              "on the same server; the server may still complete the statement");
  }
  EXPECT_EQ(peer.Stop(), 0);
  std::string said = ztest::ReadFile(log);
  EXPECT_NE(said.find("look 41 by port\n"), std::string::npos) << said;
  EXPECT_EQ(said.find("kill "), std::string::npos) << said;
}

// The look finds the session by the client port the server showed it in
// the identity's answer, whatever the address before it (an IPv6 one has
// colons of its own); a server that showed no port (a local socket's
// "localhost", a NULL, a value past any port, no such column) is looked at
// by the session's login, as before.
TEST(MySqlClientTest, TheLookGoesByTheClientPortTheServerShowed) {
  const struct {
    const char* shown;
    const char* way;
  } cases[] = {
      {"127.0.0.1:{port}", "port"}, {"::ffff:10.1.2.3:{port}", "port"}, {"localhost", "login"},
      {"NULL", "login"},            {"db.example:99999", "login"},      {"none", "login"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    ztest::TempDir dir("mylook");
    const std::string log = dir.File("log");
    ztest::PeerProcess peer;
    ASSERT_TRUE(peer.Start({ztest::Python(), ztest::PeerScript("mysql_kill_peer.py"), "--log", log, "--shown-host",
                            c.shown}))
        << peer.Error();
    {
      ZMySQL client;
      ASSERT_TRUE(ConnectTo(&client, peer.Port(), "pw", 300)) << Text(client.LastError());
      ZMySQLResult r;
      EXPECT_FALSE(client.Query("UPDATE t SET v = v + 1 -- interrupted", &r));
      EXPECT_EQ(client.DeadlineStop(), ZStatementStop::kCancelled) << Text(client.LastError());
    }
    EXPECT_EQ(peer.Stop(), 0);
    std::string said = ztest::ReadFile(log);
    EXPECT_NE(said.find(std::string("look 41 by ") + c.way + "\n"), std::string::npos) << said;
    EXPECT_NE(said.find("kill 41\n"), std::string::npos) << said;
  }
}
