// The branch functions of every type with an engine of its own, declared by
// family. Each family adds its declarations under its own heading (the
// headings keep additions of different families apart).
#pragma once

#include "TKDB/Engine/EngineRequest.h"

// ---- local files: SQLite, the key-value store
bool ExecuteSqliteBranch(const EngineRequest& request, ExecutionResult* result);
bool ExploreSqliteBranch(const EngineRequest& request, zulvar::ZString* items, zulvar::ZString* summary,
                         zulvar::ZString* error);
bool TestSqliteBranch(const EngineRequest& request, zulvar::ZString* summary, zulvar::ZString* error);
bool ExecuteLsmBranch(const EngineRequest& request, ExecutionResult* result);
bool ExploreLsmBranch(const EngineRequest& request, zulvar::ZString* items, zulvar::ZString* summary,
                      zulvar::ZString* error);
bool TestLsmBranch(const EngineRequest& request, zulvar::ZString* summary, zulvar::ZString* error);

// ---- SQL servers: MySQL, PostgreSQL, SQL Server
bool ExecuteMySqlBranch(const EngineRequest& request, ExecutionResult* result);
bool ExploreMySqlBranch(const EngineRequest& request, zulvar::ZString* items, zulvar::ZString* summary,
                        zulvar::ZString* error);
bool TestMySqlBranch(const EngineRequest& request, zulvar::ZString* summary, zulvar::ZString* error);
bool ExecutePostgresBranch(const EngineRequest& request, ExecutionResult* result);
bool ExplorePostgresBranch(const EngineRequest& request, zulvar::ZString* items, zulvar::ZString* summary,
                           zulvar::ZString* error);
bool TestPostgresBranch(const EngineRequest& request, zulvar::ZString* summary, zulvar::ZString* error);
bool ExecuteMssqlBranch(const EngineRequest& request, ExecutionResult* result);
bool ExploreMssqlBranch(const EngineRequest& request, zulvar::ZString* items, zulvar::ZString* summary,
                        zulvar::ZString* error);
bool TestMssqlBranch(const EngineRequest& request, zulvar::ZString* summary, zulvar::ZString* error);

// ---- Redis, Redis Cluster, Memcached
bool ExecuteRedisBranch(const EngineRequest& request, ExecutionResult* result);
bool ExploreRedisBranch(const EngineRequest& request, zulvar::ZString* items, zulvar::ZString* summary,
                        zulvar::ZString* error);
bool TestRedisBranch(const EngineRequest& request, zulvar::ZString* summary, zulvar::ZString* error);
bool ExecuteRedisClusterBranch(const EngineRequest& request, ExecutionResult* result);
bool TestRedisClusterBranch(const EngineRequest& request, zulvar::ZString* summary, zulvar::ZString* error);
bool ExecuteMemcachedBranch(const EngineRequest& request, ExecutionResult* result);
bool TestMemcachedBranch(const EngineRequest& request, zulvar::ZString* summary, zulvar::ZString* error);

// ---- MongoDB, Cassandra/ScyllaDB, Neo4j

// ---- brokers, streams and ZooKeeper
bool ExecuteKafkaBranch(const EngineRequest& request, ExecutionResult* result);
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
bool ExecuteConsulBranch(const EngineRequest& request, ExecutionResult* result);
bool ExecuteRiakBranch(const EngineRequest& request, ExecutionResult* result);
bool ExecuteCouchDbBranch(const EngineRequest& request, ExecutionResult* result);
bool ExecuteCouchbaseBranch(const EngineRequest& request, ExecutionResult* result);
bool ExecuteArangoDbBranch(const EngineRequest& request, ExecutionResult* result);
bool ExecuteSurrealDbBranch(const EngineRequest& request, ExecutionResult* result);

// ---- HTTP services II

// ---- HTTP services III
bool ExecuteGraphiteBranch(const EngineRequest& request, ExecutionResult* result);
bool ExploreGraphiteBranch(const EngineRequest& request, zulvar::ZString* items, zulvar::ZString* summary,
                           zulvar::ZString* error);
bool TestGraphiteBranch(const EngineRequest& request, zulvar::ZString* summary, zulvar::ZString* error);
bool ExecuteStatsdBranch(const EngineRequest& request, ExecutionResult* result);
bool ExploreStatsdBranch(const EngineRequest& request, zulvar::ZString* items, zulvar::ZString* summary,
                         zulvar::ZString* error);
bool TestStatsdBranch(const EngineRequest& request, zulvar::ZString* summary, zulvar::ZString* error);

// ---- object storage
bool ExecuteObjectStorageBranch(const EngineRequest& request, ExecutionResult* result);

// ---- others
