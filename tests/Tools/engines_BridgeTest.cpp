// The local engines end to end through `zdev bridge --sequential`, one
// request at a time, against a fresh application folder; and
// `TKDB --selftest` as a separate process.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "support/ZBridgeSession.h"
#include "support/ZSqliteOracle.h"
#include "support/ZTestSupport.h"

namespace {

using Session = ztest::BridgeSession;

// Requests go one at a time, each after the answer to the one before
// (`zdev bridge --sequential`), so BEGIN, INSERT and ROLLBACK run in order.
class EnginesBridge : public ::testing::Test {
 protected:
  // Copied once so the path helpers below can build on it.
  void SetUp() override { home_ = session_.Home(); }

  // Gives a program started directly the same folders the bridge session uses, so both see one
  // connection store. The trailing space lets a command follow at once.
  std::string Env() const {
    return "XDG_CONFIG_HOME=" + ztest::ShellQuote(home_ + "/config") +
           " XDG_DATA_HOME=" + ztest::ShellQuote(home_ + "/data") + " ";
  }
  // The file behind the demo-sqlite connection. Tests open it directly to check what really
  // reached the disk, independent of what the bridge answers.
  std::string DemoDb() const { return home_ + "/config/TKDB/demo/people.sqlite"; }
  // Answers come back in request order, so request id n is at index n - 1. Files under home_
  // outlast the call, which lets a test prepare state in one Run and examine it after another.
  std::vector<std::string> Run(const std::vector<std::string>& requests) { return session_.Run(requests); }

  ztest::BridgeSession session_;
  std::string home_;
};

using ztest::Has;

// The expected values follow from five people: carol 42 and alice 30 in NYC, bob 25 and a fifth
// person in LA, dave 30 in SF. LA's average of 22 puts the fifth at 19, below both age filters
// used here.
TEST_F(EnginesBridge, DemoSnippetsExploreAndTest) {
  std::vector<std::string> a = Run({
      R"({"t":"req","id":1,"m":"db.initDemo"})",
      Session::Execute(2, "demo-sqlite", "query", "SELECT id, name, age, city FROM people WHERE age >= 25 ORDER BY age DESC"),
      Session::Execute(3, "demo-sqlite", "query", "SELECT city, COUNT(*) AS cnt, AVG(age) AS avg_age FROM people GROUP BY city"),
      Session::Execute(4, "demo-sqlite", "query",
              "WITH adult_people AS (SELECT id, name, age, city FROM people WHERE age >= 20) SELECT name, city, age, "
              "ROW_NUMBER() OVER (PARTITION BY city ORDER BY age DESC) AS rn, RANK() OVER (ORDER BY age DESC) AS "
              "rnk, SUM(age) OVER (PARTITION BY city) AS city_age_sum FROM adult_people ORDER BY age DESC"),
      Session::Execute(5, "demo-leveldb", "scan", "user:"),
      Session::Call(6, "db.explore", "demo-sqlite"),
      Session::Call(7, "db.explore", "demo-leveldb"),
      Session::Call(8, "db.testConn", "demo-sqlite"),
      Session::Call(9, "db.testConn", "demo-leveldb"),
      R"({"t":"req","id":10,"m":"db.snippets"})",
      R"({"t":"req","id":11,"m":"db.execute","a":{"typeKey":"redis"}})",
      R"({"t":"req","id":12,"m":"db.execute","a":{}})",
  });
  // Fatal, because the checks below index the answers without looking at the size.
  ASSERT_EQ(a.size(), 12u);
  EXPECT_EQ(a[0], R"({"t":"res","id":1,"r":{"sqliteId":"demo-sqlite","leveldbId":"demo-leveldb"}})");
  // carol, then alice and dave (both 30) in either order, then bob.
  EXPECT_TRUE(Has(a[1], R"("columns":["id","name","age","city"],"rows":[["3","carol","42","NYC"],)")) << a[1];
  // Four of the five rows pass age >= 25, and bob at exactly 25 shows the bound is inclusive.
  EXPECT_TRUE(Has(a[1], R"(["2","bob","25","LA"]],"rowCount":4,)")) << a[1];
  EXPECT_TRUE(Has(a[1], R"(["1","alice","30","NYC"])") && Has(a[1], R"(["4","dave","30","SF"])")) << a[1];
  EXPECT_TRUE(Has(a[2], R"("columns":["city","cnt","avg_age"])")) << a[2];
  // NYC is (42 + 30) / 2 = 36 and LA is (25 + 19) / 2 = 22. A whole average is shown without a
  // decimal part, and numbers travel as strings.
  EXPECT_TRUE(Has(a[2], R"(["NYC","2","36"])") && Has(a[2], R"(["LA","2","22"])")) << a[2];
  EXPECT_TRUE(Has(a[2], R"(["SF","1","30"]],"rowCount":3)")) << a[2];  // groups in key order
  // carol is the oldest, so she is first in her city and overall; the NYC sum is 42 + 30 = 72.
  EXPECT_TRUE(Has(a[3], R"("columns":["name","city","age","rn","rnk","city_age_sum"],"rows":[["carol","NYC","42","1","1","72"],)"))
      << a[3];
  // alice and dave tie at 30 and share rank 2. ROW_NUMBER restarts per city, so alice is second in
  // NYC while dave is first in SF.
  EXPECT_TRUE(Has(a[3], R"(["alice","NYC","30","2","2","72"])") && Has(a[3], R"(["dave","SF","30","1","2","30"])"))
      << a[3];
  // RANK skips 3 after the tie, which puts bob at 4. His city sum is 25 and not 44, because the
  // CTE dropped the 19-year-old before the window functions ran.
  EXPECT_TRUE(Has(a[3], R"(["bob","LA","25","1","4","25"]],"rowCount":4)")) << a[3];
  // The third column is the value's length: the JSON text for user:1001 is 52 characters.
  EXPECT_TRUE(Has(a[4], R"("rows":[["user:1001","{\"id\":1001,\"name\":\"Alice\",\"role\":\"DBA\",\"city\":\"NYC\"}","52"],["user:1002",)"))
      << a[4];
  // Compared whole, so a change in wording, member order or the stored CREATE TABLE text fails
  // here. The x in the raw string's delimiter is needed because the text itself contains a
  // parenthesis followed by a quote.
  EXPECT_EQ(a[5], R"x({"t":"res","id":6,"r":{"summary":"共 1 个 Schema 对象 (页大小 512 B)","items":[{"name":"people","kind":"table","detail":"CREATE TABLE people(id INTEGER PRIMARY KEY, name TEXT, age INTEGER, city TEXT) (5 rows)"}]}})x");
  // Keys come in sorted order, which places app:engine before the user: keys.
  EXPECT_TRUE(Has(a[6], R"({"t":"res","id":7,"r":{"summary":"扫描到 5 个键","items":[{"name":"app:engine","kind":"key",)"))
      << a[6];
  // Two pages of 512 bytes agree with the 1024-byte file size the rollback test asserts.
  EXPECT_EQ(a[7], R"x({"t":"res","id":8,"r":{"ok":true,"summary":"SQLite 3 就绪: 页大小 512 B, 共 2 页, 1 个 Schema 对象"}})x");
  // The entry count after the equals sign is deliberately not pinned.
  EXPECT_TRUE(Has(a[8], R"({"t":"res","id":9,"r":{"ok":true,"summary":"LevelDB 就绪: MemTable 条目=)")) << a[8];
  EXPECT_TRUE(Has(a[9], R"("id":"demo-snip-leveldb-scan","title":"LevelDB: 扫描 user: 前缀键值","typeKey":"leveldb","action":"scan","statement":"user:")"))
      << a[9];
  // A network type with nothing listening answers an ordinary failure.
  EXPECT_TRUE(Has(a[10], R"("ok":false,"status":"ERROR","summary":"connect failed)")) << a[10];
  // Without a type or connection there is nothing to run, and the reply is of kind "err". The
  // failed connect above is still a "res" carrying ok false, so a page must handle both forms.
  EXPECT_EQ(a[11], R"({"t":"err","id":12,"c":"ECONN","e":"请先选择数据库连接"})");
}

// The demo's grouped snippet orders groups by an aggregate's alias.
TEST_F(EnginesBridge, AggregateSnippet) {
  std::vector<std::string> a = Run({
      R"({"t":"req","id":1,"m":"db.initDemo"})",
      Session::Execute(2, "demo-sqlite", "query",
              "SELECT city, COUNT(*) AS cnt, AVG(age) AS avg_age FROM people GROUP BY city ORDER BY cnt DESC"),
  });
  ASSERT_EQ(a.size(), 2u);
  EXPECT_TRUE(Has(a[1], R"("columns":["city","cnt","avg_age"])")) << a[1];
  // NYC and LA tie at 2 people, so ORDER BY cnt DESC leaves their order open and each row is
  // looked for on its own. SF with 1 must be last, which the closing bracket after its row checks.
  EXPECT_TRUE(Has(a[1], R"(["NYC","2","36"])") && Has(a[1], R"(["LA","2","22"])")) << a[1];
  EXPECT_TRUE(Has(a[1], R"(["SF","1","30"]],"rowCount":3)")) << a[1];
}

TEST_F(EnginesBridge, RollbackSpanningThreeRequestsLeavesTheFile) {
  // A separate Run creates the demo file first, so its untouched bytes can be kept for the
  // comparison at the end.
  Run({R"({"t":"req","id":1,"m":"db.initDemo"})"});
  std::string before = ztest::ReadFile(DemoDb());
  // Two pages of 512 bytes. A missing or empty file stops the test here, before the comparison
  // could mean anything.
  ASSERT_EQ(before.size(), 1024u);
  // BEGIN, INSERT and ROLLBACK have to share one Run, as the open transaction is carried from
  // request to request. The repeated db.initDemo must leave the existing file alone, or the byte
  // comparison below fails.
  std::vector<std::string> a = Run({
      R"({"t":"req","id":1,"m":"db.initDemo"})",
      Session::Execute(2, "demo-sqlite", "begin", ""),
      Session::Execute(3, "demo-sqlite", "query", "INSERT INTO people(name, age, city) VALUES ('zed', 50, 'SF')"),
      Session::Execute(4, "demo-sqlite", "query", "SELECT name FROM people WHERE age > 45"),
      Session::Execute(5, "demo-sqlite", "rollback", ""),
      Session::Execute(6, "demo-sqlite", "query", "SELECT count(*) AS n FROM people"),
      R"({"t":"req","id":7,"m":"db.history"})",
  });
  ASSERT_EQ(a.size(), 7u);
  EXPECT_TRUE(Has(a[1], R"x("summary":"SQLite 事务已开启 (BEGIN)")x")) << a[1];
  EXPECT_TRUE(Has(a[2], R"("affectedRows":1)")) << a[2];
  // Inside the transaction the new row is visible. carol at 42 is the oldest of the others, so zed
  // is the single match for age > 45.
  EXPECT_TRUE(Has(a[3], R"("rows":[["zed"]])")) << a[3];
  EXPECT_TRUE(Has(a[4], R"x("summary":"SQLite 事务已回滚 (ROLLBACK)")x")) << a[4];
  EXPECT_TRUE(Has(a[5], R"("columns":["n"],"rows":[["5"]])")) << a[5];
  // One history entry per execute, newest first.
  EXPECT_TRUE(Has(a[6], R"x("connId":"demo-sqlite","connName":"本地演示 SQLite (people 表)","typeKey":"sqlite","action":"query","statement":"SELECT count(*) AS n FROM people","status":"OK")x"))
      << a[6];
  // Statements that control the transaction are recorded too, not just queries.
  EXPECT_TRUE(Has(a[6], R"("action":"begin")")) << a[6];

  // Byte for byte, so a rollback that restored the rows but left a changed page or header would
  // still fail.
  EXPECT_EQ(ztest::ReadFile(DemoDb()), before);
  int status = 0;
  // SQLite itself then reads the file, which checks the format independently of the engine that
  // wrote it.
  std::string out = ztest::Sqlite3(DemoDb(), "PRAGMA integrity_check; SELECT count(*) FROM people;", &status);
  ASSERT_EQ(status, 0) << out;
  EXPECT_EQ(out, "ok\n5\n");
}

TEST_F(EnginesBridge, SelfTestCommandLine) {
  // The user's own store exists and must come out unchanged.
  Run({R"({"t":"req","id":1,"m":"db.connSave","a":{"id":"mine","name":"mine","typeKey":"sqlite","target":"/x.db"}})"});
  std::string store = home_ + "/config/TKDB/connections.json";
  std::string before = ztest::ReadFile(store);
  // If the store were missing, the comparison at the end would match empty with empty and prove
  // nothing.
  ASSERT_FALSE(before.empty());
  std::string out;
  // The cd makes the relative out.txt land in the sandbox. Both display variables are removed, so
  // the self-test has to work without a graphical session, and Env() points it at the folder
  // holding the saved store.
  int rc = ztest::RunCommand("cd " + ztest::ShellQuote(home_) + " && env -u DISPLAY -u WAYLAND_DISPLAY " + Env() +
                                 ztest::ShellQuote(ztest::BinaryDir() + "/bin/TKDB") + " --selftest out.txt",
                             &out);
  // The same single line is expected on standard output and in the named file.
  const std::string want = "{\"ok\":true,\"passed\":7,\"total\":7,\"categories\":12,\"engineTypes\":53}\n";
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(out, want);
  EXPECT_EQ(ztest::ReadFile(home_ + "/out.txt"), want);
  // The self-test ran with this store in reach, so equal bytes show it kept its own connections
  // out of it.
  EXPECT_EQ(ztest::ReadFile(store), before);
}

}  // namespace
