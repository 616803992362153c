// ZPostgres against a real PostgreSQL 15 from the peer lab. The lab's
// pg_hba.conf has one line per method: ztrust (trust), zpass/ppw (password),
// zmd5/mpw (md5, stored as MD5), zscram/spw (scram-sha-256), and the
// database ztest owned by zscram.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "support/ZLab.h"
#include "support/ZTestSupport.h"
#include "ZClasses/DB/SqlServers/ZPostgres.h"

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
    // A refused SCRAM proof is reported by the client's own words.
    const char* expected = std::string(user) == "zscram" ? "SCRAM auth rejected" : "password authentication failed";
    EXPECT_NE(error.find(expected), std::string::npos) << user << ": " << error;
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
