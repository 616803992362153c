// What the network client benchmarks share: a monotonic clock, a shell
// command's output, a file's bytes, a body run inside one coroutine of a
// private loop, a GET whose body is counted and dropped (as
// curl -o /dev/null does), and an openssl s_server to measure against.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ZClasses/Async/ZEventLoop.h"
#include "ZClasses/Async/ZScheduler.h"
#include "ZClasses/Http/ZHttpClient.h"

namespace bench_client {

inline double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The command's standard output and error together.
inline std::string Run(const std::string& cmd) {
  FILE* f = popen((cmd + " 2>&1").c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while (f && (n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  if (f) pclose(f);
  return out;
}

// Empty when the file cannot be read.
inline std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The test PKI's folder from ZULVAR_PKI_DIR (made by tests/X509/mkpki.sh)
// and its root certificate's PEM text; false, said on standard error, when
// the variable is not set.
inline bool TestPki(std::string* pki, std::string* rootPem) {
  const char* dir = std::getenv("ZULVAR_PKI_DIR");
  if (!dir) {
    std::fprintf(stderr, "set ZULVAR_PKI_DIR to a tests/X509/mkpki.sh folder\n");
    return false;
  }
  *pki = dir;
  *rootPem = ReadFile(*pki + "/root.pem");
  return true;
}

// Runs body in a coroutine of a fresh loop and scheduler; returns once it
// has finished.
inline void InCoroutine(const std::function<void(zulvar::ZEventLoop*)>& body, uint32_t stackSize = 1 << 20) {
  zulvar::ZEventLoop loop;
  zulvar::ZScheduler sched(&loop);
  struct Ctx {
    const std::function<void(zulvar::ZEventLoop*)>* body;
    zulvar::ZEventLoop* loop;
  } ctx{&body, &loop};
  sched.Spawn(
      [](void* p) -> uint64_t {
        auto* c = static_cast<Ctx*>(p);
        (*c->body)(c->loop);
        c->loop->Stop();
        return 0;
      },
      &ctx, stackSize);
  loop.Run();
}

// As InCoroutine, for a body that reports success; false when it failed.
inline bool InCoroutineOk(const std::function<bool(zulvar::ZEventLoop*)>& body, uint32_t stackSize = 262144) {
  bool ok = false;
  InCoroutine([&](zulvar::ZEventLoop* loop) { ok = body(loop); }, stackSize);
  return ok;
}

// A GET whose body goes to onData and is only counted into *bytes; true on
// status 200.
inline bool CountedGet(zulvar::ZHttpClient* client, const std::string& url, int64_t* bytes, int timeoutMs) {
  client->options.onData = [](const uint8_t*, int length, void* user) {
    *static_cast<int64_t*>(user) += length;
    return true;
  };
  client->options.callbackUser = bytes;
  zulvar::ZHttpResponse r;
  return client->Get(url.c_str(), &r, timeoutMs) && r.status == 200;
}

// Starts openssl s_server -WWW in dir on 127.0.0.1:port with the test PKI's
// (pki, a tests/X509/mkpki.sh folder) P-256 leaf and its intermediate, plus
// the extra arguments; returns its pid once it printed ACCEPT (it listens
// then), -1 when no process could be made.
inline pid_t StartSServer(const std::string& pki, int port, const std::string& dir,
                          const std::vector<std::string>& extra) {
  std::string accept = "127.0.0.1:" + std::to_string(port);
  std::vector<std::string> args = {"openssl", "s_server", "-accept", accept, "-cert",
                                   pki + "/leaf-p256.pem", "-key", pki + "/leaf-p256.key",
                                   "-cert_chain", pki + "/int.pem", "-WWW"};
  args.insert(args.end(), extra.begin(), extra.end());
  int pipefd[2];
  if (pipe(pipefd) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(pipefd[1], 1);
    int null = open("/dev/null", O_WRONLY);
    if (null >= 0) dup2(null, 2);  // its per-request "FILE:" lines
    if (chdir(dir.c_str()) != 0) _exit(126);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execvp("openssl", argv.data());
    _exit(127);
  }
  close(pipefd[1]);
  std::string seen;
  char buf[256];
  ssize_t n;
  while (seen.find("ACCEPT") == std::string::npos && (n = read(pipefd[0], buf, sizeof buf)) > 0)
    seen.append(buf, size_t(n));
  // s_server goes on logging a line per connection: drained here so it never
  // blocks on a full pipe (and never gets SIGPIPE).
  std::thread([fd = pipefd[0]] {
    char sink[4096];
    while (read(fd, sink, sizeof sink) > 0) {
    }
    close(fd);
  }).detach();
  return pid;
}

}  // namespace bench_client
