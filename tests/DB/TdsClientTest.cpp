// ZMSSQL against a scripted SQL Server, with the whole conversation checked
// by tshark's own TDS dissector (an independent reading of the bytes).
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/ZScriptedPeer.h"
#include "support/ZTestSupport.h"
#include "ZClasses/DB/SqlServers/ZMssql.h"

using namespace zulvar;

namespace {

std::string Le16(uint16_t v) { return std::string{static_cast<char>(v), static_cast<char>(v >> 8)}; }
std::string Le32(uint32_t v) { return Le16(static_cast<uint16_t>(v)) + Le16(static_cast<uint16_t>(v >> 16)); }
std::string Le64(uint64_t v) { return Le32(static_cast<uint32_t>(v)) + Le32(static_cast<uint32_t>(v >> 32)); }
std::string Ucs2(const std::string& ascii) {
  std::string b;
  for (char c : ascii) b += {c, 0};
  return b;
}
// One reply packet (type 4, end of message).
std::string Reply(const std::string& payload) {
  uint16_t n = static_cast<uint16_t>(payload.size() + 8);
  return std::string{4, 1, static_cast<char>(n >> 8), static_cast<char>(n), 0, 0, 1, 0} + payload;
}
std::string Done(uint16_t status, uint64_t count) { return "\xFD" + Le16(status) + Le16(0xC1) + Le64(count); }
std::string LoginAck() {
  std::string body = std::string(1, '\x01') + Le32(0x74000004) + std::string(1, 7) + Ucs2("SQLfake") + std::string("\x10\x00\x00\x00", 4);
  return "\xAD" + Le16(static_cast<uint16_t>(body.size())) + body;
}
std::string ErrorToken(uint32_t number, const std::string& text) {
  std::string body = Le32(number) + "\x01\x10" + Le16(static_cast<uint16_t>(text.size())) + Ucs2(text) +
                     std::string(1, 4) + Ucs2("fake") + std::string(1, 0) + Le32(1);
  return "\xAA" + Le16(static_cast<uint16_t>(body.size())) + body;
}
std::string Rows() {
  std::string meta = "\x81" + Le16(2) + Le32(0) + Le16(0) + "\x26\x04" + std::string(1, 2) + Ucs2("id") + Le32(0) +
                     Le16(1) + "\xE7" + Le16(40) + std::string(5, '\0') + std::string(1, 4) + Ucs2("name");
  std::string row = "\xD1" + std::string(1, 4) + Le32(7) + Le16(6) + Ucs2("abc");
  return meta + row + Done(0x10, 1);
}
std::string Text(const ZString& s) { return std::string(s.Data(), s.Length()); }

// Splits the client's bytes into its messages (packets up to end of message).
std::vector<std::string> Messages(const std::string& bytes) {
  std::vector<std::string> out;
  std::string current;
  size_t pos = 0;
  while (pos + 8 <= bytes.size()) {
    size_t n = (static_cast<uint8_t>(bytes[pos + 2]) << 8) | static_cast<uint8_t>(bytes[pos + 3]);
    if (n < 8 || pos + n > bytes.size()) break;
    current += bytes.substr(pos, n);
    bool last = bytes[pos + 1] & 1;
    pos += n;
    if (last) {
      out.push_back(current);
      current.clear();
    }
  }
  return out;
}

// tshark's verbose decode of a conversation: chunks alternate client, server.
std::string Dissect(const std::vector<std::string>& chunks) {
  std::string dir = ztest::MakeTempDir("tds");
  std::string dump;
  char line[32];
  for (size_t i = 0; i < chunks.size(); ++i) {
    dump += (i % 2 == 0) ? "I\n" : "O\n";
    for (size_t at = 0; at < chunks[i].size(); at += 16) {
      snprintf(line, sizeof line, "%06zx", at);
      dump += line;
      for (size_t k = at; k < at + 16 && k < chunks[i].size(); ++k) {
        snprintf(line, sizeof line, " %02x", static_cast<uint8_t>(chunks[i][k]));
        dump += line;
      }
      dump += "\n";
    }
  }
  ztest::WriteFile(dir + "/conv.txt", dump);
  std::string out;
  int rc = ztest::RunCommand("text2pcap -q -D -T 50000,1433 " + dir + "/conv.txt " + dir + "/conv.pcap && tshark -r " +
                                 dir + "/conv.pcap -d tcp.port==1433,tds -V 2>&1",
                             &out);
  ztest::RemoveTree(dir);
  return rc == 0 ? out : "TSHARK FAILED\n" + out;
}

}  // namespace

TEST(TdsClientTest, LoginQueryErrorAndRowsDecodeInTshark) {
  ZByteArray login;
  ASSERT_EQ(TdsBuildLogin7("sa", "Secret9", "master", &login), 1);
  std::string serverReplies[4] = {
      Reply(std::string("\x00\x00\x0B\x00\x06\x01\x00\x11\x00\x01\xFF\x0F\x00\x07\xD0\x00\x00\x02", 18)),
      Reply(LoginAck() + Done(0, 0)),
      Reply(ErrorToken(208, "Invalid object name 'nope'.") + Done(0x02, 0)),
      Reply(Rows()),
  };
  ztest::ScriptedPeer peer;
  peer.ExpectBytes(8 + 23)
      .Send(serverReplies[0])
      .ExpectBytes(8 + static_cast<size_t>(login.Size()))
      .Send(serverReplies[1])
      .ExpectBytes(8 + 22 + 2 * 18)
      .Send(serverReplies[2])
      .ExpectBytes(8 + 22 + 2 * 22)
      .Send(serverReplies[3])
      .ExpectClose();
  ASSERT_TRUE(peer.Start());
  {
    ZMSSQL client;
    ASSERT_TRUE(client.Connect("127.0.0.1", static_cast<uint16_t>(peer.Port()), "sa", "Secret9", "master", 5000))
        << Text(client.LastError());
    EXPECT_EQ(client.PacketId(), 1);  // the login fit into one packet
    ZMssqlResult result;
    EXPECT_FALSE(client.Query("SELECT * FROM nope", &result));
    EXPECT_EQ(Text(client.LastError()), "Invalid object name 'nope'.");
    EXPECT_EQ(client.LastServerErrorNumber(), 208);
    ASSERT_TRUE(client.Query("SELECT id, name FROM t", &result)) << Text(client.LastError());
    EXPECT_EQ(result.ColumnCount(), 2u);
    EXPECT_EQ(result.DoneRowCount(), 1);
    EXPECT_EQ(Text(result.RowAt(0)->Cell(1)), "abc");
  }
  ASSERT_TRUE(peer.Finish()) << peer.Error();

  std::vector<std::string> sent = Messages(peer.Received());
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(static_cast<uint8_t>(sent[2][6]), 1);  // first batch after login: packet id 1
  std::vector<std::string> conversation;
  for (int i = 0; i < 4; ++i) {
    conversation.push_back(sent[i]);
    conversation.push_back(serverReplies[i]);
  }
  std::string decoded = Dissect(conversation);
  ASSERT_EQ(decoded.find("TSHARK FAILED"), std::string::npos) << decoded;
  EXPECT_EQ(decoded.find("Malformed"), std::string::npos) << decoded;
  EXPECT_EQ(decoded.find("Expert Info (Error"), std::string::npos) << decoded;
  EXPECT_EQ(decoded.find("Token - Unknown"), std::string::npos) << decoded;
  for (const char* field : {"TDS7 pre-login message", "TDS7 login", "Username: sa", "Database name: master",
                            "Library name: Zulvar-ZMSSQL", "Query: SELECT * FROM nope",
                            "SQL Error Number: 208", "Token - ColumnMetaData", "Token - Row"}) {
    EXPECT_NE(decoded.find(field), std::string::npos) << field << "\n" << decoded;
  }
  // The second batch carries packet id 2 (ids keep counting over the
  // connection), which tshark takes for a continuation and shows as data.
  // tshark reverses the obfuscation: our password bytes are what it expects.
  EXPECT_NE(decoded.find("Password: Secret9"), std::string::npos) << decoded;
}

TEST(TdsClientTest, EncryptionRequiredAndBadPacketLength) {
  struct Case {
    const char* name;
    std::string reply;
    const char* error;
  } cases[] = {
      {"encrypt on", Reply(std::string("\x01\x00\x06\x00\x01\xFF\x01", 7)), "server requires TLS encryption (not supported)"},
      {"encrypt req", Reply(std::string("\x01\x00\x06\x00\x01\xFF\x03", 7)), "server requires TLS encryption (not supported)"},
      {"empty", Reply(""), "PRELOGIN response empty"},
      {"bad length", std::string("\x04\x01\x00\x05\x00\x00\x01\x00", 8), "PRELOGIN no response"},
  };
  for (Case& c : cases) {
    ztest::ScriptedPeer peer;
    peer.ExpectBytes(8 + 23).Send(c.reply).ExpectClose();
    ASSERT_TRUE(peer.Start());
    ZMSSQL client;
    EXPECT_FALSE(client.Connect("127.0.0.1", static_cast<uint16_t>(peer.Port()), "sa", "x", "", 5000)) << c.name;
    EXPECT_EQ(Text(client.LastError()), c.error) << c.name;
    EXPECT_FALSE(client.IsConnected());
    EXPECT_TRUE(peer.Finish()) << c.name << ": " << peer.Error();
  }
  ZMSSQL client;
  EXPECT_FALSE(client.Connect("127.0.0.1", 1, std::string(4097, 'u').c_str(), "x", "", 5000));
}

// Close ends the connection at once, with the object still alive: the server
// sees the close, a query afterwards fails without a byte sent, and the same
// object logs in afresh elsewhere with its packet numbering started over.
TEST(TdsClientTest, CloseEndsTheConnectionAndTheObjectConnectsAgain) {
  std::string prelogin =
      Reply(std::string("\x00\x00\x0B\x00\x06\x01\x00\x11\x00\x01\xFF\x0F\x00\x07\xD0\x00\x00\x02", 18));
  ZByteArray login;
  ASSERT_EQ(TdsBuildLogin7("sa", "Secret9", "", &login), 1);
  ztest::ScriptedPeer first, second;
  for (ztest::ScriptedPeer* peer : {&first, &second}) {
    peer->ExpectBytes(8 + 23)
        .Send(prelogin)
        .ExpectBytes(8 + static_cast<size_t>(login.Size()))
        .Send(Reply(LoginAck() + Done(0, 0)))
        .ExpectClose();
    ASSERT_TRUE(peer->Start());
  }
  ZMSSQL client;
  ASSERT_TRUE(client.Connect("127.0.0.1", static_cast<uint16_t>(first.Port()), "sa", "Secret9", "", 5000))
      << Text(client.LastError());
  client.Close();
  EXPECT_FALSE(client.IsConnected());
  EXPECT_EQ(client.PacketId(), 0);
  ASSERT_TRUE(first.Finish()) << first.Error();  // closed before the object goes
  ZMssqlResult result;
  EXPECT_FALSE(client.Query("SELECT 1", &result));
  EXPECT_EQ(Text(client.LastError()), "not connected");
  client.Close();  // a second close does nothing

  ASSERT_TRUE(client.Connect("127.0.0.1", static_cast<uint16_t>(second.Port()), "sa", "Secret9", "", 5000))
      << Text(client.LastError());
  client.Close();
  ASSERT_TRUE(second.Finish()) << second.Error();
  std::vector<std::string> once = Messages(first.Received()), again = Messages(second.Received());
  ASSERT_EQ(once.size(), 2u);  // prelogin and login, nothing after the close
  ASSERT_EQ(again.size(), 2u);
  for (size_t i = 0; i < 2; ++i) EXPECT_EQ(once[i].substr(0, 8), again[i].substr(0, 8)) << i;  // same headers, ids
}

// A batch still running at the deadline gets an attention (a header-only
// packet of type 6), and the client reads on to the DONE that acknowledges
// it: cancelled when the server acknowledges at once, the batch's own
// outcome when its whole reply came first, open when no acknowledgement
// comes. tshark decodes the attention the client sent.
TEST(TdsClientTest, AttentionAtTheDeadlineAndItsAcknowledgement) {
  std::string prelogin =
      Reply(std::string("\x00\x00\x0B\x00\x06\x01\x00\x11\x00\x01\xFF\x0F\x00\x07\xD0\x00\x00\x02", 18));
  ZByteArray login;
  ASSERT_EQ(TdsBuildLogin7("sa", "Secret9", "", &login), 1);
  const uint16_t kAttn = 0x20;
  struct Case {
    const char* name;
    std::string afterAttention;  // the server's replies once the attention is in
    bool ok;
    ZStatementStop stop;
    const char* error;
  } cases[] = {
      {"acknowledged", Reply(Done(kAttn, 0)), false, ZStatementStop::kCancelled,
       "deadline of 400 ms passed: cancelled, the server acknowledged the attention"},
      {"finished first", Reply(Rows()) + Reply(Done(kAttn, 0)), true, ZStatementStop::kFinished, ""},
      {"never acknowledged", "", false, ZStatementStop::kUnknown,
       "deadline of 400 ms passed: the server did not acknowledge the attention and may still complete the batch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ztest::ScriptedPeer peer;
    peer.ExpectBytes(8 + 23)
        .Send(prelogin)
        .ExpectBytes(8 + static_cast<size_t>(login.Size()))
        .Send(Reply(LoginAck() + Done(0, 0)))
        .ExpectBytes(8 + 22 + 2 * 22)
        .ExpectBytes(8);
    if (!c.afterAttention.empty()) peer.Send(c.afterAttention);
    peer.ExpectClose();
    ASSERT_TRUE(peer.Start());
    {
      ZMSSQL client;
      ASSERT_TRUE(client.Connect("127.0.0.1", static_cast<uint16_t>(peer.Port()), "sa", "Secret9", "", 400))
          << Text(client.LastError());
      ZMssqlResult result;
      EXPECT_EQ(client.Query("SELECT id, name FROM t", &result), c.ok) << Text(client.LastError());
      EXPECT_EQ(client.DeadlineStop(), c.stop);
      if (c.ok) {
        EXPECT_EQ(Text(result.RowAt(0)->Cell(1)), "abc");
      } else {
        EXPECT_EQ(Text(client.LastError()), c.error);
      }
      EXPECT_FALSE(client.IsConnected());
    }
    ASSERT_TRUE(peer.Finish()) << peer.Error();
    std::vector<std::string> sent = Messages(peer.Received());
    ASSERT_EQ(sent.size(), 4u);
    // Type 6, end of message, length 8, no payload; the id follows the batch's.
    EXPECT_EQ(sent[3], std::string("\x06\x01\x00\x08\x00\x00\x02\x00", 8));
    std::string decoded = Dissect({sent[2], "", sent[3], c.afterAttention});
    EXPECT_NE(decoded.find("Type: Attention (6)"), std::string::npos) << decoded;
    EXPECT_EQ(decoded.find("Malformed"), std::string::npos) << decoded;
  }
}
