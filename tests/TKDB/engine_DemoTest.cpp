// The demo databases: the shipped SQLite image read by the real sqlite3, the
// installation's records, and the four demo snippets run by the engines with
// sqlite3 as the oracle for their rows.
#include <algorithm>
#include <sstream>
#include <vector>

#include "TKDB/Demo/DemoDatabases.h"
#include "ZClasses/LevelDB/ZLevelDB.h"
#include "TKDB/Engine/LsmExecute.h"
#include "engine_Fixture.h"

using zulvar::ZString;

namespace {

class Demo : public EngineTest {
 protected:
  std::string DemoDir() const { return AppFolder() + "/demo"; }
  std::string DemoDb() const { return DemoDir() + "/people.sqlite"; }

  // The rows of a result as sqlite3's list mode would print them.
  static std::vector<std::string> Lines(const std::string& rows) {
    std::vector<std::string> out;
    if (rows == "[]") return out;
    std::string body = rows.substr(2, rows.size() - 4);  // without [[ and ]]
    size_t start = 0;
    for (;;) {
      size_t end = body.find("],[", start);
      std::string row = body.substr(start, end == std::string::npos ? std::string::npos : end - start);
      std::string line;
      for (size_t i = 0; i < row.size(); i++) {
        if (row.compare(i, 3, "\",\"") == 0) {
          line += '|';
          i += 2;
        } else if (row[i] != '"') {
          line += row[i];
        }
      }
      out.push_back(line);
      if (end == std::string::npos) break;
      start = end + 3;
    }
    return out;
  }
  // sqlite3's lines, with whole REALs written as the engine writes them
  // ("36.0" -> "36").
  static std::vector<std::string> OracleLines(const std::string& file, const std::string& sql) {
    std::string out = Sqlite3(file, sql + ";");
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);) {
      std::string fixed;
      std::istringstream fields(l);
      bool first = true;
      for (std::string f; std::getline(fields, f, '|');) {
        if (f.size() > 2 && f.compare(f.size() - 2, 2, ".0") == 0) f.resize(f.size() - 2);
        fixed += (first ? "" : "|") + f;
        first = false;
      }
      lines.push_back(fixed);
    }
    return lines;
  }
};

TEST_F(Demo, ImageIsAValidSqliteFile) {
  zulvar::ZByteArray image = DemoSqliteImage();
  ASSERT_EQ(image.Size(), kDemoImageSize);
  const uint8_t* b = image.Data();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b), 16), std::string("SQLite format 3\0", 16));
  EXPECT_EQ(b[16] * 256 + b[17], 512);
  EXPECT_EQ(b[24 + 3], 2);  // change counter
  EXPECT_EQ(b[28 + 3], 2);  // pages
  EXPECT_EQ(b[92 + 3], 2);  // version-valid-for
  EXPECT_EQ((b[96] << 24) | (b[97] << 16) | (b[98] << 8) | b[99], 3045001);
  std::string file = Path("image.sqlite");
  ztest::WriteFile(file, std::string(reinterpret_cast<const char*>(b), image.Size()));
  EXPECT_EQ(Sqlite3(file, "PRAGMA integrity_check; SELECT sql FROM sqlite_master; SELECT * FROM people;"),
            "ok\nCREATE TABLE people(id INTEGER PRIMARY KEY, name TEXT, age INTEGER, city TEXT)\n"
            "1|alice|30|NYC\n2|bob|25|LA\n3|carol|42|NYC\n4|dave|30|SF\n5|eve|19|LA\n");
  // Cells packed from the end of page 2, rowid 1 highest.
  int first = (b[512 + 8] << 8) | b[512 + 9];
  int last = (b[512 + 16] << 8) | b[512 + 17];
  EXPECT_GT(first, last);
  EXPECT_EQ((b[512 + 5] << 8) | b[512 + 6], last);
}

TEST_F(Demo, InstallTwiceUpdatesTheSameRecords) {
  ZString sqliteId, leveldbId;
  ASSERT_TRUE(InstallDemoDatabases(&sqliteId, &leveldbId));
  EXPECT_EQ(S(sqliteId), "demo-sqlite");
  EXPECT_EQ(S(leveldbId), "demo-leveldb");
  // The user's changes to the demo file are lost on reinstallation, but keys
  // added to the demo store stay.
  Sqlite3(DemoDb(), "DELETE FROM people WHERE id > 1;");
  {
    zulvar::ZLevelDB db;
    zulvar::ZLevelDBOptions o = LocalStoreOptions();
    ASSERT_TRUE(db.Open((DemoDir() + "/leveldb_store").c_str(), &o));
    ASSERT_TRUE(db.PutString(ZString("mine"), ZString("kept")));
    ASSERT_TRUE(db.PutString(ZString("app:name"), ZString("changed")));
  }
  ASSERT_TRUE(InstallDemoDatabases(nullptr, nullptr));
  EXPECT_EQ(StoreConnectionCount(), 2);
  EXPECT_EQ(StoreSnippetCount(), 4);
  ConnectionRecord c;
  ASSERT_TRUE(StoreConnectionAt(0, &c));
  EXPECT_EQ(S(c.id), "demo-sqlite");
  EXPECT_EQ(S(c.name), "本地演示 SQLite (people 表)");
  EXPECT_EQ(S(c.host), "local");
  EXPECT_EQ(S(c.target), DemoDb());
  SnippetRecord s;
  ASSERT_TRUE(StoreSnippetAt(3, &s));
  EXPECT_EQ(S(s.id), "demo-snip-leveldb-scan");
  EXPECT_EQ(S(s.action), "scan");
  EXPECT_EQ(Sqlite3(DemoDb(), "SELECT count(*) FROM people;"), "5\n");

  ASSERT_TRUE(StoreConnectionAt(1, &c));
  ExecutionResult r;
  ASSERT_TRUE(Exec(c, "get", "mine", &r));
  EXPECT_EQ(S(r.rawOutput), "kept");
  ASSERT_TRUE(Exec(c, "scan", "app:", &r));
  EXPECT_EQ(S(r.rows), R"x([["app:engine","Zulvar ZClasses/DB Unified Engine (53 Databases)","48"],)x"
                       R"x(["app:name","塔维数据库 (Tarvik DB)","27"]])x");
}

TEST_F(Demo, PlantedDirectoryFailsTheInstallation) {
  ASSERT_EQ(ztest::RunCommand("mkdir -p " + ztest::ShellQuote(DemoDb())), 0);
  ZString sqliteId("x"), leveldbId("y");
  EXPECT_FALSE(InstallDemoDatabases(&sqliteId, &leveldbId));
  EXPECT_EQ(S(sqliteId), "");
  EXPECT_EQ(StoreConnectionCount(), 0);
  // Nothing was left beside it.
  std::string out;
  ztest::RunCommand("ls -A " + ztest::ShellQuote(DemoDir()), &out);
  EXPECT_EQ(out, "people.sqlite\n");
}

TEST_F(Demo, SnippetsReturnTheRowsOfSqlite3) {
  ASSERT_TRUE(InstallDemoDatabases(nullptr, nullptr));
  ConnectionRecord sqlite, lsm;
  ASSERT_TRUE(StoreFindConnection(ZString("demo-sqlite"), &sqlite));
  ASSERT_TRUE(StoreFindConnection(ZString("demo-leveldb"), &lsm));
  for (int i : {0, 2, 3}) {
    SnippetRecord s;
    ASSERT_TRUE(StoreSnippetAt(i, &s));
    ExecutionResult r;
    bool kv = S(s.typeKey) == "leveldb";
    ASSERT_TRUE(Exec(kv ? lsm : sqlite, s.action.Data(), S(s.statement), &r)) << S(s.id) << ": " << S(r.summary);
    if (kv) {
      EXPECT_EQ(r.rowCount, 2);
      EXPECT_EQ(S(r.rows).find(R"([["user:1001",)"), 0u) << S(r.rows);
      continue;
    }
    std::vector<std::string> got = Lines(S(r.rows)), want = OracleLines(DemoDb(), S(s.statement));
    if (i == 0) {
      // Rows with equal ages may come in either order; the rest is fixed.
      ASSERT_EQ(got.size(), 4u);
      EXPECT_EQ(got[0], "3|carol|42|NYC");
      EXPECT_EQ(got[3], "2|bob|25|LA");
    }
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want) << S(s.id);
  }
}

// Without a table name, "scan" and "count" work on "people"; the statement
// names the table before the subTarget does.
TEST_F(Demo, ScanAndCountDefaultToPeople) {
  ASSERT_TRUE(InstallDemoDatabases(nullptr, nullptr));
  ConnectionRecord sqlite;
  ASSERT_TRUE(StoreFindConnection(ZString("demo-sqlite"), &sqlite));
  struct Case {
    const char* action;
    const char* statement;
    const char* subTarget;
    const char* summary;
  } cases[] = {
      {"scan", "", "", "B-Tree 全表扫描完成: 5 行"},
      {"scan_table", "", "people", "B-Tree 全表扫描完成: 5 行"},
      {"scan", "people", "nosuch", "B-Tree 全表扫描完成: 5 行"},
      {"count", "", "", "表 people 行数统计"},
  };
  for (const Case& c : cases) {
    ExecutionResult r;
    ASSERT_TRUE(Exec(sqlite, c.action, c.statement, &r, "", c.subTarget)) << c.action << ": " << S(r.summary);
    EXPECT_EQ(S(r.summary), c.summary) << c.action;
    if (S(r.rawOutput).empty()) {
      EXPECT_EQ(S(r.columns), R"(["rowid","col_1","col_2","col_3","col_4"])");
      EXPECT_EQ(S(r.rows).find(R"([["1",null,"alice","30","NYC"],)"), 0u) << S(r.rows);
    } else {
      EXPECT_EQ(S(r.rawOutput), "5");
    }
  }
}

// The grouped snippet orders its groups by an aggregate's alias (COUNT(*)).
TEST_F(Demo, AggregateSnippetReturnsTheRowsOfSqlite3) {
  ASSERT_TRUE(InstallDemoDatabases(nullptr, nullptr));
  ConnectionRecord sqlite;
  ASSERT_TRUE(StoreFindConnection(ZString("demo-sqlite"), &sqlite));
  SnippetRecord s;
  ASSERT_TRUE(StoreSnippetAt(1, &s));
  ASSERT_EQ(S(s.id), "demo-snip-sqlite-agg");
  ExecutionResult r;
  ASSERT_TRUE(Exec(sqlite, "query", S(s.statement), &r)) << S(r.summary);
  EXPECT_EQ(S(r.columns), R"(["city","cnt","avg_age"])");
  std::vector<std::string> got = Lines(S(r.rows)), want = OracleLines(DemoDb(), S(s.statement));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2], "SF|1|30");
  EXPECT_EQ(got, want);  // the two groups of 2 in sqlite3's order too
}

}  // namespace
