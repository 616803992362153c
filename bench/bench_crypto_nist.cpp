// P-256 sign, verify and ECDH, P-384 and P-521 verify, RSA-2048 and RSA-4096
// sign and verify (PKCS#1 v1.5, SHA-256), ML-KEM-768 key generation,
// encapsulation (the K-PKE encryption plus hashes) and decapsulation.
// bench/bench_crypto_nist_compare.sh runs this next to `openssl speed`.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "ZClasses/Crypto/PublicKey/ZMlKem.h"
#include "ZClasses/Crypto/PublicKey/ZNistCurves.h"
#include "ZClasses/Crypto/PublicKey/ZRsa.h"
#include "ZClasses/Crypto/ZKeccak.h"
#include "bench_rsa_keys.h"

using namespace zulvar;

namespace {

// Measures public-key operations per second, with keys, peers and ciphertexts prepared before the
// timed loop. Curve and ML-KEM inputs come from this generator, whose salt gives each role
// different but repeatable bytes: salt 1 starts at 8, salt 2 at 9. One template serves the three
// verify benchmarks and one helper the three RSA ones, while RSA keys are read from a table of hex
// strings. The results of verification and RSA calls are only kept alive, not checked, so a
// failing call would still be timed.
std::vector<uint8_t> Buffer(size_t n, int salt) {
  std::vector<uint8_t> b(n);
  for (size_t i = 0; i < n; i++) b[i] = uint8_t(i * 131 + 7 + salt);
  return b;
}

void BM_P256Sign(benchmark::State& state) {
  auto d = Buffer(32, 1), h = Buffer(32, 2);
  // The private scalar must be nonzero and below the group order. The P-256 order starts with FF,
  // so a leading byte of 0x10 keeps the big-endian value well under it.
  d[0] = 0x10;
  uint8_t sig[64];
  for (auto _ : state) {
    P256Sign(d.data(), h.data(), sig);
    benchmark::DoNotOptimize(sig);
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}

// W is the byte length of one coordinate: 32, 48, or 66 for P-521, since 521 bits need 66 bytes.
// Keys and signatures are two such numbers, so 64, 96 or 132 bytes.
template <int W>
void BM_Verify(benchmark::State& state) {
  // P-256 and P-384 keys and signatures are made here; P-521 has no signer,
  // so its benchmark verifies a well-formed (failing) signature, which costs
  // the same two scalar multiplications.
  auto d = Buffer(48, 1), h = Buffer(66, 2);
  d[0] = 0x10;
  std::vector<uint8_t> key(2 * W), sig(2 * W, 0x01);
  // This is a plain if, so all three branches must compile for every W although only one runs. The
  // P-256 branch uses the first 32 bytes of d, the P-384 branch all 48.
  if (W == 32) {
    P256PublicKey(d.data(), key.data());
    P256Sign(d.data(), h.data(), sig.data());
  } else if (W == 48) {
    P384PublicKey(d.data(), key.data());
    P384Sign(d.data(), h.data(), sig.data());
  } else {
    // The P-521 base point as the key.
    const char* gx = "00c6858e06b70404e9cd9e3ecb662395b4429c648139053fb521f828af606b4d3dbaa14b5e77efe75928fe1dc127a2ffa8de3348b3c1856a429bf97e7e31c2e5bd66";
    const char* gy = "011839296a789a3bc0045c8a5fb42c7d1bd998f54449579b446817afbd17273e662c97ee72995ef42640c550b9013fad0761353c7086a272c24088be94769fd16650";
    std::string hex = std::string(gx) + gy;
    // Each coordinate has 132 digits, so the joined string fills all 132 key bytes: i = 1 reads
    // digits 2 and 3, "c6", and i = 66 reads the first pair of gy, "01".
    for (size_t i = 0; i < key.size(); i++) key[i] = uint8_t(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
    // r takes bytes 0 to 65 and s bytes 66 to 131. With a zero top byte and 0x01 elsewhere, both
    // are nonzero and below the group order, so neither is refused for its range.
    sig[0] = 0;
    sig[66] = 0;
    // Clearing two bytes leaves a 64-byte value right-aligned in 66 bytes, the size of a SHA-512
    // digest.
    h[0] = h[1] = 0;
  }
  for (auto _ : state) {
    bool ok = W == 32 ? P256Verify(key.data(), h.data(), sig.data())
              : W == 48 ? P384Verify(key.data(), h.data(), sig.data())
                        : P521Verify(key.data(), h.data(), sig.data());
    benchmark::DoNotOptimize(ok);
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}

void BM_P256Ecdh(benchmark::State& state) {
  auto d = Buffer(32, 1), e = Buffer(32, 3);
  d[0] = e[0] = 0x10;
  uint8_t peer[64], out[32];
  // The peer's public key is made once from a second scalar, so the loop times only one side's
  // shared-secret computation.
  P256PublicKey(e.data(), peer);
  for (auto _ : state) {
    P256Ecdh(d.data(), peer, out);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}

// Turns pairs of hex digits into big-endian bytes, so strings need an even number of digits.
// "010001" becomes 01 00 01, which is 65537.
void FillHex(ZBigInt* v, const char* hex) {
  std::vector<uint8_t> b(strlen(hex) / 2);
  for (size_t i = 0; i < b.size(); i++) b[i] = uint8_t(std::stoi(std::string(hex + 2 * i, 2), nullptr, 16));
  BigIntFromBytes(v, b.data(), int(b.size()));
}

// RSA with a real key: signing through the factors (as OpenSSL signs), or
// with n and d alone (crt false), and verification with e = 65537.
void Rsa(benchmark::State& state, bool sign, bool crt = true) {
  const benchkeys::RsaKeyHex& kh = benchkeys::kRsaKeys[state.range(0) == 2048 ? 0 : 1];
  ZRsaKey key;
  FillHex(&key.n, kh.n);
  // One slot holds whichever exponent the run needs, d to sign or e to verify, so the same
  // RsaPrimitive call serves both.
  FillHex(&key.exponent, sign ? kh.d : kh.e);
  if (sign && crt) {
    FillHex(&key.e, kh.e);
    FillHex(&key.p, kh.p);
    FillHex(&key.q, kh.q);
    FillHex(&key.dp, kh.dp);
    FillHex(&key.dq, kh.dq);
    FillHex(&key.qinv, kh.qinv);
  }
  int k = BigIntLength(&key.n);
  std::vector<uint8_t> in(static_cast<size_t>(k), 0x33);
  std::vector<uint8_t> out(static_cast<size_t>(k));
  // RSA input must be below the modulus. k is the modulus length, 256 bytes for RSA-2048, so the
  // top byte of n is nonzero and a leading zero here makes the input smaller.
  in[0] = 0;
  for (auto _ : state) {
    bool ok = RsaPrimitive(&key, in.data(), k, out.data());
    benchmark::DoNotOptimize(ok);
  }
  RsaKeyFree(&key);
  state.SetItemsProcessed(int64_t(state.iterations()));
}
void BM_RsaSignNoCrt(benchmark::State& state) { Rsa(state, true, false); }
void BM_RsaSign(benchmark::State& state) { Rsa(state, true); }
void BM_RsaVerify(benchmark::State& state) { Rsa(state, false); }

void BM_MlKemKeyGen(benchmark::State& state) {
  auto seed = Buffer(64, 4);
  std::vector<uint8_t> ek(kMlKemEkSize), dk(kMlKemDkSize);
  for (auto _ : state) {
    // The two 32-byte halves of the buffer are the two seeds of key generation. As they never
    // change, every iteration expands the same matrix and does the same amount of sampling.
    MlKemKeyGen(seed.data(), seed.data() + 32, ek.data(), dk.data());
    benchmark::DoNotOptimize(dk.data());
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}

void BM_MlKemEncaps(benchmark::State& state) {
  auto seed = Buffer(64, 4), m = Buffer(32, 6);
  std::vector<uint8_t> ek(kMlKemEkSize), dk(kMlKemDkSize), c(kMlKemCtSize);
  MlKemKeyGen(seed.data(), seed.data() + 32, ek.data(), dk.data());
  uint8_t in[64], g[64];
  for (auto _ : state) {
    memcpy(in, m.data(), 32);
    Sha3_256(ek.data(), kMlKemEkSize, in + 32);
    // The hash input is the message followed by the hash of the public key. The first half of g is
    // the shared secret; the second half, at g + 32, is the randomness for the encryption below.
    Sha3_512(in, 64, g);
    KPkeEncrypt(ek.data(), m.data(), g + 32, c.data());
    benchmark::DoNotOptimize(c.data());
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}

void BM_MlKemDecaps(benchmark::State& state) {
  auto seed = Buffer(64, 4), m = Buffer(32, 6), r = Buffer(32, 7);
  std::vector<uint8_t> ek(kMlKemEkSize), dk(kMlKemDkSize), c(kMlKemCtSize);
  MlKemKeyGen(seed.data(), seed.data() + 32, ek.data(), dk.data());
  // The ciphertext is made once, with r taken from its own buffer and not derived from m; every
  // iteration decapsulates this same ciphertext.
  KPkeEncrypt(ek.data(), m.data(), r.data(), c.data());
  uint8_t k[32];
  for (auto _ : state) {
    MlKemDecaps(dk.data(), c.data(), k);
    benchmark::DoNotOptimize(k);
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}

}  // namespace

BENCHMARK(BM_P256Sign);
BENCHMARK(BM_Verify<32>)->Name("BM_P256Verify");
BENCHMARK(BM_P256Ecdh);
BENCHMARK(BM_Verify<48>)->Name("BM_P384Verify");
BENCHMARK(BM_Verify<66>)->Name("BM_P521Verify");
BENCHMARK(BM_RsaSign)->Arg(2048)->Arg(4096);
BENCHMARK(BM_RsaVerify)->Arg(2048)->Arg(4096);
BENCHMARK(BM_RsaSignNoCrt)->Arg(2048)->Arg(4096);
BENCHMARK(BM_MlKemKeyGen);
BENCHMARK(BM_MlKemEncaps);
BENCHMARK(BM_MlKemDecaps);
BENCHMARK_MAIN();
