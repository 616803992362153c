/*
 * Pins the strict DER readers on hand-written bytes: header rows say whether a header is accepted
 * and with what lengths, and the integer cases check the bytes consumed, the length stored and the
 * -1 for a refusal.
 */
#include "ZClasses/X509/ZDer.h"

#include <gtest/gtest.h>

#include <vector>

namespace zulvar {
namespace {

// contentLength counts in accepted rows; refused rows carry 0 as a filler that is not compared.
struct HeaderCase {
  const char* name;
  std::vector<uint8_t> bytes;
  bool ok;
  int32_t contentLength;
};

TEST(DerReadHeader, StrictRuleTable) {
  // 200 is above 127, so it needs the long form: the header 04 81 C8 and then 200 zero bytes.
  std::vector<uint8_t> long200(3 + 200, 0);
  long200[0] = 0x04;
  long200[1] = 0x81;
  long200[2] = 200;
  // Lengths must take the shortest form: 04 81 7F is refused because 127 fits the short form, and
  // 82 00 90 because 0x90 needs one length byte, not two.
  const HeaderCase cases[] = {
      {"short form", {0x30, 0x01, 0x00}, true, 1},
      {"empty contents", {0x05, 0x00}, true, 0},
      {"one byte only", {0x30}, false, 0},
      {"long form for 127", {0x04, 0x81, 0x7F}, false, 0},
      {"leading zero length byte", {0x04, 0x82, 0x00, 0x90}, false, 0},
      {"indefinite", {0x30, 0x80, 0x00, 0x00}, false, 0},
      {"five length bytes", {0x04, 0x85, 0x01, 0x00, 0x00, 0x00, 0x00}, false, 0},
      {"multi-byte tag 1F", {0x1F, 0x01, 0x00}, false, 0},
      {"multi-byte tag 3F", {0x3F, 0x01, 0x00}, false, 0},
      {"multi-byte tag BF", {0xBF, 0x01, 0x00}, false, 0},
      {"contents past the end", {0x04, 0x03, 0x00, 0x00}, false, 0},
      {"long length bytes missing", {0x04, 0x82, 0x01}, false, 0},
      {"2^31", {0x04, 0x84, 0x80, 0x00, 0x00, 0x00}, false, 0},
      {"huge but below 2^31, does not fit", {0x04, 0x84, 0x7F, 0xFF, 0xFF, 0xFF}, false, 0},
      {"long form 200", long200, true, 200},
  };
  for (const auto& c : cases) {
    ZDerElement e;
    const bool ok = DerReadHeader(c.bytes.data(), static_cast<int32_t>(c.bytes.size()), &e);
    EXPECT_EQ(ok, c.ok) << c.name;
    if (ok && c.ok) {
      EXPECT_EQ(e.contentLength, c.contentLength) << c.name;
      // Accepted rows have no trailing bytes, so header plus contents is the whole array: 2 + 1 =
      // 3 for 30 01 00.
      EXPECT_EQ(e.totalLength, static_cast<int32_t>(c.bytes.size())) << c.name;
    }
  }
}

TEST(DerReadUnsignedInteger, DropsOneLeadingZeroAndChecksCapacity) {
  uint8_t buf[4];
  int32_t n = -7;
  const uint8_t lead[] = {0x02, 0x03, 0x00, 0x00, 0x80};
  // The return value is the whole element, 2 header bytes plus 3; n is what was stored, 00 80.
  EXPECT_EQ(DerReadUnsignedInteger(lead, sizeof lead, buf, 4, &n), 5);
  EXPECT_EQ(n, 2);  // only one zero dropped
  EXPECT_EQ(buf[0], 0x00);
  const uint8_t zero[] = {0x02, 0x01, 0x00};
  EXPECT_EQ(DerReadUnsignedInteger(zero, sizeof zero, buf, 4, &n), 3);
  // A lone zero byte is the number itself and is kept.
  EXPECT_EQ(n, 1);
  const uint8_t big[] = {0x02, 0x05, 0x01, 0x02, 0x03, 0x04, 0x05};
  // Five content bytes do not fit the capacity of 4.
  EXPECT_EQ(DerReadUnsignedInteger(big, sizeof big, buf, 4, &n), -1);
  const uint8_t empty[] = {0x02, 0x00};
  EXPECT_EQ(DerReadUnsignedInteger(empty, sizeof empty, buf, 4, &n), -1);
  const uint8_t wrongTag[] = {0x04, 0x01, 0x01};
  EXPECT_EQ(DerReadUnsignedInteger(wrongTag, sizeof wrongTag, buf, 4, &n), -1);
}

}  // namespace
}  // namespace zulvar
