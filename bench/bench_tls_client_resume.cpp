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
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "ZClasses/Async/ZEventLoop.h"
#include "ZClasses/Tls/ZTlsClient.h"
#include "ZClasses/Tls/ZTlsClientTestAccess.h"
#include "ZClasses/Tls/ZTlsSessionCache.h"
#include "bench_client_util.h"

using namespace zulvar;
using Access = ZTlsClientTestAccess;
using bench_client::InCoroutine;
using bench_client::Now;
using bench_client::Run;
using bench_client::StartSServer;

namespace {

std::string g_pki;
std::string g_root;

// One connection: the handshake (offering a ticket when cache holds one)
// and a GET of the small file read to the end, which also stores the
// server's tickets. 1 resumed, 0 full, -1 failed.
int Fetch(ZEventLoop* loop, int port, ZTlsSessionCache* cache) {
  ZTlsConfig config;
  config.AddTrustAnchor(reinterpret_cast<const uint8_t*>(g_root.data()), int(g_root.size()));
  config.sessionCache = cache;
  ZTlsClient c(loop, config);
  if (!c.ConnectTo("127.0.0.1", uint16_t(port), "localhost", 5000)) return -1;
  const char req[] = "GET /small.txt HTTP/1.0\r\n\r\n";
  if (c.Write(reinterpret_cast<const uint8_t*>(req), sizeof req - 1) <= 0) return -1;
  uint8_t buf[4096];
  int total = 0, n;
  while ((n = c.Read(buf, sizeof buf, 5000)) > 0) total += n;
  bool resumed = Access::PskAccepted(c);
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
    ZTlsConfig config;
    config.AddTrustAnchor(reinterpret_cast<const uint8_t*>(g_root.data()), int(g_root.size()));
    ZTlsClient c(loop, config);
    // Timed from the connect, as curl's speed_download is (here that
    // includes the TLS 1.3 attempt before the fallback).
    double start = Now();
    if (!c.ConnectTo("127.0.0.1", uint16_t(port), "localhost", 5000) || !Access::Tls12(c)) return;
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
  if (!bench_client::TestPki(&g_pki, &g_root)) return 2;
  double seconds = argc > 1 ? atof(argv[1]) : 2;
  int pairs = argc > 2 ? atoi(argv[2]) : 3;
  std::string dir = g_pki + "/../www";
  Run("mkdir -p " + dir + " && printf 'hi\\n' > " + dir + "/small.txt && { [ -f " + dir +
      "/big100m.bin ] || head -c 104857600 /dev/zero > " + dir + "/big100m.bin; }");
  int port13 = 20000 + getpid() % 10000, port12 = port13 + 1;
  pid_t server13 = StartSServer(g_pki, port13, dir, {"-groups", "X25519", "-num_tickets", "2"});
  pid_t server12 = StartSServer(g_pki, port12, dir, {"-tls1_2"});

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
