// The execute engine's MongoDB branch against the scripted OP_MSG peer
// (documents by python3-bson): a write the server refuses reads as a
// failure in the server's words, beside the same peer's successful answers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TKDB/Engine/Engines.h"
#include "support/ZPeerProcess.h"
#include "support/ZTestSupport.h"

using zulvar::ZString;

namespace {

// Built from pointer and length, so a NUL inside the text does not cut the comparison short.
std::string S(const ZString& s) { return std::string(s.Data(), s.Length()); }

}  // namespace

TEST(MongoBranch, RefusedWritesSayWhatTheServerSaid) {
  struct Case {
    // Passed to the peer at start. Both inserts run under the same flag, so the differing name
    // alone decides between success and E11000.
    const char* flag;
    const char* action;
    const char* payload;
    bool ok;
    // Compared in full: a refusal must read as the action, a colon, then the server's message.
    const char* summary;
  } cases[] = {
      {"--unique-name", "insert", R"({"name":"carol"})", true, "MongoDB InsertOne 成功 (users)"},
      {"--unique-name", "insert", R"({"name":"user1"})", false,
       R"(insert: E11000 duplicate key error collection: test.users index: name_1 dup key: { name: "user1" })"},
      {"--write-concern-error", "delete", "", false, "delete: writeConcernError: Not enough data-bearing nodes"},
      {"--require-auth", "count", "", false, "count: command count requires authentication"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.flag) + " " + c.action);
    // A new peer for each case, since the flag is a start argument; no earlier insert or delete
    // carries over.
    ztest::PeerProcess peer;
    ASSERT_TRUE(peer.Start({ztest::Python(), ztest::PeerScript("mongo_peer.py"), c.flag, "--docs", "3"}))
        << peer.Error();
    ConnectionRecord conn;
    conn.id = "m1";
    conn.name = "mongo";
    conn.typeKey = "mongodb";
    conn.host = "127.0.0.1";
    conn.port = peer.Port();
    ExecutionResult r;
    // The empty strings leave secret and statement text blank; the action and payload alone
    // describe the request.
    bool ok = ExecuteConnection(conn, ZString(""), ZString(c.action), ZString(""), ZString(""), ZString(c.payload),
                                &r);
    // EXPECT, not ASSERT, so a mismatch still reaches Stop below.
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(S(r.status), c.ok ? "OK" : "ERROR");
    EXPECT_EQ(S(r.summary), c.summary);
    EXPECT_EQ(peer.Stop(), 0);
  }
}
