// The printf engine and strtod against glibc (C locale).
//   bench_text --benchmark_filter=Format
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "ZClasses/Core/ZString.h"
#include "ZClasses/Text/ZStdLib.h"

namespace {

// Times zulvar's formatter and number parsers beside glibc's on the same inputs, one call per
// iteration. Most benchmarks are templates on kOurs, a compile-time choice, so the compiler can
// drop the other library's call from the loop. Value tables are built before timing from
// generators with fixed seeds, which gives both sides the same data. The loops walk these tables
// with a counter masked by kValues - 1, so kValues must stay a power of two: 4095 is followed by
// index 0.
constexpr int kValues = 4096;

std::vector<int> Ints() {
  std::mt19937 rng(1);
  std::vector<int> v(kValues);
  // The shift of 0 to 30 bits spreads the lengths: unshifted values can have ten digits, while a
  // shift of 30 leaves only -2 to 1. Values with the top bit set become negative, so signs are
  // covered too.
  for (int& x : v) x = static_cast<int>(rng()) >> (rng() % 31);
  return v;
}

std::vector<double> Doubles() {
  std::mt19937_64 rng(2);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::vector<double> v(kValues);
  for (size_t i = 0; i < v.size(); ++i) {
    // Odd indexes get long fractions below 1000, even ones at most two decimals, such as 12345 /
    // 100 = 123.45. Formatting and parsing thus meet both long and short digit strings.
    v[i] = (i % 2) ? unit(rng) * 1000 : static_cast<double>(rng() % 100000) / 100;
  }
  return v;
}

template <bool kOurs>
void BM_FormatInt(benchmark::State& state) {
  const std::vector<int> v = Ints();
  char buf[64];
  size_t i = 0;
  for (auto _ : state) {
    const int x = v[i++ & (kValues - 1)];
    int n = kOurs ? zulvar::snprintf(buf, sizeof buf, "%d", x) : std::snprintf(buf, sizeof buf, "%d", x);
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK_TEMPLATE(BM_FormatInt, true)->Name("Format_d/zulvar");
BENCHMARK_TEMPLATE(BM_FormatInt, false)->Name("Format_d/glibc");

template <bool kOurs>
void BM_FormatString(benchmark::State& state) {
  const char* words[] = {"alpha", "connection", "a somewhat longer text of forty bytes!!!", "x"};
  char buf[128];
  size_t i = 0;
  for (auto _ : state) {
    // The mask 3 matches the four words; adding a word means changing it as well.
    const char* w = words[i++ & 3];
    int n = kOurs ? zulvar::snprintf(buf, sizeof buf, "name=%s;", w)
                  : std::snprintf(buf, sizeof buf, "name=%s;", w);
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK_TEMPLATE(BM_FormatString, true)->Name("Format_s/zulvar");
BENCHMARK_TEMPLATE(BM_FormatString, false)->Name("Format_s/glibc");

// Our "%g" is the shortest round-trip text; glibc's nearest equivalent for
// a round trip is "%.17g", so both are shown.
template <bool kOurs>
void BM_FormatShortest(benchmark::State& state) {
  const std::vector<double> v = Doubles();
  char buf[64];
  size_t i = 0;
  for (auto _ : state) {
    const double x = v[i++ & (kValues - 1)];
    // The same format asks the two libraries for different text: glibc keeps six significant
    // digits, so 123.456789 becomes 123.457, while ours prints what a round trip needs.
    int n = kOurs ? zulvar::snprintf(buf, sizeof buf, "%g", x) : std::snprintf(buf, sizeof buf, "%g", x);
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK_TEMPLATE(BM_FormatShortest, true)->Name("Format_g/zulvar");
BENCHMARK_TEMPLATE(BM_FormatShortest, false)->Name("Format_g/glibc");

template <bool kOurs>
void BM_Format17g(benchmark::State& state) {
  const std::vector<double> v = Doubles();
  char buf[64];
  size_t i = 0;
  for (auto _ : state) {
    const double x = v[i++ & (kValues - 1)];
    // Here both sides do the same job: 17 significant digits, enough to identify any double, so
    // 0.1 becomes 0.10000000000000001.
    int n = kOurs ? zulvar::snprintf(buf, sizeof buf, "%.17g", x)
                  : std::snprintf(buf, sizeof buf, "%.17g", x);
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK_TEMPLATE(BM_Format17g, true)->Name("Format_.17g/zulvar");
BENCHMARK_TEMPLATE(BM_Format17g, false)->Name("Format_.17g/glibc");

template <bool kOurs>
void BM_FormatFixed(benchmark::State& state) {
  const std::vector<double> v = Doubles();
  char buf[64];
  size_t i = 0;
  for (auto _ : state) {
    const double x = v[i++ & (kValues - 1)];
    int n = kOurs ? zulvar::snprintf(buf, sizeof buf, "%.3f", x)
                  : std::snprintf(buf, sizeof buf, "%.3f", x);
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK_TEMPLATE(BM_FormatFixed, true)->Name("Format_.3f/zulvar");
BENCHMARK_TEMPLATE(BM_FormatFixed, false)->Name("Format_.3f/glibc");

// A log-like line with several conversions.
template <bool kOurs>
void BM_FormatMixed(benchmark::State& state) {
  char buf[256];
  int i = 0;
  for (auto _ : state) {
    ++i;
    int n = kOurs ? zulvar::snprintf(buf, sizeof buf, "req %d host=%s:%u took %lld ms (%5.1f%%)", i,
                                     "127.0.0.1", 5432u, static_cast<long long>(i) * 7, i * 0.5)
                  : std::snprintf(buf, sizeof buf, "req %d host=%s:%u took %lld ms (%5.1f%%)", i,
                                  "127.0.0.1", 5432u, static_cast<long long>(i) * 7, i * 0.5);
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK_TEMPLATE(BM_FormatMixed, true)->Name("Format_mixed/zulvar");
BENCHMARK_TEMPLATE(BM_FormatMixed, false)->Name("Format_mixed/glibc");

void BM_StringFormat(benchmark::State& state) {
  zulvar::ZString s;
  int i = 0;
  // One string object takes the result of every pass, so its construction stays out of the timing.
  for (auto _ : state) benchmark::DoNotOptimize(s.Format("id=%d name=%s", ++i, "alpha"));
}
BENCHMARK(BM_StringFormat)->Name("ZString_Format");

std::vector<std::string> NumberTexts() {
  const std::vector<double> v = Doubles();
  std::vector<std::string> t;
  for (size_t i = 0; i < v.size(); ++i) {
    char buf[64];
    // Two texts in three carry up to 17 digits and the rest up to six. Each fifth value is scaled
    // by 1e-12, which turns 123.45 into 1.2345e-10 and brings exponents into the mix. The texts
    // come from glibc for both parsers, so the input does not depend on our formatter.
    std::snprintf(buf, sizeof buf, (i % 3) ? "%.17g" : "%g", v[i] * ((i % 5) ? 1.0 : 1e-12));
    t.emplace_back(buf);
  }
  return t;
}

template <bool kOurs>
void BM_Strtod(benchmark::State& state) {
  const std::vector<std::string> t = NumberTexts();
  size_t i = 0;
  for (auto _ : state) {
    const char* s = t[i++ & (kValues - 1)].c_str();
    double d = kOurs ? zulvar::strtod(s, nullptr) : std::strtod(s, nullptr);
    benchmark::DoNotOptimize(d);
  }
}
BENCHMARK_TEMPLATE(BM_Strtod, true)->Name("strtod/zulvar");
BENCHMARK_TEMPLATE(BM_Strtod, false)->Name("strtod/glibc");

// Short decimals as people and JSON write them ("12.5", "0.003").
template <bool kOurs>
void BM_StrtodShort(benchmark::State& state) {
  const std::vector<double> v = Doubles();
  std::vector<std::string> t;
  for (double x : v) {
    char buf[64];
    // Six significant digits keep these texts short, unlike most of those from NumberTexts.
    std::snprintf(buf, sizeof buf, "%.6g", x);
    t.emplace_back(buf);
  }
  size_t i = 0;
  for (auto _ : state) {
    const char* s = t[i++ & (kValues - 1)].c_str();
    double d = kOurs ? zulvar::strtod(s, nullptr) : std::strtod(s, nullptr);
    benchmark::DoNotOptimize(d);
  }
}
BENCHMARK_TEMPLATE(BM_StrtodShort, true)->Name("strtod_short/zulvar");
BENCHMARK_TEMPLATE(BM_StrtodShort, false)->Name("strtod_short/glibc");

template <bool kOurs>
void BM_Strtoll(benchmark::State& state) {
  const std::vector<int> v = Ints();
  std::vector<std::string> t;
  // Widening before the multiplication avoids int overflow: the largest products are about 2.1e15,
  // or 16 digits, while small inputs still give short texts.
  for (int x : v) t.push_back(std::to_string(static_cast<long long>(x) * 1000003));
  size_t i = 0;
  for (auto _ : state) {
    const char* s = t[i++ & (kValues - 1)].c_str();
    long long d = kOurs ? zulvar::strtoll(s, nullptr, 10) : std::strtoll(s, nullptr, 10);
    benchmark::DoNotOptimize(d);
  }
}
BENCHMARK_TEMPLATE(BM_Strtoll, true)->Name("strtoll/zulvar");
BENCHMARK_TEMPLATE(BM_Strtoll, false)->Name("strtoll/glibc");

}  // namespace

BENCHMARK_MAIN();
