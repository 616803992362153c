// PEM decoding: labels, the base64 body with its padding rules, and the END
// line.
#include "ZClasses/X509/ZPem.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "X509TestUtil.h"

using namespace zulvar;
using namespace xtest;

// Each row runs one text through PemDecode and expects a byte count, or -1 for a refusal. The
// padding rows turn on leftover bits: in "AQ==" Q is 16, binary 010000, so its top two bits finish
// the byte 01 and the low four are zero. R is 17, so "AR==" leaves a one among them and is
// refused.
TEST(Pem, DecodeTable) {
  const std::string label65(65, 'A');
  const struct {
    const char* name;
    std::string text;
    const char* expected;  // label asked for, or null
    int32_t result;
    const char* hex;
  } cases[] = {
      {"three bytes", "-----BEGIN X-----\nAQID\n-----END X-----\n", "X", 3, "010203"},
      {"two = one byte", "-----BEGIN X-----\nAQ==\n-----END X-----", nullptr, 1, "01"},
      {"one = two bytes", "-----BEGIN X-----\nAQI=\n-----END X-----", nullptr, 2, "0102"},
      {"whitespace anywhere", "junk-----BEGIN X-----\r\n A Q\tI D \r\n-----END X-----", nullptr, 3, "010203"},
      {"empty body", "-----BEGIN X-----\n-----END X-----", nullptr, 0, ""},
      {"low bits set under two =", "-----BEGIN X-----\nAR==\n-----END X-----", nullptr, -1, ""},
      {"low bits set under one =", "-----BEGIN X-----\nAQJ=\n-----END X-----", nullptr, -1, ""},
      {"incomplete group before END", "-----BEGIN X-----\nAQ=\n-----END X-----", nullptr, -1, ""},
      {"group after padding", "-----BEGIN X-----\nAQ==AQID\n-----END X-----", nullptr, -1, ""},
      {"= first in a group", "-----BEGIN X-----\nA===\n-----END X-----", nullptr, -1, ""},
      {"character outside the alphabet", "-----BEGIN X-----\nAQ*D\n-----END X-----", nullptr, -1, ""},
      {"other END label", "-----BEGIN X-----\nAQID\n-----END Y-----", nullptr, -1, ""},
      {"longer END label", "-----BEGIN X-----\nAQID\n-----END XX-----", nullptr, -1, ""},
      {"no END", "-----BEGIN X-----\nAQID\n", nullptr, -1, ""},
      {"no BEGIN", "AQID", nullptr, -1, ""},
      {"label not expected", "-----BEGIN X-----\nAQID\n-----END X-----", "Y", -1, ""},
      {"label of 65 characters", "-----BEGIN " + label65 + "-----\nAQID\n-----END " + label65 + "-----", nullptr, -1, ""},
      {"label with a byte above 7E", "-----BEGIN X\x7F-----\nAQID\n-----END X\x7F-----", nullptr, -1, ""},
      {"only the first block", "-----BEGIN X-----\nAQ==\n-----END X-----\n-----BEGIN X-----\nAQID\n-----END X-----",
       nullptr, 1, "01"},
      {"too large for the buffer", "-----BEGIN X-----\nAQIDBAUG\n-----END X-----", nullptr, -1, ""},
  };
  for (const auto& c : cases) {
    // Five bytes hold every accepted row, three at most, but not the six that "AQIDBAUG" encodes,
    // so the last row meets the capacity limit.
    uint8_t out[5];
    // The fill marks bytes the decoder never wrote. "AQ==AQID" starts with a valid group, so an 01
    // still in the buffer after the -1 would fail the check below.
    memset(out, 0xEE, sizeof out);
    const int32_t n =
        PemDecode(reinterpret_cast<const uint8_t*>(c.text.data()), int32_t(c.text.size()), c.expected, out, 5);
    EXPECT_EQ(n, c.result) << c.name;
    if (n >= 0) {
      EXPECT_EQ(Hex(Bytes(out, out + n)), c.hex) << c.name;
    } else {
      // Nothing decoded is left behind.
      for (uint8_t b : out) EXPECT_TRUE(b == 0xEE || b == 0x00) << c.name;
    }
  }
  // The length is passed separately. A space and digits are allowed in a label; a hyphen or an
  // empty label is refused.
  EXPECT_TRUE(PemLabelValid(reinterpret_cast<const uint8_t*>("X509 CRL"), 8));
  EXPECT_FALSE(PemLabelValid(reinterpret_cast<const uint8_t*>("A-B"), 3));
  EXPECT_FALSE(PemLabelValid(reinterpret_cast<const uint8_t*>(""), 0));
}

TEST(Pem, LongLinesAndCrlfDecodeLikeCleanOnes) {
  Bytes der(700);
  // Seven is odd, so the values run through all 256 bytes before repeating. 700 is 3 * 233 + 1, so
  // the base64 ends in a group with two =.
  for (size_t i = 0; i < der.size(); ++i) der[i] = uint8_t(i * 7 + 3);
  std::vector<uint8_t> a(800), b(800);
  const std::string clean = ToPem(der, "CERTIFICATE");
  std::string messy = ToPem(der, "CERTIFICATE", 300, "\r\n");
  // Adding 2 steps past both characters of the first line break, so the spaces do not part CR from
  // LF.
  messy.insert(messy.find("\r\n") + 2, "   ");
  const int32_t na = PemDecode(reinterpret_cast<const uint8_t*>(clean.data()), int32_t(clean.size()), "CERTIFICATE",
                               a.data(), 800);
  const int32_t nb = PemDecode(reinterpret_cast<const uint8_t*>(messy.data()), int32_t(messy.size()), "CERTIFICATE",
                               b.data(), 800);
  ASSERT_EQ(na, 700);
  ASSERT_EQ(nb, 700);
  // Both results are held against der, not each other, so an error common to both decodes still
  // shows.
  EXPECT_EQ(Bytes(a.begin(), a.begin() + 700), der);
  EXPECT_EQ(Bytes(b.begin(), b.begin() + 700), der);
}
