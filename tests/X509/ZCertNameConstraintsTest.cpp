// Name constraints over hand-made certificates: the subtree rules per name
// form (label boundaries, wildcards against permitted and excluded trees,
// masks and families, the three rfc822Name shapes), the forms that are not
// evaluated, the refusals of malformed constraints, and the work limit. The
// chain-level use (anchor and intermediates, self-issued certificates) is
// covered by x509-limbo and the path-policy table.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "X509TestUtil.h"
#include "ZClasses/X509/ZCertNameConstraints.h"

using namespace zulvar;
using namespace xtest;

namespace {

// Encodes NameConstraints values by hand and puts them to certificates made on the spot. Permit
// and Exclude turn names into tagged subtree lists, Nc joins the lists, and Cert supplies the
// names to be judged. Check passes both encodings and the criticality straight to
// CertCheckNameConstraints, so most tests need no issuing certificate around the constraints. The
// last test covers the step before that, fetching the extension out of a certificate.
const Bytes kNcOid{0x55, 0x1D, 0x1E};
const Bytes kSanOid{0x55, 0x1D, 0x11};

// 0x81 is context tag 1, rfc822Name. The same encoding serves as a certificate's name and as a
// constraint base; in a base, the text may also be a bare host or a domain with a leading dot.
Bytes Email(const std::string& m) { return Tlv(0x81, B(m)); }
// 0x86 is context tag 6, uniformResourceIdentifier, one of the forms the checker recognises but
// does not evaluate.
Bytes Uri(const std::string& u) { return Tlv(0x86, B(u)); }
// Holds the base alone, with neither minimum nor maximum. The rows that need one of those spell
// the subtree out with Tlv.
Bytes Subtree(const Bytes& name) { return Seq({name}); }
Bytes Permit(const std::vector<Bytes>& names) {
  Bytes all;
  for (const auto& n : names) {
    const Bytes s = Subtree(n);
    all.insert(all.end(), s.begin(), s.end());
  }
  // 0xA0 is the constructed context tag 0 of permittedSubtrees. It takes the place of the SEQUENCE
  // tag, so the subtrees follow one another directly inside it.
  return Tlv(0xA0, all);
}
Bytes Exclude(const std::vector<Bytes>& names) {
  Bytes p = Permit(names);
  // The two lists differ only in their tag, 0xA0 against 0xA1, so changing the first byte leaves
  // the length and contents valid.
  p[0] = 0xA1;
  return p;
}
// The lists are written in the order given and without any check, which lets a test put them the
// wrong way round or add a stray element.
Bytes Nc(const std::vector<Bytes>& lists) { return Seq(lists); }
Bytes Cidr(std::vector<uint8_t> address, std::vector<uint8_t> mask) {
  address.insert(address.end(), mask.begin(), mask.end());
  return Tlv(0x87, address);
}

// A certificate with the given subject and subjectAltName entries (none:
// no subjectAltName extension).
Bytes Cert(const std::vector<Bytes>& san, const Bytes& subject = Name("Some Server")) {
  CertTemplate t;
  t.subject = subject;
  // The subject's key and the signing key differ, so this is not a self-signed certificate. Check
  // is given no issuer key, so the signature plays no part in its answers.
  t.spki = P256Spki(P256Key(3));
  if (!san.empty()) t.extensions = {Ext(kSanOid, false, SanValue(san))};
  return MakeCert(t, P256Key(4));
}

// A subject holding an emailAddress attribute beside its common name.
Bytes NameWithEmail(const std::string& cn, const std::string& mail) {
  // The contents of OID 1.2.840.113549.1.9.1, emailAddress in a subject name.
  const Bytes emailOid{0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x01};
  const Bytes cnRdn = Name(cn);  // 30 .. 31 .. 30 .. 06 03 55 04 03 ..
  // Drops the outer SEQUENCE tag and its length so that the SET can be wrapped again beside a
  // second one. Two bytes are right only while the length fits in a single byte, so the common
  // name must stay short enough to keep the contents under 128 bytes.
  const Bytes cnSet(cnRdn.begin() + 2, cnRdn.end());
  return Seq({cnSet, Tlv(0x31, Seq({Oid(emailOid), Tlv(0x16, B(mail))}))});
}

ZCertFailure Check(const Bytes& nc, bool critical, const Bytes& cert) {
  return CertCheckNameConstraints(nc.data(), int32_t(nc.size()), critical, cert.data(), int32_t(cert.size()));
}

}  // namespace

TEST(CertNameConstraints, SubtreeTable) {
  const struct {
    const char* name;
    Bytes nc;
    // Criticality matters for forms that are not evaluated: a directoryName subtree fails when
    // critical and is passed over when not. A critical URI subtree fails only if the certificate
    // holds a URI name.
    bool critical;
    // A wildcard is judged by the names it could stand for, one label deep. *.example.com may be
    // bar.example.com, so excluding that base refuses it, while a.bar.example.com lies two labels
    // down and is out of reach. Under a permitted foo.example.com it fails, since it also covers
    // names outside that base.
    Bytes cert;
    ZCertFailure want;
  } cases[] = {
      {"dNSName below the base", Nc({Permit({Dns("example.com")})}), true, Cert({Dns("www.example.com")}), kCertOk},
      {"dNSName equal to the base", Nc({Permit({Dns("example.com")})}), true, Cert({Dns("example.com")}), kCertOk},
      {"case folded", Nc({Permit({Dns("example.com")})}), true, Cert({Dns("WWW.Example.COM")}), kCertOk},
      {"no label boundary", Nc({Permit({Dns("example.com")})}), true, Cert({Dns("wwwexample.com")}),
       kCertFailNameNotPermitted},
      {"empty leftmost label", Nc({Permit({Dns("example.com")})}), true, Cert({Dns(".example.com")}),
       kCertFailNameNotPermitted},
      {"second name outside", Nc({Permit({Dns("example.com")})}), true,
       Cert({Dns("a.example.com"), Dns("localhost")}), kCertFailNameNotPermitted},
      {"one of two permitted bases", Nc({Permit({Dns("a.test"), Dns("b.test")})}), true, Cert({Dns("x.b.test")}),
       kCertOk},
      {"empty base holds every name", Nc({Permit({Dns("")})}), true, Cert({Dns("anything.test")}), kCertOk},
      {"wildcard inside the base", Nc({Permit({Dns("example.com")})}), true, Cert({Dns("*.example.com")}), kCertOk},
      {"wildcard wider than the base", Nc({Permit({Dns("foo.example.com")})}), true, Cert({Dns("*.example.com")}),
       kCertFailNameNotPermitted},
      {"wildcard may stand for an excluded name", Nc({Exclude({Dns("bar.example.com")})}), true,
       Cert({Dns("*.example.com")}), kCertFailNameExcluded},
      {"wildcard cannot reach two labels down", Nc({Exclude({Dns("a.bar.example.com")})}), true,
       Cert({Dns("*.example.com")}), kCertOk},
      {"permitted and excluded both match", Nc({Permit({Dns("example.com")}), Exclude({Dns("example.com")})}), true,
       Cert({Dns("example.com")}), kCertFailNameExcluded},
      {"common name is no name here", Nc({Permit({Dns("example.com")})}), true,
       Cert({Dns("www.example.com")}, Name("outside.test")), kCertOk},
      {"address under the mask", Nc({Permit({Cidr({192, 0, 2, 0}, {255, 255, 255, 0})})}), true,
       Cert({Ip({192, 0, 2, 9})}), kCertOk},
      {"address outside the mask", Nc({Permit({Cidr({192, 0, 2, 0}, {255, 255, 255, 0})})}), true,
       Cert({Ip({192, 0, 3, 1})}), kCertFailNameNotPermitted},
      {"IPv6 address against an IPv4 subtree", Nc({Permit({Cidr({192, 0, 2, 0}, {255, 255, 255, 0})})}), true,
       Cert({Ip(Bytes(16, 0))}), kCertFailNameNotPermitted},
      {"excluded IPv6 host", Nc({Exclude({Cidr(Cat({Bytes(15, 0), Bytes{1}}), Bytes(16, 0xFF))})}), true,
       Cert({Ip(Cat({Bytes(15, 0), Bytes{1}}))}), kCertFailNameExcluded},
      {"form not constrained", Nc({Permit({Cidr({192, 0, 2, 0}, {255, 255, 255, 0})})}), true,
       Cert({Dns("example.com")}), kCertOk},
      {"malformed address entry", Nc({Permit({Cidr({192, 0, 2, 0}, {255, 255, 255, 0})})}), true,
       Cert({Ip({192, 0, 2, 9, 9})}), kCertFailMalformed},
      {"malformed address entry, addresses unconstrained", Nc({Permit({Dns("example.com")})}), true,
       Cert({Dns("a.example.com"), Ip({192, 0, 2, 9, 9})}), kCertOk},
      {"mailbox host", Nc({Permit({Email("example.com")})}), true, Cert({Email("a@example.com")}), kCertOk},
      {"mailbox host is not a domain", Nc({Permit({Email("example.com")})}), true,
       Cert({Email("a@mail.example.com")}), kCertFailNameNotPermitted},
      {"mailbox domain", Nc({Permit({Email(".example.com")})}), true, Cert({Email("a@mail.example.com")}), kCertOk},
      {"mailbox domain excludes its own host", Nc({Permit({Email(".example.com")})}), true,
       Cert({Email("a@example.com")}), kCertFailNameNotPermitted},
      {"one mailbox, host folded", Nc({Permit({Email("a@example.com")})}), true, Cert({Email("a@EXAMPLE.com")}),
       kCertOk},
      {"one mailbox, local part exact", Nc({Permit({Email("a@example.com")})}), true,
       Cert({Email("A@example.com")}), kCertFailNameNotPermitted},
      {"subject emailAddress", Nc({Permit({Email("example.com")})}), true,
       Cert({Dns("localhost")}, NameWithEmail("x", "b@other.test")), kCertFailNameNotPermitted},
      {"directoryName, critical", Nc({Permit({Tlv(0xA4, Name("x"))})}), true, Cert({Dns("a.test")}),
       kCertFailNameConstraintForm},
      {"directoryName, not critical", Nc({Permit({Tlv(0xA4, Name("x"))})}), false, Cert({Dns("a.test")}), kCertOk},
      {"URI critical, no URI name", Nc({Exclude({Uri(".example.com")})}), true, Cert({Dns("a.test")}), kCertOk},
      {"URI critical, a URI name", Nc({Exclude({Uri(".example.com")})}), true,
       Cert({Dns("a.test"), Uri("https://a.test/")}), kCertFailNameConstraintForm},
  };
  for (const auto& c : cases) {
    // The second call to Check only turns the actual result into text for the failure message.
    EXPECT_EQ(Check(c.nc, c.critical, c.cert), c.want) << c.name << ": " << CertFailureText(Check(c.nc, c.critical, c.cert));
  }
}

TEST(CertNameConstraints, MalformedConstraintsRefuse) {
  const Bytes cert = Cert({Dns("www.example.com")});
  // Each row breaks one rule of the encoding or of the base names. The minimum row writes the
  // value 0 out (80 01 00), so even a minimum equal to the default is refused.
  const struct {
    const char* name;
    Bytes nc;
  } cases[] = {
      {"neither list", Nc({})},
      {"empty permitted list", Nc({Tlv(0xA0, {})})},
      {"lists in the wrong order", Nc({Exclude({Dns("a.test")}), Permit({Dns("b.test")})})},
      {"something after the lists", Nc({Permit({Dns("a.test")}), {0x05, 0x00}})},
      {"a minimum", Nc({Tlv(0xA0, Seq({Dns("a.test"), Tlv(0x80, {0x00})}))})},
      {"a maximum", Nc({Tlv(0xA0, Seq({Dns("a.test"), Tlv(0x81, {0x02})}))})},
      {"wildcard base", Nc({Permit({Dns("*.example.com")})})},
      {"leading dot", Nc({Permit({Dns(".example.com")})})},
      {"doubled dot", Nc({Permit({Dns("example..com")})})},
      {"mask with a gap", Nc({Permit({Cidr({10, 0, 0, 0}, {255, 0, 255, 0})})})},
      {"address without a mask", Nc({Permit({Ip({10, 0, 0, 0})})})},
      {"unknown GeneralName tag", Nc({Permit({Tlv(0x89, {0x01})})})},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(NameConstraintsWellFormed(c.nc.data(), int32_t(c.nc.size()))) << c.name;
    // Critical is false here on purpose: malformed constraints refuse the certificate even when
    // the extension could otherwise be ignored.
    EXPECT_EQ(Check(c.nc, false, cert), kCertFailNameConstraintsMalformed) << c.name;
  }
}

TEST(CertNameConstraints, WorkLimit) {
  // 1024 names against 1100 subtrees that none matches: more than 2^20
  // comparisons, refused rather than walked.
  std::vector<Bytes> names, bases;
  // No name lies under any base: n5.example.test and p5.test share only their last label. The
  // answer therefore depends on the limit and never on a match.
  for (int i = 0; i < 1024; ++i) names.push_back(Dns("n" + std::to_string(i) + ".example.test"));
  for (int i = 0; i < 1100; ++i) bases.push_back(Dns("p" + std::to_string(i) + ".test"));
  // 1024 * 1100 is 1126400, above 2^20 = 1048576. The limit has its own result code, so it cannot
  // be mistaken for an excluded name.
  EXPECT_EQ(Check(Nc({Exclude(bases)}), true, Cert(names)), kCertFailNameConstraintsTooLarge);
  // Now 100 * 1100 = 110000 comparisons, well below the limit. With the same 1100 subtrees
  // accepted, it is the product that counts and not the length of the constraint list.
  names.resize(100);
  EXPECT_EQ(Check(Nc({Exclude(bases)}), true, Cert(names)), kCertOk);
}

TEST(CertNameConstraints, ExtensionReader) {
  CertTemplate t;
  t.spki = P256Spki(P256Key(5));
  const Bytes nc = Nc({Permit({Dns("example.com")})});
  t.extensions = {Ext(kNcOid, true, nc)};
  const Bytes one = MakeCert(t, P256Key(6));
  ZDerElement got;
  bool critical = false;
  ASSERT_EQ(CertGetNameConstraints(one.data(), int32_t(one.size()), &got, &critical), 1);
  EXPECT_TRUE(critical);
  // The element returned spans the whole NameConstraints SEQUENCE with its tag and length, the
  // same form that Check passes on.
  EXPECT_EQ(Bytes(got.start, got.start + got.totalLength), nc);
  t.extensions.push_back(Ext(kNcOid, false, nc));
  const Bytes two = MakeCert(t, P256Key(6));
  // A repeated extension is an error, and the first one is not quietly used. The result has three
  // values, 1 found, 0 absent and -1 refused, so testing it as a boolean would take a refusal for
  // success.
  EXPECT_EQ(CertGetNameConstraints(two.data(), int32_t(two.size()), &got, &critical), -1);
  t.extensions.clear();
  const Bytes none = MakeCert(t, P256Key(6));
  EXPECT_EQ(CertGetNameConstraints(none.data(), int32_t(none.size()), &got, &critical), 0);
}
