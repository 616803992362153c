// The data, temporary and executable folders, and the data-folder override.
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "support/ZTestSupport.h"
#include "ZClasses/System/ZFolders.h"

using namespace zulvar;

namespace {

std::string S(const ZString& s) { return std::string(s.Data(), s.Length()); }

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
 public:
  // A null value unsets the variable for the scope. The name is kept as a pointer, so it must
  // outlive the object, as the string literals used here do.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    const char* old = ::getenv(name);
    had_ = old != nullptr;
    // Copied because the setenv or unsetenv that follows can invalidate the pointer from getenv.
    if (old) old_ = old;
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    // had_ separates a variable that was unset from one that was empty, so the former is removed
    // again, not set to "".
    if (had_) ::setenv(name_, old_.c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::string old_;
  bool had_ = false;
};

unsigned ModeOf(const std::string& path) {
  struct stat st;
  // A missing path yields 0, which fails the comparison with 0700 as a wrong mode would.
  if (stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

class Folders : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = ztest::MakeTempDir("folders");
    ASSERT_FALSE(dir_.empty());
    umask(022);
  }
  void TearDown() override {
    // The override outlasts the call that sets it, so it is cleared here, where gtest arrives even
    // after a failed assertion, before the next test asks for a folder.
    SetDataDirOverride(nullptr);
    ztest::RemoveTree(dir_);
  }
  std::string dir_;
};

}  // namespace

TEST_F(Folders, XdgFoldersAreCreatedPrivate) {
  ScopedEnv config("XDG_CONFIG_HOME", (dir_ + "/cfg/nested").c_str());
  ScopedEnv data("XDG_DATA_HOME", (dir_ + "/data").c_str());
  // Asking for the folder is what creates it, both levels at once, so the mode checks must come
  // after this call.
  EXPECT_EQ(S(AppDataDir()), dir_ + "/cfg/nested/");
  EXPECT_EQ(ModeOf(dir_ + "/cfg"), 0700u);
  EXPECT_EQ(ModeOf(dir_ + "/cfg/nested"), 0700u);
  EXPECT_EQ(S(LocalAppDataDir()), dir_ + "/data/");
  EXPECT_EQ(ModeOf(dir_ + "/data"), 0700u);
}

TEST_F(Folders, HomeDefaultsWhenXdgIsUnsetOrRelative) {
  // Points the home defaults into the test directory, keeping the user's real folders untouched.
  ScopedEnv home("HOME", dir_.c_str());
  ScopedEnv config("XDG_CONFIG_HOME", "relative/dir");  // not absolute: ignored
  ScopedEnv data("XDG_DATA_HOME", nullptr);
  EXPECT_EQ(S(AppDataDir()), dir_ + "/.config/");
  EXPECT_EQ(S(LocalAppDataDir()), dir_ + "/.local/share/");
  EXPECT_EQ(ModeOf(dir_ + "/.local"), 0700u);
  EXPECT_EQ(ModeOf(dir_ + "/.local/share"), 0700u);
}

TEST_F(Folders, OverrideReplacesBothDataFolders) {
  // 1023 characters is the longest override accepted here; 1024 is refused and leaves the earlier
  // one in force.
  std::string ok(1023, 'a');
  ok[0] = '/';
  EXPECT_TRUE(SetDataDirOverride(ok.c_str()));
  EXPECT_EQ(S(AppDataDir()), ok);
  std::string tooLong(1024, 'b');
  EXPECT_FALSE(SetDataDirOverride(tooLong.c_str()));
  EXPECT_EQ(S(LocalAppDataDir()), ok);  // unchanged
  EXPECT_TRUE(SetDataDirOverride((dir_ + "/sandbox").c_str()));
  // An override comes back exactly as given, without the trailing slash that the XDG folders
  // carry.
  EXPECT_EQ(S(AppDataDir()), dir_ + "/sandbox");
  EXPECT_TRUE(SetDataDirOverride(""));
  ScopedEnv config("XDG_CONFIG_HOME", (dir_ + "/cfg").c_str());
  EXPECT_EQ(S(AppDataDir()), dir_ + "/cfg/");
}

TEST_F(Folders, TempAndExecutableFolders) {
  {
    ScopedEnv tmp("TMPDIR", dir_.c_str());
    EXPECT_EQ(S(TempDir()), dir_ + "/");
  }
  {
    ScopedEnv tmp("TMPDIR", nullptr);
    EXPECT_EQ(S(TempDir()), "/tmp/");
  }
  std::string exe = S(ExePath());
  std::string exeDir = S(ExeDir());
  ASSERT_FALSE(exe.empty());
  EXPECT_EQ(exeDir.back(), '/');
  EXPECT_EQ(exe.substr(0, exeDir.size()), exeDir);
  // ExeDir ends in a slash, so cutting its length off the full path leaves the bare file name. The
  // test program must be built under this name.
  EXPECT_EQ(exe.substr(exeDir.size()), "test_system");
  ZWString wide = ExePathW();
  ASSERT_EQ(static_cast<size_t>(wide.Length()), exe.size());  // the path is ASCII here
  for (size_t i = 0; i < exe.size(); ++i) EXPECT_EQ(wide.Data()[i], static_cast<char16_t>(exe[i]));
}
