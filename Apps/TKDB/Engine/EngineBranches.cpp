// The dispatch table of the engines: one line per type, under its family's
// heading. A type without a line answers every execute with an ordinary
// failed result ("数据库类型尚未支持"), never a pretended success.
#include "TKDB/Engine/EngineBranches.h"

namespace {

const EngineBranch kBranches[] = {
    // ---- local files: SQLite, the key-value store
    {"sqlite", ExecuteSqliteBranch, ExploreSqliteBranch, TestSqliteBranch},
    {"leveldb", ExecuteLsmBranch, ExploreLsmBranch, TestLsmBranch},

    // ---- SQL servers: MySQL, PostgreSQL, SQL Server

    // ---- Redis, Redis Cluster, Memcached
    {"redis", ExecuteRedisBranch, ExploreRedisBranch, TestRedisBranch},
    {"redis_cluster", ExecuteRedisClusterBranch, nullptr, TestRedisClusterBranch},
    {"memcached", ExecuteMemcachedBranch, nullptr, TestMemcachedBranch},

    // ---- MongoDB, Cassandra/ScyllaDB, Neo4j

    // ---- brokers, streams and ZooKeeper
    {"kafka", ExecuteKafkaBranch, nullptr, TestKafkaBranch},
    {"amqp", ExecuteAmqpBranch, ExploreAmqpBranch, TestAmqpBranch},
    {"nats", ExecuteNatsBranch, ExploreNatsBranch, TestNatsBranch},
    {"nsq", ExecuteNsqBranch, ExploreNsqBranch, TestNsqBranch},
    {"zookeeper", ExecuteZooKeeperBranch, ExploreZooKeeperBranch, TestZooKeeperBranch},

    // ---- HTTP services I

    // ---- HTTP services II

    // ---- HTTP services III

    // ---- object storage

    // ---- others
};

}  // namespace

const EngineBranch* FindEngineBranch(const zulvar::ZString& typeKey) {
  for (const EngineBranch& b : kBranches) {
    if (typeKey.Compare(b.typeKey) == 0 && typeKey.Length() == static_cast<int>(zulvar::ZStrLen(b.typeKey))) {
      return &b;
    }
  }
  return nullptr;
}
