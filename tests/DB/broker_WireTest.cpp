// The broker clients' framing against scripted peers: the edge cases a real
// server rarely shows (frame-size negotiation, heartbeats, oversized and
// broken frames, xid and correlation mismatches, line-protocol limits), and
// our frames decoded by tshark's amqp and kafka dissectors.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "ZClasses/DB/Brokers/ZAMQP.h"
#include "ZClasses/DB/Brokers/ZKafka.h"
#include "ZClasses/DB/Brokers/ZNATS.h"
#include "ZClasses/DB/Brokers/ZNSQ.h"
#include "ZClasses/DB/Brokers/ZZooKeeper.h"
#include "support/ZAmqpScript.h"
#include "support/ZScriptedPeer.h"
#include "support/ZTestSupport.h"

using namespace zulvar;

namespace {

// Goes by the stated length rather than stopping at a NUL, because the frames and payloads
// compared in these tests carry zero bytes. The overload below does the same for byte arrays.
std::string Str(const ZString& s) { return std::string(s.Data(), s.Length()); }
std::string Str(const ZByteArray& b) { return std::string(reinterpret_cast<const char*>(b.Data()), b.Size()); }

std::string U16(unsigned v) { return ztest::AmqpU16(v); }
std::string U32(uint32_t v) { return ztest::AmqpU32(v); }
std::string U64(uint64_t v) { return ztest::AmqpU64(v); }
std::string Short(const std::string& s) { return ztest::AmqpShort(s); }
using ztest::AmqpFrame;
std::string Method(int channel, int cls, int method, const std::string& args) {
  return ztest::AmqpMethod(channel, cls, method, args);
}
// Type 8 on channel 0 with no payload: seven header bytes and the end byte, so exactly 8 bytes on
// the wire. The heartbeat test relies on that size when it counts the echoes.
const std::string kHeartbeat = AmqpFrame(8, 0, "");

std::string Tune(uint32_t frameMax) { return ztest::AmqpTune(frameMax); }

// The server's side of a login, up to the open channel.
void ScriptLogin(ztest::ScriptedPeer* peer, const std::string& tune) {
  ztest::AmqpScriptLogin(peer, ztest::AmqpStart(""), tune);
}

// The user name and password here are the ones PublishFramesAndClose and the refused login send on
// the wire; RefusedLoginAndHeartbeats checks their exact bytes, so changing either means changing
// the expected PLAIN response and its length of 8.
bool Login(ZAMQP* client, int port) {
  ZString pw("pw");
  return client->Connect(ZString("127.0.0.1"), port, ZString("user"), pw, ZString("/"), 5000);
}

// A Basic.Deliver with delivery tag 9, not redelivered, from the exchange with the empty name.
// DeliveryEdges checks the tag and the routing key after the whole message has been read.
std::string Deliver(const std::string& routingKey) {
  return Method(1, 60, 60, Short("ctag") + U64(9) + std::string(1, '\0') + Short("") + Short(routingKey));
}
// Class 60, weight 0, the announced body size and no property flags. The size is free to disagree
// with the body frames that follow, which is how the tests provoke overflow and oversize errors.
std::string ContentHeader(uint64_t size) { return AmqpFrame(2, 1, U16(60) + U16(0) + U64(size) + U16(0)); }

// The search resumes one byte after each hit, so overlapping hits would count separately. The
// needles used here, a heartbeat frame and a NOP line, cannot overlap themselves, so the result is
// the number of frames sent.
size_t Count(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) n++;
  return n;
}

// The loop variable is unsigned so that bytes from 0x80 up give a table index of 8 to 15 and not a
// negative one: 0xCE becomes "ce".
std::string HexOf(const std::string& s) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// tshark's verdict on a client stream: decoded method lines and "errors=N".
std::string TsharkDecode(int port, const char* dissector, const std::string& stream) {
  // The stream goes through a file in a directory of its own, removed before returning. The
  // command's exit status is not looked at; callers search the returned text for "errors=0", so a
  // run that printed nothing fails there, with the output shown in the message.
  std::string dir = ztest::MakeTempDir("tshark");
  ztest::WriteFile(dir + "/stream.hex", HexOf(stream));
  std::string out;
  ztest::RunCommand(ztest::Python() + " " + ztest::ShellQuote(ztest::SourceDir() + "/tests/DB/peers/tshark_decode.py") +
                        " " + std::to_string(port) + " " + dissector + " " + ztest::ShellQuote(dir + "/stream.hex"),
                    &out);
  ztest::RemoveTree(dir);
  return out;
}

// The frames of taking one message, encoded by pika (python3-pika), so the
// script's bytes and ours are checked against an encoder of its own.
std::map<std::string, std::string> PikaFrames() {
  // pika keeps its classes of the protocol's methods in the module that
  // defines BasicProperties.
  static const char kScript[] =
      "import sys, pika\n"
      "from pika import frame\n"
      "amqp=sys.modules[pika.BasicProperties.__module__]\n"
      "f={'tuneOk':frame.Method(0,amqp.Connection.TuneOk(2047,131072,0)),\n"
      "   'open':frame.Method(0,amqp.Connection.Open('/')),\n"
      "   'qos':frame.Method(1,amqp.Basic.Qos(0,0,False)),\n"
      "   'get':frame.Method(1,amqp.Basic.Get(queue='q',no_ack=False)),\n"
      "   'ack':frame.Method(1,amqp.Basic.Ack(delivery_tag=9,multiple=False)),\n"
      "   'close':frame.Method(1,amqp.Channel.Close(200,'Goodbye',0,0)),\n"
      "   'closeOk':frame.Method(1,amqp.Channel.CloseOk()),\n"
      "   'notFound':frame.Method(1,amqp.Channel.Close(404,'NOT_FOUND',60,70)),\n"
      "   'unknownTag':frame.Method(1,amqp.Channel.Close(406,'PRECONDITION_FAILED',60,80)),\n"
      "   'forced':frame.Method(0,amqp.Connection.Close(320,'CONNECTION_FORCED - closed via management plugin',0,0)),\n"
      "   'getOk':frame.Method(1,amqp.Basic.GetOk(delivery_tag=9,redelivered=True,exchange='ex',\n"
      "                                            routing_key='rk',message_count=4)),\n"
      "   'getEmpty':frame.Method(1,amqp.Basic.GetEmpty()),\n"
      "   'header':frame.Header(1,5,amqp.BasicProperties(content_type='text/plain')),\n"
      "   'he':frame.Body(1,b'he'),'llo':frame.Body(1,b'llo')}\n"
      "for k,v in f.items(): print(k,v.marshal().hex())\n";
  // The script prints one line per frame, its name, a space and the marshalled bytes in hex. If
  // Python or pika is not available the map comes back without its entries, which is why callers
  // first assert that it holds 15 frames.
  std::string out;
  ztest::RunCommand(ztest::Python() + " -c " + ztest::ShellQuote(kScript), &out);
  std::map<std::string, std::string> frames;
  size_t at = 0;
  while (at < out.size()) {
    size_t end = out.find('\n', at);
    // A last line without a newline still counts: its end becomes the end of the output, and the
    // following step to end + 1 finishes the loop.
    if (end == std::string::npos) end = out.size();
    std::string line = out.substr(at, end - at);
    at = end + 1;
    size_t space = line.find(' ');
    if (space == std::string::npos) continue;
    std::string bytes;
    // Two hex digits make one byte, starting after the space. The bound i + 1 keeps substr from
    // taking a lone digit at the end. For example "ce" is parsed as 206 and stored as the
    // frame-end byte.
    for (size_t i = space + 1; i + 1 < line.size(); i += 2) {
      bytes += static_cast<char>(std::stoi(line.substr(i, 2), nullptr, 16));
    }
    frames[line.substr(0, space)] = bytes;
  }
  return frames;
}

}  // namespace

// ---- AMQP

TEST(BrokerAmqpWire, FrameMaxNegotiation) {
  // The offer is taken as it is from 4096 up to 1048576. An offer of 0, which in AMQP means no
  // limit, and one of 1048577, a byte past the upper bound, both fall back to 131072, as does a
  // Tune too short to hold its three fields.
  struct Case {
    std::string tune;
    int32_t expected;
  } cases[] = {
      {Tune(4096), 4096},
      {Tune(0), 131072},
      {Tune(1048577), 131072},
      {Tune(1048576), 1048576},
      {Method(0, 10, 30, U16(1) + U16(2)), 131072},  // shorter than 8 bytes
  };
  // Each case gets its own peer and client, because the frame size is settled once per login and
  // could not be negotiated again on the same connection.
  for (const Case& c : cases) {
    ztest::ScriptedPeer peer;
    ScriptLogin(&peer, c.tune);
    ASSERT_TRUE(peer.Start());
    ZAMQP client;
    ASSERT_TRUE(Login(&client, peer.Port())) << Str(client.LastError());
    EXPECT_EQ(client.FrameMax(), c.expected);
    client.Close();
    EXPECT_TRUE(peer.Finish()) << peer.Error();
    // Tune-Ok must tell the broker the same frame size the client then works with. Its fields are
    // channel-max 2047, frame-max and heartbeat 0, which asks for no heartbeats; the frame-max in
    // the middle is the one that varies.
    std::string tuneOk = c.tune.size() > 15 ? Method(0, 10, 31, U16(2047) + U32(static_cast<uint32_t>(c.expected)) + U16(0))
                                            : Method(0, 10, 31, U16(2047) + U32(131072) + U16(0));
    EXPECT_NE(peer.Received().find(tuneOk), std::string::npos);
  }
}

TEST(BrokerAmqpWire, RefusedLoginAndHeartbeats) {
  {
    ztest::ScriptedPeer peer;
    // The length 8 is given explicitly because the protocol header contains NUL bytes, and a plain
    // literal would end after "AMQP". The peer then offers PLAIN, reads up to the frame-end byte
    // 0xCE, which takes in the Start-Ok, and answers with a Connection.Close where a Tune would be
    // due.
    peer.Expect(std::string("AMQP\0\0\x09\x01", 8))
        .Send(Method(0, 10, 10, std::string("\x00\x09", 2) + U32(0) + U32(5) + "PLAIN" + U32(5) + "en_US"))
        .ExpectUntil("\xCE")
        .Send(Method(0, 10, 50, U16(403) + Short("ACCESS_REFUSED") + U16(0) + U16(0)));
    ASSERT_TRUE(peer.Start());
    ZAMQP client;
    EXPECT_FALSE(Login(&client, peer.Port()));
    EXPECT_EQ(Str(client.LastError()), "server closed the connection: 403 ACCESS_REFUSED");
    peer.Finish();
    // Start-Ok carries PLAIN: NUL user NUL password.
    EXPECT_NE(peer.Received().find(U32(8) + std::string("\0user\0pw", 8)), std::string::npos);
  }
  // These two runs sit on either side of the limit on consecutive heartbeats: after 64 the client
  // still goes on to read the next method, and the 65th makes it give up.
  for (int beats : {64, 65}) {
    ztest::ScriptedPeer peer;
    std::string many;
    for (int i = 0; i < beats; i++) many += kHeartbeat;
    // The echoes are awaited by size, 8 bytes for each heartbeat, so 64 of them make 512 bytes.
    // Only then does the script go on, which shows the client answers while it is still waiting
    // for Connection.Start.
    peer.Expect(std::string("AMQP\0\0\x09\x01", 8)).Send(many).ExpectBytes(8 * static_cast<size_t>(beats));
    if (beats == 64) peer.Send(Method(0, 10, 10, U32(0))).ExpectUntil("\xCE");
    peer.Close();
    ASSERT_TRUE(peer.Start());
    ZAMQP client;
    ZString pw("pw");
    // The result is not checked, since neither script completes a login. What matters is the error
    // text after 65 heartbeats and the number of echoes, which is 65 in that run too: the last one
    // is answered before the client stops.
    client.Connect(ZString("127.0.0.1"), peer.Port(), ZString("u"), pw, ZString("/"), 5000);
    if (beats == 65) {
      EXPECT_EQ(Str(client.LastError()), "too many heartbeat frames");
    }
    peer.Finish();
    EXPECT_EQ(Count(peer.Received(), kHeartbeat), static_cast<size_t>(beats)) << "each heartbeat answered";
  }
}

// A broker that announces no publisher confirms: each publish is followed
// by a Basic.Qos round trip, whose Qos-Ok comes after the broker handled it.
TEST(BrokerAmqpWire, PublishFramesAndClose) {
  // Prefetch size 0, prefetch count 0 and the global flag off: a setting without limits, so the
  // request changes nothing for a client that only publishes and serves purely to draw an answer.
  const std::string qos = Method(1, 60, 10, U32(0) + U16(0) + std::string(1, '\0'));
  const std::string qosOk = Method(1, 60, 11, "");
  // A content header announcing size 0 is the whole content. An empty body must not be followed by
  // a body frame, and the script would see the extra bytes where it expects the Qos.
  const std::string empty = Method(1, 60, 40, U16(0) + Short("") + Short("q") + std::string(1, '\0')) +
                            AmqpFrame(2, 1, U16(60) + U16(0) + U64(0) + U16(0));
  // The flag word 0x8000 has its top bit set, which marks the content-type property as present;
  // its short string follows directly. The announced size 4 is the length of "body".
  const std::string full = Method(1, 60, 40, U16(0) + Short("ex") + Short("rk") + std::string(1, '\0')) +
                           AmqpFrame(2, 1, U16(60) + U16(0) + U64(4) + U16(0x8000) + Short("text/plain")) +
                           AmqpFrame(3, 1, "body");
  const std::string close = Method(0, 10, 50, U16(200) + Short("Goodbye") + U16(0) + U16(0));
  ztest::ScriptedPeer peer;
  ScriptLogin(&peer, Tune(131072));
  // The Close is expected straight after the second Qos-Ok. Had the refused third publish put even
  // one frame on the wire, it would arrive here in place of the Close and fail the script.
  peer.Expect(empty + qos).Send(qosOk).Expect(full + qos).Send(qosOk).Expect(close);
  ASSERT_TRUE(peer.Start());
  ZAMQP client;
  ASSERT_TRUE(Login(&client, peer.Port()));
  EXPECT_FALSE(client.ServerConfirms());
  ASSERT_TRUE(client.Publish(ZString(""), ZString("q"), ZString(""), ZString(""))) << Str(client.LastError());
  ASSERT_TRUE(client.Publish(ZString("ex"), ZString("rk"), ZString("body"), ZString("text/plain")));
  // A frame spends 8 bytes on its header and end byte, so with a frame size of 131072 the largest
  // body that fits in one frame is 131064 bytes. This body is one byte longer and is refused
  // rather than split.
  std::string big(131065, 'x');
  EXPECT_FALSE(client.Publish(ZString(""), ZString("q"), ZString(big.c_str()), ZString("")));
  // Taken before Close, so that the test can tell whether the reason for the refused publish
  // survives the closing handshake.
  ZString before = client.LastError();
  client.Close();
  EXPECT_EQ(Str(client.LastError()), Str(before)) << "Close keeps the last error";
  EXPECT_TRUE(peer.Finish()) << peer.Error() << "\nno body frame for an empty body; nothing sent for the refused one";
  const std::string sent = peer.Received();
  // Start-Ok's client properties announce authentication_failure_close.
  const std::string capabilities = Short("authentication_failure_close") + "t\x01";
  // The lengths follow from the nesting: the flag entry is 1 + 28 + 2 = 31 bytes, and the entry
  // around it is 13 for the name, 1 for the type, 4 for the length and those 31, giving 49. Adding
  // another property or capability changes both numbers.
  EXPECT_NE(sent.find(U32(49) + Short("capabilities") + "F" + U32(31) + capabilities), std::string::npos);

  std::string decoded = TsharkDecode(5672, "amqp", sent);
  EXPECT_NE(decoded.find("errors=0"), std::string::npos) << decoded;
  for (const char* m : {"Start-Ok", "Tune-Ok", "Open", "Publish", "Qos", "Close"}) {
    EXPECT_NE(decoded.find(m), std::string::npos) << m << "\n" << decoded;
  }
}

// What the client sends before it next reads leaves in one write: the
// handshake's Tune-Ok with Connection.Open, an unconfirmed publish with its
// Basic.Qos, an ack with the Channel.Close whose Close-Ok says it was
// taken. Written apart, each later part waits for the broker's delayed
// acknowledgement of the first (about 40 ms).
TEST(BrokerAmqpWire, WhatGoesOutBeforeAnAnswerLeavesInOneWrite) {
  std::map<std::string, std::string> f = PikaFrames();
  // Checked before any use, because operator[] on the map would quietly create an empty string for
  // a frame that was not encoded, and the script would then expect nothing at that point.
  ASSERT_EQ(f.size(), 15u) << "pika encodes the frames";
  const std::string publish = Method(1, 60, 40, U16(0) + Short("") + Short("q") + std::string(1, '\0')) +
                              AmqpFrame(2, 1, U16(60) + U16(0) + U64(1) + U16(0)) + AmqpFrame(3, 1, "m");
  ztest::ScriptedPeer peer;
  // Parts that must travel together are joined into one string and matched by ExpectInOneRead,
  // while the rest use the plain Expect. The Get stands alone because it is followed by a wait for
  // its answer. The header announces 5 bytes, delivered as "he" and "llo".
  peer.Expect(std::string("AMQP\0\0\x09\x01", 8))
      .Send(ztest::AmqpStart(""))
      .ExpectUntil("\xCE")  // Start-Ok
      .Send(Tune(131072))
      .ExpectInOneRead(f["tuneOk"] + f["open"])
      .Send(Method(0, 10, 41, Short("")))
      .Expect(Method(1, 20, 10, Short("")))
      .Send(Method(1, 20, 11, U32(0)))
      .ExpectInOneRead(publish + f["qos"])
      .Send(Method(1, 60, 11, ""))
      .Expect(f["get"])
      .Send(f["getOk"] + f["header"] + f["he"] + f["llo"])
      .ExpectInOneRead(f["ack"] + f["close"])
      .Send(f["closeOk"])
      .ExpectClose();
  ASSERT_TRUE(peer.Start());
  ZAMQP client;
  ASSERT_TRUE(Login(&client, peer.Port())) << Str(client.LastError());
  ASSERT_TRUE(client.Publish(ZString(""), ZString("q"), ZString("m"), ZString(""))) << Str(client.LastError());
  ZAMQPMessage m;
  bool empty = true;
  ASSERT_TRUE(client.Get(ZString("q"), &m, &empty)) << Str(client.LastError());
  // The tag comes from the Get-Ok, which carries 9, and must match the 9 pika encoded in the
  // expected ack. Success means the Close-Ok was read, not merely that the ack was written.
  EXPECT_TRUE(client.Ack(m.deliveryTag)) << Str(client.LastError());
  EXPECT_TRUE(peer.Finish()) << peer.Error();
}

// The capabilities of a Connection.Start: a flag found in the nested table
// past values of every size, and anything not understood read as absent.
TEST(BrokerAmqpWire, StartCapabilities) {
  // Puts the length in bytes in front of the entries, as AMQP tables require. Cases that need a
  // wrong length write the U32 by hand instead.
  auto table = [](const std::string& entries) { return U32(static_cast<uint32_t>(entries.size())) + entries; };
  const std::string confirms = Short("publisher_confirms") + "t\x01";
  // The values take 12, 8, 1, 5 and 0 bytes: a long string, a 64-bit integer, a boolean, a decimal
  // and a void. The reader must step over each by its own size; one wrong step and the
  // capabilities entry is no longer found.
  const std::string before = Short("product") + "S" + U32(8) + "RabbitMQ" + Short("n") + "l" + U64(7) +
                             Short("b") + "t\x01" + Short("d") + "D\x02" + U32(5) + Short("v") + "V";
  // In "capabilities cut short" the nested table claims 40 bytes where 21 follow, and in "name
  // past the table" the name claims 32 where 12 follow. That last literal is split in two because
  // a hex escape takes every hex digit after it, and the c of "capabilities" is one.
  struct Case {
    const char* name;
    std::string properties;
    bool announced;
  } cases[] = {
      {"after values of each size", table(before + Short("capabilities") + "F" + table(Short("x") + "s" + U16(1) + confirms)),
       true},
      {"set false", table(Short("capabilities") + "F" + table(Short("publisher_confirms") + "t\x00")), false},
      {"not a boolean", table(Short("capabilities") + "F" + table(Short("publisher_confirms") + "b\x01")), false},
      {"absent", table(Short("capabilities") + "F" + table(Short("basic.nack") + "t\x01")), false},
      {"outside the capabilities", table(confirms), false},
      {"behind a value of unknown size", table(Short("odd") + "?" + Short("capabilities") + "F" + table(confirms)), false},
      {"capabilities cut short", table(Short("capabilities") + "F" + U32(40) + confirms), false},
      {"table longer than the method", U32(400) + Short("capabilities") + "F" + table(confirms), false},
      {"name past the table", table("\x20" "capabilities"), false},
      {"no properties", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The arguments begin with the two version bytes, then the properties, the mechanisms and the
    // locales. With empty properties the mechanisms stand where the table is due: a table of 5
    // bytes whose first name would have length 80, the code of 'P', so no entry can be read.
    std::string args = std::string("\x00\x09", 2) + c.properties + U32(5) + "PLAIN" + U32(5) + "en_US";
    ZByteArray bytes(args.data(), static_cast<int>(args.size()));
    EXPECT_EQ(ZAMQP::StartAnnounces(bytes, "publisher_confirms"), c.announced);
  }
}

// A broker that announces publisher confirms: Confirm.Select once, then
// each publish waits for the confirm of its own delivery tag. A Nack and a
// Channel.Close are refusals; a confirm of another message is doubted.
TEST(BrokerAmqpWire, PublishWaitsForItsConfirm) {
  // The single zero byte is the no-wait flag switched off, so the broker must answer with
  // Select-Ok, and the client can wait for it before publishing.
  const std::string select = Method(1, 85, 10, std::string(1, '\0'));
  const std::string selectOk = Method(1, 85, 11, "");
  auto publish = [](const std::string& rk) {
    return Method(1, 60, 40, U16(0) + Short("") + Short(rk) + std::string(1, '\0')) +
           AmqpFrame(2, 1, U16(60) + U16(0) + U64(1) + U16(0)) + AmqpFrame(3, 1, "m");
  };
  // The tag is followed by one byte for the multiple flag. With it set, the ack covers the given
  // tag and every lower one, so ack(3, true) confirms tag 1.
  auto ack = [](uint64_t tag, bool multiple) { return Method(1, 60, 80, U64(tag) + std::string(1, multiple ? 1 : 0)); };
  // The two last numbers name the method the broker objects to, class 60 and method 40, which is
  // Basic.Publish. The client's error is built from the code and the text only.
  const std::string refused = Method(
      1, 20, 40, U16(403) + Short("ACCESS_REFUSED - access to exchange 'amq.default' in vhost '/' refused") +
                     U16(60) + U16(40));
  // A Nack is a complete answer, so the connection stays usable. After an ack for tag 2 when tag 1
  // is awaited, or one with 4 bytes where 9 are needed, the client can no longer match answers to
  // messages and drops the connection. A channel closed by the broker ends it as well.
  struct Case {
    const char* name;
    std::string firstAnswer;
    bool ok;
    std::string error;
    bool connected;
  } cases[] = {
      {"an ack", ack(1, false), true, "", true},
      {"an ack of every tag up to a later one", ack(3, true), true, "", true},
      {"a nack", Method(1, 60, 120, U64(1) + std::string(1, '\0')), false,
       "the broker refused the message (Basic.Nack)", true},
      {"the channel closed", refused, false,
       "server closed the channel: 403 ACCESS_REFUSED - access to exchange 'amq.default' in vhost '/' refused", false},
      {"an ack of another message", ack(2, false), false, "confirm for another message", false},
      {"an ack cut short", Method(1, 60, 80, U32(1)), false, "short Basic.Ack", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ztest::ScriptedPeer peer;
    ztest::AmqpScriptLogin(&peer, ztest::AmqpStart(ztest::AmqpConfirmsProperties()), Tune(131072));
    peer.Expect(select)
        .Send(selectOk)
        .Expect(publish("a"))
        .Send(c.firstAnswer);
    // The second publish on the channel: no second Select, the next tag.
    if (c.ok) peer.Expect(publish("b")).Send(ack(2, false));
    // The pause holds the socket open after the last answer, so that the check of IsConnected
    // reflects what the client decided and not the peer's own close.
    peer.Sleep(100).Close();
    ASSERT_TRUE(peer.Start());
    ZAMQP client;
    ASSERT_TRUE(Login(&client, peer.Port())) << Str(client.LastError());
    EXPECT_TRUE(client.ServerConfirms());
    EXPECT_EQ(client.Publish(ZString(""), ZString("a"), ZString("m"), ZString("")), c.ok) << Str(client.LastError());
    if (c.ok) {
      // Tag 2 must be awaited here even when the first answer was an ack up to tag 3: the client
      // counts its own publishes and does not take the broker's number over.
      EXPECT_TRUE(client.Publish(ZString(""), ZString("b"), ZString("m"), ZString(""))) << Str(client.LastError());
    } else {
      EXPECT_EQ(Str(client.LastError()), c.error);
    }
    EXPECT_EQ(client.IsConnected(), c.connected);
    // An answer arrived in each of these cases, even if it was a refusal or unusable, so none may
    // be reported as an answer still outstanding.
    EXPECT_FALSE(client.AnswerOverdue());
    client.Close();
    EXPECT_TRUE(peer.Finish()) << peer.Error();
  }
}

TEST(BrokerAmqpWire, DeliveryEdges) {
  // The two size limits differ by what is counted. A payload of 16777217 is itself past 16 MiB;
  // 16777209 is below it, but with the 8 bytes of framing it comes to 16777217. Both cases send
  // only the 7 header bytes, so the refusal must come without waiting for a payload. The last case
  // cuts a 12-byte frame to 11 and puts an X where 0xCE belongs.
  struct Case {
    std::string frames;
    bool ok;
    std::string error;
    std::string body;
  } cases[] = {
      {Deliver("rk") + kHeartbeat + ContentHeader(0), true, "", ""},
      {Deliver("rk") + ContentHeader(5) + AmqpFrame(3, 1, "he") + kHeartbeat + AmqpFrame(3, 1, "llo"), true, "", "hello"},
      {Deliver("rk") + ContentHeader(67108865), false, "body too large", ""},
      {Deliver("rk") + ContentHeader(2) + AmqpFrame(3, 1, "abc"), false, "body overflow", ""},
      {Deliver("rk") + ContentHeader(2) + Method(1, 60, 60, ""), false, "expected body frame", ""},
      {Deliver("rk") + ContentHeader(2) + AmqpFrame(3, 1, ""), false, "expected body frame", ""},
      {Deliver("rk") + Method(1, 60, 60, ""), false, "expected header frame", ""},
      {Method(1, 60, 71, ""), false, "expected Basic.Deliver", ""},
      {std::string("\x01\x00\x01", 3) + U32(16777217), false, "frame too big", ""},
      {std::string("\x01\x00\x01", 3) + U32(16777209), false, "message too large", ""},
      {AmqpFrame(1, 1, U16(60) + U16(60)).substr(0, 11) + "X", false, "bad frame end", ""},
  };
  for (const Case& c : cases) {
    ztest::ScriptedPeer peer;
    ScriptLogin(&peer, Tune(131072));
    // The frames are sent right after the login without any Basic.Consume, since ReceiveOne only
    // reads what comes next. The pause keeps a case that ends early from turning into a closed
    // connection before its error is seen.
    peer.Send(c.frames).Sleep(100);
    ASSERT_TRUE(peer.Start());
    ZAMQP client;
    ASSERT_TRUE(Login(&client, peer.Port()));
    ZAMQPMessage m;
    EXPECT_EQ(client.ReceiveOne(&m, 3000), c.ok) << c.error;
    if (c.ok) {
      EXPECT_EQ(Str(m.body), c.body);
      EXPECT_EQ(Str(m.routingKey), "rk");
      EXPECT_EQ(m.deliveryTag, 9u);
    } else {
      EXPECT_EQ(Str(client.LastError()), c.error);
      // After any of these errors the position in the byte stream or the state of the delivery is
      // unknown, so the client must disconnect instead of reading the next frame from the middle
      // of this one.
      EXPECT_FALSE(client.IsConnected());
    }
    peer.Finish();
  }
}

// Basic.Get takes the first message with acknowledgement required: it is
// acknowledged only once read whole, and the ack is known taken when the
// channel's Close-Ok arrives. Whatever fails before the ack sends none, so
// the broker puts the message back.
TEST(BrokerAmqpWire, GetTakesOneMessageAndAcksOnlyWhatItHolds) {
  std::map<std::string, std::string> f = PikaFrames();
  ASSERT_EQ(f.size(), 15u) << "pika encodes the frames";
  const std::string getOk = f["getOk"];
  // The heartbeat sits between the two body frames, so it has to be answered without disturbing
  // the 5 bytes being collected.
  const std::string content = f["header"] + f["he"] + kHeartbeat + f["llo"];
  // The cut Get-Ok frames are well formed as frames but short inside: a key claiming 5 bytes with
  // 2 present, an exchange claiming 9 with 2 present, a tag of 4 bytes in place of 8. The literal
  // before "ex" is split because its e would otherwise be read as part of the hex escape.
  struct Case {
    const char* name;
    std::string reply;
    bool ok;
    bool empty;
    std::string error;
  } cases[] = {
      {"a message", getOk + content, true, false, ""},
      {"an empty queue", f["getEmpty"], true, true, ""},
      {"no such queue", f["notFound"], false, false, "server closed the channel: 404 NOT_FOUND"},
      {"the connection closed by the broker in the body", getOk + f["header"] + f["he"] + f["forced"], false, false,
       "server closed the connection: 320 CONNECTION_FORCED - closed via management plugin"},
      {"body cut short", getOk + f["header"] + f["he"], false, false, "connection closed"},
      {"no header", getOk + f["he"], false, false, "expected header frame"},
      {"Get-Ok cut before its message count", Method(1, 60, 71, U64(9) + std::string(1, '\1') + Short("ex") + Short("rk")),
       false, false, "short Basic.Get-Ok"},
      {"Get-Ok cut in its routing key", Method(1, 60, 71, U64(9) + std::string(1, '\0') + Short("") + "\x05" "rk"),
       false, false, "short Basic.Get-Ok"},
      {"Get-Ok cut in its exchange", Method(1, 60, 71, U64(9) + std::string(1, '\0') + "\x09" "ex"), false, false,
       "short Basic.Get-Ok"},
      {"Get-Ok cut in its tag", Method(1, 60, 71, U32(9)), false, false, "short Basic.Get-Ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ztest::ScriptedPeer peer;
    ScriptLogin(&peer, Tune(131072));
    // When the reply is a failure or an empty queue, nothing more is expected from the client, so
    // an ack sent by mistake shows up in the check of the received bytes below.
    peer.Expect(f["get"]).Send(c.reply);
    // The heartbeat inside the content is answered first.
    if (c.ok && !c.empty) peer.Expect(kHeartbeat + f["ack"] + f["close"]).Send(f["closeOk"]);
    peer.Sleep(100).Close();
    ASSERT_TRUE(peer.Start());
    ZAMQP client;
    ASSERT_TRUE(Login(&client, peer.Port()));
    ZAMQPMessage m;
    bool empty = false;
    EXPECT_EQ(client.Get(ZString("q"), &m, &empty), c.ok) << Str(client.LastError());
    if (!c.ok) {
      EXPECT_EQ(Str(client.LastError()), c.error);
      // Leaving the connection open would keep the message assigned to this client without an
      // acknowledgement. Dropping it is what lets the broker hand the message out again.
      EXPECT_FALSE(client.IsConnected()) << "the broker takes the message back";
    } else if (c.empty) {
      EXPECT_TRUE(empty);
      EXPECT_TRUE(client.IsConnected());
    } else {
      EXPECT_FALSE(empty);
      EXPECT_EQ(Str(m.body), "hello");
      EXPECT_EQ(m.deliveryTag, 9u);
      EXPECT_EQ(m.redelivered, 1);
      EXPECT_EQ(Str(m.exchange), "ex");
      EXPECT_EQ(Str(m.routingKey), "rk");
      EXPECT_TRUE(client.Ack(m.deliveryTag)) << Str(client.LastError());
      // The ack travels with a Channel.Close, so the client has no channel left afterwards. A
      // second Get needs a new login.
      EXPECT_FALSE(client.IsConnected()) << "the ack ends the client";
    }
    client.Close();
    EXPECT_TRUE(peer.Finish()) << peer.Error();
    std::string sent = peer.Received();
    // Both directions are checked at once: the ack must be there for the one case that delivered a
    // whole message, and must be absent for all others, the empty queue included.
    EXPECT_EQ(sent.find(f["ack"]) != std::string::npos, c.ok && !c.empty) << "acknowledged only what it holds";
    if (c.ok && !c.empty) {
      std::string decoded = TsharkDecode(5672, "amqp", sent);
      EXPECT_NE(decoded.find("errors=0"), std::string::npos) << decoded;
      for (const char* method : {"Get", "Ack", "Close"}) {
        EXPECT_NE(decoded.find(method), std::string::npos) << method << "\n" << decoded;
      }
    }
  }

  // An ack the broker refuses (a tag it does not know) closes the channel
  // with an error where Close-Ok was awaited.
  ztest::ScriptedPeer peer;
  ScriptLogin(&peer, Tune(131072));
  // The frames up to the ack are the same as in the successful case; only the answer differs, a
  // Channel.Close with code 406 naming class 60 and method 80, Basic.Ack.
  peer.Expect(f["get"]).Send(getOk + content).Expect(kHeartbeat + f["ack"] + f["close"]).Send(f["unknownTag"]).Sleep(100).Close();
  ASSERT_TRUE(peer.Start());
  ZAMQP client;
  ASSERT_TRUE(Login(&client, peer.Port()));
  ZAMQPMessage m;
  bool empty = false;
  ASSERT_TRUE(client.Get(ZString("q"), &m, &empty));
  // The message was read whole, yet Ack must return false: the caller may not treat it as taken,
  // because the broker did not accept the acknowledgement.
  EXPECT_FALSE(client.Ack(m.deliveryTag));
  EXPECT_EQ(Str(client.LastError()), "server closed the channel: 406 PRECONDITION_FAILED");
  EXPECT_TRUE(peer.Finish()) << peer.Error();
}

// ---- Kafka

TEST(BrokerKafkaWire, ResponseFramingAndLimits) {
  // Bad sizes and a foreign correlation id drop the connection.
  struct Case {
    std::string reply;
    std::string error;
  } cases[] = {
      {U32(0), "bad response size"},
      {U32(3), "bad response size"},
      {U32(0xFFFFFFFF), "bad response size"},
      {U32(268435457), "bad response size"},
      {U32(6) + U32(99) + U16(0), "correlation id mismatch"},
  };
  // A response needs at least the 4 bytes of its correlation id, so sizes 0 and 3 are refused.
  // 0xFFFFFFFF is -1 as a signed size, and 268435457 is one byte past 256 MiB. The last reply is
  // well sized, 4 + 2 bytes, but answers request 99, which was not sent.
  for (const Case& c : cases) {
    ztest::ScriptedPeer peer;
    // The ApiVersions request is the 4-byte size, then 10 bytes for the API key, version,
    // correlation id and client id length, then the two letters of "ab". Waiting for all 16 keeps
    // the reply from overtaking the request.
    peer.ExpectBytes(4 + 10 + 2).Send(c.reply).Sleep(100);
    ASSERT_TRUE(peer.Start());
    ZKafka client;
    ASSERT_TRUE(client.Connect(ZString("127.0.0.1"), peer.Port(), ZString("ab"), 5000));
    EXPECT_FALSE(client.ApiVersions());
    EXPECT_EQ(Str(client.LastError()), c.error);
    EXPECT_FALSE(client.IsConnected());
    peer.Finish();
  }
  // An unconnected client shows the order of the checks: one byte over 64 MiB is refused for its
  // size, while exactly 64 MiB gets past that check and fails only for lack of a connection.
  ZKafka idle;
  std::vector<uint8_t> big(67108865, 'v');
  EXPECT_FALSE(idle.Produce(ZString("t"), big.data(), 67108865, 0));
  EXPECT_EQ(Str(idle.LastError()), "payload exceeds limit");
  EXPECT_FALSE(idle.Produce(ZString("t"), big.data(), 67108864, 0));
  EXPECT_EQ(Str(idle.LastError()), "not connected");
  EXPECT_EQ(ZKafka::EncodeRecordBatch(big.data(), 67108864).Size() > 67108864, true);
  // Kafka gives a topic name a signed 16-bit length, so 32767 is the longest that can be written.
  // One more yields an empty request instead of a length that would read as negative.
  EXPECT_EQ(idle.EncodeMetadata(1, ZString(std::string(32767, 't').c_str())).Size() > 0, true);
  EXPECT_EQ(idle.EncodeMetadata(1, ZString(std::string(32768, 't').c_str())).Size(), 0);
}

TEST(BrokerKafkaWire, ParsersAndTshark) {
  ZKafka k;
  // ApiVersions error codes are signed.
  EXPECT_FALSE(k.ParseApiVersions(ZByteArray("\xFF\xFF", 2)));
  EXPECT_EQ(Str(k.LastError()), "ApiVersions err -1");
  std::string topic = U16(1) + "t";
  // Fetch with record-set size -1: success, no records, high watermark set.
  std::string fetch = U32(0) + U32(1) + topic + U32(1) + U32(0) + U16(0) + U64(7) + U64(7) + U32(0) + U32(0xFFFFFFFF);
  ZByteArray records("x", 1);
  int64_t hw = 0;
  EXPECT_TRUE(k.ParseFetch(ZByteArray(fetch.data(), static_cast<int>(fetch.size())), &records, &hw));
  EXPECT_EQ(hw, 7);
  // Aborted transactions beyond the body are refused.
  std::string lying = U32(0) + U32(1) + topic + U32(1) + U32(0) + U16(0) + U64(7) + U64(7) + U32(1000) + U32(0);
  EXPECT_FALSE(k.ParseFetch(ZByteArray(lying.data(), static_cast<int>(lying.size())), &records, &hw));
  EXPECT_EQ(Str(ZKafka::HexDump(ZByteArray("\x01\x02\xff", 3))), "01 02 ff ");
  // The dump stops after 256 bytes: 256 groups of two digits and a space make 768 characters, and
  // three more mark the cut, 771 in all. The full 300 bytes would have given 900.
  EXPECT_EQ(ZKafka::HexDump(ZByteArray(std::string(300, 'a').data(), 300)).Length(), 256 * 3 + 3);

  // Five requests stand back to back, each with its own correlation id from 1 to 5 and its own
  // size prefix. One wrong size would shift all that follow, so a single pass of the dissector
  // checks the framing as well as the fields.
  std::string stream = Str(k.EncodeApiVersions(1)) + Str(k.EncodeMetadata(2, ZString("events"))) +
                       Str(k.EncodeListOffsets(3, ZString("events"), 0, -1)) +
                       Str(k.EncodeFetch(4, ZString("events"), 0, 0, 65536, 1500, 1)) +
                       Str(k.EncodeProduce(5, ZString("events"), reinterpret_cast<const uint8_t*>("hello"), 5, 0));
  std::string decoded = TsharkDecode(9092, "kafka", stream);
  EXPECT_NE(decoded.find("errors=0"), std::string::npos) << decoded;
  for (const char* api : {"ApiVersions", "Metadata", "Offsets", "Fetch", "Produce"}) {
    EXPECT_NE(decoded.find(api), std::string::npos) << api << "\n" << decoded;
  }
}

// ---- NATS

TEST(BrokerNatsWire, ParseLineCases) {
  // The size of a MSG is its last field, the reply subject is optional, and doubled spaces count
  // as one. 18446744073709551616 is 2 to the 64th and overflows the subscription id. The line
  // limit falls between the -ERR cases: 5 + 2042 = 2047 bytes pass, 2048 do not. 3000 bytes
  // without a line end are refused too, instead of asking for more for ever.
  struct Case {
    std::string bytes;
    int code;
    std::string subject, replyTo, payload;
  } cases[] = {
      {"INFO {\"a\":1}\r\n", ZNATS::kInfo, "", "", ""},
      {"INFO\r\n", ZNATS::kInfo, "", "", ""},
      {"INFOX\r\n", ZNATS::kBad, "", "", ""},
      {"+OK\r\n", ZNATS::kOk, "", "", ""},
      {"-ERR 'Unknown'\r\n", ZNATS::kErr, "", "", ""},
      {"PING\r\n", ZNATS::kPing, "", "", ""},
      {"PONG\r\n", ZNATS::kPong, "", "", ""},
      {"ping\r\n", ZNATS::kBad, "", "", ""},
      {"MSG a.b 1 5\r\nhello\r\n", ZNATS::kMsg, "a.b", "", "hello"},
      {"MSG a.b  1 r.x 0\r\n\r\n", ZNATS::kMsg, "a.b", "r.x", ""},
      {"MSG a 1 r 2 5\r\nhello\r\n", ZNATS::kBad, "", "", ""},
      {"MSG a 1\r\n", ZNATS::kBad, "", "", ""},
      {"MSG a 1x 5\r\nhello\r\n", ZNATS::kBad, "", "", ""},
      {"MSG a 18446744073709551616 1\r\nh\r\n", ZNATS::kBad, "", "", ""},
      {"MSG a 1 67108865\r\n", ZNATS::kBad, "", "", ""},
      {"MSG a 1 5\r\nhelloXY", ZNATS::kBad, "", "", ""},
      {"MSG a 1 5\r\nhel", ZNATS::kNeedMore, "", "", ""},
      {"PIN", ZNATS::kNeedMore, "", "", ""},
      {"-ERR " + std::string(2042, 'e') + "\r\n", ZNATS::kErr, "", "", ""},
      {"-ERR " + std::string(2043, 'e') + "\r\n", ZNATS::kBad, "", "", ""},
      {std::string(3000, 'x'), ZNATS::kBad, "", "", ""},
  };
  for (const Case& c : cases) {
    uint32_t cursor = 0;
    ZString text;
    ZNATSMessage m;
    int code = ZNATS::ParseLine(reinterpret_cast<const uint8_t*>(c.bytes.data()), static_cast<uint32_t>(c.bytes.size()),
                                &cursor, &text, &m);
    EXPECT_EQ(code, c.code) << c.bytes.substr(0, 40);
    // A message is consumed as a unit: the cursor ends behind the payload's own CRLF, so the next
    // call starts on the next line. The texts are compared only here because other results leave
    // the message unfilled.
    if (code == ZNATS::kMsg) {
      EXPECT_EQ(Str(m.subject), c.subject);
      EXPECT_EQ(Str(m.replyTo), c.replyTo);
      EXPECT_EQ(Str(m.payload), c.payload);
      EXPECT_EQ(cursor, c.bytes.size());
    }
    // A result of zero or less must leave the cursor where it was. For an incomplete line the
    // caller can then append what arrives and parse again from the same start.
    if (code <= 0) {
      EXPECT_EQ(cursor, 0u);
    }
  }
  // Without a reply subject the field is left out and not written as an extra space. A null
  // payload is accepted with length 0, and the empty payload still gets its closing CRLF.
  EXPECT_EQ(Str(ZNATS::EncodePub(ZString("s"), ZString(""), nullptr, 0)), "PUB s 0\r\n\r\n");
}

// What a server may send before its INFO: lines passed over (with a read
// before parsing on when nothing more is buffered), up to a bound.
TEST(BrokerNatsWire, LinesBeforeInfo) {
  // 66 lines go past the number the client is willing to skip, so it gives up although a valid
  // INFO follows in the same write.
  std::string flood;
  for (int i = 0; i < 66; i++) flood += "PING\r\n";
  struct Case {
    std::vector<std::string> sends;  // separate writes, a pause between them
    bool connects;
  } cases[] = {
      {{"INFO {}\r\n"}, true},
      {{"PING\r\nINFO {}\r\n"}, true},
      {{"+OK\r\n", "INFO {}\r\n"}, true},
      {{"PING\r\n", "+OK\r\n", "INFO {\"v\":1}\r\n"}, true},
      {{"-ERR 'x'\r\n", "INFO {}\r\n"}, true},
      {{"HELLO\r\nINFO {}\r\n"}, false},
      {{flood + "INFO {}\r\n"}, false},
  };
  for (const Case& c : cases) {
    ztest::ScriptedPeer peer;
    for (size_t i = 0; i < c.sends.size(); i++) {
      // The pause makes it likely that the client sees the pieces in separate reads, so that it
      // has to read again after using up a line that was not the INFO.
      if (i > 0) peer.Sleep(30);
      peer.Send(c.sends[i]);
    }
    if (c.connects) peer.ExpectUntil("PING\r\n").Send("PONG\r\n");
    peer.Close();
    ASSERT_TRUE(peer.Start());
    ZNATS n;
    EXPECT_EQ(n.Connect(ZString("127.0.0.1"), peer.Port(), 3000), c.connects) << c.sends[0].substr(0, 20);
    if (!c.connects) {
      EXPECT_EQ(Str(n.LastError()), "bad INFO") << c.sends[0].substr(0, 20);
    }
    n.Disconnect();
    EXPECT_TRUE(peer.Finish()) << peer.Error();
    if (c.connects) {
      // The first bytes from the client must be its CONNECT. A PING that came before the INFO is
      // passed over and not answered with a PONG, which would otherwise stand in front.
      EXPECT_EQ(peer.Received().substr(0, 8), "CONNECT ") << peer.Received();
    }
  }
}

// The INFO's JSON: what it says of logins and payloads, and what is read
// as saying nothing.
TEST(BrokerNatsWire, InfoFields) {
  // Values of the wrong type are not converted: the strings "true" and "65536" say nothing. Sizes
  // above the client's own limit, 67108865 or 1e300, are lowered to kNatsMaxPayload, while 0,
  // negative and fractional ones count as not given, which is reported as 0.
  struct Case {
    const char* json;
    bool object;
    bool authRequired;
    uint32_t maxPayload;
  } cases[] = {
      {"{\"server_id\":\"N\",\"auth_required\":true,\"max_payload\":1048576}", true, true, 1048576},
      {"{}", true, false, 0},
      {"{\"auth_required\":false,\"max_payload\":65536}", true, false, 65536},
      {"{\"auth_required\":\"true\",\"max_payload\":\"65536\"}", true, false, 0},
      {"{\"max_payload\":1e300}", true, false, kNatsMaxPayload},
      {"{\"max_payload\":67108865}", true, false, kNatsMaxPayload},
      {"{\"max_payload\":-1}", true, false, 0},
      {"{\"max_payload\":0}", true, false, 0},
      {"{\"max_payload\":1.5}", true, false, 0},
      {"[true]", false, false, 0},
      {"{\"auth_required\":true", false, false, 0},
      {"", false, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    // Both outputs start with values no failing case expects, true and 7, so the test notices if
    // ParseInfo returns early without resetting them.
    bool auth = true;
    uint32_t max = 7;
    EXPECT_EQ(ZNATS::ParseInfo(ZString(c.json), &auth, &max), c.object);
    EXPECT_EQ(auth, c.authRequired);
    EXPECT_EQ(max, c.maxPayload);
  }
}

// The server speaks only to refuse: each of Connect, Publish and Subscribe
// waits for the PONG of its PING, and an -ERR before it is its failure,
// whether the server then closes or goes on. Lines before the PONG are
// handled, and a refused request's PONG is never taken for the next one's.
TEST(BrokerNatsWire, RefusalsArriveBeforeThePong) {
  const std::string pong = "PONG\r\n";
  {
    ztest::ScriptedPeer peer;
    // The INFO asks for a login that Connect is not given. The refusal comes after the CONNECT and
    // its PING, so Connect must report the server's text, quotes included, and not the close that
    // follows.
    peer.Send("INFO {\"auth_required\":true}\r\n")
        .ExpectUntil("PING\r\n")
        .Send("-ERR 'Authorization Violation'\r\n")
        .Close();
    ASSERT_TRUE(peer.Start());
    ZNATS n;
    EXPECT_FALSE(n.Connect(ZString("127.0.0.1"), peer.Port(), 3000));
    EXPECT_EQ(Str(n.LastError()), "'Authorization Violation'");
    EXPECT_TRUE(n.Refused());
    EXPECT_TRUE(n.AuthRequired());
    EXPECT_FALSE(n.IsConnected());
    EXPECT_TRUE(peer.Finish()) << peer.Error();
  }
  {
    // An -ERR and then silence: the deadline ends the wait, and the failure
    // is still the server's refusal.
    ztest::ScriptedPeer peer;
    peer.Send("INFO {}\r\n").ExpectUntil("PING\r\n").Send("-ERR 'Authentication Timeout'\r\n").ExpectClose();
    ASSERT_TRUE(peer.Start());
    ZNATS n;
    EXPECT_FALSE(n.Connect(ZString("127.0.0.1"), peer.Port(), 300));
    // The deadline of 300 passes without a PONG, but the error text must stay the one from the
    // -ERR and not become a timeout message, so the caller can tell a refusal from a server that
    // is merely slow.
    EXPECT_EQ(Str(n.LastError()), "'Authentication Timeout'");
    EXPECT_TRUE(n.Refused());
    EXPECT_FALSE(n.AuthRequired());
    EXPECT_TRUE(peer.Finish()) << peer.Error();
  }
  {
    // No max_payload in the INFO: the server's own refusal, then its close.
    ztest::ScriptedPeer peer;
    // With no limit announced the client cannot judge the size itself, so the 5 bytes do go out
    // and the refusal has to be read from the answer.
    peer.Send("INFO {}\r\n")
        .ExpectUntil("PING\r\n")
        .Send(pong)
        .Expect("PUB s 5\r\n12345\r\nPING\r\n")
        .Send("-ERR 'Maximum Payload Violation'\r\n")
        .Close();
    ASSERT_TRUE(peer.Start());
    ZNATS n;
    ASSERT_TRUE(n.Connect(ZString("127.0.0.1"), peer.Port(), 3000)) << Str(n.LastError());
    EXPECT_FALSE(n.AuthRequired());
    EXPECT_FALSE(n.Publish(ZString("s"), ZString("12345")));
    EXPECT_EQ(Str(n.LastError()), "'Maximum Payload Violation'");
    EXPECT_TRUE(n.Refused());
    EXPECT_FALSE(n.AnswerOverdue());
    EXPECT_TRUE(peer.Finish()) << peer.Error();
  }
  {
    // Refusals that keep the connection, each followed by its PONG; a PING
    // and other lines before a PONG are handled on the way.
    ztest::ScriptedPeer peer;
    // The subscription ids in the script show that a refused Subscribe uses up its id: "s" takes 1
    // and the next takes 2. Each -ERR is followed by a PONG that the failing call must read as
    // well; left in the buffer, it would be taken as success by the next request.
    peer.Send("INFO {\"max_payload\":4}\r\n")
        .ExpectUntil("PING\r\n")
        .Send("PING\r\n+OK\r\nINFO {}\r\n" + pong)
        .Expect("PONG\r\nPUB s 4\r\n1234\r\nPING\r\n")
        .Send("-ERR 'Permissions Violation for Publish to \"s\"'\r\n" + pong)
        .Expect("PUB t 0\r\n\r\nPING\r\n")
        .Send(pong)
        .Expect("SUB s 1\r\nPING\r\n")
        .Send("-ERR 'Permissions Violation for Subscription to \"s\"'\r\n" + pong)
        .Expect("SUB t 2\r\nPING\r\n")
        .Send("MSG t 2 2\r\nhi\r\n" + pong)
        .ExpectClose();
    ASSERT_TRUE(peer.Start());
    ZNATS n;
    ASSERT_TRUE(n.Connect(ZString("127.0.0.1"), peer.Port(), 3000)) << Str(n.LastError());
    EXPECT_EQ(n.MaxPayload(), 4u);
    // Refused locally, 5 bytes against a limit of 4, with nothing sent: the script's next expected
    // bytes already belong to the 4-byte publish. It still counts as a refusal for the caller.
    EXPECT_FALSE(n.Publish(ZString("s"), ZString("12345")));
    EXPECT_EQ(Str(n.LastError()), "payload of 5 bytes exceeds the server's max_payload of 4 bytes");
    EXPECT_TRUE(n.Refused());
    EXPECT_FALSE(n.Publish(ZString("s"), ZString("1234")));
    EXPECT_EQ(Str(n.LastError()), "'Permissions Violation for Publish to \"s\"'");
    EXPECT_TRUE(n.IsConnected());
    EXPECT_TRUE(n.Publish(ZString("t"), ZString(""))) << Str(n.LastError());
    // A successful request clears the refusal left by the one before, so the flag speaks only of
    // the latest call.
    EXPECT_FALSE(n.Refused());
    struct Got {
      int count = 0;
      std::string payload;
    } got;
    // The lambda captures nothing and reaches its results through the user pointer, so got must
    // live as long as the subscription does; here the client disconnects before got goes out of
    // scope.
    auto keep = [](const ZNATSMessage* m, void* user) {
      Got* g = static_cast<Got*>(user);
      g->count++;
      g->payload = Str(m->payload);
    };
    // 0 is the failure value, which is possible because ids start at 1. The refused subscription
    // must also be gone from the client's count, while the connection stays.
    EXPECT_EQ(n.Subscribe(ZString("s"), keep, &got), 0u);
    EXPECT_EQ(n.SubscriptionCount(), 0u);
    EXPECT_TRUE(n.IsConnected());
    EXPECT_EQ(n.Subscribe(ZString("t"), keep, &got), 2u);
    // The MSG stands before the PONG in the same write, so the callback runs while Subscribe is
    // still waiting. A handler must therefore be ready before Subscribe is called.
    EXPECT_EQ(got.count, 1) << "the message that came before the PONG";
    EXPECT_EQ(got.payload, "hi");
    n.Disconnect();
    EXPECT_TRUE(peer.Finish()) << peer.Error();
  }
}

// ---- NSQ

TEST(BrokerNsqWire, FrameEdges) {
  // The size field counts the 4-byte type as well as the data, but not itself: an empty frame has
  // size 4, which is why a size of 3 is refused below.
  auto frame = [](uint32_t type, const std::string& data) {
    return U32(static_cast<uint32_t>(data.size() + 4)) + U32(type) + data;
  };
  std::string id = "0123456789abcdef";
  // A message starts with an 8-byte timestamp, a 2-byte attempt count and a 16-byte id, 26 bytes
  // in all. With exactly 26 the body is empty and valid; the 15-character id makes it 25 and too
  // short. An error frame or a timeout leaves the connection usable, while damaged framing closes
  // it.
  struct Case {
    std::string reply;
    bool ok;
    std::string error;
    bool connected;
  } cases[] = {
      {frame(2, U64(1) + U16(1) + id), true, "", true},
      {frame(2, U64(1) + U16(1) + id.substr(0, 15)), false, "MSG too short", false},
      {U32(3) + U32(0), false, "bad resp size", false},
      {U32(67108865) + U32(2), false, "bad resp size", false},
      {frame(1, "E_INVALID x"), false, "E_INVALID x", true},
      {"", false, "recv timeout", true},
  };
  for (const Case& c : cases) {
    ztest::ScriptedPeer peer;
    // The peer's pause of 600 is longer than the 300 given to ConsumeOnce, so the case without a
    // reply ends in a timeout and not in a closed connection.
    peer.Expect("  V2").Send(c.reply).Sleep(600);
    ASSERT_TRUE(peer.Start());
    ZNSQ client;
    ASSERT_TRUE(client.Connect(ZString("127.0.0.1"), peer.Port(), 5000));
    ZNSQMessage m;
    EXPECT_EQ(client.ConsumeOnce(&m, 300), c.ok);
    if (c.ok) {
      EXPECT_EQ(m.body.Size(), 0);
    }
    if (!c.ok) {
      EXPECT_EQ(Str(client.LastError()), c.error);
    }
    EXPECT_EQ(client.IsConnected(), c.connected) << c.error;
    peer.Finish();
  }
  // One heartbeat more than the client puts up with in a single wait. ConsumeOnce has to end with
  // an error although data keeps arriving, or a server sending only heartbeats could hold the
  // caller indefinitely.
  std::string beats;
  for (int i = 0; i < 65; i++) beats += frame(0, "_heartbeat_");
  ztest::ScriptedPeer peer;
  peer.Expect("  V2").Send(beats).ExpectClose();
  ASSERT_TRUE(peer.Start());
  ZNSQ client;
  ASSERT_TRUE(client.Connect(ZString("127.0.0.1"), peer.Port(), 5000));
  ZNSQMessage m;
  EXPECT_FALSE(client.ConsumeOnce(&m, 3000));
  EXPECT_EQ(Str(client.LastError()), "too many heartbeats");
  peer.Finish();
  // The first 64 are answered and the 65th is not; in its place the client sends CLS and closes,
  // which is what the script waits for.
  EXPECT_EQ(Count(peer.Received(), "NOP\n"), 64u);
  EXPECT_NE(peer.Received().find("CLS\n"), std::string::npos);
}

// ---- ZooKeeper

namespace {

std::string ZkFrame(const std::string& body) { return U32(static_cast<uint32_t>(body.size())) + body; }
// The fields are the protocol version, the granted timeout, the session id and a password of 16
// bytes behind its length. Session id 0 is how the server says that there is no such session.
std::string ConnectResponse(int64_t session, const std::string& tail = "") {
  return ZkFrame(U32(0) + U32(10000) + U64(static_cast<uint64_t>(session)) + U32(16) + std::string(16, 'p') + tail);
}
// The reply header is the xid, the transaction id, fixed at 5 here, and the error code; the record
// follows. Negative xids and errors are passed as signed numbers and written as their 32-bit
// pattern.
std::string Reply(int32_t xid, int32_t err, const std::string& record) {
  return ZkFrame(U32(static_cast<uint32_t>(xid)) + U64(5) + U32(static_cast<uint32_t>(err)) + record);
}
// A Stat is six 8-byte and five 4-byte fields, 48 + 20 = 68 bytes; the decoders check that all of
// it is present.
std::string Stat() { return std::string(68, '\0'); }

}  // namespace

TEST(BrokerZooKeeperWire, SessionAndReplies) {
  {
    ztest::ScriptedPeer peer;
    // The connect request is the 4-byte length and 44 bytes: version 4, last transaction id 8,
    // timeout 4, session 8, and a 16-byte password with its length, 20. The length is checked at
    // the end of this block.
    peer.ExpectBytes(48).Send(ConnectResponse(0));
    ASSERT_TRUE(peer.Start());
    ZZooKeeper zk;
    EXPECT_FALSE(zk.Connect(ZString("127.0.0.1"), static_cast<uint16_t>(peer.Port()), 10000, 5000));
    EXPECT_EQ(Str(zk.LastError()), "session expired");
    peer.Finish();
    EXPECT_EQ(peer.Received().substr(0, 4), U32(44));
  }
  {
    // Watch event and a ping reply before the getData reply are skipped;
    // xids count 1, 2; then a foreign xid closes the session.
    ztest::ScriptedPeer peer;
    // The 19 bytes awaited for each request are the length, xid and operation, the path length, a
    // two-letter path and the watch flag. The event (xid -1) and the ping reply (-2) arrive in one
    // write with the real reply, so the client must keep reading until its own xid comes. A ping
    // is only 12 bytes.
    peer.ExpectBytes(48)
        .Send(ZkFrame(U32(0) + U32(10000) + U64(77) + U32(0)))  // 20 bytes, no password
        .ExpectBytes(4 + 8 + 4 + 2 + 1)
        .Send(Reply(-1, 0, U32(3) + U32(3) + U32(2) + "/x") + Reply(-2, 0, "") + Reply(1, 0, U32(2) + "hi" + Stat()))
        .ExpectBytes(4 + 8 + 4 + 2 + 1)
        .Send(Reply(2, -101, ""))
        .ExpectBytes(12)
        .Send(Reply(-2, 0, ""))
        .ExpectBytes(4 + 8 + 4 + 2 + 1)
        .Send(Reply(9, 0, ""))
        .ExpectBytes(12);
    ASSERT_TRUE(peer.Start());
    ZZooKeeper zk;
    ASSERT_TRUE(zk.Connect(ZString("127.0.0.1"), static_cast<uint16_t>(peer.Port()), 10000, 5000));
    // The connect response ended after the password length, without a read-only flag. Its absence
    // must be read as false and not as a truncated response.
    EXPECT_FALSE(zk.ReadOnly());
    ZByteArray data;
    ASSERT_TRUE(zk.GetData(ZString("/x"), &data, nullptr, true)) << Str(zk.LastError());
    EXPECT_EQ(Str(data), "hi");
    EXPECT_FALSE(zk.Exists(ZString("/y"), nullptr, false));
    EXPECT_EQ(Str(zk.LastError()), "ZK error -101 (no node)");
    EXPECT_TRUE(zk.Ping());
    EXPECT_EQ(zk.GetChildren(ZString("/z"), false), nullptr);
    EXPECT_EQ(Str(zk.LastError()), "xid mismatch");
    EXPECT_FALSE(zk.IsConnected());
    EXPECT_TRUE(peer.Finish()) << peer.Error();
    std::string sent = peer.Received();
    // The offsets add up from the sizes: 48 for the connect request, then 19 for getData and 19
    // for exists, which puts the ping at 48 + 38 and, 12 bytes later, getChildren at 48 + 50. The
    // last number in each comparison is the operation: 4, 3, 11 and 8.
    EXPECT_EQ(sent.substr(48, 12), U32(15) + U32(1) + U32(4));
    EXPECT_EQ(sent.substr(48 + 19, 12), U32(15) + U32(2) + U32(3));
    EXPECT_EQ(sent.substr(48 + 38, 12), U32(8) + U32(0xFFFFFFFE) + U32(11));
    EXPECT_EQ(sent.substr(48 + 50, 12), U32(15) + U32(3) + U32(8)) << "ping does not advance the xid";
    EXPECT_EQ(sent.substr(sent.size() - 12), U32(8) + U32(0xFFFFFFFF) + U32(0xFFFFFFF5)) << "closeSession";
  }
  {
    ztest::ScriptedPeer peer;
    peer.ExpectBytes(48).Send(ConnectResponse(5)).ExpectBytes(4 + 8 + 4 + 2 + 1).Send(U32(0x1000001));
    ASSERT_TRUE(peer.Start());
    ZZooKeeper zk;
    ASSERT_TRUE(zk.Connect(ZString("127.0.0.1"), static_cast<uint16_t>(peer.Port()), 10000, 5000));
    // One byte over 16 MiB. SetData must refuse it before sending, so the connection stays and the
    // peer's next 19 bytes are those of the GetData below.
    std::vector<uint8_t> big(0x1000001, 'd');
    EXPECT_FALSE(zk.SetData(ZString("/x"), big.data(), 0x1000001, -1, nullptr));
    EXPECT_EQ(Str(zk.LastError()), "data exceeds limit");
    EXPECT_TRUE(zk.IsConnected());
    // The peer answers with a frame length of 0x1000001 and nothing else, so the client has to
    // refuse on the length alone. Both output pointers are null, which GetData accepts when the
    // caller wants neither data nor Stat.
    EXPECT_FALSE(zk.GetData(ZString("/x"), nullptr, nullptr, false));
    EXPECT_EQ(Str(zk.LastError()), "bad frame size");
    EXPECT_FALSE(zk.IsConnected());
    peer.Finish();
  }
}

TEST(BrokerZooKeeperWire, RecordDecoders) {
  ZZooKeeper zk;
  // Of the lengths, 0xFFFFFFFE is -2 and corrupt although -1 is allowed, and 100 exceeds the 68
  // bytes that remain. In the last record the data is complete and the Stat has 67 bytes, so the
  // error must name the Stat and not the data.
  struct Case {
    std::string record;
    const char* error;  // null: decodes
  } data[] = {
      {U32(0) + Stat(), nullptr},
      {U32(0xFFFFFFFF) + Stat(), nullptr},  // jute's null buffer: a node without data
      {std::string(3, '\0'), "truncated GetData response"},
      {U32(0xFFFFFFFE) + Stat(), "corrupt GetData length"},
      {U32(100) + Stat(), "corrupt GetData length"},
      {U32(1) + "a" + Stat().substr(1), "truncated GetData Stat"},
  };
  for (const Case& c : data) {
    ZByteArray out;
    bool ok = zk.DecodeGetData(ZByteArray(c.record.data(), static_cast<int>(c.record.size())), &out, nullptr);
    EXPECT_EQ(ok, c.error == nullptr);
    if (c.error) {
      EXPECT_EQ(Str(zk.LastError()), c.error);
    }
  }
  // A count of 0 decodes to an empty list, which differs from the null returned on failure.
  // 0x7FFFFFFF cannot fit in the bytes that follow and 0xFFFFFFF0 is negative, so neither may be
  // used to size the list. In the last record three bytes stand where the second string's 4-byte
  // length is due.
  Case children[] = {
      {U32(0), nullptr},
      {U32(2) + U32(1) + "a" + U32(2) + "bc", nullptr},
      {U32(0x7FFFFFFF), "corrupt GetChildren count"},
      {U32(0xFFFFFFF0), "corrupt GetChildren count"},
      {U32(1) + U32(9) + "ab", "corrupt GetChildren string"},
      {U32(2) + U32(1) + "a" + "xyz", "truncated GetChildren response"},
  };
  for (const Case& c : children) {
    ZVariantList* list = zk.DecodeGetChildren(ZByteArray(c.record.data(), static_cast<int>(c.record.size())));
    EXPECT_EQ(list != nullptr, c.error == nullptr) << HexOf(c.record);
    if (c.error) {
      EXPECT_EQ(Str(zk.LastError()), c.error);
    }
    // A list that is returned belongs to the caller, who must release it; on failure there is
    // nothing to release.
    if (list) list->Release();
  }
}
