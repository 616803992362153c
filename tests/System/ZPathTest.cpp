/*
 * Checks path joining and splitting as plain text work, with made-up paths that need not exist.
 * Both slash kinds count as separators, and a name that is already absolute replaces the directory
 * when joined.
 */
#include <string>

#include <gtest/gtest.h>

#include "ZClasses/System/ZPath.h"

using namespace zulvar;

namespace {
std::string S(const ZString& s) { return std::string(s.Data(), s.Length()); }
}  // namespace

TEST(ZPath, Join) {
  struct Case {
    const char* dir;
    const char* name;
    const char* want;
  } cases[] = {
      {"E:\\data", "x.json", "E:\\data/x.json"},
      {"E:\\data\\", "x.json", "E:\\data\\x.json"},
      {"/home/u/", "x", "/home/u/x"},
      {"d", "/abs", "/abs"},
      {"d", "\\abs", "\\abs"},
      {"d", "E:/x", "E:/x"},
      {"d", "E:x", "d/E:x"},  // a drive form needs a separator after the colon
      {"d", "1:/x", "d/1:/x"},
      {"", "n", "n"},
      {"d", "", "d"},
      {"", "", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(S(PathJoin(ZString(c.dir), ZString(c.name))), c.want) << c.dir << " + " << c.name;
}

TEST(ZPath, BaseAndDirName) {
  EXPECT_EQ(S(PathBaseName(ZString("a/b\\c"))), "c");
  EXPECT_EQ(S(PathBaseName(ZString("abc"))), "abc");
  EXPECT_EQ(S(PathBaseName(ZString("a/"))), "");
  // The last separator stays with the directory part, so "a/b\" followed by the base name "c"
  // gives the input back.
  EXPECT_EQ(S(PathDirName(ZString("a/b\\c"))), "a/b\\");
  EXPECT_EQ(S(PathDirName(ZString("abc"))), "");
  EXPECT_EQ(S(PathDirName(ZString("/x"))), "/");
}
