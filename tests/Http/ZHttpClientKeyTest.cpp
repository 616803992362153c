// Client certificate files: each key of the test PKI, in PKCS #8 and in the
// traditional forms openssl writes, read field for field as python3-
// cryptography reads it; keys that cannot be used are refused; PEM chains
// come out as the DER openssl gives.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "../Tls/TlsPeer.h"
#include "ZClasses/Http/ZHttpClientKey.h"
#include "ZClasses/Tls/ZTlsClientCertificate.h"
#include "support/ZTestSupport.h"

using namespace zulvar;
using tlstest::PkiFile;

namespace {

bool ReadKeyFile(const std::string& path, ZTlsClientKey* key) {
  std::string text = tlstest::ReadFile(path);
  return ReadClientKeyPem(reinterpret_cast<const uint8_t*>(text.data()), static_cast<int>(text.size()), key);
}

class ClientKeyFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ZTEST_REQUIRE_PROGRAM("openssl");
    ASSERT_FALSE(tlstest::Pki().empty());
  }
};

TEST_F(ClientKeyFileTest, KeysMatchTheOracle) {
  ztest::TempDir dir("keys");
  struct Row {
    const char* key;
    const char* convert;  // openssl command writing the traditional form, or null
  } rows[] = {
      {"client-rsa2048", "openssl rsa -traditional"},
      {"client-p256", "openssl ec"},
      {"client-p384", "openssl ec"},
      {"client-ed25519", nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.key);
    std::string pkcs8 = PkiFile(std::string(row.key) + ".key");
    ZTlsClientKey want, got;
    ASSERT_TRUE(tlstest::LoadClientKey(pkcs8, &want));
    std::string files[2] = {pkcs8, ""};
    if (row.convert) {
      files[1] = dir.path() + "/" + row.key + ".trad";
      ASSERT_EQ(tlstest::Sh(std::string(row.convert) + " -in " + pkcs8 + " -out " + files[1] + " 2>/dev/null"), 0);
      EXPECT_EQ(tlstest::ReadFile(files[1]).find("-----BEGIN PRIVATE KEY"), std::string::npos);
    }
    for (const std::string& file : files) {
      if (file.empty()) continue;
      SCOPED_TRACE(file);
      ASSERT_TRUE(ReadKeyFile(file, &got));
      EXPECT_EQ(got.keyType, want.keyType);
      switch (want.keyType) {
        case kTlsClientKeyRsa:
          ASSERT_EQ(got.modulusLength, want.modulusLength);
          EXPECT_EQ(std::memcmp(got.modulus, want.modulus, size_t(want.modulusLength)), 0);
          EXPECT_EQ(tlstest::HexOf(got.publicExponent, got.publicExponentLength), "010001");
          // The oracle pads d to the modulus length.
          ASSERT_LE(got.privateExponentLength, want.privateExponentLength);
          EXPECT_EQ(std::memcmp(got.privateExponent,
                                want.privateExponent + want.privateExponentLength - got.privateExponentLength,
                                size_t(got.privateExponentLength)),
                    0);
          break;
        case kTlsClientKeyP256:
        case kTlsClientKeyP384: {
          size_t w = want.keyType == kTlsClientKeyP256 ? 32 : 48;
          EXPECT_EQ(std::memcmp(got.ecPrivateKey, want.ecPrivateKey, w), 0);
          EXPECT_EQ(std::memcmp(got.ecPublicKey, want.ecPublicKey, 2 * w), 0);
          break;
        }
        default:
          EXPECT_EQ(std::memcmp(got.ed25519SigningKey, want.ed25519SigningKey, 64), 0);
          EXPECT_EQ(std::memcmp(got.ed25519PublicKey, want.ed25519PublicKey, 32), 0);
      }
    }
  }
}

TEST_F(ClientKeyFileTest, UnusableKeysAreRefused) {
  ztest::TempDir dir("badkeys");
  std::string d = dir.path();
  std::string p256 = PkiFile("client-p256.key");
  struct Row {
    const char* name;
    std::string make;  // shell command writing d/k
  } rows[] = {
      {"encrypted", "openssl pkey -in " + p256 + " -aes128 -passout pass:x -out " + d + "/k"},
      {"P-521", "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-521 -out " + d + "/k"},
      {"X25519", "openssl genpkey -algorithm X25519 -out " + d + "/k"},
      {"certificate", "cp " + PkiFile("client-p256.pem") + " " + d + "/k"},
      {"cut body", "head -c 120 " + p256 + " > " + d + "/k && echo '-----END PRIVATE KEY-----' >> " + d + "/k"},
      {"empty", ": > " + d + "/k"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_EQ(tlstest::Sh(row.make + " 2>/dev/null"), 0);
    ZTlsClientKey key;
    key.Init();
    key.keyType = 9;
    EXPECT_FALSE(ReadKeyFile(d + "/k", &key));
    EXPECT_EQ(key.keyType, kTlsClientKeyNone);
  }
}

TEST_F(ClientKeyFileTest, ChainFromPemAndDer) {
  std::string leaf = tlstest::DerOfPem(PkiFile("leaf-p256.pem"));
  std::string in = tlstest::DerOfPem(PkiFile("int.pem"));
  auto read = [](const std::string& text, std::string* out) {
    ZByteArray chain;
    bool ok = ReadCertificateChain(reinterpret_cast<const uint8_t*>(text.data()), static_cast<int>(text.size()), &chain);
    *out = std::string(reinterpret_cast<const char*>(chain.Data()), static_cast<size_t>(chain.Size()));
    return ok;
  };
  std::string got;
  // The .chain.pem file holds the leaf, then the intermediate.
  EXPECT_TRUE(read(tlstest::ReadFile(PkiFile("leaf-p256.chain.pem")), &got));
  EXPECT_TRUE(got == leaf + in);
  EXPECT_TRUE(read(leaf, &got));
  EXPECT_TRUE(got == leaf);
  EXPECT_FALSE(read("no certificate here", &got));
  EXPECT_FALSE(read(tlstest::ReadFile(PkiFile("client-p256.key")), &got));
  std::string broken = tlstest::ReadFile(PkiFile("int.pem"));
  broken[40] = '*';
  EXPECT_FALSE(read(broken, &got));
}

}  // namespace
