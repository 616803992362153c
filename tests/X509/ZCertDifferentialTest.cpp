// A seeded random differential against `openssl verify`: chains of one or
// two intermediates whose extensions, validity, names and signatures vary,
// checked by our validation and by openssl with the server purpose, the
// host, strict X.509 rules and a fixed time. Every variation drawn is one
// where both apply the same rule (anyExtendedKeyUsage, the common name and
// name constraints, where they differ, are not drawn).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "X509TestUtil.h"
#include "ZClasses/X509/ZCertChain.h"
#include "support/ZTestSupport.h"

using namespace zulvar;
using namespace xtest;

namespace {

const Bytes kBc{0x55, 0x1D, 0x13};
const Bytes kKu{0x55, 0x1D, 0x0F};
const Bytes kEku{0x55, 0x1D, 0x25};
const Bytes kSan{0x55, 0x1D, 0x11};
const Bytes kSki{0x55, 0x1D, 0x0E};
const Bytes kAki{0x55, 0x1D, 0x23};
const Bytes kUnknown{0x2B, 0x06, 0x01, 0x04, 0x01, 0x82, 0x37, 0x01};
const char kNow[] = "20250601000000";
// The same instant as kNow in Unix seconds: 20240 days of 86400 seconds after 1970 began. Our
// check takes the digits and openssl the seconds, so both must change together.
const char kNowUnix[] = "1748736000";

// Not a hash of the key, just 20 copies of the seed. It is enough that a child's authority
// identifier repeats its issuer's subject identifier, which openssl compares when it looks for an
// issuer.
Bytes KeyId(uint8_t seed) { return Bytes(20, seed); }
Bytes SkiExt(uint8_t seed) { return Ext(kSki, false, Tlv(0x04, KeyId(seed))); }
Bytes AkiExt(uint8_t seed) { return Ext(kAki, false, Seq({Tlv(0x80, KeyId(seed))})); }

// The first (valid) choice three times in four, else any: most chains then
// carry one or two faults at most, and a fair share carries none.
template <typename T>
const T& Pick(std::mt19937& rng, const std::vector<T>& v) {
  // v must not be empty. The first entry also takes part in the second draw, so with three choices
  // it comes up in 3/4 + 1/12 = 5/6 of the cases. The result refers into v, so a caller passing a
  // temporary vector must copy the value at once.
  if (rng() % 4 != 0) return v[0];
  return v[rng() % v.size()];
}

}  // namespace

TEST(CertDifferential, RandomChainsAgainstOpensslVerify) {
  ZTEST_REQUIRE_PROGRAM("openssl");
  // ZULVAR_X509_DIFF_SEED picks another seed for exploring by hand.
  const char* seedText = std::getenv("ZULVAR_X509_DIFF_SEED");
  // The fixed default seed repeats the same rows in each run. Adding, removing or reordering a
  // draw in the loop changes the rows after it.
  std::mt19937 rng(seedText ? uint32_t(std::strtoul(seedText, nullptr, 10)) : 47u);
  const std::string dir = ztest::MakeTempDir("x509diff");
  const TestKey rootKey = P256Key(1);
  CertTemplate root;
  root.issuer = root.subject = Name("Diff Root");
  root.spki = P256Spki(rootKey);
  root.notBefore = "200101000000Z";
  root.extensions = {Ext(kBc, true, BasicConstraints(true)), Ext(kKu, true, KeyUsageValue({0x01, 0x06})), SkiExt(1)};
  const Bytes rootDer = MakeCert(root, rootKey);
  ztest::WriteFile(dir + "/root.pem", ToPem(rootDer, "CERTIFICATE"));
  ZCertPublicKey anchor;
  memset(&anchor, 0, sizeof anchor);
  ASSERT_TRUE(ParseCertPublicKey(rootDer.data(), int32_t(rootDer.size()), &anchor));

  // Each list starts with a valid choice, as Pick needs. Here 07 80 is the bad one, since it lacks
  // keyCertSign.
  const std::vector<Bytes> caKeyUsages = {{0x01, 0x06}, {0x07, 0x80}, {0x02, 0x04}};
  // An empty entry means no extKeyUsage at all. Only {0x02}, clientAuth alone, rules out a server.
  const std::vector<std::vector<uint8_t>> ekus = {{}, {0x01}, {0x02}, {0x02, 0x01}};
  const std::vector<Bytes> leafKeyUsages = {{}, {0x07, 0x80}, {0x05, 0xA0}, {0x02, 0x04}, {0x03, 0x08}};
  const std::vector<std::string> hosts = {"a.test", "A.Test", "x.w.test", "w.test", "y.x.w.test", "c.test", "10.0.0.1"};
  const std::vector<std::string> afters = {"491231235959Z", "250101000000Z", "20250601000000Z"};
  // The second equals kNow and is still valid; the third begins one second later and is refused.
  const std::vector<std::string> befores = {"200101000000Z", "20250601000000Z", "250601000001Z"};
  int agreeOk = 0, agreeRefused = 0, boundary = 0;
  for (int row = 0; row < 60; ++row) {
    const int intermediates = 1 + int(rng() % 2);
    std::vector<Bytes> chain;
    std::string description;
    // Issuers from the root down.
    TestKey issuerKey = rootKey;
    Bytes issuerName = root.subject;
    uint8_t issuerSeed = 1;
    std::vector<Bytes> cas;
    for (int i = 0; i < intermediates; ++i) {
      // Differs for each CA and from the root's 1: the last row reaches at most 10 + 59*4 + 1 =
      // 247. Rows from 62 on would wrap past 255.
      const uint8_t seed = uint8_t(10 + row * 4 + i);
      CertTemplate s;
      s.issuer = issuerName;
      s.subject = Name("Diff Int " + std::to_string(row) + "." + std::to_string(i));
      const TestKey k = P256Key(seed);
      s.spki = P256Spki(k);
      // A limit of 0 is fine in the intermediate directly above the leaf, but refused in the upper
      // one of two.
      const int pathLen = Pick(rng, std::vector<int>{-1, 0, 1});
      const Bytes& ku = Pick(rng, caKeyUsages);
      const auto& eku = Pick(rng, ekus);
      s.notAfter = Pick(rng, std::vector<std::string>{"491231235959Z", "250101000000Z"});
      s.extensions = {Ext(kBc, true, BasicConstraints(true, pathLen)), Ext(kKu, true, KeyUsageValue(ku)),
                      SkiExt(seed), AkiExt(issuerSeed)};
      if (!eku.empty()) s.extensions.push_back(Ext(kEku, false, ExtKeyUsageValue(eku)));
      description += " int(pathlen " + std::to_string(pathLen) + ", ku " + Hex(ku) + ", eku " +
                     Hex(Bytes(eku.begin(), eku.end())) + ", until " + s.notAfter + ")";
      cas.push_back(MakeCert(s, issuerKey));
      // Key, name and identifier must move on together, so that the next certificate is signed by,
      // names and points to the same issuer. After the loop they describe the leaf's issuer.
      issuerKey = k;
      issuerName = s.subject;
      issuerSeed = seed;
    }
    CertTemplate leaf;
    leaf.issuer = issuerName;
    leaf.subject = Name("leaf " + std::to_string(row));
    leaf.spki = P256Spki(P256Key(uint8_t(200 + row % 50)));
    leaf.notBefore = Pick(rng, befores);
    leaf.notAfter = Pick(rng, afters);
    std::vector<Bytes> names = {Dns("a.test")};
    if (rng() % 2) names.push_back(Dns("*.w.test"));
    if (rng() % 3 == 0) names.push_back(Ip({10, 0, 0, 1}));
    leaf.extensions = {Ext(kSan, false, SanValue(names)), AkiExt(issuerSeed)};
    const Bytes& ku = Pick(rng, leafKeyUsages);
    if (!ku.empty()) leaf.extensions.push_back(Ext(kKu, true, KeyUsageValue(ku)));
    const auto& eku = Pick(rng, ekus);
    if (!eku.empty()) leaf.extensions.push_back(Ext(kEku, false, ExtKeyUsageValue(eku)));
    if (rng() % 4 == 0) leaf.extensions.push_back(Ext(kBc, true, BasicConstraints(false)));
    const bool unknownCritical = rng() % 8 == 0;
    if (unknownCritical) leaf.extensions.push_back(Ext(kUnknown, true, {0x05, 0x00}));
    Bytes leafDer = MakeCert(leaf, issuerKey);
    const bool corrupt = rng() % 10 == 0;
    // The flip alters a value byte and no tag or length, so the certificate still parses and only
    // its signature fails.
    if (corrupt) leafDer[leafDer.size() - 5] ^= 0x01;  // inside the signature
    const std::string host = Pick(rng, hosts);
    description += " leaf(" + leaf.notBefore + ".." + leaf.notAfter + ", ku " + Hex(ku) + ", eku " +
                   Hex(Bytes(eku.begin(), eku.end())) + (unknownCritical ? ", unknown critical" : "") +
                   (corrupt ? ", bad signature" : "") + ") host " + host;

    chain.push_back(leafDer);
    // cas was filled from the root down, while our validation takes the links leaf first and does
    // not reorder them.
    for (auto it = cas.rbegin(); it != cas.rend(); ++it) chain.push_back(*it);
    std::vector<const uint8_t*> p;
    std::vector<int32_t> l;
    for (const auto& c : chain) {
      p.push_back(c.data());
      l.push_back(int32_t(c.size()));
    }
    const bool ours = VerifyChainWithAnchor(p.data(), l.data(), int32_t(p.size()), &anchor,
                                            reinterpret_cast<const uint8_t*>(host.data()), int32_t(host.size()),
                                            reinterpret_cast<const uint8_t*>(kNow));
    std::string untrusted;
    for (size_t i = 1; i < chain.size(); ++i) untrusted += ToPem(chain[i], "CERTIFICATE");
    ztest::WriteFile(dir + "/leaf.pem", ToPem(leafDer, "CERTIFICATE"));
    ztest::WriteFile(dir + "/untrusted.pem", untrusted);
    // openssl checks an address with -verify_ip; -verify_hostname compares DNS names.
    const bool ip = host == "10.0.0.1";
    std::string out;
    const int rc = Sh("openssl verify -x509_strict -purpose sslserver -attime " + std::string(kNowUnix) +
                          (ip ? " -verify_ip " : " -verify_hostname ") + host + " -CAfile " + dir +
                          "/root.pem -untrusted " + dir + "/untrusted.pem " + dir + "/leaf.pem 2>&1",
                      &out);
    // openssl counts notAfter itself as expired; both ends are inclusive here.
    const bool notAfterIsNow = leaf.notAfter == "20250601000000Z";
    // Only our acceptance against a refusal by openssl is set apart; if we refuse such a chain, it
    // is still compared below. The continue keeps the row out of both agreement counts.
    if (notAfterIsNow && ours && rc != 0) {
      ++boundary;
      continue;
    }
    EXPECT_EQ(ours, rc == 0) << "row " << row << ":" << description << "\nopenssl: " << out;
    (ours ? agreeOk : agreeRefused) += ours == (rc == 0);
  }
  printf("openssl differential: %d accepted and %d refused by both; %d accepted by us at notAfter itself\n", agreeOk,
         agreeRefused, boundary);
  // Agreement proves little when nearly all chains end the same way, so these floors fail the test
  // if the draws stop giving both outcomes.
  EXPECT_GE(agreeOk, 10);
  EXPECT_GE(agreeRefused, 10);
  ztest::RemoveTree(dir);
}
