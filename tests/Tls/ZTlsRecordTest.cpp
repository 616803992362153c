/*
 * Exercises TLS record protection in both directions: TLS 1.3 records under three AEADs and TLS
 * 1.2 GCM fragments. Seal and Open turn a suite choice into a call of the matching library
 * function, so one test body can run over several suites, while Craft builds AES-128-GCM records
 * with inner plaintexts chosen by the test. Expected bytes come from stored vectors, from a Python
 * script run during the test, or from a second seal of the same input. Sealing is deterministic
 * for a given key, IV, sequence number and content, which is why whole records can be compared.
 */
#include "ZClasses/Tls/ZTlsRecord.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

#include "TlsTestUtil.h"
#include "ZClasses/Crypto/ZAesGcm.h"

using namespace zulvar;
using namespace tlstest;

namespace {

enum Suite { kAes128, kAes256, kChaCha };

// Returns the library's verdict and, on success, also checks the reported length against the
// computed one. Empty data is passed as a null pointer with length 0, so the sealer has to accept
// that pair.
bool Seal(Suite s, const Bytes& key, const Bytes& iv, uint64_t seq, uint8_t type,
          const Bytes& data, Bytes* record) {
  // The overhead is 22 bytes: 5 of header, 1 for the inner content type and 16 of tag. Empty
  // content therefore still makes a 22-byte record.
  record->assign(data.size() + 22, 0);
  size_t n = 0;
  bool ok = false;
  const uint8_t* d = data.empty() ? nullptr : data.data();
  switch (s) {
    case kAes128:
      ok = Tls13SealRecordAes128Gcm(key.data(), iv.data(), seq, type, d, data.size(),
                                    record->data(), &n);
      break;
    case kAes256:
      ok = Tls13SealRecordAes256Gcm(key.data(), iv.data(), seq, type, d, data.size(),
                                    record->data(), &n);
      break;
    case kChaCha:
      ok = Tls13SealRecordChaCha20Poly1305(key.data(), iv.data(), seq, type, d, data.size(),
                                           record->data(), &n);
      break;
  }
  if (ok) {
    EXPECT_EQ(n, record->size());
  }
  return ok;
}

bool Open(Suite s, const Bytes& key, const Bytes& iv, uint64_t seq, const Bytes& record,
          Bytes* content, uint8_t* type) {
  // The 0xEE fill lets a caller see whether a refused record wrote anything: content is cut to the
  // real length on success only, so after a failure the full-size buffer can be compared with the
  // pattern.
  content->assign(kTlsMaxPlaintext, 0xEE);
  size_t n = 0;
  bool ok = false;
  switch (s) {
    case kAes128:
      ok = Tls13OpenRecordAes128Gcm(key.data(), iv.data(), seq, record.data(), record.size(),
                                    content->data(), &n, type);
      break;
    case kAes256:
      ok = Tls13OpenRecordAes256Gcm(key.data(), iv.data(), seq, record.data(), record.size(),
                                    content->data(), &n, type);
      break;
    case kChaCha:
      ok = Tls13OpenRecordChaCha20Poly1305(key.data(), iv.data(), seq, record.data(),
                                           record.size(), content->data(), &n, type);
      break;
  }
  if (ok) content->resize(n);
  return ok;
}

// A record over any inner plaintext (padding and types the sealer never
// writes), protected with AES-128-GCM, length field as given.
Bytes Craft(const Bytes& key, const Bytes& iv, uint64_t seq, const Bytes& inner,
            int lengthField = -1) {
  // A negative argument asks for the true length, the inner plaintext plus the 16-byte tag. An
  // inner plaintext of 241 bytes gives 257, stored as the bytes 1 and 1.
  if (lengthField < 0) lengthField = int(inner.size()) + 16;
  Bytes rec(5 + inner.size() + 16);
  // The header has to be complete before the seal below, because its five bytes are the additional
  // data the tag covers.
  rec[0] = 23, rec[1] = 3, rec[2] = 3, rec[3] = uint8_t(lengthField >> 8), rec[4] = uint8_t(lengthField);
  uint8_t nonce[12];
  Tls13RecordNonce(iv.data(), seq, nonce);
  Aes128GcmSeal(key.data(), nonce, rec.data(), 5, inner.data(), int(inner.size()), rec.data() + 5,
                rec.data() + 5 + inner.size());
  return rec;
}

}  // namespace

TEST(ZTlsRecord, Rfc8448RecordsSealAndOpen) {
  // Each row names a key, an IV and the full expected record. The sequence number is 0 for each,
  // as these are the first records under their keys.
  struct Row {
    const char* key;
    const char* iv;
    Bytes content;
    const char* record;
  } rows[] = {
      {"s3.server_handshake_key", "s3.server_handshake_iv",
       Cat({V("s3.encrypted_extensions"), V("s3.certificate"), V("s3.certificate_verify"),
            V("s3.server_finished")}),
       "s3.server_handshake_record_derived"},
      {"s3.client_handshake_key", "s3.client_handshake_iv", V("s3.client_finished"),
       "s3.client_finished_record_derived"},
      {"s3.server_application_key", "s3.server_application_iv", V("s3.new_session_ticket"),
       "s3.new_session_ticket_record_derived"},
  };
  for (const Row& r : rows) {
    Bytes key = V(r.key), iv = V(r.iv), want = V(r.record), rec, content;
    ASSERT_TRUE(Seal(kAes128, key, iv, 0, kTlsContentHandshake, r.content, &rec)) << r.record;
    EXPECT_EQ(Hex(rec), Hex(want)) << r.record;
    uint8_t type = 0;
    // Opens the stored record, not the one just sealed, so a mistake shared by both directions
    // cannot cancel itself out.
    ASSERT_TRUE(Open(kAes128, key, iv, 0, want, &content, &type)) << r.record;
    EXPECT_EQ(content, r.content);
    EXPECT_EQ(type, kTlsContentHandshake);
    // Sequence 1 changes the last nonce byte, so the tag no longer matches although key, IV and
    // record are right.
    EXPECT_FALSE(Open(kAes128, key, iv, 1, want, &content, &type)) << "wrong sequence";
  }
  // 657 bytes of handshake messages plus 22 of overhead; the four messages share one record.
  EXPECT_EQ(V("s3.server_handshake_record_derived").size(), 679u);
}

TEST(ZTlsRecord, SealSizeLimits) {
  // One 32-byte key buffer serves the three suites; AES-128 needs just 16 bytes of key.
  Bytes key = Seeded(1, 32), iv = Seeded(2, 12), rec, content;
  for (Suite s : {kAes128, kAes256, kChaCha}) {
    Bytes big = Seeded(3, 16384);
    ASSERT_TRUE(Seal(s, key, iv, 9, kTlsContentApplicationData, big, &rec));
    EXPECT_EQ(rec.size(), 16406u);
    // The length field counts what follows the header: 16384 + 1 + 16 = 16401, or 0x4011, so the
    // two bytes are 0x40 and 0x11.
    EXPECT_EQ(rec[3] << 8 | rec[4], 16401);
    uint8_t type;
    ASSERT_TRUE(Open(s, key, iv, 9, rec, &content, &type));
    EXPECT_EQ(content, big);
    // One byte above the 16384-byte content limit must be refused, whichever suite is used.
    Bytes over = Seeded(3, 16385);
    EXPECT_FALSE(Seal(s, key, iv, 9, kTlsContentApplicationData, over, &rec));
  }
  size_t n = 0;
  uint8_t out[64];
  // AES-GCM takes key lengths of 16 and 32 here, and 24 is refused. A null pointer is accepted
  // with length 0 but refused with length 1.
  EXPECT_FALSE(Tls13SealRecordAesGcm(24, key.data(), iv.data(), 0, 23, nullptr, 0, out, &n));
  EXPECT_FALSE(Tls13SealRecordAes128Gcm(key.data(), iv.data(), 0, 23, nullptr, 1, out, &n));
  EXPECT_TRUE(Tls13SealRecordAesGcm(32, key.data(), iv.data(), 0, 23, nullptr, 0, out, &n));
  EXPECT_EQ(n, 22u);
  uint8_t type;
  // The first 22 bytes of out hold the valid record sealed just above, so there is something well
  // formed to open when the key length is wrong.
  EXPECT_FALSE(Tls13OpenRecordAesGcm(24, key.data(), iv.data(), 0, out, 22, out + 22, &n, &type));
  // The content may already sit in the output buffer, at the front or
  // where the ciphertext goes.
  Bytes data = Seeded(14, 300), want;
  ASSERT_TRUE(Seal(kChaCha, key, iv, 4, 23, data, &want));
  // With offset 0 the header lands on the first five content bytes, so the sealer must move or
  // consume them before writing it. With offset 5 plaintext and ciphertext share the same place.
  for (size_t at : {size_t(0), size_t(5)}) {
    Bytes buf(322);
    std::memcpy(buf.data() + at, data.data(), 300);
    ASSERT_TRUE(Tls13SealRecordChaCha20Poly1305(key.data(), iv.data(), 4, 23, buf.data() + at, 300,
                                                buf.data(), &n));
    EXPECT_EQ(buf, want) << at;
  }
}

// Inner plaintexts the sealer never produces: padding, odd types, limits.
TEST(ZTlsRecord, OpenInnerPlaintextCases) {
  Bytes key = Seeded(4, 16), iv = Seeded(5, 12);
  Bytes text = Seeded(6, 40);
  // contentLength and type are compared for accepted rows only. The opener finds the type as the
  // last nonzero byte: 40 text bytes, a 22 and 200 zeros give content of 40 bytes and type 22.
  struct Row {
    const char* what;
    Bytes inner;
    bool ok;
    size_t contentLength;
    uint8_t type;
  } rows[] = {
      {"empty content, type 23 (22-byte record)", {23}, true, 0, 23},
      {"content then 200 zeros", Cat({text, {22}, Bytes(200, 0)}), true, 40, 22},
      {"alert", {2, 40, 21}, true, 2, 21},
      {"only zeros", Bytes(50, 0), false, 0, 0},
      {"change_cipher_spec inside", {1, 20}, false, 0, 0},
      {"type 24", {1, 24}, false, 0, 0},
      {"16384 content padded to length 16640", Cat({Seeded(7, 16384), {23}, Bytes(239, 0)}), true,
       16384, 23},
      {"16385 content", Cat({Seeded(7, 16385), {23}}), false, 0, 0},
  };
  // The two large rows separate two limits. 16384 + 1 + 239 + 16 = 16640 is the longest accepted
  // length field, while 16385 content bytes give a field of only 16402 and are refused for the
  // content size.
  for (const Row& r : rows) {
    Bytes rec = Craft(key, iv, 3, r.inner), content;
    uint8_t type = 0;
    bool ok = Open(kAes128, key, iv, 3, rec, &content, &type);
    EXPECT_EQ(ok, r.ok) << r.what;
    if (ok) {
      EXPECT_EQ(content.size(), r.contentLength) << r.what;
      EXPECT_EQ(type, r.type) << r.what;
      EXPECT_TRUE(std::equal(content.begin(), content.end(), r.inner.begin())) << r.what;
    } else {
      // These records carry a valid tag, so the refusal comes after decryption; even then the
      // caller's buffer must stay untouched.
      EXPECT_EQ(content, Bytes(kTlsMaxPlaintext, 0xEE)) << "nothing reaches out: " << r.what;
    }
  }
}

TEST(ZTlsRecord, OpenRefusesBadFraming) {
  Bytes key = Seeded(8, 16), iv = Seeded(9, 12), content;
  Bytes good = Craft(key, iv, 0, Cat({Seeded(10, 30), {23}}));
  uint8_t type;
  // Shows that the unmodified 52-byte record opens, so a refusal below is due to the change its
  // row makes.
  ASSERT_TRUE(Open(kAes128, key, iv, 0, good, &content, &type));
  // The row with length field 16641 is correctly sealed: 16384 + 1 + 240 + 16 is one more than the
  // longest length accepted in the padding test.
  struct Row {
    const char* what;
    Bytes record;
  } rows[] = {
      {"first byte 22", [&] { Bytes b = good; b[0] = 22; return b; }()},
      {"one byte short", Bytes(good.begin(), good.end() - 1)},
      {"one byte over", Cat({good, {0}})},
      {"tag flipped", [&] { Bytes b = good; b.back() ^= 1; return b; }()},
      {"header changed (additional data)", [&] { Bytes b = good; b[2] = 1; return b; }()},
      {"21 bytes", Bytes(good.begin(), good.begin() + 21)},
      {"length field 16641", Craft(key, iv, 0, Cat({Seeded(7, 16384), {23}, Bytes(240, 0)}))},
      {"length field 16", [&] {
         // Header and tag with nothing between them: the length field matches the 21 bytes, but
         // there is no room for the inner type byte.
         Bytes b(21, 0);
         b[0] = 23, b[1] = 3, b[2] = 3, b[4] = 16;
         return b;
       }()},
  };
  for (const Row& r : rows) {
    EXPECT_FALSE(Open(kAes128, key, iv, 0, r.record, &content, &type)) << r.what;
    EXPECT_EQ(content, Bytes(kTlsMaxPlaintext, 0xEE)) << r.what;
  }
}

TEST(ZTlsRecord, NonceXorsTheSequenceIntoTheLastBytes) {
  Bytes iv = V("s3.client_application_iv");
  uint8_t n0[12], n1[12], nBig[12];
  Tls13RecordNonce(iv.data(), 0, n0);
  Tls13RecordNonce(iv.data(), 1, n1);
  // Distinct bytes expose a wrong byte order: the sequence is laid out big-endian, so 0x01 meets
  // IV byte 4 and 0x08 meets IV byte 11. The first four IV bytes never change.
  Tls13RecordNonce(iv.data(), 0x0102030405060708ull, nBig);
  EXPECT_EQ(Hex(n0, 12), Hex(iv));
  EXPECT_EQ(std::memcmp(n1, iv.data(), 11), 0);
  EXPECT_EQ(n1[11], iv[11] ^ 1);
  EXPECT_EQ(std::memcmp(nBig, iv.data(), 4), 0);
  for (int i = 0; i < 8; i++) EXPECT_EQ(nBig[4 + i], iv[size_t(4 + i)] ^ (i + 1));
}

// AES-256-GCM and ChaCha20-Poly1305 records, and TLS 1.2 fragments, against
// python3-cryptography's AEADs with the nonce and additional data built by
// the oracle itself.
TEST(ZTlsRecord, RecordsAgainstPythonCryptography) {
  struct Case {
    Suite suite;
    Bytes key, iv, data;
    uint64_t seq;
    uint8_t type;
  };
  std::vector<Case> cases;
  // The fixed seed gives the same sequence numbers on each run, so a failing case can be repeated.
  std::mt19937_64 rng(460);
  // Sizes sit around the 16-byte block; with the type byte added, 15 bytes of content fill one
  // block. Suites alternate and the table has eight entries, so AES-256 gets sizes 0, 15, 17 and
  // 1000, and ChaCha20 gets 1, 16, 255 and 16384.
  const size_t sizes[] = {0, 1, 15, 16, 17, 255, 1000, 16384};
  std::string list = "cases = [\n";
  for (int i = 0; i < 16; i++) {
    Case c;
    c.suite = i % 2 ? kChaCha : kAes256;
    c.key = Seeded(uint32_t(20 + i), 32);
    c.iv = Seeded(uint32_t(40 + i), 12);
    c.data = Seeded(uint32_t(60 + i), sizes[i % 8]);
    // The first two cases use the two highest 64-bit values, which set bits in all eight sequence
    // bytes.
    c.seq = i < 2 ? ~0ull - uint64_t(i) : rng();
    c.type = uint8_t(21 + i % 3);
    list += " ('" + std::string(c.suite == kChaCha ? "c" : "a") + "', '" + Hex(c.key) + "', '" +
            Hex(c.iv) + "', " + std::to_string(c.seq) + ", " + std::to_string(c.type) + ", '" +
            Hex(c.data) + "'),\n";
    cases.push_back(c);
  }
  list += "]\n";
  // Prints one line for a ChaCha20 case and two for an AES case, the TLS 1.3 record first and then
  // the TLS 1.2 fragment. The loop below has to read them in that order.
  std::string out = Python(
      list +
      "from cryptography.hazmat.primitives.ciphers.aead import AESGCM, ChaCha20Poly1305\n"
      "for kind, k, iv, seq, t, d in cases:\n"
      "    k, iv, d = bytes.fromhex(k), bytes.fromhex(iv), bytes.fromhex(d)\n"
      "    nonce = (int.from_bytes(iv, 'big') ^ seq).to_bytes(12, 'big')\n"
      "    inner = d + bytes([t])\n"
      "    hdr = bytes([23, 3, 3]) + (len(inner) + 16).to_bytes(2, 'big')\n"
      "    a = ChaCha20Poly1305(k) if kind == 'c' else AESGCM(k)\n"
      "    print((hdr + a.encrypt(nonce, inner, hdr)).hex())\n"
      "    if kind == 'a':\n"
      "        n12 = iv[:4] + seq.to_bytes(8, 'big')\n"
      "        ad = seq.to_bytes(8, 'big') + bytes([t, 3, 3]) + len(d).to_bytes(2, 'big')\n"
      "        print((seq.to_bytes(8, 'big') + AESGCM(k).encrypt(n12, d, ad)).hex())\n");
  std::istringstream in(out);
  for (const Case& c : cases) {
    std::string want;
    ASSERT_TRUE(bool(in >> want));
    Bytes rec, content;
    ASSERT_TRUE(Seal(c.suite, c.key, c.iv, c.seq, c.type, c.data, &rec));
    EXPECT_EQ(Hex(rec), want) << c.data.size();
    uint8_t type = 0;
    ASSERT_TRUE(Open(c.suite, c.key, c.iv, c.seq, Unhex(want), &content, &type));
    EXPECT_EQ(content, c.data);
    EXPECT_EQ(type, c.type);
    // ChaCha20 cases have no second line, so reading one here would shift the expected values of
    // the cases after it.
    if (c.suite != kAes256) continue;
    ASSERT_TRUE(bool(in >> want));
    // A TLS 1.2 GCM fragment adds 24 bytes: the 8-byte explicit nonce in front and the 16-byte tag
    // behind. The first four bytes of the IV act as the implicit salt.
    Bytes frag(c.data.size() + 24);
    const uint8_t* d = c.data.empty() ? nullptr : c.data.data();
    ASSERT_EQ(Tls12SealRecordGcm(c.key.data(), 32, c.iv.data(), c.seq, c.type, 0x0303, d,
                                 int(c.data.size()), frag.data()),
              int(frag.size()));
    EXPECT_EQ(Hex(frag), want);
    // The spare byte keeps the buffer non-empty when the case has no data.
    Bytes plain(c.data.size() + 1);
    EXPECT_EQ(Tls12OpenRecordGcm(c.key.data(), 32, c.iv.data(), c.seq, c.type, 0x0303, frag.data(),
                                 int(frag.size()), plain.data(), int(plain.size())),
              int(c.data.size()));
    plain.resize(c.data.size());
    EXPECT_EQ(plain, c.data);
    EXPECT_EQ(Tls12OpenRecordGcm(c.key.data(), 32, c.iv.data(), c.seq + 1, c.type, 0x0303,
                                 frag.data(), int(frag.size()), plain.data(), int(plain.size()) + 1),
              -1)
        << "sequence is part of the additional data";
  }
}

TEST(ZTlsRecord, Tls12FragmentEdges) {
  Bytes key = Seeded(11, 16), salt = Seeded(12, 4), out(64), frag(24);
  ASSERT_EQ(Tls12SealRecordAes128Gcm(key.data(), salt.data(), 5, 23, 0x0303, nullptr, 0,
                                     frag.data()),
            24);
  // An empty plaintext fits a capacity of 0, and its result 0 is distinct from the -1 of a
  // refusal.
  EXPECT_EQ(Tls12OpenRecordGcm(key.data(), 16, salt.data(), 5, 23, 0x0303, frag.data(), 24,
                               out.data(), 0),
            0);
  // 23 bytes cannot hold the explicit nonce and the tag, which need 24 together.
  EXPECT_EQ(Tls12OpenRecordGcm(key.data(), 16, salt.data(), 5, 23, 0x0303, frag.data(), 23,
                               out.data(), 64),
            -1);
  EXPECT_EQ(Tls12OpenRecordGcm(key.data(), 16, salt.data(), 5, 22, 0x0303, frag.data(), 24,
                               out.data(), 64),
            -1) << "content type is authenticated";
  Bytes data = Seeded(13, 40), big(64);
  ASSERT_EQ(Tls12SealRecordGcm(key.data(), 16, salt.data(), 6, 23, 0x0303, data.data(), 40,
                               big.data()),
            64);
  EXPECT_EQ(Tls12OpenRecordGcm(key.data(), 16, salt.data(), 6, 23, 0x0303, big.data(), 64,
                               out.data(), 39),
            -1) << "capacity below the plaintext";
  EXPECT_EQ(Tls12OpenRecordGcm(key.data(), 24, salt.data(), 6, 23, 0x0303, big.data(), 64,
                               out.data(), 64),
            -1);
  Bytes over(16385 + 24);
  EXPECT_EQ(Tls12SealRecordGcm(key.data(), 16, salt.data(), 6, 23, 0x0303, over.data(), 16385,
                               over.data()),
            -1);
  EXPECT_EQ(Tls12OpenRecordGcm(key.data(), 16, salt.data(), 6, 23, 0x0303, over.data(),
                               int(over.size()), over.data(), int(over.size())),
            -1);
  // Sealing in place: the data already where the ciphertext goes.
  Bytes inplace(64);
  // Ciphertext starts after the 8-byte explicit nonce, so the plaintext is placed at offset 8.
  std::memcpy(inplace.data() + 8, data.data(), 40);
  ASSERT_EQ(Tls12SealRecordGcm(key.data(), 16, salt.data(), 6, 23, 0x0303, inplace.data() + 8, 40,
                               inplace.data()),
            64);
  // Key, salt, sequence, type and data equal those used for big, so the bytes must match exactly.
  EXPECT_EQ(inplace, big);
}
