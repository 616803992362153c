// PgTransactionTags: what the command tags of one simple-query text say of
// its transactions, fed each statement's CommandComplete tag in the order
// the server sent them. No I/O: the text itself tells the tags the server
// cannot (which ROLLBACK is a ROLLBACK TO SAVEPOINT, which savepoint a
// statement names; PgNextSavepointStep).
//
// Every statement that completed after the text's last COMMIT, ROLLBACK or
// PREPARE TRANSACTION is uncommitted: a text that then fails, or is left in
// an open transaction, has them undone by the server. Of those, the ones
// whose tag counts rows they changed (PgTagCountsChange) are the writes the
// tags prove, unless a ROLLBACK TO SAVEPOINT of the text undid them first.
//
// Typical use, one text:
//   tags.Start(sql);
//   for each CommandComplete: tags.Note(tag);
//   tags.UncommittedWrite(), tags.UncommittedTags(), ...
#pragma once

#include <cstdint>

#include "ZClasses/Core/ZString.h"

namespace zulvar {

class PgTransactionTags {
 public:
  static constexpr uint32_t kMaxNamedTags = 4;
  // Savepoints followed at once; a text that holds more is not followed
  // past them (UncommittedWrite then names only what came before any).
  static constexpr int kMaxSavepoints = 64;

  // Forgets the last text's tags; sql is the text whose tags come next.
  void Start(const ZString& sql);
  // One statement's command tag ("" reads as "OK").
  void Note(const ZString& tag);

  // The tags after the last COMMIT or ROLLBACK (a ROLLBACK TO SAVEPOINT
  // ends no transaction: it is one of them), joined by ", " (at most
  // kMaxNamedTags; the count counts all).
  ZString UncommittedTags() const { return uncommitted_.Joined(); }
  uint32_t UncommittedCount() const { return uncommitted_.count; }
  // The tags a COMMIT settled, that COMMIT's own among them.
  ZString CommittedTags() const { return committed_.Joined(); }
  uint32_t CommittedCount() const { return committed_.count; }

  // An uncommitted statement's tag counts rows it changed, and no ROLLBACK
  // TO of the text can have undone it: the server's own word that the
  // transaction holds a write. False says nothing either way (a function's
  // write, DDL, or a ROLLBACK TO whose savepoint the text does not show).
  bool UncommittedWrite() const;
  // The text ended a transaction that ran statements, or rolled back to a
  // savepoint: the session's row counts (pg_stat_xact_*, kept until the
  // session goes idle) hold that part's rows beside the open one's.
  bool CountsShared() const { return countsShared_; }

 private:
  // Command tags in order: the first kMaxNamedTags kept, all counted.
  struct TagList {
    ZString named[kMaxNamedTags];
    uint32_t count = 0;
    void Add(const ZString& tag);
    void AddAll(const TagList& more);
    ZString Joined() const;
    void Clear();
  };
  // A savepoint in force: its name ("" when the text does not show it) and
  // whether a statement since wrote (rows its tag counts), its own released
  // savepoints' writes merged in.
  struct Savepoint {
    ZString name;
    bool wrote = false;
  };

  void EndTransaction();
  void OpenSavepoint(const ZString& name);
  void ReleaseSavepoint(const ZString& name);
  void RollBackToSavepoint(const ZString& name);
  // The savepoint in force that a name means, -1 (and lost track) when
  // none or one whose name is not known may be the one.
  int FindSavepoint(const ZString& name);

  ZString sql_;
  int scan_ = 0;  // where the text's next SAVEPOINT, RELEASE or ROLLBACK is looked for
  TagList uncommitted_;
  TagList committed_;
  // Invariant: writes go to the newest savepoint in force, or to the
  // transaction itself (wrote_) when none is; no ROLLBACK TO reaches back
  // past a savepoint, so wrote_ stands until the transaction ends.
  bool wrote_ = false;
  Savepoint savepoints_[kMaxSavepoints];
  int depth_ = 0;
  // Which savepoints are in force is no longer known: writes since, and
  // those of the savepoints then in force, are not claimed.
  bool savepointsLost_ = false;
  // A tag the text did not pair with a statement of its kind: the text is
  // not split as the server split it, and no write is claimed.
  bool unpaired_ = false;
  bool countsShared_ = false;
};

}  // namespace zulvar
