/*
 * Supplies the image tests with input files, reference pixels and comparisons. A Python script
 * writes fixtures into a new folder under one temporary directory, and the manifest it leaves
 * there is read back into Fixture records whose expected pixels are already in memory. Reference
 * decodes and the class under test both end as RGBA8 byte vectors, so a single comparison function
 * can name the first pixel that differs. The temporary directory is created on first use and
 * shared by the whole run.
 */
#include "Image/ImageTestUtil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "ZClasses/Image/ZJpegFile.h"
#include "support/ZTestSupport.h"

namespace itest {

namespace {

// Ties the folder to the object's lifetime: making the object creates it, destroying it deletes
// the whole tree.
struct Work {
  std::string path = ztest::MakeTempDir("image");
  ~Work() { ztest::RemoveTree(path); }
};

}  // namespace

const std::string& WorkDir() {
  // A function-local static, built on the first call and destroyed at normal program exit. A run
  // that aborts skips the destructor and leaves the folder behind.
  static Work work;
  return work.path;
}

std::string VectorsDir(const std::string& sub, const std::string& probe) {
  return ztest::VectorsFolder("images/" + sub, probe);
}

std::string PngSuiteDir() { return VectorsDir("pngsuite", "basn0g01.png"); }

Bytes ReadBytes(const std::string& path) {
  std::string s = ztest::ReadFile(path);
  return Bytes(s.begin(), s.end());
}

std::string NewWorkFile(const std::string& suffix) {
  static int serial = 0;
  return WorkDir() + "/out_" + std::to_string(serial++) + suffix;
}

void WriteBytes(const std::string& path, const Bytes& data) {
  ztest::WriteFile(path, std::string(data.begin(), data.end()));
}

std::vector<Fixture> MakeFixtures(const std::string& kind, int seed) {
  // Keeps two calls with the same kind and seed in separate folders, so no call reads files left
  // by an earlier one.
  static int serial = 0;
  std::string dir = WorkDir() + "/" + kind + "_" + std::to_string(seed) + "_" + std::to_string(serial++);
  std::string out;
  int rc = ztest::RunPython(ztest::TestScript("Image/image_fixtures.py"),
                            {kind, dir, std::to_string(seed)}, &out);
  if (rc != 0) {
    ADD_FAILURE() << "image_fixtures.py " << kind << " failed: " << out;
    return {};
  }
  return ReadManifest(dir);
}

std::vector<Fixture> ReadManifest(const std::string& dir) {
  std::vector<Fixture> list;
  std::istringstream lines(ztest::ReadFile(dir + "/list.txt"));
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    std::istringstream f(line);
    Fixture x;
    std::string expected, w, h;
    // Fields are split at tabs only, so names may contain spaces and commas.
    std::getline(f, x.name, '\t');
    std::getline(f, x.file, '\t');
    std::getline(f, expected, '\t');
    std::getline(f, w, '\t');
    std::getline(f, h, '\t');
    // The third field is a path, and its content is loaded here. For "-" the vector stays empty,
    // which marks a file that must not decode.
    if (expected != "-") x.expected = ReadBytes(expected);
    // std::stoi throws on an empty field, so each line needs all five columns.
    x.width = std::stoi(w);
    x.height = std::stoi(h);
    list.push_back(x);
  }
  return list;
}

std::string NoisePpm(int w, int h, const std::string& name, uint32_t seed) {
  std::string path = WorkDir() + "/" + name + ".ppm";
  // The file is found by name alone. A second call with the same name but another size or seed
  // gets the first picture, so each name must stand for one set of arguments.
  if (ztest::FileExists(path)) return path;
  std::string ppm = "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
  uint32_t s = seed;
  for (int y = 0; y < h; y++) {
    for (int x = 0; x < w; x++) {
      s = s * 1664525u + 1013904223u;
      // Takes the top four bits, 0 to 15, because the low bits of a generator modulo 2^32 repeat
      // after short periods.
      const int noise = int(s >> 28);
      // Blocks of 13 x 11 pixels, with every fourth diagonal of blocks marked; their borders give
      // the sharp jumps.
      const bool edge = ((x / 13) + (y / 11)) % 4 == 0;
      ppm.push_back(char(edge ? 250 : (x * 255 / w + noise) & 255));
      ppm.push_back(char((y * 255 / h) ^ (edge ? 0x40 : 0)));
      ppm.push_back(char(((x + y) * 3 + noise * 5) & 255));
    }
  }
  ztest::WriteFile(path, ppm);
  return path;
}

Bytes PnmRgba(const Bytes& pnm, int* w, int* h) {
  // Copying at most 40 bytes gives sscanf a terminated string, whatever the pixels contain.
  std::string head(pnm.begin(), pnm.begin() + long(std::min<size_t>(pnm.size(), 40)));
  int width = 0, height = 0, maxval = 0, used = 0;
  char kind = 0;
  // %n stores the number of characters read but is not counted in the result, hence 4. A header
  // that does not match returns empty and leaves W and H untouched.
  if (sscanf(head.c_str(), "P%c %d %d %d%n", &kind, &width, &height, &maxval, &used) != 4) return {};
  if (w != nullptr) *w = width;
  if (h != nullptr) *h = height;
  const size_t channels = kind == '5' ? 1 : 3;
  Bytes out;
  // Exactly one whitespace byte follows the maximum value. For "P6\n2 1\n255\n" `used` is 10 and
  // the pixels start at 11. An incomplete last pixel is dropped.
  for (size_t i = size_t(used) + 1; i + channels <= pnm.size(); i += channels) {
    if (channels == 1) {
      out.insert(out.end(), {pnm[i], pnm[i], pnm[i], 255});
    } else {
      out.insert(out.end(), {pnm[i], pnm[i + 1], pnm[i + 2], 255});
    }
  }
  return out;
}

Bytes Djpeg(const std::string& jpg) {
  const std::string out = jpg + ".pnm";
  if (ztest::RunCommand("JSIMD_FORCENONE=1 djpeg -dct int -nosmooth -pnm -outfile " + out + " " + jpg) != 0) return {};
  return PnmRgba(ReadBytes(out));
}

Bytes JpegDecode(const Bytes& jpg, bool* ok) {
  zulvar::ZJpegFile f;
  bool decoded = false;
  zulvar::ZByteArray out;
  if (f.Parse(jpg.data(), int(jpg.size()))) decoded = f.DecodeRgba(out);
  if (ok != nullptr) *ok = decoded;
  return ToVec(out);
}

std::vector<Bytes> JpegSplit(const Bytes& jpg) {
  std::vector<Bytes> parts;
  // Skips SOI. The walk then goes from marker to marker and stops at EOI, so bytes after it are
  // not kept.
  size_t at = 2;
  while (at + 4 <= jpg.size() && jpg[at] == 0xFF && jpg[at + 1] != 0xD9) {
    // The big-endian length counts its own two bytes but not the marker: FF E0 00 10 is a piece of
    // 2 + 16 = 18 bytes.
    size_t end = at + 2 + (size_t(jpg[at + 2]) << 8 | jpg[at + 3]);
    if (jpg[at + 1] == 0xDA) {
      // Scan data has no length, so its end is searched for. FF 00 is a stuffed data byte and FF
      // D0 to FF D7 are restart markers; both belong to the scan, and any other byte after FF ends
      // it.
      while (end + 1 < jpg.size() &&
             !(jpg[end] == 0xFF && jpg[end + 1] != 0 && (jpg[end + 1] < 0xD0 || jpg[end + 1] > 0xD7))) {
        end++;
      }
    }
    parts.emplace_back(jpg.begin() + long(at), jpg.begin() + long(end));
    at = end;
  }
  return parts;
}

Bytes JpegJoin(const std::vector<Bytes>& parts, bool eoi) {
  Bytes out = {0xFF, 0xD8};
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  if (eoi) out.insert(out.end(), {0xFF, 0xD9});
  return out;
}

std::string FirstDifference(const Bytes& got, const Bytes& want, int width) {
  // Must come first, since the loop indexes both vectors by the size of `got`.
  if (got.size() != want.size()) {
    return "size " + std::to_string(got.size()) + " != " + std::to_string(want.size());
  }
  for (size_t i = 0; i < got.size(); i += 4) {
    for (int c = 0; c < 4; c++) {
      if (got[i + c] != want[i + c]) {
        // Byte offset to pixel: offset 40 at width 4 is pixel 10, reported as (2, 2). All four
        // channels are printed even if only one differs.
        size_t p = i / 4;
        char buf[160];
        snprintf(buf, sizeof(buf), "pixel (%zu, %zu): got %02x%02x%02x%02x want %02x%02x%02x%02x",
                 p % size_t(width), p / size_t(width), got[i], got[i + 1], got[i + 2], got[i + 3],
                 want[i], want[i + 1], want[i + 2], want[i + 3]);
        return buf;
      }
    }
  }
  return "";
}

}  // namespace itest
