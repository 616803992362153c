#include "ZulvarUI/UIWeb/ZWebView.h"

#include <atomic>
#include <cstring>
#include <new>

#include "ZClasses/System/ZMutex.h"
#include "ZClasses/System/ZThread.h"
#include "ZulvarUI/UIWeb/ZBreadcrumb.h"
#include "ZulvarUI/UIWeb/ZBridgeText.h"
#include "ZulvarUI/UIWeb/ZWebView2Host.h"

namespace zulvar {

namespace {

// Defines window.zulvar (invoke, on) and window.__zulvarRecv for every
// document, without leaking other globals. Requests always travel as JSON
// text: WebView2's postMessage when present, else the WebKit handler
// "zulvar".
const char kBootstrapScript[] =
    "(function(){var n=1,p={};"
    "function s(t){var w=window;"
    "if(w.chrome&&w.chrome.webview){w.chrome.webview.postMessage(t);}"
    "else if(w.webkit&&w.webkit.messageHandlers&&w.webkit.messageHandlers.zulvar)"
    "{w.webkit.messageHandlers.zulvar.postMessage(t);}}"
    "window.__zulvarRecv=function(m){if(!m)return;"
    "if(m.t===\"res\"||m.t===\"err\"){var e=p[m.id];if(!e)return;delete p[m.id];"
    "if(m.t===\"res\"){e[0](m.r);}else{var x=new Error(m.e||m.c);x.code=m.c;e[1](x);}}"
    "else if(m.t===\"evt\"){var l=window.zulvar.__h[m.n];if(!l)return;l=l.slice();"
    "for(var i=0;i<l.length;i++){try{l[i](m.d);}catch(_){}}}};"
    "window.zulvar={__h:{},"
    "invoke:function(name,args){var id=n++;return new Promise(function(res,rej){"
    "p[id]=[res,rej];s(JSON.stringify({t:\"req\",id:id,m:name,a:args||{}}));});},"
    "on:function(name,fn){var h=window.zulvar.__h;(h[name]||(h[name]=[])).push(fn);"
    "return window.zulvar;}};})();";

// A request without a usable id still gets an answer, so the page never
// waits for ever: an error whose "id" repeats the value as sent when it is
// a short plain string or a JSON number (so the sender can match it), else
// null, the id no request has. A token that only starts like a number (1.,
// 1e+, 01.5) is not repeated: the reply line must stay JSON.
constexpr int kEchoedIdLimit = 64;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Length of the JSON number at v (-? int frac? exp?), 0 when v holds none
// or the number runs on into more number characters.
int JsonNumberLength(const char* v) {
  int n = 0;
  if (v[n] == '-') n++;
  if (v[n] == '0') {
    n++;
  } else if (IsDigit(v[n])) {
    while (IsDigit(v[n])) n++;
  } else {
    return 0;
  }
  if (v[n] == '.') {
    if (!IsDigit(v[++n])) return 0;
    while (IsDigit(v[n])) n++;
  }
  if (v[n] == 'e' || v[n] == 'E') {
    n++;
    if (v[n] == '+' || v[n] == '-') n++;
    if (!IsDigit(v[n])) return 0;
    while (IsDigit(v[n])) n++;
  }
  return v[n] != '\0' && std::strchr("-+.0123456789eE", v[n]) ? 0 : n;
}

ZString EchoedId(const char* message, int pos) {
  if (pos < 0) return ZString("null");
  const char* v = message + pos;
  int n = 0;
  if (v[0] == '"') {
    for (n = 1; n <= kEchoedIdLimit && v[n] >= 0x20 && v[n] < 0x7F && v[n] != '"' && v[n] != '\\'; n++) {
    }
    return v[n] == '"' ? ZString(v, n + 1) : ZString("null");
  }
  n = JsonNumberLength(v);
  return n > 0 && n <= kEchoedIdLimit ? ZString(v, n) : ZString("null");
}

void AnswerBadId(ZWebView* shell, const char* message, int idPos) {
  ZString text("{\"t\":\"err\",\"id\":");
  text.Append(EchoedId(message, idPos));
  text.AppendCStr(",\"c\":\"EBADID\",\"e\":\"request id must be a non-negative integer\"}");
  ZWebReply reply = ZWebReply::CreateForRequest(shell, 0);
  if (reply.ClaimAnswer()) reply.DeliverAnswer(text);
  reply.Release();
}

struct ScriptNode {
  ZString script;
  ScriptNode* next = nullptr;
};

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

struct ZWebMethod {
  ZString name;
  ZWebHandler handler = nullptr;
  void* user = nullptr;
};

// A counted block that every posted flush holds, so a flush that runs after
// the shell closed finds no shell, and closing waits for a running flush.
struct ZWebViewRef {
  std::atomic<int32_t> count{1};
  ZMutex lock;
  ZWebView* shell = nullptr;
};

struct ZWebViewState {
  ZWebView2Host host;
  ZWebMethod methods[ZWebView::kMaxMethods];
  int methodCount = 0;
  void (*readyFn)(bool, void*) = nullptr;
  void* readyUser = nullptr;
  ZString lastError;
  uint32_t ownerThread = 0;
  bool trusted = true;
  // The cross-thread script queue.
  ZMutex queueLock;
  ScriptNode* head = nullptr;
  ScriptNode* tail = nullptr;
  int queued = 0;
  bool flushPosted = false;
  ZWebViewRef* ref = nullptr;
};

namespace {

void DropRef(ZWebViewRef* ref) {
  if (ref && ref->count.fetch_sub(1, std::memory_order_acq_rel) == 1) delete ref;
}

void FlushScriptsCallback(void* arg) {
  ZWebViewRef* ref = static_cast<ZWebViewRef*>(arg);
  {
    ZMutexLock hold(ref->lock);
    if (ref->shell) ref->shell->FlushScripts();
  }
  DropRef(ref);
}

void OnWebMessage(const char* message, void* user) {
  static_cast<ZWebView*>(user)->DispatchMessage(message);
}

}  // namespace

ZWebView::ZWebView() : s_(new (std::nothrow) ZWebViewState()) {
  if (!s_) return;
  s_->ownerThread = CurrentThreadId();
  s_->ref = new (std::nothrow) ZWebViewRef();
  if (s_->ref) s_->ref->shell = this;
  s_->host.SetWebMessageCallback(OnWebMessage, this);
  s_->host.SetReadyCallback(OnBackendCreated, this);
  s_->host.SetNavigationStartingCallback(OnNavigationStarting, this);
}

ZWebView::~ZWebView() {
  if (!s_) return;
  // Close detaches the replies once, which is enough: that pass leaves no
  // reply pointing at this shell, only a dispatch on this (the UI) thread
  // makes new ones, and closing the host runs nothing but posted flushes,
  // which now find no shell.
  Close();
  // Closing the host ran what was posted to the UI thread; a script another
  // thread queued meanwhile has no flush left to run it.
  ClearScriptQueue();
  DropRef(s_->ref);
  s_->ref = nullptr;
  delete s_;
  s_ = nullptr;
}

void ZWebView::SetReadyCallback(void (*fn)(bool, void*), void* user) {
  if (!s_) return;
  s_->readyFn = fn;
  s_->readyUser = user;
}

void ZWebView::SetDevToolsEnabled(bool on) {
  if (s_) s_->host.SetDevToolsEnabled(on);
}

void ZWebView::AddMethod(const char* name, ZWebHandler handler, void* user) {
  if (!s_ || !name || !handler) return;
  for (int i = 0; i < s_->methodCount; i++) {
    const ZString& n = s_->methods[i].name;
    if (n.Length() == ZStrLen(name) && std::memcmp(n.Data(), name, n.Length()) == 0) {
      s_->methods[i].handler = handler;
      s_->methods[i].user = user;
      return;
    }
  }
  if (s_->methodCount >= kMaxMethods) return;
  ZWebMethod& m = s_->methods[s_->methodCount++];
  m.name = name;
  m.handler = handler;
  m.user = user;
}

int ZWebView::MethodCount() const { return s_ ? s_->methodCount : 0; }

bool ZWebView::Create(ZUIWindow* window) {
  if (!s_) return false;
  s_->ownerThread = CurrentThreadId();
  if (s_->ref) {
    ZMutexLock hold(s_->ref->lock);
    s_->ref->shell = this;
  }
  if (!window) {
    s_->lastError = "null host window";
    return false;
  }
  if (!s_->host.Create(window, nullptr, kBootstrapScript)) {
    s_->lastError = s_->host.LastError();
    return false;
  }
  return true;
}

ZString ZWebView::LastError() const { return s_ ? s_->lastError : ZString(); }

bool ZWebView::IsRuntimeInstalled() { return ZWebView2Host::IsRuntimeInstalled(); }

bool ZWebView::IsTrusted() const { return s_ && s_->trusted; }

void ZWebView::DispatchMessage(const char* message) {
  if (!s_ || !message || !s_->trusted) return;
  ZString type = GetTopLevelJsonString(message, "t");
  if (type.Length() != 3 || type.Compare("req") != 0) return;
  int pos = 0;
  if (!FindTopLevelJsonKey(message, "id", &pos)) {
    AnswerBadId(this, message, -1);
    return;
  }
  while (IsJsonSpace(message[pos])) pos++;
  const int idPos = pos;
  bool negative = false;
  if (message[pos] == '-') {
    negative = true;
    pos++;
  }
  if (message[pos] < '0' || message[pos] > '9') {
    AnswerBadId(this, message, idPos);
    return;
  }
  // The id is used only when the reply can carry it exactly: a whole number
  // of at most 63 bits. A fraction or exponent (1.5, 1e3) or a value beyond
  // 64 bits would be answered under another id, which another request may
  // own, so it is refused like a string.
  int64_t id = 0;
  bool exact = true;
  for (; message[pos] >= '0' && message[pos] <= '9'; pos++) {
    int d = message[pos] - '0';
    if (id > (INT64_MAX - d) / 10) exact = false;
    else id = id * 10 + d;
  }
  if (message[pos] == '.' || message[pos] == 'e' || message[pos] == 'E') exact = false;
  if (!exact || (negative && id != 0)) {
    AnswerBadId(this, message, idPos);
    return;
  }

  ZString method = GetTopLevelJsonString(message, "m");

  // The argument object, cut out as raw text (braces counted outside strings).
  ZString args;
  int apos = 0;
  if (FindTopLevelJsonKey(message, "a", &apos)) {
    while (IsJsonSpace(message[apos])) apos++;
    if (message[apos] == '{') {
      int depth = 0;
      bool inString = false;
      int i = apos;
      for (; message[i]; i++) {
        char c = message[i];
        if (inString) {
          if (c == '\\' && message[i + 1]) i++;
          else if (c == '"') inString = false;
          continue;
        }
        if (c == '"') inString = true;
        else if (c == '{') depth++;
        else if (c == '}' && --depth == 0) break;
      }
      if (message[i] == '}') args = ZString(message + apos, i - apos + 1);
    }
  }
  if (args.IsEmpty()) args = "{}";

  ZWebReply reply = ZWebReply::CreateForRequest(this, id);

  const ZWebMethod* found = nullptr;
  for (int i = 0; i < s_->methodCount; i++) {
    const ZString& n = s_->methods[i].name;
    if (n.Length() == method.Length() && std::memcmp(n.Data(), method.Data(), n.Length()) == 0) {
      found = &s_->methods[i];
      break;
    }
  }
  if (found) {
    Breadcrumb("bridge", method.Data(), nullptr);
    ZWebReply handlerReply(reply);
    found->handler(args.Data(), &handlerReply, found->user);
    handlerReply.Release();
    args.Wipe();
  } else {
    args.Wipe();
    if (reply.ClaimAnswer()) {
      reply.DeliverAnswer(ZWebReply::ErrorText(id, "ENOMETHOD", "no such method"));
    }
  }
  reply.Release();
}

void ZWebView::SetBounds(int x, int y, int width, int height) {
  if (!s_) return;
  if (CurrentThreadId() == s_->ownerThread) FlushScripts();
  s_->host.SetBounds(x, y, width, height);
}

void ZWebView::Navigate(const char* url) {
  if (!s_) return;
  s_->trusted = IsTrustedUrl(url);
  s_->host.Navigate(url);
}

void ZWebView::NavigateToString(const char* html) {
  if (!s_) return;
  s_->trusted = true;
  s_->host.NavigateToString(html);
}

bool ZWebView::CapturePreviewToPng(const char* path, void (*fn)(bool, void*), void* user) {
  if (!s_) return false;
  return s_->host.CapturePreviewToPng(path, fn, user);
}

void ZWebView::PostScript(const char* script) {
  if (!s_ || !script || !*script) return;
  if (CurrentThreadId() == s_->ownerThread) {
    FlushScripts();
    s_->host.ExecuteScript(script);
    return;
  }
  ScriptNode* node = new (std::nothrow) ScriptNode();
  if (!node) return;
  node->script = script;
  if (node->script.IsNull()) {
    delete node;
    return;
  }
  bool post = false;
  {
    ZMutexLock hold(s_->queueLock);
    if (s_->queued >= kMaxQueuedScripts) {
      delete node;
      return;
    }
    if (s_->tail) s_->tail->next = node;
    else s_->head = node;
    s_->tail = node;
    s_->queued++;
    if (!s_->flushPosted) {
      s_->flushPosted = true;
      if (s_->ref) {
        s_->ref->count.fetch_add(1, std::memory_order_relaxed);
        post = true;
      }
    }
  }
  if (post && !s_->host.PostToUiThread(FlushScriptsCallback, s_->ref)) {
    {
      ZMutexLock hold(s_->queueLock);
      s_->flushPosted = false;
    }
    DropRef(s_->ref);  // the script stays queued for the next flush
  }
}

void ZWebView::FlushScripts() {
  if (!s_) return;
  for (;;) {
    ScriptNode* list;
    {
      ZMutexLock hold(s_->queueLock);
      list = s_->head;
      s_->head = s_->tail = nullptr;
      s_->queued = 0;
      s_->flushPosted = false;
    }
    if (!list) return;
    while (list) {
      ScriptNode* next = list->next;
      s_->host.ExecuteScript(list->script.Data());
      delete list;
      list = next;
    }
  }
}

void ZWebView::ClearScriptQueue() {
  if (!s_) return;
  ScriptNode* list;
  {
    ZMutexLock hold(s_->queueLock);
    list = s_->head;
    s_->head = s_->tail = nullptr;
    s_->queued = 0;
  }
  while (list) {
    ScriptNode* next = list->next;
    delete list;
    list = next;
  }
}

int ZWebView::QueuedScriptCount() const {
  if (!s_) return 0;
  ZMutexLock hold(s_->queueLock);
  return s_->queued;
}

void ZWebView::DetachReplies() {
  if (s_) ZWebReply::DetachAll(this);
}

void ZWebView::Close() {
  if (!s_) return;
  DetachReplies();
  if (s_->ref) {
    ZMutexLock hold(s_->ref->lock);
    s_->ref->shell = nullptr;
  }
  ClearScriptQueue();
  s_->host.Close();
}

const char* ZWebView::BootstrapScript() { return kBootstrapScript; }

bool ZWebView::OnNavigationStarting(const char* uri, void* user) {
  ZWebView* v = static_cast<ZWebView*>(user);
  if (v->s_) v->s_->trusted = IsTrustedUrl(uri);
  return false;  // the shell never cancels; an untrusted page just cannot call it
}

void ZWebView::OnBackendCreated(bool ok, void* user) {
  ZWebView* v = static_cast<ZWebView*>(user);
  if (!v->s_) return;
  if (!ok) v->s_->lastError = "web backend failed to start";
  if (v->s_->readyFn) v->s_->readyFn(ok, v->s_->readyUser);
}

}  // namespace zulvar
