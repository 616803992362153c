// X25519, Ed25519 signing and verification, ChaCha20-Poly1305 on 16 KiB
// on each vector path, and SHA3-256 on 16 KiB.
// bench/bench_crypto_pubkey_compare.sh runs this next to `openssl speed`
// and prints the ratios.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "ZClasses/Core/ZCpuFeatures.h"
#include "ZClasses/Crypto/PublicKey/ZEd25519.h"
#include "ZClasses/Crypto/PublicKey/ZX25519.h"
#include "ZClasses/Crypto/ZChaCha20.h"
#include "ZClasses/Crypto/ZChaCha20Poly1305.h"
#include "ZClasses/Crypto/ZPoly1305.h"
#include "ZClasses/Crypto/ZKeccak.h"

using namespace zulvar;

namespace {

// Measures key exchange and signatures in operations per second, and the cipher, authenticator and
// hash in bytes per second over 16 KiB. Key pairs and the signature to verify are prepared before
// the timed loop. The three ChaCha20 and Poly1305 benchmarks share one table of feature masks, so
// the same argument means the same path in each and their figures can be set side by side.
constexpr int kSize = 16384;

std::vector<uint8_t> Buffer(size_t n) {
  std::vector<uint8_t> b(n);
  for (size_t i = 0; i < n; i++) b[i] = uint8_t(i * 131 + 7);
  return b;
}

void BM_X25519(benchmark::State& state) {
  auto priv = Buffer(32), peer = Buffer(64);
  uint8_t out[32];
  // One buffer serves both halves of the peer: bytes 32 to 63 are its private key, and the public
  // key made from them overwrites bytes 0 to 31. The loop passes only the public part.
  X25519PublicKey(peer.data() + 32, peer.data());
  for (auto _ : state) {
    X25519SharedSecret(priv.data(), peer.data(), out);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}

void BM_X25519PublicKey(benchmark::State& state) {
  auto priv = Buffer(32);
  uint8_t out[32];
  for (auto _ : state) {
    X25519PublicKey(priv.data(), out);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}

void BM_Ed25519Sign(benchmark::State& state) {
  auto key = Buffer(64), msg = Buffer(64);
  // The first 32 bytes are the seed and the public key goes right behind them. Signing takes all
  // 64 bytes; verification needs only the second half.
  Ed25519PublicKeyFromSeed(key.data(), key.data() + 32);
  uint8_t sig[64];
  for (auto _ : state) {
    Ed25519Sign(key.data(), msg.data(), 64, sig);
    benchmark::DoNotOptimize(sig);
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}

void BM_Ed25519Verify(benchmark::State& state) {
  auto key = Buffer(64), msg = Buffer(64);
  Ed25519PublicKeyFromSeed(key.data(), key.data() + 32);
  uint8_t sig[64];
  // The message is signed with the matching key, so the loop measures verification of a valid
  // signature.
  Ed25519Sign(key.data(), msg.data(), 64, sig);
  for (auto _ : state) {
    bool ok = Ed25519Verify(key.data() + 32, msg.data(), 64, sig);
    benchmark::DoNotOptimize(ok);
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}

// Arg 0: the widest paths (AVX-512 where present); 1: the AVX 4-block path;
// 2: the one-block paths; 3: the AVX2 paths.
const uint32_t kPathMasks[4] = {0, kCpuAvx2 | kCpuAvx512F, kCpuAvx | kCpuAvx2 | kCpuAvx512F, kCpuAvx512F};

void BM_ChaCha20Poly1305Seal(benchmark::State& state) {
  const uint32_t* masks = kPathMasks;
  // The labels follow the order of kPathMasks; a path added there needs its label at the same
  // index.
  const char* labels[4] = {"widest", "avx", "one-block", "avx2"};
  CpuSetFeatureOverride(masks[state.range(0)]);
  state.SetLabel(labels[state.range(0)]);
  auto in = Buffer(kSize);
  std::vector<uint8_t> out(kSize);
  const uint8_t key[32] = {9, 8, 7};
  const uint8_t nonce[12] = {1};
  uint8_t tag[16];
  for (auto _ : state) {
    ChaCha20Poly1305Seal(key, nonce, nullptr, 0, in.data(), kSize, out.data(), tag);
    benchmark::DoNotOptimize(tag);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kSize);
  // Without this reset the masked features would stay hidden for the benchmarks that run next.
  CpuSetFeatureOverride(0);
}

// The two halves of the AEAD alone, on the same paths.
void BM_ChaCha20(benchmark::State& state) {
  const uint32_t* masks = kPathMasks;
  CpuSetFeatureOverride(masks[state.range(0)]);
  auto in = Buffer(kSize);
  std::vector<uint8_t> out(kSize);
  const uint8_t key[32] = {9, 8, 7};
  const uint8_t nonce[12] = {1};
  for (auto _ : state) {
    // The block counter starts at 1, as in the AEAD, where block 0 yields the Poly1305 key. 16,384
    // bytes are 256 blocks of 64.
    ChaCha20Xor(key, nonce, 1, in.data(), kSize, out.data());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kSize);
  CpuSetFeatureOverride(0);
}

void BM_Poly1305(benchmark::State& state) {
  const uint32_t* masks = kPathMasks;
  CpuSetFeatureOverride(masks[state.range(0)]);
  auto in = Buffer(kSize);
  const uint8_t key[32] = {9, 8, 7};
  uint8_t tag[16];
  for (auto _ : state) {
    // A finished state cannot take more data, so each iteration starts a new one, and the time
    // includes key setup and the final step.
    ZPoly1305 st;
    Poly1305Init(&st, key);
    Poly1305Update(&st, in.data(), kSize);
    Poly1305Finish(&st, tag);
    benchmark::DoNotOptimize(tag);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kSize);
  CpuSetFeatureOverride(0);
}

void BM_Sha3_256(benchmark::State& state) {
  auto in = Buffer(kSize);
  uint8_t out[32];
  for (auto _ : state) {
    // SHA3-256 absorbs 136 bytes per permutation, so 16,384 bytes take 120 full blocks and a
    // padded last one, 121 permutations.
    Sha3_256(in.data(), kSize, out);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kSize);
}

}  // namespace

BENCHMARK(BM_X25519);
BENCHMARK(BM_X25519PublicKey);
BENCHMARK(BM_Ed25519Sign);
BENCHMARK(BM_Ed25519Verify);
// The arguments run from the widest path to the narrowest; they are indices into kPathMasks, so
// their numbers do not follow that order.
BENCHMARK(BM_ChaCha20Poly1305Seal)->Arg(0)->Arg(3)->Arg(1)->Arg(2);
BENCHMARK(BM_ChaCha20)->Arg(0)->Arg(3)->Arg(1)->Arg(2);
BENCHMARK(BM_Poly1305)->Arg(0)->Arg(3)->Arg(2);
BENCHMARK(BM_Sha3_256);

BENCHMARK_MAIN();
