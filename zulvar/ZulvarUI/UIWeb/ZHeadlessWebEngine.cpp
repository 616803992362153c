/*
 * Imitates a browser with a growing array of scripts and a linked queue of posted functions; only
 * the queue is guarded by the lock. Scripts, navigations and page messages have no effect before
 * Create, while the queue works from construction on. PostToUiThread appends and wakes, Pump takes
 * the whole list and runs it, and Close drains the queue through Pump before it clears the created
 * flag.
 */
#include "ZulvarUI/UIWeb/ZHeadlessWebEngine.h"

#include <new>

#include "ZClasses/System/ZCondVar.h"
#include "ZClasses/System/ZMutex.h"

namespace zulvar {

namespace {

struct Posted {
  void (*fn)(void*);
  void* arg;
  Posted* next;
};

// Set by Create, not by the constructor. The destructor clears it only when it still names the
// dying engine, so deleting an older engine leaves a newer one current.
ZHeadlessWebEngine* g_current = nullptr;

ZWebEngine* CreateHeadless() { return new (std::nothrow) ZHeadlessWebEngine(); }

}  // namespace

struct ZHeadlessEngineState {
  ZWebEngineCallbacks callbacks;
  bool created = false;
  ZString url;
  ZString* scripts = nullptr;  // executed scripts, in order
  int scriptCount = 0;
  int scriptCapacity = 0;
  ZHeadlessWebEngine::ScriptObserver observer = nullptr;
  void* observerUser = nullptr;
  ZMutex lock;  // guards the posted queue
  ZCondVar wake;
  Posted* head = nullptr;
  Posted* tail = nullptr;
};

ZHeadlessWebEngine::ZHeadlessWebEngine() : s_(new (std::nothrow) ZHeadlessEngineState()) {
  if (s_) s_->wake.Init(s_->lock);
}

ZHeadlessWebEngine::~ZHeadlessWebEngine() {
  if (!s_) return;
  // Must come before the state is freed: the functions it runs may still call this engine.
  Close();
  delete[] s_->scripts;
  delete s_;
  if (g_current == this) g_current = nullptr;
}

void ZHeadlessWebEngine::Install() {
  ZWebEngineFactory f;
  f.create = CreateHeadless;
  f.available = nullptr;
  SetWebEngineFactory(f);
}

ZHeadlessWebEngine* ZHeadlessWebEngine::Current() { return g_current; }

bool ZHeadlessWebEngine::Create(void*, const char*, const char*, bool, const ZWebEngineCallbacks& callbacks,
                                ZString* error) {
  if (!s_) {
    if (error) *error = "out of memory";
    return false;
  }
  g_current = this;
  s_->callbacks = callbacks;
  s_->created = true;
  // Runs before Create returns, so the fields above are set first; a script executed from inside
  // onReady is already accepted.
  if (callbacks.onReady) callbacks.onReady(true, callbacks.user);
  return true;
}

void ZHeadlessWebEngine::ExecuteScript(const char* script) {
  if (!s_ || !s_->created || !script) return;
  // Capacity goes 16, 32, 64 and so on; the 17th script causes the first move. If the larger array
  // cannot be had, the script is neither recorded nor shown to the observer.
  if (s_->scriptCount == s_->scriptCapacity) {
    int cap = s_->scriptCapacity ? s_->scriptCapacity * 2 : 16;
    ZString* grown = new (std::nothrow) ZString[cap];
    if (!grown) return;
    for (int i = 0; i < s_->scriptCount; i++) grown[i].Swap(s_->scripts[i]);
    delete[] s_->scripts;
    s_->scripts = grown;
    s_->scriptCapacity = cap;
  }
  // Recorded first, so an observer that asks for the latest script finds it.
  s_->scripts[s_->scriptCount++] = script;
  if (s_->observer) s_->observer(script, s_->observerUser);
}

void ZHeadlessWebEngine::Navigate(const char* url) {
  if (!s_ || !s_->created) return;
  bool cancel = false;
  // The host is asked before the address changes; a cancelled navigation keeps the old one.
  if (s_->callbacks.onNavigationStarting) cancel = s_->callbacks.onNavigationStarting(url, s_->callbacks.user);
  if (!cancel) s_->url = url;
}

void ZHeadlessWebEngine::NavigateToString(const char*) {
  if (!s_ || !s_->created) return;
  // A document from a string has no address of its own.
  if (s_->callbacks.onNavigationStarting) s_->callbacks.onNavigationStarting("about:blank", s_->callbacks.user);
  s_->url = "about:blank";
}

void ZHeadlessWebEngine::SetBounds(int, int, int, int) {}

bool ZHeadlessWebEngine::PostToUiThread(void (*fn)(void*), void* arg) {
  if (!s_ || !fn) return false;
  Posted* p = new (std::nothrow) Posted{fn, arg, nullptr};
  if (!p) return false;
  ZMutexLock hold(s_->lock);
  // Appending at the tail keeps posting order. tail is null exactly when head is, because Pump
  // resets both together under the lock.
  if (s_->tail) s_->tail->next = p;
  else s_->head = p;
  s_->tail = p;
  s_->wake.WakeAll();
  return true;
}

bool ZHeadlessWebEngine::CapturePreviewToPng(const char*, void (*)(bool, void*), void*) {
  return false;  // nothing to capture without a browser
}

// Repeats because a posted function may post another; a batch of 0 ends the loop. The created flag
// falls last, so these functions can still execute scripts.
void ZHeadlessWebEngine::Close() {
  if (!s_) return;
  // Posted functions are run, not lost (they hold references of their own).
  while (Pump(0) > 0) {
  }
  s_->created = false;
}

void ZHeadlessWebEngine::SetScriptObserver(ScriptObserver fn, void* user) {
  if (!s_) return;
  s_->observer = fn;
  s_->observerUser = user;
}

void ZHeadlessWebEngine::PostMessageFromPage(const char* text) {
  if (s_ && s_->created && s_->callbacks.onMessage) s_->callbacks.onMessage(text ? text : "", s_->callbacks.user);
}

int ZHeadlessWebEngine::Pump(int ms) {
  if (!s_) return 0;
  Posted* list;
  {
    ZMutexLock hold(s_->lock);
    // The wait can end with the queue still empty; list is then null and the result is 0.
    if (!s_->head && ms > 0) s_->wake.Wait(ms);
    list = s_->head;
    s_->head = s_->tail = nullptr;
  }
  // The lock is released by now, so a function may post again without deadlock; what it posts
  // waits for the next Pump.
  int n = 0;
  while (list) {
    Posted* next = list->next;
    list->fn(list->arg);
    delete list;
    list = next;
    n++;
  }
  return n;
}

int ZHeadlessWebEngine::ExecutedScriptCount() const { return s_ ? s_->scriptCount : 0; }

ZString ZHeadlessWebEngine::ExecutedScript(int index) const {
  if (!s_ || index < 0 || index >= s_->scriptCount) return ZString();
  return s_->scripts[index];
}

ZString ZHeadlessWebEngine::CurrentUrl() const { return s_ ? s_->url : ZString(); }

}  // namespace zulvar
