#include "Image/ImageTestUtil.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "support/ZTestSupport.h"

namespace itest {

namespace {

struct Work {
  std::string path = ztest::MakeTempDir("image");
  ~Work() { ztest::RemoveTree(path); }
};

}  // namespace

const std::string& WorkDir() {
  static Work work;
  return work.path;
}

std::string PngSuiteDir() {
  std::string dir = ztest::SourceDir() + "/../shared/vectors/images/pngsuite";
  if (!ztest::FileExists(dir + "/basn0g01.png")) dir = "/work/shared/vectors/images/pngsuite";
  return dir;
}

Bytes ReadBytes(const std::string& path) {
  std::string s = ztest::ReadFile(path);
  return Bytes(s.begin(), s.end());
}

void WriteBytes(const std::string& path, const Bytes& data) {
  ztest::WriteFile(path, std::string(data.begin(), data.end()));
}

std::vector<Fixture> MakeFixtures(const std::string& kind, int seed) {
  static int serial = 0;
  std::string dir = WorkDir() + "/" + kind + "_" + std::to_string(seed) + "_" + std::to_string(serial++);
  std::string out;
  int rc = ztest::RunPython(ztest::TestScript("Image/image_fixtures.py"),
                            {kind, dir, std::to_string(seed)}, &out);
  std::vector<Fixture> list;
  if (rc != 0) {
    ADD_FAILURE() << "image_fixtures.py " << kind << " failed: " << out;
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
    x.expected = ReadBytes(expected);
    x.width = std::stoi(w);
    x.height = std::stoi(h);
    list.push_back(x);
  }
  return list;
}

std::string FirstDifference(const Bytes& got, const Bytes& want, int width) {
  if (got.size() != want.size()) {
    return "size " + std::to_string(got.size()) + " != " + std::to_string(want.size());
  }
  for (size_t i = 0; i < got.size(); i += 4) {
    for (int c = 0; c < 4; c++) {
      if (got[i + c] != want[i + c]) {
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
