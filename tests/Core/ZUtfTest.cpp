// UTF-8 / UTF-16 conversion; the replacement counts are checked against
// Python's bytes.decode('utf-8', 'replace').
#include "ZClasses/Core/ZUtf.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "ZClasses/Core/ZString.h"
#include "ZClasses/Core/ZWString.h"
#include "support/ZPythonOracle.h"
#include "support/ZTestSupport.h"

using namespace zulvar;

namespace {

std::u16string ToU16(const ZWString& w) { return std::u16string(w.Data(), static_cast<size_t>(w.Length())); }

ZWString FromBytes(const std::string& bytes) {
  ZWString w;
  Utf8ToUtf16(&w, reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<unsigned>(bytes.size()));
  return w;
}

std::string FromUnits(const std::u16string& units) {
  ZString s;
  // The source length is given in bytes, hence two per unit.
  Utf16ToUtf8(&s, units.data(), static_cast<unsigned>(units.size() * 2));
  return std::string(s.Data(), static_cast<size_t>(s.Length()));
}

}  // namespace

TEST(ZUtf, SurrogatePairsAndLoneSurrogates) {
  // The pair D83D DE00 is one character, U+1F600, and takes four UTF-8 bytes, not three for each
  // half.
  EXPECT_EQ(FromUnits(u"\xD83D\xDE00"), "\xF0\x9F\x98\x80");
  EXPECT_EQ(ToU16(FromBytes("\xF0\x9F\x98\x80")), std::u16string(u"\xD83D\xDE00"));
  EXPECT_EQ(FromUnits(std::u16string(1, char16_t(0xDC00))), "\xEF\xBF\xBD");
  EXPECT_EQ(FromUnits(std::u16string(u"a") + char16_t(0xD800)), "a\xEF\xBF\xBD");
  // A high surrogate without its partner becomes U+FFFD, and the unit after it is still converted
  // on its own.
  EXPECT_EQ(FromUnits(std::u16string{char16_t(0xD800), u'x'}), "\xEF\xBF\xBDx");
}

TEST(ZUtf, ZeroEndsConversion) {
  std::u16string units{u'a', 0, u'b'};
  EXPECT_EQ(FromUnits(units), "a");
  EXPECT_EQ(ToU16(FromBytes(std::string("a\0b", 3))), u"a");
  // Odd byte length: the half unit is ignored; below 2 bytes nothing.
  ZString s;
  Utf16ToUtf8(&s, u"ab", 3);
  EXPECT_STREQ(s.Data(), "a");
  ZString t;
  Utf16ToUtf8(&t, u"ab", 1);
  EXPECT_TRUE(t.IsNull());
  ZWString w;
  // A null source gives a null string even with a non-zero length.
  Utf8ToUtf16(&w, nullptr, 4);
  EXPECT_TRUE(w.IsNull());
}

TEST(ZUtf, IllFormedStretches) {
  struct Case {
    const char* bytes;
    size_t len;
    std::u16string units;
  } cases[] = {
      {"\xE0\x80", 2, u"\xFFFD\xFFFD"},
      {"\xF0\x9F\x98", 3, u"\xFFFD"},
      {"\xED\xA0\x80", 3, u"\xFFFD\xFFFD\xFFFD"},
      {"\xC0\xAF", 2, u"\xFFFD\xFFFD"},
      {"a\xE2\x82z", 4, u"a\xFFFDz"},
      {"\xF4\x90\x80\x80", 4, u"\xFFFD\xFFFD\xFFFD\xFFFD"},
  };
  // A truncated but so far valid start such as F0 9F 98 gives one U+FFFD. Where the second byte is
  // already out of range, as in E0 80, ED A0 80 or F4 90 80 80, each byte gets its own.
  for (const Case& c : cases) EXPECT_EQ(ToU16(FromBytes(std::string(c.bytes, c.len))), c.units) << ztest::HexOf(c.bytes);
}

TEST(ZUtf, StrictDecodeAndEncode) {
  uint32_t cp = 0;
  // The return value is the number of bytes consumed. Ill-formed input yields U+FFFD and a step of
  // 1, so a caller's loop moves on.
  EXPECT_EQ(DecodeUtf8(reinterpret_cast<const uint8_t*>("\xC1\x81"), 2, &cp), 1);
  EXPECT_EQ(cp, 0xFFFDu);
  EXPECT_EQ(DecodeUtf8(reinterpret_cast<const uint8_t*>("\xF4\x90\x80\x80"), 4, &cp), 1);
  EXPECT_EQ(cp, 0xFFFDu);
  EXPECT_EQ(DecodeUtf8(reinterpret_cast<const uint8_t*>("\xE2\x82\xAC"), 3, &cp), 3);
  EXPECT_EQ(cp, 0x20ACu);
  EXPECT_EQ(DecodeUtf8(reinterpret_cast<const uint8_t*>("\xED\xA0\x80"), 3, &cp), 1);
  // Two of three bytes are present, which still counts as a step of 1. The output pointer may be
  // null.
  EXPECT_EQ(DecodeUtf8(reinterpret_cast<const uint8_t*>("\xE2\x82\xAC"), 2, nullptr), 1);
  // With no input the result is 0 and the code point is set to 0, which differs from the error
  // step of 1.
  EXPECT_EQ(DecodeUtf8(nullptr, 3, &cp), 0);
  EXPECT_EQ(cp, 0u);
  EXPECT_EQ(DecodeUtf8(reinterpret_cast<const uint8_t*>("a"), 0, &cp), 0);

  struct Enc {
    uint32_t cp;
    const char* bytes;
    int n;
  } encs[] = {
      {0x41, "A", 1},
      {0x7FF, "\xDF\xBF", 2},
      {0xD800, "\xED\xA0\x80", 3},
      {0x10FFFF, "\xF4\x8F\xBF\xBF", 4},
      {0x200000, "\xF8\x88\x80\x80\x80", 5},
      {0x7FFFFFFF, "\xFD\xBF\xBF\xBF\xBF\xBF", 6},
  };
  // Encoding is looser than decoding: it accepts surrogates and values up to 0x7FFFFFFF, using
  // five and six bytes past the Unicode range.
  for (const Enc& e : encs) {
    char out[6] = {};
    EXPECT_EQ(EncodeUtf8(e.cp, out), e.n);
    EXPECT_EQ(std::string(out, static_cast<size_t>(e.n)), e.bytes);
  }
  char z[6] = {'x'};
  // Zero and values above 31 bits return 0 and store a zero byte, so the output reads as an empty
  // text.
  EXPECT_EQ(EncodeUtf8(0, z), 0);
  EXPECT_EQ(z[0], 0);
  z[0] = 'x';
  EXPECT_EQ(EncodeUtf8(0x80000000u, z), 0);
  EXPECT_EQ(z[0], 0);

  // The lead byte F0 announces four bytes but 3 are available, so the length is 0.
  EXPECT_EQ(Utf8SequenceLength(reinterpret_cast<const uint8_t*>("\xF0\x9F\x98\x80"), 3), 0);
  EXPECT_EQ(Utf8SequenceLength(reinterpret_cast<const uint8_t*>("\xF0\x9F\x98\x80"), 4), 4);
  EXPECT_EQ(Utf8SequenceLength(reinterpret_cast<const uint8_t*>("a"), 0), 0);
}

TEST(ZUtf, RoundTripWithoutLoneSurrogates) {
  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    std::u16string units;
    int n = static_cast<int>(rng() % 40) + 1;
    for (int i = 0; i < n; ++i) {
      uint32_t cp;
      // Zero would end the conversion early and a surrogate would turn into U+FFFD, so neither
      // could survive the round trip.
      do cp = rng() % 0x110000; while (cp == 0 || (cp >= 0xD800 && cp <= 0xDFFF));
      if (cp < 0x10000) {
        units += static_cast<char16_t>(cp);
      } else {
        // 0xD7C0 is 0xD800 less 0x40, which takes off the 0x10000 offset in the same step. For
        // U+1F600: 0x7D + 0xD7C0 = 0xD83D, and the low half is 0x200 | 0xDC00 = 0xDE00.
        units += static_cast<char16_t>((cp >> 10) + 0xD7C0);
        units += static_cast<char16_t>((cp & 0x3FF) | 0xDC00);
      }
    }
    ZWString w(units.c_str());
    ZString utf8 = w.ToUtf8();
    ZWString back;
    utf8.ToUtf16(&back);
    ASSERT_EQ(ToU16(back), units);
  }
}

// Our decoder replaces exactly what Python's 'replace' error handler does.
TEST(ZUtf, ReplacementMatchesPython) {
  std::vector<std::string> inputs = {
      "\x80", "\xBF\x80", "\xC0\x80", "\xC1\xBF", "\xC2", "\xC2\x41", "\xE0\x80\x80", "\xE0\xA0",
      "\xE0\xA0\x41", "\xED\x9F\xBF", "\xED\xA0\x80", "\xEF\xBF\xBF", "\xF0\x80\x80\x80", "\xF0\x90\x80",
      "\xF0\x90\x80\x41", "\xF4\x8F\xBF\xBF", "\xF4\x90\x80\x80", "\xF5\x80\x80\x80", "\xFE\xFF",
      "a\xE2\x82\xACz\xE2\x82", "\xE1\x80\xE2\xF0\x91\x92\xF1\xBF\x41",
  };
  std::mt19937 rng(11);
  for (int i = 0; i < 300; ++i) {
    std::string s;
    int n = static_cast<int>(rng() % 12) + 1;
    for (int k = 0; k < n; ++k) {
      // Of 8 draws, 2 give a capital letter, 3 a continuation byte and 3 a byte from 0xC0 up. A
      // zero byte can't occur; it would end our conversion but not Python's.
      uint32_t r = rng() % 8;
      // Mostly the interesting lead and continuation ranges, some ASCII.
      s += static_cast<char>(r < 2 ? 0x41 + rng() % 26 : (r < 5 ? 0x80 + rng() % 0x40 : 0xC0 + rng() % 0x40));
    }
    inputs.push_back(s);
  }
  std::vector<std::string> hexLines;
  for (const std::string& s : inputs) hexLines.push_back(ztest::HexOf(s));
  std::vector<std::string> theirs;
  ASSERT_TRUE(ztest::RunPythonOracle("import sys\n"
                                     "for line in open(sys.argv[1]):\n"
                                     "    b = bytes.fromhex(line.strip())\n"
                                     "    print(b.decode('utf-8', 'replace').encode('utf-16-le').hex())\n",
                                     hexLines, &theirs))
      << (theirs.empty() ? "" : theirs[0]);
  // Results are matched to inputs by position, so a missing or extra line would shift the rest.
  ASSERT_EQ(theirs.size(), inputs.size());
  for (size_t i = 0; i < inputs.size(); i++) {
    std::u16string mine = ToU16(FromBytes(inputs[i]));
    // Dumps the units in memory order, which equals Python's utf-16-le on a little-endian host.
    std::string mineHex = ztest::HexOf(std::string(reinterpret_cast<const char*>(mine.data()), mine.size() * 2));
    EXPECT_EQ(mineHex, theirs[i]) << "input " << ztest::HexOf(inputs[i]);
  }
}
