// Table results of the SQL server clients, shared by the execute branches
// of the MySQL, PostgreSQL and SQL Server families (SqlServerExecute.cpp).
#pragma once

#include "TKDB/Engine/ExecutionResult.h"
#include "ZClasses/DB/SqlServers/ZSqlResult.h"

// The one writer of a table answer (MySQL, PostgreSQL family, SQL Server,
// CQL): an OK table result with the columns and the rows under the row
// budget; NULL cells as null, every other cell as its display text; a cut
// cell, a full budget or an answer the client cut sets truncated.
void WriteTableResult(const zulvar::ZSqlResult& answer, ExecutionResult* result);
// Columns and rows of a MySQL answer under the row budget; an answer flagged
// as an error becomes an error result.
void WriteMySqlResult(const zulvar::ZMySQLResult& answer, ExecutionResult* result);
// Columns and rows of a PostgreSQL answer; the command tag is the summary.
void WritePostgresResult(const zulvar::ZSqlResult& answer, ExecutionResult* result);
// Columns and rows of a SQL Server answer; affectedRows is the DONE count.
void WriteMssqlResult(const zulvar::ZMssqlResult& answer, ExecutionResult* result);

// Formats into a text and cuts it to at most capBytes - 1 bytes on a UTF-8
// character boundary (the fixed summary buffers of the design never split
// a character of a server or user name).
zulvar::ZString BoundedSummary(uint32_t capBytes, const char* format, ...);

// How many rows an answer cut at the client's caps had: "共 N 行" when the
// client counted them to the end, "至少 N 行" when it had to stop earlier
// (the count so far is then a lower bound).
zulvar::ZString RowTotalText(const zulvar::ZSqlResult& answer);

// True when a PostgreSQL text holds one statement: nothing but blanks,
// comments and semicolons after the first semicolon that stands outside
// quotes, quoted identifiers, dollar quotes and comments.
bool HoldsOnePostgresStatement(const zulvar::ZString& sql);
