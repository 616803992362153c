// ZFile, whole-file reads, rename-replace and the small path functions.
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "support/ZTestSupport.h"
#include "ZClasses/Platform/ZPlatformFile.h"
#include "ZClasses/System/ZFile.h"

using namespace zulvar;

namespace {

// Each test runs in a new directory that TearDown removes with its contents, so names such as "f"
// can recur in several tests without clashing.
class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = ztest::MakeTempDir("zfile");
    // A fatal failure in SetUp makes gtest skip the test body. Without it an empty dir_ would turn
    // P("f") into "/f", in the root directory.
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override { ztest::RemoveTree(dir_); }
  std::string P(const char* name) const { return dir_ + "/" + name; }
  std::string dir_;
};

// Passes the size explicitly so that zero bytes survive the copy; the zero-filled tail and the
// big-file comparison both depend on that.
std::string Bytes(const ZByteArray& a) { return std::string(reinterpret_cast<const char*>(a.Data()), a.Size()); }

}  // namespace

TEST_F(FileTest, ReadPastTheEndIsZeroFilled) {
  ASSERT_TRUE(ztest::WriteFile(P("f"), "0123456789"));
  ZFile f;
  ASSERT_TRUE(f.OpenRead(P("f").c_str()));
  EXPECT_EQ(f.Size(), 10);
  // Starts at a value that no read below reports, so an untouched count would be noticed.
  int got = 99;
  ZByteArray head = f.Read(6, &got);
  EXPECT_EQ(got, 6);
  EXPECT_EQ(Bytes(head), "012345");
  // The position stands at 6, so 4 of the 10 requested bytes exist. The array still has the
  // requested size, and only the count tells the 4 real bytes from the 6 zeros.
  ZByteArray tail = f.Read(10, &got);
  EXPECT_EQ(got, 4);
  ASSERT_EQ(tail.Size(), 10);
  EXPECT_EQ(Bytes(tail), std::string("6789") + std::string(6, '\0'));
  EXPECT_EQ(f.Read(0, &got).Size(), 0);
  EXPECT_EQ(got, 0);
  f.Close();
  // An empty array comes back both for a read of 0 bytes and for a closed file; the count
  // separates them, 0 against -1.
  EXPECT_EQ(f.Read(4, &got).Size(), 0);
  EXPECT_EQ(got, -1);
  EXPECT_EQ(f.Size(), 0);
}

TEST_F(FileTest, WriteAndDispositions) {
  std::string path = P("w");
  ZFile f;
  int written = 7;
  EXPECT_FALSE(f.Write(ZByteArray("ab", 2), &written));
  EXPECT_EQ(written, -1);
  EXPECT_FALSE(f.OpenWrite(path.c_str(), kOpenExisting));  // missing
  ASSERT_TRUE(f.OpenWrite(path.c_str(), kCreateNew));
  // Writing nothing to an open file succeeds with count 0, whereas the unopened file above gave
  // false and -1.
  EXPECT_TRUE(f.Write(ZByteArray(), &written));
  EXPECT_EQ(written, 0);
  EXPECT_TRUE(f.Write(ZByteArray("hello", 5), &written));
  EXPECT_EQ(written, 5);
  EXPECT_TRUE(f.Flush());
  f.Close();
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // Under the common umask 022 a file created with 0666 would show 0644, so 0600 means that group
  // and others were left out at creation.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(f.OpenWrite(path.c_str(), kCreateNew));  // exists
  // Open always + SeekEnd appends, as the log files do.
  ASSERT_TRUE(f.OpenWrite(path.c_str(), kOpenAlways));
  EXPECT_TRUE(f.SeekEnd());
  EXPECT_TRUE(f.Write("!", 1));
  f.Close();
  EXPECT_EQ(ztest::ReadFile(path), "hello!");
  // Opening alone empties the existing file: its 6 bytes "hello!" are gone although nothing is
  // written before Close.
  ASSERT_TRUE(f.OpenWrite(path.c_str(), kCreateAlways));
  f.Close();
  EXPECT_EQ(ztest::ReadFile(path), "");
  EXPECT_FALSE(f.OpenWrite(nullptr, kCreateAlways));
  EXPECT_FALSE(f.OpenWrite("", kCreateAlways));
  EXPECT_FALSE(f.OpenRead(""));
  EXPECT_FALSE(f.SeekEnd());
  EXPECT_FALSE(f.Flush());
}

TEST_F(FileTest, OwnershipMovesAndDetaches) {
  ASSERT_TRUE(ztest::WriteFile(P("f"), "x"));
  ZFile a;
  ASSERT_TRUE(a.OpenRead(P("f").c_str()));
  // The descriptor number is followed through both moves; finding it unchanged shows that the open
  // file itself was handed on, not opened again.
  int h = a.Handle();
  ZFile b(std::move(a));
  EXPECT_FALSE(a.IsOpen());
  EXPECT_EQ(b.Handle(), h);
  ZFile c;
  c = std::move(b);
  EXPECT_EQ(c.Handle(), h);
  // From here the test owns the descriptor, until d takes it over and closes it at the end of its
  // scope.
  int raw = c.Detach();
  EXPECT_FALSE(c.IsOpen());
  EXPECT_EQ(FileSizeOfHandle(raw), 1);  // still open
  {
    ZFile d;
    d.Attach(raw);
    d.Attach(raw);  // the same handle is kept, not closed
    EXPECT_EQ(FileSizeOfHandle(raw), 1);
  }
  // Closed by the destructor.
  EXPECT_EQ(FileSizeOfHandle(raw), -1);
}

TEST_F(FileTest, ReadWholeFile) {
  EXPECT_EQ(ReadWholeFile(static_cast<const char*>(nullptr)).Size(), 0);
  EXPECT_EQ(ReadWholeFile("").Size(), 0);
  EXPECT_EQ(ReadWholeFile(P("missing").c_str()).Size(), 0);
  ASSERT_TRUE(ztest::WriteFile(P("empty"), ""));
  EXPECT_EQ(ReadWholeFile(P("empty").c_str()).Size(), 0);
  EXPECT_EQ(ReadWholeFile(dir_.c_str()).Size(), 0);  // a directory
  // 3 MiB plus 17 bytes, so a reader working in power-of-two blocks must also handle a short last
  // one.
  std::string big(3 * 1024 * 1024 + 17, '\0');
  // The low byte of i * 131 repeats every 256 bytes; adding i >> 9 shifts the pattern by one every
  // 512 bytes. Offset 0 holds 0 and offset 512 holds 1, so swapped or repeated neighbouring blocks
  // would show up in the comparison.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 + (i >> 9));
  ASSERT_TRUE(ztest::WriteFile(P("big"), big));
  ZByteArray got = ReadWholeFile(ZString(P("big").c_str()));
  EXPECT_EQ(Bytes(got), big);
}

TEST_F(FileTest, ExistenceAndRemoval) {
  std::string d = P("d");
  std::string f = P("d/f");
  EXPECT_FALSE(PathExists(nullptr));
  EXPECT_FALSE(PathExists(""));
  EXPECT_FALSE(PathExists(d.c_str()));
  // Fixes the process-wide umask, under which a directory made with 0777 would come out as 0755;
  // the 0700 checks below therefore don't hinge on the caller's environment.
  umask(022);
  EXPECT_TRUE(EnsureDirectory(d.c_str()));
  EXPECT_TRUE(EnsureDirectory(d.c_str()));  // exists already
  struct stat st;
  ASSERT_EQ(stat(d.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(IsDirectoryPath(d.c_str()));
  ASSERT_TRUE(ztest::WriteFile(f, "1"));
  EXPECT_FALSE(EnsureDirectory(f.c_str()));  // a file is not a directory
  EXPECT_TRUE(PathExists(f.c_str()));
  EXPECT_FALSE(IsDirectoryPath(f.c_str()));
  // Fails because d still contains f.
  EXPECT_FALSE(RemoveDirPath(d.c_str()));
  EXPECT_TRUE(DeleteIfExists(f.c_str()));
  EXPECT_TRUE(DeleteIfExists(f.c_str()));  // nothing there
  EXPECT_FALSE(DeleteIfExists(""));
  // Here a missing file is a failure, while DeleteIfExists just counted the same state as success.
  EXPECT_FALSE(DeletePath(f.c_str()));
  // A dangling link is deleted, not followed.
  ASSERT_EQ(symlink("nowhere", f.c_str()), 0);
  EXPECT_TRUE(DeleteIfExists(f.c_str()));
  EXPECT_EQ(access(f.c_str(), F_OK), -1);
  // Removal needs an empty directory, so this also shows that the link itself is gone.
  EXPECT_TRUE(RemoveDirPath(d.c_str()));
  EXPECT_FALSE(RemoveDirPath(nullptr));

  // The backslash counts as a separator too: the tree made is a/b/c/d, and the intermediate a/b
  // gets mode 0700 as well.
  std::string deep = P("a/b\\c/d");
  EXPECT_TRUE(EnsureDirectoryTree(deep.c_str()));
  EXPECT_TRUE(IsDirectoryPath(P("a/b/c/d").c_str()));
  ASSERT_EQ(stat(P("a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(FileTest, RenameReplaceAndTruncate) {
  ASSERT_TRUE(ztest::WriteFile(P("new"), "new"));
  ASSERT_TRUE(ztest::WriteFile(P("old"), "old"));
  EXPECT_TRUE(RenameFileReplace(P("new").c_str(), P("old").c_str()));
  EXPECT_EQ(ztest::ReadFile(P("old")), "new");
  EXPECT_FALSE(PathExists(P("new").c_str()));
  EXPECT_FALSE(RenameFileReplace(nullptr, P("old").c_str()));
  EXPECT_FALSE(RenameFileReplace(P("new").c_str(), nullptr));
  EXPECT_FALSE(RenameFileReplace(P("new").c_str(), P("old").c_str()));  // source gone

  int h = OpenFilePath(P("old").c_str(), kOpenReadWrite);
  ASSERT_GT(h, 2);
  EXPECT_FALSE(TruncateFileHandle(h, -1));
  EXPECT_FALSE(TruncateFileHandle(0, 1));
  EXPECT_FALSE(TruncateFileHandle(-1, 1));
  // The refused calls left all 3 bytes of "new" in place.
  EXPECT_EQ(FileSizeOfHandle(h), 3);
  EXPECT_TRUE(TruncateFileHandle(h, 1));
  EXPECT_EQ(FileSizeOfHandle(h), 1);
  EXPECT_EQ(SeekFileHandle(h, 0, 1), 1);  // the position moved to the new end
  EXPECT_TRUE(TruncateFileHandle(h, 5));
  EXPECT_EQ(FileSizeOfHandle(h), 5);
  CloseFileHandle(h);
  // Cutting to 1 byte left "n"; growing to 5 added four zero bytes and did not bring "ew" back.
  EXPECT_EQ(ztest::ReadFile(P("old")), std::string("n") + std::string(4, '\0'));
}
