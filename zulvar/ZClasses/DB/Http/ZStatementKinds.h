// Whether a query text sent to an HTTP service can change what the server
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
// One SQL statement of the OLAP services (ClickHouse, Presto / Trino,
// TDengine): its first keyword after comments and opening parentheses.
// SELECT, WITH, SHOW, DESCRIBE, DESC, EXISTS, VALUES, TABLE and USE read;
// EXPLAIN reads unless followed by ANALYZE, which runs the statement after
// it; every other statement writes.
#pragma once

#include "ZClasses/Core/ZString.h"

namespace zulvar {

bool ZInfluxQlMayWrite(const ZString& text);
bool ZFluxMayWrite(const ZString& text);
bool ZSqlStatementMayWrite(const ZString& text);

}  // namespace zulvar
