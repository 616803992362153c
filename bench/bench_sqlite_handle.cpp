// One-row changes on a SQLite handle that stays open, run the way the
// application's bridge runs a statement: `ZSQLiteSQL::Execute`, then
// `SaveTo` the file. bench_sql_handle.py drives it against Python's sqlite3
// module on copies of the file bench_sql.py builds; it is not meant to be
// run by hand, but can be:
//
//   build/release/bench/bench_sqlite_handle FILE STATEMENTS
//
// STATEMENTS holds one statement a line as `PHASE<TAB>SQL`. Consecutive lines
// with the same PHASE form one phase. A phase named `fresh...` opens a new
// handle for every statement (open, execute, save, close: one autocommit
// request); any other phase opens one handle, runs and saves each statement
// on it, and closes it at the end, so its first statement pays the handle's
// one-time checks and the rest do not. Prints one line a phase:
//   PHASE OPEN_MS MS MS ...     (milliseconds of the open, then of each
//                                statement with its save)
// and exits 1 at the first statement that fails or changes no row.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ZClasses/SQLite/Sql/ZSQLiteSQL.h"
#include "ZClasses/SQLite/Storage/ZSQLite.h"

using namespace zulvar;
using Clock = std::chrono::steady_clock;

namespace {

double Ms(Clock::time_point since) { return std::chrono::duration<double, std::milli>(Clock::now() - since).count(); }

struct Line {
  std::string phase;
  std::string sql;
};

bool ReadLines(const char* path, std::vector<Line>* out) {
  FILE* f = std::fopen(path, "r");
  if (!f) return false;
  std::string line;
  int c;
  while ((c = std::fgetc(f)) != EOF || !line.empty()) {
    if (c != EOF && c != '\n') {
      line.push_back(static_cast<char>(c));
      continue;
    }
    size_t tab = line.find('\t');
    if (tab != std::string::npos) out->push_back({line.substr(0, tab), line.substr(tab + 1)});
    line.clear();
    if (c == EOF) break;
  }
  std::fclose(f);
  return true;
}

bool Fail(const char* what, ZSQLite* db, const std::string& sql) {
  std::fprintf(stderr, "%s: %s\n  %s\n", what, sql.c_str(), db->LastError().Data());
  return false;
}

// One statement as the bridge runs it, then the save of an autocommit request.
bool Change(ZSQLite* db, const char* path, const std::string& sql) {
  uint64_t affected = 0;
  if (!ZSQLiteSQL::Execute(db, sql.c_str(), &affected)) return Fail("statement failed", db, sql);
  if (affected != 1) return Fail("statement changed no row", db, sql);
  if (!db->SaveTo(path)) return Fail("save failed", db, sql);
  return true;
}

bool RunPhase(const char* path, const std::vector<Line>& lines, size_t begin, size_t end) {
  const std::string& phase = lines[begin].phase;
  std::vector<double> times;
  double openMs = 0;
  if (phase.compare(0, 5, "fresh") == 0) {
    for (size_t i = begin; i < end; i++) {
      Clock::time_point t = Clock::now();
      ZSQLite db;
      if (!db.Open(path)) return Fail("open failed", &db, path);
      if (!Change(&db, path, lines[i].sql)) return false;
      times.push_back(Ms(t));
    }
  } else {
    Clock::time_point t = Clock::now();
    ZSQLite db;
    if (!db.Open(path)) return Fail("open failed", &db, path);
    openMs = Ms(t);
    for (size_t i = begin; i < end; i++) {
      t = Clock::now();
      if (!Change(&db, path, lines[i].sql)) return false;
      times.push_back(Ms(t));
    }
  }
  std::printf("%s %.3f", phase.c_str(), openMs);
  for (double ms : times) std::printf(" %.3f", ms);
  std::printf("\n");
  std::fflush(stdout);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: bench_sqlite_handle FILE STATEMENTS\n", stderr);
    return 2;
  }
  std::vector<Line> lines;
  if (!ReadLines(argv[2], &lines)) {
    std::fprintf(stderr, "cannot read %s\n", argv[2]);
    return 2;
  }
  size_t begin = 0;
  while (begin < lines.size()) {
    size_t end = begin + 1;
    while (end < lines.size() && lines[end].phase == lines[begin].phase) end++;
    if (!RunPhase(argv[1], lines, begin, end)) return 1;
    begin = end;
  }
  return 0;
}
