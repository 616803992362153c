// A REAL turned into TEXT (CAST, a TEXT column, length()) must read as
// sqlite3's 15-digit text, which does not round ties at the 15th digit the
// way a correctly rounded printf does.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include "ZClasses/SQLite/Storage/ZSqlTextUtil.h"
#include "support/ZTestSupport.h"

using namespace zulvar;

namespace {

std::string EngineText(double d) {
  ZSqlValue v = ZSqlValue::Real(d);
  SqlApplyAffinity(kSqlAffText, &v);
  if (v.type != kSqlText) return "(not text)";
  return std::string(reinterpret_cast<const char*>(v.bytes.Data()), static_cast<size_t>(v.bytes.Size()));
}

// Texts sqlite3 3.40 gives: ties at the 15th digit go up or down by its
// long double steps, and huge values show the inexact 1e100 it scales by.
TEST(SqlRealTextTest, TiesAndEdgesReadAsSqlite3) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {-2999999999999235.0, "-2.99999999999923e+15"},
      {1558319836103885.0, "1.55831983610389e+15"},
      {2873081648399115.0, "2.87308164839911e+15"},
      {1074377434256375.0, "1.07437743425637e+15"},
      {123456789012345.5, "123456789012346.0"},
      {999999999999999.5, "1.0e+15"},
      {6.630529420044765e+225, "6.63052942004476e+225"},
      {-7.752258071639645e+234, "-7.75225807163964e+234"},
      {3.946704522959355e+307, "3.94670452295935e+307"},
      {1.7976931348623157e308, "1.79769313486232e+308"},
      {1e100, "1.0e+100"},
      {1e-100, "1.0e-100"},
      {2.2250738585072014e-308, "2.2250738585072e-308"},
      {5e-324, "4.94065645841247e-324"},
      {1e15, "1.0e+15"},
      {1e-5, "1.0e-05"},
      {1e-4, "0.0001"},
      {0.5, "0.5"},
      {-0.0, "0.0"},
      {0.0, "0.0"},
      {7.0, "7.0"},
  };
  for (const auto& c : cases) EXPECT_EQ(EngineText(c.value), c.text) << c.value;
}

// Seeded doubles of every kind the formatter treats apart, each compared
// with sqlite3's CAST(? AS TEXT) by real_text_oracle.py.
TEST(SqlRealTextTest, RandomDoublesAgreeWithSqlite3) {
  std::mt19937_64 rng(600662);
  std::string lines;
  auto add = [&lines](double d) {
    if (!std::isfinite(d)) return;
    uint64_t bits = 0;
    std::memcpy(&bits, &d, sizeof bits);
    char hex[20];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(bits));
    lines += hex;
    lines += ' ';
    lines += EngineText(d);
    lines += '\n';
  };
  auto below = [&rng](uint64_t n) { return rng() % n; };
  for (int i = 0; i < 200000; ++i) {
    const double sign = (rng() & 1) ? -1.0 : 1.0;
    char text[48];
    switch (i % 7) {
      case 0: {  // any bit pattern
        uint64_t bits = rng();
        double d;
        std::memcpy(&d, &bits, sizeof d);
        add(d);
        break;
      }
      case 1:  // whole numbers of 50 to 63 bits
        add(sign * static_cast<double>(rng() >> (1 + below(14))));
        break;
      case 2:  // 15 to 17 significant digits at any exponent
        std::snprintf(text, sizeof text, "%llue%d", static_cast<unsigned long long>(100000000000000ULL + below(99900000000000000ULL)),
                      static_cast<int>(below(620)) - 330);
        add(sign * std::strtod(text, nullptr));
        break;
      case 3:  // a 5 right after the 15th digit
        std::snprintf(text, sizeof text, "%llu5e%d", static_cast<unsigned long long>(10000000000000ULL + below(90000000000000ULL)),
                      static_cast<int>(below(620)) - 320);
        add(sign * std::strtod(text, nullptr));
        break;
      case 4: {  // subnormals
        uint64_t bits = rng() & ((uint64_t{1} << 52) - 1);
        double d;
        std::memcpy(&d, &bits, sizeof d);
        add(sign * d);
        break;
      }
      case 5:  // whole ties of 16 digits and halves of 15
        add(sign * static_cast<double>(100000000000000ULL + below(900000000000000ULL)) * 10.0 + sign * 5.0);
        add(sign * (static_cast<double>(100000000000000ULL + below(900000000000000ULL)) + 0.5));
        break;
      default:  // plain decimals
        std::snprintf(text, sizeof text, "%llu.%llu", static_cast<unsigned long long>(below(1000000)),
                      static_cast<unsigned long long>(below(1000000000)));
        add(sign * std::strtod(text, nullptr));
        break;
    }
  }
  const double edges[] = {0.0, -0.0, 5e-324, 2.2250738585072014e-308, 1.7976931348623157e308, 1e-4, 1e-5, 1e15, 999999999999999.5};
  for (double d : edges) add(d);
  ztest::TempDir work("real-text");
  const std::string file = work.path() + "/doubles.txt";
  ASSERT_TRUE(ztest::WriteFile(file, lines));
  std::string out;
  int status = ztest::RunPython(ztest::TestScript("SQLite/real_text_oracle.py"), {file}, &out);
  EXPECT_EQ(status, 0) << out;
}

}  // namespace
