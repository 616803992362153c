// ZMongoDB against a Python OP_MSG peer with its own SCRAM-SHA-256 server
// side (python3-bson, hashlib), against hand-made replies for the framing
// rules, and our OP_MSG frames through tshark's mongo dissector.
#include <gtest/gtest.h>

#include <string>

#include "ZClasses/DB/Mongo/ZBson.h"
#include "ZClasses/DB/Mongo/ZMongoDB.h"
#include "support/ZPeerProcess.h"
#include "support/ZScriptedPeer.h"
#include "support/ZTestSupport.h"

using namespace zulvar;

namespace {

// Gives each test its own directory for the peer's command log. One test may start the peer
// several times, stopping it in between.
class MongoPeer : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = ztest::MakeTempDir("mongo"); }
  void TearDown() override { ztest::RemoveTree(dir_); }

  // The ASSERT leaves just this helper. After a failed start the calling test runs on, up to its
  // own Connect assertion.
  void StartPeer(std::vector<std::string> extra) {
    std::vector<std::string> argv = {ztest::Python(), ztest::PeerScript("mongo_peer.py"), "--log", dir_ + "/log"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    ASSERT_TRUE(peer_.Start(argv)) << peer_.Error();
  }
  // The tests read the log after stopping the peer, when it has no more commands to add.
  std::string Log() { return ztest::ReadFile(dir_ + "/log"); }

  std::string dir_;
  ztest::PeerProcess peer_;
};

// The five bytes of {}, which is not the same as a ZByteArray of no bytes: Delete accepts the
// first as "match everything" and refuses the second.
ZByteArray Empty() {
  ZBsonWriter w;
  return w.Finish();
}

// Builds one OP_MSG reply: a 16-byte header, the flags, the section kind and the body. The
// defaults give a well-formed message; each further argument spoils one field while the others
// stay right.
std::string Frame(const std::string& body, uint32_t flags = 0, uint8_t kind = 0, int32_t opcode = 2013,
                  int32_t lengthDelta = 0) {
  std::string m;
  auto u32 = [&m](uint32_t v) {
    for (int i = 0; i < 4; i++) m += static_cast<char>(v >> (8 * i));
  };
  // The length covers the whole message, itself included: 16 header bytes, 4 of flags and 1 of
  // kind make 21, so a 13-byte body gives 34. The delta changes the number written here and not
  // the bytes that follow.
  u32(static_cast<uint32_t>(21 + static_cast<int>(body.size()) + lengthDelta));
  u32(9);
  u32(1);
  u32(static_cast<uint32_t>(opcode));
  u32(flags);
  m += static_cast<char>(kind);
  return m + body;
}

// {ok: <value>} bodies of every encoding.
const std::string kOkDouble("\x11\x00\x00\x00\x01ok\x00\x00\x00\x00\x00\x00\x00\xf0\x3f\x00", 17);
// The sizes are spelled out because the literals contain zero bytes, at which a string built from
// the pointer alone would end.
const std::string kOkInt32("\x0d\x00\x00\x00\x10ok\x00\x01\x00\x00\x00\x00", 13);
const std::string kOkInt64("\x11\x00\x00\x00\x12ok\x00\x01\x00\x00\x00\x00\x00\x00\x00\x00", 17);
const std::string kOkBool("\x0a\x00\x00\x00\x08ok\x00\x01\x00", 10);
const std::string kOkZero("\x0d\x00\x00\x00\x10ok\x00\x00\x00\x00\x00\x00", 13);

// Runs Ping against a peer that answers with the given bytes.
bool PingWith(const std::string& reply, std::string* error, bool* connected) {
  ztest::ScriptedPeer peer;
  // The marker is the end of the ping command: the "$db" value with its zero, then the document's
  // closing zero. Waiting for it makes the reply follow the complete request.
  peer.ExpectBytes(16).ExpectUntil(std::string("admin\x00\x00", 7)).Send(reply).Close();
  EXPECT_TRUE(peer.Start());
  ZMongoDB client;
  EXPECT_TRUE(client.Connect(ZString("127.0.0.1"), peer.Port(), 5000));
  // The error and the connection state are copied out right after the ping, before Disconnect ends
  // the connection and makes IsConnected meaningless for the test.
  bool ok = client.Ping();
  *error = client.LastError().Data();
  *connected = client.IsConnected();
  client.Disconnect();
  peer.Finish();
  return ok;
}

}  // namespace

TEST_F(MongoPeer, ScramThenEveryOperation) {
  // The comma and the equals sign separate fields in SCRAM messages. The password goes into the
  // key derivation and not into a message, so it must be used unescaped.
  StartPeer({"--user", "alice", "--password", "s3cret,=pw", "--docs", "5", "--batch", "2"});
  ZMongoDB client;
  ASSERT_TRUE(client.Connect(ZString("127.0.0.1"), peer_.Port(), 5000)) << client.LastError().Data();
  ZString password("s3cret,=pw");
  ASSERT_TRUE(client.AuthScramSha256(ZString("admin"), ZString("alice"), password)) << client.LastError().Data();
  // The call wipes the caller's string: afterwards it is either empty or starts with a zero byte.
  // Code that needs the password again must keep its own copy.
  EXPECT_EQ(password.Length() == 0 || password.Data()[0] == 0, true);
  EXPECT_TRUE(client.Ping());
  EXPECT_EQ(client.Count(ZString("test"), ZString("users")), 5);

  // Five documents in batches of two: two getMore rounds, then a cursor of 0.
  ZVariantList* all = client.Find(ZString("test"), ZString("users"), ZByteArray(), ZByteArray(), 0, 0);
  ASSERT_NE(all, nullptr) << client.LastError().Data();
  EXPECT_EQ(all->Count(), 5u);
  ZString name;
  // Index 4 lies in the third batch (2 + 2 + 1), so finding user4 there shows that batches are
  // appended in order.
  EXPECT_TRUE(ZBsonReader(all->BytesAt(4)).GetString("name", &name));
  EXPECT_STREQ(name.Data(), "user4");
  // The caller owns the returned list and has to release it.
  all->Release();
  // Limit 3: one getMore, killCursors for the open cursor, exactly 3 kept.
  ZVariantList* three = client.Find(ZString("test"), ZString("users"), Empty(), ZByteArray(), 3, 0);
  ASSERT_NE(three, nullptr);
  EXPECT_EQ(three->Count(), 3u);
  three->Release();

  ZVariantList* names = client.ListCollections(ZString("test"));
  ASSERT_NE(names, nullptr);
  // Three names at a batch size of two need one getMore here as well, which is the one after
  // listCollections in the log.
  ASSERT_EQ(names->Count(), 3u);
  EXPECT_STREQ(names->StringAt(0).Data(), "users");
  names->Release();

  ZBsonWriter doc;
  doc.AppendString("name", ZString("bob"));
  // Returns the number of documents inserted; the peer then counts 5 + 1 = 6.
  EXPECT_EQ(client.InsertOne(ZString("test"), ZString("users"), doc.Finish()), 1);
  EXPECT_EQ(client.Count(ZString("test"), ZString("users")), 6);
  // A zero-byte filter sends nothing; {} deletes one, or all with many.
  EXPECT_EQ(client.Delete(ZString("test"), ZString("users"), ZByteArray(), false), -1);
  // Takes one of the six, which leaves the five that the next call reports as deleted.
  EXPECT_EQ(client.Delete(ZString("test"), ZString("users"), Empty(), false), 1);
  EXPECT_EQ(client.Delete(ZString("test"), ZString("users"), Empty(), true), 5);
  EXPECT_EQ(client.Count(ZString("test"), ZString("users")), 0);
  // A filter that is not a document makes the command unbuildable.
  EXPECT_EQ(client.InsertOne(ZString("test"), ZString("users"), ZByteArray("xx", 2)), -1);
  EXPECT_STREQ(client.LastError().Data(), "wrap failed");
  client.Disconnect();
  EXPECT_EQ(peer_.Stop(), 0);
  // The log shows what did not go out, too: it has two deletes for three Delete calls and one
  // insert for two InsertOne calls, because the zero-byte filter and the malformed document were
  // turned down before sending. The third sasl exchange is there because this peer does not report
  // "done" in its second reply.
  EXPECT_EQ(Log(),
            "saslStart\nsaslContinue\nsaslContinue\nping\ncount\n"
            "find\ngetMore\ngetMore\nfind\ngetMore\nkillCursors\nlistCollections\ngetMore\n"
            "insert\ncount\ndelete\ndelete\ncount\n");
}

TEST_F(MongoPeer, ScramOutcomes) {
  // The log column tells how far the client went. A wrong password and a false server signature
  // show after the proof was sent, so saslContinue is logged. A foreign nonce or an iteration
  // count of 1000 is turned down on the first reply, before the client sends a proof.
  struct Case {
    std::vector<std::string> flags;
    const char* password;
    bool ok;
    const char* error;
    const char* log;
  } cases[] = {
      // "done" in the second reply: no third saslContinue.
      {{"--done-early"}, "pw", true, "", "saslStart\nsaslContinue\n"},
      {{}, "wrong", false, "saslContinue rejected", "saslStart\nsaslContinue\n"},
      // The proof is never sent to a server whose nonce is not ours.
      {{"--bad-nonce"}, "pw", false, "server nonce mismatch", "saslStart\n"},
      {{"--bad-signature"}, "pw", false, "server signature mismatch", "saslStart\nsaslContinue\n"},
      {{"--iterations", "1000"}, "pw", false, "parse server first failed", "saslStart\n"},
  };
  for (const Case& c : cases) {
    // The directory lasts for the whole test, so the log is emptied to hold just this case's
    // commands.
    ztest::WriteFile(dir_ + "/log", "");
    // The peer knows the same login in each case; the "wrong" row changes the password on the
    // client's side.
    std::vector<std::string> flags = {"--user", "u", "--password", "pw"};
    flags.insert(flags.end(), c.flags.begin(), c.flags.end());
    StartPeer(flags);
    ZMongoDB client;
    ASSERT_TRUE(client.Connect(ZString("127.0.0.1"), peer_.Port(), 5000));
    // A new string per case, since authentication wipes the one it is given.
    ZString password(c.password);
    EXPECT_EQ(client.AuthScramSha256(ZString("admin"), ZString("u"), password), c.ok) << c.error;
    if (!c.ok) {
      EXPECT_STREQ(client.LastError().Data(), c.error);
    }
    client.Disconnect();
    EXPECT_EQ(peer_.Stop(), 0) << c.error;
    EXPECT_EQ(Log(), c.log) << c.error;
  }
}

// A refused command reads as a failure in the server's own words, beside
// the same peer's successful answers: the duplicate-key write error of a
// unique index, a write concern the servers could not satisfy, and a server
// that wants a login first.
TEST_F(MongoPeer, RefusalsCarryTheServersWords) {
  // Each row starts the peer in one refusing mode, runs one operation and compares the result and
  // error text. The first row is a success under the unique index, which shows that the mode by
  // itself does not refuse inserts.
  struct Case {
    const char* flag;
    const char* op;  // insert:<name>, delete, count, find or collections
    int64_t result;  // -1 for a refusal (find: 0 for null)
    const char* error;
  } cases[] = {
      {"--unique-name", "insert:new", 1, ""},
      {"--unique-name", "insert:user1", -1,
       R"(insert: E11000 duplicate key error collection: test.users index: name_1 dup key: { name: "user1" })"},
      {"--write-concern-error", "insert:new", -1, "insert: writeConcernError: Not enough data-bearing nodes"},
      {"--write-concern-error", "delete", -1, "delete: writeConcernError: Not enough data-bearing nodes"},
      {"--require-auth", "insert:new", -1, "insert: command insert requires authentication"},
      {"--require-auth", "count", -1, "count: command count requires authentication"},
      {"--require-auth", "find", 0,
       "find: server returned ok=0: command find requires authentication"},
      {"--require-auth", "delete", -1, "delete: command delete requires authentication"},
      {"--require-auth", "collections", 0,
       "listCollections: server returned ok=0: command listCollections requires authentication"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.flag) + " " + c.op);
    // A fresh peer with three documents per row, so an insert or delete from one row cannot affect
    // the next. The names count from user0, which makes "user1" the duplicate.
    StartPeer({c.flag, "--docs", "3"});
    ZMongoDB client;
    ASSERT_TRUE(client.Connect(ZString("127.0.0.1"), peer_.Port(), 5000));
    // Ping works in each mode, even without a login, so a failure below belongs to the operation
    // and not to the connection.
    EXPECT_TRUE(client.Ping());
    std::string op = c.op;
    int64_t got = 0;
    if (op.rfind("insert:", 0) == 0) {
      ZBsonWriter doc;
      // Skips the seven characters of "insert:" to get the name.
      doc.AppendString("name", ZString(op.substr(7).c_str()));
      got = client.InsertOne(ZString("test"), ZString("users"), doc.Finish());
    } else if (op == "delete") {
      got = client.Delete(ZString("test"), ZString("users"), Empty(), false);
    } else if (op == "count") {
      got = client.Count(ZString("test"), ZString("users"));
    } else if (op == "collections") {
      ZVariantList* names = client.ListCollections(ZString("test"));
      // A null list is mapped to 0, the value the table uses for a refusal. An empty list would
      // give 0 as well; the error text compared below tells them apart.
      got = names ? static_cast<int64_t>(names->Count()) : 0;
      if (names) names->Release();
    } else {
      ZVariantList* docs = client.Find(ZString("test"), ZString("users"), ZByteArray(), ZByteArray(), 0, 0);
      got = docs ? static_cast<int64_t>(docs->Count()) : 0;
      if (docs) docs->Release();
    }
    EXPECT_EQ(got, c.result);
    // The refused list operations have the result 0, not a negative one, so the error column has
    // to be tested too. The successful row fails both conditions and its error is not looked at.
    if (c.result < 0 || *c.error) {
      EXPECT_EQ(std::string(client.LastError().Data()), c.error);
    }
    client.Disconnect();
    EXPECT_EQ(peer_.Stop(), 0);
  }
}

TEST(MongoFrames, OkEncodingsAndRefusedReplies) {
  // Two kinds of failure are kept apart. A well-formed reply without a numeric, non-zero "ok"
  // fails the ping but leaves the connection up; the boolean true counts as such a failure. A
  // reply whose framing is wrong drops the connection, because the start of the next message can
  // no longer be trusted.
  struct Case {
    std::string reply;
    bool ok;
    const char* error;
    bool connected;
  } cases[] = {
      {Frame(kOkDouble), true, "", true},
      {Frame(kOkInt32), true, "", true},
      {Frame(kOkInt64), true, "", true},
      {Frame(kOkBool), false, "", true},
      {Frame(kOkZero), false, "", true},
      // checksumPresent: accepted, the checksum is not verified.
      {Frame(kOkInt32 + "abcd", 1), true, "", true},
      {Frame(kOkInt32, 1u << 2), false, "unwrap", false},
      {Frame(kOkInt32, 0, 1), false, "unwrap", false},
      {Frame(kOkInt32, 0, 0, 2012), false, "unwrap", false},
      {Frame(kOkInt32, 0, 0, 2013, -(21 + 13) + 20), false, "bad msgLen", false},
      {Frame(kOkInt32, 0, 0, 2013, 0x4000000), false, "bad msgLen", false},
      // The body's length runs past the message.
      {Frame(std::string("\x20\x00\x00\x00", 4) + kOkInt32.substr(4)), false, "unwrap", false},
      {Frame(kOkInt32).substr(0, 20), false, "connection closed", false},
  };
  // The length rows sit on both sides of the accepted range: 34 - 34 + 20 claims 20 bytes, one
  // less than the smallest prefix, and 0x4000000 claims more than 64 MiB. The last row claims its
  // true length but sends just 20 bytes before the peer closes.
  for (const Case& c : cases) {
    std::string error;
    bool connected = false;
    EXPECT_EQ(PingWith(c.reply, &error, &connected), c.ok) << c.error;
    // The rows with a failed "ok" leave the error column empty, which here means "not checked",
    // not "no error".
    if (*c.error) {
      EXPECT_EQ(error, c.error);
    }
    EXPECT_EQ(connected, c.connected) << c.error;
  }
}

TEST(MongoFrames, WriteErrorsAndDbSplice) {
  // An insert whose reply lists write errors fails; an empty list does not.
  // python3-bson's bytes of {n: 1, writeErrors: [], ok: 1.0} and of
  // {n: 0, writeErrors: [null, null], ok: 1.0}.
  std::string emptyErrors(
      "\x2a\x00\x00\x00\x10\x6e\x00\x01\x00\x00\x00\x04\x77\x72\x69\x74\x65\x45\x72\x72\x6f\x72\x73\x00\x05\x00\x00"
      "\x00\x00\x01\x6f\x6b\x00\x00\x00\x00\x00\x00\x00\xf0\x3f\x00", 42);
  std::string someErrors(
      "\x30\x00\x00\x00\x10\x6e\x00\x00\x00\x00\x00\x04\x77\x72\x69\x74\x65\x45\x72\x72\x6f\x72\x73\x00\x0b\x00\x00"
      "\x00\x0a\x30\x00\x0a\x31\x00\x00\x01\x6f\x6b\x00\x00\x00\x00\x00\x00\x00\xf0\x3f\x00", 48);
  // Both replies say ok: 1.0, so "ok" alone cannot decide: the first returns its n of 1, and the
  // two entries in the second one's writeErrors make the insert fail.
  for (int i = 0; i < 2; i++) {
    ztest::ScriptedPeer peer;
    // The 14 bytes are the "$db" name, its length of 5 ("test" and a zero), the text and the
    // document's closing zero. As "$db" is the last element, the whole insert has arrived when
    // they match.
    peer.ExpectBytes(16).ExpectUntil(std::string("$db\x00\x05\x00\x00\x00test\x00\x00", 14))
        .Send(Frame(i == 0 ? emptyErrors : someErrors)).ExpectClose();
    ASSERT_TRUE(peer.Start());
    ZMongoDB client;
    ASSERT_TRUE(client.Connect(ZString("127.0.0.1"), peer.Port(), 5000));
    ZBsonWriter doc;
    doc.AppendString("name", ZString("x"));
    EXPECT_EQ(client.InsertOne(ZString("test"), ZString("c"), doc.Finish()), i == 0 ? 1 : -1);
    // Write errors that are not documents carry no words of their own.
    EXPECT_STREQ(client.LastError().Data(), i == 0 ? "" : "insert: write error");
    client.Disconnect();
    EXPECT_TRUE(peer.Finish()) << peer.Error();
  }
  // RunCommand adds "$db" as the last element when the command lacks it, and
  // leaves a command that has one as it is.
  ztest::ScriptedPeer peer;
  // python3-bson's bytes of {ping: 1, $db: "z"}.
  const std::string pingZ("\x1a\x00\x00\x00\x10\x70\x69\x6e\x67\x00\x01\x00\x00\x00\x02\x24\x64\x62\x00\x02\x00"
                          "\x00\x00\x7a\x00\x00", 26);
  // The expected prefix has the length 0x2f, which is 47 = 21 + 26, then request id 1 for the
  // first command on the connection and opcode 2013, low byte first. The second command is taken
  // by length alone, and its body is compared at the end.
  peer.Expect(std::string("\x2f\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00\x00\xdd\x07\x00\x00\x00\x00\x00\x00\x00", 21) +
              pingZ)
      .Send(Frame(kOkInt32))
      .ExpectBytes(21 + 26)
      .Send(Frame(kOkInt32))
      .ExpectClose();
  ASSERT_TRUE(peer.Start());
  ZMongoDB client;
  ASSERT_TRUE(client.Connect(ZString("127.0.0.1"), peer.Port(), 5000));
  ZBsonWriter bare;
  // {ping: 1} takes 15 bytes. The spliced "$db" element adds 11 (type, name, length, "z" with its
  // zero), which gives the 26 bytes of pingZ, so the document's own length must be rewritten too.
  bare.AppendInt32("ping", 1);
  ZByteArray reply;
  EXPECT_TRUE(client.RunCommand(ZString("z"), bare.Finish(), &reply));
  ZBsonWriter withDb;
  withDb.AppendInt32("ping", 1);
  withDb.AppendString("$db", ZString("z"));
  // The database argument "other" must lose to the "$db" already in the command.
  EXPECT_TRUE(client.RunCommand(ZString("other"), withDb.Finish(), &reply));
  client.Disconnect();
  EXPECT_TRUE(peer.Finish()) << peer.Error();
  // Skips the first message (21 + 26) and the second one's 21-byte prefix. What is left must be
  // the second body alone, with "z" kept and nothing added.
  EXPECT_EQ(peer.Received().substr(21 + 26 + 21), pingZ);
}

TEST(MongoFrames, TsharkDecodesOurMessages) {
  if (ztest::RunCommand("command -v tshark >/dev/null && command -v text2pcap >/dev/null") != 0) {
    // Whether missing tools fail the test or skip it depends on the setup, so a run that requires
    // them cannot pass without the check.
    if (ztest::PeerProgramRequired()) FAIL() << "tshark is required";
    GTEST_SKIP() << "tshark not installed";
  }
  ZBsonWriter filter;
  filter.AppendString("name", ZString("alice"));
  ZBsonWriter find;
  // The command name has to be the first key, because MongoDB takes the first element of a command
  // document as the command.
  find.AppendString("find", ZString("users"));
  find.AppendDocument("filter", filter.Finish());
  find.AppendInt64("limit", 50);
  find.AppendInt32("batchSize", 2);
  find.AppendString("$db", ZString("test"));
  // WrapMessage needs no connection; the 7 is the request id that the dissector must show again.
  ZByteArray message = ZMongoDB::WrapMessage(find.Finish(), 7);
  std::string dir = ztest::MakeTempDir("mongoshark");
  // text2pcap reads a hex dump: an offset, here 0000, followed by the bytes, all on one line.
  std::string dump = "0000";
  char hex[4];
  for (int i = 0; i < message.Size(); i++) {
    snprintf(hex, sizeof hex, " %02x", message.Data()[i]);
    dump += hex;
  }
  ztest::WriteFile(dir + "/m.txt", dump + "\n");
  // Adds made-up TCP headers around the bytes, from port 40000 to 27017, so that tshark sees a
  // client's request.
  ASSERT_EQ(ztest::RunCommand("text2pcap -q -T 40000,27017 " + dir + "/m.txt " + dir + "/m.pcap 2>&1"), 0);
  std::string out;
  // The -d option ties port 27017 to the mongo dissector, whatever the local defaults are. The
  // exit code is not checked; the output below decides.
  ztest::RunCommand("tshark -r " + dir + "/m.pcap -d tcp.port==27017,mongo -V 2>&1", &out);
  ztest::RemoveTree(dir);
  EXPECT_NE(out.find("OpCode: Extensible Message Format (2013)"), std::string::npos) << out;
  EXPECT_NE(out.find("Request ID: 0x00000007"), std::string::npos) << out;
  EXPECT_NE(out.find("Element: name"), std::string::npos) << out;
  EXPECT_NE(out.find("Element: batchSize"), std::string::npos) << out;
  // Finding the fields is not enough: a wrong length could still leave them readable, but tshark
  // would then mark the packet or add an expert note.
  EXPECT_EQ(out.find("Malformed"), std::string::npos) << out;
  EXPECT_EQ(out.find("Expert Info"), std::string::npos) << out;
}
