// Bit set, dotted-quad IPv4 literals and FNV-1a.
#include <gtest/gtest.h>

#include <cstring>

#include "ZClasses/Core/ZBitSet.h"
#include "ZClasses/Core/ZFnv1a.h"
#include "ZClasses/Core/ZIPv4.h"

using namespace zulvar;

namespace {

// Bits are stored in 32-bit words, lowest bit first, and bitCount, not the storage, limits access.
// For 33 bits, (33 + 31) / 32 gives 2 words, and bit 32 is the lowest bit of words[1].
TEST(ZBitSet, ResizeSetTest) {
  ZBitSet bits;
  EXPECT_FALSE(bits.Test(0));
  bits.Set(0);  // no words: ignored
  ASSERT_TRUE(bits.Resize(33));
  EXPECT_EQ(2u, bits.wordCount);
  EXPECT_EQ(33u, bits.bitCount);
  bits.Set(32);
  EXPECT_TRUE(bits.Test(32));
  EXPECT_EQ(1u, bits.words[1]);
  // Bit 33 would fit into the second word, but it lies past the bit count, so it is ignored.
  bits.Set(33);  // beyond the bit count
  EXPECT_FALSE(bits.Test(33));
  bits.Set(0);
  bits.Set(31);
  EXPECT_EQ(0x80000001u, bits.words[0]);
  ASSERT_TRUE(bits.Resize(64));
  // Resize clears old bits even though 64 bits need the same two words as before.
  for (uint32_t i = 0; i < 64; i++) EXPECT_FALSE(bits.Test(i)) << i;
  ASSERT_TRUE(bits.Resize(0));
  EXPECT_EQ(nullptr, bits.words);
  EXPECT_EQ(0u, bits.bitCount);
  EXPECT_EQ(0u, bits.wordCount);
  ASSERT_TRUE(bits.Resize(0xFFFFFFFFu / 64));  // large sizes compute words in 64 bits
  EXPECT_EQ((0xFFFFFFFFu / 64 + 31) / 32, bits.wordCount);
}

TEST(ZIPv4, DottedQuads) {
  uint32_t a = ParseIPv4("192.168.1.2");
  unsigned char b[4];
  // Compares bytes in memory, because the result is in network order: the first part of the
  // address comes first.
  std::memcpy(b, &a, 4);
  EXPECT_EQ(192, b[0]);
  EXPECT_EQ(168, b[1]);
  EXPECT_EQ(1, b[2]);
  EXPECT_EQ(2, b[3]);
  EXPECT_EQ(0x0100007Fu, ParseIPv4("127.000.000.001"));
  EXPECT_EQ(0x0A0A0A0Au, ParseIPv4("010.010.010.010"));  // not octal
  EXPECT_EQ(0xFFFFFFFFu, ParseIPv4("255.255.255.255"));

  // A literal needs exactly four parts of one to three digits, each at most 255, with no sign,
  // space or trailing text.
  const char* refused[] = {"256.1.1.1", "1.2.3",    "1.2.3.4.5", "1.2.3.4 ", " 1.2.3.4", "1..2.3", "0001.2.3.4",
                           "",          "1.2.3.",   ".1.2.3",    "+1.2.3.4", "0x1.2.3.4", "1.2.3.4.", "localhost",
                           "1.2.3.-4",  "1.2.3.4a", "999.1.1.1"};
  for (const char* t : refused) {
    EXPECT_EQ(0u, ParseIPv4(t)) << t;
    EXPECT_FALSE(IsIPv4Literal(t)) << t;
  }
  EXPECT_EQ(0u, ParseIPv4(nullptr));
  EXPECT_FALSE(IsIPv4Literal(nullptr));
  // ParseIPv4 returns 0 both for this address and for a refusal, so only IsIPv4Literal tells them
  // apart.
  EXPECT_TRUE(IsIPv4Literal("0.0.0.0"));
  EXPECT_EQ(0u, ParseIPv4("0.0.0.0"));
  EXPECT_TRUE(IsIPv4Literal("127.000.000.001"));
}

TEST(Fnv1a32, PublishedValues) {
  // Null data and a zero or negative length all return the FNV offset basis, the hash of no bytes.
  EXPECT_EQ(0x811C9DC5u, Fnv1a32(nullptr, 5));
  EXPECT_EQ(0x811C9DC5u, Fnv1a32("a", 0));
  EXPECT_EQ(0x811C9DC5u, Fnv1a32("a", -1));
  // Test vectors of the FNV reference.
  EXPECT_EQ(0xE40C292Cu, Fnv1a32("a", 1));
  EXPECT_EQ(0xBF9CF968u, Fnv1a32("foobar", 6));
  // A NUL byte counts as data, so the result differs from the empty hash.
  EXPECT_EQ(0x050C5D1Fu, Fnv1a32("\0", 1));
}

}  // namespace
