/*
 * Checks the SHA-3 hashes and the SHAKE functions against the NIST files, fixed digests of the
 * empty message and Python's hashlib. The file-driven test calls the general sponge with a rate,
 * domain and output length taken from a table, while the other tests mostly use the named
 * functions. That table is run with and without BMI2, and the feature mask is reset to 0
 * afterwards.
 */
#include "ZClasses/Crypto/ZKeccak.h"

#include <gtest/gtest.h>

#include <sstream>

#include "CryptoTestUtil.h"
#include "ZClasses/Core/ZCpuFeatures.h"

using namespace zulvar;
using ctest::Bytes;
using ctest::Hex;
using ctest::Unhex;

namespace {

// The rate is the number of bytes absorbed or squeezed per permutation. For SHA-3 it is 200 minus
// twice the digest size: 200 - 2 * 28 = 144 for SHA3-224 and 200 - 2 * 48 = 104 for SHA3-384.
struct HashKind {
  const char* file;   // under hashes/
  int rate;
  uint8_t domain;
  int outBytes;       // 0: from the record (SHAKE)
};

Bytes Sponge(const HashKind& k, const Bytes& msg, int outBytes) {
  // The fill value makes bytes the sponge failed to write stand out; a zeroed buffer could hide
  // them.
  Bytes out(size_t(outBytes), 0xEE);
  KeccakSponge(k.rate, k.domain, msg.data(), int(msg.size()), out.data(), outBytes);
  return out;
}

}  // namespace

// The NIST CAVP byte-oriented files for every SHA-3 width and both SHAKEs
// (SHA3-224 and SHA3-384 run through the sponge with their rates).
TEST(ZKeccak, CavpFiles) {
  const HashKind kinds[] = {
      {"SHA3/SHA3_224ShortMsg.rsp", 144, kSha3Domain, 28},
      {"SHA3/SHA3_224LongMsg.rsp", 144, kSha3Domain, 28},
      {"SHA3/SHA3_256ShortMsg.rsp", kSha3_256Rate, kSha3Domain, 32},
      {"SHA3/SHA3_256LongMsg.rsp", kSha3_256Rate, kSha3Domain, 32},
      {"SHA3/SHA3_384ShortMsg.rsp", 104, kSha3Domain, 48},
      {"SHA3/SHA3_384LongMsg.rsp", 104, kSha3Domain, 48},
      {"SHA3/SHA3_512ShortMsg.rsp", kSha3_512Rate, kSha3Domain, 64},
      {"SHA3/SHA3_512LongMsg.rsp", kSha3_512Rate, kSha3Domain, 64},
      {"SHAKE/SHAKE128ShortMsg.rsp", kShake128Rate, kShakeDomain, 16},
      {"SHAKE/SHAKE128LongMsg.rsp", kShake128Rate, kShakeDomain, 16},
      {"SHAKE/SHAKE128VariableOut.rsp", kShake128Rate, kShakeDomain, 0},
      {"SHAKE/SHAKE256ShortMsg.rsp", kShake256Rate, kShakeDomain, 32},
      {"SHAKE/SHAKE256LongMsg.rsp", kShake256Rate, kShakeDomain, 32},
      {"SHAKE/SHAKE256VariableOut.rsp", kShake256Rate, kShakeDomain, 0},
  };
  // Both permutations: with BMI1 and BMI2 and the portable one.
  for (uint32_t off : {0u, uint32_t(kCpuBmi2)}) {
    CpuSetFeatureOverride(off);
    for (const auto& k : kinds) {
      auto recs = ctest::ReadVectorFile(ctest::VectorDir() + "/hashes/" + k.file);
      int checked = 0;
      for (const auto& r : recs) {
        if (!r.Has("Msg")) continue;
        Bytes msg = Unhex(r.Get("Msg"));
        // Len is in bits and overrides the written message, so an empty message given as 00
        // becomes zero bytes. Records without Len use Msg as it stands.
        if (r.Has("Len")) msg.resize(size_t(std::stoi(r.Get("Len")) / 8));
        std::string want = r.Has("MD") ? r.Get("MD") : r.Get("Output");
        // The variable-output files carry the length in each record, also in bits.
        int outBytes = k.outBytes ? k.outBytes : std::stoi(r.Get("Outputlen")) / 8;
        // Two hex digits per byte. This catches a row whose outBytes does not fit its file before
        // any digest is compared.
        ASSERT_EQ(want.size(), size_t(2 * outBytes)) << k.file;
        EXPECT_EQ(Hex(Sponge(k, msg, outBytes)), want) << k.file << " " << Hex(msg).substr(0, 32);
        checked++;
      }
      EXPECT_GT(checked, 10) << k.file;
    }
  }
  CpuSetFeatureOverride(0);
}

TEST(ZKeccak, NamedFunctionsAndPaddingEdges) {
  uint8_t d32[32], d64[64], s[32];
  Sha3_256(nullptr, 0, d32);
  EXPECT_EQ(Hex(d32, 32), "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a");
  Sha3_512("", 0, d64);
  EXPECT_EQ(Hex(d64, 64),
            "a69f73cca23a9ac5c8b567dc185a756e97c982164fe25859e0d1dcc1475c80a615b2123af1f5f94c11e3"
            "e9402c3ac558f500199d95b6d3e301758586281dcd26");
  Shake128("", 0, s, 32);
  EXPECT_EQ(Hex(s, 32), "7f9c2ba4e88f827d616045507605853ed73b8093f6efbc88eb1a6eacfa66ef26");
  Shake256("", 0, s, 32);
  EXPECT_EQ(Hex(s, 32), "46b9dd2b0ba88d13233b3feb743eeb243fcd52ea62b81b82b50c27646ed5762f");
  // A negative length is the empty message.
  Sha3_256("abc", -3, d32);
  EXPECT_EQ(Hex(d32, 32), "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a");

  // 840 SHAKE128 bytes are five whole squeezed blocks; the first 168 equal
  // a 168-byte request.
  Bytes msg = ctest::SeededBytes(1, 50), big(840), small(168);
  Shake128(msg.data(), 50, big.data(), 840);
  Shake128(msg.data(), 50, small.data(), 168);
  EXPECT_EQ(Bytes(big.begin(), big.begin() + 168), small);

  // Null or empty output writes nothing; null input with a length zeroes.
  Bytes out(8, 0xEE);
  Shake256(msg.data(), 50, out.data(), 0);
  Shake256(msg.data(), 50, nullptr, 8);
  // A rate of 0 could never absorb anything, and 169 is one more than the SHAKE128 rate and not a
  // whole number of 8-byte lanes. Both are refused without touching the output.
  KeccakSponge(0, kShakeDomain, msg.data(), 50, out.data(), 8);
  KeccakSponge(169, kShakeDomain, msg.data(), 50, out.data(), 8);
  EXPECT_EQ(out, Bytes(8, 0xEE));
  // Unlike the refused calls above, this one must clear the output.
  Shake256(nullptr, 5, out.data(), 8);
  EXPECT_EQ(out, Bytes(8, 0));
}

// Random lengths around the rates (135/136/137, 167/168/169, 71/72/73) and
// long outputs against Python's hashlib.
TEST(ZKeccak, MatchesPythonHashlib) {
  std::ostringstream py;
  py << "import hashlib\n";
  std::vector<std::string> ours;
  const int lengths[] = {0, 1, 71, 72, 73, 135, 136, 137, 167, 168, 169, 335, 336, 337, 1000, 4099};
  for (int len : lengths) {
    Bytes m = ctest::SeededBytes(uint32_t(len + 7), size_t(len));
    uint8_t a[32], b[64];
    // Both lengths need three squeezed blocks and end inside the third: 500 lies between 2 * 168
    // and 3 * 168, and 300 between 2 * 136 and 3 * 136.
    Bytes c(500), d(300);
    Sha3_256(m.data(), len, a);
    Sha3_512(m.data(), len, b);
    Shake128(m.data(), len, c.data(), 500);
    Shake256(m.data(), len, d.data(), 300);
    // The fields and their separating spaces must match the arguments of the Python print below,
    // since whole lines are compared.
    ours.push_back(Hex(a, 32) + " " + Hex(b, 64) + " " + Hex(c) + " " + Hex(d));
    py << "m = bytes.fromhex('" << Hex(m) << "')\n"
       << "print(hashlib.sha3_256(m).hexdigest(), hashlib.sha3_512(m).hexdigest(), "
          "hashlib.shake_128(m).hexdigest(500), hashlib.shake_256(m).hexdigest(300))\n";
  }
  ctest::ExpectPythonLines(py.str(), ours);
}
