#include <cstdint>
#include <cstring>

#include "TKDB/Store/StoreState.h"
#include "TKDB/Text/AppText.h"
#include "ZClasses/Json/JsonEscaped.h"
#include "ZClasses/Core/ZFnv1a.h"
#include "TKDB/Store/ConnectionSecrets.h"
#include "TKDB/Store/CredentialCheck.h"
#include "TKDB/Store/Redact.h"
#include "ZClasses/Platform/ZPlatformFile.h"
#include "ZClasses/Platform/ZPlatformRandom.h"
#include "ZClasses/Platform/ZPlatformTime.h"
#include "ZClasses/System/ZDirWalker.h"
#include "ZClasses/System/ZFile.h"
#include "ZClasses/System/ZFolders.h"
#include "ZClasses/System/ZPath.h"
#include "ZClasses/Text/ZStdLib.h"

using namespace zulvar;

namespace {

ZMutex g_lock;
StoreState* g_state = nullptr;
// The last StoreSave was refused because the file would pass the read limit.
bool g_lastSaveTooLarge = false;
// Why the calling thread's last change was refused.
thread_local StoreRefusal t_refusal = StoreRefusal::kNone;

constexpr char kStoreFileName[] = "connections.json";
// WriteFileAtomic's temporary files beside the store file.
constexpr char kStoreTempPrefix[] = "connections.json.tmp-";

// The document's member names, in the order a fresh file writes them.
const char* const kConnArrays[] = {"ids", "names", "dbTypes", "hosts", "ports", "users", "targets", "extras"};
// Which secret file each connection uses. A file written before the member
// existed lacks it: its connections keep the old file names.
constexpr char kSecretTagArray[] = "secretTags";
const char* const kSnippetArrays[] = {"snippetIds",        "snippetTitles",   "snippetTypes",
                                      "snippetActions",    "snippetStatements", "snippetPayloads"};
const char* const kHistoryTextArrays[] = {"historyIds",      "historyConnIds",    "historyConnNames",
                                          "historyTypes",    "historyActions",    "historyStatements",
                                          "historyStatuses", "historySummaries"};

// A stored number as a 64-bit integer: the fraction is dropped and values no
// 64-bit integer holds saturate (casting them is undefined; a hand-edited file
// may hold 1e300). 32-bit fields then keep the low 32 bits of this.
int64_t StoredInteger(double d) {
  if (d != d) return 0;
  if (d >= 9223372036854775807.0) return INT64_MAX;
  if (d <= -9223372036854775808.0) return INT64_MIN;
  return static_cast<int64_t>(d);
}

void LoadConnections(StoreState& s) {
  ZString* cols[8];
  int counts[8];
  double* ports = new double[kStoreTableRows];
  int rows = kStoreTableRows;
  for (int c = 0; c < 8; c++) {
    cols[c] = new ZString[kStoreTableRows];
    counts[c] = (c == 4) ? s.doc.GetNumberArray(kConnArrays[c], ports, kStoreTableRows)
                         : s.doc.GetStringArray(kConnArrays[c], cols[c], kStoreTableRows);
    if (counts[c] < rows) rows = counts[c];
  }
  ZString* tags = new ZString[kStoreTableRows];
  const int tagCount = s.doc.GetStringArray(kSecretTagArray, tags, kStoreTableRows);
  for (int i = 0; i < rows; i++) {
    if (!IsValidRecordId(cols[0][i])) continue;
    s.secretTags[s.connectionCount] = (i < tagCount && IsValidSecretTag(tags[i])) ? tags[i] : ZString("");
    ConnectionRecord& r = s.connections[s.connectionCount++];
    r.id = cols[0][i];
    r.name = cols[1][i];
    r.typeKey = cols[2][i];
    r.host = cols[3][i];
    r.port = static_cast<int32_t>(StoredInteger(ports[i]));
    r.username = cols[5][i];
    r.target = cols[6][i];
    r.extra = cols[7][i];
  }
  for (ZString* c : cols) delete[] c;
  delete[] tags;
  delete[] ports;
}

void LoadSnippets(StoreState& s) {
  ZString* cols[6];
  int rows = kStoreTableRows;
  for (int c = 0; c < 6; c++) {
    cols[c] = new ZString[kStoreTableRows];
    int n = s.doc.GetStringArray(kSnippetArrays[c], cols[c], kStoreTableRows);
    if (n < rows) rows = n;
  }
  for (int i = 0; i < rows; i++) {
    if (!IsValidRecordId(cols[0][i])) continue;
    SnippetRecord& r = s.snippets[s.snippetCount++];
    r.id = cols[0][i];
    r.title = cols[1][i];
    r.typeKey = cols[2][i];
    r.action = cols[3][i];
    r.statement = cols[4][i];
    r.payload = cols[5][i];
  }
  for (ZString* c : cols) delete[] c;
}

void LoadHistory(StoreState& s) {
  ZString* cols[8];
  int rows = kStoreTableRows;
  for (int c = 0; c < 8; c++) {
    cols[c] = new ZString[kStoreTableRows];
    int n = s.doc.GetStringArray(kHistoryTextArrays[c], cols[c], kStoreTableRows);
    if (n < rows) rows = n;
  }
  double* rowCounts = new double[kStoreTableRows]();  // a missing array reads as zeros
  double* durations = new double[kStoreTableRows];
  double* stamps = new double[kStoreTableRows];
  s.doc.GetNumberArray("historyRowCounts", rowCounts, kStoreTableRows);
  int n = s.doc.GetNumberArray("historyDurations", durations, kStoreTableRows);
  if (n < rows) rows = n;
  n = s.doc.GetNumberArray("historyTimestamps", stamps, kStoreTableRows);
  if (n < rows) rows = n;
  for (int i = 0; i < rows; i++) {
    if (cols[0][i].IsEmpty()) continue;
    HistoryRecord& r = s.history[s.historyCount++];
    r.id = cols[0][i];
    r.connId = cols[1][i];
    r.connName = cols[2][i];
    r.typeKey = cols[3][i];
    r.action = cols[4][i];
    r.statement = cols[5][i];
    r.status = cols[6][i];
    r.summary = cols[7][i];
    r.rowCount = static_cast<int32_t>(StoredInteger(rowCounts[i]));
    r.durationMs = StoredInteger(durations[i]);
    r.timestampSec = StoredInteger(stamps[i]);
  }
  for (ZString* c : cols) delete[] c;
  delete[] rowCounts;
  delete[] durations;
  delete[] stamps;
}

// Copies the tables into the document, in the member order of a fresh file.
void TablesToDocument(StoreState& s) {
  ZString* col = new ZString[kStoreTableRows];
  double* num = new double[kStoreTableRows];
  const int nc = s.connectionCount;
  for (int c = 0; c < 8; c++) {
    if (c == 4) {
      for (int i = 0; i < nc; i++) num[i] = s.connections[i].port;
      s.doc.SetNumberArray(kConnArrays[c], num, nc);
      continue;
    }
    for (int i = 0; i < nc; i++) {
      const ConnectionRecord& r = s.connections[i];
      const ZString* f[8] = {&r.id, &r.name, &r.typeKey, &r.host, nullptr, &r.username, &r.target, &r.extra};
      col[i] = *f[c];
    }
    s.doc.SetStringArray(kConnArrays[c], col, nc);
  }
  s.doc.SetStringArray(kSecretTagArray, s.secretTags, nc);
  const int ns = s.snippetCount;
  for (int c = 0; c < 6; c++) {
    for (int i = 0; i < ns; i++) {
      const SnippetRecord& r = s.snippets[i];
      const ZString* f[6] = {&r.id, &r.title, &r.typeKey, &r.action, &r.statement, &r.payload};
      col[i] = *f[c];
    }
    s.doc.SetStringArray(kSnippetArrays[c], col, ns);
  }
  const int nh = s.historyCount;
  for (int c = 0; c < 8; c++) {
    for (int i = 0; i < nh; i++) {
      const HistoryRecord& r = s.history[i];
      const ZString* f[8] = {&r.id,     &r.connId,    &r.connName, &r.typeKey,
                             &r.action, &r.statement, &r.status,   &r.summary};
      col[i] = *f[c];
    }
    s.doc.SetStringArray(kHistoryTextArrays[c], col, nh);
  }
  for (int i = 0; i < nh; i++) num[i] = s.history[i].rowCount;
  s.doc.SetNumberArray("historyRowCounts", num, nh);
  for (int i = 0; i < nh; i++) num[i] = static_cast<double>(s.history[i].durationMs);
  s.doc.SetNumberArray("historyDurations", num, nh);
  for (int i = 0; i < nh; i++) num[i] = static_cast<double>(s.history[i].timestampSec);
  s.doc.SetNumberArray("historyTimestamps", num, nh);
  delete[] col;
  delete[] num;
}

// Roughly what one history row adds to the file: its escaped texts, their
// quotes and separators, and its three numbers.
int64_t HistoryRowSize(const HistoryRecord& r) {
  const ZString* texts[] = {&r.id,     &r.connId,    &r.connName, &r.typeKey,
                            &r.action, &r.statement, &r.status,   &r.summary};
  int64_t n = 3 * 21;
  for (const ZString* t : texts) n += zulvar::JsonEscapedCStr(t->Data()).Length() + 3;
  return n;
}

// The record with every text valid UTF-8 (the id is checked, not repaired).
ConnectionRecord ValidTextRecord(const ConnectionRecord& r) {
  ConnectionRecord v = r;
  ZString* texts[] = {&v.name, &v.typeKey, &v.host, &v.username, &v.target, &v.extra};
  for (ZString* t : texts) *t = ValidUtf8Text(*t);
  return v;
}

// How long a store access waits for another instance's change to finish.
constexpr int kFolderLockWaitMs = 10000;
int g_folderLockWaitMs = kFolderLockWaitMs;
// The store request open on this thread (StoreRequestScope): its depth, and
// whether one of its waits for the folder lock already ran out.
thread_local int t_requestDepth = 0;
thread_local bool t_requestGaveUp = false;

// The store file's bytes as a fingerprint: 0 for a missing or empty file.
uint64_t FileFingerprint(const ZString& path) {
  ZByteArray bytes = ReadWholeFile(path);
  if (bytes.Size() == 0) return 0;
  return (static_cast<uint64_t>(Fnv1a32(bytes.Data(), bytes.Size())) << 32) ^ static_cast<uint32_t>(bytes.Size());
}

void AdoptSecretFiles(StoreState& s);

// Empties the tables and loads them from the file as it is now; call with
// the folder lock held, so the file cannot change between the read and the
// fingerprint.
void ReadFile(StoreState& s) {
  for (int i = 0; i < kStoreTableRows; i++) {
    s.connections[i] = ConnectionRecord();
    s.secretTags[i] = ZString();
    s.snippets[i] = SnippetRecord();
    s.history[i] = HistoryRecord();
  }
  s.connectionCount = s.snippetCount = s.historyCount = 0;
  ZString path = StoreFilePath();
  s.doc.SetPath(path);
  bool ok = s.doc.Load();
  s.writable = ok || !PathExists(path.Data());
  s.fileMark = FileFingerprint(path);
  if (!ok) return;
  LoadConnections(s);
  AdoptSecretFiles(s);
  LoadSnippets(s);
  LoadHistory(s);
}

// kNone when the folder lock is held; else why not: the folder cannot be
// made (or its lock file opened), or another instance kept the lock past the
// wait. Within one store request the wait runs at most once: after it ran
// out, the request's later accesses only try the lock, so a request that
// reads N rows behind a stalled instance waits once, not N times.
StoreRefusal LockFolder(StoreState& s) {
  if (s.folderLockDepth > 0) {
    s.folderLockDepth++;
    return StoreRefusal::kNone;
  }
  const ZString folder = StoreAppFolder();
  if (!IsDirectoryPath(folder.Data())) return StoreRefusal::kNoFolder;
  ZString path = PathJoin(folder, "connections.lock");
  int h = OpenFilePath(path.Data(), kOpenReadWrite | kOpenCreate);
  if (h < 0) return StoreRefusal::kNoFolder;
  const bool waitedBefore = t_requestDepth > 0 && t_requestGaveUp;
  if (!LockFileHandleWithin(h, waitedBefore ? 0 : g_folderLockWaitMs)) {
    CloseFileHandle(h);
    if (t_requestDepth > 0) t_requestGaveUp = true;
    return StoreRefusal::kBusy;
  }
  s.folderLock = h;
  s.folderLockDepth = 1;
  return StoreRefusal::kNone;
}

void UnlockFolder(StoreState& s) {
  if (s.folderLockDepth <= 0 || --s.folderLockDepth > 0) return;
  UnlockFileHandle(s.folderLock);
  CloseFileHandle(s.folderLock);
  s.folderLock = -1;
}

// Re-reads the file when its bytes are no longer those last loaded or
// written. Call with the folder lock held.
void SyncWithFile(StoreState& s) {
  if (FileFingerprint(StoreFilePath()) != s.fileMark) ReadFile(s);
}

bool CollectStoreTemp(const ZDirEntry* e, void* user) {
  if (e->isDirectory || std::strncmp(e->name, kStoreTempPrefix, sizeof kStoreTempPrefix - 1) != 0) return true;
  ZString* paths = static_cast<ZString*>(user);
  for (int i = 0; i < 8; i++) {
    if (paths[i].IsEmpty()) {
      paths[i] = ZString(e->fullPath);
      return true;
    }
  }
  return false;
}

bool SecretFileNamed(const StoreState& s, const ZString& fileName) {
  for (int i = 0; i < s.connectionCount; i++) {
    if (StringEquals(SecretFileName(s.connections[i].id, s.secretTags[i]), fileName)) return true;
  }
  return false;
}

int FindConnectionRow(const StoreState& s, const ZString& id) {
  for (int i = 0; i < s.connectionCount; i++) {
    if (StringEquals(s.connections[i].id, id)) return i;
  }
  return -1;
}

bool IsStoredId(const ZString& id, void* user) {
  return FindConnectionRow(*static_cast<const StoreState*>(user), id) >= 0;
}

// Whether the row names a secret file ("" or a tag, not "no secret") that
// is not there.
bool NamedSecretMissing(const StoreState& s, int row) {
  if (StringEquals(s.secretTags[row], ZString(kNoSecretTag))) return false;
  ZString path = SecretFileIn(StoreAppFolder(), s.connections[row].id, s.secretTags[row]);
  return path.IsEmpty() || !PathExists(path.Data());
}

// A row whose named secret file is missing takes the newest file of its id
// that reads. That is the case of a store rewritten by a build that kept no
// tags: it names "<id>.sec", which this build never wrote, while the
// connection's secret is in a tagged file.
void AdoptSecretFiles(StoreState& s) {
  const ZString folder = StoreAppFolder();
  for (int i = 0; i < s.connectionCount; i++) {
    if (!NamedSecretMissing(s, i)) continue;
    ZString tags[8];
    const int n = ListSecretTags(folder, s.connections[i].id, IsStoredId, &s, tags, 8);
    for (int k = 0; k < n; k++) {
      ZString secret = ReadSecretFile(folder, s.connections[i].id, tags[k]);
      const bool reads = !secret.IsEmpty();
      secret.Wipe();
      if (reads) {
        s.secretTags[i] = tags[k];
        break;
      }
    }
  }
}

// The sweep's view of which secret files a stored connection can still own:
// the file its row names, and, while that file is missing, every file of its
// id (adoption found none that reads now; the files are kept, not guessed
// away). A row that says "no secret", or names a file that is there, owns
// nothing else: another file of its id is what a stopped save left.
struct SecretOwners {
  const StoreState* s;
  bool namedMissing[kStoreTableRows];
};

bool SecretFileOwned(const ZString& fileName, void* user) {
  const SecretOwners* o = static_cast<const SecretOwners*>(user);
  if (SecretFileNamed(*o->s, fileName)) return true;
  for (int i = 0; i < o->s->connectionCount; i++) {
    if (o->namedMissing[i] && IsSecretFileOf(fileName.Data(), o->s->connections[i].id, nullptr)) return true;
  }
  return false;
}

// A tag for a new secret of id whose file name no stored connection uses
// (an id may itself look like "<other id>.<tag>").
ZString UnusedSecretTag(const StoreState& s, const ZString& id) {
  for (int attempt = 0; attempt < 8; attempt++) {
    ZString tag = NewSecretTag();
    if (tag.IsEmpty()) return tag;
    if (!SecretFileNamed(s, SecretFileName(id, tag))) return tag;
  }
  return ZString("");
}

// The largest secret a protected secret file keeps.
constexpr int kMaxSecretBytes = 65536;

// What a process killed during a save leaves behind: the store's temporary
// files and the secrets' (a ".sec.tmp", a ".sec" written for a connection
// whose save never landed or replaced by one that did), and the secrets of
// removed connections. Call with the folder lock held, so no save of any
// instance is running; orphan secrets only when the tables are the file's (a
// store that could not be loaded knows no ids).
void RemoveLeftovers(StoreState& s) {
  const ZString folder = StoreAppFolder();
  for (int round = 0; round < 16; round++) {
    ZString paths[8];
    ZDirWalker walker;
    walker.SetMaxDepth(1);
    walker.Walk(folder.Data(), CollectStoreTemp, paths);
    if (paths[0].IsEmpty()) break;
    for (const ZString& p : paths) {
      if (!p.IsEmpty()) DeleteIfExists(p.Data());
    }
  }
  if (!s.writable) return;
  SecretOwners owners;
  owners.s = &s;
  for (int i = 0; i < s.connectionCount; i++) owners.namedMissing[i] = NamedSecretMissing(s, i);
  RemoveSecretLeftovers(folder, SecretFileOwned, &owners);
}

}  // namespace

ZMutex& StoreLock() { return g_lock; }

void StoreRefuse(StoreRefusal why) { t_refusal = why; }

StoreRefusal StoreLastRefusal() { return t_refusal; }

const char* StoreRefusalText(StoreRefusal why) {
  switch (why) {
    case StoreRefusal::kNone: return "";
    case StoreRefusal::kReadOnly: return "配置文件无法读取，已以只读方式打开";
    case StoreRefusal::kBusy: return "另一个实例正占用配置文件夹，请稍后再试";
    case StoreRefusal::kNoFolder: return "无法创建应用程序文件夹";
    case StoreRefusal::kNoName: return "未填写名称";
    case StoreRefusal::kNoType: return "未选择数据库类型";
    case StoreRefusal::kBadId: return "无效的 id";
    case StoreRefusal::kNotFound: return "未找到该记录";
    case StoreRefusal::kConnectionsFull: return "已达到 128 个连接的上限";
    case StoreRefusal::kSnippetsFull: return "已达到 128 个代码片段的上限";
    case StoreRefusal::kTooLarge: return "配置文件将超过 1 MiB 的上限";
    case StoreRefusal::kWriteFailed: return "无法写入配置文件";
    case StoreRefusal::kCredentialsInHost:
      return "主机字段中含有密码或令牌，请把它填写在密码栏（加密保存）";
    case StoreRefusal::kCredentialsInUser:
      return "用户名字段中含有密码或令牌，请把它填写在密码栏（加密保存）";
    case StoreRefusal::kCredentialsInTarget:
      return "目标字段中含有密码或令牌，请把它填写在密码栏（加密保存）";
    case StoreRefusal::kCredentialsInExtra:
      return "附加字段中含有密码或令牌，请把它填写在密码栏（加密保存）";
    case StoreRefusal::kSecretTooLarge: return "密码超过加密保存的上限 65536 字节";
    case StoreRefusal::kSecretHasNul: return "密码中含有 NUL 字符，无法加密保存";
    case StoreRefusal::kSecretWriteFailed: return "无法写入加密的密码文件";
  }
  return "";
}

StoreChange::StoreChange() : hold_(g_lock), state_(&LoadedStore()), ok_(false) {
  const StoreRefusal why = LockFolder(*state_);
  ok_ = why == StoreRefusal::kNone;
  if (state_->folderLockDepth == 1) t_refusal = StoreRefusal::kNone;  // an outer change starts afresh
  if (ok_) SyncWithFile(*state_);
  else t_refusal = why;
}

StoreRequestScope::StoreRequestScope(Wait wait) {
  if (t_requestDepth++ == 0) t_requestGaveUp = false;
  if (wait == kNoWait) t_requestGaveUp = true;
}

StoreRequestScope::~StoreRequestScope() { t_requestDepth--; }

void StoreSetFolderLockWaitMs(int ms) { g_folderLockWaitMs = ms > 0 ? ms : kFolderLockWaitMs; }

StoreChange::~StoreChange() {
  if (ok_) UnlockFolder(*state_);
}

StoreState& RefreshedStore() {
  StoreState& s = LoadedStore();
  if (LockFolder(s) == StoreRefusal::kNone) {
    SyncWithFile(s);
    UnlockFolder(s);
  }
  return s;
}

ZString StoreAppFolder() {
  ZString dir = PathJoin(AppDataDir(), "TKDB");
  EnsureDirectoryTree(dir.Data());
  return dir;
}

ZString StoreFilePath() { return PathJoin(StoreAppFolder(), kStoreFileName); }

StoreState& LoadedStore() {
  if (!g_state) g_state = new StoreState();
  StoreState& s = *g_state;
  if (s.loaded) return s;
  s.loaded = true;  // first, so a failing load is not retried
  const bool locked = LockFolder(s) == StoreRefusal::kNone;
  ReadFile(s);
  if (locked) {
    RemoveLeftovers(s);
    UnlockFolder(s);
  } else {
    // Without the folder lock the read may race another instance's save;
    // the next change re-reads under the lock anyway.
    s.fileMark = 0;
  }
  return s;
}

void StoreLoad() {
  ZMutexLock hold(g_lock);
  LoadedStore();
}

void StoreUnload() {
  ZMutexLock hold(g_lock);
  if (g_state && g_state->folderLock >= 0) CloseFileHandle(g_state->folderLock);
  delete g_state;
  g_state = nullptr;
}

bool StoreIsWritable() {
  ZMutexLock hold(g_lock);
  return LoadedStore().writable;
}

bool StoreSave() {
  StoreState& s = LoadedStore();
  g_lastSaveTooLarge = false;
  if (!s.writable) {
    t_refusal = StoreRefusal::kReadOnly;
    return false;
  }
  TablesToDocument(s);
  // The store reads at most kStoreFileLimit bytes back, so it never writes
  // more. When the connections and snippets alone are too large the change is
  // refused; otherwise the history, the only expendable part, loses its
  // oldest rows until the file fits.
  if (s.doc.Serialize().Length() >= kStoreFileLimit) {
    const int nh = s.historyCount;
    s.historyCount = 0;
    TablesToDocument(s);
    const bool fits = s.doc.Serialize().Length() < kStoreFileLimit;
    s.historyCount = nh;
    if (!fits) {
      g_lastSaveTooLarge = true;
      t_refusal = StoreRefusal::kTooLarge;
      return false;
    }
    TablesToDocument(s);
    int64_t excess;
    while ((excess = s.doc.Serialize().Length() - static_cast<int64_t>(kStoreFileLimit) + 1) > 0) {
      // Drop as many of the oldest rows as the excess needs, then measure again.
      while (excess > 0 && s.historyCount > 0) {
        excess -= HistoryRowSize(s.history[s.historyCount - 1]);
        s.history[--s.historyCount] = HistoryRecord();
      }
      TablesToDocument(s);
    }
  }
  if (!s.doc.Save(true)) {
    t_refusal = StoreRefusal::kWriteFailed;
    return false;
  }
  s.fileMark = FileFingerprint(s.doc.Path());
  if (s.folderLockDepth > 0) RemoveLeftovers(s);
  return true;
}

ZString NewRecordId(const char* prefix) {
  unsigned char r[4] = {0, 0, 0, 0};
  RandomBytes(r, 4);
  char buf[64];
  zulvar::snprintf(buf, sizeof buf, "%s%llu%02x%02x%02x%02x", prefix,
                   static_cast<unsigned long long>(SystemUnixSeconds()), r[0], r[1], r[2], r[3]);
  return ZString(buf);
}

int StoreConnectionCount() {
  ZMutexLock hold(g_lock);
  return RefreshedStore().connectionCount;
}

bool StoreConnectionAt(int index, ConnectionRecord* out) {
  ZMutexLock hold(g_lock);
  StoreState& s = LoadedStore();
  if (!out || index < 0 || index >= s.connectionCount) return false;
  *out = s.connections[index];
  return true;
}

bool StoreFindConnection(const ZString& id, ConnectionRecord* out) {
  ZMutexLock hold(g_lock);
  StoreState& s = RefreshedStore();
  if (id.IsEmpty() || !out) return false;
  for (int i = 0; i < s.connectionCount; i++) {
    if (StringEquals(s.connections[i].id, id)) {
      *out = s.connections[i];
      return true;
    }
  }
  return false;
}

ZString StoreSaveConnection(const ConnectionRecord& record, const ZString& secret, bool* secretStored,
                            bool clearSecret) {
  if (secretStored) *secretStored = true;
  StoreChange change;
  StoreState& s = change.state();
  auto fail = [&](StoreRefusal why) {
    if (why != StoreRefusal::kNone) t_refusal = why;
    if (secretStored) *secretStored = false;
    return ZString("");
  };
  if (!change.ok()) return fail(StoreRefusal::kNone);
  if (!s.writable) return fail(StoreRefusal::kReadOnly);
  if (record.name.IsEmpty()) return fail(StoreRefusal::kNoName);
  if (record.typeKey.IsEmpty()) return fail(StoreRefusal::kNoType);
  // The store file is plain JSON: a password or token typed into a text
  // field would be kept in clear. It belongs in the secret.
  switch (FindCredentialsInRecord(record)) {
    case CredentialFault::kNone: break;
    case CredentialFault::kHost: return fail(StoreRefusal::kCredentialsInHost);
    case CredentialFault::kUser: return fail(StoreRefusal::kCredentialsInUser);
    case CredentialFault::kTarget: return fail(StoreRefusal::kCredentialsInTarget);
    case CredentialFault::kExtra: return fail(StoreRefusal::kCredentialsInExtra);
  }
  const bool newSecret = !clearSecret && !secret.IsEmpty();
  if (newSecret && secret.Length() > kMaxSecretBytes) return fail(StoreRefusal::kSecretTooLarge);
  if (newSecret && ZStrLen(secret.Data()) != secret.Length()) return fail(StoreRefusal::kSecretHasNul);
  ZString id = record.id;
  if (id.IsEmpty()) id = NewRecordId("db");
  else if (!IsValidRecordId(id)) return fail(StoreRefusal::kBadId);

  int row = FindConnectionRow(s, id);
  ConnectionRecord old;
  ZString oldTag(kNoSecretTag);
  bool appended = false;
  if (row >= 0) {
    old = s.connections[row];
    oldTag = s.secretTags[row];
  } else {
    if (s.connectionCount >= kStoreTableRows) return fail(StoreRefusal::kConnectionsFull);
    row = s.connectionCount++;
    appended = true;
  }
  auto rollBack = [&]() {
    if (appended) {
      s.connections[row] = ConnectionRecord();
      s.secretTags[row] = ZString();
      s.connectionCount--;
    } else {
      s.connections[row] = old;
      s.secretTags[row] = oldTag;
    }
  };
  // A new secret goes to a file of a new tag; until the store file names
  // that tag, a start finds the old fields with the old secret and removes
  // the new file.
  ZString tag = clearSecret ? ZString(kNoSecretTag) : oldTag;
  if (newSecret) {
    tag = UnusedSecretTag(s, id);
    if (tag.IsEmpty() || !WriteSecretFile(StoreAppFolder(), id, tag, secret)) {
      if (!tag.IsEmpty()) DeleteSecretFile(StoreAppFolder(), id, tag);
      rollBack();
      return fail(StoreRefusal::kSecretWriteFailed);
    }
  }
  s.connections[row] = ValidTextRecord(record);
  s.connections[row].id = id;
  s.secretTags[row] = tag;
  if (!StoreSave()) {
    rollBack();
    if (newSecret) DeleteSecretFile(StoreAppFolder(), id, tag);
    return fail(StoreRefusal::kNone);
  }
  // The store file no longer names the old secret: it goes (a start would
  // remove it too).
  if (!StringEquals(tag, oldTag)) DeleteSecretFile(StoreAppFolder(), id, oldTag);
  if (secretStored) {
    ZString stored = ReadSecretFile(StoreAppFolder(), id, tag);
    *secretStored = !stored.IsEmpty();
    stored.Wipe();
  }
  return id;
}

bool StoreRemoveConnection(const ZString& id) {
  StoreChange change;
  StoreState& s = change.state();
  if (!change.ok()) return false;
  if (!IsValidRecordId(id)) {
    t_refusal = StoreRefusal::kBadId;
    return false;
  }
  const int row = FindConnectionRow(s, id);
  if (row < 0) {
    t_refusal = s.writable ? StoreRefusal::kNotFound : StoreRefusal::kReadOnly;
    return false;
  }
  ConnectionRecord removed = s.connections[row];
  ZString removedTag = s.secretTags[row];
  for (int i = row; i + 1 < s.connectionCount; i++) {
    s.connections[i] = s.connections[i + 1];
    s.secretTags[i] = s.secretTags[i + 1];
  }
  s.connectionCount--;
  if (!StoreSave()) {
    for (int i = s.connectionCount; i > row; i--) {
      s.connections[i] = s.connections[i - 1];
      s.secretTags[i] = s.secretTags[i - 1];
    }
    s.connections[row] = removed;
    s.secretTags[row] = removedTag;
    s.connectionCount++;
    return false;
  }
  DeleteSecretFile(StoreAppFolder(), id, removedTag);
  s.connections[s.connectionCount] = ConnectionRecord();
  s.secretTags[s.connectionCount] = ZString();
  return true;
}

ZString StoreGetLanguage() {
  ZMutexLock hold(g_lock);
  return RefreshedStore().doc.GetString("lang", "auto");
}

bool StoreSetLanguage(const char* lang) {
  StoreChange change;
  StoreState& s = change.state();
  if (!change.ok()) return false;
  if (!s.writable) {
    t_refusal = StoreRefusal::kReadOnly;
    return false;
  }
  ZString previous = s.doc.GetString("lang", "auto");
  s.doc.SetString("lang", ZString(lang ? lang : "auto"));
  if (StoreSave()) return true;
  // A failed save keeps the new value for the next one, except a value the
  // file can never hold: kept, it would make every later change fail.
  if (g_lastSaveTooLarge) s.doc.SetString("lang", previous);
  return false;
}

bool StoreResetAll() {
  StoreChange change;
  StoreState& s = change.state();
  if (!change.ok()) return false;
  const int nc = s.connectionCount, ns = s.snippetCount, nh = s.historyCount;
  s.connectionCount = s.snippetCount = s.historyCount = 0;
  if (!StoreSave()) {
    s.connectionCount = nc;
    s.snippetCount = ns;
    s.historyCount = nh;
    return false;
  }
  for (int i = 0; i < nc; i++) {
    DeleteSecretFile(StoreAppFolder(), s.connections[i].id, s.secretTags[i]);
  }
  for (int i = 0; i < kStoreTableRows; i++) {
    s.connections[i] = ConnectionRecord();
    s.secretTags[i] = ZString();
    s.snippets[i] = SnippetRecord();
    s.history[i] = HistoryRecord();
  }
  return true;
}

ZString SecretFilePath(const ZString& id) {
  ZMutexLock hold(g_lock);
  StoreState& s = RefreshedStore();
  const int row = FindConnectionRow(s, id);
  return row < 0 ? ZString("") : SecretFileIn(StoreAppFolder(), id, s.secretTags[row]);
}

ZString ReadConnectionSecret(const ZString& id) {
  ZMutexLock hold(g_lock);
  StoreState& s = RefreshedStore();
  const int row = FindConnectionRow(s, id);
  if (row < 0) return ZString("");
  return ReadSecretFile(StoreAppFolder(), id, s.secretTags[row]);
}

bool HasConnectionSecret(const ZString& id) {
  ZString secret = ReadConnectionSecret(id);
  bool has = !secret.IsEmpty();
  secret.Wipe();
  return has;
}

bool DeleteConnectionSecret(const ZString& id) {
  if (!IsValidRecordId(id)) return false;
  StoreChange change;
  StoreState& s = change.state();
  if (!change.ok()) return false;
  const int row = FindConnectionRow(s, id);
  if (row < 0 || StringEquals(s.secretTags[row], ZString(kNoSecretTag))) return true;
  // The store file stops naming the secret first; the file goes after.
  ZString tag = s.secretTags[row];
  s.secretTags[row] = kNoSecretTag;
  if (!StoreSave()) {
    s.secretTags[row] = tag;
    return false;
  }
  DeleteSecretFile(StoreAppFolder(), id, tag);
  return true;
}
