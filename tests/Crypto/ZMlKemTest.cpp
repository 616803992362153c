// ML-KEM-768 and the X25519MLKEM768 hybrid share.
#include "ZClasses/Crypto/PublicKey/ZMlKem.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "CryptoTestUtil.h"
#include "ZClasses/Crypto/ZKeccak.h"
#include "ZClasses/Crypto/PublicKey/ZX25519.h"

using namespace zulvar;
using ctest::Bytes;
using ctest::Hex;
using ctest::Unhex;

namespace {

// FIPS 203 encapsulation from a chosen m, built from the K-PKE pieces:
// (K, r) = G(m || H(ek)), c = K-PKE.Encrypt(ek, m, r).
void Encaps(const Bytes& ek, const Bytes& m, Bytes* c, Bytes* k) {
  // The first half holds m and the second half the hash of ek, so one call can hash both.
  uint8_t in[64], g[64];
  // Copies all of m into a 64-byte buffer, so m must be the 32 bytes the scheme uses.
  std::copy(m.begin(), m.end(), in);
  Sha3_256(ek.data(), int(ek.size()), in + 32);
  Sha3_512(in, 64, g);
  c->assign(kMlKemCtSize, 0);
  // The first 32 bytes of g are the shared secret and the last 32 the randomness for encryption.
  // With m fixed, the ciphertext is therefore fixed too and can be compared with a vector.
  KPkeEncrypt(ek.data(), m.data(), g + 32, c->data());
  k->assign(g, g + 32);
}

bool AllZero(const Bytes& b) {
  return std::all_of(b.begin(), b.end(), [](uint8_t x) { return x == 0; });
}

}  // namespace

TEST(ZMlKem, WycheproofKeysFromSeeds) {
  // Each string is a Python expression evaluated for a test case t, and its position gives the
  // index in r.
  auto rows = ctest::WycheproofRows("mlkem_768_keygen_seed_test.json", {"t['seed']", "t['ek']", "t['dk']", "t['tcId']"});
  ASSERT_EQ(rows.size(), 100u);
  for (const auto& r : rows) {
    Bytes seed = Unhex(r[0]), ek(kMlKemEkSize), dk(kMlKemDkSize), ek2(kMlKemEkSize), dk2(kMlKemDkSize);
    // The 64-byte seed is d followed by z, passed as two pointers.
    ASSERT_TRUE(MlKemKeyGen(seed.data(), seed.data() + 32, ek.data(), dk.data()));
    EXPECT_EQ(Hex(ek), r[1]) << r[3];
    EXPECT_EQ(Hex(dk), r[2]) << r[3];
    // A second run into new buffers shows that the key depends on nothing but the seed.
    ASSERT_TRUE(MlKemKeyGen(seed.data(), seed.data() + 32, ek2.data(), dk2.data()));
    EXPECT_EQ(dk, dk2);
  }
}

TEST(ZMlKem, WycheproofDecapsulationAndImplicitRejection) {
  // Fields that may be absent default to an empty string. They unhex to zero bytes and so fail the
  // length test below.
  auto rows = ctest::WycheproofRows("mlkem_768_test.json",
                                    {"t['seed']", "t.get('ek', '')", "t.get('c', '')", "t.get('K', '')", "t['result']", "t['tcId']"});
  ASSERT_FALSE(rows.empty());
  for (const auto& r : rows) {
    Bytes seed = Unhex(r[0]), c = Unhex(r[2]), ek(kMlKemEkSize), dk(kMlKemDkSize), k(32);
    // Wrong lengths are the caller's to refuse: the interfaces take fixed sizes.
    bool ok = seed.size() == 64 && c.size() == size_t(kMlKemCtSize) &&
              MlKemKeyGen(seed.data(), seed.data() + 32, ek.data(), dk.data()) &&
              MlKemDecaps(dk.data(), c.data(), k.data());
    // Success is compared first, because K and ek mean something only when decapsulation was
    // accepted.
    EXPECT_EQ(ok, r[4] == "valid") << r[5];
    if (ok) {
      EXPECT_EQ(Hex(ek), r[1]) << r[5];
      EXPECT_EQ(Hex(k), r[3]) << r[5];
    }
  }
}

TEST(ZMlKem, WycheproofKeyChecksAndEncapsulation) {
  auto rows = ctest::WycheproofRows("mlkem_768_semi_expanded_decaps_test.json",
                                    {"t.get('dk', '')", "t.get('c', '')", "t.get('K', '')", "t['result']", "t['tcId']"});
  ASSERT_EQ(rows.size(), 9u);
  for (const auto& r : rows) {
    // The fill differs from zero, so zeros after a refused key prove that decapsulation wrote
    // them.
    Bytes dk = Unhex(r[0]), c = Unhex(r[1]), k(32, 0xEE);
    bool ok = dk.size() == size_t(kMlKemDkSize) && c.size() == size_t(kMlKemCtSize);
    if (ok) {
      ok = MlKemDecaps(dk.data(), c.data(), k.data());
      if (!ok) {
        EXPECT_TRUE(AllZero(k));
      }
    }
    EXPECT_EQ(ok, r[3] == "valid") << r[4];
    if (ok) {
      EXPECT_EQ(Hex(k), r[2]) << r[4];
    }
  }
  auto enc = ctest::WycheproofRows("mlkem_768_encaps_test.json",
                                   {"t['m']", "t.get('ek', '')", "t.get('c', '')", "t.get('K', '')", "t['result']", "t['tcId']"});
  ASSERT_FALSE(enc.empty());
  for (const auto& r : enc) {
    Bytes m = Unhex(r[0]), ek = Unhex(r[1]), c, k;
    // The check takes only a pointer, so the length must be tested first; the && keeps a short key
    // from being read past its end.
    bool ok = ek.size() == size_t(kMlKemEkSize) && MlKemCheckEncapsKey(ek.data());
    EXPECT_EQ(ok, r[4] == "valid") << r[5];
    if (!ok) continue;
    Encaps(ek, m, &c, &k);
    EXPECT_EQ(Hex(c), r[2]) << r[5];
    EXPECT_EQ(Hex(k), r[3]) << r[5];
  }
}

TEST(ZMlKem, HybridShareRoundTripAndLowOrderX25519) {
  Bytes xPriv = ctest::SeededBytes(1, 32), d = ctest::SeededBytes(2, 32), z = ctest::SeededBytes(3, 32);
  Bytes share(kHybridClientShareSize), dk(kMlKemDkSize);
  ASSERT_TRUE(HybridKeyShareCreate(xPriv.data(), d.data(), z.data(), share.data(), dk.data()));
  // The server's side: encapsulate to ek, add its own X25519 share.
  Bytes ek(share.begin(), share.begin() + kMlKemEkSize), c, k;
  Encaps(ek, ctest::SeededBytes(4, 32), &c, &k);
  Bytes serverPriv = ctest::SeededBytes(5, 32), serverPub(32), xs(32);
  X25519PublicKey(serverPriv.data(), serverPub.data());
  // The client share is ek followed by the 32-byte X25519 public key, hence the offset.
  ASSERT_TRUE(X25519SharedSecret(serverPriv.data(), share.data() + kMlKemEkSize, xs.data()));
  // The server share has the same order: ciphertext first, then the X25519 public key.
  Bytes server = c;
  server.insert(server.end(), serverPub.begin(), serverPub.end());
  Bytes out(64);
  ASSERT_TRUE(HybridSharedSecret(server.data(), xPriv.data(), dk.data(), out.data()));
  // The 64-byte result is the ML-KEM secret followed by the X25519 secret.
  EXPECT_EQ(Hex(out), Hex(k) + Hex(xs));
  // A flipped ciphertext bit still decapsulates, to the rejection secret.
  Bytes bad = server;
  // Byte 100 lies in the ciphertext, so the X25519 half still agrees and only the first 32 bytes
  // are examined.
  bad[100] ^= 4;
  Bytes out2(64);
  ASSERT_TRUE(HybridSharedSecret(bad.data(), xPriv.data(), dk.data(), out2.data()));
  EXPECT_NE(Hex(out2.data(), 32), Hex(k));
  // The rejection secret is SHAKE256 over z and the received ciphertext, and z is the last 32
  // bytes of dk. Computing it here shows that the altered share gives exactly that value and not
  // just some different one.
  Bytes zc(dk.end() - 32, dk.end()), kbar(32);
  zc.insert(zc.end(), bad.begin(), bad.begin() + kMlKemCtSize);
  Shake256(zc.data(), int(zc.size()), kbar.data(), 32);
  EXPECT_EQ(Hex(out2.data(), 32), Hex(kbar));
  // A low-order X25519 half (u = 0 or 1) fails the share, output untouched.
  for (uint8_t u : {0, 1}) {
    Bytes lowOrder = server;
    std::fill(lowOrder.end() - 32, lowOrder.end(), 0);
    lowOrder.back() = 0;
    // X25519 coordinates are little-endian, so with the other 31 bytes zero the first byte alone
    // sets u.
    lowOrder[kMlKemCtSize] = u;
    Bytes o(64, 0xEE);
    EXPECT_FALSE(HybridSharedSecret(lowOrder.data(), xPriv.data(), dk.data(), o.data()));
    EXPECT_EQ(o, Bytes(64, 0xEE));
  }
  // Null arguments fail without writing.
  EXPECT_FALSE(HybridKeyShareCreate(nullptr, d.data(), z.data(), share.data(), dk.data()));
  EXPECT_FALSE(HybridSharedSecret(server.data(), xPriv.data(), nullptr, out.data()));
  // A key whose embedded ek holds 3329, or whose stored hash is wrong, fails
  // decapsulation with a zeroed output.
  Bytes k2(32, 0xEE), dkBad = dk;
  // The embedded ek starts at 1152, after three polynomials of 384 bytes. Its first 12-bit
  // coefficient takes this byte as its low part and the low nibble of the next as its high part.
  // 3329 is the modulus itself, so the largest allowed value is 3328.
  dkBad[1152] = 0x01;
  dkBad[1153] = (dkBad[1153] & 0xF0) | 0x0D;  // 0xD01 = 3329
  EXPECT_FALSE(MlKemDecaps(dkBad.data(), c.data(), k2.data()));
  EXPECT_TRUE(AllZero(k2));
  // Starts again from the good key, so the wrong hash is the only fault in the second case.
  dkBad = dk;
  // The stored hash follows the 1184-byte ek, at 1152 + 1184 = 2336 to 2367, so this flips a bit
  // in its fifth byte.
  dkBad[2340] ^= 1;
  std::fill(k2.begin(), k2.end(), 0xEE);
  EXPECT_FALSE(MlKemDecaps(dkBad.data(), c.data(), k2.data()));
  EXPECT_TRUE(AllZero(k2));
}
