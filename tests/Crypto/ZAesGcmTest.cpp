/*
 * Tests AES-GCM sealing and opening, and the CTR and GHASH steps beneath them, against published
 * vectors, Python's cryptography package and the portable code. Most tests hand a body to a helper
 * that masks processor features, runs the body once per mask and then clears the mask, so each
 * implementation path must give the same bytes. The Seal and Open wrappers size the output
 * buffers, and Open fills its buffer with a nonzero pattern first so that clearing on a failed tag
 * can be seen.
 */
#include "ZClasses/Crypto/ZAesGcm.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

#include "CryptoTestUtil.h"
#include "ZClasses/Crypto/ZAes.h"
#include "ZClasses/Crypto/ZGhash.h"

using namespace zulvar;
using ctest::Bytes;
using ctest::Hex;
using ctest::Unhex;

namespace {

// Every combination of the AES-NI and PCLMULQDQ paths.
template <typename F>
void ForEachPathMix(F body) {
  // Without AVX, AES-NI and PCLMULQDQ run as two passes instead of one.
  const uint32_t disabled[5] = {0, kCpuAvx, kCpuPclmulqdq, kCpuAesNi, kCpuAllFeatures};
  // Matched to the masks above by index. A mask names what is switched off, so entry 2, which
  // masks PCLMULQDQ, leaves AES-NI with the portable GHASH.
  const char* names[5] = {"aesni+clmul", "aesni+clmul two passes", "aesni+portable-ghash",
                          "portable-aes+clmul", "portable"};
  for (int i = 0; i < 5; i++) {
    CpuSetFeatureOverride(disabled[i]);
    body(names[i]);
  }
  // Mask 0 switches nothing off. A failed ASSERT inside a body returns from that body only, so the
  // remaining paths still run and this line is still reached.
  CpuSetFeatureOverride(0);
}

void Seal(const Bytes& key, const Bytes& iv, const Bytes& aad, const Bytes& pt, Bytes* ct,
          uint8_t tag[16]) {
  ct->assign(pt.size(), 0);
  AesGcmSealWithKeyLength(key.data(), int(key.size()), iv.data(), aad.data(), int(aad.size()),
                          pt.data(), int(pt.size()), ct->data(), tag);
}

// The 0xEE fill matters for rejected input: if the buffer began as zeros, AllZero would pass even
// when the open had not touched it.
bool Open(const Bytes& key, const Bytes& iv, const Bytes& aad, const Bytes& ct,
          const uint8_t tag[16], Bytes* pt) {
  pt->assign(ct.size(), 0xEE);
  return AesGcmOpenWithKeyLength(key.data(), int(key.size()), iv.data(), aad.data(),
                                 int(aad.size()), ct.data(), int(ct.size()), tag, pt->data());
}

// True for an empty buffer, so a rejected message without ciphertext passes this check whatever
// the open did.
bool AllZero(const Bytes& b) {
  return std::all_of(b.begin(), b.end(), [](uint8_t x) { return x == 0; });
}

}  // namespace

// NIST GCM files, 96-bit IV and 128-bit tag records only, including the
// records marked FAIL, through every path combination.
TEST(ZAesGcm, NistVectorsOnEveryPath) {
  struct Rec {
    Bytes key, iv, pt, aad, ct, tag;
    bool fail;
  };
  std::vector<Rec> enc, dec;
  for (int bits : {128, 192, 256}) {
    for (const char* kind : {"gcmEncryptExtIV", "gcmDecrypt"}) {
      auto recs = ctest::ReadVectorFile(ctest::VectorDir() + "/ciphers/AES/GCM/" + kind +
                                        std::to_string(bits) + ".rsp");
      for (const auto& r : recs) {
        // The sizes count hex digits: 24 are the 12 bytes of a 96-bit IV and 32 the 16 bytes of a
        // full tag. An absent field reads as an empty string and is skipped as well.
        if (!r.Has("Key") || r.Get("IV").size() != 24 || r.Get("Tag").size() != 32) continue;
        // The order follows the members of Rec. A record without a PT line gets an empty
        // plaintext, which is not compared when the record is marked FAIL.
        Rec x{Unhex(r.Get("Key")), Unhex(r.Get("IV")), Unhex(r.Get("PT")), Unhex(r.Get("AAD")),
              Unhex(r.Get("CT")), Unhex(r.Get("Tag")), r.Has("FAIL")};
        (std::string(kind) == "gcmDecrypt" ? dec : enc).push_back(x);
      }
    }
  }
  // A vector file that cannot be read yields no records, and the loops below would then pass
  // without testing anything.
  ASSERT_GT(enc.size(), 500u);
  ASSERT_GT(dec.size(), 500u);
  ForEachPathMix([&](const char* path) {
    int fails = 0;
    for (const auto& r : enc) {
      Bytes ct;
      uint8_t tag[16];
      Seal(r.key, r.iv, r.aad, r.pt, &ct, tag);
      ASSERT_EQ(Hex(ct), Hex(r.ct)) << path;
      ASSERT_EQ(Hex(tag, 16), Hex(r.tag)) << path;
    }
    for (const auto& r : dec) {
      Bytes pt;
      bool ok = Open(r.key, r.iv, r.aad, r.ct, r.tag.data(), &pt);
      ASSERT_EQ(ok, !r.fail) << path << " key " << Hex(r.key);
      if (ok)
        ASSERT_EQ(Hex(pt), Hex(r.pt)) << path;
      else
        ASSERT_TRUE(AllZero(pt)) << path;
      fails += r.fail;
    }
    // The count starts anew on each path, so every path has to have rejected more than 50 records.
    EXPECT_GT(fails, 50);
  });
}

TEST(ZAesGcm, PublicEntriesRoundTripEveryLength) {
  Bytes key = ctest::SeededBytes(1, 32), iv = ctest::SeededBytes(2, 12);
  ForEachPathMix([&](const char* path) {
    // The lengths sit on and beside the 16-byte block and the 64-byte group of four blocks, with 0
    // for no data and 1000 for a long message with a partial last block.
    for (int n : {0, 1, 15, 16, 17, 63, 64, 65, 1000}) {
      for (int an : {0, 5, 13}) {
        Bytes pt = ctest::SeededBytes(uint32_t(n), size_t(n)), aad = ctest::SeededBytes(9, size_t(an));
        // One 32-byte key serves both sizes; the 128-bit entries use its first 16 bytes.
        for (int kl : {16, 32}) {
          Bytes ct(static_cast<size_t>(n)), back(static_cast<size_t>(n));
          uint8_t tag[16];
          if (kl == 16)
            Aes128GcmSeal(key.data(), iv.data(), aad.data(), an, pt.data(), n, ct.data(), tag);
          else
            Aes256GcmSeal(key.data(), iv.data(), aad.data(), an, pt.data(), n, ct.data(), tag);
          bool ok = kl == 16 ? Aes128GcmOpen(key.data(), iv.data(), aad.data(), an, ct.data(), n,
                                             tag, back.data())
                             : Aes256GcmOpen(key.data(), iv.data(), aad.data(), an, ct.data(), n,
                                             tag, back.data());
          ASSERT_TRUE(ok) << path << " n=" << n << " aad=" << an << " key=" << kl;
          ASSERT_EQ(back, pt);
          // In place: plaintext and ciphertext the same buffer.
          Bytes buf = pt;
          uint8_t tag2[16];
          // Runs the general entry on a single buffer and expects the bytes and tag that the
          // fixed-size entry wrote to a separate one, so this checks both overlap and agreement of
          // the two entries.
          AesGcmSealWithKeyLength(key.data(), kl, iv.data(), aad.data(), an, buf.data(), n,
                                  buf.data(), tag2);
          ASSERT_EQ(buf, ct);
          ASSERT_EQ(Hex(tag2, 16), Hex(tag, 16));
          ASSERT_TRUE(AesGcmOpenWithKeyLength(key.data(), kl, iv.data(), aad.data(), an,
                                              buf.data(), n, tag2, buf.data()));
          ASSERT_EQ(buf, pt);
        }
      }
    }
  });
}

// With no AAD and no data, GHASH covers only an all-zero length block and comes to zero. The tag
// is then just the encrypted first counter block.
TEST(ZAesGcm, EmptyInputTagIsEncryptedJ0) {
  Bytes key = ctest::SeededBytes(3, 16), iv = ctest::SeededBytes(4, 12);
  ForEachPathMix([&](const char* path) {
    uint8_t tag[16], ej0[16], j0[16];
    Aes128GcmSeal(key.data(), iv.data(), nullptr, 0, nullptr, 0, nullptr, tag);
    // For a 12-byte IV that block is the IV followed by the 32-bit big-endian number 1.
    memcpy(j0, iv.data(), 12);
    j0[12] = j0[13] = j0[14] = 0;
    j0[15] = 1;
    AesEncryptBlock(j0, ej0, key.data(), 16);
    EXPECT_EQ(Hex(tag, 16), Hex(ej0, 16)) << path;
    // Null pointers are accepted here because the lengths that go with them are 0.
    EXPECT_TRUE(Aes128GcmOpen(key.data(), iv.data(), nullptr, 0, nullptr, 0, tag, nullptr));
  });
}

TEST(ZAesGcm, TamperingFailsAndLeavesZeros) {
  Bytes key = ctest::SeededBytes(5, 32), iv = ctest::SeededBytes(6, 12);
  Bytes pt = ctest::SeededBytes(7, 100), aad = ctest::SeededBytes(8, 13);
  ForEachPathMix([&](const char* path) {
    Bytes ct, out;
    uint8_t tag[16];
    Seal(key, iv, aad, pt, &ct, tag);
    // Flips ten single bits spread over the tag, from bit 0 to bit 117. Bit 26, for example, is
    // byte 3 with mask 4.
    for (int bit = 0; bit < 128; bit += 13) {
      uint8_t bad[16];
      memcpy(bad, tag, 16);
      bad[bit / 8] ^= uint8_t(1 << (bit % 8));
      EXPECT_FALSE(Open(key, iv, aad, ct, bad, &out)) << path;
      EXPECT_TRUE(AllZero(out));
    }
    // First, middle and last byte of the 100-byte ciphertext. The same values modulo 13 pick AAD
    // bytes 0, 11 and 8.
    for (size_t i : {size_t(0), size_t(50), size_t(99)}) {
      Bytes c2 = ct;
      c2[i] ^= 1;
      EXPECT_FALSE(Open(key, iv, aad, c2, tag, &out)) << path;
      EXPECT_TRUE(AllZero(out));
      Bytes a2 = aad;
      a2[i % 13] ^= 0x80;
      EXPECT_FALSE(Open(key, iv, a2, ct, tag, &out)) << path;
      EXPECT_TRUE(AllZero(out));
    }
    Bytes iv2 = iv;
    iv2[11] ^= 1;
    EXPECT_FALSE(Open(key, iv2, aad, ct, tag, &out));
  });
}

// The one pass that encrypts eight blocks while hashing eight: whole runs of
// 128 bytes with and without a tail, sealed and opened in place on every path
// mix against the portable path's output, and a flipped bit in the first or
// last run (or the tail) rejected with the buffer cleared.
TEST(ZAesGcm, OnePassRunsInPlaceAndTampered) {
  Bytes iv = ctest::SeededBytes(21, 12), aad = ctest::SeededBytes(22, 20);
  for (int kl : {16, 32}) {
    Bytes key = ctest::SeededBytes(uint32_t(20 + kl), size_t(kl));
    // One and two whole runs of 128 bytes, then 389 bytes (three runs and 5) and 1041 bytes (eight
    // runs and 17).
    for (int n : {128, 256, 128 * 3 + 5, 1024 + 17}) {
      Bytes pt = ctest::SeededBytes(uint32_t(n), size_t(n)), want;
      uint8_t wantTag[16];
      // The reference is made with all features masked. ForEachPathMix sets its own mask before
      // each body, so this one does not carry over into the comparison.
      CpuSetFeatureOverride(kCpuAllFeatures);
      Seal(key, iv, aad, pt, &want, wantTag);
      ForEachPathMix([&](const char* path) {
        SCOPED_TRACE(std::string(path) + " n=" + std::to_string(n) + " key=" + std::to_string(kl));
        Bytes buf = pt;
        uint8_t tag[16];
        AesGcmSealWithKeyLength(key.data(), kl, iv.data(), aad.data(), int(aad.size()), buf.data(),
                                n, buf.data(), tag);
        ASSERT_EQ(Hex(buf), Hex(want));
        ASSERT_EQ(Hex(tag, 16), Hex(wantTag, 16));
        ASSERT_TRUE(AesGcmOpenWithKeyLength(key.data(), kl, iv.data(), aad.data(), int(aad.size()),
                                            buf.data(), n, tag, buf.data()));
        ASSERT_EQ(buf, pt);
        // For 389 bytes these are 0, 383 and 388: the first byte, the last byte of the whole runs
        // and the last byte of the tail. Without a tail the last two are the same.
        for (int at : {0, (n / 128) * 128 - 1, n - 1}) {
          // Copied afresh each time because the rejected open before it has cleared the buffer.
          buf = want;
          buf[size_t(at)] ^= 4;
          EXPECT_FALSE(AesGcmOpenWithKeyLength(key.data(), kl, iv.data(), aad.data(),
                                               int(aad.size()), buf.data(), n, tag, buf.data()));
          EXPECT_TRUE(AllZero(buf)) << at;
        }
      });
    }
  }
}

TEST(ZAesGcm, ArgumentChecks) {
  Bytes key(32, 1), iv(12, 2), pt(20, 3), aad(5, 4);
  Bytes ct(20, 0x55);
  uint8_t tag[16];
  memset(tag, 0xAA, 16);
  // A seal with a bad argument has no return value to show it; the sign is a zeroed tag and an
  // untouched output buffer.
  Aes128GcmSeal(key.data(), iv.data(), aad.data(), -1, pt.data(), 20, ct.data(), tag);
  EXPECT_EQ(Hex(tag, 16), std::string(32, '0'));
  EXPECT_EQ(ct, Bytes(20, 0x55));  // untouched
  // Refilled before each call so that the zeros left by the previous one cannot satisfy the check.
  memset(tag, 0xAA, 16);
  // A null AAD is refused here because its length is 3; with length 0 it is accepted, as the
  // empty-input test shows.
  Aes128GcmSeal(key.data(), iv.data(), nullptr, 3, pt.data(), 20, ct.data(), tag);
  EXPECT_EQ(Hex(tag, 16), std::string(32, '0'));
  memset(tag, 0xAA, 16);
  Aes128GcmSeal(nullptr, iv.data(), aad.data(), 5, pt.data(), 20, ct.data(), tag);
  EXPECT_EQ(Hex(tag, 16), std::string(32, '0'));
  memset(tag, 0xAA, 16);
  Aes128GcmSeal(key.data(), iv.data(), aad.data(), 5, nullptr, 20, ct.data(), tag);
  EXPECT_EQ(Hex(tag, 16), std::string(32, '0'));
  EXPECT_EQ(ct, Bytes(20, 0x55));
  // With no tag to clear, the output must still stay as it was.
  Aes128GcmSeal(key.data(), iv.data(), aad.data(), 5, pt.data(), 20, ct.data(), nullptr);
  EXPECT_EQ(ct, Bytes(20, 0x55));

  // The one valid seal of this test; it supplies the ciphertext and tag for the opens below.
  Aes128GcmSeal(key.data(), iv.data(), aad.data(), 5, pt.data(), 20, ct.data(), tag);
  Bytes out(20, 0x77);
  // Null key, null tag, negative length and null ciphertext each return false before the output is
  // written, unlike the bad AAD length further down.
  EXPECT_FALSE(Aes128GcmOpen(nullptr, iv.data(), aad.data(), 5, ct.data(), 20, tag, out.data()));
  EXPECT_FALSE(Aes128GcmOpen(key.data(), iv.data(), aad.data(), 5, ct.data(), 20, nullptr, out.data()));
  EXPECT_FALSE(Aes128GcmOpen(key.data(), iv.data(), aad.data(), 5, ct.data(), -1, tag, out.data()));
  EXPECT_FALSE(Aes128GcmOpen(key.data(), iv.data(), aad.data(), 5, nullptr, 20, tag, out.data()));
  EXPECT_EQ(out, Bytes(20, 0x77));  // untouched so far
  EXPECT_FALSE(Aes128GcmOpen(key.data(), iv.data(), aad.data(), -5, ct.data(), 20, tag, out.data()));
  EXPECT_TRUE(AllZero(out));  // a bad AAD argument zero-fills
  EXPECT_TRUE(Aes128GcmOpen(key.data(), iv.data(), aad.data(), 5, ct.data(), 20, tag, out.data()));
  EXPECT_EQ(out, pt);
}

// The 32-bit counter wraps without carrying into byte 11. The expected key
// stream is AES-ECB of explicit counter blocks (library CTR modes carry).
TEST(ZAesGcm, CounterWrapsWithoutCarry) {
  Bytes key = ctest::SeededBytes(10, 32);
  uint8_t start[16];
  memset(start, 0x5A, 12);
  memset(start + 12, 0xFF, 4);
  // 149 bytes, nine whole blocks and five bytes, so ten counter values are used and nine of them
  // lie after the wrap.
  const int n = 16 * 9 + 5;
  for (int kl : {16, 24, 32}) {
    Bytes expect(n);
    uint8_t blk[16], ks[16];
    memcpy(blk, start, 16);
    for (int i = 0; i < n; i += 16) {
      AesEncryptBlockPortable(blk, ks, key.data(), kl);
      for (int j = 0; j < 16 && i + j < n; j++) expect[size_t(i + j)] = ks[j];
      // The counter is the last four bytes, big-endian. As a uint32_t it goes from FFFFFFFF to 0,
      // and bytes 0 to 11 of the block are never written, so no carry can reach them.
      uint32_t c = uint32_t(blk[12]) << 24 | blk[13] << 16 | blk[14] << 8 | blk[15];
      c++;
      blk[12] = uint8_t(c >> 24), blk[13] = uint8_t(c >> 16), blk[14] = uint8_t(c >> 8),
      blk[15] = uint8_t(c);
    }
    ctest::ForBothPaths([&](const char* path) {
      // Encrypting zeros gives the bare key stream, which can be compared with the expected blocks
      // directly.
      Bytes zeros(n, 0), out(n);
      uint8_t ctr[16];
      memcpy(ctr, start, 16);
      AesCtrXor(key.data(), kl, ctr, zeros.data(), n, out.data());
      EXPECT_EQ(Hex(out), Hex(expect)) << path << " " << kl;
      EXPECT_EQ(Hex(ctr, 16), Hex(start, 16));  // the caller's block is unchanged
    });
  }
  // Aes128CtrAesNi is called directly, past the feature masks, so the processor itself has to be
  // asked first.
  if (__builtin_cpu_supports("aes")) {
    uint8_t ctr[16];
    memcpy(ctr, start, 16);
    // 70 bytes are four whole blocks and six bytes; the partial block uses up a counter value too.
    // Unlike AesCtrXor, this function moves the caller's counter block forward.
    Bytes in(70, 0), out(70);
    Aes128CtrAesNi(key.data(), ctr, in.data(), 70, out.data());
    // Five blocks used: FFFFFFFF + 5 = 00000004, bytes 0..11 untouched.
    EXPECT_EQ(Hex(ctr, 16), "5a5a5a5a5a5a5a5a5a5a5a5a00000004");
  }
  uint8_t four[64];
  // Writes the start block and its three successors. The fourth is FFFFFFFF + 3, which wraps to
  // 00000002.
  CtrBlocks4(start, four);
  EXPECT_EQ(Hex(four + 48, 16), "5a5a5a5a5a5a5a5a5a5a5a5a00000002");
}

// RFC 3686 AES-CTR vectors: the file's IV is the whole initial counter block.
TEST(ZAesGcm, Rfc3686CtrVectors) {
  int checked = 0;
  for (int bits : {128, 192, 256}) {
    auto recs = ctest::ReadVectorFile(ctest::VectorDir() + "/ciphers/AES/CTR/aes-" +
                                      std::to_string(bits) + "-ctr.txt");
    ctest::ForBothPaths([&](const char* path) {
      for (const auto& r : recs) {
        if (!r.Has("KEY")) continue;
        Bytes key = Unhex(r.Get("KEY")), iv = Unhex(r.Get("IV")), pt = Unhex(r.Get("PLAINTEXT"));
        Bytes out(pt.size());
        AesCtrXor(key.data(), int(key.size()), iv.data(), pt.data(), int(pt.size()), out.data());
        std::string want = r.Get("CIPHERTEXT");
        // Hex gives lowercase digits, so the file's text is lowered before comparing.
        for (auto& ch : want) ch = char(tolower(ch));
        EXPECT_EQ(Hex(out), want) << path << " " << bits;
        checked++;
      }
    });
  }
  // Nine vectors, each run on two paths. The exact count also catches a file that is missing or
  // was parsed into too few records.
  EXPECT_EQ(checked, 18);
}

TEST(ZAesGcm, GhashPathsAgree) {
  // GhashMulClmul is called directly and needs the instruction whatever the feature mask says.
  if (!__builtin_cpu_supports("pclmul")) GTEST_SKIP();
  for (uint32_t seed = 0; seed < 100; seed++) {
    Bytes h = ctest::SeededBytes(seed, 16), x = ctest::SeededBytes(seed + 500, 16);
    ZGhashState st;
    // The carry-less version works from state prepared from h, while the portable one takes h
    // itself; both must give the same product.
    GhashInit(&st, h.data());
    uint8_t a[16], b[16];
    GhashMulPortable(x.data(), h.data(), a);
    GhashMulClmul(x.data(), &st, b);
    ASSERT_EQ(Hex(a, 16), Hex(b, 16)) << seed;
  }
}

// Seeded random messages against python3-cryptography's AESGCM.
TEST(ZAesGcm, MatchesPythonAesgcm) {
  // Python runs once and its lines are replayed on every path. The generator has a fixed seed, so
  // a failure repeats with the same data. AAD lengths follow i * 7 % 40, for example 35 at i = 5
  // and 2 at i = 6.
  std::string out = ctest::RunPython(
      "import random\n"
      "from cryptography.hazmat.primitives.ciphers.aead import AESGCM\n"
      "r = random.Random(7)\n"
      "rb = lambda n: bytes(r.getrandbits(8) for _ in range(n))\n"
      "for i, n in enumerate([0, 1, 16, 33, 64, 127, 256, 1025, 16384]):\n"
      "    for kl in (16, 32):\n"
      "        k, iv, a, p = rb(kl), rb(12), rb(i * 7 % 40), rb(n)\n"
      "        c = AESGCM(k).encrypt(iv, p, a)\n"
      "        print(*(x.hex() or '-' for x in (k, iv, a, p, c)))\n");
  ForEachPathMix([&](const char* path) {
    std::istringstream in(out);
    std::string k, iv, a, p, c;
    int lines = 0;
    while (in >> k >> iv >> a >> p >> c) {
      // The script prints "-" for an empty field, since reading by words would otherwise skip it
      // and shift the fields after it.
      auto U = [](const std::string& s) { return Unhex(s == "-" ? "" : s); };
      Bytes key = U(k), nonce = U(iv), aad = U(a), pt = U(p), want = U(c);
      Bytes ct;
      uint8_t tag[16];
      Seal(key, nonce, aad, pt, &ct, tag);
      // Python's encrypt returns the ciphertext with the 16-byte tag at its end, so ours is joined
      // the same way before comparing.
      ct.insert(ct.end(), tag, tag + 16);
      ASSERT_EQ(Hex(ct), Hex(want)) << path << " n=" << pt.size();
      lines++;
    }
    // Nine lengths times two key sizes. If Python failed, the loop reads few or no rows, and the
    // start of its output is shown here.
    EXPECT_EQ(lines, 18) << out.substr(0, 300);
  });
}
