/*
 * Checks PBKDF2 with HMAC-SHA-256 against published vectors, against Python's hashlib and at the
 * limits of its arguments. Each call writes the derived bytes into a buffer of the caller, and the
 * tests compare them as hex. For refused calls the buffer is first filled with 0xAA, which tells a
 * cleared output from an untouched one.
 */
#include "ZClasses/Crypto/ZPbkdf2.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

#include "CryptoTestUtil.h"

using namespace zulvar;
using ctest::Bytes;
using ctest::Hex;

// RFC 7914 section 11, PBKDF2-HMAC-SHA-256.
TEST(ZPbkdf2, Rfc7914Vectors) {
  uint8_t out[64];
  ASSERT_TRUE(Pbkdf2HmacSha256("passwd", 6, "salt", 4, 1, out, 64));
  EXPECT_EQ(Hex(out, 64),
            "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
            "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783");
  ASSERT_TRUE(Pbkdf2HmacSha256("Password", 8, "NaCl", 4, 80000, out, 64));
  EXPECT_EQ(Hex(out, 64),
            "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56"
            "a1d425a1225833549adb841b51c9b3176a272bdebba1d078478f62b397f33c8d");
}

TEST(ZPbkdf2, MatchesHashlibIncludingLongPasswordsAndPartialBlocks) {
  // The password lengths 64 and 65 lie on both sides of the HMAC-SHA-256 block size, above which a
  // key is hashed first. An output of 33 bytes needs one byte of a second block.
  std::string out = ctest::RunPython(
      "import hashlib\n"
      "for pl, sl, it, n in [(0,0,1,32),(3,16,2,33),(64,8,3,64),(65,20,5,65),(200,0,2,7),(10,100,1000,20)]:\n"
      "    p = bytes((i * 3 + 1) & 255 for i in range(pl))\n"
      "    s = bytes((i * 5 + 2) & 255 for i in range(sl))\n"
      "    print(pl, sl, it, n, hashlib.pbkdf2_hmac('sha256', p, s, it, n).hex())\n");
  std::istringstream in(out);
  int pl, sl, it, n, lines = 0;
  std::string want;
  while (in >> pl >> sl >> it >> n >> want) {
    Bytes p(static_cast<size_t>(pl)), s(static_cast<size_t>(sl)), got(static_cast<size_t>(n));
    // The same formulas as in the script, so only the lengths have to be passed over.
    for (int i = 0; i < pl; i++) p[size_t(i)] = uint8_t((i * 3 + 1) & 255);
    for (int i = 0; i < sl; i++) s[size_t(i)] = uint8_t((i * 5 + 2) & 255);
    ASSERT_TRUE(Pbkdf2HmacSha256(p.data(), pl, s.data(), sl, it, got.data(), n));
    EXPECT_EQ(Hex(got), want) << pl << " " << sl << " " << it << " " << n;
    lines++;
  }
  // The loop simply ends when Python prints nothing or stops early, so the count has to be
  // checked.
  EXPECT_EQ(lines, 6) << out;
}

TEST(ZPbkdf2, Limits) {
  uint8_t out[40];
  uint8_t full[40];
  ASSERT_TRUE(Pbkdf2HmacSha256("pw", 2, "salt", 4, 3, full, 40));
  ASSERT_TRUE(Pbkdf2HmacSha256("pw", 2, "salt", 4, 3, out, 33));
  EXPECT_EQ(Hex(out, 33), Hex(full, 33));  // the second block cut to one byte

  memset(out, 0xAA, sizeof out);
  EXPECT_FALSE(Pbkdf2HmacSha256("pw", 2, "salt", 4, 0, out, 16));
  EXPECT_EQ(Hex(out, 16), std::string(32, '0'));
  // Only the 16 requested bytes are cleared; the byte behind them must survive.
  EXPECT_EQ(out[16], 0xAA);
  memset(out, 0xAA, sizeof out);
  EXPECT_FALSE(Pbkdf2HmacSha256("pw", 2, "salt", 4, kPbkdf2MaxIterations + 1, out, 16));
  EXPECT_EQ(Hex(out, 16), std::string(32, '0'));
  memset(out, 0xAA, sizeof out);
  // The claimed length is larger than the limit and cannot be trusted for clearing, so nothing is
  // written at all.
  EXPECT_FALSE(Pbkdf2HmacSha256("pw", 2, "salt", 4, 1, out, kPbkdf2MaxOut + 1));
  EXPECT_EQ(out[0], 0xAA);  // untouched
  EXPECT_FALSE(Pbkdf2HmacSha256("pw", 2, "salt", 4, 1, out, 0));
  EXPECT_FALSE(Pbkdf2HmacSha256("pw", 2, "salt", 4, 1, nullptr, 16));
  Bytes salt(size_t(kPbkdf2MaxSalt) + 1, 1);
  memset(out, 0xAA, sizeof out);
  EXPECT_FALSE(Pbkdf2HmacSha256("pw", 2, salt.data(), int(salt.size()), 1, out, 16));
  EXPECT_EQ(Hex(out, 16), std::string(32, '0'));
  EXPECT_TRUE(Pbkdf2HmacSha256("pw", 2, salt.data(), kPbkdf2MaxSalt, 1, out, 16));
  // Null password and salt are the empty ones.
  uint8_t a[32], b[32];
  // The lengths 5 and -1 are ignored because the pointers are null.
  ASSERT_TRUE(Pbkdf2HmacSha256(nullptr, 5, nullptr, -1, 2, a, 32));
  ASSERT_TRUE(Pbkdf2HmacSha256("", 0, "", 0, 2, b, 32));
  EXPECT_EQ(Hex(a, 32), Hex(b, 32));
}
