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

#include "TKDB/Store/ConnectionSecrets.h"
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
// "db", "sn" or "h", the Unix time in decimal and 8 hex digits of random bytes.
zulvar::ZString NewRecordId(const char* prefix);

// Why the calling thread's last refused change was refused (kNone when it
// was not refused, or for a reason of its own the store cannot name), and the
// text the page is shown for it.
enum class StoreRefusal {
  kNone,
  kReadOnly,           // the store file exists but could not be loaded
  kBusy,               // another instance holds the folder lock too long
  kNoFolder,           // the application folder cannot be made
  kNoName,
  kNoType,
  kBadId,
  kNotFound,
  kConnectionsFull,    // 128 connections
  kSnippetsFull,       // 128 snippets
  kTooLarge,           // the file would pass the size the store reads back
  kWriteFailed,
  // A password or token in one of the text fields, named by the field.
  kCredentialsInHost,
  kCredentialsInUser,
  kCredentialsInTarget,
  kCredentialsInExtra,
  kSecretTooLarge,     // more than the protected file keeps
  kSecretHasNul,       // a NUL byte: the secret would be kept cut short
  kSecretWriteFailed,  // the protected file could not be written
};
StoreRefusal StoreLastRefusal();

// One request's accesses to the store (a bridge call, an engine task), open
// on the calling thread for its life (scopes nest): while another instance
// holds the folder lock, the request waits for it once; after that wait ran
// out, its later accesses only try the lock (reads then answer from the
// tables as loaded, changes are refused as busy).
class StoreRequestScope {
 public:
  // kNoWait: the scope's accesses only try the lock, as after a wait that
  // ran out (start-up, which must answer the page before any wait). Opened
  // inside another scope it ends that scope's waits too.
  enum Wait { kWaitOnce, kNoWait };
  explicit StoreRequestScope(Wait wait = kWaitOnce);
  ~StoreRequestScope();
  StoreRequestScope(const StoreRequestScope&) = delete;
  StoreRequestScope& operator=(const StoreRequestScope&) = delete;
};
// How long one wait for the folder lock lasts (0 or less: the default, 10 s).
// For tests that stall the lock.
void StoreSetFolderLockWaitMs(int ms);
const char* StoreRefusalText(StoreRefusal why);

int StoreConnectionCount();
bool StoreConnectionAt(int index, ConnectionRecord* out);
bool StoreFindConnection(const zulvar::ZString& id, ConnectionRecord* out);
// The saved id, "" on failure. All or nothing, whenever the process is
// stopped: a new secret goes to a file of its own (a new tag) before the
// store file names it, and the old file is removed after, so the store file
// always names the secret that belongs to the fields it holds; a start
// removes the file a stopped save left unnamed. An empty secret keeps the
// stored one; clearSecret drops it. *secretStored tells whether a secret is
// now stored. Refused: a secret the protected file cannot keep (too large,
// a NUL byte) or that could not be written, and a host, user name, target
// or extra that holds credentials (a URL's user:password@, an Authorization
// header, password=...), which the store file would keep in clear; the
// refusal names the field (CredentialCheck.h).
zulvar::ZString StoreSaveConnection(const ConnectionRecord& record, const zulvar::ZString& secret,
                                    bool* secretStored, bool clearSecret = false);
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
// What a history entry keeps of its statement, in bytes (cut on a
// character boundary).
constexpr int kHistoryStatementBytes = 4096;
// The entry's texts are redacted (RedactExecution), the connection's own
// secret masked wherever it stands in them, before they are stored.
bool StoreAddHistory(const HistoryRecord& record, const zulvar::ZString& secret = zulvar::ZString());
// The same for an entry whose statement, status and summary went through
// RedactExecution already (with kHistoryStatementBytes): the execute engine
// redacts once for the page and the history.
bool StoreAddRedactedHistory(const HistoryRecord& record, const zulvar::ZString& secret);
bool StoreClearHistory();

// Protected secrets of connections (ConnectionSecrets.h below the store),
// under the store's locks. Only a stored connection has a secret; every
// failure reads as "no secret". A start or a save removes what an
// interrupted save left: the store's temporary files, the secrets' and
// every secret file no stored connection names.
// The file that holds the stored connection's secret ("" when it has none).
zulvar::ZString SecretFilePath(const zulvar::ZString& id);
zulvar::ZString ReadConnectionSecret(const zulvar::ZString& id);
bool HasConnectionSecret(const zulvar::ZString& id);
bool DeleteConnectionSecret(const zulvar::ZString& id);

// Forgets everything loaded, so the next operation loads the store again from
// the application folder as it is then (the self-test switches the folder to
// its sandbox and back; tests start each case from a fresh folder).
void StoreUnload();
