// Explore listings against the lab's servers, each server's own client
// (mariadb, psql, clickhouse-client, kazoo, redis-cli) making the fixture
// and counting it: a listing cut at its cap says so and never reads as the
// database's size; a Redis key prefix is matched as the bytes it is.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <set>
#include <string>

#include "TKDB/Engine/Engines.h"
#include "support/ZLab.h"
#include "support/ZScriptedPeer.h"
#include "support/ZTestSupport.h"

using zulvar::ZString;

namespace {

std::string S(const ZString& s) { return std::string(s.Data(), s.Length()); }

std::string Trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// A command's standard output, trailing newline dropped; the test fails
// when the command does.
std::string Command(const std::string& command) {
  std::string out;
  int rc = ztest::RunCommand(command, &out);
  EXPECT_EQ(rc, 0) << command << "\n" << out;
  return Trimmed(out);
}

ConnectionRecord Server(const char* type, int port, const char* user, const std::string& target) {
  ConnectionRecord c;
  c.id = "x1";
  c.name = "explore";
  c.typeKey = type;
  c.host = "127.0.0.1";
  c.port = port;
  c.username = user;
  c.target = target.c_str();
  return c;
}

struct Listing {
  bool ok = false;
  std::string items, summary, error;
  std::set<std::string> names;  // every item's name
  int count = 0;                // items, duplicates included
};

// The explore of a connection, its items' names read back out of the JSON.
Listing Explore(const ConnectionRecord& c, const char* secret, const std::string& subTarget = "") {
  ZString items, summary, error;
  Listing out;
  out.ok = ExploreConnection(c, ZString(secret), ZString(subTarget.data(), static_cast<int>(subTarget.size())),
                             &items, &summary, &error);
  out.items = S(items);
  out.summary = S(summary);
  out.error = S(error);
  const std::string key = "{\"name\":\"";
  for (size_t at = out.items.find(key); at != std::string::npos; at = out.items.find(key, at + 1)) {
    size_t start = at + key.size();
    size_t end = out.items.find("\",\"kind\"", start);
    if (end == std::string::npos) break;
    out.names.insert(out.items.substr(start, end - start));
    out.count++;
  }
  return out;
}

std::string Unique(const char* stem) { return std::string(stem) + std::to_string(getpid()); }

// ---- the SQL servers: a database of exactly the listing's 500 tables is
// whole; one more and the listing is cut.

std::string MariaDb(int port, const std::string& sql) {
  return Command("mariadb --no-defaults -h127.0.0.1 -P" + std::to_string(port) + " -uzt -pzpw -N -B -e " +
                 ztest::ShellQuote(sql));
}

std::string Psql(int port, const char* user, const std::string& database, const std::string& sql) {
  return Command("PGPASSWORD=spw PGOPTIONS='-c client_min_messages=warning' psql -X -A -t -q -v ON_ERROR_STOP=1 "
                 "-h 127.0.0.1 -p " + std::to_string(port) + " -U " + user + " -d " + database + " -c " +
                 ztest::ShellQuote(sql));
}

// The statements that make tables t0000 .. t0499: `before` each name,
// `after` it.
std::string FiveHundredTables(const std::string& before, const char* after) {
  std::string sql;
  char name[8];
  for (int i = 0; i < 500; i++) {
    snprintf(name, sizeof name, "t%04d", i);
    sql += before + name + after;
  }
  return sql;
}

// c's database holds 500 tables: the listing is whole. addOne makes a 501st
// and answers the server's own count of them: the listing is then cut.
void ExpectWholeAtTheCapAndCutPastIt(const ConnectionRecord& c, const char* secret,
                                     const std::function<std::string()>& addOne) {
  Listing whole = Explore(c, secret);
  EXPECT_TRUE(whole.ok) << whole.error;
  EXPECT_EQ(whole.summary, "共发现 500 个结构对象");
  EXPECT_EQ(whole.names.size(), 500u);
  ASSERT_EQ(addOne(), "501");
  Listing cut = Explore(c, secret);
  EXPECT_TRUE(cut.ok) << cut.error;
  EXPECT_EQ(cut.summary, "显示前 500 个结构对象 (已截断)");
  EXPECT_EQ(cut.names.size(), 500u);
  EXPECT_EQ(cut.names.count("t0500"), 0u) << "the 501st in name order is the one left out";
}

}  // namespace

TEST(ExploreListings, AMariaDbDatabasePastTheListingCapIsShownCut) {
  int port = 0;
  ZTEST_LAB_PORT("ZULVAR_LAB_MARIADB_PORT", port);
  const std::string db = Unique("zt_explore_");
  MariaDb(port, "DROP DATABASE IF EXISTS " + db + "; CREATE DATABASE " + db + "; USE " + db + ";" +
                    FiveHundredTables("CREATE TABLE ", " (id INT) ENGINE=MEMORY;"));
  ExpectWholeAtTheCapAndCutPastIt(Server("mariadb", port, "zt", db), "zpw", [&] {
    MariaDb(port, "CREATE TABLE " + db + ".t0500 (id INT) ENGINE=MEMORY");
    return MariaDb(port, "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = '" + db + "'");
  });
  MariaDb(port, "DROP DATABASE " + db);
}

TEST(ExploreListings, APostgresDatabasePastTheListingCapIsShownCut) {
  int port = 0;
  ZTEST_LAB_PORT("ZULVAR_LAB_POSTGRES_PORT", port);
  const std::string db = Unique("zt_explore_");
  Psql(port, "postgres", "postgres", "DROP DATABASE IF EXISTS " + db + " WITH (FORCE)");
  Psql(port, "postgres", "postgres", "CREATE DATABASE " + db + " OWNER zscram");
  Psql(port, "zscram", db, FiveHundredTables("CREATE TABLE ", " (id int);"));
  // The 501st a view: the listing counts views with the tables.
  ExpectWholeAtTheCapAndCutPastIt(Server("postgres", port, "zscram", db), "spw", [&] {
    Psql(port, "zscram", db, "CREATE VIEW t0500 AS SELECT 1 AS one");
    return Psql(port, "zscram", db, "SELECT count(*) FROM information_schema.tables WHERE table_schema = 'public'");
  });
  Psql(port, "postgres", "postgres", "DROP DATABASE " + db + " WITH (FORCE)");
}

TEST(ExploreListings, AClickHouseDatabasePastTheListingCapIsShownCut) {
  int port = 0, tcp = 0;
  ZTEST_LAB_PORT("ZULVAR_LAB_CLICKHOUSE_PORT", port);
  ZTEST_LAB_PORT("ZULVAR_LAB_CLICKHOUSE_TCP_PORT", tcp);
  const std::string db = Unique("zt_explore_");
  auto client = [&](const std::string& sql) {
    return Command("clickhouse-client --port " + std::to_string(tcp) + " --multiquery -q " + ztest::ShellQuote(sql));
  };
  client("DROP DATABASE IF EXISTS " + db + "; CREATE DATABASE " + db + ";" +
         FiveHundredTables("CREATE TABLE " + db + ".", " (id UInt8) ENGINE = Memory;"));
  ExpectWholeAtTheCapAndCutPastIt(Server("clickhouse", port, "default", db), "", [&] {
    client("CREATE TABLE " + db + ".t0500 (id UInt8) ENGINE = Memory");
    return client("SELECT count() FROM system.tables WHERE database = '" + db + "'");
  });
  client("DROP DATABASE " + db);
}

// ---- ZooKeeper: more children than the client keeps for one result.

namespace {

std::string Kazoo(int port, const std::string& body) {
  return Command(ztest::Python() + " -c " +
             ztest::ShellQuote("import sys\nfrom kazoo.client import KazooClient\nzk=KazooClient(hosts='127.0.0.1:" +
                               std::to_string(port) + "')\nzk.start(timeout=10)\n" + body + "zk.stop()\n"));
}

// Python that creates (or deletes) the children c00000.. of `parent`, 2000
// to a transaction.
std::string ChildrenScript(const std::string& parent, int n, const char* op) {
  return "for b in range(0, " + std::to_string(n) + ", 2000):\n  t=zk.transaction()\n  for i in range(b, min(b+2000, " +
         std::to_string(n) + ")): t." + op + "('" + parent + "/c%05d' % i)\n  r=t.commit()\n" +
         "  assert all(not isinstance(x, Exception) for x in r), r[:3]\n";
}

}  // namespace

TEST(ExploreListings, ZooKeeperChildrenPastTheClientsCapAreShownCutWithTheServersCount) {
  int port = 0;
  ZTEST_LAB_PORT("ZULVAR_LAB_ZOOKEEPER_PORT", port);
  const std::string parent = "/" + Unique("zt-explore-");
  ASSERT_EQ(Kazoo(port, "zk.ensure_path('" + parent + "')\n" + ChildrenScript(parent, 12000, "create") +
                            "print(len(zk.get_children('" + parent + "')))\n"),
            "12000");
  ConnectionRecord c = Server("zookeeper", port, "", parent);
  Listing cut = Explore(c, "");
  EXPECT_TRUE(cut.ok) << cut.error;
  EXPECT_EQ(cut.summary, "ZooKeeper 子节点已加载 (显示前 10000 / 共 12000 个, 已截断)");
  EXPECT_EQ(cut.count, 10000);
  EXPECT_EQ(cut.names.size(), 10000u) << "no child is listed twice";
  for (const std::string& name : cut.names) {
    ASSERT_TRUE(name.size() == 6 && name[0] == 'c' && name.substr(1) < "12000") << name;
  }
  // A missing node: the server's refusal by name.
  Listing missing = Explore(Server("zookeeper", port, "", parent + "/none"), "");
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.error, "ZK error -101 (no node)");

  EXPECT_EQ(Kazoo(port, ChildrenScript(parent, 12000, "delete") + "zk.delete('" + parent + "')\nprint('gone')\n"),
            "gone");
}

// A server whose children's names fill more than the results' byte cap:
// the listing stops there, says it was cut and gives the server's count.
TEST(ExploreListings, ZooKeeperChildrenPastTheByteCapAreShownCut) {
  auto u32 = [](uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
  };
  auto frame = [&](const std::string& body) { return u32(static_cast<uint32_t>(body.size())) + body; };
  // 9000 names of 1000 bytes: 9 MB of items, under the client's frame and
  // row caps.
  std::string record = u32(9000);
  char tail[8];
  for (int i = 0; i < 9000; i++) {
    snprintf(tail, sizeof tail, "%06d", i);
    record += u32(1000) + std::string(994, 'n') + tail;
  }
  ztest::ScriptedPeer peer;
  peer.ExpectBytes(48)
      .Send(frame(u32(0) + u32(10000) + u32(0) + u32(77) + u32(0)))  // session 77, no password
      .ExpectBytes(4 + 8 + 4 + 4 + 1)                                 // getChildren "/big"
      .Send(frame(u32(1) + u32(0) + u32(5) + u32(0) + record))        // xid 1, zxid 5, err 0
      .ExpectBytes(12)                                                // closeSession
      .ExpectClose();
  ASSERT_TRUE(peer.Start());
  Listing l = Explore(Server("zookeeper", peer.Port(), "", "/big"), "");
  EXPECT_TRUE(l.ok) << l.error;
  EXPECT_TRUE(peer.Finish()) << peer.Error();
  EXPECT_GT(l.count, 0);
  EXPECT_LT(l.count, 9000);
  EXPECT_EQ(l.summary, "ZooKeeper 子节点已加载 (显示前 " + std::to_string(l.count) + " / 共 9000 个, 已截断)");
  EXPECT_LT(l.items.size(), 8u * 1024 * 1024 + 2048) << "one item past the cap at most";
}

// ---- Redis: a prefix holding glob characters matches only keys that begin
// with those very bytes.

TEST(ExploreListings, ARedisPrefixIsMatchedAsItsBytes) {
  int port = 0;
  ZTEST_LAB_PORT("ZULVAR_LAB_REDIS_PORT", port);
  const char* pw = std::getenv("ZULVAR_LAB_REDIS_PASSWORD");
  const std::string password = pw ? pw : "";
  // Database 13, which no other test uses: its few keys all come in SCAN's
  // first page.
  auto cli = [&](const std::string& args) {
    return Command("redis-cli -h 127.0.0.1 -p " + std::to_string(port) + " -a " + ztest::ShellQuote(password) +
               " --no-auth-warning -n 13 " + args);
  };
  const std::string stem = Unique("zt") + ":";
  const std::string keys[] = {stem + "[x]", stem + "*star", stem + "?q", stem + "\\b", stem + "]y", stem + "plain"};
  for (const std::string& key : keys) ASSERT_EQ(cli("SET " + ztest::ShellQuote(key) + " v"), "OK");
  ConnectionRecord c = Server("redis", port, "", "13");
  struct Case {
    std::string prefix;
    std::set<std::string> names;  // as the items show them (JSON-escaped)
  } cases[] = {
      {stem + "[", {stem + "[x]"}},
      {stem + "[x", {stem + "[x]"}},
      {stem + "*", {stem + "*star"}},
      {stem + "?", {stem + "?q"}},
      {stem + "\\", {stem + "\\\\b"}},
      {stem + "]", {stem + "]y"}},
      {stem + "p", {stem + "plain"}},
      {stem, {stem + "[x]", stem + "*star", stem + "?q", stem + "\\\\b", stem + "]y", stem + "plain"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.prefix);
    Listing l = Explore(c, password.c_str(), k.prefix);
    EXPECT_TRUE(l.ok) << l.error;
    EXPECT_EQ(l.names, k.names) << l.items;
  }
  for (const std::string& key : keys) cli("DEL " + ztest::ShellQuote(key));
}
