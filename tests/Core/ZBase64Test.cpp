// Base64: known answers, the SSSE3 and scalar encoders agreeing, decoding
// rules, and agreement with Python's base64 module.
#include "ZClasses/Core/ZBase64.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "ZClasses/Core/ZByteArray.h"
#include "ZClasses/Core/ZCpuFeatures.h"
#include "ZClasses/Core/ZString.h"
#include "support/ZPythonOracle.h"

using namespace zulvar;

namespace {

// The length is passed explicitly, so zero bytes inside the input are encoded and do not end it.
std::string Enc(const std::string& s) {
  ZString t = Base64EncodeBytes(reinterpret_cast<const uint8_t*>(s.data()), static_cast<int>(s.size()));
  return std::string(t.Data(), static_cast<size_t>(t.Length()));
}

// Forces the portable encoder for the scope.
struct ScalarOnly {
  // The override names features to switch off. The destructor clears it completely and does not
  // bring back an earlier value, so this scope must not sit inside another override.
  ScalarOnly() { CpuSetFeatureOverride(kCpuAllFeatures); }
  ~ScalarOnly() { CpuSetFeatureOverride(0); }
};

// Each byte is the low byte of one generator draw, so a fixed seed gives the same inputs on every
// run.
std::string RandomBytes(std::mt19937& rng, size_t n) {
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

}  // namespace

TEST(ZBase64, KnownAnswers) {
  // 'f' is 0x66, bits 01100110: the first six give 25, 'Z', the other two padded with zeros give
  // 32, 'g', and two '=' fill the group.
  EXPECT_EQ(Enc("f"), "Zg==");
  EXPECT_EQ(Enc("fo"), "Zm8=");
  EXPECT_EQ(Enc("foo"), "Zm9v");
  EXPECT_EQ(Enc("foobar"), "Zm9vYmFy");
  EXPECT_TRUE(Base64Encode(ZByteArray()).IsNull());
  // The buffer holds far fewer bytes than the stated length, so the limit has to be checked before
  // any input is read.
  EXPECT_TRUE(Base64EncodeBytes(reinterpret_cast<const uint8_t*>("x"), kBase64MaxInput + 1).IsNull());
}

TEST(ZBase64, Ssse3AndScalarAgree) {
  if (!CpuHasFeature(kCpuQuerySsse3)) GTEST_SKIP() << "no SSSE3 on this processor";
  std::mt19937 rng(3);
  std::vector<size_t> lengths;
  // Lengths 1 to 64 cover each remainder of the 3-byte groups and 12-byte vector steps; the random
  // ones add long runs.
  for (size_t n = 1; n <= 64; ++n) lengths.push_back(n);
  for (int i = 0; i < 40; ++i) lengths.push_back(65 + rng() % (64 * 1024));
  for (size_t n : lengths) {
    std::string in = RandomBytes(rng, n);
    std::string vector = Enc(in);
    std::string scalar;
    {
      // The override ends with this block, so the comparison after it runs with the features
      // restored.
      ScalarOnly portable;
      scalar = Enc(in);
    }
    ASSERT_EQ(vector, scalar) << "length " << n;
    // The vector loop alone against the scalar loop on the same bytes.
    std::string a(n / 3 * 4 + 8, '\0');
    int used = Base64EncodeSsse3(reinterpret_cast<const uint8_t*>(in.data()), static_cast<int>(n), a.data());
    // The vector loop takes 12 bytes a step and leaves at least 4 unread: 27 bytes use 12, 28 use
    // 24. Testing n > 15 first also keeps n - 4 from wrapping for tiny lengths.
    EXPECT_EQ(used, n > 15 ? static_cast<int>(12 * ((n - 4) / 12)) : 0);
    std::string b(static_cast<size_t>(used) / 3 * 4 + 4, '\0');
    // The vector loop's share is a multiple of 12, hence of 3, so the scalar output has no padding
    // and can be compared character by character.
    int chars = Base64EncodeScalar(reinterpret_cast<const uint8_t*>(in.data()), used, b.data());
    EXPECT_EQ(a.substr(0, static_cast<size_t>(chars)), b.substr(0, static_cast<size_t>(chars)));
  }
}

TEST(ZBase64, DecodeRules) {
  struct Case {
    const char* text;
    // Empty and blank text count as invalid too, so a length of 0 covers both cases.
    int length;  // 0 = invalid
    const char* bytes;
  } cases[] = {
      {"Zm9v", 3, "foo"},
      {"Zm 9v\r\n", 3, "foo"},
      {"Zg= =", 1, "f"},
      {"Zm8=", 2, "fo"},
      {"Zm9", 0, nullptr},
      {"Zm=v", 0, nullptr},
      {"=m9v", 0, nullptr},
      {"Zg==Zg==", 0, nullptr},
      {"Zm9v!", 0, nullptr},
      {"Zm9\xC3\xA9", 0, nullptr},
      {"", 0, nullptr},
      {"    ", 0, nullptr},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Base64DecodedLength(c.text), c.length) << c.text;
    // The preset content shows that a refused decode leaves the output array untouched.
    ZByteArray out("keep", 4);
    bool ok = Base64DecodeCStr(&out, c.text);
    EXPECT_EQ(ok, c.length != 0) << c.text;
    if (ok) {
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.Data()), static_cast<size_t>(out.Size())), c.bytes);
    } else {
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.Data()), static_cast<size_t>(out.Size())), "keep");
    }
  }
  EXPECT_EQ(Base64DecodedLength(nullptr), 0);
}

// Our encoder and decoder against Python's base64 on random inputs.
TEST(ZBase64, AgreesWithPython) {
  std::mt19937 rng(5);
  std::vector<std::string> inputs, encoded;
  // Forty inputs of 1 to 70 bytes exercise the short tails, then twenty of up to 5000 the long
  // runs.
  for (int i = 0; i < 60; ++i) inputs.push_back(RandomBytes(rng, 1 + rng() % (i < 40 ? 70 : 5000)));
  for (const std::string& s : inputs) encoded.push_back(Enc(s));
  std::vector<std::string> theirs;
  // Base64 text has no line breaks, so each line is one input. Python prints hex to keep binary
  // results on one line, and validate=True makes it reject foreign characters.
  ASSERT_TRUE(ztest::RunPythonOracle("import base64, sys\n"
                                     "for line in open(sys.argv[1]):\n"
                                     "    print(base64.b64decode(line.strip(), validate=True).hex())\n",
                                     encoded, &theirs))
      << (theirs.empty() ? "" : theirs[0]);
  // The sizes must match before the loop indexes both lists together.
  ASSERT_EQ(theirs.size(), inputs.size());
  for (size_t i = 0; i < inputs.size(); i++) {
    ASSERT_EQ(theirs[i], ztest::HexOf(inputs[i]));
    ZByteArray back;
    ASSERT_TRUE(Base64DecodeCStr(&back, encoded[i].c_str()));
    ASSERT_EQ(std::string(reinterpret_cast<const char*>(back.Data()), static_cast<size_t>(back.Size())), inputs[i]);
  }
}

TEST(ZCpuFeatures, QueriesAndOverride) {
  EXPECT_FALSE(CpuHasFeature(0));
  EXPECT_FALSE(CpuHasFeature(3));
  bool ssse3 = CpuHasFeature(kCpuQuerySsse3);
  // The real flags are saved before any override, as the reference for the later checks.
  CpuFeatureFlags real = CpuFeatures();
  CpuSetFeatureOverride(kCpuAllFeatures);
  CpuFeatureFlags off = CpuFeatures();
  EXPECT_FALSE(CpuHasFeature(kCpuQuerySsse3));
  EXPECT_FALSE(CpuHasFeature(kCpuQuerySse42));
  EXPECT_EQ(off.aesni | off.pclmulqdq | off.sha | off.avx | off.avx2 | off.avx512f | off.avx512bw | off.avx512vl | off.bmi2, 0);
  CpuSetFeatureOverride(kCpuAesNi);
  EXPECT_EQ(CpuFeatures().aesni, 0);
  // A new override replaces the previous one, so disabling AES-NI alone brings PCLMULQDQ back to
  // its real value.
  EXPECT_EQ(CpuFeatures().pclmulqdq, real.pclmulqdq);
  // Zero lifts the override; left set, it would also affect later tests in this process.
  CpuSetFeatureOverride(0);
  EXPECT_EQ(CpuHasFeature(kCpuQuerySsse3), ssse3);
  EXPECT_EQ(CpuFeatures().aesni, real.aesni);
  // AVX2 implies AVX; AVX-512 sub-features imply AVX-512F.
  if (real.avx2) {
    EXPECT_TRUE(real.avx);
  }
  if (real.avx512bw || real.avx512vl) {
    EXPECT_TRUE(real.avx512f);
  }
}
