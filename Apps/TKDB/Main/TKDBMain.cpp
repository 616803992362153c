// Process entry of TKDB: the C runtime's main hands over to the framework's
// process entry, which calls TKDBMain on the first thread with the arguments
// as UTF-8, runs the exit hooks and ends the process with its result.
//
// TKDBMain reads the options, runs the self-test at once when asked, else
// opens the workbench window: the top-level window, the web shell with the
// bridge methods, the start page, and the main loop until the window closes.
//
// Exit codes: 0 normal end; 1 the window could not be created; 2 the web
// engine's libraries are missing; 3 the web view could not be created; the
// self-test's own result with --selftest; 4 a --shot capture that failed
// (the page was not loaded and drawn in time, or the file was not written).
#include "TKDB/App/CommandLine.h"
#include "TKDB/Bridge/AppMethods.h"
#include "TKDB/Crash/TKCrash.h"
#include "TKDB/SelfTest/SelfTest.h"
#include "TKDB/Store/ConnectionStore.h"
#include "ZClasses/Core/ZProcess.h"
#include "ZClasses/Text/ZI18n.h"
#include "ZClasses/Platform/ZPlatformTime.h"
#include "ZClasses/System/ZFile.h"
#include "ZClasses/System/ZFolders.h"
#include "ZClasses/System/ZLog.h"
#include "ZClasses/System/ZPath.h"
#include "ZClasses/System/ZThread.h"
#include "ZulvarUI/Platform/ZUiLoop.h"
#include "ZulvarUI/Platform/ZWebKitEngine.h"
#include "ZulvarUI/UIWeb/ZStartPage.h"
#include "ZulvarUI/UIWeb/ZWebView.h"
#include "ZulvarUI/ZUIWindow.h"

#ifndef ZULVAR_DEV_WEB_ROOT
#define ZULVAR_DEV_WEB_ROOT ""
#endif

using namespace zulvar;

namespace {

constexpr int kBaseWidth = 1260;
constexpr int kBaseHeight = 820;
constexpr int kMinWidth = 940;
constexpr int kMinHeight = 600;
constexpr uint32_t kBackground = 0x0E1218;
constexpr uint64_t kShotDelayMs = 2500;
constexpr uint64_t kShowFallbackMs = 4000;
constexpr int kTurnWaitMs = 8;
// Light text: the page is drawn on the window's dark background colour.
const char kMissingPageNotice[] = "<h3 style='font:14px sans-serif;color:#e6e6e6'>web/index.html 没找到</h3>";

#define TKDB_LOG(...) ZLog::Print(ZLog::kInfo, "ZTest", "Apps/TKDB/Main", __LINE__, __VA_ARGS__)

// UI-thread state of the entry.
bool g_quit = false;
ZUIWindow* g_window = nullptr;
ZWebView* g_shell = nullptr;
bool g_backendReady = false;
bool g_shown = false;

void FitWebView() {
  if (!g_window || !g_shell) return;
  int w = 0, h = 0;
  g_window->GetSize(&w, &h);
  if (w > 0 && h > 0) g_shell->SetBounds(0, 0, w, h);
}

// The main window's host for the page's window methods and links.
class AppWindowHost : public AppHost {
 public:
  void BeginDragResize(int edge) override {
    if (g_window) g_window->BeginDragResize(edge);
  }
  void Minimize() override {
    if (g_window) g_window->Minimize();
  }
  void ToggleMaximize() override {
    if (g_window) g_window->ToggleMaximize();
  }
  void Close() override {
    g_quit = true;
    if (g_window) g_window->Hide();
  }
  void Ready() override {
    if (g_shown || !g_window) return;
    g_shown = true;
    g_window->Show();
    if (g_shell && g_backendReady) FitWebView();
  }
  bool IsNativeChrome() override { return false; }
  void OpenUrl(const char* url) override { OpenUrlWithDefaultHandler(url); }
  ZUIWindow* GetWindow() { return g_window; }
};

AppWindowHost g_host;

void OnWebViewReady(bool ok, void*) {
  g_backendReady = ok;
  if (!ok) TKDB_LOG("ZWebView: backend failed\n");
}

void OnWindowResized(void*) {
  if (g_window && g_shell && g_backendReady) FitWebView();
}

bool CanOpen(const ZString& path) {
  ZFile f;
  return f.OpenRead(path.Data());
}

// The development web root (a build setting) first, then the page beside
// the executable; empty when neither exists.
ZString FindStartPage() {
  const char* devRoot = ZULVAR_DEV_WEB_ROOT;
  if (*devRoot) {
    ZString p(devRoot);
    p.AppendCStr("/index.html");
    if (CanOpen(p)) return p;
  }
  ZString beside = PathJoin(ExeDir(), "web/index.html");
  if (CanOpen(beside)) return beside;
  return ZString();
}

void RunMainLoop(const ZString& startPage, const ZString& shotPath) {
  const uint64_t t0 = MonotonicMs();
  int lastWidth = 0, lastHeight = 0;
  bool navigated = false, shotStarted = false;
  while (!g_quit) {
    if (!g_window->IsAlive()) break;
    if (PumpThreadMessages(0)) g_quit = true;
    ZUIEvent e;
    while (g_window->PollEvent(&e)) {
      if (e.type == ZUIEvent::kClose) g_quit = true;
    }
    SyncWebViewSize(g_window, g_shell, &lastWidth, &lastHeight);
    NavigateStartPageOnce(g_shell, g_backendReady, &navigated, startPage, kMissingPageNotice);
    const uint64_t elapsed = MonotonicMs() - t0;
    if (!shotPath.IsEmpty() && navigated && !shotStarted && elapsed > kShotDelayMs) {
      // The window system draws nothing for a window that was never shown,
      // so a capture due before the page asked to be shown shows it first.
      // The web view then waits for the page to finish loading and for a
      // frame drawn after that, however long a busy machine takes.
      if (!g_shown) {
        g_shown = true;
        g_window->Show();
        if (g_backendReady) FitWebView();
      }
      shotStarted = true;
      CaptureShot(g_shell, shotPath.Data(), &g_quit);
    }
    if (!g_shown && elapsed > kShowFallbackMs) {
      g_shown = true;
      g_window->Show();
      if (g_backendReady) FitWebView();
    }
    // Waits on the window system for up to one turn instead of sleeping it,
    // so a bridge answer from a worker is delivered at once.
    if (!g_quit) PumpThreadMessages(kTurnWaitMs);
  }
}

int TKDBMain(int argc, char** argv) {
  // First thing, before any thread starts: the registry's first record is
  // then this thread's, the main thread's.
  ZRuntimeInit();
  TKCrash::Install("TKDB", "TKDB");
  CommandLineOptions options = ParseCommandLine(argc, argv);
  if (options.selfTest) return RunSelfTest(options.selfTestPath.Data());

  {
    // As at every start-up read: another instance holding the folder lock
    // delays nothing here (see RegisterAppMethods).
    StoreRequestScope startUp(StoreRequestScope::kNoWait);
    StoreLoad();
  }
  InstallWebKitEngine();
  if (!ZWebView::IsRuntimeInstalled()) {
    TKDB_LOG("WebView2 runtime not found.\n");
    return 2;
  }
  InitDpiAwareness();
  float scale = GetSystemDpiScale();
  if (scale < 1.0f) scale = 1.0f;
  RegisterAppMethods(nullptr, &g_host);

  ZUIWindow* window = new ZUIWindow();
  if (!window->Create(ZString(I18nTranslate("塔维数据库")), static_cast<int>(kBaseWidth * scale),
                      static_cast<int>(kBaseHeight * scale), ZUIWindow::kResizable | ZUIWindow::kCustomFrame)) {
    TKDB_LOG("window create failed: %s\n", window->LastError().Data());
    delete window;
    return 1;
  }
  g_window = window;
  window->SetBackgroundColor(kBackground);
  window->SetResizeCallback(OnWindowResized, nullptr);
  window->SetMinSize(static_cast<int>(kMinWidth * scale), static_cast<int>(kMinHeight * scale));

  ZWebView* shell = new ZWebView();
  g_shell = shell;
  shell->SetReadyCallback(OnWebViewReady, nullptr);
  shell->SetDevToolsEnabled(options.devTools);
  RegisterAppMethods(shell, &g_host);
  if (!shell->Create(window)) {
    TKDB_LOG("ZWebView create failed: %s\n", shell->LastError().Data());
    StopWorkerPool();
    g_shell = nullptr;
    g_window = nullptr;
    delete shell;
    delete window;
    return 3;
  }

  ZString startPage = FindStartPage();
  if (!g_quit) RunMainLoop(startPage, options.shotPath);
  const bool shotFailed = !options.shotPath.IsEmpty() && ShotFailed();

  window->SetResizeCallback(nullptr, nullptr);
  StopWorkerPool();
  shell->Close();
  window->Destroy();
  g_shell = nullptr;
  g_window = nullptr;
  ZThreadRegistry::Clear();
  delete shell;
  delete window;
  return shotFailed ? 4 : 0;
}

}  // namespace

int main(int argc, char** argv) { zulvar::ProcessEntry(argc, argv, TKDBMain); }
