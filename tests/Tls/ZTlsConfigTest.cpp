// The TLS configuration: the HTTP client rebuilds one in place for every new
// connection (Reset, then the options), so a rebuild must keep nothing of the
// build before it - a stale pin, anchor, certificate or switch would decide
// the next connection.
#include <gtest/gtest.h>

#include <string>

#include "TlsPeer.h"
#include "ZClasses/Tls/ZTlsConfig.h"
#include "ZClasses/Tls/ZTlsSessionCache.h"
#include "support/ZTestSupport.h"

using namespace zulvar;

namespace {

void ExpectDefaults(const ZTlsConfig& c) {
  const ZTlsConfig& d = ZTlsConfig::Defaults();
  ASSERT_EQ(c.cipherSuiteCount, d.cipherSuiteCount);
  for (int i = 0; i < d.cipherSuiteCount; i++) EXPECT_EQ(c.cipherSuites[i], d.cipherSuites[i]);
  EXPECT_EQ(c.offerHybridKeyShare, d.offerHybridKeyShare);
  EXPECT_EQ(c.alpnCount, 0);
  for (const ZString& name : c.alpnProtocols) EXPECT_TRUE(name.IsEmpty());
  EXPECT_EQ(c.skipVerify, d.skipVerify);
  EXPECT_EQ(c.useSystemStore, d.useSystemStore);
  EXPECT_EQ(c.requireCertificateStatus, d.requireCertificateStatus);
  EXPECT_TRUE(c.pinString.IsEmpty());
  EXPECT_EQ(c.anchorStore.count, 0);
  EXPECT_EQ(c.trustedEd25519KeyCount, 0);
  EXPECT_EQ(c.trustedEd25519Keys.fill, 0u);
  EXPECT_EQ(c.pinnedEd25519KeyCount, 0);
  EXPECT_EQ(c.pinnedEd25519Keys.fill, 0u);
  EXPECT_FALSE(c.hasClientCertificate);
  EXPECT_EQ(c.clientChain.fill, 0u);
  EXPECT_EQ(c.clientKey.keyType, kTlsClientKeyNone);
  EXPECT_TRUE(c.localBindAddress.IsEmpty());
  EXPECT_EQ(c.localBindPort, 0);
  EXPECT_EQ(c.sessionCache, nullptr);
}

}  // namespace

TEST(ZTlsConfig, ResetLeavesNothingOfThePreviousBuild) {
  ZTEST_REQUIRE_PROGRAM("openssl");
  ASSERT_FALSE(tlstest::Pki().empty());
  std::string root = tlstest::ReadFile(tlstest::PkiFile("root.pem"));
  std::string chain = tlstest::DerOfPem(tlstest::PkiFile("client-p256.pem"));
  ZTlsClientKey key;
  ASSERT_TRUE(tlstest::LoadClientKey(tlstest::PkiFile("client-p256.key"), &key));
  uint8_t edKey[44] = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03, 0x2b, 0x65, 0x70, 0x03, 0x21, 0x00, 7};
  ZTlsSessionCache cache;

  ZTlsConfig c;
  ExpectDefaults(c);
  // Every field away from its default.
  const uint16_t one[] = {kTlsSuiteChaCha20Poly1305Sha256};
  ASSERT_TRUE(c.SetCipherSuites(one, 1));
  c.offerHybridKeyShare = false;
  const char* alpn[] = {"h2", "http/1.1"};
  c.SetAlpn(alpn, 2);
  c.skipVerify = true;
  c.useSystemStore = false;
  c.requireCertificateStatus = true;
  c.SetPinnedPublicKey("sha256//AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=");
  ASSERT_TRUE(c.AddTrustAnchor(reinterpret_cast<const uint8_t*>(root.data()), static_cast<int>(root.size())));
  ASSERT_TRUE(c.AddTrustAnchor(edKey, sizeof edKey));
  ASSERT_TRUE(c.AddPinnedEd25519Key(edKey + 12));
  ASSERT_TRUE(c.SetClientCertificate(reinterpret_cast<const uint8_t*>(chain.data()), static_cast<int>(chain.size()), key));
  c.localBindAddress = "127.0.0.1";
  c.localBindPort = 4433;
  c.sessionCache = &cache;

  c.Reset();
  ExpectDefaults(c);
  // And the next build starts from there: the store and the key take new
  // entries after being emptied.
  EXPECT_TRUE(c.AddTrustAnchor(reinterpret_cast<const uint8_t*>(root.data()), static_cast<int>(root.size())));
  EXPECT_EQ(c.anchorStore.count, 1);
  EXPECT_TRUE(c.SetClientCertificate(reinterpret_cast<const uint8_t*>(chain.data()), static_cast<int>(chain.size()), key));
  EXPECT_TRUE(c.hasClientCertificate);
  key.Wipe();
}
