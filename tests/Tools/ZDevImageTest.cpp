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
  return ztest::VectorsFolder("images/pngsuite", name) + "/" + name;
}

TEST(ZDevImage, PrintsTheSizeAndWritesThePam) {
  ZTEST_REQUIRE_PROGRAM("/usr/bin/convert");
  ZTEST_REQUIRE_PYTHON_MODULES("PIL");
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
      {ztest::ShellQuote(dir.File("a.bin")), 1,
       "zdev image: the file does not decode as a supported image: not a recognised image format (no known "
       "signature, and the extension names none)\n"},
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

// Every refusal names the format and what is wrong: a size over the pixel
// limit with the size, a cut file as truncated (WebP cut inside the slack
// its RIFF size check allows too), an unsupported form, a damaged structure.
// The files come from image_refusals.py (real tools' output, spoiled).
TEST(ZDevImage, RefusalsNameTheFormatAndTheFault) {
  for (const char* tool : {"cjpeg", "cwebp", "dwebp", "/usr/bin/convert"}) ZTEST_REQUIRE_PROGRAM(tool);
  ztest::TempDir dir("zdevimage_refusals");
  std::string out;
  ASSERT_EQ(ztest::RunPython(ztest::TestScript("Tools/image_refusals.py"), {dir.path()}, &out), 0) << out;
  ztest::WriteFile(dir.File("repro.cur"),
                   ztest::ReadFile(ztest::SourceDir() +
                                   "/tests/fuzz/corpus/fuzz_image_ico/1ded336d1a6bb39a4810ef686547aa66fdffc2af"));
  const std::string over = " pixels is over the limit of 67108864 pixels";
  const std::string cut = "WebP truncated (RIFF size past the end)";
  const struct {
    const char* file;
    std::string reason;
  } rows[] = {
      {"huge.qoi", "QOI image of 23170 x 23170" + over},
      {"huge.png", "PNG image of 8193 x 8192" + over},
      {"huge.tif", "TIFF image of 8193 x 8193" + over},
      {"huge.jpg", "JPEG image of 65500 x 65500" + over},
      {"huge.gif", "GIF image of 65535 x 65535" + over},
      {"huge-canvas.webp", "WebP image of 8193 x 8193" + over},
      {"huge-vp8.webp", "WebP image of 16383 x 16383" + over},
      {"huge-vp8l.webp", "WebP image of 16383 x 16383" + over},
      {"version-vp8l.webp", "WebP VP8L version bits are not 0 (unsupported version)"},
      {"zero-vp8.webp", "WebP VP8 frame of zero width or height"},
      {"ff-vp8.webp", "WebP VP8 partition starting with 0xFF"},
      {"alph-reserved.webp", "WebP ALPH reserved header bits are not 0"},
      {"alph-method2.webp", "WebP ALPH compression method 2 or 3 (unsupported)"},
      {"clears.gif", "GIF frame LZW data damaged (no pixel decoded)"},
      {"badprog.jpg", "JPEG progressive scans damaged or inconsistent"},
      {"rle8.bmp", "BMP RLE8 compression (unsupported)"},
      {"zero.qoi", "QOI header gives a zero width or height"},
      {"repro.cur", "CUR: image of entry 0: BMP: BITMAPINFOHEADER too large (> 4096 byte)"},
      {"cut1-lossless.webp", cut}, {"cut2-lossless.webp", cut}, {"cut3-lossless.webp", cut},
      {"cut1-lossy.webp", cut},    {"cut2-lossy.webp", cut},    {"cut3-lossy.webp", cut},
      {"cut1-alpha.webp", cut},    {"cut2-alpha.webp", cut},    {"cut3-alpha.webp", cut},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(Zdev(ztest::ShellQuote(dir.File(r.file)) + " 2>&1", &out), 1) << r.file;
    EXPECT_EQ(out, "zdev image: the file does not decode as a supported image: " + r.reason + "\n") << r.file;
  }
  // The sources before spoiling decode, so each row shows its own fault.
  for (const char* good : {"base.jpg", "prog.jpg", "lossless.webp", "lossy.webp", "alpha.webp", "src.png"}) {
    EXPECT_EQ(Zdev(ztest::ShellQuote(dir.File(good)), &out), 0) << good << ": " << out;
  }
}

// Two "ALPH" chunks before the image (a raw plane of 0x40, then cwebp's
// own): the last is applied, as dwebp applies it.
TEST(ZDevImage, TheLastOfTwoAlphaPlanesAsDwebp) {
  for (const char* tool : {"cwebp", "dwebp", "/usr/bin/convert"}) ZTEST_REQUIRE_PROGRAM(tool);
  ztest::TempDir dir("zdevimage_alph");
  std::string out;
  ASSERT_EQ(ztest::RunPython(ztest::TestScript("Tools/image_refusals.py"), {dir.path()}, &out), 0) << out;
  ASSERT_EQ(Zdev(ztest::ShellQuote(dir.File("two-alph.webp")) + " " + ztest::ShellQuote(dir.File("ours.pam")), &out),
            0);
  ASSERT_EQ(ztest::RunCommand("dwebp -quiet -nofancy " + ztest::ShellQuote(dir.File("two-alph.webp")) + " -pam -o " +
                              ztest::ShellQuote(dir.File("theirs.pam"))),
            0);
  auto alpha = [](const std::string& pam) {
    const std::string data = ztest::ReadFile(pam);
    const size_t at = data.find("ENDHDR\n");
    std::string a;
    for (size_t i = at + 7 + 3; at != std::string::npos && i < data.size(); i += 4) a.push_back(data[i]);
    return a;
  };
  const std::string ours = alpha(dir.File("ours.pam")), theirs = alpha(dir.File("theirs.pam"));
  ASSERT_EQ(ours.size(), 24u * 16u);
  EXPECT_EQ(ours, theirs);
  EXPECT_NE(ours, std::string(ours.size(), '\x40'));  // not the first plane
}

}  // namespace
