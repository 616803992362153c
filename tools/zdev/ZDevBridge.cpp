// zdev bridge [--sequential] [--drain MS]: reads request texts, one per line,
// exactly as the page posts them, hands each to the application's bridge
// through a headless web engine (as a trusted page), and writes every answer
// the page would receive on its own line. At the end of input it waits up to
// 30 s (or MS) for answers still owed by worker threads, then exits, also
// when a server still holds a call open (that call's answer is dropped).
// With --sequential each request's answer is awaited (up to 30 s) before the
// next line is read, as a page that awaits every call would behave; without
// it, requests run concurrently and worker answers may come in any order.
// Either way each answer is written when it is ready: lines are read on a
// thread of their own and handed to the UI thread, which keeps pumping
// answers while the input is quiet.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <atomic>

#include "TKDB/Bridge/AppMethods.h"
#include "ZClasses/Platform/ZPlatformTime.h"
#include "ZClasses/System/ZEvent.h"
#include "ZClasses/System/ZThread.h"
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

// The input side: a reader thread hands each line to the UI thread, which
// posts it as the page would. With --sequential the reader waits for the
// UI thread's go-ahead (the answer came, or 30 s passed) before reading on.
struct Input {
  ZHeadlessWebEngine* engine = nullptr;
  bool sequential = false;
  ZEvent next;  // auto-reset: the UI thread lets the reader read one more line
  std::atomic<bool> ended{false};  // set by the end-of-input post
  // Touched on the UI thread only.
  bool awaiting = false;
  uint64_t awaitUntil = 0;
};

struct PostedLine {
  Input* in;
  std::string text;  // empty: the end of input
};

void OnLine(void* arg) {
  PostedLine* line = static_cast<PostedLine*>(arg);
  Input* in = line->in;
  if (line->text.empty()) {
    in->ended = true;
  } else {
    in->engine->PostMessageFromPage(line->text.c_str());
    if (in->sequential) {
      in->awaiting = true;
      in->awaitUntil = MonotonicMs() + kDrainMs;
    }
  }
  delete line;
}

int64_t ReadInput(void* arg) {
  Input* in = static_cast<Input*>(arg);
  std::string line;
  for (;;) {
    const bool more = ReadLine(&line);
    if (more && line.empty()) continue;
    PostedLine* posted = new PostedLine{in, more ? line : std::string()};
    if (!in->engine->PostToUiThread(OnLine, posted)) {
      delete posted;  // out of memory: the line is lost, the end is not
      if (!more) in->ended = true;
      continue;
    }
    if (!more) return 0;
    if (in->sequential) in->next.Wait(-1);
  }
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

  Input in;
  in.engine = engine;
  in.sequential = sequential;
  in.next.Create(nullptr, /*autoReset=*/true);
  uint32_t reader = 0;
  if (!ZThread::Start(ReadInput, &in, &reader)) {
    std::fprintf(stderr, "zdev bridge: cannot start the input reader\n");
    return 1;
  }
  while (!in.ended) {
    engine->Pump(50);
    if (in.awaiting && (ZWebReply::LiveCount(&shell) == 0 || MonotonicMs() >= in.awaitUntil)) {
      engine->Pump(0);
      in.awaiting = false;
      in.next.Set();
    }
  }
  ZThread::Join(static_cast<int>(reader), ZThread::kInfinite);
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
