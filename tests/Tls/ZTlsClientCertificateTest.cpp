// Client certificates: the chain splitter and ordering table, the scheme
// choice, and signatures checked by python3-cryptography.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "TlsPeer.h"
#include "ZClasses/Tls/ZTlsBuffer.h"
#include "ZClasses/Tls/ZTlsClient.h"
#include "ZClasses/Tls/ZTlsClientCertificate.h"
#include "support/ZTestSupport.h"

using namespace zulvar;
using tlstest::PkiFile;
using tlstest::ServerProcess;
using tlstest::LoadClientKey;
using tlstest::DerOfPem;
using tlstest::HexOf;

namespace {

TEST(TlsClientCertificate, SplitAndOrderTable) {
  ASSERT_FALSE(tlstest::Pki().empty());
  std::string root = DerOfPem(PkiFile("root.pem")), in = DerOfPem(PkiFile("int.pem")),
              leaf = DerOfPem(PkiFile("leaf-p256.pem"));
  ZTlsClientKey leafKey;
  ASSERT_TRUE(LoadClientKey(PkiFile("leaf-p256.key"), &leafKey));
  ZTlsClientKey otherKey;
  ASSERT_TRUE(LoadClientKey(PkiFile("client-p384.key"), &otherKey));
  // Writes out on success alone, so a refused row leaves got as the last accepted row set it.
  auto order = [](const std::string& chain, const ZTlsClientKey& key, std::string* out) {
    ZTlsBuffer b;
    bool ok = OrderClientCertificateChain(reinterpret_cast<const uint8_t*>(chain.data()),
                                          int(chain.size()), key, &b);
    if (ok) *out = std::string(reinterpret_cast<char*>(b.data), b.fill);
    return ok;
  };
  std::string got;
  EXPECT_TRUE(order(in + root + leaf, leafKey, &got));
  EXPECT_TRUE(got == leaf + in + root);
  // No key matches: the certificate that issues no other leads.
  EXPECT_TRUE(order(root + in + leaf, otherKey, &got));
  EXPECT_TRUE(got == leaf + in + root);
  EXPECT_TRUE(order(in, otherKey, &got));
  EXPECT_TRUE(got == in);
  std::string seventeen;
  for (int i = 0; i < 17; i++) seventeen += in;
  EXPECT_FALSE(order(seventeen, leafKey, &got));
  // The explicit length 1 matters: built from "\x00" alone the string would be empty, and no stray
  // byte would follow the last certificate.
  EXPECT_FALSE(order(in + root + leaf + std::string("\x00", 1), leafKey, &got));
  // The 0x84 length form, accepted by the certificate accessors, is refused.
  std::string longForm = std::string("\x30\x84", 2);
  // Content length without the old header. A 500-byte leaf gives 496, 0x000001F0, written as 00 00
  // 01 F0 behind 30 84: six header bytes where the leaf had four.
  uint32_t inner = uint32_t(leaf.size() - 4);
  longForm += char(inner >> 24);
  longForm += char(inner >> 16);
  longForm += char(inner >> 8);
  longForm += char(inner);
  longForm += leaf.substr(4);  // leaf has the 0x82 form: 4 header bytes
  // 0x82 says two length bytes follow, which is what makes the cut at 4 right; with another form
  // longForm would be malformed and refused for the wrong reason.
  ASSERT_EQ(uint8_t(leaf[1]), 0x82);
  const uint8_t* certs[16];
  int lengths[16];
  EXPECT_EQ(SplitDerCertificates(reinterpret_cast<const uint8_t*>(longForm.data()),
                                 int(longForm.size()), certs, lengths, 16),
            -1);
  std::string three = in + root + leaf;
  EXPECT_EQ(SplitDerCertificates(reinterpret_cast<const uint8_t*>(three.data()), int(three.size()),
                                 certs, lengths, 16),
            3);
  // Room for two of three gives -1, not 2, so a shortened chain can't pass for the whole one.
  EXPECT_EQ(SplitDerCertificates(reinterpret_cast<const uint8_t*>(three.data()), int(three.size()),
                                 certs, lengths, 2),
            -1);
}

TEST(TlsClientCertificate, ChooseSchemeWalksTheServersOrder) {
  ZTlsClientKey k;
  k.Init();
  // Big-endian pairs: 0x0403, 0x0804, 0x0503, 0x0807, 0x0806. The count passed below is in
  // schemes, so 5 covers these ten bytes.
  const uint8_t list[] = {0x04, 0x03, 0x08, 0x04, 0x05, 0x03, 0x08, 0x07, 0x08, 0x06};
  // Type 1 passes over 0x0403 and takes 0x0804, which comes before 0x0806. Type 3 with count 2
  // gets 0 because 0x0503 stands third, past the count.
  struct {
    int type;
    int count;
    uint16_t want;
  } rows[] = {{1, 5, 0x0804}, {2, 5, 0x0403}, {3, 5, 0x0503}, {4, 5, 0x0807},
              {3, 2, 0},      {0, 5, 0},      {1, 1, 0}};
  for (auto& r : rows) {
    k.keyType = r.type;
    EXPECT_EQ(k.ChooseScheme(list, r.count), r.want) << r.type;
  }
}

// Every key type and scheme: the signature verifies in python3-cryptography.
TEST(TlsClientCertificate, SignaturesVerifyInPythonCryptography) {
  ASSERT_FALSE(tlstest::Pki().empty());
  struct {
    const char* key;
    uint16_t scheme;
    // Python expression run on key k, signature s and message m; verify raises on a mismatch, so
    // the script exits non-zero. The PSS salt is as long as the digest: 32, 48 or 64 bytes.
    const char* check;
  } rows[] = {
      {"client-rsa2048", 0x0804, "k.verify(s, m, padding.PSS(padding.MGF1(hashes.SHA256()), 32), hashes.SHA256())"},
      {"client-rsa2048", 0x0805, "k.verify(s, m, padding.PSS(padding.MGF1(hashes.SHA384()), 48), hashes.SHA384())"},
      {"client-rsa2048", 0x0806, "k.verify(s, m, padding.PSS(padding.MGF1(hashes.SHA512()), 64), hashes.SHA512())"},
      {"client-p256", 0x0403, "k.verify(s, m, ec.ECDSA(hashes.SHA256()))"},
      {"client-p384", 0x0503, "k.verify(s, m, ec.ECDSA(hashes.SHA384()))"},
      {"client-ed25519", 0x0807, "k.verify(s, m)"},
  };
  ztest::TempDir dir("csig");
  for (auto& r : rows) {
    SCOPED_TRACE(r.key);
    ZTlsClientKey k;
    ASSERT_TRUE(LoadClientKey(PkiFile(std::string(r.key) + ".key"), &k));
    const uint8_t message[] = "content signed by the client";
    uint8_t sig[512];
    int n = 0;
    ASSERT_TRUE(k.Sign(r.scheme, message, sizeof message - 1, sig, sizeof sig, &n));
    // A scheme that does not fit the key is refused: 0x0503 for the P-256 key, 0x0403 for the
    // others. The good call is repeated because this one was handed the same sig and n.
    EXPECT_FALSE(k.Sign(r.scheme == 0x0403 ? 0x0503 : 0x0403, message, 10, sig, sizeof sig, &n));
    ASSERT_TRUE(k.Sign(r.scheme, message, sizeof message - 1, sig, sizeof sig, &n));
    std::string script = dir.path() + "/v.py";
    FILE* f = fopen(script.c_str(), "w");
    // m must stay byte for byte the message signed above, whose final NUL was left out by sizeof -
    // 1.
    fprintf(f,
            "import sys\n"
            "from cryptography import x509\n"
            "from cryptography.hazmat.primitives import hashes\n"
            "from cryptography.hazmat.primitives.asymmetric import padding, ec\n"
            "k = x509.load_pem_x509_certificate(open(sys.argv[1],'rb').read()).public_key()\n"
            "m = b'content signed by the client'\n"
            "s = bytes.fromhex(sys.argv[2])\n"
            "%s\n",
            r.check);
    fclose(f);
    EXPECT_EQ(tlstest::Sh("/usr/bin/python3 " + script + " " + PkiFile(std::string(r.key) + ".pem") +
                          " " + HexOf(sig, n)),
              0);
  }
  ZTlsClientKey p256;
  ASSERT_TRUE(LoadClientKey(PkiFile("client-p256.key"), &p256));
  // A P-256 signature in DER takes at most 72 bytes: 2 for the sequence header and twice 2 + 33. A
  // capacity of 71 is refused, though a given signature may be shorter.
  uint8_t sig[72];
  int n = 0;
  EXPECT_FALSE(p256.Sign(0x0403, sig, 4, sig, 71, &n));
}

}  // namespace
