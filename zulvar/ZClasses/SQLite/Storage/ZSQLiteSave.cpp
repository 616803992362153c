// Flattening the image and saving it over the database file.
#include <cstring>

#include "ZClasses/Core/ZAlloc.h"
#include "ZClasses/SQLite/Storage/ZSQLite.h"
#include "ZClasses/SQLite/Storage/ZSqlCheckedFiles.h"
#include "ZClasses/SQLite/Storage/ZSqlConnection.h"
#include "ZClasses/SQLite/Storage/ZSqlFormat.h"
#include "ZClasses/SQLite/Storage/ZSqlJournal.h"
#include "ZClasses/SQLite/Storage/ZSqlLazyFile.h"

namespace zulvar {

namespace {

const uint8_t* StatePage(void* context, int32_t page) {
  return static_cast<const ZSQLite*>(context)->GetPage(page, nullptr);
}

// Visits once, in ascending order, each page of the two ascending lists
// pages[0, a) (this statement's edits) and pages[a, a + b) (the edits saved
// earlier) that is at most pageCount; stops, false, as soon as visit says
// false.
template <typename Visit>
bool EachEditedPage(const int32_t* pages, int32_t a, int32_t b, int32_t pageCount, Visit visit) {
  int32_t i = 0, j = a;
  while (i < a || j < a + b) {
    int32_t page;
    if (j >= a + b || (i < a && pages[i] <= pages[j])) {
      page = pages[i++];
      if (j < a + b && pages[j] == page) j++;
    } else {
      page = pages[j++];
    }
    if (page <= pageCount && !visit(page)) return false;
  }
  return true;
}

}  // namespace

bool ZSQLite::SaveEdits(const char* path) {
  // The pages that may differ: those edited now or at the last save.
  int32_t total = edits.Count() + savedEdits.Count();
  int32_t* pages = static_cast<int32_t*>(ZAlloc(sizeof(int32_t) * static_cast<size_t>(total > 0 ? total : 1)));
  int32_t* changed = static_cast<int32_t*>(ZAlloc(sizeof(int32_t) * static_cast<size_t>(total > 0 ? total : 1)));
  if (pages == nullptr || changed == nullptr) {
    ZFree(pages);
    ZFree(changed);
    lastError = "out of memory";
    return false;
  }
  // A WAL database stays one (the edits keep the file's header bytes, but
  // say so where they are written).
  const uint8_t* head = GetPage(1, nullptr);
  if (head != nullptr &&
      (head[kSqlOffWriteVersion] != savedJournalMode || head[kSqlOffReadVersion] != savedJournalMode)) {
    ZByteArray copy(head, pageSize);
    if (copy.Size() == pageSize) {
      copy.MutableData()[kSqlOffWriteVersion] = savedJournalMode;
      copy.MutableData()[kSqlOffReadVersion] = savedJournalMode;
      edits.Put(1, copy);
    }
  }
  int32_t a = edits.Pages(pages, total);
  int32_t b = savedEdits.Pages(pages + a, total - a);
  // Both lists are ascending: merge them into `changed`, keeping the pages
  // whose bytes differ from what the file holds.
  int32_t n = 0;
  const bool read = EachEditedPage(pages, a, b, pageCount, [&](int32_t page) {
    const uint8_t* now = GetPage(page, nullptr);
    const uint8_t* was = SavedPage(page);
    if (now == nullptr) return true;
    if (was == nullptr && ReadFailed()) return false;
    if (was == nullptr || memcmp(now, was, static_cast<size_t>(pageSize)) != 0) changed[n++] = page;
    return true;
  });
  if (!read) {
    ZFree(changed);
    ZFree(pages);
    lastError = ReadError();
    return false;
  }
  bool ok = true;
  if (n > 0 || fileSeenSize != static_cast<int64_t>(StoredPagesAfterSave()) * pageSize) {
    ZSqlJournaledSave save;
    save.path = path;
    save.pageSize = pageSize;
    save.keepPages = StoredPagesAfterSave();
    save.pageOf = StatePage;
    save.pageContext = this;
    save.pageTotal = pageCount;
    save.changedPages = changed;
    save.changedCount = n;
    save.held = conn_ != nullptr ? &conn_->FileLock() : nullptr;
    save.checkStamp = true;
    save.stampSize = fileSeenSize;
    save.stampCounter = fileSeenCounter;
    save.busyWaitMs = busyWaitMs;
    ok = save.Run();
    if (!ok) lastError = save.error;
  }
  if (ok) NoteEditsSaved(changed, n);
  ZFree(changed);
  ZFree(pages);
  return ok;
}

bool ZSQLite::SaveTo(const char* path) {
  lastError = ZString();
  if (path == nullptr || path[0] == 0) return false;
  bool samePath = openedPath.Length() > 0 && strcmp(openedPath.Data(), path) == 0;
  if (!samePath || conn_ == nullptr) {
    bool ok = SaveImage(path, samePath);
    // A state built in memory stands for the file it wrote from now on.
    if (ok && conn_ == nullptr) NoteMatchesFile();
    if (!ok && samePath) DropUnsavedAfterFailedSave();
    return ok;
  }
  bool ok = SaveOwnFile();
  // Put back before the locks go: page 1 of the mark, when only the file
  // holds it, is read under them.
  if (!ok) DropUnsavedAfterFailedSave();
  EndLocksUnlessHeld();
  return ok;
}

void ZSQLite::DropUnsavedAfterFailedSave() {
  if (inTransaction || savepointCount > 0 || !Unsaved()) return;
  const ZSqlStateMark& mark = FileMark();
  if (!mark.usable || !MatchesFile(mark)) return;
  // The mark is a copy: putting it back retakes fileMark_ itself.
  const ZSqlStateMark back = mark;
  if (RestoreState(back)) NoteMatchesFile();
}

bool ZSQLite::SaveOwnFile() {
  // The file this state was read from, under its locks: the write lock
  // (taken at the change's start, or now), and the file as it was read,
  // or the save is refused rather than throwing another program's commit
  // away.
  if (changeSerial == readSerial_) return true;
  if (!(TakeWriteLock(false) && (conn_->WalMode() ? SaveToWal() : SaveImage(openedPath.Data(), true)))) return false;
  conn_->Remember();
  NoteMatchesFile();
  // The engine's own edits keep every page in one tree or the freelist:
  // the file it wrote passes the checks the image passed.
  ZFileChangeStamp stamp;
  if (pagesChecked && damagedPage == 0 && walPageCount == 0 && conn_->UnwrittenSinceRemembered(&stamp))
    SqlNoteCheckedFile(stamp, fileSeenCounter);
  return true;
}

bool ZSQLite::SaveForCommit() {
  if (conn_ == nullptr || openedPath.IsEmpty() || changeSerial == readSerial_) return true;
  lastError = ZString();
  if (!SaveOwnFile()) {
    // The file is as it was (a refused or failed save leaves it so): the
    // changes, marks and locks stay for a retry or a ROLLBACK.
    if (lastError.IsEmpty()) lastError = "the database file could not be written";
    lastError.AppendCStr("; the transaction is still open: COMMIT again, or ROLLBACK");
    return false;
  }
  // The commit is in the log: a long log is copied into the file as far as
  // other readers allow, as after a change outside a transaction.
  if (conn_->WalMode()) conn_->Wal().Checkpoint(pageSize);
  return true;
}

namespace {

struct FlatPages {
  const uint8_t* base;
  int32_t pageSize;
};

const uint8_t* FlatPage(void* context, int32_t page) {
  const FlatPages* f = static_cast<const FlatPages*>(context);
  return f->base + static_cast<int64_t>(page - 1) * f->pageSize;
}

}  // namespace

bool ZSQLite::SaveWalEdits() {
  // Only edited pages can differ from the snapshot: they are compared with
  // the snapshot's copies (read through the cache) and the differing ones
  // go into the log, the file's pages never all in memory at once.
  int32_t oldPages = lazy->Pages();
  const uint32_t commitPages = static_cast<uint32_t>(StoredPagesAfterSave());
  const uint8_t* head = GetPage(1, nullptr);
  if (head == nullptr) {
    lastError = lazy->failed ? lazy->error : ZString("no database to save");
    return false;
  }
  // A WAL database stays one, and page 1 names the new size.
  if (head[kSqlOffWriteVersion] != savedJournalMode || head[kSqlOffReadVersion] != savedJournalMode ||
      Get32(head + kSqlOffPageCount) != static_cast<uint32_t>(pageCount)) {
    ZByteArray copy(head, pageSize);
    if (copy.Size() != pageSize) {
      lastError = "out of memory";
      return false;
    }
    copy.MutableData()[kSqlOffWriteVersion] = savedJournalMode;
    copy.MutableData()[kSqlOffReadVersion] = savedJournalMode;
    Put32(copy.MutableData() + kSqlOffPageCount, static_cast<uint32_t>(pageCount));
    edits.Put(1, copy);
  }
  int32_t total = edits.Count() + savedEdits.Count();
  ZByteArray list(static_cast<int>(sizeof(int32_t)) * (2 * total + 1), false);
  if (list.Size() != static_cast<int>(sizeof(int32_t)) * (2 * total + 1)) {
    lastError = "out of memory";
    return false;
  }
  int32_t* pages = reinterpret_cast<int32_t*>(list.MutableData());
  int32_t* changed = pages + total;
  int32_t a = edits.Pages(pages, total);
  int32_t b = savedEdits.Pages(pages + a, total - a);
  int32_t count = 0, grown = 0;
  const bool read = EachEditedPage(pages, a, b, pageCount, [&](int32_t page) {
    const uint8_t* now = GetPage(page, nullptr);
    if (now == nullptr) return true;
    if (page > oldPages) {
      grown++;
      changed[count++] = page;
      return true;
    }
    SyncLazyLock();
    const uint8_t* was = lazy->Page(page, fileSeenSize, fileSeenCounter, busyWaitMs);
    if (was == nullptr) {
      lastError = lazy->failed ? lazy->error : ZString("the database file could not be read");
      return false;
    }
    if (memcmp(now, was, static_cast<size_t>(pageSize)) != 0) changed[count++] = page;
    return true;
  });
  if (!read) return false;
  // Every new page must be an edited one; anything else is a whole image.
  if (pageCount > oldPages && grown != pageCount - oldPages) {
    lastError = "the database's new pages are not all known; the file was not changed";
    return false;
  }
  if (count == 0 && static_cast<uint32_t>(oldPages) == commitPages) return true;
  if (count == 0) changed[count++] = 1;
  if (!conn_->Wal().Commit(StatePage, this, changed, count, commitPages, pageSize, &lastError)) return false;
  // The log now holds these pages as the snapshot's newest copies, the
  // commit's last frames (frame 1 on when the log started over: every
  // older frame had been copied into the file).
  uint32_t after = conn_->Wal().MaxFrame();
  uint32_t first = after >= static_cast<uint32_t>(count) ? after - static_cast<uint32_t>(count) + 1 : 1;
  if (!lazy->NoteCommit(changed, count, first, static_cast<int32_t>(commitPages))) {
    // Committed, but our map of the log is short: no page is read from
    // this snapshot again (the file must be opened anew).
    lazy->failed = true;
    lazy->error = "out of memory";
  }
  edits.Clear();
  savedEdits.Clear();
  if (!inTransaction && savepointCount == 0) conn_->Wal().Checkpoint(pageSize);
  return true;
}

bool ZSQLite::SaveToWal() {
  if (ImageIsLazy() && savedImage.Data() == lazy->Buffer().Data()) return SaveWalEdits();
  // A whole image over a file read as needed: the snapshot it is compared
  // with is read whole too, its log's frames in place.
  if (!CompleteLazy()) return false;
  ZByteArray bytes;
  if (!SerializeImage(bytes)) {
    lastError = "no database to save";
    return false;
  }
  uint8_t* head = bytes.MutableData();
  head[kSqlOffWriteVersion] = savedJournalMode;
  head[kSqlOffReadVersion] = savedJournalMode;
  // The pages that differ from the snapshot read; a shrunken file still
  // needs one frame to carry its new size.
  ZByteArray list(static_cast<int>(sizeof(int32_t)) * pageCount, false);
  if (list.Size() != static_cast<int>(sizeof(int32_t)) * pageCount) {
    lastError = "out of memory";
    return false;
  }
  int32_t* pages = reinterpret_cast<int32_t*>(list.MutableData());
  int32_t count = 0;
  int32_t oldPages = savedImage.Size() / pageSize;
  // The commit records the file's size: pages past the database's end
  // stay in the file as they are.
  const int32_t commitPages = StoredPagesAfterSave();
  for (int32_t n = 1; n <= pageCount; n++) {
    const uint8_t* now = bytes.Data() + static_cast<int64_t>(n - 1) * pageSize;
    if (n > oldPages ||
        memcmp(now, savedImage.Data() + static_cast<int64_t>(n - 1) * pageSize, static_cast<size_t>(pageSize)) != 0)
      pages[count++] = n;
  }
  if (count == 0 && (oldPages == pageCount || oldPages == commitPages)) return true;
  if (count == 0) pages[count++] = 1;
  FlatPages flat{bytes.Data(), pageSize};
  if (!conn_->Wal().Commit(FlatPage, &flat, pages, count, static_cast<uint32_t>(commitPages), pageSize, &lastError))
    return false;
  // Outside a transaction the snapshot is no longer needed, and a long log
  // is copied into the file as far as other readers allow.
  if (!inTransaction && savepointCount == 0) conn_->Wal().Checkpoint(pageSize);
  savedImage = bytes;
  savedEdits.Clear();
  image = bytes;
  edits.Clear();
  walData = ZByteArray();
  walPageCount = 0;
  return true;
}

bool ZSQLite::SaveImage(const char* path, bool samePath) {
  // Edits over the image that was read (or last saved): only the edited
  // pages can differ, and only they are compared and written.
  if (open && samePath && !walSeen && walPageCount == 0 && image.Data() == savedImage.Data() &&
      (edits.Count() > 0 || savedEdits.Count() > 0) &&
      static_cast<int64_t>(StoredPagesAfterSave()) * pageSize >= fileSeenSize)
    return SaveEdits(path);
  // The very bytes read from the file: nothing to write. (Flattening them
  // would put a fresh page count into the header of, say, a truncated file.)
  if (samePath && !walSeen && image.Data() == savedImage.Data() && walPageCount == 0 && edits.Count() == 0 &&
      savedEdits.Count() == 0)
    return true;
  // The saved image is compared byte for byte below: all of it is read.
  if (!CompleteLazy()) return false;
  ZByteArray bytes;
  if (!SerializeImage(bytes)) {
    lastError = "no database to save";
    return false;
  }
  // A WAL database stays one: the rebuild writes rollback-journal header
  // versions, and sqlite3 would otherwise drop the file out of WAL mode.
  uint8_t* head = bytes.MutableData();
  head[kSqlOffWriteVersion] = savedJournalMode;
  head[kSqlOffReadVersion] = savedJournalMode;
  // Nothing changed since the file was read or saved: nothing to write (a
  // read or a failed statement must not touch the file).
  if (samePath && !walSeen && savedEdits.Count() == 0 && bytes.Size() == savedImage.Size() &&
      memcmp(bytes.Data(), savedImage.Data(), static_cast<size_t>(bytes.Size())) == 0)
    return true;
  ZSqlJournaledSave save;
  save.path = path;
  save.image = &bytes;
  save.pageSize = pageSize;
  save.keepPages = samePath ? StoredPagesAfterSave() : 0;
  // With edits saved over savedImage, the file is no longer savedImage:
  // compare with the file itself.
  save.reference = samePath && savedEdits.Count() == 0 ? &savedImage : nullptr;
  save.held = samePath && conn_ != nullptr ? &conn_->FileLock() : nullptr;
  save.checkStamp = samePath;
  save.stampSize = fileSeenSize;
  save.stampCounter = fileSeenCounter;
  save.walSize = samePath ? walSeenSize : 0;
  save.walHash = samePath ? walSeenHash : 0;
  save.busyWaitMs = busyWaitMs;
  if (!samePath) {
    // Another file: its log, if any, was never read, so it refuses.
    save.walHash = 0;
  }
  if (!save.Run()) {
    lastError = save.error;
    return false;
  }
  openedPath = ZString(path);
  savedImage = bytes;
  savedEdits.Clear();
  // The state the file held before is gone from it; the caller marks the
  // new one when it stands for this file.
  ForgetFileMark();
  // The file was rewritten whole: its cache, and any mark still standing
  // for it, are stale (such a mark now fails to restore rather than read
  // the new file's pages as the old).
  delete lazy;
  lazy = nullptr;
  // The flat bytes are what the state holds: edits and the log's overlay
  // fold into them, so the next row change saves by its edits again.
  image = bytes;
  edits.Clear();
  walData = ZByteArray();
  walPageCount = 0;
  fileSeenSize = static_cast<int64_t>(save.keepPages > pageCount ? save.keepPages : pageCount) * pageSize;
  if (!samePath) storedPastEnd_ = 0;
  fileSeenCounter = Get32(bytes.Data() + kSqlOffChangeCounter);
  walSeen = false;
  walSeenSize = 0;
  walSeenHash = 0;
  return true;
}

}  // namespace zulvar
