#include "ZulvarUI/Platform/ZWebKitEngine.h"

#include <new>

#include "ZClasses/Core/ZUtf.h"
#include "ZClasses/System/ZFile.h"
#include "ZClasses/System/ZFolders.h"
#include "ZClasses/System/ZMutex.h"
#include "ZClasses/System/ZPath.h"
#include "ZulvarUI/Platform/ZGtkApi.h"
#include "ZulvarUI/UIWeb/ZWebEngine.h"
#include "ZulvarUI/ZUIWindow.h"

namespace zulvar {

namespace {

constexpr GConnectFlags kNoFlags = static_cast<GConnectFlags>(0);
// How long a capture may wait for the page to finish loading and be drawn
// before it gives up and reports failure.
constexpr guint kCaptureWaitMs = 60000;
guint g_captureWaitMs = kCaptureWaitMs;

// Functions posted to the UI thread from any thread. One process-wide queue,
// so a wake-up that runs after an engine was closed finds nothing dangling.
struct Posted {
  void (*fn)(void*);
  void* arg;
  Posted* next;
};
ZMutex g_postLock;
Posted* g_postHead = nullptr;
Posted* g_postTail = nullptr;
bool g_wakePending = false;

void RunPosted() {
  for (;;) {
    Posted* list;
    {
      ZMutexLock hold(g_postLock);
      list = g_postHead;
      g_postHead = g_postTail = nullptr;
      g_wakePending = false;
    }
    if (!list) return;
    while (list) {
      Posted* next = list->next;
      list->fn(list->arg);
      delete list;
      list = next;
    }
  }
}

gboolean OnWake(gpointer) {
  RunPosted();
  return G_SOURCE_REMOVE;
}

// Ill-formed sequences become U+FFFD; well-formed text comes back unchanged.
ZString RepairUtf8(const char* text) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(text);
  const unsigned n = static_cast<unsigned>(ZStrLen(text));
  unsigned i = 0;
  while (i < n && Utf8SequenceLength(p + i, n - i) > 0) i += static_cast<unsigned>(Utf8SequenceLength(p + i, n - i));
  if (i == n) return ZString(text);
  ZString out(text, static_cast<int>(i));
  while (i < n) {
    uint32_t cp = 0;
    const int used = DecodeUtf8Lenient(p + i, n - i, &cp);
    char buf[6];
    out.AppendN(buf, EncodeUtf8(cp, buf));
    i += static_cast<unsigned>(used);
  }
  return out;
}

struct Capture {
  ZString path;
  void (*fn)(bool, void*);
  void* user;
};

class ZWebKitEngine : public ZWebEngine {
 public:
  ~ZWebKitEngine() override { Close(); }

  bool Create(void* parentWindow, const char* userDataFolder, const char* bootstrapScript, bool devTools,
              const ZWebEngineCallbacks& callbacks, ZString* error) override {
    const ZGtkApi* g = GtkApi();
    if (!g) {
      *error = "WebView2 runtime not installed";
      return false;
    }
    if (!GtkInitOnce()) {
      *error = "window system unavailable";
      return false;
    }
    ZUIWindow* window = static_cast<ZUIWindow*>(parentWindow);
    GtkWidget* parent = static_cast<GtkWidget*>(window->NativeHandle());
    if (!parent) {
      *error = "null parent hwnd";
      return false;
    }
    callbacks_ = callbacks;
    WebKitUserContentManager* ucm = g->webkit_user_content_manager_new();
    g->g_signal_connect_data(ucm, "script-message-received::zulvar", G_CALLBACK(OnScriptMessage), this, nullptr,
                             kNoFlags);
    g->webkit_user_content_manager_register_script_message_handler(ucm, "zulvar");
    if (bootstrapScript && *bootstrapScript) {
      WebKitUserScript* script =
          g->webkit_user_script_new(bootstrapScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      g->webkit_user_content_manager_add_script(ucm, script);
      g->webkit_user_script_unref(script);
    }
    // The engine's data and cache live in a per-user folder of ours (0700),
    // never in a shared temporary folder: cookies and local storage of the
    // page are the user's own.
    ZString dataDir = (userDataFolder && *userDataFolder) ? ZString(userDataFolder)
                                                          : PathJoin(LocalAppDataDir(), "TKDB/webview");
    ZString cacheDir = PathJoin(dataDir, "cache");
    EnsureDirectoryTree(cacheDir.Data());
    WebKitWebsiteDataManager* data = g->webkit_website_data_manager_new(
        "base-data-directory", dataDir.Data(), "base-cache-directory", cacheDir.Data(), nullptr);
    WebKitWebContext* context = data ? g->webkit_web_context_new_with_website_data_manager(data) : nullptr;
    GtkWidget* view = nullptr;
    if (context) {
      view = static_cast<GtkWidget*>(g->g_object_new(g->webkit_web_view_get_type(), "web-context", context,
                                                     "user-content-manager", ucm, nullptr));
    }
    if (context) g->g_object_unref(context);  // the view holds its own references
    if (data) g->g_object_unref(data);
    g->g_object_unref(ucm);
    if (!view) {
      *error = "CreateCoreWebView2Controller failed";
      return false;
    }
    view_ = WEBKIT_WEB_VIEW(view);
    WebKitSettings* settings = g->webkit_web_view_get_settings(view_);
    g->webkit_settings_set_enable_developer_extras(settings, devTools ? TRUE : FALSE);
    const uint32_t rgb = window->BackgroundColor();
    GdkRGBA bg = {((rgb >> 16) & 0xFF) / 255.0, ((rgb >> 8) & 0xFF) / 255.0, (rgb & 0xFF) / 255.0, 1.0};
    g->webkit_web_view_set_background_color(view_, &bg);
    g->g_signal_connect_data(view_, "load-changed", G_CALLBACK(OnLoadChanged), this, nullptr, kNoFlags);
    g->g_signal_connect_data(view_, "context-menu", G_CALLBACK(OnContextMenu), this, nullptr, kNoFlags);
    g->gtk_container_add(GTK_CONTAINER(parent), view);
    parent_ = parent;
    if (callbacks_.onReady) callbacks_.onReady(true, callbacks_.user);
    return true;
  }

  void ExecuteScript(const char* script) override {
    const ZGtkApi* g = GtkApi();
    if (!g || !view_ || !script) return;
    // WebKit silently drops a whole script that is not valid UTF-8, so an
    // answer carrying bytes a database returned is repaired first.
    ZString repaired = RepairUtf8(script);
    g->webkit_web_view_evaluate_javascript(view_, repaired.Data(), repaired.Length(), nullptr, nullptr, nullptr,
                                           nullptr, nullptr);
  }

  void Navigate(const char* url) override {
    const ZGtkApi* g = GtkApi();
    if (!g || !view_ || !url) return;
    SetLoading(true);
    g->webkit_web_view_load_uri(view_, url);
  }

  void NavigateToString(const char* html) override {
    const ZGtkApi* g = GtkApi();
    if (!g || !view_ || !html) return;
    SetLoading(true);
    g->webkit_web_view_load_html(view_, html, nullptr);
  }

  void SetBounds(int, int, int, int) override {
    // The view fills the window: GTK sizes the child with its container.
  }

  bool PostToUiThread(void (*fn)(void*), void* arg) override {
    const ZGtkApi* g = GtkApi();
    if (!g || !fn) return false;
    Posted* p = new (std::nothrow) Posted{fn, arg, nullptr};
    if (!p) return false;
    bool wake = false;
    {
      ZMutexLock hold(g_postLock);
      if (g_postTail) g_postTail->next = p;
      else g_postHead = p;
      g_postTail = p;
      if (!g_wakePending) {
        g_wakePending = true;
        wake = true;
      }
    }
    // g_idle_add is safe from any thread and wakes the UI thread's context.
    if (wake) g->g_idle_add(OnWake, nullptr);
    return true;
  }

  // The picture is taken once the page has finished loading and the window
  // has drawn a frame since: a capture asked for while the engine is still
  // busy (a slow machine, a large page) would otherwise show the empty
  // background. Without both within the capture wait it fails.
  bool CapturePreviewToPng(const char* path, void (*fn)(bool, void*), void* user) override {
    const ZGtkApi* g = GtkApi();
    if (!g || !view_ || !path || !*path || !fn || pending_) return false;
    Capture* c = new (std::nothrow) Capture{ZString(path), fn, user};
    if (!c) return false;
    pending_ = c;
    timeoutId_ = g->g_timeout_add(g_captureWaitMs, OnCaptureTimeout, this);
    if (!loading_) WaitForFrame();
    return true;
  }

  void Close() override {
    RunPosted();  // posted functions hold references of their own: run, never lose them
    const ZGtkApi* g = GtkApi();
    if (g && pending_) FinishCapture(false);
    if (g && view_) {
      GtkWidget* view = GTK_WIDGET(view_);
      view_ = nullptr;
      g->gtk_widget_destroy(view);
    }
    parent_ = nullptr;
  }

 private:
  static void OnScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer user) {
    auto* self = static_cast<ZWebKitEngine*>(user);
    const ZGtkApi* g = GtkApi();
    if (!self->view_ || !self->callbacks_.onMessage || !g) return;
    JSCValue* value = g->webkit_javascript_result_get_js_value(result);
    if (!value || !g->jsc_value_is_string(value)) return;  // requests travel as text only
    char* text = g->jsc_value_to_string(value);
    self->callbacks_.onMessage(text ? text : "", self->callbacks_.user);
    g->g_free(text);
  }

  // Only main-frame loads change what page is shown, and so whether it may
  // use the bridge; every stage that can change the address reports it.
  static void OnLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer user) {
    auto* self = static_cast<ZWebKitEngine*>(user);
    const ZGtkApi* g = GtkApi();
    if (!g) return;
    if (event == WEBKIT_LOAD_STARTED) self->SetLoading(true);
    if (event == WEBKIT_LOAD_FINISHED) self->SetLoading(false);  // also after a failed load
    if (!self->callbacks_.onNavigationStarting) return;
    if (event != WEBKIT_LOAD_STARTED && event != WEBKIT_LOAD_REDIRECTED && event != WEBKIT_LOAD_COMMITTED) return;
    const char* uri = g->webkit_web_view_get_uri(view);
    self->callbacks_.onNavigationStarting(uri ? uri : "", self->callbacks_.user);
  }

  static gboolean OnContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) {
    return TRUE;  // no default context menu, as the page draws its own interface
  }

  static void OnSnapshot(GObject* source, GAsyncResult* result, gpointer user) {
    Capture* c = static_cast<Capture*>(user);
    const ZGtkApi* g = GtkApi();
    bool ok = false;
    GError* err = nullptr;
    cairo_surface_t* surface = g->webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &err);
    if (err) g->g_error_free(err);
    if (surface) {
      ok = g->cairo_surface_write_to_png(surface, c->path.Data()) == CAIRO_STATUS_SUCCESS;
      g->cairo_surface_destroy(surface);
    }
    c->fn(ok, c->user);
    delete c;
  }

  // A load that starts while a capture waits for its frame restarts the
  // wait: the frame must show the page that finished loading last.
  void SetLoading(bool loading) {
    loading_ = loading;
    if (!pending_) return;
    if (loading) StopFrameWait();
    else if (!tickId_) WaitForFrame();
  }

  void WaitForFrame() {
    const ZGtkApi* g = GtkApi();
    ticks_ = 0;
    tickId_ = g->gtk_widget_add_tick_callback(GTK_WIDGET(view_), OnTick, this, nullptr);
  }

  void StopFrameWait() {
    const ZGtkApi* g = GtkApi();
    if (tickId_ && view_) g->gtk_widget_remove_tick_callback(GTK_WIDGET(view_), tickId_);
    tickId_ = 0;
  }

  // A tick comes at the start of a frame, before it is laid out and drawn;
  // the second one therefore follows a frame drawn after the load finished
  // (and after the window was shown: an unmapped view gets no ticks).
  static gboolean OnTick(GtkWidget*, GdkFrameClock*, gpointer user) {
    auto* self = static_cast<ZWebKitEngine*>(user);
    if (++self->ticks_ < 2) return G_SOURCE_CONTINUE;
    self->tickId_ = 0;
    self->FinishCapture(true);
    return G_SOURCE_REMOVE;
  }

  static gboolean OnCaptureTimeout(gpointer user) {
    auto* self = static_cast<ZWebKitEngine*>(user);
    self->timeoutId_ = 0;
    self->FinishCapture(false);
    return G_SOURCE_REMOVE;
  }

  // Takes the snapshot of the waiting capture when ready, else reports it
  // failed; either way the wait ends.
  void FinishCapture(bool ready) {
    const ZGtkApi* g = GtkApi();
    Capture* c = pending_;
    pending_ = nullptr;
    StopFrameWait();
    if (timeoutId_) g->g_source_remove(timeoutId_);
    timeoutId_ = 0;
    if (!c) return;
    if (!ready || !view_) {
      c->fn(false, c->user);
      delete c;
      return;
    }
    g->webkit_web_view_get_snapshot(view_, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
                                    OnSnapshot, c);
  }

  ZWebEngineCallbacks callbacks_;
  WebKitWebView* view_ = nullptr;
  GtkWidget* parent_ = nullptr;
  bool loading_ = false;
  Capture* pending_ = nullptr;  // the capture waiting for its frame
  guint tickId_ = 0;
  guint timeoutId_ = 0;
  int ticks_ = 0;
};

ZWebEngine* CreateWebKitEngine() { return new (std::nothrow) ZWebKitEngine(); }

}  // namespace

void SetWebKitCaptureWaitMs(unsigned ms) { g_captureWaitMs = ms > 0 ? ms : kCaptureWaitMs; }

void InstallWebKitEngine() {
  ZWebEngineFactory f;
  f.create = CreateWebKitEngine;
  f.available = GtkRuntimeAvailable;
  SetWebEngineFactory(f);
}

}  // namespace zulvar
