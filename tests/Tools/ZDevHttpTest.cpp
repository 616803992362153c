// `zdev http METHOD URL [BODY]` end to end: against a scripted peer for the
// exact output, against the lab's nginx for a real server, and the exit code
// and error text when no response comes.
#include <gtest/gtest.h>

#include <string>

#include "Tools/ZDevTestUtil.h"
#include "support/ZLab.h"
#include "support/ZScriptedPeer.h"
#include "support/ZTestSupport.h"

namespace {

// Drives the zdev http command against local servers and checks exit code, printed text and saved
// body. Tests with a scripted peer queue its steps first, start it, put its port into the URL, run
// the command and then call Finish. Arguments pass through a shell, which is why a redirection can
// be appended to them. The last test swaps the peer for a running nginx.
int Zdev(const std::string& args, std::string* out) { return zdevtest::RunZdev("http", args, out); }

TEST(ZDevHttp, PrintsStatusHeadersAndJoinedBody) {
  ztest::ScriptedPeer peer;
  // This script waits for the body "abc" after the request head, so the answer comes only if BODY
  // was sent.
  zdevtest::ScriptChunkedCreated(peer);
  ASSERT_TRUE(peer.Start());
  std::string out;
  EXPECT_EQ(Zdev("PUT http://127.0.0.1:" + std::to_string(peer.Port()) + "/k/v abc", &out), 0);
  // The chunks of 4 and 5 bytes are joined without their sizes or the ";e=1" extension, and the
  // reason phrase "Created" is not printed. No newline is added after the body.
  EXPECT_EQ(out, "201\nTransfer-Encoding: chunked\nX-Id: 7\n\nWikipedia");
  EXPECT_TRUE(peer.Finish()) << peer.Error();
  EXPECT_EQ(peer.Received().rfind("PUT /k/v HTTP/1.1\r\n", 0), 0u);
}

TEST(ZDevHttp, AnyStatusIsAResponse) {
  ztest::ScriptedPeer peer;
  peer.ExpectUntil("\r\n\r\n").Send("HTTP/1.1 503 Busy\r\nContent-Length: 0\r\n\r\n").ExpectClose();
  ASSERT_TRUE(peer.Start());
  std::string out;
  // The exit code tells whether a response arrived, not what its status was, so 503 still gives 0.
  // The URL here has no path.
  EXPECT_EQ(Zdev("GET http://127.0.0.1:" + std::to_string(peer.Port()), &out), 0);
  EXPECT_EQ(out, "503\nContent-Length: 0\n\n");
  peer.Finish();
}

TEST(ZDevHttp, NoResponseExitsOneWithTheError) {
  ztest::ScriptedPeer peer;
  zdevtest::ScriptCutBody(peer);
  ASSERT_TRUE(peer.Start());
  std::string out;
  // The peer announces 9 body bytes and closes after 3. The exact match below means that neither
  // the status nor the partial "abc" may be printed.
  EXPECT_EQ(Zdev("GET http://127.0.0.1:" + std::to_string(peer.Port()) + "/ 2>&1", &out), 1);
  EXPECT_EQ(out, "zdev http: recv closed\n");
  peer.Finish();
  EXPECT_EQ(Zdev("GET ftp://127.0.0.1/ 2>/dev/null", &out), 1);
  // A malformed answer says so (not a bare "parse").
  const struct {
    std::string answer;
    const char* line;
  } faults[] = {
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\nzz\r\n",
       "zdev http: malformed response: bad status line, header or body framing\n"},
      {"HTTP/1.1 20 OK\r\n\r\n", "zdev http: malformed response: bad status line, header or body framing\n"},
  };
  for (const auto& fault : faults) {
    SCOPED_TRACE(fault.line);
    ztest::ScriptedPeer server;
    server.ExpectUntil("\r\n\r\n").Send(fault.answer).Close();
    ASSERT_TRUE(server.Start());
    EXPECT_EQ(Zdev("GET http://127.0.0.1:" + std::to_string(server.Port()) + "/ 2>&1", &out), 1);
    EXPECT_EQ(out, fault.line);
    server.Finish();
  }
}

// --output streams the body to a file and prints only status and headers;
// --max-body moves the cap either way, in one table of answers.
TEST(ZDevHttp, OutputFileAndBodyCap) {
  ztest::TempDir dir("zdevhttp");
  // 17 << 20 is 17825792 bytes: above the default cap of 16777216 and below the 20000000 that the
  // last row allows.
  const std::string big(17u << 20, 'z');  // past the 16 MiB default
  struct Case {
    std::string options;
    std::string answer;
    int exit;
    std::string stdoutText;  // with --output; else the whole output
    // Empty means that the file is not looked at, as in the refused --output row.
    std::string fileBody;
  } cases[] = {
      {"--output " + dir.File("a"),
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nWiki\r\n5\r\npedia\r\n0\r\n\r\n", 0,
       "200\nTransfer-Encoding: chunked\n\n", "Wikipedia"},
      {"--max-body 100", "HTTP/1.1 200 OK\r\nContent-Length: 200\r\n\r\n" + std::string(200, 'y'), 1,
       "zdev http: response too large\n", ""},
      {"--max-body 300", "HTTP/1.1 200 OK\r\nContent-Length: 200\r\n\r\n" + std::string(200, 'y'), 0,
       "200\nContent-Length: 200\n\n" + std::string(200, 'y'), ""},
      {"--output " + dir.File("b"),
       "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n" + big, 1,
       "zdev http: response too large\n", ""},
      {"--max-body 20000000 --output " + dir.File("c"),
       "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n" + big, 0,
       "200\nContent-Length: " + std::to_string(big.size()) + "\n\n", big},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    ztest::ScriptedPeer peer;
    peer.ExpectUntil("\r\n\r\n").Send(c.answer).Sleep(50).Close();
    ASSERT_TRUE(peer.Start());
    std::string out;
    EXPECT_EQ(Zdev(c.options + " GET http://127.0.0.1:" + std::to_string(peer.Port()) + "/f 2>&1",
                   &out),
              c.exit);
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing a body of 17 MiB; the first 200
    // characters are shown instead.
    EXPECT_TRUE(out == c.stdoutText) << out.substr(0, 200);
    if (!c.fileBody.empty()) {
      // The file name is whatever follows the last space in options, so --output has to be the
      // final option of its row and its path must contain no space.
      std::string file = ztest::ReadFile(c.options.substr(c.options.rfind(' ') + 1));
      EXPECT_TRUE(file == c.fileBody) << file.size();
    }
    peer.Finish();
  }
  std::string out;
  // No peer runs for these two calls, since the options themselves are what is refused.
  EXPECT_EQ(Zdev("--max-body 0 GET http://127.0.0.1:1/ 2>&1", &out), 1);
  EXPECT_EQ(out, "zdev http: --max-body needs a byte count above 0\n");
  // --output takes the next word, GET, as its file name, which leaves the URL without a METHOD.
  // That exits 2, unlike the 1 of a failed request.
  EXPECT_EQ(Zdev("--output GET http://127.0.0.1:1/ 2>&1", &out), 2);
}

TEST(ZDevHttp, RealServer) {
  int port = 0;
  ZTEST_LAB_PORT("ZULVAR_LAB_NGINX_PORT", port);
  std::string out;
  EXPECT_EQ(Zdev("GET http://127.0.0.1:" + std::to_string(port) + "/small.txt", &out), 0);
  EXPECT_EQ(out.rfind("200\nServer: nginx", 0), 0u) << out;
  EXPECT_NE(out.find("\nContent-Length: 19\n"), std::string::npos);
  // The 20 characters are the newline of the blank line after the headers plus the 19 body bytes
  // announced by Content-Length.
  EXPECT_EQ(out.substr(out.size() - 20), "\nhello from the lab\n");
  ztest::TempDir dir("zdevhttp");
  EXPECT_EQ(Zdev("--output " + dir.File("big") + " GET http://127.0.0.1:" + std::to_string(port) +
                     "/big.bin",
                 &out),
            0);
  EXPECT_NE(out.find("\nContent-Length: 1048576\n"), std::string::npos) << out;
  // 1048576 bytes is 1 MiB, under the default cap, so no --max-body is needed.
  EXPECT_EQ(ztest::ReadFile(dir.File("big")).size(), 1048576u);
}

}  // namespace
