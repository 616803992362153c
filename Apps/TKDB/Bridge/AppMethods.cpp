#include "TKDB/Bridge/AppMethods.h"

#include <cstring>
#include <new>

#include "TKDB/Bridge/RequestArgs.h"
#include "TKDB/Bridge/UpdateCheck.h"
#include "TKDB/Engine/EngineRequest.h"
#include "TKDB/Engine/Engines.h"
#include "TKDB/Registry/DbRegistry.h"
#include "TKDB/Store/ConnectionStore.h"
#include "TKDB/Store/Redact.h"
#include "TKDB/Text/AppDictionary.h"
#include "ZClasses/Json/JsonEscaped.h"
#include "ZClasses/Text/ZI18n.h"
#include "ZClasses/Json/ZJson.h"
#include "ZClasses/Platform/ZPlatformTime.h"
#include "ZClasses/System/ZCondVar.h"
#include "ZClasses/System/ZMutex.h"
#include "ZClasses/System/ZThreadPool.h"

using namespace zulvar;

const char kAppVersion[] = "1.0.8";

namespace {

constexpr int kWorkerCount = 2;
constexpr uint32_t kStatusCap = 256;
constexpr uint32_t kSummaryCap = 4096;
// A port argument is a whole number from 0 (the type's default) to 65535;
// anything else names no port and is refused, never read as one it did not
// name (cut to 16 bits, truncated, or a negative taken as the default).
constexpr int64_t kMaxPort = 65535;
constexpr char kBadPortText[] = "端口必须在 1 到 65535 之间（0 表示默认端口）";

AppHost* g_host = nullptr;
ZThreadPool* g_pool = nullptr;

// Appends "key":"escaped text" (with a leading comma unless first); the
// page always gets valid UTF-8.
void AddText(ZString& out, const char* key, const char* text, bool first = false) {
  if (!first) out.AppendChar(',');
  out.AppendChar('"');
  out.AppendCStr(key);
  out.AppendCStr("\":\"");
  JsonEscapeOptions options;
  options.repairUtf8 = true;
  out.Append(JsonEscapedCStr(text, options));
  out.AppendChar('"');
}

void AddRaw(ZString& out, const char* key, const char* raw, bool first = false) {
  if (!first) out.AppendChar(',');
  out.AppendChar('"');
  out.AppendCStr(key);
  out.AppendCStr("\":");
  out.AppendCStr(raw);
}

void AddInt(ZString& out, const char* key, int64_t v) { AddRaw(out, key, Int64ToString(v).Data()); }

void AddBool(ZString& out, const char* key, bool v, bool first = false) {
  AddRaw(out, key, v ? "true" : "false", first);
}

void Reply(ZWebReply* reply, const ZString& json) {
  reply->SendResult(json.Data());
  reply->Release();
}

void ReplyError(ZWebReply* reply, const char* code, const char* message) {
  reply->SendError(code, message);
  reply->Release();
}

// A refused store change: the method's message, then why the store refused.
void ReplyStoreError(ZWebReply* reply, const char* code, const char* message) {
  const char* why = StoreRefusalText(StoreLastRefusal());
  if (!*why) {
    ReplyError(reply, code, message);
    return;
  }
  ZString text(message);
  text.AppendCStr(": ");
  text.AppendCStr(why);
  ReplyError(reply, code, text.Data());
}

// An array reply over a store table: the count is taken once, each row is
// fetched by index under the store lock, and a row that can no longer be
// fetched (removed meanwhile) is skipped; commas go only between rows.
template <typename Record>
ZString ListReply(int (*count)(), bool (*at)(int, Record*), void (*emit)(ZString&, const Record&)) {
  ZString out("[");
  const int n = count();
  bool first = true;
  for (int i = 0; i < n; i++) {
    Record r;
    if (!at(i, &r)) continue;
    if (!first) out.AppendChar(',');
    first = false;
    out.AppendChar('{');
    emit(out, r);
    out.AppendChar('}');
  }
  out.AppendChar(']');
  return out;
}

// ---- app.* and i18n.*

void OnAppInfo(const char*, ZWebReply* reply, void*) {
  ZString out("{");
  AddText(out, "name", I18nTranslate("塔维数据库"), true);
  AddText(out, "version", kAppVersion);
  AddText(out, "configPath", StoreFilePath().Data());
  AddInt(out, "categoryCount", DbCategoryCount());
  AddInt(out, "typeCount", DbTypeCount());
  out.AppendChar('}');
  Reply(reply, out);
}

void OnOpenUrl(const char* args, ZWebReply* reply, void*) {
  RequestArgs a(args);
  ZString url = a.String("url");
  if (std::strncmp(url.Data(), "https://", 8) != 0 && std::strncmp(url.Data(), "http://", 7) != 0) {
    ReplyError(reply, "ESCHEME", "只允许 http/https");
    return;
  }
  if (g_host) g_host->OpenUrl(url.Data());
  Reply(reply, ZString("{}"));
}

void OnI18nBundle(const char*, ZWebReply* reply, void*) { Reply(reply, I18nBundleJson()); }

void OnI18nSetLang(const char* args, ZWebReply* reply, void*) {
  RequestArgs a(args);
  ZString lang = a.String("lang");
  if (lang.IsEmpty()) lang = "auto";
  if (!StoreSetLanguage(lang.Data())) {
    ReplyStoreError(reply, "ESTORE", "无法保存语言设置");
    return;
  }
  I18nSetLanguage(I18nParseLanguage(lang.Data()));
  Reply(reply, I18nBundleJson());
}

// ---- registry

void OnCategories(const char*, ZWebReply* reply, void*) {
  ZString out("[");
  for (int i = 0; i < DbCategoryCount(); i++) {
    const DbCategory* c = DbCategoryAt(i);
    if (i) out.AppendChar(',');
    out.AppendChar('{');
    AddText(out, "key", c->key, true);
    AddText(out, "name", c->name);
    AddText(out, "nameEn", c->nameEn);
    AddText(out, "desc", c->desc);
    out.AppendChar('}');
  }
  out.AppendChar(']');
  Reply(reply, out);
}

void OnTypes(const char*, ZWebReply* reply, void*) {
  ZString out("[");
  for (int i = 0; i < DbTypeCount(); i++) {
    const DbType* t = DbTypeAt(i);
    if (i) out.AppendChar(',');
    out.AppendChar('{');
    AddText(out, "key", t->key, true);
    AddText(out, "name", t->name);
    AddText(out, "categoryKey", t->categoryKey);
    AddText(out, "zulvarClass", t->engineClass);
    AddText(out, "defaultHost", DbTypeDefaultHost(*t));
    AddInt(out, "defaultPort", t->defaultPort);
    AddText(out, "protocol", t->protocol);
    AddText(out, "authMode", t->authMode);
    AddText(out, "targetLabel", t->targetLabel);
    AddText(out, "defaultTarget", t->defaultTarget);
    AddText(out, "extraLabel", t->extraLabel);
    AddText(out, "defaultExtra", t->defaultExtra);
    AddText(out, "actionsCsv", t->actionsCsv);
    AddText(out, "defaultAction", t->defaultAction);
    AddText(out, "sampleStatement", t->sampleStatement);
    AddText(out, "samplePayload", t->samplePayload);
    out.AppendChar('}');
  }
  out.AppendChar(']');
  Reply(reply, out);
}

// ---- connections

void EmitConnectionRecord(ZString& out, const ConnectionRecord& c) {
  AddText(out, "id", c.id.Data(), true);
  AddText(out, "name", c.name.Data());
  AddText(out, "typeKey", c.typeKey.Data());
  AddText(out, "host", c.host.Data());
  AddInt(out, "port", c.port);
  AddText(out, "username", c.username.Data());
  AddText(out, "target", c.target.Data());
  AddText(out, "extra", c.extra.Data());
  AddBool(out, "hasSecret", HasConnectionSecret(c.id));
}

void OnConnections(const char*, ZWebReply* reply, void*) {
  Reply(reply, ListReply(StoreConnectionCount, StoreConnectionAt, EmitConnectionRecord));
}

void OnConnSave(const char* args, ZWebReply* reply, void*) {
  RequestArgs a(args);
  ConnectionRecord r;
  r.id = a.String("id");
  r.name = a.String("name");
  r.typeKey = a.String("typeKey");
  if (r.typeKey.IsEmpty()) r.typeKey = a.String("dbType");
  r.host = a.String("host");
  int64_t port = 0;
  const bool portOk = a.WholeNumber("port", 0, kMaxPort, &port) != RequestArgs::Whole::kInvalid;
  r.username = a.String("username");
  if (r.username.IsEmpty()) r.username = a.String("user");
  r.target = a.String("target");
  r.extra = a.String("extra");
  ZString secret = a.String("secret");
  const bool clearSecret = a.Bool("clearSecret", false);

  if (!portOk) {
    secret.Wipe();
    ReplyError(reply, "ECONN", kBadPortText);
    return;
  }
  r.port = static_cast<int32_t>(port);
  if (r.name.IsEmpty() || r.typeKey.IsEmpty()) {
    secret.Wipe();
    ReplyError(reply, "ECONN", "请填写连接名称并选择数据库类型");
    return;
  }
  const DbType* type = FindDbType(r.typeKey.Data());
  if (!type) {
    secret.Wipe();
    ReplyError(reply, "ETYPE", "未知的数据库类型");
    return;
  }
  if (r.port <= 0 && type->defaultPort != 0) r.port = type->defaultPort;
  if (r.host.IsEmpty()) r.host = DbTypeDefaultHost(*type);
  if (r.target.IsEmpty() && *type->defaultTarget) r.target = type->defaultTarget;
  if (r.extra.IsEmpty() && *type->defaultExtra) r.extra = type->defaultExtra;
  // An update without a new secret keeps the stored one; "clearSecret"
  // drops it in the same save, so no stop in between pairs the new fields
  // with the old secret.
  bool secretStored = false;
  ZString id = StoreSaveConnection(r, secret, &secretStored, clearSecret);
  secret.Wipe();
  if (id.IsEmpty()) {
    ReplyStoreError(reply, "ESTORE", "保存数据库连接失败");
    return;
  }
  ZString out("{");
  AddText(out, "id", id.Data(), true);
  AddBool(out, "secretStored", secretStored);
  out.AppendChar('}');
  Reply(reply, out);
}

// "{}" when the row was removed, else EREMOVE with the method's message.
void ReplyRemoval(ZWebReply* reply, bool removed, const char* message) {
  if (removed) Reply(reply, ZString("{}"));
  else ReplyStoreError(reply, "EREMOVE", message);
}

void OnConnRemove(const char* args, ZWebReply* reply, void*) {
  RequestArgs a(args);
  ReplyRemoval(reply, StoreRemoveConnection(a.String("id")), "删除数据库连接失败");
}

// ---- snippets and history

void EmitSnippetRecord(ZString& out, const SnippetRecord& s) {
  AddText(out, "id", s.id.Data(), true);
  AddText(out, "title", s.title.Data());
  AddText(out, "typeKey", s.typeKey.Data());
  AddText(out, "action", s.action.Data());
  AddText(out, "statement", s.statement.Data());
  AddText(out, "payload", s.payload.Data());
}

void OnSnippets(const char*, ZWebReply* reply, void*) {
  Reply(reply, ListReply(StoreSnippetCount, StoreSnippetAt, EmitSnippetRecord));
}

void OnSnippetSave(const char* args, ZWebReply* reply, void*) {
  RequestArgs a(args);
  SnippetRecord s;
  s.id = a.String("id");
  s.title = a.String("title");
  s.typeKey = a.String("typeKey");
  if (s.typeKey.IsEmpty()) s.typeKey = a.String("dbType");
  s.action = a.String("action");
  s.statement = a.String("statement");
  s.payload = a.String("payload");
  if (s.title.IsEmpty() || s.statement.IsEmpty()) {
    ReplyError(reply, "ESNIPPET", "请填写代码片段标题与查询/命令内容");
    return;
  }
  ZString id = StoreSaveSnippet(s);
  if (id.IsEmpty()) {
    ReplyStoreError(reply, "ESTORE", "保存代码片段失败");
    return;
  }
  ZString out("{");
  AddText(out, "id", id.Data(), true);
  out.AppendChar('}');
  Reply(reply, out);
}

void OnSnippetRemove(const char* args, ZWebReply* reply, void*) {
  RequestArgs a(args);
  ReplyRemoval(reply, StoreRemoveSnippet(a.String("id")), "删除代码片段失败");
}

void EmitHistoryRecord(ZString& out, const HistoryRecord& h) {
  AddText(out, "id", h.id.Data(), true);
  AddText(out, "connId", h.connId.Data());
  AddText(out, "connName", h.connName.Data());
  AddText(out, "typeKey", h.typeKey.Data());
  AddText(out, "action", h.action.Data());
  AddText(out, "statement", h.statement.Data());
  AddText(out, "status", h.status.Data());
  AddText(out, "summary", h.summary.Data());
  AddInt(out, "durationMs", h.durationMs);
  AddInt(out, "rowCount", h.rowCount);
  AddInt(out, "timestampSec", h.timestampSec);
}

void OnHistory(const char*, ZWebReply* reply, void*) {
  Reply(reply, ListReply(StoreHistoryCount, StoreHistoryAt, EmitHistoryRecord));
}

void OnHistoryClear(const char*, ZWebReply* reply, void*) {
  StoreClearHistory();  // the page is answered {} either way
  Reply(reply, ZString("{}"));
}

// ---- demo databases

void OnInitDemo(const char*, ZWebReply* reply, void*) {
  ZString sqliteId, leveldbId;
  if (!InitDemoDatabases(&sqliteId, &leveldbId)) {
    ReplyError(reply, "EDEMO", "初始化本地演示数据库失败");
    return;
  }
  ZString out("{");
  AddText(out, "sqliteId", sqliteId.Data(), true);
  AddText(out, "leveldbId", leveldbId.Data());
  out.AppendChar('}');
  Reply(reply, out);
}

// ---- engine operations

ZString ResolveSecret(const RequestArgs& a, const ConnectionRecord& c) {
  ZString secret = a.String("secret");
  if (!secret.IsEmpty()) return secret;
  if (a.Bool("clearSecret", false) || c.id.IsEmpty()) return ZString("");
  return ReadConnectionSecret(c.id);
}

// Reads the arguments of an engine call once: the connection they name, its
// secret, and the call's own members. False when no type is named.
bool ReadEngineRequest(const char* args, EngineRequest* r, bool* portNamed) {
  RequestArgs a(args);
  *portNamed = ResolveConnection(a, &r->connection);
  if (r->connection.typeKey.IsEmpty()) return false;
  r->secret = ResolveSecret(a, r->connection);
  r->action = a.String("action");
  r->subTarget = a.String("subTarget");
  r->rawStatement = a.String("statement");
  r->payload = a.String("payload");
  return true;
}

// One engine call, read when it is queued. The request holds the secret; it
// is wiped when the task is freed.
struct EngineTask {
  EngineRequest request;
  bool named = false;  // the call named a type
  bool portNamed = true;  // a port argument, when given, is one
  ZWebReply reply;
  void (*run)(EngineTask* task);
  // Under TasksLock(): the list of queued tasks, and whether the bridge gave
  // up on the task while it was still queued (its reply already released).
  EngineTask* prev = nullptr;
  EngineTask* next = nullptr;
  bool dropped = false;
};

// Engine calls run on two pools: local files (SQLite, the key-value store)
// on a worker of their own, everything else on the network pool, so a
// local call never waits behind servers that are slow to answer.
ZThreadPool* g_localPool = nullptr;

// Tasks queued and not yet started, and the count of tasks running. When the
// bridge stops with work outstanding it releases what is still queued (the
// page hears the request was dropped) and wipes its secrets; workers stuck in
// a network call are left to end with the process.
// Made on first use and never destroyed: a worker left inside a call when
// the bridge stopped may still signal them while the process ends.
ZMutex& TasksLock() {
  static ZMutex* lock = new ZMutex();
  return *lock;
}
ZCondVar& TaskEnded() {
  static ZCondVar* ended = [] {
    ZCondVar* c = new ZCondVar();
    c->Init(TasksLock());
    return c;
  }();
  return *ended;
}
EngineTask* g_queued = nullptr;
int g_running = 0;

void LinkTask(EngineTask* t) {
  ZMutexLock hold(TasksLock());
  t->next = g_queued;
  if (g_queued) g_queued->prev = t;
  g_queued = t;
}

// Under TasksLock().
void UnlinkTaskLocked(EngineTask* t) {
  if (t->prev) t->prev->next = t->next;
  else if (g_queued == t) g_queued = t->next;
  if (t->next) t->next->prev = t->prev;
  t->prev = t->next = nullptr;
}

void FreeTask(EngineTask* task) { delete task; }  // the request wipes its texts

int64_t RunEngineTask(void* arg) {
  EngineTask* task = static_cast<EngineTask*>(arg);
  {
    ZMutexLock hold(TasksLock());
    if (task->dropped) {
      // Given up on while queued: its texts are wiped and its reply gone.
      FreeTask(task);
      return 0;
    }
    UnlinkTaskLocked(task);
    g_running++;
  }
  {
    StoreRequestScope request;
    task->run(task);
  }
  FreeTask(task);
  ZMutexLock hold(TasksLock());
  g_running--;
  TaskEnded().WakeAll();
  return 0;
}

void ExecuteTask(EngineTask* task) {
  EngineRequest& request = task->request;
  if (!task->named) {
    task->reply.SendError("ECONN", "请先选择数据库连接");
    return;
  }
  if (!task->portNamed) {
    task->reply.SendError("ECONN", kBadPortText);
    return;
  }
  const ConnectionRecord& c = request.connection;
  // History keeps the action and statement as the page sent them.
  ZString action = request.action;
  ZString statement = request.rawStatement;
  ExecutionResult r;
  ExecuteRequest(&request, &r);

  ZString status = r.ok ? ZString("OK") : (r.status.IsEmpty() ? ZString("ERR") : r.status);
  // The page is shown what the history keeps: the statement's secrets, and
  // the connection's own, masked where the server echoed them in its status,
  // summary and error output; result rows and a successful raw output are
  // shown as the server sent them, but for the connection's own secret. One
  // redaction serves the page and the history.
  RedactedExecution texts;
  RedactExecution(statement, status, r.summary, request.secret, kHistoryStatementBytes, &texts);
  const ZString shownStatus = texts.status;
  const ZString shownSummary = texts.summary;
  const ZString shownRaw = r.ok ? MaskSecretText(r.rawOutput, request.secret)
                                : RedactServerText(r.rawOutput, request.secret, &texts.values);
  HistoryRecord h;
  h.connId = c.id;
  h.connName = c.name;
  h.typeKey = c.typeKey;
  h.action = action;
  h.statement = texts.statement;
  h.status = texts.status;
  h.summary = texts.summary;
  h.rowCount = r.rowCount;
  h.durationMs = r.durationMs;
  StoreAddRedactedHistory(h, request.secret);
  request.secret.Wipe();
  statement.Wipe();

  ZString shown;
  ZString out("{");
  AddBool(out, "ok", r.ok, true);
  JsonDisplayText(&shown, shownStatus, kStatusCap, nullptr);
  out.AppendCStr(",\"status\":\"");
  out.Append(shown);
  JsonDisplayText(&shown, shownSummary, kSummaryCap, nullptr);
  out.AppendCStr("\",\"summary\":\"");
  out.Append(shown);
  JsonDisplayText(&shown, shownRaw, kRawOutputByteCap, nullptr);
  out.AppendCStr("\",\"rawOutput\":\"");
  out.Append(shown);
  out.AppendCStr("\"");
  AddRaw(out, "columns", r.columns.IsEmpty() ? "[]" : r.columns.Data());
  AddRaw(out, "rows", r.rows.IsEmpty() ? "[]" : r.rows.Data());
  AddRaw(out, "rowCount", IntToString(r.rowCount).Data());
  AddInt(out, "affectedRows", r.affectedRows);
  AddInt(out, "durationMs", r.durationMs);
  AddBool(out, "truncated", r.truncated);
  out.AppendChar('}');
  task->reply.SendResult(out.Data());
}

void ExploreTask(EngineTask* task) {
  EngineRequest& request = task->request;
  if (!task->named) {
    task->reply.SendError("ECONN", "请先选择数据库连接");
    return;
  }
  if (!task->portNamed) {
    task->reply.SendError("ECONN", kBadPortText);
    return;
  }
  ZString items, summary, error;
  bool ok = ExploreRequest(&request, &items, &summary, &error);
  summary = MaskSecretText(summary, request.secret);
  error = MaskSecretText(error, request.secret);
  request.secret.Wipe();
  ZString shown;
  if (!ok) {
    StringDisplayText(&shown, error.IsEmpty() ? summary : error, kSummaryCap, nullptr);
    task->reply.SendError("EEXPLORE", shown.Data());
    return;
  }
  JsonDisplayText(&shown, summary, kSummaryCap, nullptr);
  ZString out("{\"summary\":\"");
  out.Append(shown);
  out.AppendCStr("\"");
  AddRaw(out, "items", items.IsEmpty() ? "[]" : items.Data());
  out.AppendChar('}');
  task->reply.SendResult(out.Data());
}

void TestTask(EngineTask* task) {
  EngineRequest& request = task->request;
  if (!task->named) {
    task->reply.SendError("ECONN", "未指定数据库类型或连接");
    return;
  }
  if (!task->portNamed) {
    task->reply.SendError("ECONN", kBadPortText);
    return;
  }
  ZString summary, error;
  bool ok = TestRequest(&request, &summary, &error);
  summary = MaskSecretText(summary, request.secret);
  error = MaskSecretText(error, request.secret);
  request.secret.Wipe();
  ZString shown;
  JsonDisplayText(&shown, ok || error.IsEmpty() ? summary : error, kSummaryCap, nullptr);
  ZString out("{");
  AddBool(out, "ok", ok, true);
  out.AppendCStr(",\"summary\":\"");
  out.Append(shown);
  out.AppendCStr("\"}");
  task->reply.SendResult(out.Data());
}

void EnsurePools() {
  if (!g_pool) {
    g_pool = new (std::nothrow) ZThreadPool(kWorkerCount);
    if (g_pool) g_pool->Start();
  }
  if (!g_localPool) {
    g_localPool = new (std::nothrow) ZThreadPool(1);
    if (g_localPool) g_localPool->Start();
  }
}

// A call that reaches no server: a local engine, or one that fails at once
// (no type, a type without a client).
bool RunsLocally(const EngineTask& task) {
  if (!task.named) return true;
  const DbType* type = FindDbType(task.request.connection.typeKey.Data());
  return type == nullptr || DbTypeIsLocal(*type);
}

void QueueEngineTask(const char* args, ZWebReply* reply, void (*run)(EngineTask*)) {
  EnsurePools();
  EngineTask* task = new (std::nothrow) EngineTask();
  if (!task) {
    ReplyError(reply, "EOOM", "内存不足");
    return;
  }
  task->named = ReadEngineRequest(args ? args : "", &task->request, &task->portNamed);
  task->reply = *reply;
  task->run = run;
  LinkTask(task);
  ZThreadPool* pool = RunsLocally(*task) ? g_localPool : g_pool;
  if (!pool || !pool->Submit(RunEngineTask, task)) RunEngineTask(task);
  reply->Release();
}

void OnExecute(const char* args, ZWebReply* reply, void*) { QueueEngineTask(args, reply, ExecuteTask); }
void OnExplore(const char* args, ZWebReply* reply, void*) { QueueEngineTask(args, reply, ExploreTask); }
void OnTestConn(const char* args, ZWebReply* reply, void*) { QueueEngineTask(args, reply, TestTask); }

// Every method of the application runs as one store request: behind an
// instance that stalls holding the folder lock, it waits once, however many
// rows it reads. Before that, an argument text that does not read as an
// object is refused saying why: read as no arguments at all it would empty
// every field, and a save would be refused for the wrong reason (no name)
// or a call sent without its statement. A text no string can carry (a raw
// control byte, a NUL, a lone surrogate escape) names the argument.
void RunAsStoreRequest(const char* args, ZWebReply* reply, void* user) {
  ZString bad;
  if (FindUnreadableArgument(args, &bad)) {
    ZString text("参数「");
    text.Append(bad);
    text.AppendCStr("」含有控制字符或不成对的代理项，无法读取");
    ReplyError(reply, "EARGS", text.Data());
    return;
  }
  {
    RequestArgs parsed(args);
    if (const char* fault = parsed.Fault()) {
      ReplyError(reply, "EARGS", fault);
      return;
    }
  }
  StoreRequestScope request;
  reinterpret_cast<ZWebHandler>(user)(args, reply, nullptr);
}

}  // namespace

bool ResolveConnection(const char* args, ConnectionRecord* c) {
  RequestArgs a(args);
  return ResolveConnection(a, c);
}

bool ResolveConnection(const RequestArgs& a, ConnectionRecord* c) {
  ZString id = a.String("connId");
  if (id.IsEmpty()) id = a.String("id");
  if (!id.IsEmpty()) StoreFindConnection(id, c);
  if (a.IsText("name")) c->name = a.String("name");
  if (a.IsText("typeKey") || a.IsText("dbType")) {
    ZString type = a.Either("typeKey", "dbType");
    if (!type.IsEmpty() || c->typeKey.IsEmpty()) c->typeKey = type;
  }
  if (a.IsText("host")) c->host = a.String("host");
  // A port that is not a whole number from 0 to 65535 is refused whole; a
  // missing (or null) one keeps the stored port.
  int64_t port = 0;
  switch (a.WholeNumber("port", 0, kMaxPort, &port)) {
    case RequestArgs::Whole::kInvalid: return false;
    case RequestArgs::Whole::kValid: c->port = static_cast<int32_t>(port); break;
    case RequestArgs::Whole::kAbsent: break;
  }
  if (a.IsText("username") || a.IsText("user")) c->username = a.Either("username", "user");
  if (a.IsText("target") || a.IsText("database")) c->target = a.Either("target", "database");
  if (a.IsText("extra")) c->extra = a.String("extra");
  return true;
}

void RegisterAppMethods(ZWebView* shell, AppHost* host) {
  g_host = host;
  {
    // Start-up reads the store as it stands and never waits for another
    // instance's folder lock: the file is replaced whole, so a read without
    // the lock sees one complete version, and the next access that takes
    // the lock reads it again. The page's first calls (the dictionary) are
    // answered at once; a request that reads the store waits on its own.
    StoreRequestScope startUp(StoreRequestScope::kNoWait);
    StoreLoad();
    int pairs = 0;
    const I18nPair* dictionary = AppDictionary(&pairs);
    I18nSetDictionary(dictionary, pairs);
    I18nSetLanguage(I18nParseLanguage(StoreGetLanguage().Data()));
  }
  if (!shell) return;
  EnsurePools();
  SetCheckUpdateHandler(OnAppCheckUpdate);
  RegisterWindowMethods(shell, host, 0);
  struct Method {
    const char* name;
    ZWebHandler handler;
  };
  static const Method kMethods[] = {
      {"app.info", OnAppInfo},           {"app.openUrl", OnOpenUrl},
      {"i18n.bundle", OnI18nBundle},     {"i18n.setLang", OnI18nSetLang},
      {"db.categories", OnCategories},   {"db.types", OnTypes},
      {"db.connections", OnConnections}, {"db.connSave", OnConnSave},
      {"db.connRemove", OnConnRemove},   {"db.initDemo", OnInitDemo},
      {"db.testConn", OnTestConn},       {"db.explore", OnExplore},
      {"db.execute", OnExecute},         {"db.snippets", OnSnippets},
      {"db.snippetSave", OnSnippetSave}, {"db.snippetRemove", OnSnippetRemove},
      {"db.history", OnHistory},         {"db.historyClear", OnHistoryClear},
  };
  for (const Method& m : kMethods) {
    shell->AddMethod(m.name, RunAsStoreRequest, reinterpret_cast<void*>(m.handler));
  }
}

void StopWorkerPool(int waitMs) {
  if (!g_pool && !g_localPool) return;
  bool idle;
  {
    ZMutexLock hold(TasksLock());
    const uint64_t until = MonotonicMs() + static_cast<uint64_t>(waitMs > 0 ? waitMs : 0);
    for (;;) {
      idle = g_running == 0 && g_queued == nullptr;
      const uint64_t now = MonotonicMs();
      if (idle || now >= until) break;
      TaskEnded().Wait(static_cast<int>(until - now));
    }
    // What never started: its secret wiped now, its reply released (the page
    // hears the request was dropped); the worker that would have run it
    // frees it.
    while (EngineTask* t = g_queued) {
      UnlinkTaskLocked(t);
      t->dropped = true;
      t->request.secret.Wipe();
      t->request.rawStatement.Wipe();
      t->request.payload.Wipe();
      t->reply.Release();
    }
  }
  ZThreadPool* pools[] = {g_pool, g_localPool};
  g_pool = g_localPool = nullptr;
  if (!idle) return;  // a worker is stuck in a call no one can cut short: the process ends around it
  for (ZThreadPool* p : pools) {
    if (!p) continue;
    p->Stop();
    delete p;
  }
}
