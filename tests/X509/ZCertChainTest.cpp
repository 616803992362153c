// Chain validation on hand-made chains: links taken in the order sent, the
// anchor's subject test, the lone self-signed server certificate, the chain
// length cap, and the store's acceptance of a chain that reaches an anchor
// before its end.
#include "ZClasses/X509/ZCertChain.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "X509TestUtil.h"
#include "ZClasses/X509/ZCertStore.h"
#include "support/ZTestSupport.h"

using namespace zulvar;
using namespace xtest;

namespace {

const Bytes kBc{0x55, 0x1D, 0x13};
const Bytes kSan{0x55, 0x1D, 0x11};
const char kHost[] = "host.test";
const char kNow[] = "20250601000000";

struct Ca {
  TestKey key;
  Bytes name;
  Bytes der;
};

// A CA certificate named name, holding key, issued by issuer (itself when
// issuer is null).
Ca MakeCa(const std::string& name, uint8_t seed, const Ca* issuer, const std::string& notAfter = "20491231235959Z") {
  Ca ca{P256Key(seed), Name(name), {}};
  CertTemplate s;
  s.subject = ca.name;
  s.issuer = issuer ? issuer->name : ca.name;
  s.spki = P256Spki(ca.key);
  s.notAfter = notAfter;
  s.extensions = {Ext(kBc, true, BasicConstraints(true))};
  ca.der = MakeCert(s, issuer ? issuer->key : ca.key);
  return ca;
}

Bytes MakeLeaf(const Ca& issuer, uint8_t seed = 50) {
  CertTemplate s;
  s.issuer = issuer.name;
  s.subject = Name("leaf");
  s.spki = P256Spki(P256Key(seed));
  s.extensions = {Ext(kSan, false, SanValue({Dns(kHost)}))};
  return MakeCert(s, issuer.key);
}

ZCertPublicKey Anchor(const Bytes& der) {
  ZCertPublicKey a;
  memset(&a, 0, sizeof a);
  EXPECT_TRUE(ParseCertPublicKey(der.data(), int32_t(der.size()), &a));
  return a;
}

struct Chain {
  std::vector<const uint8_t*> p;
  std::vector<int32_t> l;
  explicit Chain(const std::vector<const Bytes*>& certs) {
    for (const Bytes* c : certs) {
      p.push_back(c->data());
      l.push_back(int32_t(c->size()));
    }
  }
  bool With(const ZCertPublicKey& anchor, const char* now = kNow) const {
    return VerifyChainWithAnchor(p.data(), l.data(), int32_t(p.size()), &anchor,
                                 reinterpret_cast<const uint8_t*>(kHost), int32_t(strlen(kHost)),
                                 reinterpret_cast<const uint8_t*>(now));
  }
  bool In(const ZCertStore& store) const {
    return store.VerifyChain(p.data(), l.data(), int32_t(p.size()), reinterpret_cast<const uint8_t*>(kHost),
                             int32_t(strlen(kHost)), reinterpret_cast<const uint8_t*>(kNow));
  }
  bool InEvery(const ZCertStore& store) const {
    return store.VerifyChainEveryAnchor(p.data(), l.data(), int32_t(p.size()), reinterpret_cast<const uint8_t*>(kHost),
                                        int32_t(strlen(kHost)), reinterpret_cast<const uint8_t*>(kNow));
  }
};

}  // namespace

TEST(CertChain, LinksAnchorsAndOrder) {
  const Ca root = MakeCa("Root", 1, nullptr);
  const Ca a = MakeCa("Int A", 2, &root);
  const Ca b = MakeCa("Int B", 3, &a);
  const Bytes leaf = MakeLeaf(b);
  const ZCertPublicKey anchor = Anchor(root.der);

  EXPECT_TRUE(Chain({&leaf, &b.der, &a.der}).With(anchor));
  EXPECT_FALSE(Chain({&leaf, &a.der, &b.der}).With(anchor)) << "no reordering";
  EXPECT_FALSE(Chain({&leaf, &b.der}).With(anchor)) << "a missing link";
  EXPECT_FALSE(Chain({&leaf, &b.der, &a.der}).With(Anchor(a.der))) << "the anchor's subject is not a's issuer";

  // The anchor's key would verify, but its subject differs from the last issuer.
  const Ca impostor = MakeCa("Other Root", 1, nullptr);  // same key as root
  EXPECT_FALSE(Chain({&leaf, &b.der, &a.der}).With(Anchor(impostor.der)));
  // A bare-key anchor (no certificate, so no name) is verified by key only;
  // an anchor certificate without a subject names no issuer.
  ZCertPublicKey keyOnly = Anchor(impostor.der);
  keyOnly.hasSubjectHash = 0;
  keyOnly.anchorFlags = 0;
  EXPECT_TRUE(Chain({&leaf, &b.der, &a.der}).With(keyOnly));
  ZCertPublicKey nameless = Anchor(impostor.der);
  nameless.hasSubjectHash = 0;
  EXPECT_FALSE(Chain({&leaf, &b.der, &a.der}).With(nameless));

  // Validity of every certificate, at the given time.
  const Ca expired = MakeCa("Int A", 2, &root, "250101000000Z");
  EXPECT_FALSE(Chain({&leaf, &b.der, &expired.der}).With(anchor));
  EXPECT_TRUE(Chain({&leaf, &b.der, &expired.der}).With(anchor, "20241231000000"));

  // A lone self-signed server certificate carrying cA TRUE, anchored by its own key.
  const TestKey self = P256Key(60);
  CertTemplate s;
  s.issuer = s.subject = Name("self");
  s.spki = P256Spki(self);
  s.extensions = {Ext(kBc, true, BasicConstraints(true)), Ext(kSan, false, SanValue({Dns(kHost)}))};
  const Bytes selfDer = MakeCert(s, self);
  EXPECT_TRUE(Chain({&selfDer}).With(Anchor(selfDer)));
  EXPECT_FALSE(Chain({&selfDer, &root.der}).With(anchor));
}

TEST(CertChain, LengthCap) {
  // Sixteen certificates pass; seventeen are refused before any work.
  std::vector<Ca> cas{MakeCa("CA 0", 1, nullptr)};
  for (int i = 1; i < 17; ++i) cas.push_back(MakeCa("CA " + std::to_string(i), uint8_t(1 + i), &cas.back()));
  const Bytes leaf15 = MakeLeaf(cas[15]);
  const Bytes leaf16 = MakeLeaf(cas[16]);
  std::vector<const Bytes*> sixteen{&leaf15}, seventeen{&leaf16};
  for (int i = 15; i >= 1; --i) sixteen.push_back(&cas[i].der);
  for (int i = 16; i >= 1; --i) seventeen.push_back(&cas[i].der);
  const ZCertPublicKey anchor = Anchor(cas[0].der);
  EXPECT_TRUE(Chain(sixteen).With(anchor));
  EXPECT_FALSE(Chain(seventeen).With(anchor));
}

TEST(CertChain, StoreAcceptsAChainReachingAnAnchorEarly) {
  const Ca root = MakeCa("Root", 1, nullptr);
  const Ca inter = MakeCa("Int", 2, &root);
  const Bytes leaf = MakeLeaf(inter);
  // A cross-certificate for the root, expired, appended after it.
  const Ca oldRoot = MakeCa("Old Root", 9, nullptr);
  Ca cross{root.key, root.name, {}};
  {
    CertTemplate s;
    s.subject = root.name;
    s.issuer = oldRoot.name;
    s.spki = P256Spki(root.key);
    s.notAfter = "210101000000Z";
    s.extensions = {Ext(kBc, true, BasicConstraints(true))};
    cross.der = MakeCert(s, oldRoot.key);
  }
  ZCertStore store;
  const Ca unrelated = MakeCa("Unrelated", 7, nullptr);
  const ZCertPublicKey u = Anchor(unrelated.der), r = Anchor(root.der);
  store.Add(&u);
  store.Add(&r);
  const Chain appendedRoot({&leaf, &inter.der, &root.der});
  const Chain appendedCross({&leaf, &inter.der, &cross.der});
  const Chain plain({&leaf, &inter.der});
  EXPECT_FALSE(appendedCross.With(r));
  EXPECT_TRUE(appendedCross.In(store));
  EXPECT_TRUE(appendedRoot.In(store));
  EXPECT_TRUE(plain.In(store));
  // Nothing weaker: the part that is accepted still ends at an anchor.
  ZCertStore onlyUnrelated;
  onlyUnrelated.Add(&u);
  EXPECT_FALSE(appendedRoot.In(onlyUnrelated));
  EXPECT_FALSE(Chain({&leaf}).In(store));
  // The subject pre-filter changes no answer.
  for (const Chain* c : {&appendedRoot, &appendedCross, &plain}) EXPECT_EQ(c->In(store), c->InEvery(store));
  EXPECT_EQ(Chain({&leaf}).In(store), Chain({&leaf}).InEvery(store));
  store.Free();
  onlyUnrelated.Free();
}

// Name chaining and the extension-list rules on chains made by
// python3-cryptography (tests/X509/mkshapes.py), each row beside openssl
// verify's verdict (and gnutls's, which takes a critical Subject Key
// Identifier) and through both trust paths: the connection's own anchors and
// the system store (its bundle path pointed at the same root).
TEST(CertChain, EmptyIssuerDuplicateExtensionAndCriticalSkiAgainstOpenssl) {
  ZTEST_REQUIRE_PROGRAM("openssl");
  ZTEST_REQUIRE_PROGRAM("certtool");
  ztest::TempDir dir("x509shapes");
  std::string out;
  ASSERT_EQ(ztest::RunPython(ztest::TestScript("X509/mkshapes.py"), {dir.path()}, &out), 0) << out;
  const std::string root = dir.path() + "/root.pem";
  const std::string now = NowText();
  const struct {
    const char* shape;
    ZCertFailure ours;
    bool gnutlsAccepts;
  } rows[] = {
      {"good", kCertOk, true},
      {"ee-empty-issuer", kCertFailEmptyIssuerName, false},    // leaf sent alone, signed by the anchor's key
      {"int-empty-issuer", kCertFailEmptyIssuerName, false},   // intermediate signed by the anchor's key
      {"link-empty-issuer", kCertFailEmptyIssuerName, false},  // leaf under a sent intermediate
      {"ee-dup-ext", kCertFailDuplicateExtension, false},      // two subjectAltName
      {"int-dup-ext", kCertFailDuplicateExtension, false},     // two basicConstraints
      {"ee-crit-ski", kCertFailCriticalSubjectKeyId, true},
      {"int-crit-ski", kCertFailCriticalSubjectKeyId, true},
  };
  const std::string rootPem = ReadFileOrEmpty(root);
  ZCertStore own;
  int32_t added = 0;
  own.AddPem(reinterpret_cast<const uint8_t*>(rootPem.data()), int32_t(rootPem.size()), &added);
  ASSERT_EQ(added, 1);
  const char* bundle[] = {root.c_str()};
  SetCaBundlePathsForTest(bundle, 1);
  ZCertStore* system = SystemCaBundleStore();
  ASSERT_NE(system, nullptr);
  ASSERT_EQ(system->count, 1);
  for (const auto& r : rows) {
    SCOPED_TRACE(r.shape);
    const std::string leafFile = dir.path() + "/" + r.shape + ".pem";
    const std::string chainFile = dir.path() + "/" + r.shape + "-chain.pem";
    std::vector<Bytes> certs = PemFileCerts(leafFile);
    ASSERT_EQ(certs.size(), 1u);
    for (const Bytes& c : PemFileCerts(chainFile)) certs.push_back(c);
    std::vector<const uint8_t*> p;
    std::vector<int32_t> l;
    for (const Bytes& c : certs) {
      p.push_back(c.data());
      l.push_back(int32_t(c.size()));
    }
    for (const ZCertStore* store : {static_cast<const ZCertStore*>(&own), static_cast<const ZCertStore*>(system)}) {
      ZCertFailure why = kCertOk;
      const bool ok = store->VerifyChain(p.data(), l.data(), int32_t(p.size()),
                                         reinterpret_cast<const uint8_t*>("localhost"), 9,
                                         reinterpret_cast<const uint8_t*>(now.c_str()), &why);
      EXPECT_EQ(ok, r.ours == kCertOk) << (store == &own ? "own anchors" : "system store");
      EXPECT_EQ(why, r.ours) << CertFailureText(why);
    }
    const std::string untrusted = certs.size() > 1 ? " -untrusted " + ztest::ShellQuote(chainFile) : "";
    const int rc = Sh("openssl verify -x509_strict -purpose sslserver -verify_hostname localhost -CAfile " +
                          ztest::ShellQuote(root) + untrusted + " " + ztest::ShellQuote(leafFile) + " 2>&1",
                      &out);
    EXPECT_EQ(rc == 0, r.ours == kCertOk) << "openssl: " << out;
    const std::string chainPem = dir.File("sent.pem");
    ztest::WriteFile(chainPem, ReadFileOrEmpty(leafFile) + ReadFileOrEmpty(chainFile));
    const int grc = Sh("certtool --verify --verify-profile=medium --load-ca-certificate " + ztest::ShellQuote(root) +
                           " --infile " + ztest::ShellQuote(chainPem) +
                           " --verify-hostname localhost --verify-purpose 1.3.6.1.5.5.7.3.1 2>&1",
                       &out);
    EXPECT_EQ(grc == 0, r.gnutlsAccepts) << "certtool: " << out;
  }
  SetCaBundlePathsForTest(nullptr, 0);
  own.Free();
}
