/*
 * Checks the CRC-16, CRC-32, CRC-32C and Adler-32 functions against catalogue values, RFC
 * patterns, a slow Adler reference and Python modules. The functions take the running value as an
 * argument, so a buffer can be cut and the first result passed into the second call. CRC-32C also
 * depends on a mode held outside its calls, which selects the table or the instruction path. Tests
 * that force a mode set it back to undecided at the end, so that later ones don't inherit it.
 * Random inputs use fixed seeds, which makes a failure repeatable.
 */
#include "ZClasses/Core/ZChecksum.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <sstream>
#include <vector>

#include "support/ZPythonOracle.h"

using namespace zulvar;
using Bytes = std::vector<uint8_t>;

namespace {

// The C++ standard fixes the output sequence of mt19937, so a seed gives the same bytes with every
// library. Each byte is the low 8 bits of one draw.
Bytes SeededBytes(uint32_t seed, size_t n) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = uint8_t(rng());
  return b;
}

const char kDigits[] = "123456789";

// Guards the instruction path: executing the SSE4.2 CRC instruction on a processor without it
// raises an illegal-instruction fault.
bool HaveSse42() { return __builtin_cpu_supports("sse4.2"); }

// Runs body once on the table path and, when the processor has it, once on
// the instruction path; the mode is left undecided afterwards.
template <typename F>
void ForEachCrc32cMode(F body) {
  Crc32cSetModeForTest(kCrc32cModeTables);
  body("tables");
  if (HaveSse42()) {
    Crc32cSetModeForTest(kCrc32cModeInstruction);
    body("instruction");
  }
  Crc32cSetModeForTest(kCrc32cModeUndecided);
}

// Reference version that reduces both sums after every byte, so they can't overflow. The low half
// of the running value is the byte sum and the high half is the sum of those sums.
uint32_t AdlerSlow(const uint8_t* p, size_t n, uint32_t running) {
  uint32_t a = running & 0xFFFF, b = running >> 16;
  for (size_t i = 0; i < n; i++) {
    a = (a + p[i]) % 65521;
    b = (b + a) % 65521;
  }
  return b << 16 | a;
}

}  // namespace

TEST(ZChecksum, CatalogueCheckValues) {
  EXPECT_EQ(Crc16Xmodem(kDigits, 9), 0x31C3);
  EXPECT_EQ(Crc16(0, 0x1021, kDigits, 9), 0x31C3);
  // The same polynomial as above, but a start value of 0xFFFF in place of 0, which alone changes
  // the result.
  EXPECT_EQ(Crc16(0xFFFF, 0x1021, kDigits, 9), 0x29B1);  // CRC-16/IBM-3740
  EXPECT_EQ(Crc32(kDigits, 9, 0), 0xCBF43926u);
  EXPECT_EQ(Crc32Update(kDigits, 9, 0), 0xCBF43926u);
  // Adler-32 starts from 1, not 0. The nine digit codes add up to 477, so the low half is 478, or
  // 0x01DE.
  EXPECT_EQ(Adler32(kDigits, 9, 1), 0x091E01DEu);
  ForEachCrc32cMode([](const char* mode) {
    SCOPED_TRACE(mode);
    EXPECT_EQ(Crc32c(kDigits, 9, 0), 0xE3069283u);
    EXPECT_EQ(Crc32cUpdate(kDigits, 9, 0), 0xE3069283u);
  });
}

TEST(ZChecksum, BadArgumentsReturnRunningValue) {
  // With null data or a length of zero or less, the running value comes back unchanged, so a bad
  // piece doesn't disturb a chain of calls.
  EXPECT_EQ(Crc16(0x1234, 0x1021, nullptr, 5), 0x1234);
  EXPECT_EQ(Crc16(0x1234, 0x1021, kDigits, -1), 0x1234);
  EXPECT_EQ(Crc32(nullptr, 5, 0xDEADBEEF), 0xDEADBEEFu);
  EXPECT_EQ(Crc32(kDigits, -3, 77), 77u);
  EXPECT_EQ(Crc32c(nullptr, 5, 0xDEADBEEF), 0xDEADBEEFu);
  EXPECT_EQ(Crc32c(kDigits, 0, 5), 5u);
  EXPECT_EQ(Crc32c(kDigits, -8, 9), 9u);
  EXPECT_EQ(Adler32(kDigits, 0, 1), 1u);
  EXPECT_EQ(Adler32(nullptr, 4, 1), 1u);
  EXPECT_EQ(Adler32(kDigits, -1, 1), 1u);
}

// RFC 3720 appendix B.4 iSCSI test patterns.
TEST(ZChecksum, Crc32cRfc3720Patterns) {
  uint8_t zeros[32] = {}, ones[32], inc[32], dec[32];
  memset(ones, 0xFF, 32);
  for (int i = 0; i < 32; i++) inc[i] = uint8_t(i), dec[i] = uint8_t(31 - i);
  // iSCSI Read (10) command PDU.
  Bytes scsi = ztest::BytesOfHex(
      "01c00000000000000000000000000000"
      "14000000000004000000001400000018"
      "28000000000000000200000000000000");
  ForEachCrc32cMode([&](const char* mode) {
    SCOPED_TRACE(mode);
    // The RFC lists the CRC bytes as transmitted, least significant first.
    EXPECT_EQ(Crc32c(zeros, 32, 0), 0x8A9136AAu);
    EXPECT_EQ(Crc32c(ones, 32, 0), 0x62A8AB43u);
    EXPECT_EQ(Crc32c(inc, 32, 0), 0x46DD794Eu);
    EXPECT_EQ(Crc32c(dec, 32, 0), 0x113FDB5Cu);
    EXPECT_EQ(Crc32c(scsi.data(), 48, 0), 0xD9963A56u);
  });
}

TEST(ZChecksum, ChainingEqualsWholeForEverySplit) {
  Bytes d = SeededBytes(7, 67);
  uint32_t whole32 = Crc32(d.data(), int(d.size()), 0);
  uint32_t wholeAd = Adler32(d.data(), int(d.size()), 1);
  // The cut runs from 0 to the full size inclusive, so an empty first part and an empty second
  // part are both covered.
  for (size_t cut = 0; cut <= d.size(); cut++) {
    uint32_t a = Crc32(d.data(), int(cut), 0);
    EXPECT_EQ(Crc32(d.data() + cut, int(d.size() - cut), a), whole32) << cut;
    uint32_t ad = Adler32(d.data(), int(cut), 1);
    EXPECT_EQ(Adler32(d.data() + cut, int(d.size() - cut), ad), wholeAd) << cut;
  }
  ForEachCrc32cMode([&](const char* mode) {
    SCOPED_TRACE(mode);
    uint32_t whole = Crc32c(d.data(), int(d.size()), 0);
    for (size_t cut = 0; cut <= d.size(); cut++) {
      uint32_t a = Crc32c(d.data(), int(cut), 0);
      EXPECT_EQ(Crc32c(d.data() + cut, int(d.size() - cut), a), whole) << cut;
    }
  });
}

TEST(ZChecksum, Crc32cPathsAgreeOnEveryLengthAndAlignment) {
  if (!HaveSse42()) GTEST_SKIP() << "no SSE4.2 on this processor";
  // The 8 spare bytes keep the reads in bounds: the largest offset, 7, plus the largest length,
  // 64, ends at 71 of 72.
  Bytes d = SeededBytes(11, 64 + 8);
  for (int off = 0; off < 8; off++) {
    for (int len = 0; len <= 64; len++) {
      Crc32cSetModeForTest(kCrc32cModeTables);
      uint32_t t = Crc32c(d.data() + off, len, 0x12345678);
      Crc32cSetModeForTest(kCrc32cModeInstruction);
      uint32_t h = Crc32c(d.data() + off, len, 0x12345678);
      ASSERT_EQ(t, h) << "offset " << off << " length " << len;
    }
  }
  Crc32cSetModeForTest(kCrc32cModeUndecided);
}

TEST(ZChecksum, Crc32cDecidesModeOnFirstUse) {
  Crc32cSetModeForTest(kCrc32cModeUndecided);
  Crc32c(kDigits, 0, 0);  // no data: nothing decided yet
  EXPECT_EQ(Crc32cMode(), kCrc32cModeUndecided);
  Crc32c(kDigits, 9, 0);
  EXPECT_EQ(Crc32cMode(), HaveSse42() ? kCrc32cModeInstruction : kCrc32cModeTables);
}

TEST(ZChecksum, AdlerRunBoundariesMatchPerByteReduction) {
  // 5552 is the well-known longest run for which Adler sums fit 32 bits without reduction. The
  // sizes sit on and beside that limit, at two full runs, and around 16.
  for (size_t n : {5551u, 5552u, 5553u, 11104u, 15u, 16u, 17u, 1u}) {
    Bytes d = SeededBytes(uint32_t(n), n);
    EXPECT_EQ(Adler32(d.data(), int(n), 1), AdlerSlow(d.data(), n, 1)) << n;
    Bytes ff(n, 0xFF);
    // Both halves start at 65520, the largest reduced value, and every byte is 0xFF, so the sums
    // grow as fast as they can.
    EXPECT_EQ(Adler32(ff.data(), int(n), 0xFFF0FFF0), AdlerSlow(ff.data(), n, 0xFFF0FFF0)) << n;
  }
  Bytes ff(100000, 0xFF);
  EXPECT_EQ(Adler32(ff.data(), 100000, 1), AdlerSlow(ff.data(), 100000, 1));
}

// Seeded random inputs against zlib and the crc32c module.
TEST(ZChecksum, MatchesPythonOracles) {
  std::ostringstream script;
  // An empty input prints as "-", because the stream reader below skips white space and would
  // otherwise take the first checksum for the hex field.
  script << "import zlib, crc32c, random\n"
            "r = random.Random(1234)\n"
            "for n in [0,1,3,7,8,9,15,16,31,64,100,1000,5552,5553,70000]:\n"
            "    d = bytes(r.getrandbits(8) for _ in range(n))\n"
            "    print(d.hex() or '-', zlib.crc32(d), crc32c.crc32c(d), zlib.adler32(d))\n";
  std::vector<std::string> rows;
  ASSERT_TRUE(ztest::RunPythonOracle(script.str(), {}, &rows)) << (rows.empty() ? "" : rows[0]);
  std::string text;
  for (const std::string& r : rows) text += r + "\n";
  std::istringstream out(text);
  int lines = 0;
  std::string hex;
  uint32_t c32, c32c, ad;
  while (out >> hex) {
    if (hex == "-") hex.clear();
    ASSERT_TRUE(out >> c32 >> c32c >> ad) << hex;
    Bytes d = ztest::BytesOfHex(hex);
    EXPECT_EQ(Crc32(d.data(), int(d.size()), 0), c32);
    ForEachCrc32cMode([&](const char*) { EXPECT_EQ(Crc32c(d.data(), int(d.size()), 0), c32c); });
    EXPECT_EQ(Adler32(d.data(), int(d.size()), 1), ad);
    lines++;
  }
  // One row for each length in the script. Without this check, a script that printed nothing would
  // pass.
  EXPECT_EQ(lines, 15);
}
