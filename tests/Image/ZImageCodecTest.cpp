// The decode front: sniffing order and size gates, the extension hint, the
// per-format dimensions, the fallback to a TIFF's embedded JPEG and the pixel
// limit checked before a class decodes.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "Image/GifTiffFixtures.h"
#include "Image/IcoFixtures.h"
#include "Image/ImageTestUtil.h"
#include "ZClasses/Image/ZBmpFile.h"
#include "ZClasses/Image/ZGifFile.h"
#include "ZClasses/Image/ZIcoFile.h"
#include "ZClasses/Image/ZImageCodec.h"
#include "ZClasses/Image/ZJpegFile.h"
#include "ZClasses/Image/ZPngFile.h"
#include "ZClasses/Image/ZQoiFile.h"
#include "ZClasses/Image/ZRawPreview.h"
#include "ZClasses/Image/ZTgaFile.h"
#include "ZClasses/Image/ZTiffFile.h"
#include "ZClasses/Image/ZWebpFile.h"
#include "support/ZTestSupport.h"

using namespace zulvar;
using namespace itest;

namespace {

Bytes Str(const char* s) { return Bytes(s, s + strlen(s)); }

// 2 x 2, 24 bits, bottom-up: 8-byte rows (6 bytes of pixels and 2 of padding).
Bytes SmallBmp() {
  Bytes b = Str("BM");
  Le32(b, 14 + 40 + 16);
  Le32(b, 0);
  Le32(b, 14 + 40);
  Le32(b, 40);
  Le32(b, 2);
  Le32(b, 2);
  Le16(b, 1);
  Le16(b, 24);
  for (int i = 0; i < 6; i++) Le32(b, 0);
  for (int i = 0; i < 16; i++) b.push_back(uint8_t(i * 9));
  return b;
}

// W x H, 24 bits, all black.
Bytes Bmp24(int w, int h) {
  const int stride = (w * 3 + 3) / 4 * 4;
  Bytes b = SmallBmp();
  b.resize(14 + 40);
  PutLe32(b, 2, uint32_t(b.size() + stride * h));
  PutLe32(b, 18, uint32_t(w));
  PutLe32(b, 22, uint32_t(h));
  b.resize(b.size() + size_t(stride) * h, 0);
  return b;
}

// 2 x 1, 24 bits, top-down, uncompressed.
Bytes SmallTga() {
  Bytes b = {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 1, 0, 24, 0x20};
  for (int i = 0; i < 6; i++) b.push_back(uint8_t(40 + i));
  return b;
}

// A 3 x 2 screen whose only frame is 1 x 1 at (1, 1).
Bytes SmallGif() {
  Bytes b = Str("GIF89a");
  Le16(b, 3);
  Le16(b, 2);
  b.insert(b.end(), {0x80, 0, 0, 10, 20, 30, 200, 100, 50});
  b.insert(b.end(), {0x2C, 1, 0, 1, 0, 1, 0, 1, 0, 0});
  // LZW, minimum code size 2: clear (4), index 1, end (5) in 3-bit codes.
  b.insert(b.end(), {2, 2, 0x4C, 0x01, 0, 0x3B});
  return b;
}

Bytes SmallQoi(uint32_t w, uint32_t h) {
  Bytes rgba(size_t(w) * h * 4);
  for (size_t i = 0; i < rgba.size(); i++) rgba[i] = uint8_t(i * 7);
  return ToVec(QoiEncode(rgba.data(), w, h, 4, 0));
}

// A QOI header announcing W x H followed by runs of the first pixel and the
// end marker: a few bytes that claim many pixels.
Bytes QoiRuns(uint32_t w, uint32_t h, int runs) {
  Bytes b = Str("qoif");
  Be32(b, w);
  Be32(b, h);
  b.push_back(4);
  b.push_back(0);
  for (int i = 0; i < runs; i++) b.push_back(0xFD);  // a run of 62
  b.insert(b.end(), {0, 0, 0, 0, 0, 0, 0, 1});
  return b;
}

uint32_t Rd32(const Bytes& b, size_t at, bool be) {
  return be ? uint32_t(b[at]) << 24 | b[at + 1] << 16 | b[at + 2] << 8 | b[at + 3]
            : uint32_t(b[at]) | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t(b[at + 3]) << 24;
}
uint16_t Rd16(const Bytes& b, size_t at, bool be) {
  return uint16_t(be ? b[at] << 8 | b[at + 1] : b[at] | b[at + 1] << 8);
}
void Put(Bytes& b, size_t at, uint32_t v, int n, bool be) {
  for (int i = 0; i < n; i++) b[at + i] = uint8_t(v >> (8 * (be ? n - 1 - i : i)));
}

// TIFF with IFD0 linked to a new IFD1 that holds JPEG as its
// JPEGInterchangeFormat (513) and length (514).
Bytes WithIfd1Jpeg(Bytes tiff, const Bytes& jpeg) {
  const bool be = tiff[0] == 'M';
  const uint32_t ifd0 = Rd32(tiff, 4, be);
  const uint16_t n = Rd16(tiff, ifd0, be);
  const size_t nextAt = ifd0 + 2 + 12 * size_t(n);
  if (tiff.size() % 2) tiff.push_back(0);
  const uint32_t ifd1 = uint32_t(tiff.size());
  Put(tiff, nextAt, ifd1, 4, be);
  tiff.resize(tiff.size() + 2 + 24 + 4);
  Put(tiff, ifd1, 2, 2, be);
  const uint32_t jpegAt = uint32_t(tiff.size());
  const uint32_t rows[2][2] = {{513, jpegAt}, {514, uint32_t(jpeg.size())}};
  for (int i = 0; i < 2; i++) {
    const size_t e = ifd1 + 2 + 12 * i;
    Put(tiff, e, rows[i][0], 2, be);
    Put(tiff, e + 2, 4, 2, be);  // LONG
    Put(tiff, e + 4, 1, 4, be);
    Put(tiff, e + 8, rows[i][1], 4, be);
  }
  Put(tiff, ifd1 + 26, 0, 4, be);
  tiff.insert(tiff.end(), jpeg.begin(), jpeg.end());
  return tiff;
}

// The synthetic camera raw file (IFD0, a 160 x 120 thumbnail in IFD1, a
// 640 x 480 preview in a SubIFD, no image the TIFF decoder can read).
const Bytes& RawFile() {
  static Bytes raw = [] {
    Bytes r;
    const std::string dir = WorkDir() + "/codec_raw";
    ztest::RunCommand("mkdir -p " + dir);
    auto ppm = [](int w, int h) {
      std::string s = "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
      for (int i = 0; i < w * h * 3; i++) s.push_back(char(i * 13 % 251));
      return s;
    };
    ztest::WriteFile(dir + "/thumb.ppm", ppm(160, 120));
    ztest::WriteFile(dir + "/preview.ppm", ppm(640, 480));
    if (ztest::RunCommand("cjpeg -outfile " + dir + "/thumb.jpg " + dir + "/thumb.ppm") != 0 ||
        ztest::RunCommand("cjpeg -outfile " + dir + "/preview.jpg " + dir + "/preview.ppm") != 0 ||
        ztest::RunPython(ztest::TestScript("Image/raw_fixtures.py"),
                         {dir, dir + "/thumb.jpg", dir + "/preview.jpg"}) != 0) {
      return r;
    }
    return ReadBytes(dir + "/base.dng");
  }();
  return raw;
}

// An 8193 x 8193 paletted PNG of zeros, compressed to a few dozen kilobytes.
const Bytes& HugePalettePng() {
  static Bytes png = [] {
    const std::string path = WorkDir() + "/huge.png";
    const std::string code =
        "import struct, zlib\n"
        "def chunk(t, d):\n"
        "    return struct.pack('>I', len(d)) + t + d + struct.pack('>I', zlib.crc32(t + d))\n"
        "w = h = 8193\n"
        "raw = bytes((w + 1) * h)\n"
        "ihdr = struct.pack('>IIBBBBB', w, h, 8, 3, 0, 0, 0)\n"
        "data = b'\\x89PNG\\r\\n\\x1a\\n' + chunk(b'IHDR', ihdr) + chunk(b'PLTE', b'\\x10\\x20\\x30')\n"
        "data += chunk(b'IDAT', zlib.compress(raw, 9)) + chunk(b'IEND', b'')\n"
        "open('" + path + "', 'wb').write(data)\n";
    if (ztest::RunPythonCode(code) != 0) return Bytes();
    return ReadBytes(path);
  }();
  return png;
}

struct DecodeResult {
  bool ok = false;
  int width = 0;
  int height = 0;
  Bytes rgba;
};

DecodeResult RunDecode(const Bytes& b, const char* hint, int size = -1, std::string* reason = nullptr) {
  DecodeResult r;
  ZByteArray rgba;
  ZString why;
  r.ok = ZImageCodec::Decode(b.empty() ? nullptr : b.data(), size >= 0 ? size : int(b.size()), ZString(hint),
                             &r.width, &r.height, &rgba, &why);
  r.rgba = ToVec(rgba);
  if (reason != nullptr) *reason = why.Data();
  return r;
}

// The interface every format class offers beside decoding: Probe on the
// file's bytes, its names, and Describe's first two keys (the size for the
// classes whose header holds it there; -1: not checked).
struct Interface {
  const char* name;
  const char* mime;
  int64_t key1, key2;
};

template <typename F>
void ExpectInterface(const Bytes& b, const Interface& want, const std::string& what) {
  F f;
  EXPECT_TRUE(f.Probe(b.data(), int(b.size()))) << what;
  ASSERT_TRUE(f.LoadBuffer(ToArray(b))) << what << ": " << f.ErrorMessage().Data();
  EXPECT_STREQ(f.FormatName(), want.name) << what;
  EXPECT_STREQ(f.MimeType(), want.mime) << what;
  ZTagMap* map = f.Describe();
  ASSERT_NE(map, nullptr) << what;
  map->AddRef();
  if (want.key1 >= 0) {
    EXPECT_EQ(map->Get(1).value, uint64_t(want.key1)) << what;
  }
  if (want.key2 >= 0) {
    EXPECT_EQ(map->Get(2).value, uint64_t(want.key2)) << what;
  }
  map->Release();
}

void ExpectInterfaceOf(ZImageType type, const Bytes& b, const Interface& want, const std::string& what) {
  switch (type) {
    case kImageTypeBmp: return ExpectInterface<ZBmpFile>(b, want, what);
    case kImageTypeJpeg: return ExpectInterface<ZJpegFile>(b, want, what);
    case kImageTypePng: return ExpectInterface<ZPngFile>(b, want, what);
    case kImageTypeGif: return ExpectInterface<ZGifFile>(b, want, what);
    case kImageTypeQoi: return ExpectInterface<ZQoiFile>(b, want, what);
    case kImageTypeTga: return ExpectInterface<ZTgaFile>(b, want, what);
    case kImageTypeTiff: return ExpectInterface<ZTiffFile>(b, want, what);
    case kImageTypeWebp: return ExpectInterface<ZWebpFile>(b, want, what);
    case kImageTypeIco: return ExpectInterface<ZIcoFile>(b, want, what);
    default: ADD_FAILURE() << what << ": no class";
  }
}

}  // namespace

TEST(ImageCodecTest, SniffingHintsAndSizes) {
  ZTEST_REQUIRE_PROGRAM("cjpeg");
  const Bytes png = ReadBytes(PngSuiteDir() + "/basn6a08.png");
  const Bytes jpeg = ReadBytes(VectorsDir("jpeg", "testorig.jpg") + "/testorig.jpg");
  const std::string tiffDir = VectorsDir("tiff", "rgb-3c-8b.tiff");
  const Bytes tiff = ReadBytes(tiffDir + "/rgb-3c-8b.tiff");
  const Bytes palette = ReadBytes(tiffDir + "/palette-1c-8b.tiff");
  const Bytes webp = ReadBytes(VectorsDir("webp", "small_13x1.webp") + "/small_13x1.webp");
  ASSERT_FALSE(RawFile().empty()) << "raw_fixtures.py failed";
  ASSERT_FALSE(HugePalettePng().empty());
  Bytes orf = RawFile();
  memcpy(orf.data(), "IIRO", 4);
  // Header dimensions whose product overflows 64-bit signed arithmetic.
  Bytes hugeQoi = SmallQoi(5, 3);
  for (size_t at : {size_t(4), size_t(8)}) {
    for (int i = 0; i < 4; i++) hugeQoi[at + i] = uint8_t(0xFFFFFFF0u >> (24 - 8 * i));
  }
  Bytes bmGarbage = Str("BM");
  bmGarbage.resize(80, 0xA5);
  // The fuzz input that overflowed the ICO size product: a cursor whose
  // entry is a BMP file announcing 0x61616161 x 0x61616161 pixels.
  const Bytes repro = ReadBytes(ztest::SourceDir() + "/tests/fuzz/corpus/fuzz_image_ico/1ded336d1a6bb39a4810ef686547aa66fdffc2af");
  ASSERT_FALSE(repro.empty());
  Bytes bigBmp = SmallBmp();
  PutLe32(bigBmp, 18, 0x61616161);
  PutLe32(bigBmp, 22, 0x61616161);

  struct Row {
    const char* what;
    Bytes bytes;
    const char* hint;
    bool ok;
    int width, height;
    ZImageType sniffed;
    int size = -1;  // the size argument when not the bytes' own
    Interface face = {nullptr, nullptr, -1, -1};  // checked when name is given
  };
  const Interface bmpFace = {"BMP", "image/bmp", 0x4D42, -1}, icoFace = {"ICO", "image/vnd.microsoft.icon", 1, -1},
                  curFace = {"CUR", "image/x-win-bitmap", 2, 1};
  const std::vector<Row> rows = {
      {"BMP", SmallBmp(), "", true, 2, 2, kImageTypeBmp, -1, bmpFace},
      {"JPEG", jpeg, "", true, 227, 149, kImageTypeJpeg, -1, {"JPEG", "image/jpeg", 227, 149}},
      {"PNG", png, ".tga", true, 32, 32, kImageTypePng, -1, {"PNG", "image/png", 32, 32}},
      {"GIF frame smaller than the screen", SmallGif(), "", true, 1, 1, kImageTypeGif, -1, {"GIF", "image/gif", 3, 2}},
      {"QOI", SmallQoi(5, 3), "", true, 5, 3, kImageTypeQoi, -1, {"QOI", "image/qoi", 5, 3}},
      {"TIFF", tiff, "", true, 157, 151, kImageTypeTiff, -1, {"TIFF", "image/tiff", 157, 151}},
      {"WebP", webp, "", true, 13, 1, kImageTypeWebp, -1, {"WebP", "image/webp", 13, 1}},
      {"TGA .tga", SmallTga(), ".tga", true, 2, 1, kImageTypeNone, -1, {"TGA", "image/x-tga", 2, 1}},
      {"TGA .TGA", SmallTga(), ".TGA", true, 2, 1, kImageTypeNone},
      {"TGA tga", SmallTga(), "tga", false, 0, 0, kImageTypeNone},
      {"TGA x.tga", SmallTga(), "x.tga", false, 0, 0, kImageTypeNone},
      {"TGA without hint", SmallTga(), "", false, 0, 0, kImageTypeNone},
      {"3 bytes", Str("BM\x01"), "", false, 0, 0, kImageTypeNone},
      {"size 0x40000001", Str("BM\x01\x02"), "", false, 0, 0, kImageTypeNone, 0x40000001},
      {"PNG signature in 7 bytes", Bytes(png.begin(), png.begin() + 7), "", false, 0, 0, kImageTypeNone},
      {"GIF header in 5 bytes", Str("GIF89"), "", false, 0, 0, kImageTypeNone},
      {"qoif in 4 bytes", Str("qoif"), "", false, 0, 0, kImageTypeQoi},
      {"QOI 0xFFFFFFF0 x 0xFFFFFFF0", hugeQoi, "", false, 0, 0, kImageTypeQoi},
      {"BM and garbage, .tga", bmGarbage, ".tga", false, 0, 0, kImageTypeBmp},
      {"raw file", RawFile(), "", true, 640, 480, kImageTypeTiff},
      {"raw file, .nef", RawFile(), ".nef", true, 640, 480, kImageTypeTiff},
      // Neither the TIFF parse nor the preview walk reads a file without a
      // TIFF signature, so the raw hint cannot help.
      {"raw file as IIRO, .orf", orf, ".orf", false, 0, 0, kImageTypeNone},
      {"palette TIFF without preview", palette, "", false, 0, 0, kImageTypeTiff},
      {"palette TIFF with an IFD1 JPEG", WithIfd1Jpeg(palette, jpeg), "", true, 227, 149, kImageTypeTiff},
      {"8193 x 8193 paletted PNG", HugePalettePng(), "", false, 0, 0, kImageTypePng},
      {"ICO 0 x 0, DIB 2 x 2", Ico(1, {{0, 0, 1, 24, Dib24(true)}}), "", true, 2, 2, kImageTypeIco, -1, icoFace},
      {"ICO 0 x 0, PNG 32 x 32", Ico(1, {{0, 0, 1, 32, png}}), "", true, 32, 32, kImageTypeIco},
      {"ICO 0 x 0, BMP file 256 x 256, .ico", Ico(1, {{0, 0, 1, 24, Bmp24(256, 256)}}), ".ico", true, 256, 256,
       kImageTypeNone},
      // The directory's size gives way to the BMP file's own header.
      {"CUR 1 x 1 of a 2 x 2 BMP file, .cur", Ico(2, {{1, 1, 0, 0, SmallBmp()}}), ".cur", true, 2, 2,
       kImageTypeNone, -1, curFace},
      {"CUR of a BMP file announcing 0x61616161 squared", Ico(2, {{1, 1, 0, 0, bigBmp}}), ".cur", false, 0, 0,
       kImageTypeNone},
      {"the fuzz input of that overflow", repro, ".cur", false, 0, 0, kImageTypeNone},
      {"CUR of a BMP file without hint", Ico(2, {{1, 1, 0, 0, SmallBmp()}}), "", false, 0, 0, kImageTypeNone},
      {"ICO whose entry 0 has 0 bytes, .ICO", Ico(1, {{16, 16, 1, 32, {}}, {2, 2, 1, 24, Dib24(true)}}), ".ICO",
       false, 0, 0, kImageTypeNone},
  };
  for (const Row& r : rows) {
    const int size = r.size >= 0 ? r.size : int(r.bytes.size());
    EXPECT_EQ(ZImageCodec::SniffType(r.bytes.data(), size), r.sniffed) << r.what;
    std::string reason;
    DecodeResult d = RunDecode(r.bytes, r.hint, r.size, &reason);
    EXPECT_EQ(d.ok, r.ok) << r.what;
    // A refusal always says why; a success never carries a reason.
    EXPECT_EQ(reason.empty(), d.ok) << r.what << ": " << reason;
    if (r.face.name != nullptr) {
      const ZImageType type = r.sniffed != kImageTypeNone ? r.sniffed : ZImageCodec::TypeFromHint(r.hint);
      ExpectInterfaceOf(type, r.bytes, r.face, r.what);
    }
    if (!r.ok || !d.ok) continue;
    EXPECT_EQ(d.width, r.width) << r.what;
    EXPECT_EQ(d.height, r.height) << r.what;
    EXPECT_GE(d.rgba.size(), size_t(r.width) * r.height * 4) << r.what;
  }
}

// A PNG whose header announces 65535 x 65535 grey pixels, with a few rows
// of data: refused on its header, before any pixel buffer exists.
const Bytes& HugeHeaderPng() {
  static Bytes png = [] {
    const std::string path = WorkDir() + "/huge-header.png";
    const std::string code =
        "import struct, zlib\n"
        "def chunk(t, d):\n"
        "    return struct.pack('>I', len(d)) + t + d + struct.pack('>I', zlib.crc32(t + d))\n"
        "ihdr = struct.pack('>IIBBBBB', 65535, 65535, 8, 0, 0, 0, 0)\n"
        "data = b'\\x89PNG\\r\\n\\x1a\\n' + chunk(b'IHDR', ihdr)\n"
        "data += chunk(b'IDAT', zlib.compress(bytes(65536 * 4))) + chunk(b'IEND', b'')\n"
        "open('" + path + "', 'wb').write(data)\n";
    if (ztest::RunPythonCode(code) != 0) return Bytes();
    return ReadBytes(path);
  }();
  return png;
}

// Every refusal names its fault, an icon's entry as the same image would
// alone (a PNG or BMP over the limit, a BMP header its class refuses, a DIB
// that does not fit its bytes), an icon directory of no images, and the
// header faults of QOI and TGA.
TEST(ImageCodecTest, RefusalsNameTheirFault) {
  const Bytes& png = HugeHeaderPng();
  ASSERT_FALSE(png.empty());
  // 8193 x 8193 at one bit per pixel: all its rows are there (8 MiB), so
  // only the pixel limit refuses it.
  Bytes bigBmp = SmallBmp();
  bigBmp.resize(14 + 40);
  PutLe32(bigBmp, 10, 14 + 40 + 8);
  PutLe32(bigBmp, 18, 8193);
  PutLe32(bigBmp, 22, 8193);
  PutLe16(bigBmp, 28, 1);
  bigBmp.insert(bigBmp.end(), {0, 0, 0, 0, 255, 255, 255, 0});
  bigBmp.resize(bigBmp.size() + size_t(8224 / 8) * 8193, 0);
  PutLe32(bigBmp, 2, uint32_t(bigBmp.size()));
  // The fuzz input that overflowed the ICO size product: its cursor's entry
  // 0 is a BMP file whose every field past the file size reads 0x61616161,
  // a header its class refuses before it reads the size.
  const Bytes repro = ReadBytes(ztest::SourceDir() + "/tests/fuzz/corpus/fuzz_image_ico/1ded336d1a6bb39a4810ef686547aa66fdffc2af");
  ASSERT_GE(repro.size(), 0x36u + 0x46u);
  const Bytes reproBmp(repro.begin() + 0x36, repro.begin() + 0x36 + 0x46);
  Bytes paletteOut = Dib24(true);
  PutLe32(paletteOut, 32, 200);  // 200 palette colours in a 56-byte image
  Bytes nine = SmallQoi(2, 2);
  nine[12] = 9;
  Bytes depth12 = SmallTga(), width0 = SmallTga();
  depth12[16] = 12;
  width0[12] = 0;
  const std::string over = " pixels is over the limit of 67108864 pixels";
  const std::string bmpHeader = "BMP: BITMAPINFOHEADER too large (> 4096 byte)";
  const struct {
    const char* what;
    Bytes bytes;
    const char* hint;
    std::string reason;
  } rows[] = {
      {"PNG", png, "", "PNG image of 65535 x 65535" + over},
      {"the PNG in an icon", Ico(1, {{0, 0, 1, 32, png}}), "", "ICO: image of entry 0: PNG image of 65535 x 65535" + over},
      {"BMP", bigBmp, "", "BMP image of 8193 x 8193" + over},
      {"the BMP in a cursor", Ico(2, {{1, 1, 0, 0, bigBmp}}), ".cur",
       "CUR: image of entry 0: BMP image of 8193 x 8193" + over},
      {"the fuzz input's BMP", reproBmp, "", bmpHeader},
      {"the fuzz input", repro, ".cur", "CUR: image of entry 0: " + bmpHeader},
      {"a DIB whose palette leaves it", Ico(1, {{2, 2, 1, 24, paletteOut}}), ".ico",
       "ICO: image of entry 0: DIB palette or colour masks run past the image's bytes"},
      {"ICO of no images", {0, 0, 1, 0, 0, 0, 0, 0}, ".ico", "ICO directory holds no image (count 0)"},
      {"QOI of 9 channels", nine, "", "QOI channel count 9 (only 3 or 4)"},
      {"TGA of depth 12", depth12, ".tga", "TGA pixel depth 12 (only 8, 15, 16, 24 or 32)"},
      {"TGA of width 0", width0, ".tga", "TGA image of zero width or height"},
  };
  for (const auto& r : rows) {
    std::string reason;
    EXPECT_FALSE(RunDecode(r.bytes, r.hint, -1, &reason).ok) << r.what;
    EXPECT_EQ(reason, r.reason) << r.what;
  }
}

TEST(ImageCodecTest, RawExtensionsAndCheckRgba) {
  for (const char* hint : {".nef", ".CR2", ".dng", ".Arw", ".orf", ".RW2"}) {
    EXPECT_TRUE(ZImageCodec::IsRawCameraExtension(hint)) << hint;
  }
  for (const char* hint : {"", "nef", "x.nef", ".nef ", ".tif", ".nefx"}) {
    EXPECT_FALSE(ZImageCodec::IsRawCameraExtension(hint)) << hint;
  }
  // The whole hint decides: a NUL inside it does not end the comparison.
  const struct {
    ZString hint;
    ZImageType type;
  } hints[] = {{".TGA", kImageTypeTga}, {".Ico", kImageTypeIco},  {".cur", kImageTypeIco},
               {".nEf", kImageTypeTiff}, {"tga", kImageTypeNone}, {"a.tga", kImageTypeNone},
               {"", kImageTypeNone},     {ZString(".tga\0x", 6), kImageTypeNone},
               {ZString(".t\0a", 4), kImageTypeNone}};
  for (const auto& h : hints) EXPECT_EQ(ZImageCodec::TypeFromHint(h.hint), h.type) << h.hint.Data();
  ZByteArray four(2 * 3 * 4);
  EXPECT_TRUE(ZImageCodec::CheckRgba(four, 2, 3));
  EXPECT_TRUE(ZImageCodec::CheckRgba(four, 1, 3));  // more bytes than needed
  EXPECT_FALSE(ZImageCodec::CheckRgba(four, 3, 3));
  EXPECT_FALSE(ZImageCodec::CheckRgba(four, 0, 3));
  EXPECT_FALSE(ZImageCodec::CheckRgba(four, 2, -3));
  EXPECT_FALSE(ZImageCodec::CheckRgba(ZByteArray(), 1, 1));
  EXPECT_FALSE(ZImageCodec::CheckRgba(four, 8193, 8193));
  EXPECT_FALSE(ZImageCodec::CheckRgba(four, 0x10000, 0x10000));
}

// Dimensions from the header are refused before the class decodes: a QOI
// of a few bytes announcing half a gigapixel in runs must not be expanded.
TEST(ImageCodecTest, PixelLimitBeforeDecoding) {
  int w = 0, h = 0;
  ZByteArray rgba;
  // 0x20000000 pixels in 8.6 MB of runs: the QOI class alone would expand
  // them into 2 GiB before the result's check.
  for (const Bytes& b : {QoiRuns(0x2000, 0x2001, 4), QoiRuns(0x8000, 0x4000, 0x20000000 / 62 + 1)}) {
    EXPECT_FALSE(ZImageCodec::Decode(b.data(), int(b.size()), "", &w, &h, &rgba));
    EXPECT_EQ(rgba.Size(), 0);
  }
  // BMP and TGA headers announcing more than the limit.
  Bytes bmp = SmallBmp();
  PutLe32(bmp, 18, 8193);
  PutLe32(bmp, 22, uint32_t(-8193));
  EXPECT_FALSE(ZImageCodec::Decode(bmp.data(), int(bmp.size()), "", &w, &h, &rgba));
  Bytes tga = SmallTga();
  PutLe16(tga, 12, 0xFFFF);
  PutLe16(tga, 14, 0x0401);
  tga.resize(tga.size() + 0x100, 0);
  EXPECT_FALSE(ZImageCodec::Decode(tga.data(), int(tga.size()), ".tga", &w, &h, &rgba));
}

TEST(ImageCodecTest, NullArgumentsAndUnknownTypes) {
  const Bytes bmp = SmallBmp();
  int w = 0, h = 0;
  ZByteArray rgba;
  EXPECT_FALSE(ZImageCodec::Decode(nullptr, 100, "", &w, &h, &rgba));
  EXPECT_FALSE(ZImageCodec::Decode(bmp.data(), int(bmp.size()), "", nullptr, &h, &rgba));
  EXPECT_FALSE(ZImageCodec::Decode(bmp.data(), int(bmp.size()), "", &w, nullptr, &rgba));
  EXPECT_FALSE(ZImageCodec::Decode(bmp.data(), int(bmp.size()), "", &w, &h, nullptr));
  EXPECT_FALSE(ZImageCodec::DecodeAs(ZImageType(9), bmp.data(), int(bmp.size()), &w, &h, &rgba));
  EXPECT_FALSE(ZImageCodec::DecodeAs(kImageTypeNone, bmp.data(), int(bmp.size()), &w, &h, &rgba));
  EXPECT_EQ(ZImageCodec::SniffType(nullptr, 10), kImageTypeNone);
  // The first match wins: a BMP given to DecodeAs as PNG is not decoded.
  EXPECT_FALSE(ZImageCodec::DecodeAs(kImageTypePng, bmp.data(), int(bmp.size()), &w, &h, &rgba));
  EXPECT_TRUE(ZImageCodec::DecodeAs(kImageTypeBmp, bmp.data(), int(bmp.size()), &w, &h, &rgba));
}

namespace {

// What the format's own class decodes FILE to (GIF: frame 0; TIFF: its
// pixels, else its largest embedded JPEG; ICO: entry 0); empty when it does
// not decode.
Bytes ThroughClass(ZImageType type, const Bytes& file) {
  const uint8_t* d = file.data();
  const int n = int(file.size());
  ZByteArray out;
  switch (type) {
    case kImageTypeBmp: {
      ZBmpFile f;
      if (f.Parse(d, n)) out = f.DecodeRgba();
      break;
    }
    case kImageTypeJpeg: {
      ZJpegFile f;
      if (!f.Parse(d, n) || !f.DecodeRgba(out)) out = ZByteArray();
      break;
    }
    case kImageTypePng: {
      ZPngFile f;
      if (!f.Parse(d, n) || !f.DecodeRgba(out)) out = ZByteArray();
      break;
    }
    case kImageTypeGif: {
      ZGifFile f;
      if (f.Parse(d, n)) out = f.DecodeFrame(0);
      break;
    }
    case kImageTypeQoi: {
      ZQoiFile f;
      if (f.Parse(d, n)) out = f.Pixels();
      break;
    }
    case kImageTypeTga: {
      ZTgaFile f;
      if (f.Parse(d, n)) out = f.DecodeRgba();
      break;
    }
    case kImageTypeTiff: {
      ZTiffFile f;
      if (f.Parse(d, n)) out = f.DecodeRgba();
      ZByteArray jpeg;
      if (out.Size() == 0 && ExtractLargestEmbeddedJpeg(d, n, &jpeg)) return ThroughClass(kImageTypeJpeg, ToVec(jpeg));
      break;
    }
    case kImageTypeWebp: {
      ZWebpFile f;
      int32_t w = 0, h = 0;
      if (!f.Parse(d, n) || !f.DecodeRgba(out, w, h)) out = ZByteArray();
      break;
    }
    case kImageTypeIco: {
      ZIcoFile f;
      if (f.Parse(d, n)) out = f.DecodeEntry(0);
      break;
    }
    default: break;
  }
  return ToVec(out);
}

std::vector<std::string> ListDir(const std::string& dir, const std::string& suffix) {
  std::string out;
  ztest::RunCommand("ls " + ztest::ShellQuote(dir), &out);
  std::vector<std::string> files;
  std::istringstream lines(out);
  for (std::string name; std::getline(lines, name);) {
    if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
      files.push_back(dir + "/" + name);
    }
  }
  return files;
}

std::string Extension(const std::string& path) {
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  return dot == std::string::npos || (slash != std::string::npos && dot < slash) ? "" : path.substr(dot);
}

// The decode front gives the class's pixels, or fails where the class fails.
void ExpectAsClass(const std::string& file, ZImageType type, const std::string& what) {
  const Bytes bytes = ReadBytes(file);
  const Bytes want = ThroughClass(type, bytes);
  DecodeResult got = RunDecode(bytes, Extension(file).c_str());
  EXPECT_EQ(got.ok, !want.empty()) << what << " " << file;
  if (!got.ok || want.empty()) return;
  EXPECT_EQ(size_t(got.width) * got.height * 4, want.size()) << what << " " << file;
  EXPECT_TRUE(got.rgba == want) << what << " " << file;
}

}  // namespace

TEST(ImageCodecTest, EveryFixtureDecodesAsThroughItsClass) {
  ZTEST_REQUIRE_PROGRAM("/usr/bin/convert");
  ZTEST_REQUIRE_PROGRAM("cjpeg");
  ZTEST_REQUIRE_PROGRAM("qoiconv");
  ZTEST_REQUIRE_PROGRAM("cwebp");
  ZTEST_REQUIRE_PROGRAM("gifbuild");
  ZTEST_REQUIRE_PYTHON_MODULES("PIL");
  int files = 0;
  // The vendored files: the sniffed type's class is the reference.
  const std::vector<std::pair<std::string, std::string>> vendored = {
      {PngSuiteDir(), ".png"},
      {VectorsDir("jpeg", "testorig.jpg"), ".jpg"},
      {VectorsDir("tiff", "rgb-3c-8b.tiff"), ".tiff"},
      {VectorsDir("webp", "small_13x1.webp"), ".webp"},
  };
  for (const auto& [dir, suffix] : vendored) {
    for (const std::string& f : ListDir(dir, suffix)) {
      const Bytes b = ReadBytes(f);
      ExpectAsClass(f, ZImageCodec::SniffType(b.data(), int(b.size())), "vendored");
      files++;
    }
  }
  // Generated fixtures with the RGBA8 their class must give (empty: must
  // not decode); TGA needs its extension as the hint.
  std::vector<Fixture> generated = MakeFixtures("bmp", 7);
  for (const Fixture& x : MakeFixtures("tga", 3)) generated.push_back(x);
  for (const char* kind : {"gif", "tiff"}) {
    for (const Fixture& x : GifTiffFixtures(kind, 7)) generated.push_back(x);
  }
  for (const Fixture& x : generated) {
    DecodeResult got = RunDecode(ReadBytes(x.file), Extension(x.file).c_str());
    EXPECT_EQ(got.ok, !x.expected.empty()) << x.name;
    if (got.ok && !x.expected.empty()) {
      EXPECT_EQ(got.width, x.width) << x.name;
      EXPECT_EQ(got.height, x.height) << x.name;
      EXPECT_EQ(FirstDifference(got.rgba, x.expected, x.width), "") << x.name;
    }
    files++;
  }
  // Files the other tools write, each against its class.
  const std::string dir = WorkDir() + "/codec_e2e";
  ztest::RunCommand("mkdir -p " + dir);
  const std::string ppm = NoisePpm(45, 31, "codec_e2e", 9);
  std::vector<std::pair<std::string, ZImageType>> made;
  for (const char* options : {"-quality 90", "-progressive", "-grayscale", "-sample 1x1 -restart 2"}) {
    const std::string out = dir + "/c" + std::to_string(made.size()) + ".jpg";
    ASSERT_EQ(ztest::RunCommand(std::string("cjpeg ") + options + " -outfile " + out + " " + ppm), 0);
    made.emplace_back(out, kImageTypeJpeg);
  }
  for (const char* png : {"basn6a08.png", "basn2c08.png"}) {
    const std::string out = dir + "/" + png + ".qoi";
    ASSERT_EQ(ztest::RunCommand("qoiconv " + PngSuiteDir() + "/" + png + " " + out), 0);
    made.emplace_back(out, kImageTypeQoi);
  }
  for (const char* options : {"-lossless", "-q 70", "-q 60 -alpha_q 50"}) {
    const std::string out = dir + "/w" + std::to_string(made.size()) + ".webp";
    ASSERT_EQ(ztest::RunCommand(std::string("cwebp -quiet ") + options + " " + PngSuiteDir() + "/basn6a08.png -o " +
                                out),
              0);
    made.emplace_back(out, kImageTypeWebp);
  }
  ASSERT_FALSE(RawFile().empty());
  for (const std::string& f : ListDir(WorkDir() + "/codec_raw", ".dng")) made.emplace_back(f, kImageTypeTiff);
  std::string out;
  ASSERT_EQ(ztest::RunPython(ztest::TestScript("Image/ico_fixtures.py"), {dir + "/ico", "5"}, &out), 0) << out;
  for (const char* ico : {"im.ico", "png.ico", "bmp.ico", "pal4.ico", "pal8.ico", "rgb.ico"}) {
    made.emplace_back(dir + "/ico/" + ico, kImageTypeIco);
  }
  for (const auto& [file, type] : made) {
    ExpectAsClass(file, type, "generated");
    files++;
  }
  EXPECT_GT(files, 300);
}

// Every truncation and 300 seeded byte changes of one small file per format
// through the front: false, or a whole image within the limits.
TEST(ImageCodecTest, MutatedFilesFailCleanly) {
  ZTEST_REQUIRE_PROGRAM("cjpeg");
  const std::string tiffDir = VectorsDir("tiff", "rgb-3c-8b.tiff");
  const std::vector<std::pair<Bytes, const char*>> files = {
      {SmallBmp(), ""},
      {ReadBytes(VectorsDir("jpeg", "testorig.jpg") + "/testorig.jpg"), ""},
      {ReadBytes(PngSuiteDir() + "/basn3p04.png"), ""},
      {SmallGif(), ""},
      {SmallQoi(7, 5), ""},
      {SmallTga(), ".tga"},
      {ReadBytes(tiffDir + "/minisblack-1c-8b.tiff"), ""},
      {ReadBytes(VectorsDir("webp", "small_13x1.webp") + "/small_13x1.webp"), ""},
      {Ico(1, {{0, 0, 1, 24, Dib24(true)}, {2, 2, 1, 32, Dib(2, 2, 32, 0, {}, Bytes(16, 7), Bytes(8, 0x40))}}),
       ".ico"},
      {Ico(2, {{0, 0, 0, 0, ReadBytes(PngSuiteDir() + "/basn0g01.png")}}), ".cur"},
  };
  uint32_t seed = 620;
  for (const auto& entry : files) {
    // Named copies: clang does not let a lambda capture a structured binding.
    const Bytes& file = entry.first;
    const char* hint = entry.second;
    ASSERT_TRUE(RunDecode(file, hint).ok) << seed;
    ForEachMutation(file, seed++, ztest::Rounds(300), [&](const Bytes& m) {
      DecodeResult r = RunDecode(m, hint);
      if (!r.ok) return;
      EXPECT_GT(r.width, 0);
      EXPECT_GT(r.height, 0);
      EXPECT_LE(int64_t(r.width) * r.height, ZImageCodec::kMaxImagePixels);
      EXPECT_GE(int64_t(r.rgba.size()), int64_t(r.width) * r.height * 4);
    });
  }
}

// Files cut short, as the real tools write them, are refused through the
// front with the format's "truncated" text: never a picture with blank
// pixels. Each is cut at two thirds and at a tenth of its length (for TGA
// and BMP a tenth leaves the header announcing the whole picture, which is
// refused before any pixel buffer exists).
TEST(ImageCodecTest, CutFilesAreRefusedAsTruncated) {
  ZTEST_REQUIRE_PROGRAM("/usr/bin/convert");
  ZTEST_REQUIRE_PROGRAM("/usr/bin/python3");
  ZTEST_REQUIRE_PROGRAM("cwebp");
  ZTEST_REQUIRE_PROGRAM("qoiconv");
  ZTEST_REQUIRE_PROGRAM("tiffcp");
  const std::string ppm = NoisePpm(97, 61, "cut_src", 5), d = WorkDir() + "/cut_";
  const std::string png = d + "src.png";
  const struct {
    const char* file;
    std::string command;
  } tools[] = {
      {"plain.tga",
       "/usr/bin/python3 -c \"from PIL import Image; Image.open('" + ppm + "').save('" + d + "plain.tga')\""},
      {"rle.tga", "/usr/bin/python3 -c \"from PIL import Image; Image.open('" + ppm + "').save('" + d +
                      "rle.tga', compression='tga_rle')\""},
      {"24.bmp", "/usr/bin/convert " + ppm + " -type truecolor -compress none BMP3:" + d + "24.bmp"},
      {"8.bmp", "/usr/bin/convert " + ppm + " -colors 60 -type palette -compress none BMP3:" + d + "8.bmp"},
      {"src.png", "/usr/bin/convert " + ppm + " " + png},
      {"lzw.tif",
       "/usr/bin/convert " + ppm + " " + d + "plain.tif && tiffcp -c lzw " + d + "plain.tif " + d + "lzw.tif"},
      {"plain.tif", "/usr/bin/convert " + ppm + " " + d + "plain.tif"},
      {"lossy.webp", "cwebp -quiet -q 80 " + ppm + " -o " + d + "lossy.webp"},
      {"lossless.webp", "cwebp -quiet -lossless " + ppm + " -o " + d + "lossless.webp"},
      {"img.qoi", "/usr/bin/convert " + ppm + " " + png + " && qoiconv " + png + " " + d + "img.qoi"},
  };
  for (const auto& t : tools) {
    ASSERT_EQ(ztest::RunCommand(t.command), 0) << t.command;
    const Bytes whole = ReadBytes(d + t.file);
    const std::string name = t.file;
    const ZString hint(name.substr(name.rfind('.')).c_str());
    int w = 0, h = 0;
    ZByteArray rgba;
    ASSERT_TRUE(ZImageCodec::Decode(whole.data(), int(whole.size()), hint, &w, &h, &rgba)) << name;
    for (size_t cut : {whole.size() * 2 / 3, whole.size() / 10}) {
      ZString reason;
      EXPECT_FALSE(ZImageCodec::Decode(whole.data(), int(cut), hint, &w, &h, &rgba, &reason)) << name << " " << cut;
      EXPECT_NE(std::string(reason.Data()).find("truncated"), std::string::npos)
          << name << " cut to " << cut << ": " << reason.Data();
    }
  }
}
