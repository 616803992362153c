// Helpers of the certificate tests: hex, a small DER builder for
// hand-made certificates (signed with the project's own P-256 code), PEM
// files made by openssl, and the locations of the published vectors.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace xtest {

using Bytes = std::vector<uint8_t>;

std::string Hex(const Bytes& b);
Bytes Unhex(const std::string& h);
Bytes B(const std::string& text);  // the bytes of a text

// DER building blocks.
Bytes Tlv(uint8_t tag, const Bytes& contents);
Bytes Seq(const std::vector<Bytes>& items);
Bytes Cat(const std::vector<Bytes>& items);
Bytes Oid(const Bytes& contents) ;
Bytes Name(const std::string& commonName);  // one CN attribute; "" gives 30 00
Bytes Ext(const Bytes& oidContents, bool critical, const Bytes& value);
Bytes BasicConstraints(bool ca, int pathLen = -1);  // extension value
Bytes KeyUsageValue(const Bytes& bitString);          // 03 .. contents
Bytes ExtKeyUsageValue(const std::vector<uint8_t>& purposes, bool any = false);
Bytes SanValue(const std::vector<Bytes>& generalNames);
Bytes Dns(const std::string& name);
Bytes Ip(const Bytes& octets);

// A P-256 key from a small seed: the scalar is 32 bytes of seed.
struct TestKey {
  Bytes d;     // 32
  Bytes point; // 64, X || Y
};
TestKey P256Key(uint8_t seed);
Bytes P256Spki(const TestKey& key);

struct CertTemplate {
  Bytes issuer = Name("Test CA");
  Bytes subject = Name("leaf");
  std::string notBefore = "200101000000Z";  // UTCTime unless 15 characters
  std::string notAfter = "20491231235959Z";
  Bytes spki;
  std::vector<Bytes> extensions;  // each a whole Extension element
  bool withVersion = true;
  bool extensionsElement = true;  // emit [3] even when the list is empty
};

// The TBSCertificate of a tmpl.
Bytes Tbs(const CertTemplate& tmpl);
// The certificate signed with ecdsa-with-SHA256 by the key.
Bytes SignP256(const Bytes& tbs, const TestKey& issuer);
Bytes MakeCert(const CertTemplate& tmpl, const TestKey& issuer);

// Runs a shell command; its output to *out.
int Sh(const std::string& cmd, std::string* out = nullptr);
// DER of the first certificate of a PEM file (through openssl), or empty.
Bytes PemFileToDer(const std::string& path);
// Every certificate of a PEM file, through openssl, as DER.
std::vector<Bytes> PemFileCerts(const std::string& path);

// The published vectors' folder (x509-limbo, wycheproof).
std::string VectorsDir();

// The test PKI made once per process in a temporary folder by mkpki.sh
// (openssl); empty when openssl is missing or the script failed.
const std::string& TestPki();
// The path-policy PKI of mkpathpki.sh (name constraints, anchors with limits,
// RSA sizes, leaf purposes), made the same way.
const std::string& PathPolicyPki();

// Current UTC time as 14 digits.
std::string NowText();

// PEM armour of DER bytes with the given line width and line end.
std::string ToPem(const Bytes& der, const std::string& label, int lineWidth = 64, const std::string& eol = "\n");

// A whole file as text; empty when it cannot be read.
std::string ReadFileOrEmpty(const std::string& path);

}  // namespace xtest
