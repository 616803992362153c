// Fixtures of the GIF and TIFF tests (tests/Image/gif_tiff_fixtures.py).
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Image/ImageTestUtil.h"
#include "support/ZTestSupport.h"

namespace itest {

// Runs the script for KIND into a fresh folder; the expected RGBA8 is empty
// for files that must not decode. An empty list (and a test failure) when the
// script failed.
inline std::vector<Fixture> GifTiffFixtures(const std::string& kind, int seed) {
  static int serial = 0;
  std::string dir = WorkDir() + "/gt_" + kind + "_" + std::to_string(seed) + "_" + std::to_string(serial++);
  std::string out;
  std::string vectors = ztest::SourceDir() + "/../shared/vectors/images/tiff";
  if (!ztest::FileExists(vectors + "/rgb-3c-8b.tiff")) vectors = "/work/shared/vectors/images/tiff";
  setenv("TIFF_VECTORS", vectors.c_str(), 1);
  int rc = ztest::RunPython(ztest::TestScript("Image/gif_tiff_fixtures.py"), {kind, dir, std::to_string(seed)}, &out);
  std::vector<Fixture> list;
  if (rc != 0) {
    ADD_FAILURE() << "gif_tiff_fixtures.py " << kind << " failed: " << out;
    return list;
  }
  std::istringstream lines(ztest::ReadFile(dir + "/list.txt"));
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    std::istringstream f(line);
    Fixture x;
    std::string expected, w, h;
    std::getline(f, x.name, '\t');
    std::getline(f, x.file, '\t');
    std::getline(f, expected, '\t');
    std::getline(f, w, '\t');
    std::getline(f, h, '\t');
    if (expected != "-") x.expected = ReadBytes(expected);
    x.width = std::stoi(w);
    x.height = std::stoi(h);
    list.push_back(x);
  }
  return list;
}

}  // namespace itest
