// The TLS 1.3 client against the scripted server (tests/support/tls13_peer.py)
// for what no real peer does: the hybrid group, refused flights and
// ServerHellos, the leaf whose extension carries an Ed25519 key, and the
// post-handshake cases of Read.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "TlsPeer.h"
#include "ZClasses/Async/ZAsyncSocket.h"
#include "ZClasses/Tls/ZTlsClient.h"
#include "ZClasses/Tls/ZTlsClientTestAccess.h"
#include "ZClasses/Platform/ZPlatformTime.h"
#include "ZClasses/Tls/ZTlsSessionCache.h"
#include "support/ZTestSupport.h"

using namespace zulvar;
using Access = ZTlsClientTestAccess;

namespace {

// The cache of the row that checks a ticket stored with the flight.
ZTlsSessionCache& FlightTicketCache() {
  static ZTlsSessionCache cache;
  return cache;
}

struct Row {
  const char* peerCase;
  bool connects;
  int error;  // errorCode after a failed connect
  // After a successful connect (may be null): checks Read and Write.
  std::function<void(ZTlsClient*)> after;
  std::function<void(ZTlsConfig*)> configure;
  int failedPhase = 0;  // the step a failed connect reports as failed (0: not checked)
  // The alert the client sent, as the peer read it (-1: none looked for).
  int alert = -1;
  // Part of the error text of a failed connect.
  const char* text = nullptr;
  // Whether the peer waits for the TLS 1.2 fallback's second connection:
  // kNoWatch, kFallback (it must come) or kNoFallback (it must not).
  int fallback = 0;
};

constexpr int kNoWatch = 0, kFallback = 1, kNoFallback = 2;

using Stages = std::vector<std::pair<int, int64_t>>;

void RecordStage(int32_t stage, int64_t value, uint64_t user) {
  reinterpret_cast<Stages*>(user)->emplace_back(stage, value);
}

std::string ReadAll(ZTlsClient* c, int* last) {
  std::string got;
  uint8_t buf[4096];
  int n;
  while ((n = c->Read(buf, sizeof buf, 5000)) > 0) got.append(reinterpret_cast<char*>(buf), n);
  *last = n;
  return got;
}

// The honest exchange: one line out, the greeting back, then close_notify.
void Greeting(ZTlsClient* c) {
  // Nothing of the handshake's secrets is left once it has finished.
  EXPECT_EQ(Access::Hs(*c), nullptr);
  ASSERT_EQ(c->Write(reinterpret_cast<const uint8_t*>("hi\n"), 3), 3);
  int last = 1;
  EXPECT_EQ(ReadAll(c, &last), "hello from the scripted server\n");
  EXPECT_EQ(last, 0);
  uint8_t b[4];
  EXPECT_EQ(c->Read(b, 4, 1000), -1);
}

void ReadsDataOnly(ZTlsClient* c) {
  uint8_t buf[64];
  int n = c->Read(buf, sizeof buf, 5000);
  ASSERT_EQ(n, 4);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 4), "data");
}

void ReadIsFatal(ZTlsClient* c) {
  uint8_t buf[64];
  EXPECT_EQ(c->Read(buf, sizeof buf, 5000), -51);
  EXPECT_EQ(c->Read(buf, sizeof buf, 5000), -1);
}

// A fatal Read whose reason (the alert and the check) stays readable.
std::function<void(ZTlsClient*)> ReadFailsWith(std::vector<std::string> parts) {
  return [parts](ZTlsClient* c) {
    EXPECT_TRUE(c->ErrorText().IsEmpty()) << c->ErrorText().Data();
    ReadIsFatal(c);
    const std::string text = c->ErrorText().Data();
    for (const std::string& part : parts) EXPECT_NE(text.find(part), std::string::npos) << text;
  };
}

const char* kAlpn[] = {"h2", "http/1.1"};
constexpr int kServerHelloPhase = kTlsStepServerHello;
constexpr int kFlightPhase = kTlsStepServerFlight;
constexpr int kVerifyPhase = kTlsStepCertificate;


void RunRow(const Row& row, const std::string& python) {
  SCOPED_TRACE(row.peerCase);
  tlstest::ServerProcess peer;
  // Only a refusal of the version falls back to TLS 1.2, on a second
  // connection, which the peer then takes (and refuses); for the rows that
  // must not fall back it waits a few seconds for one.
  bool fallback = row.fallback == kFallback;
  if (row.fallback != kNoWatch) setenv("ZTLS_PEER_FALLBACK", fallback ? "10" : "3", 1);
  bool started = peer.Start(
      {python, std::string(ZTEST_SOURCE_DIR "/tests/support/tls13_peer.py"), row.peerCase,
       tlstest::Pki()},
      "\n");
  unsetenv("ZTLS_PEER_FALLBACK");
  ASSERT_TRUE(started);
  bool ok = false;
  int error = 0;
  std::string text;
  Stages stages;
  tlstest::RunInCoroutine([&](ZEventLoop* loop) {
    ZTlsConfig config;
    std::string root = tlstest::ReadFile(tlstest::PkiFile("root.pem"));
    config.AddTrustAnchor(reinterpret_cast<const uint8_t*>(root.data()), static_cast<int>(root.size()));
    if (row.configure) row.configure(&config);
    ZTlsClient c(loop, config);
    c.SetProgressCallback(RecordStage, reinterpret_cast<uint64_t>(&stages));
    ok = c.Connect("localhost", static_cast<uint16_t>(peer.Port()), 5000);
    error = c.ErrorCode();
    text = c.ErrorText().Data();
    if (ok && row.after) row.after(&c);
    c.Close();
  });
  EXPECT_EQ(ok, row.connects);
  if (!row.connects) {
    EXPECT_EQ(error, row.error);
    ASSERT_FALSE(stages.empty());
    EXPECT_EQ(stages.back().first, 8);
    if (row.failedPhase) {
      EXPECT_EQ(stages.back().second, row.failedPhase);
    }
  } else {
    // Steps 1 to 6 in order, with the suite and the Certificate's length.
    ASSERT_EQ(stages.size(), 6u);
    for (int i = 0; i < 6; i++) EXPECT_EQ(stages[i].first, i + 1);
    EXPECT_EQ(stages[1].second, 0x1301);
    if (std::string(row.peerCase) == "no-cert") {
      EXPECT_EQ(stages[3].second, 0);
    } else {
      EXPECT_GT(stages[3].second, 500);
    }
  }
  EXPECT_EQ(peer.Wait(15000), 0) << "the peer saw something wrong: " << peer.Output();
  if (row.fallback != kNoWatch) {
    EXPECT_EQ(peer.Output().find("second connection") != std::string::npos, fallback);
  }
  if (row.alert >= 0) {
    EXPECT_NE(peer.Output().find("client alert " + std::to_string(row.alert) + "\n"),
              std::string::npos)
        << peer.Output();
  }
  if (row.text) {
    EXPECT_NE(text.find(row.text), std::string::npos) << text;
  }
}

TEST(ScriptedServerTest, HandshakeAndReadCases) {
  ZTEST_REQUIRE_PROGRAM("openssl");
  ASSERT_FALSE(tlstest::Pki().empty());
  std::string peerScript = std::string(ZTEST_SOURCE_DIR "/tests/support/tls13_peer.py");
  ASSERT_TRUE(ztest::FileExists(peerScript)) << peerScript;
  const Row rows[] = {
      {"honest", true, 0, Greeting, nullptr},
      {"ccs", true, 0, Greeting, nullptr},
      {"split", true, 0, Greeting, nullptr},
      {"p256", true, 0, Greeting, nullptr},
      {"alpn-h2", true, 0,
       [](ZTlsClient* c) {
         EXPECT_STREQ(c->GetAlpn().Data(), "h2");
         Greeting(c);
       },
       [](ZTlsConfig* c) { c->SetAlpn(kAlpn, 2); }},
      {"cert-request", true, 0, Greeting, nullptr},
      {"user-canceled", true, 0, ReadsDataOnly, nullptr},
      {"empty-app", true, 0, ReadsDataOnly, nullptr},
      {"keyupdate-2bytes", true, 0, ReadFailsWith({"decode_error sent", "malformed KeyUpdate"}), nullptr},
      {"post-cr", true, 0, ReadFailsWith({"unexpected_message sent", "type not handled"}), nullptr},
      {"half-ticket", true, 0, ReadFailsWith({"unexpected_message sent", "application data inside"}),
       nullptr},
      {"fatal-alert", true, 0, ReadFailsWith({"server sent TLS alert decrypt_error (51)"}), nullptr},
      // After the handshake each record fault has the alert RFC 8446 names,
      // read from the wire by the peer.
      {"overflow-record", true, 0, ReadFailsWith({"record_overflow sent", "exceeds 16384"}), nullptr, 0,
       kTlsAlertRecordOverflow},
      {"ccs-after", true, 0, ReadFailsWith({"unexpected_message sent", "ChangeCipherSpec"}), nullptr, 0,
       kTlsAlertUnexpectedMessage},
      {"keyupdate-requested", true, 0,
       [](ZTlsClient* c) {
         uint8_t buf[64];
         ASSERT_EQ(c->Read(buf, sizeof buf, 5000), 7);
         EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 7), "updated");
         ASSERT_EQ(c->Write(reinterpret_cast<const uint8_t*>("x"), 1), 1);
         ASSERT_EQ(c->Read(buf, sizeof buf, 5000), 6);
         EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 6), "echo:x");
       },
       nullptr},
      {"record-100", true, 0,
       [](ZTlsClient* c) {
         // Count the transport's reads from here on.
         struct Counter {
           ZAsyncSocket* socket;
           int reads = 0;
         };
         static Counter counter;
         counter = Counter{Access::Socket(*c), 0};
         Access::IoDouble(*c).recv = [](void* u, uint8_t* b, int n, uint32_t t) {
           auto* k = static_cast<Counter*>(u);
           k->reads++;
           return k->socket->Recv(b, n, t);
         };
         Access::IoDouble(*c).user = &counter;
         uint8_t buf[30];
         int sizes[4];
         for (int& s : sizes) s = c->Read(buf, 30, 5000);
         EXPECT_EQ(sizes[0], 30);
         EXPECT_EQ(sizes[1], 30);
         EXPECT_EQ(sizes[2], 30);
         EXPECT_EQ(sizes[3], 10);
         EXPECT_EQ(buf[9], 99);
         EXPECT_EQ(counter.reads, 1);
         Access::IoDouble(*c) = ZTlsIoDouble();
       },
       nullptr},
      // Refused before or within the flight: a handshake failure, or the
      // policy's 60.
      // A ticket that came with the server Finished is stored.
      {"ticket-in-flight", true, 0,
       [](ZTlsClient* c) {
         ASSERT_EQ(FlightTicketCache().count, 1);
         EXPECT_EQ(FlightTicketCache().entries[0].ticket.fill, 6);
         EXPECT_EQ(FlightTicketCache().entries[0].pskLength, 32);
         Greeting(c);
       },
       [](ZTlsConfig* c) { c->sessionCache = &FlightTicketCache(); }},
      // Refusals, each with the alert the client sends (read by the peer)
      // and no TLS 1.2 fallback.
      // A HelloRetryRequest is refused with what it really asked for.
      {"hrr", false, 35, nullptr, nullptr, kServerHelloPhase, 47,
       "illegal_parameter sent: a HelloRetryRequest for a share already offered", kNoFallback},
      {"hrr-x448", false, 35, nullptr, nullptr, kServerHelloPhase, 47,
       "illegal_parameter sent: a HelloRetryRequest for a group that was not offered"},
      {"hrr-cookie", false, 35, nullptr, nullptr, kServerHelloPhase, 40,
       "handshake_failure sent: a HelloRetryRequest for a cookie round trip"},
      {"hrr-bad-share", false, 35, nullptr, nullptr, kServerHelloPhase, 50,
       "decode_error sent: a HelloRetryRequest with a malformed key_share"},
      {"suite-not-offered", false, 35, nullptr,
       [](ZTlsConfig* c) {
         const uint16_t only[] = {0x1301};
         c->SetCipherSuites(only, 1);
       },
       kServerHelloPhase, 47, "suite not offered", kNoWatch},
      {"psk-not-offered", false, 35, nullptr, nullptr, kServerHelloPhase, 47, "PSK", kNoWatch},
      {"sh-trailing", false, 35, nullptr, nullptr, kServerHelloPhase, 50, "decode_error", kNoWatch},
      {"downgrade", false, 35, nullptr, nullptr, kServerHelloPhase, 47, "downgrade marker",
       kNoFallback},
      {"closed", false, 35, nullptr, nullptr, kServerHelloPhase, -1, "ended before the ServerHello",
       kNoFallback},
      // A refused version falls back once, marked TLS_FALLBACK_SCSV; the
      // server's inappropriate_fallback ends the request with its name.
      {"version-refused", false, 35, nullptr, nullptr, 0, -1, "inappropriate_fallback",
       kFallback},
      {"ccs-02", false, 35, nullptr, nullptr, kFlightPhase, 10, "ChangeCipherSpec"},
      {"empty-fragment", false, 35, nullptr, nullptr, kFlightPhase, 10, "empty encrypted handshake"},
      {"ee-trailing", false, 35, nullptr, nullptr, kFlightPhase, 50, "EncryptedExtensions"},
      {"bad-finished", false, 35, nullptr, nullptr, kFlightPhase, 51, "decrypt_error"},
      {"cert-before-cr", false, 35, nullptr, nullptr, kFlightPhase, 10},
      {"cv-without-cert", false, 35, nullptr, nullptr, kFlightPhase, 10},
      {"two-ee", false, 35, nullptr, nullptr, kFlightPhase, 10},
      {"alpn-not-offered", false, 35, nullptr, [](ZTlsConfig* c) { c->SetAlpn(kAlpn, 2); },
       kFlightPhase, 47},
      {"ed25519-ext", false, 60, nullptr, nullptr, kVerifyPhase, 51, "CertificateVerify signature"},
      // No certificate at all: only skipVerify accepts it, and not when a
      // good certificate status is required.
      {"no-cert", false, 60, nullptr, nullptr, kVerifyPhase, 42, "no usable certificate"},
      {"no-cert", true, 0, Greeting, [](ZTlsConfig* c) { c->skipVerify = true; }},
      {"no-cert", false, 91, nullptr,
       [](ZTlsConfig* c) {
         c->skipVerify = true;
         c->requireCertificateStatus = true;
       },
       kVerifyPhase, 113},
  };
  for (const Row& row : rows) RunRow(row, ztest::Python());
}

// The hybrid group needs ML-KEM-768 on the peer's side, from an
// implementation independent of the client's: @noble/post-quantum (pure
// JavaScript, run by node), fetched from the npm registry into the build
// folder on first use (tests/support/install_mlkem_oracle.sh). Debian 12's
// python3-cryptography has no ML-KEM.
TEST(ScriptedServerTest, HybridGroupSelectedAndCompleted) {
  ZTEST_REQUIRE_PROGRAM("node");
  ZTEST_REQUIRE_PROGRAM("npm");
  ASSERT_FALSE(tlstest::Pki().empty());
  std::string dir = ztest::BinaryDir() + "/mlkem-oracle";
  std::string out;
  int rc = tlstest::Sh("bash " ZTEST_SOURCE_DIR "/tests/support/install_mlkem_oracle.sh '" + dir +
                           "' 2>&1",
                       &out);
  if (rc != 0) {
    if (ztest::PeerProgramRequired()) FAIL() << "the ML-KEM-768 oracle could not be installed: " << out;
    GTEST_SKIP() << "the ML-KEM-768 oracle could not be installed from npm: " << out;
  }
  setenv("NODE_PATH", (dir + "/node_modules").c_str(), 1);
  setenv("ZTLS_MLKEM_NODE", ZTEST_SOURCE_DIR "/tests/support/mlkem768_encaps.js", 1);
  RunRow({"hybrid", true, 0, Greeting, nullptr}, "/usr/bin/python3");
  unsetenv("ZTLS_MLKEM_NODE");
  unsetenv("NODE_PATH");
}

}  // namespace

// The TLS 1.2 handshake against the scripted TLS 1.2 server
// (tests/support/tls12_peer.py): the final-phase alert limit, the exact
// Finished record, the key-exchange group and curve type, and the
// signature kind that must match the suite.
TEST(ScriptedServerTest, Tls12Cases) {
  ASSERT_FALSE(tlstest::Pki().empty());
  struct Tls12Row {
    const char* peerCase;
    bool connects;
    // After the handshake: the alert the client must send (read by the
    // peer) and the reason its Read leaves; 0 when the exchange is honest.
    int alert = 0;
    const char* text = nullptr;
  } rows[] = {{"honest", true},      {"alerts4", true},  {"alerts5", false},
              {"finished41", false}, {"group29", false}, {"curvetype1", false},
              {"rsasuite", false},   {"clientclose", true},
              {"overflow", true, kTlsAlertRecordOverflow, "record_overflow sent: a record whose plaintext exceeds"},
              {"ccs-after", true, kTlsAlertUnexpectedMessage, "unexpected_message sent: a ChangeCipherSpec"}};
  for (const Tls12Row& row : rows) {
    SCOPED_TRACE(row.peerCase);
    tlstest::ServerProcess peer;
    ASSERT_TRUE(peer.Start({"/usr/bin/python3", ZTEST_SOURCE_DIR "/tests/support/tls12_peer.py",
                            row.peerCase, tlstest::Pki()},
                           "\n"));
    bool ok = false;
    std::string got, text;
    int last = 1;
    tlstest::RunInCoroutine([&](ZEventLoop* loop) {
      ZTlsConfig config;
      std::string root = tlstest::ReadFile(tlstest::PkiFile("root.pem"));
      config.AddTrustAnchor(reinterpret_cast<const uint8_t*>(root.data()), static_cast<int>(root.size()));
      ZTlsClient c(loop, config);
      Access::Socket(c) = new ZAsyncSocket(loop);
      if (!Access::Socket(c)->Connect("127.0.0.1", static_cast<uint16_t>(peer.Port()), 5000)) return;
      ok = Access::Handshake12(c, "localhost", 5000);
      if (ok) {
        Access::Tls12(c) = true;
        Access::Connected(c) = true;
        if (std::string(row.peerCase) == "clientclose") {
          // One record, then Close sends the close_notify the peer waits for.
          uint8_t buf[64];
          int n = c.Read(buf, sizeof buf, 5000);
          if (n > 0) got.assign(reinterpret_cast<char*>(buf), n);
          last = 0;
        } else {
          got = ReadAll(&c, &last);
        }
        text = c.ErrorText().Data();
      }
      c.Close();
    });
    EXPECT_EQ(ok, row.connects);
    if (row.alert) {
      EXPECT_EQ(last, kTlsReadFatal);
      EXPECT_NE(text.find(row.text), std::string::npos) << text;
      EXPECT_EQ(peer.Wait(15000), 0) << peer.Output();
      EXPECT_NE(peer.Output().find("client alert " + std::to_string(row.alert) + "\n"), std::string::npos)
          << peer.Output();
      continue;
    }
    if (row.connects) {
      EXPECT_EQ(got, "hello tls12\n");
      EXPECT_EQ(last, 0);
    }
    EXPECT_EQ(peer.Wait(15000), 0) << peer.Output();
  }
}

// A server selecting the offered identity under a suite whose hash does not
// fit the ticket's 48-byte PSK: refused (35), and the ticket is gone.
TEST(ScriptedServerTest, PskOf48BytesUnderSha256SuiteFails) {
  ASSERT_FALSE(tlstest::Pki().empty());
  setenv("ZTLS_PEER_FALLBACK", "1", 1);
  tlstest::ServerProcess peer;
  bool started = peer.Start({"/usr/bin/python3", ZTEST_SOURCE_DIR "/tests/support/tls13_peer.py",
                             "psk-not-offered", tlstest::Pki()},
                            "\n");
  unsetenv("ZTLS_PEER_FALLBACK");
  ASSERT_TRUE(started);
  ZTlsSessionCache cache;
  const uint8_t psk[48] = {9};
  ASSERT_TRUE(cache.Store("localhost", static_cast<uint16_t>(peer.Port()),
                          reinterpret_cast<const uint8_t*>("tkt"), 3, psk, 48, 0x1302, 600, 0,
                          MonotonicMs()));
  bool ok = true;
  int error = 0;
  tlstest::RunInCoroutine([&](ZEventLoop* loop) {
    ZTlsConfig config;
    config.sessionCache = &cache;
    ZTlsClient c(loop, config);
    ok = c.Connect("localhost", static_cast<uint16_t>(peer.Port()), 5000);
    error = c.ErrorCode();
    c.Close();
  });
  EXPECT_FALSE(ok);
  EXPECT_EQ(error, 35);
  EXPECT_EQ(cache.count, 0);
  peer.Wait(15000);
}
