// zdev update-check [ARGS-JSON]: calls "app.checkUpdate" through the
// application's bridge on a headless web engine, as the page would (ARGS-JSON
// is the argument object, "{}" when absent), waits for its one answer (up to
// 30 s) and prints the reply object on one line. Exit 0 once the reply
// arrived; 1 when the bridge answered with an error or not at all.
#include <cstdio>
#include <string>

#include "TKDB/Bridge/AppMethods.h"
#include "ZClasses/Platform/ZPlatformTime.h"
#include "ZulvarUI/UIWeb/ZHeadlessWebEngine.h"
#include "ZulvarUI/UIWeb/ZWebView.h"

using namespace zulvar;

std::string ZDevDecodeDelivery(const char* script);

namespace {

constexpr uint64_t kWaitMs = 30000;

struct Answer {
  bool arrived = false;
  std::string text;
};

void OnScript(const char* script, void* user) {
  auto* answer = static_cast<Answer*>(user);
  std::string text = ZDevDecodeDelivery(script);
  if (text.empty() || answer->arrived) return;
  answer->arrived = true;
  answer->text = text;
}

}  // namespace

int ZDevUpdateCheck(int argc, char** argv) {
  if (argc > 2) {
    std::fputs("usage: zdev update-check [ARGS-JSON]\n", stderr);
    return 2;
  }
  const std::string args = argc == 2 ? argv[1] : "{}";
  ZHeadlessWebEngine::Install();
  ZWebView shell;
  int window = 0;  // the headless engine needs no real window
  if (!shell.Create(reinterpret_cast<ZUIWindow*>(&window))) {
    std::fprintf(stderr, "zdev update-check: %s\n", shell.LastError().Data());
    return 1;
  }
  ZHeadlessWebEngine* engine = ZHeadlessWebEngine::Current();
  Answer answer;
  engine->SetScriptObserver(OnScript, &answer);
  AppHost host;
  RegisterAppMethods(&shell, &host);
  const std::string request = "{\"t\":\"req\",\"id\":1,\"m\":\"app.checkUpdate\",\"a\":" + args + "}";
  engine->PostMessageFromPage(request.c_str());
  const uint64_t until = MonotonicMs() + kWaitMs;
  while (!answer.arrived && MonotonicMs() < until) engine->Pump(50);
  StopWorkerPool(0);
  shell.Close();
  static const char kResult[] = "{\"t\":\"res\",\"id\":1,\"r\":";
  const std::string& a = answer.text;
  if (!answer.arrived || a.compare(0, sizeof kResult - 1, kResult) != 0 || a.back() != '}') {
    std::fprintf(stderr, "zdev update-check: %s\n", answer.arrived ? a.c_str() : "no reply");
    return 1;
  }
  const std::string reply = a.substr(sizeof kResult - 1, a.size() - sizeof kResult);
  std::fwrite(reply.data(), 1, reply.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
  return 0;
}
