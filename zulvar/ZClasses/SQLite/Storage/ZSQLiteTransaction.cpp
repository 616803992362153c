// Transactions and savepoints: whole-image snapshots.
#include <cstring>

#include "ZClasses/SQLite/Storage/ZSQLite.h"
#include "ZClasses/SQLite/Storage/ZSqlFormat.h"
#include "ZClasses/SQLite/Storage/ZSqlSchemaText.h"

namespace zulvar {

namespace {

void EmptySlots(ZSQLite& st, int32_t from) {
  for (int32_t i = from; i < st.savepointCount; i++) st.savepoints[i] = ZSqlSavepoint();
  if (from < st.savepointCount) st.savepointCount = from;
}

int32_t FindSavepoint(const ZSQLite& st, const char* name) {
  for (int32_t i = st.savepointCount - 1; i >= 0; i--)
    if (SqlNameEqualsNoCase(st.savepoints[i].name.Data(), name)) return i;
  return -1;
}

bool SavepointUsable(const ZSQLite& st, const char* name) {
  return st.open && st.savepoints != nullptr && name != nullptr && name[0] != 0;
}

}  // namespace

void ZSQLite::MarkState(ZSqlStateMark* mark) {
  mark->serial = changeSerial;
  mark->pageCount = pageCount;
  mark->usable = true;
  if (walPageCount > 0) {
    // A change drops the log's overlay: the mark holds the flat image.
    mark->edits.Clear();
    if (!SerializeImage(mark->image)) mark->usable = false;
    return;
  }
  mark->image = image;
  mark->edits = edits;
  if (mark->edits.Count() != edits.Count()) mark->usable = false;
}

bool ZSQLite::RestoreState(const ZSqlStateMark& mark) {
  if (!mark.usable) return false;
  if (mark.serial == changeSerial) return true;
  image = mark.image;
  if (!LoadImage(image.Data(), image.Size())) return false;
  if (mark.edits.Count() == 0) return true;
  edits = mark.edits;
  pageCount = mark.pageCount;
  // The header and the schema as the edited page 1 holds them.
  const uint8_t* head = GetPage(1, nullptr);
  if (head == nullptr) return false;
  changeCounter = (int32_t)Get32(head + kSqlOffChangeCounter);
  schemaCookie = (int32_t)Get32(head + kSqlOffSchemaCookie);
  return LoadSchema();
}

bool ZSQLite::HasSavepoint(const char* name) const { return name != nullptr && FindSavepoint(*this, name) >= 0; }

bool ZSQLite::BeginTransaction() {
  if (!open || inTransaction) return false;
  ZByteArray copy;
  if (!SerializeImage(copy)) return false;
  transactionSnapshot = copy;
  if (savepoints) EmptySlots(*this, 0);
  inTransaction = true;
  return true;
}

bool ZSQLite::CommitTransaction() {
  if (!open || !inTransaction) return false;
  transactionSnapshot = ZByteArray();
  if (savepoints) EmptySlots(*this, 0);
  inTransaction = false;
  return true;
}

bool ZSQLite::RollbackTransaction() {
  if (!open || !inTransaction) return false;
  ZByteArray snap(static_cast<ZByteArray&&>(transactionSnapshot));
  transactionSnapshot = ZByteArray();
  if (savepoints) EmptySlots(*this, 0);
  inTransaction = false;
  if (snap.Size() < 100) return false;
  // The image is never written in place, so it can share the snapshot.
  image = snap;
  return LoadImage(image.Data(), image.Size());
}

bool ZSQLite::Savepoint(const char* name) {
  if (!SavepointUsable(*this, name) || savepointCount >= kSqlMaxSavepoints) return false;
  ZByteArray copy;
  if (!SerializeImage(copy)) return false;
  savepoints[savepointCount].name = ZString(name);
  savepoints[savepointCount].image = copy;
  savepointCount++;
  return true;
}

bool ZSQLite::RollbackToSavepoint(const char* name) {
  if (!SavepointUsable(*this, name)) return false;
  int32_t i = FindSavepoint(*this, name);
  if (i < 0) return false;
  if (savepoints[i].image.Size() < 100) return false;
  image = savepoints[i].image;
  if (!LoadImage(image.Data(), image.Size())) return false;
  EmptySlots(*this, i + 1);
  return true;
}

bool ZSQLite::ReleaseSavepoint(const char* name) {
  if (!SavepointUsable(*this, name)) return false;
  int32_t i = FindSavepoint(*this, name);
  if (i < 0) return false;
  EmptySlots(*this, i);
  return true;
}

}  // namespace zulvar
