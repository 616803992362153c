// Shared helpers of the image tests: fixtures written by the real tools
// (tests/Image/image_fixtures.py), byte conversions, and a small builder for
// hand-made headers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ZClasses/Core/ZByteArray.h"

namespace itest {

using Bytes = std::vector<uint8_t>;

inline Bytes ToVec(const zulvar::ZByteArray& a) { return Bytes(a.Data(), a.Data() + a.Size()); }
inline zulvar::ZByteArray ToArray(const Bytes& b) {
  return zulvar::ZByteArray(b.data(), static_cast<int>(b.size()));
}

// PngSuite: ../shared/vectors/images/pngsuite beside the source tree (or
// /work/shared when the tree lies elsewhere).
std::string PngSuiteDir();

// A folder for this test program run, removed at exit.
const std::string& WorkDir();

Bytes ReadBytes(const std::string& path);
void WriteBytes(const std::string& path, const Bytes& data);

// One fixture of a manifest: the file and the RGBA8 it must decode to (empty
// when it must not decode).
struct Fixture {
  std::string name;
  std::string file;
  Bytes expected;
  int width = 0;
  int height = 0;
};

// Runs image_fixtures.py KIND into a fresh folder; an empty list (with a test
// failure) when the script failed. Callers check the tools first.
std::vector<Fixture> MakeFixtures(const std::string& kind, int seed);

// Little- and big-endian appends for hand-built files.
inline void Le16(Bytes& b, uint32_t v) {
  b.push_back(uint8_t(v));
  b.push_back(uint8_t(v >> 8));
}
inline void Le32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; i++) b.push_back(uint8_t(v >> (8 * i)));
}
inline void Be32(Bytes& b, uint32_t v) {
  for (int i = 3; i >= 0; i--) b.push_back(uint8_t(v >> (8 * i)));
}
inline void PutLe32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; i++) b[at + i] = uint8_t(v >> (8 * i));
}
inline void PutLe16(Bytes& b, size_t at, uint32_t v) {
  b[at] = uint8_t(v);
  b[at + 1] = uint8_t(v >> 8);
}

// The first differing pixel as text, "" when equal.
std::string FirstDifference(const Bytes& got, const Bytes& want, int width);

// Seeded mutations for the bad-input tests: every truncation of the input,
// then `changes` copies with one to four random bytes replaced (or, with
// bitFlips, one random bit flipped). The callback sees each mutated input.
template <typename F>
void ForEachMutation(const Bytes& valid, uint32_t seed, int changes, F&& visit, bool bitFlips = false) {
  for (size_t n = 0; n < valid.size(); n++) visit(Bytes(valid.begin(), valid.begin() + n));
  uint32_t s = seed;
  auto next = [&s]() {
    s = s * 1664525u + 1013904223u;
    return s >> 8;
  };
  for (int i = 0; i < changes; i++) {
    Bytes m = valid;
    if (bitFlips) {
      m[next() % m.size()] ^= uint8_t(1u << (next() % 8));
    } else {
      int count = 1 + int(next() % 4);
      for (int k = 0; k < count; k++) m[next() % m.size()] = uint8_t(next());
    }
    visit(m);
  }
}

}  // namespace itest
