// Bloom filter sizing, serialised form and loading.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ZClasses/LevelDB/ZBloomFilter.h"

using namespace zulvar;

namespace {
// Tests a Bloom filter from sizing through adding and querying to saving and loading. These
// numbered keys let one range be added and a later range serve as absent keys. The saved form is
// an 8-byte header, with the bit count m and the probe count k as little-endian 32-bit values,
// followed by the bits.
std::string Key(int i) { return "key-" + std::to_string(i); }
}  // namespace

TEST(LsmBloomFilter, Sizing) {
  struct Case {
    uint32_t n;
    double p;
    uint32_t m;
    uint32_t k;
  } cases[] = {{16, 0.01, 157, 7}, {100, 0.01, 981, 7}, {1000, 0.01, 9809, 7}, {1000, 0.001, 14400, 10}, {1, 0.5, 8, 1}};
  // At rate 0.01 the probe count is 7 for 16, 100 and 1000 entries alike; one entry at 0.5 still
  // gets 8 bits.
  for (const Case& c : cases) {
    ZBloomFilter f;
    ASSERT_TRUE(f.InitForCapacity(c.n, c.p)) << c.n;
    EXPECT_EQ(f.Bits(), c.m) << c.n << " " << c.p;
    EXPECT_EQ(f.Probes(), c.k) << c.n << " " << c.p;
  }
  ZBloomFilter f;
  EXPECT_FALSE(f.InitForCapacity(0, 0.01));
  // Rates of 0 and 1 are both refused, as is a capacity, bit count or probe count of zero.
  EXPECT_FALSE(f.InitForCapacity(10, 0));
  EXPECT_FALSE(f.InitForCapacity(10, 1));
  EXPECT_FALSE(f.Init(0, 3));
  EXPECT_FALSE(f.Init(8, 0));
}

TEST(LsmBloomFilter, AnswersAndSerialisedForm) {
  ZBloomFilter f;
  ASSERT_TRUE(f.InitForCapacity(1000, 0.01));
  for (int i = 0; i < 1000; i++) EXPECT_FALSE(f.MayContain(Key(i).data(), (uint32_t)Key(i).size()));
  for (int i = 0; i < 1000; i++) f.Add(Key(i).data(), (uint32_t)Key(i).size());
  // An added key must always be found; only absent keys may get a wrong yes.
  for (int i = 0; i < 1000; i++) EXPECT_TRUE(f.MayContain(Key(i).data(), (uint32_t)Key(i).size()));
  int falsePositives = 0;
  for (int i = 1000; i < 11000; i++) falsePositives += f.MayContain(Key(i).data(), (uint32_t)Key(i).size());
  EXPECT_LT(falsePositives, 300);  // about 1% expected

  EXPECT_FALSE(f.MayContain("", 0));
  // The empty key is an ordinary key: its hashes are just the starting values.
  f.Add("", 0);
  EXPECT_TRUE(f.MayContain("", 0));

  ZByteArray s = f.Serialize();
  // 9809 bits round up to 1227 bytes, and 0x2651 in the header is 9809.
  ASSERT_EQ(s.Size(), 8 + 1227);
  const uint8_t head[] = {0x51, 0x26, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00};
  EXPECT_EQ(0, memcmp(s.Data(), head, 8));
  // The unused high bits of the last byte stay zero: 9809 bits use 1 bit of it.
  EXPECT_EQ(s.Data()[s.Size() - 1] & 0xFE, 0);

  ZBloomFilter g;
  ASSERT_TRUE(g.Load(s.Data(), (uint32_t)s.Size()));
  // False positives must match too, since both filters hold the same bits.
  for (int i = 0; i < 11000; i++) {
    ASSERT_EQ(g.MayContain(Key(i).data(), (uint32_t)Key(i).size()), f.MayContain(Key(i).data(), (uint32_t)Key(i).size()));
  }
}

TEST(LsmBloomFilter, LoadRefusals) {
  ZBloomFilter f;
  ASSERT_TRUE(f.Init(100, 3));
  ZByteArray s = f.Serialize();
  std::vector<uint8_t> good(s.Data(), s.Data() + s.Size());
  ZBloomFilter g;
  // The length must fit m exactly: 100 bits need 13 bytes after the header, so 20 or 22 in total
  // are refused.
  EXPECT_FALSE(g.Load(good.data(), (uint32_t)good.size() - 1));
  std::vector<uint8_t> longer = good;
  longer.push_back(0);
  EXPECT_FALSE(g.Load(longer.data(), (uint32_t)longer.size()));
  struct Patch {
    const char* what;
    int offset;
    uint32_t value;
  } patches[] = {{"m of 0", 0, 0}, {"negative m", 0, 0x80000000u}, {"k of 0", 4, 0}, {"k above 16", 4, 17}};
  for (const Patch& p : patches) {
    std::vector<uint8_t> bad = good;
    for (int i = 0; i < 4; i++) bad[p.offset + i] = (uint8_t)(p.value >> (8 * i));
    EXPECT_FALSE(g.Load(bad.data(), (uint32_t)bad.size())) << p.what;
  }
  std::vector<uint8_t> k16 = good;
  // 16 is the largest accepted k; the other three bytes of the field are already zero.
  k16[4] = 16;
  EXPECT_TRUE(g.Load(k16.data(), (uint32_t)k16.size()));
  EXPECT_FALSE(g.Load(nullptr, 20));
}

// The filter's bytes against a plain model of the probe formula, for sizes
// where m is and is not a power of two.
TEST(LsmBloomFilter, BitsFollowTheProbeFormula) {
  for (uint32_t m : {8u, 157u, 1024u, 9809u, 2147483u}) {
    ZBloomFilter f;
    ASSERT_TRUE(f.Init((int32_t)m, 7));
    std::vector<uint8_t> model(8 + (m + 7) / 8, 0);
    for (int i = 0; i < 300; i++) {
      std::string k = Key(i * 7919);
      f.Add(k.data(), (uint32_t)k.size());
      uint32_t h1 = 2166136261u, h2 = 5381;
      for (unsigned char c : k) {
        h1 = (h1 ^ c) * 16777619u;
        h2 = h2 * 33 + c;
      }
      // A zero step would put all seven probes on the same bit.
      if (h2 == 0) h2 = 1;
      for (uint32_t p = 0; p < 7; p++) {
        // The sum wraps at 32 bits before the modulo. A power of two for m hides that, because it
        // divides 2^32; the other sizes would expose a wider sum.
        uint32_t bit = (h1 + p * h2) % m;
        model[8 + bit / 8] |= (uint8_t)(1u << (bit % 8));
      }
    }
    ZByteArray s = f.Serialize();
    ASSERT_EQ((size_t)s.Size(), model.size());
    EXPECT_EQ(0, memcmp(s.Data() + 8, model.data() + 8, model.size() - 8)) << m;
  }
}
