// The notes a SQL result carries beside the server's answer: a transaction
// the text left open makes it a failure when the rollback undid what it
// wrote, and the server's warnings follow the outcome without changing it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TKDB/Engine/SqlOutcomeNotes.h"

using zulvar::ZString;

namespace {

std::string S(const ZString& s) { return std::string(s.Data(), s.Length()); }

ExecutionResult TableResult() {
  ExecutionResult r;
  r.ok = true;
  r.status = "OK";
  r.summary = "UPDATE 1 (0 行, 0 列)";
  r.columns = "[]";
  r.rows = "[]";
  r.affectedRows = 1;
  return r;
}

}  // namespace

TEST(SqlOutcomeNotes, AnOpenTransactionIsAFailureThatSaysSo) {
  const std::string sentence = kOpenTransactionText;
  ExecutionResult r = TableResult();
  SetOpenTransactionResult(&r);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(S(r.status), "ERROR");
  EXPECT_EQ(S(r.summary), sentence);
  EXPECT_EQ(S(r.rawOutput), sentence);
  EXPECT_EQ(r.affectedRows, 0);

  // A failed block: the server's error first, and the sentence survives a
  // long error.
  for (size_t length : {size_t{20}, size_t{4090}}) {
    ExecutionResult e;
    std::string error = "query: " + std::string(length - 7, 'x');
    SetErrorResult(&e, ZString(error.c_str()));
    SetOpenTransactionResult(&e);
    std::string summary = S(e.summary);
    EXPECT_LE(summary.size(), 4096u);
    EXPECT_EQ(summary.substr(0, 7), "query: ");
    ASSERT_GE(summary.size(), sentence.size() + 2);
    EXPECT_EQ(summary.substr(summary.size() - sentence.size() - 2), "; " + sentence);
    if (length == 20) {
      EXPECT_EQ(summary, error + "; " + sentence);
    }
  }
}

// What the rollback undid decides: a result stands, rows and count, when
// nothing was lost; it fails naming what was undone, or that this is not
// known, otherwise.
TEST(SqlOutcomeNotes, WhatTheRollbackUndidDecidesTheOutcome) {
  struct Case {
    OpenTransactionHeld held;
    bool serverBegan;
    bool ok;
    std::string summary;
  } cases[] = {
      {OpenTransactionHeld::kNothingWritten, false, true, "UPDATE 1 (0 行, 0 列); " + std::string(kEmptyTransactionText)},
      {OpenTransactionHeld::kNothingWritten, true, true, "UPDATE 1 (0 行, 0 列); " + std::string(kReadTransactionText)},
      {OpenTransactionHeld::kKeptOnly, true, true, "UPDATE 1 (0 行, 0 列); " + std::string(kKeptTransactionText)},
      {OpenTransactionHeld::kRolledBack, false, false, kOpenTransactionUndoneText},
      {OpenTransactionHeld::kRolledBackSome, false, false, kOpenTransactionKeptSomeText},
      {OpenTransactionHeld::kUnknown, false, false, kOpenTransactionUnknownText},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.summary);
    ExecutionResult r = TableResult();
    r.rows = "[[\"1\"]]";
    NoteOpenTransaction(&r, c.held, c.serverBegan);
    EXPECT_EQ(r.ok, c.ok);
    if (!c.ok) EXPECT_EQ(S(r.columns), "[]");
    EXPECT_EQ(S(r.summary), c.summary);
    EXPECT_EQ(S(r.rows), c.ok ? "[[\"1\"]]" : "[]");
    EXPECT_EQ(r.affectedRows, c.ok ? 1 : 0);
  }
  // Not known, with a row set: the rows are the server's answer and stand.
  ExecutionResult rows = TableResult();
  rows.columns = "[\"v\"]";
  rows.rows = "[[\"1\"]]";
  NoteOpenTransaction(&rows, OpenTransactionHeld::kUnknown, false);
  EXPECT_TRUE(rows.ok);
  EXPECT_EQ(S(rows.rows), "[[\"1\"]]");
  EXPECT_EQ(S(rows.summary), "UPDATE 1 (0 行, 0 列); " + std::string(kOpenTransactionUnknownText));
  EXPECT_EQ(S(OpenTransactionSentence(OpenTransactionHeld::kRolledBack, false)), kOpenTransactionText);
  EXPECT_EQ(S(OpenTransactionSentence(OpenTransactionHeld::kRolledBack, true)), kOpenTransactionAfterCommitText);
  EXPECT_EQ(S(OpenTransactionSentence(OpenTransactionHeld::kNothingWritten, true)), "");
}

TEST(SqlOutcomeNotes, WarningsFollowTheOutcomeWithoutChangingIt) {
  std::vector<ZString> warnings = {ZString("WARNING: no privileges were granted for \"owned\""),
                                   ZString("WARNING: second")};
  ExecutionResult r = TableResult();
  AppendServerWarnings(&r, warnings.data(), 2, 2);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(S(r.summary), "UPDATE 1 (0 行, 0 列); 服务器警告 2 条: WARNING: no privileges were granted for \"owned\"");
  EXPECT_EQ(S(r.rawOutput), "WARNING: no privileges were granted for \"owned\"\nWARNING: second");
  EXPECT_EQ(r.affectedRows, 1);

  // More than were kept: the count is the server's, the list says what it
  // left out; an error keeps its text first in the raw output.
  ExecutionResult e;
  SetErrorResult(&e, ZString("query: division by zero"));
  AppendServerWarnings(&e, warnings.data(), 1, 150);
  EXPECT_FALSE(e.ok);
  EXPECT_EQ(S(e.summary), "query: division by zero; 服务器警告 150 条: WARNING: no privileges were granted for \"owned\"");
  EXPECT_EQ(S(e.rawOutput),
            "query: division by zero\nWARNING: no privileges were granted for \"owned\"\n(另有 149 条警告未列出)");

  // Counted but none read (the list could not be had): the count alone.
  ExecutionResult c = TableResult();
  AppendServerWarnings(&c, nullptr, 0, 3);
  EXPECT_EQ(S(c.summary), "UPDATE 1 (0 行, 0 列); 服务器警告 3 条");
  ExecutionResult none = TableResult();
  AppendServerWarnings(&none, nullptr, 0, 0);
  EXPECT_EQ(S(none.summary), "UPDATE 1 (0 行, 0 列)");
  EXPECT_TRUE(none.rawOutput.IsEmpty());

  // Both at once, in the page's order; a warning of the longest bounded
  // form stays whole after a summary at the cap.
  std::string longest(1024, 'w');
  ZString one[1] = {ZString(("WARNING: " + longest.substr(9)).c_str())};
  ExecutionResult both;
  SetErrorResult(&both, ZString(std::string(4096, 'e').c_str()));
  NoteSqlServerOutcome(&both, one, 1, 1, true);
  std::string summary = S(both.summary);
  EXPECT_LE(summary.size(), 4096u);
  std::string tail = "; " + std::string(kOpenTransactionUndoneText) + "; 服务器警告 1 条: " + S(one[0]);
  ASSERT_GE(summary.size(), tail.size());
  EXPECT_EQ(summary.substr(summary.size() - tail.size()), tail);
}
