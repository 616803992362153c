// The store's process-wide state, shared by the files that implement it.
// Everything here is guarded by StoreLock().
#pragma once

#include "TKDB/Store/ConnectionStore.h"
#include "ZClasses/Json/JsonDoc.h"
#include "ZClasses/System/ZMutex.h"

struct StoreState {
  ConnectionRecord connections[kStoreTableRows];
  int connectionCount = 0;
  SnippetRecord snippets[kStoreTableRows];
  int snippetCount = 0;
  HistoryRecord history[kStoreTableRows];
  int historyCount = 0;
  zulvar::JsonDoc doc;
  bool loaded = false;
  bool writable = false;
};

zulvar::ZMutex& StoreLock();
// The state, loaded on first use; call with the lock held.
StoreState& LoadedStore();
// The application folder "TKDB", created (0700) when missing.
zulvar::ZString StoreAppFolder();
