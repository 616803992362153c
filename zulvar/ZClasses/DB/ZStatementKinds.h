// Whether a query text sent to a database service can change what the server
// holds. A caller whose request went out and whose answer the deadline came
// before needs to know it: a read that timed out can be sent again, a write
// may already be applied.
//
// Each reader walks the text with its language's own tokens (quoted strings
// and identifiers, comments, regular expressions), so a word inside a literal
// never counts. When in doubt the answer is "may write".
//
// InfluxQL: the statements separated by top-level semicolons. SHOW reads;
// SELECT and EXPLAIN read unless an INTO clause stands outside parentheses
// (SELECT ... INTO writes the selected points); every other statement
// (CREATE, DROP, DELETE, ALTER, GRANT, REVOKE, KILL, SET, ...) writes. A
// '/' where an operand is expected opens a regular expression (FROM /cpu.*/),
// elsewhere it divides.
//
// Flux: a call of to(), wideTo() (plain or as a member: experimental.to),
// http.post() or mqtt.publish() sends points or data out; any other program
// reads.
//
// AQL (ArangoDB): a data-modification operation (INSERT, UPDATE, REPLACE,
// REMOVE, UPSERT) anywhere outside strings, quoted names and comments.
//
// SurrealQL: any statement that changes data or schema (CREATE, INSERT,
// UPDATE, UPSERT, DELETE, RELATE, DEFINE, REMOVE, ALTER, REBUILD, KILL)
// anywhere outside strings, quoted names and comments: a text may hold many
// statements, and a subquery may write.
//
// GraphQL: a document that holds a mutation operation.
//
// Gremlin (a script the server evaluates): any step or call that adds,
// changes or drops graph data or schema (addV, addE, property, drop, mergeV,
// mergeE, remove, commit, io, sideEffect, the management API) outside
// strings and comments; a script naming none of them reads. A Gremlin
// server's HTTP request (a JSON object) reads when every "gremlin" member
// it holds is such a script, and it holds one; any other text may write.
//
// Cypher: a clause that changes the graph or the schema (CREATE, MERGE,
// DELETE, DETACH, SET, REMOVE, DROP, FOREACH, ALTER, GRANT, DENY, REVOKE)
// or a procedure CALL (which may write) outside strings, quoted names and
// comments.
//
// One SQL-like statement (ClickHouse, Presto / Trino, TDengine, Couchbase
// N1QL, CQL): its first keyword after comments (--, //, #, /* */) and
// opening parentheses. SELECT, WITH, SHOW, DESCRIBE, DESC, EXISTS, VALUES,
// TABLE, USE and LIST read;
// EXPLAIN reads unless followed by ANALYZE, which runs the statement after
// it; every other statement writes.
#pragma once

#include "ZClasses/Core/ZString.h"

namespace zulvar {

bool ZInfluxQlMayWrite(const ZString& text);
bool ZFluxMayWrite(const ZString& text);
bool ZAqlMayWrite(const ZString& text);
bool ZSurrealQlMayWrite(const ZString& text);
bool ZGraphQlMayWrite(const ZString& text);
bool ZGremlinMayWrite(const ZString& text);
bool ZGremlinRequestMayWrite(const ZString& requestJson);
bool ZCypherMayWrite(const ZString& text);
bool ZSqlStatementMayWrite(const ZString& text);

}  // namespace zulvar
