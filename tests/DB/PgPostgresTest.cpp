// ZPostgres against a real PostgreSQL 15 from the peer lab. The lab's
// pg_hba.conf has one line per method: ztrust (trust), zpass/ppw (password),
// zmd5/mpw (md5, stored as MD5), zscram/spw (scram-sha-256), and the
// database ztest owned by zscram.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/ZLab.h"
#include "support/ZPeerProcess.h"
#include "support/ZTestSupport.h"
#include "ZClasses/DB/SqlServers/ZPostgres.h"
#include "ZClasses/DB/ZResultCaps.h"

using namespace zulvar;

namespace {

const char kPortVar[] = "ZULVAR_LAB_POSTGRES_PORT";

std::string Text(const ZString& s) { return std::string(s.Data(), s.Length()); }

std::string Cell(ZSqlResult* r, uint32_t row, uint32_t col) {
  ZValue v;
  if (!r->RowAt(row)) return "<no row>";
  r->RowAt(row)->CellAt(&v, col);
  return v.tag == ZValue::kNil ? "<null>" : Text(v.ToString());
}

}  // namespace

TEST(PostgresTest, EveryAuthenticationMethod) {
  int port = 0;
  ZTEST_LAB_PORT(kPortVar, port);
  struct Case {
    const char* user;
    const char* password;
  } cases[] = {{"ztrust", ""}, {"zpass", "ppw"}, {"zmd5", "mpw"}, {"zscram", "spw"}};
  for (const Case& c : cases) {
    ZPostgres client;
    ASSERT_TRUE(client.Connect("127.0.0.1", static_cast<uint16_t>(port), c.user, c.password, "ztest", 5000))
        << c.user << ": " << Text(client.LastError());
    ZSqlResult* r = client.Query("SELECT current_user, current_database()");
    ASSERT_NE(r, nullptr) << Text(client.LastError());
    EXPECT_EQ(Cell(r, 0, 0), c.user);
    EXPECT_EQ(Cell(r, 0, 1), "ztest");
    delete r;
  }
  for (const char* user : {"zpass", "zmd5", "zscram"}) {
    ZPostgres client;
    EXPECT_FALSE(client.Connect("127.0.0.1", static_cast<uint16_t>(port), user, "wrong-pw", "ztest", 5000));
    std::string error = Text(client.LastError());
    // Every method, SCRAM included, reads the server's own sentence.
    EXPECT_EQ(error, "server: password authentication failed for user \"" + std::string(user) + "\"") << user;
    EXPECT_EQ(error.find("wrong-pw"), std::string::npos);
  }
}

TEST(PostgresTest, QueriesOnOneConnection) {
  int port = 0;
  ZTEST_LAB_PORT(kPortVar, port);
  ZPostgres client;
  ASSERT_TRUE(client.Connect("127.0.0.1", static_cast<uint16_t>(port), "zscram", "spw", "ztest", 5000));
  ZSqlResult* r = client.Query("SELECT 1 AS a; SELECT 2 AS b, NULL AS c, '' AS d, '\\x00ff'::bytea AS e");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->ColumnCount(), 4u);
  ZString name;
  r->ColumnName(&name, 0);
  EXPECT_EQ(Text(name), "b");
  EXPECT_EQ(r->ColumnTypeOid(3), 17u);  // bytea
  EXPECT_EQ(Cell(r, 0, 0), "2");
  EXPECT_EQ(Cell(r, 0, 1), "<null>");
  EXPECT_EQ(Cell(r, 0, 2), "");
  EXPECT_EQ(Cell(r, 0, 3), "\\x00ff");
  EXPECT_EQ(Text(r->CommandTag()), "SELECT 1");
  delete r;

  EXPECT_EQ(client.Query("SELECT * FROM no_such_table"), nullptr);
  EXPECT_EQ(Text(client.LastError()), "query: relation \"no_such_table\" does not exist");
  EXPECT_TRUE(client.IsConnected());
  r = client.Query("SELECT count(*) FROM generate_series(1, 2500)");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(Cell(r, 0, 0), "2500");
  delete r;
  r = client.Query("");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->ColumnCount(), 0u);
  EXPECT_EQ(r->RowCount(), 0u);
  EXPECT_TRUE(r->CommandTag().IsEmpty());
  delete r;
  ASSERT_NE(r = client.Query("CREATE TEMP TABLE c18 (v text)"), nullptr);
  delete r;
  EXPECT_EQ(client.Query("COPY c18 FROM STDIN"), nullptr);
  EXPECT_NE(Text(client.LastError()).find("COPY FROM STDIN is not supported by this client"), std::string::npos)
      << Text(client.LastError());
  r = client.Query("SELECT 3");
  ASSERT_NE(r, nullptr);
  delete r;
}

TEST(PostgresTest, NotifyPayloadArrivesVerbatimAtAListener) {
  int port = 0;
  ZTEST_LAB_PORT(kPortVar, port);
  std::string dir = ztest::MakeTempDir("notify");
  std::string ready = dir + "/ready";
  std::string script =
      "import psycopg2, select, sys\n"
      "c = psycopg2.connect(host='127.0.0.1', port=" + std::to_string(port) +
      ", user='zscram', password='spw', dbname='ztest')\n"
      "c.autocommit = True\n"
      "c.cursor().execute('LISTEN \"ch\"\"q\"')\n"
      "open(sys.argv[1], 'w').close()\n"
      "if select.select([c], [], [], 20) == ([], [], []): sys.exit(2)\n"
      "c.poll()\n"
      "sys.stdout.write(c.notifies[0].payload)\n";
  ztest::WriteFile(dir + "/listen.py", script);
  std::string heard;
  int rc = -1;
  std::thread listener([&] {
    rc = ztest::RunCommand(ztest::Python() + " " + dir + "/listen.py " + ready, &heard);
  });
  // Wait for the listener to be registered (bounded).
  for (int i = 0; i < 2000 && !std::ifstream(ready).good(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const std::string payload = "it's a \\ test \"quoted\" 汉字";
  ZPostgres client;
  EXPECT_TRUE(client.Connect("127.0.0.1", static_cast<uint16_t>(port), "zscram", "spw", "ztest", 5000));
  EXPECT_TRUE(client.Notify("ch\"q", payload.c_str())) << Text(client.LastError());
  listener.join();
  EXPECT_EQ(rc, 0) << heard;
  EXPECT_EQ(heard, payload);
  ztest::RemoveTree(dir);
}

namespace {

// psql's unaligned, tuples-only answer, with UTF-8 as its client encoding.
std::string Psql(int port, const char* db, const std::string& sql) {
  std::string out;
  ztest::RunCommand("PGPASSWORD=spw PGCLIENTENCODING=UTF8 psql -X -A -t -h 127.0.0.1 -p " + std::to_string(port) +
                        " -U zscram -d " + db + " -c " + ztest::ShellQuote(sql) + " 2>&1",
                    &out);
  return out;
}

std::string Column(ZSqlResult* r, uint32_t col) {
  std::string out;
  for (uint32_t i = 0; i < r->RowCount(); ++i) out += Cell(r, i, col) + "\n";
  return out;
}

}  // namespace

// The client asks for UTF-8 and the server converts both ways: a LATIN1 or
// EUC_CN database's text reads and writes as psql reads and writes it, and
// a character the database cannot hold is the server's refusal.
TEST(PostgresTest, DatabasesInOtherEncodingsReadAndWriteAsPsqlDoes) {
  int port = 0;
  ZTEST_LAB_PORT(kPortVar, port);
  struct Case {
    const char* db;
    std::vector<std::string> values;  // UTF-8, as the user types them
    const char* storedHex;            // the same values in the database's own bytes
    const char* refused;              // a character the encoding lacks
  } cases[] = {
      {"zlatin1", {"café", "Ã©", "plain"}, "636166e9,c3a9,706c61696e", "😀"},
      {"zeuccn", {"帧", "汉字", "a"}, "d6a1,babad7d6,61", "😀"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.db);
    ZPostgres client;
    ASSERT_TRUE(client.Connect("127.0.0.1", static_cast<uint16_t>(port), "zscram", "spw", c.db, 5000))
        << Text(client.LastError());
    ZSqlResult* r = client.Query("DROP TABLE IF EXISTS enc18; CREATE TABLE enc18 (id int, v text)");
    ASSERT_NE(r, nullptr) << Text(client.LastError());
    delete r;
    std::string insert = "INSERT INTO enc18 VALUES ";
    for (size_t i = 0; i < c.values.size(); ++i) {
      insert += (i ? ",(" : "(") + std::to_string(i) + ",'" + c.values[i] + "')";
    }
    ASSERT_NE(r = client.Query(insert.c_str()), nullptr) << Text(client.LastError());
    delete r;
    // Written: the database holds each character in its own encoding.
    EXPECT_EQ(Psql(port, c.db,
                   "SELECT string_agg(encode(convert_to(v, getdatabaseencoding()), 'hex'), ',' ORDER BY id) "
                   "FROM enc18"),
              std::string(c.storedHex) + "\n");
    // Read: the same bytes as psql shows.
    r = client.Query("SELECT v FROM enc18 ORDER BY id");
    ASSERT_NE(r, nullptr) << Text(client.LastError());
    std::string expected;
    for (const std::string& v : c.values) expected += v + "\n";
    EXPECT_EQ(Column(r, 0), expected);
    EXPECT_EQ(Column(r, 0), Psql(port, c.db, "SELECT v FROM enc18 ORDER BY id"));
    delete r;
    // Refused by the server, and the connection goes on.
    EXPECT_EQ(client.Query((std::string("INSERT INTO enc18 VALUES (9, '") + c.refused + "')").c_str()), nullptr);
    EXPECT_NE(Text(client.LastError()).find("has no equivalent in encoding"), std::string::npos)
        << Text(client.LastError());
    ASSERT_NE(r = client.Query("SELECT count(*) FROM enc18"), nullptr);
    EXPECT_EQ(Cell(r, 0, 0), std::to_string(c.values.size()));
    delete r;
  }
}

// Past the row caps the rest of the set is counted, not kept: the total is
// the server's own (its command tag says the same), the connection stays
// usable, and when the deadline comes first the count is a lower bound.
TEST(PostgresTest, RowsPastTheCapsAreCounted) {
  int port = 0;
  ZTEST_LAB_PORT(kPortVar, port);
  struct Case {
    const char* sql;
    uint32_t held;
    uint64_t total;
  } cases[] = {
      {"SELECT g FROM generate_series(1, 12345) g", kResultMaxRows, 12345},
      // Rows of 20 MB reach the 64 MiB byte cap at the fourth.
      {"SELECT repeat('x', 20000000) FROM generate_series(1, 6)", 4, 6},
  };
  ZPostgres client;
  ASSERT_TRUE(client.Connect("127.0.0.1", static_cast<uint16_t>(port), "zscram", "spw", "ztest", 60000));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    ZSqlResult* r = client.Query(c.sql);
    ASSERT_NE(r, nullptr) << Text(client.LastError());
    EXPECT_TRUE(r->Truncated());
    EXPECT_EQ(r->RowCount(), c.held);
    EXPECT_EQ(r->RowTotal(), c.total);
    EXPECT_TRUE(r->RowTotalExact());
    EXPECT_EQ(Text(r->CommandTag()), "SELECT " + std::to_string(c.total));
    delete r;
    ASSERT_NE(r = client.Query("SELECT 1"), nullptr) << Text(client.LastError());
    delete r;
  }
  // Far more rows than a short deadline lets through (a join of two small
  // series, so the rows stream rather than wait for one huge series).
  ZPostgres hurried;
  ASSERT_TRUE(hurried.Connect("127.0.0.1", static_cast<uint16_t>(port), "zscram", "spw", "ztest", 700));
  ZSqlResult* r = hurried.Query("SELECT a FROM generate_series(1, 100000) a, generate_series(1, 1000) b");
  ASSERT_NE(r, nullptr) << Text(hurried.LastError());
  EXPECT_TRUE(r->Truncated());
  EXPECT_FALSE(r->RowTotalExact());
  EXPECT_GE(r->RowTotal(), r->RowCount());
  EXPECT_LT(r->RowTotal(), 100000000u);
  // The server was asked to stop the statement and confirmed it: it does
  // not go on running after the client has given up on it.
  EXPECT_EQ(hurried.DeadlineStop(), ZStatementStop::kCancelled);
  EXPECT_EQ(Text(hurried.LastError()),
            "deadline of 700 ms passed: cancelled, the server confirmed: canceling statement due to user request");
  EXPECT_FALSE(hurried.IsConnected());
  delete r;
  EXPECT_EQ(Psql(port, "ztest",
                 "SELECT count(*) FROM pg_stat_activity WHERE query LIKE '%generate_series(1, 1000) b' "
                 "AND pid <> pg_backend_pid()"),
            "0\n");
}

// A statement still running at the deadline gets a cancel request, and what
// the client reports is what the server holds afterwards, as psql reads it:
// cancelled (with whatever the text had completed before, which the server
// rolls back with it), or the text's own outcome when the server finished
// first (a function that swallows the cancel and commits its update).
TEST(PostgresTest, StatementsPastTheDeadlineAreCancelledOrReportTheirOwnOutcome) {
  int port = 0;
  ZTEST_LAB_PORT(kPortVar, port);
  Psql(port, "ztest",
       "DROP TABLE IF EXISTS acct18, wlog18; CREATE TABLE acct18 (id int PRIMARY KEY, bal int); "
       "INSERT INTO acct18 VALUES (1, 100); CREATE TABLE wlog18 (who text); "
       "CREATE OR REPLACE FUNCTION bump18() RETURNS int LANGUAGE plpgsql AS $$ BEGIN "
       "BEGIN PERFORM pg_sleep(7); EXCEPTION WHEN query_canceled THEN NULL; END; "
       "UPDATE acct18 SET bal = bal + 10 WHERE id = 1; RETURN 1; END $$");
  const std::string slowUpdate = "UPDATE acct18 SET bal = bal + 10 WHERE id = 1 AND pg_sleep(7) IS NOT NULL";
  // 72 MB of rows at once, past the byte cap, then slow ones: the deadline
  // comes while they are counted.
  const std::string slowRows =
      "SELECT g, repeat('x', 9000) FROM generate_series(1, 100000) g WHERE g < 8000 OR pg_sleep(0.01) IS NOT NULL";
  struct Case {
    std::string sql;
    ZStatementStop stop;
    int answered;  // 1 a result, 0 none, -1 either (how far the rows got)
    const char* uncommitted;
    const char* held;  // bal | rows of wlog18, by psql afterwards
  } cases[] = {
      {slowUpdate, ZStatementStop::kCancelled, 0, "", "100|0\n"},
      {"INSERT INTO wlog18 VALUES ('a'); " + slowUpdate, ZStatementStop::kCancelled, 0, "INSERT 0 1", "100|0\n"},
      {"BEGIN; INSERT INTO wlog18 VALUES ('kept'); COMMIT; INSERT INTO wlog18 VALUES ('b'); " + slowUpdate,
       ZStatementStop::kCancelled, 0, "INSERT 0 1", "100|1\n"},
      {"INSERT INTO wlog18 VALUES ('beside'); " + slowRows, ZStatementStop::kCancelled, -1, "INSERT 0 1", "100|1\n"},
      {"BEGIN; INSERT INTO wlog18 VALUES ('c'); INSERT INTO wlog18 VALUES ('d'); " + slowUpdate,
       ZStatementStop::kCancelled, 0, "INSERT 0 1, INSERT 0 1", "100|1\n"},
      {"SELECT bump18()", ZStatementStop::kFinished, 1, "SELECT 1", "110|1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    ZPostgres client;
    // The request's deadline runs from the connect, and the cancel must land
    // inside each text's seven-second sleep: a busy small machine may take a
    // good part of a second to log in and start the statement, so the
    // deadline leaves it three.
    ASSERT_TRUE(client.Connect("127.0.0.1", static_cast<uint16_t>(port), "zscram", "spw", "ztest", 3000));
    ZSqlResult* r = client.Query(c.sql.c_str());
    EXPECT_EQ(client.DeadlineStop(), c.stop);
    if (c.answered >= 0) {
      EXPECT_EQ(r != nullptr, c.answered == 1) << Text(client.LastError());
    }
    if (c.stop == ZStatementStop::kCancelled) {
      EXPECT_EQ(Text(client.StopServerText()), "canceling statement due to user request");
    }
    if (c.stop == ZStatementStop::kFinished && r) {
      EXPECT_EQ(Cell(r, 0, 0), "1");
    }
    EXPECT_EQ(Text(client.UncommittedTags()), c.uncommitted);
    EXPECT_FALSE(client.IsConnected());
    delete r;
    EXPECT_EQ(Psql(port, "ztest", "SELECT (SELECT bal FROM acct18) || '|' || (SELECT count(*) FROM wlog18)"), c.held);
  }
  Psql(port, "ztest", "DROP TABLE acct18, wlog18; DROP FUNCTION bump18()");
}

// A read whose rows trickle in (short of the caps) is cancelled at the
// deadline with the rows that arrived before it, in order, and a total that
// is a lower bound; one that had sent no row yet gives none.
TEST(PostgresTest, RowsThatTrickledInBeforeTheCancelStand) {
  int port = 0;
  ZTEST_LAB_PORT(kPortVar, port);
  struct Case {
    const char* sql;
    bool rows;
  } cases[] = {
      {"SELECT g, repeat('x', 200) FROM generate_series(1, 100000) g WHERE pg_sleep(0.002) IS NOT NULL", true},
      {"SELECT g FROM generate_series(1, 3) g WHERE pg_sleep(10) IS NOT NULL", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    ZPostgres client;
    // Time for a busy small machine to log in and start the read before the
    // deadline, which runs from the connect.
    ASSERT_TRUE(client.Connect("127.0.0.1", static_cast<uint16_t>(port), "zscram", "spw", "ztest", 3000));
    ZSqlResult* r = client.Query(c.sql);
    EXPECT_EQ(client.DeadlineStop(), ZStatementStop::kCancelled);
    EXPECT_EQ(Text(client.StopServerText()), "canceling statement due to user request");
    ASSERT_EQ(r != nullptr, c.rows) << Text(client.LastError());
    if (!r) continue;
    EXPECT_GT(r->RowCount(), 0u);
    EXPECT_LT(r->RowCount(), kResultMaxRows);
    EXPECT_TRUE(r->Truncated());
    EXPECT_FALSE(r->RowTotalExact());
    for (uint32_t i = 0; i < r->RowCount(); ++i) ASSERT_EQ(Cell(r, i, 0), std::to_string(i + 1));
    delete r;
  }
}

// A server that takes the cancel request and still never answers: the
// client cannot know whether the statement stops, and says so. The peer
// checks the request's bytes against the documented layout.
TEST(PostgresTest, ACancelTheServerNeverConfirmsLeavesTheOutcomeOpen) {
  ztest::TempDir dir("pgcancel");
  const std::string log = dir.File("log");
  ztest::PeerProcess peer;
  ASSERT_TRUE(peer.Start({ztest::Python(), ztest::PeerScript("pg_cancel_peer.py"), "--log", log})) << peer.Error();
  {
    ZPostgres client;
    ASSERT_TRUE(client.Connect("127.0.0.1", static_cast<uint16_t>(peer.Port()), "u", "", "db", 500))
        << Text(client.LastError());
    EXPECT_EQ(client.Query("UPDATE t SET v = v + 1"), nullptr);
    EXPECT_EQ(client.DeadlineStop(), ZStatementStop::kUnknown);
    EXPECT_EQ(Text(client.LastError()),
              "deadline of 500 ms passed: the server did not confirm the cancel and may still complete the statement");
  }
  EXPECT_EQ(peer.Stop(), 0);
  std::string said = ztest::ReadFile(log);
  EXPECT_NE(said.find("query UPDATE t SET v = v + 1\n"), std::string::npos) << said;
  EXPECT_NE(said.find("cancel ok\n"), std::string::npos) << said;
}

// A text that moves client_encoding elsewhere: the server sends the text
// after it in that encoding and announces it. The client reads LATIN1 and
// WIN1252 (and SQL_ASCII, which sends the database's own bytes) as the
// characters they are, the same as psql shows for the same values in UTF-8;
// any other encoding, or one it cannot tell the rows were sent in, is
// refused with the reason, unless the rows are ASCII and so the same in all.
TEST(PostgresTest, ATextThatChangesClientEncodingReadsAsPsqlDoes) {
  int port = 0;
  ZTEST_LAB_PORT(kPortVar, port);
  struct Case {
    const char* db;
    const char* set;     // runs first, in the same text
    const char* select;  // psql's answer to it in UTF-8 is the truth
    const char* refused;  // or the start of the refusal
  } cases[] = {
      {"ztest", "SET client_encoding TO 'LATIN1'", "SELECT 'café' AS \"naïve\", 'Ã©', 'ÿ'", nullptr},
      {"ztest", "SET client_encoding TO 'WIN1252'", "SELECT '€', 'Œuvre', 'café', '‰'", nullptr},
      {"ztest", "SELECT set_config('client_encoding', 'latin1', false)", "SELECT 'fête'", nullptr},
      {"ztest", "SET client_encoding TO 'SQL_ASCII'", "SELECT 'café'", nullptr},
      {"zlatin1", "SET client_encoding TO 'SQL_ASCII'", "SELECT 'café', 'Ã©'", nullptr},
      {"ztest", "SET client_encoding TO 'SJIS'", "SELECT 'plain', 42", nullptr},
      {"ztest", "SET client_encoding TO 'SJIS'", "SELECT '表'",
       "the text ran, but its rows are in client_encoding SJIS, which this client does not read"},
      {"ztest", "SET client_encoding TO 'EUC_JP'", "SELECT 'é'",
       "the text ran, but its rows are in client_encoding EUC_JP, which this client does not read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.set) + "; " + c.select);
    ZPostgres client;
    ASSERT_TRUE(client.Connect("127.0.0.1", static_cast<uint16_t>(port), "zscram", "spw", c.db, 5000));
    ZSqlResult* r = client.Query((std::string(c.set) + "; " + c.select).c_str());
    if (c.refused) {
      EXPECT_EQ(r, nullptr);
      EXPECT_EQ(Text(client.LastError()).rfind(c.refused, 0), 0u) << Text(client.LastError());
      delete r;
      continue;
    }
    ASSERT_NE(r, nullptr) << Text(client.LastError());
    std::string row;
    for (uint32_t i = 0; i < r->ColumnCount(); ++i) row += (i ? "|" : "") + Cell(r, 0, i);
    EXPECT_EQ(row + "\n", Psql(port, c.db, c.select));
    if (std::string(c.select).find("naïve") != std::string::npos) {
      EXPECT_EQ(Text(r->ColumnName(0)), "naïve");
    }
    delete r;
  }

  ZPostgres client;
  ASSERT_TRUE(client.Connect("127.0.0.1", static_cast<uint16_t>(port), "zscram", "spw", "ztest", 5000));
  // The rows' statement ran before the change, which the server announces
  // only at the end: which encoding they are in cannot be told.
  EXPECT_EQ(client.Query("SELECT 'café'; SET client_encoding TO 'LATIN1'"), nullptr);
  EXPECT_EQ(Text(client.LastError()).rfind("the text ran, but its rows may be in client_encoding LATIN1 or in the one before", 0),
            0u)
      << Text(client.LastError());
  ZSqlResult* r = client.Query("RESET client_encoding");
  ASSERT_NE(r, nullptr) << Text(client.LastError());
  delete r;
  // The text is read as UTF-8 when it arrives, so what it writes after the
  // change is what was typed; a later text in UTF-8 would not be, and is
  // refused until the session is back in UTF-8. ASCII reads the same.
  r = client.Query("CREATE TEMP TABLE cenc18 (v text); SET client_encoding TO 'LATIN1'; "
                               "INSERT INTO cenc18 VALUES ('café')");
  ASSERT_NE(r, nullptr) << Text(client.LastError());
  delete r;
  EXPECT_EQ(client.Query("SELECT 'é'"), nullptr);
  EXPECT_EQ(Text(client.LastError()),
            "client_encoding is LATIN1 on this session: a statement with characters beyond ASCII would reach the "
            "server as other characters");
  ASSERT_NE(r = client.Query("SELECT v, length(v) FROM cenc18"), nullptr) << Text(client.LastError());
  EXPECT_EQ(Cell(r, 0, 0) + "|" + Cell(r, 0, 1), "café|4");
  delete r;
  // An error in the new encoding reads as psql shows it in UTF-8.
  EXPECT_EQ(client.Query("BEGIN; SELECT ('fa' || chr(231) || 'ade')::int"), nullptr);
  EXPECT_EQ(Text(client.LastError()), "query: invalid input syntax for type integer: \"façade\"");
  EXPECT_NE(Psql(port, "ztest", "SELECT ('fa' || chr(231) || 'ade')::int").find(
                "invalid input syntax for type integer: \"façade\""),
            std::string::npos);
  ASSERT_NE(r = client.Query("ROLLBACK; RESET client_encoding"), nullptr) << Text(client.LastError());
  delete r;
  ASSERT_NE(r = client.Query("SELECT 'é'"), nullptr) << Text(client.LastError());
  EXPECT_EQ(Cell(r, 0, 0), "é");
  delete r;
}

// Rows the deadline stopped while they were counted stand though the server
// undid the text, and with it any client_encoding the text set: that change
// is never announced. Rows that may be in it are refused, never shown as
// other characters: a text naming client_encoding keeps only ASCII rows, any
// other text only UTF-8 ones (a function may still have changed it).
TEST(PostgresTest, RowsTheDeadlineStoppedInAnUnannouncedEncodingAreRefused) {
  int port = 0;
  ZTEST_LAB_PORT(kPortVar, port);
  Psql(port, "ztest",
       "CREATE OR REPLACE FUNCTION zenc19() RETURNS text LANGUAGE sql AS "
       "$$ SELECT set_config('client_encoding', 'LATIN1', false) $$");
  // Rows from the first moment on, and more than the deadline lets come.
  const std::string rows = ", g FROM generate_series(1, 100000) g, generate_series(1, 100000) h";
  struct Case {
    std::string sql;
    const char* shown;    // the first row's second cell, or null
    const char* refused;  // the start of the refusal
  } cases[] = {
      {"SELECT set_config('client_encoding', 'LATIN1', false), 'Ã©'" + rows, nullptr,
       "the rows held when the deadline stopped the text may be in a client_encoding it set"},
      {"SELECT zenc19(), 'café'" + rows, nullptr, "the rows held when the deadline stopped the text are not UTF-8"},
      {"SELECT set_config('client_encoding', 'LATIN1', false), 'abc'" + rows, "abc", nullptr},
      {"SELECT 'x', 'café'" + rows, "café", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    ZPostgres client;
    ASSERT_TRUE(client.Connect("127.0.0.1", static_cast<uint16_t>(port), "zscram", "spw", "ztest", 1000));
    ZSqlResult* r = client.Query(c.sql.c_str());
    if (c.refused) {
      EXPECT_EQ(r, nullptr);
      EXPECT_EQ(Text(client.LastError()).rfind(c.refused, 0), 0u) << Text(client.LastError());
    } else {
      ASSERT_NE(r, nullptr) << Text(client.LastError());
      EXPECT_EQ(Cell(r, 0, 1), c.shown);
      EXPECT_TRUE(r->Truncated());
      EXPECT_FALSE(r->RowTotalExact());
    }
    delete r;
  }
  Psql(port, "ztest", "DROP FUNCTION zenc19()");
}
