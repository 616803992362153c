// libFuzzer target: the SQLite engine on damaged database images (the seeds
// are small files sqlite3 made: tables with an index, overflow records and a
// freelist). Beyond memory safety it checks what needs no outside oracle:
//   - the answers agree with each other: a scan's rowids rise strictly and
//     count(*) equals them; a rowid seek and an index lookup answer only
//     rows the scan of the same table holds, exactly as the scan read them;
//   - an image whose read met damage is never changed (no change installs);
//   - a change that installs loses no row: every row the scans read before
//     reads the same after (but the one deleted), the new row is there, and
//     the new image's freelist and page use are sound.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <map>
#include <string>

#include "ZClasses/SQLite/Storage/ZSQLite.h"
#include "ZClasses/SQLite/Storage/ZSqlSchemaText.h"

using namespace zulvar;

namespace {

std::string Canon(const ZSqlValue* values, int32_t count) {
  std::string s;
  for (int32_t i = 0; i < count; i++) {
    s += (char)('0' + values[i].type);
    if (values[i].type == kSqlInteger) s += std::to_string(values[i].integer);
    else if (values[i].type == kSqlReal) s.append((const char*)&values[i].real, 8);
    else s.append((const char*)values[i].bytes.Data(), (size_t)values[i].bytes.Size());
    s += '|';
  }
  return s;
}

struct Rows {
  std::map<int64_t, std::string> rows;
  bool ordered = true;
  int64_t last = 0;
  int64_t delivered = 0;
};

bool Collect(int64_t rowid, const ZSqlValue* values, int32_t count, void* ctx) {
  Rows* r = (Rows*)ctx;
  if (r->delivered > 0 && rowid <= r->last) r->ordered = false;
  r->last = rowid;
  r->delivered++;
  r->rows[rowid] = Canon(values, count);
  return r->delivered < 5000;
}

void Check(bool ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "broken: %s\n", what);
    abort();
  }
}

// A lookup's rows must be rows the table scan read, exactly.
void Within(const Rows& found, const Rows& table, const char* what) {
  for (const auto& row : found.rows) {
    auto it = table.rows.find(row.first);
    Check(it != table.rows.end() && it->second == row.second, what);
  }
}

bool WithoutRowid(const char* sql) {
  ZSqlTableDef* def = new ZSqlTableDef;
  bool without = ParseTableDef(sql, def) && def->withoutRowid;
  delete def;
  return without;
}

bool HasIndex(ZSQLite& db, const std::string& table) {
  for (int32_t i = 0; i < db.SchemaCount(); i++) {
    const ZSqlSchemaEntry* e = db.GetSchemaEntry(i);
    if (strcmp(e->type.Data(), "index") == 0 && strcasecmp(e->tbl_name.Data(), table.c_str()) == 0) return true;
  }
  return false;
}

struct TableRead {
  std::string name;
  Rows rows;
  bool whole = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1 << 18)) return 0;
  ZSQLite db;
  if (!db.LoadImage(data, (int32_t)size)) return 0;
  const uint32_t loaded = db.ChangeSerial();
  TableRead tables[8];
  int32_t tableCount = 0;
  for (int32_t i = 0; i < db.SchemaCount() && tableCount < 8; i++) {
    const ZSqlSchemaEntry* e = db.GetSchemaEntry(i);
    // (WITHOUT ROWID tables hand over rowid 0 for every row.)
    if (strcmp(e->type.Data(), "table") != 0 || e->rootpage < 1 || WithoutRowid(e->sql.Data())) continue;
    TableRead& t = tables[tableCount++];
    t.name = e->name.Data();
    int64_t count = db.CountRows(t.name.c_str());
    bool scanned = db.ScanTable(t.name.c_str(), Collect, &t.rows);
    if (count < 0 || !scanned) continue;
    if (t.rows.delivered >= 5000) continue;  // stopped early: not the whole table
    t.whole = true;
    Check(t.rows.ordered, "a scan's rowids do not rise");
    // count(*) reads the table's smallest index where it has one, as
    // sqlite3 does; on a file whose index and table disagree the two
    // differ there too, so only a table without an index must agree.
    if (!HasIndex(db, t.name)) Check(count == t.rows.delivered, "count(*) differs from the scan");
    // Seeks: the first, a middle and the last row, and a missing rowid.
    int64_t probes[4] = {0, 0, 0, -7};
    if (!t.rows.rows.empty()) {
      probes[0] = t.rows.rows.begin()->first;
      probes[1] = std::next(t.rows.rows.begin(), (long)(t.rows.rows.size() / 2))->first;
      probes[2] = t.rows.rows.rbegin()->first;
    }
    for (int64_t rowid : probes) {
      Rows one;
      if (!db.LookupRowid(t.name.c_str(), rowid, Collect, &one)) continue;
      Check(one.delivered <= 1 && (one.delivered == 0 || one.rows.begin()->first == rowid), "a seek answered another rowid");
      Within(one, t.rows, "a seek answered a row the scan does not hold");
    }
  }
  // Index lookups, each against its table's scan.
  for (int32_t i = 0; i < db.SchemaCount() && i < 16; i++) {
    const ZSqlSchemaEntry* e = db.GetSchemaEntry(i);
    if (strcmp(e->type.Data(), "index") != 0) continue;
    std::string name = e->name.Data();
    const TableRead* table = nullptr;
    for (int32_t k = 0; k < tableCount; k++)
      if (tables[k].name == e->tbl_name.Data()) table = &tables[k];
    // The whole index, then one bounded range and one key.
    Rows all, range, equal;
    bool ok = db.ScanIndexRange(name.c_str(), nullptr, false, nullptr, false, Collect, &all);
    ZSqlValue low = ZSqlValue::Integer(3), high = ZSqlValue::Text("s00150"), key = ZSqlValue::Integer(5);
    ok = db.ScanIndexRange(name.c_str(), &low, true, &high, false, Collect, &range) && ok;
    ok = db.LookupIndex(name.c_str(), &key, Collect, &equal) && ok;
    if (!ok) continue;
    if (table != nullptr && table->whole) {
      Within(all, table->rows, "an index walk answered a row the scan does not hold");
      Within(range, table->rows, "an index range answered a row the scan does not hold");
      Within(equal, table->rows, "an index lookup answered a row the scan does not hold");
    }
  }
  // Reads also fail for what is no damage (an index on an expression);
  // the engine keeps the first damaged page it met.
  bool faulted = db.DamagedPage() != 0;
  if (tableCount == 0 || size > 65536) return 0;

  // One change: a row inserted, or the scan's first row deleted.
  TableRead& target = tables[0];
  bool remove = (data[size - 1] & 1) && !target.rows.rows.empty();
  int64_t removed = remove ? target.rows.rows.begin()->first : 0;
  bool changed;
  if (remove) {
    changed = db.Delete(target.name.c_str(), removed);
  } else {
    ZSqlValue row[2] = {ZSqlValue::Integer(7), ZSqlValue::Text("fuzz")};
    changed = db.Insert(target.name.c_str(), 0, row, 2);
  }
  if (faulted) {
    Check(!changed && db.ChangeSerial() == loaded, "a change installed over an image whose read met damage");
    return 0;
  }
  if (!changed) return 0;
  Check(db.CheckFreelist() && db.CheckPageUse(), "the rebuilt image is not sound");
  for (int32_t k = 0; k < tableCount; k++) {
    TableRead& t = tables[k];
    if (!t.whole) continue;
    Rows after;
    Check(db.ScanTable(t.name.c_str(), Collect, &after), "the rebuilt image does not read back");
    for (const auto& row : t.rows.rows) {
      if (&t == &target && remove && row.first == removed) continue;
      // A table whose rows are written back from what was read: a short
      // row gains its DEFAULTs, nothing else changes.
      auto it = after.rows.find(row.first);
      Check(it != after.rows.end() && it->second.compare(0, row.second.size(), row.second) == 0,
            "a change lost or altered a row");
    }
    size_t expected = t.rows.rows.size() + (&t == &target ? (remove ? -1 : 1) : 0);
    Check(after.rows.size() == expected, "a change left another number of rows");
  }
  return 0;
}
