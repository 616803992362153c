/*
 * Checks how ZString turns integers into text at the ends of their ranges, with hex in upper case
 * and no prefix or leading zeros.
 */
#include <gtest/gtest.h>

#include "ZClasses/Core/ZString.h"

using zulvar::ZString;

TEST(ZStringFromInt, DecimalAndHex) {
  EXPECT_STREQ(ZString::FromInt32(-2147483647 - 1).Data(), "-2147483648");
  EXPECT_STREQ(ZString::FromUInt32(4294967295u).Data(), "4294967295");
  EXPECT_STREQ(ZString::FromUInt64(18446744073709551615ull).Data(), "18446744073709551615");
  EXPECT_STREQ(ZString::FromUInt64Hex(0).Data(), "0");
  EXPECT_STREQ(ZString::FromUInt64Hex(0x0ABCDEF012ull).Data(), "ABCDEF012");
  EXPECT_STREQ(ZString::FromUInt32Hex(0xFFu).Data(), "FF");
}
