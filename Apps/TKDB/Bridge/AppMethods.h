// The application's bridge methods: identity and links ("app.*"), language
// ("i18n.*"), and the registry, connections, snippets, history, demo
// databases and the three engine operations ("db.*"). Engine operations run
// on worker threads and answer from there: two for calls that reach a
// server, one of its own for the local engines (SQLite files, the key-value
// store), so a local call never waits behind a server that is slow to answer.
#pragma once

#include "TKDB/Bridge/RequestArgs.h"
#include "TKDB/Store/ConnectionStore.h"
#include "ZulvarUI/UIWeb/ZWebView.h"
#include "ZulvarUI/UIWeb/ZWindowHost.h"

// The application's window host adds opening a URL to the shell's interface.
class AppHost : public zulvar::ZWindowHost {
 public:
  virtual void OpenUrl(const char* url) {}
};

// Remembers the host, loads the store, installs the dictionary and the stored
// language; with a shell, starts the worker pool and registers the window
// methods (with the update check as "app.checkUpdate") and the
// application's 18 methods.
void RegisterAppMethods(zulvar::ZWebView* shell, AppHost* host);

// The connection an engine request names: the stored connection of "connId"
// (or "id"), then the fields the arguments carry ("name", "typeKey"/"dbType",
// "host", "port", "username"/"user", "target"/"database", "extra"). The id
// itself never comes from the arguments. False when "port" is present and not a
// whole number from 0 to 65535 (the call is refused; null or missing keeps
// the stored port).
bool ResolveConnection(const char* args, ConnectionRecord* out);
bool ResolveConnection(const RequestArgs& args, ConnectionRecord* out);

// Waits up to waitMs for queued and running engine tasks to end. When they
// did, stops and frees the workers. Otherwise releases the tasks that never
// started (the page hears they were dropped; their secrets are wiped) and
// returns at once, leaving the workers still inside a call to end with the
// process: a server that keeps a call open must not keep the program from
// exiting.
constexpr int kStopWorkersWaitMs = 10000;
void StopWorkerPool(int waitMs = kStopWorkersWaitMs);

// The version the page and the update check report.
extern const char kAppVersion[];
