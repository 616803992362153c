// TLS record layer and key schedule. Records: sealing and opening 16 KiB
// records through the record functions beside the bare AEAD calls on the
// same bytes (arg 0 AES-128-GCM, 1 AES-256-GCM, 2 ChaCha20-Poly1305); the
// goal is at most 10% over the AEAD. Key schedule: one whole TLS 1.3
// SHA-256 schedule from the early secret to the resumption secret and a
// ticket PSK, keys and IVs included; the goal is under 50 us.
// bench/bench_tls_compare.sh prints the ratios and openssl's AES-128-GCM.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "ZClasses/Crypto/ZAesGcm.h"
#include "ZClasses/Crypto/ZChaCha20Poly1305.h"
#include "ZClasses/Tls/ZTlsKeySchedule.h"
#include "ZClasses/Tls/ZTlsRecord.h"

using namespace zulvar;

namespace {

// Times the TLS 1.3 record functions and the bare AEAD calls on equal amounts of data, and a whole
// key schedule by itself. The benchmark argument picks the cipher in each switch, with 2 handled
// by the default case. SealRecord and BareSeal are timed in the seal benchmarks, and the open
// benchmarks call them once before their loops to make valid input. Both kinds count kSize bytes
// per iteration, so their throughputs compare directly.
constexpr int kSize = 16384;

// The 32-byte key serves all three ciphers; AES-128 uses just its first 16 bytes. BareSeal writes
// 5 + 16385 + 16 = 16406 bytes into record, so the overhead constant must be at least 22.
struct Fixture {
  uint8_t key[32], iv[12];
  std::vector<uint8_t> data, record, out;
  Fixture() : data(kSize), record(kSize + kTls13RecordOverhead), out(kSize) {
    for (int i = 0; i < 32; i++) key[i] = uint8_t(i * 7 + 1);
    for (int i = 0; i < 12; i++) iv[i] = uint8_t(i * 3 + 2);
    for (int i = 0; i < kSize; i++) data[size_t(i)] = uint8_t(i * 31);
  }
};

bool SealRecord(int suite, Fixture& f, uint64_t seq) {
  size_t n;
  switch (suite) {
    case 0: return Tls13SealRecordAes128Gcm(f.key, f.iv, seq, 23, f.data.data(), kSize, f.record.data(), &n);
    case 1: return Tls13SealRecordAes256Gcm(f.key, f.iv, seq, 23, f.data.data(), kSize, f.record.data(), &n);
    default: return Tls13SealRecordChaCha20Poly1305(f.key, f.iv, seq, 23, f.data.data(), kSize, f.record.data(), &n);
  }
}

// Encrypts kSize + 1 bytes because a TLS 1.3 record also encrypts its content type byte. The
// caller must first grow f.data to that size. The five header bytes are the additional data, and
// the tag goes straight after the ciphertext.
void BareSeal(int suite, Fixture& f) {
  uint8_t* out = f.record.data() + 5;
  switch (suite) {
    case 0: Aes128GcmSeal(f.key, f.iv, f.record.data(), 5, f.data.data(), kSize + 1, out, out + kSize + 1); break;
    case 1: Aes256GcmSeal(f.key, f.iv, f.record.data(), 5, f.data.data(), kSize + 1, out, out + kSize + 1); break;
    default: ChaCha20Poly1305Seal(f.key, f.iv, f.record.data(), 5, f.data.data(), kSize + 1, out, out + kSize + 1); break;
  }
}

void BM_RecordSeal(benchmark::State& state) {
  Fixture f;
  f.data.resize(kSize + 1);
  uint64_t seq = 0;
  // The sequence number rises with each record because TLS 1.3 derives the record's nonce from it
  // and the IV.
  for (auto _ : state) benchmark::DoNotOptimize(SealRecord(int(state.range(0)), f, seq++));
  state.SetBytesProcessed(int64_t(state.iterations()) * kSize);
}

void BM_BareSeal(benchmark::State& state) {
  Fixture f;
  f.data.resize(kSize + 1);
  for (auto _ : state) {
    BareSeal(int(state.range(0)), f);
    // BareSeal returns nothing, so this makes the compiler treat the written buffer as used.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kSize);
}

void BM_RecordOpen(benchmark::State& state) {
  Fixture f;
  int suite = int(state.range(0));
  // The loop must open with the same sequence number 5, or authentication fails. Plaintext goes to
  // f.out, leaving the record intact for the next pass.
  SealRecord(suite, f, 5);
  size_t n;
  uint8_t type;
  for (auto _ : state) {
    bool ok;
    switch (suite) {
      case 0: ok = Tls13OpenRecordAes128Gcm(f.key, f.iv, 5, f.record.data(), f.record.size(), f.out.data(), &n, &type); break;
      case 1: ok = Tls13OpenRecordAes256Gcm(f.key, f.iv, 5, f.record.data(), f.record.size(), f.out.data(), &n, &type); break;
      default: ok = Tls13OpenRecordChaCha20Poly1305(f.key, f.iv, 5, f.record.data(), f.record.size(), f.out.data(), &n, &type); break;
    }
    if (!ok) state.SkipWithError("open failed");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kSize);
}

void BM_BareOpen(benchmark::State& state) {
  Fixture f;
  int suite = int(state.range(0));
  f.data.resize(kSize + 1);
  BareSeal(suite, f);
  // One byte larger than f.out, since the bare call also returns the extra byte that was sealed.
  std::vector<uint8_t> plain(kSize + 1);
  const uint8_t* c = f.record.data() + 5;
  for (auto _ : state) {
    bool ok;
    switch (suite) {
      case 0: ok = Aes128GcmOpen(f.key, f.iv, f.record.data(), 5, c, kSize + 1, c + kSize + 1, plain.data()); break;
      case 1: ok = Aes256GcmOpen(f.key, f.iv, f.record.data(), 5, c, kSize + 1, c + kSize + 1, plain.data()); break;
      default: ok = ChaCha20Poly1305Open(f.key, f.iv, f.record.data(), 5, c, kSize + 1, c + kSize + 1, plain.data()); break;
    }
    benchmark::DoNotOptimize(ok);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kSize);
}

void BM_Tls13KeySchedule(benchmark::State& state) {
  uint8_t shared[32], th[32], early[32], hs[32], ms[32], s[32], key[16], iv[12], fin[32], psk[32];
  for (int i = 0; i < 32; i++) shared[i] = uint8_t(i), th[i] = uint8_t(100 + i);
  const uint8_t nonce[2] = {0, 0};
  for (auto _ : state) {
    Tls13EarlySecretSha256(nullptr, 0, early);
    Tls13HandshakeSecretSha256(early, shared, 32, hs);
    // Both directions share s, key, iv and fin, so each label must finish its steps before the
    // next overwrites them.
    for (const char* label : {"c hs traffic", "s hs traffic"}) {
      DeriveSecretSha256(hs, label, th, 32, s);
      Tls13TrafficKeyIvSha256(s, 16, key, iv);
      Tls13ComputeFinishedSha256(s, th, fin);
    }
    Tls13MasterSecretSha256(hs, ms);
    for (const char* label : {"c ap traffic", "s ap traffic"}) {
      DeriveSecretSha256(ms, label, th, 32, s);
      Tls13TrafficKeyIvSha256(s, 16, key, iv);
    }
    // s now holds the resumption secret, which the ticket PSK on the next line is derived from.
    Tls13ResumptionMasterSha256(ms, th, s);
    Tls13TicketPskSha256(s, nonce, 2, psk);
    benchmark::DoNotOptimize(psk[0]);
  }
}

}  // namespace

BENCHMARK(BM_RecordSeal)->Arg(0)->Arg(1)->Arg(2);
BENCHMARK(BM_BareSeal)->Arg(0)->Arg(1)->Arg(2);
BENCHMARK(BM_RecordOpen)->Arg(0)->Arg(1)->Arg(2);
BENCHMARK(BM_BareOpen)->Arg(0)->Arg(1)->Arg(2);
BENCHMARK(BM_Tls13KeySchedule)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
