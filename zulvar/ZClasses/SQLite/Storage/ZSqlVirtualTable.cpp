// Shadow tables of the modules sqlite3 ships (see ZSqlVirtualTable.h).
#include "ZClasses/SQLite/Storage/ZSqlVirtualTable.h"

#include <cstring>

#include "ZClasses/SQLite/Storage/ZSqlLexer.h"
#include "ZClasses/SQLite/Storage/ZSqlSchemaText.h"

namespace zulvar {

namespace {

// Works out from a CREATE VIRTUAL TABLE text which shadow tables the module keeps.
// SqlVirtualTableShadows clears the result, has ReadModule split the text into the module's name
// and arguments, then adds suffixes to the table's name according to the module. For fts5 and fts4
// the arguments can take tables off the list. Unreadable text, an unknown module or an unknown
// fts5 option is refused with a reason instead of giving a partial list.
constexpr ZSqlLexMode kMode = ZSqlLexMode::kGrammar;

// Returns false in every case, so a caller can refuse and return in one statement; a null why just
// drops the reason.
bool Refused(ZString* why, const char* text, const char* detail = nullptr) {
  if (why != nullptr) {
    *why = text;
    if (detail != nullptr) why->AppendCStr(detail);
  }
  return false;
}

void AddShadow(ZSqlShadowTables* out, const char* name, const char* suffix) {
  if (out->count >= ZSqlShadowTables::kCapacity) return;
  ZString shadow(name);
  shadow.AppendCStr(suffix);
  out->names[out->count++] = shadow;
}

// Bytes from 0x80 up count as identifier characters, so any non-ASCII UTF-8 letter does; the cast
// is needed where char is signed.
bool IsIdChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}

// The module's arguments: each the text between the commas of its list
// (parentheses and quotes kept whole), trimmed, as sqlite3 hands them on.
struct Arguments {
  static constexpr int32_t kCapacity = 1000;  // sqlite3's own bound on a virtual table's arguments
  int32_t count = 0;
  ZString text[kCapacity];
};

// The module's name and arguments of a CREATE VIRTUAL TABLE text; false
// when the text does not read.
bool ReadModule(const char* sql, ZString* module, Arguments* args) {
  const int32_t n = static_cast<int32_t>(strlen(sql));
  ZSqlLexToken t;
  SqlLexNext(sql, n, 0, kMode, &t);
  // Stops at the first unquoted word "using", in any case. Running into the end or a bad token
  // also stops the scan, and the test after it refuses the text.
  while (t.kind != kSqlLexEnd && t.kind != kSqlLexBad &&
         !(t.kind == kSqlLexWord && SqlNameEqualsNoCase(SqlLexText(sql, t, kMode).Data(), "using")))
    SqlLexNext(sql, n, t.end, kMode, &t);
  if (t.kind != kSqlLexWord) return false;
  SqlLexNext(sql, n, t.end, kMode, &t);
  if (t.kind != kSqlLexWord && t.kind != kSqlLexName) return false;
  *module = SqlLexText(sql, t, kMode);
  SqlLexNext(sql, n, t.end, kMode, &t);
  if (t.kind == kSqlLexEnd) return true;  // no argument list
  if (t.kind != kSqlLexOp || sql[t.start] != '(') return false;
  // depth counts open parentheses, the list's own included; first and last bound the current
  // argument, -1 while it has no token. For "(f(a, b), c)" the inner comma is met at depth 2 and
  // does not split, so the arguments are "f(a, b)" and "c".
  int32_t depth = 1, first = -1, last = -1;
  for (SqlLexNext(sql, n, t.end, kMode, &t); t.kind != kSqlLexEnd; SqlLexNext(sql, n, t.end, kMode, &t)) {
    if (t.kind == kSqlLexBad) return false;
    const bool op = t.kind == kSqlLexOp && t.end - t.start == 1;
    if (op && sql[t.start] == '(') depth++;
    if (op && sql[t.start] == ')') depth--;
    if (depth == 0 || (depth == 1 && op && sql[t.start] == ',')) {
      // An argument without tokens is skipped: "()" gives none and "(a,,b)" gives two.
      if (first >= 0) {
        if (args->count >= Arguments::kCapacity) return false;
        args->text[args->count++] = ZString(sql + first, last - first);
      }
      first = last = -1;
      if (depth == 0) return true;
      continue;
    }
    // The bounds are token edges, which trims the blanks around an argument but keeps those inside
    // it.
    if (first < 0) first = t.start;
    last = t.end;
  }
  return false;  // the list is not closed
}

// fts5 reads an argument "word = value" as an option, anything else as a
// column. *key and *value receive the option (the value unquoted).
bool Fts5Option(const ZString& arg, ZString* key, ZString* value) {
  // "columnsize=0" gives the key columnsize and the value 0; "title" has no "=" after its first
  // word and is left as a column. Only the first token after the "=" becomes the value.
  const char* s = arg.Data();
  const int32_t n = arg.Length();
  ZSqlLexToken k, eq, v;
  SqlLexNext(s, n, 0, kMode, &k);
  if (k.kind != kSqlLexWord) return false;
  SqlLexNext(s, n, k.end, kMode, &eq);
  if (eq.kind != kSqlLexOp || eq.end - eq.start != 1 || s[eq.start] != '=') return false;
  SqlLexNext(s, n, eq.end, kMode, &v);
  *key = SqlLexText(s, k, kMode);
  *value = v.kind == kSqlLexNumber ? ZString(s + v.start, v.end - v.start) : SqlLexText(s, v, kMode);
  return true;
}

bool Fts5Shadows(const Arguments& args, const char* name, ZSqlShadowTables* out, ZString* why) {
  bool columnSize = true, ownContent = true;
  for (int32_t i = 0; i < args.count; i++) {
    ZString key, value;
    if (!Fts5Option(args.text[i], &key, &value)) continue;
    if (SqlNameEqualsNoCase(key.Data(), "content")) {
      // Any content option drops the _content table, whatever its value, the empty one included.
      ownContent = false;
    } else if (SqlNameEqualsNoCase(key.Data(), "columnsize")) {
      if (strcmp(value.Data(), "0") != 0 && strcmp(value.Data(), "1") != 0)
        return Refused(why, "the fts5 option columnsize is neither 0 nor 1: ", value.Data());
      columnSize = strcmp(value.Data(), "1") == 0;
    } else if (!SqlNameEqualsNoCase(key.Data(), "prefix") && !SqlNameEqualsNoCase(key.Data(), "tokenize") &&
               !SqlNameEqualsNoCase(key.Data(), "content_rowid") && !SqlNameEqualsNoCase(key.Data(), "detail")) {
      // An option outside the known set might change which tables exist, so it is refused; the
      // four named above leave the list as it is.
      return Refused(why, "this engine does not know what the fts5 option does to the module's tables: ", key.Data());
    }
  }
  AddShadow(out, name, "_data");
  AddShadow(out, name, "_idx");
  AddShadow(out, name, "_config");
  if (columnSize) AddShadow(out, name, "_docsize");
  if (ownContent) AddShadow(out, name, "_content");
  return true;
}

// fts4 reads an argument with a "=" as an option, its key the text before
// the first "=" exactly (a tokenize= argument excepted).
bool Fts4HasContentOption(const Arguments& args) {
  for (int32_t i = 0; i < args.count; i++) {
    const char* s = args.text[i].Data();
    // The length test makes s[8] a character of the argument, and IsIdChar keeps a longer word
    // such as "tokenizer" from passing as tokenize.
    if (args.text[i].Length() > 8 && SqlNameEqualsNoCase(ZString(s, 8).Data(), "tokenize") && !IsIdChar(s[8])) continue;
    const char* eq = strchr(s, '=');
    // The key is not trimmed: "content=t" matches, while "content =t" has the key "content " and
    // does not.
    if (eq != nullptr && SqlNameEqualsNoCase(ZString(s, static_cast<int32_t>(eq - s)).Data(), "content")) return true;
  }
  return false;
}

}  // namespace

bool SqlVirtualTableShadows(const char* createSql, const char* name, ZSqlShadowTables* out, ZString* why) {
  // Cleared before anything can fail, and each refusal below comes before a name is added, so a
  // false result leaves the list empty.
  out->count = 0;
  out->required = false;
  ZString module;
  // Holds a thousand strings, so it goes on the heap rather than the stack. The branches below set
  // ok instead of returning, so that all of them reach the delete.
  Arguments* args = new Arguments;
  bool ok = createSql != nullptr && ReadModule(createSql, &module, args);
  if (!ok) {
    Refused(why, "the virtual table's text cannot be read: ", name);
  } else if (SqlNameEqualsNoCase(module.Data(), "fts5")) {
    ok = Fts5Shadows(*args, name, out, why);
  } else if (SqlNameEqualsNoCase(module.Data(), "fts4") || SqlNameEqualsNoCase(module.Data(), "fts3")) {
    // Only fts4 is checked for a content option; an fts3 table keeps _content whatever its
    // arguments say.
    if (!SqlNameEqualsNoCase(module.Data(), "fts4") || !Fts4HasContentOption(*args)) AddShadow(out, name, "_content");
    AddShadow(out, name, "_segments");
    AddShadow(out, name, "_segdir");
    AddShadow(out, name, "_docsize");
    AddShadow(out, name, "_stat");
  } else if (SqlNameEqualsNoCase(module.Data(), "rtree") || SqlNameEqualsNoCase(module.Data(), "rtree_i32") ||
             SqlNameEqualsNoCase(module.Data(), "geopoly")) {
    out->required = true;
    AddShadow(out, name, "_node");
    AddShadow(out, name, "_rowid");
    AddShadow(out, name, "_parent");
  } else if (!SqlNameEqualsNoCase(module.Data(), "dbstat") && !SqlNameEqualsNoCase(module.Data(), "fts5vocab") &&
             !SqlNameEqualsNoCase(module.Data(), "fts4aux")) {
    // dbstat, fts5vocab and fts4aux do not come here: they succeed with an empty list, as modules
    // without shadow tables.
    ok = Refused(why, "this engine does not know which tables the virtual table's module keeps: ", module.Data());
  }
  delete args;
  return ok;
}

}  // namespace zulvar
