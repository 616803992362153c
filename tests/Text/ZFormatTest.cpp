// The printf engine: the documented cases, then differential runs against
// glibc's snprintf (C locale) and Node's String(x) for the shortest form.
#include "ZClasses/Text/ZFormat.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cfloat>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "ZClasses/Core/ZString.h"
#include "ZClasses/Text/ZFloatText.h"
#include "ZClasses/Text/ZIntText.h"
#include "ZClasses/Text/ZStdLib.h"
#include "support/ZTestSupport.h"

namespace {

// Our snprintf into a std::string, checking the returned length.
template <typename... A>
std::string Z(const char* fmt, A... args) {
  // The first pass, with no buffer and a size of 0, only measures. The second writes into n + 1
  // bytes, and the resize then drops the terminator. As the engine runs twice, a %n argument is
  // stored twice and keeps the second pass's count.
  int n = zulvar::snprintf(nullptr, 0, fmt, args...);
  // A negative result must not reach the size_t cast below, so it becomes a text that no test
  // expects.
  if (n < 0) return "<error>";
  std::string s(static_cast<size_t>(n) + 1, '\0');
  int m = zulvar::snprintf(&s[0], n + 1, fmt, args...);
  EXPECT_EQ(n, m) << fmt;
  s.resize(static_cast<size_t>(n));
  return s;
}

// glibc's snprintf, the oracle.
template <typename... A>
std::string G(const char* fmt, A... args) {
  int n = std::snprintf(nullptr, 0, fmt, args...);
  std::string s(static_cast<size_t>(n) + 1, '\0');
  std::snprintf(&s[0], s.size(), fmt, args...);
  s.resize(static_cast<size_t>(n));
  return s;
}

// Copying the bytes gives the double with exactly these bits. A random pattern can therefore be an
// infinity, a subnormal or a NaN, and callers have to allow for that.
double FromBits(uint64_t u) {
  double d;
  std::memcpy(&d, &u, 8);
  return d;
}

TEST(ZFormat, IntegerLayouts) {
  EXPECT_EQ(Z("%5d|%-5d|%05d|%+d|% d", 42, 42, 42, 42, 42), "   42|42   |00042|+42| 42");
  // With an explicit precision of 0, the value 0 has no digits at all.
  EXPECT_EQ(Z("%.0d", 0), "");
  EXPECT_EQ(Z("%.3d", 7), "007");
  // A precision switches the 0 flag off: 7 becomes "007", and spaces fill the rest of the eight
  // columns.
  EXPECT_EQ(Z("%08.3d", 7), "     007");
  EXPECT_EQ(Z("%#x|%#X|%#o|%#b", 255, 255, 255, 255), "0xff|0XFF|0377|0b11111111");
  // Zero takes no 0x prefix, even with the # flag.
  EXPECT_EQ(Z("%#x", 0), "0");
  EXPECT_EQ(Z("%B|%#B", 5, 5), "101|0B101");
  // The length modifier narrows the argument first: 300 - 256 = 44 here, and 70000 - 65536 = 4464
  // on the next line.
  EXPECT_EQ(Z("%hhd", 300), "44");
  EXPECT_EQ(Z("%hu", 70000), "4464");
  EXPECT_EQ(Z("%lld", INT64_MIN), "-9223372036854775808");
  EXPECT_EQ(Z("%I64u|%I32d|%Id", UINT64_MAX, -5, int64_t{1} << 40),
            "18446744073709551615|-5|1099511627776");
  // "l" is 32 bits: the design's long.
  EXPECT_EQ(Z("%lu", 0xFFFFFFFFu), "4294967295");
  // A negative width taken from an argument means left-justify in its absolute value.
  EXPECT_EQ(Z("%*d", -6, 1), "1     ");
  EXPECT_EQ(Z("%*d|%.*d", 4, 1, 3, 2), "   1|002");
  // The # flag brings back the single 0 that precision 0 would suppress. For 8, the octal digits
  // "10" gain one leading 0, and the padding is added around "010".
  EXPECT_EQ(Z("%#.0o|%#5o|%#05o", 0, 8, 8), "0|  010|00010");
  EXPECT_EQ(Z("%p", reinterpret_cast<void*>(0x7FF612345678ull)), "00007FF612345678");
  EXPECT_EQ(Z("%20p|%-18p|", reinterpret_cast<void*>(1), reinterpret_cast<void*>(1)),
            "    0000000000000001|0000000000000001  |");
}

TEST(ZFormat, TextConversions) {
  EXPECT_EQ(Z("%s", static_cast<const char*>(nullptr)), "(null)");
  EXPECT_EQ(Z("%.2s", "abcdef"), "ab");
  EXPECT_EQ(Z("%-4s|%4s|", "ab", "ab"), "ab  |  ab|");
  EXPECT_EQ(Z("%05s", "ab"), "   ab");  // no zero padding for text
  // Unlike %s, %c does honour the 0 flag.
  EXPECT_EQ(Z("%3c|%-3c|%03c", 'A', 'A', 'A'), "  A|A  |00A");
  EXPECT_EQ(Z("%lc", 0x4E2D), "\xE4\xB8\xAD");
  // U+00E9 takes two bytes in UTF-8 but counts as one column, so a width of 3 adds two spaces.
  EXPECT_EQ(Z("%C|%3C", 'x', 0xE9), "x|  \xC3\xA9");
  EXPECT_EQ(Z("%lc", 0xD800), "\xEF\xBF\xBD");  // a lone surrogate
  // Four UTF-16 units: one for "a", one for U+4E2D and two for the surrogate pair of U+1F600. The
  // width and precision cases below count in these units.
  const char16_t wide[] = u"a\u4E2D\U0001F600";
  EXPECT_EQ(Z("%ls|", wide), "a\xE4\xB8\xAD\xF0\x9F\x98\x80|");
  EXPECT_EQ(Z("%S|", wide), "a\xE4\xB8\xAD\xF0\x9F\x98\x80|");
  // Padding counts UTF-16 units; a cut pair becomes U+FFFD.
  EXPECT_EQ(Z("%6ls|", wide), "  a\xE4\xB8\xAD\xF0\x9F\x98\x80|");
  // Three units end between the two halves of the pair, so the lone first half prints as U+FFFD.
  EXPECT_EQ(Z("%.3ls|", wide), "a\xE4\xB8\xAD\xEF\xBF\xBD|");
  EXPECT_EQ(Z("%ls", static_cast<const char16_t*>(nullptr)), "(null)");
  // An unknown conversion character is consumed: "%|" prints "%".
  EXPECT_EQ(Z("%y|abc%|%%"), "%|abc%%");
  EXPECT_EQ(Z("abc%"), "abc%");
  // The format ends before a conversion character, so the flags, width, precision and length are
  // swallowed and only the "%" is printed.
  EXPECT_EQ(Z("abc%-05.3l"), "abc%");
}

TEST(ZFormat, FloatConversions) {
  EXPECT_EQ(Z("%e", 1.5), "1.500000e+00");
  EXPECT_EQ(Z("%.2E", 12345.678), "1.23E+04");
  EXPECT_EQ(Z("%#.0e", 2.0), "2.e+00");
  EXPECT_EQ(Z("%#.0f", 2.0), "2.");
  EXPECT_EQ(Z("%f", 3.14159265), "3.141593");
  EXPECT_EQ(Z("%F", INFINITY), "INF");
  // Fixed notation keeps the sign of negative zero, while %g drops it (see ShortestForm).
  EXPECT_EQ(Z("%f", -0.0), "-0.000000");
  EXPECT_EQ(Z("%08.2f", -1.5), "-0001.50");
  EXPECT_EQ(Z("%5f", std::numeric_limits<double>::quiet_NaN()), "  nan");
  EXPECT_EQ(Z("%f|%e|%E", -INFINITY, -INFINITY, -std::numeric_limits<double>::quiet_NaN()),
            "-inf|-inf|-NAN");
  EXPECT_EQ(Z("%06f", INFINITY), "   inf");  // never zero padded
  EXPECT_EQ(Z("%+.1f|% .1f|%-7.1f|", 1.0, 1.0, 1.0), "+1.0| 1.0|1.0    |");
  // The argument is a plain double, so the L modifier must not make the engine read a long double.
  EXPECT_EQ(Z("%Lf", 0.5), "0.500000");
  // 1e-320 is subnormal and has few significant bits left. The nearest double is 2024 steps of
  // about 4.94e-324, which is 9.999889e-321.
  EXPECT_EQ(Z("%e", 1e-320), "9.999889e-321");
}

// Here %g does not follow C: it prints the fewest digits that identify the double, laid out as
// JavaScript does, and ignores any precision. Exponents start at 1e21 and at 1e-7; 1e20 and 1e-6
// are still written out in full.
TEST(ZFormat, ShortestForm) {
  EXPECT_EQ(Z("%g", 0.1), "0.1");
  EXPECT_EQ(Z("%g", 1.0 / 3), "0.3333333333333333");
  EXPECT_EQ(Z("%g", 1e21), "1e+21");
  EXPECT_EQ(Z("%g", 1e-7), "1e-7");
  EXPECT_EQ(Z("%g", 100.0), "100");
  EXPECT_EQ(Z("%g", 1e20), "100000000000000000000");
  EXPECT_EQ(Z("%g", 1e-6), "0.000001");
  EXPECT_EQ(Z("%.6g", 1.0 / 3), "0.3333333333333333");
  EXPECT_EQ(Z("%.17g", 0.1), "0.1");
  EXPECT_EQ(Z("%G", 1e21), "1E+21");
  // %G also pads the exponent to two digits, where %g prints 1e-7 with one.
  EXPECT_EQ(Z("%G", 1.5e-7), "1.5E-07");
  EXPECT_EQ(Z("%G", 1.5e300), "1.5E+300");
  EXPECT_EQ(Z("%g|%g", -0.0, -1.25), "0|-1.25");
  EXPECT_EQ(Z("%g|%g|%G", INFINITY, -INFINITY, std::numeric_limits<double>::quiet_NaN()),
            "Infinity|-Infinity|NaN");
  // "-Infinity" has nine characters, so a width of 8 adds nothing to it.
  EXPECT_EQ(Z("%08g|%-6g|%+g|%08g", 1.5, 1.5, 1.5, -INFINITY), "000001.5|1.5   |+1.5|-Infinity");
}

TEST(ZFormat, CountStoreAndLists) {
  int n = -1;
  long long big = -1;
  short s = -1;
  // The counts are of characters before each conversion: 3 after "abc", then 5 after "de", stored
  // through int, long long and short.
  EXPECT_EQ(Z("abc%n%s%lln%hn", &n, "de", &big, &s), "abcde");
  EXPECT_EQ(n, 3);
  EXPECT_EQ(big, 5);
  EXPECT_EQ(s, 5);

  // Truncated copies store the position actually reached.
  char buf[4];
  n = -1;
  // The return value is the full length, 6, but %n gets 3, because four bytes hold three
  // characters and the terminator. Standard C would store 6.
  EXPECT_EQ(zulvar::snprintf(buf, sizeof buf, "%s%n", "abcdef", &n), 6);
  EXPECT_STREQ(buf, "abc");
  EXPECT_EQ(n, 3);
  EXPECT_EQ(zulvar::snprintf(nullptr, 0, "%d", 12345), 5);
  EXPECT_EQ(zulvar::snprintf(buf, 0, "%d", 12345), 5);
  EXPECT_EQ(zulvar::snprintf(buf, -3, "%d", 12345), 5);
  // The old text is put there so that the empty string checked below can only come from the
  // failing call.
  strcpy(buf, "xy");
  EXPECT_EQ(zulvar::snprintf(buf, sizeof buf, nullptr), -1);
  EXPECT_STREQ(buf, "");

  // CopyTo refuses a short buffer; Parse on a null format gives null.
  auto parse = [](const char* fmt, ...) {
    // Parse takes the argument list by address, and the segments are used after va_end, so they
    // must not depend on the list itself.
    va_list ap;
    va_start(ap, fmt);
    zulvar::ZFormatSegment* l = zulvar::ZFormat::Parse(fmt, &ap);
    va_end(ap);
    return l;
  };
  zulvar::ZFormatSegment* list = parse("x=%d y=%s", 17, "yy");
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(zulvar::ZFormat::Total(list), 9);
  char out[16] = {};
  // Total is 9 ("x=17 " and "y=yy"), so 8 is one byte short. Exactly 9 is enough, since CopyTo
  // needs no room for a terminator.
  EXPECT_FALSE(zulvar::ZFormat::CopyTo(list, out, 8));
  EXPECT_TRUE(zulvar::ZFormat::CopyTo(list, out, 9));
  EXPECT_EQ(std::string(out, 9), "x=17 y=yy");
  // The caller owns the parsed list and gives it back with Free.
  zulvar::ZFormat::Free(list);
  EXPECT_EQ(parse(nullptr), nullptr);

  // Many segments overflow the head's arena into separate blocks.
  std::string fmt, want;
  // The 28 values are four rounds of 0 to 6, so the argument list below must keep the same order
  // as i % 7.
  for (int i = 0; i < 28; ++i) {
    fmt += "<%5d>";
    want += G("<%5d>", i % 7);
  }
  EXPECT_EQ(Z(fmt.c_str(), 0, 1, 2, 3, 4, 5, 6, 0, 1, 2, 3, 4, 5, 6, 0, 1, 2, 3, 4, 5, 6, 0, 1, 2, 3,
              4, 5, 6),
            want);
}

TEST(ZFormat, WideFieldsAndTotalLimit) {
  // Width and precision clamp to 65536.
  EXPECT_EQ(Z("%99999d", 1).size(), 65536u);
  EXPECT_EQ(Z("%.99999d", 1).size(), 65536u);
  EXPECT_EQ(Z("%*d", 1 << 30, 1).size(), 65536u);
  EXPECT_EQ(Z("%.*d", -5, 42), "42");  // negative precision: none
  std::string big(70000, 'x');
  // The clamp applies to a field's width and precision, not to the text or the total: two strings
  // of 70000 come out whole.
  EXPECT_EQ(Z("%s%s", big.c_str(), big.c_str()).size(), 140000u);
}

TEST(ZFormat, StringFormat) {
  zulvar::ZString s;
  // An empty result leaves a null string null. Further down, the same result on a string that
  // already had text gives an empty string that is not null.
  EXPECT_EQ(s.Format("%s", ""), 0);
  EXPECT_TRUE(s.IsNull());
  EXPECT_EQ(s.Format("%d-%s", 7, "x"), 3);
  EXPECT_STREQ(s.Data(), "7-x");
  EXPECT_EQ(s.Length(), 3);
  // The string's own text as an argument.
  EXPECT_EQ(s.Format("[%s|%s]", s.Data(), s.Data()), 9);
  // Both arguments point into the buffer being replaced, so Format has to read them before it lets
  // that buffer go.
  EXPECT_STREQ(s.Data(), "[7-x|7-x]");
  // A shared buffer is not written: the copy keeps its text.
  zulvar::ZString copy = s;
  // 2.25 is an exact tie at one decimal and rounds away from zero to 2.3; the 0 flag then fills
  // the five columns.
  EXPECT_EQ(s.Format("%05.1f", 2.25), 5);
  EXPECT_STREQ(s.Data(), "002.3");
  EXPECT_STREQ(copy.Data(), "[7-x|7-x]");
  EXPECT_EQ(s.Format("%s", nullptr == nullptr ? "" : "x"), 0);
  EXPECT_FALSE(s.IsNull());
  EXPECT_EQ(s.Length(), 0);
  EXPECT_EQ(s.Format(nullptr), -1);
}

// A private (negative-count) buffer stays private and is replaced whole.
TEST(ZFormat, StringFormatPrivateBuffer) {
  zulvar::ZString s("seed text");
  // The count is set by hand to mark the buffer private. Format must carry the -1 over to the
  // result, even though its argument is the old text.
  s.Header()->refs = -1;
  EXPECT_EQ(s.Format("<%s>", s.Data()), 11);
  EXPECT_STREQ(s.Data(), "<seed text>");
  EXPECT_EQ(s.Header()->refs, -1);
  EXPECT_EQ(s.Length(), 11);
}

// printf writes one block to descriptor 1 and returns its size.
TEST(ZFormat, PrintfWritesStandardOutput) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // Text still waiting in stdio would otherwise be flushed into the pipe once descriptor 1 is
  // switched.
  fflush(stdout);
  const int saved = dup(1);
  ASSERT_GE(saved, 0);
  ASSERT_EQ(dup2(fds[1], 1), 1);
  // Until descriptor 1 is restored, anything the test framework prints would land in the pipe, so
  // the results are kept in variables and checked afterwards.
  const int n = zulvar::printf("x=%d %s\n", 42, "ok");
  const int empty = zulvar::printf("%s", "");
  const int bad = zulvar::printf(nullptr);
  // Longer than the 4096-byte read buffer, so the loop below needs several reads, yet small enough
  // for a Linux pipe to take while nobody is reading.
  std::string big(5000, 'b');
  const int large = zulvar::printf("%s", big.c_str());
  // Restoring descriptor 1 and closing fds[1] removes both write ends. If either stayed open, the
  // read loop would never see the end of the data.
  dup2(saved, 1);
  close(saved);
  close(fds[1]);
  std::string got;
  char buf[4096];
  for (ssize_t r; (r = read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(r));
  close(fds[0]);
  EXPECT_EQ(n, 8);
  EXPECT_EQ(empty, 0);
  EXPECT_EQ(bad, -1);
  EXPECT_EQ(large, 5000);
  EXPECT_EQ(got, "x=42 ok\n" + big);
}

TEST(ZFormat, IntegerZStrings) {
  EXPECT_STREQ(zulvar::Int32ToZString(INT32_MIN).Data(), "-2147483648");
  EXPECT_STREQ(zulvar::Int32ToZString(0).Data(), "0");
  EXPECT_STREQ(zulvar::Int64ToZString(INT64_MIN).Data(), "-9223372036854775808");
  EXPECT_STREQ(zulvar::UInt32ToZString(4294967295u).Data(), "4294967295");
  EXPECT_STREQ(zulvar::UInt64ToZString(UINT64_MAX).Data(), "18446744073709551615");
  // Hex text is uppercase, with no prefix and no leading zeros, but zero still gets one digit.
  EXPECT_STREQ(zulvar::UInt64ToHexZString(0).Data(), "0");
  EXPECT_STREQ(zulvar::UInt64ToHexZString(0xABCDEF0123ull).Data(), "ABCDEF0123");
  EXPECT_STREQ(zulvar::UInt32ToHexZString(0xFFFFFFFFu).Data(), "FFFFFFFF");
  EXPECT_EQ(zulvar::UInt64ToHexZString(UINT64_MAX).Length(), 16);
}

TEST(ZFormat, IntegerText) {
  char buf[zulvar::kMaxDecimalDigits64];
  // Digits are written backwards from this end, and the returned pointer is the first one. There
  // is no terminator, so the text is built from the pointer and count.
  char* end = buf + sizeof buf;
  int count = 0;
  const uint64_t cases[] = {0, 9, 10, 99, 100, 12345, 4294967295ull, UINT64_MAX};
  for (uint64_t v : cases) {
    char* p = zulvar::FormatUInt64Digits(end, v, &count);
    EXPECT_EQ(std::string(p, static_cast<size_t>(count)), std::to_string(v));
    p = zulvar::FormatUInt64HexDigits(end, v, true, &count);
    EXPECT_EQ(std::string(p, static_cast<size_t>(count)), G("%" PRIX64, v));
  }
}

// ---- Differential runs -----------------------------------------------------

TEST(ZFormatOracle, IntegersAndStringsMatchGlibc) {
  // A fixed seed makes a failing round repeat on the next run.
  std::mt19937_64 rng(20261216);
  const char* const intFormats[] = {"%d", "%5d", "%-7d|", "%07d", "%+d", "% d", "%.4d", "%8.3d",
                                    "%-+6d|", "%u", "%x", "%#X", "%#o", "%#10x", "%010o", "%.0d",
                                    "%hhd", "%hd", "%hu", "%hhx", "%#.3x", "%0*d"};
  // No %ld here: the engine's "l" is 32 bits wide, while glibc's on 64-bit Linux is 64, so the two
  // would rightly differ.
  const char* const longFormats[] = {"%lld", "%llu", "%llx", "%#llo", "%+20lld", "%-22lld|",
                                     "%.25lld", "%021lld"};
  for (int i = 0; i < 20000; ++i) {
    const uint64_t r = rng();
    const int shift = static_cast<int>(rng() % 64);
    // Raw 64-bit values are nearly all huge. A random shift of 0 to 63 gives every digit count a
    // fair share.
    const uint64_t v = r >> shift;
    const int iv = static_cast<int>(v);
    for (const char* f : intFormats) {
      // This format takes its width from an extra argument, so it needs a call of its own.
      if (std::strcmp(f, "%0*d") == 0) {
        ASSERT_EQ(Z(f, 12, iv), G(f, 12, iv));
      } else {
        ASSERT_EQ(Z(f, iv), G(f, iv)) << f << " " << iv;
      }
    }
    // The shift yields mostly positive values, so odd rounds flip the sign to bring in small
    // negative ones.
    const long long lv = static_cast<long long>(v) * ((i & 1) ? -1 : 1);
    for (const char* f : longFormats) ASSERT_EQ(Z(f, lv), G(f, lv)) << f << " " << lv;
  }
  const char* const strFormats[] = {"%s", "%10s", "%-10s|", "%.3s", "%8.2s", "%-8.0s|"};
  // The last text is two characters of three bytes each. Precision counts bytes, so "%8.2s" cuts
  // inside the first character, and both sides must cut at the same place.
  const char* const texts[] = {"", "a", "abc", "hello world", "\xE4\xB8\xAD\xE6\x96\x87"};
  for (const char* f : strFormats) {
    for (const char* t : texts) EXPECT_EQ(Z(f, t), G(f, t)) << f << " " << t;
  }
}

// Whether printing v with fmt at this precision hits an exact tie, where the
// engine rounds half away from zero and glibc rounds half to even.
bool IsExactTie(double v, bool fixed, int precision) {
  // 1100 decimals hold the exact value of any double, since the smallest, 2^-1074, needs 1074. The
  // text is therefore not rounded itself.
  std::string exact = fixed ? G("%.1100f", std::fabs(v)) : G("%.1100e", std::fabs(v));
  // An infinity has no point: npos + 1 wraps to 0, the whole "inf" is taken as the fraction, and
  // with no '5' in it the answer is false.
  const size_t point = exact.find('.');
  std::string frac = exact.substr(point + 1);
  if (!fixed) frac = frac.substr(0, frac.find('e'));
  if (static_cast<size_t>(precision) >= frac.size()) return false;
  // A tie needs a 5 as the first dropped digit and only zeros after it. 0.125 at precision 2 has
  // the fraction "125000...", so it is one; at precision 1 the first dropped digit is 2, so it is
  // not.
  if (frac[static_cast<size_t>(precision)] != '5') return false;
  return frac.find_first_not_of('0', static_cast<size_t>(precision) + 1) == std::string::npos;
}

TEST(ZFormatOracle, FixedAndExponentialMatchGlibc) {
  std::mt19937_64 rng(42);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  int compared = 0;
  for (int i = 0; i < 6000; ++i) {
    double v;
    switch (i % 3) {
      case 0: v = FromBits(rng()); break;                                   // any pattern
      case 1: v = unit(rng) * std::pow(10.0, static_cast<int>(rng() % 40) - 20); break;
      // Multiples of 1/8 from -125 to 124.875 have at most three decimals, so low precisions often
      // meet a tie and exercise the filter.
      default: v = static_cast<double>(static_cast<int64_t>(rng() % 2000) - 1000) / 8; break;  // ties
    }
    if (std::isnan(v)) continue;
    // Precisions past the library's limits run the exact engine.
    const int precisions[] = {static_cast<int>(rng() % 18), static_cast<int>(rng() % 140),
                              static_cast<int>(rng() % 400)};
    for (int p : precisions) {
      if (!IsExactTie(v, true, p)) {
        // A failure prints the value with %a, which shows its bits exactly.
        ASSERT_EQ(Z("%.*f", p, v), G("%.*f", p, v)) << p << " " << G("%a", v);
        ++compared;
      }
      if (!IsExactTie(v, false, p)) {
        ASSERT_EQ(Z("%.*e", p, v), G("%.*e", p, v)) << p << " " << G("%a", v);
        ASSERT_EQ(Z("%+15.*E", p, v), G("%+15.*E", p, v)) << p << " " << G("%a", v);
        ++compared;
      }
    }
  }
  // Guards against a filter that skips too much: 6000 rounds with three precisions and two
  // notations give at most 36000 comparisons.
  EXPECT_GT(compared, 30000);
  // The extremes through both engines.
  const double edges[] = {DBL_MAX, -DBL_MAX, DBL_MIN, 4.9406564584124654e-324, 1e60, 9.999e59,
                          1e-60, 0.0, 123456789.0};
  for (double v : edges) {
    // 1100 goes past the last nonzero decimal of even the smallest subnormal, so the tail must be
    // all zeros.
    for (int p : {0, 1, 6, 99, 100, 101, 119, 120, 121, 800, 1100}) {
      if (!IsExactTie(v, true, p)) {
        EXPECT_EQ(Z("%.*f", p, v), G("%.*f", p, v)) << p << " " << v;
      }
      if (!IsExactTie(v, false, p)) {
        EXPECT_EQ(Z("%.*e", p, v), G("%.*e", p, v)) << p << " " << v;
      }
    }
  }
  // Ties: half away from zero (the library's rounding), documented choice.
  EXPECT_EQ(Z("%.0f|%.0f|%.2f|%.0e", 0.5, 2.5, 0.125, 2.5), "1|3|0.13|3e+00");
}

TEST(ZFormatOracle, ShortestMatchesNode) {
  const std::string dir = ztest::MakeTempDir("fmtnode");
  ASSERT_FALSE(dir.empty());
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::vector<double> values;
  const int kCount = 100000;
  for (int i = 0; i < kCount; ++i) {
    double v;
    switch (i % 4) {
      // NaN patterns are kept here, unlike in the run above, because JavaScript has a single text
      // for them, whatever their sign or payload.
      case 0: v = FromBits(rng()); break;
      case 1: v = unit(rng); break;
      // Signed integers of every size up to 63 bits; all are below 1e21, so they print without an
      // exponent.
      case 2: v = static_cast<double>(static_cast<int64_t>(rng()) >> (rng() % 63)); break;
      // Magnitudes from about 1e-30 to 1e29 fall on both sides of the two points where the
      // exponent form begins.
      default: v = unit(rng) * std::pow(10.0, static_cast<int>(rng() % 60) - 30); break;
    }
    values.push_back(v);
  }
  std::string hex;
  for (double v : values) {
    uint64_t u;
    std::memcpy(&u, &v, 8);
    // The values travel as bit patterns, 16 hex digits with the high byte first, which is the
    // order readDoubleBE expects. Decimal text would bring a second conversion into the
    // comparison.
    hex += G("%016" PRIx64 "\n", u);
  }
  ASSERT_TRUE(ztest::WriteFile(dir + "/in.txt", hex));
  ASSERT_TRUE(ztest::WriteFile(dir + "/p.js",
                               "const fs=require('fs');"
                               "const lines=fs.readFileSync(process.argv[2],'utf8').trim().split('\\n');"
                               "const out=lines.map(h=>String(Buffer.from(h,'hex').readDoubleBE(0)));"
                               "process.stdout.write(out.join('\\n')+'\\n');"));
  std::string out;
  // One Node process converts the whole list, as starting one for each value would be far too
  // slow.
  ASSERT_EQ(ztest::RunCommand("node " + ztest::ShellQuote(dir + "/p.js") + " " +
                                  ztest::ShellQuote(dir + "/in.txt"),
                              &out),
            0);
  size_t pos = 0;
  for (int i = 0; i < kCount; ++i) {
    // Each value has one line of output in input order, and the script ends the last with a
    // newline too, so a missing newline means that output was cut short.
    const size_t nl = out.find('\n', pos);
    ASSERT_NE(nl, std::string::npos) << i;
    const std::string want = out.substr(pos, nl - pos);
    pos = nl + 1;
    ASSERT_EQ(Z("%g", values[static_cast<size_t>(i)]), want) << G("%a", values[static_cast<size_t>(i)]);
  }
  ztest::RemoveTree(dir);
}

}  // namespace
