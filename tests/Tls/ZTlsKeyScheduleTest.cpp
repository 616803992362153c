/*
 * Checks the TLS 1.3 key derivation, from plain HKDF up to Finished values and resumption binders,
 * against answers worked out elsewhere: handshake traces fetched by name through V, HKDF vector
 * files, the openssl command and a python3 model. The trace tests walk a handshake in order,
 * feeding each computed secret into the next step and comparing on the way, so the first mismatch
 * points at the broken step. The transcript hash matters as much as the secret, and later stages
 * take it over a longer run of messages. The remaining tests fix the limits: output, label and
 * context lengths, what a refused call leaves in the buffer, and the exact Finished comparison.
 */
#include "ZClasses/Tls/ZTlsKeySchedule.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

#include "TlsTestUtil.h"
#include "ZClasses/Crypto/ZSha256.h"
#include "ZClasses/Tls/ZTlsCodec.h"

using namespace zulvar;
using namespace tlstest;

namespace {

Bytes H256(const Bytes& b) {
  Bytes out(32);
  Sha256(b.data(), int(b.size()), out.data());
  return out;
}

// The verify_data of a Finished message (after its 4-byte header).
Bytes FinishedBody(const Bytes& msg) { return Bytes(msg.begin() + 4, msg.end()); }

// The context is the finished transcript hash, not the messages, so callers run H256 first. EXPECT
// is used because ASSERT cannot return from a function with a result; after a failure the returned
// hex should mismatch in the caller as well.
std::string Derive(const Bytes& secret, const char* label, const Bytes& context) {
  Bytes out(32);
  EXPECT_TRUE(DeriveSecretSha256(secret.data(), label, context.data(), int(context.size()),
                                 out.data()));
  return Hex(out);
}

// Sizes are fixed at a 16-byte key and a 12-byte IV, as in the trace's cipher suite. An ASSERT
// that fails here leaves just this helper; the calling test goes on.
void ExpectKeyIv(const Bytes& secret, const std::string& key, const std::string& iv) {
  Bytes k(16), i(12);
  ASSERT_TRUE(Tls13TrafficKeyIvSha256(secret.data(), 16, k.data(), i.data()));
  EXPECT_EQ(Hex(k), key);
  EXPECT_EQ(Hex(i), iv);
}

}  // namespace

// The whole simple 1-RTT schedule of RFC 8448 section 3, from the X25519
// shared secret and the handshake messages to the ticket PSK.
TEST(ZTlsKeySchedule, Rfc8448SimpleHandshake) {
  // With no PSK the early secret is a constant of the hash, yet the handshake secret is still
  // extracted on top of it, so the chain cannot start one step later.
  Bytes early(32), hs(32), master(32);
  Tls13EarlySecretSha256(nullptr, 0, early.data());
  EXPECT_EQ(Hex(early), Hex(V("s3.early_secret")));
  Bytes shared = V("s3.ecdhe_shared_secret");
  Tls13HandshakeSecretSha256(early.data(), shared.data(), int(shared.size()), hs.data());
  EXPECT_EQ(Hex(hs), Hex(V("s3.handshake_secret")));

  // Transcripts are handshake messages joined with their 4-byte headers but without record
  // headers. Both handshake traffic secrets use the same hash over the two hellos; the label alone
  // separates client from server.
  Bytes chSh = H256(Cat({V("s3.client_hello"), V("s3.server_hello")}));
  EXPECT_EQ(Hex(chSh), Hex(V("s3.hash_ch_sh")));
  Bytes chts = Unhex(Derive(hs, "c hs traffic", chSh));
  Bytes shts = Unhex(Derive(hs, "s hs traffic", chSh));
  EXPECT_EQ(Hex(chts), Hex(V("s3.client_handshake_traffic_secret")));
  EXPECT_EQ(Hex(shts), Hex(V("s3.server_handshake_traffic_secret")));
  ExpectKeyIv(chts, Hex(V("s3.client_handshake_key")), Hex(V("s3.client_handshake_iv")));
  ExpectKeyIv(shts, Hex(V("s3.server_handshake_key")), Hex(V("s3.server_handshake_iv")));

  // The master secret takes no new secret input and no transcript: it follows from the handshake
  // secret alone.
  Tls13MasterSecretSha256(hs.data(), master.data());
  EXPECT_EQ(Hex(master), Hex(V("s3.master_secret")));

  // Finished keys come from the handshake traffic secrets, one per direction. The buffer is
  // reused, so each result is compared before the next call overwrites it.
  Bytes fk(32);
  ASSERT_TRUE(Tls13FinishedKeySha256(shts.data(), fk.data()));
  EXPECT_EQ(Hex(fk), Hex(V("s3.server_finished_key")));
  ASSERT_TRUE(Tls13FinishedKeySha256(chts.data(), fk.data()));
  EXPECT_EQ(Hex(fk), Hex(V("s3.client_finished_key")));

  // The server's Finished covers everything up to its CertificateVerify and cannot cover itself,
  // so this hash stops one message short of the one used for the application secrets.
  Bytes toCv = H256(Cat({V("s3.client_hello"), V("s3.server_hello"), V("s3.encrypted_extensions"),
                         V("s3.certificate"), V("s3.certificate_verify")}));
  Bytes sf(32);
  ASSERT_TRUE(Tls13ComputeFinishedSha256(shts.data(), toCv.data(), sf.data()));
  EXPECT_EQ(Hex(sf), Hex(FinishedBody(V("s3.server_finished"))));
  Bytes sfWire = FinishedBody(V("s3.server_finished"));
  EXPECT_TRUE(Tls13VerifyFinishedSha256(shts.data(), toCv.data(), sfWire.data(), 32));

  // Now the server's Finished is included. This one hash feeds the client and server application
  // secrets, the exporter secret and, further down, the client's Finished.
  Bytes chSf = H256(Cat({V("s3.client_hello"), V("s3.server_hello"), V("s3.encrypted_extensions"),
                         V("s3.certificate"), V("s3.certificate_verify"),
                         V("s3.server_finished")}));
  EXPECT_EQ(Hex(chSf), Hex(V("s3.hash_ch_sf")));
  Bytes cats = Unhex(Derive(master, "c ap traffic", chSf));
  Bytes sats = Unhex(Derive(master, "s ap traffic", chSf));
  EXPECT_EQ(Hex(cats), Hex(V("s3.client_application_traffic_secret_0")));
  EXPECT_EQ(Hex(sats), Hex(V("s3.server_application_traffic_secret_0")));
  EXPECT_EQ(Derive(master, "exp master", chSf), Hex(V("s3.exporter_master_secret")));
  ExpectKeyIv(cats, Hex(V("s3.client_application_key")), Hex(V("s3.client_application_iv")));
  ExpectKeyIv(sats, Hex(V("s3.server_application_key")), Hex(V("s3.server_application_iv")));

  // Keyed with the client's handshake secret, not its application secret. No client certificate is
  // sent in this trace, so the transcript is still the one that ends at the server's Finished.
  Bytes cf(32);
  ASSERT_TRUE(Tls13ComputeFinishedSha256(chts.data(), chSf.data(), cf.data()));
  EXPECT_EQ(Hex(cf), Hex(FinishedBody(V("s3.client_finished"))));
  EXPECT_TRUE(Tls13VerifyFinishedSha256(chts.data(), chSf.data(), cf.data(), 32));

  // The resumption secret is the one stage that also covers the client's Finished; using the
  // previous hash here would give a PSK the server does not share.
  Bytes chCf = H256(Cat({V("s3.client_hello"), V("s3.server_hello"), V("s3.encrypted_extensions"),
                         V("s3.certificate"), V("s3.certificate_verify"),
                         V("s3.server_finished"), V("s3.client_finished")}));
  EXPECT_EQ(Hex(chCf), Hex(V("s3.hash_ch_cf")));
  Bytes rms(32), psk(32);
  ASSERT_TRUE(Tls13ResumptionMasterSha256(master.data(), chCf.data(), rms.data()));
  EXPECT_EQ(Hex(rms), Hex(V("s3.resumption_master_secret")));

  // The parser takes the message body, hence the 4 header bytes skipped in both pointer and
  // length. The nonce is what makes the PSK of one ticket differ from another's under the same
  // resumption secret; lifetime and ageAdd are not compared.
  Bytes nst = V("s3.new_session_ticket");
  uint32_t lifetime, ageAdd;
  ZTlsSpan nonce, ticket;
  ASSERT_TRUE(ParseNewSessionTicket(nst.data() + 4, int(nst.size()) - 4, &lifetime, &ageAdd,
                                    &nonce, &ticket));
  ASSERT_TRUE(Tls13TicketPskSha256(rms.data(), nonce.data, nonce.length, psk.data()));
  EXPECT_EQ(Hex(psk), Hex(V("s3.ticket_psk")));
}

// Section 4: the ticket PSK becomes the early secret, whose binder key signs
// the partial resumed ClientHello.
TEST(ZTlsKeySchedule, Rfc8448ResumptionBinder) {
  // The PSK takes the place of the absent input in the full handshake, so the early secret now
  // depends on the earlier connection.
  Bytes psk = V("s3.ticket_psk"), early(32), binderKey(32), binder(32);
  Tls13EarlySecretSha256(psk.data(), int(psk.size()), early.data());
  EXPECT_EQ(Hex(early), Hex(V("s4.early_secret")));
  ASSERT_TRUE(Tls13BinderKeySha256(early.data(), binderKey.data()));
  EXPECT_EQ(Hex(binderKey), Hex(V("s4.binder_key")));
  // The hash covers the ClientHello only up to its list of binders, since a binder cannot be
  // computed over itself.
  Bytes hash = H256(V("s4.client_hello_prefix"));
  EXPECT_EQ(Hex(hash), Hex(V("s4.binder_hash")));
  ASSERT_TRUE(Tls13BinderSha256(binderKey.data(), hash.data(), binder.data()));
  EXPECT_EQ(Hex(binder), Hex(V("s4.binder")));
}

// The draft's client-authentication trace: the transcripts carry a
// CertificateRequest and the client's Certificate and CertificateVerify.
TEST(ZTlsKeySchedule, ClientAuthenticationTrace) {
  // Apart from the shared secret, the steps up to the handshake traffic secrets are those of the
  // simple handshake; client authentication changes just the later transcripts.
  Bytes early(32), hs(32), master(32), ikm = V("ca.ikm");
  Tls13EarlySecretSha256(nullptr, 0, early.data());
  Tls13HandshakeSecretSha256(early.data(), ikm.data(), int(ikm.size()), hs.data());
  EXPECT_EQ(Hex(hs), Hex(V("ca.handshake_secret")));
  Tls13MasterSecretSha256(hs.data(), master.data());
  EXPECT_EQ(Hex(master), Hex(V("ca.master_secret")));
  Bytes chSh = H256(Cat({V("ca.ch"), V("ca.sh")}));
  Bytes chts = Unhex(Derive(hs, "c hs traffic", chSh));
  Bytes shts = Unhex(Derive(hs, "s hs traffic", chSh));
  EXPECT_EQ(Hex(chts), Hex(V("ca.chts")));
  EXPECT_EQ(Hex(shts), Hex(V("ca.shts")));

  // The CertificateRequest sits between the encrypted extensions and the server's Certificate.
  // Leaving it out, or moving it, would change this hash and the check of the server's Finished
  // would fail.
  Bytes toScv = Cat({V("ca.ch"), V("ca.sh"), V("ca.ee"), V("ca.cr"), V("ca.scert"), V("ca.scv")});
  Bytes sfin = FinishedBody(V("ca.sfin"));
  Bytes h = H256(toScv);
  EXPECT_TRUE(Tls13VerifyFinishedSha256(shts.data(), h.data(), sfin.data(), 32));
  // The application secrets stop at the server's Finished even when the client authenticates, so
  // they are taken before the client's messages are added.
  Bytes toSf = Cat({toScv, V("ca.sfin")});
  h = H256(toSf);
  EXPECT_EQ(Derive(master, "c ap traffic", h), Hex(V("ca.cats")));
  EXPECT_EQ(Derive(master, "s ap traffic", h), Hex(V("ca.sats")));
  // The client's Finished covers its own Certificate and CertificateVerify. In the simple
  // handshake it used the same hash as the application secrets; here it must not.
  Bytes toCcv = Cat({toSf, V("ca.ccert"), V("ca.ccv")});
  h = H256(toCcv);
  Bytes cf(32);
  ASSERT_TRUE(Tls13ComputeFinishedSha256(chts.data(), h.data(), cf.data()));
  EXPECT_EQ(Hex(cf), Hex(FinishedBody(V("ca.cfin"))));
  h = H256(Cat({toCcv, V("ca.cfin")}));
  Bytes rms(32);
  ASSERT_TRUE(Tls13ResumptionMasterSha256(master.data(), h.data(), rms.data()));
  EXPECT_EQ(Hex(rms), Hex(V("ca.res_master")));
}

// Extract and Expand are checked apart, through PRK and OKM, so a failure shows which half is
// wrong. The script prints a dash for an empty or absent field: without it the
// whitespace-separated read would slide by one column, and b turns the dash back into no bytes.
TEST(ZTlsKeySchedule, Rfc5869Sha256Cases) {
  std::string out = Python(
      "import re\n"
      "recs = open('/usr/lib/python3/dist-packages/cryptography_vectors/KDF/"
      "rfc-5869-HKDF-SHA256.txt').read().split('COUNT')[1:]\n"
      "for r in recs:\n"
      "    f = dict(re.findall(r'^(\\w+)\\s*=\\s*(\\S*)\\s*$', r, re.M))\n"
      "    print(*[f.get(k) or '-' for k in ('IKM', 'salt', 'info', 'L', 'PRK', 'OKM')])\n");
  std::istringstream in(out);
  std::string ikm, salt, info, len, prk, okm;
  int cases = 0;
  auto b = [](const std::string& s) { return s == "-" ? Bytes() : Unhex(s); };
  while (in >> ikm >> salt >> info >> len >> prk >> okm) {
    Bytes k = b(ikm), s = b(salt), i = b(info), p(32), o(size_t(std::stoi(len)));
    HkdfExtractSha256(s.data(), int(s.size()), k.data(), int(k.size()), p.data());
    EXPECT_EQ(Hex(p), prk) << cases;
    EXPECT_EQ(HkdfExpandSha256(p.data(), i.data(), int(i.size()), o.data(), int(o.size())),
              int(o.size()));
    EXPECT_EQ(Hex(o), okm) << cases;
    cases++;
  }
  // Guards against an empty run: if the script printed nothing, the loop would check nothing and
  // the test would pass.
  EXPECT_EQ(cases, 3);
}

// Wycheproof HKDF: valid cases reproduce; the invalid ones ask for 255 L + 1
// bytes and must produce nothing.
TEST(ZTlsKeySchedule, WycheproofHkdf) {
  for (int bits : {256, 384}) {
    std::string out = Python(
        "import json\n"
        "d = json.load(open('" + VectorRoot() + "/wycheproof/hkdf_sha" + std::to_string(bits) +
        "_test.json'))\n"
        "for g in d['testGroups']:\n"
        "    for t in g['tests']:\n"
        "        print(*[t[k] or '-' for k in ('ikm', 'salt', 'info')], t['size'], "
        "t['okm'] or '-', t['result'])\n");
    std::istringstream in(out);
    std::string ikm, salt, info, size, okm, result;
    int valid = 0, invalid = 0;
    // The hash length in bytes, 32 or 48. Expand numbers its blocks with one byte, so the longest
    // output is 255 blocks: 8160 or 12240 bytes.
    const int L = bits / 8;
    auto b = [](const std::string& s) { return s == "-" ? Bytes() : Unhex(s); };
    while (in >> ikm >> salt >> info >> size >> okm >> result) {
      Bytes k = b(ikm), s = b(salt), i = b(info);
      // The static_cast matters: written as size_t(L), this line would declare a function named
      // prk instead of a buffer.
      Bytes prk(static_cast<size_t>(L));
      // Filled with a marker so that a refused call can be shown to have left the buffer alone.
      Bytes o(static_cast<size_t>(std::stoi(size)), 0xEE);
      int n;
      if (bits == 256) {
        HkdfExtractSha256(s.data(), int(s.size()), k.data(), int(k.size()), prk.data());
        n = HkdfExpandSha256(prk.data(), i.data(), int(i.size()), o.data(), int(o.size()));
      } else {
        HkdfExtractSha384(s.data(), int(s.size()), k.data(), int(k.size()), prk.data());
        n = HkdfExpandSha384(prk.data(), i.data(), int(i.size()), o.data(), int(o.size()));
      }
      if (result == "valid") {
        EXPECT_EQ(n, int(o.size()));
        EXPECT_EQ(Hex(o), okm) << bits << " size " << size;
        valid++;
      } else {
        EXPECT_EQ(n, 0);
        // Confirms that the length is the reason for the refusal: 8161 bytes for SHA-256, 12241
        // for SHA-384. Another kind of invalid vector would fail here and need its own check.
        EXPECT_EQ(int(o.size()), 255 * L + 1);
        EXPECT_EQ(o, Bytes(o.size(), 0xEE)) << "nothing written";
        invalid++;
      }
    }
    // Without these counts a script that printed nothing would pass.
    EXPECT_GT(valid, 50) << bits;
    EXPECT_GE(invalid, 1) << bits;
  }
}

// Random Expand-Label inputs against openssl's TLS13-KDF in expand-only mode.
TEST(ZTlsKeySchedule, ExpandLabelAgainstOpenssl) {
  ZTEST_REQUIRE_PROGRAM("openssl");
  struct Case {
    int bits;
    Bytes secret, context;
    std::string label;
    int length;
  };
  std::vector<Case> cases;
  // A fixed seed keeps the cases the same from run to run, so a failure can be repeated.
  std::mt19937 rng(46);
  std::string cmd;
  for (int i = 0; i < 16; i++) {
    Case c;
    c.bits = i % 2 ? 384 : 256;
    c.secret = Seeded(uint32_t(i), size_t(c.bits / 8));
    // About a third of the contexts are empty; the rest stay within 255 bytes, the most that the
    // one-byte length field can hold.
    c.context = Seeded(uint32_t(100 + i), rng() % 3 == 0 ? 0 : rng() % 256);
    // Case 3 may draw a long label and case 5 is set to exactly 249 letters, the longest allowed.
    // Labels are lower-case letters only, so they need no quoting in the shell.
    int labelLength = 1 + int(rng() % (i == 3 ? 249 : 40));
    if (i == 5) labelLength = 249;
    for (int j = 0; j < labelLength; j++) c.label += char('a' + rng() % 26);
    // Case 7 may ask for up to 2000 bytes, which takes many HMAC blocks; up to 100 still crosses
    // the first block boundary for both hashes.
    c.length = 1 + int(rng() % (i == 7 ? 2000 : 100));
    // All commands go into one shell run, and their output lines are matched to the cases by
    // order. The data option is left out for an empty context.
    cmd += "openssl kdf -keylen " + std::to_string(c.length) + " -kdfopt digest:SHA" +
           std::to_string(c.bits) + " -kdfopt mode:EXPAND_ONLY -kdfopt hexkey:" + Hex(c.secret) +
           " -kdfopt hexprefix:746c73313320 -kdfopt label:" + c.label +
           (c.context.empty() ? std::string() : " -kdfopt hexdata:" + Hex(c.context)) +
           " TLS13-KDF; ";
    cases.push_back(c);
  }
  std::string out;
  ASSERT_EQ(ztest::RunCommand(cmd, &out), 0);
  std::istringstream in(out);
  for (const Case& c : cases) {
    std::string line;
    // Skips blank lines between results, so the reader stays in step with the cases.
    while (std::getline(in, line) && line.empty()) {
    }
    std::string expect;
    // Brings openssl's output to the form Hex gives: 0A:FF becomes 0aff.
    for (char ch : line)
      if (ch != ':') expect += char(std::tolower(ch));
    Bytes o(size_t(c.length));
    int n = c.bits == 256 ? HkdfExpandLabelSha256(c.secret.data(), c.label.c_str(),
                                                  c.context.data(), int(c.context.size()),
                                                  o.data(), c.length)
                          : HkdfExpandLabelSha384(c.secret.data(), c.label.c_str(),
                                                  c.context.data(), int(c.context.size()),
                                                  o.data(), c.length);
    EXPECT_EQ(n, c.length);
    EXPECT_EQ(Hex(o), expect) << c.bits << " label " << c.label.size();
  }
}

// The limits are 255 * 32 = 8160 and 255 * 48 = 12240 bytes; one more is refused, as are zero and
// negative lengths. A refusal returns 0 and writes nothing.
TEST(ZTlsKeySchedule, ExpandLimits) {
  Bytes prk = Seeded(1, 48);
  struct Row {
    int bits, length;
    bool ok;
  } rows[] = {{256, 8160, true}, {256, 8161, false}, {256, 0, false},
              {384, 12240, true}, {384, 12241, false}, {384, -1, false}};
  for (const Row& r : rows) {
    // Larger than the longest request, so output written by a call that should refuse would land
    // inside the buffer and be seen.
    Bytes out(13000, 0xEE);
    int n = r.bits == 256 ? HkdfExpandSha256(prk.data(), nullptr, 0, out.data(), r.length)
                          : HkdfExpandSha384(prk.data(), nullptr, 0, out.data(), r.length);
    EXPECT_EQ(n, r.ok ? r.length : 0) << r.bits << " " << r.length;
    if (!r.ok) {
      EXPECT_EQ(out, Bytes(13000, 0xEE)) << "nothing written for " << r.length;
    }
  }
  // A null PRK zeroes the output.
  Bytes out(40, 0xEE);
  // Unlike a refused length, which leaves the buffer as it was, a missing key clears it.
  EXPECT_EQ(HkdfExpandSha256(nullptr, nullptr, 0, out.data(), 40), 0);
  EXPECT_EQ(out, Bytes(40, 0));
}

// The label's length byte also counts the 6 characters of "tls13 ", so 249 letters make 255 and
// fit, while 250 make 256 and do not. The context has its own length byte and stops at 255. Empty
// and null labels are refused too.
TEST(ZTlsKeySchedule, ExpandLabelRefusesBadLabelsAndContexts) {
  Bytes secret = Seeded(2, 48), context(256, 7);
  // The rows keep pointers into these strings, so they must outlive the loop.
  std::string l249(249, 'x'), l250(250, 'x');
  struct Row {
    const char* label;
    int contextLength;
    bool ok;
  } rows[] = {{l249.c_str(), 255, true}, {l250.c_str(), 0, false}, {"", 0, false},
              {nullptr, 0, false},      {"key", 256, false},       {"key", -1, false}};
  for (const Row& r : rows) {
    for (int bits : {256, 384}) {
      Bytes out(32, 0xEE);
      int n = bits == 256 ? HkdfExpandLabelSha256(secret.data(), r.label, context.data(),
                                                  r.contextLength, out.data(), 32)
                          : HkdfExpandLabelSha384(secret.data(), r.label, context.data(),
                                                  r.contextLength, out.data(), 32);
      EXPECT_EQ(n, r.ok ? 32 : 0) << bits << " " << r.contextLength;
      if (!r.ok) {
        // Here a refusal zeroes the output, whereas plain Expand leaves it untouched when the
        // length is out of range. Code that ignored the result would get zeros, not old buffer
        // contents.
        EXPECT_EQ(out, Bytes(32, 0));
      }
    }
  }
}

// The buffers hold 48 bytes to serve both hashes, which also keeps the wrong length of 33 within
// bounds.
TEST(ZTlsKeySchedule, VerifyFinishedNeedsExactLengthAndValue) {
  Bytes secret = Seeded(3, 48), hash = Seeded(4, 48), good(48);
  ASSERT_TRUE(Tls13ComputeFinishedSha256(secret.data(), hash.data(), good.data()));
  EXPECT_TRUE(Tls13VerifyFinishedSha256(secret.data(), hash.data(), good.data(), 32));
  EXPECT_FALSE(Tls13VerifyFinishedSha256(secret.data(), hash.data(), good.data(), 31));
  EXPECT_FALSE(Tls13VerifyFinishedSha256(secret.data(), hash.data(), good.data(), 33));
  // Flips one bit at the start, middle and end: bit 100 is bit 4 of byte 12, and bit 255 is the
  // top bit of byte 31. A comparison that stopped early would accept the last one.
  for (int bit : {0, 100, 255}) {
    Bytes bad = good;
    bad[size_t(bit / 8)] ^= uint8_t(1 << (bit % 8));
    EXPECT_FALSE(Tls13VerifyFinishedSha256(secret.data(), hash.data(), bad.data(), 32)) << bit;
  }
  ASSERT_TRUE(Tls13ComputeFinishedSha384(secret.data(), hash.data(), good.data()));
  EXPECT_TRUE(Tls13VerifyFinishedSha384(secret.data(), hash.data(), good.data(), 48));
  // The first 32 bytes are correct, yet a shortened value must not pass for SHA-384.
  EXPECT_FALSE(Tls13VerifyFinishedSha384(secret.data(), hash.data(), good.data(), 32));
}

// The SHA-384 schedule against a python3 model built from hashlib and hmac.
TEST(ZTlsKeySchedule, Sha384ScheduleAgainstPython) {
  // One value, th, stands in for the transcript hash at each step that needs one. That is enough
  // here, since the model is given the same inputs.
  Bytes psk = Seeded(5, 48), shared = Seeded(6, 97), th = Seeded(7, 48), nonce;
  // In the model, el builds the Expand-Label info (two-byte output length, prefixed label,
  // context, each of the last two with a length byte) and then chains HMAC blocks until n bytes
  // are there. The derived and binder steps take the hash of an empty string as context, not an
  // empty context.
  std::string out = Python(
      "import hashlib, hmac, struct\n"
      "H = lambda b: hashlib.sha384(b).digest()\n"
      "ext = lambda s, k: hmac.new(s, k, hashlib.sha384).digest()\n"
      "def el(sec, lbl, ctx, n):\n"
      "    full = b'tls13 ' + lbl\n"
      "    info = struct.pack('>HB', n, len(full)) + full + bytes([len(ctx)]) + ctx\n"
      "    out, t, i = b'', b'', 1\n"
      "    while len(out) < n:\n"
      "        t = hmac.new(sec, t + info + bytes([i]), hashlib.sha384).digest(); out += t; i += 1\n"
      "    return out[:n]\n"
      "psk = bytes.fromhex('" + Hex(psk) + "'); sh = bytes.fromhex('" + Hex(shared) + "')\n"
      "th = bytes.fromhex('" + Hex(th) + "')\n"
      "early = ext(bytes(48), psk); bk = el(early, b'res binder', H(b''), 48)\n"
      "binder = hmac.new(el(bk, b'finished', b'', 48), th, hashlib.sha384).digest()\n"
      "hs = ext(el(early, b'derived', H(b''), 48), sh)\n"
      "ms = ext(el(hs, b'derived', H(b''), 48), bytes(48))\n"
      "rms = el(ms, b'res master', th, 48)\n"
      "for v in (early, bk, binder, hs, ms, rms, el(rms, b'resumption', b'', 48),\n"
      "          el(hs, b'traffic upd', b'', 48), el(hs, b'key', b'', 32), el(hs, b'iv', b'', 12),\n"
      "          el(hs, b'finished', b'', 48)):\n"
      "    print(v.hex())\n");
  std::istringstream in(out);
  std::vector<std::string> want;
  for (std::string line; std::getline(in, line);) want.push_back(line);
  // ASSERT, because the loop at the end indexes want once per computed value.
  ASSERT_EQ(want.size(), 11u);
  Bytes early(48), bk(48), binder(48), hs(48), ms(48), rms(48), tpsk(48), upd(48), key(32), iv(12), fk(48);
  Tls13EarlySecretSha384(psk.data(), 48, early.data());
  ASSERT_TRUE(Tls13BinderKeySha384(early.data(), bk.data()));
  ASSERT_TRUE(Tls13BinderSha384(bk.data(), th.data(), binder.data()));
  Tls13HandshakeSecretSha384(early.data(), shared.data(), int(shared.size()), hs.data());
  Tls13MasterSecretSha384(hs.data(), ms.data());
  ASSERT_TRUE(Tls13ResumptionMasterSha384(ms.data(), th.data(), rms.data()));
  ASSERT_TRUE(Tls13TicketPskSha384(rms.data(), nullptr, 0, tpsk.data()));  // empty nonce
  // The handshake secret serves as the traffic secret for these last three calls; the derivation
  // does not care where its 48 bytes come from, and the model does the same.
  ASSERT_TRUE(Tls13NextTrafficSecretSha384(hs.data(), upd.data()));
  ASSERT_TRUE(Tls13TrafficKeyIvSha384(hs.data(), 32, key.data(), iv.data()));
  ASSERT_TRUE(Tls13FinishedKeySha384(hs.data(), fk.data()));
  // The order must match the tuple printed by the script, since values are paired by index.
  std::vector<Bytes> got = {early, bk, binder, hs, ms, rms, tpsk, upd, key, iv, fk};
  for (size_t i = 0; i < got.size(); i++) EXPECT_EQ(Hex(got[i]), want[i]) << i;
}
