/*
 * Renders a table as text from two readers, a Python script working on a copy and the engine's own
 * scan, so tests can compare the strings. Canon encodes each value, and DumpRow appends one line
 * per row to the DumpCtx that EngineDump hands to the scan.
 */
#include "storage_test_util.h"

#include <cstdio>
#include <cstring>
#include <fstream>

#include "ZClasses/SQLite/Storage/ZSqlSchemaText.h"

namespace storage_test {

using zulvar::ZSqlValue;

std::string OracleDump(const std::string& db, const std::string& table) {
  std::string copy = db + ".oracle";
  CopyFile(db, copy);
  // Commits not yet checkpointed exist only in the log, so the copy needs it under its own
  // matching name.
  if (Exists(db + "-wal")) CopyFile(db + "-wal", copy + "-wal");
  std::string out;
  ztest::RunPython(ztest::TestScript("SQLite/storage_oracle.py"), {"dump", copy, table}, &out);
  std::remove(copy.c_str());
  std::remove((copy + "-wal").c_str());
  std::remove((copy + "-shm").c_str());
  return out;
}

static std::string Hex(const uint8_t* p, int n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < n; i++) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

std::string Canon(const ZSqlValue& v) {
  switch (v.type) {
    case zulvar::kSqlNull: return "N";
    case zulvar::kSqlInteger: return "I" + std::to_string(v.integer);
    case zulvar::kSqlReal: {
      // Bytes go most significant first whatever the host's order, so 1.0 gives R3ff0000000000000;
      // exact bits also keep 0.0 and -0.0 apart.
      uint8_t b[8];
      uint64_t bits;
      memcpy(&bits, &v.real, 8);
      for (int i = 7; i >= 0; i--) {
        b[i] = (uint8_t)bits;
        bits >>= 8;
      }
      return "R" + Hex(b, 8);
    }
    case zulvar::kSqlText: return "T" + Hex(v.bytes.Data(), v.bytes.Size());
    default: return "B" + Hex(v.bytes.Data(), v.bytes.Size());
  }
}

namespace {
struct DumpCtx {
  std::string out;
  int rowidColumn;
};
bool DumpRow(int64_t rowid, const ZSqlValue* values, int32_t count, void* ctx) {
  DumpCtx* c = (DumpCtx*)ctx;
  c->out += std::to_string(rowid);
  for (int i = 0; i < count; i++) {
    c->out += "|";
    // The record holds NULL for an INTEGER PRIMARY KEY, so the rowid is printed instead: row 7
    // starts 7|I7.
    if (i == c->rowidColumn) c->out += "I" + std::to_string(rowid);
    else c->out += Canon(values[i]);
  }
  c->out += "\n";
  return true;
}
}  // namespace

std::string EngineDump(zulvar::ZSQLite& db, const char* table) {
  // -1 matches no column, so without a schema entry values print as scanned.
  DumpCtx ctx{"", -1};
  zulvar::ZSqlSchemaEntry* e = db.FindSchemaEntry(table);
  if (e) {
    zulvar::ZString names[256];
    int32_t rc = -1;
    zulvar::ParseColumnDefs(e->sql.Data(), names, 256, &rc);
    ctx.rowidColumn = rc;
  }
  if (!db.ScanTable(table, DumpRow, &ctx)) return "FAILED";
  return ctx.out;
}

}  // namespace storage_test
