/*
 * Builds X.509 test certificates byte by byte and supplies keys, PEM conversion and ready-made PKI
 * folders. Everything in DER rests on Tlv: small helpers nest its output into names, extensions
 * and keys, Tbs assembles these from a template, and SignP256 wraps the result with a signature.
 * The helpers check little of what they are given, so a test can also build malformed
 * certificates. The PKI folders come from shell scripts instead and are kept in the build tree for
 * later test processes.
 */
#include "X509TestUtil.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <random>
#include <sstream>

#include "ZClasses/Crypto/PublicKey/ZEcdsaDer.h"
#include "ZClasses/Crypto/PublicKey/ZNistCurves.h"
#include "ZClasses/Crypto/ZSha256.h"
#include "support/ZTestSupport.h"

namespace xtest {

std::string Hex(const Bytes& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t x : b) {
    s += d[x >> 4];
    s += d[x & 15];
  }
  return s;
}

// A character that is not a hex digit counts as 0, and an odd last digit is ignored: "abc" gives
// the single byte AB.
Bytes Unhex(const std::string& h) {
  auto v = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 0;
  };
  Bytes b;
  for (size_t i = 0; i + 1 < h.size(); i += 2) b.push_back(uint8_t(v(h[i]) << 4 | v(h[i + 1])));
  return b;
}

Bytes B(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Writes the length in the shortest form, as DER demands. Up to 127 it is one byte; beyond that,
// 0x81 to 0x83 says how many length bytes follow. Content of 300 bytes gets 82 01 2C, as 300 is
// 0x012C.
Bytes Tlv(uint8_t tag, const Bytes& c) {
  Bytes out{tag};
  const size_t n = c.size();
  if (n < 0x80) {
    out.push_back(uint8_t(n));
  } else if (n < 0x100) {
    out.insert(out.end(), {0x81, uint8_t(n)});
  } else if (n < 0x10000) {
    out.insert(out.end(), {0x82, uint8_t(n >> 8), uint8_t(n)});
  } else {
    out.insert(out.end(), {0x83, uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)});
  }
  out.insert(out.end(), c.begin(), c.end());
  return out;
}

Bytes Cat(const std::vector<Bytes>& items) {
  Bytes out;
  for (const auto& i : items) out.insert(out.end(), i.begin(), i.end());
  return out;
}

Bytes Seq(const std::vector<Bytes>& items) { return Tlv(0x30, Cat(items)); }
Bytes Oid(const Bytes& contents) { return Tlv(0x06, contents); }

// An empty cn gives a name with no parts (30 00), which is how a test gets an empty subject or
// issuer. Otherwise the name has a single common name, stored as a UTF8String.
Bytes Name(const std::string& cn) {
  if (cn.empty()) return Seq({});
  return Seq({Tlv(0x31, Seq({Oid({0x55, 0x04, 0x03}), Tlv(0x0C, B(cn))}))});
}

Bytes Ext(const Bytes& oid, bool critical, const Bytes& value) {
  std::vector<Bytes> parts{Oid(oid)};
  // FALSE is the default for this field, and DER leaves defaults out, so the flag is written only
  // when it is true. The same goes for the CA flag in BasicConstraints.
  if (critical) parts.push_back({0x01, 0x01, 0xFF});
  parts.push_back(Tlv(0x04, value));
  return Seq(parts);
}

// A negative pathLen leaves the limit out. The value is a single INTEGER byte, so keep it at 127
// or below: with the top bit set it would read as a negative number.
Bytes BasicConstraints(bool ca, int pathLen) {
  std::vector<Bytes> parts;
  if (ca) parts.push_back({0x01, 0x01, 0xFF});
  if (pathLen >= 0) parts.push_back({0x02, 0x01, uint8_t(pathLen)});
  return Seq(parts);
}

// The caller supplies the whole BIT STRING content, starting with the count of unused bits; only
// tag and length are added here.
Bytes KeyUsageValue(const Bytes& bits) { return Tlv(0x03, bits); }

// Each purpose is the last number of an OID under 1.3.6.1.5.5.7.3, so 1 stands for server
// authentication. The extra OID is 2.5.29.37.0, anyExtendedKeyUsage.
Bytes ExtKeyUsageValue(const std::vector<uint8_t>& purposes, bool any) {
  std::vector<Bytes> oids;
  for (uint8_t p : purposes) oids.push_back(Oid({0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x03, p}));
  if (any) oids.push_back(Oid({0x55, 0x1D, 0x25, 0x00}));
  return Seq(oids);
}

Bytes SanValue(const std::vector<Bytes>& names) { return Seq(names); }
Bytes Dns(const std::string& name) { return Tlv(0x82, B(name)); }
// Octets go in as given, so the caller chooses between 4 for IPv4, 16 for IPv6 or a wrong length
// on purpose.
Bytes Ip(const Bytes& octets) { return Tlv(0x87, octets); }

// The same seed gives the same key pair on each call, so tests can rebuild a key instead of
// passing it around.
TestKey P256Key(uint8_t seed) {
  TestKey k;
  k.d = Bytes(32, seed);
  k.d[0] = 0x11;  // well below the group order
  k.point.resize(64);
  zulvar::P256PublicKey(k.d.data(), k.point.data());
  return k;
}

Bytes P256Spki(const TestKey& key) {
  // The leading 0x00 says the BIT STRING has no unused bits, and 0x04 marks an uncompressed point,
  // whose X and Y follow as 64 bytes.
  Bytes bits{0x00, 0x04};
  bits.insert(bits.end(), key.point.begin(), key.point.end());
  return Seq({Seq({Oid({0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01}),
                   Oid({0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07})}),
              Tlv(0x03, bits)});
}

// GeneralizedTime for 15 characters or a fraction, else UTCTime.
static Bytes Time(const std::string& t) {
  // YYYYMMDDHHMMSSZ has 15 characters, while the UTCTime form with a two-digit year has 13. The
  // text itself is not checked.
  return Tlv(t.size() == 15 || t.find('.') != std::string::npos ? 0x18 : 0x17, B(t));
}

// Goes into the certificate twice, inside the signed part and beside the signature, and the two
// must agree.
static Bytes EcdsaSha256Alg() { return Seq({Oid({0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x04, 0x03, 0x02})}); }

Bytes Tbs(const CertTemplate& s) {
  std::vector<Bytes> parts;
  if (s.withVersion) parts.push_back(Tlv(0xA0, {0x02, 0x01, 0x02}));
  // The serial number is 5 in each certificate, so two from the same issuer cannot be told apart
  // by it.
  parts.push_back({0x02, 0x01, 0x05});
  parts.push_back(EcdsaSha256Alg());
  parts.push_back(s.issuer);
  parts.push_back(Seq({Time(s.notBefore), Time(s.notAfter)}));
  parts.push_back(s.subject);
  // Without a key in the template the certificate gets the one from seed 0x42.
  parts.push_back(s.spki.empty() ? P256Spki(P256Key(0x42)) : s.spki);
  // Setting extensionsElement with no extensions writes the element around an empty list (A3 02 30
  // 00), a form that a plain empty template leaves out.
  if (!s.extensions.empty() || s.extensionsElement) parts.push_back(Tlv(0xA3, Seq(s.extensions)));
  return Seq(parts);
}

Bytes SignP256(const Bytes& tbs, const TestKey& issuer) {
  uint8_t hash[32], rs[64], der[80];
  zulvar::Sha256(tbs.data(), int(tbs.size()), hash);
  zulvar::P256Sign(issuer.d.data(), hash, rs);
  // The DER form varies in length because its INTEGERs drop leading zeros and gain one when the
  // top bit is set. It is at most 72 bytes for P-256, so der has room.
  const int n = zulvar::EcdsaSigToDer256(rs, der);
  Bytes bits{0x00};
  bits.insert(bits.end(), der, der + n);
  return Seq({tbs, EcdsaSha256Alg(), Tlv(0x03, bits)});
}

// The key only signs. The issuer name comes from the template, so the caller must set it to match
// the signer, or not, if a mismatch is the point.
Bytes MakeCert(const CertTemplate& tmpl, const TestKey& issuer) { return SignP256(Tbs(tmpl), issuer); }

int Sh(const std::string& cmd, std::string* out) { return ztest::RunCommand(cmd, out); }

// The test's own reading of PEM files (plain base64 between the armour
// lines), independent of the PEM code under test.
std::vector<Bytes> PemFileCerts(const std::string& path) {
  const std::string text = ztest::ReadFile(path);
  const std::string begin = "-----BEGIN CERTIFICATE-----", end = "-----END CERTIFICATE-----";
  std::vector<Bytes> certs;
  for (size_t at = 0; (at = text.find(begin, at)) != std::string::npos;) {
    const size_t stop = text.find(end, at);
    if (stop == std::string::npos) break;
    Bytes der;
    // Each character adds six bits, and a byte is taken off the top once eight are waiting. Older
    // bits shift out of acc unused.
    uint32_t acc = 0;
    int bits = 0;
    for (size_t i = at + begin.size(); i < stop; ++i) {
      const char c = text[i];
      int v = -1;
      if (c >= 'A' && c <= 'Z') v = c - 'A';
      else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
      else if (c >= '0' && c <= '9') v = c - '0' + 52;
      else if (c == '+') v = 62;
      else if (c == '/') v = 63;
      // Skips line ends and '=' alike. With padding, the two or four bits left over never fill a
      // byte and are dropped.
      if (v < 0) continue;
      acc = (acc << 6) | uint32_t(v);
      bits += 6;
      if (bits >= 8) {
        bits -= 8;
        der.push_back(uint8_t(acc >> bits));
      }
    }
    certs.push_back(der);
    at = stop + end.size();
  }
  return certs;
}

Bytes PemFileToDer(const std::string& path) {
  auto c = PemFileCerts(path);
  return c.empty() ? Bytes() : c[0];
}

std::string VectorsDir() {
  const std::string dir = ztest::VectorsRoot();
  if (!std::filesystem::exists(dir)) ADD_FAILURE() << "the test vectors are missing: no folder " << dir;
  return dir;
}

namespace {

// A PKI made by a script of this folder, once per build tree: under ctest
// every test is its own process, and a PKI takes seconds. A stamp of the
// script's text renews it when the script changes, and the number of the
// three-day period it was made in renews it before its dated parts (OCSP
// responses valid for seven days, checked against the clock) run out in a
// build tree kept longer; a finished folder is moved into place in one step,
// so tests running side by side never see half of one. done names the file
// the script writes last.
std::string MakePki(const std::string& scriptName, const std::string& prefix, const std::string& done,
                    const std::string& env) {
  if (!ztest::HaveProgram("openssl")) return std::string();
  const std::string script = ztest::TestScript("X509/" + scriptName);
  const std::string stamp = std::to_string(std::hash<std::string>()(ztest::ReadFile(script))) + "_" +
                            std::to_string(time(nullptr) / (3 * 86400));
  const std::string target = ztest::BinaryDir() + "/" + prefix + stamp;
  if (ztest::FileExists(target + "/pki/" + done)) return target + "/pki";
  // Beside the target, so the final move stays on one file system.
  const std::string work = target + ".part" + std::to_string(std::random_device()());
  std::filesystem::create_directories(work);
  std::string out;
  const int rc = Sh(env + " bash " + ztest::ShellQuote(script) + " " + ztest::ShellQuote(work + "/pki") + " 2>&1",
                    &out);
  if (rc != 0) {
    fprintf(stderr, "%s failed: %s\n", scriptName.c_str(), out.c_str());
    ztest::RemoveTree(work);
    return std::string();
  }
  std::error_code ec;
  // Fails if another process has already put a filled folder at the target. Its result is then
  // used, provided the last file is there.
  std::filesystem::rename(work, target, ec);
  if (ec) {
    ztest::RemoveTree(work);  // another process got there first
    if (!ztest::FileExists(target + "/pki/" + done)) return std::string();
  }
  return target + "/pki";
}

}  // namespace

const std::string& TestPki() {
  // Made on the first call and kept for the life of the process, an empty result included. Callers
  // must take an empty string as having no PKI, as when openssl is not installed.
  static const std::string dir = MakePki("mkpki.sh", "x509_test_pki_", "ocsp-good-nonextupdate.der", "OCSP_PORT=24439");
  return dir;
}

const std::string& PathPolicyPki() {
  static const std::string dir = MakePki("mkpathpki.sh", "x509_path_pki_", "dns-ip.pem", "");
  return dir;
}

// Gives 14 digits in UTC without the closing Z; buf holds these and the terminator.
std::string NowText() {
  const time_t t = time(nullptr);
  struct tm g;
  gmtime_r(&t, &g);
  char buf[16];
  strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &g);
  return buf;
}

// Three bytes become four characters, and missing bytes at the end count as zero and show as '='.
// The single byte 4D gives "TQ==". The lineWidth must be positive, or the line loop would not
// advance.
std::string ToPem(const Bytes& der, const std::string& label, int lineWidth, const std::string& eol) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string b64;
  for (size_t i = 0; i < der.size(); i += 3) {
    const uint32_t v = uint32_t(der[i]) << 16 | (i + 1 < der.size() ? uint32_t(der[i + 1]) << 8 : 0) |
                       (i + 2 < der.size() ? der[i + 2] : 0);
    b64 += a[v >> 18];
    b64 += a[(v >> 12) & 63];
    b64 += i + 1 < der.size() ? a[(v >> 6) & 63] : '=';
    b64 += i + 2 < der.size() ? a[v & 63] : '=';
  }
  std::string out = "-----BEGIN " + label + "-----" + eol;
  for (size_t i = 0; i < b64.size(); i += size_t(lineWidth)) out += b64.substr(i, size_t(lineWidth)) + eol;
  return out + "-----END " + label + "-----" + eol;
}

std::string ReadFileOrEmpty(const std::string& path) { return ztest::ReadFile(path); }

}  // namespace xtest
