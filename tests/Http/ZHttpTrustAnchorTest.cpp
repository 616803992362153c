// Own trust anchors that anchor nothing: each refused by CheckTrustAnchor
// with its reason, and a client given one fails the request with 77 before
// it connects anywhere (an empty own store would otherwise fall back to the
// system store and widen trust).
#include <gtest/gtest.h>

#include <string>

#include "Http/HttpClientHarness.h"
#include "Tls/TlsPeer.h"
#include "ZClasses/Http/ZHttpTrustAnchor.h"
#include "support/ZScriptedPeer.h"
#include "support/ZTestSupport.h"

namespace {

using zulvar::ZByteArray;
using zulvar::ZString;

ZByteArray Bytes(const std::string& s) {
  return ZByteArray(reinterpret_cast<const uint8_t*>(s.data()), static_cast<int>(s.size()));
}

class TrustAnchorFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(ztest::RunPython(ztest::TestScript("Http/anchor_fixtures.py"), {dir_.path()}), 0);
  }
  std::string File(const std::string& name) { return tlstest::ReadFile(std::string(dir_.path()) + "/" + name); }
  ztest::TempDir dir_{"anchors"};
};

struct Row {
  const char* file;
  const char* reason;  // "" for an anchor that serves
};

TEST_F(TrustAnchorFiles, EachUnusableAnchorIsRefusedWithItsReason) {
  const Row rows[] = {
      {"expired-root.pem", "an expired certificate"},
      {"notyet-root.pem", "a certificate not valid yet"},
      {"nonca-issued.pem", "a certificate that is not a CA"},
      {"key-only.pem", "no PEM certificate"},
      {"garbage.bin", "no certificate and no Ed25519 key"},
      {"empty.pem", "empty"},
      {"selfsigned-leaf.pem", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.file);
    ZByteArray bytes = Bytes(File(row.file));
    ZString why;
    EXPECT_EQ(zulvar::CheckTrustAnchor(bytes.Data(), bytes.Size(), &why), *row.reason == 0);
    EXPECT_EQ(httptest::Str(why), row.reason);
  }
  // DER of an expired CA is judged like its PEM; a bundle serves when one of
  // its certificates does.
  std::string der = tlstest::DerOfPem(std::string(dir_.path()) + "/expired-root.pem");
  ZByteArray derBytes = Bytes(der);
  EXPECT_FALSE(zulvar::CheckTrustAnchor(derBytes.Data(), derBytes.Size(), nullptr));
  if (!tlstest::Pki().empty()) {
    ZByteArray bundle = Bytes(File("expired-root.pem") + tlstest::ReadFile(tlstest::PkiFile("root.pem")));
    EXPECT_TRUE(zulvar::CheckTrustAnchor(bundle.Data(), bundle.Size(), nullptr));
  }
}

TEST_F(TrustAnchorFiles, ClientFailsBeforeConnecting) {
  // A port where a connect attempt would fail with 7: 77 shows that none
  // was made.
  ztest::RefusingPort peer;
  for (const char* file : {"expired-root.pem", "nonca-issued.pem", "key-only.pem", "garbage.bin", "empty.pem"}) {
    SCOPED_TRACE(file);
    httptest::RunInCoroutine([&](zulvar::ZEventLoop* loop) {
      zulvar::ZHttpClient client(loop);
      // A good anchor first: the bad one must still fail the request.
      client.options.trustAnchors[0] = Bytes(File("selfsigned-leaf.pem"));
      client.options.trustAnchors[1] = Bytes(File(file));
      client.options.trustAnchorCount = 2;
      zulvar::ZHttpResponse response;
      EXPECT_FALSE(client.Get(("https://127.0.0.1:" + std::to_string(peer.Port()) + "/").c_str(), &response, 5000));
      EXPECT_EQ(client.Results().lastError, zulvar::kHttpErrorBadTrustAnchor);
      EXPECT_EQ(httptest::Str(client.Results().lastErrorText).rfind("trust anchor 2 of 2 cannot be used: ", 0), 0u)
          << httptest::Str(client.Results().lastErrorText);
    });
  }
}

}  // namespace
