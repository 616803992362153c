// The engines behind "db.execute", "db.explore", "db.testConn" and
// "db.initDemo". Each builds its own client or local engine state for the one
// call, runs on a worker thread, and reports through its outputs; none of
// them touches the bridge. The first three build an EngineRequest from their
// arguments and run the request entries of EngineRequest.h.
#pragma once

#include "TKDB/Engine/ExecutionResult.h"
#include "TKDB/Store/ConnectionStore.h"

// Runs one action of a connection. Replaces *result first, then fills it
// once; durationMs is the time spent when the branch completed. Returns the
// result's ok flag; false at once (nothing written) for a null result.
bool ExecuteConnection(const ConnectionRecord& connection, const zulvar::ZString& secret,
                       const zulvar::ZString& action, const zulvar::ZString& subTarget,
                       const zulvar::ZString& statement, const zulvar::ZString& payload, ExecutionResult* result);

// Lists the structure under subTarget: *items is a JSON array text. False
// with *error (or *summary) set on failure.
bool ExploreConnection(const ConnectionRecord& connection, const zulvar::ZString& secret,
                       const zulvar::ZString& subTarget, zulvar::ZString* items, zulvar::ZString* summary,
                       zulvar::ZString* error);

// Checks that the connection works; *summary for people, *error on failure.
bool TestConnection(const ConnectionRecord& connection, const zulvar::ZString& secret, zulvar::ZString* summary,
                    zulvar::ZString* error);

// Creates the demo databases and their connections and snippets; the ids of
// the two demo connections. False when it could not.
bool InitDemoDatabases(zulvar::ZString* sqliteId, zulvar::ZString* leveldbId);
