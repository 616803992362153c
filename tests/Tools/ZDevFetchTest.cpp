// `zdev fetch` end to end: the exact output for a scripted answer, the
// options reaching the request, and "error N" when no response comes.
#include <gtest/gtest.h>

#include <string>

#include <unistd.h>

#include "Tls/TlsPeer.h"
#include "Tools/ZDevTestUtil.h"
#include "support/ZLab.h"
#include "support/ZPeerProcess.h"
#include "support/ZScriptedPeer.h"
#include "support/ZTestSupport.h"

namespace {

int Fetch(const std::string& args, std::string* out) { return zdevtest::RunZdev("fetch", args, out); }

TEST(ZDevFetch, PrintsStatusHeadersAndBody) {
  ztest::ScriptedPeer peer;
  zdevtest::ScriptChunkedCreated(peer);
  ASSERT_TRUE(peer.Start());
  std::string out;
  EXPECT_EQ(Fetch("--method PUT --data abc --header 'X-A: 1' http://127.0.0.1:" + std::to_string(peer.Port()) +
                      "/k/v",
                  &out),
            0);
  EXPECT_EQ(out, "HTTP/1.1 201\nTransfer-Encoding: chunked\nX-Id: 7\n\nWikipedia");
  EXPECT_TRUE(peer.Finish()) << peer.Error();
  std::string head = peer.Received();
  EXPECT_EQ(head.rfind("PUT /k/v HTTP/1.1\r\n", 0), 0u);
  EXPECT_NE(head.find("\r\nConnection: close\r\nX-A: 1\r\n\r\nabc"), std::string::npos) << head;
}

TEST(ZDevFetch, NoResponseGivesTheErrorNumber) {
  ztest::ScriptedPeer peer;
  zdevtest::ScriptCutBody(peer);
  ASSERT_TRUE(peer.Start());
  std::string out;
  EXPECT_EQ(Fetch("http://127.0.0.1:" + std::to_string(peer.Port()) + "/ 2>&1", &out), 1);
  EXPECT_EQ(out, "error 18: response body ended before its 9 announced bytes\n");
  peer.Finish();
  EXPECT_EQ(Fetch("--max-body 3 https://127.0.0.1:1/ 2>&1", &out), 1);
  EXPECT_EQ(out, "error 7: could not connect to 127.0.0.1:1: connection refused\n");
  EXPECT_EQ(Fetch("--bogus http://127.0.0.1:1/ 2>/dev/null", &out), 2);
}

// --output writes the body to the file as it comes and prints the head only;
// a body over the limit fails with the limit named.
TEST(ZDevFetch, OutputStreamsTheBody) {
  ztest::TempDir dir("fetchout");
  std::string file = std::string(dir.path()) + "/body.bin";
  ztest::ScriptedPeer peer;
  zdevtest::ScriptChunkedCreated(peer);
  ASSERT_TRUE(peer.Start());
  std::string out;
  EXPECT_EQ(Fetch("--data abc --output " + file + " http://127.0.0.1:" + std::to_string(peer.Port()) + "/", &out), 0);
  EXPECT_EQ(out, "HTTP/1.1 201\nTransfer-Encoding: chunked\nX-Id: 7\n\n");
  std::string body;
  ASSERT_EQ(ztest::RunCommand("cat " + file, &body), 0);
  EXPECT_EQ(body, "Wikipedia");
  EXPECT_TRUE(peer.Finish()) << peer.Error();

  std::string big = "HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n" + std::string(1000000, 'b');
  for (const char* option : {"--max-body 999999", "--output "}) {
    SCOPED_TRACE(option);
    bool toFile = std::string(option).find("--output") != std::string::npos;
    ztest::ScriptedPeer server;
    server.ExpectUntil("\r\n\r\n").Send(big).Close();
    ASSERT_TRUE(server.Start());
    std::string args = std::string(option) + (toFile ? file : "") + " http://127.0.0.1:" +
                       std::to_string(server.Port()) + "/ 2>&1";
    if (toFile) {
      EXPECT_EQ(Fetch(args, &out), 0) << out;
      ASSERT_EQ(ztest::RunCommand("wc -c < " + file, &body), 0);
      EXPECT_EQ(std::stoi(body), 1000000);
    } else {
      EXPECT_EQ(Fetch(args, &out), 1);
      EXPECT_EQ(out, "error 63: response body over the limit of 999999 bytes\n");
    }
    server.Finish();
  }
}

TEST(ZDevFetch, HttpsVerificationOptions) {
  ZTEST_REQUIRE_PROGRAM("openssl");
  ztest::TempDir dir("fetchtls");
  std::string d = dir.path();
  ASSERT_TRUE(zdevtest::MakeServerCert(d));
  ztest::PeerProcess peer;
  ASSERT_TRUE(peer.Start({ztest::Python(), ztest::TestScript("Http/tls_http_peer.py"), "echo", d + "/s.pem",
                          d + "/s.key", "-"}))
      << peer.Error();
  std::string url = " https://127.0.0.1:" + std::to_string(peer.Port()) + "/x 2>&1";
  std::string out;
  EXPECT_EQ(Fetch(url, &out), 1);
  EXPECT_EQ(out, "error 60: TLS alert unknown_ca sent: certificate chain does not lead to a trust anchor\n");
  EXPECT_EQ(Fetch("--anchor " + d + "/s.pem" + url, &out), 0) << out;
  EXPECT_EQ(out.rfind("HTTP/1.1 200\n", 0), 0u) << out;
  EXPECT_NE(out.find("GET /x HTTP/1.1\r\nHost: 127.0.0.1:"), std::string::npos) << out;
  EXPECT_EQ(Fetch("--insecure" + url, &out), 0) << out;
  EXPECT_EQ(Fetch("--anchor " + d + "/s.pem --pin AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=" + url, &out), 1);
  EXPECT_EQ(out, "error 90: TLS alert bad_certificate sent: the server's key matches no pin\n");
  EXPECT_EQ(Fetch("--anchor " + d + "/s.pem --require-status" + url, &out), 1);
  EXPECT_EQ(out, "error 91: TLS alert bad_certificate_status_response sent: no good certificate status\n");
  EXPECT_EQ(Fetch("--client-cert a --client-key b" + url, &out), 2);
}

// Own anchor files that anchor nothing, beside a server the (private)
// system store trusts: each is refused with 77 naming the file, before any
// connection, instead of leaving trust to the system store. A usable anchor
// that does not sign the server is refused by verification (60): own
// anchors replace the system store.
TEST(ZDevFetch, UnusableAnchorFilesAreRefused) {
  ZTEST_REQUIRE_PROGRAM("openssl");
  ztest::TempDir dir("fetchanchor");
  std::string d = dir.path();
  ASSERT_TRUE(zdevtest::MakeServerCert(d));
  ASSERT_EQ(ztest::RunPython(ztest::TestScript("Http/anchor_fixtures.py"), {d}), 0);
  ASSERT_EQ(ztest::RunCommand("cd " + d + " && touch unreadable.pem && chmod 000 unreadable.pem"), 0);
  ztest::PeerProcess peer;
  ASSERT_TRUE(peer.Start({ztest::Python(), ztest::TestScript("Http/tls_http_peer.py"), "keep", d + "/s.pem",
                          d + "/s.key", "-"}))
      << peer.Error();
  std::string env = "ZDEV_CA_BUNDLE=" + d + "/s.pem ";
  std::string url = " https://127.0.0.1:" + std::to_string(peer.Port()) + "/x 2>&1";
  std::string out;
  ASSERT_EQ(ztest::RunCommand(env + ztest::ShellQuote(ztest::BinaryDir() + "/bin/zdev") + " fetch" + url, &out), 0)
      << out;
  struct Row {
    const char* file;
    const char* reason;
  };
  const Row rows[] = {
      {"expired-root.pem", "an expired certificate"},
      {"notyet-root.pem", "a certificate not valid yet"},
      {"nonca-issued.pem", "a certificate that is not a CA"},
      {"empty.pem", "cannot be read (missing, empty or over 1 MiB)"},
      {"key-only.pem", "no PEM certificate"},
      {"garbage.bin", "no certificate and no Ed25519 key"},
      {"missing.pem", "cannot be read (missing, empty or over 1 MiB)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.file);
    std::string file = d + "/" + row.file;
    EXPECT_EQ(ztest::RunCommand(env + ztest::ShellQuote(ztest::BinaryDir() + "/bin/zdev") + " fetch --anchor " +
                                    file + url,
                                &out),
              1);
    EXPECT_EQ(out, "error 77: trust anchor " + file + ": " + row.reason + "\n");
  }
  if (geteuid() != 0) {  // root reads a file of mode 000
    EXPECT_EQ(Fetch("--anchor " + d + "/unreadable.pem" + url, &out), 1);
    EXPECT_EQ(out.rfind("error 77: trust anchor ", 0), 0u) << out;
  }
  EXPECT_EQ(ztest::RunCommand(env + ztest::ShellQuote(ztest::BinaryDir() + "/bin/zdev") + " fetch --anchor " + d +
                                  "/selfsigned-leaf.pem" + url,
                              &out),
            1);
  EXPECT_EQ(out.rfind("error 60: ", 0), 0u) << out;
}

// Compression bombs through --decode: each fails at the body limit (the
// 64 MiB default, or --max-body) with its reason and exit 1, and the
// process never holds much more than the limit (peak resident size from
// /usr/bin/time). A good body decodes; the coding of an empty body (made by
// gzip, python3's zlib, brotli and zstd) decodes to nothing with success; a
// damaged one or an unknown coding fails with its own reason, never printed
// as received.
TEST(ZDevFetch, DecodingIsBoundedAndFailuresAreReported) {
  ZTEST_REQUIRE_PROGRAM("/usr/bin/time");
  ztest::TempDir dir("fetchbomb");
  std::string d = dir.path();
  ASSERT_EQ(ztest::RunPythonCode("import zlib, brotli\n"
                                 "def gz(parts):\n"
                                 "    c = zlib.compressobj(9, zlib.DEFLATED, 31)\n"
                                 "    return b''.join([c.compress(p) for p in parts] + [c.flush()])\n"
                                 "zero = bytes(1 << 20)\n"
                                 "bomb = gz(zero for _ in range(256))\n"
                                 "b = brotli.Compressor(quality=5)\n"
                                 "br = b''.join([b.process(zero) for _ in range(256)] + [b.finish()])\n"
                                 "for name, data in [('gzip', bomb), ('nested', gz([bomb])), ('br', br),\n"
                                 "                   ('small', gz([b'hello'])), ('broken', b'\\x1f\\x8b' + bytes(40))]:\n"
                                 "    open('" + d + "/' + name, 'wb').write(data)\n"
                                 "raw = zlib.compressobj(9, zlib.DEFLATED, -15)\n"
                                 "open('" + d + "/empty.zlib', 'wb').write(zlib.compress(b''))\n"
                                 "open('" + d + "/empty.raw', 'wb').write(raw.compress(b'') + raw.flush())\n"),
            0);
  ASSERT_EQ(ztest::RunCommand("cd " + d + " && : | gzip -c > empty.gz && : | brotli -c > empty.br && "
                                              ": | zstd -q -c > empty.zst 2>&1"),
            0);
  struct Row {
    const char* file;
    const char* coding;
    const char* options;
    const char* expected;  // the standard error line, or the body on success
  };
  const Row rows[] = {
      {"gzip", "gzip", "", "error 61: content coding \"gzip\" could not be undone within the limit of 67108864 bytes\n"},
      {"nested", "gzip, gzip", "",
       "error 61: content coding \"gzip, gzip\" could not be undone within the limit of 67108864 bytes\n"},
      {"br", "br", "", "error 61: content coding \"br\" could not be undone within the limit of 67108864 bytes\n"},
      {"gzip", "gzip", "--max-body 1000000 ",
       "error 61: content coding \"gzip\" could not be undone within the limit of 1000000 bytes\n"},
      {"broken", "gzip", "", "error 61: content coding \"gzip\" could not be undone: its gzip data is damaged\n"},
      {"small", "br, gzip", "",
       "error 61: content coding \"br, gzip\" could not be undone: its br data is damaged\n"},
      {"small", "compress", "",
       "error 61: content coding \"compress\" could not be undone: \"compress\" is not a coding this client knows\n"},
      {"small", "gzip", "", "hello"},
      {"empty.gz", "gzip", "", ""},
      {"empty.zlib", "deflate", "", ""},
      {"empty.raw", "deflate", "", ""},
      {"empty.br", "br", "", ""},
      {"empty.zst", "zstd", "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.file) + " " + row.options);
    std::string body = tlstest::ReadFile(d + "/" + row.file);
    ztest::ScriptedPeer server;
    server.ExpectUntil("\r\n\r\n")
        .Send(std::string("HTTP/1.1 200 OK\r\nContent-Encoding: ") + row.coding +
              "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body)
        .Close();
    ASSERT_TRUE(server.Start());
    std::string out;
    int code = ztest::RunCommand("/usr/bin/time -f 'maxrss %M' -o " + d + "/rss " +
                                     ztest::ShellQuote(ztest::BinaryDir() + "/bin/zdev") + " fetch --decode " +
                                     row.options + "http://127.0.0.1:" + std::to_string(server.Port()) + "/ 2>&1",
                                 &out);
    bool success = std::string(row.expected).rfind("error ", 0) != 0;
    EXPECT_EQ(code, success ? 0 : 1);
    if (success) {
      EXPECT_EQ(out, std::string("HTTP/1.1 200\nContent-Encoding: ") + row.coding + "\nContent-Length: " +
                         std::to_string(body.size()) + "\n\n" + row.expected);
    } else {
      EXPECT_EQ(out, row.expected);
    }
    // time notes a non-zero exit on a line of its own before its format.
    std::string rss = tlstest::ReadFile(d + "/rss");
    size_t at = rss.rfind("maxrss ");
    ASSERT_NE(at, std::string::npos) << rss;
    // The sanitizers' shadow memory and quarantine of freed blocks add to the
    // peak; an unbounded decode reaches gigabytes either way.
    const long boundKiB = ztest::UnderSanitizer() ? 512L * 1024 : 150L * 1024;
    EXPECT_LT(std::stol(rss.substr(at + 7)), boundKiB) << "peak resident KiB";
    server.Finish();
  }
  // With --output the body is decoded within the same limit and the file
  // gets the decoded body; a bomb fails the same way and the file stays empty.
  for (const char* file : {"small", "gzip"}) {
    SCOPED_TRACE(std::string("--output ") + file);
    std::string body = tlstest::ReadFile(d + "/" + file);
    ztest::ScriptedPeer server;
    server.ExpectUntil("\r\n\r\n")
        .Send("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " + std::to_string(body.size()) +
              "\r\n\r\n" + body)
        .Close();
    ASSERT_TRUE(server.Start());
    std::string out;
    const bool bomb = std::string(file) == "gzip";
    EXPECT_EQ(Fetch("--decode --output " + d + "/out http://127.0.0.1:" + std::to_string(server.Port()) + "/ 2>&1",
                    &out),
              bomb ? 1 : 0);
    if (bomb) {
      EXPECT_EQ(out, "error 61: content coding \"gzip\" could not be undone within the limit of 67108864 bytes\n");
    }
    EXPECT_EQ(tlstest::ReadFile(d + "/out"), bomb ? "" : "hello");
    server.Finish();
  }
}

// A server requiring a client certificate: the PEM files given to fetch
// pass; a key alone, or a certificate file given as the key, is a usage
// error; without them the handshake is refused.
TEST(ZDevFetch, ClientCertificateFiles) {
  ZTEST_REQUIRE_PROGRAM("openssl");
  ztest::TempDir dir("fetchcert");
  std::string d = dir.path();
  ASSERT_TRUE(zdevtest::MakeServerCert(d));
  ASSERT_EQ(ztest::RunCommand("cd " + d +
                                  " && openssl req -x509 -newkey rsa:2048 -nodes -keyout c.key -out c.pem"
                                  " -subj /CN=client -days 2 2>&1",
                              nullptr),
            0);
  ztest::PeerProcess server;
  ASSERT_TRUE(server.Start({ztest::Python(), ztest::TestScript("Http/tls_http_peer.py"), "client=" + d + "/c.pem",
                            d + "/s.pem", d + "/s.key", "-"}))
      << server.Error();
  std::string url = " https://127.0.0.1:" + std::to_string(server.Port()) + "/ 2>&1";
  std::string common = "--anchor " + d + "/s.pem ";
  std::string out;
  EXPECT_EQ(Fetch(common + "--client-cert " + d + "/c.pem --client-key " + d + "/c.key" + url, &out), 0) << out;
  EXPECT_NE(out.find("\n\nclient client"), std::string::npos) << out;
  EXPECT_EQ(Fetch(common + "--client-key " + d + "/c.key" + url, &out), 2);
  EXPECT_EQ(Fetch(common + "--client-cert " + d + "/c.pem --client-key " + d + "/c.pem" + url, &out), 2);
  EXPECT_NE(out.find("no usable private key"), std::string::npos) << out;
  EXPECT_EQ(Fetch(common + url, &out), 1);
}

TEST(ZDevFetch, RealServerDecoded) {
  int port = 0;
  ZTEST_LAB_PORT("ZULVAR_LAB_NGINX_PORT", port);
  std::string out;
  EXPECT_EQ(Fetch("--decode --keep-alive --header 'Accept-Encoding: gzip' http://127.0.0.1:" + std::to_string(port) +
                      "/gz/text.txt",
                  &out),
            0);
  EXPECT_EQ(out.rfind("HTTP/1.1 200\nServer: nginx", 0), 0u) << out;
  EXPECT_NE(out.find("\n\nline 1 of the compressible text\nline 2 of"), std::string::npos);
}

// Every failure fetch prints carries its reason, and one condition has one
// number whatever the connection: each row a scripted answer (or none) and
// the exact line on standard error.
TEST(ZDevFetch, EveryFailureIsNamed) {
  struct Row {
    const char* name;
    std::string answer;  // "" : no server (the URL is refused first)
    const char* options;
    const char* path;
    const char* expected;
    bool serverWaits = false;  // the server keeps the connection until the client closes it
  };
  const std::string big(70000, 'a');
  // The head is at fault and the connection stays open: fetch fails at once.
  const char* badLength =
      "error 1: invalid Content-Length in the response head: each must be one decimal number below 2^63, and all "
      "must agree\n";
  const Row rows[] = {
      {"negative length", "HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\nabc", "", "/", badLength, true},
      {"two lengths", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabc", "", "/", badLength,
       true},
      {"signed length", "HTTP/1.1 200 OK\r\nContent-Length: +3\r\n\r\nabc", "", "/", badLength, true},
      {"blank inside the length", "HTTP/1.1 200 OK\r\nContent-Length: 1 2\r\n\r\nabc", "", "/", badLength, true},
      {"length past int64", "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\nabc", "", "/",
       badLength, true},
      {"port out of range", "", "", ":99999/", ""},
      {"head over 64 KiB", "HTTP/1.1 200 OK\r\nX-Big: " + big + "\r\n\r\n", "", "/",
       "error 56: response head or trailers over the limit of 65536 bytes\n"},
      {"70000-byte Location", "HTTP/1.1 302 Found\r\nLocation: /" + big + "\r\nContent-Length: 0\r\n\r\n", "",
       "/", "error 56: response head or trailers over the limit of 65536 bytes\n"},
      {"malformed chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\nzz\r\n", "", "/",
       "error 1: malformed chunk in the response body\n"},
      {"body over the limit", "HTTP/1.1 200 OK\r\nContent-Length: 200\r\n\r\n" + std::string(200, 'b'),
       "--max-body 100 ", "/", "error 63: response body over the limit of 100 bytes\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ztest::ScriptedPeer server;
    if (!row.answer.empty()) {
      server.ExpectUntil("\r\n\r\n").Send(row.answer);
      if (row.serverWaits) {
        server.ExpectClose();
      } else {
        server.Close();
      }
      ASSERT_TRUE(server.Start());
    }
    std::string host = row.answer.empty() ? "127.0.0.1" : "127.0.0.1:" + std::to_string(server.Port());
    std::string out;
    EXPECT_EQ(Fetch(std::string(row.options) + "http://" + host + row.path + " 2>&1", &out), 1);
    if (*row.expected) {
      EXPECT_EQ(out, row.expected);
    } else {
      EXPECT_EQ(out.rfind("error 3: URL malformed: ", 0), 0u) << out;
    }
    if (row.serverWaits) {
      EXPECT_TRUE(server.Finish()) << server.Error();
    } else if (!row.answer.empty()) {
      server.Finish();
    }
  }
  // Failures before any answer, over http and https alike: a refused
  // connection, a name that does not resolve (".invalid" never does), a
  // method that is not a token (refused before connecting).
  const char* methodText =
      "error 43: the request method must be a token: one or more letters, digits or !#$%&'*+-.^_`|~\n";
  const struct {
    const char* args;
    const char* expected;
  } early[] = {
      {"http://127.0.0.1:1/", "error 7: could not connect to 127.0.0.1:1: connection refused\n"},
      {"https://127.0.0.1:1/", "error 7: could not connect to 127.0.0.1:1: connection refused\n"},
      {"http://host.invalid/", "error 6: could not resolve host \"host.invalid\"\n"},
      {"https://host.invalid/", "error 6: could not resolve host \"host.invalid\"\n"},
      {"--method 'G T' http://127.0.0.1:1/", methodText},
      {"--method \"$(printf 'GET\\r\\nX-A: 1')\" https://127.0.0.1:1/", methodText},
      {"--method '' http://127.0.0.1:1/", methodText},
  };
  for (const auto& row : early) {
    SCOPED_TRACE(row.args);
    std::string out;
    EXPECT_EQ(Fetch(std::string(row.args) + " 2>&1", &out), 1);
    EXPECT_EQ(out, row.expected);
  }
  // Closed without a byte of answer: 52 as over TLS, not a bare 0.
  ztest::ScriptedPeer silent;
  silent.ExpectUntil("\r\n\r\n").Close();
  ASSERT_TRUE(silent.Start());
  std::string out;
  EXPECT_EQ(Fetch("http://127.0.0.1:" + std::to_string(silent.Port()) + "/ 2>&1", &out), 1);
  EXPECT_EQ(out, "error 52: the connection ended before any response byte\n");
  silent.Finish();
}

// The same conditions over TLS keep their numbers and reasons: the body
// limit (HTTP/1.1), a server that ends the connection (close_notify)
// without answering (HTTP/1.1 and HTTP/2), and the HTTP/2 peer's resets,
// broken frames, heads without a status, invalid or overrun lengths and
// connections that end mid-stream (after floods the client takes, or a
// header block that never ends).
TEST(ZDevFetch, TlsFailuresAreNamed) {
  ZTEST_REQUIRE_PROGRAM("openssl");
  ztest::TempDir dir("fetchtlsfail");
  std::string d = dir.path();
  ASSERT_TRUE(zdevtest::MakeServerCert(d));
  ztest::PeerProcess big;
  ASSERT_TRUE(big.Start({ztest::Python(), ztest::TestScript("Http/tls_http_peer.py"), "big", d + "/s.pem",
                         d + "/s.key", "-"}))
      << big.Error();
  std::string out;
  EXPECT_EQ(Fetch("--insecure --max-body 100 https://127.0.0.1:" + std::to_string(big.Port()) + "/ 2>&1", &out), 1);
  EXPECT_EQ(out, "error 63: response body over the limit of 100 bytes\n");

  ztest::PeerProcess closer;
  ASSERT_TRUE(closer.Start({ztest::Python(), ztest::TestScript("Http/tls_http_peer.py"), "close", d + "/s.pem",
                            d + "/s.key", "-"}))
      << closer.Error();
  for (const char* option : {"", "--http2-only "}) {
    SCOPED_TRACE(option);
    EXPECT_EQ(Fetch(std::string(option) + "--insecure https://127.0.0.1:" + std::to_string(closer.Port()) + "/ 2>&1",
                    &out),
              1);
    EXPECT_EQ(out, "error 52: the connection ended before any response byte\n");
  }

  // A fatal alert after the handshake: the TLS client's own words.
  if (!tlstest::Pki().empty()) {
    tlstest::ServerProcess alert;
    ASSERT_TRUE(alert.Start({ztest::Python(), ztest::TestScript("support/tls13_peer.py"), "fatal-alert",
                             tlstest::Pki()},
                            "\n"));
    EXPECT_EQ(Fetch("--anchor " + tlstest::PkiFile("root.pem") + " https://127.0.0.1:" +
                        std::to_string(alert.Port()) + "/ 2>&1",
                    &out),
              1);
    EXPECT_EQ(out.rfind("error 56: ", 0), 0u) << out;
    EXPECT_NE(out.find("decrypt_error"), std::string::npos) << out;
  }

  if (ztest::RunPythonCode("import h2") != 0) return;
  ztest::PeerProcess h2;
  ASSERT_TRUE(h2.Start({ztest::Python(), ztest::TestScript("Http/h2_peer.py"), d + "/s.pem", d + "/s.key"}))
      << h2.Error();
  struct Row {
    const char* path;
    const char* expected;
  } rows[] = {
      {"/rst-before-head",
       "error 56: HTTP/2: the server reset the stream with RST_STREAM INTERNAL_ERROR (0x2), stream 1\n"},
      {"/rst0-before-head",
       "error 56: HTTP/2: the server reset the stream before its head with NO_ERROR (0x0), stream 1\n"},
      // END_STREAM on a head without a status resets nothing.
      {"/no-status", "error 56: HTTP/2: the response head has no valid :status, stream 1\n"},
      {"/bad-status", "error 56: HTTP/2: the response head has no valid :status, stream 1\n"},
      // DATA frames carry their own lengths: a body past its Content-Length
      // was not cut short.
      {"/long", "error 56: response body ran past its 3 announced bytes\n"},
      {"/bad-frame",
       "error 56: HTTP/2: the server's DATA frame (type 0x0) on stream 0 broke the protocol\n"},
      {"/over", "error 63: response body over the limit of 100 bytes\n"},
      {"/bad-length",
       "error 1: invalid Content-Length in the response head: each must be one decimal number below 2^63, and all "
       "must agree\n"},
      {"/cut-body", "error 56: HTTP/2: the connection ended before the stream's end\n"},
      {"/unknown-flood", "error 56: HTTP/2: the connection ended before the stream's end\n"},
      {"/priority-flood", "error 56: HTTP/2: the connection ended before the stream's end\n"},
      {"/empty-data-flood", "error 56: HTTP/2: the connection ended before the stream's end\n"},
      {"/endless-headers", "error 56: HTTP/2: the connection ended before the stream's end\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    EXPECT_EQ(Fetch("--http2 --max-body 100 --anchor " + d + "/s.pem https://127.0.0.1:" + std::to_string(h2.Port()) +
                        row.path + " 2>&1",
                    &out),
              1);
    EXPECT_EQ(out, row.expected);
  }
}

}  // namespace
