// Damaged copies of a database sqlite3 made (an index, overflow records, a
// freelist), each damaged one way from a fixed seed. On every copy the
// engine's reads either fail with an error naming the page, or answer what
// sqlite3 answers on the undamaged original; a change is refused with the
// file left byte-identical, or its save keeps every row sqlite3 read before
// plus the change (damage_oracle.py checks those files). DAMAGE_COPIES in
// the environment sets how many copies (300 by default).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "ZClasses/SQLite/Storage/ZSQLite.h"
#include "ZClasses/SQLite/Sql/ZSQLiteSQL.h"
#include "storage_test_util.h"

using namespace storage_test;
using zulvar::ZSQLite;
using zulvar::ZSqlValue;

namespace {

constexpr int kPage = 512;

const char* kFixture =
    "PRAGMA page_size=512;\n"
    "CREATE TABLE t(id INTEGER PRIMARY KEY, a INT, s TEXT, b BLOB);\n"
    "CREATE INDEX ta ON t(a);\n"
    "CREATE INDEX ts ON t(s);\n"
    "CREATE TABLE gone(x);\n"
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c WHERE x<300)\n"
    "INSERT INTO t SELECT x, x % 37, printf('s%05d', x) || CASE WHEN x % 23 = 0 THEN printf('%01500d', x) ELSE '' END,\n"
    "  CASE WHEN x % 31 = 0 THEN zeroblob(700) ELSE x'0102' END FROM c;\n"
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c WHERE x<150) INSERT INTO gone SELECT zeroblob(400) FROM c;\n"
    "CREATE TABLE u(id INTEGER PRIMARY KEY, k TEXT, v);\n"
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c WHERE x<60)\n"
    "INSERT INTO u SELECT x, printf('k%d', x), x * 1.5 FROM c;\n"
    "DROP TABLE gone;\n";

// One read: what the engine does, and the query sqlite3 answers it with on
// the original (rows as rowid, then the columns, in the order the engine
// delivers them).
enum ReadKind { kCount, kScan, kRowid, kIndexEq, kIndexRange, kSql };
struct ReadCase {
  ReadKind kind;
  const char* target;  // table or index
  ZSqlValue low, high;
  int64_t rowid;
  const char* oracle;
};

std::vector<ReadCase> ReadCases() {
  auto I = ZSqlValue::Integer;
  auto T = [](const char* s) { return ZSqlValue::Text(s); };
  return {
      {kCount, "t", {}, {}, 0, "SELECT count(*) FROM t"},
      {kScan, "t", {}, {}, 0, "SELECT rowid, * FROM t ORDER BY rowid"},
      {kRowid, "t", {}, {}, 1, "SELECT rowid, * FROM t WHERE rowid = 1"},
      {kRowid, "t", {}, {}, 161, "SELECT rowid, * FROM t WHERE rowid = 161"},
      {kRowid, "t", {}, {}, 299, "SELECT rowid, * FROM t WHERE rowid = 299"},
      {kRowid, "t", {}, {}, 1000, "SELECT rowid, * FROM t WHERE rowid = 1000"},
      // (Unary + keeps sqlite3 off the index: on a damaged copy it would
      // take the column's value from the index entry, not from the row.)
      {kIndexEq, "ta", I(5), {}, 0, "SELECT rowid, * FROM t WHERE +a = 5 ORDER BY +a, rowid"},
      {kIndexRange, "ta", I(10), I(12), 0, "SELECT rowid, * FROM t WHERE +a >= 10 AND +a < 12 ORDER BY +a, rowid"},
      {kIndexEq, "ts", T("s00150"), {}, 0, "SELECT rowid, * FROM t WHERE +s = 's00150' ORDER BY +s, rowid"},
      {kIndexRange, "ts", T("s00100"), T("s00120"), 0,
       "SELECT rowid, * FROM t WHERE +s >= 's00100' AND +s < 's00120' ORDER BY +s, rowid"},
      {kCount, "u", {}, {}, 0, "SELECT count(*) FROM u"},
      {kScan, "u", {}, {}, 0, "SELECT rowid, * FROM u ORDER BY rowid"},
      {kSql, "SELECT count(*) FROM t", {}, {}, 0, "SELECT count(*) FROM t"},
      {kSql, "SELECT id, a, s FROM t WHERE id = 230", {}, {}, 0, "SELECT id, a, s FROM t WHERE id = 230"},
      {kSql, "SELECT id, s FROM t WHERE a = 7 ORDER BY id", {}, {}, 0, "SELECT id, s FROM t WHERE a = 7 ORDER BY id"},
      {kSql, "SELECT k, v FROM u WHERE v > 80 ORDER BY id", {}, {}, 0, "SELECT k, v FROM u WHERE v > 80 ORDER BY id"},
  };
}

// One change per copy, in turn; the expectation in damage_oracle.py's terms.
struct ChangeCase {
  const char* sql;
  const char* check;  // TABLE KIND ROWID EXPECTED
};
const ChangeCase kChanges[] = {
    {"INSERT INTO t(id, a, s, b) VALUES (5001, 5, 'new', NULL)", "t + 5001 I5001|I5001|I5|T6e6577|N"},
    {"UPDATE t SET a = 999 WHERE id = 150", "t ~ 150 2=I999"},
    {"DELETE FROM t WHERE id = 44", "t - 44 -"},
    {"INSERT INTO u(id, k, v) VALUES (777, 'n', 2)", "u + 777 I777|I777|T6e|I2"},
};

struct RowText {
  std::string out;
  bool withRowid;
  int rowidColumn;
  int columns;  // the table's declared columns: sqlite3 shows no more
};

bool AddRow(int64_t rowid, const ZSqlValue* values, int32_t count, void* ctx) {
  RowText* r = (RowText*)ctx;
  std::string line = r->withRowid ? "I" + std::to_string(rowid) : "";
  // As sqlite3 shows a row: its declared columns, NULL for those a short
  // record lacks.
  int32_t shown = r->columns < (1 << 30) ? r->columns : count;
  for (int32_t i = 0; i < shown; i++) {
    if (!line.empty() || i > 0 || r->withRowid) line += "|";
    line += i == r->rowidColumn ? "I" + std::to_string(rowid) : i < count ? Canon(values[i]) : "N";
  }
  r->out += line + "\n";
  return true;
}

// The engine's answer in the oracle's form; "ERROR" when the read fails.
std::string RunRead(ZSQLite& db, const ReadCase& c) {
  RowText rows{"", c.kind != kSql && c.kind != kCount, 0, strcmp(c.target, "u") == 0 ? 3 : 4};
  bool ok = true;
  switch (c.kind) {
    case kCount: {
      int64_t n = db.CountRows(c.target);
      if (n < 0) return "ERROR";
      return "I" + std::to_string(n) + "\n";
    }
    case kScan: ok = db.ScanTable(c.target, AddRow, &rows); break;
    case kRowid: ok = db.LookupRowid(c.target, c.rowid, AddRow, &rows); break;
    case kIndexEq: ok = db.LookupIndex(c.target, &c.low, AddRow, &rows); break;
    case kIndexRange: ok = db.ScanIndexRange(c.target, &c.low, true, &c.high, false, AddRow, &rows); break;
    case kSql:
      rows.rowidColumn = -1;
      rows.columns = 1 << 30;
      ok = zulvar::ZSQLiteSQL::Query(&db, c.target, AddRow, &rows);
      break;
  }
  return ok ? rows.out : "ERROR";
}

// The oracle's answers to every read, on one file.
// `indexed`: with the unary + taken out, so that sqlite3 may answer from
// the index, as the engine does; else sqlite3 reads the tables only (NOT
// INDEXED: count(*) would take the smallest index).
std::vector<std::string> OracleAnswers(const TempDir& dir, const std::string& db, const std::vector<ReadCase>& reads,
                                       bool indexed = false) {
  std::string sqlFile = dir.File(indexed ? "indexed.sql" : "reads.sql");
  if (ztest::ReadFile(sqlFile).empty()) {
    std::string text;
    for (const ReadCase& c : reads) {
      std::string sql = c.oracle;
      for (size_t at; indexed && (at = sql.find('+')) != std::string::npos;) sql.erase(at, 1);
      for (const char* table : {" FROM t", " FROM u"}) {
        size_t at = sql.find(table);
        if (!indexed && at != std::string::npos) sql.insert(at + strlen(table), " NOT INDEXED");
      }
      text += sql + "\n";
    }
    ztest::WriteFile(sqlFile, text);
  }
  std::string out;
  ztest::RunPython(ztest::TestScript("SQLite/damage_oracle.py"), {"run", db, sqlFile}, &out);
  std::vector<std::string> answers(1);
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    if (line == "--") {
      answers.emplace_back();
    } else if (line == "ERROR") {
      answers.back() = "ERROR";
    } else {
      answers.back() += line + "\n";
    }
  }
  answers.pop_back();
  return answers;
}

// Page roles of the original, from dbstat and the freelist.
std::map<std::string, std::vector<uint32_t>> PageRoles(const std::string& db) {
  std::string out;
  ztest::RunPython(ztest::TestScript("SQLite/damage_oracle.py"), {"pages", db}, &out);
  std::map<std::string, std::vector<uint32_t>> roles;
  std::istringstream in(out);
  uint32_t n;
  std::string kind;
  while (in >> n >> kind) roles[kind].push_back(n);
  return roles;
}

uint32_t Get16(const std::string& s, size_t at) { return ((uint32_t)(uint8_t)s[at] << 8) | (uint8_t)s[at + 1]; }
void Put32(std::string& s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; i++) s[at + i] = (char)(v >> (24 - 8 * i));
}

// Damages a copy one way; returns the way, for the failure messages.
std::string Damage(std::string& b, std::mt19937& rng, std::map<std::string, std::vector<uint32_t>>& roles) {
  uint32_t pages = (uint32_t)(b.size() / kPage);
  auto pick = [&](const char* kind) -> uint32_t {
    std::vector<uint32_t>& v = roles[kind];
    return v.empty() ? 2 + rng() % (pages - 1) : v[rng() % v.size()];
  };
  auto treePage = [&]() { return rng() % 3 == 0 ? pick("internal") : pick("leaf"); };
  auto hdr = [](uint32_t page) { return (size_t)(page - 1) * kPage + (page == 1 ? 100 : 0); };
  switch (rng() % 9) {
    case 0: {
      int flips = 1 + (int)(rng() % 4);
      std::string what = "flip";
      // Not on page 1: Python's sqlite3 cannot show a column whose name is
      // no longer UTF-8. (The other kinds of damage reach page 1.)
      for (int i = 0; i < flips; i++) {
        size_t at = kPage + rng() % (b.size() - kPage);
        b[at] = (char)(b[at] ^ (1 + rng() % 255));
        what += " " + std::to_string(at);
      }
      return what;
    }
    case 1: {
      uint32_t p = 2 + rng() % (pages - 1);
      memset(&b[(size_t)(p - 1) * kPage], 0, kPage);
      return "zeroed page " + std::to_string(p);
    }
    case 2: {
      uint32_t p = treePage(), q = rng() % 2 ? treePage() : 2 + rng() % (pages - 1);
      if (p == 1 || q == 1 || p == q) return "nothing";
      std::string tmp = b.substr((size_t)(p - 1) * kPage, kPage);
      b.replace((size_t)(p - 1) * kPage, kPage, b, (size_t)(q - 1) * kPage, kPage);
      b.replace((size_t)(q - 1) * kPage, kPage, tmp);
      return "swapped pages " + std::to_string(p) + " " + std::to_string(q);
    }
    case 3: {
      size_t cut = rng() % 2 ? (size_t)(2 + rng() % (pages - 2)) * kPage : 100 + rng() % (b.size() - 100);
      b.resize(cut);
      return "cut at " + std::to_string(cut);
    }
    case 4: {
      uint32_t p = treePage();
      const uint8_t types[] = {0, 1, 2, 5, 10, 13, 0x55};
      uint8_t t = types[rng() % 7];
      b[hdr(p)] = (char)t;
      return "page " + std::to_string(p) + " type " + std::to_string(t);
    }
    case 5: {
      uint32_t p = treePage();
      size_t h = hdr(p);
      uint32_t cells = Get16(b, h + 3);
      bool interior = b[h] == 2 || b[h] == 5;
      if (cells == 0) return "nothing";
      size_t at = h + (interior ? 12 : 8) + 2 * (rng() % cells);
      uint32_t values[] = {0, 3, (uint32_t)kPage - 1, 0xFFFF, Get16(b, h + (interior ? 12 : 8)), (uint32_t)(rng() % kPage)};
      uint32_t v = values[rng() % 6];
      b[at] = (char)(v >> 8);
      b[at + 1] = (char)v;
      return "page " + std::to_string(p) + " cell pointer at " + std::to_string(at) + " = " + std::to_string(v);
    }
    case 6: {
      // The freelist: a trunk's next pointer or leaf count, a leaf's page
      // number, or the header's count.
      uint32_t trunk = pick("trunk");
      size_t at = (size_t)(trunk - 1) * kPage;
      uint32_t values[] = {trunk, pages + 7, 0, 0xFFFFFFFFu, 1};
      uint32_t v = values[rng() % 5];
      switch (rng() % 4) {
        case 0: Put32(b, at, v); return "trunk " + std::to_string(trunk) + " next " + std::to_string(v);
        case 1: Put32(b, at + 4, v == 0 ? 500 : v); return "trunk " + std::to_string(trunk) + " count";
        case 2: Put32(b, at + 8 + 4 * (rng() % 20), v); return "trunk " + std::to_string(trunk) + " leaf";
        default: Put32(b, 36, v); return "header freelist count " + std::to_string(v);
      }
    }
    case 7: {
      uint32_t p = pick("overflow");
      uint32_t values[] = {p, 0, pages + 3, 1, pick("leaf")};
      uint32_t v = values[rng() % 5];
      Put32(b, (size_t)(p - 1) * kPage, v);
      return "overflow " + std::to_string(p) + " next " + std::to_string(v);
    }
    default: {
      uint32_t p = pick("internal");
      size_t h = hdr(p);
      uint32_t cells = Get16(b, h + 3);
      uint32_t target = rng() % 2 ? pick("leaf") : 2 + rng() % (pages - 1);
      size_t at = h + 8;  // the right-most child, or a cell's child
      if (cells > 0 && rng() % 2) at = (size_t)(p - 1) * kPage + Get16(b, h + 12 + 2 * (rng() % cells));
      if (at + 4 > b.size()) return "nothing";
      Put32(b, at, target);
      return "page " + std::to_string(p) + " child -> " + std::to_string(target);
    }
  }
}

bool NamesAPage(const ZSQLite& db) {
  return strncmp(db.lastError.Data(), "database disk image is malformed (page ", 39) == 0;
}

// A short account of how two answers differ.
std::string Difference(const std::string& got, const std::string& want) {
  std::istringstream a(got), b(want);
  std::string x, y;
  int line = 0, rowsA = 0, rowsB = 0, first = -1;
  std::string at;
  for (;;) {
    bool ha = (bool)std::getline(a, x), hb = (bool)std::getline(b, y);
    if (!ha && !hb) break;
    rowsA += ha;
    rowsB += hb;
    if (first < 0 && (ha != hb || x != y)) {
      first = line;
      at = (ha ? x.substr(0, 60) : "(none)") + " vs " + (hb ? y.substr(0, 60) : "(none)");
    }
    line++;
  }
  return std::to_string(rowsA) + " rows, expected " + std::to_string(rowsB) + "; line " + std::to_string(first) +
         ": " + at;
}

bool SameSchema(ZSQLite& a, ZSQLite& b) {
  if (a.schemaCount != b.schemaCount) return false;
  for (int32_t i = 0; i < a.schemaCount; i++) {
    zulvar::ZSqlSchemaEntry* x = a.GetSchemaEntry(i);
    zulvar::ZSqlSchemaEntry* y = b.GetSchemaEntry(i);
    if (strcmp(x->name.Data(), y->name.Data()) != 0 || strcmp(x->sql.Data(), y->sql.Data()) != 0 ||
        strcmp(x->type.Data(), y->type.Data()) != 0 || strcmp(x->tbl_name.Data(), y->tbl_name.Data()) != 0 ||
        x->rootpage != y->rootpage)
      return false;
  }
  return true;
}

}  // namespace

TEST(StorageDamageFuzz, DamagedCopiesAnswerAsTheOriginalOrFail) {
  TempDir dir;
  std::string original = dir.File("original.db");
  Sqlite(original, kFixture);
  std::string good = ztest::ReadFile(original);
  ASSERT_GT(good.size(), (size_t)60 * kPage);
  auto roles = PageRoles(original);
  ASSERT_FALSE(roles["overflow"].empty());
  ASSERT_FALSE(roles["trunk"].empty());
  std::vector<ReadCase> reads = ReadCases();
  std::vector<std::string> expected = OracleAnswers(dir, original, reads);
  ASSERT_EQ(expected.size(), reads.size());
  ZSQLite pristine;
  ASSERT_TRUE(pristine.Open(original.c_str()));
  for (size_t i = 0; i < reads.size(); i++) {
    ASSERT_NE(expected[i], "ERROR") << reads[i].oracle;
    ASSERT_EQ(RunRead(pristine, reads[i]), expected[i]) << reads[i].oracle;
  }
  for (const ChangeCase& change : kChanges) {
    ZSQLite db;
    ASSERT_TRUE(db.Open(original.c_str()));
    ASSERT_TRUE(zulvar::ZSQLiteSQL::Execute(&db, change.sql, nullptr)) << change.sql << ": " << db.lastError.Data();
  }

  std::vector<std::string> problems;
  std::string checks;
  int saved = 0, refused = 0, failedReads = 0, unseen = 0;
  const int kCopies = getenv("DAMAGE_COPIES") ? atoi(getenv("DAMAGE_COPIES")) : 300;
  for (int seed = 0; seed < kCopies; seed++) {
    std::mt19937 rng((uint32_t)seed * 7919u + 1);
    std::string bytes = good;
    std::string how = Damage(bytes, rng, roles);
    if (bytes == good) continue;
    std::string path = dir.File("copy" + std::to_string(seed) + ".db");
    ztest::WriteFile(path, bytes);
    std::string copy = "copy " + std::to_string(seed) + " (" + how + "): ";
    ZSQLite db;
    if (!db.Open(path.c_str())) {
      if (ztest::ReadFile(path) != bytes) problems.push_back(copy + "a failed open wrote the file");
      continue;
    }
    bool faulted = false;
    std::vector<std::string> damagedAnswers, damagedIndexed;
    bool sameSchema = SameSchema(db, pristine);
    for (size_t i = 0; i < reads.size(); i++) {
      std::string got = RunRead(db, reads[i]);
      if (got == "ERROR") {
        faulted = true;
        failedReads++;
        // With the schema intact, the only reason for a failed read is
        // damage, and the error names the page.
        if (sameSchema && !NamesAPage(db))
          problems.push_back(copy + reads[i].oracle + " failed saying \"" + db.lastError.Data() + "\"");
        continue;
      }
      if (got == expected[i]) continue;
      // Damage inside a value (a flipped byte of a text, an overflow page
      // zeroed at the end of its chain, an index root swapped for a page
      // of another index) leaves every structure sound: no reader can see
      // it, and sqlite3 reads the same from the damaged copy, by the table
      // or by the index. Anything else is a wrong answer.
      if (damagedAnswers.empty()) {
        damagedAnswers = OracleAnswers(dir, path, reads);
        damagedIndexed = OracleAnswers(dir, path, reads, true);
      }
      if ((i < damagedAnswers.size() && got == damagedAnswers[i]) ||
          (i < damagedIndexed.size() && got == damagedIndexed[i])) {
        unseen++;
        continue;
      }
      problems.push_back(copy + reads[i].oracle + ": " + Difference(got, expected[i]));
    }
    const ChangeCase& change = kChanges[seed % 4];
    uint64_t affected = 0;
    bool changed = zulvar::ZSQLiteSQL::Execute(&db, change.sql, &affected);
    // A statement whose WHERE finds no row (the row's page lost to the
    // tree) succeeds changing nothing, as in sqlite3.
    bool nothing = changed && affected == 0;
    changed = changed && !nothing;
    if (changed && faulted) problems.push_back(copy + "a change succeeded on an image whose read met damage");
    if (!changed && !nothing && db.lastError.IsEmpty()) problems.push_back(copy + change.sql + " failed without a reason");
    std::string before = path + ".before";
    ztest::WriteFile(before, bytes);
    if (!db.SaveTo(path.c_str())) problems.push_back(copy + "the save failed: " + db.lastError.Data());
    if (!changed) {
      refused++;
      if (ztest::ReadFile(path) != bytes) problems.push_back(copy + "a refused change wrote the file");
      continue;
    }
    saved++;
    checks += before + " " + path + " " + change.check + "\n";
  }
  std::string list = dir.File("checks.txt");
  ztest::WriteFile(list, checks);
  std::string out;
  ztest::RunPython(ztest::TestScript("SQLite/damage_oracle.py"), {"check", list}, &out);
  EXPECT_EQ(out, "") << "saved changes that lost or changed rows";
  std::string report;
  for (size_t i = 0; i < problems.size() && i < 60; i++) report += problems[i] + "\n";
  EXPECT_TRUE(problems.empty()) << problems.size() << " problems:\n" << report;
  // The damage must reach both outcomes, or the test checks nothing.
  EXPECT_GT(saved, 10);
  EXPECT_GT(refused, 10);
  EXPECT_GT(failedReads, 100);
  std::printf("%d copies saved a change, %d refused it; %d reads failed, %d answered as sqlite3 does on the "
              "damaged copy\n",
              saved, refused, failedReads, unseen);
}
