// PackStream encoders and readers, and ZNeo4j against the Python Bolt peer
// (its own PackStream codec): handshake, HELLO, records of every PackStream
// type, chunking both ways, FAILURE then IGNORED then RESET, GOODBYE.
#include <gtest/gtest.h>

#include <unistd.h>

#include <memory>
#include <string>

#include "ZClasses/DB/Bolt/ZNeo4j.h"
#include "ZClasses/DB/Bolt/ZPackStream.h"
#include "support/ZPeerProcess.h"
#include "support/ZTestSupport.h"

using namespace zulvar;

namespace {

// Writes each byte as two lower-case digits, so expected encodings can be written as plain text:
// the bytes C9 00 80 become "c90080". The buffer of three holds two digits and the terminator
// snprintf adds.
std::string Hex(const ZByteArray& b) {
  std::string s;
  char h[3];
  for (int i = 0; i < b.Size(); i++) {
    snprintf(h, sizeof h, "%02x", b.Data()[i]);
    s += h;
  }
  return s;
}

// U and N split a string into the pointer and length that the PackStream functions take. The
// pointer is good only as long as the string: a temporary built inside a call lasts until the end
// of that full expression, so U(...) must not be stored from one. N counts embedded zero bytes.
const uint8_t* U(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }
uint32_t N(const std::string& s) { return static_cast<uint32_t>(s.size()); }

// Gives each test its own temporary directory and its own peer process, so logs of different tests
// do not mix. StartPeer has to come before Connect, which asks the running peer for its port.
class BoltPeer : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = ztest::MakeTempDir("bolt"); }
  void TearDown() override { ztest::RemoveTree(dir_); }
  // The extra arguments go behind the fixed ones and set the peer's behaviour, such as "--db" or
  // "--version". ASSERT_TRUE needs a function returning void and leaves only this helper, so the
  // test body runs on after a failed start and its own Connect check fails next.
  void StartPeer(std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {ztest::Python(), ztest::PeerScript("bolt_peer.py"), "--log", dir_ + "/log"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    ASSERT_TRUE(peer_.Start(argv)) << peer_.Error();
  }
  bool Connect(ZNeo4j* c, const char* password = "secret", const char* db = "") {
    ZString pw(password);
    return c->Connect(ZString("127.0.0.1"), peer_.Port(), ZString("neo4j"), pw, ZString(db), 5000);
  }
  std::string Log() { return ztest::ReadFile(dir_ + "/log"); }
  // The peer logs a GOODBYE after our close returned: wait for that event
  // (bounded) before stopping it.
  void WaitForLog(const std::string& text) {
    // Looks at the log every 10 ms, at most 1000 times, so it waits about 10 s. It returns
    // silently when the text does not come; the caller's later checks on the log then fail.
    for (int i = 0; i < 1000 && Log().find(text) == std::string::npos; i++) usleep(10000);
  }

  std::string dir_;
  ztest::PeerProcess peer_;
};

}  // namespace

// Each value sits on an edge between two encodings, and the shortest form must win. One byte holds
// -16 to 127, so 128 moves on; the 8-bit form C8 ends at 127, so 128 becomes C9 with 0080, while
// -17 still fits C8 as EF. -129 needs C9, 32768 needs CA and 2147483648 needs CB.
TEST(PackStream, Encoders) {
  struct Case {
    int64_t v;
    const char* hex;
  } ints[] = {{127, "7f"},        {128, "c90080"},   {-16, "f0"},  {-17, "c8ef"}, {-129, "c9ff7f"},
              {-128, "c880"},     {32768, "ca00008000"}, {2147483648LL, "cb0000000080000000"}};
  for (const Case& c : ints) EXPECT_EQ(Hex(PackStreamEncodeInt(c.v)), c.hex) << c.v;
  // Only the header is compared, two hex digits per byte. A length up to 15 sits in the marker,
  // 0x80 + 15 = 8f; 16 needs D0 and one length byte, 256 needs D1 and two, big-endian.
  EXPECT_EQ(Hex(PackStreamEncodeString(ZString(std::string(15, 'a').c_str()))).substr(0, 2), "8f");
  EXPECT_EQ(Hex(PackStreamEncodeString(ZString(std::string(16, 'a').c_str()))).substr(0, 4), "d010");
  EXPECT_EQ(Hex(PackStreamEncodeString(ZString(std::string(256, 'a').c_str()))).substr(0, 6), "d10100");
  // Map headers follow the same steps: 15 entries fit the marker as af, 16 take D8 with one count
  // byte, and 65536 no longer fits 16 bits, so it takes DA with four.
  EXPECT_EQ(Hex(PackStreamEncodeMapHeader(16)), "d810");
  EXPECT_EQ(Hex(PackStreamEncodeMapHeader(15)), "af");
  EXPECT_EQ(Hex(PackStreamEncodeMapHeader(65536)), "da00010000");
}

TEST(PackStream, SkipAndTypedReads) {
  // The header announces 65535 map entries and the input ends right there. The skip has to fail
  // instead of reading past the three bytes.
  EXPECT_EQ(PackStreamSkip(U("\xd9\xff\xff"), 3, 0, 0), kPackSkipFailed);
  // 64 nested tiny lists pass, 65 fail.
  std::string deep64(64, '\x91');
  deep64 += '\x01';
  // The result is the offset just behind the value: 64 headers and the innermost integer make 65
  // bytes. That integer completes the nesting, so in the 65-deep case below depth alone is the
  // reason to fail.
  EXPECT_EQ(PackStreamSkip(U(deep64), N(deep64), 0, 0), N(deep64));
  std::string deep65(65, '\x91');
  deep65 += '\x01';
  EXPECT_EQ(PackStreamSkip(U(deep65), N(deep65), 0, 0), kPackSkipFailed);
  // Markers without a value type of their own. 0xEF is the last one before the tiny negative
  // integers, which start at 0xF0 for -16.
  const char* invalid[] = {"\xc4", "\xcf", "\xd3", "\xd7", "\xdb", "\xde", "\xdf", "\xe0", "\xef"};
  for (const char* m : invalid) EXPECT_EQ(PackStreamSkip(U(m), 1, 0, 0), kPackSkipFailed);
  // CB promises eight bytes and two follow. The string is built with an explicit length because
  // its zero bytes would otherwise end it early.
  EXPECT_EQ(PackStreamSkip(U(std::string("\xcb\0\0", 3)), 3, 0, 0), kPackSkipFailed);
  // FF FE is read as a signed big-endian number, hence -2 and not 65534. The next line asks for an
  // integer where a string stands and gets 0, not an error.
  EXPECT_EQ(PackStreamValueInt(U("\xc9\xff\xfe"), 3), -2);
  EXPECT_EQ(PackStreamValueInt(U("\x81" "a"), 2), 0);
  EXPECT_STREQ(PackStreamValueString(U("\xd2\x80\0\0\0"), 5).Data(), "");
  // The counterpart for text: an integer read as a string yields the empty string.
  EXPECT_STREQ(PackStreamValueString(U("\x05"), 1).Data(), "");
  EXPECT_STREQ(PackStreamValueString(U("\x82hi"), 3).Data(), "hi");
  // The marker 0x85 promises five bytes and two are there. A failed read must leave the position
  // untouched, so the caller still knows where the value began.
  uint32_t pos = 0;
  ZString s;
  EXPECT_FALSE(PackStreamReadString(U("\x85hi"), 3, &pos, &s));
  EXPECT_EQ(pos, 0u);
}

// Query hands over a result the caller owns, or null on failure, so each one goes into a
// unique_ptr. The row is borrowed from the result and is used here only while that result lives.
TEST_F(BoltPeer, RecordsOfEveryType) {
  StartPeer();
  ZNeo4j client;
  ASSERT_TRUE(Connect(&client)) << client.LastError().Data();
  std::unique_ptr<ZNeo4jResult> r(client.Query(ZString("RETURN all types")));
  ASSERT_TRUE(r) << client.LastError().Data();
  ASSERT_EQ(r->RowCount(), 1u);
  const ZNeo4jRow* row = r->RowAt(0);
  ASSERT_EQ(row->CellCount(), 21u);
  EXPECT_EQ(r->FieldCount(), 21u);
  // The values cross the integer widths: -17 is too low for one byte, -129 for 8 bits, 40000 is
  // too high for 16 bits and 2147483648 for 32. Each must come back with its sign and full value.
  const int64_t ints[] = {1, -16, 127, -17, -129, 40000, -2147483648LL, 2147483648LL};
  for (uint32_t i = 0; i < 8; i++) EXPECT_EQ(ZNeo4jRow::GetInt(row, i), ints[i]) << i;
  EXPECT_EQ(ZNeo4jRow::GetInt(row, 8), 0);  // a float reads as 0
  EXPECT_TRUE(ZNeo4jRow::IsNull(row, 11));
  EXPECT_FALSE(ZNeo4jRow::IsNull(row, 12));
  ZString text;
  ZNeo4jRow::GetString(row, &text, 12);
  EXPECT_STREQ(text.Data(), "a");
  ZNeo4jRow::GetString(row, &text, 14);
  EXPECT_EQ(text.Length(), 300);
  ZNeo4jRow::GetString(row, &text, 20);
  EXPECT_STREQ(text.Data(), "日本");
  EXPECT_EQ(row->Cell(19)->Data()[0], 0xB3);  // a node stays its raw structure
  // An index past the 21 cells counts as null and is no error.
  EXPECT_TRUE(ZNeo4jRow::IsNull(row, 99));
  ZString name;
  // Field indexes start at 0, so index 3 is the fourth name, "c3".
  r->FieldName(&name, 3);
  EXPECT_STREQ(name.Data(), "c3");

  // A record and a statement over 65535 bytes cross the chunk limit both ways.
  std::string statement = "RETURN '" + std::string(69973, 'q') + "'";
  std::unique_ptr<ZNeo4jResult> big(client.Query(ZString("RETURN big")));
  ASSERT_TRUE(big) << client.LastError().Data();
  ZNeo4jRow::GetString(big->RowAt(0), &text, 0);
  // 70000 characters do not fit one chunk of at most 65535 bytes, so this length shows that the
  // client joined the chunks before decoding.
  EXPECT_EQ(text.Length(), 70000);
  std::unique_ptr<ZNeo4jResult> longRun(client.Query(ZString(statement.c_str())));
  ASSERT_TRUE(longRun);
  // The default answer: 1, a one-letter string, null as 1, 2 and 1 bytes.
  EXPECT_EQ(longRun->RowAt(0)->Cell(0)->Size(), 1);
  EXPECT_EQ(longRun->RowAt(0)->Cell(1)->Size(), 2);
  EXPECT_EQ(longRun->RowAt(0)->Cell(2)->Size(), 1);
  // No "fields" in the summary: no field names, the record keeps its cells.
  std::unique_ptr<ZNeo4jResult> noFields(client.Query(ZString("NOFIELDS")));
  ASSERT_TRUE(noFields);
  EXPECT_EQ(noFields->FieldCount(), 0u);
  EXPECT_EQ(noFields->RowAt(0)->CellCount(), 3u);
  client.Disconnect();
  WaitForLog("GOODBYE\n");
  EXPECT_EQ(peer_.Stop(), 0);
  // The log is read after the peer has stopped, when no more lines can be added.
  std::string log = Log();
  // The long statement has 8 + 69973 + 1 = 69982 bytes, and 18 more hold the rest of the RUN
  // message. That makes 70000, sent as one full chunk of 65535 and one of 4465.
  EXPECT_NE(log.find("chunks 65535,4465\n"), std::string::npos) << log;
  // Connect was given an empty database name, and RUN still names "neo4j".
  EXPECT_NE(log.find("RUN RETURN all types db=neo4j params=[]"), std::string::npos) << log;
  EXPECT_NE(log.find("GOODBYE\n"), std::string::npos) << log;
}

TEST_F(BoltPeer, FailureIgnoredResetAndBrokenStreams) {
  StartPeer({"--db", "movies"});
  ZNeo4j client;
  ASSERT_TRUE(Connect(&client, "secret", "movies"));
  // A FAILURE from the server gives a null result and an error that names the failed step, but
  // keeps the connection. The next query works because the client sent a RESET first, which the
  // log check at the end confirms.
  EXPECT_EQ(client.Query(ZString("BAD syntax")), nullptr);
  EXPECT_STREQ(client.LastError().Data(), "RUN FAILURE: Invalid input 'BAD'");
  EXPECT_TRUE(client.IsConnected());
  std::unique_ptr<ZNeo4jResult> after(client.Query(ZString("RETURN 1")));
  EXPECT_TRUE(after);
  // Here RUN succeeds and the failure comes while the records are pulled, so the error starts with
  // "PULL".
  EXPECT_EQ(client.Query(ZString("PULLFAIL")), nullptr);
  EXPECT_STREQ(client.LastError().Data(), "PULL FAILURE: oom");
  EXPECT_TRUE(client.IsConnected());
  ZString names[2] = {ZString("i"), ZString("s")};
  ZValue values[2] = {ZValue(int64_t{300}), ZValue(ZString("x"))};
  std::unique_ptr<ZNeo4jResult> withParams(client.Run(ZString("RETURN $i"), names, values, 2));
  EXPECT_TRUE(withParams);
  // A count of 1 without names and values is refused. The connection survives it, since the next
  // query still reaches the peer.
  EXPECT_EQ(client.Run(ZString("x"), nullptr, nullptr, 1), nullptr);
  EXPECT_STREQ(client.LastError().Data(), "invalid parameters");
  EXPECT_EQ(client.Query(ZString("CORRUPTRECORD")), nullptr);
  EXPECT_STREQ(client.LastError().Data(), "corrupt PackStream in RECORD");
  // A reply that cannot be decoded ends the connection, unlike a FAILURE. The same client object
  // can connect again, as the next line does.
  EXPECT_FALSE(client.IsConnected());
  ASSERT_TRUE(Connect(&client, "secret", "movies"));
  EXPECT_EQ(client.Query(ZString("EMPTYMSG")), nullptr);
  EXPECT_STREQ(client.LastError().Data(), "PULL response malformed");
  client.Disconnect();
  EXPECT_EQ(peer_.Stop(), 0);
  std::string log = Log();
  // The three lines must be adjacent: PULL went out behind the RUN that failed, and RESET came
  // before anything else.
  EXPECT_NE(log.find("RUN BAD syntax db=movies params=[]\nPULL\nRESET\n"), std::string::npos) << log;
  EXPECT_NE(log.find("params=[('i', 300), ('s', 'x')]"), std::string::npos) << log;
}

TEST_F(BoltPeer, HandshakeAndHello) {
  StartPeer({"--version", "00000103"});
  ZNeo4j client;
  EXPECT_TRUE(Connect(&client));  // any non-zero version is taken
  // Connecting a client that is still connected closes the old connection first, which is why
  // GOODBYE stands between the two HELLO lines in the log.
  EXPECT_FALSE(Connect(&client, "wrong"));
  EXPECT_STREQ(client.LastError().Data(), "HELLO failed");
  EXPECT_EQ(client.Query(ZString("RETURN 1")), nullptr);
  EXPECT_STREQ(client.LastError().Data(), "not connected");
  WaitForLog("GOODBYE\nHELLO neo4j\n");
  EXPECT_EQ(peer_.Stop(), 0);
  // No GOODBYE on a connection whose HELLO failed.
  std::string log = Log();
  // The whole log is compared, not searched, so an extra GOODBYE after the failed HELLO would show
  // up here.
  EXPECT_EQ(log, "HELLO neo4j\nGOODBYE\nHELLO neo4j\n");
  ztest::PeerProcess none;
  // This peer answers the handshake with version zero, which in Bolt means that no offered version
  // suits it. Connect has to stop there with its own error.
  ASSERT_TRUE(none.Start({ztest::Python(), ztest::PeerScript("bolt_peer.py"), "--version", "00000000"}));
  ZString pw("x");
  EXPECT_FALSE(client.Connect(ZString("127.0.0.1"), none.Port(), ZString("u"), pw, ZString(""), 5000));
  EXPECT_STREQ(client.LastError().Data(), "no agreed Bolt version");
  EXPECT_EQ(none.Stop(), 0);
}

// Feeds the parsers raw messages without a connection. B1 opens a structure with one field, 71
// marks a RECORD and 70 a SUCCESS. Cells keep their marker byte, so "a" takes two bytes. Literals
// are split after \x81 because the letter a is a hex digit and would join the escape.
TEST(BoltRecords, ParseRecordAndRunSuccess) {
  const char* error = nullptr;
  // RECORD [1, "a", null]: three cells of 1, 2 and 1 bytes.
  std::unique_ptr<ZNeo4jRow> row(ZNeo4j::ParseRecord(U("\xb1\x71\x93\x01\x81" "a\xc0"), 7, &error));
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Cell(1)->Size(), 2);
  // In order: no field at all, an integer where the list belongs, a count of 5 with one cell
  // present, and a count of 65536 with none. A count must be checked against the bytes that are
  // left.
  const std::string bad[] = {std::string("\xb1\x71", 2), std::string("\xb1\x71\x01", 3),
                             std::string("\xb1\x71\xd4\x05\x01", 5), std::string("\xb1\x71\xd6\x00\x01\x00\x00", 7)};
  for (const std::string& b : bad) {
    EXPECT_EQ(ZNeo4j::ParseRecord(U(b), N(b), &error), nullptr);
    EXPECT_STREQ(error, "bad RECORD");
  }
  // The list itself is well formed, but its string claims nine bytes and two follow. A damaged
  // cell gets a different error from a damaged frame.
  EXPECT_EQ(ZNeo4j::ParseRecord(U("\xb1\x71\x91\xd0\x09" "ab"), 7, &error), nullptr);
  EXPECT_STREQ(error, "corrupt PackStream in RECORD");
  ZNeo4jResult result;
  // SUCCESS {fields: ["a", "b"], t_first: 1}
  std::string ok = std::string("\xb1\x70\xa2\x86" "fields\x92\x81" "a\x81" "b\x87" "t_first\x01");
  EXPECT_TRUE(ZNeo4jResult::ParseRunSuccess(U(ok), N(ok), &result));
  EXPECT_EQ(result.FieldCount(), 2u);
  // One byte less cuts off the value of t_first. The field names before it are complete, yet the
  // message must fail as a whole.
  EXPECT_FALSE(ZNeo4jResult::ParseRunSuccess(U(ok), N(ok) - 1, &result));
  // An otherwise valid message with the RECORD tag 71 is not accepted as a SUCCESS.
  EXPECT_FALSE(ZNeo4jResult::ParseRunSuccess(U("\xb1\x71\xa0"), 3, &result));
}
