// Certificates: loading the Debian CA bundle (PEM and X.509 parse of every
// block), and ZCertStore::VerifyChain of a three-certificate chain (P-256
// leaf, P-384 intermediate, RSA-2048 root, made by tests/X509/mkpki.sh) against
// the system store with the test root added last: with the anchor pre-filter,
// without it, and against the one matching anchor alone.
// Goals: the bundle loads in under 20 ms; with the pre-filter the full store
// costs at most 1.2x the single-anchor verification.
// bench/bench_x509_compare.sh adds python3-cryptography's verifier for the
// same chain. Also one stapled OCSP response with a P-256 delegated signer
// and one RSA-2048 CertificateVerify check (no goal: the primitives' time).

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ZClasses/X509/ZCertChain.h"
#include "ZClasses/X509/ZCertStore.h"
#include "ZClasses/X509/ZHandshakeSignature.h"
#include "ZClasses/X509/ZOcsp.h"
#include "ZClasses/X509/ZPem.h"

using namespace zulvar;

namespace {

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

const uint8_t* U(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

std::vector<uint8_t> Der(const std::string& pemPath) {
  const std::string pem = Slurp(pemPath);
  std::vector<uint8_t> out(8192);
  const int32_t n = PemDecode(U(pem), int32_t(pem.size()), "CERTIFICATE", out.data(), int32_t(out.size()));
  out.resize(n > 0 ? size_t(n) : 0);
  return out;
}

struct Fixture {
  std::string bundle;
  std::vector<uint8_t> leaf, inter, root;
  ZCertStore system;      // the Debian bundle, then the test root
  ZCertPublicKey anchor;  // the test root alone
  std::string now;
  std::string dir;
  bool ok = false;

  Fixture() {
    bundle = Slurp("/etc/ssl/certs/ca-certificates.crt");
    const char* env = std::getenv("ZULVAR_PKI_DIR");
    dir = env && *env ? env : "/tmp/zulvar_bench_pki";
    if (!env || !*env) {
      // Run from the source tree (as bench_x509_compare.sh does).
      const std::string cmd = "test -f " + dir + "/leaf-p256.pem || OCSP_PORT=24439 bash tests/X509/mkpki.sh " + dir +
                              " >/dev/null 2>&1";
      if (std::system(cmd.c_str()) != 0) return;
    }
    leaf = Der(dir + "/leaf-p256.pem");
    inter = Der(dir + "/int.pem");
    root = Der(dir + "/root.pem");
    int32_t added = 0;
    system.AddPem(U(bundle), int32_t(bundle.size()), &added);
    memset(&anchor, 0, sizeof anchor);
    if (!ParseCertPublicKey(root.data(), int32_t(root.size()), &anchor) || !system.Add(&anchor)) return;
    const time_t t = time(nullptr);
    struct tm g;
    gmtime_r(&t, &g);
    char buf[16];
    strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &g);
    now = buf;
    ok = !leaf.empty() && !inter.empty();
  }
};

Fixture& F() {
  static Fixture f;
  return f;
}

void BM_LoadDebianBundle(benchmark::State& state) {
  const std::string& b = F().bundle;
  int32_t added = 0;
  for (auto _ : state) {
    ZCertStore s;
    s.AddPem(U(b), int32_t(b.size()), &added);
    s.Free();
  }
  state.counters["anchors"] = added;
}

enum Mode { kPrefiltered = 0, kEveryAnchor = 1, kSingleAnchor = 2 };

void BM_VerifyChain(benchmark::State& state) {
  Fixture& f = F();
  if (!f.ok) {
    state.SkipWithError("no test PKI");
    return;
  }
  const uint8_t* c[] = {f.leaf.data(), f.inter.data()};
  const int32_t l[] = {int32_t(f.leaf.size()), int32_t(f.inter.size())};
  const std::string host = "localhost";
  const Mode mode = Mode(state.range(0));
  bool r = false;
  for (auto _ : state) {
    switch (mode) {
      case kPrefiltered:
        r = f.system.VerifyChain(c, l, 2, U(host), int32_t(host.size()), U(f.now));
        break;
      case kEveryAnchor:
        r = f.system.VerifyChainEveryAnchor(c, l, 2, U(host), int32_t(host.size()), U(f.now));
        break;
      case kSingleAnchor:
        r = VerifyChainWithAnchor(c, l, 2, &f.anchor, U(host), int32_t(host.size()), U(f.now));
        break;
    }
    benchmark::DoNotOptimize(r);
  }
  if (!r) state.SkipWithError("the chain did not verify");
}

// One stapled response checked: the P-256 delegated responder's certificate
// (issued by the P-384 intermediate) and its signature over the response.
void BM_OcspVerifyDelegated(benchmark::State& state) {
  Fixture& f = F();
  const std::string response = Slurp(f.dir + "/ocsp-good.der");
  if (!f.ok || response.empty()) {
    state.SkipWithError("no test PKI");
    return;
  }
  int32_t status = -1;
  bool r = false;
  for (auto _ : state) {
    r = OcspVerifyResponse(U(response), int32_t(response.size()), f.leaf.data(), int32_t(f.leaf.size()),
                           f.inter.data(), int32_t(f.inter.size()), U(f.now), &status);
    benchmark::DoNotOptimize(r);
  }
  if (!r) state.SkipWithError("the response did not verify");
}

// One TLS 1.3 CertificateVerify with rsa_pss_rsae_sha256 and an RSA-2048
// key; the signature is made by openssl over our content.
void BM_CertificateVerifyRsa2048(benchmark::State& state) {
  Fixture& f = F();
  const std::vector<uint8_t> cert = Der(f.dir + "/leaf-rsa2048.pem");
  ZCertPublicKey key;
  memset(&key, 0, sizeof key);
  if (cert.empty() || !ParseCertPublicKey(cert.data(), int32_t(cert.size()), &key)) {
    state.SkipWithError("no test PKI");
    return;
  }
  uint8_t hash[32], content[200];
  for (int i = 0; i < 32; ++i) hash[i] = uint8_t(i * 9);
  const int32_t n = BuildServerCertVerifyContent(hash, 32, content, sizeof content);
  const std::string in = f.dir + "/cv_content.bin", out = f.dir + "/cv_sig.bin";
  { std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char*>(content), n); }
  const std::string cmd = "openssl dgst -sha256 -sign " + f.dir + "/leaf-rsa2048.key -sigopt rsa_padding_mode:pss " +
                          "-sigopt rsa_pss_saltlen:32 -out " + out + " " + in + " 2>/dev/null";
  const std::string sig = std::system(cmd.c_str()) == 0 ? Slurp(out) : std::string();
  bool r = false;
  for (auto _ : state) {
    r = VerifyServerCvRsaPssSha256(key.rsaModulus, key.rsaModulusLength, key.rsaExponent, key.rsaExponentLength, hash,
                                   U(sig), int32_t(sig.size()), 32);
    benchmark::DoNotOptimize(r);
  }
  if (!r) state.SkipWithError("the signature did not verify");
}

}  // namespace

BENCHMARK(BM_OcspVerifyDelegated)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CertificateVerifyRsa2048)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadDebianBundle)->Unit(benchmark::kMillisecond);
// 0: the system store with the pre-filter; 1: without it; 2: the one anchor.
BENCHMARK(BM_VerifyChain)->Arg(kPrefiltered)->Arg(kEveryAnchor)->Arg(kSingleAnchor)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
