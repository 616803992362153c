// Atomic replacement: a save killed at any moment leaves the old or the new
// file, complete.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/ZTestSupport.h"
#include "ZClasses/System/ZAtomicFile.h"

using namespace zulvar;

namespace {

class AtomicFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = ztest::MakeTempDir("atomic");
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override { ztest::RemoveTree(dir_); }
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    DIR* d = opendir(dir_.c_str());
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") out.push_back(n);
    }
    closedir(d);
    return out;
  }
  std::string dir_;
};

}  // namespace

TEST_F(AtomicFile, ReplacesAndLeavesNothingBehind) {
  std::string path = dir_ + "/state.json";
  umask(022);
  ASSERT_TRUE(ReplaceFileAtomic(path.c_str(), "first", 5));
  EXPECT_EQ(ztest::ReadFile(path), "first");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE(ReplaceFileAtomic(ZString(path.c_str()), ZByteArray("second!", 7)));
  EXPECT_EQ(ztest::ReadFile(path), "second!");
  ASSERT_TRUE(ReplaceFileAtomic(path.c_str(), nullptr, 0));
  EXPECT_EQ(ztest::ReadFile(path), "");
  EXPECT_EQ(Names(), std::vector<std::string>{"state.json"});
  EXPECT_FALSE(ReplaceFileAtomic(nullptr, "x", 1));
  EXPECT_FALSE(ReplaceFileAtomic("", "x", 1));
  EXPECT_FALSE(ReplaceFileAtomic(path.c_str(), nullptr, 3));
  EXPECT_FALSE(ReplaceFileAtomic(path.c_str(), "x", -1));
}

TEST_F(AtomicFile, FailedRenameKeepsTheTargetAndRemovesTheTemporaryFile) {
  // A non-empty directory cannot be replaced by a file.
  std::string target = dir_ + "/target";
  ASSERT_EQ(mkdir(target.c_str(), 0700), 0);
  ASSERT_TRUE(ztest::WriteFile(target + "/keep", "k"));
  EXPECT_FALSE(ReplaceFileAtomic(target.c_str(), "data", 4));
  EXPECT_EQ(ztest::ReadFile(target + "/keep"), "k");
  EXPECT_EQ(Names(), std::vector<std::string>{"target"});
  // A folder that does not exist.
  EXPECT_FALSE(ReplaceFileAtomic((dir_ + "/missing/f").c_str(), "data", 4));
}

TEST_F(AtomicFile, KilledMidSaveLeavesOldOrNewWhole) {
  std::string path = dir_ + "/store";
  const std::string a(3 * 1024 * 1024, 'a');
  const std::string b(2 * 1024 * 1024 + 11, 'b');
  ASSERT_TRUE(ztest::WriteFile(path, "old"));
  for (int round = 0; round < 12; ++round) {
    // The child reports every save it completed on a pipe; the parent kills
    // it once it has heard of 1 to 3 of them, while the next save runs.
    int done[2];
    ASSERT_EQ(pipe(done), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(done[0]);
      for (int i = 0; i < 10000; ++i) {
        const std::string& s = (i & 1) ? b : a;
        ReplaceFileAtomic(path.c_str(), s.data(), static_cast<int64_t>(s.size()));
        if (write(done[1], "s", 1) != 1) _exit(1);
      }
      _exit(0);
    }
    close(done[1]);
    const int wanted = 1 + round % 3;
    int heard = 0;
    char c;
    while (heard < wanted && read(done[0], &c, 1) == 1) heard++;
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    close(done[0]);
    ASSERT_EQ(heard, wanted) << "round " << round;
    std::string now = ztest::ReadFile(path);
    // At least one save completed, so the old text is gone for good.
    ASSERT_TRUE(now == a || now == b) << "round " << round << ": " << now.size() << " bytes";
  }
}
