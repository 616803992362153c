/*
 * Checks the TLS handshake readers and writers in three ways: against published TLS 1.3 traces,
 * against small messages built here byte by byte, and by having tshark decode the output. The
 * helpers build big-endian fields and wrap them into extensions and ServerHello bodies, and
 * ParseHello gathers the reader's many outputs into one Hello. Malformed input sits in tables
 * whose label or hex dump is printed when a row fails. Writers are run one byte short of the room
 * they need and again with just enough, so a changed layout shows up as a changed size.
 */
#include "ZClasses/Tls/ZTlsCodec.h"

#include <gtest/gtest.h>

#include <cstring>

#include "TlsTestUtil.h"
#include "ZClasses/Crypto/PublicKey/ZNistCurves.h"
#include "ZClasses/Tls/ZTls12.h"

using namespace zulvar;
using namespace tlstest;

namespace {

// Drops the 4-byte handshake header (type and 24-bit length), because the body readers start at
// the first field after it. The message must hold at least 4 bytes, or the iterator range is
// invalid.
Bytes Body(const Bytes& msg) { return Bytes(msg.begin() + 4, msg.end()); }

// Big-endian, as TLS sends its integers. Only the low 16 bits survive, so a length above 65535
// would wrap without notice.
Bytes U16(uint32_t v) { return {uint8_t(v >> 8), uint8_t(v)}; }

// The length field is always taken from the data, so a row that needs a wrong length has to put it
// inside the data or in the enclosing message.
Bytes Ext(uint16_t type, const Bytes& data) { return Cat({U16(type), U16(uint32_t(data.size())), data}); }

// A ServerHello body: legacy fields, then the extensions as given.
Bytes ServerHello(const Bytes& extensions, uint8_t compression = 0, uint8_t sidLength = 0) {
  // With no session id the fields before the extensions take 2 + 32 + 1 + 2 + 1 + 2 = 40 bytes.
  // The extensions length is computed from the argument, so bytes meant to lie outside the list
  // must be appended by the caller afterwards.
  Bytes b = Cat({{3, 3}, Seeded(1, 32), {sidLength}, Bytes(sidLength, 9), {0x13, 0x01},
                 {compression}, U16(uint32_t(extensions.size())), extensions});
  return b;
}

struct Hello {
  bool ok;
  uint16_t suite = 0, group = 0, version = 0;
  // Starts at -1 so that ParseHello can tell a length that was never written from a real one and
  // leave the share buffer at its full size.
  int shareLength = -1;
  Bytes share = Bytes(200);
  uint8_t random[32];
};

// The capacity is what the parser is told, while the share buffer has 200 bytes whatever is
// passed; keep capacity at or below 200. On success the share is cut to the reported length, so
// callers can compare it whole.
Hello ParseHello(const Bytes& body, int capacity = 200) {
  Hello h;
  h.ok = ParseServerHello(body.data(), int(body.size()), h.random, h.share.data(), capacity,
                          &h.suite, &h.group, &h.shareLength, &h.version);
  if (h.shareLength >= 0) h.share.resize(size_t(h.shareLength));
  return h;
}

}  // namespace

TEST(ZTlsCodec, HandshakeHeader) {
  uint8_t out[4], type;
  int length;
  // 0xFFFFFF is the largest value the 24-bit length field can hold. The next value up, 0x1000000,
  // and a negative length are both expected to give -1 below.
  EXPECT_EQ(WriteHandshakeHeader(2, 0xFFFFFF, out), 4);
  EXPECT_EQ(Hex(out, 4), "02ffffff");
  ASSERT_TRUE(ParseHandshakeHeader(out, 4, &type, &length));
  EXPECT_EQ(type, 2);
  EXPECT_EQ(length, 0xFFFFFF);
  // Three bytes cannot hold the one-byte type and the three-byte length.
  EXPECT_FALSE(ParseHandshakeHeader(out, 3, &type, &length));
  EXPECT_EQ(WriteHandshakeHeader(2, 0x1000000, out), -1);
  EXPECT_EQ(WriteHandshakeHeader(2, -1, out), -1);
}

TEST(ZTlsCodec, Rfc8448ServerHelloAndTicket) {
  Hello h = ParseHello(Body(V("s3.server_hello")));
  ASSERT_TRUE(h.ok);
  EXPECT_EQ(h.suite, 0x1301);
  EXPECT_EQ(h.group, 0x001d);
  EXPECT_EQ(h.version, 0x0304);
  EXPECT_EQ(Hex(h.share), Hex(V("s3.server_x25519_public")));
  Bytes sh = V("s3.server_hello");
  // The random is at offset 6 of the full message: 4 bytes of handshake header and 2 of legacy
  // version come first. It ends at 6 + 32 = 38.
  EXPECT_EQ(Hex(h.random, 32), Hex(Bytes(sh.begin() + 6, sh.begin() + 38)));

  Bytes nst = Body(V("s3.new_session_ticket"));
  uint32_t lifetime = 0, ageAdd = 0;
  ZTlsSpan nonce, ticket;
  ASSERT_TRUE(ParseNewSessionTicket(nst.data(), int(nst.size()), &lifetime, &ageAdd, &nonce, &ticket));
  EXPECT_EQ(lifetime, 30u);
  EXPECT_EQ(ageAdd, 0xfad6aac5u);
  // The nonce here is two zero bytes, which is not the same as an empty nonce.
  EXPECT_EQ(Hex(nonce.data, size_t(nonce.length)), "0000");
  EXPECT_EQ(ticket.length, 178);
  EXPECT_EQ(Hex(ticket.data, size_t(ticket.length)), Hex(V("s3.ticket")));
  // Every truncation is refused.
  for (size_t n = 0; n < nst.size(); n++)
    EXPECT_FALSE(ParseNewSessionTicket(nst.data(), int(n), &lifetime, &ageAdd, &nonce, &ticket)) << n;
}

// The draft's HelloRetryRequest is a ServerHello whose key_share holds only a
// group: refused. The second ServerHello carries a P-256 share whose ECDH with
// the client's key is the trace's handshake IKM.
TEST(ZTlsCodec, TraceHelloRetryRefusedAndP256Share) {
  EXPECT_FALSE(ParseHello(Body(V("hrr.retry"))).ok);
  Hello h = ParseHello(Body(V("hrr.server_hello")));
  ASSERT_TRUE(h.ok);
  EXPECT_EQ(h.group, 0x0017);
  ASSERT_EQ(h.share.size(), 65u);
  // 4 marks an uncompressed point. The ECDH call below skips this byte and passes the 64 bytes of
  // coordinates that follow it.
  ASSERT_EQ(h.share[0], 4);
  uint8_t shared[32];
  ASSERT_TRUE(P256Ecdh(V("hrr.p256_client_private").data(), h.share.data() + 1, shared));
  EXPECT_EQ(Hex(shared, 32), Hex(V("hrr.handshake_ikm")));
}

TEST(ZTlsCodec, TraceCertificateRequest) {
  Bytes cr = Body(V("ca.cr"));
  ZTlsSpan context, schemes;
  int count = 0;
  ASSERT_TRUE(ParseCertificateRequest(cr.data(), int(cr.size()), &context, &schemes, &count));
  EXPECT_EQ(context.length, 0);
  EXPECT_EQ(count, 15);
  // The span covers the schemes themselves, without their two-byte list length: the first entries
  // are 0x0403 and 0x0503. The count is in schemes, not bytes, so 15 stands for 30 bytes.
  EXPECT_EQ(Hex(schemes.data, 4), "04030503");
  for (size_t n = 0; n < cr.size(); n++)
    EXPECT_FALSE(ParseCertificateRequest(cr.data(), int(n), &context, &schemes, &count)) << n;
}

TEST(ZTlsCodec, ServerHelloRefusals) {
  // In a ServerHello supported_versions is the one chosen version, with no list length. The key
  // share data is 2 bytes of group, 2 of length and 32 of key, 36 in all.
  Bytes v13 = Ext(43, {3, 4}), share = Ext(51, Cat({{0, 0x1d}, U16(32), Seeded(2, 32)}));
  struct Row {
    const char* what;
    Bytes body;
    // Most rows offer exactly the 32 bytes the key needs, so the row with 31 shows that the limit
    // is exact.
    int capacity;
    bool ok;
  } rows[] = {
      {"good", ServerHello(Cat({v13, share})), 32, true},
      {"extensions in the other order", ServerHello(Cat({share, v13})), 32, true},
      {"with a 32-byte session id", ServerHello(Cat({v13, share}), 0, 32), 32, true},
      {"unknown extension passed over", ServerHello(Cat({Ext(99, {1, 2, 3}), v13, share})), 32, true},
      {"supported_versions 0x0303", ServerHello(Cat({Ext(43, {3, 3}), share})), 32, false},
      {"supported_versions of 3 bytes", ServerHello(Cat({Ext(43, {3, 4, 0}), share})), 32, false},
      {"no supported_versions", ServerHello(share), 32, false},
      {"no key_share", ServerHello(v13), 32, false},
      {"key share over the capacity", ServerHello(Cat({v13, share})), 31, false},
      {"key_share length not the rest", ServerHello(Cat({v13, Ext(51, Cat({{0, 0x1d}, U16(31), Seeded(2, 32)}))})), 32, false},
      {"empty key_exchange", ServerHello(Cat({v13, Ext(51, {0, 0x1d, 0, 0})})), 32, false},
      {"compression 1", ServerHello(Cat({v13, share}), 1), 32, false},
      {"session id 33", ServerHello(Cat({v13, share}), 0, 33), 32, false},
      {"extension overruns", [&] { Bytes b = ServerHello(Cat({v13, share})); b.pop_back(); return b; }(), 32, false},
      {"three stray bytes after the extensions list", ServerHello(Cat({v13, share, {0, 1, 2}})), 32, false},
      {"two bytes after the extensions", Cat({ServerHello(Cat({v13, share})), {0, 0}}), 32, false},
  };
  for (const Row& r : rows) EXPECT_EQ(ParseHello(r.body, r.capacity).ok, r.ok) << r.what;
  // Relies on the first row being the valid message; keep it first. It has 40 + 6 + 40 = 86 bytes,
  // and each shorter prefix must be refused, including the empty one.
  Bytes good = rows[0].body;
  for (size_t n = 0; n < good.size(); n++) EXPECT_FALSE(ParseHello(Bytes(good.begin(), good.begin() + long(n))).ok) << n;

  ZTlsSpan found;
  ASSERT_TRUE(FindServerHelloExtension(good.data(), int(good.size()), 51, &found));
  // 36 is the length of the extension's data; its 4-byte type and length header is not counted.
  EXPECT_EQ(found.length, 36);
  EXPECT_FALSE(FindServerHelloExtension(good.data(), int(good.size()), 41, &found));
  // Places the extension between two others, so the search has to step over supported_versions and
  // stop before key_share.
  Bytes psk = ServerHello(Cat({v13, Ext(41, {0, 0}), share}));
  ASSERT_TRUE(FindServerHelloExtension(psk.data(), int(psk.size()), 41, &found));
  EXPECT_EQ(Hex(found.data, size_t(found.length)), "0000");
}

TEST(ZTlsCodec, SmallReaders) {
  ZTlsSpan span;
  // The data is a two-byte list length, then a one-byte name length and the name. The rows refuse
  // a list longer than the input, an empty name and a name that runs past the list. In the last
  // row the list goes on after its first name, and the reply is still accepted.
  struct Alpn {
    Bytes data;
    bool ok;
  } alpn[] = {{{0, 3, 2, 'h', '2'}, true},   {{0, 4, 2, 'h', '2'}, false}, {{0, 1, 0}, false},
              {{0, 2, 0, 'x'}, false},       {{0, 2, 2, 'h'}, false},      {{0}, false},
              {{0, 3, 1, 'a', 'b'}, true}};
  for (const Alpn& a : alpn) EXPECT_EQ(ParseAlpnReply(a.data.data(), int(a.data.size()), &span), a.ok) << Hex(a.data);

  // One type byte, which must be 1, then a 24-bit length that has to match the remaining bytes
  // exactly: both a missing byte and a surplus byte are refused. A zero-length response is
  // accepted by this reader.
  struct Status {
    Bytes data;
    bool ok;
    int length;
  } status[] = {{{1, 0, 0, 0}, true, 0}, {{1, 0, 0, 2, 7, 7}, true, 2}, {{2, 0, 0, 0}, false, 0},
                {{1, 0, 0, 2, 7}, false, 0}, {{1, 0, 0, 1, 7, 7}, false, 0}, {{1, 0, 0}, false, 0}};
  for (const Status& s : status) {
    EXPECT_EQ(ParseCertificateStatus(s.data.data(), int(s.data.size()), &span), s.ok) << Hex(s.data);
    if (s.ok) {
      EXPECT_EQ(span.length, s.length);
    }
  }

  // Starts at a value that is not a legal answer, so the check for 1 proves that the parser wrote
  // it.
  uint8_t request = 9;
  uint8_t ku[] = {1, 0};
  EXPECT_TRUE(ParseKeyUpdate(ku, 1, &request));
  EXPECT_EQ(request, 1);
  EXPECT_FALSE(ParseKeyUpdate(ku, 2, &request));
  // 2 has the right length but is refused for its value.
  uint8_t two = 2;
  EXPECT_FALSE(ParseKeyUpdate(&two, 1, &request));

  uint32_t lifetime, ageAdd;
  ZTlsSpan nonce, ticket;
  // A lifetime of 1 and an age add of 2. Each row continues with a one-byte nonce length, a
  // two-byte ticket length and a two-byte extensions length, each followed by its data. An empty
  // nonce is allowed, an empty ticket is not.
  Bytes fixed = {0, 0, 0, 1, 0, 0, 0, 2};
  struct Nst {
    const char* what;
    Bytes body;
    bool ok;
  } nst[] = {
      {"empty nonce", Cat({fixed, {0}, U16(1), {7}, U16(0)}), true},
      {"with extensions", Cat({fixed, {1, 5}, U16(2), {7, 7}, U16(4), {0, 42, 0, 0}}), true},
      {"zero-length ticket", Cat({fixed, {0}, U16(0), U16(0)}), false},
      {"byte after the extensions", Cat({fixed, {0}, U16(1), {7}, U16(0), {0}}), false},
      {"extensions short", Cat({fixed, {0}, U16(1), {7}, U16(4), {0, 42}}), false},
      {"nonce overruns", Cat({fixed, {200}, U16(1)}), false},
  };
  for (const Nst& n : nst) EXPECT_EQ(ParseNewSessionTicket(n.body.data(), int(n.body.size()), &lifetime, &ageAdd, &nonce, &ticket), n.ok) << n.what;

  ZTlsSpan context, schemes;
  int count;
  // Ten bytes: a 4-byte header, the list length 4, then schemes 0x0403 and 0x0804. The rows below
  // subtract 1 from this size or add a byte after it to make the outer length disagree with the
  // end of the body.
  Bytes sig = Ext(13, {0, 4, 4, 3, 8, 4});
  struct Cr {
    const char* what;
    Bytes body;
    bool ok;
  } cr[] = {
      {"good with a context", Cat({{2, 1, 2}, U16(uint32_t(sig.size())), sig}), true},
      {"no signature_algorithms", Cat({{0}, U16(4), Ext(47, {})}), false},
      {"odd scheme list", Cat({{0}, U16(9), Ext(13, {0, 3, 4, 3, 8})}), false},
      {"empty scheme list", Cat({{0}, U16(6), Ext(13, {0, 0})}), false},
      {"extensions length short of the end", Cat({{0}, U16(uint32_t(sig.size()) - 1), sig}), false},
      {"trailing byte", Cat({{0}, U16(uint32_t(sig.size())), sig, {0}}), false},
  };
  for (const Cr& c : cr) EXPECT_EQ(ParseCertificateRequest(c.body.data(), int(c.body.size()), &context, &schemes, &count), c.ok) << c.what;
}

// Three shares of 1216, 32 and 65 bytes, three suites, seven schemes, a
// 15-byte name and 64 bytes of extras: a 1505-byte body that needs 1507.
TEST(ZTlsCodec, ClientHelloSizeAndCapacity) {
  Bytes random = Seeded(3, 32), s1 = Seeded(4, 1216), s2 = Seeded(5, 32), s3 = Seeded(6, 65);
  Bytes extras = Seeded(7, 64);
  const uint16_t suites[] = {0x1301, 0x1302, 0x1303};
  const uint16_t groups[] = {0x11ec, 0x001d, 0x0017};
  const uint16_t schemes[] = {0x0403, 0x0503, 0x0603, 0x0804, 0x0805, 0x0806, 0x0807};
  const uint8_t* shares[] = {s1.data(), s2.data(), s3.data()};
  const int lengths[] = {1216, 32, 65};
  const char* name = "www.example.com";
  Bytes out(1600, 0xEE);
  // Only the capacity varies between calls, so a different result can come from nothing else.
  auto build = [&](int capacity) {
    return BuildClientHelloBody(random.data(), suites, 3, groups, shares, lengths, 3, schemes, 7,
                                out.data(), capacity, name, 15, extras.data(), 64);
  };
  EXPECT_EQ(build(1506), -1);
  // The buffer was filled with 0xEE, and a ClientHello begins with 3, so an untouched first byte
  // shows the refusal came before the writing.
  EXPECT_EQ(out[0], 0xEE) << "nothing written";
  ASSERT_EQ(build(1507), 1505);
  EXPECT_EQ(out[34], 0) << "no session id";
  // supported_versions comes first and offers only TLS 1.3.
  size_t ext = 2 + 32 + 1 + 2 + 6 + 2 + 2;
  // Type 43, 3 bytes of data, a 2-byte list, version 0x0304. Next comes type 10 with 8 bytes of
  // data: a 6-byte list of the three groups in the order given.
  EXPECT_EQ(Hex(out.data() + ext, 7), "002b0003020304");
  EXPECT_EQ(Hex(out.data() + ext + 7, 12), "000a0008000611ec001d0017");
  // The extras end the body unchanged. This matters because TLS 1.3 requires pre_shared_key to be
  // the last extension of a ClientHello, and callers pass it in the extras.
  EXPECT_EQ(Hex(out.data() + 1505 - 64, 64), Hex(extras));
  // The limits of the arguments.
  const int tooLong[] = {8193, 32, 65};
  EXPECT_EQ(BuildClientHelloBody(random.data(), suites, 3, groups, shares, tooLong, 3, schemes, 7,
                                 out.data(), 20000, name, 15, extras.data(), 64), -1);
  EXPECT_EQ(BuildClientHelloBody(random.data(), suites, 0, groups, shares, lengths, 3, schemes, 7,
                                 out.data(), 2000, name, 15, extras.data(), 64), -1);
  EXPECT_EQ(BuildClientHelloBody(random.data(), suites, 3, groups, shares, lengths, 3, schemes, 7,
                                 out.data(), 2000, name, 256, extras.data(), 64), -1);
  // Null extras are refused here along with a length of 64; the two-share call further down passes
  // null with length 0 and succeeds.
  EXPECT_EQ(BuildClientHelloBody(random.data(), suites, 3, groups, shares, lengths, 3, schemes, 7,
                                 out.data(), 2000, name, 15, nullptr, 64), -1);
  // Eight shares of 8192 bytes overflow the 16-bit extension block: refused
  // before writing.
  Bytes big = Seeded(8, 8192);
  const uint8_t* eight[8];
  int eightLengths[8];
  uint16_t eightGroups[8];
  // All eight entries point at the same bytes, since only the lengths matter. 8 * 8192 = 65536 is
  // already one more than 16 bits can hold, and the capacity of 70000 leaves the block size as the
  // only limit exceeded.
  for (int i = 0; i < 8; i++) eight[i] = big.data(), eightLengths[i] = 8192, eightGroups[i] = uint16_t(i);
  Bytes huge(70000, 0xEE);
  EXPECT_EQ(BuildClientHelloBody(random.data(), suites, 3, eightGroups, eight, eightLengths, 8,
                                 schemes, 7, huge.data(), 70000, nullptr, 0, nullptr, 0), -1);
  EXPECT_EQ(huge[0], 0xEE);
  // Two shares, no name: 68 + 12 + 14 + 6 + the share bytes is enough.
  int two = BuildClientHelloBodyTwoShares(random.data(), suites, 3, 0x001d, s2.data(), 32, 0x0017,
                                          s3.data(), 65, schemes, 7, out.data(), 68 + 12 + 14 + 6 + 97,
                                          nullptr, 0, nullptr, 0);
  // 195 bytes: 47 of fixed fields, 7 for the version, 10 for two groups, 20 for seven schemes and
  // 111 for the key shares. The capacity passed is 197, again two more than the body.
  EXPECT_EQ(two, 66 + 12 + 14 + 6 + 97);
}

TEST(ZTlsCodec, ExtensionWriters) {
  uint8_t out[200];
  const uint8_t* names[] = {reinterpret_cast<const uint8_t*>("http/1.1")};
  const int lengths[] = {8};
  EXPECT_EQ(BuildAlpnExtension(names, lengths, 1, out, 14), -1);
  // 4 bytes of extension header, 2 of list length, 1 of name length and 8 of name make 15.
  ASSERT_EQ(BuildAlpnExtension(names, lengths, 1, out, 15), 15);
  EXPECT_EQ(Hex(out, 15), "0010000b000908" + Hex(names[0], 8));
  const int zero[] = {0};
  EXPECT_EQ(BuildAlpnExtension(names, zero, 1, out, 200), -1);

  EXPECT_EQ(BuildStatusRequestExtension(out, 8), -1);
  ASSERT_EQ(BuildStatusRequestExtension(out, 9), 9);
  // Type 5 with 5 bytes of data: status type 1 (OCSP), then an empty responder list and empty
  // request extensions, each a two-byte zero length.
  EXPECT_EQ(Hex(out, 9), "000500050100000000");

  const uint8_t modes[] = {1};
  ASSERT_EQ(BuildPskModesExtension(modes, 1, out, 6), 6);
  EXPECT_EQ(Hex(out, 6), "002d00020101");
  EXPECT_EQ(BuildPskModesExtension(modes, 1, out, 5), -1);

  Bytes ticket = Seeded(9, 100);
  const uint8_t* tickets[] = {ticket.data()};
  const int ticketLengths[] = {100};
  const uint32_t ages[] = {0x01020304};
  int offset = -1;
  EXPECT_EQ(BuildPreSharedKeyExtension(tickets, ticketLengths, ages, 1, 32, out, 146, &offset), -1);
  ASSERT_EQ(BuildPreSharedKeyExtension(tickets, ticketLengths, ages, 1, 32, out, 147, &offset), 147);
  // The data is 0x8f = 143 bytes, or 147 with the header. The identities take 0x6a = 106: 2 for
  // the ticket length, 100 for the ticket and 4 for its age. So the age begins at 108 and the
  // binder list length, 33, at 112.
  EXPECT_EQ(Hex(out, 8), "0029008f006a0064");
  EXPECT_EQ(Hex(out + 108, 4), "01020304");
  EXPECT_EQ(Hex(out + 112, 2), "0021");
  // The offset names the binder's length byte, not the binder, which starts one byte later and is
  // left as zeros for the caller to fill in.
  EXPECT_EQ(offset, 114);
  EXPECT_EQ(out[offset], 0x20);
  EXPECT_EQ(Bytes(out + 115, out + 147), Bytes(32, 0));
  // A 31-byte binder and a 65-byte one would both fit into 200 bytes, so these refusals are about
  // the binder length itself.
  EXPECT_EQ(BuildPreSharedKeyExtension(tickets, ticketLengths, ages, 1, 31, out, 200, &offset), -1);
  EXPECT_EQ(BuildPreSharedKeyExtension(tickets, ticketLengths, ages, 1, 65, out, 200, &offset), -1);

  Bytes c1 = Seeded(10, 3), c2 = Seeded(11, 2);
  const uint8_t* certs[] = {c1.data(), c2.data()};
  const int certLengths[] = {3, 2};
  const uint8_t ctx[] = {0xAA};
  EXPECT_EQ(BuildCertificateBody(ctx, 1, certs, certLengths, 2, out, 1 + 15 + 4 - 1), -1);
  // The context takes 2 bytes and the list length 3. Each certificate adds a 3-byte length and a
  // 2-byte empty extensions field: 3 + 3 + 2 = 8 and 3 + 2 + 2 = 7, hence the 15 (0x0f) in the
  // list length.
  ASSERT_EQ(BuildCertificateBody(ctx, 1, certs, certLengths, 2, out, 1 + 15 + 4), 2 + 3 + 15);
  EXPECT_EQ(Hex(out, 20), "01aa00000f000003" + Hex(c1) + "0000000002" + Hex(c2) + "0000");
  EXPECT_EQ(BuildCertificateBody(ctx, 1, certs, certLengths, 0, out, 200), -1);

  uint8_t sig[] = {1, 2, 3};
  EXPECT_EQ(BuildCertificateVerifyBody(0x0804, sig, 3, out, 6), -1);
  ASSERT_EQ(BuildCertificateVerifyBody(0x0804, sig, 3, out, 7), 7);
  EXPECT_EQ(Hex(out, 7), "08040003010203");
  EXPECT_EQ(BuildCertificateVerifyBody(0x0804, sig, 0, out, 7), -1);
}

// The resumed ClientHello of RFC 8448 section 4 ends with the pre_shared_key
// extension; ours, with the section 3 ticket, reproduces it, and writing the
// binder at the reported offset completes the message.
TEST(ZTlsCodec, Rfc8448PreSharedKeyExtension) {
  Bytes ticket = V("s3.ticket"), ch = V("s4.client_hello"), prefix = V("s4.client_hello_prefix");
  const uint8_t* tickets[] = {ticket.data()};
  const int lengths[] = {int(ticket.size())};
  // The age add of the section 3 ticket, 0xfad6aac5, plus an age of 6 milliseconds.
  const uint32_t ages[] = {0xfad6aacb};
  Bytes ext(400);
  int offset = -1;
  int n = BuildPreSharedKeyExtension(tickets, lengths, ages, 1, 32, ext.data(), int(ext.size()), &offset);
  ASSERT_GT(n, 0);
  ext.resize(size_t(n));
  // Keeps the unsigned subtraction below from wrapping around.
  ASSERT_LE(ext.size(), ch.size());
  size_t start = ch.size() - ext.size();
  // The partial ClientHello hashed for the binder ends two bytes before the offset.
  EXPECT_EQ(start + size_t(offset) - 2, prefix.size());
  Bytes binder = V("s4.binder");
  // The extra 1 steps over the binder's length byte, which the builder has already written.
  std::memcpy(ext.data() + offset + 1, binder.data(), 32);
  EXPECT_EQ(Hex(ext), Hex(Bytes(ch.begin() + long(start), ch.end())));
}

// tshark's TLS dissector decodes our messages without complaint.
TEST(ZTlsCodec, TsharkDecodesOurHellos) {
  ZTEST_REQUIRE_PROGRAM("tshark");
  ZTEST_REQUIRE_PROGRAM("text2pcap");
  Bytes random = Seeded(12, 32), s1 = Seeded(13, 1216), s2 = Seeded(14, 32), s3 = Seeded(15, 65);
  // A secp256r1 share is an uncompressed point and has to start with 4; the remaining bytes are
  // filler, as tshark is only asked to decode the structure.
  s3[0] = 4;
  uint8_t alpnExt[32], status[9], modesExt[8], pskExt[200];
  const uint8_t* names[] = {reinterpret_cast<const uint8_t*>("h2"), reinterpret_cast<const uint8_t*>("http/1.1")};
  const int nameLengths[] = {2, 8};
  int a = BuildAlpnExtension(names, nameLengths, 2, alpnExt, 32);
  int st = BuildStatusRequestExtension(status, 9);
  const uint8_t modes[] = {1};
  int m = BuildPskModesExtension(modes, 1, modesExt, 8);
  Bytes ticket = Seeded(16, 100);
  const uint8_t* tickets[] = {ticket.data()};
  const int ticketLengths[] = {100};
  const uint32_t ages[] = {12345};
  int offset;
  int p = BuildPreSharedKeyExtension(tickets, ticketLengths, ages, 1, 32, pskExt, 200, &offset);
  ASSERT_TRUE(a > 0 && st > 0 && m > 0 && p > 0);
  // The pre_shared_key extension must stay last in this list. Its binder is still all zeros, which
  // does not affect decoding.
  Bytes extras = Cat({Bytes(alpnExt, alpnExt + a), Bytes(status, status + st),
                      Bytes(modesExt, modesExt + m), Bytes(pskExt, pskExt + p)});
  const uint16_t suites[] = {0x1301, 0x1302, 0x1303};
  const uint16_t groups[] = {0x11ec, 0x001d, 0x0017};
  const uint16_t schemes[] = {0x0403, 0x0503, 0x0603, 0x0804, 0x0805, 0x0806, 0x0807};
  const uint8_t* shares[] = {s1.data(), s2.data(), s3.data()};
  const int shareLengths[] = {1216, 32, 65};
  Bytes body(2000);
  int n = BuildClientHelloBody(random.data(), suites, 3, groups, shares, shareLengths, 3, schemes, 7,
                               body.data(), 2000, "example.org", 11, extras.data(), int(extras.size()));
  ASSERT_GT(n, 0);
  body.resize(size_t(n));
  Bytes hello13(4);
  WriteHandshakeHeader(1, n, hello13.data());
  // The right-hand side is built before the assignment, so the 4 header bytes can serve as input
  // to the message that replaces them.
  hello13 = Cat({hello13, body});
  Bytes hello12a(200), hello12b(200);
  hello12a.resize(size_t(BuildTls12ClientHello(random.data(), nullptr, 0, hello12a.data(), 200)));
  hello12b.resize(size_t(BuildTls12ClientHello(random.data(), "www.example.nl", 14, hello12b.data(), 200)));
  EXPECT_EQ(hello12a.size(), 93u);
  // 23 bytes more than without a name: 4 of extension header, 2 of list length, 1 of name type, 2
  // of name length and 14 of name.
  EXPECT_EQ(hello12b.size(), 116u);

  ztest::TempDir dir("tls_tshark");
  struct Msg {
    Bytes hello;
    std::vector<std::string> expect;
  } msgs[] = {
      {hello13, {"Extension: key_share", "Extension: pre_shared_key", "Extension: status_request",
                 "ALPN Next Protocol: http/1.1", "Server Name: example.org", "Supported Version: TLS 1.3",
                 "Key Share Entry: Group: secp256r1, Key Exchange length: 65", "Identity Length: 100"}},
      {hello12a, {"Cipher Suite: TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384", "Extension: ec_point_formats"}},
      {hello12b, {"Server Name: www.example.nl", "Signature Algorithm: rsa_pss_rsae_sha512"}},
  };
  for (const Msg& msg : msgs) {
    // Wraps the message in a TLS record header: content type 22 for handshake, version 0x0301 and
    // a 16-bit length. Without it tshark would not recognise the bytes as TLS.
    Bytes record = Cat({{22, 3, 1}, U16(uint32_t(msg.hello.size())), msg.hello});
    std::string dump;
    // Writes the hex dump form that text2pcap reads: a hexadecimal offset, then up to 16 bytes.
    // Offset 000000 starts a packet, so each dump becomes a single one.
    for (size_t i = 0; i < record.size(); i += 16) {
      char line[24];
      std::snprintf(line, sizeof line, "%06zx", i);
      dump += line;
      for (size_t j = i; j < record.size() && j < i + 16; j++) dump += " " + Hex(&record[j], 1);
      dump += "\n";
    }
    ASSERT_TRUE(ztest::WriteFile(dir.File("hello.txt"), dump));
    std::string out;
    // The -T option adds made-up TCP headers, and port 443 leads tshark to its TLS dissector. Both
    // files are overwritten for each message.
    ASSERT_EQ(ztest::RunCommand("text2pcap -q -T 40000,443 " + dir.File("hello.txt") + " " +
                                    dir.File("hello.pcap") + " && tshark -r " + dir.File("hello.pcap") +
                                    " -V -o tcp.analyze_sequence_numbers:FALSE 2>&1",
                                &out),
              0);
    // tshark can exit with 0 even when it finds a broken packet, so the decoded text has to be
    // searched as well.
    EXPECT_EQ(out.find("Malformed"), std::string::npos) << out;
    EXPECT_EQ(out.find("Expert Info (Error"), std::string::npos) << out;
    // The expected strings are tshark's own labels, so they depend on its wording as well as on
    // the messages.
    for (const std::string& e : msg.expect) EXPECT_NE(out.find(e), std::string::npos) << e << "\n" << out;
  }
}
