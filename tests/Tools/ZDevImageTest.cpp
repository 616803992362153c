// `zdev image FILE [OUT.pam]` end to end: the printed type and size, and a
// PAM whose pixels ImageMagick reads as it reads the source file; the
// extension is the hint; failures exit 1 with their reason.
#include <gtest/gtest.h>

#include <string>

#include "ZDevTestUtil.h"
#include "support/ZTestSupport.h"

namespace {

int Zdev(const std::string& args, std::string* out) { return zdevtest::RunZdev("image", args, out); }

// What ImageMagick reads a PAM file as, in 8-bit RGBA.
std::string MagickRgba(const std::string& pam) {
  std::string out;
  if (ztest::RunCommand("/usr/bin/convert " + ztest::ShellQuote(pam) + " -depth 8 rgba:-", &out) != 0) return "";
  return out;
}

// What Pillow decodes FILE to, in 8-bit RGBA (no gamma applied, as ours).
std::string PillowRgba(const std::string& file) {
  std::string out;
  const std::string code = "import sys\nfrom PIL import Image\nsys.stdout.buffer.write(Image.open(" +
                           ztest::ShellQuote(file) + ").convert('RGBA').tobytes())\n";
  if (ztest::RunPythonCode(code, &out) != 0) return "";
  return out;
}

std::string PngSuite(const std::string& name) {
  std::string dir = ztest::SourceDir() + "/../shared/vectors/images/pngsuite";
  if (!ztest::FileExists(dir + "/" + name)) dir = "/work/shared/vectors/images/pngsuite";
  return dir + "/" + name;
}

TEST(ZDevImage, PrintsTheSizeAndWritesThePam) {
  ZTEST_REQUIRE_PROGRAM("/usr/bin/convert");
  if (ztest::RunPythonCode("import PIL") != 0) GTEST_SKIP() << "python3-pil is not installed";
  ztest::TempDir dir("zdevimage");
  // A 2 x 1 top-down 24-bit TGA: recognised only through its extension.
  const std::string tga("\0\0\2\0\0\0\0\0\0\0\0\0\2\0\1\0\x18\x20\x01\x02\x03\x04\x05\x06", 24);
  ztest::WriteFile(dir.File("a.TGA"), tga);
  ztest::WriteFile(dir.File("a.bin"), tga);
  ztest::WriteFile(dir.File("cut.tga"), tga.substr(0, 21));  // the second pixel cut off
  struct Case {
    std::string file;
    const char* line;
  } cases[] = {
      {PngSuite("basn6a08.png"), "PNG 32 32\n"},
      {PngSuite("basi3p02.png"), "PNG 32 32\n"},
      {dir.File("a.TGA"), "TGA 2 1\n"},
  };
  std::string out;
  for (const Case& c : cases) {
    const std::string pam = dir.File("out.pam");
    ASSERT_EQ(Zdev(ztest::ShellQuote(c.file) + " " + ztest::ShellQuote(pam), &out), 0) << c.file;
    EXPECT_EQ(out, c.line);
    const std::string data = ztest::ReadFile(pam);
    EXPECT_EQ(data.rfind("P7\n", 0), 0u);
    EXPECT_NE(data.find("DEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n"), std::string::npos);
    const std::string want = PillowRgba(c.file);
    EXPECT_FALSE(want.empty());
    EXPECT_TRUE(MagickRgba(pam) == want) << c.file;
    // Without OUT.pam only the line.
    EXPECT_EQ(Zdev(ztest::ShellQuote(c.file), &out), 0);
    EXPECT_EQ(out, c.line);
  }
  ztest::WriteFile(dir.File("empty.png"), "");
  const std::string usage = "usage: zdev image FILE [OUT.pam]\n";
  struct Failure {
    std::string args;
    int code;
    std::string error;
  } failures[] = {
      {ztest::ShellQuote(dir.File("a.bin")), 1, "zdev image: the file does not decode as a supported image\n"},
      {ztest::ShellQuote(dir.File("cut.tga")), 1,
       "zdev image: the file does not decode as a supported image: TGA pixel data truncated\n"},
      {ztest::ShellQuote(dir.File("missing.png")), 1,
       "zdev image: cannot read the file (missing, empty or above 2 GiB)\n"},
      {ztest::ShellQuote(dir.File("empty.png")), 1,
       "zdev image: cannot read the file (missing, empty or above 2 GiB)\n"},
      {ztest::ShellQuote(dir.File("a.TGA")) + " " + ztest::ShellQuote(dir.File("no/such/dir.pam")), 1,
       "zdev image: cannot write the PAM file\n"},
      {"", 2, usage},
  };
  for (const Failure& f : failures) {
    EXPECT_EQ(Zdev(f.args + " 2>&1", &out), f.code) << f.args;
    EXPECT_EQ(out, f.error) << f.args;
  }
}

}  // namespace
