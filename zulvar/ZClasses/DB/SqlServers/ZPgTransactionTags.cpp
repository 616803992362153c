#include "ZClasses/DB/SqlServers/ZPgTransactionTags.h"

#include "ZClasses/DB/SqlServers/ZPostgresWire.h"

namespace zulvar {

namespace {

bool StartsWith(const ZString& tag, const char* word) {
  const int n = static_cast<int>(ZStrLen(word));
  return tag.Length() >= n && ZString(tag.Data(), n).Compare(word) == 0;
}

}  // namespace

void PgTransactionTags::Start(const ZString& sql) {
  sql_ = sql;
  scan_ = 0;
  uncommitted_.Clear();
  committed_.Clear();
  EndTransaction();
  unpaired_ = false;
  countsShared_ = false;
}

void PgTransactionTags::Note(const ZString& tag) {
  const bool rollback = StartsWith(tag, "ROLLBACK");
  const bool savepoint = StartsWith(tag, "SAVEPOINT");
  const bool release = StartsWith(tag, "RELEASE");
  PgSavepointStep step = PgSavepointStep::kNone;
  ZString name;
  if (rollback || savepoint || release) step = PgNextSavepointStep(sql_.Data(), sql_.Length(), &scan_, &name);
  const bool paired = (rollback && (step == PgSavepointStep::kRollback || step == PgSavepointStep::kRollbackTo)) ||
                      (savepoint && step == PgSavepointStep::kSavepoint) ||
                      (release && step == PgSavepointStep::kRelease);
  if ((rollback || savepoint || release) && !paired) {
    unpaired_ = true;
    countsShared_ = true;
  }
  // A ROLLBACK TO SAVEPOINT keeps the transaction and what ran in it before
  // the savepoint, which a later COMMIT keeps: its tag joins the others, so
  // the list says that part of them was undone, never that none ran.
  if (rollback && step == PgSavepointStep::kRollbackTo) {
    uncommitted_.Add(tag);
    RollBackToSavepoint(name);
    countsShared_ = true;  // the undone statements' rows stay counted
    return;
  }
  // COMMIT (and ROLLBACK, which is also what COMMIT of a failed block says)
  // ends a transaction: what came before it is settled either way.
  if (StartsWith(tag, "COMMIT") || rollback || StartsWith(tag, "PREPARE TRANSACTION")) {
    // Only a COMMIT keeps them (also in the text's implicit block, where
    // the server warns that no transaction is in progress but commits).
    // "COMMIT PREPARED" settles another transaction, named by the text.
    if (StartsWith(tag, "COMMIT")) {
      committed_.AddAll(uncommitted_);
      committed_.Add(tag);
    }
    if (uncommitted_.count > 0) countsShared_ = true;
    uncommitted_.Clear();
    EndTransaction();
    return;
  }
  // Opening a block changes nothing the server could undo.
  if (StartsWith(tag, "BEGIN") || StartsWith(tag, "START TRANSACTION")) return;
  uncommitted_.Add(tag.IsEmpty() ? ZString("OK") : tag);
  if (savepoint && paired) {
    OpenSavepoint(name);
  } else if (release && paired) {
    ReleaseSavepoint(name);
  } else if (PgTagCountsChange(tag.Data(), tag.Length()) && !savepointsLost_) {
    if (depth_ == 0) {
      wrote_ = true;
    } else {
      savepoints_[depth_ - 1].wrote = true;
    }
  }
}

bool PgTransactionTags::UncommittedWrite() const {
  if (unpaired_) return false;
  if (wrote_) return true;
  for (int i = 0; i < depth_ && !savepointsLost_; ++i) {
    if (savepoints_[i].wrote) return true;
  }
  return false;
}

void PgTransactionTags::EndTransaction() {
  for (int i = 0; i < depth_; ++i) savepoints_[i] = Savepoint();
  depth_ = 0;
  wrote_ = false;
  savepointsLost_ = false;
}

void PgTransactionTags::OpenSavepoint(const ZString& name) {
  if (savepointsLost_) return;
  if (depth_ == kMaxSavepoints) {
    savepointsLost_ = true;
    return;
  }
  savepoints_[depth_].name = name;
  savepoints_[depth_].wrote = false;
  ++depth_;
}

int PgTransactionTags::FindSavepoint(const ZString& name) {
  if (savepointsLost_) return -1;
  // The newest of that name is the one meant; one of unknown name newer
  // than it may be that one.
  for (int i = depth_ - 1; i >= 0 && !name.IsEmpty(); --i) {
    const ZString& held = savepoints_[i].name;
    if (held.IsEmpty()) break;
    if (held.Length() == name.Length() && held.Compare(name.Data()) == 0) return i;
  }
  savepointsLost_ = true;
  return -1;
}

void PgTransactionTags::ReleaseSavepoint(const ZString& name) {
  const int at = FindSavepoint(name);
  if (at < 0) return;
  // Its writes, and those of the savepoints after it, now belong to what
  // was in force before it.
  bool wrote = false;
  for (int i = at; i < depth_; ++i) {
    wrote = wrote || savepoints_[i].wrote;
    savepoints_[i] = Savepoint();
  }
  depth_ = at;
  if (at == 0) {
    wrote_ = wrote_ || wrote;
  } else {
    savepoints_[at - 1].wrote = savepoints_[at - 1].wrote || wrote;
  }
}

void PgTransactionTags::RollBackToSavepoint(const ZString& name) {
  const int at = FindSavepoint(name);
  if (at < 0) return;
  // Everything since it is undone; the savepoint itself stays in force.
  for (int i = at + 1; i < depth_; ++i) savepoints_[i] = Savepoint();
  depth_ = at + 1;
  savepoints_[at].wrote = false;
}

void PgTransactionTags::TagList::Add(const ZString& tag) {
  if (count < kMaxNamedTags) named[count] = tag;
  ++count;
}

void PgTransactionTags::TagList::AddAll(const TagList& more) {
  for (uint32_t i = 0; i < more.count && i < kMaxNamedTags; ++i) Add(more.named[i]);
  if (more.count > kMaxNamedTags) count += more.count - kMaxNamedTags;
}

ZString PgTransactionTags::TagList::Joined() const {
  ZString text("");
  for (uint32_t i = 0; i < count && i < kMaxNamedTags; ++i) {
    if (i > 0) text.AppendCStr(", ");
    text.Append(named[i]);
  }
  return text;
}

void PgTransactionTags::TagList::Clear() {
  for (ZString& tag : named) tag = ZString();
  count = 0;
}

}  // namespace zulvar
