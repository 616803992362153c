// The branch functions of every type with an engine of its own, declared by
// family. Each family adds its declarations under its own heading (the
// headings keep additions of different families apart).
#pragma once

#include "TKDB/Engine/EngineRequest.h"

// ---- local files: SQLite, the key-value store
bool ExecuteSqliteBranch(const EngineRequest& request, ExecutionResult* result);
// The parameter list has to match the ExploreBranch typedef exactly, because the dispatch table
// stores this function's address in that slot; a changed parameter here stops the table from
// compiling. Success needs a JSON array text in *items, while false means the call failed before
// completing.
bool ExploreSqliteBranch(const EngineRequest& request, zulvar::ZString* items, zulvar::ZString* summary,
                         zulvar::ZString* error);
// The request is const, so a branch reads the resolved host, port and target but cannot adjust
// them for a later step. A client that wipes the password it is handed should get
// request.SecretCopy(), which leaves the request's own secret intact.
bool TestSqliteBranch(const EngineRequest& request, zulvar::ZString* summary, zulvar::ZString* error);
// Registered under the key "leveldb", not under a key spelled like the function, so a search for
// the type key leads to the table row and not to this name.
bool ExecuteLsmBranch(const EngineRequest& request, ExecutionResult* result);
bool ExploreLsmBranch(const EngineRequest& request, zulvar::ZString* items, zulvar::ZString* summary,
                      zulvar::ZString* error);
bool TestLsmBranch(const EngineRequest& request, zulvar::ZString* summary, zulvar::ZString* error);

// ---- SQL servers: MySQL, PostgreSQL, SQL Server
bool ExecuteMySqlBranch(const EngineRequest& request, ExecutionResult* result);
// Shared by the rows "mysql", "mariadb" and "dolt", as are the execute and test functions beside
// it. A change made for one of them reaches all three; request.type still holds the registry row
// of the actual key where a difference matters.
bool ExploreMySqlBranch(const EngineRequest& request, zulvar::ZString* items, zulvar::ZString* summary,
                        zulvar::ZString* error);
bool TestMySqlBranch(const EngineRequest& request, zulvar::ZString* summary, zulvar::ZString* error);
// Five keys arrive here: "postgres", "cockroachdb", "yugabytedb", "greenplum" and "timescaledb".
// The port default comes from the registry row of the key in use, so the branch should take
// request.port and not assume one port for the whole group.
bool ExecutePostgresBranch(const EngineRequest& request, ExecutionResult* result);
bool ExplorePostgresBranch(const EngineRequest& request, zulvar::ZString* items, zulvar::ZString* summary,
                           zulvar::ZString* error);
bool TestPostgresBranch(const EngineRequest& request, zulvar::ZString* summary, zulvar::ZString* error);
// Returning true means the call completed, not that the action succeeded: a statement the server
// rejects can come back as true with a failed result. False is for a call that broke off before
// completing.
bool ExecuteMssqlBranch(const EngineRequest& request, ExecutionResult* result);
bool ExploreMssqlBranch(const EngineRequest& request, zulvar::ZString* items, zulvar::ZString* summary,
                        zulvar::ZString* error);
bool TestMssqlBranch(const EngineRequest& request, zulvar::ZString* summary, zulvar::ZString* error);

// ---- Redis, Redis Cluster, Memcached
bool ExecuteRedisBranch(const EngineRequest& request, ExecutionResult* result);
bool ExploreRedisBranch(const EngineRequest& request, zulvar::ZString* items, zulvar::ZString* summary,
                        zulvar::ZString* error);
bool TestRedisBranch(const EngineRequest& request, zulvar::ZString* summary, zulvar::ZString* error);
// "redis_cluster" has its own row and is matched by its whole key, so it never falls back to the
// "redis" functions. Its explore slot is null, which sends an explore call through this function
// with the type's default action.
bool ExecuteRedisClusterBranch(const EngineRequest& request, ExecutionResult* result);
// The explore and test slots are independent: this type fills test although its explore is null,
// so a connection test does not go through execute.
bool TestRedisClusterBranch(const EngineRequest& request, zulvar::ZString* summary, zulvar::ZString* error);
// Also serves explore for "memcached", whose explore slot is null, so the type's default action
// has to keep working here.
bool ExecuteMemcachedBranch(const EngineRequest& request, ExecutionResult* result);
bool TestMemcachedBranch(const EngineRequest& request, zulvar::ZString* summary, zulvar::ZString* error);

// ---- MongoDB, Cassandra/ScyllaDB, Neo4j
bool ExecuteMongoBranch(const EngineRequest& request, ExecutionResult* result);
bool ExploreMongoBranch(const EngineRequest& request, zulvar::ZString* items, zulvar::ZString* summary,
                        zulvar::ZString* error);
bool TestMongoBranch(const EngineRequest& request, zulvar::ZString* summary, zulvar::ZString* error);
// Serves both "cassandra" and "scylladb"; their rows hold the same three functions.
bool ExecuteCassandraBranch(const EngineRequest& request, ExecutionResult* result);
bool ExploreCassandraBranch(const EngineRequest& request, zulvar::ZString* items, zulvar::ZString* summary,
                            zulvar::ZString* error);
bool TestCassandraBranch(const EngineRequest& request, zulvar::ZString* summary, zulvar::ZString* error);
bool ExecuteNeo4jBranch(const EngineRequest& request, ExecutionResult* result);
bool ExploreNeo4jBranch(const EngineRequest& request, zulvar::ZString* items, zulvar::ZString* summary,
                        zulvar::ZString* error);
bool TestNeo4jBranch(const EngineRequest& request, zulvar::ZString* summary, zulvar::ZString* error);

// ---- brokers, streams and ZooKeeper
bool ExecuteKafkaBranch(const EngineRequest& request, ExecutionResult* result);
// "kafka" has this test function but a null explore slot, so exploring it runs the default action
// through ExecuteKafkaBranch.
bool TestKafkaBranch(const EngineRequest& request, zulvar::ZString* summary, zulvar::ZString* error);
bool ExecuteAmqpBranch(const EngineRequest& request, ExecutionResult* result);
bool ExploreAmqpBranch(const EngineRequest& request, zulvar::ZString* items, zulvar::ZString* summary,
                       zulvar::ZString* error);
bool TestAmqpBranch(const EngineRequest& request, zulvar::ZString* summary, zulvar::ZString* error);
bool ExecuteNatsBranch(const EngineRequest& request, ExecutionResult* result);
bool ExploreNatsBranch(const EngineRequest& request, zulvar::ZString* items, zulvar::ZString* summary,
                       zulvar::ZString* error);
bool TestNatsBranch(const EngineRequest& request, zulvar::ZString* summary, zulvar::ZString* error);
bool ExecuteNsqBranch(const EngineRequest& request, ExecutionResult* result);
bool ExploreNsqBranch(const EngineRequest& request, zulvar::ZString* items, zulvar::ZString* summary,
                      zulvar::ZString* error);
bool TestNsqBranch(const EngineRequest& request, zulvar::ZString* summary, zulvar::ZString* error);
bool ExecuteZooKeeperBranch(const EngineRequest& request, ExecutionResult* result);
bool ExploreZooKeeperBranch(const EngineRequest& request, zulvar::ZString* items, zulvar::ZString* summary,
                            zulvar::ZString* error);
bool TestZooKeeperBranch(const EngineRequest& request, zulvar::ZString* summary, zulvar::ZString* error);

// ---- HTTP services I
bool ExecuteEtcdBranch(const EngineRequest& request, ExecutionResult* result);
// An execute-only type: with explore and test both null in its row, all three engines end in this
// one function. Breaking the type's default action would therefore break exploring and connection
// tests as well as a plain execute without an action argument.
bool ExecuteConsulBranch(const EngineRequest& request, ExecutionResult* result);
bool ExecuteRiakBranch(const EngineRequest& request, ExecutionResult* result);
bool ExecuteCouchDbBranch(const EngineRequest& request, ExecutionResult* result);
bool ExecuteCouchbaseBranch(const EngineRequest& request, ExecutionResult* result);
bool ExecuteArangoDbBranch(const EngineRequest& request, ExecutionResult* result);
bool ExecuteSurrealDbBranch(const EngineRequest& request, ExecutionResult* result);

// ---- HTTP services II
bool ExecuteElasticsearchBranch(const EngineRequest& request, ExecutionResult* result);
// Unlike the MySQL and PostgreSQL groups, "opensearch" does not share the row functions of its
// neighbour "elasticsearch"; each key has its own entry point.
bool ExecuteOpenSearchBranch(const EngineRequest& request, ExecutionResult* result);
bool ExecuteClickHouseBranch(const EngineRequest& request, ExecutionResult* result);
// The one row with an explore function but no test function is "clickhouse": exploring comes here,
// while a connection test runs the default action through ExecuteClickHouseBranch.
bool ExploreClickHouseBranch(const EngineRequest& request, zulvar::ZString* items, zulvar::ZString* summary,
                             zulvar::ZString* error);
bool ExecuteDruidBranch(const EngineRequest& request, ExecutionResult* result);
bool ExecutePrestoBranch(const EngineRequest& request, ExecutionResult* result);
bool ExecuteInfluxDbBranch(const EngineRequest& request, ExecutionResult* result);
bool ExecutePrometheusBranch(const EngineRequest& request, ExecutionResult* result);
bool ExecuteTdengineBranch(const EngineRequest& request, ExecutionResult* result);
bool ExecuteOpenTsdbBranch(const EngineRequest& request, ExecutionResult* result);

// ---- HTTP services III
bool ExecuteGraphiteBranch(const EngineRequest& request, ExecutionResult* result);
// "graphite" and "statsd" are the two types under this heading that fill all three slots, so their
// explore and test calls do not depend on the default action.
bool ExploreGraphiteBranch(const EngineRequest& request, zulvar::ZString* items, zulvar::ZString* summary,
                           zulvar::ZString* error);
bool TestGraphiteBranch(const EngineRequest& request, zulvar::ZString* summary, zulvar::ZString* error);
bool ExecuteStatsdBranch(const EngineRequest& request, ExecutionResult* result);
bool ExploreStatsdBranch(const EngineRequest& request, zulvar::ZString* items, zulvar::ZString* summary,
                         zulvar::ZString* error);
bool TestStatsdBranch(const EngineRequest& request, zulvar::ZString* summary, zulvar::ZString* error);
// From here to the end of the heading the types are execute-only, with null explore and test
// slots. Giving one of them its own explore or test takes a declaration here and the function's
// name in place of the nullptr in its row; the declaration alone changes nothing.
bool ExecuteHBaseBranch(const EngineRequest& request, ExecutionResult* result);
bool ExecuteDgraphBranch(const EngineRequest& request, ExecutionResult* result);
bool ExecuteJanusGraphBranch(const EngineRequest& request, ExecutionResult* result);
bool ExecutePulsarBranch(const EngineRequest& request, ExecutionResult* result);
bool ExecuteRocketMqBranch(const EngineRequest& request, ExecutionResult* result);
bool ExecuteEventStoreDbBranch(const EngineRequest& request, ExecutionResult* result);
bool ExecuteQdrantBranch(const EngineRequest& request, ExecutionResult* result);
bool ExecuteMilvusBranch(const EngineRequest& request, ExecutionResult* result);
bool ExecuteChromaBranch(const EngineRequest& request, ExecutionResult* result);
bool ExecutePineconeBranch(const EngineRequest& request, ExecutionResult* result);
bool ExecuteWeaviateBranch(const EngineRequest& request, ExecutionResult* result);

// ---- object storage
bool ExecuteObjectStorageBranch(const EngineRequest& request, ExecutionResult* result);

// ---- others
