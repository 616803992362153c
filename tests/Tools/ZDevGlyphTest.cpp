// `zdev glyph FONT CODEPOINT PIXELS [OUT.pgm]` end to end on DejaVu Sans: the
// printed box and advance and the PGM match the engine's own result; the
// errors exit 1 with their reason.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "ZClasses/Core/ZAlloc.h"
#include "ZulvarUI/Glyph/ZFontTables.h"
#include "ZulvarUI/Glyph/ZGlyphRaster.h"
#include "support/ZTestSupport.h"

namespace {

// Runs the built zdev binary through a shell and compares what it prints and writes with values
// computed in-process by the same font engine. The single test first rasterizes U+0416 itself to
// form the expected line and PGM, then runs the command for a glyph, for a space and for bad
// input. The temporary directory holds the images and the broken font.
const char* kFont = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

int Zdev(const std::string& args, std::string* out) {
  return ztest::RunCommand(ztest::ShellQuote(ztest::BinaryDir() + "/bin/zdev") + " glyph " + args, out);
}

TEST(ZDevGlyph, PrintsTheBoxAndWritesThePgm) {
  std::string data = ztest::ReadFile(kFont);
  if (data.empty()) {
    if (ztest::PeerProgramRequired()) FAIL() << "DejaVuSans.ttf (fonts-dejavu-core) is missing";
    GTEST_SKIP() << "DejaVuSans.ttf is not installed";
  }
  zulvar::ZFontFace face;
  ASSERT_TRUE(zulvar::LoadFontFace(reinterpret_cast<const uint8_t*>(data.data()),
                                   static_cast<int>(data.size()), &face));
  // The command gets only PIXELS (32), so its own scale has to come out as 32 / 2048 = 0.015625
  // for box and advance to agree.
  float scale = 32.0f / 2048.0f;
  int w, h, l, t, advance;
  uint8_t* bitmap = zulvar::RasterizeCodepoint(&face, scale, scale, 0x416, &w, &h, &l, &t);
  ASSERT_NE(bitmap, nullptr);
  zulvar::FontHorizontalMetrics(&face, 0x416, &advance, nullptr);
  char line[128];
  std::snprintf(line, sizeof line, "%d %d %d %d %g\n", w, h, l, t, static_cast<double>(advance * scale));
  // The explicit length w * h keeps zero bytes, the blank pixels, in the string. The copy is made
  // before ZFree releases the bitmap.
  std::string pgm = "P5\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n" +
                    std::string(reinterpret_cast<char*>(bitmap), static_cast<size_t>(w * h));
  zulvar::ZFree(bitmap);

  ztest::TempDir dir("zdevglyph");
  std::string out;
  // Hexadecimal and decimal name the same code point (U+0416, Ж).
  for (const std::string& cp : {std::string("U+0416"), std::string("1046")}) {
    EXPECT_EQ(Zdev(ztest::ShellQuote(kFont) + " " + cp + " 32 " + ztest::ShellQuote(dir.File("g.pgm")), &out),
              0);
    EXPECT_EQ(out, line);
    EXPECT_EQ(ztest::ReadFile(dir.File("g.pgm")), pgm);
  }
  // A space has no outline: an empty box and image, and its advance.
  EXPECT_EQ(Zdev(ztest::ShellQuote(kFont) + " 32 32 " + ztest::ShellQuote(dir.File("s.pgm")), &out), 0);
  // rfind with start 0 tests a prefix, so the advance after the four zeros is not pinned.
  EXPECT_EQ(out.rfind("0 0 0 0 ", 0), 0u) << out;
  EXPECT_EQ(ztest::ReadFile(dir.File("s.pgm")), "P5\n0 0\n255\n");

  // Read as a font header, bytes 4 and 5 (" i") give 0x2069 = 8297 tables, far more than these 30
  // bytes can hold.
  ztest::WriteFile(dir.File("not.ttf"), "this is not a font file at all");
  struct Case {
    std::string args;
    const char* error;
  } cases[] = {
      {ztest::ShellQuote(dir.File("missing.ttf")) + " 65 32", "zdev glyph: cannot read the font file\n"},
      {ztest::ShellQuote(dir.File("not.ttf")) + " 65 32", "zdev glyph: table directory outside the file\n"},
      {ztest::ShellQuote(kFont) + " U+110000 32",
       "zdev glyph: CODEPOINT must be decimal or U+XXXX, at most U+10FFFF\n"},
      {ztest::ShellQuote(kFont) + " 65 0", "zdev glyph: PIXELS must be a number above 0 and at most 4096\n"},
  };
  for (const Case& c : cases) {
    // 2>&1 adds stderr to out, so the comparison below also fails on extra output.
    EXPECT_EQ(Zdev(c.args + " 2>&1", &out), 1) << c.args;
    EXPECT_EQ(out, c.error) << c.args;
  }
}

}  // namespace
