/*
 * Checks single-block AES encryption and its key expansion. Known answers go through
 * AesEncryptBlock inside ForBothPaths, which hands the body a path name for failure messages; one
 * test also calls the portable and AES-NI routines directly and compares them. Key expansion is
 * judged apart, by its round count and last word.
 */
#include "ZClasses/Crypto/ZAes.h"

#include <gtest/gtest.h>

#include <cstring>

#include "CryptoTestUtil.h"

using namespace zulvar;
using ctest::Bytes;
using ctest::Hex;
using ctest::Unhex;

TEST(ZAes, Fips197ExamplesOnBothPaths) {
  const Bytes pt = Unhex("00112233445566778899aabbccddeeff");
  const struct {
    int keyLength;
    const char* ct;
  } cases[] = {{16, "69c4e0d86a7b0430d8cdb78070b4c55a"},
               {24, "dda97ca4864cdfe06eaf70a0ec0d7191"},
               {32, "8ea2b7ca516745bfeafc49904b496089"}};
  // One 32-byte key, 00 01 up to 1f, serves all three cases: a keyLength of 16 uses just 00 to 0f.
  Bytes key(32);
  for (int i = 0; i < 32; i++) key[size_t(i)] = uint8_t(i);
  ctest::ForBothPaths([&](const char* path) {
    for (const auto& c : cases) {
      uint8_t out[16];
      AesEncryptBlock(pt.data(), out, key.data(), c.keyLength);
      EXPECT_EQ(Hex(out, 16), c.ct) << path << " " << c.keyLength;
      // In place.
      uint8_t buf[16];
      memcpy(buf, pt.data(), 16);
      AesEncryptBlock(buf, buf, key.data(), c.keyLength);
      EXPECT_EQ(Hex(buf, 16), c.ct) << path << " in place";
    }
  });
}

// AESAVS known-answer and multi-block tests, encrypt direction.
TEST(ZAes, AesavsEcbVectorsOnBothPaths) {
  const char* kinds[] = {"GFSbox", "KeySbox", "VarKey", "VarTxt", "MMT"};
  ctest::ForBothPaths([&](const char* path) {
    int checked = 0;
    for (int bits : {128, 192, 256}) {
      for (const char* kind : kinds) {
        auto recs = ctest::ReadVectorFile(ctest::VectorDir() + "/ciphers/AES/ECB/ECB" + kind +
                                          std::to_string(bits) + ".rsp");
        for (const auto& r : recs) {
          // count comes first because at throws on a header without a mode.
          if (r.header.count("mode") == 0 || r.header.at("mode") != "ENCRYPT") continue;
          if (!r.Has("KEY")) continue;
          Bytes key = Unhex(r.Get("KEY")), pt = Unhex(r.Get("PLAINTEXT"));
          ASSERT_EQ(int(key.size()) * 8, bits);
          Bytes ct(pt.size());
          // ECB treats blocks independently, so a multi-block record is one call per 16 bytes with
          // the same key.
          for (size_t at = 0; at < pt.size(); at += 16)
            AesEncryptBlock(pt.data() + at, ct.data() + at, key.data(), int(key.size()));
          ASSERT_EQ(Hex(ct), r.Get("CIPHERTEXT")) << path << " " << kind << bits;
          checked++;
        }
      }
    }
    // The count restarts for each path; without this floor, files that yielded no records would
    // let the test pass with nothing compared.
    EXPECT_GT(checked, 1000) << path;
  });
}

TEST(ZAes, PathsAgreeAndBadArgumentsZeroFill) {
  for (uint32_t seed = 0; seed < 50; seed++) {
    Bytes key = ctest::SeededBytes(seed, 32), in = ctest::SeededBytes(seed + 77, 16);
    for (int kl : {16, 24, 32}) {
      uint8_t a[16], b[16];
      AesEncryptBlockPortable(in.data(), a, key.data(), kl);
      // These routines are called directly, so the processor must be asked first; b is filled only
      // here, hence the comparison inside.
      if (__builtin_cpu_supports("aes")) {
        if (kl == 16) Aes128EncryptBlockAesNi(in.data(), b, key.data());
        if (kl == 24) Aes192EncryptBlockAesNi(in.data(), b, key.data());
        if (kl == 32) Aes256EncryptBlockAesNi(in.data(), b, key.data());
        ASSERT_EQ(Hex(a, 16), Hex(b, 16)) << kl;
      }
    }
  }
  // The key has 40 bytes so that even the longest refused length stays within the buffer.
  Bytes key(40, 1), in(16, 2);
  ctest::ForBothPaths([&](const char* path) {
    for (int kl : {0, 15, 20, 40, -16}) {
      // The 17th byte is a guard: it must keep 0xAA, showing that the zero fill stops after 16
      // bytes.
      uint8_t out[17];
      memset(out, 0xAA, sizeof out);
      AesEncryptBlock(in.data(), out, key.data(), kl);
      EXPECT_EQ(Hex(out, 16), std::string(32, '0')) << path << " " << kl;
      EXPECT_EQ(out[16], 0xAA);
    }
    uint8_t out[16];
    memset(out, 0xAA, sizeof out);
    AesEncryptBlock(in.data(), out, nullptr, 16);
    EXPECT_EQ(Hex(out, 16), std::string(32, '0'));
    memset(out, 0xAA, sizeof out);
    AesEncryptBlock(nullptr, out, key.data(), 16);
    EXPECT_EQ(Hex(out, 16), std::string(32, '0'));
    AesEncryptBlock(in.data(), nullptr, key.data(), 16);  // nothing, no crash
  });
}

TEST(ZAes, ExpandKeyMatchesFips197AppendixA) {
  // A.1: the last round key of the 128-bit example key.
  Bytes key = Unhex("2b7e151628aed2a6abf7158809cf4f3c");
  uint32_t w[kAesMaxRoundKeyWords];
  // The result is the round count: 10 rounds need 11 round keys of 4 words, so the last word is
  // w[43]; 14 rounds give 15 * 4 - 1 = 59.
  ASSERT_EQ(AesExpandKey(key.data(), 16, w), 10);
  EXPECT_EQ(w[43], 0xb6630ca6u);
  // A.3: 256-bit key, word 59.
  key = Unhex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
  ASSERT_EQ(AesExpandKey(key.data(), 32, w), 14);
  EXPECT_EQ(w[59], 0x706c631eu);
  EXPECT_EQ(AesExpandKey(key.data(), 20, w), 0);
}
