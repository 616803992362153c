// libFuzzer target: the SQLite engine's loader and B-tree walks on hostile
// bytes. The input is a database image, or "W" + a 4-byte big-endian image
// length + the image + a WAL file. Every outcome is fine except a crash, a
// hang or a sanitizer report; images that load are also changed by page
// edits, and small ones rebuilt, under savepoints: rolled back to, the state
// must flatten to the very bytes it did when the savepoint was set.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ZClasses/SQLite/Storage/ZSQLite.h"

using namespace zulvar;

namespace {

bool Count(int64_t, const ZSqlValue*, int32_t, void* c) {
  ++*(int64_t*)c;
  return true;
}

// Sets a savepoint with the state's flat bytes beside it.
bool Mark(ZSQLite& db, const char* name, ZByteArray& flat) {
  return db.SerializeImage(flat) && db.Savepoint(name);
}

// Rolls back to it: the bytes must be the same again.
void Back(ZSQLite& db, const char* name, const ZByteArray& flat) {
  ZByteArray now;
  if (!db.RollbackToSavepoint(name) || !db.SerializeImage(now) || now.Size() != flat.Size() ||
      memcmp(now.Data(), flat.Data(), (size_t)flat.Size()) != 0) {
    fprintf(stderr, "broken: rolling back to savepoint %s did not restore the state\n", name);
    abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1 << 20)) return 0;
  const uint8_t* image = data;
  size_t imageSize = size;
  const uint8_t* wal = nullptr;
  size_t walSize = 0;
  if (size >= 5 && data[0] == 'W') {
    size_t n = ((size_t)data[1] << 24) | ((size_t)data[2] << 16) | ((size_t)data[3] << 8) | data[4];
    if (n > size - 5) n = size - 5;
    image = data + 5;
    imageSize = n;
    wal = image + n;
    walSize = size - 5 - n;
  }
  ZSQLite db;
  if (!db.LoadImage(image, (int32_t)imageSize)) return 0;
  if (wal != nullptr && walSize >= 32) ApplyWal(db, wal, (int32_t)walSize);
  int64_t n = 0;
  ZSqlValue key = ZSqlValue::Integer(1);
  ZSqlValue text = ZSqlValue::Text("a");
  for (int32_t i = 0; i < db.SchemaCount() && i < 16; i++) {
    const ZSqlSchemaEntry* e = db.GetSchemaEntry(i);
    if (e == nullptr) continue;
    ZString name = e->name;
    db.CountRows(name.Data());
    db.ScanTable(name.Data(), Count, &n);
    db.LookupRowid(name.Data(), 1, Count, &n);
    db.LookupIndex(name.Data(), &key, Count, &n);
    db.ScanIndexRange(name.Data(), &key, true, &text, false, Count, &n);
  }
  // Row changes as page edits (splits, emptied leaves, the freelist) on
  // whatever the image holds, then a walk over the edited pages.
  ZByteArray atEdits, atRebuild;
  bool marked = imageSize <= 65536 && Mark(db, "edits", atEdits);
  if (imageSize <= 65536) {
    for (int32_t i = 0; i < db.SchemaCount() && i < 4; i++) {
      ZString name = db.GetSchemaEntry(i)->name;
      ZSqlValue rows[6] = {ZSqlValue::Integer(3), ZSqlValue::Text("edit"), ZSqlValue(),
                           ZSqlValue::Integer(-4), ZSqlValue::Text("a longer text value for the entry"),
                           ZSqlValue::Real(2.5)};
      int64_t ids[2] = {0, 2};
      int64_t moved[2] = {1, 9};
      int32_t done = 0;
      db.InsertRows(name.Data(), ids, rows, 2, 3, &done);
      db.UpdateRows(name.Data(), moved, moved, rows, 2, 3, &done);
      db.DeleteRows(name.Data(), ids + 1, 1, &done);
      db.CountRows(name.Data());
    }
  }
  if (imageSize <= 16384 && db.SchemaCount() > 0) {
    bool again = marked && Mark(db, "rebuild", atRebuild);
    ZString name = db.GetSchemaEntry(0)->name;
    ZSqlValue row[2] = {ZSqlValue::Integer(7), ZSqlValue::Text("x")};
    db.Insert(name.Data(), 0, row, 2);
    db.AlterAddColumn(name.Data(), "z INT DEFAULT 3");
    db.Delete(name.Data(), 1);
    // Schema changes that rebuild only the trees they touch.
    ZString quoted("\"");
    for (int32_t k = 0; k < name.Length(); k++) {
      if (name.Data()[k] == '"') quoted.AppendChar('"');
      quoted.AppendChar(name.Data()[k]);
    }
    quoted.AppendChar('"');
    ZString index("CREATE INDEX fz_i ON ");
    index.Append(quoted);
    index.AppendCStr("(z)");
    db.CreateIndex("fz_i", name.Data(), index.Data());
    db.AlterRenameColumn(name.Data(), "z", "z2");
    db.AlterRenameTable(name.Data(), "fz_t");
    db.CreateTable("fz_n", "CREATE TABLE fz_n(a UNIQUE, b)");
    db.DropTable("fz_t");
    ZByteArray out;
    // Whatever was changed keeps every page in exactly one tree or on the
    // freelist, as the image was checked to be before the first change.
    if (db.SerializeImage(out) && db.PagesChecked() && db.DamagedPage() == 0) {
      ZSQLite reloaded;
      if (reloaded.LoadImage(out.Data(), out.Size()) && (!reloaded.CheckFreelist() || !reloaded.CheckPageUse()))
        __builtin_trap();
    }
    if (again) Back(db, "rebuild", atRebuild);
  }
  if (marked) Back(db, "edits", atEdits);
  return 0;
}
