// Throughput of the digests, HMAC, AES-GCM and CRC-32C on 16 KiB buffers.
// bench/bench_crypto_compare.sh runs this next to `openssl speed -evp` and
// prints the ratios.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "ZClasses/Core/ZCpuFeatures.h"
#include "ZClasses/Crypto/ZAesGcm.h"
#include "ZClasses/Core/ZChecksum.h"
#include "ZClasses/Crypto/ZHmac.h"
#include "ZClasses/Crypto/ZSha256.h"
#include "ZClasses/Crypto/ZSha512.h"

using namespace zulvar;

namespace {

// Measures bulk crypto throughput by running one primitive over the same 16 KiB input again and
// again. A benchmark with a path argument first selects the processor features or the CRC mode,
// then fills its buffer, runs the loop, and reports iterations times kSize as bytes. The selection
// outlasts the function, so it is reset at the end; otherwise the next benchmark would run on the
// wrong path.
constexpr int kSize = 16384;

std::vector<uint8_t> Buffer(size_t n) {
  std::vector<uint8_t> b(n);
  // The cast keeps the value modulo 256: the bytes start 7, 138, 13. As 131 is odd, 256 bytes in a
  // row all differ before the pattern repeats.
  for (size_t i = 0; i < n; i++) b[i] = uint8_t(i * 131 + 7);
  return b;
}

// Arg 0: the processor paths; arg 1: every feature masked off (portable);
// arg 2: AVX-512 masked off (the AVX2 paths on a processor that has both).
void SetPath(benchmark::State& state) {
  const uint32_t masks[] = {0, kCpuAllFeatures, kCpuAvx512F | kCpuAvx512BW | kCpuAvx512VL};
  const char* labels[] = {"processor", "portable", "no AVX-512"};
  // The argument indexes both arrays unchecked, so a registered Arg must be 0, 1 or 2, and a new
  // path needs an entry in each.
  CpuSetFeatureOverride(masks[state.range(0)]);
  state.SetLabel(labels[state.range(0)]);
}

void BM_Sha256(benchmark::State& state) {
  SetPath(state);
  auto in = Buffer(kSize);
  uint8_t out[32];
  for (auto _ : state) {
    Sha256(in.data(), kSize, out);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kSize);
  CpuSetFeatureOverride(0);
}

void BM_Sha512(benchmark::State& state) {
  SetPath(state);
  auto in = Buffer(kSize);
  uint64_t out[8];
  for (auto _ : state) {
    Sha512Words(in.data(), kSize, out);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kSize);
  CpuSetFeatureOverride(0);
}

void BM_HmacSha256(benchmark::State& state) {
  SetPath(state);
  auto in = Buffer(kSize);
  // The remaining 29 bytes are zero. A 32-byte key is shorter than the 64-byte SHA-256 block, so
  // HMAC pads it and does not hash it first.
  const uint8_t key[32] = {1, 2, 3};
  uint8_t out[32];
  for (auto _ : state) {
    HmacSha256(key, 32, in.data(), kSize, out);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kSize);
  CpuSetFeatureOverride(0);
}

// kKeyLength is 16 for AES-128 or 32 for AES-256. The key array has room for the longer one, and
// the length passed to the call decides how much of it counts.
template <int kKeyLength>
void BM_AesGcmSeal(benchmark::State& state) {
  SetPath(state);
  auto in = Buffer(kSize);
  std::vector<uint8_t> out(kSize);
  const uint8_t key[32] = {9, 8, 7};
  const uint8_t iv[12] = {1};
  uint8_t tag[16];
  for (auto _ : state) {
    // There is no additional data, so authentication covers only the ciphertext and the lengths.
    // Key and IV stay the same, which makes every iteration do equal work.
    AesGcmSealWithKeyLength(key, kKeyLength, iv, nullptr, 0, in.data(), kSize, out.data(), tag);
    benchmark::DoNotOptimize(tag);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kSize);
  CpuSetFeatureOverride(0);
}

void BM_Crc32c(benchmark::State& state) {
  Crc32cSetModeForTest(state.range(0) ? kCrc32cModeTables : kCrc32cModeUndecided);
  state.SetLabel(state.range(0) ? "tables" : "processor");
  auto in = Buffer(kSize);
  uint32_t crc = 0;
  for (auto _ : state) {
    // Each result seeds the next call, so the calls form a chain and cannot be merged or moved out
    // of the loop.
    crc = Crc32c(in.data(), kSize, crc);
    benchmark::DoNotOptimize(crc);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kSize);
  Crc32cSetModeForTest(kCrc32cModeUndecided);
}

void BM_Crc32(benchmark::State& state) {
  auto in = Buffer(kSize);
  uint32_t crc = 0;
  for (auto _ : state) {
    crc = Crc32(in.data(), kSize, crc);
    benchmark::DoNotOptimize(crc);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kSize);
}

}  // namespace

BENCHMARK(BM_Sha256)->Arg(0)->Arg(1);
BENCHMARK(BM_Sha512)->Arg(0)->Arg(1)->Arg(2);
BENCHMARK(BM_HmacSha256)->Arg(0)->Arg(1);
BENCHMARK(BM_AesGcmSeal<16>)->Name("BM_Aes128GcmSeal")->Arg(0)->Arg(1);
BENCHMARK(BM_AesGcmSeal<32>)->Name("BM_Aes256GcmSeal")->Arg(0)->Arg(1);
BENCHMARK(BM_Crc32c)->Arg(0)->Arg(1);
BENCHMARK(BM_Crc32);

BENCHMARK_MAIN();
