/*
 * Checks the conversion of host names to their ASCII form, the UTF-8 and Punycode steps beneath
 * it, and the IPv6 text parser. Hand-picked cases fix the edges, while seeded random input is
 * compared with independent implementations: Python's codec for Punycode and inet_pton for
 * addresses. Refusal shows up as an empty string, a negative count or an array that is not 16
 * bytes long, depending on the function.
 */
#include "ZClasses/Net/ZHostName.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "ZClasses/Net/ZIPv6Text.h"
#include "support/ZTestSupport.h"

using zulvar::ZByteArray;
using zulvar::ZString;

namespace {

// Copies the result into a std::string before the temporary goes away. A refused name and an empty
// name both come back as "", so the tests cannot tell them apart here.
std::string Ascii(const char* host) { return zulvar::IdnaToAscii(host).Data(); }

TEST(ZHostNameTest, Labels) {
  // A label that is already ASCII passes through unchanged, upper case included.
  EXPECT_EQ(Ascii("Example.COM"), "Example.COM");
  EXPECT_EQ(Ascii("example.com."), "example.com.");
  EXPECT_EQ(Ascii("bücher.example"), "xn--bcher-kva.example");
  EXPECT_EQ(Ascii("www.münchen.de"), "www.xn--mnchen-3ya.de");
  // With no ASCII characters in the label, nothing separates the prefix from the encoded digits.
  EXPECT_EQ(Ascii("ü"), "xn--tda");
  EXPECT_EQ(Ascii(".."), "..");
  EXPECT_EQ(Ascii(""), "");
  EXPECT_EQ(Ascii(nullptr), "");
  EXPECT_TRUE(zulvar::HostToAscii(ZString("")).IsEmpty());
  // Invalid UTF-8, a surrogate written as three bytes, an overlong form.
  EXPECT_EQ(Ascii("a\xff.com"), "");
  EXPECT_EQ(Ascii("\xed\xa0\x80.com"), "");
  EXPECT_EQ(Ascii("\xc0\xaf.com"), "");
  // The xn-- form must fit 63 bytes; an ASCII label has no such limit here.
  std::string longU;
  // The first ü encodes as "tda" and each of the other 69 adds one digit, so with the prefix the
  // label would take 4 + 3 + 69 = 76 bytes, over the limit of 63.
  for (int i = 0; i < 70; ++i) longU += "ü";
  EXPECT_EQ(Ascii(longU.c_str()), "");
  std::string longA(100, 'a');
  EXPECT_EQ(Ascii(longA.c_str()), longA);
  std::string many;
  for (int i = 0; i < 257; ++i) many += "a";
  many += "ü";
  EXPECT_EQ(Ascii(many.c_str()), "");
}

TEST(ZHostNameTest, Utf8DecodeOne) {
  struct {
    const char* bytes;
    // Given apart from the string so that a sequence can be cut short: "\xc3" with length 1 lacks
    // its second byte, and "A" with length 0 is empty input.
    int len;
    // Bytes taken, or -1 when refused. The refused rows include overlong forms, a surrogate, and
    // "\xf4\x90\x80\x80", which would decode to 0x110000, one past the last code point.
    int used;
    uint32_t cp;
  } cases[] = {
      {"A", 1, 1, 'A'},           {"\xc3\xbc", 2, 2, 0xFC},      {"\xe2\x82\xac", 3, 3, 0x20AC},
      {"\xf0\x9f\x98\x80", 4, 4, 0x1F600}, {"\xc3", 1, -1, 0},   {"\x80", 1, -1, 0},
      {"\xc1\xbf", 2, -1, 0},     {"\xe0\x9f\xbf", 3, -1, 0},    {"\xed\xa0\x80", 3, -1, 0},
      {"\xf4\x90\x80\x80", 4, -1, 0}, {"\xf8\x88\x80\x80", 4, -1, 0}, {"A", 0, -1, 0},
  };
  for (const auto& c : cases) {
    uint32_t cp = 0;
    int used = zulvar::Utf8DecodeOne(reinterpret_cast<const uint8_t*>(c.bytes), c.len, &cp);
    EXPECT_EQ(used, c.used) << c.bytes;
    if (used > 0) {
      EXPECT_EQ(cp, c.cp);
    }
  }
}

// Random labels against Python's own punycode codec.
TEST(ZHostNameTest, PunycodeMatchesPython) {
  // A fixed seed makes a failing label come up again on the next run.
  std::mt19937 rng(17);
  const uint32_t pools[][2] = {{0x61, 0x7A}, {0xC0, 0x17F}, {0x391, 0x3C9}, {0x4E00, 0x4FFF},
                               {0x1F600, 0x1F64F}, {0x30, 0x39}, {0x2D, 0x2D}};
  std::vector<std::vector<uint32_t>> labels;
  for (int i = 0; i < 300; ++i) {
    std::vector<uint32_t> l;
    int n = 1 + static_cast<int>(rng() % 12);
    for (int k = 0; k < n; ++k) {
      const auto& p = pools[rng() % 7];
      // Both ends of a pool are included; the last pool holds one value, so the remainder is 0 and
      // it yields a hyphen.
      l.push_back(p[0] + rng() % (p[1] - p[0] + 1));
    }
    l.push_back(0xE9);  // at least one non-ASCII code point
    std::shuffle(l.begin(), l.end(), rng);
    labels.push_back(l);
  }
  std::string dir = ztest::MakeTempDir("puny");
  // Code points travel as decimal numbers, one label per line, so the file stays plain ASCII
  // whatever the labels contain.
  std::ostringstream in;
  for (const auto& l : labels) {
    for (size_t k = 0; k < l.size(); ++k) in << (k ? " " : "") << l[k];
    in << "\n";
  }
  ASSERT_TRUE(ztest::WriteFile(dir + "/in.txt", in.str()));
  std::string script =
      "import sys\n"
      "for line in open(sys.argv[1]):\n"
      "    s = ''.join(chr(int(x)) for x in line.split())\n"
      "    print(s.encode('punycode').decode('ascii'))\n";
  ASSERT_TRUE(ztest::WriteFile(dir + "/p.py", script));
  std::string out;
  ASSERT_EQ(ztest::RunCommand(ztest::Python() + " " + dir + "/p.py " + dir + "/in.txt", &out), 0);
  std::istringstream lines(out);
  for (const auto& l : labels) {
    std::string want;
    ASSERT_TRUE(std::getline(lines, want));
    // The comparison is with the bare encoding: neither side adds the "xn--" prefix.
    ZString got = zulvar::PunycodeEncode(l.data(), static_cast<int>(l.size()));
    EXPECT_EQ(std::string(got.Data()), want);
  }
  ztest::RemoveTree(dir);
}

std::string Hex(const ZByteArray& b) {
  std::string s;
  // Two hex digits and the terminating NUL.
  char buf[3];
  for (int i = 0; i < b.Size(); ++i) {
    std::snprintf(buf, sizeof(buf), "%02x", b.Data()[i]);
    s += buf;
  }
  return s;
}

TEST(ZIPv6TextTest, Examples) {
  EXPECT_EQ(Hex(zulvar::ParseIPv6("::")), std::string(32, '0'));
  EXPECT_EQ(Hex(zulvar::ParseIPv6("::1")), std::string(30, '0') + "01");
  EXPECT_EQ(Hex(zulvar::ParseIPv6("1::")), "0001" + std::string(28, '0'));
  EXPECT_EQ(Hex(zulvar::ParseIPv6("::ffff:192.0.2.1")), std::string(20, '0') + "ffffc0000201");
  EXPECT_TRUE(zulvar::IsIPv6Literal("fe80::1%eth0"));
  // A zone after the percent sign is accepted, but it must not be empty.
  EXPECT_FALSE(zulvar::IsIPv6Literal("fe80::1%"));
  EXPECT_TRUE(zulvar::IsIPv6Literal("1:2:3:4:5:6:7:8"));
  // Here "::" stands for a single zero group; after eight written groups it has nothing left to
  // stand for and is refused below.
  EXPECT_TRUE(zulvar::IsIPv6Literal("1:2:3:4:5:6:7::"));
  // A dotted tail fills two groups, so the last text would have 7 + 2 = 9 groups.
  for (const char* bad : {"1:2:3:4:5:6:7:8:9", "1:2:3:4:5:6:7", "1:2:3:4:5:6:7:8::", "1::2::3",
                          "1:", ":1", "12345::", "192.0.2.1", "", ":::", "1:2:3:4:5:6:7:1.2.3.4"}) {
    EXPECT_FALSE(zulvar::IsIPv6Literal(bad)) << bad;
  }
  EXPECT_FALSE(zulvar::IsIPv6Literal(nullptr));
}

// Generated texts against the system's inet_pton. Dotted parts are written
// without leading zeros, which the system parser refuses and ours accepts.
TEST(ZIPv6TextTest, AgreesWithInetPton) {
  std::mt19937 rng(6);
  const char* hex = "0123456789abcdefABCDEF";
  int agreed = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string s;
    int parts = static_cast<int>(rng() % 10);
    for (int k = 0; k < parts; ++k) {
      switch (rng() % 8) {
        case 0: s += "::"; break;
        case 1: s += ":"; break;
        case 2: {
          s += std::to_string(rng() % 256) + "." + std::to_string(rng() % 256) + "." +
               std::to_string(rng() % 256) + "." + std::to_string(rng() % 256);
          break;
        }
        case 3: s += "x"; break;
        default: {
          // One to five digits: a group of five is too long, so the generator also produces that
          // error.
          int n = 1 + static_cast<int>(rng() % 5);
          for (int d = 0; d < n; ++d) s += hex[rng() % 22];
          if (rng() % 3) s += ":";
        }
      }
    }
    unsigned char sys[16];
    bool want = inet_pton(AF_INET6, s.c_str(), sys) == 1;
    ZByteArray got = zulvar::ParseIPv6(s.c_str());
    // Agreement is needed both ways: accepting a text the system refuses fails just like refusing
    // one it accepts.
    ASSERT_EQ(got.Size() == 16, want) << "[" << s << "]";
    if (want) {
      ASSERT_EQ(std::memcmp(got.Data(), sys, 16), 0) << s;
      ++agreed;
    }
  }
  EXPECT_GT(agreed, 100);  // the generator does reach valid addresses
}

}  // namespace
