/*
 * Tests ChaCha20, Poly1305 and the AEAD built from them, first separately and then combined. Most
 * checks run inside ForEachVectorPath, which repeats a body with different processor features
 * withheld, so each implementation must give the same bytes. Expected values come from RFC
 * examples, vector files, Wycheproof and Python's cryptography package. Output buffers are often
 * filled with 0xEE beforehand, so that a zeroed result can be told from one that was not written.
 */
#include "ZClasses/Crypto/ZChaCha20Poly1305.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <sstream>

#include "CryptoTestUtil.h"
#include "ZClasses/Crypto/ZChaCha20.h"
#include "ZClasses/Crypto/ZPoly1305.h"

using namespace zulvar;
using ctest::Bytes;
using ctest::Hex;
using ctest::Unhex;

namespace {

// The ways ChaCha20 and Poly1305 run: the 16-block and 8-lane AVX-512
// paths (where the processor has them; Poly1305 with and without IFMA), the 8-block and 4-way AVX2 paths,
// the 4-block AVX path, the one-block paths.
template <typename F>
void ForEachVectorPath(F body) {
  // Each mask names the features to withhold, and the label says what is then the best path left.
  // From the third entry on a mask contains the one before it, because withholding AVX2 alone
  // would still leave the AVX-512 path to be chosen.
  ctest::ForEachFeatureMask({{0, "avx512 ifma"},
                             {kCpuAvx512Ifma, "avx512"},
                             {kCpuAvx512F, "avx2"},
                             {kCpuAvx2 | kCpuAvx512F, "avx"},
                             {kCpuAvx | kCpuAvx2 | kCpuAvx512F, "one-block"}},
                            body);
}

// Lengths sit on and beside 1, 4 and 8 blocks of 64 bytes. 1000 is 15 blocks and 40 bytes, so it
// ends in a partial sixteenth block; 16384 is 256 whole blocks.
const int kLengths[] = {1, 63, 64, 65, 255, 256, 257, 511, 512, 513, 1000, 16384};

// The 0xEE fill matters to the callers that expect zeros: a call that wrote nothing would not look
// like one that zeroed its output.
Bytes Xor(const Bytes& key, const Bytes& nonce, uint32_t counter, const Bytes& in) {
  Bytes out(in.size(), 0xEE);
  ChaCha20Xor(key.data(), nonce.data(), counter, in.data(), int(in.size()), out.data());
  return out;
}

// Takes a fresh state for each message, since Finish wipes the one it is given.
Bytes Tag(const Bytes& key, const Bytes& msg) {
  ZPoly1305 st;
  Poly1305Init(&st, key.data());
  Poly1305Update(&st, msg.data(), int(msg.size()));
  Bytes tag(16);
  Poly1305Finish(&st, tag.data());
  return tag;
}

// True for an empty vector too, so for a zero-length text OpenFails rests on the returned flag
// alone.
bool AllZero(const Bytes& b) {
  return std::all_of(b.begin(), b.end(), [](uint8_t x) { return x == 0; });
}

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

}  // namespace

// RFC 8439 sections 2.3.2 (block function), 2.4.2 (encryption), 2.5.2
// (Poly1305) and 2.6.2 (one-time key generation).
TEST(ZChaCha20, RfcSectionTwoExamples) {
  Bytes key(32);
  for (int i = 0; i < 32; i++) key[i] = uint8_t(i);
  uint8_t block[64];
  ChaCha20Block(key.data(), Unhex("000000090000004a00000000").data(), 1, block);
  EXPECT_EQ(Hex(block, 64),
            "10f1e7e4d13b5915500fdd1fa32071c4c7d1f4c733c068030422aa9ac3d46c4ed2826446079faa0914c2"
            "d705d98b02a2b5129cd1de164eb9cbd083e8a2503c4e");

  // 114 bytes: one whole block under counter 1 and 50 bytes under counter 2, so both a full and a
  // partial block are covered.
  Bytes sunscreen = Text(
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
      "future, sunscreen would be it.");
  ForEachVectorPath([&](const char* path) {
    EXPECT_EQ(Hex(Xor(key, Unhex("000000000000004a00000000"), 1, sunscreen)),
              "6e2e359a2568f98041ba0728dd0d6981e97e7aec1d4360c20a27afccfd9fae0bf91b65c5524733ab8f"
              "593dabcd62b3571639d624e65152ab8f530c359f0861d807ca0dbf500d6a6156a38e088a22b65e52bc"
              "514d16ccf806818ce91ab77937365af90bbf74a35be6b40b8eedf2785e42874d")
        << path;
    EXPECT_EQ(Hex(Tag(Unhex("85d6be7857556d337f4452fe42d506a80103808afb0db2fd4abff6af4149f51b"),
                      Text("Cryptographic Forum Research Group"))),
              "a8061dc1305136c6c22b8baf0c0127a9")
        << path;
  });

  Bytes otkKey(32);
  for (int i = 0; i < 32; i++) otkKey[i] = uint8_t(0x80 + i);
  ChaCha20Block(otkKey.data(), Unhex("000000000001020304050607").data(), 0, block);
  // The one-time Poly1305 key is the first 32 bytes of block 0; the other 32 are discarded.
  EXPECT_EQ(Hex(block, 32), "8ad5a08b905f81cc815040274ab29471a833b637e3fd0da508dbb8e2fdd1a646");
}

// Appendix A.2 (encryption) and A.3 (Poly1305) as shipped with
// python3-cryptography-vectors, on every path.
TEST(ZChaCha20, RfcAppendixVectorsOnEveryPath) {
  auto enc = ctest::ReadVectorFile(ctest::VectorDir() + "/ciphers/ChaCha20/rfc7539.txt");
  auto mac = ctest::ReadVectorFile(ctest::VectorDir() + "/poly1305/rfc7539.txt");
  // Floors on the record counts keep the loops below from passing on empty or truncated files.
  ASSERT_GE(enc.size(), 3u);
  ASSERT_GE(mac.size(), 11u);
  ForEachVectorPath([&](const char* path) {
    for (const auto& r : enc) {
      uint32_t counter = uint32_t(std::stoul(r.Get("INITIAL_BLOCK_COUNTER")));
      // The expected value is decoded and encoded again so that the letter case used in the file
      // cannot cause a mismatch.
      EXPECT_EQ(Hex(Xor(Unhex(r.Get("KEY")), Unhex(r.Get("NONCE")), counter,
                        Unhex(r.Get("PLAINTEXT")))),
                ctest::Hex(Unhex(r.Get("CIPHERTEXT"))))
          << path << " COUNT " << r.Get("COUNT");
    }
    for (const auto& r : mac)
      EXPECT_EQ(Hex(Tag(Unhex(r.Get("KEY")), Unhex(r.Get("MSG")))), Hex(Unhex(r.Get("TAG"))))
          << path << " COUNT " << r.Get("COUNT");
  });
}

// Every path gives the same keystream and tags at the lengths around the
// block and vector thresholds, and matches Python's cryptography.
TEST(ZChaCha20, PathsAgreeWithEachOtherAndPython) {
  Bytes key = ctest::SeededBytes(1, 32), nonce = ctest::SeededBytes(2, 12);
  std::ostringstream py;
  // Python's ChaCha20 takes a 16-byte nonce: the counter as 4 little-endian bytes followed by the
  // 12-byte nonce, which ks puts together.
  py << "from cryptography.hazmat.primitives.ciphers import Cipher, algorithms\n"
        "from cryptography.hazmat.primitives.poly1305 import Poly1305\n"
        "k = bytes.fromhex('" << Hex(key) << "'); n = bytes.fromhex('" << Hex(nonce) << "')\n"
        "def ks(c, m):\n"
        "  e = Cipher(algorithms.ChaCha20(k, c.to_bytes(4, 'little') + n), None).encryptor()\n"
        "  return e.update(m).hex()\n";
  std::vector<std::string> ours;
  // The last start value leaves exactly 256 blocks before the counter runs out.
  const uint32_t counters[] = {0, 7, 0xFFFFFF00u};
  for (int len : kLengths) {
    Bytes msg = ctest::SeededBytes(uint32_t(len), size_t(len));
    for (uint32_t c : counters) {
      // Skips combinations that would pass the last counter, for which zeros are expected instead
      // of keystream. The longest case just fits: 16384 bytes are 256 blocks, and 0xFFFFFF00 + 256
      // equals 2^32, which is not greater.
      if ((uint64_t(len) + 63) / 64 + c > (uint64_t(1) << 32)) continue;
      // The first path to run sets the reference for the others. Empty can stand for "not set yet"
      // because no length in the table is 0.
      std::string first;
      ForEachVectorPath([&](const char* path) {
        std::string h = Hex(Xor(key, nonce, c, msg));
        if (first.empty()) first = h;
        EXPECT_EQ(h, first) << path << " length " << len << " counter " << c;
      });
      // Each push here is paired with one print in the script; the lines are compared by position,
      // so the two must stay in step.
      ours.push_back(first);
      py << "print(ks(" << c << ", bytes.fromhex('" << Hex(msg) << "')))\n";
    }
    std::string firstTag;
    ForEachVectorPath([&](const char* path) {
      std::string t = Hex(Tag(key, msg));
      if (firstTag.empty()) firstTag = t;
      EXPECT_EQ(t, firstTag) << path << " length " << len;
    });
    ours.push_back(firstTag);
    py << "print(Poly1305.generate_tag(k, bytes.fromhex('" << Hex(msg) << "')).hex())\n";
  }
  ctest::ExpectPythonLines(py.str(), ours);
}

// The block counter never wraps: the last usable block is 0xFFFFFFFF.
TEST(ZChaCha20, CounterOverflowZeroesTheOutput) {
  Bytes key = ctest::SeededBytes(3, 32), nonce = ctest::SeededBytes(4, 12);
  ForEachVectorPath([&](const char* path) {
    // XOR with zeros exposes the raw keystream, which must equal the block function's output for
    // the same counter.
    Bytes one = Xor(key, nonce, 0xFFFFFFFFu, Bytes(64, 0));
    uint8_t block[64];
    ChaCha20Block(key.data(), nonce.data(), 0xFFFFFFFFu, block);
    EXPECT_EQ(Hex(one), Hex(block, 64)) << path;
    // Byte 65 would need a second block after 0xFFFFFFFF. In the same way 0xFFFFFFF0 leaves 16
    // blocks, so 17 are refused as a whole, with no partial output, and 16 go through.
    EXPECT_TRUE(AllZero(Xor(key, nonce, 0xFFFFFFFFu, Bytes(65, 0x55)))) << path;
    EXPECT_TRUE(AllZero(Xor(key, nonce, 0xFFFFFFF0u, Bytes(17 * 64, 0x55)))) << path;
    EXPECT_FALSE(AllZero(Xor(key, nonce, 0xFFFFFFF0u, Bytes(16 * 64, 0x55)))) << path;
  });
}

TEST(ZChaCha20, BadArgumentsWriteNothingOrZeros) {
  Bytes key(32, 1), nonce(12, 2), in(100, 3);
  Bytes out(100, 0xEE);
  ChaCha20Xor(nullptr, nonce.data(), 0, in.data(), 100, out.data());
  ChaCha20Xor(key.data(), nonce.data(), 0, in.data(), 0, out.data());
  ChaCha20Xor(key.data(), nonce.data(), 0, in.data(), -5, out.data());
  ChaCha20Xor(key.data(), nonce.data(), 0, nullptr, 100, out.data());
  // None of the four calls may touch the output, even though its pointer is valid; the block
  // function below differs and zeroes its output when the nonce is null.
  EXPECT_EQ(out, Bytes(100, 0xEE));
  uint8_t block[64];
  std::memset(block, 0xEE, 64);
  ChaCha20Block(key.data(), nullptr, 0, block);
  EXPECT_TRUE(AllZero(Bytes(block, block + 64)));
  ChaCha20Block(key.data(), nonce.data(), 0, nullptr);  // no crash
}

TEST(ZPoly1305, PiecewiseUpdatesMatchOneShotOnEveryPath) {
  Bytes key = ctest::SeededBytes(5, 32), msg = ctest::SeededBytes(6, 2000);
  Bytes whole = Tag(key, msg);
  ForEachVectorPath([&](const char* path) {
    // Sizes just off 16 move the block boundary through the pieces, and 300 is 18 blocks and 12
    // bytes, so long runs also start with bytes left over from the previous piece.
    for (int piece : {1, 15, 16, 17, 300}) {
      ZPoly1305 st;
      Poly1305Init(&st, key.data());
      for (size_t at = 0; at < msg.size(); at += size_t(piece))
        Poly1305Update(&st, msg.data() + at, int(std::min(size_t(piece), msg.size() - at)));
      Bytes tag(16);
      Poly1305Finish(&st, tag.data());
      EXPECT_EQ(Hex(tag), Hex(whole)) << path << " pieces of " << piece;
      // Finish wipes the whole state.
      EXPECT_TRUE(AllZero(Bytes(reinterpret_cast<uint8_t*>(&st),
                                reinterpret_cast<uint8_t*>(&st) + sizeof st)));
    }
  });
}

// Accumulators at and just above 2^130 - 5 are reduced by the final masked
// subtraction (cases from RFC 8439 appendix A.3 and the NaCl tests: r = 1 so
// that h is the message itself plus the 2^128 bits).
TEST(ZPoly1305, FinalReductionAroundThePrime) {
  // In the first case r = 2 and the block is 2^128 - 1 plus the 2^128 bit, so h = 2(2^129 - 1) =
  // 2^130 - 2, which reduces to 3. In the third, r = 1 and the blocks sum to 5 * 2^128; less the
  // prime that is 2^128 + 5, whose low 128 bits are 5. The fourth sums to the prime plus 2^128 and
  // gives 0. The last reaches 2^130 - 6, one below the prime, and must not be reduced.
  struct Case {
    // The first 16 bytes are r and the last 16 are s, both little-endian; clamping leaves r = 1
    // and r = 2 unchanged.
    const char* key;
    const char* msg;
    const char* tag;
  } cases[] = {
      {"0200000000000000000000000000000000000000000000000000000000000000",
       "ffffffffffffffffffffffffffffffff", "03000000000000000000000000000000"},
      {"02000000000000000000000000000000ffffffffffffffffffffffffffffffff",
       "02000000000000000000000000000000", "03000000000000000000000000000000"},
      {"0100000000000000000000000000000000000000000000000000000000000000",
       "fffffffffffffffffffffffffffffffff0ffffffffffffffffffffffffffffff110000000000000000000000"
       "00000000",
       "05000000000000000000000000000000"},
      {"0100000000000000000000000000000000000000000000000000000000000000",
       "fffffffffffffffffffffffffffffffffbfefefefefefefefefefefefefefefe0101010101010101010101"
       "0101010101",
       "00000000000000000000000000000000"},
      {"0200000000000000000000000000000000000000000000000000000000000000",
       "fdffffffffffffffffffffffffffffff", "faffffffffffffffffffffffffffffff"},
  };
  ForEachVectorPath([&](const char* path) {
    for (const auto& c : cases) EXPECT_EQ(Hex(Tag(Unhex(c.key), Unhex(c.msg))), c.tag) << path;
  });
}

TEST(ZPoly1305, NullArgumentsAndTagEqual) {
  uint8_t tag[16];
  std::memset(tag, 0xEE, 16);
  Poly1305Finish(nullptr, tag);
  EXPECT_TRUE(AllZero(Bytes(tag, tag + 16)));
  ZPoly1305 st;
  std::memset(&st, 0xEE, sizeof st);
  Poly1305Init(&st, nullptr);
  EXPECT_TRUE(AllZero(Bytes(reinterpret_cast<uint8_t*>(&st),
                            reinterpret_cast<uint8_t*>(&st) + sizeof st)));
  // These three calls have no result to compare; returning without a crash is the check.
  Poly1305Init(nullptr, tag);
  Poly1305Update(nullptr, tag, 16);
  Poly1305Finish(&st, nullptr);
  EXPECT_FALSE(Poly1305TagEqual(nullptr, tag, 16));
  // Zero length counts as unequal even for the same pointer, so an empty comparison cannot pass
  // for a matching tag.
  EXPECT_FALSE(Poly1305TagEqual(tag, tag, 0));
  EXPECT_TRUE(Poly1305TagEqual(tag, tag, 16));
}

namespace {

// Cases are filled by position, so the field order must match the initialiser lists in the tests
// below.
struct AeadCase {
  Bytes key, nonce, aad, pt, ct, tag;
};

// Open is given the published ciphertext and tag, not the ones just sealed, so an error common to
// both directions cannot cancel out.
void CheckSealOpen(const AeadCase& c, const std::string& where) {
  Bytes ct(c.pt.size(), 0xEE), tag(16);
  ChaCha20Poly1305Seal(c.key.data(), c.nonce.data(), c.aad.data(), int(c.aad.size()),
                       c.pt.data(), int(c.pt.size()), ct.data(), tag.data());
  EXPECT_EQ(Hex(ct), Hex(c.ct)) << where;
  EXPECT_EQ(Hex(tag), Hex(c.tag)) << where;
  Bytes pt(c.ct.size(), 0xEE);
  EXPECT_TRUE(ChaCha20Poly1305Open(c.key.data(), c.nonce.data(), c.aad.data(),
                                   int(c.aad.size()), c.ct.data(), int(c.ct.size()),
                                   c.tag.data(), pt.data()))
      << where;
  EXPECT_EQ(Hex(pt), Hex(c.pt)) << where;
}

// Demands both a refusal and a cleared output: a false return that left 0xEE or plaintext behind
// does not count.
bool OpenFails(const AeadCase& c) {
  Bytes pt(c.ct.size(), 0xEE);
  bool ok = ChaCha20Poly1305Open(c.key.data(), c.nonce.data(), c.aad.data(), int(c.aad.size()),
                                 c.ct.data(), int(c.ct.size()), c.tag.data(), pt.data());
  return !ok && AllZero(pt);
}

// Turns "abc" in quotes into the bytes 61 62 63 and decodes anything else as hex. The size check
// keeps a lone quote character away from substr.
Bytes QuotedOrHex(const std::string& v) {
  if (v.size() >= 2 && v.front() == '"') return Text(v.substr(1, v.size() - 2));
  return Unhex(v);
}

}  // namespace

// RFC 8439 section 2.8.2 and the BoringSSL and OpenSSL sets shipped with
// python3-cryptography-vectors (the first is the RFC example).
TEST(ZChaCha20Poly1305, PublishedVectorsOnEveryPath) {
  std::vector<AeadCase> good, bad;
  for (const auto& r :
       ctest::ReadVectorFile(ctest::VectorDir() + "/ciphers/ChaCha20Poly1305/boringssl.txt"))
    good.push_back({Unhex(r.Get("KEY")), Unhex(r.Get("NONCE")), QuotedOrHex(r.Get("AD")),
                    QuotedOrHex(r.Get("IN")), QuotedOrHex(r.Get("CT")), Unhex(r.Get("TAG"))});
  for (const auto& r :
       ctest::ReadVectorFile(ctest::VectorDir() + "/ciphers/ChaCha20Poly1305/openssl.txt")) {
    // A record with a Result entry goes to the cases that must be refused, the others to those
    // that must open.
    AeadCase c{Unhex(r.Get("Key")), Unhex(r.Get("IV")), Unhex(r.Get("AAD")),
               Unhex(r.Get("Plaintext")), Unhex(r.Get("Ciphertext")), Unhex(r.Get("Tag"))};
    if (c.nonce.size() != 12) continue;
    (r.Has("Result") ? bad : good).push_back(c);
  }
  ASSERT_GE(good.size(), 60u);
  ASSERT_EQ(Hex(good[0].tag), "1ae10b594f09e26a7e902ecbd0600691");
  ForEachVectorPath([&](const char* path) {
    for (size_t i = 0; i < good.size(); i++)
      CheckSealOpen(good[i], std::string(path) + " case " + std::to_string(i));
    for (const auto& c : bad) EXPECT_TRUE(OpenFails(c)) << path;
  });
}

// Wycheproof: every valid case seals and opens to the published bytes, every
// invalid one is refused with a zeroed output; nonces other than 12 bytes
// cannot be expressed through the interface.
TEST(ZChaCha20Poly1305, Wycheproof) {
  auto rows = ctest::WycheproofRows(
      "chacha20_poly1305_test.json",
      {"t['tcId']", "t['result']", "t['key']", "t['iv']", "t['aad']", "t['msg']", "t['ct']",
       "t['tag']"});
  ASSERT_GT(rows.size(), 300u);
  int valid = 0, invalid = 0;
  ForEachVectorPath([&](const char* path) {
    for (const auto& r : rows) {
      AeadCase c{Unhex(r[2]), Unhex(r[3]), Unhex(r[4]), Unhex(r[5]), Unhex(r[6]), Unhex(r[7])};
      std::string where = std::string(path) + " tcId " + r[0];
      // Whatever is not "valid" is handled as invalid below, so a third kind of result has to stop
      // the test here.
      ASSERT_NE(r[1], "acceptable") << where;
      if (r[1] == "valid") {
        ASSERT_EQ(c.nonce.size(), 12u) << where;
        CheckSealOpen(c, where);
        valid++;
      } else {
        // Open takes key, nonce and tag as bare pointers, so buffers of other sizes cannot be
        // passed to it; such rows are only counted.
        if (c.nonce.size() == 12 && c.key.size() == 32 && c.tag.size() == 16) {
          EXPECT_TRUE(OpenFails(c)) << where;
        }
        invalid++;
      }
    }
  });
  EXPECT_GT(valid, 0);
  EXPECT_GT(invalid, 0);
}

TEST(ZChaCha20Poly1305, EdgeCasesOfLengthsAndTampering) {
  Bytes key = ctest::SeededBytes(7, 32), nonce = ctest::SeededBytes(8, 12);
  // Length 0: only the tag, over the additional data alone; open writes nothing.
  Bytes aad = ctest::SeededBytes(9, 17), tag(16), tag2(16);
  ChaCha20Poly1305Seal(key.data(), nonce.data(), aad.data(), 17, nullptr, 0, nullptr, tag.data());
  EXPECT_FALSE(AllZero(tag));
  EXPECT_TRUE(ChaCha20Poly1305Open(key.data(), nonce.data(), aad.data(), 17, nullptr, 0,
                                   tag.data(), nullptr));
  // No additional data with a null pointer.
  Bytes pt = ctest::SeededBytes(10, 40), ct(40), back(40);
  ChaCha20Poly1305Seal(key.data(), nonce.data(), nullptr, 0, pt.data(), 40, ct.data(), tag2.data());
  EXPECT_TRUE(ChaCha20Poly1305Open(key.data(), nonce.data(), nullptr, 0, ct.data(), 40,
                                   tag2.data(), back.data()));
  EXPECT_EQ(back, pt);

  // One flipped bit anywhere is refused with a zeroed output.
  AeadCase c{key, nonce, aad, pt, ct, Bytes(16)};
  // Sealed again because tag2 was made without additional data, while this case carries 17 bytes
  // of it.
  ChaCha20Poly1305Seal(key.data(), nonce.data(), aad.data(), 17, pt.data(), 40, c.ct.data(),
                       c.tag.data());
  // The untouched case must open first; otherwise the refusals below would prove nothing.
  ASSERT_FALSE(OpenFails(c));
  for (Bytes AeadCase::*field : {&AeadCase::aad, &AeadCase::ct, &AeadCase::nonce, &AeadCase::tag,
                                 &AeadCase::key}) {
    for (size_t bit : {size_t(0), size_t(7), size_t(8 * 11 + 3)}) {
      // Starts from a fresh copy, so that each attempt differs from the sealed case by a single
      // bit.
      AeadCase t = c;
      Bytes& b = t.*field;
      // Bit 91 is bit 3 of byte 11, which is the last byte of the nonce, the shortest field.
      b[bit / 8 % b.size()] ^= uint8_t(1 << (bit % 8));
      EXPECT_TRUE(OpenFails(t));
    }
  }

  // Bad arguments: seal leaves a zero tag, open refuses and zeroes out.
  std::memset(tag.data(), 0xEE, 16);
  ChaCha20Poly1305Seal(nullptr, nonce.data(), nullptr, 0, pt.data(), 40, ct.data(), tag.data());
  EXPECT_TRUE(AllZero(tag));
  std::memset(tag.data(), 0xEE, 16);
  ChaCha20Poly1305Seal(key.data(), nonce.data(), nullptr, 3, pt.data(), 40, ct.data(), tag.data());
  EXPECT_TRUE(AllZero(tag));
  ChaCha20Poly1305Seal(key.data(), nonce.data(), nullptr, 0, pt.data(), 40, ct.data(), nullptr);
  Bytes out(40, 0xEE);
  EXPECT_FALSE(ChaCha20Poly1305Open(key.data(), nonce.data(), nullptr, -1, c.ct.data(), 40,
                                    c.tag.data(), out.data()));
  EXPECT_TRUE(AllZero(out));
  out.assign(40, 0xEE);
  // With a negative text length there is no size to clear, so out must stay as it was; above, the
  // bad length was that of the additional data and all 40 bytes were zeroed.
  EXPECT_FALSE(ChaCha20Poly1305Open(key.data(), nonce.data(), aad.data(), 17, c.ct.data(), -40,
                                    c.tag.data(), out.data()));
  EXPECT_EQ(out, Bytes(40, 0xEE));
}

// Lengths of additional data and text around the 16-byte padding and the
// vector thresholds, against Python's cryptography, on every path.
TEST(ZChaCha20Poly1305, MatchesPythonAroundPaddingAndThresholds) {
  Bytes key = ctest::SeededBytes(11, 32), nonce = ctest::SeededBytes(12, 12);
  std::ostringstream py;
  py << "from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305\n"
        "a = ChaCha20Poly1305(bytes.fromhex('" << Hex(key) << "')); n = bytes.fromhex('"
     << Hex(nonce) << "')\n";
  std::vector<std::pair<Bytes, Bytes>> cases;
  // Padding fills up to 16 bytes: lengths 0 and 16 need none, 15 needs one zero byte and 17 needs
  // fifteen.
  for (int aadLen : {0, 15, 16, 17})
    for (int len : {0, 15, 16, 17, 255, 256, 257, 511, 512, 513, 1000, 16384}) {
      // The seed ranges for the two inputs do not meet, so additional data and text of the same
      // length come from different seeds.
      Bytes aad = ctest::SeededBytes(uint32_t(100 + aadLen), size_t(aadLen));
      Bytes pt = ctest::SeededBytes(uint32_t(200 + len), size_t(len));
      cases.push_back({aad, pt});
      py << "print(a.encrypt(n, bytes.fromhex('" << Hex(pt) << "'), bytes.fromhex('" << Hex(aad)
         << "')).hex())\n";
    }
  std::istringstream theirs(ctest::RunPython(py.str()));
  std::vector<std::string> expect;
  std::string line;
  while (std::getline(theirs, line)) expect.push_back(line);
  // Stops before the loop indexes expect by case number, should Python have printed fewer lines.
  ASSERT_EQ(expect.size(), cases.size());
  ForEachVectorPath([&](const char* path) {
    for (size_t i = 0; i < cases.size(); i++) {
      const Bytes& aad = cases[i].first;
      const Bytes& pt = cases[i].second;
      Bytes ct(pt.size()), tag(16);
      ChaCha20Poly1305Seal(key.data(), nonce.data(), aad.data(), int(aad.size()), pt.data(),
                           int(pt.size()), ct.data(), tag.data());
      // Python's encrypt returns the ciphertext with the tag appended, hence the two joined here.
      EXPECT_EQ(Hex(ct) + Hex(tag), expect[i]) << path << " case " << i;
    }
  });
}
