// The trust-anchor store: the Debian CA bundle read with our PEM and X.509
// code against python3-cryptography's reading of the same file, the growth
// limits, the order anchors are tried in, and the process-wide store
// through its test seam.
#include "ZClasses/X509/ZCertStore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "X509TestUtil.h"
#include "ZClasses/X509/ZCertChain.h"
#include "ZClasses/X509/ZCertSignature.h"
#include "support/ZTestSupport.h"

using namespace zulvar;
using namespace xtest;

namespace {

// The loader, the python oracle and openssl are all pointed at this one path, so their counts and
// order can be compared entry by entry.
const char kBundle[] = "/etc/ssl/certs/ca-certificates.crt";

// Counts BEGIN lines and ignores whether an END follows, so the result is an upper bound on what
// AddPem can take from the same text. The step of 27 is the length of the marker itself: 10
// dashes, "BEGIN", a space and "CERTIFICATE".
int CountBlocks(const std::string& text) {
  int n = 0;
  for (size_t at = 0; (at = text.find("-----BEGIN CERTIFICATE-----", at)) != std::string::npos; at += 27) ++n;
  return n;
}

// Borrows the string's bytes without a copy: the string must outlive the pointer and stay
// unmodified while it is in use.
const uint8_t* U(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

}  // namespace

TEST(CertStore, DebianBundleMatchesPythonCryptography) {
  const std::string text = ReadFileOrEmpty(kBundle);
  // ReadFileOrEmpty gives the same empty text for a missing and an empty file. Where
  // PeerProgramRequired() holds, that is a failure, so the comparison cannot silently drop out of
  // CI.
  if (text.empty()) {
    if (ztest::PeerProgramRequired()) FAIL() << kBundle << " is missing in CI";
    GTEST_SKIP() << kBundle << " is missing";
  }
  ZCertStore store;
  // Starts at -1 so that a count AddPem forgot to write cannot pass for a real one.
  int32_t added = -1;
  EXPECT_TRUE(store.AddPem(U(text), int32_t(text.size()), &added));
  EXPECT_EQ(added, CountBlocks(text));
  ASSERT_EQ(store.count, added);

  std::string out;
  ASSERT_EQ(ztest::RunPython(ztest::TestScript("X509/bundle_oracle.py"), {kBundle}, &out), 0) << out.substr(0, 300);
  std::istringstream lines(out);
  // A third reading of the bundle, used for the raw DER that the store's records do not offer
  // here. Anchors, oracle lines and certs are paired purely by position, so all three must keep
  // the order of the file and skip nothing.
  std::vector<Bytes> certs = PemFileCerts(kBundle);
  ASSERT_EQ(int(certs.size()), store.count);
  std::string line;
  int i = 0, selfVerified = 0;
  while (std::getline(lines, line)) {
    // Guards the two index accesses below in case the oracle prints more lines than there are
    // anchors.
    ASSERT_LT(i, store.count);
    std::istringstream w(line);
    int kind, selfOk, supported;
    std::string key, exponent, hash;
    // Fields are split on whitespace, so a row for a key without an exponent still needs some
    // token in that place; an empty field would shift the hash and both flags by one.
    w >> kind >> key >> exponent >> hash >> selfOk >> supported;
    const ZCertPublicKey& a = store.anchors[i];
    SCOPED_TRACE("anchor " + std::to_string(i));
    EXPECT_EQ(a.kind, kind);
    EXPECT_EQ(a.hasSubjectHash, 1);
    EXPECT_EQ(Hex(Bytes(a.subjectHash, a.subjectHash + 32)), hash);
    // The EC arrays hold X and Y side by side at fixed width, without a point-format byte: 2*32 =
    // 64, 2*48 = 96 and 2*66 = 132 bytes. RSA numbers vary in size and carry their own lengths.
    switch (a.kind) {
      case ZCertKeyRsa:
        EXPECT_EQ(Hex(Bytes(a.rsaModulus, a.rsaModulus + a.rsaModulusLength)), key);
        EXPECT_EQ(Hex(Bytes(a.rsaExponent, a.rsaExponent + a.rsaExponentLength)), exponent);
        break;
      case ZCertKeyP256: EXPECT_EQ(Hex(Bytes(a.p256Key, a.p256Key + 64)), key); break;
      case ZCertKeyP384: EXPECT_EQ(Hex(Bytes(a.p384Key, a.p384Key + 96)), key); break;
      case ZCertKeyP521: EXPECT_EQ(Hex(Bytes(a.p521Key, a.p521Key + 132)), key); break;
      case ZCertKeyEd25519: EXPECT_EQ(Hex(Bytes(a.ed25519Key, a.ed25519Key + 32)), key); break;
    }
    // Each certificate is checked against the key taken from itself. We must agree with the oracle
    // in both directions: a signature it calls valid but unsupported has to be refused by us.
    const bool ours = VerifyCertSignature(certs[i].data(), int32_t(certs[i].size()), &a);
    EXPECT_EQ(ours, selfOk == 1 && supported == 1);
    selfVerified += ours;
    ++i;
  }
  // The loop also ends quietly when the oracle prints too few lines; this catches that.
  EXPECT_EQ(i, store.count);
  printf("Debian bundle: %d anchors, %d self-signatures verified by us\n", store.count, selfVerified);
  store.Free();
}

TEST(CertStore, GrowsToTheLimitAndStops) {
  ZCertStore store;
  ZCertPublicKey rec;
  // Zeroing and setting the kind is all Add needs to accept a record here. The same record goes in
  // each time, so Add does not merge duplicates.
  memset(&rec, 0, sizeof rec);
  rec.kind = ZCertKeyP256;
  for (int i = 0; i < kCertStoreMaxAnchors; ++i) ASSERT_TRUE(store.Add(&rec)) << i;
  // Growth has to end exactly on the limit, not on the next larger step, and the refused Add below
  // must leave the count as it was.
  EXPECT_EQ(store.capacity, kCertStoreMaxAnchors);
  EXPECT_FALSE(store.Add(&rec));
  EXPECT_EQ(store.count, kCertStoreMaxAnchors);
  // AddPem stops on the full table and reports nothing added.
  CertTemplate s;
  const std::string pem = ToPem(MakeCert(s, P256Key(7)), "CERTIFICATE");
  int32_t added = -1;
  // AddPem returns true although there was no room, so a caller learns whether anything went in
  // from the added count, not from the return value.
  EXPECT_TRUE(store.AddPem(U(pem), int32_t(pem.size()), &added));
  EXPECT_EQ(added, 0);
  store.Free();
  EXPECT_EQ(store.count, 0);
  // Free leaves a store that can be filled again. A request for 3 is rounded up to 16 slots, while
  // one anchor over the limit is refused outright.
  EXPECT_TRUE(store.Reserve(3));
  EXPECT_EQ(store.capacity, 16);
  EXPECT_FALSE(store.Reserve(kCertStoreMaxAnchors + 1));
  store.Free();
}

TEST(CertStore, AddPemSkipsWhatDoesNotDecodeOrParse) {
  CertTemplate s;
  const Bytes der = MakeCert(s, P256Key(7));
  const std::string clean = ToPem(der, "CERTIFICATE");
  std::string longLines = ToPem(der, "CERTIFICATE", 200, "\r\n");
  // Puts the blanks straight after the BEGIN line, at the start of the base64 body, where the
  // decoder has to step over them.
  longLines.insert(longLines.find('\n') + 1, "  \t");
  // The body MAA= is base64 for 30 00, an empty SEQUENCE: valid DER that is no certificate. In the
  // two-block row the same certificate stands twice and counts twice, while the blocks labelled
  // PRIVATE KEY and X509 CRL add nothing, the latter even though its contents are a good
  // certificate.
  const struct {
    const char* name;
    std::string text;
    int added;
  } cases[] = {
      {"clean", clean, 1},
      {"long lines, CRLF, blanks", longLines, 1},
      {"two blocks with other labels around",
       ToPem({1, 2, 3}, "PRIVATE KEY") + clean + "junk\n" + ToPem(der, "X509 CRL") + clean, 2},
      {"END of another label", "-----BEGIN CERTIFICATE-----\nMAA=\n-----END X509 CRL-----\n", 0},
      {"empty body", "-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n", 0},
      {"decodes but does not parse", ToPem({0x30, 0x00}, "CERTIFICATE"), 0},
      {"no END line", "-----BEGIN CERTIFICATE-----\nMAA=\n", 0},
      {"shorter than a BEGIN line", "-----BEGIN CERT", 0},
  };
  for (const auto& c : cases) {
    ZCertStore store;
    int32_t added = -1;
    // True is expected in all rows, including those that add nothing: a block that cannot be used
    // is passed over and is no error of the call.
    EXPECT_TRUE(store.AddPem(U(c.text), int32_t(c.text.size()), &added)) << c.name;
    EXPECT_EQ(added, c.added) << c.name;
    EXPECT_EQ(store.count, c.added) << c.name;
    store.Free();
  }
}

TEST(CertStore, VerifyChainTriesEveryAnchorInOrder) {
  const TestKey rootKey = P256Key(1), otherKey = P256Key(2), leafKey = P256Key(3);
  CertTemplate root;
  root.issuer = root.subject = Name("Root");
  root.spki = P256Spki(rootKey);
  root.extensions = {Ext({0x55, 0x1D, 0x13}, true, BasicConstraints(true))};
  CertTemplate other = root;
  other.spki = P256Spki(otherKey);  // same name, other key
  CertTemplate leaf;
  leaf.issuer = Name("Root");
  leaf.spki = P256Spki(leafKey);
  leaf.extensions = {Ext({0x55, 0x1D, 0x11}, false, SanValue({Dns("host.test")}))};
  // Signed with rootKey, so of the two same-named roots just the second one added below can verify
  // it.
  const Bytes leafDer = MakeCert(leaf, rootKey);
  const std::string now = NowText();
  // Parallel arrays of pointers and lengths, one entry per certificate; they point into leafDer,
  // which must stay alive for all the calls below.
  const uint8_t* c[] = {leafDer.data()};
  const int32_t l[] = {int32_t(leafDer.size())};
  const std::string host = "host.test";

  ZCertStore store;
  const std::string a = ToPem(MakeCert(other, otherKey), "CERTIFICATE");
  const std::string b = ToPem(MakeCert(root, rootKey), "CERTIFICATE");
  int32_t added;
  store.AddPem(U(a), int32_t(a.size()), &added);
  // The anchor's name matches the leaf's issuer but its key did not sign the leaf, so a name match
  // alone must not be enough.
  EXPECT_FALSE(store.VerifyChain(c, l, 1, U(host), int32_t(host.size()), U(now)));
  store.AddPem(U(b), int32_t(b.size()), &added);
  // The wrong root is still first in the store. A search that gave up at the first matching name
  // would fail here.
  EXPECT_TRUE(store.VerifyChain(c, l, 1, U(host), int32_t(host.size()), U(now)));
  EXPECT_TRUE(store.VerifyChainEveryAnchor(c, l, 1, U(host), int32_t(host.size()), U(now)));
  // Argument checks.
  EXPECT_FALSE(store.VerifyChain(c, l, 0, U(host), int32_t(host.size()), U(now)));
  // Apart from the one bad argument these calls repeat the one that just verified, so a refusal
  // can come from that argument alone: a null host with a length of 3, a null time, then a good
  // pointer with length 0.
  EXPECT_FALSE(store.VerifyChain(c, l, 1, nullptr, 3, U(now)));
  EXPECT_FALSE(store.VerifyChain(c, l, 1, U(host), int32_t(host.size()), nullptr));
  EXPECT_FALSE(store.VerifyChain(c, l, 1, U(host), 0, U(now)));
  store.Free();
  // A store that never held an anchor refuses the same chain that verified above.
  ZCertStore empty;
  EXPECT_FALSE(empty.VerifyChain(c, l, 1, U(host), int32_t(host.size()), U(now)));
}

TEST(CertStore, SystemStoreThroughTheSeam) {
  const std::string dir = ztest::MakeTempDir("x509seam");
  CertTemplate s;
  s.issuer = s.subject = Name("Seam Root");
  const std::string one = ToPem(MakeCert(s, P256Key(9)), "CERTIFICATE");
  ztest::WriteFile(dir + "/empty.pem", "no certificates here\n");
  ztest::WriteFile(dir + "/one.pem", one);
  // Holds two certificates so that the count tells which file was loaded: 1 for one.pem, 2 for
  // two.pem.
  ztest::WriteFile(dir + "/two.pem", one + one);
  // The path arrays below keep c_str() pointers, so the joined paths need named strings that live
  // to the end of the test.
  const std::string e = dir + "/empty.pem", o = dir + "/one.pem", t = dir + "/two.pem", m = dir + "/missing.pem";

  // Two ways for a path to be passed over, a file that does not exist and one without
  // certificates, come before the first usable one.
  const char* fallThrough[] = {m.c_str(), e.c_str(), o.c_str(), t.c_str()};
  SetCaBundlePathsForTest(fallThrough, 4);
  ZCertStore* store = SystemCaBundleStore();
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(store->count, 1);  // the first file that adds wins; two.pem is not read
  EXPECT_EQ(SystemCaBundleStore(), store);

  const char* none[] = {m.c_str(), e.c_str()};
  // Setting the paths also drops the loaded store: the next call reads again and the count goes
  // from 1 to 0.
  SetCaBundlePathsForTest(none, 2);
  store = SystemCaBundleStore();
  // With no usable file the result is an empty store, not null, so callers must not take a
  // non-null pointer to mean there are anchors.
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(store->count, 0);
  // Loaded once: a file appearing later is not picked up.
  ztest::WriteFile(e, one);
  // The file just rewritten is on the current path list, so the 0 shows that an empty result is
  // kept as firmly as a full one.
  EXPECT_EQ(SystemCaBundleStore()->count, 0);

  // A null list with length 0 brings back the built-in paths, which the comparison with the real
  // bundle below relies on.
  SetCaBundlePathsForTest(nullptr, 0);
  if (!ReadFileOrEmpty(kBundle).empty()) {
    // Every anchor of the bundle but the expired ones (Debian's bundle has
    // held expired roots), counted by openssl; none is not yet valid.
    std::string out;
    // awk starts a new file b1.pem, b2.pem, ... at each BEGIN line. -checkend 0 exits with 0 for a
    // certificate that has not expired by now, so one "ok" is printed per live root and wc counts
    // them. The pieces land in dir and go away with it.
    ASSERT_EQ(Sh("cd " + ztest::ShellQuote(dir) + " && awk '/BEGIN CERT/{n++} {print > (\"b\" n \".pem\")}' " +
                     std::string(kBundle) + " && for f in b*.pem; do openssl x509 -in $f -noout -checkend 0 "
                     ">/dev/null && echo ok; done | wc -l",
                 &out),
              0);
    EXPECT_EQ(SystemCaBundleStore()->count, std::stoi(out));
    EXPECT_LE(SystemCaBundleStore()->count, CountBlocks(ReadFileOrEmpty(kBundle)));
  }
  // The store is process-wide, so the test leaves the default paths set for whichever test runs
  // next.
  SetCaBundlePathsForTest(nullptr, 0);
  ztest::RemoveTree(dir);
}

TEST(CertStoreConcurrency, SystemStoreLoadsOnceAcrossThreads) {
  const std::string dir = ztest::MakeTempDir("x509race");
  CertTemplate s;
  const std::string pem = ToPem(MakeCert(s, P256Key(9)), "CERTIFICATE");
  // Three copies make a double load visible: two threads both filling the store would leave 6
  // anchors instead of 3.
  ztest::WriteFile(dir + "/b.pem", pem + pem + pem);
  const std::string path = dir + "/b.pem";
  const char* paths[] = {path.c_str()};
  SetCaBundlePathsForTest(paths, 1);
  std::vector<std::thread> threads;
  std::atomic<int> go{0};
  // Each thread writes its own slot and the slots are read after the joins, so the array needs no
  // lock.
  ZCertStore* seen[8] = {};
  for (int i = 0; i < 8; ++i) {
    // i is captured by value because the loop changes it while threads run. The spin on go holds
    // the threads back until all exist, which makes their first calls overlap.
    threads.emplace_back([&, i] {
      while (!go.load()) {
      }
      seen[i] = SystemCaBundleStore();
    });
  }
  go = 1;
  for (auto& th : threads) th.join();
  for (int i = 0; i < 8; ++i) {
    ASSERT_NE(seen[i], nullptr);
    // One shared pointer for all threads means no thread got a store of its own.
    EXPECT_EQ(seen[i], seen[0]);
  }
  EXPECT_EQ(seen[0]->count, 3);
  SetCaBundlePathsForTest(nullptr, 0);
  ztest::RemoveTree(dir);
}
