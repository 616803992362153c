// The update transport against a Python HTTPS peer (tests/Http/update_peer.py)
// trusted through the system-store seam, so the real verification path runs:
// the request head, statuses and error texts of Get and Post, the refusal of
// http:// before any connection, and resumable downloads (Range, If-Range,
// Content-Range checks, size limits, destinations that cannot be opened).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "../Tls/TlsPeer.h"
#include "ZClasses/Http/ZUpdateTransport.h"
#include "ZClasses/Platform/ZPlatformTime.h"
#include "ZClasses/X509/ZCertStore.h"
#include "support/ZTestSupport.h"

using namespace zulvar;
using tlstest::PkiFile;
using tlstest::ServerProcess;

namespace {

std::string FileBytes(int from, int to) {
  std::string s;
  for (int i = from; i < to; i++) s += static_cast<char>(i % 251);
  return s;
}

class UpdateTransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ZTEST_REQUIRE_PROGRAM("openssl");
    ASSERT_FALSE(tlstest::Pki().empty());
    Trust("root.pem");
    ASSERT_TRUE(peer_.Start({ztest::Python(), ztest::TestScript("Http/update_peer.py"),
                             PkiFile("leaf-p256.chain.pem"), PkiFile("leaf-p256.key")},
                            "\n"));
  }
  void TearDown() override {
    peer_.Stop();
    SetCaBundlePathsForTest(nullptr, 0);
  }
  // The system store holds exactly this PKI file's certificates.
  void Trust(const std::string& name) {
    anchor_ = PkiFile(name);
    bundle_[0] = anchor_.c_str();
    SetCaBundlePathsForTest(bundle_, 1);
  }
  std::string Url(const std::string& path, const char* scheme = "https") const {
    return std::string(scheme) + "://localhost:" + std::to_string(peer_.Port()) + path;
  }
  // The peer's request lines so far.
  std::vector<std::string> Requests() {
    std::vector<std::string> lines;
    std::string out = peer_.Output();
    for (size_t at = 0; (at = out.find("REQ ", at)) != std::string::npos;) {
      size_t end = out.find('\n', at);
      lines.push_back(out.substr(at, end - at));
      at = end;
    }
    return lines;
  }
  int Connections() {
    std::string out = peer_.Output();
    int n = 0;
    for (size_t at = 0; (at = out.find("CONN\n", at)) != std::string::npos; at += 5) n++;
    return n;
  }

  ServerProcess peer_;
  std::string anchor_;
  const char* bundle_[1] = {nullptr};
};

TEST_F(UpdateTransportTest, HttpIsRefusedBeforeAnyConnection) {
  ZHttpUpdateTransport t;
  ZString body("stale");
  EXPECT_EQ(t.Get(Url("/api/v1/update/check?build=10000", "http").c_str(), &body), -1);
  EXPECT_STREQ(t.LastError().Data(), "https required");
  EXPECT_TRUE(body.IsEmpty());
  EXPECT_EQ(t.Post(Url("/p", "http").c_str(), ZString("{}"), &body, nullptr), -1);
  EXPECT_STREQ(t.LastError().Data(), "https required");
  ztest::TempDir dir("upd");
  EXPECT_EQ(t.Download(Url("/dl/full", "http").c_str(), dir.File("f").c_str(), 0, nullptr, nullptr, nullptr,
                       nullptr, nullptr),
            -1);
  EXPECT_STREQ(t.LastError().Data(), "https required");
  EXPECT_FALSE(ztest::FileExists(dir.File("f")));
  // Argument errors carry no text.
  EXPECT_EQ(t.Get("", &body), -1);
  EXPECT_STREQ(t.LastError().Data(), "");
  EXPECT_FALSE(t.IsInsecureAllowed());
  // A request that does connect shows the peer reports connections at all.
  EXPECT_EQ(t.Get(Url("/api/v1/update/check?build=10000").c_str(), &body), 200);
  EXPECT_EQ(Connections(), 1);
  EXPECT_EQ(Requests().size(), 1u);
}

// Statuses, bodies and error texts of Get; each row's request head as the
// peer saw it.
TEST_F(UpdateTransportTest, GetStatusesBodiesAndErrors) {
  struct Case {
    const char* url;  // path, or a whole URL with "{port}"
    int status;
    const char* error;
    const char* bodyHas;  // "" for an empty body
  } cases[] = {
      {"/api/v1/update/check?build=10000", 200, "", "\"v1.2.0\""},
      // The client takes only a lower-case scheme; the transport lowers it.
      {"HTTPS://localhost:{port}/api/v1/update/check?build=10000", 200, "", "\"v1.2.0\""},
      {"/api/v1/update/check?build=404", 404, "", "no such app"},
      {"/api/v1/update/check?build=30000", -1, "truncated response", ""},
      // Not a success: the status stays, cut body or not (and none is kept).
      {"/api/v1/update/check?build=30404", 404, "truncated response", ""},
      // Over the 65536-byte cap: a failed transfer, never a 200.
      {"/api/v1/update/check?build=40000", -1, "transport failure", ""},
  };
  for (const Case& c : cases) {
    std::string url = c.url;
    if (url[0] == '/') url = Url(url);
    size_t at = url.find("{port}");
    if (at != std::string::npos) url.replace(at, 6, std::to_string(peer_.Port()));
    ZHttpUpdateTransport t;
    t.maxResponse = 65536;
    ZString body;
    EXPECT_EQ(t.Get(url.c_str(), &body), c.status) << url;
    EXPECT_STREQ(t.LastError().Data(), c.error) << url;
    if (*c.bodyHas) {
      EXPECT_NE(std::string(body.Data()).find(c.bodyHas), std::string::npos) << url << ": " << body.Data();
    } else {
      EXPECT_TRUE(body.IsEmpty()) << url;
    }
  }
  std::vector<std::string> seen = Requests();
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_EQ(seen[0], "REQ GET /api/v1/update/check?build=10000 | Zulvar-Updater/1.0 | application/json | close | "
                     "None | None");
}

// The update check's request time-out bounds the whole request, however the
// server spends it: a body dripped a byte at a time, or redirects that each
// take a second. The check must have its answer (a failure) by the bound
// plus the time the client needs to notice; the test waits for the call to
// return, and only then compares the clock.
TEST_F(UpdateTransportTest, SlowServersEndWithinTheRequestTimeout) {
  constexpr int kCheckTimeoutMs = 4500;
  constexpr int64_t kMarginMs = 1500;
  for (const char* build : {"60000", "61000"}) {
    SCOPED_TRACE(build);
    ZHttpUpdateTransport t;
    t.requestTimeoutMs = kCheckTimeoutMs;
    t.maxResponse = 65536;
    ZString body;
    const uint64_t start = MonotonicMs();
    EXPECT_EQ(t.Get(Url(std::string("/api/v1/update/check?build=") + build).c_str(), &body), -1);
    EXPECT_LE(static_cast<int64_t>(MonotonicMs() - start), kCheckTimeoutMs + kMarginMs);
    EXPECT_TRUE(body.IsEmpty());
  }
}

TEST_F(UpdateTransportTest, PostSendsBodyTypeAndExtraHeader) {
  ZHttpUpdateTransport t;
  t.userAgent = "App/2.0";
  ZString body;
  ASSERT_EQ(t.Post(Url("/p").c_str(), ZString("{\"a\":1}"), &body, "X-Extra: yes"), 200) << t.LastError().Data();
  std::string out;
  ztest::TempDir dir("upd");
  ztest::WriteFile(dir.File("b.json"), body.Data());
  ASSERT_EQ(ztest::RunPythonCode("import json;d=json.load(open('" + dir.File("b.json") +
                                     "'));print(d['got'],d['type'],d['x'])",
                                 &out),
            0)
      << out;
  EXPECT_EQ(out, "{\"a\":1} application/json yes\n");
  ASSERT_EQ(Requests().size(), 1u);
  EXPECT_EQ(Requests()[0].substr(0, 31), "REQ POST /p | App/2.0 | applica");
}

TEST_F(UpdateTransportTest, UntrustedCertificateFailsAfterConnecting) {
  Trust("edroot.pem");  // another root: the peer's chain does not lead there
  ZHttpUpdateTransport t;
  ZString body;
  EXPECT_EQ(t.Get(Url("/api/v1/update/check?build=10000").c_str(), &body), -1);
  EXPECT_STREQ(t.LastError().Data(), "transport failure");
  EXPECT_TRUE(Requests().empty());
}

void RecordProgress(int64_t present, int64_t total, void* user) {
  static_cast<std::vector<std::pair<int64_t, int64_t>>*>(user)->push_back({present, total});
}

// Downloads: what the file holds afterwards, the status, the error text, the
// total size, and the Range/If-Range lines the peer saw.
TEST_F(UpdateTransportTest, DownloadsResumeRewriteAndRefuse) {
  const std::string full = FileBytes(0, 2000);
  struct Case {
    const char* name;
    const char* path;
    int64_t offset;
    const char* ifRange;
    int64_t maxSize;
    int prefill;         // bytes of the file present before (-1: no file)
    const char* folder;  // destination folder below the temporary one ("" = it)
    int status;
    const char* error;
    int64_t total;
    const char* content;  // "full", "prefill" (unchanged), "none" (no file)
    const char* range;    // the peer's Range | If-Range
  } cases[] = {
      {"resume 206", "/dl/range", 1000, "\"v1\"", 0, 1000, "", 206, "", 2000, "full", "bytes=1000- | \"v1\""},
      {"total unknown", "/dl/star", 1000, nullptr, 0, 1000, "", 206, "", -1, "full", "bytes=1000- | None"},
      {"wrong range start", "/dl/badrange", 1000, nullptr, 0, 1000, "", -1, "invalid Content-Range", -1,
       "prefill", "bytes=1000- | None"},
      {"200 rewrites", "/dl/full", 1000, nullptr, 0, 1500, "", 200, "", 2000, "full", "bytes=1000- | None"},
      {"206 never asked for", "/dl/badrange", 0, nullptr, 0, -1, "", -1, "unexpected 206 response", -1, "none",
       "None | None"},
      {"over the maximum", "/dl/big", 0, nullptr, 500, -1, "", -1, "download exceeded max size", 600, "none",
       "None | None"},
      {"under the maximum", "/dl/full", 0, nullptr, 2000, -1, "", 200, "", 2000, "full", "None | None"},
      {"cannot open", "/dl/full", 0, nullptr, 0, -1, "missing/dir", -1, "cannot open destination", 2000, "none",
       "None | None"},
      {"cut body", "/dl/cut", 0, nullptr, 0, -1, "", -1, "truncated response", 2000, "", "None | None"},
      {"not found", "/dl/missing", 0, nullptr, 0, -1, "", 404, "", -1, "none", "None | None"},
  };
  size_t index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ztest::TempDir dir("upd");
    std::string folder = *c.folder ? dir.path() + "/" + c.folder : dir.path();
    std::string dest = folder + "/file.bin";
    // The first 1000 bytes as the resumed part, then bytes a rewrite must drop.
    if (c.prefill >= 0) {
      ztest::WriteFile(dest, full.substr(0, std::min(c.prefill, 1000)) + std::string(std::max(c.prefill - 1000, 0), 'z'));
    }
    ZHttpUpdateTransport t;
    ZString etag("old");
    int64_t total = 7;
    std::vector<std::pair<int64_t, int64_t>> progress;
    int status = t.DownloadLimited(Url(c.path).c_str(), dest.c_str(), c.offset, c.ifRange, c.maxSize, &etag, &total,
                                   RecordProgress, &progress);
    EXPECT_EQ(status, c.status);
    EXPECT_STREQ(t.LastError().Data(), c.error);
    EXPECT_EQ(total, c.total);
    std::string content = c.content;
    if (content == "full") {
      EXPECT_TRUE(ztest::ReadFile(dest) == full);
      ASSERT_FALSE(progress.empty());
      // A 206 counts the resumed part; a 200 after a resume request counts
      // from 0 (the file was rewritten, not appended to).
      EXPECT_EQ(progress.back().first, 2000);
      EXPECT_EQ(progress.back().second, c.total);
    } else if (content == "prefill") {
      EXPECT_EQ(ztest::ReadFile(dest).size(), static_cast<size_t>(c.prefill));
    } else if (content == "none") {
      EXPECT_FALSE(ztest::FileExists(dest));
    }
    if (c.status == 206 || c.status == 200) {
      EXPECT_STREQ(etag.Data(), std::string(c.path) == "/dl/star" ? "" : "\"v1\"");
    }
    std::vector<std::string> seen = Requests();
    ASSERT_EQ(seen.size(), index + 1);
    const std::string& line = seen[index++];
    EXPECT_EQ(line.substr(line.size() - std::string(c.range).size()), c.range) << line;
  }
}

}  // namespace
