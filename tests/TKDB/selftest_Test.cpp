// The self-test and its sandbox folder, run in this process: the summary,
// the planted-directory failure, and that the user's own store is neither
// read nor changed.
#include <sys/stat.h>
#include <unistd.h>

#include "StoreFixture.h"
#include "TKDB/SelfTest/SelfTest.h"
#include "TKDB/SelfTest/SelfTestSandbox.h"
#include "ZClasses/System/ZFolders.h"
#include "ZClasses/System/ZPath.h"

using zulvar::ZString;

namespace {

std::string SandboxPathFor(const char* name) {
  ZString dir = zulvar::PathJoin(zulvar::TempDir(), ZString((std::string(name) + "_selftest_" +
                                                             std::to_string(getpid())).c_str()));
  return dir.Data();
}

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

class SelfTestRun : public StoreTest {
 protected:
  // Runs the self-test with standard output captured.
  int Run(const char* summaryFile, std::string* out) {
    testing::internal::CaptureStdout();
    int rc = RunSelfTest(summaryFile);
    fflush(stdout);
    *out = testing::internal::GetCapturedStdout();
    // The self-test clears the data-folder override when it ends; the
    // fixture's folder comes back for the checks that follow.
    zulvar::SetDataDirOverride(dir_.c_str());
    StoreUnload();
    return rc;
  }
};

TEST_F(SelfTestRun, PassesAndLeavesTheUserStoreAlone) {
  ConnectionRecord mine;
  mine.id = "mine";
  mine.name = "my db";
  mine.typeKey = "sqlite";
  mine.target = "/nowhere.db";
  bool stored = false;
  ASSERT_EQ(std::string(StoreSaveConnection(mine, ZString("s3cret"), &stored).Data()), "mine");
  std::string storeBefore = ztest::ReadFile(StoreFile());
  std::string secretBefore = ztest::ReadFile(AppFolder() + "/secrets/mine.sec");
  StoreUnload();

  std::string summaryDir = ztest::MakeTempDir("summary");
  std::string out;
  EXPECT_EQ(Run((summaryDir + "/out.txt").c_str(), &out), 0);
  const std::string want = "{\"ok\":true,\"passed\":7,\"total\":7,\"categories\":12,\"engineTypes\":53}\n";
  EXPECT_EQ(out, want);
  EXPECT_EQ(ztest::ReadFile(summaryDir + "/out.txt"), want);
  ztest::RemoveTree(summaryDir);

  EXPECT_EQ(std::string(GetSelfTestSandboxDir().Data()), "");
  EXPECT_FALSE(Exists(SandboxPathFor("TKDB_selftest")));
  EXPECT_EQ(ztest::ReadFile(StoreFile()), storeBefore);
  EXPECT_EQ(ztest::ReadFile(AppFolder() + "/secrets/mine.sec"), secretBefore);
  EXPECT_FALSE(Exists(AppFolder() + "/demo"));
  EXPECT_EQ(StoreConnectionCount(), 1);
}

TEST_F(SelfTestRun, PlantedDirectoryFailsTheDemoChecks) {
  // A sandbox made beforehand is the one the self-test uses.
  std::string sandbox = MakeSelfTestSandbox("TKDB_selftest").Data();
  ASSERT_FALSE(sandbox.empty());
  ASSERT_EQ(ztest::RunCommand("mkdir -p " + ztest::ShellQuote(sandbox + "/TKDB/demo/people.sqlite")), 0);
  std::string out;
  EXPECT_EQ(Run(nullptr, &out), 1);
  // Checks 2 to 6 depend on the demo databases; the registry and the
  // secrets still pass.
  EXPECT_EQ(out, "{\"ok\":false,\"passed\":2,\"total\":7,\"categories\":12,\"engineTypes\":53}\n");
  EXPECT_FALSE(Exists(sandbox));
}

TEST(SelfTestSandbox, MadeOnceRemovedWithoutFollowingLinks) {
  EXPECT_EQ(std::string(GetSelfTestSandboxDir().Data()), "");
  std::string outside = ztest::MakeTempDir("outside");
  ztest::WriteFile(outside + "/keep.txt", "keep");
  std::string path = SandboxPathFor("engtest");
  // A link planted where the sandbox goes is removed, never followed.
  ASSERT_EQ(symlink(outside.c_str(), path.c_str()), 0);

  std::string made = MakeSelfTestSandbox("engtest").Data();
  ASSERT_EQ(made, path);
  struct stat st;
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(std::string(MakeSelfTestSandbox("other").Data()), path);
  EXPECT_EQ(std::string(GetSelfTestSandboxDir().Data()), path);
  EXPECT_EQ(std::string(zulvar::AppDataDir().Data()).rfind(path, 0), 0u);

  // Links inside the tree, to a folder and to a file outside, go without
  // what they point to.
  ASSERT_EQ(mkdir((path + "/sub").c_str(), 0700), 0);
  ztest::WriteFile(path + "/sub/f.txt", "x");
  ASSERT_EQ(symlink(outside.c_str(), (path + "/sub/dirlink").c_str()), 0);
  ASSERT_EQ(symlink((outside + "/keep.txt").c_str(), (path + "/filelink").c_str()), 0);
  EXPECT_TRUE(RemoveSelfTestSandbox());
  EXPECT_FALSE(Exists(path));
  EXPECT_EQ(ztest::ReadFile(outside + "/keep.txt"), "keep");
  EXPECT_EQ(std::string(GetSelfTestSandboxDir().Data()), "");
  EXPECT_TRUE(RemoveSelfTestSandbox());
  ztest::RemoveTree(outside);
}

TEST(SelfTestSandbox, RefusesAFolderThatIsNotPrivate) {
  std::string path = SandboxPathFor("engshared");
  ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
  ztest::WriteFile(path + "/theirs.txt", "theirs");
  EXPECT_EQ(std::string(MakeSelfTestSandbox("engshared").Data()), "");
  EXPECT_EQ(ztest::ReadFile(path + "/theirs.txt"), "theirs");
  ztest::RemoveTree(path);
}

}  // namespace
