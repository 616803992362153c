// What a text's command tags say of the transaction it leaves: the writes
// they prove, past what the text's own savepoints undid, and whether the
// session's row counts hold another part's rows too.
#include <gtest/gtest.h>

#include <string>

#include "ZClasses/DB/SqlServers/ZPgTransactionTags.h"

using zulvar::PgTransactionTags;
using zulvar::ZString;

namespace {

// Feeds the tags, separated by '|', as the server answers the text.
PgTransactionTags Fed(const std::string& sql, const std::string& tags) {
  PgTransactionTags t;
  t.Start(ZString(sql.c_str()));
  size_t at = 0;
  while (at <= tags.size()) {
    size_t bar = tags.find('|', at);
    if (bar == std::string::npos) bar = tags.size();
    t.Note(ZString(tags.substr(at, bar - at).c_str()));
    at = bar + 1;
  }
  return t;
}

std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

}  // namespace

TEST(PgTransactionTags, WritesTheTagsProveAndWhatTheTextUndid) {
  const std::string past = Repeat("SAVEPOINT s; ", PgTransactionTags::kMaxSavepoints + 1);
  const std::string pastTags = Repeat("|SAVEPOINT", PgTransactionTags::kMaxSavepoints + 1);
  const struct {
    std::string sql;
    std::string tags;
    bool wrote;
    bool shared;
  } cases[] = {
      {"BEGIN; UPDATE t SET v = 1", "BEGIN|UPDATE 1", true, false},
      {"BEGIN; UPDATE t SET v = 1 WHERE false; SELECT f()", "BEGIN|UPDATE 0|SELECT 1", false, false},
      {"BEGIN; MERGE INTO t USING u ON true WHEN MATCHED THEN DELETE", "BEGIN|MERGE 2", true, false},
      {"COPY t FROM PROGRAM 'x'; BEGIN", "COPY 3|BEGIN", false, false},
      // The statements before a BEGIN are the open transaction's.
      {"INSERT INTO t VALUES (1); BEGIN; SELECT 1", "INSERT 0 1|BEGIN|SELECT 1", true, false},
      // A finished part's writes are settled; its rows stay counted.
      {"BEGIN; INSERT INTO t VALUES (1); COMMIT; BEGIN; SELECT 1 FOR UPDATE", "BEGIN|INSERT 0 1|COMMIT|BEGIN|SELECT 1",
       false, true},
      {"BEGIN; DELETE FROM t; ROLLBACK; BEGIN; LOCK t", "BEGIN|DELETE 2|ROLLBACK|BEGIN|LOCK TABLE", false, true},
      {"BEGIN; INSERT INTO t VALUES (1); COMMIT AND CHAIN; UPDATE t SET v = 2", "BEGIN|INSERT 0 1|COMMIT|UPDATE 1",
       true, true},
      {"BEGIN; COMMIT; BEGIN; SELECT f()", "BEGIN|COMMIT|BEGIN|SELECT 1", false, false},
      // Savepoints: a ROLLBACK TO undoes what came after its savepoint
      // (released ones included), a RELEASE keeps it for what was before.
      {"BEGIN; SAVEPOINT a; INSERT INTO t VALUES (1); ROLLBACK TO a; SELECT 1",
       "BEGIN|SAVEPOINT|INSERT 0 1|ROLLBACK|SELECT 1", false, true},
      {"BEGIN; SAVEPOINT a; INSERT INTO t VALUES (1); RELEASE a; SELECT 1",
       "BEGIN|SAVEPOINT|INSERT 0 1|RELEASE|SELECT 1", true, false},
      {"BEGIN; SAVEPOINT a; SAVEPOINT b; INSERT INTO t VALUES (1); RELEASE b; ROLLBACK TO a",
       "BEGIN|SAVEPOINT|SAVEPOINT|INSERT 0 1|RELEASE|ROLLBACK", false, true},
      {"BEGIN; SAVEPOINT a; INSERT INTO t VALUES (1); SAVEPOINT b; ROLLBACK TO b",
       "BEGIN|SAVEPOINT|INSERT 0 1|SAVEPOINT|ROLLBACK", true, true},
      {"BEGIN; SAVEPOINT a; SAVEPOINT b; INSERT INTO t VALUES (1); ROLLBACK TO a; RELEASE a",
       "BEGIN|SAVEPOINT|SAVEPOINT|INSERT 0 1|ROLLBACK|RELEASE", false, true},
      {"BEGIN; SAVEPOINT a; DELETE FROM t; ROLLBACK TO a; UPDATE t SET v = 1; RELEASE a",
       "BEGIN|SAVEPOINT|DELETE 1|ROLLBACK|UPDATE 1|RELEASE", true, true},
      // The newest savepoint of a name is the one meant; case folds unless quoted.
      {"BEGIN; SAVEPOINT a; INSERT INTO t VALUES (1); SAVEPOINT a; ROLLBACK TO a",
       "BEGIN|SAVEPOINT|INSERT 0 1|SAVEPOINT|ROLLBACK", true, true},
      {"BEGIN; SAVEPOINT a; INSERT INTO t VALUES (1); SAVEPOINT a; RELEASE a; ROLLBACK TO a",
       "BEGIN|SAVEPOINT|INSERT 0 1|SAVEPOINT|RELEASE|ROLLBACK", false, true},
      {"BEGIN; SAVEPOINT A; INSERT INTO t VALUES (1); ROLLBACK TO a", "BEGIN|SAVEPOINT|INSERT 0 1|ROLLBACK", false,
       true},
      {"BEGIN; SAVEPOINT \"A\"; INSERT INTO t VALUES (1); SAVEPOINT a; ROLLBACK TO a",
       "BEGIN|SAVEPOINT|INSERT 0 1|SAVEPOINT|ROLLBACK", true, true},
      // A savepoint whose name is not read here may be the one meant: only
      // what came before any savepoint is claimed.
      {"BEGIN; SAVEPOINT U&\"x\"; INSERT INTO t VALUES (1); ROLLBACK TO U&\"x\"",
       "BEGIN|SAVEPOINT|INSERT 0 1|ROLLBACK", false, true},
      {"BEGIN; SAVEPOINT a; INSERT INTO t VALUES (1); SAVEPOINT U&\"a\"; ROLLBACK TO a",
       "BEGIN|SAVEPOINT|INSERT 0 1|SAVEPOINT|ROLLBACK", false, true},
      {"BEGIN; SAVEPOINT a; SAVEPOINT U&\"a\"; INSERT INTO t VALUES (1); RELEASE a; ROLLBACK TO a",
       "BEGIN|SAVEPOINT|SAVEPOINT|INSERT 0 1|RELEASE|ROLLBACK", false, true},
      {"BEGIN; INSERT INTO t VALUES (1); SAVEPOINT U&\"x\"; UPDATE t SET v = 1; ROLLBACK TO U&\"x\"",
       "BEGIN|INSERT 0 1|SAVEPOINT|UPDATE 1|ROLLBACK", true, true},
      {"BEGIN; SAVEPOINT U&\"x\"; ROLLBACK; BEGIN; INSERT INTO t VALUES (1)",
       "BEGIN|SAVEPOINT|ROLLBACK|BEGIN|INSERT 0 1", true, true},
      // Past the savepoints followed: nothing after them is claimed.
      {"BEGIN; INSERT INTO t VALUES (1); " + past + "UPDATE t SET v = 1", "BEGIN|INSERT 0 1" + pastTags + "|UPDATE 1",
       true, false},
      {"BEGIN; " + past + "UPDATE t SET v = 1", "BEGIN" + pastTags + "|UPDATE 1", false, false},
      // A tag the text shows no statement for: the text is not split as
      // the server split it, and nothing is claimed.
      {"BEGIN; INSERT INTO t VALUES (1)", "BEGIN|INSERT 0 1|SAVEPOINT", false, true},
      {"BEGIN; INSERT INTO t VALUES (1); SAVEPOINT a", "BEGIN|INSERT 0 1|ROLLBACK", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql.substr(0, 160));
    PgTransactionTags t = Fed(c.sql, c.tags);
    EXPECT_EQ(t.UncommittedWrite(), c.wrote);
    EXPECT_EQ(t.CountsShared(), c.shared);
  }
  // A new text starts over.
  PgTransactionTags t = Fed("BEGIN; UPDATE t SET v = 1", "BEGIN|UPDATE 1");
  t.Start(ZString("SELECT 1"));
  t.Note(ZString("SELECT 1"));
  EXPECT_FALSE(t.UncommittedWrite());
  EXPECT_EQ(std::string(t.UncommittedTags().Data()), "SELECT 1");
}
