// The window and the web view for real: WebKitGTK under Xvfb. make.sh runs
// these with ZULVAR_GUI_TESTS=1 inside xvfb-run; elsewhere they skip.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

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
