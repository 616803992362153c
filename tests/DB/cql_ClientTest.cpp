// ZCassandra against the Python CQL peer (whose requests are compared with
// python3-cassandra's encodings and whose replies that driver decodes), and
// the Rows reader and frame prefixes on hand-made bytes.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "ZClasses/DB/Cql/ZCassandra.h"
#include "support/ZPeerProcess.h"
#include "support/ZTestSupport.h"

using namespace zulvar;

namespace {

// Gives each test its own temporary directory, with the peer process writing its log there.
// StartPeer has to run before Connect, because the port the client dials comes from the running
// peer.
class CqlPeer : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = ztest::MakeTempDir("cql"); }
  void TearDown() override { ztest::RemoveTree(dir_); }
  // The extra arguments follow the fixed ones, so a test sets the login the peer demands. The
  // return type stays void because ASSERT_TRUE returns from the function it stands in.
  void StartPeer(std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {ztest::Python(), ztest::PeerScript("cql_peer.py"), "--log", dir_ + "/log"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    ASSERT_TRUE(peer_.Start(argv)) << peer_.Error();
  }
  bool Connect(ZCassandra* c, const char* user = "", const char* password = "", int timeoutMs = 5000) {
    ZString pw(password);
    return c->Connect(ZString("127.0.0.1"), peer_.Port(), ZString(user), pw, timeoutMs);
  }
  std::string Log() { return ztest::ReadFile(dir_ + "/log"); }

  std::string dir_;
  ztest::PeerProcess peer_;
};

// Returns the cell's raw bytes undecoded. A null cell and an empty one both come back as "", so a
// caller that must tell them apart passes isNull, which is overwritten on each call.
std::string Cell(const ZCqlResult& r, uint32_t row, uint32_t col, bool* isNull = nullptr) {
  ZValue v;
  r.RowAt(row)->CellAt(&v, col);
  if (isNull) *isNull = v.tag == ZValue::kNil;
  return v.tag == ZValue::kBytes ? std::string(reinterpret_cast<const char*>(v.bytes.Data()), v.bytes.Size()) : "";
}

std::string Column(const ZCqlResult& r, uint32_t i) {
  ZString name;
  r.ColumnName(&name, i);
  return name.Data();
}

}  // namespace

TEST_F(CqlPeer, PlainAuthPagingAndPrefixes) {
  StartPeer({"--user", "cass", "--password", "p\"w"});
  ZCassandra client;
  ASSERT_TRUE(Connect(&client, "cass", "p\"w")) << client.LastError().Data();
  // The quote inside the name must be doubled within the quoted identifier; the log below expects
  // USE "we""ird".
  EXPECT_TRUE(client.UseKeyspace(ZString("we\"ird")));
  // Three pages; an EVENT before the first, tracing, warnings and a custom
  // payload on the pages, a null and an empty cell.
  std::unique_ptr<ZCqlResult> r(client.Query(ZString("SELECT paged"), kCqlConsistencyOne));
  ASSERT_TRUE(r) << client.LastError().Data();
  ASSERT_EQ(r->ColumnCount(), 2u);
  EXPECT_EQ(Column(*r, 0), "id");
  EXPECT_STREQ(r->ColumnTypeName(0).Data(), "int");
  EXPECT_STREQ(r->ColumnTypeName(1).Data(), "varchar");
  // The rows of all three pages arrive merged in one result, numbered straight through.
  ASSERT_EQ(r->RowCount(), 4u);
  // An int cell is four big-endian bytes. The explicit length 4 keeps the leading zero bytes, at
  // which a plain C string would end.
  EXPECT_EQ(Cell(*r, 0, 0), std::string("\0\0\0\1", 4));
  EXPECT_EQ(Cell(*r, 0, 1), "one");
  bool isNull = false;
  Cell(*r, 1, 1, &isNull);
  EXPECT_TRUE(isNull);
  // Row 1 was null and left isNull true, so this call also has to reset it for the empty cell.
  EXPECT_EQ(Cell(*r, 2, 1, &isNull), "");
  EXPECT_FALSE(isNull);
  EXPECT_EQ(Cell(*r, 3, 1), "four");
  // A server ERROR keeps the connection.
  EXPECT_EQ(client.Query(ZString("BAD stuff"), kCqlConsistencyOne), nullptr);
  EXPECT_STREQ(client.LastError().Data(), "[8704] line 1:0 no viable alternative at input 'BAD'");
  EXPECT_TRUE(client.IsConnected());
  std::unique_ptr<ZCqlResult> types(client.Query(ZString("SELECT types"), kCqlConsistencyOne));
  ASSERT_TRUE(types) << client.LastError().Data();
  // A type id with no known name becomes "unknown_" and the id in decimal.
  const char* names[] = {"list", "map", "set", "udt", "tuple", "custom", "unknown_153"};
  for (uint32_t i = 0; i < 7; i++) EXPECT_STREQ(types->ColumnTypeName(i).Data(), names[i]) << i;
  std::unique_ptr<ZCqlResult> voidResult(client.Query(ZString("INSERT x"), kCqlConsistencyOne));
  // A statement without rows still gives a result object, with zero columns and rows; null is kept
  // for failure.
  ASSERT_TRUE(voidResult);
  EXPECT_EQ(voidResult->ColumnCount(), 0u);
  EXPECT_EQ(voidResult->RowCount(), 0u);
  // Has-more with an empty paging state ends the loop with the rows so far.
  std::unique_ptr<ZCqlResult> empty(client.Query(ZString("SELECT emptystate"), kCqlConsistencyOne));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->RowCount(), 1u);
  std::unique_ptr<ZCqlResult> nometa(client.Query(ZString("SELECT nometa"), kCqlConsistencyOne));
  ASSERT_TRUE(nometa);
  // Without column metadata no column is described, yet the row still counts.
  EXPECT_EQ(nometa->ColumnCount(), 0u);
  EXPECT_EQ(nometa->RowCount(), 1u);
  // The log shows a second request, @m1, so the failure comes after a first page was accepted. The
  // whole query then fails instead of returning that page's rows.
  EXPECT_EQ(client.Query(ZString("SELECT mismatch"), kCqlConsistencyOne), nullptr);
  EXPECT_STREQ(client.LastError().Data(), "Rows parse failed");
  client.Disconnect();
  EXPECT_EQ(peer_.Stop(), 0);
  // Requests in the order the peer received them, read once it has stopped. A follow-up page
  // repeats the statement with its paging state, so "SELECT paged" has three lines, while "SELECT
  // emptystate" has one because no further page was asked for.
  EXPECT_EQ(Log(),
            "USE \"we\"\"ird\"\nSELECT paged\nSELECT paged @p1\nSELECT paged @p2\nBAD stuff\nSELECT types\n"
            "INSERT x\nSELECT emptystate\nSELECT nometa\nSELECT mismatch\nSELECT mismatch @m1\n");
}

TEST_F(CqlPeer, ConnectAndFramingFailures) {
  StartPeer({"--user", "cass", "--password", "right"});
  // Bracketed numbers are the server's error codes in decimal (256 is 0x0100); the text without
  // one is the client's own.
  struct Login {
    const char* user;
    const char* password;
    const char* error;
  } logins[] = {
      {"", "", "server requires authentication"},
      {"cass", "wrong", "[256] Provided username and/or password are incorrect"},
  };
  for (const Login& l : logins) {
    ZCassandra client;
    EXPECT_FALSE(Connect(&client, l.user, l.password));
    EXPECT_STREQ(client.LastError().Data(), l.error);
    EXPECT_FALSE(client.IsConnected());
  }
  struct Case {
    const char* statement;
    const char* error;
    // Whether the connection should outlive the failure. Only the short ERROR body leaves it open;
    // the other three cases must close it.
    bool connected;
  } cases[] = {
      {"SELECT big", "frame too big", false},
      {"SELECT shorterror", "error frame too short", true},
      {"SELECT v3", "bad frame version", false},
      {"SELECT events", "too many EVENT frames", false},
  };
  for (const Case& c : cases) {
    // A new client for each case, since most cases end with the connection closed. They share one
    // peer, which has to go on accepting connections throughout.
    ZCassandra client;
    ASSERT_TRUE(Connect(&client, "cass", "right"));
    EXPECT_EQ(client.Query(ZString(c.statement), kCqlConsistencyOne), nullptr) << c.statement;
    EXPECT_STREQ(client.LastError().Data(), c.error);
    EXPECT_EQ(client.IsConnected(), c.connected) << c.statement;
  }
  ZCassandra idle;
  // The name is checked before the connection: an empty name on an unconnected client reports the
  // name, not "not connected".
  EXPECT_FALSE(idle.UseKeyspace(ZString("")));
  EXPECT_STREQ(idle.LastError().Data(), "invalid keyspace name");
  EXPECT_EQ(idle.Query(ZString("x"), 1), nullptr);
  EXPECT_STREQ(idle.LastError().Data(), "not connected");
  EXPECT_EQ(peer_.Stop(), 0);
}

TEST(CqlFrames, PrefixesAndRows) {
  uint32_t offset = 0;
  // One warning: count 1, length 2, "hi". That is 2 + 2 + 2 = 6 bytes, so the body starts at
  // offset 6, on 0xAA.
  const uint8_t warnings[] = {0, 1, 0, 2, 'h', 'i', 0xAA};
  EXPECT_EQ(ZCassandra::StripPrefixes(kCqlFlagWarning, warnings, sizeof warnings, &offset), nullptr);
  EXPECT_EQ(offset, 6u);
  // Five bytes cut the string after 'h'; one byte cannot hold the two-byte count; seven are fewer
  // than the 16 of a tracing id.
  EXPECT_STREQ(ZCassandra::StripPrefixes(kCqlFlagWarning, warnings, 5, &offset), "truncated warning string");
  EXPECT_STREQ(ZCassandra::StripPrefixes(kCqlFlagWarning, warnings, 1, &offset), "truncated warning list");
  EXPECT_STREQ(ZCassandra::StripPrefixes(kCqlFlagTracing, warnings, 7, &offset), "truncated tracing header");
  // One entry: key length 1, 'k', then value length 3 with a single byte behind it. Cut to 6
  // bytes, one is left of the four-byte value length; cut to 3, half the key length is missing.
  const uint8_t payload[] = {0, 1, 0, 1, 'k', 0, 0, 0, 3, 'v'};
  EXPECT_STREQ(ZCassandra::StripPrefixes(kCqlFlagCustomPayload, payload, sizeof payload, &offset),
               "truncated custom payload value");
  EXPECT_STREQ(ZCassandra::StripPrefixes(kCqlFlagCustomPayload, payload, 6, &offset),
               "truncated custom payload entry");
  EXPECT_STREQ(ZCassandra::StripPrefixes(kCqlFlagCustomPayload, payload, 3, &offset),
               "truncated custom payload key");
  EXPECT_STREQ(ZCassandra::StripPrefixes(kCqlFlagCustomPayload, payload, 1, &offset), "truncated custom payload");

  // Rows bodies (after the kind) that must be refused.
  const std::string bad[] = {
      std::string("\0\0\0\0\0\0\x10\x01", 8),                        // 4097 columns
      std::string("\0\0\0\2\0\0\0\0\xff\xff\xff\xfe", 12),             // paging state length -2
      std::string("\0\0\0\4\0\0\0\1\0\x0f\x42\x41", 12),               // 1,000,001 rows
      std::string("\0\0\0\4\0\0\0\2\0\0\0\2\0\0\0\1", 16),             // 2 rows x 2 columns in 4 bytes
      std::string("\0\0\0\4\0\0\0\1\0\0\0\1\0\0\0\5ab", 18),           // cell runs past the body
  };
  // In the fourth body each cell needs at least its four-byte length, so 2 x 2 cells take 16 bytes
  // where 4 remain. The third asks for 0x0f4241 = 1,000,001 rows.
  for (const std::string& b : bad) {
    ZCqlResult result;
    ZByteArray state;
    bool more = false;
    EXPECT_FALSE(CqlParseRows(reinterpret_cast<const uint8_t*>(b.data()), static_cast<uint32_t>(b.size()),
                                       &result, &state, &more));
  }
  // Type options nest at most 32 levels below the column's own.
  std::string nested;
  for (int i = 0; i < 33; i++) nested += std::string("\0\x20", 2);
  nested += std::string("\0\x09", 2);
  // The id at the start is passed as an argument, so reading begins after it. From 2, the outer
  // list holds 32 more lists and the int sits at level 33, which is refused; from 4, it sits at
  // level 32 and passes.
  uint32_t pos = 2;
  EXPECT_FALSE(ZCqlSkipTypeOption(reinterpret_cast<const uint8_t*>(nested.data()),
                                  static_cast<uint32_t>(nested.size()), &pos, 0x20, 0));
  pos = 4;
  EXPECT_TRUE(ZCqlSkipTypeOption(reinterpret_cast<const uint8_t*>(nested.data()),
                                 static_cast<uint32_t>(nested.size()), &pos, 0x20, 0));
  EXPECT_STREQ(ZCqlTypeName(0x0015).Data(), "unknown_21");
}

TEST(CqlFrames, QueryAndStartupBodiesMatchTheDriver) {
  ZByteArray plain = ZCassandra::EncodeQuery(ZString("SELECT 1"), 1, ZByteArray());
  ZByteArray paged = ZCassandra::EncodeQuery(ZString("SELECT 1"), 1, ZByteArray("\x01\x02", 2));
  std::string ours;
  // One line of hex per body, in the order the Python snippet prints its messages, each ended by a
  // newline as print does.
  for (const ZByteArray* b : {&plain, &paged}) {
    for (int i = 0; i < b->Size(); i++) {
      char hex[3];
      snprintf(hex, sizeof hex, "%02x", b->Data()[i]);
      ours += hex;
    }
    ours += "\n";
  }
  std::string theirs;
  // The 4 given to send_body is the protocol version. A driver that cannot be imported makes the
  // command fail, and the test with it.
  ASSERT_EQ(ztest::RunCommand(ztest::Python() +
                                  " -c \"import io\nfrom cassandra import protocol as p\n"
                                  "for m in [p.QueryMessage('SELECT 1',1), p.QueryMessage('SELECT 1',1,"
                                  "paging_state=bytes([1,2]))]:\n f=io.BytesIO(); m.send_body(f,4); "
                                  "print(f.getvalue().hex())\"",
                              &theirs),
            0);
  EXPECT_EQ(ours, theirs);
}

TEST_F(CqlPeer, StreamIdsWrapAfter32767) {
  StartPeer();
  ZCassandra client;
  // The connection's time-out is also the deadline of everything sent on it
  // until it closes, and 32767 round trips to a Python peer take seconds
  // (more under a sanitizer or on a loaded machine): the deadline is sized
  // for the whole session.
  ASSERT_TRUE(Connect(&client, "", "", 120000));  // STARTUP took stream 1
  // Ids 2 to 32767 are 32766 queries, which with STARTUP use each positive 16-bit id once.
  for (int i = 2; i <= 32767; i++) {
    std::unique_ptr<ZCqlResult> r(client.Query(ZString("INSERT x"), kCqlConsistencyOne));
    ASSERT_TRUE(r) << i << " " << client.LastError().Data();
  }
  // After 32767 comes 1, not 0. NextStreamId only looks: the query below still takes 1, leaving 2
  // as the next.
  EXPECT_EQ(client.NextStreamId(), 1);
  // The 32768th request uses stream 1 again; the peer checks every id.
  std::unique_ptr<ZCqlResult> again(client.Query(ZString("INSERT x"), kCqlConsistencyOne));
  EXPECT_TRUE(again);
  EXPECT_EQ(client.NextStreamId(), 2);
  client.Disconnect();
  EXPECT_EQ(peer_.Stop(), 0);
}
