// The connection store: saved connections, snippets, execution history and
// the interface language, kept in three fixed tables of 128 rows and
// persisted as one JSON document, "connections.json" in the application
// folder, rewritten whole and atomically after every change. Each
// connection's password lives beside it in a protected file of its own,
// never in the document.
//
// Every operation is process-wide, takes the store's recursive lock, loads
// the store on first use and returns copies. When the file exists but cannot
// be loaded the store is read-only and empty for the rest of the process, so
// a damaged file is never overwritten.
#pragma once

#include <cstdint>

#include "ZClasses/Core/ZString.h"

struct ConnectionRecord {
  zulvar::ZString id;
  zulvar::ZString name;
  zulvar::ZString typeKey;
  zulvar::ZString host;
  int32_t port = 0;
  zulvar::ZString username;
  zulvar::ZString target;
  zulvar::ZString extra;
};

struct SnippetRecord {
  zulvar::ZString id;
  zulvar::ZString title;
  zulvar::ZString typeKey;
  zulvar::ZString action;
  zulvar::ZString statement;
  zulvar::ZString payload;
};

struct HistoryRecord {
  zulvar::ZString id;
  zulvar::ZString connId;
  zulvar::ZString connName;
  zulvar::ZString typeKey;
  zulvar::ZString action;
  zulvar::ZString statement;  // redacted before it is stored
  zulvar::ZString status;
  zulvar::ZString summary;
  int32_t rowCount = 0;
  int64_t durationMs = 0;
  int64_t timestampSec = 0;
};

constexpr int kStoreTableRows = 128;
// The store never writes a file larger than it is willing to read back.
constexpr int kStoreFileLimit = 0x100000;

void StoreLoad();
// With the lock held: copies the tables into the document and saves it.
bool StoreSave();
zulvar::ZString StoreFilePath();
bool StoreIsWritable();
// Not empty, not "." or "..", at most 128 bytes, no byte below 0x20, no '/',
// ':' or '\\': an id stays usable as a file name.
bool IsValidRecordId(const char* id);
// The same rule over all the bytes of a text: a NUL inside it (a "\u0000" in
// a request or in the file) is a byte below 0x20 too, which the text form
// would never see.
bool IsValidRecordId(const zulvar::ZString& id);
// "db", "sn" or "h", the Unix time in decimal and 8 hex digits of random bytes.
zulvar::ZString NewRecordId(const char* prefix);

int StoreConnectionCount();
bool StoreConnectionAt(int index, ConnectionRecord* out);
bool StoreFindConnection(const zulvar::ZString& id, ConnectionRecord* out);
// The saved id, "" on failure. The secret is written after the store file
// was saved; *secretStored tells whether a secret is now stored.
zulvar::ZString StoreSaveConnection(const ConnectionRecord& record, const zulvar::ZString& secret,
                                    bool* secretStored);
bool StoreRemoveConnection(const zulvar::ZString& id);
zulvar::ZString StoreGetLanguage();
bool StoreSetLanguage(const char* lang);
bool StoreResetAll();

int StoreSnippetCount();
bool StoreSnippetAt(int index, SnippetRecord* out);
zulvar::ZString StoreSaveSnippet(const SnippetRecord& record);
bool StoreRemoveSnippet(const zulvar::ZString& id);

int StoreHistoryCount();
bool StoreHistoryAt(int index, HistoryRecord* out);
bool StoreAddHistory(const HistoryRecord& record);
bool StoreClearHistory();

// Protected secrets of connections: "secrets/<id>.sec" in the application
// folder. Every failure reads as "no secret".
zulvar::ZString SecretFilePath(const zulvar::ZString& id);
zulvar::ZString ReadConnectionSecret(const zulvar::ZString& id);
bool HasConnectionSecret(const zulvar::ZString& id);
bool DeleteConnectionSecret(const zulvar::ZString& id);

// Forgets everything loaded, so the next operation loads the store again from
// the application folder as it is then (the self-test switches the folder to
// its sandbox and back; tests start each case from a fresh folder).
void StoreUnload();
