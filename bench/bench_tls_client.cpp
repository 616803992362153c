// The TLS 1.3 client against openssl s_server on 127.0.0.1 (P-256 leaf, the
// test PKI's P-384 intermediate and RSA-2048 root, X25519): full handshakes
// per second, beside `openssl s_time -new` against the same server; the
// client's CPU time per handshake and the share of it outside the public-key
// operations (parsing, hashing, records, allocation; goal at most 15%); a
// 100 MB download over one connection from `s_server -WWW`, beside curl
// (goal at least 0.7x curl).
//   ZULVAR_PKI_DIR=<mkpki.sh folder> bench_tls_client [seconds]
// bench/bench_tls_client_compare.sh makes the PKI and runs it.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "ZClasses/Async/ZEventLoop.h"
#include "ZClasses/Crypto/PublicKey/ZMlKem.h"
#include "ZClasses/Crypto/PublicKey/ZNistCurves.h"
#include "ZClasses/Crypto/PublicKey/ZX25519.h"
#include "ZClasses/Tls/ZTlsClient.h"
#include "ZClasses/X509/ZCertStore.h"
#include "ZClasses/X509/ZPem.h"
#include "bench_client_util.h"

using namespace zulvar;
using bench_client::InCoroutine;
using bench_client::Now;
using bench_client::Run;
using bench_client::StartSServer;

namespace {

std::string g_pki;
std::string g_root;

double ThreadCpu() {
  rusage u;
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

bool Handshake(ZEventLoop* loop, int port) {
  ZTlsConfig config;
  config.AddTrustAnchor(reinterpret_cast<const uint8_t*>(g_root.data()), int(g_root.size()));
  ZTlsClient c(loop, config);
  bool ok = c.Connect("localhost", uint16_t(port), 5000);
  c.Close();
  return ok;
}

// Mean seconds per call of f over about 0.3 s.
template <typename F>
double Time(F f) {
  int n = 0;
  double start = Now();
  while (Now() - start < 0.3) {
    f();
    n++;
  }
  return (Now() - start) / n;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  if (!bench_client::TestPki(&g_pki, &g_root)) return 2;
  double seconds = argc > 1 ? atof(argv[1]) : 3;
  std::string dir = g_pki + "/../www";
  Run("mkdir -p " + dir + " && [ -f " + dir + "/big100m.bin ] || head -c 104857600 /dev/zero > " + dir +
      "/big100m.bin");
  int port = 20000 + getpid() % 10000;
  pid_t pid = StartSServer(g_pki, port, dir, {"-groups", "X25519", "-num_tickets", "0"});

  // Full handshakes, one after another.
  int count = 0, failed = 0;
  double wallStart = Now(), cpuStart = ThreadCpu();
  InCoroutine([&](ZEventLoop* loop) {
    while (Now() - wallStart < seconds) {
      if (Handshake(loop, port)) count++;
      else failed++;
    }
  });
  double wall = Now() - wallStart, cpu = ThreadCpu() - cpuStart;
  printf("client full handshakes: %d in %.2f s = %.0f/s (%d failed); client CPU %.3f ms each\n", count,
         wall, count / wall, failed, cpu / count * 1000);

  // The public-key operations one handshake makes, timed alone.
  uint8_t x[32] = {1}, peer[32] = {9}, out[64], pub[64], d[32] = {7}, dz[64] = {3};
  uint8_t share[kHybridClientShareSize];
  static uint8_t dk[kMlKemDkSize];
  uint8_t hash[32] = {5}, sig[64];
  P256PublicKey(d, pub);
  P256Sign(d, hash, sig);
  double tX = Time([&] {
    X25519PublicKey(x, out);
    X25519SharedSecret(x, peer, out);
  });
  double tP256 = Time([&] { P256PublicKey(d, out); });
  double tHybrid = Time([&] { HybridKeyShareCreate(x, dz, dz + 32, share, dk); });
  double tCv = Time([&] { P256Verify(pub, hash, sig); });
  // The chain: the leaf's P-384 signature and the intermediate's RSA one,
  // through the store check (its parsing is counted as public-key time,
  // which flatters the public-key share a little).
  ZCertStore store;
  int32_t added = 0;
  store.AddPem(reinterpret_cast<const uint8_t*>(g_root.data()), int(g_root.size()), &added);
  std::vector<std::vector<uint8_t>> chain;
  for (const char* name : {"leaf-p256.pem", "int.pem"}) {
    std::string out2 = Run("openssl x509 -in " + g_pki + "/" + name + " -outform DER | od -An -v -tx1");
    std::vector<uint8_t> der;
    std::istringstream hex(out2);
    unsigned v;
    while (hex >> std::hex >> v) der.push_back(uint8_t(v));
    chain.push_back(der);
  }
  const uint8_t* certs[2] = {chain[0].data(), chain[1].data()};
  int32_t lengths[2] = {int32_t(chain[0].size()), int32_t(chain[1].size())};
  uint8_t now[15];
  UtcTimeText(now);
  double tChain = Time([&] {
    store.VerifyChain(certs, lengths, 2, reinterpret_cast<const uint8_t*>("localhost"), 9, now);
  });
  store.Free();
  double pk = tX + tP256 + tHybrid + tCv + tChain;
  double each = cpu / count;
  printf("public-key work per handshake: %.3f ms (X25519 %.3f, P-256 key %.3f, hybrid share %.3f, "
         "CertificateVerify %.3f, chain %.3f)\n",
         pk * 1000, tX * 1000, tP256 * 1000, tHybrid * 1000, tCv * 1000, tChain * 1000);
  // The operations timed alone may sum to more than the handshake's own CPU
  // time (colder caches): the share is then reported as 0.
  double outside = each > pk ? (each - pk) / each * 100 : 0;
  printf("client CPU outside public-key work: %.1f%% of the handshake (goal at most 15%%)\n", outside);

  std::string stime = Run("openssl s_time -connect 127.0.0.1:" + std::to_string(port) + " -new -time " +
                          std::to_string(int(seconds)));
  // "N connections in T real seconds, ..." is the wall-clock line.
  size_t at = stime.find("real seconds");
  int sCount = 0;
  double sReal = 0;
  std::string sline;
  if (at != std::string::npos) {
    size_t line = stime.rfind('\n', at);
    line = line == std::string::npos ? 0 : line + 1;
    sscanf(stime.c_str() + line, "%d connections in %lf real", &sCount, &sReal);
    sline = stime.substr(line, stime.find('\n', at) - line);
  }
  printf("openssl s_time -new: %s\n", sline.c_str());
  if (sCount > 0 && sReal > 0)
    printf("handshake ratio client/s_time: %.2f (s_time: %.0f/s, without certificate checks)\n",
           (count / wall) / (sCount / sReal), sCount / sReal);

  // The download.
  double rate = 0;
  long long total = 0;
  InCoroutine([&](ZEventLoop* loop) {
    ZTlsConfig config;
    config.AddTrustAnchor(reinterpret_cast<const uint8_t*>(g_root.data()), int(g_root.size()));
    ZTlsClient c(loop, config);
    if (!c.Connect("localhost", uint16_t(port), 5000)) return;
    const char req[] = "GET /big100m.bin HTTP/1.0\r\n\r\n";
    c.Write(reinterpret_cast<const uint8_t*>(req), sizeof req - 1);
    static uint8_t buf[262144];
    double start = Now();
    int n;
    while ((n = c.Read(buf, sizeof buf, 10000)) > 0) total += n;
    rate = total / (Now() - start);
    c.Close();
  });
  std::string curl = Run("curl -s --cacert " + g_pki + "/root.pem -o /dev/null -w '%{speed_download}' https://localhost:" +
                         std::to_string(port) + "/big100m.bin");
  double curlRate = atof(curl.c_str());
  printf("download 100 MB: client %.0f MB/s (%lld bytes), curl %.0f MB/s, ratio %.2f (goal at least 0.7)\n",
         rate / 1e6, total, curlRate / 1e6, curlRate > 0 ? rate / curlRate : 0);
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  return 0;
}
