// The base class's loading and saving paths, seen through ZBmpFile: load
// failures and their codes, reuse of an object, Load against LoadBuffer, and
// SaveFile's temporary file and rename.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "Image/ImageTestUtil.h"
#include "ZClasses/Image/ZBmpFile.h"
#include "support/ZTestSupport.h"

using namespace zulvar;
using namespace itest;

namespace {

// A bottom-up 24-bit BMP of w x 1 pixels whose blue channel is `seed` + x.
Bytes SmallBmp(int w, uint8_t seed) {
  Bytes b = {'B', 'M'};
  int stride = (w * 3 + 3) / 4 * 4;
  Le32(b, 54 + stride);
  Le32(b, 0);
  Le32(b, 54);
  Le32(b, 40);
  Le32(b, w);
  Le32(b, 1);
  Le16(b, 1);
  Le16(b, 24);
  for (int i = 0; i < 6; i++) Le32(b, 0);
  for (int x = 0; x < stride; x++) b.push_back(uint8_t(x < w * 3 && x % 3 == 0 ? seed + x / 3 : 0));
  return b;
}

TEST(ImageFileTest, LoadFailuresSetTheirCodeAndEmptyTheObject) {
  ztest::TempDir dir("imgbase");
  std::string emptyFile = dir.File("empty.bmp");
  WriteBytes(emptyFile, {});
  std::string missing = dir.File("missing.bmp");
  struct Case {
    const char* what;
    std::function<bool(ZBmpFile&)> load;
    int code;
    const char* message;
  } cases[] = {
      {"null path", [](ZBmpFile& f) { return f.LoadFile(nullptr); }, 8, "invalid file path"},
      {"empty path", [](ZBmpFile& f) { return f.LoadFile(""); }, 8, "invalid file path"},
      {"missing file", [&](ZBmpFile& f) { return f.LoadFile(missing.c_str()); }, 2,
       "file not found or empty"},
      {"zero-length file", [&](ZBmpFile& f) { return f.LoadFile(emptyFile.c_str()); }, 2,
       "file not found or empty"},
      {"empty buffer", [](ZBmpFile& f) { return f.LoadBuffer(ZByteArray()); }, 2, "buffer is empty"},
      {"empty buffer via Load", [](ZBmpFile& f) { return f.Load(ZByteArray()); }, 2, "buffer is empty"},
  };
  for (const Case& c : cases) {
    ZBmpFile f;
    ASSERT_TRUE(f.LoadBuffer(ToArray(SmallBmp(3, 10))));
    EXPECT_FALSE(c.load(f)) << c.what;
    EXPECT_EQ(f.ErrorCode(), c.code) << c.what;
    EXPECT_STREQ(f.ErrorMessage().Data(), c.message) << c.what;
    // The previous image is gone, not kept.
    EXPECT_FALSE(f.IsLoaded()) << c.what;
    EXPECT_EQ(f.DecodeRgba().Size(), 0) << c.what;
  }
}

TEST(ImageFileTest, ASecondLoadReplacesTheFirstAndAFailedOneEmpties) {
  ztest::TempDir dir("imgbase");
  std::string path = dir.File("b.bmp");
  WriteBytes(path, SmallBmp(2, 200));
  ZBmpFile f;
  ASSERT_TRUE(f.LoadBuffer(ToArray(SmallBmp(3, 10))));
  ASSERT_TRUE(f.LoadFile(path.c_str()));
  EXPECT_EQ(f.Width(), 2);
  Bytes rgba = ToVec(f.DecodeRgba());
  ASSERT_EQ(rgba.size(), 8u);
  EXPECT_EQ(rgba[2], 200);
  EXPECT_EQ(rgba[6], 201);
  Bytes bad = SmallBmp(3, 10);
  bad[28] = 7;  // bpp 7
  EXPECT_FALSE(f.LoadBuffer(ToArray(bad)));
  EXPECT_EQ(f.ErrorCode(), 6);
  EXPECT_FALSE(f.IsLoaded());
  EXPECT_EQ(f.Width(), 0);
  EXPECT_EQ(f.Serialize().Size(), 0);
  // A later good load clears the error.
  ASSERT_TRUE(f.LoadBuffer(ToArray(SmallBmp(3, 10))));
  EXPECT_EQ(f.ErrorCode(), 0);
  EXPECT_STREQ(f.ErrorMessage().Data(), "");
}

TEST(ImageFileTest, LoadAndLoadBufferAgree) {
  Bytes good = SmallBmp(5, 1);
  Bytes bad = good;
  bad[18] = 0;  // width 0
  for (const Bytes& b : {good, bad}) {
    ZBmpFile a, c;
    bool ra = a.Load(ToArray(b));
    bool rc = c.LoadBuffer(ToArray(b));
    EXPECT_EQ(ra, rc);
    EXPECT_EQ(a.ErrorCode(), c.ErrorCode());
    EXPECT_STREQ(a.ErrorMessage().Data(), c.ErrorMessage().Data());
    EXPECT_EQ(ToVec(a.DecodeRgba()), ToVec(c.DecodeRgba()));
  }
}

TEST(ImageFileTest, SaveFileWritesTheSerialisedBytesAndNoTemporaryFile) {
  ztest::TempDir dir("imgbase");
  std::string path = dir.File("out.bmp");
  ZBmpFile f;
  EXPECT_FALSE(f.SaveFile(path.c_str()));  // not loaded: nothing to write
  EXPECT_FALSE(ztest::FileExists(path));
  EXPECT_FALSE(ztest::FileExists(path + ".tmp"));
  EXPECT_FALSE(f.SaveFile(nullptr));
  EXPECT_FALSE(f.SaveFile(""));

  ASSERT_TRUE(f.LoadBuffer(ToArray(SmallBmp(4, 3))));
  WriteBytes(path, {'o', 'l', 'd'});
  ASSERT_TRUE(f.SaveFile(path.c_str()));
  EXPECT_EQ(ReadBytes(path), ToVec(f.Serialize()));
  EXPECT_FALSE(ztest::FileExists(path + ".tmp"));

  // SaveFile reports through its result only.
  ZBmpFile g;
  EXPECT_FALSE(g.LoadBuffer(ZByteArray()));
  EXPECT_FALSE(g.SaveFile(path.c_str()));
  EXPECT_EQ(g.ErrorCode(), 2);
}

TEST(ImageFileTest, AFailedSaveLeavesNoTemporaryFileAndTheTargetUnchanged) {
  ztest::TempDir dir("imgbase");
  ZBmpFile f;
  ASSERT_TRUE(f.LoadBuffer(ToArray(SmallBmp(4, 3))));

  // The rename fails: the target is a folder that holds a file.
  std::string target = dir.File("target");
  ASSERT_EQ(mkdir(target.c_str(), 0700), 0);
  WriteBytes(target + "/keep", {'k'});
  EXPECT_FALSE(f.SaveFile(target.c_str()));
  EXPECT_FALSE(ztest::FileExists(target + ".tmp"));
  EXPECT_EQ(ReadBytes(target + "/keep"), Bytes({'k'}));

  // A read-only folder: the temporary file cannot be created (root can
  // write anyway, so that half runs only where the folder really refuses).
  std::string ro = dir.File("ro");
  ASSERT_EQ(mkdir(ro.c_str(), 0700), 0);
  std::string file = ro + "/img.bmp";
  WriteBytes(file, {'o', 'l', 'd'});
  chmod(ro.c_str(), 0500);
  if (access(ro.c_str(), W_OK) != 0) {
    EXPECT_FALSE(f.SaveFile(file.c_str()));
    EXPECT_FALSE(ztest::FileExists(file + ".tmp"));
    EXPECT_EQ(ReadBytes(file), Bytes({'o', 'l', 'd'}));
  }
  chmod(ro.c_str(), 0700);
}

TEST(ImageFileTest, ProbeBufferRefusesEmptyArrays) {
  ZBmpFile f;
  EXPECT_FALSE(f.ProbeBuffer(ZByteArray()));
  EXPECT_TRUE(f.ProbeBuffer(ToArray(SmallBmp(1, 0))));
  EXPECT_FALSE(f.IsLoaded());  // probing does not load
}

}  // namespace
