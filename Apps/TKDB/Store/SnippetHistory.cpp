/*
 * Keeps the snippet and history tables of the one StoreState the process shares. Readers hold
 * StoreLock for a single call and copy a row out. Writers open a StoreChange, test ok() before
 * using the tables, edit them in memory and then call StoreSave. When that save fails, a snippet
 * edit is rolled back, while a history edit stays in memory.
 */
#include "TKDB/Text/AppText.h"
#include "TKDB/Store/Redact.h"
#include "TKDB/Store/StoreState.h"
#include "ZClasses/Platform/ZPlatformTime.h"

using namespace zulvar;

namespace {

// What one history entry keeps of its texts, so that 128 entries stay far
// below the store file's limit. Cuts land on character boundaries.
constexpr uint32_t kHistoryStatementCap = kHistoryStatementBytes;
constexpr uint32_t kHistorySummaryCap = 1024;
constexpr uint32_t kHistoryStatusCap = 256;

ZString Capped(const ZString& text, uint32_t cap) {
  ZString out;
  StringDisplayText(&out, text, cap, nullptr);
  return out;
}

int FindSnippet(const StoreState& s, const ZString& id) {
  for (int i = 0; i < s.snippetCount; i++) {
    if (StringEquals(s.snippets[i].id, id)) return i;
  }
  return -1;
}

}  // namespace

int StoreSnippetCount() {
  ZMutexLock hold(StoreLock());
  return RefreshedStore().snippetCount;
}

// Reads the rows as loaded, without the file check StoreSnippetCount makes, so this call does not
// itself shift rows under a caller looping over that count.
bool StoreSnippetAt(int index, SnippetRecord* out) {
  ZMutexLock hold(StoreLock());
  StoreState& s = LoadedStore();
  if (!out || index < 0 || index >= s.snippetCount) return false;
  *out = s.snippets[index];
  return true;
}

ZString StoreSaveSnippet(const SnippetRecord& record) {
  StoreChange change;
  StoreState& s = change.state();
  if (!change.ok()) return ZString("");
  auto refuse = [](StoreRefusal why) {
    StoreRefuse(why);
    return ZString("");
  };
  if (!s.writable) return refuse(StoreRefusal::kReadOnly);
  if (record.title.IsEmpty()) return refuse(StoreRefusal::kNoName);
  if (record.typeKey.IsEmpty()) return refuse(StoreRefusal::kNoType);
  ZString id = record.id;
  // An empty id asks for a new row. A valid id that no row holds is also appended, under the id
  // given.
  if (id.IsEmpty()) id = NewRecordId("sn");
  else if (!IsValidRecordId(id)) return refuse(StoreRefusal::kBadId);
  int row = FindSnippet(s, id);
  SnippetRecord old;
  bool appended = false;
  if (row >= 0) {
    // Kept so that a failed save can put the overwritten row back.
    old = s.snippets[row];
  } else {
    if (s.snippetCount >= kStoreTableRows) return refuse(StoreRefusal::kSnippetsFull);
    row = s.snippetCount++;
    appended = true;
  }
  SnippetRecord& r = s.snippets[row];
  r = record;
  r.id = id;
  // These texts are repaired before the save; the id needs no repair, being either new or already
  // checked.
  ZString* texts[] = {&r.title, &r.typeKey, &r.action, &r.statement, &r.payload};
  for (ZString* t : texts) *t = ValidUtf8Text(*t);
  if (!StoreSave()) {
    if (appended) {
      s.snippets[row] = SnippetRecord();
      s.snippetCount--;
    } else {
      s.snippets[row] = old;
    }
    return ZString("");
  }
  return id;
}

bool StoreRemoveSnippet(const ZString& id) {
  StoreChange change;
  StoreState& s = change.state();
  if (!change.ok()) return false;
  if (!IsValidRecordId(id)) {
    StoreRefuse(StoreRefusal::kBadId);
    return false;
  }
  int row = FindSnippet(s, id);
  if (row < 0) {
    StoreRefuse(s.writable ? StoreRefusal::kNotFound : StoreRefusal::kReadOnly);
    return false;
  }
  SnippetRecord removed = s.snippets[row];
  for (int i = row; i + 1 < s.snippetCount; i++) s.snippets[i] = s.snippets[i + 1];
  s.snippetCount--;
  if (!StoreSave()) {
    // Undoes the shift from the top down, so no row is overwritten before it is copied. With 4
    // snippets and row 1 removed, the count is 3 here: row 2 goes to 3, row 1 to 2, then the
    // removed one returns to 1.
    for (int i = s.snippetCount; i > row; i--) s.snippets[i] = s.snippets[i - 1];
    s.snippets[row] = removed;
    s.snippetCount++;
    return false;
  }
  s.snippets[s.snippetCount] = SnippetRecord();
  return true;
}

int StoreHistoryCount() {
  ZMutexLock hold(StoreLock());
  return RefreshedStore().historyCount;
}

bool StoreHistoryAt(int index, HistoryRecord* out) {
  ZMutexLock hold(StoreLock());
  StoreState& s = LoadedStore();
  if (!out || index < 0 || index >= s.historyCount) return false;
  *out = s.history[index];
  return true;
}

// Redacts the whole texts before StoreAddRedactedHistory cuts them to their caps, and does so
// before that call takes the store's locks.
bool StoreAddHistory(const HistoryRecord& record, const ZString& secret) {
  HistoryRecord redacted = record;
  RedactedExecution texts;
  RedactExecution(record.statement, record.status, record.summary, secret, kHistoryStatementBytes, &texts);
  redacted.statement = texts.statement;
  redacted.status = texts.status;
  redacted.summary = texts.summary;
  return StoreAddRedactedHistory(redacted, secret);
}

bool StoreAddRedactedHistory(const HistoryRecord& record, const ZString& secret) {
  StoreChange change;
  StoreState& s = change.state();
  if (!change.ok() || !s.writable) return false;
  HistoryRecord entry = record;
  entry.statement = Capped(record.statement, kHistoryStatementCap);
  entry.status = Capped(record.status, kHistoryStatusCap);
  entry.summary = Capped(record.summary, kHistorySummaryCap);
  // StoreAddHistory redacts only the statement, status and summary, so the name and action are
  // masked here for both entry points.
  entry.connName = MaskSecretText(record.connName, secret);
  entry.action = MaskSecretText(record.action, secret);
  // The three capped texts are absent because Capped already yields valid UTF-8, as hex if need
  // be.
  ZString* texts[] = {&entry.connId, &entry.connName, &entry.typeKey, &entry.action};
  for (ZString* t : texts) *t = ValidUtf8Text(*t);
  if (entry.id.IsEmpty() || !IsValidUtf8(entry.id.Data(), static_cast<uint32_t>(entry.id.Length()))) {
    entry.id = NewRecordId("h");
  }
  if (entry.timestampSec <= 0) entry.timestampSec = SystemUnixSeconds();
  // The last row to fill: the first free one, or in a full table the final one, whose oldest entry
  // is overwritten by the shift.
  const int last = s.historyCount < kStoreTableRows ? s.historyCount : kStoreTableRows - 1;
  for (int i = last; i > 0; i--) s.history[i] = s.history[i - 1];
  s.history[0] = entry;
  if (s.historyCount < kStoreTableRows) s.historyCount++;
  // A failed save keeps the entry in memory for the next successful save.
  return StoreSave();
}

bool StoreClearHistory() {
  StoreChange change;
  StoreState& s = change.state();
  if (!change.ok() || !s.writable) return false;
  // Blanks the rows while historyCount still tells how many are in use, so their strings are not
  // kept.
  for (int i = 0; i < s.historyCount; i++) s.history[i] = HistoryRecord();
  s.historyCount = 0;
  return StoreSave();
}
