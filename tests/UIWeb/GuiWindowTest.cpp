// The window and the web view for real: WebKitGTK under Xvfb. make.sh runs
// these with ZULVAR_GUI_TESTS=1 inside xvfb-run; elsewhere they skip.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "support/ZTestSupport.h"
#include "ZClasses/Platform/ZPlatformTime.h"
#include "ZulvarUI/Platform/ZUiLoop.h"
#include "ZulvarUI/Platform/ZWebKitEngine.h"
#include "ZulvarUI/UIWeb/ZStartPage.h"
#include "ZulvarUI/UIWeb/ZWebView.h"
#include "ZulvarUI/UIWeb/ZWindowHost.h"
#include "ZulvarUI/ZUIWindow.h"

using namespace zulvar;

namespace {

bool g_ready = false;
std::string g_report;
int g_reports = 0;

void OnReady(bool ok, void*) { g_ready = ok; }

void FromWorker(const char*, ZWebReply* reply, void*) {
  ZWebReply* kept = new ZWebReply(*reply);
  reply->Release();
  std::thread([kept] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    kept->SendResult("{\"from\":\"worker\"}");
    delete kept;
  }).detach();
}

void Drops(const char*, ZWebReply* reply, void*) { reply->Release(); }

void BadUtf8(const char*, ZWebReply* reply, void*) {
  reply->SendResult("\"a\xFF" "b\"");
  reply->Release();
}

void Report(const char* args, ZWebReply* reply, void*) {
  g_report = args;
  g_reports++;
  reply->SendResult("true");
  reply->Release();
}

const char kFixture[] = R"(<!doctype html><html><head><meta charset="utf-8"></head>
<body style="background:#ff0000"><h1>fixture</h1><script>
(async () => {
  const r = {};
  const call = async (name, args) => {
    try { return {ok: await zulvar.invoke(name, args)}; } catch (e) { return {code: e.code, msg: e.message}; }
  };
  r.chrome = await call('win.chrome');
  r.worker = await call('test.worker');
  r.unknown = await call('no.such');
  r.drop = await call('test.drop');
  r.bad = await call('test.badutf8');
  r.href = location.href;
  await zulvar.invoke('test.report', r);
})();
</script></body></html>)";

bool RunUntil(bool (*done)(), int ms) {
  const uint64_t end = MonotonicMs() + static_cast<uint64_t>(ms);
  while (!done() && MonotonicMs() < end) PumpThreadMessages(8);
  return done();
}

// A few functions of the window's libraries (loaded by the window with
// RTLD_GLOBAL) that only the tests need: the X window behind a ZUIWindow,
// and the web view's "context-menu" signal seen from outside the engine.
struct GtkProbe {
  using GBool = int;
  using Hook = GBool (*)(void* hint, unsigned nParams, const void* params, void* data);
  void* (*widget_get_window)(void*);
  unsigned long (*x11_window_get_xid)(void*);
  void* (*bin_get_child)(void*);
  size_t (*web_view_get_type)();
  unsigned (*signal_lookup)(const char*, size_t);
  unsigned long (*add_emission_hook)(unsigned, uint32_t, Hook, void*, void (*)(void*));
  void (*remove_emission_hook)(unsigned, unsigned long);
  unsigned long (*connect_data)(void*, const char*, void (*)(), void*, void*, int);

  bool Load() {
    return Get(&widget_get_window, "gtk_widget_get_window") && Get(&x11_window_get_xid, "gdk_x11_window_get_xid") &&
           Get(&bin_get_child, "gtk_bin_get_child") && Get(&web_view_get_type, "webkit_web_view_get_type") &&
           Get(&signal_lookup, "g_signal_lookup") && Get(&add_emission_hook, "g_signal_add_emission_hook") &&
           Get(&remove_emission_hook, "g_signal_remove_emission_hook") &&
           Get(&connect_data, "g_signal_connect_data");
  }
  std::string Xid(const ZUIWindow& w) {
    return std::to_string(x11_window_get_xid(widget_get_window(w.NativeHandle())));
  }

 private:
  template <typename F>
  static bool Get(F* fn, const char* name) {
    *fn = reinterpret_cast<F>(dlsym(RTLD_DEFAULT, name));
    return *fn != nullptr;
  }
};

// Runs the X driver (a user and a window manager on the private display) on
// the window with the given X id.
int Drive(const std::string& xid, const std::vector<std::string>& steps, std::string* out = nullptr) {
  std::vector<std::string> args = {"--window", xid};
  args.insert(args.end(), steps.begin(), steps.end());
  return ztest::RunPython(ztest::TestScript("Window/x_driver.py"), args, out);
}

// Pumps until the display reports the window in the given map state.
bool WaitForMapState(const std::string& xid, const char* state) {
  const uint64_t end = MonotonicMs() + 30000;
  while (MonotonicMs() < end) {
    PumpThreadMessages(8);
    std::string out;
    if (Drive(xid, {"state"}, &out) == 0 && out == std::string(state) + "\n") return true;
  }
  return false;
}

std::string Describe(int32_t type, int32_t key, int32_t modifiers, int32_t width, int32_t height) {
  return "type " + std::to_string(type) + " key " + std::to_string(key) + " mods " + std::to_string(modifiers) +
         " size " + std::to_string(width) + "x" + std::to_string(height);
}

int g_resized = 0;
void OnResized(void* user) {
  if (user == &g_resized) g_resized++;
}

}  // namespace

TEST(GuiWindow, FixturePageTalksToTheBridge) {
  if (!std::getenv("ZULVAR_GUI_TESTS")) GTEST_SKIP() << "needs a display (make.sh runs it under xvfb-run)";
  InstallWebKitEngine();
  ASSERT_TRUE(ZWebView::IsRuntimeInstalled());
  ZUIWindow window;
  ASSERT_TRUE(window.Create(ZString("fixture"), 800, 600, ZUIWindow::kResizable | ZUIWindow::kCustomFrame))
      << window.LastError().Data();
  ZWindowHost host;
  ZWebView shell;
  shell.SetReadyCallback(OnReady, nullptr);
  RegisterWindowMethods(&shell, &host, 0);
  shell.AddMethod("test.worker", FromWorker, nullptr);
  shell.AddMethod("test.drop", Drops, nullptr);
  shell.AddMethod("test.badutf8", BadUtf8, nullptr);
  shell.AddMethod("test.report", Report, nullptr);
  ASSERT_TRUE(shell.Create(&window)) << shell.LastError().Data();
  window.Show();
  ASSERT_TRUE(RunUntil([] { return g_ready; }, 10000));

  std::string dir = ztest::MakeTempDir("gui") + "/dir with sp\xC3\xA4" "ce";
  ztest::RunCommand("mkdir -p " + ztest::ShellQuote(dir));
  ztest::WriteFile(dir + "/page.html", kFixture);
  bool done = false;
  ASSERT_TRUE(NavigateStartPageOnce(&shell, g_ready, &done, ZString((dir + "/page.html").c_str()), nullptr));
  ASSERT_TRUE(RunUntil([] { return g_reports > 0; }, 30000)) << "the page never reported";

  EXPECT_NE(g_report.find("\"chrome\":{\"ok\":{\"native\":false}}"), std::string::npos) << g_report;
  EXPECT_NE(g_report.find("\"worker\":{\"ok\":{\"from\":\"worker\"}}"), std::string::npos) << g_report;
  EXPECT_NE(g_report.find("\"unknown\":{\"code\":\"ENOMETHOD\""), std::string::npos) << g_report;
  EXPECT_NE(g_report.find("\"drop\":{\"code\":\"EDROPPED\""), std::string::npos) << g_report;
  // The ill-formed byte arrives as U+FFFD instead of losing the whole answer.
  EXPECT_NE(g_report.find("\"bad\":{\"ok\":\"a\xEF\xBF\xBD" "b\"}"), std::string::npos) << g_report;
  EXPECT_NE(g_report.find("dir%20with%20sp%C3%A4ce/page.html?v="), std::string::npos) << g_report;

  // A page the shell does not trust cannot reach the bridge, even though the
  // bootstrap script is there.
  const int before = g_reports;
  shell.Navigate("data:text/html,<script>zulvar.invoke('test.report',{untrusted:true})</script>");
  RunUntil([] { return false; }, 1500);
  EXPECT_EQ(g_reports, before);
  EXPECT_FALSE(shell.IsTrusted());

  shell.Close();
  window.Destroy();
  ztest::RemoveTree(dir.substr(0, dir.rfind('/')));
}

// The window's events as the window system delivers them: a window manager's
// close request, the focus coming and going, keys with each modifier, and a
// size set from outside. Each step's events are read back from PollEvent in
// order. The display has no window manager of its own, so the X driver plays
// it and the keyboard.
TEST(GuiWindow, NativeEventsReachTheRing) {
  if (!std::getenv("ZULVAR_GUI_TESTS")) GTEST_SKIP() << "needs a display (make.sh runs it under xvfb-run)";
  ZTEST_REQUIRE_PYTHON_MODULES("Xlib");
  InstallWebKitEngine();
  ASSERT_TRUE(ZWebView::IsRuntimeInstalled());
  ZUIWindow window;
  ASSERT_TRUE(window.Create(ZString("events"), 640, 480, ZUIWindow::kResizable | ZUIWindow::kCustomFrame))
      << window.LastError().Data();
  window.SetResizeCallback(OnResized, &g_resized);
  GtkProbe gtk;
  ASSERT_TRUE(gtk.Load());
  EXPECT_FALSE(window.IsVisible());
  window.Show();
  EXPECT_TRUE(window.IsVisible());
  const std::string xid = gtk.Xid(window);
  ASSERT_TRUE(WaitForMapState(xid, "viewable"));
  // A place of its own on the shared display (the top-right corner), and the
  // pointer away from it, so the focus moves only when a step moves it.
  ASSERT_EQ(Drive(xid, {"move", "-680", "20", "away"}), 0);
  ZUIEvent e;
  while (window.PollEvent(&e)) {
  }
  g_resized = 0;  // the move above ran it; from here only the resize does

  enum : int32_t { kA = 'a', kUpperA = 'A', kShift = 0xffe1, kCtrl = 0xffe3, kCaps = 0xffe5, kAlt = 0xffe9,
                   kSuper = 0xffeb };
  struct Want {
    int32_t type, key, modifiers, width, height;
  };
  auto key = [](int32_t type, int32_t k, int32_t mods) { return Want{type, k, mods, 0, 0}; };
  const int32_t D = ZUIEvent::kKeyDown, U = ZUIEvent::kKeyUp;
  struct Step {
    std::vector<std::string> driver;
    std::vector<Want> events;
  } steps[] = {
      {{"focus"}, {{ZUIEvent::kFocusIn, 0, 0, 0, 0}}},
      {{"keys", "a"}, {key(D, kA, 0), key(U, kA, 0)}},
      {{"keys", "Shift_L+a"}, {key(D, kShift, 0), key(D, kUpperA, 1), key(U, kUpperA, 1), key(U, kShift, 1)}},
      {{"keys", "Control_L+a"}, {key(D, kCtrl, 0), key(D, kA, 2), key(U, kA, 2), key(U, kCtrl, 2)}},
      {{"keys", "Alt_L+a"}, {key(D, kAlt, 0), key(D, kA, 4), key(U, kA, 4), key(U, kAlt, 4)}},
      {{"keys", "Super_L+a"}, {key(D, kSuper, 0), key(D, kA, 8), key(U, kA, 8), key(U, kSuper, 8)}},
      // Caps Lock on, a letter, then off again.
      {{"keys", "Caps_Lock", "keys", "a", "keys", "Caps_Lock"},
       {key(D, kCaps, 0), key(U, kCaps, 16), key(D, kUpperA, 16), key(U, kUpperA, 16), key(D, kCaps, 16),
        key(U, kCaps, 16)}},
      {{"unfocus"}, {{ZUIEvent::kFocusOut, 0, 0, 0, 0}}},
      // A close request only queues its event: the window stays.
      {{"close"}, {{ZUIEvent::kClose, 0, 0, 0, 0}}},
      {{"resize", "900", "700"}, {{ZUIEvent::kSize, 0, 0, 900, 700}}},
  };
  for (const Step& step : steps) {
    std::string what;
    for (const std::string& w : step.driver) what += w + " ";
    SCOPED_TRACE(what);
    std::string out;
    ASSERT_EQ(Drive(xid, step.driver, &out), 0) << out;
    for (const Want& want : step.events) {
      const uint64_t end = MonotonicMs() + 30000;
      bool got = false;
      while (!(got = window.PollEvent(&e)) && MonotonicMs() < end) PumpThreadMessages(8);
      ASSERT_TRUE(got) << "no event of type " << want.type;
      EXPECT_EQ(Describe(e.type, e.button, e.modifiers, e.width, e.height),
                Describe(want.type, want.key, want.modifiers, want.width, want.height));
    }
  }
  EXPECT_TRUE(window.IsAlive());
  int w = 0, h = 0;
  window.GetSize(&w, &h);
  EXPECT_EQ(w, 900);
  EXPECT_EQ(h, 700);
  EXPECT_GE(g_resized, 1);

  window.Hide();
  EXPECT_FALSE(window.IsVisible());
  EXPECT_TRUE(WaitForMapState(xid, "unmapped"));
  window.Destroy();
}

namespace {

int g_menuAsked = 0;     // the web view asked whether to open its context menu
int g_menuNotTaken = 0;  // a handler after the engine's still saw the request

int CountMenuRequest(void*, unsigned, const void*, void*) {
  g_menuAsked++;
  return 1;  // keep the hook
}

int MenuNotTaken(void*, void*, void*, void*, void*) {
  g_menuNotTaken++;
  return 0;
}

bool g_captureDone = false;
bool g_captureOk = true;
void OnCaptured(bool ok, void*) {
  g_captureDone = true;
  g_captureOk = ok;
}

}  // namespace

// A right click on the page asks the web view for its context menu; the
// engine refuses it (the page draws its own interface), so no handler after
// the engine's sees the request and no menu opens.
TEST(GuiWindow, PageContextMenuIsRefused) {
  if (!std::getenv("ZULVAR_GUI_TESTS")) GTEST_SKIP() << "needs a display (make.sh runs it under xvfb-run)";
  ZTEST_REQUIRE_PYTHON_MODULES("Xlib");
  InstallWebKitEngine();
  ASSERT_TRUE(ZWebView::IsRuntimeInstalled());
  GtkProbe gtk;
  ASSERT_TRUE(gtk.Load());
  ZUIWindow window;
  ASSERT_TRUE(window.Create(ZString("menu"), 400, 300, ZUIWindow::kResizable | ZUIWindow::kCustomFrame));
  ZWindowHost host;
  ZWebView shell;
  g_ready = false;
  g_reports = 0;
  shell.SetReadyCallback(OnReady, nullptr);
  RegisterWindowMethods(&shell, &host, 0);
  shell.AddMethod("test.report", Report, nullptr);
  ASSERT_TRUE(shell.Create(&window)) << shell.LastError().Data();
  window.Show();
  ASSERT_TRUE(RunUntil([] { return g_ready; }, 10000));
  const std::string xid = gtk.Xid(window);
  ASSERT_TRUE(WaitForMapState(xid, "viewable"));

  void* view = gtk.bin_get_child(window.NativeHandle());
  ASSERT_NE(view, nullptr);
  const unsigned signal = gtk.signal_lookup("context-menu", gtk.web_view_get_type());
  ASSERT_NE(signal, 0u);
  const unsigned long hook = gtk.add_emission_hook(signal, 0, CountMenuRequest, nullptr, nullptr);
  gtk.connect_data(view, "context-menu", reinterpret_cast<void (*)()>(MenuNotTaken), nullptr, nullptr, 0);

  // The page reports once it is laid out, so the click lands on the page.
  ztest::TempDir dir("menu");
  ztest::WriteFile(dir.File("page.html"),
                   "<!doctype html><body style='margin:0;height:100vh'><p>right-click me</p><script>"
                   "requestAnimationFrame(() => zulvar.invoke('test.report', {laid: 1}));</script></body>");
  bool done = false;
  ASSERT_TRUE(NavigateStartPageOnce(&shell, g_ready, &done, ZString(dir.File("page.html").c_str()), nullptr));
  ASSERT_TRUE(RunUntil([] { return g_reports > 0; }, 30000)) << "the page never reported";

  std::string out;
  // A place of its own on the shared display (the bottom-right corner).
  ASSERT_EQ(Drive(xid, {"move", "-470", "-320", "click3", "100", "100"}, &out), 0) << out;
  EXPECT_TRUE(RunUntil([] { return g_menuAsked > 0; }, 30000)) << "the right click never asked for a menu";
  EXPECT_EQ(g_menuNotTaken, 0);

  gtk.remove_emission_hook(signal, hook);
  ASSERT_EQ(Drive(xid, {"away"}), 0);
  shell.Close();
  window.Destroy();
}

// A capture waits for the loaded page's frame; a window that is never shown
// draws none, so the capture ends in failure once its wait is over, writes
// no file, and refuses a second capture while it waits.
TEST(GuiWindow, CaptureGivesUpWithoutAFrame) {
  if (!std::getenv("ZULVAR_GUI_TESTS")) GTEST_SKIP() << "needs a display (make.sh runs it under xvfb-run)";
  InstallWebKitEngine();
  ASSERT_TRUE(ZWebView::IsRuntimeInstalled());
  ZUIWindow window;
  ASSERT_TRUE(window.Create(ZString("capture"), 400, 300, ZUIWindow::kResizable | ZUIWindow::kCustomFrame));
  ZWebView shell;
  g_ready = false;
  shell.SetReadyCallback(OnReady, nullptr);
  ASSERT_TRUE(shell.Create(&window)) << shell.LastError().Data();
  ASSERT_TRUE(RunUntil([] { return g_ready; }, 10000));

  constexpr unsigned kWaitMs = 300;
  SetWebKitCaptureWaitMs(kWaitMs);
  ztest::TempDir dir("capture");
  g_captureDone = false;
  g_captureOk = true;
  const uint64_t start = MonotonicMs();
  ASSERT_TRUE(shell.CapturePreviewToPng(dir.File("shot.png").c_str(), OnCaptured, nullptr));
  EXPECT_FALSE(shell.CapturePreviewToPng(dir.File("second.png").c_str(), OnCaptured, nullptr));
  EXPECT_TRUE(RunUntil([] { return g_captureDone; }, 30000));
  EXPECT_GE(MonotonicMs() - start, kWaitMs);
  EXPECT_FALSE(g_captureOk);
  EXPECT_FALSE(ztest::FileExists(dir.File("shot.png")));
  EXPECT_FALSE(ztest::FileExists(dir.File("second.png")));
  SetWebKitCaptureWaitMs(0);

  shell.Close();
  window.Destroy();
}
