// The directory walker, checked against find(1) on a tree with links, a link
// loop and hidden entries.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/ZTestSupport.h"
#include "ZClasses/System/ZDirWalker.h"

using namespace zulvar;

namespace {

struct Seen {
  std::vector<std::string> paths;
  std::vector<int> depths;
  std::vector<bool> links;
  std::vector<bool> dirs;
  int stopAfter = -1;
};

bool Record(const ZDirEntry* e, void* user) {
  Seen* s = static_cast<Seen*>(user);
  s->paths.push_back(e->fullPath);
  s->depths.push_back(e->depth);
  s->links.push_back(e->isLink != 0);
  s->dirs.push_back(e->isDirectory != 0);
  return s->stopAfter < 0 || static_cast<int>(s->paths.size()) < s->stopAfter;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) out.push_back(line);
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

class Walker : public ::testing::Test {
 protected:
  // root/
  //   f1 (5 bytes)   .hidden (2 bytes)
  //   a/ f2 (7 bytes)  a/b/ f3 (1 byte)  a/b/up -> ../.. (a loop)
  //   lf -> f1        ld -> <outside>   dangling -> nowhere
  // outside/ g (3 bytes)
  void SetUp() override {
    base_ = ztest::MakeTempDir("walker");
    ASSERT_FALSE(base_.empty());
    root_ = base_ + "/root";
    std::string out = base_ + "/outside";
    ASSERT_EQ(mkdir(root_.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((root_ + "/a").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((root_ + "/a/b").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(out.c_str(), 0700), 0);
    ASSERT_TRUE(ztest::WriteFile(root_ + "/f1", "12345"));
    ASSERT_TRUE(ztest::WriteFile(root_ + "/.hidden", "hh"));
    ASSERT_TRUE(ztest::WriteFile(root_ + "/a/f2", "1234567"));
    ASSERT_TRUE(ztest::WriteFile(root_ + "/a/b/f3", "1"));
    ASSERT_TRUE(ztest::WriteFile(out + "/g", "ggg"));
    ASSERT_EQ(symlink("../..", (root_ + "/a/b/up").c_str()), 0);
    ASSERT_EQ(symlink("f1", (root_ + "/lf").c_str()), 0);
    ASSERT_EQ(symlink(out.c_str(), (root_ + "/ld").c_str()), 0);
    ASSERT_EQ(symlink("nowhere", (root_ + "/dangling").c_str()), 0);
  }
  void TearDown() override { ztest::RemoveTree(base_); }
  std::string Find(const std::string& args) {
    std::string out;
    ztest::RunCommand("find " + args + " 2>/dev/null", &out);
    return out;
  }
  std::string base_;
  std::string root_;
};

}  // namespace

TEST_F(Walker, MatchesFindWithoutFollowingLinks) {
  ZDirWalker w;
  Seen s;
  ASSERT_TRUE(w.Walk(root_.c_str(), Record, &s));
  EXPECT_EQ(Sorted(s.paths), Lines(Find("-P " + ztest::ShellQuote(root_) + " -mindepth 1")));
  // Counters: files are everything that is not a directory (links to files and
  // dangling links included); the two directory links are counted and skipped.
  EXPECT_EQ(w.dirCount, 4u);   // a, a/b, up, ld
  EXPECT_EQ(w.fileCount, 6u);  // f1 .hidden f2 f3 lf dangling
  EXPECT_EQ(w.skippedLinks, 2u);
  EXPECT_EQ(w.failedDirs, 0u);
  EXPECT_EQ(w.totalSize, 5u + 2 + 7 + 1 + 5 + 0);
  // Depths agree with find's.
  std::set<std::string> depth2 = {root_ + "/a/f2", root_ + "/a/b"};
  for (size_t i = 0; i < s.paths.size(); ++i) {
    int want = depth2.count(s.paths[i]) ? 2 : (s.paths[i].rfind(root_ + "/a/b/", 0) == 0 ? 3 : 1);
    EXPECT_EQ(s.depths[i], want) << s.paths[i];
  }
}

TEST_F(Walker, FollowingLinksEndsTheLoopAndMatchesFindL) {
  ZDirWalker w;
  w.followLinks = 1;
  Seen s;
  ASSERT_TRUE(w.Walk(root_.c_str(), Record, &s));
  // find -L descends the link to the outside folder and stops at the loop,
  // which it names on standard error instead of listing it; we report the loop
  // link as an entry and do not descend it.
  std::string loopNote;
  ztest::RunCommand("find -L " + ztest::ShellQuote(root_) + " -mindepth 1 2>&1 >/dev/null", &loopNote);
  EXPECT_NE(loopNote.find("loop"), std::string::npos) << loopNote;
  std::vector<std::string> want = Lines(Find("-L " + ztest::ShellQuote(root_) + " -mindepth 1"));
  want.push_back(root_ + "/a/b/up");
  EXPECT_EQ(Sorted(s.paths), Sorted(want));
  EXPECT_NE(std::find(s.paths.begin(), s.paths.end(), root_ + "/ld/g"), s.paths.end());
  EXPECT_EQ(w.skippedLinks, 1u);  // the loop
}

TEST_F(Walker, MaxDepthHiddenAndFilter) {
  ZDirWalker w;
  w.SetMaxDepth(1);
  Seen s;
  ASSERT_TRUE(w.Walk(root_.c_str(), Record, &s));
  EXPECT_EQ(Sorted(s.paths), Lines(Find("-P " + ztest::ShellQuote(root_) + " -mindepth 1 -maxdepth 1")));
  w.SetMaxDepth(2);
  w.skipHidden = 1;
  s = Seen();
  ASSERT_TRUE(w.Walk(root_.c_str(), Record, &s));
  EXPECT_EQ(Sorted(s.paths),
            Lines(Find("-P " + ztest::ShellQuote(root_) + " -mindepth 1 -maxdepth 2 -not -name '.*'")));
  // A filter that refuses "b" keeps the walker out of it.
  ZDirWalker f;
  f.filter = [](const ZDirEntry* e, void*) { return std::string(e->name) != "b"; };
  s = Seen();
  ASSERT_TRUE(f.Walk(root_.c_str(), Record, &s));
  EXPECT_EQ(std::count(s.paths.begin(), s.paths.end(), root_ + "/a/b/f3"), 0);
  EXPECT_EQ(std::count(s.paths.begin(), s.paths.end(), root_ + "/a/b"), 1);
}

TEST_F(Walker, OneFileOneFolderAtDepthOne) {
  std::string r = base_ + "/small";
  ASSERT_EQ(mkdir(r.c_str(), 0700), 0);
  ASSERT_EQ(mkdir((r + "/sub").c_str(), 0700), 0);
  ASSERT_TRUE(ztest::WriteFile(r + "/file", "x"));
  ASSERT_TRUE(ztest::WriteFile(r + "/sub/inner", "y"));
  ZDirWalker w;
  w.SetMaxDepth(1);
  Seen s;
  ASSERT_TRUE(w.Walk((r + "/").c_str(), Record, &s));  // a trailing separator adds none
  EXPECT_EQ(Sorted(s.paths), (std::vector<std::string>{r + "/file", r + "/sub"}));
  EXPECT_EQ(w.fileCount, 1u);
  EXPECT_EQ(w.dirCount, 1u);
  for (int d : s.depths) EXPECT_EQ(d, 1);
}

TEST_F(Walker, CallbackFalseCancels) {
  ZDirWalker w;
  Seen s;
  s.stopAfter = 1;
  EXPECT_FALSE(w.Walk(root_.c_str(), Record, &s));
  EXPECT_EQ(s.paths.size(), 1u);
  // The walker is reusable; the cancel flag is reset by the next walk.
  Seen all;
  EXPECT_TRUE(w.Walk(root_.c_str(), Record, &all));
  EXPECT_EQ(all.paths.size(), 10u);
}

TEST_F(Walker, MissingRootAndBadArguments) {
  ZDirWalker w;
  EXPECT_FALSE(w.Walk((base_ + "/missing").c_str(), nullptr, nullptr));
  EXPECT_EQ(w.failedDirs, 1u);
  EXPECT_FALSE(w.Walk(nullptr, nullptr, nullptr));
  EXPECT_FALSE(w.Walk("", nullptr, nullptr));
  // No callback: counts only.
  EXPECT_TRUE(w.Walk(root_.c_str(), nullptr, nullptr));
  EXPECT_EQ(w.fileCount, 6u);
}

TEST_F(Walker, UnreadableSubdirectoryIsCountedAndSkipped) {
  if (geteuid() == 0) {
    // Root reads every folder; a folder that vanished between listing and
    // opening stands in for an unreadable one.
    ZDirWalker w;
    struct Ctx {
      std::string victim;
    } ctx{root_ + "/a/b"};
    auto cb = [](const ZDirEntry* e, void* u) {
      Ctx* c = static_cast<Ctx*>(u);
      if (c->victim == e->fullPath) ztest::RemoveTree(c->victim);
      return true;
    };
    EXPECT_TRUE(w.Walk(root_.c_str(), cb, &ctx));
    EXPECT_EQ(w.failedDirs, 1u);
    return;
  }
  ASSERT_EQ(chmod((root_ + "/a/b").c_str(), 0), 0);
  ZDirWalker w;
  EXPECT_TRUE(w.Walk(root_.c_str(), nullptr, nullptr));
  EXPECT_EQ(w.failedDirs, 1u);
  chmod((root_ + "/a/b").c_str(), 0700);
}

TEST(WalkerConcurrency, CancelFromAnotherThread) {
  std::string base = ztest::MakeTempDir("walkcancel");
  // A chain deep enough that the walk is still going when the cancel lands.
  std::string p = base;
  for (int i = 0; i < 200; ++i) {
    p += "/d";
    ASSERT_EQ(mkdir(p.c_str(), 0700), 0);
  }
  struct Ctx {
    ZDirWalker* w;
    std::atomic<int> entries{0};
  };
  ZDirWalker w;
  Ctx ctx;
  ctx.w = &w;
  auto cb = [](const ZDirEntry*, void* u) {
    Ctx* c = static_cast<Ctx*>(u);
    if (c->entries.fetch_add(1) == 10) {
      std::thread t([c] { c->w->Cancel(); });
      t.join();
    }
    return true;
  };
  EXPECT_FALSE(w.Walk(base.c_str(), cb, &ctx));
  EXPECT_EQ(ctx.entries.load(), 11);
  ztest::RemoveTree(base);
}
