// The standard-library layer: the documented cases, then the parsers
// against glibc's strtoll/strtoull/strtod/sscanf in the C locale.
#include "ZClasses/Text/ZStdLib.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cctype>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>

namespace {

// Comparing bit patterns tells -0.0 from 0.0, which == does not. memcpy reads the representation
// without breaking the aliasing rules.
uint64_t Bits(double d) {
  uint64_t u;
  std::memcpy(&u, &d, 8);
  return u;
}

TEST(ZStdLib, StringRoutines) {
  // A null string counts as empty here, where the C library's strlen would be undefined.
  EXPECT_EQ(zulvar::strlen(nullptr), 0);
  EXPECT_EQ(zulvar::strlen("abc"), 3);
  // The length is in 16-bit units, and U+4E2D takes one of them.
  EXPECT_EQ(zulvar::wcslen(u"ab\u4E2D"), 3);
  EXPECT_EQ(zulvar::wcslen(nullptr), 0);
  EXPECT_EQ(zulvar::strcmp("a", "b"), -1);
  EXPECT_EQ(zulvar::strcmp("b", "a"), 1);
  EXPECT_EQ(zulvar::strcmp("ab", "ab"), 0);
  // As signed chars 0x80 would be -128 and sort below 0x7F, so this row fails if the bytes are
  // compared signed.
  EXPECT_EQ(zulvar::strcmp("a\x80", "a\x7f"), 1);  // unsigned bytes
  EXPECT_EQ(zulvar::strcmp("ab", "abc"), -1);
  EXPECT_EQ(zulvar::strncmp("abcX", "abcY", 3), 0);
  EXPECT_EQ(zulvar::strncmp("ab\0X", "ab\0Y", 4), 0);  // stops after the NUL
  EXPECT_EQ(zulvar::strncmp("abd", "abc", 3), 1);
  EXPECT_EQ(zulvar::wcscmp(u"\uFFFF", u"a"), 1);
  EXPECT_EQ(zulvar::wcscmp(u"ab", u"ab"), 0);
  EXPECT_EQ(zulvar::StrCaseCmp("HeLLo", "hello"), 0);
  // Unlike strcmp above, this returns the difference of the folded characters, here -2, and not
  // just its sign.
  EXPECT_EQ(zulvar::StrCaseCmp("a", "C"), 'a' - 'c');
  // Both bytes stay as they are and give 0xC4 - 0xE4 = -32. Folding them as Latin-1 letters would
  // give 0.
  EXPECT_EQ(zulvar::StrCaseCmp("\xC4", "\xE4"), 0xC4 - 0xE4);  // only A-Z fold

  const char a[] = "0123456789abcdefg", b[] = "0123456789abcdefg";
  // Seventeen bytes are two groups of eight and one left over, so a comparison that works in words
  // also has to handle a tail.
  EXPECT_EQ(zulvar::memcmp(a, b, 17), 0);
  EXPECT_EQ(zulvar::memcmp("a\x80", "a\x7f", 2), 1);
  EXPECT_EQ(zulvar::memcmp("01234567\x01", "01234567\x02", 9), -1);
  // The literals are split because a hex escape takes in all the hex digits that follow it;
  // "\x011234567" would be one oversized character.
  EXPECT_EQ(zulvar::memcmp("\x01" "1234567", "\x02" "1234567", 8), -1);
  EXPECT_EQ(zulvar::memcmp("x", "y", 0), 0);

  const char* s = "hello";
  EXPECT_EQ(zulvar::memchr(s, 'l', 5), s + 2);
  EXPECT_EQ(zulvar::memchr(s, 'z', 5), nullptr);
  EXPECT_EQ(zulvar::memchr(s, 'h' + 256, 5), s);  // (char) c
  EXPECT_EQ(zulvar::strchr(s, 'l'), s + 2);
  // Searching for 0 finds the terminator, so the result is the end of the string and not null.
  EXPECT_EQ(zulvar::strchr(s, 0), s + 5);
  EXPECT_EQ(zulvar::strchr(nullptr, 'a'), nullptr);
  EXPECT_EQ(zulvar::strrchr(s, 'l'), s + 3);
  EXPECT_EQ(zulvar::strrchr(s, 0), s + 5);
  EXPECT_EQ(zulvar::strrchr(s, 'z'), nullptr);
  EXPECT_EQ(zulvar::strstr("abc", ""), std::string("abc"));
  // A null text gives null even for the empty needle, which otherwise matches at the start.
  EXPECT_EQ(zulvar::strstr(nullptr, ""), nullptr);
  EXPECT_EQ(zulvar::strstr(nullptr, "a"), nullptr);
  const char* h = "aababc";
  // The attempt at index 1 matches "ab" and fails on the next 'a'. The search must then resume
  // early enough to find the match at index 3.
  EXPECT_EQ(zulvar::strstr(h, "abc"), h + 3);
  EXPECT_EQ(zulvar::strstr(h, "abd"), nullptr);

  char buf[8];
  // The 'x' filling shows how far the copy writes: "ab" is padded with NULs up to six bytes, and
  // the last two stay untouched.
  std::memset(buf, 'x', sizeof buf);
  zulvar::strncpy(buf, "ab", 6);
  EXPECT_EQ(std::string(buf, 8), std::string("ab\0\0\0\0xx", 8));
  // The NUL expected at index 3 is already there from the padding of the previous call, so this
  // step depends on running after it.
  zulvar::strncpy(buf, "abcdefgh", 3);
  EXPECT_EQ(std::string(buf, 4), std::string("abc\0", 4));

  // An array, not a pointer to a literal, because the routine writes in place. Byte 0xC4 must
  // survive, as lowering is limited to A-Z.
  char lower[] = "AbC-\xC4z";
  zulvar::AsciiToLowerInPlace(lower);
  EXPECT_STREQ(lower, "abc-\xC4z");
  zulvar::AsciiToLowerInPlace(nullptr);

  EXPECT_TRUE(zulvar::IsSpaceCodePoint(0x3000));
  // U+200B is the zero-width space, which Unicode does not class as white space. U+0085 below is
  // refused although Unicode does list it.
  EXPECT_FALSE(zulvar::IsSpaceCodePoint(0x200B));
  EXPECT_TRUE(zulvar::IsSpaceCodePoint(' '));
  EXPECT_TRUE(zulvar::IsSpaceCodePoint('\v'));
  EXPECT_FALSE(zulvar::IsSpaceCodePoint(-1));
  EXPECT_FALSE(zulvar::IsSpaceCodePoint(0x85));
  int listed = 0;
  // Counting over the whole range above ASCII pins the size of the set, so an extra or a missing
  // code point fails even if no row names it.
  for (int cp = 128; cp < 0x110000; ++cp) listed += zulvar::IsSpaceCodePoint(cp);
  EXPECT_EQ(listed, 20);
  // Character classes: bytes 0x80..0xFF are never spaces, digits or letters.
  for (int c = 0x80; c < 0x100; ++c) EXPECT_EQ(zulvar::CharClass(c), 0) << c;
  EXPECT_EQ(zulvar::CharClass(-1), 0);
  // The loop ends at 0x7F because above that the C functions depend on the locale, while the
  // classes here are fixed to ASCII.
  for (int c = 0; c < 0x80; ++c) {
    EXPECT_EQ(zulvar::IsAsciiSpace(c), std::isspace(c) != 0) << c;
    EXPECT_EQ(zulvar::IsAsciiAlpha(c), std::isalpha(c) != 0) << c;
    EXPECT_EQ(zulvar::IsAsciiHexDigit(c), std::isxdigit(c) != 0) << c;
  }
}

TEST(ZStdLib, NumericHelpers) {
  EXPECT_EQ(zulvar::abs(-5), 5);
  EXPECT_EQ(zulvar::ByteSwap32(0x11223344u), 0x44332211u);
  // The signs of the zeros matter: rounding -0.25 up gives -0.0. From 2^52 on doubles have no
  // fraction bits, so 2^52 + 1 must come back unchanged, while 4503599627370495.5 just below it
  // still has a half to round.
  struct {
    double v, ceil, floor;
  } const cases[] = {
      {1.5, 2.0, 1.0},    {-1.5, -1.0, -2.0}, {0.25, 1.0, 0.0},    {-0.25, -0.0, -1.0},
      {0.0, 0.0, 0.0},    {-0.0, -0.0, -0.0}, {3.0, 3.0, 3.0},     {1.75, 2.0, 1.0},
      {4503599627370497.0, 4503599627370497.0, 4503599627370497.0},  // 2^52 + 1
      {-2.5e-300, -0.0, -1.0}, {1e300, 1e300, 1e300}, {INFINITY, INFINITY, INFINITY},
      {-INFINITY, -INFINITY, -INFINITY}, {4503599627370495.5, 4503599627370496.0, 4503599627370495.0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Bits(zulvar::Ceil(c.v)), Bits(c.ceil)) << c.v;
    EXPECT_EQ(Bits(zulvar::Floor(c.v)), Bits(c.floor)) << c.v;
    EXPECT_EQ(Bits(zulvar::Ceil(c.v)), Bits(std::ceil(c.v))) << c.v;
    EXPECT_EQ(Bits(zulvar::Floor(c.v)), Bits(std::floor(c.v))) << c.v;
  }
  // A NaN is tested by class, since it compares unequal to everything and its payload bits are not
  // part of the check.
  EXPECT_TRUE(std::isnan(zulvar::Ceil(NAN)));
  std::mt19937_64 rng(3);
  for (int i = 0; i < 20000; ++i) {
    // Random bit patterns used as doubles reach tiny, huge and subnormal values that a uniform
    // range would hardly hit. The fixed seed makes a failure repeatable.
    uint64_t u = rng();
    double v;
    std::memcpy(&v, &u, 8);
    if (std::isnan(v)) continue;
    ASSERT_EQ(Bits(zulvar::Ceil(v)), Bits(std::ceil(v))) << v;
    ASSERT_EQ(Bits(zulvar::Floor(v)), Bits(std::floor(v))) << v;
  }
}

TEST(ZStdLib, DecimalIntegerParsers) {
  const char* end = nullptr;
  const char* t = "2147483648";
  // The value is one above the maximum and saturates, yet the end still moves past all ten digits.
  EXPECT_EQ(zulvar::StrToInt32(t, &end), INT32_MAX);
  EXPECT_EQ(end, t + 10);
  EXPECT_EQ(zulvar::StrToInt32("-2147483649", &end), INT32_MIN);
  EXPECT_EQ(zulvar::StrToInt32("-2147483648", &end), INT32_MIN);
  t = "abc";
  EXPECT_EQ(zulvar::StrToInt32(t, &end), 0);
  // With no digits the end goes back to the very start. "000" below also gives 0 but moves the end
  // by 3, which is how a caller tells the two apart.
  EXPECT_EQ(end, t);
  t = "000";
  EXPECT_EQ(zulvar::StrToInt32(t, &end), 0);
  EXPECT_EQ(end, t + 3);
  t = " \t+12x";
  EXPECT_EQ(zulvar::StrToInt32(t, &end), 12);
  // The blank, the tab, the sign and two digits make five characters.
  EXPECT_EQ(end, t + 5);
  t = "- 5";
  EXPECT_EQ(zulvar::StrToInt32(t, &end), 0);
  // A sign must be followed directly by a digit; otherwise neither the sign nor the blank is
  // consumed.
  EXPECT_EQ(end, t);
  EXPECT_EQ(zulvar::StrToInt32(nullptr, &end), 0);
  EXPECT_EQ(zulvar::StrToInt64("-9223372036854775808", &end), INT64_MIN);
  EXPECT_EQ(zulvar::StrToInt64("9223372036854775808", &end), INT64_MAX);
  EXPECT_EQ(zulvar::StrToInt64("-99999999999999999999", &end), INT64_MIN);
  EXPECT_EQ(zulvar::StrToUInt64("18446744073709551615", &end), UINT64_MAX);
  EXPECT_EQ(zulvar::StrToUInt64("18446744073709551616", &end), UINT64_MAX);
  // A minus sign negates modulo 2^64, so -1 becomes the maximum and -2 one less.
  EXPECT_EQ(zulvar::StrToUInt64("-1", &end), UINT64_MAX);
  EXPECT_EQ(zulvar::StrToUInt64("-2", &end), UINT64_MAX - 1);
  // The magnitude 2^64 does not fit, and saturation wins over the sign: the result is the maximum,
  // not its negation, which would be 1.
  EXPECT_EQ(zulvar::StrToUInt64("-18446744073709551616", &end), UINT64_MAX);
  EXPECT_EQ(zulvar::StrToUInt64("0x10", &end), 0u);  // decimal only
  EXPECT_EQ(zulvar::atoi(" -42abc"), -42);
  EXPECT_EQ(zulvar::atoll("12345678901234"), 12345678901234LL);
}

// strtoll/strtoull against glibc: same value and same end on every row.
TEST(ZStdLib, BaseIntegerParsersMatchGlibc) {
  const char* const texts[] = {
      "0", "  -0x1Fz", "0x", "0X", "0xg", "0", "00", "017", "09", "-017", "+0x7fffffffffffffff",
      "99999999999999999999", "-9223372036854775808", "-9223372036854775809", "9223372036854775807",
      "18446744073709551615", "18446744073709551616", "-1", "-18446744073709551615", "  \n\t42",
      "+", "-", "", "z", "zz", "ZZ", "1010102", "7fffffffffffffffff", "-0x8000000000000000",
      "0b101", " - 1", "123abc", "0x0", "0x000000000000000000000001", "1e5", "\v12"};
  // Base 0 picks the base from the prefix, so "017" is 15 there and 17 in base 10. In base 17 the
  // letter g is a digit, which makes "0xg" stop at the x, while base 36 accepts x as well.
  const int bases[] = {0, 2, 8, 10, 16, 36, 17};
  for (const char* t : texts) {
    for (int base : bases) {
      const char* zend = nullptr;
      // The standard functions take a char** and these take a const char**, so two end pointers
      // are needed. They are compared as offsets from the text.
      char* gend = nullptr;
      long long zv = zulvar::strtoll(t, &zend, base);
      long long gv = std::strtoll(t, &gend, base);
      EXPECT_EQ(zv, gv) << "'" << t << "' base " << base;
      EXPECT_EQ(zend - t, gend - t) << "'" << t << "' base " << base;
      unsigned long long zu = zulvar::strtoull(t, &zend, base);
      unsigned long long gu = std::strtoull(t, &gend, base);
      EXPECT_EQ(zu, gu) << "'" << t << "' base " << base;
      EXPECT_EQ(zend - t, gend - t) << "'" << t << "' base " << base;
    }
  }
  // The documented cases, and the base checks.
  const char* end = nullptr;
  const char* t = "  -0x1Fz";
  EXPECT_EQ(zulvar::strtoll(t, &end, 0), -31);
  EXPECT_EQ(*end, 'z');
  t = "0x";
  EXPECT_EQ(zulvar::strtoll(t, &end, 16), 0);
  // With no hex digit after the prefix, the number is the single "0" and the end is left on the x.
  EXPECT_EQ(end, t + 1);
  t = "123";
  // Bases 37 and 1 lie outside 2 to 36, so nothing is read even though the text starts with
  // digits.
  EXPECT_EQ(zulvar::strtoll(t, &end, 37), 0);
  EXPECT_EQ(end, t);
  EXPECT_EQ(zulvar::strtoll(t, &end, 1), 0);
  EXPECT_EQ(end, t);
  EXPECT_EQ(zulvar::strtoll(nullptr, &end, 10), 0);
  EXPECT_EQ(zulvar::strtoull("-1", &end, 10), UINT64_MAX);
  EXPECT_EQ(zulvar::strtoull("18446744073709551616", &end, 10), UINT64_MAX);
  // Overflow saturates and still consumes the digits.
  t = "-99999999999999999999999x";
  EXPECT_EQ(zulvar::strtoll(t, &end, 10), INT64_MIN);
  EXPECT_EQ(*end, 'x');
}

TEST(ZStdLib, StrtodCases) {
  // The count includes leading blanks: "  1.5e3xyz" is 2 + 5 = 7. An incomplete tail is given
  // back, so "infinit" counts as "inf" with 3 and "1e+" as "1" with 1. "010" is ten, as a leading
  // zero does not mean octal here.
  struct {
    const char* text;
    double value;
    int used;  // characters consumed
  } const cases[] = {
      {"  1.5e3xyz", 1500.0, 7},   {"0x1p4", 16.0, 5},         {"Infinity", INFINITY, 8},
      {"-inf", -INFINITY, 4},      {"INFINITYx", INFINITY, 8}, {"infinit", INFINITY, 3},
      {"-", 0.0, 0},               {"+ 5", 0.0, 0},            {"0x", 0.0, 1},
      {"-0x", -0.0, 2},            {"0xq", 0.0, 1},            {"1e999", INFINITY, 5},
      {"-1e999", -INFINITY, 6},    {"1e-999", 0.0, 6},         {"", 0.0, 0},
      {"   ", 0.0, 0},             {"abc", 0.0, 0},            {".5", 0.5, 2},
      {"5.", 5.0, 2},              {"1e", 1.0, 1},             {"1e+", 1.0, 1},
      {"12 ", 12.0, 2},            {"0x1.8p1", 3.0, 7},        {"0X1P-2", 0.25, 6},
      {"010", 10.0, 3},            {"4.9e-324", 4.9406564584124654e-324, 8},
      {"2.2250738585072011e-308", 2.2250738585072011e-308, 23},
      {"1.7976931348623157e308", DBL_MAX, 22},  {"1.7976931348623159e308", INFINITY, 22},
      {"\t\n-12.5e-1,", -1.25, 10},
  };
  for (const auto& c : cases) {
    const char* end = nullptr;
    const double v = zulvar::strtod(c.text, &end);
    // The bit comparison is what checks "-0x", whose value is a negative zero.
    EXPECT_EQ(Bits(v), Bits(c.value)) << c.text;
    EXPECT_EQ(end - c.text, c.used) << c.text;
  }
  const char* end = nullptr;
  const char* t = "nan(abc)x";
  EXPECT_TRUE(std::isnan(zulvar::strtod(t, &end)));
  // The bracketed part belongs to the NaN when it is closed: 3 + 5 = 8 characters. In the next
  // text the bracket stays open, so the end falls back to just after "NaN".
  EXPECT_EQ(end, t + 8);
  t = "NaN(a_1";
  EXPECT_TRUE(std::isnan(zulvar::strtod(t, &end)));
  EXPECT_EQ(end, t + 3);
  EXPECT_EQ(zulvar::strtod(nullptr, &end), 0.0);
  EXPECT_EQ(end, nullptr);
  EXPECT_EQ(zulvar::atof(" 2.5"), 2.5);
  // Counted spans: the span ends at length or at a NUL.
  t = "123456";
  EXPECT_EQ(zulvar::StrToDoubleN(t, 3, &end), 123.0);
  EXPECT_EQ(end, t + 3);
  EXPECT_EQ(zulvar::StrToDoubleN(t, 0, &end), 0.0);
  EXPECT_EQ(end, t);
  EXPECT_EQ(zulvar::StrToDoubleN(nullptr, 5, &end), 0.0);
  // Three hundred ones times 10^-290 is about 1.11e9. The digits beyond a double's precision must
  // still count towards the magnitude, or the result would be wrong by powers of ten.
  std::string longText(300, '1');
  longText += "e-290xyz";
  EXPECT_EQ(zulvar::StrToDoubleN(longText.data(), static_cast<int>(longText.size()), &end),
            std::strtod(longText.c_str(), nullptr));
  // The 300 digits and the five characters of "e-290" give 305, and "xyz" is left over although it
  // is inside the span.
  EXPECT_EQ(end, longText.data() + 305);
  // Single precision, widened.
  EXPECT_EQ(zulvar::StrToDoubleCore("0.1", &end, true), static_cast<double>(0.1f));
  // The largest float is about 3.4e38, so this overflows although a double could hold it.
  EXPECT_EQ(zulvar::StrToFloat("1e39", &end), INFINITY);
  EXPECT_EQ(zulvar::StrToDouble("  7", &end), 7.0);
}

TEST(ZStdLib, StrtodMatchesGlibc) {
  // A table of shapes both accept the same way, then random doubles in
  // every printed form (shortest, %.17g, %a) read back bit for bit.
  const char* const texts[] = {"0", "-0", "1", "-1.25", "3.14159", "1e10", "1E-10", "  +7.5",
                               "0x1.fffffffffffffp1023", "0x1p-1074", "0x1p-1075", "0x.8p1",
                               "123456789012345678901234567890", "1e308", "2e308", "-2e-324",
                               "0.000000000000000000000000000001", "inf", "-Infinity", "1.5e3xyz",
                               "9007199254740993", "2.4703282292062328e-324", "1.0e+", "5e-1z",
                               "0x1.00000000000008p0", "0x1.00000000000018p0",
                               "0x1.00000000000008000001p0", "0x1.fffffffffffff8p1023",
                               "0x.000000000000000000000001p100", "0x1p", "0x1p+", "0X1.P1",
                               "-0x1.8p-1074", "0x1.8p-1075", "0x0.0000000000001p-1022",
                               "0x123456789abcdef0123456789p-200", "- 0x10", "0x1p99999999999",
                               "9007199254740992", "9007199254740993e-22", "1e22", "1e23",
                               "123456789012345678e-5", "0.000001e-16", ".", "-.", "1.e5",
                               "00000000000000000000001.5", "1.000000000000000000001",
                               "4503599627370497.5", "1e-22 ", "7e-1000", "7e+1000",
                               "1234567890123456789012345678901234567890123456789012345678901234",
                               "12345678901234567890123456789012345678901234567890123456789012345",
                               "0.00000000000000000000000000000000000000000000000000000000000000000000001234",
                               "2.4703282292062327208828439643411068618252990130716238221279284e-324",
                               "2.4703282292062327208828439643411068618252990130716238221279285e-324",
                               "1.7976931348623158079372897140530341507993413271003782693617377898e308",
                               "179769313486231580793728971405303415079934132710037826936173778980000e240",
                               "1e99999999999", "1e-99999999999", "0e999999", "18446744073709551617"};
  // Many rows are rounding ties. 9007199254740993 is 2^53 + 1, halfway between two doubles, and
  // goes to the even one ending in 992. In 0x1.00000000000008p0 the last digit is exactly half a
  // unit and rounds down to 1, but the longer variant ending in 000001 lies above the tie and must
  // round up.
  for (const char* t : texts) {
    const char* zend = nullptr;
    char* gend = nullptr;
    const double z = zulvar::strtod(t, &zend);
    const double g = std::strtod(t, &gend);
    EXPECT_EQ(Bits(z), Bits(g)) << t;
    EXPECT_EQ(zend - t, gend - t) << t;
  }
  std::mt19937_64 rng(11);
  for (int i = 0; i < 30000; ++i) {
    uint64_t u = rng();
    double v;
    std::memcpy(&v, &u, 8);
    if (!std::isfinite(v)) continue;
    float fv;
    // Takes four bytes of the same random value as a float. It may be infinite or NaN even when v
    // is finite, so it gets its own check further down.
    std::memcpy(&fv, &u, 4);
    for (const char* f : {"%.17g", "%a", "%.3e", "%.25f", "%.9a", "%.2a", "%.0a", "%.15g", "%.6g"}) {
      // The longest form is %.25f of a value near 1.8e308: a sign, 309 digits, a point and 25
      // decimals make 336 characters.
      char text[512];
      std::snprintf(text, sizeof text, f, v);
      const char* zend = nullptr;
      char* gend = nullptr;
      // The reference is glibc reading the same text and not v itself, because forms such as %.3e
      // drop digits and do not lead back to v.
      ASSERT_EQ(Bits(zulvar::strtod(text, &zend)), Bits(std::strtod(text, &gend))) << text;
      ASSERT_EQ(zend, gend) << text;
      // Many of these texts are outside the float range, so overflow to infinity and underflow to
      // zero are compared here as well.
      ASSERT_EQ(zulvar::StrToFloat(text, &zend), std::strtof(text, &gend)) << text;
    }
    // Short decimals of ordinary size (the exact fast path and its edges).
    const double small = static_cast<double>(static_cast<int64_t>(u >> (11 + u % 40))) *
                         std::pow(10.0, static_cast<int>(u % 50) - 25);
    for (const char* f : {"%.15g", "%.16g", "%.17g", "%.3f", "%.0f"}) {
      char text[512];
      std::snprintf(text, sizeof text, f, small);
      const char* zend = nullptr;
      char* gend = nullptr;
      ASSERT_EQ(Bits(zulvar::strtod(text, &zend)), Bits(std::strtod(text, &gend))) << text;
      ASSERT_EQ(zend, gend) << text;
    }
    if (std::isfinite(fv)) {
      char text[64];
      std::snprintf(text, sizeof text, "%a", static_cast<double>(fv));
      const char* zend = nullptr;
      // %a prints the float exactly, so it must read back as the same value with no reference
      // parser needed.
      ASSERT_EQ(zulvar::StrToFloat(text, &zend), fv) << text;
    }
  }
}

TEST(ZStdLib, SscanfCases) {
  int a = 0, b = 0;
  char s[32] = {};
  // %d stops at the first letter and %s carries on from there up to the blank, which gives 12,
  // "abc" and 7.
  EXPECT_EQ(zulvar::sscanf("12abc 7", "%d%s %d", &a, s, &b), 3);
  EXPECT_EQ(a, 12);
  EXPECT_STREQ(s, "abc");
  EXPECT_EQ(b, 7);
  // Input that ends before the first conversion gives -1, also when it holds nothing but blanks.
  // Text that is present but does not match gives 0.
  EXPECT_EQ(zulvar::sscanf("", "%d", &a), -1);
  EXPECT_EQ(zulvar::sscanf("   ", "%d", &a), -1);
  EXPECT_EQ(zulvar::sscanf("x", "%d", &a), 0);
  EXPECT_EQ(zulvar::sscanf("ff", "%x", &a), 1);
  EXPECT_EQ(a, 255);
  EXPECT_EQ(zulvar::sscanf("101", "%b", &a), 1);
  EXPECT_EQ(a, 5);
  // %i takes the base from the prefix, so 0x1A is 26. The second and third values share b, and the
  // last one, -9, remains.
  EXPECT_EQ(zulvar::sscanf("0x1A 017 -9", "%i %i %i", &a, &b, &b), 3);
  EXPECT_EQ(a, 26);
  EXPECT_EQ(b, -9);
  // A null text or format gives 0, not the -1 of an empty input.
  EXPECT_EQ(zulvar::sscanf(nullptr, "%d", &a), 0);
  EXPECT_EQ(zulvar::sscanf("1", nullptr), 0);

  // Sizes by modifier.
  signed char c8 = 0;
  short c16 = 0;
  long long c64 = 0;
  unsigned u32 = 0;
  // The l modifier stores 32 bits, so %lu takes a plain unsigned; 64-bit values need ll. Where
  // long has 64 bits, the C library's sscanf would write past u32 with this format.
  EXPECT_EQ(zulvar::sscanf("-5 300 123456789012 4294967295", "%hhd %hd %lld %lu", &c8, &c16, &c64, &u32), 4);
  EXPECT_EQ(c8, -5);
  EXPECT_EQ(c16, 300);
  EXPECT_EQ(c64, 123456789012LL);
  EXPECT_EQ(u32, 4294967295u);

  // Floats: float without a modifier, double with l or L.
  float f = 0;
  double d = 0, e = 0;
  // Both l and L store a double, so %Lf must not be given a long double as in standard C.
  EXPECT_EQ(zulvar::sscanf("1.5 -2.5e3 .25", "%f %lf %Lf", &f, &d, &e), 3);
  EXPECT_EQ(f, 1.5f);
  EXPECT_EQ(d, -2500.0);
  EXPECT_EQ(e, 0.25);
  EXPECT_EQ(zulvar::sscanf("-Infinity nanx", "%lf %lf", &d, &e), 2);
  EXPECT_EQ(d, -INFINITY);
  EXPECT_TRUE(std::isnan(e));
  EXPECT_EQ(zulvar::sscanf("1e5x", "%lf%s", &d, s), 2);
  EXPECT_EQ(d, 1e5);
  EXPECT_STREQ(s, "x");
  EXPECT_EQ(zulvar::sscanf("1ex", "%lf%s", &d, s), 2);  // no exponent digits: "1" then "ex"
  EXPECT_EQ(d, 1.0);
  EXPECT_STREQ(s, "ex");
  EXPECT_EQ(zulvar::sscanf("-x", "%lf", &d), 0);

  // Widths, suppression, %c, %n and %%.
  EXPECT_EQ(zulvar::sscanf("12345", "%2d%3d", &a, &b), 2);
  EXPECT_EQ(a, 12);
  EXPECT_EQ(b, 345);
  // A suppressed field is read but neither stored nor counted, and %n is not counted either. The
  // blank before %n is consumed first, so the position is 4, just before the 3.
  EXPECT_EQ(zulvar::sscanf("1 2 3", "%*d %d %n", &a, &b), 1);
  EXPECT_EQ(a, 2);
  EXPECT_EQ(b, 4);
  char cc[4] = {'.', '.', '.', '.'};
  EXPECT_EQ(zulvar::sscanf(" ab", "%3c", cc), 1);
  // %c does not skip the leading blank and adds no terminator, which is why the fourth byte keeps
  // its dot.
  EXPECT_EQ(std::string(cc, 4), " ab.");
  // Two characters cannot fill a width of three, and this counts as the input ending before any
  // conversion.
  EXPECT_EQ(zulvar::sscanf("ab", "%3c", cc), -1);
  EXPECT_EQ(zulvar::sscanf("hello", "%3s", s), 1);
  EXPECT_STREQ(s, "hel");
  EXPECT_EQ(zulvar::sscanf("5 % 6", "%d %% %d", &a, &b), 2);
  EXPECT_EQ(zulvar::sscanf("5 x", "%d %%", &a), 1);
  EXPECT_EQ(zulvar::sscanf("5", "%d %%", &a), 1);
  EXPECT_EQ(zulvar::sscanf("", "%%"), -1);
  EXPECT_EQ(zulvar::sscanf("a=5", "a=%d", &a), 1);
  // A literal that differs ends the scan with 0, as input was present but nothing was converted.
  EXPECT_EQ(zulvar::sscanf("b=5", "a=%d", &a), 0);
  // Ending rules: width 0, a trailing '%', modifiers that do not fit, unknown.
  EXPECT_EQ(zulvar::sscanf("5 6", "%d %0d", &a, &b), 1);
  EXPECT_EQ(zulvar::sscanf("5", "%"), -1);
  // In this row and the three below the 5 is read first, so a result of 1 shows that the scan
  // stops at the unsupported conversion and keeps the count so far.
  EXPECT_EQ(zulvar::sscanf("5 6", "%d %Ld", &a, &b), 1);
  EXPECT_EQ(zulvar::sscanf("5 6", "%d %hf", &a, &f), 1);
  EXPECT_EQ(zulvar::sscanf("5 6", "%d %ls", &a, s), 1);
  EXPECT_EQ(zulvar::sscanf("5 6", "%d %q", &a), 1);
  // Saturation as the number parsers do it.
  EXPECT_EQ(zulvar::sscanf("99999999999999999999", "%lld", &c64), 1);
  EXPECT_EQ(c64, INT64_MAX);
}

// Rows both scanners read alike (glibc saturates %lld the same way).
TEST(ZStdLib, SscanfMatchesGlibc) {
  // Hex text ("0x1f", "0x") is left out of the float rows: the float token
  // stops at the 'x', where glibc reads hex floats.
  const char* const texts[] = {"42", "  -17 rest", "0x1f", "017", "+5", "3.25e2", "-0.5",
                               "1e-3x", "12abc", "inf", "-nan", "7,8", "  ", "", "abc",
                               "1.5e", "0x", "-", "9223372036854775807", "-9223372036854775808"};
  for (const char* t : texts) {
    // This also leaves "1e-3x" out of the float comparison, since the test looks for an x anywhere
    // in the text.
    const bool hex = std::strchr(t, 'x') != nullptr;
    // Both start at -1, so if neither scanner converts, equal values also show that neither stored
    // anything.
    long long zi = -1, gi = -1;
    EXPECT_EQ(zulvar::sscanf(t, "%lld", &zi), std::sscanf(t, "%lld", &gi)) << t;
    EXPECT_EQ(zi, gi) << t;
    // Without the reset a failed %lli would leave the results of %lld in place.
    zi = gi = -1;
    EXPECT_EQ(zulvar::sscanf(t, "%lli", &zi), std::sscanf(t, "%lli", &gi)) << t;
    EXPECT_EQ(zi, gi) << t;
    double zd = -1, gd = -1;
    if (!hex) {
      EXPECT_EQ(zulvar::sscanf(t, "%lf", &zd), std::sscanf(t, "%lf", &gd)) << t;
      // The bit comparison also covers the sign of the NaN read from "-nan".
      EXPECT_EQ(Bits(zd), Bits(gd)) << t;
    }
    char zs[32] = "?", gs[32] = "?";
    int zn = -1, gn = -1;
    // %n runs only if the string was read, so for blank input both positions stay at -1. For "
    // -17 rest" the string is "-17" and the position 5, as the skipped blanks count towards %n but
    // not towards the width.
    EXPECT_EQ(zulvar::sscanf(t, "%5s%n", zs, &zn), std::sscanf(t, "%5s%n", gs, &gn)) << t;
    EXPECT_STREQ(zs, gs) << t;
    EXPECT_EQ(zn, gn) << t;
  }
}

}  // namespace
