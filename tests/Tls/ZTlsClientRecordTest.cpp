// The connection record without a network: setters, trust anchors, Write's
// record cuts, Close (one close_notify, secrets gone), the empty client
// Certificate, and the key-log writer (a child process per case, since the
// decision is process-wide).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "TlsPeer.h"
#include "ZClasses/Tls/ZTlsClient.h"
#include "ZClasses/Tls/ZTlsClientTestAccess.h"
#include "ZClasses/Tls/ZTlsClientCertificate.h"
#include "ZClasses/Tls/ZTlsKeyLog.h"
#include "ZClasses/Tls/ZTlsRecord.h"
#include "support/ZTestSupport.h"

using namespace zulvar;
using Access = ZTlsClientTestAccess;

namespace {

struct Sent {
  std::vector<std::vector<uint8_t>> records;
};

// Copies the bytes, as the caller's buffer need not outlast the call, and reports them all as
// sent, so no partial send arises.
int CaptureSend(void* user, const uint8_t* data, int length) {
  static_cast<Sent*>(user)->records.emplace_back(data, data + length);
  return length;
}

int NoRecv(void*, uint8_t*, int, uint32_t) { return 0; }

// A record as after a handshake with suite 0x1301, sending into sent.
void MakeConnected(ZTlsClient* c, Sent* sent) {
  Access::Connected(*c) = true;
  Access::Suite(*c) = kTlsSuiteAes128GcmSha256;
  Access::KeyLength(*c) = 16;
  uint8_t secret[32];
  memset(secret, 0x11, sizeof secret);
  // Key and IV are derived from the secret, so the fixed 0x11 bytes make them the same in each
  // run; the sequence number starts at 0.
  Access::WriteState(*c).Set13(kTlsSuiteAes128GcmSha256, secret);
  Access::IoDouble(*c).send = CaptureSend;
  Access::IoDouble(*c).recv = NoRecv;
  Access::IoDouble(*c).user = sent;
}

TEST(TlsClientRecord, WriteCutsRecordsOf16384) {
  Sent sent;  // outlives the client, whose destructor closes
  ZTlsClient c(nullptr);
  MakeConnected(&c, &sent);
  std::vector<uint8_t> data(2 * 16384 + 1000, 0x5A);
  EXPECT_EQ(c.Write(data.data(), static_cast<int>(data.size())), static_cast<int>(data.size()));
  ASSERT_EQ(sent.records.size(), 3u);
  const int expected[] = {16384, 16384, 1000};
  for (int i = 0; i < 3; i++) {
    // Each opens, under the same key and its sequence number, to its piece.
    std::vector<uint8_t>& r = sent.records[i];
    std::vector<uint8_t> out(16384);
    size_t n = 0;
    uint8_t type = 0;
    // The sequence number is mixed into the nonce, so a record sealed out of turn would fail to
    // open here. n leaves out the sealed type byte.
    ASSERT_TRUE(Tls13OpenRecordAesGcm(16, Access::WriteState(c).Key(), Access::WriteState(c).Iv(), static_cast<uint64_t>(i),
                                      r.data(), r.size(), out.data(), &n, &type));
    EXPECT_EQ(n, static_cast<size_t>(expected[i]));
    EXPECT_EQ(type, kTlsContentApplicationData);
  }
  // A zero length is an error like a null pointer, not an empty write that returns 0.
  EXPECT_EQ(c.Write(nullptr, 3), -1);
  EXPECT_EQ(c.Write(data.data(), 0), -1);
}

TEST(TlsClientRecord, CloseSendsOneCloseNotifyAndWipesSecrets) {
  Sent sent;  // outlives the client, whose destructor closes
  ZTlsClient c(nullptr);
  MakeConnected(&c, &sent);
  uint8_t key[32], iv[12];
  // Copied now because Close wipes both, and the alert it sends can't be opened without them.
  memcpy(key, Access::WriteState(c).Key(), 32);
  memcpy(iv, Access::WriteState(c).Iv(), 12);
  uint8_t serverSecret[32];
  // Non-zero fills, here and below, so that the zeros found after Close are its doing.
  memset(serverSecret, 0x33, sizeof serverSecret);
  Access::ReadState(c).Set13(kTlsSuiteAes128GcmSha256, serverSecret);
  ASSERT_TRUE(Access::BeginHandshakeState(c));
  memset(Access::Hs(c)->clientHandshakeSecret, 0x44, sizeof Access::Hs(c)->clientHandshakeSecret);
  memset(Access::ResumptionSecret(c), 0x66, sizeof Access::ResumptionSecret(c));
  c.Close();
  // The repeat must add no second record. The destructor's own close comes after the checks.
  c.Close();
  ASSERT_EQ(sent.records.size(), 1u);
  uint8_t out[16];
  size_t n = 0;
  uint8_t type = 0;
  // Sequence 0, since nothing was written before the alert.
  ASSERT_TRUE(Tls13OpenRecordAesGcm(16, key, iv, 0, sent.records[0].data(), sent.records[0].size(),
                                    out, &n, &type));
  EXPECT_EQ(type, kTlsContentAlert);
  ASSERT_EQ(n, 2u);
  // Alert level 1, warning, then description 0, close_notify.
  EXPECT_EQ(out[0], 1);
  EXPECT_EQ(out[1], 0);
  // The secrets are checked over all 48 bytes, the size a SHA-384 secret needs, though this
  // suite's secrets have 32.
  for (const auto& [p, size] : std::vector<std::pair<const uint8_t*, size_t>>{
           {Access::WriteState(c).Key(), 32}, {Access::WriteState(c).Iv(), 12}, {Access::WriteState(c).Secret(), 48},
           {Access::ReadState(c).Key(), 32}, {Access::ReadState(c).Secret(), 48},
           {Access::ResumptionSecret(c), 48}}) {
    for (size_t i = 0; i < size; i++) ASSERT_EQ(p[i], 0) << i;
  }
  // The handshake's secrets are gone with their state.
  EXPECT_EQ(Access::Hs(c), nullptr);
  EXPECT_EQ(c.Write(reinterpret_cast<const uint8_t*>("x"), 1), -1);
  uint8_t b[4];
  EXPECT_EQ(c.Read(b, 4, 10), -1);

  // A record that never connected sends nothing.
  Sent none;
  ZTlsClient never(nullptr);
  Access::IoDouble(never).send = CaptureSend;
  Access::IoDouble(never).user = &none;
  never.Close();
  EXPECT_TRUE(none.records.empty());
}

TEST(TlsClientRecord, Setters) {
  ZTlsConfig c;
  // The repeated 0x1302 and the TLS 1.2 suite 0xC02F drop out, leaving 0x1302 and 0x1301 in the
  // order given.
  const uint16_t mixed[] = {0x1302, 0x1302, 0xC02F, 0x1301};
  EXPECT_TRUE(c.SetCipherSuites(mixed, 4));
  EXPECT_EQ(c.cipherSuiteCount, 2);
  EXPECT_EQ(c.cipherSuites[0], 0x1302);
  EXPECT_EQ(c.cipherSuites[1], 0x1301);
  const uint16_t tls12[] = {0xC02F};
  EXPECT_FALSE(c.SetCipherSuites(tls12, 1));
  EXPECT_EQ(c.cipherSuiteCount, 2);

  // The null is skipped and the list ends at "d": a, c and d are kept, e and f are not.
  const char* six[] = {"a", nullptr, "c", "d", "e", "f"};
  c.SetAlpn(six, 6);
  EXPECT_EQ(c.alpnCount, 3);
  EXPECT_STREQ(c.alpnProtocols[2].Data(), "d");
}

TEST(TlsClientRecord, AddTrustAnchorForms) {
  ZTEST_REQUIRE_PROGRAM("openssl");
  ASSERT_FALSE(tlstest::Pki().empty());
  ZTlsConfig c;
  std::string pem = tlstest::ReadFile(tlstest::PkiFile("root.pem"));
  EXPECT_TRUE(c.AddTrustAnchor(reinterpret_cast<const uint8_t*>(pem.data()), static_cast<int>(pem.size())));
  EXPECT_EQ(c.anchorStore.count, 1);
  // "-----BEGIN" past the first 256 bytes is not read as PEM (nor as DER
  // or a key).
  std::string late = std::string(300, ' ') + pem;
  EXPECT_FALSE(c.AddTrustAnchor(reinterpret_cast<const uint8_t*>(late.data()), static_cast<int>(late.size())));
  // One Ed25519 public key (its SubjectPublicKeyInfo), twice: stored once.
  std::string spki;
  // -v keeps od from folding equal lines into "*", which would lose bytes.
  ASSERT_EQ(tlstest::Sh("openssl pkey -in " + tlstest::PkiFile("edroot.key") + " -pubout -outform DER | od -An -v -tx1", &spki), 0);
  std::vector<uint8_t> key;
  // A hex digit starts a pair and moves i by two; a space or newline moves it by one. The bound on
  // i + 1 keeps the last pair whole.
  for (size_t i = 0; i + 1 < spki.size();) {
    if (isxdigit(static_cast<unsigned char>(spki[i]))) {
      key.push_back(static_cast<uint8_t>(std::stoi(spki.substr(i, 2), nullptr, 16)));
      i += 2;
    } else {
      i++;
    }
  }
  ASSERT_EQ(key.size(), 44u);
  EXPECT_TRUE(c.AddTrustAnchor(key.data(), 44));
  EXPECT_TRUE(c.AddTrustAnchor(key.data(), 44));
  EXPECT_EQ(c.trustedEd25519KeyCount, 1);
  EXPECT_EQ(memcmp(c.trustedEd25519Keys.data, key.data() + 12, 32), 0);
  EXPECT_FALSE(c.AddTrustAnchor(nullptr, 4));
}

TEST(TlsClientRecord, EmptyClientCertificateMessage) {
  uint8_t out[300];
  // Eight bytes just fit: type 1, length 3, context length 1, list length 3. The length field says
  // 4, as it leaves out the type and itself.
  ASSERT_EQ(BuildClientCertificateMessage(nullptr, 0, out, 8), 8);
  const uint8_t empty[] = {0x0B, 0, 0, 4, 0, 0, 0, 0};
  EXPECT_EQ(memcmp(out, empty, 8), 0);
  const uint8_t context[3] = {1, 2, 3};
  ASSERT_EQ(BuildClientCertificateMessage(context, 3, out, sizeof out), 11);
  const uint8_t withContext[] = {0x0B, 0, 0, 7, 3, 1, 2, 3, 0, 0, 0};
  EXPECT_EQ(memcmp(out, withContext, 11), 0);
  EXPECT_EQ(BuildClientCertificateMessage(context, 3, out, 10), -1);
  EXPECT_EQ(BuildClientCertificateMessage(nullptr, 3, out, sizeof out), -1);
  // The context length is a single byte, so 255 is the most it can say. out has room for the 264
  // bytes this would take, so space is not the reason.
  uint8_t big[256] = {};
  EXPECT_EQ(BuildClientCertificateMessage(big, 256, out, sizeof out), -1);
}

TEST(TlsClientKeyLog, LineFormat) {
  uint8_t random[32], secret[48];
  for (int i = 0; i < 32; i++) random[i] = static_cast<uint8_t>(i);
  for (int i = 0; i < 48; i++) secret[i] = static_cast<uint8_t>(0xF0 + i % 16);
  char line[256];
  int n = KeyLogFormatLine("CLIENT_TRAFFIC_SECRET_0", random, secret, 32, line, sizeof line);
  // Label 23, random 64 hex digits, then 67: two spaces, 64 digits for the 32-byte secret and the
  // newline.
  ASSERT_EQ(n, 23 + 64 + 67);
  std::string text(line, n);
  EXPECT_EQ(text.substr(0, 24), "CLIENT_TRAFFIC_SECRET_0 ");
  EXPECT_EQ(text.substr(24, 8), "00010203");
  EXPECT_EQ(text.substr(89, 4), "f0f1");
  EXPECT_EQ(text.back(), '\n');
  std::string label120(120, 'L');
  EXPECT_EQ(KeyLogFormatLine(label120.c_str(), random, secret, 48, line, sizeof line), -1);
  // As text this would fit, at 198 characters in 256, so it is the secret's length itself that is
  // refused.
  EXPECT_EQ(KeyLogFormatLine("X", random, secret, 65, line, sizeof line), -1);
}

// Runs body in a child process with SSLKEYLOGFILE set to value (null:
// unset); the child's exit status.
int InChild(const char* value, int (*body)(const char* path), const char* path) {
  // The decision dies with the child, so each case starts undecided as long as the parent has not
  // asked.
  pid_t pid = fork();
  if (pid == 0) {
    if (value) setenv("SSLKEYLOGFILE", value, 1);
    else unsetenv("SSLKEYLOGFILE");
    // _exit skips the exit handlers and the buffered output the child copied from the test
    // program.
    _exit(body(path));
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// At namespace scope because body is a plain function pointer, so the lambdas passed for it can't
// capture.
const uint8_t kRandom[32] = {1};
const uint8_t kSecret[48] = {2};

TEST(TlsClientKeyLog, DecidedOncePerProcess) {
  ztest::TempDir dir("keylog");
  std::string path = dir.File("keys.log");
  // Unset and empty: nothing, ever.
  EXPECT_EQ(InChild(nullptr, [](const char*) {
              return (!KeyLogEnabled() && !KeyLogWrite("L", kRandom, kSecret, 32)) ? 0 : 1;
            }, path.c_str()), 0);
  EXPECT_EQ(InChild("", [](const char*) {
              return (!KeyLogEnabled() && !KeyLogWrite("L", kRandom, kSecret, 32)) ? 0 : 1;
            }, path.c_str()), 0);
  // Set after the first decision: no effect.
  EXPECT_EQ(InChild(nullptr, [](const char* p) {
              // The first call decides while the variable is unset. Status 1 means logging was on
              // already, 2 that the later setenv took effect.
              if (KeyLogEnabled()) return 1;
              setenv("SSLKEYLOGFILE", p, 1);
              return (!KeyLogEnabled() && !KeyLogWrite("L", kRandom, kSecret, 32)) ? 0 : 2;
            }, path.c_str()), 0);
  EXPECT_FALSE(ztest::FileExists(path));
  // Set: a missing file is created 0600; an existing one is appended to.
  EXPECT_EQ(InChild(path.c_str(), [](const char*) {
              return KeyLogEnabled() && KeyLogWrite("FIRST", kRandom, kSecret, 32) ? 0 : 1;
            }, path.c_str()), 0);
  EXPECT_EQ(InChild(path.c_str(), [](const char*) {
              // No KeyLogEnabled call comes first: KeyLogWrite makes the decision by itself in
              // this new process.
              return KeyLogWrite("SECOND", kRandom, kSecret, 48) ? 0 : 1;
            }, path.c_str()), 0);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string text = tlstest::ReadFile(path);
  // Byte 1 and 31 zeros. The secrets print as 64 digits for 32 bytes and 96 for 48; FIRST still
  // standing shows that the second process appended.
  std::string hexRandom = "01" + std::string(62, '0');
  EXPECT_EQ(text, "FIRST " + hexRandom + " 02" + std::string(62, '0') + "\n" + "SECOND " + hexRandom +
                      " 02" + std::string(94, '0') + "\n");
}

}  // namespace
