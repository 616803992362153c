// QOI: round trips with the reference codec (qoiconv) both ways (fixed and
// seeded random images), the parse
// errors, stream edge cases and the encoder's choices of chunk.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>

#include "Image/ImageTestUtil.h"
#include "ZClasses/Image/ZQoiFile.h"
#include "support/ZTestSupport.h"

using namespace zulvar;
using namespace itest;

namespace {

struct Image {
  std::string name;
  uint32_t w, h;
  Bytes rgba;
};

std::vector<Image> Images() {
  std::vector<Image> v;
  std::mt19937 rng(55);
  Image photo{"photo", 61, 41, {}};
  for (uint32_t y = 0; y < photo.h; y++) {
    for (uint32_t x = 0; x < photo.w; x++) {
      photo.rgba.push_back(uint8_t(x * 4 + rng() % 6));
      photo.rgba.push_back(uint8_t(y * 6 + rng() % 3));
      photo.rgba.push_back(uint8_t((x ^ y) * 3));
      photo.rgba.push_back(255);
    }
  }
  v.push_back(photo);
  Image alpha{"alpha-gradient", 64, 9, {}};
  for (uint32_t y = 0; y < alpha.h; y++) {
    for (uint32_t x = 0; x < alpha.w; x++) {
      alpha.rgba.insert(alpha.rgba.end(), {uint8_t(200), uint8_t(x), uint8_t(y * 20), uint8_t(x * 4 + y)});
    }
  }
  v.push_back(alpha);
  v.push_back({"one-pixel", 1, 1, {12, 34, 56, 78}});
  // Runs of 62 and 63 equal pixels after a different first one.
  for (int run : {62, 63, 124, 125}) {
    Image r{"run" + std::to_string(run), uint32_t(run + 1), 1, {9, 9, 9, 255}};
    for (int i = 0; i < run; i++) r.rgba.insert(r.rgba.end(), {50, 60, 70, 255});
    v.push_back(r);
  }
  // Channels wrapping: 255 -> 0 -> 255 and 0 -> 1 in single steps.
  Image wrap{"wraps", 6, 1, {255, 255, 255, 255, 0, 0, 0, 255, 255, 255, 255, 255, 0, 1, 255, 255,
                             1, 0, 254, 255, 255, 0, 1, 255}};
  v.push_back(wrap);
  // Seeded random images: runs, small and large steps, alpha changes and
  // opaque ones (written as RGB PNGs, so qoiconv makes 3-channel files).
  for (int i = 0; i < 12; i++) {
    Image r{"random" + std::to_string(i), uint32_t(1 + rng() % 90), uint32_t(1 + rng() % 40), {}};
    const bool opaque = i % 3 == 0;
    uint8_t px[4] = {0, 0, 0, 255};
    for (uint32_t k = 0; k < r.w * r.h; k++) {
      switch (rng() % 6) {
        case 0: break;  // repeat
        case 1: for (int c = 0; c < 3; c++) px[c] = uint8_t(px[c] + int(rng() % 4) - 2); break;
        case 2: for (int c = 0; c < 3; c++) px[c] = uint8_t(px[c] + int(rng() % 40) - 20); break;
        case 3: if (!opaque) px[3] = uint8_t(rng()); break;
        default: for (int c = 0; c < 3; c++) px[c] = uint8_t(rng()); break;
      }
      r.rgba.insert(r.rgba.end(), px, px + 4);
    }
    v.push_back(r);
  }
  return v;
}

bool Opaque(const Bytes& rgba) {
  for (size_t i = 3; i < rgba.size(); i += 4) {
    if (rgba[i] != 255) return false;
  }
  return true;
}

// Writes each image as a raw RGBA file and converts between raw and PNG with
// Pillow (mode "topng" or "toraw").
void PillowConvert(const std::string& mode, const std::vector<std::string>& files,
                   const std::vector<Image>& images) {
  std::string code = "import sys\nfrom PIL import Image\n";
  for (size_t i = 0; i < files.size(); i++) {
    const Image& im = images[i];
    if (mode == "topng") {
      code += "Image.frombytes('RGBA', (" + std::to_string(im.w) + "," + std::to_string(im.h) +
              "), open('" + files[i] + ".raw','rb').read())" + (Opaque(im.rgba) ? ".convert('RGB')" : "") +
              ".save('" + files[i] + ".png')\n";
    } else {
      code += "open('" + files[i] + ".raw2','wb').write(Image.open('" + files[i] +
              ".png').convert('RGBA').tobytes())\n";
    }
  }
  std::string out;
  ASSERT_EQ(ztest::RunPythonCode(code, &out), 0) << out;
}

TEST(QoiFileTest, RoundTripsWithTheReferenceCodec) {
  ZTEST_REQUIRE_PROGRAM("qoiconv");
  std::vector<Image> images = Images();
  std::vector<std::string> ours, theirs;
  for (const Image& im : images) {
    std::string base = WorkDir() + "/q_" + im.name;
    ours.push_back(base + "_ours");
    theirs.push_back(base + "_ref");
    // Ours: encode, then qoiconv turns it into a PNG.
    WriteBytes(ours.back() + ".qoi", ToVec(QoiEncode(im.rgba.data(), im.w, im.h, 4, 0)));
    ASSERT_EQ(ztest::RunCommand("qoiconv " + ours.back() + ".qoi " + ours.back() + ".png"), 0) << im.name;
    WriteBytes(theirs.back() + ".raw", im.rgba);
  }
  PillowConvert("toraw", ours, images);
  PillowConvert("topng", theirs, images);
  for (size_t i = 0; i < images.size(); i++) {
    const Image& im = images[i];
    EXPECT_EQ(ReadBytes(ours[i] + ".raw2"), im.rgba) << "our encoder, qoiconv decoder: " << im.name;
    // Theirs: qoiconv encodes the PNG, we decode.
    ASSERT_EQ(ztest::RunCommand("qoiconv " + theirs[i] + ".png " + theirs[i] + ".qoi"), 0) << im.name;
    ZQoiFile f;
    ASSERT_TRUE(f.LoadFile((theirs[i] + ".qoi").c_str())) << im.name << ": " << f.ErrorMessage().Data();
    EXPECT_EQ(f.Channels(), Opaque(im.rgba) ? 3 : 4) << im.name;
    EXPECT_EQ(FirstDifference(ToVec(f.Pixels()), im.rgba, int(im.w)), "") << im.name;
  }
}

Bytes QoiHeader(uint32_t w, uint32_t h, uint8_t channels = 4, uint8_t space = 0) {
  Bytes b = {'q', 'o', 'i', 'f'};
  Be32(b, w);
  Be32(b, h);
  b.push_back(channels);
  b.push_back(space);
  return b;
}

Bytes WithEnd(Bytes b) {
  b.insert(b.end(), {0, 0, 0, 0, 0, 0, 0, 1});
  return b;
}

TEST(QoiFileTest, ParseErrors) {
  Bytes valid = QoiHeader(1, 1);
  valid.push_back(0xC0);  // RUN of one pixel
  valid = WithEnd(valid);
  const std::vector<ParseErrorCase> cases = {
      {"empty", [](Bytes& b) { b.clear(); }, 4, "null or empty buffer"},
      {"13 bytes", [](Bytes& b) { b.resize(13); }, 4, "not a QOI (magic mismatch)"},
      {"bad magic", [](Bytes& b) { b[3] = 'g'; }, 4, "not a QOI (magic mismatch)"},
      {"20 bytes", [](Bytes& b) { b.resize(20); }, 3, "QOI too small for header + end marker"},
      {"bad end marker", [](Bytes& b) { b.back() = 2; }, 3, "QOI truncated (end marker missing)"},
      // One code for every fault of the stream; the message names it.
      {"channels 5", [](Bytes& b) { b[12] = 5; }, 5, "QOI channel count 5 (only 3 or 4)"},
      {"channels 9", [](Bytes& b) { b[12] = 9; }, 5, "QOI channel count 9 (only 3 or 4)"},
      {"colour space 2", [](Bytes& b) { b[13] = 2; }, 5, "QOI colour space 2 (only 0 or 1)"},
      {"width 0", [](Bytes& b) { b[7] = 0; }, 5, "QOI header gives a zero width or height"},
      {"one pixel short", [](Bytes& b) { b[11] = 2; }, 5, "QOI chunks end before the last pixel"},
      {"more pixels than the stream can hold", [](Bytes& b) { b[10] = 1; }, 5,
       "QOI data too short for 1 x 257 pixels"},
      {"over the decode limit", [](Bytes& b) { b[5] = 1; b[9] = 1; }, 5,
       "QOI image of 65537 x 65537 pixels is over the limit of 536870911 pixels"},
      {"RGB chunk cut by the marker", [](Bytes& b) { b[14] = 0xFE; }, 5, "QOI chunk cut by the end marker"},
  };
  ExpectParseErrors<ZQoiFile>(valid, cases, true, [](ZQoiFile& f, const char* what) {
    EXPECT_EQ(f.Width(), 0u) << what;
    EXPECT_EQ(f.Pixels().Size(), 0) << what;
  });
  ZQoiFile f;
  EXPECT_FALSE(f.Parse(valid.data(), 0x40000001));
  EXPECT_EQ(f.ErrorCode(), 6);
  EXPECT_STREQ(f.ErrorMessage().Data(), "QOI file exceeds 1GB limit");
}

TEST(QoiFileTest, StreamEdgeCases) {
  // 23 bytes: header, one RUN of one pixel, end marker.
  Bytes one = QoiHeader(1, 1);
  one.push_back(0xC0);
  one = WithEnd(one);
  ASSERT_EQ(one.size(), 23u);
  ZQoiFile f;
  ASSERT_TRUE(f.LoadBuffer(ToArray(one)));
  EXPECT_EQ(f.GetPixel(0, 0), 0xFF000000u);
  EXPECT_EQ(f.GetPixel(1, 0), 0u);
  EXPECT_EQ(f.GetPixel(0, 1), 0u);
  // A RUN longer than the pixels left is cut at the image's end; bytes between
  // the last chunk needed and the end marker are ignored.
  Bytes cut = QoiHeader(3, 1);
  cut.insert(cut.end(), {0xFF, 1, 2, 3, 4, 0xFD, 0xFE});
  ASSERT_TRUE(f.LoadBuffer(ToArray(WithEnd(cut))));
  EXPECT_EQ(ToVec(f.Pixels()), Bytes({1, 2, 3, 4, 1, 2, 3, 4, 1, 2, 3, 4}));
  // A 3-channel file decodes to four bytes per pixel and is written back with 4.
  Bytes rgb = QoiHeader(2, 1, 3, 1);
  rgb.insert(rgb.end(), {0xFE, 10, 20, 30, 0x6A});  // RGB, then DIFF (+0, +0, +0) -> 0x6A
  ASSERT_TRUE(f.LoadBuffer(ToArray(WithEnd(rgb))));
  EXPECT_EQ(f.Channels(), 3);
  EXPECT_EQ(ToVec(f.Pixels()), Bytes({10, 20, 30, 255, 10, 20, 30, 255}));
  ZQoiFile g;
  ASSERT_TRUE(g.LoadBuffer(f.Serialize()));
  EXPECT_EQ(g.Channels(), 4);
  EXPECT_EQ(g.ColorSpace(), 1);
  EXPECT_EQ(ToVec(g.Pixels()), ToVec(f.Pixels()));
  // Describe hands out the header values and the pixels.
  ZTagMap* m = g.Describe();
  ASSERT_NE(m, nullptr);
  m->AddRef();
  EXPECT_EQ(m->Get(1).value, 2u);
  EXPECT_EQ(m->Get(3).value, 4u);
  EXPECT_EQ(m->BytesOf(5).Size(), 8);
  m->Release();
  EXPECT_TRUE(g.Probe(one.data(), int(one.size())));
  EXPECT_FALSE(g.Probe(one.data(), 22));
}

TEST(QoiFileTest, EncoderChunkChoices) {
  // A first pixel other than the start pixel, then 62 equal ones: one RUN
  // byte 0xFD; a 63rd equal pixel starts a new run.
  for (int run : {62, 63}) {
    Bytes px = {9, 9, 9, 255};
    for (int i = 0; i < run; i++) px.insert(px.end(), {9, 9, 9, 255});
    Bytes q = ToVec(QoiEncode(px.data(), uint32_t(run + 1), 1, 4, 0));
    ASSERT_GT(q.size(), 22u);
    Bytes stream(q.begin() + 14, q.end() - 8);
    Bytes tail(stream.end() - (run == 62 ? 1 : 2), stream.end());
    EXPECT_EQ(tail, run == 62 ? Bytes({0xFD}) : Bytes({0xFD, 0xC0})) << run;
  }
  // 255 -> 0 is not a DIFF: the differences are not wrapped.
  Bytes px = {255, 255, 255, 255, 0, 0, 0, 255};
  Bytes q = ToVec(QoiEncode(px.data(), 2, 1, 4, 0));
  Bytes stream(q.begin() + 14, q.end() - 8);
  // A wrapping encoder would write the second pixel as DIFF 0x7F.
  EXPECT_EQ(stream, Bytes({0xFE, 255, 255, 255, 0xFE, 0, 0, 0}));
  // 3-channel input, bad arguments.
  Bytes rgb = {1, 2, 3, 1, 2, 3};
  ZQoiFile f;
  ASSERT_TRUE(f.LoadBuffer(QoiEncode(rgb.data(), 2, 1, 3, 0)));
  EXPECT_EQ(f.Channels(), 3);
  EXPECT_EQ(QoiEncode(nullptr, 1, 1, 4, 0).Size(), 0);
  EXPECT_EQ(QoiEncode(rgb.data(), 0, 1, 4, 0).Size(), 0);
  EXPECT_EQ(QoiEncode(rgb.data(), 1, 1, 2, 0).Size(), 0);
  EXPECT_EQ(QoiEncode(rgb.data(), 1, 1, 4, 2).Size(), 0);
  EXPECT_EQ(QoiEncode(rgb.data(), 65536, 65536, 4, 0).Size(), 0);
}

}  // namespace
