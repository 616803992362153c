// The raw file layer: open flags, positional I/O, stat, and byte-0 locks
// checked against a lock held by another process (Python's fcntl).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/ZTestSupport.h"
#include "ZClasses/Platform/ZPlatformFile.h"

using namespace zulvar;

namespace {

class PlatformFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = ztest::MakeTempDir("pfile");
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override { ztest::RemoveTree(dir_); }
  std::string P(const char* name) const { return dir_ + "/" + name; }
  std::string dir_;
};

}  // namespace

TEST_F(PlatformFile, OpenFlagsFollowTheDisposition) {
  std::string f = P("a.txt");
  // Truncate alone does not create.
  EXPECT_EQ(OpenFilePath(f.c_str(), kOpenTruncate | kOpenWrite), -1);
  EXPECT_EQ(OpenFilePath(f.c_str(), kOpenRead), -1);
  int h = OpenFilePath(f.c_str(), kOpenWrite | kOpenCreate | kOpenExclusive);
  ASSERT_GT(h, 2);
  EXPECT_EQ(WriteFileHandle(h, "hello", 5), 5);
  CloseFileHandle(h);
  // Exclusive creation refuses an existing file.
  EXPECT_EQ(OpenFilePath(f.c_str(), kOpenWrite | kOpenCreate | kOpenExclusive), -1);
  // Append without truncate appends, whatever the position says.
  h = OpenFilePath(f.c_str(), kOpenAppend | kOpenWrite);
  ASSERT_GT(h, 2);
  EXPECT_EQ(SeekFileHandle(h, 0, 0), 0);
  EXPECT_EQ(WriteFileHandle(h, " world", 6), 6);
  CloseFileHandle(h);
  EXPECT_EQ(ztest::ReadFile(f), "hello world");
  // Create alone opens without truncating.
  h = OpenFilePath(f.c_str(), kOpenWrite | kOpenCreate);
  EXPECT_EQ(FileSizeOfHandle(h), 11);
  CloseFileHandle(h);
  // Create + truncate empties it.
  h = OpenFilePath(f.c_str(), kOpenReadWrite | kOpenCreate | kOpenTruncate);
  EXPECT_EQ(FileSizeOfHandle(h), 0);
  CloseFileHandle(h);
  // New files are private.
  struct stat st;
  ASSERT_EQ(stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(PlatformFile, ExclusiveCreateNeverFollowsALink) {
  std::string target = P("target");
  std::string link = P("link");
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  EXPECT_EQ(OpenFilePath(link.c_str(), kOpenWrite | kOpenCreate | kOpenExclusive), -1);
  EXPECT_NE(access(target.c_str(), F_OK), 0);
}

// A FIFO with no peer, a character device, a directory and a link to a FIFO
// are refused at once by every kind of open; none of them blocks.
TEST_F(PlatformFile, SpecialFilesAreRefusedWithoutWaiting) {
  std::string fifo = P("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string link = P("to-fifo");
  ASSERT_EQ(symlink(fifo.c_str(), link.c_str()), 0);
  const std::string targets[] = {fifo, link, "/dev/null", dir_};
  const int flags[] = {kOpenRead, kOpenWrite, kOpenReadWrite, kOpenWrite | kOpenCreate,
                       kOpenWrite | kOpenCreate | kOpenTruncate, kOpenAppend};
  for (const std::string& t : targets) {
    for (int f : flags) EXPECT_EQ(OpenFilePath(t.c_str(), f), -1) << t << " flags " << f;
  }
  // A regular file opened the same way blocks nothing and reads normally.
  std::string plain = P("plain");
  int h = OpenFilePath(plain.c_str(), kOpenWrite | kOpenCreate);
  ASSERT_GT(h, 2);
  EXPECT_EQ(WriteFileHandle(h, "abc", 3), 3);
  EXPECT_EQ(fcntl(h, F_GETFL) & O_NONBLOCK, 0);
  CloseFileHandle(h);
}

// A scattered read fills each buffer with its run of the file, across more
// runs than one system call takes; one that runs past the end fails.
TEST_F(PlatformFile, ScatteredReadFillsEachBufferWithItsRun) {
  std::string f = P("scatter.bin");
  std::string bytes;
  for (int i = 0; i < 1100 * 3 + 7; i++) bytes.push_back(static_cast<char>('a' + i % 23));
  int h = OpenFilePath(f.c_str(), kOpenReadWrite | kOpenCreate);
  ASSERT_GT(h, 2);
  ASSERT_EQ(WriteFileAt(h, bytes.data(), static_cast<int>(bytes.size()), 0), static_cast<int>(bytes.size()));
  std::vector<std::string> runs(1100, std::string(3, '-'));
  std::vector<uint8_t*> to;
  for (std::string& r : runs) to.push_back(reinterpret_cast<uint8_t*>(r.data()));
  ASSERT_TRUE(ReadFileAtScatter(h, to.data(), 1100, 3, 5));
  for (int i = 0; i < 1100; i++) EXPECT_EQ(runs[i], bytes.substr(5 + i * 3, 3)) << i;
  EXPECT_FALSE(ReadFileAtScatter(h, to.data(), 1100, 3, 8));  // one byte short at the end
  EXPECT_FALSE(ReadFileAtScatter(-1, to.data(), 1, 3, 0));
  CloseFileHandle(h);
}

TEST_F(PlatformFile, PositionalReadsAndWrites) {
  std::string f = P("pos.bin");
  int h = OpenFilePath(f.c_str(), kOpenReadWrite | kOpenCreate);
  ASSERT_GT(h, 2);
  EXPECT_EQ(WriteFileAt(h, "0123456789", 10, 0), 10);
  EXPECT_EQ(WriteFileAt(h, "AB", 2, 4), 2);
  char buf[16] = {};
  EXPECT_EQ(ReadFileAt(h, buf, 16, 0), 10);
  EXPECT_EQ(std::string(buf, 10), "0123AB6789");
  EXPECT_EQ(ReadFileAt(h, buf, 4, 100), 0);  // past the end
  EXPECT_EQ(ReadFileAt(h, buf, 0, 0), 0);
  EXPECT_EQ(ReadFileAt(h, buf, -1, 0), -1);
  EXPECT_EQ(ReadFileAt(h, buf, 1, -1), -1);
  EXPECT_EQ(ReadFileAt(h, nullptr, 1, 0), -1);
  EXPECT_EQ(ReadFileAt(-1, buf, 1, 0), -1);
  EXPECT_EQ(ReadFileAt(0, buf, 1, 0), -1);  // 0 is never a file handle
  EXPECT_EQ(WriteFileAt(h, "x", 1, -5), -1);
  // The file position was not moved by positional calls.
  EXPECT_EQ(SeekFileHandle(h, 0, 1), 0);
  EXPECT_TRUE(SetFileSizeOfHandle(h, 3));
  EXPECT_EQ(FileSizeOfHandle(h), 3);
  EXPECT_TRUE(SyncFileHandle(h));
  EXPECT_FALSE(SyncFileHandle(-1));
  EXPECT_EQ(FileSizeOfHandle(-1), -1);
  CloseFileHandle(h);
}

TEST_F(PlatformFile, StatOfFilesAndDirectories) {
  ZFileStat st;
  ASSERT_TRUE(StatPath(dir_.c_str(), &st));
  EXPECT_EQ(st.isDirectory, 1);
  EXPECT_EQ(st.isFile, 0);
  EXPECT_EQ(st.size, 0);
  EXPECT_GT(st.modified, 0);
  ASSERT_TRUE(ztest::WriteFile(P(".hidden"), "abc"));
  ASSERT_TRUE(StatPath(P(".hidden").c_str(), &st));
  EXPECT_EQ(st.isFile, 1);
  EXPECT_EQ(st.isHidden, 1);
  EXPECT_EQ(st.size, 3);
  EXPECT_GT(st.created, 0);
  EXPECT_FALSE(StatPath(P("missing").c_str(), &st));
  EXPECT_EQ(OpenFilePath(dir_.c_str(), kOpenRead), -1);  // a directory is not a file
  EXPECT_FALSE(StatPath(nullptr, &st));
  EXPECT_FALSE(StatPath(dir_.c_str(), nullptr));
  // Backslashes separate too.
  std::string back = dir_ + "\\.hidden";
  EXPECT_TRUE(StatPath(back.c_str(), &st));
}

TEST_F(PlatformFile, DirectoriesRenameAndDelete) {
  umask(022);
  std::string d = P("sub");
  EXPECT_TRUE(CreateDirectoryPath(d.c_str()));
  EXPECT_FALSE(CreateDirectoryPath(d.c_str()));
  struct stat st;
  ASSERT_EQ(stat(d.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_TRUE(ztest::WriteFile(d + "/a", "one"));
  ASSERT_TRUE(ztest::WriteFile(d + "/b", "two"));
  EXPECT_FALSE(RemoveDirectoryPath(d.c_str()));  // not empty
  EXPECT_TRUE(RenameReplacePath((d + "/a").c_str(), (d + "/b").c_str()));
  EXPECT_EQ(ztest::ReadFile(d + "/b"), "one");
  EXPECT_FALSE(RenameReplacePath(nullptr, (d + "/b").c_str()));
  EXPECT_TRUE(SyncPath(d.c_str()));
  EXPECT_TRUE(DeleteFilePath((d + "/b").c_str()));
  EXPECT_FALSE(DeleteFilePath((d + "/b").c_str()));
  EXPECT_TRUE(RemoveDirectoryPath(d.c_str()));
}

TEST_F(PlatformFile, SecondOpenInThisProcessConflictsOnTheLock) {
  std::string f = P("LOCK");
  int a = OpenFilePath(f.c_str(), kOpenReadWrite | kOpenCreate);
  int b = OpenFilePath(f.c_str(), kOpenReadWrite | kOpenCreate);
  ASSERT_GT(a, 2);
  ASSERT_GT(b, 2);
  EXPECT_TRUE(TryLockFileHandle(a));
  EXPECT_FALSE(TryLockFileHandle(b));
  EXPECT_TRUE(UnlockFileHandle(a));
  EXPECT_TRUE(TryLockFileHandle(b));
  EXPECT_FALSE(TryLockFileHandle(a));
  CloseFileHandle(b);  // closing the holder releases the lock
  EXPECT_TRUE(TryLockFileHandle(a));
  CloseFileHandle(a);
  EXPECT_FALSE(TryLockFileHandle(-1));
}

// The lock must be the one other processes see: a POSIX record lock taken by
// Python's fcntl.lockf on byte 0 refuses ours, and ours refuses it.
TEST_F(PlatformFile, LockAgainstAnotherProcess) {
  std::string f = P("LOCK");
  std::string ready = P("ready");
  std::string done = P("done");
  std::string script =
      "import fcntl, os, sys, time\n"
      "fd = os.open(sys.argv[1], os.O_RDWR | os.O_CREAT, 0o600)\n"
      "fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB, 1, 0)\n"
      "open(sys.argv[2], 'w').close()\n"
      "end = time.time() + 20\n"
      "while not os.path.exists(sys.argv[3]) and time.time() < end: time.sleep(0.01)\n";
  ASSERT_TRUE(ztest::WriteFile(P("hold.py"), script));
  std::string cmd = ztest::Python() + " " + ztest::ShellQuote(P("hold.py")) + " " + ztest::ShellQuote(f) + " " +
                    ztest::ShellQuote(ready) + " " + ztest::ShellQuote(done) + " >/dev/null 2>&1 &";
  ASSERT_EQ(ztest::RunCommand(cmd), 0);
  for (int i = 0; i < 1000 && access(ready.c_str(), F_OK) != 0; ++i) usleep(10000);
  ASSERT_EQ(access(ready.c_str(), F_OK), 0) << "python did not take the lock";
  int h = OpenFilePath(f.c_str(), kOpenReadWrite);
  ASSERT_GT(h, 2);
  EXPECT_FALSE(TryLockFileHandle(h));
  ztest::WriteFile(done, "");
  // Once the other process has gone, the lock is ours.
  bool got = false;
  for (int i = 0; i < 500 && !got; ++i) {
    got = TryLockFileHandle(h);
    if (!got) usleep(10000);
  }
  EXPECT_TRUE(got);
  // The reverse: Python cannot take it while we hold it.
  std::string probe =
      "import fcntl, os, sys\n"
      "fd = os.open(sys.argv[1], os.O_RDWR)\n"
      "try:\n"
      "    fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB, 1, 0)\n"
      "    print('free')\n"
      "except OSError:\n"
      "    print('busy')\n";
  ASSERT_TRUE(ztest::WriteFile(P("probe.py"), probe));
  std::string out;
  ASSERT_EQ(ztest::RunCommand(ztest::Python() + " " + ztest::ShellQuote(P("probe.py")) + " " + ztest::ShellQuote(f), &out), 0);
  EXPECT_EQ(out, "busy\n");
  EXPECT_TRUE(UnlockFileHandle(h));
  ASSERT_EQ(ztest::RunCommand(ztest::Python() + " " + ztest::ShellQuote(P("probe.py")) + " " + ztest::ShellQuote(f), &out), 0);
  EXPECT_EQ(out, "free\n");
  CloseFileHandle(h);
}

TEST_F(PlatformFile, DirectoryListingReportsLinksWithTheirTargets) {
  ASSERT_TRUE(ztest::WriteFile(P("f"), "12345"));
  ASSERT_EQ(mkdir(P("d").c_str(), 0700), 0);
  ASSERT_EQ(symlink("f", P("lf").c_str()), 0);
  ASSERT_EQ(symlink("d", P("ld").c_str()), 0);
  ASSERT_EQ(symlink("nowhere", P("dangling").c_str()), 0);
  void* l = OpenDirListing(dir_.c_str());
  ASSERT_NE(l, nullptr);
  ZOsDirEntry e;
  std::map<std::string, ZOsDirEntry> seen;
  while (NextDirListing(l, &e)) seen[e.name] = e;
  CloseDirListing(l);
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen["f"].size, 5);
  EXPECT_FALSE(seen["f"].isLink);
  EXPECT_TRUE(seen["d"].isDirectory);
  EXPECT_TRUE(seen["lf"].isLink);
  EXPECT_EQ(seen["lf"].size, 5);
  EXPECT_TRUE(seen["ld"].isLink);
  EXPECT_TRUE(seen["ld"].isDirectory);
  EXPECT_EQ(seen["ld"].inode, seen["d"].inode);
  EXPECT_TRUE(seen["dangling"].isLink);
  EXPECT_FALSE(seen["dangling"].isDirectory);
  EXPECT_EQ(OpenDirListing(P("missing").c_str()), nullptr);
}

TEST_F(PlatformFile, LongRelativeAndOverlongPaths) {
  // A path well past the old 260-unit limit opens as any other.
  std::string deep = dir_;
  while (deep.size() < 600) {
    deep += "/" + std::string(40, 'n');
    ASSERT_EQ(mkdir(deep.c_str(), 0700), 0);
  }
  std::string f = deep + "/file.txt";
  int h = OpenFilePath(f.c_str(), kOpenWrite | kOpenCreate);
  ASSERT_GT(h, 2);
  CloseFileHandle(h);
  ZFileStat st;
  EXPECT_TRUE(StatPath(f.c_str(), &st));
  // A relative path is taken relative to the current folder.
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  h = OpenFilePath("rel.txt", kOpenWrite | kOpenCreate);
  EXPECT_GT(h, 2);
  CloseFileHandle(h);
  ASSERT_EQ(chdir(cwd), 0);
  EXPECT_EQ(access(P("rel.txt").c_str(), F_OK), 0);
  // Longer than the system takes: refused, not cut.
  std::string overlong = dir_ + "/" + std::string(5000, 'x');
  EXPECT_EQ(OpenFilePath(overlong.c_str(), kOpenWrite | kOpenCreate), -1);
  EXPECT_FALSE(StatPath(overlong.c_str(), &st));
  EXPECT_EQ(OpenFilePath("", kOpenRead), -1);
  EXPECT_EQ(OpenFilePath(nullptr, kOpenRead), -1);
}

TEST(PlatformPaths, ExecutableAndHome) {
  char buf[4096];
  int n = ExecutablePath(buf, sizeof buf);
  ASSERT_GT(n, 0);
  EXPECT_EQ(buf[0], '/');
  EXPECT_NE(std::string(buf).find("test_platform"), std::string::npos);
  EXPECT_EQ(ExecutablePath(buf, 4), 0);  // does not fit
  EXPECT_GT(HomeFolder(buf, sizeof buf), 0);
  EXPECT_EQ(StdOutHandle(), 1);
  EXPECT_EQ(StdErrHandle(), 2);
}
