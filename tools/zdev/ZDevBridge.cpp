// zdev bridge [--sequential] [--drain MS]: reads request texts, one per line,
// exactly as the page posts them, hands each to the application's bridge
// through a headless web engine (as a trusted page), and writes every answer
// the page would receive on its own line. At the end of input it waits up to
// 30 s (or MS) for answers still owed by worker threads, then exits, also
// when a server still holds a call open (that call's answer is dropped).
// With --sequential each request's answer is awaited (up to 30 s) before the
// next line is read, as a page that awaits every call would behave; without
// it, requests run concurrently and worker answers may come in any order.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "TKDB/Bridge/AppMethods.h"
#include "ZClasses/Platform/ZPlatformTime.h"
#include "ZulvarUI/UIWeb/ZHeadlessWebEngine.h"
#include "ZulvarUI/UIWeb/ZWebView.h"

using namespace zulvar;

namespace {

constexpr uint64_t kDrainMs = 30000;

// The answer text inside a delivery script: the reverse of the script
// escaping (\t \n \r \" \\ and \uXXXX for control bytes).
std::string DecodeDelivery(const char* script) {
  static const char kPrefix[] = "window.__zulvarRecv(JSON.parse(\"";
  static const char kSuffix[] = "\"))";
  std::string s(script);
  const size_t np = sizeof kPrefix - 1, ns = sizeof kSuffix - 1;
  if (s.size() < np + ns || s.compare(0, np, kPrefix) != 0 || s.compare(s.size() - ns, ns, kSuffix) != 0) {
    return std::string();
  }
  std::string body = s.substr(np, s.size() - np - ns), out;
  for (size_t i = 0; i < body.size(); i++) {
    if (body[i] != '\\' || i + 1 >= body.size()) {
      out += body[i];
      continue;
    }
    char e = body[++i];
    if (e == 't') out += '\t';
    else if (e == 'n') out += '\n';
    else if (e == 'r') out += '\r';
    else if (e == 'u' && i + 4 < body.size()) {
      out += static_cast<char>(std::strtol(body.substr(i + 1, 4).c_str(), nullptr, 16));
      i += 4;
    } else out += e;
  }
  return out;
}

void PrintAnswer(const char* script, void*) {
  std::string answer = DecodeDelivery(script);
  if (answer.empty()) return;
  std::fwrite(answer.data(), 1, answer.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

bool ReadLine(std::string* line) {
  line->clear();
  int c;
  while ((c = std::fgetc(stdin)) != EOF) {
    if (c == '\n') return true;
    line->push_back(static_cast<char>(c));
  }
  return !line->empty();
}

}  // namespace

int ZDevBridge(int argc, char** argv) {
  bool sequential = false;
  uint64_t drainMs = kDrainMs;
  for (int i = 1; i < argc; i++) {
    if (std::string(argv[i]) == "--sequential") {
      sequential = true;
    } else if (std::string(argv[i]) == "--drain" && i + 1 < argc) {
      char* end = nullptr;
      const unsigned long long ms = std::strtoull(argv[++i], &end, 10);
      if (end == argv[i] || *end != '\0' || ms > kDrainMs) {
        std::fprintf(stderr, "zdev bridge: --drain takes 0 to %llu ms\n", static_cast<unsigned long long>(kDrainMs));
        return 2;
      }
      drainMs = ms;
    } else {
      std::fprintf(stderr, "zdev bridge: unknown option %s\n", argv[i]);
      return 2;
    }
  }
  ZHeadlessWebEngine::Install();
  ZWebView shell;
  int window = 0;  // the headless engine needs no real window
  if (!shell.Create(reinterpret_cast<ZUIWindow*>(&window))) {
    std::fprintf(stderr, "zdev bridge: %s\n", shell.LastError().Data());
    return 1;
  }
  ZHeadlessWebEngine* engine = ZHeadlessWebEngine::Current();
  engine->SetScriptObserver(PrintAnswer, nullptr);
  AppHost host;
  RegisterAppMethods(&shell, &host);

  std::string line;
  while (ReadLine(&line)) {
    if (line.empty()) continue;
    engine->PostMessageFromPage(line.c_str());
    engine->Pump(0);
    if (sequential) {
      const uint64_t until = MonotonicMs() + kDrainMs;
      while (ZWebReply::LiveCount(&shell) > 0 && MonotonicMs() < until) engine->Pump(20);
      engine->Pump(0);
    }
  }
  const uint64_t deadline = MonotonicMs() + drainMs;
  while ((ZWebReply::LiveCount(&shell) > 0 || shell.QueuedScriptCount() > 0) && MonotonicMs() < deadline) {
    engine->Pump(50);
  }
  engine->Pump(0);
  // The drain was the wait: what still runs is stuck in a server's call.
  StopWorkerPool(0);
  engine->Pump(0);
  shell.Close();
  return 0;
}

// The answer text inside a delivery script, for the other subcommands that
// drive the bridge.
std::string ZDevDecodeDelivery(const char* script) { return DecodeDelivery(script); }
