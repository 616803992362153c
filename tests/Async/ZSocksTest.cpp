// The SOCKS request builders and reply checks, byte by byte. The scripted
// replies are read by curl as well (an independent SOCKS client): for each
// one curl must come to the same verdict, and curl's own requests for the
// same targets must be the bytes our builders produce.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ZClasses/Async/ZSocks.h"
#include "support/ZScriptedPeer.h"
#include "support/ZTestSupport.h"

using namespace zulvar;

namespace {

// The explicit length keeps zero bytes inside the message. n must be a length and not an error
// code: a negative n turns into a huge size and the string constructor throws.
std::string Bytes(const uint8_t* p, int n) { return std::string(reinterpret_cast<const char*>(p), n); }
// Taking int lets numbers and character literals mix in one list. A value such as 0xFF may become
// a negative char, but it reads back as 255 through uint8_t.
std::string B(std::initializer_list<int> v) {
  std::string s;
  for (int c : v) s.push_back(static_cast<char>(c));
  return s;
}
// Borrows the string's storage. A temporary, as in U(B({1, 0})), lives until the end of the full
// expression, which covers the call it is passed to.
const uint8_t* U(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

TEST(ZSocks, DottedQuadIsExactlyFourDecimalParts) {
  struct Case { const char* text; bool quad; uint8_t b[4]; } cases[] = {
      {"10.0.0.1", true, {10, 0, 0, 1}},
      {"010.000.0.255", true, {10, 0, 0, 255}},  // leading zeros are decimal
      {"0000000000000000000127.0.0.1", true, {127, 0, 0, 1}},
      {"1.2.3.4.5", false, {}},
      {"1.2.3.256", false, {}},
      {"1.2.3", false, {}},
      {"1..2.3", false, {}},
      {"1.2.3.", false, {}},
      {".1.2.3", false, {}},
      {"+1.2.3.4", false, {}},
      {"1.2.3.4 ", false, {}},
      {"0x1.2.3.4", false, {}},
      {"[1.2.3.4]", false, {}},
      {"", false, {}},
      {"localhost", false, {}},
  };
  for (const Case& c : cases) {
    // The 9s occur in no expected address, so a parser that returns true without filling all four
    // bytes is caught by the comparison.
    uint8_t out[4] = {9, 9, 9, 9};
    EXPECT_EQ(SocksParseDottedQuad(c.text, out), c.quad) << c.text;
    // For refused text the content of out is left open; only the verdict counts.
    if (c.quad) {
      EXPECT_EQ(0, std::memcmp(out, c.b, 4)) << c.text;
    }
  }
  EXPECT_FALSE(SocksParseDottedQuad(nullptr, nullptr));
}

TEST(ZSocks, Socks4RequestBytes) {
  uint8_t buf[kSocksMaxRequest];
  const uint8_t ip[4] = {10, 0, 0, 1};
  // Version 4, command 1, the port with its high byte first (80 is 0, 80), the address, then the
  // user id and its zero.
  int n = SocksBuild4Request(buf, sizeof buf, 80, ip, "bob", nullptr);
  EXPECT_EQ(Bytes(buf, n), B({4, 1, 0, 80, 10, 0, 0, 1, 'b', 'o', 'b', 0}));
  // A null user id still needs its terminator, so the request is 9 bytes long.
  n = SocksBuild4Request(buf, sizeof buf, 0x1F90, ip, nullptr, nullptr);
  EXPECT_EQ(Bytes(buf, n), B({4, 1, 0x1F, 0x90, 10, 0, 0, 1, 0}));
  // SOCKS4a: 0.0.0.1, the user id and its terminator, the name and its own.
  n = SocksBuild4Request(buf, sizeof buf, 443, nullptr, "u", "db.test");
  EXPECT_EQ(Bytes(buf, n), B({4, 1, 1, 0xBB, 0, 0, 0, 1, 'u', 0}) + "db.test" + std::string(1, '\0'));

  // Field limits: 255 bytes fit, 256 do not; SOCKS4a needs a host.
  std::string u255(255, 'u'), h255(255, 'h');
  // Eight fixed bytes, then 255 + 1 for the user id and 255 + 1 for the host make 520.
  EXPECT_EQ(SocksBuild4Request(buf, sizeof buf, 1, nullptr, u255.c_str(), h255.c_str()), 520);
  std::string u256(256, 'u');
  EXPECT_EQ(SocksBuild4Request(buf, sizeof buf, 1, ip, u256.c_str(), nullptr), kSocksBadArgument);
  EXPECT_EQ(SocksBuild4Request(buf, sizeof buf, 1, nullptr, nullptr, (h255 + "h").c_str()),
            kSocksBadArgument);
  // An empty host is refused just like one that is too long, since without an address the name is
  // all the proxy has to go on.
  EXPECT_EQ(SocksBuild4Request(buf, sizeof buf, 1, nullptr, nullptr, ""), kSocksBadArgument);
  // Eight bytes hold the fixed part but not the terminator of the empty user id, so a request of 9
  // bytes must be refused.
  EXPECT_EQ(SocksBuild4Request(buf, 8, 1, ip, nullptr, nullptr), kSocksBadArgument);
}

TEST(ZSocks, Socks4ReplyDecisions) {
  // The second byte decides the verdict, and the first must be 0. The last row is one byte short
  // of the 8 a reply takes, which asks for more input and is no failure.
  struct Case { std::string reply; int32_t want; } cases[] = {
      {B({0, 0x5A, 0, 0, 0, 0, 0, 0}), kSocksOk},
      {B({0, 0x5A, 1, 2, 3, 4, 5, 6}), kSocksOk},  // bound address ignored
      {B({0, 0x5B, 0, 0, 0, 0, 0, 0}), kSocks4RequestRejected},
      {B({0, 0x5C, 0, 0, 0, 0, 0, 0}), kSocks4IdentdUnreachable},
      {B({0, 0x5D, 0, 0, 0, 0, 0, 0}), kSocks4IdentdMismatch},
      {B({0, 0x00, 0, 0, 0, 0, 0, 0}), kSocks4UnknownReply},
      {B({0, 0xFF, 0, 0, 0, 0, 0, 0}), kSocks4UnknownReply},
      {B({4, 0x5A, 0, 0, 0, 0, 0, 0}), kSocksBadVersion},  // a version-4 echo is wrong
      {B({0, 0x5A, 0, 0, 0, 0, 0}), kSocksNeedMore},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SocksCheck4Reply(U(c.reply), static_cast<int>(c.reply.size())), c.want)
        << SocksErrorText(c.want);
  }
}

TEST(ZSocks, Socks5GreetingMethodAndAuth) {
  uint8_t buf[kSocksMaxRequest];
  // The second byte counts the methods that follow: one (0) without credentials, two (0 and 2)
  // with them.
  EXPECT_EQ(Bytes(buf, SocksBuild5Greeting(buf, false)), B({5, 1, 0}));
  EXPECT_EQ(Bytes(buf, SocksBuild5Greeting(buf, true)), B({5, 2, 0, 2}));

  // offered says whether the greeting listed method 2. The same reply {5, 2} is therefore fine in
  // one row and an error in the next.
  struct Case { std::string reply; bool offered; int32_t want; } methods[] = {
      {B({5, 0}), false, kSocksOk},
      {B({5, 0}), true, kSocksOk},
      {B({5, 2}), true, kSocksOk},
      {B({5, 2}), false, kSocks5UnofferedMethod},
      {B({5, 1}), true, kSocks5UnofferedMethod},  // GSSAPI was never offered
      {B({5, 0xFF}), true, kSocks5NoAcceptableMethod},
      {B({4, 0}), false, kSocksBadVersion},
      {B({5}), false, kSocksNeedMore},
  };
  for (const Case& c : methods) {
    // 0xEE is not a method in the table, so an output left unwritten on success shows up.
    uint8_t m = 0xEE;
    EXPECT_EQ(SocksCheck5Method(U(c.reply), static_cast<int>(c.reply.size()), c.offered, &m), c.want);
    if (c.want == kSocksOk) {
      EXPECT_EQ(m, static_cast<uint8_t>(c.reply[1]));
    }
  }

  int n = SocksBuild5Auth(buf, sizeof buf, "ann", "pw");
  EXPECT_EQ(Bytes(buf, n), B({1, 3, 'a', 'n', 'n', 2, 'p', 'w'}));
  std::string f255(255, 'x');
  // The longest request: a version byte, two length bytes and two fields of 255 make 513.
  EXPECT_EQ(SocksBuild5Auth(buf, sizeof buf, f255.c_str(), f255.c_str()), kSocks5AuthRequestLen);
  EXPECT_EQ(SocksBuild5Auth(buf, sizeof buf, "ann", ""), kSocksBadArgument);
  // Both fields must have at least one byte; the line above leaves the password empty, this one
  // the name.
  EXPECT_EQ(SocksBuild5Auth(buf, sizeof buf, "", "pw"), kSocksBadArgument);
  EXPECT_EQ(SocksBuild5Auth(buf, sizeof buf, (f255 + "x").c_str(), "pw"), kSocksBadArgument);

  EXPECT_EQ(SocksCheck5AuthReply(U(B({1, 0})), 2), kSocksOk);
  EXPECT_EQ(SocksCheck5AuthReply(U(B({1, 1})), 2), kSocks5AuthRejected);
  // The login exchange carries its own version, 1, so the 5 used by the other SOCKS5 messages is
  // wrong here even with a success status.
  EXPECT_EQ(SocksCheck5AuthReply(U(B({5, 0})), 2), kSocks5BadAuthVersion);
}

TEST(ZSocks, Socks5ConnectRequestAddressTypes) {
  uint8_t buf[kSocksMaxRequest];
  // The fourth byte is the address type: 1 for IPv4, 4 for IPv6, 3 for a name with a length byte.
  // Brackets and the zone after % do not reach the wire, and five dotted numbers are no address,
  // so they travel as a 9-byte name.
  struct Case { const char* host; std::string want; } cases[] = {
      {"10.0.0.1", B({5, 1, 0, 1, 10, 0, 0, 1, 0, 80})},
      {"[::1]", B({5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 80})},
      {"fe80::2%eth0", B({5, 1, 0, 4, 0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 80})},
      {"db.test", B({5, 1, 0, 3, 7, 'd', 'b', '.', 't', 'e', 's', 't', 0, 80})},
      {"1.2.3.4.5", B({5, 1, 0, 3, 9, '1', '.', '2', '.', '3', '.', '4', '.', '5', 0, 80})},
  };
  for (const Case& c : cases) {
    int n = SocksBuild5Connect(buf, sizeof buf, c.host, 80);
    ASSERT_GT(n, 0) << c.host;
    EXPECT_EQ(Bytes(buf, n), c.want) << c.host;
  }
  std::string h255(255, 'h');
  // Four head bytes, the length byte, the name and two port bytes: 262. One more character would
  // not fit the length byte.
  EXPECT_EQ(SocksBuild5Connect(buf, sizeof buf, h255.c_str(), 1), 4 + 1 + 255 + 2);
  EXPECT_EQ(SocksBuild5Connect(buf, sizeof buf, (h255 + "h").c_str(), 1), kSocksBadArgument);
  EXPECT_EQ(SocksBuild5Connect(buf, sizeof buf, "", 1), kSocksBadArgument);
}

TEST(ZSocks, Socks5ReplyHeadEveryCode) {
  // total is the size of the whole reply once the head is understood: an IPv4 reply is 4 + 4 + 2 =
  // 10 bytes. While more input is needed it says how many bytes to have before asking again, so a
  // name reply first wants 5, to include the length byte. In the refused rows it stays at 4.
  struct Case { std::string head; int32_t want; int total; } cases[] = {
      {B({5, 0, 0, 1}), kSocksOk, 4 + 4 + 2},
      {B({5, 0, 0, 4}), kSocksOk, 4 + 16 + 2},
      {B({5, 0, 0, 3}), kSocksNeedMore, 5},
      {B({5, 0, 0, 3, 9}), kSocksOk, 5 + 9 + 2},
      {B({5, 0, 0, 3, 0}), kSocksOk, 5 + 2},  // empty name: just the port
      {B({5, 0, 0, 3, 255}), kSocksOk, 5 + 255 + 2},
      {B({5, 0, 0, 2}), kSocks5BadAddressType, 4},
      {B({5, 0, 0, 0}), kSocks5BadAddressType, 4},
      {B({5, 0, 0}), kSocksNeedMore, 4},
      {B({4, 0, 0, 1}), kSocksBadVersion, 4},
      {B({5, 1, 0, 1}), kSocks5GeneralFailure, 4},
      {B({5, 2, 0, 1}), kSocks5NotAllowed, 4},
      {B({5, 3, 0, 1}), kSocks5NetUnreachable, 4},
      {B({5, 4, 0, 1}), kSocks5HostUnreachable, 4},
      {B({5, 5, 0, 1}), kSocks5ConnRefused, 4},
      {B({5, 6, 0, 1}), kSocks5TtlExpired, 4},
      {B({5, 7, 0, 1}), kSocks5CommandUnsupported, 4},
      {B({5, 8, 0, 1}), kSocks5AddressUnsupported, 4},
      {B({5, 9, 0, 1}), kSocks5UnknownReply, 4},
      {B({5, 0xFF, 0, 1}), kSocks5UnknownReply, 4},
  };
  for (const Case& c : cases) {
    // Starts at a value no row expects, so every verdict must set it, refusals included.
    int total = -1;
    EXPECT_EQ(SocksCheck5ReplyHead(U(c.head), static_cast<int>(c.head.size()), &total), c.want)
        << testing::PrintToString(c.head);
    EXPECT_EQ(total, c.total) << testing::PrintToString(c.head);
  }
  // Every failure has a text of its own.
  for (int32_t e = kSocksBadArgument; e >= kSocks5BadAddressType; --e) {
    EXPECT_STRNE(SocksErrorText(e), "SOCKS: unknown error") << e;
    // Starting one below e compares each pair of texts once. Both loops count down by one, so the
    // codes from kSocksBadArgument to kSocks5BadAddressType must stay consecutive for this to
    // hold.
    for (int32_t f = e - 1; f >= kSocks5BadAddressType; --f) EXPECT_STRNE(SocksErrorText(e), SocksErrorText(f));
  }
}

// ---- curl as an independent reader of the same bytes ----

// curl's exit status for one request through a scripted proxy (0 success,
// 97 proxy handshake failed), with its error line in *err.
int CurlThrough(const std::string& proxyFlag, int proxyPort, const std::string& url,
                const std::string& extra, std::string* err) {
  // --socks5-basic: curl offers GSSAPI too unless told otherwise; with it
  // the greeting is ours byte for byte.
  std::string basic = proxyFlag.find("socks5") != std::string::npos ? " --socks5-basic" : "";
  // extra goes in unquoted because it may hold several arguments, as in -U ann:pw. The -sS pair
  // hides the progress meter but keeps error messages, and 2>&1 brings them into the captured
  // output, while the page itself goes to /dev/null.
  std::string cmd = "curl -sS --max-time 5" + basic + " " + proxyFlag + " 127.0.0.1:" + std::to_string(proxyPort) +
                    " " + extra + " -o /dev/null " + ztest::ShellQuote(url) + " 2>&1";
  return ztest::RunCommand(cmd, err);
}

// Content-Length matches the two bytes of "ok", so curl sees a complete answer and can exit with
// 0.
const char kHttpOk[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";

// The fields follow the order of the exchange, and an empty string leaves its step out. Which
// fields are empty also tells the test which check judges reply: with neither methodReply nor
// authRequest, a SOCKS5 reply is the method choice itself.
struct CurlCase {
  const char* name;
  std::string proxyFlag;  // --socks4, --socks4a, --socks5, --socks5-hostname
  std::string extra;      // e.g. -U user:pw
  std::string url;
  std::string request;    // what curl must send first (our builder's bytes)
  std::string methodReply;  // SOCKS5 only
  std::string authRequest;  // SOCKS5 with credentials
  std::string authReply;
  std::string connectRequest;  // SOCKS5 only
  std::string reply;           // the decision under test
  int32_t ours;                // what our check says of `reply`
};

TEST(ZSocks, CurlReadsEveryScriptedReplyAsWeDo) {
  // One buffer serves all the builders, since each result is copied into a string before the next
  // call overwrites it.
  uint8_t buf[kSocksMaxRequest];
  const uint8_t ip[4] = {127, 0, 0, 1};
  std::string s4 = Bytes(buf, SocksBuild4Request(buf, sizeof buf, 8080, ip, nullptr, nullptr));
  std::string s4a = Bytes(buf, SocksBuild4Request(buf, sizeof buf, 8080, nullptr, nullptr, "db.test"));
  std::string g0 = Bytes(buf, SocksBuild5Greeting(buf, false));
  std::string g2 = Bytes(buf, SocksBuild5Greeting(buf, true));
  std::string auth = Bytes(buf, SocksBuild5Auth(buf, sizeof buf, "ann", "pw"));
  std::string c4 = Bytes(buf, SocksBuild5Connect(buf, sizeof buf, "127.0.0.1", 8080));
  std::string cn = Bytes(buf, SocksBuild5Connect(buf, sizeof buf, "db.test", 8080));
  std::string v4 = "http://127.0.0.1:8080/", vn = "http://db.test:8080/";
  // Adds the port 8080 as 0x1F, 0x90 behind the bound address. addr must bring its own type byte,
  // as a4 does.
  auto r5 = [](int code, std::string addr) { return B({5, code, 0}) + addr + B({0x1F, 0x90}); };
  std::string a4 = B({1, 127, 0, 0, 1});
  std::vector<CurlCase> cases = {
      {"socks4 granted", "--socks4", "", v4, s4, "", "", "", "", B({0, 0x5A, 0, 0, 0, 0, 0, 0}), kSocksOk},
      {"socks4 5b", "--socks4", "", v4, s4, "", "", "", "", B({0, 0x5B, 0, 0, 0, 0, 0, 0}), kSocks4RequestRejected},
      {"socks4 5c", "--socks4", "", v4, s4, "", "", "", "", B({0, 0x5C, 0, 0, 0, 0, 0, 0}), kSocks4IdentdUnreachable},
      {"socks4 5d", "--socks4", "", v4, s4, "", "", "", "", B({0, 0x5D, 0, 0, 0, 0, 0, 0}), kSocks4IdentdMismatch},
      {"socks4 other", "--socks4", "", v4, s4, "", "", "", "", B({0, 0x10, 0, 0, 0, 0, 0, 0}), kSocks4UnknownReply},
      {"socks4a granted", "--socks4a", "", vn, s4a, "", "", "", "", B({0, 0x5A, 0, 0, 0, 0, 0, 0}), kSocksOk},
      {"socks5 ipv4 granted", "--socks5", "", v4, g0, B({5, 0}), "", "", c4, r5(0, a4), kSocksOk},
      // curl reads at least 10 reply bytes before it looks at the address
      // type, so the shortest well-formed name reply (empty name, 7 bytes)
      // cannot be put to it; a 3-byte name makes exactly 10.
      {"socks5 name granted, bound name", "--socks5-hostname", "", vn, g0, B({5, 0}), "", "", cn,
       r5(0, B({3, 3, 'a', 'b', 'c'})), kSocksOk},
      {"socks5 ipv6 bound address", "--socks5-hostname", "", vn, g0, B({5, 0}), "", "", cn,
       r5(0, B({4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1})), kSocksOk},
      {"socks5 no method", "--socks5", "", v4, g0, "", "", "", "", B({5, 0xFF}), kSocks5NoAcceptableMethod},
      {"socks5 auth ok", "--socks5", "-U ann:pw", v4, g2, B({5, 2}), auth, B({1, 0}), c4, r5(0, a4), kSocksOk},
      {"socks5 auth refused", "--socks5", "-U ann:pw", v4, g2, B({5, 2}), auth, "", "", B({1, 1}),
       kSocks5AuthRejected},
  };
  // The expected errors fall by one per code, so code 3 wants kSocks5GeneralFailure - 2. Code 9
  // lies past the last defined one and must come out as unknown.
  for (int code = 1; code <= 9; ++code) {
    cases.push_back({"socks5 reply code", "--socks5", "", v4, g0, B({5, 0}), "", "", c4, r5(code, a4),
                     code <= 8 ? kSocks5GeneralFailure - (code - 1) : kSocks5UnknownReply});
  }
  for (const CurlCase& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + testing::PrintToString(c.reply));
    // Our own verdict on the reply under test.
    int32_t mine;
    int total = 0;
    // The search also matches --socks4a, whose replies have the same form.
    if (c.proxyFlag.find("socks4") != std::string::npos) {
      mine = SocksCheck4Reply(U(c.reply), static_cast<int>(c.reply.size()));
    } else if (c.authRequest.empty() && c.methodReply.empty()) {
      // The one such case sends the greeting without credentials, hence false. The chosen method
      // is not needed, so its output is null.
      mine = SocksCheck5Method(U(c.reply), 2, false, nullptr);
    } else if (c.connectRequest.empty()) {
      // Credentials were sent but no connect request follows, so the reply under test is the login
      // verdict.
      mine = SocksCheck5AuthReply(U(c.reply), 2);
    } else {
      mine = SocksCheck5ReplyHead(U(c.reply), static_cast<int>(c.reply.size()), &total);
      if (mine == kSocksOk) {
        // The computed size must cover the scripted reply exactly; a smaller one would leave bytes
        // that a reader takes for the start of the tunnelled data.
        EXPECT_EQ(total, static_cast<int>(c.reply.size()));
      }
    }
    EXPECT_EQ(mine, c.ours) << SocksErrorText(mine);

    ztest::ScriptedPeer peer;
    // The script must keep the protocol's order, because each side waits for the other's message
    // before it goes on.
    peer.Expect(c.request);
    if (!c.methodReply.empty()) peer.Send(c.methodReply);
    if (!c.authRequest.empty()) peer.Expect(c.authRequest);
    if (!c.authReply.empty()) peer.Send(c.authReply);
    if (!c.connectRequest.empty()) peer.Expect(c.connectRequest);
    peer.Send(c.reply);
    // Only a granted request gets as far as HTTP: wait for the blank line that ends curl's
    // headers, then answer.
    if (c.ours == kSocksOk) peer.ExpectUntil("\r\n\r\n").Send(kHttpOk);
    peer.Close();
    ASSERT_TRUE(peer.Start());
    std::string err;
    int rc = CurlThrough(c.proxyFlag, peer.Port(), c.url, c.extra, &err);
    EXPECT_TRUE(peer.Finish()) << testing::PrintToString(peer.Error()) << " received " << testing::PrintToString(peer.Received()) << " curl: " << err;
    if (c.ours == kSocksOk) {
      EXPECT_EQ(rc, 0) << err;
    } else {
      EXPECT_NE(rc, 0) << err;
      // curl names the refusing SOCKS code in its message: the same byte.
      if (c.proxyFlag == "--socks4") {
        // curl prints the code in decimal, so 0x5B is looked for as "(91)".
        EXPECT_NE(err.find("(" + std::to_string(static_cast<uint8_t>(c.reply[1])) + ")"), std::string::npos) << err;
      } else if (!c.connectRequest.empty()) {
        // Only refusals of the connect request are looked up by code here; for method and login
        // refusals a nonzero exit is enough.
        EXPECT_NE(err.find("(" + std::to_string(static_cast<uint8_t>(c.reply[1])) + ")"), std::string::npos) << err;
      }
    }
  }
}

}  // namespace
