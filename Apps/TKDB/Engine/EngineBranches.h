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

// ---- MongoDB, Cassandra/ScyllaDB, Neo4j

// ---- brokers, streams and ZooKeeper

// ---- HTTP services I

// ---- HTTP services II

// ---- HTTP services III

// ---- object storage

// ---- others
