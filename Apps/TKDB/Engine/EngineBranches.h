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

// ---- HTTP services II

// ---- HTTP services III

// ---- object storage

// ---- others
