// The store's process-wide state, shared by the files that implement it.
// Everything here is guarded by StoreLock().
#pragma once

#include <cstdint>

#include "TKDB/Store/ConnectionStore.h"
#include "ZClasses/Json/JsonDoc.h"
#include "ZClasses/System/ZMutex.h"

struct StoreState {
  ConnectionRecord connections[kStoreTableRows];
  // Beside each connection, the tag of the file that holds its secret
  // (ConnectionSecrets.h): moved, saved and restored with its row.
  zulvar::ZString secretTags[kStoreTableRows];
  int connectionCount = 0;
  SnippetRecord snippets[kStoreTableRows];
  int snippetCount = 0;
  HistoryRecord history[kStoreTableRows];
  int historyCount = 0;
  zulvar::JsonDoc doc;
  bool loaded = false;
  bool writable = false;
  // The configuration folder's lock file, held while a change runs (nested
  // changes count up), and the fingerprint of the store file's bytes as last
  // loaded or written.
  int folderLock = -1;
  int folderLockDepth = 0;
  uint64_t fileMark = 0;
};

zulvar::ZMutex& StoreLock();
// Records why the change running on this thread is refused.
void StoreRefuse(StoreRefusal why);
// The state, loaded on first use; call with the lock held.
StoreState& LoadedStore();
// The state as the file holds it now: re-read when another instance changed
// the file since it was loaded or written. Call with the lock held.
StoreState& RefreshedStore();

// Held by every operation that changes the store or a secret file: the
// process-wide lock, then the exclusive lock of the configuration folder
// (every instance on the folder takes it), with the tables re-read when the
// file changed since this process loaded or wrote it. So a change applies to
// what another instance saved last, and nothing it acknowledged is lost.
// A nested change shares the outer one. ok() is false when the folder lock
// could not be had in time (another instance hangs holding it): the change
// then fails.
class StoreChange {
 public:
  StoreChange();
  ~StoreChange();
  StoreChange(const StoreChange&) = delete;
  StoreChange& operator=(const StoreChange&) = delete;
  StoreState& state() { return *state_; }
  bool ok() const { return ok_; }

 private:
  zulvar::ZMutexLock hold_;
  StoreState* state_;
  bool ok_;
};
// The application folder "TKDB", created (0700) when missing.
zulvar::ZString StoreAppFolder();
