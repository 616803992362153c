/*
 * Exercises the byte comparison, zero test and select helpers, the random source and the CPU
 * feature queries. The buffer tests set small fixed inputs against known answers, and include null
 * pointers and zero or negative lengths. The feature override is the one piece of state that
 * outlives a call here, so its test sets it back to 0 before comparing with real detection.
 */
#include "ZClasses/Crypto/ZConstantTime.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "CryptoTestUtil.h"
#include "ZClasses/Crypto/ZCryptoCpu.h"
#include "ZClasses/Crypto/ZCryptoRandom.h"

using namespace zulvar;

TEST(ZConstantTime, Less) {
  const uint8_t a[] = {0x00, 0xFF}, b[] = {0x01, 0x00};
  // The first byte decides: 00 FF is below 01 00. Read from the other end, the answer would be
  // reversed.
  EXPECT_EQ(ConstantTimeLess(a, b, 2), 1);
  EXPECT_EQ(ConstantTimeLess(b, a, 2), 0);
  EXPECT_EQ(ConstantTimeLess(a, a, 2), 0);
  EXPECT_EQ(ConstantTimeLess(a, b, 0), 0);
  EXPECT_EQ(ConstantTimeLess(nullptr, b, 2), 0);
  // Agrees with a plain big-endian comparison on random pairs.
  for (uint32_t s = 0; s < 300; s++) {
    auto x = ctest::SeededBytes(s, 4), y = ctest::SeededBytes(s + 1000, 4);
    // Random pairs hardly ever tie, so a third are forced close: s = 0 gives equal buffers, s = 3
    // a difference of one bit in the last byte.
    if (s % 3 == 0) y = x, y[3] ^= uint8_t(s & 1);
    EXPECT_EQ(ConstantTimeLess(x.data(), y.data(), 4), x < y ? 1 : 0) << s;
  }
}

TEST(ZConstantTime, EqualAndIsZero) {
  EXPECT_TRUE(ConstantTimeEqual(nullptr, nullptr, 0));
  EXPECT_FALSE(ConstantTimeEqual("a", nullptr, 1));
  EXPECT_FALSE(ConstantTimeEqual("a", "a", -1));
  EXPECT_TRUE(ConstantTimeEqual("abcdef", "abcdef", 6));
  for (int i = 0; i < 16; i++) {
    uint8_t x[16] = {}, y[16] = {};
    EXPECT_TRUE(ConstantTimeIsZero(x, 16));
    x[i] = 1 << (i % 8);
    EXPECT_FALSE(ConstantTimeIsZero(x, 16)) << i;
    EXPECT_FALSE(ConstantTimeEqual(x, y, 16)) << i;
  }
  EXPECT_TRUE(ConstantTimeIsZero(nullptr, 0));
  EXPECT_FALSE(ConstantTimeIsZero(nullptr, 1));
  EXPECT_FALSE(ConstantTimeIsZero("", -1));
}

TEST(ZConstantTime, Select) {
  const uint8_t a[4] = {1, 2, 3, 4}, b[4] = {9, 8, 7, 6};
  // Any nonzero flag must pick a, whichever bits are set.
  for (uint8_t flag : {uint8_t(0x80), uint8_t(0x01), uint8_t(0xFF)}) {
    uint8_t out[4];
    ConstantTimeSelect(flag, a, b, out, 4);
    EXPECT_EQ(memcmp(out, a, 4), 0) << int(flag);
  }
  uint8_t out[4];
  ConstantTimeSelect(0, a, b, out, 4);
  EXPECT_EQ(memcmp(out, b, 4), 0);
  // The fill shows that the zeros checked next were written by the call, although the chosen
  // source a is valid.
  memset(out, 0xAA, 4);
  ConstantTimeSelect(1, a, nullptr, out, 4);
  EXPECT_EQ(memcmp(out, "\0\0\0\0", 4), 0);
  // out may be a or b.
  uint8_t x[4] = {1, 2, 3, 4}, y[4] = {5, 6, 7, 8};
  ConstantTimeSelect(0, x, y, x, 4);
  EXPECT_EQ(memcmp(x, y, 4), 0);
  ConstantTimeSelect(0, a, b, nullptr, 4);  // nothing
}

TEST(ZCryptoRandom, Limits) {
  std::vector<uint8_t> buf(64, 0xAB);
  EXPECT_FALSE(CryptoRandomBytes(buf.data(), 0));
  EXPECT_FALSE(CryptoRandomBytes(buf.data(), -1));
  EXPECT_FALSE(CryptoRandomBytes(buf.data(), kCryptoRandomMax + 1));
  EXPECT_FALSE(CryptoRandomBytes(nullptr, 16));
  EXPECT_EQ(buf, std::vector<uint8_t>(64, 0xAB));  // untouched
  EXPECT_TRUE(CryptoRandomBytes(buf.data(), 64));
  std::vector<uint8_t> other(64);
  EXPECT_TRUE(CryptoRandomBytes(other.data(), 64));
  EXPECT_NE(buf, other);
}

TEST(ZCryptoCpu, OverrideTakesFeaturesAway) {
  // The mask names features to hide, so passing them all makes each query false.
  CpuSetFeatureOverride(kCpuAllFeatures);
  EXPECT_FALSE(CpuHasAesNi());
  EXPECT_FALSE(CpuHasPclmul());
  EXPECT_FALSE(CpuHasSha());
  EXPECT_FALSE(CpuHasAvx());
  EXPECT_FALSE(CpuHasAvx2());
  CpuSetFeatureOverride(0);
  EXPECT_EQ(CpuHasAesNi(), bool(__builtin_cpu_supports("aes")));
  EXPECT_EQ(CpuHasSha(), ctest::ProcessorHasSha());
}
