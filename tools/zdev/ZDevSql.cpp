// zdev sql [--typed] FILE STATEMENT...
//
// Opens FILE with the SQLite file engine and runs each argument as one
// statement, in order, printing one line of JSON per statement:
//   a query   -> [{"column":value,...},...]
//   a change  -> {"changes":N}
//   a failure -> {"error":"..."}   (and exit code 1 at the end)
// With --typed a REAL is always written with a fraction or an exponent
// (1.0, not 1), so a reader tells it from the INTEGER 1; without it numbers
// are written as short as they read back.
// The file is saved after each change, as the application saves after each
// request, except while a transaction or savepoint is open: those changes
// stay in memory until COMMIT or the release of the last savepoint, which
// save them. A COMMIT refused for another program's lock leaves the
// transaction open (a later COMMIT or ROLLBACK statement ends it). A change
// whose save fails is dropped, as sqlite3 rolls back a statement whose
// commit fails: the next statement sees the file as it is.
#include <cstdio>
#include <cstring>
#include <new>

#include "ZClasses/Core/ZString.h"
#include "ZClasses/Json/JsonEscaped.h"
#include "ZClasses/SQLite/Storage/ZSQLite.h"
#include "ZClasses/SQLite/Sql/ZSQLiteSQL.h"
#include "ZClasses/System/ZFile.h"
#include "ZClasses/Text/ZFloatText.h"

using namespace zulvar;

namespace {

constexpr int32_t kMaxNames = 256;

void AppendJsonString(ZString* out, const char* s, int n) {
  out->AppendChar('"');
  AppendJsonEscaped(out, s, n);
  out->AppendChar('"');
}

bool gTyped = false;

void AppendJsonValue(ZString* out, const ZSqlValue& v) {
  switch (v.type) {
    case kSqlInteger: {
      ZString t;
      v.ToText(t);
      out->Append(t);
      break;
    }
    case kSqlReal: {
      if (v.real != v.real) {  // NaN is no JSON number (sqlite3 stores it as NULL)
        out->AppendCStr("null");
        break;
      }
      if (v.real - v.real != 0) {  // infinities: a number that reads back as one, as sqlite3 writes it
        out->AppendCStr(v.real > 0 ? "1e999" : "-1e999");
        break;
      }
      if (gTyped && v.real == 0 && 1.0 / v.real < 0) {  // the shortest form writes -0.0 as 0
        out->AppendCStr("-0.0");
        break;
      }
      char buf[kShortestTextMax];
      const int n = FormatShortest(v.real, false, buf);
      out->AppendN(buf, n);
      bool marked = false;
      for (int i = 0; i < n; ++i) marked = marked || buf[i] == '.' || buf[i] == 'e' || buf[i] == 'E';
      if (gTyped && !marked) out->AppendCStr(".0");
      break;
    }
    case kSqlText:
      AppendJsonString(out, reinterpret_cast<const char*>(v.bytes.Data()), v.bytes.Size());
      break;
    case kSqlBlob: {
      static const char kHex[] = "0123456789abcdef";
      out->AppendCStr("{\"hex\":\"");
      for (int i = 0; i < v.bytes.Size(); ++i) {
        out->AppendChar(kHex[v.bytes.Data()[i] >> 4]);
        out->AppendChar(kHex[v.bytes.Data()[i] & 15]);
      }
      out->AppendCStr("\"}");
      break;
    }
    default:
      out->AppendCStr("null");
      break;
  }
}

struct RowPrinter {
  ZString* names = nullptr;
  int32_t nameCount = 0;
  ZString text;
  int64_t rows = 0;
};

bool PrintRow(int64_t, const ZSqlValue* values, int32_t count, void* context) {
  RowPrinter* p = static_cast<RowPrinter*>(context);
  p->text.AppendCStr(p->rows ? ",{" : "{");
  for (int32_t i = 0; i < count; ++i) {
    if (i) p->text.AppendChar(',');
    if (i < p->nameCount && !p->names[i].IsNull()) {
      AppendJsonString(&p->text, p->names[i].Data(), p->names[i].Length());
    } else {
      ZString fallback;
      fallback.Format("col_%d", i + 1);
      AppendJsonString(&p->text, fallback.Data(), fallback.Length());
    }
    p->text.AppendChar(':');
    AppendJsonValue(&p->text, values[i]);
  }
  p->text.AppendChar('}');
  ++p->rows;
  return true;
}

bool IsQuery(const char* sql) {
  while (*sql == ' ' || *sql == '\t' || *sql == '\n' || *sql == '\r') ++sql;
  auto startsWith = [&](const char* word) {
    size_t n = std::strlen(word);
    for (size_t i = 0; i < n; ++i) {
      char c = sql[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != word[i]) return false;
    }
    char next = sql[n];
    return !((next >= 'a' && next <= 'z') || (next >= 'A' && next <= 'Z') || (next >= '0' && next <= '9') || next == '_');
  };
  return startsWith("select") || startsWith("with");
}

void PrintError(const char* message) {
  ZString line("{\"error\":");
  AppendJsonString(&line, message, static_cast<int>(std::strlen(message)));
  line.AppendChar('}');
  std::printf("%s\n", line.Data());
}

// "what: why", the engine's reason after the kind of failure.
void PrintFailure(const char* what, const ZString& why) {
  ZString text(what);
  if (!why.IsEmpty()) {
    text.AppendCStr(": ");
    text.Append(why);
  }
  PrintError(text.Data());
}

// The state for FILE as it stands: read when it exists, else closed (the
// first change creates the database). Null when the file cannot be read
// (*why says why).
ZSQLite* OpenState(const char* path, ZString* why) {
  ZSQLite* db = new (std::nothrow) ZSQLite();
  if (!db) {
    *why = "out of memory";
    return nullptr;
  }
  if (PathExists(path) && !db->Open(path)) {
    *why = db->LastError();
    delete db;
    return nullptr;
  }
  return db;
}

}  // namespace

int ZDevSql(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "--typed") == 0) {
    gTyped = true;
    --argc;
    ++argv;
  }
  if (argc < 2) {
    std::fputs("usage: zdev sql [--typed] FILE STATEMENT...\n", stderr);
    return 2;
  }
  const char* path = argv[1];
  // A missing file starts as an empty database, created by the first change.
  ZString unreadable;
  ZSQLite* db = OpenState(path, &unreadable);
  if (!db) {
    PrintFailure("cannot open the database file", unreadable);
    return 1;
  }
  int status = 0;
  ZString* names = new (std::nothrow) ZString[kMaxNames];
  for (int i = 2; i < argc && names; ++i) {
    const char* sql = argv[i];
    if (!db) {  // lost after a failed save (below)
      PrintFailure("cannot open the database file", unreadable);
      status = 1;
      continue;
    }
    if (IsQuery(sql)) {
      RowPrinter printer;
      printer.names = names;
      printer.nameCount = db->IsOpen() ? ZSQLiteSQL::ResultColumnNames(db, sql, names, kMaxNames) : 0;
      printer.text = "[";
      if (!db->IsOpen() || !ZSQLiteSQL::Query(db, sql, PrintRow, &printer)) {
        PrintFailure("query failed", db->IsOpen() ? db->LastError() : ZString("no database file"));
        status = 1;
        continue;
      }
      printer.text.AppendChar(']');
      std::printf("%s\n", printer.text.Data());
      continue;
    }
    uint64_t changes = 0;
    bool ok = ZSQLiteSQL::Execute(db, sql, &changes);
    const ZString why = db->LastError();  // the save below resets it
    // A failed statement changes nothing, so saving after it writes nothing.
    if (db->IsOpen() && !db->InTransaction() && db->SavepointCount() == 0 && !db->SaveTo(path)) {
      PrintError("saving the database file failed");
      std::fprintf(stderr, "%s\n", db->LastError().Data());
      status = 1;
      // The engine drops the change of a state read from the file; one it
      // could not put back (a database never saved yet) is read anew, or
      // starts again from no file.
      if (!db->IsOpen() || db->Unsaved()) {
        delete db;
        db = OpenState(path, &unreadable);
      }
      continue;
    }
    if (!ok) {
      PrintFailure("statement failed", why);
      status = 1;
      continue;
    }
    std::printf("{\"changes\":%llu}\n", static_cast<unsigned long long>(changes));
  }
  // Changes of a transaction left open at the end are dropped, as sqlite3
  // drops them.
  delete[] names;
  delete db;
  std::fflush(stdout);
  return status;
}
