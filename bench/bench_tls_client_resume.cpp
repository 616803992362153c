// Session resumption and the TLS 1.2 fallback of the TLS client against
// openssl s_server on 127.0.0.1 (P-256 leaf, the test PKI's P-384
// intermediate and RSA-2048 root, X25519), in paired runs:
// - handshakes per second, each connection fetching a 3-byte file (so the
//   two tickets of `-num_tickets 2` are read): full handshakes beside
//   `openssl s_time -new -www`, resumed ones (a ticket taken from the
//   client's session cache each time) beside `openssl s_time -reuse -www`;
//   goal: resumed at least 1.5x the client's full handshakes;
// - a 100 MB download over TLS 1.2 (`s_server -tls1_2 -WWW`, reached through
//   the client's fallback; P-256, the TLS 1.2 side has no X25519) beside `curl --tls-max 1.2`; goal at least 0.7x.
// Each ratio printed is the median of the pairs' ratios.
//   ZULVAR_PKI_DIR=<mkpki.sh folder> bench_tls_client_resume [seconds] [pairs]
// bench/bench_tls_client_resume_compare.sh makes the PKI and runs it.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ZClasses/Async/ZEventLoop.h"
#include "ZClasses/Async/ZScheduler.h"
#include "ZClasses/Tls/ZTlsClient.h"
#include "ZClasses/Tls/ZTlsSessionCache.h"

using namespace zulvar;

namespace {

std::string g_pki;
std::string g_root;

double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string Run(const std::string& cmd) {
  FILE* f = popen((cmd + " 2>&1").c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while (f && (n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  if (f) pclose(f);
  return out;
}

// Starts s_server in dir with the extra arguments; returns once it printed
// ACCEPT (it listens then).
pid_t StartServer(int port, const std::string& dir, std::vector<std::string> extra) {
  std::string accept = "127.0.0.1:" + std::to_string(port);
  std::vector<std::string> args = {"openssl", "s_server", "-accept", accept, "-cert",
                                   g_pki + "/leaf-p256.pem", "-key", g_pki + "/leaf-p256.key",
                                   "-cert_chain", g_pki + "/int.pem", "-WWW"};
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

template <typename F>
void InCoroutine(F body) {
  ZEventLoop loop;
  ZScheduler sched(&loop);
  struct Ctx {
    F* body;
    ZEventLoop* loop;
  } ctx{&body, &loop};
  sched.Spawn(
      [](void* p) -> uint64_t {
        auto* c = static_cast<Ctx*>(p);
        (*c->body)(c->loop);
        c->loop->Stop();
        return 0;
      },
      &ctx, 1 << 20);
  loop.Run();
}

// One connection: the handshake (offering a ticket when cache holds one)
// and a GET of the small file read to the end, which also stores the
// server's tickets. 1 resumed, 0 full, -1 failed.
int Fetch(ZEventLoop* loop, int port, ZTlsSessionCache* cache) {
  ZTlsClient c(loop);
  c.AddTrustAnchor(reinterpret_cast<const uint8_t*>(g_root.data()), int(g_root.size()));
  c.sessionCache = cache;
  if (!c.ConnectTo("127.0.0.1", uint16_t(port), "localhost", 5000)) return -1;
  const char req[] = "GET /small.txt HTTP/1.0\r\n\r\n";
  if (c.Write(reinterpret_cast<const uint8_t*>(req), sizeof req - 1) <= 0) return -1;
  uint8_t buf[4096];
  int total = 0, n;
  while ((n = c.Read(buf, sizeof buf, 5000)) > 0) total += n;
  bool resumed = c.pskAccepted;
  c.Close();
  return total > 0 ? (resumed ? 1 : 0) : -1;
}

struct Rate {
  double perSecond = 0;
  int count = 0, resumed = 0, failed = 0;
};

// The client's connections for the given time; with resume, each one takes
// the ticket the previous one stored (the first of all is full).
Rate Client(int port, double seconds, bool resume) {
  Rate r;
  ZTlsSessionCache cache;
  InCoroutine([&](ZEventLoop* loop) {
    if (resume) Fetch(loop, port, &cache);  // primes the cache, not counted
    double start = Now();
    while (Now() - start < seconds) {
      int k = Fetch(loop, port, resume ? &cache : nullptr);
      if (k < 0) r.failed++;
      else r.count++, r.resumed += k;
    }
    r.perSecond = r.count / (Now() - start);
  });
  return r;
}

// s_time's own "real seconds" figure is whole seconds, so the process is
// timed here (its start-up is a few ms of the run).
Rate STime(int port, double seconds, const char* mode) {
  Rate r;
  double start = Now();
  std::string out = Run("openssl s_time -connect 127.0.0.1:" + std::to_string(port) + " " + mode +
                        " -www /small.txt -time " + std::to_string(int(seconds + 0.5)));
  double wall = Now() - start;
  size_t at = out.find("real seconds");
  if (at == std::string::npos) return r;
  size_t line = out.rfind('\n', at);
  line = line == std::string::npos ? 0 : line + 1;
  sscanf(out.c_str() + line, "%d connections in", &r.count);
  // One progress character per connection: 'r' reused, '*' full.
  std::istringstream lines(out);
  std::string l;
  while (std::getline(lines, l))
    if (!l.empty() && l.find_first_not_of("*r") == std::string::npos)
      r.resumed += int(std::count(l.begin(), l.end(), 'r'));
  r.perSecond = r.count / wall;
  return r;
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string List(const std::vector<double>& v, const char* fmt) {
  std::string s;
  char b[32];
  for (double x : v) {
    snprintf(b, sizeof b, fmt, x);
    s += (s.empty() ? "" : " ") + std::string(b);
  }
  return s;
}

double Download12(int port, long long* total) {
  double rate = 0;
  *total = 0;
  InCoroutine([&](ZEventLoop* loop) {
    ZTlsClient c(loop);
    c.AddTrustAnchor(reinterpret_cast<const uint8_t*>(g_root.data()), int(g_root.size()));
    // Timed from the connect, as curl's speed_download is (here that
    // includes the TLS 1.3 attempt before the fallback).
    double start = Now();
    if (!c.ConnectTo("127.0.0.1", uint16_t(port), "localhost", 5000) || !c.tls12) return;
    const char req[] = "GET /big100m.bin HTTP/1.0\r\n\r\n";
    c.Write(reinterpret_cast<const uint8_t*>(req), sizeof req - 1);
    static uint8_t buf[262144];
    int n;
    while ((n = c.Read(buf, sizeof buf, 10000)) > 0) *total += n;
    rate = *total / (Now() - start);
    c.Close();
  });
  return rate;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  const char* pki = getenv("ZULVAR_PKI_DIR");
  if (!pki) {
    fprintf(stderr, "set ZULVAR_PKI_DIR to a tests/X509/mkpki.sh folder\n");
    return 2;
  }
  double seconds = argc > 1 ? atof(argv[1]) : 2;
  int pairs = argc > 2 ? atoi(argv[2]) : 3;
  g_pki = pki;
  std::ifstream rootFile(g_pki + "/root.pem");
  std::stringstream ss;
  ss << rootFile.rdbuf();
  g_root = ss.str();
  std::string dir = g_pki + "/../www";
  Run("mkdir -p " + dir + " && printf 'hi\\n' > " + dir + "/small.txt && { [ -f " + dir +
      "/big100m.bin ] || head -c 104857600 /dev/zero > " + dir + "/big100m.bin; }");
  int port13 = 20000 + getpid() % 10000, port12 = port13 + 1;
  pid_t server13 = StartServer(port13, dir, {"-groups", "X25519", "-num_tickets", "2"});
  pid_t server12 = StartServer(port12, dir, {"-tls1_2"});

  printf("handshakes per second (each fetching a 3-byte file), %d pairs of %.0f s runs\n", pairs,
         seconds);
  std::vector<double> full, sNew, resumed, sReuse, rFull, rResumed, rGain;
  for (int i = 0; i < pairs; i++) {
    Rate a = Client(port13, seconds, false);
    Rate b = STime(port13, seconds, "-new");
    Rate c = Client(port13, seconds, true);
    Rate d = STime(port13, seconds, "-reuse");
    printf("  pair %d: client full %.0f/s (%d failed), s_time -new %.0f/s; client resumed %.0f/s "
           "(%d of %d resumed, %d failed), s_time -reuse %.0f/s (%d of %d resumed)\n",
           i + 1, a.perSecond, a.failed, b.perSecond, c.perSecond, c.resumed, c.count, c.failed,
           d.perSecond, d.resumed, d.count);
    full.push_back(a.perSecond);
    sNew.push_back(b.perSecond);
    resumed.push_back(c.perSecond);
    sReuse.push_back(d.perSecond);
    if (b.perSecond > 0) rFull.push_back(a.perSecond / b.perSecond);
    if (d.perSecond > 0) rResumed.push_back(c.perSecond / d.perSecond);
    if (a.perSecond > 0) rGain.push_back(c.perSecond / a.perSecond);
  }
  printf("%-40s %10s %10s %8s  %s\n", "", "client/s", "s_time/s", "ratio", "pair ratios");
  printf("%-40s %10.0f %10.0f %7.2fx  %s\n", "full handshakes (s_time -new)", Median(full),
         Median(sNew), Median(rFull), List(rFull, "%.2f").c_str());
  printf("%-40s %10.0f %10.0f %7.2fx  %s\n", "resumed handshakes (s_time -reuse)", Median(resumed),
         Median(sReuse), Median(rResumed), List(rResumed, "%.2f").c_str());
  printf("client resumed / client full: %.2fx (goal at least 1.5; pairs %s)\n", Median(rGain),
         List(rGain, "%.2f").c_str());

  printf("\n100 MB download over TLS 1.2 (s_server -tls1_2 -WWW), %d pairs\n", pairs);
  std::vector<double> ours, curls, ratios;
  for (int i = 0; i < pairs; i++) {
    long long total = 0;
    double rate = Download12(port12, &total);
    std::string curl = Run("curl -s --tlsv1.2 --tls-max 1.2 --cacert " + g_pki +
                           "/root.pem --resolve localhost:" + std::to_string(port12) +
                           ":127.0.0.1 -o /dev/null -w '%{speed_download}' https://localhost:" +
                           std::to_string(port12) + "/big100m.bin");
    double curlRate = atof(curl.c_str());
    printf("  pair %d: client %.0f MB/s (%lld bytes), curl --tls-max 1.2 %.0f MB/s\n", i + 1,
           rate / 1e6, total, curlRate / 1e6);
    ours.push_back(rate / 1e6);
    curls.push_back(curlRate / 1e6);
    if (curlRate > 0) ratios.push_back(rate / curlRate);
  }
  printf("TLS 1.2 download: client %.0f MB/s, curl %.0f MB/s, ratio %.2fx (goal at least 0.7; pairs "
         "%s)\n",
         Median(ours), Median(curls), Median(ratios), List(ratios, "%.2f").c_str());
  kill(server13, SIGTERM);
  kill(server12, SIGTERM);
  waitpid(server13, nullptr, 0);
  waitpid(server12, nullptr, 0);
  return 0;
}
