// ICO/CUR: files made by ImageMagick and Pillow decode entry by entry to what
// Pillow decodes; hand-built DIBs pin the transparency rules (32-bit alpha or
// the AND mask), the palette size, row order and the parse errors.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Image/IcoFixtures.h"
#include "Image/ImageTestUtil.h"
#include "ZClasses/Image/ZIcoFile.h"
#include "support/ZTestSupport.h"

using namespace zulvar;
using namespace itest;

namespace {

// Checks ZIcoFile against tool-made icons and against files assembled byte by byte. A Python
// script writes the tool files and a manifest with one fixture per icon entry, whose pixels,
// directory data and Serialize output are compared. The Ico, Dib and Dib24 helpers build small
// files that each fix one rule, most of them decoded through DecodeOnly. The header and entry
// parsing functions are also called directly, to test their size and capacity arguments.
std::vector<Fixture> IcoToolFixtures(int seed) {
  const std::string dir = WorkDir() + "/ico_" + std::to_string(seed);
  std::string out;
  if (ztest::RunPython(ztest::TestScript("Image/ico_fixtures.py"), {dir, std::to_string(seed)}, &out) != 0) {
    ADD_FAILURE() << "ico_fixtures.py failed: " << out;
    return {};
  }
  return ReadManifest(dir);
}

Bytes DecodeOnly(const Bytes& file, int index = 0) {
  ZIcoFile ico;
  EXPECT_TRUE(ico.LoadBuffer(ToArray(file))) << ico.ErrorMessage().Data();
  return ToVec(ico.DecodeEntry(index));
}

}  // namespace

TEST(IcoFileTest, ToolFilesMatchPillow) {
  ZTEST_REQUIRE_PROGRAM("/usr/bin/convert");
  ZTEST_REQUIRE_PYTHON_MODULES("PIL");
  for (int seed : {3, 4}) {
    const std::vector<Fixture> list = IcoToolFixtures(seed);
    ASSERT_EQ(list.size(), 12u);
    for (const Fixture& x : list) {
      // A fixture is named file#index, so png.ico#2 is entry 2 of png.ico. A file with three
      // images is therefore loaded three times.
      const int index = std::stoi(x.name.substr(x.name.find('#') + 1));
      ZIcoFile ico;
      ASSERT_TRUE(ico.LoadFile(x.file.c_str())) << x.name;
      const std::string file = x.name.substr(0, x.name.find('#'));
      // The || terms bind before the ?:, so any of the three names selects 3 and other files must
      // hold 1 image.
      EXPECT_EQ(ico.ImageCount(), file == "im.ico" || file == "png.ico" || file == "bmp.ico" ? 3 : 1) << x.name;
      EXPECT_STREQ(ico.FormatName(), "ICO");
      EXPECT_EQ(FirstDifference(ToVec(ico.DecodeEntry(index)), x.expected, x.width), "") << x.name << " seed " << seed;
      IcoEntry e;
      ASSERT_TRUE(ico.GetEntry(index, &e));
      // ImageMagick's 256 x 256 entry says 0 x 0 in the directory.
      if (x.width == 256) {
        // The directory has one byte per dimension, so 256 does not fit and is written as 0;
        // GetEntry must turn it back.
        EXPECT_EQ(e.width, 256) << x.name;
      }
      EXPECT_EQ(e.kind, x.name.rfind("png.ico", 0) == 0 || x.width == 256 ? kIcoPayloadPng : kIcoPayloadDib)
          << x.name;
      EXPECT_EQ(ToVec(ico.Serialize()), ReadBytes(x.file)) << x.name;
    }
  }
}

TEST(IcoFileTest, DibTransparencyPaletteAndRowOrder) {
  // Output pixels, top row first, of Dib24's colour rows.
  const Bytes rgb = {9, 8, 7, 12, 11, 10, 3, 2, 1, 6, 5, 4};
  auto withAlpha = [&rgb](std::vector<uint8_t> alpha) {
    Bytes out;
    for (int i = 0; i < 4; i++) {
      out.insert(out.end(), {rgb[i * 3], rgb[i * 3 + 1], rgb[i * 3 + 2], alpha[i]});
    }
    return out;
  };
  // Mask rows run bottom-up like the pixels, are padded to 4 bytes and start at the high bit. 0x40
  // hides the bottom right pixel and 0x80 the top left one, giving alpha 0, 255, 255, 0 from the
  // top.
  const Bytes mask = {0x40, 0, 0, 0, 0x80, 0, 0, 0};
  // Pixels are stored blue, green, red, fourth byte, with the bottom row first. Fourth bytes 0,
  // 20, 30, 40 thus come out as alpha 30, 40, 0, 20; a single non-zero one makes all four count as
  // alpha, even the 0.
  auto pixels32 = [](std::vector<uint8_t> fourth) {
    return Bytes{1, 2, 3, fourth[0], 4, 5, 6, fourth[1], 7, 8, 9, fourth[2], 10, 11, 12, fourth[3]};
  };
  // 256-entry palette (colours used 0): entry i is R i/2, G 255 - i, B i.
  Bytes palette;
  for (int i = 0; i < 256; i++) palette.insert(palette.end(), {uint8_t(i), uint8_t(255 - i), uint8_t(i / 2), 0});
  auto entry = [](int i) { return Bytes{uint8_t(i / 2), uint8_t(255 - i), uint8_t(i), 255}; };
  Bytes paletted;
  // The stored rows are 200, 3 and then 0, 255, each padded to 4 bytes. Bottom-up order turns them
  // into 0, 255, 200, 3, and index 200 decodes to 100, 55, 200, 255.
  for (int i : {0, 255, 200, 3}) {
    Bytes p = entry(i);
    paletted.insert(paletted.end(), p.begin(), p.end());
  }

  struct Case {
    const char* what;
    Bytes image;
    Bytes expected;
  };
  const std::vector<Case> cases = {
      {"24-bit with mask", Dib24(true), withAlpha({0, 255, 255, 0})},
      {"24-bit without room for the mask", Dib24(false), withAlpha({255, 255, 255, 255})},
      {"24-bit top-down with mask",
       Dib(2, -2, 24, 0, {}, {7, 8, 9, 10, 11, 12, 0, 0, 1, 2, 3, 4, 5, 6, 0, 0}, {0x80, 0, 0, 0, 0x40, 0, 0, 0}),
       withAlpha({0, 255, 255, 0})},
      {"32-bit, fourth bytes 0, mask", Dib(2, 2, 32, 0, {}, pixels32({0, 0, 0, 0}), mask),
       withAlpha({0, 255, 255, 0})},
      {"32-bit, some fourth bytes set, mask ignored", Dib(2, 2, 32, 0, {}, pixels32({0, 20, 30, 40}), mask),
       withAlpha({30, 40, 0, 20})},
      {"8-bit, colours used 0", Dib(2, 2, 8, 0, palette, {200, 3, 0, 0, 0, 255, 0, 0}, Bytes(8, 0)), paletted},
      {"PNG signature, then no PNG", [] {
         Bytes b = {0x89, 'P', 'N', 'G', 13, 10, 26, 10};
         b.resize(60, 0x28);
         return b;
       }(), {}},
      {"DIB palette past the payload", Dib(2, 2, 8, 300, palette, {}, {}), {}},
  };
  for (const Case& c : cases) {
    // The directory says 32 bits for every case, also the 8-bit and 24-bit ones, so the depth must
    // come from the DIB's own header.
    EXPECT_EQ(DecodeOnly(Ico(1, {{2, 2, 1, 32, c.image}})), c.expected) << c.what;
  }
}

TEST(IcoFileTest, CursorHotspotsAndEmptyEntries) {
  const Bytes cur = Ico(2, {{0, 0, 5, 7, Dib24(true)}, {16, 16, 0, 0, {}}});
  ZIcoFile ico;
  ASSERT_TRUE(ico.LoadBuffer(ToArray(cur)));
  EXPECT_STREQ(ico.FormatName(), "CUR");
  EXPECT_STREQ(ico.MimeType(), "image/x-win-bitmap");
  IcoEntry e;
  ASSERT_TRUE(ico.GetEntry(0, &e));
  EXPECT_EQ(e.width, 256);
  EXPECT_EQ(e.height, 256);
  // In a cursor these two directory fields hold the hotspot, x then y, and are passed on
  // unchanged.
  EXPECT_EQ(e.planes, 5);
  EXPECT_EQ(e.bitCount, 7);
  EXPECT_EQ(e.kind, kIcoPayloadDib);
  EXPECT_FALSE(ico.GetEntry(2, &e));
  EXPECT_FALSE(ico.GetEntry(-1, &e));
  EXPECT_FALSE(ico.GetEntry(0, nullptr));
  // 16 bytes are 2 x 2 pixels: the DIB's own size decides, not the 256 x 256 of the directory.
  EXPECT_EQ(ico.DecodeEntry(0).Size(), 16);
  // An entry of 0 bytes is not checked against the file and decodes to
  // nothing, wherever its offset points.
  Bytes wild = cur;
  // Offset 34 is the image offset of the second entry: 6 header bytes, one 16-byte entry, then 12
  // bytes into the next. Serialize must write the wild value back as it was.
  PutLe32(wild, 6 + 16 + 12, 0xFFFFFFF0);
  ASSERT_TRUE(ico.LoadBuffer(ToArray(wild)));
  EXPECT_EQ(ico.DecodeEntry(1).Size(), 0);
  EXPECT_EQ(ico.GetEntryData(1).Size(), 0);
  EXPECT_EQ(ToVec(ico.Serialize()), wild);

  ZIcoFile icon;
  ASSERT_TRUE(icon.LoadBuffer(ToArray(Ico(1, {{2, 2, 1, 24, Dib24(true)}}))));
  EXPECT_STREQ(icon.FormatName(), "ICO");
  EXPECT_STREQ(icon.MimeType(), "image/vnd.microsoft.icon");
  ZTagMap* map = icon.Describe();
  ASSERT_NE(map, nullptr);
  map->AddRef();
  EXPECT_EQ(map->Get(1).value, 1u);
  EXPECT_EQ(map->Get(2).value, 1u);
  EXPECT_EQ(map->BytesOf(3).Size(), int(6 + 16 + Dib24(true).size()));
  map->Release();
}

TEST(IcoFileTest, ParseErrors) {
  const Bytes valid = Ico(1, {{2, 2, 1, 24, Dib24(true)}});
  // In the valid file the directory ends at 22, where the image starts. Offset 21 therefore
  // overlaps it by one byte, and a length of size - 21 ends one byte past the file. Two entries
  // need 38 bytes, so 30 are too few. Offset 0xFFFFFFF0 plus the length would wrap in 32 bits and
  // seem to fit.
  const std::vector<ParseErrorCase> cases = {
      {"5 bytes", [](Bytes& b) { b.resize(5); }, kImageTruncated, "ICO needs ≥ 6-byte header"},
      {"reserved not 0", [](Bytes& b) { b[1] = 1; }, kImageBadFormat, "not ICO/CUR (magic mismatch)"},
      {"type 3", [](Bytes& b) { b[2] = 3; }, kImageBadFormat, "not ICO/CUR (magic mismatch)"},
      {"no images", [](Bytes& b) { b[4] = 0; }, kImageBadFormat, "ICO directory holds no image (count 0)"},
      {"no images, a cursor", [](Bytes& b) { b[2] = 2; b[4] = 0; }, kImageBadFormat,
       "CUR directory holds no image (count 0)"},
      {"257 images", [](Bytes& b) { PutLe16(b, 4, 257); }, kImageMalformed, "ICO image count exceeds limit (256)"},
      {"2 images, one entry", [](Bytes& b) { PutLe16(b, 4, 2); b.resize(30); }, kImageMalformed,
       "ICO dir entries parse failed"},
      {"offset into the directory", [](Bytes& b) { PutLe32(b, 18, 21); }, kImageMalformed,
       "ICO entry imageOffset overlaps directory"},
      {"data past the end", [](Bytes& b) { PutLe32(b, 14, uint32_t(b.size()) - 21); }, kImageMalformed,
       "ICO entry image data out of range"},
      {"offset + bytes past 32 bits", [](Bytes& b) { PutLe32(b, 18, 0xFFFFFFF0); }, kImageMalformed,
       "ICO entry image data out of range"},
  };
  ExpectParseErrors<ZIcoFile>(valid, cases, true, [](ZIcoFile& f, const char* what) {
    EXPECT_EQ(f.ImageCount(), 0) << what;
    EXPECT_EQ(f.Serialize().Size(), 0) << what;
    EXPECT_EQ(f.DecodeEntry(0).Size(), 0) << what;
  });
}

TEST(IcoFileTest, HeaderAndEntryHelpers) {
  const Bytes file = Ico(2, {{16, 32, 3, 4, Dib24(false)}, {0, 0, 0, 0, {0x89, 'P', 'N', 'G', 13, 10, 26, 10}}});
  uint16_t type = 0, count = 0;
  ASSERT_TRUE(IcoParseHeader(file.data(), int(file.size()), &type, &count));
  EXPECT_EQ(type, 2);
  EXPECT_EQ(count, 2);
  EXPECT_FALSE(IcoProbeHeader(file.data(), 5));
  IcoEntry entries[2];
  // The last argument is the capacity of the output array: with room for 1, one of the two entries
  // is written and counted.
  EXPECT_EQ(IcoParseEntries(file.data(), int(file.size()), 2, entries, 1), 1);
  EXPECT_EQ(IcoParseEntries(file.data(), int(file.size()), 2, entries, 2), 2);
  // Two entries end at 6 + 2 * 16 = 38. One byte less gives 0, not the one entry that is complete.
  EXPECT_EQ(IcoParseEntries(file.data(), 37, 2, entries, 2), 0);
  EXPECT_EQ(IcoParseEntries(file.data(), int(file.size()), 0, entries, 2), 0);
  EXPECT_EQ(IcoParseEntries(nullptr, int(file.size()), 2, entries, 2), 0);
  EXPECT_EQ(entries[0].width, 16);
  EXPECT_EQ(entries[0].height, 32);
  EXPECT_EQ(entries[0].colorCount, 0u);
  EXPECT_EQ(entries[0].kind, kIcoPayloadDib);
  EXPECT_EQ(entries[1].kind, kIcoPayloadPng);
  // An 8-byte image ending past the file gets no kind.
  Bytes cut = file;
  cut.resize(cut.size() - 1);
  // The cut changes only the kind: both entries are still returned, and the call overwrites the
  // PNG kind left in the array by the earlier one.
  EXPECT_EQ(IcoParseEntries(cut.data(), int(cut.size()), 2, entries, 2), 2);
  EXPECT_EQ(entries[1].kind, kIcoPayloadOther);
}
