// The dispatch table of the engines: one line per type, under its family's
// heading. A type without a line answers every execute with an ordinary
// failed result ("数据库类型尚未支持"), never a pretended success.
#include "TKDB/Engine/EngineBranches.h"

#include <cstring>

namespace {

const EngineBranch kBranches[] = {
    // ---- local files: SQLite, the key-value store
    {"sqlite", ExecuteSqliteBranch, ExploreSqliteBranch, TestSqliteBranch},
    {"leveldb", ExecuteLsmBranch, ExploreLsmBranch, TestLsmBranch},

    // ---- SQL servers: MySQL, PostgreSQL, SQL Server
    {"mysql", ExecuteMySqlBranch, ExploreMySqlBranch, TestMySqlBranch},
    {"mariadb", ExecuteMySqlBranch, ExploreMySqlBranch, TestMySqlBranch},
    {"dolt", ExecuteMySqlBranch, ExploreMySqlBranch, TestMySqlBranch},
    {"postgres", ExecutePostgresBranch, ExplorePostgresBranch, TestPostgresBranch},
    {"cockroachdb", ExecutePostgresBranch, ExplorePostgresBranch, TestPostgresBranch},
    {"yugabytedb", ExecutePostgresBranch, ExplorePostgresBranch, TestPostgresBranch},
    {"greenplum", ExecutePostgresBranch, ExplorePostgresBranch, TestPostgresBranch},
    {"timescaledb", ExecutePostgresBranch, ExplorePostgresBranch, TestPostgresBranch},
    {"mssql", ExecuteMssqlBranch, ExploreMssqlBranch, TestMssqlBranch},

    // ---- Redis, Redis Cluster, Memcached
    {"redis", ExecuteRedisBranch, ExploreRedisBranch, TestRedisBranch},
    {"redis_cluster", ExecuteRedisClusterBranch, nullptr, TestRedisClusterBranch},
    {"memcached", ExecuteMemcachedBranch, nullptr, TestMemcachedBranch},

    // ---- MongoDB, Cassandra/ScyllaDB, Neo4j
    {"mongodb", ExecuteMongoBranch, ExploreMongoBranch, TestMongoBranch},
    {"cassandra", ExecuteCassandraBranch, ExploreCassandraBranch, TestCassandraBranch},
    {"scylladb", ExecuteCassandraBranch, ExploreCassandraBranch, TestCassandraBranch},
    {"neo4j", ExecuteNeo4jBranch, ExploreNeo4jBranch, TestNeo4jBranch},

    // ---- brokers, streams and ZooKeeper
    {"kafka", ExecuteKafkaBranch, nullptr, TestKafkaBranch},
    {"amqp", ExecuteAmqpBranch, ExploreAmqpBranch, TestAmqpBranch},
    {"nats", ExecuteNatsBranch, ExploreNatsBranch, TestNatsBranch},
    {"nsq", ExecuteNsqBranch, ExploreNsqBranch, TestNsqBranch},
    {"zookeeper", ExecuteZooKeeperBranch, ExploreZooKeeperBranch, TestZooKeeperBranch},

    // ---- HTTP services I
    {"etcd", ExecuteEtcdBranch, nullptr, nullptr},
    {"consul", ExecuteConsulBranch, nullptr, nullptr},
    {"riak", ExecuteRiakBranch, nullptr, nullptr},
    {"couchdb", ExecuteCouchDbBranch, nullptr, nullptr},
    {"couchbase", ExecuteCouchbaseBranch, nullptr, nullptr},
    {"arangodb", ExecuteArangoDbBranch, nullptr, nullptr},
    {"surrealdb", ExecuteSurrealDbBranch, nullptr, nullptr},

    // ---- HTTP services II
    {"elasticsearch", ExecuteElasticsearchBranch, nullptr, nullptr},
    {"opensearch", ExecuteOpenSearchBranch, nullptr, nullptr},
    {"clickhouse", ExecuteClickHouseBranch, ExploreClickHouseBranch, nullptr},
    {"druid", ExecuteDruidBranch, nullptr, nullptr},
    {"presto", ExecutePrestoBranch, nullptr, nullptr},
    {"influxdb", ExecuteInfluxDbBranch, nullptr, nullptr},
    {"prometheus", ExecutePrometheusBranch, nullptr, nullptr},
    {"tdengine", ExecuteTdengineBranch, nullptr, nullptr},
    {"opentsdb", ExecuteOpenTsdbBranch, nullptr, nullptr},

    // ---- HTTP services III
    {"graphite", ExecuteGraphiteBranch, ExploreGraphiteBranch, TestGraphiteBranch},
    {"statsd", ExecuteStatsdBranch, ExploreStatsdBranch, TestStatsdBranch},
    {"hbase", ExecuteHBaseBranch, nullptr, nullptr},
    {"dgraph", ExecuteDgraphBranch, nullptr, nullptr},
    {"janusgraph", ExecuteJanusGraphBranch, nullptr, nullptr},
    {"pulsar", ExecutePulsarBranch, nullptr, nullptr},
    {"rocketmq", ExecuteRocketMqBranch, nullptr, nullptr},
    {"eventstoredb", ExecuteEventStoreDbBranch, nullptr, nullptr},
    {"qdrant", ExecuteQdrantBranch, nullptr, nullptr},
    {"milvus", ExecuteMilvusBranch, nullptr, nullptr},
    {"chroma", ExecuteChromaBranch, nullptr, nullptr},
    {"pinecone", ExecutePineconeBranch, nullptr, nullptr},
    {"weaviate", ExecuteWeaviateBranch, nullptr, nullptr},

    // ---- object storage
    {"object_storage", ExecuteObjectStorageBranch, nullptr, nullptr},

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

EngineEntry FindEngineEntry(const zulvar::ZString& typeKey) {
  // The branches of every registry row, paired once: a request then finds
  // both in the one scan of the registry.
  static const EngineBranch* const* byRow = [] {
    const EngineBranch** rows = new const EngineBranch*[DbTypeCount()];
    for (int i = 0; i < DbTypeCount(); i++) rows[i] = FindEngineBranch(zulvar::ZString(DbTypeAt(i)->key));
    return rows;
  }();
  EngineEntry entry;
  entry.type = FindDbType(typeKey.Data());
  if (!entry.type) return entry;
  // A key with bytes after a NUL names the row by its text but no branch.
  if (typeKey.Length() != static_cast<int>(std::strlen(entry.type->key))) return entry;
  for (int i = 0; i < DbTypeCount(); i++) {
    if (DbTypeAt(i) == entry.type) {
      entry.branch = byRow[i];
      break;
    }
  }
  return entry;
}
