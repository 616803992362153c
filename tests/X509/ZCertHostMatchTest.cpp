// Server-name matching: the subjectAltName entries against DNS names,
// wildcard patterns and address literals.
#include "ZClasses/X509/ZCertHostMatch.h"

#include <gtest/gtest.h>

#include <string>

#include "X509TestUtil.h"

using namespace zulvar;
using namespace xtest;

namespace {

// Builds certificates around chosen subjectAltName entries and asks whether a host text is covered
// by them. A table row supplies encoded names, CertWithNames signs them into a certificate, and
// Match hands its bytes and the host to CertMatchesHost, so a row runs the whole way from DER to
// answer. A separate test fixes how many entries are looked at. The IPv4 and IPv6 text parsers,
// which decide whether a host counts as an address or a name, are then called directly.
const Bytes kSan{0x55, 0x1D, 0x11};

Bytes CertWithNames(const std::vector<Bytes>& names) {
  CertTemplate s;
  s.extensions = {Ext(kSan, false, SanValue(names))};
  return MakeCert(s, P256Key(1));
}

bool Match(const Bytes& cert, const std::string& host) {
  // The host goes in with an explicit length, so its end comes from size() and not from a
  // terminating zero.
  return CertMatchesHost(cert.data(), int32_t(cert.size()), reinterpret_cast<const uint8_t*>(host.data()),
                         int32_t(host.size()));
}

}  // namespace

TEST(CertHostMatch, NameAndAddressTable) {
  // This is 2001:db8::1 in network byte order. The bracketed, bare and uncompressed spellings
  // below must all come down to these same 16 bytes.
  const Bytes v6{0x20, 0x01, 0x0D, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01};
  const struct {
    const char* entry;  // description
    // These are complete GeneralName elements with their tags, so a row can mix kinds, use a wrong
    // address length or decide which entry is met first.
    std::vector<Bytes> names;
    std::string host;
    bool ok;
  } cases[] = {
      {"case folded", {Dns("node.zone.TEST")}, "NODE.Zone.test", true},
      {"trailing dot", {Dns("node.zone.test.")}, "node.zone.test", false},
      {"shorter name", {Dns("node.zone.test")}, "nod.zone.test", false},
      {"wildcard", {Dns("*.zone.test")}, "node.zone.test", true},
      {"wildcard folded", {Dns("*.zone.test")}, "NODE.Zone.Test", true},
      {"wildcard needs a label", {Dns("*.zone.test")}, "zone.test", false},
      {"wildcard is one label", {Dns("*.zone.test")}, "a.node.zone.test", false},
      {"wildcard never empty", {Dns("*.zone.test")}, ".zone.test", false},
      {"*.test", {Dns("*.test")}, "zone.test", false},
      {"*", {Dns("*")}, "zone", false},
      {"*.a", {Dns("*.a")}, "b.a", false},
      {"partial label", {Dns("n*.zone.test")}, "node.zone.test", false},
      {"two wildcards", {Dns("*.*.zone.test")}, "a.b.zone.test", false},
      {"empty label", {Dns("*..zone.test")}, "a..zone.test", false},
      {"pattern with trailing dot", {Dns("*.zone.test.")}, "a.zone.test.", false},
      {"host with a star", {Dns("*.zone.test")}, "*.zone.test", false},
      {"IPv4 address entry", {Ip({10, 0, 0, 1})}, "10.0.0.1", true},
      {"IPv4 against a wildcard", {Dns("*.0.0.1")}, "10.0.0.1", false},
      // An address matches iPAddress entries only: a dNSName holding its text
      // is not an address (openssl -verify_ip and gnutls refuse it too).
      {"IPv4 as exact dNSName text", {Dns("10.0.0.1")}, "10.0.0.1", false},
      {"IPv6 as exact dNSName text", {Dns("::1")}, "::1", false},
      {"IPv6 bracketed", {Ip(v6)}, "[2001:db8::1]", true},
      {"IPv6 bare", {Ip(v6)}, "2001:db8::1", true},
      {"IPv6 uncompressed", {Ip(v6)}, "2001:0db8:0:0:0:0:0:1", true},
      {"IPv6 against IPv4 entry", {Ip({10, 0, 0, 1})}, "::10.0.0.1", false},
      {"a 5-byte address entry first fails an address", {Ip({1, 2, 3, 4, 5}), Ip({10, 0, 0, 1})}, "10.0.0.1", false},
      {"a 5-byte address entry is ignored for a name", {Ip({1, 2, 3, 4, 5}), Dns("a.test")}, "a.test", true},
      {"leading zero is not an address (octal to the resolver)", {Ip({10, 1, 1, 1})}, "010.1.1.1", false},
      {"1.2.3 is a name", {Dns("1.2.3")}, "1.2.3", true},
      {"1.2.3.4.5 is a name", {Ip({1, 2, 3, 4})}, "1.2.3.4.5", false},
      {"256.1.1.1 is a name", {Dns("256.1.1.1")}, "256.1.1.1", true},
      {"zone suffix is a name", {Dns("fe80::1%eth0")}, "fe80::1%eth0", true},
      {"zone suffix never an address", {Ip({0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1})}, "fe80::1%eth0", false},
      {"second entry matches", {Ip({1, 1, 1, 1}), Dns("x.test"), Dns("y.test")}, "y.test", true},
      {"other kinds skipped", {Tlv(0x81, B("a@b.test")), Dns("b.test")}, "b.test", true},
  };
  // EXPECT lets the remaining rows run after a failure. The label and host are printed because
  // every row shares this one assertion.
  for (const auto& c : cases) EXPECT_EQ(Match(CertWithNames(c.names), c.host), c.ok) << c.entry << " / " << c.host;

  CertTemplate noSan;
  // The common name equals the host asked for, so any fallback to the subject would turn the
  // answer to true.
  noSan.subject = Name("localhost");
  const Bytes cnOnly = MakeCert(noSan, P256Key(1));
  EXPECT_FALSE(Match(cnOnly, "localhost")) << "the common name is never consulted";
}

TEST(CertHostMatch, EntryLimit) {
  std::vector<Bytes> names(kSubjectAltNameEntryLimit, Dns("filler.test"));
  // The fillers take positions 1 to 4096, which makes this entry number 4097 and the address after
  // it number 4098.
  names.push_back(Dns("late.test"));
  names.push_back(Ip({9, 9, 9, 9}));
  const Bytes cert = CertWithNames(names);
  // A list longer than the limit does not spoil the certificate: a name within the first 4096
  // entries still matches.
  EXPECT_TRUE(Match(cert, "filler.test"));
  EXPECT_FALSE(Match(cert, "late.test"));  // past the first 4096 entries
  // Addresses are held to the same limit as names, so an iPAddress entry past it is not found
  // either.
  EXPECT_FALSE(Match(cert, "9.9.9.9"));
}

TEST(CertHostMatch, AddressParsers) {
  const struct {
    const char* text;
    bool ok;
    // Left empty in the refused rows, where the output is not compared.
    Bytes bytes;
  } v4[] = {
      {"10.0.0.1", true, {10, 0, 0, 1}}, {"0.0.0.0", true, {0, 0, 0, 0}}, {"255.255.255.255", true, {255, 255, 255, 255}},
      {"010.1.1.1", false, {}},          {"1.2.3", false, {}},            {"1.2.3.4.5", false, {}},
      {"256.1.1.1", false, {}},          {"1..2.3", false, {}},           {"1.2.3.4.", false, {}},
      {"1.2.3.a", false, {}},            {"1000.1.1.1", false, {}},
  };
  for (const auto& c : v4) {
    uint8_t out[4];
    const std::string t = c.text;
    EXPECT_EQ(ParseIPv4Octets(reinterpret_cast<const uint8_t*>(t.data()), int32_t(t.size()), out), c.ok) << t;
    // The output is read only after success, because the array starts uninitialised and a refused
    // text promises nothing about it.
    if (c.ok) {
      EXPECT_EQ(Bytes(out, out + 4), c.bytes) << t;
    }
  }
  const struct {
    const char* text;
    bool ok;
    const char* hex;
  } v6[] = {
      {"::", true, "00000000000000000000000000000000"},
      {"::1", true, "00000000000000000000000000000001"},
      {"1::", true, "00010000000000000000000000000000"},
      {"2001:db8::1", true, "20010db8000000000000000000000001"},
      {"1:2:3:4:5:6:7:8", true, "00010002000300040005000600070008"},
      {"1:2:3:4::5:6:7:8", true, "00010002000300040005000600070008"},
      {"::ffff:1.2.3.4", true, "00000000000000000000ffff01020304"},
      {"ABCD::EF01", true, "abcd000000000000000000000000ef01"},
      {":1::", false, ""},
      {"1:2", false, ""},
      {"1::2::3", false, ""},
      {"1:", false, ""},
      {"12345::", false, ""},
      {"1:2:3:4:5:6:7:8:9", false, ""},
      {"fe80::1%eth0", false, ""},
      {"::1.2.3.4:5", false, ""},
      {":::", false, ""},
      {"g::", false, ""},
  };
  for (const auto& c : v6) {
    uint8_t out[16];
    const std::string t = c.text;
    // A refused text makes the host an ordinary name in the table above, as with fe80::1%eth0, so
    // these answers also settle which kind of entry can match.
    EXPECT_EQ(ParseIPv6Octets(reinterpret_cast<const uint8_t*>(t.data()), int32_t(t.size()), out), c.ok) << t;
    if (c.ok) {
      EXPECT_EQ(Hex(Bytes(out, out + 16)), c.hex) << t;
    }
  }
}
