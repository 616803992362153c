/*
 * Checks that short texts stored as encrypted files read back unchanged, and that a damaged blob
 * or a wrong key reads as no secret. Writing encrypts the text with a 32-byte key file under the
 * data folder, which the first write creates; reading only looks that key up. The fixture points
 * the data folder at a temporary tree, so a test can play another user by moving the override or
 * editing the key. A blob is a version byte, a 12-byte nonce and the AES-GCM output.
 */
#include "ZClasses/Crypto/ZProtectedSecret.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "CryptoTestUtil.h"
#include "support/ZTestSupport.h"
#include "ZClasses/System/ZFolders.h"

using namespace zulvar;
namespace fs = std::filesystem;

namespace {

// Every test gets its own data folder (the key lives under it) and a folder
// for the secret files, as the self-test sandbox does.
class ZProtectedSecretTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = ztest::MakeTempDir("secret");
    ASSERT_TRUE(SetDataDirOverride((root_ + "/data").c_str()));
    fs::create_directories(root_ + "/data");
    fs::create_directories(root_ + "/store");
    path_ = root_ + "/store/conn1.secret";
  }
  // The override outlives the fixture object, so it is reset before the tree it points to is
  // deleted.
  void TearDown() override {
    SetDataDirOverride(nullptr);
    ztest::RemoveTree(root_);
  }
  // Asked anew on each call, because the path follows the data folder override that some tests
  // change midway.
  std::string KeyPath() const { return ProtectedSecretKeyPath().Data(); }
  bool Read(ZString* out) { return ReadProtectedSecretFile(path_.c_str(), out); }

  std::string root_, path_;
};

fs::perms Perms(const std::string& p) {
  return fs::status(p).permissions() & fs::perms::all;
}

}  // namespace

TEST_F(ZProtectedSecretTest, RoundTripAndLimits) {
  // One byte, UTF-8 text with multi-byte characters, and exactly the largest size allowed. The
  // limit counts bytes, not characters.
  for (std::string text : {std::string("p"), std::string("密码 pässwörd ✓"),
                           std::string(size_t(kSecretTextMax), 'x')}) {
    ASSERT_TRUE(WriteProtectedSecretFile(path_.c_str(), text.c_str())) << text.size();
    // The blob is written under this name first and then renamed, so a finished write must not
    // leave it behind.
    EXPECT_FALSE(fs::exists(path_ + ".tmp"));
    ZString out;
    ASSERT_TRUE(Read(&out));
    EXPECT_EQ(std::string(out.Data(), size_t(out.Length())), text);
    EXPECT_EQ(fs::file_size(path_), text.size() + kSecretBlobOverhead);
  }
  std::string other = root_ + "/store/other.secret";
  std::string big(size_t(kSecretTextMax) + 1, 'y');
  EXPECT_FALSE(WriteProtectedSecretFile(other.c_str(), big.c_str()));
  EXPECT_FALSE(WriteProtectedSecretFile(other.c_str(), ""));
  EXPECT_FALSE(WriteProtectedSecretFile(other.c_str(), nullptr));
  EXPECT_FALSE(WriteProtectedSecretFile("", "pw"));
  EXPECT_FALSE(WriteProtectedSecretFile(nullptr, "pw"));
  EXPECT_FALSE(fs::exists(other));
  EXPECT_FALSE(fs::exists(other + ".tmp"));
}

TEST_F(ZProtectedSecretTest, ModesOfKeyFoldersAndFiles) {
  ASSERT_TRUE(WriteProtectedSecretFile(path_.c_str(), "hunter2"));
  std::string key = KeyPath();
  ASSERT_TRUE(fs::exists(key)) << key;
  EXPECT_EQ(fs::file_size(key), 32u);
  EXPECT_EQ(Perms(key), fs::perms::owner_read | fs::perms::owner_write);
  // The folder that holds the key and the one above it are both closed to group and others.
  EXPECT_EQ(Perms(fs::path(key).parent_path()), fs::perms::owner_all);
  EXPECT_EQ(Perms(fs::path(key).parent_path().parent_path()), fs::perms::owner_all);
  EXPECT_EQ(Perms(path_), fs::perms::owner_read | fs::perms::owner_write);
  // The key stays the same across writes.
  std::string before = ztest::ReadFile(key);
  ASSERT_TRUE(WriteProtectedSecretFile(path_.c_str(), "again"));
  EXPECT_EQ(ztest::ReadFile(key), before);
}

// Every flipped bit, truncation or extension of the blob reads as no secret
// and leaves out as it was.
TEST_F(ZProtectedSecretTest, DamagedBlobsReadAsNoSecret) {
  ASSERT_TRUE(WriteProtectedSecretFile(path_.c_str(), "correct horse"));
  const std::string good = ztest::ReadFile(path_);
  // Puts the given bytes in place of the secret file and expects a refusal that leaves the
  // caller's string alone.
  auto check = [&](const std::string& bytes, const char* what) {
    ztest::WriteFile(path_, bytes);
    ZString out("previous");
    EXPECT_FALSE(Read(&out)) << what;
    EXPECT_STREQ(out.Data(), "previous") << what;
  };
  for (size_t i = 0; i < good.size(); i++) {
    std::string bad = good;
    // Flips one bit in each byte, with the bit moving along with the index: bit 0 in byte 0, bit 1
    // in byte 9.
    bad[i] = char(bad[i] ^ (1 << (i % 8)));
    check(bad, ("flip at " + std::to_string(i)).c_str());
  }
  check(good.substr(0, good.size() - 1), "truncated by one");
  // 29 bytes are the version byte, the 12-byte nonce and the 16-byte tag, with no encrypted text
  // between them.
  check(good.substr(0, 29), "overhead only");
  check(good.substr(0, 1), "one byte");
  check("", "empty file");
  check(good + "x", "one byte more");
  check(std::string(size_t(kSecretFileMax) + 1, '\x01'), "oversize file");
  // The good blob reads again, so the refusals above came from the damage and not from a lost key.
  ztest::WriteFile(path_, good);
  ZString out;
  EXPECT_TRUE(Read(&out));
  fs::remove(path_);
  EXPECT_FALSE(Read(&out));
}

TEST_F(ZProtectedSecretTest, WrongKeyOrOtherUserReadsAsNoSecret) {
  ASSERT_TRUE(WriteProtectedSecretFile(path_.c_str(), "s3cret"));
  // Another user: the same blob under another data folder (another key).
  ASSERT_TRUE(SetDataDirOverride((root_ + "/other-user").c_str()));
  fs::create_directories(root_ + "/other-user");
  ZString out("keep");
  EXPECT_FALSE(Read(&out));
  EXPECT_STREQ(out.Data(), "keep");
  EXPECT_FALSE(fs::exists(KeyPath()));  // reading never creates a key
  ASSERT_TRUE(SetDataDirOverride((root_ + "/data").c_str()));
  // A replaced key.
  std::string key = KeyPath();
  std::string original = ztest::ReadFile(key);
  std::string other = original;
  // One changed bit in the key is enough, because the authentication tag no longer matches.
  other[0] = char(other[0] ^ 1);
  ztest::WriteFile(key, other);
  EXPECT_FALSE(Read(&out));
  // A damaged key file (wrong size) is refused and never replaced.
  ztest::WriteFile(key, original.substr(0, 31));
  EXPECT_FALSE(Read(&out));
  // Writing must fail as well: a fresh key in place of the damaged one would make every secret
  // stored under the old key unreadable.
  EXPECT_FALSE(WriteProtectedSecretFile(path_.c_str(), "new"));
  EXPECT_EQ(fs::file_size(key), 31u);
  ztest::WriteFile(key, original);
  EXPECT_TRUE(Read(&out));
  EXPECT_STREQ(out.Data(), "s3cret");
}

TEST_F(ZProtectedSecretTest, PlaintextChecksAfterDecryption) {
  // A blob whose plaintext holds a NUL byte, and one above the text limit.
  ZByteArray blob;
  // The explicit length of 5 carries the NUL byte into the blob, which the file writer cannot do
  // with its C string. The description is the one the file reader uses, so decryption succeeds and
  // the refusal comes from the check of the text.
  ASSERT_TRUE(ProtectSecret("ab\0cd", 5, kSecretDescription, &blob));
  ztest::WriteFile(path_, std::string(reinterpret_cast<const char*>(blob.Data()), size_t(blob.Size())));
  ZString out("previous");
  EXPECT_FALSE(Read(&out));
  EXPECT_STREQ(out.Data(), "previous");
  std::string big(size_t(kSecretTextMax) + 1, 'z');
  ASSERT_TRUE(ProtectSecret(big.data(), int(big.size()), kSecretDescription, &blob));
  // Makes sure that the blob passes the file size limit, so the refusal below is due to the text
  // limit.
  ASSERT_LE(blob.Size(), kSecretFileMax);
  ztest::WriteFile(path_, std::string(reinterpret_cast<const char*>(blob.Data()), size_t(blob.Size())));
  EXPECT_FALSE(Read(&out));
  EXPECT_STREQ(out.Data(), "previous");
  // Protect/Unprotect argument checks.
  EXPECT_FALSE(ProtectSecret(nullptr, 3, nullptr, &blob));
  EXPECT_FALSE(ProtectSecret("abc", 0, nullptr, &blob));
  ZByteArray plain;
  // A length equal to the overhead leaves no room for any text.
  EXPECT_FALSE(UnprotectSecret(blob.Data(), kSecretBlobOverhead, &plain));
  EXPECT_FALSE(UnprotectSecret(nullptr, 100, &plain));
  ASSERT_TRUE(ProtectSecret("abc", 3, nullptr, &blob));
  ASSERT_TRUE(UnprotectSecret(blob.Data(), blob.Size(), &plain));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(plain.Data()), 3), "abc");
}

TEST_F(ZProtectedSecretTest, FailedRenameLeavesNoTemporaryAndOldTargetIntact) {
  // The target is a non-empty folder: the rename over it fails.
  fs::create_directories(path_);
  ztest::WriteFile(path_ + "/inside", "x");
  EXPECT_FALSE(WriteProtectedSecretFile(path_.c_str(), "pw"));
  EXPECT_FALSE(fs::exists(path_ + ".tmp"));
  EXPECT_TRUE(fs::exists(path_ + "/inside"));
  // A stale temporary file (even a link) is replaced, never written through.
  std::string p2 = root_ + "/store/conn2.secret";
  std::string victim = root_ + "/victim";
  ztest::WriteFile(victim, "untouched");
  // Following this link would overwrite the victim file, so the old temporary name has to be
  // removed before the new file is created.
  fs::create_symlink(victim, p2 + ".tmp");
  ASSERT_TRUE(WriteProtectedSecretFile(p2.c_str(), "pw2"));
  EXPECT_EQ(ztest::ReadFile(victim), "untouched");
  ZString out;
  ASSERT_TRUE(ReadProtectedSecretFile(p2.c_str(), &out));
  EXPECT_STREQ(out.Data(), "pw2");
}

// The format is what the documentation says: python3-cryptography opens the
// blob with the key file and the associated data.
TEST_F(ZProtectedSecretTest, BlobOpensWithPythonCryptography) {
  ASSERT_TRUE(WriteProtectedSecretFile(path_.c_str(), "Zulvar 秘密 42"));
  // Opens the blob by its layout: byte 0 is the version, bytes 1 to 12 are the nonce, and the rest
  // is the ciphertext with its tag.
  std::string out = ctest::RunPython(
      "from cryptography.hazmat.primitives.ciphers.aead import AESGCM\n"
      "key = open(" + ztest::ShellQuote(KeyPath()) + ", 'rb').read()\n"
      "blob = open(" + ztest::ShellQuote(path_) + ", 'rb').read()\n"
      "assert len(key) == 32 and blob[0] == 1\n"
      "pt = AESGCM(key).decrypt(blob[1:13], blob[13:], b'Zulvar secret')\n"
      "print(pt.decode('utf-8'))\n");
  EXPECT_EQ(out, "Zulvar 秘密 42\n");
  // And the reverse: a blob Python makes reads back here.
  std::string made = root_ + "/store/py.secret";
  ctest::RunPython(
      "import os\n"
      "from cryptography.hazmat.primitives.ciphers.aead import AESGCM\n"
      "key = open(" + ztest::ShellQuote(KeyPath()) + ", 'rb').read()\n"
      "n = os.urandom(12)\n"
      "open(" + ztest::ShellQuote(made) + ", 'wb').write(b'\\x01' + n + "
      "AESGCM(key).encrypt(n, 'from python'.encode(), b'Zulvar secret'))\n");
  ZString text;
  ASSERT_TRUE(ReadProtectedSecretFile(made.c_str(), &text));
  EXPECT_STREQ(text.Data(), "from python");
}

// Threads writing their first secrets at the same moment create one key and
// every secret reads back.
TEST_F(ZProtectedSecretTest, ConcurrencyFirstWritesShareOneKey) {
  const int kThreads = 6;
  std::vector<std::thread> threads;
  // Separate ints rather than a vector of bool, whose packed bits could not be written by several
  // threads at once without a race.
  std::vector<int> ok(kThreads, 0);
  for (int t = 0; t < kThreads; t++) {
    // t is captured by value because the loop goes on changing it while the thread runs.
    threads.emplace_back([&, t] {
      std::string p = root_ + "/store/t" + std::to_string(t) + ".secret";
      std::string text = "secret-" + std::to_string(t);
      ok[size_t(t)] = WriteProtectedSecretFile(p.c_str(), text.c_str()) ? 1 : 0;
    });
  }
  // The results may only be read after all the threads have ended.
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; t++) {
    ASSERT_EQ(ok[size_t(t)], 1) << t;
    ZString out;
    std::string p = root_ + "/store/t" + std::to_string(t) + ".secret";
    // Had two threads each kept a key of their own, the secrets sealed with the key that was lost
    // would fail here.
    ASSERT_TRUE(ReadProtectedSecretFile(p.c_str(), &out)) << t;
    EXPECT_EQ(std::string(out.Data()), "secret-" + std::to_string(t));
  }
}
