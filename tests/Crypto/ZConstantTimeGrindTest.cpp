// Secret-independence under valgrind memcheck: the secrets are marked
// undefined, so any branch or memory address that depends on them is
// reported as a use of an uninitialised value. The outer test reruns this
// program under valgrind for the inner one. Table-based code (the portable
// AES S-box, the CRC tables) is not checked: it indexes memory by data by
// design.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "CryptoTestUtil.h"
#include "support/ZTestSupport.h"
#include "ZClasses/Core/ZCpuFeatures.h"
#include "ZClasses/Crypto/ZAes.h"
#include "ZClasses/Crypto/ZAesGcm.h"
#include "ZClasses/Crypto/ZConstantTime.h"
#include "ZClasses/Crypto/ZGhash.h"
#include "ZClasses/Crypto/ZHmac.h"
#include "ZClasses/Crypto/ZPbkdf2.h"
#include "ZClasses/Crypto/ZSha512.h"
#include "ZClasses/Crypto/PublicKey/ZEd25519.h"
#include "ZClasses/Crypto/PublicKey/ZX25519.h"
#include "ZClasses/Crypto/ZChaCha20Poly1305.h"
#include "ZClasses/Crypto/ZKeccak.h"
#include "ZClasses/Crypto/PublicKey/ZMlKem.h"
#include "ZClasses/Crypto/PublicKey/ZNistCurves.h"
#include "ZClasses/Crypto/PublicKey/ZMont64.h"
#include "ZClasses/Crypto/PublicKey/ZRsa.h"

#if __has_include(<valgrind/memcheck.h>)
#include <valgrind/memcheck.h>
#define ZTEST_HAVE_MEMCHECK 1
#endif

using namespace zulvar;

namespace {

bool InnerRun() { return std::getenv("ZULVAR_CT_GRIND") != nullptr; }

#ifdef ZTEST_HAVE_MEMCHECK
void Secret(const void* p, size_t n) { VALGRIND_MAKE_MEM_UNDEFINED(p, n); }
template <typename T>
T Public(T v) {
  VALGRIND_MAKE_MEM_DEFINED(&v, sizeof v);
  return v;
}
#endif

}  // namespace

TEST(ZConstantTimeGrind, SecretsSteerNoBranchOrAddress) {
#if !defined(ZTEST_HAVE_MEMCHECK) || defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "needs valgrind's memcheck header and a build without sanitizers";
#else
  if (!InnerRun()) {
    ZTEST_REQUIRE_PROGRAM("valgrind");
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string out;
    int rc = ztest::RunCommand(
        "ZULVAR_CT_GRIND=1 valgrind --quiet --error-exitcode=42 " + ztest::ShellQuote(self) +
            " --gtest_filter=ZConstantTimeGrind.* 2>&1",
        &out);
    EXPECT_EQ(rc, 0) << out;
    return;
  }
  // Valgrind runs the SHA extensions' instructions poorly or not at all.
  CpuSetFeatureOverride(kCpuSha);
  uint8_t a[32], b[32], out[64];
  for (int i = 0; i < 32; i++) a[i] = b[i] = uint8_t(i);
  Secret(a, sizeof a);
  EXPECT_TRUE(Public(ConstantTimeEqual(a, b, 32)));
  EXPECT_FALSE(Public(ConstantTimeIsZero(a, 32)));
  EXPECT_EQ(Public(ConstantTimeLess(a, b, 32)), 0);
  uint8_t flag = 1;
  Secret(&flag, 1);
  ConstantTimeSelect(flag, a, b, out, 32);
  EXPECT_EQ(Public(out[5]), 5);

  // GHASH, portable multiplication with a secret H and a secret block.
  uint8_t h[16], x[16];
  for (int i = 0; i < 16; i++) h[i] = uint8_t(i * 17 + 3), x[i] = uint8_t(i);
  Secret(h, 16);
  Secret(x, 16);
  GhashMulPortable(x, h, out);

  // AES-GCM seal with a secret key and plaintext, on both processor paths for
  // AES and GHASH that valgrind runs (AES-NI, PCLMULQDQ) and the portable GHASH.
  uint8_t key[32], iv[12] = {1, 2, 3}, pt[100], ct[100], tag[16];
  for (int i = 0; i < 32; i++) key[i] = uint8_t(i + 100);
  for (int i = 0; i < 100; i++) pt[i] = uint8_t(i * 3);
  Secret(key, 32);
  Secret(pt, 100);
  if (__builtin_cpu_supports("aes")) {
    Aes256GcmSeal(key, iv, nullptr, 0, pt, 100, ct, tag);
    CpuSetFeatureOverride(kCpuSha | kCpuPclmulqdq);
    Aes128GcmSeal(key, iv, nullptr, 0, pt, 100, ct, tag);
    CpuSetFeatureOverride(kCpuSha);
  }

  // HMAC and PBKDF2 with a secret key and password (portable SHA-256).
  HmacSha256(key, 32, pt, 100, out);
  HmacSha512(key, 32, pt, 100, out);
  ASSERT_TRUE(Pbkdf2HmacSha256(key, 32, "salt", 4, 3, out, 40));
  uint64_t w[8];
  Sha512Words(pt, 100, w);
  CpuSetFeatureOverride(0);
#endif
}

// X25519 with a secret private key, Ed25519 signing with a secret seed, and
// ChaCha20-Poly1305 and SHA-3 with secret keys and texts on every vector
// path.
TEST(ZConstantTimeGrind, CurveAndStreamCipherSecrets) {
#if !defined(ZTEST_HAVE_MEMCHECK) || defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "needs valgrind's memcheck header and a build without sanitizers";
#else
  if (!InnerRun()) return;  // the outer run of SecretsSteerNoBranchOrAddress covers this one
  CpuSetFeatureOverride(kCpuSha);
  uint8_t priv[32], peer[32], out[32];
  for (int i = 0; i < 32; i++) priv[i] = uint8_t(i * 7 + 1), peer[i] = uint8_t(i + 9);
  Secret(priv, 32);
  X25519PublicKey(priv, out);
  X25519SharedSecret(priv, peer, out);

  uint8_t key[64], sig[64], msg[40];
  for (int i = 0; i < 32; i++) key[i] = uint8_t(i * 3 + 5);
  Ed25519PublicKeyFromSeed(key, key + 32);
  for (int i = 0; i < 40; i++) msg[i] = uint8_t(i);
  Secret(key, 32);
  Secret(msg, 40);
  Ed25519Sign(key, msg, 40, sig);

  uint8_t ck[32], nonce[12] = {1}, text[1100], ct[1100], tag[16];
  for (int i = 0; i < 32; i++) ck[i] = uint8_t(i ^ 0x5A);
  for (int i = 0; i < 1100; i++) text[i] = uint8_t(i * 13);
  Secret(ck, 32);
  Secret(text, sizeof text);
  for (uint32_t mask : {0u, uint32_t(kCpuAvx512F), uint32_t(kCpuAvx2), uint32_t(kCpuAvx | kCpuAvx2)}) {
    CpuSetFeatureOverride(kCpuSha | mask);
    ChaCha20Poly1305Seal(ck, nonce, msg, 40, text, 1100, ct, tag);
  }
  CpuSetFeatureOverride(kCpuSha);
  uint8_t h[64];
  Sha3_256(text, 1100, h);
  Sha3_512(ck, 32, h);
  Shake128(ck, 32, h, 64);
  Shake256(text, 300, h, 64);
  CpuSetFeatureOverride(0);
#endif
}

// P-256 and P-384 public keys, ECDH and signing with a secret scalar, and
// ML-KEM-768 decapsulation with a secret key part: only the pass/fail flags
// (declassified by the library) may steer branches.
TEST(ZConstantTimeGrind, NistCurveAndMlKemSecrets) {
#if !defined(ZTEST_HAVE_MEMCHECK) || defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "needs valgrind's memcheck header and a build without sanitizers";
#else
  if (!InnerRun()) return;  // the outer run of SecretsSteerNoBranchOrAddress covers this one
  CpuSetFeatureOverride(kCpuSha);
  uint8_t d[48], hash[48], pub[96], peer[96], out[96];
  for (int i = 0; i < 48; i++) d[i] = uint8_t(i * 5 + 3), hash[i] = uint8_t(i);
  d[0] = 0x10;
  uint8_t other[48] = {};
  other[31] = 9;
  other[47] = 9;
  EXPECT_TRUE(P256PublicKey(other, peer));
  Secret(d, sizeof d);
  EXPECT_TRUE(Public(P256PublicKey(d, pub)));
  EXPECT_TRUE(Public(P256Ecdh(d, peer, out)));
  EXPECT_TRUE(Public(P256Sign(d, hash, out)));
  EXPECT_TRUE(P384PublicKey(other, peer));
  EXPECT_TRUE(Public(P384Ecdh(d, peer, out)));
  EXPECT_TRUE(Public(P384Sign(d, hash, out)));

  static uint8_t ek[kMlKemEkSize], dk[kMlKemDkSize], c[kMlKemCtSize];
  uint8_t seed[64], r[32], m[32], k[32];
  for (int i = 0; i < 64; i++) seed[i] = uint8_t(i * 11);
  for (int i = 0; i < 32; i++) m[i] = uint8_t(i), r[i] = uint8_t(i + 1);
  EXPECT_TRUE(MlKemKeyGen(seed, seed + 32, ek, dk));
  KPkeEncrypt(ek, m, r, c);
  Secret(dk, 1152);         // the secret polynomial
  Secret(dk + 2368, 32);    // the rejection seed
  EXPECT_TRUE(Public(MlKemDecaps(dk, c, k)));
  c[5] ^= 1;
  EXPECT_TRUE(Public(MlKemDecaps(dk, c, k)));
  CpuSetFeatureOverride(0);
#endif
}

// The RSA private operation through the factors with a secret exponent,
// secret factors (but for their first and last bytes: the key's size and
// oddness) and a secret input, on both product paths; then the plain
// exponentiation with the whole secret d. Only the consistency and
// result-check flags are declassified by the library.
TEST(ZConstantTimeGrind, RsaPrivateOperation) {
#if !defined(ZTEST_HAVE_MEMCHECK) || defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "needs valgrind's memcheck header and a build without sanitizers";
#else
  if (!InnerRun()) return;  // the outer run of SecretsSteerNoBranchOrAddress covers this one
  CpuSetFeatureOverride(kCpuSha);
  const char* hex[7] = {
      "d05296e98d45f15a88c5b87fef4266327a6c1bf652a410a775740ce11b54d10f"
      "39153b0743b568556e317054e3e453c4ca3ad6711685d671d8c0128743c82f22"
      "83a4b8048174898209eec27d64a7dd13cf66b4eab6d0feadeb11d5d294195e10"
      "d972b8ca1e2e148a92a653cdeb4a1475c57ae48d206c1739faa7579c888c04d9",
      "9cdda3dfa7ce84081d376d4f80956a29168033aa0ede95dfd31498e224d78038"
      "cb4e0e4dd11157c8049adbb0408e5cf9b1220ef9c6f0eee27949606a5482f7e1"
      "d45343fb1a91ed8d2f8bc6b61bce6dbb85ccfbba9e3de25f3dade9e633cf5081"
      "bcb4e6256a623a1a169d92377721c69faec7d2f59ec663af6695cb2f60c57275",
      "f0a63abc3376556ba5ed48a92643f7ed0761d82547319eefd0bda4293f5b5f9e"
      "c89cca8b044bb761fe84341e78c9344cf85bf388bf7674e72f917301bb817613",
      "dd9c781d1d92826c877e7297d25cafd439593d7d6593ad9764a511e86c65094c"
      "3212fa78cdf8bae550319ead19c79699002098ff6e63d74cb7a044446b10a6e3",
      "996c010a376cfbec936e81e28528d40963a97799dc97c012786c4f1a94eff638"
      "4f01d7076607b7b45c05810ce448b27557e9978bd934f636e5d6bf119daf5dcd",
      "8de20ac8e15116edb34612c9ff25d670f2929f1ab4b8fb100da0ddb94804dc12"
      "0b913909b51d855321a7d3269275c586899d55375c8ed19e4d866f8eba597bef",
      "6d29a9b2fac997c9a3a2bb3e095889f621c895e138062652d0a9cd994f73235d"
      "7f9615ccc360530f3fcbb0e1d6776f571c66e4abf3a7d886daee9e762b5413ea"};
  ZRsaKey key;
  ZBigInt* slot[7] = {&key.n, &key.exponent, &key.p, &key.q, &key.dp, &key.dq, &key.qinv};
  for (int i = 0; i < 7; i++) {
    ctest::Bytes b = ctest::Unhex(hex[i]);
    ASSERT_TRUE(BigIntFromBytes(slot[i], b.data(), int(b.size())));
  }
  uint8_t e[3] = {1, 0, 1};
  ASSERT_TRUE(BigIntFromBytes(&key.e, e, 3));
  uint8_t x[128], y[128], z[128];
  for (int i = 0; i < 128; i++) x[i] = uint8_t(i * 7 + 1);
  x[0] = 0;
  for (int i = 1; i < 7; i++) {
    int len = BigIntLength(slot[i]);
    if (i == 2 || i == 3) {
      Secret(slot[i]->mag + 1, size_t(len - 2));
    } else {
      Secret(slot[i]->mag, size_t(len));
    }
  }
  Secret(x, sizeof x);
  for (uint32_t mask : {0u, uint32_t(kCpuBmi2)}) {
    CpuSetFeatureOverride(kCpuSha | mask);
    EXPECT_EQ(RsaPrimitiveCrt(&key, x, 128, y), 1);
  }
  // Without the factors: the exponent loop over the whole secret d, with a
  // secret base (the conversions around it work on the byte-oriented
  // integers, whose normal forms strip leading zero bytes of the result).
  uint64_t mem[97 + 34 * 16];
  ZMont64 ctx;
  ctx.L = 16;
  ctx.n = mem;
  ctx.rr = mem + 16;
  ctx.t = mem + 32;  // 3L + 1
  uint64_t* base = mem + 81;
  uint64_t* scratch = mem + 97;
  Mont64FromBytes(key.n.mag, BigIntLength(&key.n), ctx.n, 16);
  Mont64Setup(&ctx);
  Mont64FromBytes(x, 128, base, 16);
  Mont64To(&ctx, base, base);
  Mont64PowSecret(&ctx, base, base, key.exponent.mag, BigIntLength(&key.exponent), scratch);
  Mont64From(&ctx, base, base);
  Mont64ToBytes(base, 16, z, 128);
  VALGRIND_MAKE_MEM_DEFINED(y, sizeof y);
  VALGRIND_MAKE_MEM_DEFINED(z, sizeof z);
  EXPECT_EQ(memcmp(y, z, sizeof y), 0);
  RsaKeyFree(&key);
  CpuSetFeatureOverride(0);
#endif
}
