/*
 * Holds the state of one browser view and passes calls between the shell and an engine made by the
 * process-wide factory. Create gives the engine three static callbacks with the state as their
 * user pointer, and a good report to EngineReady then opens the way for scripts, navigation and
 * captures. Until that report such calls are dropped, not queued, while bounds are remembered and
 * applied later. Close raises the closing flag, which turns the engine callbacks into no-ops, and
 * a later Create lowers it and reuses the same engine.
 */
#include "ZulvarUI/UIWeb/ZWebView2Host.h"

#include <atomic>
#include <new>

namespace zulvar {

namespace {
ZWebEngineFactory g_factory;
}

// A host that already has an engine keeps it; a new factory serves hosts that still have to make
// one.
void SetWebEngineFactory(const ZWebEngineFactory& factory) { g_factory = factory; }
const ZWebEngineFactory& GetWebEngineFactory() { return g_factory; }

struct ZWebView2HostState {
  ZWebEngine* engine = nullptr;
  ZWebView2Host::MessageFn onMessage = nullptr;
  void* messageUser = nullptr;
  ZWebView2Host::NavigationFn onNavigation = nullptr;
  void* navigationUser = nullptr;
  ZWebView2Host::ReadyFn onReady = nullptr;
  void* readyUser = nullptr;
  // Set from Create until the engine reports; ready follows a good report. The two are never true
  // together, and Create refuses while either is set.
  bool creating = false;
  bool ready = false;
  // Read by PostToUiThread from other threads.
  std::atomic<bool> closing{false};
  bool devTools = false;
  ZString bootstrap;
  ZString lastError;
  int x = 0, y = 0, width = 0, height = 0;
};

namespace {

void EngineMessage(const char* msg, void* user) {
  auto* s = static_cast<ZWebView2HostState*>(user);
  if (s->closing.load() || !s->onMessage) return;
  s->onMessage(msg ? msg : "", s->messageUser);
}

bool EngineNavigation(const char* uri, void* user) {
  auto* s = static_cast<ZWebView2HostState*>(user);
  if (s->closing.load() || !s->onNavigation) return false;
  return s->onNavigation(uri ? uri : "", s->navigationUser);
}

// Applies bounds that arrived before the view existed, skipping an empty size. The flags are set
// before onReady runs, so that callback can navigate at once; after a failed report both are false
// and Create may be tried again.
void EngineReady(bool ok, void* user) {
  auto* s = static_cast<ZWebView2HostState*>(user);
  if (s->closing.load()) return;
  s->creating = false;
  s->ready = ok;
  if (ok && s->width >= 1 && s->height >= 1) s->engine->SetBounds(s->x, s->y, s->width, s->height);
  if (s->onReady) s->onReady(ok, s->readyUser);
}

}  // namespace

ZWebView2Host::ZWebView2Host() : s_(new (std::nothrow) ZWebView2HostState()) {}

ZWebView2Host::~ZWebView2Host() {
  if (!s_) return;
  Close();
  // The engine goes before the state, because its callbacks hold the state's address.
  delete s_->engine;
  delete s_;
}

bool ZWebView2Host::Create(void* parent, const char* utf8UserDataFolder, const char* bootstrapScript) {
  if (!s_) return false;
  if (!parent) {
    s_->lastError = "null parent hwnd";
    return false;
  }
  if (s_->creating || s_->ready) return false;
  s_->closing.store(false);
  // A null script keeps the one from an earlier Create.
  if (bootstrapScript) s_->bootstrap = bootstrapScript;
  if (!s_->engine) {
    if (!g_factory.create || (g_factory.available && !g_factory.available())) {
      s_->lastError = "WebView2 runtime not installed";
      return false;
    }
    s_->engine = g_factory.create();
    if (!s_->engine) {
      s_->lastError = "out of memory";
      return false;
    }
  }
  ZWebEngineCallbacks cb;
  cb.onMessage = EngineMessage;
  cb.onNavigationStarting = EngineNavigation;
  cb.onReady = EngineReady;
  cb.user = s_;
  // Set before the call, so an engine that reports ready from inside Create has the flag cleared
  // by EngineReady and not set again afterwards.
  s_->creating = true;
  ZString error;
  if (!s_->engine->Create(parent, utf8UserDataFolder, s_->bootstrap.Data(), s_->devTools, cb, &error)) {
    s_->creating = false;
    s_->lastError = error.IsEmpty() ? ZString("create environment failed") : error;
    return false;
  }
  return true;
}

void ZWebView2Host::SetWebMessageCallback(MessageFn fn, void* user) {
  if (!s_) return;
  s_->onMessage = fn;
  s_->messageUser = user;
}

void ZWebView2Host::SetNavigationStartingCallback(NavigationFn fn, void* user) {
  if (!s_) return;
  s_->onNavigation = fn;
  s_->navigationUser = user;
}

void ZWebView2Host::SetReadyCallback(ReadyFn fn, void* user) {
  if (!s_) return;
  s_->onReady = fn;
  s_->readyUser = user;
}

void ZWebView2Host::SetDevToolsEnabled(bool on) {
  if (s_) s_->devTools = on;
}

void ZWebView2Host::ExecuteScript(const char* utf8Script) {
  if (s_ && s_->ready && utf8Script) s_->engine->ExecuteScript(utf8Script);
}

void ZWebView2Host::Navigate(const char* utf8Url) {
  if (s_ && s_->ready && utf8Url) s_->engine->Navigate(utf8Url);
}

void ZWebView2Host::NavigateToString(const char* utf8Html) {
  if (s_ && s_->ready && utf8Html) s_->engine->NavigateToString(utf8Html);
}

void ZWebView2Host::SetBounds(int x, int y, int width, int height) {
  if (!s_) return;
  s_->x = x;
  s_->y = y;
  s_->width = width;
  s_->height = height;
  if (s_->ready) s_->engine->SetBounds(x, y, width, height);
}

// Needs an engine but not a ready page. On false the function was not accepted and the caller
// still owns whatever arg holds, as PostScript relies on to drop its reference.
bool ZWebView2Host::PostToUiThread(void (*fn)(void* arg), void* arg) {
  if (!s_ || !fn || s_->closing.load() || !s_->engine) return false;
  return s_->engine->PostToUiThread(fn, arg);
}

bool ZWebView2Host::CapturePreviewToPng(const char* utf8Path, void (*fn)(bool ok, void* user), void* user) {
  if (!s_ || !s_->ready || !utf8Path || !*utf8Path) return false;
  return s_->engine->CapturePreviewToPng(utf8Path, fn, user);
}

ZString ZWebView2Host::LastError() const { return s_ ? s_->lastError : ZString(); }

bool ZWebView2Host::IsReady() const { return s_ && s_->ready; }

void ZWebView2Host::Close() {
  if (!s_) return;
  // Raised before the engine closes, so messages and reports it delivers while closing no longer
  // reach the shell.
  s_->closing.store(true);
  s_->creating = false;
  // The engine object stays for a later Create; only the destructor frees it,
  // so a poster that read the flag just before it was set still finds it.
  if (s_->engine) s_->engine->Close();
  s_->ready = false;
}

bool ZWebView2Host::IsRuntimeInstalled() {
  if (!g_factory.create) return false;
  return !g_factory.available || g_factory.available();
}

}  // namespace zulvar
