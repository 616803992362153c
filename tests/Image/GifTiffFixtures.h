// Fixtures of the GIF and TIFF tests (tests/Image/gif_tiff_fixtures.py).
#pragma once

#include <gtest/gtest.h>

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
  std::string vectors = VectorsDir("tiff", "rgb-3c-8b.tiff");
  setenv("TIFF_VECTORS", vectors.c_str(), 1);
  int rc = ztest::RunPython(ztest::TestScript("Image/gif_tiff_fixtures.py"), {kind, dir, std::to_string(seed)}, &out);
  if (rc != 0) {
    ADD_FAILURE() << "gif_tiff_fixtures.py " << kind << " failed: " << out;
    return {};
  }
  return ReadManifest(dir);
}

}  // namespace itest
