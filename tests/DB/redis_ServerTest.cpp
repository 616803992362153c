// ZRedis, ZRedisCluster and ZMemcached against the real servers of the peer
// lab (redis-server with a password, a three-node cluster, memcached).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "ZClasses/DB/Memcached/ZMemcached.h"
#include "ZClasses/DB/Redis/ZRedis.h"
#include "ZClasses/DB/Redis/ZRedisCluster.h"
#include "support/ZLab.h"
#include "support/ZTestSupport.h"

using namespace zulvar;

namespace {

const char kHost[] = "127.0.0.1";

std::string Password() {
  const char* pw = std::getenv("ZULVAR_LAB_REDIS_PASSWORD");
  return pw ? pw : "";
}

// A connected, authenticated client of the password-protected server.
// waitMs bounds each command: 5 s is plenty for ordinary replies, not for
// the 50 MB values on a machine busy with every other test.
bool OpenRedis(ZRedis* client, int port, int waitMs = 5000) {
  if (!client->Connect(ZString(kHost), port, waitMs)) return false;
  ZString pw(Password().c_str());
  return client->Auth(pw);
}

std::string Cli(int port, const std::string& args) {
  std::string out;
  ztest::RunCommand("redis-cli -h 127.0.0.1 -p " + std::to_string(port) + " -a " + ztest::ShellQuote(Password()) +
                        " --no-auth-warning " + args,
                    &out);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// Waits until every node of the cluster routes the key's slot to `owner`
// (the owner serves it, the others answer MOVED to the owner's port): slot
// changes spread by gossip, so a test that moves a slot waits for the
// cluster to agree before it reads or hands the lab on. False after a bound.
bool WaitSlotOwner(const int (&ports)[3], int owner, const std::string& key) {
  const std::string movedTo = ":" + std::to_string(ports[owner]);
  // Each round asks every node again (three redis-cli runs), which paces it.
  for (int attempt = 0; attempt < 600; attempt++) {
    bool agreed = true;
    for (int i = 0; i < 3 && agreed; i++) {
      std::string reply = Cli(ports[i], "GET " + key);
      bool moved = reply.rfind("MOVED", 0) == 0;
      if (i == owner) {
        agreed = !moved && reply.rfind("ASK", 0) != 0;
      } else {
        agreed = moved && reply.size() >= movedTo.size() &&
                 reply.compare(reply.size() - movedTo.size(), movedTo.size(), movedTo) == 0;
      }
    }
    if (agreed) return true;
  }
  return false;
}

// Moves an empty (or already migrated) slot from one node to another the way
// a resharding tool does: the importing/migrating pair first, then the new
// owner is told first, so it bumps its configuration epoch and its claim wins
// every later gossip exchange, then the old owner, then the third node.
// Assigning a slot without the importing state leaves the epochs equal, and
// the nodes can then go on answering MOVED to each other.
void MoveSlot(const int (&ports)[3], const std::string (&ids)[3], int slot, int from, int to) {
  std::string s = std::to_string(slot);
  Cli(ports[to], "CLUSTER SETSLOT " + s + " IMPORTING " + ids[from]);
  Cli(ports[from], "CLUSTER SETSLOT " + s + " MIGRATING " + ids[to]);
  Cli(ports[to], "CLUSTER SETSLOT " + s + " NODE " + ids[to]);
  Cli(ports[from], "CLUSTER SETSLOT " + s + " NODE " + ids[to]);
  Cli(ports[3 - from - to], "CLUSTER SETSLOT " + s + " NODE " + ids[to]);
}

}  // namespace

TEST(RedisServer, AuthSelectAndTypedOperations) {
  int port = 0;
  ZTEST_LAB_PORT("ZULVAR_LAB_REDIS_PORT", port);
  ZRedis client;
  ASSERT_TRUE(client.Connect(ZString(kHost), port, 5000)) << client.LastError().Data();
  ZString wrong("not-the-password");
  EXPECT_FALSE(client.Auth(wrong));
  EXPECT_NE(std::string(client.LastError().Data()).find("WRONGPASS"), std::string::npos) << client.LastError().Data();
  for (int i = 0; i < wrong.Length(); i++) EXPECT_EQ(wrong.Data()[i], 0) << "password not wiped";
  ZString pw(Password().c_str());
  ASSERT_TRUE(client.Auth(pw));
  ASSERT_TRUE(client.Select(3));
  EXPECT_TRUE(client.Ping());
  ASSERT_TRUE(client.Set(ZString("zt:k"), ZString("v\r\n1")));
  EXPECT_EQ(Cli(port, "-n 3 GET zt:k"), "v\r\n1");
  ZValue got = client.Get(ZString("zt:k"));
  EXPECT_EQ(got.tag, ZValue::kText);
  EXPECT_STREQ(got.text.Data(), "v\r\n1");
  EXPECT_EQ(client.Get(ZString("zt:missing")).tag, ZValue::kNil);
  EXPECT_FALSE(client.LastCallFailed());
  EXPECT_EQ(client.Incr(ZString("zt:n")), 1);
  EXPECT_EQ(client.Ttl(ZString("zt:n")), -1);
  EXPECT_EQ(client.Ttl(ZString("zt:missing")), -2);
  EXPECT_FALSE(client.LastCallFailed());
  EXPECT_EQ(client.Publish(ZString("zt:chan"), ZString("m")), 0);
  EXPECT_EQ(client.Del(ZString("zt:k")), 1);
  // INCR on text is an error reply: 0 and a failure, connection kept.
  ASSERT_TRUE(client.Set(ZString("zt:text"), ZString("abc")));
  EXPECT_EQ(client.Incr(ZString("zt:text")), 0);
  EXPECT_TRUE(client.LastCallFailed());
  EXPECT_NE(std::string(client.LastError().Data()).find("not an integer"), std::string::npos);
  EXPECT_TRUE(client.IsConnected());
  EXPECT_TRUE(client.Ping());
  Cli(port, "-n 3 DEL zt:n zt:text");
  // SELECT of a database the server does not have.
  EXPECT_FALSE(client.Select(9999));
}

TEST(RedisServer, LargeValuesAndTheReplyLimit) {
  int port = 0;
  ZTEST_LAB_PORT("ZULVAR_LAB_REDIS_PORT", port);
  ZRedis client;
  ASSERT_TRUE(OpenRedis(&client, port, 60000));
  std::string big(50 * 1024 * 1024, 'x');
  for (size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('a' + i % 26);
  ASSERT_TRUE(client.Set(ZString("zt:big"), ZString(big.data(), static_cast<int>(big.size()))));
  ZValue v = client.Get(ZString("zt:big"));
  ASSERT_EQ(v.text.Length(), static_cast<int>(big.size()));
  EXPECT_EQ(std::string(v.text.Data(), v.text.Length()), big);
  // 65 MiB: refused by the reader's 64 MiB limit, without buffering it all.
  std::string huge(65 * 1024 * 1024, 'y');
  ASSERT_TRUE(client.Set(ZString("zt:huge"), ZString(huge.data(), static_cast<int>(huge.size()))));
  huge.clear();
  huge.shrink_to_fit();
  EXPECT_EQ(client.Get(ZString("zt:huge")).tag, ZValue::kNil);
  EXPECT_STREQ(client.LastError().Data(), "message too large");
  EXPECT_FALSE(client.IsConnected());
  ASSERT_TRUE(OpenRedis(&client, port, 60000));
  ZString keys[2] = {ZString("zt:big"), ZString("zt:huge")};
  ZRedisReply* r = client.Command("DEL", keys, 2);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->value.integer, 2);
  ZRedisReply::Delete(r);
}

TEST(RedisServer, NestingLimitAndErrorReplyKeepsConnection) {
  int port = 0;
  ZTEST_LAB_PORT("ZULVAR_LAB_REDIS_PORT", port);
  ZRedis client;
  ASSERT_TRUE(OpenRedis(&client, port));
  auto nested = [&](int depth) {
    ZString args[3] = {ZString("local t = 1 for i = 1, tonumber(ARGV[1]) do t = {t} end return t"), ZString("0"),
                       ZString(std::to_string(depth).c_str())};
    return client.Command("EVAL", args, 3);
  };
  ZRedisReply* ok = nested(64);
  ASSERT_NE(ok, nullptr) << client.LastError().Data();
  ZRedisReply::Delete(ok);
  EXPECT_EQ(nested(65), nullptr);
  EXPECT_STREQ(client.LastError().Data(), "protocol error");
  EXPECT_FALSE(client.IsConnected());

  ASSERT_TRUE(OpenRedis(&client, port));
  ZRedisReply* err = client.Command("NOSUCHCOMMAND", nullptr, 0);
  ASSERT_NE(err, nullptr);
  EXPECT_TRUE(err->isError);
  ZRedisReply::Delete(err);
  EXPECT_TRUE(client.Ping());
}

TEST(RedisClusterServer, SlotsRedirectionsAndAuth) {
  int port = 0;
  ZTEST_LAB_PORT("ZULVAR_LAB_REDIS_CLUSTER_PORT", port);
  ZString pw(Password().c_str());
  // Without the password every node refuses.
  {
    ZRedisCluster cluster;
    cluster.AddSeed(ZString(kHost), port);
    EXPECT_FALSE(cluster.Connect());
    EXPECT_STREQ(cluster.LastError().Data(), "all seeds failed");
  }
  ZRedisCluster cluster;
  cluster.AddSeed(ZString(kHost), port);
  cluster.SetPassword(pw);
  ASSERT_TRUE(cluster.Connect()) << cluster.LastError().Data();
  EXPECT_EQ(cluster.NodeCount(), 3);
  // Keys spread over every node; each write lands where redis-cli -c reads it.
  for (int i = 0; i < 30; i++) {
    std::string key = "zt:c:" + std::to_string(i);
    ASSERT_TRUE(cluster.Set(ZString(key.c_str()), ZString(std::to_string(i).c_str()))) << cluster.LastError().Data();
  }
  EXPECT_EQ(Cli(port, "-c GET zt:c:17"), "17");
  EXPECT_TRUE(cluster.Exists(ZString("zt:c:5")));
  EXPECT_EQ(cluster.Del(ZString("zt:c:5")), 1);
  EXPECT_FALSE(cluster.Exists(ZString("zt:c:5")));
  EXPECT_EQ(ZRedisCluster::KeySlot(ZString("123456789")), 12739);
}

TEST(RedisClusterServer, MovedFromAStaleTableAndAskDuringMigration) {
  int port = 0;
  ZTEST_LAB_PORT("ZULVAR_LAB_REDIS_CLUSTER_PORT", port);
  int ports[3] = {0, 0, 0};
  const char* all = std::getenv("ZULVAR_LAB_REDIS_CLUSTER_PORTS");
  ASSERT_NE(all, nullptr);
  ASSERT_EQ(std::sscanf(all, "%d %d %d", &ports[0], &ports[1], &ports[2]), 3);
  ZString pw(Password().c_str());
  // Which node serves the slot of "zt:mig"?
  std::string key = "zt:mig";
  int slot = ZRedisCluster::KeySlot(ZString(key.c_str()));
  int owner = -1;
  std::string ids[3];
  for (int i = 0; i < 3; i++) {
    ids[i] = Cli(ports[i], "CLUSTER MYID");
    if (Cli(ports[i], "GET " + key).rfind("MOVED", 0) != 0) owner = i;
  }
  ASSERT_GE(owner, 0);
  int target = (owner + 1) % 3;
  // Whatever stops the test, the lab is handed on with the slot where it was.
  struct Restore {
    const int (&ports)[3];
    const std::string (&ids)[3];
    int slot, owner, target;
    std::string key;
    ~Restore() {
      if (WaitSlotOwner(ports, owner, key)) return;
      std::string s = std::to_string(slot);
      for (int i = 0; i < 3; i++) Cli(ports[i], "CLUSTER SETSLOT " + s + " STABLE");
      MoveSlot(ports, ids, slot, target, owner);
      WaitSlotOwner(ports, owner, key);
    }
  } restore{ports, ids, slot, owner, target, key};
  ZRedisCluster cluster;
  cluster.AddSeed(ZString(kHost), ports[target]);  // MOVED comes back from a seed that does not own it
  cluster.SetPassword(pw);
  ASSERT_TRUE(cluster.Connect());
  ASSERT_TRUE(cluster.Set(ZString(key.c_str()), ZString("before")));

  // Start migrating the slot from owner to target; the key stays on the owner
  // until MIGRATE moves it, so new keys of the slot get ASK.
  std::string s = std::to_string(slot);
  ASSERT_EQ(Cli(ports[target], "CLUSTER SETSLOT " + s + " IMPORTING " + ids[owner]), "OK");
  ASSERT_EQ(Cli(ports[owner], "CLUSTER SETSLOT " + s + " MIGRATING " + ids[target]), "OK");
  // A key of the same slot that the owner does not hold: the owner answers
  // ASK, and the write lands on the importing node.
  std::string fresh = "zt:{" + key + "}:new";
  ASSERT_EQ(ZRedisCluster::KeySlot(ZString(fresh.c_str())), slot);
  EXPECT_TRUE(cluster.Set(ZString(fresh.c_str()), ZString("asked"))) << cluster.LastError().Data();
  EXPECT_EQ(Cli(ports[owner], "EXISTS " + fresh).rfind("ASK ", 0), 0u);
  EXPECT_STREQ(cluster.Get(ZString(key.c_str())).text.Data(), "before");
  // Finish: move the key and assign the slot to the target, new owner first.
  Cli(ports[owner], "MIGRATE 127.0.0.1 " + std::to_string(ports[target]) + " \"\" 0 5000 AUTH " +
                        ztest::ShellQuote(Password()) + " KEYS " + key + " " + fresh);
  Cli(ports[target], "CLUSTER SETSLOT " + s + " NODE " + ids[target]);
  Cli(ports[owner], "CLUSTER SETSLOT " + s + " NODE " + ids[target]);
  Cli(ports[3 - owner - target], "CLUSTER SETSLOT " + s + " NODE " + ids[target]);
  ASSERT_TRUE(WaitSlotOwner(ports, target, key)) << "the cluster never agreed on the moved slot";
  // The old table still points at the owner: MOVED leads to the target.
  ZValue after = cluster.Get(ZString(key.c_str()));
  EXPECT_STREQ(after.text.Data(), "before") << cluster.LastError().Data();
  EXPECT_EQ(Cli(ports[target], "GET " + fresh), "asked");
  Cli(ports[target], "DEL " + key + " " + fresh);
  // Give the (now empty) slot back so later tests and the next pass find the
  // lab's layout, and wait until every node agrees before handing it on.
  MoveSlot(ports, ids, slot, target, owner);
  EXPECT_TRUE(WaitSlotOwner(ports, owner, key)) << "the slot did not settle back on its owner";
  (void)restore;
}

TEST(MemcachedServer, CommandsKeysAndLimits) {
  int port = 0;
  ZTEST_LAB_PORT("ZULVAR_LAB_MEMCACHED_PORT", port);
  ZMemcached mc;
  ASSERT_TRUE(mc.Connect(ZString(kHost), port, 5000));
  EXPECT_FALSE(mc.Version().IsEmpty());
  ZByteArray data("a\r\nb", 4);
  EXPECT_EQ(mc.Set("zt:k", data, 7, 0), kMemcachedStored);
  ZValue v = mc.Get("zt:k");
  ASSERT_EQ(v.tag, ZValue::kBytes);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(v.bytes.Data()), v.bytes.Size()), "a\r\nb");
  EXPECT_EQ(mc.Add("zt:k", data, 0, 0), kMemcachedNotStored);
  EXPECT_EQ(mc.Replace("zt:k", ZByteArray("", 0), 0, 0), kMemcachedStored);
  EXPECT_EQ(mc.Get("zt:k").bytes.Size(), 0);
  EXPECT_EQ(mc.Replace("zt:none", data, 0, 0), kMemcachedNotStored);
  EXPECT_EQ(mc.Delete("zt:k"), kMemcachedDeleted);
  EXPECT_EQ(mc.Delete("zt:k"), kMemcachedNotFound);
  EXPECT_EQ(mc.Get("zt:k").tag, ZValue::kNil);
  EXPECT_FALSE(mc.LastCallFailed());
  EXPECT_EQ(mc.Set("zt:n", ZByteArray("41", 2), 0, 0), kMemcachedStored);
  EXPECT_EQ(mc.Incr("zt:n", 1), 42u);
  EXPECT_EQ(mc.Decr("zt:n", 1), 41u);
  EXPECT_EQ(mc.Incr("zt:none", 1), 0u);
  EXPECT_STREQ(mc.LastError().Data(), "incr failed");
  EXPECT_EQ(mc.Set("zt:t", ZByteArray("abc", 3), 0, 0), kMemcachedStored);
  EXPECT_EQ(mc.Incr("zt:t", 1), 0u);
  EXPECT_TRUE(mc.LastCallFailed());
  EXPECT_TRUE(mc.IsConnected());
  // Key rules are applied before anything is sent.
  std::string k250(250, 'k'), k251(251, 'k');
  EXPECT_EQ(mc.Set(k250.c_str(), data, 0, 0), kMemcachedStored);
  EXPECT_EQ(mc.Set(k251.c_str(), data, 0, 0), kMemcachedRefused);
  EXPECT_EQ(mc.Set("a b", data, 0, 0), kMemcachedRefused);
  EXPECT_EQ(mc.Set("a\x01", data, 0, 0), kMemcachedRefused);
  // An item over the server's 8 MiB item limit.
  std::string big(9 * 1024 * 1024, 'z');
  int code = mc.Set("zt:big", ZByteArray(big.data(), static_cast<int>(big.size())), 0, 0);
  EXPECT_TRUE(code == kMemcachedServerError || code == kMemcachedClientError) << code;
  EXPECT_EQ(mc.FlushAll(), kMemcachedOk);
}
