// `zdev fetch --http2` and `--http2-only` against the scripted HTTP/2 peer
// (python3-h2 over TLS): with ALPN "h2" and, for --http2-only, without any.
#include <gtest/gtest.h>

#include <string>

#include "Http/HttpTestUtil.h"
#include "Tools/ZDevTestUtil.h"
#include "support/ZPeerProcess.h"
#include "support/ZTestSupport.h"

namespace {

// Fetches the same page once per option, each time from a newly started peer, and checks exit code
// and full output; the one certificate made up front is both what the peer presents and the
// client's trust anchor.
TEST(ZDevFetchHttp2, AlpnAndPriorKnowledge) {
  ZTEST_REQUIRE_PROGRAM("openssl");
  HTTP_REQUIRE_PYTHON_MODULE("h2");
  ztest::TempDir dir("fetchh2");
  std::string d = dir.path();
  ASSERT_TRUE(zdevtest::MakeServerCert(d));
  struct Row {
    const char* option;
    bool alpn;
  } rows[] = {{"--http2", true}, {"--http2-only", false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.option);
    ztest::PeerProcess peer;
    std::vector<std::string> argv = {ztest::Python(), ztest::TestScript("Http/h2_peer.py"), d + "/s.pem",
                                     d + "/s.key"};
    // With no protocol agreed in the handshake, this row passes only if the client starts HTTP/2
    // unprompted.
    if (!row.alpn) argv.push_back("noalpn");
    ASSERT_TRUE(peer.Start(argv)) << peer.Error();
    std::string out;
    // Standard error is merged into out, so a failed fetch shows its reason in the comparison
    // below.
    EXPECT_EQ(zdevtest::RunZdev("fetch", std::string(row.option) + " --anchor " + d + "/s.pem https://127.0.0.1:" +
                                             std::to_string(peer.Port()) + "/ok 2>&1",
                                &out),
              0);
    // An exact match: one extra header or warning fails it.
    EXPECT_EQ(out, "HTTP/2 200\ncontent-length: 5\n\nhello");
  }
}

}  // namespace
