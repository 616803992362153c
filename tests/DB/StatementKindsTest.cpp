// Which query texts of the HTTP services can change what the server holds:
// InfluxQL, Flux and one SQL statement of the OLAP services, each read with
// its own literals and comments.
#include <gtest/gtest.h>

#include "ZClasses/DB/ZStatementKinds.h"

using zulvar::ZString;

namespace {

// Runs tables of query texts through one classifier per language and compares each answer with the
// expected one. A case stands alone: a text goes in, a bool comes out, and a mismatch prints the
// text while the loop goes on. The tables set a write word that is live against the same word
// inside a string, a quoted name or a comment, which must not count.
struct Case {
  const char* text;
  // True also covers text that cannot be judged, such as the unknown word SELECTX or a request
  // body that is not JSON, so doubt falls on the side of a write.
  bool writes;
};

}  // namespace

// A SELECT is a read unless INTO stands in it as a bare word. One writing statement among several
// makes the whole text a write, and the empty ones in "SHOW DATABASES; ;" count as reads. In
// 'it\'s INTO y' the backslash keeps the quote from closing the string; otherwise INTO would look
// live.
TEST(StatementKinds, InfluxQl) {
  // A slash opens a regular expression after FROM or =~ but divides after an operand. Taken as a
  // pattern, the slash in "a / b INTO m2" could swallow INTO and hide the write. In /a\/INTO b/
  // the escaped slash does not end the pattern, so INTO stays inside it.
  const Case cases[] = {
      {"SELECT v FROM m", false},
      {"select v into m2 from m", true},
      {"SELECT mean(v) INTO \"db\".\"rp\".:MEASUREMENT FROM /.*/ GROUP BY time(1h), *", true},
      {"SELECT v FROM m WHERE t = 'x INTO y'", false},
      {"SELECT v FROM m WHERE t = 'it\\'s INTO y'", false},
      {"SELECT \"INTO\" FROM m", false},
      {"SELECT v FROM /INTO/", false},
      {"SELECT v FROM m WHERE host =~ /a\\/INTO b/", false},
      {"SELECT a / b INTO m2 FROM m", true},  // a division, not a regular expression
      {"SELECT a / 2 FROM m WHERE x = 1 / 2", false},
      {"SELECT v FROM m -- INTO x\n", false},
      {"SELECT v /* INTO x */ FROM m", false},
      {"SELECT max(v) FROM (SELECT v FROM m)", false},
      {"SELECT v FROM m; SELECT v INTO m2 FROM m", true},
      {"SELECT v FROM m; DROP MEASUREMENT m", true},
      {"SELECT ';' FROM m", false},
      {"SHOW MEASUREMENTS WITH MEASUREMENT =~ /INTO/", false},
      {"SHOW DATABASES; ;", false},
      {"EXPLAIN ANALYZE SELECT v INTO m2 FROM m", true},
      {"EXPLAIN SELECT v FROM m", false},
      {"DELETE FROM m WHERE time < now() - 1d", true},
      {"DROP SERIES FROM m", true},
      {"CREATE DATABASE d", true},
      {"KILL QUERY 7", true},
      {"", false},
      {"   -- only a comment", false},
  };
  for (const Case& c : cases) EXPECT_EQ(zulvar::ZInfluxQlMayWrite(ZString(c.text)), c.writes) << c.text;
}

// Flux writes through function calls, so a name counts together with its parenthesis, even with a
// blank between them as in "wideTo (". Assigning toString is no such call.
TEST(StatementKinds, Flux) {
  // Both readings of a slash appear: the filter case hides to(x) inside a pattern, and the map
  // case divides r.a by r.b.
  const Case cases[] = {
      {"from(bucket: \"b\") |> range(start: -1h)", false},
      {"from(bucket: \"b\") |> range(start: -1h) |> to(bucket: \"c\")", true},
      {"import \"experimental\"\nfrom(bucket: \"b\") |> range(start: -1h) |> experimental.to(bucket: \"c\")", true},
      {"from(bucket: \"b\") |> range(start: -1h) |> wideTo (bucket: \"c\")", true},
      {"import \"http\"\nhttp.post(url: \"http://x\", data: bytes(v: \"a\"))", true},
      {"from(bucket: \"to(\") |> range(start: -1h)", false},
      {"from(bucket: \"b\") // |> to(bucket: \"c\")\n |> range(start: -1h)", false},
      {"from(bucket: \"b\") |> filter(fn: (r) => r.host =~ /to(x)/)", false},
      {"from(bucket: \"b\") |> map(fn: (r) => ({r with v: r.a / r.b}))", false},
      {"toString = 1\nx = toString", false},
  };
  for (const Case& c : cases) EXPECT_EQ(zulvar::ZFluxMayWrite(ZString(c.text)), c.writes) << c.text;
}

// The leading word decides in these cases, once comments and opening parentheses are passed.
// EXPLAIN takes its answer from the statement behind it, options skipped, because EXPLAIN ANALYZE
// runs that statement: with INSERT it writes, with SELECT it does not.
TEST(StatementKinds, OneSqlStatement) {
  const Case cases[] = {
      {"SELECT 1", false},
      {"  -- INSERT\n/* DROP */ select * FROM t", false},
      {"# note\nSHOW TABLES", false},
      {"(SELECT 1) UNION ALL (SELECT 2)", false},
      {"WITH x AS (SELECT 1) SELECT * FROM x", false},
      {"DESCRIBE t", false},
      {"EXPLAIN SELECT 1", false},
      {"EXPLAIN (TYPE DISTRIBUTED) SELECT 1", false},
      {"EXPLAIN ANALYZE INSERT INTO t VALUES (1)", true},
      {"EXPLAIN ANALYZE VERBOSE SELECT 1", false},
      {"INSERT INTO t SELECT * FROM s", true},
      {"insert into t values ('SELECT')", true},
      {"ALTER TABLE t DELETE WHERE 1", true},
      {"OPTIMIZE TABLE t FINAL", true},
      {"CREATE TABLE t (a Int8) ENGINE = Memory", true},
      {"SELECTX 1", true},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(zulvar::ZSqlStatementMayWrite(ZString(c.text)), c.writes) << c.text;
}

// Comment marks differ by language: # opens one in the SurrealQL and GraphQL cases, // in the AQL
// and Gremlin ones.
TEST(StatementKinds, DocumentAndGraphLanguages) {
  // A writing operation may come late in AQL: "FOR d IN users REMOVE d IN users" begins just like
  // a read, so the first word settles nothing. Backticks make `update` a name.
  const Case aql[] = {
      {"FOR d IN users FILTER d.name == 'INSERT' RETURN d", false},
      {"FOR d IN users RETURN `update`", false},
      {"FOR d IN users /* REMOVE d IN users */ RETURN d", false},
      {"FOR d IN users // UPDATE\n RETURN d", false},
      {"FOR d IN users REMOVE d IN users", true},
      {"insert {a: 1} into users", true},
      {"UPSERT {a: 1} INSERT {a: 1} UPDATE {} IN users", true},
  };
  for (const Case& c : aql) EXPECT_EQ(zulvar::ZAqlMayWrite(ZString(c.text)), c.writes) << c.text;
  // DELETE after a semicolon and UPDATE inside parentheses each turn a text that starts with
  // SELECT into a write.
  const Case surreal[] = {
      {"SELECT * FROM person WHERE name = 'DELETE'", false},
      {"SELECT * FROM person -- DELETE person\n", false},
      {"SELECT * FROM person # UPDATE person\n", false},
      {"SELECT * FROM person; DELETE person", true},
      {"SELECT * FROM (UPDATE person SET a = 1)", true},
      {"CREATE person SET name = 'x'", true},
      {"DEFINE TABLE t", true},
  };
  for (const Case& c : surreal) EXPECT_EQ(zulvar::ZSurrealQlMayWrite(ZString(c.text)), c.writes) << c.text;
  const Case graphql[] = {
      {"{ q(func: has(name)) { name } }", false},
      {"query { a(filter: \"mutation\") { b } } # mutation\n", false},
      {"mutation { addPerson(input: [{name: \"a\"}]) { numUids } }", true},
  };
  for (const Case& c : graphql) EXPECT_EQ(zulvar::ZGraphQlMayWrite(ZString(c.text)), c.writes) << c.text;
  // Steps are method calls, so drop counts as a call but not as the string 'drop'. The commit case
  // counts although it names no step that changes the graph.
  const Case gremlin[] = {
      {"g.V().has('name', 'drop').values('name')", false},
      {"g.V().count() // g.V().drop()", false},
      {"g.V().has('name', 'x').drop()", true},
      {"g.addV('person').property('name', 'a')", true},
      {"graph.tx().commit()", true},
  };
  for (const Case& c : gremlin) EXPECT_EQ(zulvar::ZGremlinMayWrite(ZString(c.text)), c.writes) << c.text;
  // The same scripts inside a Gremlin server's HTTP request.
  const Case request[] = {
      {R"j({"gremlin": "g.V().has('name', 'drop').count()", "bindings": {}})j", false},
      {R"j({"gremlin": "g.addV('person')", "language": "gremlin-groovy"})j", true},
      {R"j({"gremlin": "g.\u0061ddV('person')"})j", true},
      {R"j({"gremlin": "g.V().count()", "gremlin": "g.V().drop()"})j", true},
      {R"j({"gremlin": 1})j", true},
      {R"j({"bindings": {"x": "g.V().drop()"}})j", true},
      {R"j(["g.V().count()"])j", true},
      {"g.V().count()", true},
  };
  for (const Case& c : request) EXPECT_EQ(zulvar::ZGremlinRequestMayWrite(ZString(c.text)), c.writes) << c.text;
}

TEST(StatementKinds, CypherAndCql) {
  // DELETE and set follow a MATCH that looks like the plain read, so the search has to go beyond
  // the first clause.
  const Case cypher[] = {
      {"MATCH (n:Person {name: 'CREATE'}) RETURN n", false},
      {"MATCH (n) RETURN n.`set` // DELETE n\n", false},
      {"MATCH (n) DETACH DELETE n", true},
      {"match (n) set n.a = 1", true},
      {"MERGE (n:Person {name: 'a'})", true},
      {"CALL db.labels()", true},  // a procedure may write
  };
  for (const Case& c : cypher) EXPECT_EQ(zulvar::ZCypherMayWrite(ZString(c.text)), c.writes) << c.text;
  const Case cql[] = {
      {"SELECT * FROM ks.t", false},
      {"// note\nSELECT * FROM ks.t", false},
      {"LIST ROLES", false},
      {"INSERT INTO ks.t (a) VALUES ('SELECT')", true},
      {"BEGIN BATCH INSERT INTO ks.t (a) VALUES (1); APPLY BATCH", true},
      {"TRUNCATE ks.t", true},
  };
  // CQL goes through the SQL classifier, which therefore also has to skip // comments and take
  // LIST as a read.
  for (const Case& c : cql) EXPECT_EQ(zulvar::ZSqlStatementMayWrite(ZString(c.text)), c.writes) << c.text;
}
